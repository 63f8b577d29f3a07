# Options of the program pass through `...`.

test_that("further arguments become the program's options", {
    cases <- list(
        list(list(threads = 4), c("--threads", "4")),
        list(list(cubic = TRUE, grow = FALSE, refine = NULL), "--cubic"),
        list(list(gcv_df = 2.5), c("--gcv-df", "2.5")),
        list(list(forward_gain = 0.1), c("--forward-gain", "0.10000000000000001")),
        list(list(span_where_nonzero = TRUE, low_rank = c(1, 2)),
             c("--span-where-nonzero", "--low-rank", "1,2")))
    for (case in cases) {
        expect_identical(knotwise:::pass_through_options(case[[1]], "--columns"), case[[2]])
    }
})

test_that("the run keeps its transcript, and its files in dir when asked", {
    skip_without_program()
    # A directory relative to the working directory.
    old <- setwd(tempdir())
    on.exit(setwd(old))
    dir <- basename(tempfile("kept"))
    fit <- knotwise(Reaction ~ Days, sleep(), id = "Subject", time = "Days",
                    covariance = "const1", dir = dir)
    expect_true(all(file.exists(file.path(dir, c("data.dat", "fit.out", "fit.json",
                                                 "fit.res", "fit.uve")))))
    expect_identical(fit$transcript, readLines(file.path(dir, "transcript.txt")))
    expect_true(any(grepl("forward step completed", fit$transcript, fixed = TRUE)))
    expect_identical(fit$model_file,
                     paste(readLines(file.path(dir, "fit.json")), collapse = "\n"))
})

test_that("plot draws every panel", {
    skip_without_program()
    fit <- knotwise(Reaction ~ Days, sleep(), id = "Subject", time = "Days",
                    covariance = c("const1", "const3"))
    file <- tempfile(fileext = ".png")
    grDevices::png(file)
    on.exit(grDevices::dev.off())
    expect_identical(plot(fit, which = 1:5), fit)
    expect_error(plot(fit, which = 6), "which must be among 1 to 5")
})

test_that("one record per subject: one iteration, no component, the program's warning relayed", {
    skip_without_program()
    set.seed(7)
    d <- data.frame(id = 1:60, t = runif(60, 0, 10))
    d$y <- 2 + pmax(d$t - 4, 0) + rnorm(60, sd = 0.1)
    expect_warning(fit <- knotwise(y ~ t, d, id = "id", time = "t", covariance = "const1",
                                   max_terms = 5),
                   "knotwise warning: every subject has one record, so no covariance component",
                   fixed = TRUE)
    expect_match(fit$messages, "60 records", fixed = TRUE, all = FALSE)
    expect_identical(nrow(fit$iterations), 1L)
    expect_identical(names(fit$variance), "sigma0")
    expect_identical(dim(ranef(fit)), c(60L, 0L))
    expect_equal(residuals(fit, type = "within"), residuals(fit), tolerance = 1e-5)
    expect_identical(unname(VarCorr(fit)$term), "Residual")
})

test_that("a cubic refit names its factors by their side knots and predicts as it fits", {
    skip_without_program()
    chicks <- as.data.frame(datasets::ChickWeight)
    chicks$Chick <- as.integer(as.character(chicks$Chick))
    fit <- knotwise(weight ~ Time, chicks, id = "Chick", time = "Time",
                    covariance = "const1", cubic = TRUE)
    model <- jsonlite::fromJSON(fit$model_file, simplifyVector = FALSE)$model
    cubic <- Filter(function(t) any(vapply(t$factors, function(f) !is.null(f$side_knots), TRUE)),
                    model$terms)
    skip_if(length(cubic) == 0L, "the retained model has no truncated factor")
    sides <- cubic[[1]]$factors[[1]]$side_knots
    label <- sprintf("C(Time; %.7g, %.7g, %.7g)", sides[[1]], cubic[[1]]$factors[[1]]$knot,
                     sides[[2]])
    expect_true(label %in% names(coef(fit)))
    expect_equal(unname(predict(fit, chicks)), unname(fitted(fit)), tolerance = 1e-12)
})

test_that("dir is refused when it holds a file of a name the run writes, and stays as it was", {
    skip_without_program()
    d <- sleep()
    fit_in <- function(dir, ...) {
        knotwise(Reaction ~ Days, d, id = "Subject", time = "Days", dir = dir, ...)
    }
    # The user's own files of the run's names, one at a time, and a dangling
    # symbolic link of such a name.
    for (name in c("data.dat", "answers.txt", "transcript.txt", "messages.txt", "fit.out",
                   "fit.json", "fit.s")) {
        dir <- tempfile("users")
        dir.create(dir)
        writeLines(c("the user's", name), file.path(dir, name))
        writeLines("notes", file.path(dir, "notes.txt"))
        expect_error(fit_in(dir), paste0("already holds ", name, "; a run writes data.dat, "),
                     fixed = TRUE, class = "knotwise_bad_argument")
        expect_identical(sort(list.files(dir)), sort(c(name, "notes.txt")))
        expect_identical(readLines(file.path(dir, name)), c("the user's", name))
    }
    dir <- tempfile("link")
    dir.create(dir)
    file.symlink(file.path(dir, "nowhere"), file.path(dir, "fit.res"))
    expect_error(fit_in(dir), "already holds fit.res;", fixed = TRUE,
                 class = "knotwise_bad_argument")
    expect_identical(list.files(dir), "fit.res")

    # A second run in the directory of a first is refused, the first's files intact.
    dir <- tempfile("twice")
    fit_in(dir, covariance = "const1")
    contents <- function(dir) {
        lapply(list.files(dir, full.names = TRUE), function(f) readBin(f, "raw", file.size(f)))
    }
    before <- contents(dir)
    expect_error(fit_in(dir, covariance = "const1,const3"),
                 "already holds data.dat, answers.txt, transcript.txt, messages.txt, fit.out, ",
                 fixed = TRUE, class = "knotwise_bad_argument")
    expect_identical(contents(dir), before)

    file <- tempfile("plain")
    writeLines("x", file)
    expect_error(fit_in(file), "is a file, not a directory", fixed = TRUE,
                 class = "knotwise_bad_argument")
})

test_that("a run that fails leaves dir as it was: its files removed, a directory it made too", {
    skip_without_program()
    d <- sleep()
    dir <- tempfile("kept")
    dir.create(dir)
    writeLines("notes", file.path(dir, "notes.txt"))
    expect_error(knotwise(Reaction ~ Days, d, id = "Subject", time = "Days", dir = dir,
                          frobnicate = 1),
                 "--frobnicate", fixed = TRUE, class = "knotwise_failed")
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "notes.txt")
    fresh <- file.path(tempfile("parent"), "run")
    expect_error(knotwise(Reaction ~ Days, d, id = "Subject", time = "Days", dir = fresh,
                          frobnicate = 1),
                 class = "knotwise_failed")
    expect_false(dir.exists(fresh))
})

test_that("covariance defaults to a random intercept when some subject has repeated records", {
    skip_without_program()
    d <- sleep()
    fit <- knotwise(Reaction ~ Days, d, id = "Subject", time = "Days")
    expect_identical(fit$covariance, "const1")
    expect_identical(fit$model$answers$covariance, list("const1"))
    explicit <- knotwise(Reaction ~ Days, d, id = "Subject", time = "Days",
                         covariance = "const1")
    expect_identical(coef(fit), coef(explicit))
    expect_identical(fit$variance, explicit$variance)
    # One subject with two records is enough; with none, independent errors and
    # no warning about a component that cannot be estimated.
    set.seed(3)
    single <- data.frame(id = 1:40, t = runif(40, 0, 10))
    single$y <- 1 + 0.5 * single$t + rnorm(40, sd = 0.2)
    expect_silent(none <- knotwise(y ~ t, single, id = "id", time = "t", max_terms = 3))
    expect_identical(none$covariance, character())
    pair <- single
    pair$id[2] <- 1L
    one <- knotwise(y ~ t, pair, id = "id", time = "t", max_terms = 3)
    expect_identical(one$covariance, "const1")
    # One subject of many records: no component can be estimated from it, so
    # independent errors, and the fit is lm's.
    alone <- single
    alone$id <- 1L
    solo <- knotwise(y ~ t, alone, id = "id", time = "t", max_terms = 2, degree = 1,
                     force = "t")
    expect_identical(solo$covariance, character())
    expect_equal(unname(coef(solo)), unname(coef(lm(y ~ t, alone))), tolerance = 1e-6)
})
