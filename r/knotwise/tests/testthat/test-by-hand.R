# The fit equals the program run by hand on a file written independently, with
# the answers typed on standard input: the same coefficients, standard errors,
# variance components and random effects in full precision (the hand run's
# model file), the fitted values, residuals and within-subject errors of that
# model file's final model, and the last iteration's printed coefficients and
# components to their six digits.

cases <- list(
    list(name = "sleepstudy, all three components",
         data = function() sleep(),
         fit = function(d) knotwise(Reaction ~ Days, d, id = "Subject", time = "Days",
                                    covariance = c("const1", "const2", "const3")),
         # Already grouped by subject (in level order) and sorted by day.
         records = function(d) data.frame(as.integer(as.character(d$Subject)), d$Days,
                                          d$Reaction),
         answers = c(21, 2, 3, 1, 1, 1, 0),
         components = c("const1", "const2", "const3")),
    list(name = "ChickWeight, diet factor, const1 and const3, forced time",
         data = function() {
             d <- as.data.frame(ChickWeight)
             d[order(as.integer(d$Chick), d$Time), ]
         },
         fit = function(d) knotwise(weight ~ Diet + Time, d, id = "Chick", time = "Time",
                                    covariance = "const1,const3", max_terms = 15,
                                    degree = 2, force = "Time"),
         records = function(d) data.frame(as.integer(d$Chick),
                                          as.integer(d$Diet == "2"),
                                          as.integer(d$Diet == "3"),
                                          as.integer(d$Diet == "4"), d$Time, d$weight),
         # Forced: one term, covariate 4 (the time).
         answers = c(15, 2, 6, 1, 0, 1, 1, 1, 4),
         components = c("const1", "const3"))
)

for (case in cases) {
    test_that(paste("the fit equals the program run by hand:", case$name), {
        skip_without_program()
        d <- case$data()
        fit <- case$fit(d)
        hand <- run_by_hand(case$records(d), case$answers)
        model <- jsonlite::read_json(file.path(hand$dir, "hand.json"))$model

        expect_identical(unname(coef(fit)),
                         vapply(model$terms, function(t) t$coefficient, 0))
        expect_identical(fit$terms$std_error,
                         vapply(model$terms, function(t) t$standard_error, 0))
        expect_identical(fit$variance,
                         vapply(c("sigma0", case$components),
                                function(n) model$sigmas[[n]], 0))
        expect_identical(fit$covariance, case$components)

        # The output file holds the last iteration's fit; the final model is
        # its terms refitted under the components estimated after it. The R
        # run's last iteration is the hand run's, to the printed digits.
        last <- fit$model$iterations[[length(fit$model$iterations)]]
        out <- readLines(file.path(hand$dir, "hand.out"))
        expect_equal(unlist(last$coefficients), last_numbers(out, "beta's "), tolerance = 1e-5)
        expect_equal(unlist(last$standard_errors), last_numbers(out, "SE: "), tolerance = 1e-5)
        expect_equal(unname(fit$variance), last_numbers(hand$transcript, "ends with "),
                     tolerance = 1e-5)

        # The hand file is in the program's order, so its records line up with
        # the rows of d. The fitted mean, the residuals, the random parts and
        # the within-subject errors are the hand run's final model's.
        records <- case$records(d)
        y <- records[[ncol(records)]]
        x <- as.matrix(records[, -c(1L, ncol(records))])
        mean <- drop(design_matrix(model$terms, x) %*%
                         vapply(model$terms, function(t) t$coefficient, 0))
        expect_equal(unname(fitted(fit)), mean, tolerance = 1e-10)
        expect_equal(unname(residuals(fit)), y - mean, tolerance = 1e-10)
        ids <- vapply(model$random_effects$subjects, function(s) s$id, 0)
        effects <- do.call(rbind, lapply(model$random_effects$subjects,
                                         function(s) unlist(s$effects)))
        expect_identical(unname(as.matrix(ranef(fit))), unname(effects))
        time <- x[, ncol(x)]
        z <- cbind(const1 = 1, const2 = sqrt(time), const3 = time)[, case$components]
        own <- y - mean - rowSums(z * effects[match(records[[1L]], ids), ])
        expect_equal(residuals(fit, type = "within"), own, tolerance = 1e-10)
    })
}

test_that("terms are named by the covariates, and the summary shows them", {
    skip_without_program()
    fit <- knotwise(Reaction ~ Days, sleep(), id = "Subject", time = "Days",
                    covariance = c("const1", "const2", "const3"))
    labels <- vapply(fit$model$model$terms,
                     function(t) knotwise:::term_label(t$factors, "Days"), "")
    expect_identical(names(coef(fit)), labels)
    expect_identical(rownames(ranef(fit)), levels(sleep()$Subject))
    expect_identical(names(ranef(fit)), c("(Intercept)", "sqrt(Days)", "Days"))
    expect_identical(sigma(fit), sqrt(fit$model$model$sigmas$sigma0))
    vc <- VarCorr(fit)
    expect_identical(vc$component, c("sigma0", "const1", "const2", "const3"))
    expect_identical(vc$variance, unname(fit$variance))
    text <- capture.output(summary(fit))
    for (label in c(labels, "Residual", "sqrt(Days)", "RSS", "GCV", "2 iterations")) {
        expect_true(any(grepl(label, text, fixed = TRUE)), info = label)
    }
    expect_true(any(grepl("Iteration 2", fit$transcript, fixed = TRUE)))
    expect_identical(summary(fit)$rss, fit$model$iterations[[2]]$rss)
})

test_that("term names: intercept, linear, truncated at positive, zero and negative knots, products", {
    columns <- c("age", "SexFemale", "Days")
    cases <- list(
        list(list(), "(Intercept)"),
        list(list(list(covariate = 3L, knot = NULL)), "Days"),
        list(list(list(covariate = 3L, knot = 2)), "(Days - 2)+"),
        list(list(list(covariate = 1L, knot = 0)), "(age - 0)+"),
        list(list(list(covariate = 1L, knot = -1.25)), "(age + 1.25)+"),
        list(list(list(covariate = 1L, knot = 3.4609899520874023)), "(age - 3.46099)+"),
        list(list(list(covariate = 2L, knot = NULL), list(covariate = 3L, knot = 7.0845)),
             "SexFemale * (Days - 7.0845)+"))
    for (case in cases) {
        expect_identical(knotwise:::term_label(case[[1]], columns), case[[2]])
    }
})
