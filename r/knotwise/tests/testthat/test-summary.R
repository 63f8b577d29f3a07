# What summary() reports, and in which units.

test_that("summary's RSS is the last iteration's, whitened by the covariance it started from", {
    skip_without_program()
    d <- sleep()
    # One record per subject: a single iteration, started from the identity.
    cases <- list(list(d, "none"), list(d, c("const1", "const3")),
                  list(d[d$Days %in% c(0, 7), ][1:20, ], "const1"),
                  list(d[d$Days == 3, ], "none"))
    for (case in cases) {
        fit <- knotwise(Reaction ~ Days, case[[1]], id = "Subject", time = "Days",
                        covariance = case[[2]])
        last <- fit$model$iterations[[length(fit$model$iterations)]]
        terms <- lapply(last$retained, function(n) last$forward_terms[[n]])
        X <- design_matrix(terms, fit$x)
        r <- fit$response - drop(X %*% unlist(last$coefficients))
        s <- last$sigmas_start
        rss <- 0
        for (i in split(seq_along(r), fit$subject)) {
            time <- fit$time[i]
            # An excluded component starts at 0.
            V <- s$sigma0 * diag(length(i)) + s$const1 + s$const2 * sqrt(outer(time, time)) +
                s$const3 * outer(time, time)
            rss <- rss + drop(t(r[i]) %*% solve(V, r[i]))
        }
        sm <- summary(fit)
        expect_equal(sm$rss, rss, tolerance = 1e-5)
        expect_identical(names(sm$rss_covariance), c("sigma0", fit$covariance))
        text <- capture.output(sm)
        if (length(fit$model$iterations) == 1L) {
            expect_equal(sm$rss, sum(residuals(fit)^2), tolerance = 1e-5)
            expect_match(text, "in squared units of the response", fixed = TRUE, all = FALSE)
        } else {
            expect_match(text, "whitened by the covariance it started from", fixed = TRUE,
                         all = FALSE)
            expect_match(text, paste0("about ", nobs(fit) - length(coef(fit)),
                                      " (records less terms)"), fixed = TRUE, all = FALSE)
        }
    }
})

test_that("after a cubic refit the summary gives the cubic RSS beside the hinges'", {
    skip_without_program()
    fit <- knotwise(weight ~ Time, as.data.frame(ChickWeight), id = "Chick", time = "Time",
                    covariance = "const1", cubic = TRUE)
    last <- fit$model$iterations[[length(fit$model$iterations)]]
    skip_if(is.null(last$cubic_rss), "the retained model has no truncated factor")
    sm <- summary(fit)
    expect_identical(sm$rss, last$rss)
    expect_identical(sm$cubic_rss, last$cubic_rss)
    expect_match(capture.output(sm), paste0("the RSS is ", format(last$cubic_rss, digits = 4)),
                 fixed = TRUE, all = FALSE)
    plain <- summary(knotwise(weight ~ Time, as.data.frame(ChickWeight), id = "Chick",
                              time = "Time", covariance = "const1"))
    expect_identical(plain$cubic_rss, NA_real_)
    expect_false(any(grepl("cubic factors", capture.output(plain), fixed = TRUE)))
})
