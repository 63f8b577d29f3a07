# Each error names the problem.

test_that("a program that cannot be found is named in the error", {
    missing <- file.path(tempdir(), "no-such-dir", "knotwise")
    cases <- list(
        list(options = list(knotwise.path = missing), env = character(),
             message = paste0("the option knotwise.path names \"", missing,
                              "\", which does not exist")),
        list(options = list(knotwise.path = NULL), env = c(KNOTWISE_PATH = tempdir()),
             message = paste0("the environment variable KNOTWISE_PATH names \"",
                              tempdir(), "\", which is a directory")),
        list(options = list(knotwise.path = NULL),
             env = c(KNOTWISE_PATH = "", PATH = tempfile("empty")),
             message = "the knotwise program was not found on the PATH"))
    d <- data.frame(id = rep(1:3, each = 2), t = rep(1:2, 3), y = 1:6)
    for (case in cases) {
        with_settings(
            expect_error(knotwise(y ~ t, d, id = "id", time = "t"), case$message,
                         fixed = TRUE, class = "knotwise_not_found"),
            case$options, case$env)
    }
    plain <- tempfile("plain")
    file.create(plain)
    Sys.chmod(plain, "0644")
    with_settings(expect_error(knotwise_path(), "which is not executable", fixed = TRUE),
                  list(knotwise.path = plain))
})

test_that("a program that stops with status -1 gives its own message, and the row or subject", {
    skip_without_program()
    d <- sleep()
    # Row 25 is the fifth record of the third subject ("310"), the 25th of the file.
    huge <- d
    huge$Reaction[25] <- 1e39
    early <- d
    early$Days[early$Subject == "310"] <- early$Days[early$Subject == "310"] - 1
    cases <- list(
        list(data = d, args = list(max_terms = 0), message = "--max-terms"),
        list(data = d, args = list(degree = 0), message = "--degree"),
        list(data = d, args = list(frobnicate = 3), message = "--frobnicate"),
        list(data = huge[rev(seq_len(nrow(d))), ], args = list(),
             message = "record 25 is row 156"),
        list(data = early, args = list(covariance = "const2"),
             message = "subject 3 is \"310\""))
    for (case in cases) {
        err <- expect_error(
            do.call(knotwise, c(list(Reaction ~ Days, case$data, id = "Subject",
                                     time = "Days"), case$args)),
            class = "knotwise_failed")
        expect_match(conditionMessage(err), "knotwise stopped with status 255: ",
                     fixed = TRUE)
        expect_match(conditionMessage(err), case$message, fixed = TRUE)
    }
})

test_that("a missing or non-numeric column is named", {
    d <- data.frame(id = rep(1:3, each = 2), t = rep(1:2, 3), y = c(1, 4, 2, 5, 3, 7),
                    x = c(0.5, 1, 2, NA, 3, Inf), when = Sys.Date() + 0:5,
                    word = letters[1:6], stringsAsFactors = FALSE)
    d$u <- c(1, 2, 3, 4, Inf, 6)
    cases <- list(
        list(y ~ z + t, "id", "t", "the column \"z\" (in the formula) is not in the data"),
        list(y ~ t, "subject", "t", "the column \"subject\" (id) is not in the data"),
        list(y ~ t, "id", "time", "the column \"time\" (time) is not in the data"),
        list(word ~ t, "id", "t", "the response \"word\" is not numeric (it is character)"),
        list(y ~ t, "id", "word", "the time \"word\" is not numeric (it is character)"),
        list(y ~ when, "id", "t", "the covariate \"when\" is not numeric (it is Date)"),
        list(y ~ x, "id", "t", "the covariate \"x\" has missing values (row 4)"),
        list(y ~ u, "id", "t",
             "the covariate \"u\" has values that are not finite numbers (row 5)"),
        list(x ~ t, "id", "t", "the response \"x\" has missing values (row 4)"))
    for (case in cases) {
        expect_error(knotwise(case[[1]], d, id = case[[2]], time = case[[3]]), case[[4]],
                     fixed = TRUE, class = "knotwise_bad_data")
    }
    arguments <- list(
        list(list(y ~ t:id), "products of covariates itself"),
        list(list(y ~ t - 1), "the model always has an intercept"),
        list(list(y ~ t, covariance = "const4"), "\"const4\" is not a component"),
        list(list(y ~ t, force = "q"), "force: \"q\" is not a covariate of the model (t)"),
        list(list(y ~ t, force = 2), "force: 2 is not a covariate number (1 to 1)"),
        list(list(y ~ t, columns = 3), "the option --columns is set by knotwise() itself"))
    for (case in arguments) {
        expect_error(do.call(knotwise, c(case[[1]][1], list(d, id = "id", time = "t"),
                                         case[[1]][-1])),
                     case[[2]], fixed = TRUE, class = "knotwise_bad_argument")
    }
    # A ninth positional argument falls into `...` without a name.
    expect_error(knotwise(y ~ t, d, "id", "t", "none", 21, 2, NULL, 3),
                 "every further argument must be named", fixed = TRUE,
                 class = "knotwise_bad_argument")
})

test_that("a response that is the time, or also a covariate, is refused", {
    d <- data.frame(id = rep(1:3, each = 2), t = rep(1:2, 3), y = c(1, 4, 2, 5, 3, 7),
                    x = c(0.5, 1, 2, 4, 3, 6))
    d$`my t` <- d$t
    cases <- list(
        list(t ~ t, "t", "the response \"t\" is the time column"),
        list(t ~ x, "t", "the response \"t\" is the time column"),
        list(t ~ ., "t", "the response \"t\" is the time column"),
        list(`my t` ~ x, "my t", "the response \"my t\" is the time column"),
        list(y ~ y, "t", "the response \"y\" is also on the right-hand side of the formula"),
        list(y ~ x + y, "t", "the response \"y\" is also on the right-hand side of the formula"),
        list(log(y) ~ log(y) + x, "t",
             "the response \"log(y)\" is also on the right-hand side of the formula"))
    for (case in cases) {
        expect_error(knotwise(case[[1]], d, id = "id", time = case[[2]]), case[[3]],
                     fixed = TRUE, class = "knotwise_bad_argument")
    }
})
