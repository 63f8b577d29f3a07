# Factors, characters and logicals become the documented 0/1 columns of the
# data file, in formula order with the time last.

test_that("factors, characters and logicals are expanded into 0/1 columns", {
    skip_without_program()
    d <- as.data.frame(ChickWeight)
    d$Chick <- factor(d$Chick, ordered = FALSE)
    # A character covariate (levels sorted: "high" is the reference), a logical,
    # and a factor whose level "9" is absent from the data.
    d$feed <- ifelse(d$Diet %in% c("1", "2"), "low", "high")
    d$late <- d$Time > 10
    d$Diet <- factor(d$Diet, levels = c("1", "2", "3", "4", "9"))
    dir <- tempfile("factors")
    fit <- knotwise(weight ~ Diet + feed + late, d, id = "Chick", time = "Time",
                    max_terms = 5, dir = dir)
    columns <- c("Diet2", "Diet3", "Diet4", "feedlow", "lateTRUE", "Time")
    expect_identical(fit$covariates$name, columns)
    expect_identical(fit$covariates$variable,
                     c("Diet", "Diet", "Diet", "feed", "late", "Time"))
    expect_identical(fit$model$data$covariates, length(columns))

    written <- as.matrix(utils::read.table(file.path(dir, "data.dat")))
    # The program's order: subjects in level order, records by time.
    order <- order(as.integer(d$Chick), d$Time)
    expected <- cbind(as.integer(d$Chick),
                      stats::model.matrix(~ factor(as.character(Diet)) + feed + late,
                                          d)[, -1L],
                      d$Time, d$weight)[order, ]
    expect_equal(unname(written), unname(expected))
    expect_true(all(written[, 2:6] %in% c(0, 1)))
})

test_that("a covariate with a single level is refused, one whose level is missing from new data is not", {
    skip_without_program()
    d <- as.data.frame(ChickWeight)
    d$one <- factor("a")
    expect_error(knotwise(weight ~ one, d, id = "Chick", time = "Time"),
                 "the covariate \"one\" has fewer than two levels in the data",
                 fixed = TRUE, class = "knotwise_bad_data")
    fit <- knotwise(weight ~ Diet, d, id = "Chick", time = "Time", max_terms = 5)
    expect_length(predict(fit, data.frame(Time = 3, Diet = "4")), 1L)
})

test_that("y ~ . takes every column but the response and the identifier, time last", {
    skip_without_program()
    d <- as.data.frame(ChickWeight)[, c("Time", "Chick", "Diet", "weight")]
    fit <- knotwise(weight ~ ., d, id = "Chick", time = "Time", max_terms = 5)
    expect_identical(fit$covariates$name, c("Diet2", "Diet3", "Diet4", "Time"))
})

test_that("terms of the formula are evaluated in the data, functions in the formula's environment", {
    skip_without_program()
    d <- as.data.frame(ChickWeight)
    d$`birth weight` <- ave(d$weight, d$Chick, FUN = function(w) w[1])
    halve <- function(x) x / 2
    fit <- knotwise(weight ~ halve(`birth weight`) + log(Time + 1), d, id = "Chick",
                    time = "Time", max_terms = 7)
    expect_identical(fit$covariates$name, c("halve(`birth weight`)", "log(Time + 1)", "Time"))
    new <- d[c(3, 100, 400), ]
    expect_identical(unname(predict(fit, new)), unname(fitted(fit)[c(3, 100, 400)]))
})
