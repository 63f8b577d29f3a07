# The order of the rows does not change the fit, and every per-row result
# follows the rows.

test_that("shuffled rows give the same fit, and per-row results follow the rows", {
    skip_without_program()
    d <- sleep()
    # Ties: days 8 and 9 of every second subject share a time, with different
    # responses, so the program may keep them in another order than the file.
    tied <- d$Days == 9 & as.integer(d$Subject) %% 2 == 0
    d$Days[tied] <- 8
    fit <- knotwise(Reaction ~ Days, d, id = "Subject", time = "Days",
                    covariance = c("const1", "const2", "const3"))
    set.seed(19)
    shuffle <- sample(nrow(d))
    again <- knotwise(Reaction ~ Days, d[shuffle, ], id = "Subject", time = "Days",
                      covariance = c("const1", "const2", "const3"))
    expect_identical(coef(again), coef(fit))
    expect_identical(again$variance, fit$variance)
    expect_identical(ranef(again), ranef(fit))
    expect_identical(unname(fitted(again)), unname(fitted(fit)[shuffle]))
    expect_identical(unname(residuals(again)), unname(residuals(fit)[shuffle]))
    expect_identical(residuals(again, type = "within"),
                     residuals(fit, type = "within")[shuffle])

    # Within-subject errors from their definition: the residual minus the
    # subject's predicted random parts at that time (ranef: six digits).
    u <- as.matrix(ranef(fit))[as.character(d$Subject), ]
    own <- residuals(fit) - u[, 1L] - sqrt(d$Days) * u[, 2L] - d$Days * u[, 3L]
    expect_equal(residuals(fit, type = "within"), unname(own), tolerance = 1e-4)
    expect_equal(unname(residuals(fit)), d$Reaction - unname(fitted(fit)))
})
