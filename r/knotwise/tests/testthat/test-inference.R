# The likelihood, the coefficient covariance, intervals, tests and
# subject-level predictions, against the mixed model computed here from the
# data and the model file's terms and components, and against lme4.

orthodont <- function() {
    e <- new.env()
    utils::data("Orthodont", package = "nlme", envir = e)
    d <- as.data.frame(e$Orthodont)
    d$Subject <- factor(as.character(d$Subject))
    d
}

# The fits that are checked against their mixed model: one, two and three
# components, a factor covariate, subjects of 2 to 12 records.
direct_cases <- list(
    list(name = "sleepstudy, const1",
         fit = function() knotwise(Reaction ~ Days, sleep(), id = "Subject", time = "Days",
                                   covariance = "const1")),
    list(name = "sleepstudy, const1 and const3",
         fit = function() knotwise(Reaction ~ Days, sleep(), id = "Subject", time = "Days",
                                   covariance = c("const1", "const3"))),
    list(name = "sleepstudy, all three",
         fit = function() knotwise(Reaction ~ Days, sleep(), id = "Subject", time = "Days",
                                   covariance = c("const1", "const2", "const3"))),
    list(name = "Orthodont, const1, a factor",
         fit = function() knotwise(distance ~ age + Sex, orthodont(), id = "Subject",
                                   time = "age", covariance = "const1")),
    list(name = "ChickWeight, const1 and const3, uneven subjects",
         fit = function() knotwise(weight ~ Time, as.data.frame(ChickWeight), id = "Chick",
                                   time = "Time", covariance = "const1,const3",
                                   max_terms = 7)))

for (case in direct_cases) {
    test_that(paste("coefficients, vcov, logLik, AIC and BIC are the mixed model's:", case$name), {
        skip_without_program()
        fit <- case$fit()
        m <- mixed_model_of(fit)
        p <- length(coef(fit))
        expect_equal(unname(coef(fit)), m$beta, tolerance = 1e-6)
        v <- vcov(fit)
        expect_identical(dimnames(v), list(names(coef(fit)), names(coef(fit))))
        expect_equal(unname(v), m$vcov, tolerance = 1e-6)
        expect_equal(sqrt(diag(v)), stats::setNames(fit$terms$std_error, names(coef(fit))),
                     tolerance = 1e-12)
        ll <- logLik(fit)
        expect_s3_class(ll, "logLik")
        expect_equal(as.numeric(ll), m$ml, tolerance = 1e-6)
        df <- p + 1L + length(fit$covariance)
        expect_identical(attr(ll, "df"), df)
        expect_identical(attr(ll, "nobs"), nobs(fit))
        expect_equal(AIC(fit), -2 * m$ml + 2 * df, tolerance = 1e-6)
        expect_equal(BIC(fit), -2 * m$ml + log(nobs(fit)) * df, tolerance = 1e-6)
        expect_equal(AIC(fit), fit$model$model$likelihood$aic, tolerance = 1e-12)
        expect_equal(BIC(fit), fit$model$model$likelihood$bic, tolerance = 1e-12)
        expect_identical(logLik(fit, REML = FALSE), ll)
        shown <- sprintf("Log-likelihood %.2f, AIC %.2f, BIC %.2f", as.numeric(ll), AIC(fit),
                         BIC(fit))
        expect_match(capture.output(summary(fit)),
                     paste0("^", shown, sprintf(" \\(%d parameters: %d ", df, p)), all = FALSE)
        expect_match(capture.output(print(fit)), paste0("^", shown, "$"), all = FALSE)
        expect_error(logLik(fit, REML = TRUE), "refit with reml = TRUE", fixed = TRUE,
                     class = "knotwise_bad_argument")
        # The random effects, the subject-level predictions on the fitted rows
        # and the within-subject errors are those of the final model.
        expect_equal(unname(as.matrix(ranef(fit))), unname(m$effects), tolerance = 1e-6)
        subject <- predict(fit, level = "subject")
        expect_equal(as.vector(subject), m$subject, tolerance = 1e-6)
        expect_identical(attr(subject, "level"), rep("subject", nobs(fit)))
        expect_equal(residuals(fit, type = "within"), fit$response - m$subject,
                     tolerance = 1e-6)
    })
}

test_that("logLik, vcov and subject-level predictions agree with lmer's own fit", {
    skip_without_program()
    skip_if_not_installed("lme4")
    d <- sleep()
    for (reml in c(FALSE, TRUE)) {
        fit <- knotwise(Reaction ~ Days, d, id = "Subject", time = "Days",
                        covariance = c("const1", "const3"), converge = TRUE, reml = reml)
        X <- design_matrix(fit$model$model$terms, fit$x)
        m <- lme4::lmer(Reaction ~ 0 + X + (1 | Subject) + (0 + Days | Subject), d,
                        REML = reml)
        vc <- as.data.frame(lme4::VarCorr(m))
        expect_equal(unname(fit$variance), vc$vcov[c(3, 1, 2)], tolerance = 1e-4,
                     info = paste("REML", reml))
        expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(m)), tolerance = 1e-6,
                     info = paste("REML", reml))
        expect_equal(attr(logLik(fit), "df"), attr(logLik(m), "df"))
        expect_equal(unname(coef(fit)), unname(lme4::fixef(m)), tolerance = 1e-5)
        expect_equal(unname(vcov(fit)), unname(as.matrix(vcov(m))), tolerance = 1e-3)
        expect_equal(as.vector(predict(fit, level = "subject")), unname(predict(m)),
                     tolerance = 1e-5)
        direct <- mixed_model_of(fit)
        expect_equal(as.numeric(logLik(fit, REML = FALSE)), direct$ml, tolerance = 1e-6)
        if (reml) {
            expect_identical(fit$model$model$likelihood$method, "REML")
            expect_equal(as.numeric(logLik(fit)), direct$reml, tolerance = 1e-6)
            expect_match(capture.output(summary(fit)), "^Restricted log-likelihood ", all = FALSE)
        }
    }
})

test_that("subject-level predictions on new rows: own random parts, new subjects at the mean", {
    skip_without_program()
    d <- sleep()
    fit <- knotwise(Reaction ~ Days, d, id = "Subject", time = "Days",
                    covariance = c("const1", "const2", "const3"))
    m <- mixed_model_of(fit)
    new <- data.frame(Subject = c("372", "308", "999", "372"), Days = c(2.5, 11, 3, 0),
                      row.names = c("a", "b", "c", "d"))
    expect_warning(got <- predict(fit, new, level = "subject"),
                   "1 subject not in the fit (\"999\") predicted at the population mean",
                   fixed = TRUE)
    x <- matrix(new$Days, ncol = 1L)
    mean <- drop(design_matrix(fit$model$model$terms, x) %*% m$beta)
    b <- m$effects[c("372", "308", "372"), ]
    z <- cbind(1, sqrt(new$Days), new$Days)[c(1, 2, 4), ]
    expect_equal(unname(got[c(1, 2, 4)]), unname(mean[c(1, 2, 4)] + rowSums(z * b)),
                 tolerance = 1e-6)
    expect_identical(unname(got[3]), unname(predict(fit, new)[3]))
    expect_identical(names(got), row.names(new))
    expect_identical(attr(got, "level"), c("subject", "subject", "population", "subject"))

    expect_error(predict(fit, new["Days"], level = "subject"),
                 "the column \"Subject\" (id) is not in the data", fixed = TRUE,
                 class = "knotwise_bad_data")
    expect_error(predict(fit, data.frame(Subject = c("308", NA), Days = 1), level = "subject"),
                 "the identifier \"Subject\" has missing values (row 2)", fixed = TRUE,
                 class = "knotwise_bad_data")
    none <- knotwise(Reaction ~ Days, d, id = "Subject", time = "Days", covariance = "none")
    expect_error(predict(none, new, level = "subject"), "has no covariance component",
                 fixed = TRUE, class = "knotwise_bad_argument")
    expect_error(predict(fit, new, level = "subjects"), "should be one of")
})

test_that("confint gives Wald intervals by name or number at any level", {
    skip_without_program()
    fit <- knotwise(Reaction ~ Days, sleep(), id = "Subject", time = "Days",
                    covariance = c("const1", "const3"))
    se <- sqrt(diag(vcov(fit)))
    cf <- coef(fit)
    for (level in c(0.95, 0.8)) {
        ci <- confint(fit, level = level)
        z <- stats::qnorm((1 + level) / 2)
        expect_equal(ci[, 1], cf - z * se, tolerance = 1e-14)
        expect_equal(ci[, 2], cf + z * se, tolerance = 1e-14)
        expect_identical(colnames(ci), colnames(confint(lm(dist ~ speed, cars), level = level)))
    }
    expect_identical(confint(fit, 2), confint(fit)[2, , drop = FALSE])
    expect_identical(confint(fit, names(cf)[1]), confint(fit)[1, , drop = FALSE])
    bad <- list(list(level = 1.2, message = "level must be one number between 0 and 1"),
                list(parm = 3, message = "parm: 3 is not a term number (1 to 2)"),
                list(parm = "Time", message = "parm: \"Time\" is not a term of the model"))
    for (case in bad) {
        expect_error(do.call(confint, c(list(fit), case[names(case) != "message"])),
                     case$message, fixed = TRUE, class = "knotwise_bad_argument")
    }
})

test_that("anova tests nested covariance structures of one mean and refuses other fits", {
    skip_without_program()
    d <- sleep()
    fit_with <- function(covariance, data = d, ...) {
        knotwise(Reaction ~ Days, data, id = "Subject", time = "Days", covariance = covariance,
                 force = "Days", max_terms = 2, ...)
    }
    intercept <- fit_with("const1")
    slope <- fit_with(c("const1", "const3"))
    all3 <- fit_with(c("const1", "const2", "const3"))
    expect_identical(names(coef(slope)), c("(Intercept)", "Days"))
    a <- anova(slope, all3, intercept)
    expect_s3_class(a, "anova")
    expect_identical(row.names(a), c("intercept", "slope", "all3"))
    ll <- c(logLik(intercept), logLik(slope), logLik(all3))
    expect_identical(a$logLik, ll)
    expect_identical(a$npar, c(4L, 5L, 6L))
    expect_identical(a$AIC, c(AIC(intercept), AIC(slope), AIC(all3)))
    expect_equal(a$Chisq, c(NA, 2 * diff(ll)))
    expect_identical(a$Df, c(NA, 1L, 1L))
    expect_equal(a$`Pr(>Chisq)`, c(NA, stats::pchisq(2 * diff(ll), 1, lower.tail = FALSE)))
    # The random slope is strongly supported, as lmer's own test finds.
    expect_lt(a$`Pr(>Chisq)`[2], 1e-6)
    expect_match(attr(a, "heading")[1], "same mean (ML)", fixed = TRUE)

    # The same records in another row order are the same data.
    shuffled <- fit_with(c("const1", "const3"), data = d[rev(seq_len(nrow(d))), ])
    expect_identical(anova(intercept, shuffled)$logLik, a$logLik[1:2])

    # REML fits of one mean are compared by their restricted likelihoods.
    restricted <- anova(fit_with("const1", reml = TRUE), fit_with("const1,const3", reml = TRUE))
    expect_identical(restricted$logLik,
                     c(as.numeric(logLik(fit_with("const1", reml = TRUE))),
                       as.numeric(logLik(fit_with("const1,const3", reml = TRUE)))))
    expect_match(attr(restricted, "heading")[1], "(restricted likelihood, REML)", fixed = TRUE)

    # Components that are not nested: no test between them.
    root <- fit_with("const2")
    time <- fit_with("const3")
    b <- anova(root, time)
    expect_identical(b$Chisq, c(NA_real_, NA_real_))

    other_mean <- knotwise(Reaction ~ Days, d, id = "Subject", time = "Days",
                           covariance = c("const1", "const3"))
    skip_if(identical(names(coef(other_mean)), names(coef(intercept))))
    refused <- list(
        list(list(intercept), "anova compares two or more knotwise fits"),
        list(list(intercept, lm(Reaction ~ Days, d)), "is not a knotwise fit"),
        list(list(intercept, fit_with("const1,const3", d[-1, ])), "are fits of different data"),
        list(list(intercept, other_mean), "have different means"),
        list(list(intercept, fit_with("const1,const3", reml = TRUE)),
             "estimated their variance components by ML and REML"))
    for (case in refused) {
        expect_error(do.call(anova, case[[1]]), case[[2]], fixed = TRUE,
                     class = "knotwise_bad_argument")
    }
})

test_that("a model file without the final model's inference members is refused by name", {
    skip_without_program()
    fit <- knotwise(Reaction ~ Days, sleep(), id = "Subject", time = "Days")
    old <- fit
    old$model$model[c("likelihood", "coefficient_covariance", "random_effects")] <- NULL
    cases <- list(list(function(f) logLik(f), "model.likelihood, which logLik reads"),
                  list(function(f) AIC(f), "model.likelihood"),
                  list(function(f) vcov(f), "model.coefficient_covariance, which vcov reads"),
                  list(function(f) confint(f), "model.coefficient_covariance"),
                  list(function(f) predict(f, level = "subject"), "model.random_effects"))
    for (case in cases) {
        expect_error(case[[1]](old), case[[2]], fixed = TRUE, class = "knotwise_unsupported")
        expect_no_error(case[[1]](fit))
    }
    expect_null(summary(old)$likelihood)
    expect_false(any(grepl("Log-likelihood", capture.output(summary(old)))))
})

test_that("a final model the program did not refit says why it has no likelihood", {
    skip_without_program()
    # Two records and two terms: no residual degree of freedom, so no refit.
    d <- data.frame(id = c(1, 1), t = c(1, 2), y = c(5, 6))
    fit <- suppressWarnings(knotwise(y ~ t, d, id = "id", time = "t", covariance = "none"))
    expect_length(coef(fit), 2L)
    why <- paste0("the final model has 2 terms for 2 records, which leaves no residual ",
                  "degree of freedom, so the program did not refit the final model")
    # The model file says why; one without that member (as earlier programs wrote) is
    # told from its counts.
    unmarked <- fit
    unmarked$model$model$not_refitted <- NULL
    for (f in list(fit, unmarked)) {
        for (call in list(function(f) logLik(f), function(f) vcov(f))) {
            message <- tryCatch(call(f), knotwise_unsupported = conditionMessage)
            expect_match(message, why, fixed = TRUE)
            expect_false(grepl("newer program", message, fixed = TRUE))
        }
    }
})

test_that("a mean that fits the responses to rounding has no likelihood, and says why", {
    skip_without_program()
    # A constant response without covariance components: the residual variance is 0 and the
    # likelihood grows without bound; the one record a float's step away keeps its value.
    d <- data.frame(id = 1:30, x = (1:30 * 37 %% 11) / 10, t = 1, y = 2.5)
    fit <- suppressWarnings(knotwise(y ~ x, d, id = "id", time = "t", covariance = "none"))
    expect_true(is.null(fit$model$model$likelihood$log_likelihood))
    expect_match(fit$model$model$likelihood$not_available, "fits the responses to rounding")
    expect_warning(ll <- logLik(fit), "the log-likelihood is not available: the final model fits")
    expect_true(is.na(as.numeric(ll)))
    expect_true(is.na(suppressWarnings(AIC(fit))))
    shown <- "Log-likelihood not available: unbounded, the residual variance is 0"
    expect_match(capture.output(print(fit)), shown, fixed = TRUE, all = FALSE)
    expect_match(capture.output(print(summary(fit))), shown, fixed = TRUE, all = FALSE)
    d$y[7] <- 2.5000002
    fit <- suppressWarnings(knotwise(y ~ x, d, id = "id", time = "t", covariance = "none"))
    expect_null(fit$model$model$likelihood$not_available)
    expect_true(is.finite(as.numeric(logLik(fit))))
})
