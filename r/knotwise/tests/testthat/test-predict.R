# Prediction goes through the program and its full-precision model file.

# The mean from the model file's terms, computed here: the product of each
# term's factors, x itself or (x - knot)+, times its coefficient.
mean_from_model <- function(terms, x) {
    total <- numeric(nrow(x))
    for (t in terms) {
        basis <- rep(1, nrow(x))
        for (f in t$factors) {
            v <- x[, f$covariate]
            basis <- basis * if (is.null(f$knot)) v else pmax(v - f$knot, 0)
        }
        total <- total + t$coefficient * basis
    }
    total
}

test_that("predict on the training rows equals fitted and the model's own mean", {
    skip_without_program()
    d <- as.data.frame(ChickWeight)
    fit <- knotwise(weight ~ Time + Diet, d, id = "Chick", time = "Time",
                    covariance = c("const1", "const3"))
    # Diet and Time are whole numbers, read exactly in single precision.
    x <- cbind(d$Diet == "2", d$Diet == "3", d$Diet == "4", d$Time)
    expect_equal(unname(fitted(fit)), mean_from_model(fit$model$model$terms, x),
                 tolerance = 1e-12)
    shuffle <- rev(seq_len(nrow(d)))
    new <- d[shuffle, c("Time", "Diet")]
    predicted <- predict(fit, new)
    expect_identical(unname(predicted), unname(fitted(fit)[shuffle]))
    expect_identical(names(predicted), row.names(new))
    expect_identical(predict(fit), fitted(fit))
})

test_that("predict refuses new data that the fit cannot read", {
    skip_without_program()
    d <- as.data.frame(ChickWeight)
    fit <- knotwise(weight ~ Time + Diet, d, id = "Chick", time = "Time")
    cases <- list(
        list(data.frame(Time = 1, Diet = factor(5)),
             "the covariate \"Diet\" has the level \"5\", which the fitted data did not have (row 1)"),
        list(data.frame(Time = c(1, NA), Diet = factor(1)),
             "the time \"Time\" has missing values (row 2)"),
        list(data.frame(Diet = factor(1)), "the column \"Time\" (time) is not in the data"),
        list(data.frame(Time = 1), "the column \"Diet\" is not in the data"),
        list(data.frame(Time = "a", Diet = factor(1)),
             "the time \"Time\" is not numeric (it is character)"))
    for (case in cases) {
        expect_error(predict(fit, case[[1]]), case[[2]], fixed = TRUE,
                     class = "knotwise_bad_data")
    }
})
