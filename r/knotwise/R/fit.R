# knotwise(): one run of the program on a data frame, and the fitted object.

# Options the package sets itself; passing them through `...` would contradict
# the layout of the data file or the names of the report files.
reserved_options <- c("--max-terms", "--degree", "--columns", "--covariance",
                      "--force", "--output", "--help", "--version", "--quiet")

components <- c("const1", "const2", "const3")

# Every file a run writes in its directory: the package's own (the data file,
# the empty standard input, the program's two streams) and the program's
# report files for the output file fit.out.
run_files <- c("data.dat", "answers.txt", "transcript.txt", "messages.txt",
               "fit.out", "fit.json", "fit.res", "fit.uve", "fit.s")

knotwise <- function(formula, data, id, time, covariance = NULL, max_terms = 21,
                     degree = 2, force = NULL, ..., dir = NULL) {
    call <- match.call()
    layout <- make_layout(formula, data, id, time)
    x <- covariate_matrix(layout, data)
    y <- model.frame(formula[-3L], data, na.action = na.pass)[[1L]]
    check_finite(y, paste0("the response \"", layout$response, "\""))
    subjects <- subject_codes(data[[layout$id]], layout$id)
    # A random intercept as soon as some subject has repeated records, as a
    # mixed-model user expects of longitudinal data; independent errors when
    # every subject has one record, or when there is one subject, where no
    # component can be estimated.
    if (is.null(covariance)) {
        counts <- tabulate(subjects$code)
        covariance <- if (length(counts) >= 2L && any(counts >= 2L)) "const1" else "none"
    }
    args <- c("--max-terms", whole_number(max_terms, "max_terms"),
              "--degree", whole_number(degree, "degree"),
              "--columns", as.character(ncol(x) + 2L),
              "--covariance", covariance_option(covariance),
              "--force", force_option(force, layout),
              "--quiet",
              pass_through_options(list(...), reserved_options))

    # Subjects in the order of their identifiers and, within a subject, records
    # by time and then by every other value, so that the file, and with it the
    # fit, is the same whatever the order of the rows.
    key <- c(list(subjects$code, x[, ncol(x)]),
             lapply(seq_len(ncol(x) - 1L), function(j) x[, j]), list(y))
    order <- do.call(base::order, unname(key))

    if (is.null(dir)) {
        dir <- tempfile("knotwise")
        dir.create(dir)
        on.exit(unlink(dir, recursive = TRUE), add = TRUE)
    } else {
        # The user's directory: a call that fails leaves it as it was.
        created <- prepare_dir(dir)
        finished <- FALSE
        on.exit(if (!finished) remove_run_files(dir, created), add = TRUE)
    }
    write_records(file.path(dir, "data.dat"), subjects$code[order], x[order, , drop = FALSE],
                  y[order])
    run <- tryCatch(run_program(c(args, "data.dat", "fit.out"), dir, relay = TRUE),
                    knotwise_failed = function(e) {
                        stop_knotwise("knotwise_failed", conditionMessage(e),
                                      where_in_data(conditionMessage(e), order,
                                                    subjects$subjects))
                    })
    files <- read_fit_files(dir, "fit", length(subjects$subjects), length(y))
    model <- files$model
    check_counts(model, files$res, subjects$code[order], ncol(x))

    fit <- structure(list(
        call = call,
        formula = formula,
        layout = layout,
        covariates = covariate_table(layout),
        terms = term_table(model$model$terms, layout),
        iterations = iteration_table(model$iterations),
        variance = variance_components(model$model$sigmas, model$model$covariance),
        covariance = as.character(unlist(model$model$covariance)),
        response = y,
        x = x,
        time = x[, ncol(x)],
        subject = factor(subjects$code, levels = seq_along(subjects$subjects),
                         labels = as.character(subjects$subjects)),
        ranef = random_parts(files$uve, model$model, subjects$subjects, layout$time),
        model_file = files$json_text,
        model = model,
        transcript = run$transcript,
        messages = run$messages,
        program = run$program,
        args = c(args, "data.dat", "fit.out")), class = "knotwise")
    fit$coefficients <- stats::setNames(fit$terms$coefficient, fit$terms$label)
    # The program's fitted values, in full precision and in the user's row order:
    # the model's mean at every record, through its own prediction.
    fit$fitted.values <- predict_mean(fit, x, y)
    fit$residuals <- y - fit$fitted.values
    fit$within <- within_errors(fit, files, order)
    finished <- TRUE
    fit
}

# Makes sure the run cannot overwrite anything in dir: refuses a directory that
# holds a file (or a link, or a directory) of a name the run writes, creates a
# missing one. Returns whether it was created.
prepare_dir <- function(dir) {
    if (!is.character(dir) || length(dir) != 1L || is.na(dir) || !nzchar(dir)) {
        stop_knotwise("knotwise_bad_argument",
                      "dir must be the name of a directory, as one character string")
    }
    if (file.exists(dir) && !dir.exists(dir)) {
        stop_knotwise("knotwise_bad_argument", "dir \"", dir,
                      "\" is a file, not a directory")
    }
    if (dir.exists(dir)) {
        paths <- file.path(dir, run_files)
        link <- Sys.readlink(paths)
        present <- run_files[file.exists(paths) | (!is.na(link) & nzchar(link))]
        if (length(present) > 0L) {
            stop_knotwise("knotwise_bad_argument", "dir \"", dir, "\" already holds ",
                          and_list(present), "; a run writes ", and_list(run_files),
                          " there and would overwrite them: give another directory")
        }
        return(FALSE)
    }
    dir.create(dir, showWarnings = FALSE, recursive = TRUE)
    if (!dir.exists(dir)) {
        stop_knotwise("knotwise_bad_argument", "cannot create the directory \"",
                      dir, "\"")
    }
    TRUE
}

# After a failed call: the files of the run, none of which existed before it,
# and the directory when the call created it and nothing else is in it.
remove_run_files <- function(dir, created) {
    unlink(file.path(dir, run_files))
    if (created && length(list.files(dir, all.files = TRUE, no.. = TRUE)) == 0L) {
        unlink(dir, recursive = TRUE)
    }
}

and_list <- function(names) {
    if (length(names) == 1L) {
        return(names)
    }
    paste(paste(names[-length(names)], collapse = ", "), "and", names[length(names)])
}

whole_number <- function(v, what) {
    if (!is.numeric(v) || length(v) != 1L || is.na(v) || v != round(v)) {
        stop_knotwise("knotwise_bad_argument", what, " must be one whole number")
    }
    format_number(v)
}

covariance_option <- function(covariance) {
    if (!is.character(covariance) || anyNA(covariance)) {
        stop_knotwise("knotwise_bad_argument",
                      "covariance must be \"none\" or some of \"const1\", ",
                      "\"const2\", \"const3\"")
    }
    names <- unlist(strsplit(covariance, ",", fixed = TRUE))
    names <- trimws(names)
    if (length(names) == 0L || identical(names, "none")) {
        return("none")
    }
    unknown <- setdiff(names, components)
    if (length(unknown) > 0L) {
        stop_knotwise("knotwise_bad_argument", "covariance: \"", unknown[1L],
                      "\" is not a component; use \"none\" or some of ",
                      "\"const1\" (random intercept), \"const2\" (random ",
                      "coefficient on the square root of time), \"const3\" ",
                      "(random coefficient on time)")
    }
    paste(components[components %in% names], collapse = ",")
}

# Forced covariates by name (a covariate of the formula, all of its columns
# for a factor, or one program column) or by program covariate number.
force_option <- function(force, layout) {
    if (is.null(force) || length(force) == 0L) {
        return("none")
    }
    if (is.numeric(force)) {
        bad <- force[is.na(force) | force != round(force) | force < 1 |
                         force > length(layout$columns)]
        if (length(bad) > 0L) {
            stop_knotwise("knotwise_bad_argument", "force: ", bad[1L],
                          " is not a covariate number (1 to ",
                          length(layout$columns), ")")
        }
        return(paste(format_number(force), collapse = ","))
    }
    if (!is.character(force)) {
        stop_knotwise("knotwise_bad_argument",
                      "force must name covariates or give their numbers")
    }
    numbers <- integer()
    for (f in force) {
        variable <- Filter(function(v) identical(v$name, f), layout$variables)
        if (length(variable) > 0L) {
            numbers <- c(numbers, match(variable[[1L]]$columns, layout$columns))
        } else if (f %in% layout$columns) {
            numbers <- c(numbers, match(f, layout$columns))
        } else {
            stop_knotwise("knotwise_bad_argument", "force: \"", f,
                          "\" is not a covariate of the model (",
                          paste(layout$columns, collapse = ", "), ")")
        }
    }
    paste(unique(numbers), collapse = ",")
}

covariate_table <- function(layout) {
    kinds <- unlist(lapply(layout$variables, function(v) rep(v$kind, length(v$columns))))
    from <- unlist(lapply(layout$variables, function(v) rep(v$name, length(v$columns))))
    data.frame(number = seq_along(layout$columns), name = layout$columns,
               variable = c(from, layout$time), kind = c(kinds, "time"),
               stringsAsFactors = FALSE)
}

# The program's own tallies against the data frame: a mismatch means the file
# was not read as written.
check_counts <- function(model, res, codes, p) {
    counts <- as.vector(table(codes))
    if (!identical(as.integer(model$data$records), length(codes)) ||
        !identical(as.integer(model$data$covariates), as.integer(p)) ||
        !identical(as.integer(res$counts), as.integer(counts))) {
        stop_knotwise("knotwise_failed",
                      "the program read ", model$data$records, " records of ",
                      model$data$covariates, " covariates in ", length(res$counts),
                      " subjects; the data have ", length(codes), " records of ", p,
                      " covariates in ", length(counts), " subjects")
    }
}

# Within-subject errors in the user's row order: the residual less the
# subject's predicted random parts at the record's time. With the final
# model's random effects in the model file these are the ones taken off, so
# that the errors belong to the final model's residuals.
#
# Without them (an older program) the decomposed-residual file's are used. It
# lists records in the program's order: subjects in file order and records by
# time. Records of one subject with equal times may come in another order than
# in the file, but what separates a residual from its within-subject error
# (the subject's predicted random parts at that time) is the same for all of
# them, so the difference is taken position by position.
within_errors <- function(fit, files, order) {
    if (!is.null(fit$model$model$random_effects)) {
        z <- random_design(fit$time, fit$covariance)
        b <- as.matrix(fit$ranef)[as.integer(fit$subject), , drop = FALSE]
        return(fit$residuals - rowSums(z * b))
    }
    random_part <- files$res$residual - files$uve$error
    within <- numeric(length(order))
    within[order] <- fit$residuals[order] - random_part
    within
}

# The columns 1, sqrt(t) and t of the included components, at the times.
random_design <- function(time, covariance) {
    z <- cbind(const1 = 1, const2 = sqrt(time), const3 = time)
    z[, covariance, drop = FALSE]
}

# The program names records and subjects by their place in the data file; say
# which row of the data frame and which identifier that is.
where_in_data <- function(message, order, subjects) {
    said <- character()
    record <- regmatches(message, regexpr("record [0-9]+", message))
    if (length(record) == 1L) {
        k <- as.integer(sub("record ", "", record))
        if (k >= 1L && k <= length(order)) {
            said <- c(said, paste0(record, " is row ", order[k]))
        }
    }
    subject <- regmatches(message, regexpr("subject [0-9]+", message))
    if (length(subject) == 1L) {
        k <- as.integer(sub("subject ", "", subject))
        if (k >= 1L && k <= length(subjects)) {
            said <- c(said, paste0(subject, " is \"", subjects[k], "\""))
        }
    }
    if (length(said) == 0L) "" else paste0("\n(in the data: ", paste(said, collapse = ", "), ")")
}
