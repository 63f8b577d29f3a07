# Methods for fitted models.

# The model's mean at the rows of x (program covariates), computed by the
# program's prediction from the full-precision model file. Every record gets
# an identifier of its own, its row number, so the answer comes back one line
# per record whatever order the program keeps, and is matched by identifier.
# Records always carry a response (zeros when there is none), so that even a
# model of the time alone has records of at least three fields.
predict_mean <- function(object, x, y = numeric(nrow(x))) {
    dir <- tempfile("knotwise-predict")
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
    writeLines(object$model_file, file.path(dir, "model.json"))
    write_records(file.path(dir, "new.dat"), seq_len(nrow(x)), x, y)
    run_program(c("predict", "--columns", as.character(ncol(x) + 2L), "--csv",
                  "-o", "predictions.csv", "model.json", "new.dat"), dir)
    table <- read.csv(file.path(dir, "predictions.csv"), colClasses = "numeric")
    rows <- match(seq_len(nrow(x)), table[[1L]])
    if (nrow(table) != nrow(x) || anyNA(rows)) {
        stop_knotwise("knotwise_failed", "the program predicted ", nrow(table),
                      " records of ", nrow(x))
    }
    table[[3L]][rows]
}

predict.knotwise <- function(object, newdata, level = c("population", "subject"), ...) {
    level <- match.arg(level)
    if (level == "subject") {
        return(predict_subjects(object, newdata))
    }
    if (missing(newdata) || is.null(newdata)) {
        return(fitted(object))
    }
    if (!is.data.frame(newdata)) {
        stop_knotwise("knotwise_bad_argument", "newdata must be a data frame")
    }
    if (nrow(newdata) == 0L) {
        return(numeric())
    }
    mean <- predict_mean(object, covariate_matrix(object$layout, newdata))
    names(mean) <- row.names(newdata)
    mean
}

# The mean plus the subject's predicted random parts, through the program's
# prediction with --subjects. The data file numbers subjects 1..K in the order
# of their identifiers, and so do the model file's random effects; a new
# identifier gets a number above K, which the program predicts at the
# population mean and says so in its level column.
predict_subjects <- function(object, newdata) {
    if (length(object$covariance) == 0L) {
        stop_knotwise("knotwise_bad_argument",
                      "the fit has no covariance component (covariance \"none\"), so no ",
                      "subject has predicted random parts: use level = \"population\"")
    }
    final_member(object, "random_effects", "predict(level = \"subject\")")
    known <- levels(object$subject)
    if (missing(newdata) || is.null(newdata)) {
        x <- object$x
        ids <- as.character(object$subject)
        rows <- names(object$fitted.values)
    } else {
        if (!is.data.frame(newdata)) {
            stop_knotwise("knotwise_bad_argument", "newdata must be a data frame")
        }
        if (nrow(newdata) == 0L) {
            return(numeric())
        }
        id <- object$layout$id
        if (!id %in% names(newdata)) {
            bad_data("the column \"", id, "\" (id) is not in the data; subject-level ",
                     "predictions need each row's subject")
        }
        x <- covariate_matrix(object$layout, newdata)
        ids <- newdata[[id]]
        missing <- which(is.na(ids))
        if (length(missing) > 0L) {
            bad_data("the identifier \"", id, "\" has missing values (",
                     rows_text(missing), ")")
        }
        ids <- as.character(ids)
        rows <- row.names(newdata)
    }
    code <- match(ids, known)
    new <- unique(ids[is.na(code)])
    code[is.na(code)] <- length(known) + match(ids[is.na(code)], new)
    table <- predict_table(object, x, code, subjects = TRUE)
    expected <- ifelse(code <= length(known), "subject", "population")
    if (!identical(table$level, expected)) {
        stop_knotwise("knotwise_failed", "the program's prediction levels do not follow ",
                      "the subjects of the fit")
    }
    if (length(new) > 0L) {
        warning("knotwise: ", length(new), if (length(new) == 1L) " subject" else " subjects",
                " not in the fit (", paste0("\"", utils::head(new, 3L), "\"", collapse = ", "),
                if (length(new) > 3L) ", ..." else "", ") predicted at the population mean",
                call. = FALSE)
    }
    mean <- table$mean
    names(mean) <- rows
    attr(mean, "level") <- table$level
    mean
}

# The program's prediction table for the rows of x (program covariates) with
# the given identifiers, one row per record in their order.
predict_table <- function(object, x, ids, subjects = FALSE) {
    dir <- tempfile("knotwise-predict")
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
    writeLines(object$model_file, file.path(dir, "model.json"))
    write_records(file.path(dir, "new.dat"), ids, x, numeric(nrow(x)))
    run_program(c("predict", if (subjects) "--subjects", "--columns",
                  as.character(ncol(x) + 2L), "--csv", "-o", "predictions.csv",
                  "model.json", "new.dat"), dir)
    table <- read.csv(file.path(dir, "predictions.csv"), colClasses = "character")
    if (nrow(table) != nrow(x) || !identical(as.numeric(table$id), as.numeric(ids))) {
        stop_knotwise("knotwise_failed", "the program predicted ", nrow(table),
                      " records of ", nrow(x))
    }
    table$mean <- as.numeric(table$mean)
    table
}

coef.knotwise <- function(object, ...) object$coefficients

fitted.knotwise <- function(object, ...) object$fitted.values

# "response": the response minus the fitted mean; "within": what is left after
# the subject's predicted random parts are taken off as well.
residuals.knotwise <- function(object, type = c("response", "within"), ...) {
    type <- match.arg(type)
    if (type == "response") object$residuals else object$within
}

nobs.knotwise <- function(object, ...) length(object$response)

# One row per subject, named by its identifier, one column per included
# component: the predicted random intercept "(Intercept)" (const1) and the
# coefficients on the square root of the time (const2) and on the time (const3).
ranef.knotwise <- function(object, ...) object$ranef

# The residual standard deviation, the square root of sigma0.
sigma.knotwise <- function(object, ...) sqrt(unname(object$variance[["sigma0"]]))

VarCorr.knotwise <- function(x, sigma = 1, ...) {
    terms <- component_terms(x$layout$time)
    names <- names(x$variance)
    table <- data.frame(
        component = names,
        term = ifelse(names == "sigma0", "Residual", unname(terms[names])),
        variance = unname(x$variance),
        std_dev = sqrt(unname(x$variance)),
        stringsAsFactors = FALSE)
    structure(table, class = c("VarCorr.knotwise", "data.frame"))
}

print.VarCorr.knotwise <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
    shown <- data.frame(Component = x$component, Term = x$term,
                        Variance = format(x$variance, digits = digits),
                        Std.Dev. = format(x$std_dev, digits = digits))
    print(shown, row.names = FALSE, right = FALSE)
    invisible(x)
}

print.knotwise <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
    cat("knotwise fit of ", x$layout$response, " on ",
        paste(x$covariates$name, collapse = ", "), "\n", sep = "")
    cat(nobs(x), " records of ", nlevels(x$subject), " subjects; time ",
        x$layout$time, "; covariance ",
        if (length(x$covariance) == 0L) "none" else paste(x$covariance, collapse = ", "),
        "\n\nCoefficients:\n", sep = "")
    print(format(coef(x), digits = digits), quote = FALSE)
    cat("\nVariance components:\n")
    print(format(x$variance, digits = digits), quote = FALSE)
    likelihood <- x$model$model$likelihood
    if (!is.null(likelihood$not_available)) {
        cat("\n", unbounded_line(likelihood$method), "\n", sep = "")
    } else if (!is.null(likelihood)) {
        cat("\n", likelihood_line(logLik(x), likelihood$method), "\n", sep = "")
    }
    invisible(x)
}

# What print and summary show when the likelihood is unbounded (the residual variance is 0).
unbounded_line <- function(method) {
    paste0(if (identical(method, "REML")) "Restricted log-likelihood" else "Log-likelihood",
           " not available: unbounded, the residual variance is 0")
}

# "Log-likelihood L, AIC a, BIC b", or the restricted one of a REML fit.
likelihood_line <- function(l, method) {
    paste0(if (identical(method, "REML")) "Restricted log-likelihood " else "Log-likelihood ",
           sprintf("%.2f", as.numeric(l)), ", AIC ", sprintf("%.2f", stats::AIC(l)), ", BIC ",
           sprintf("%.2f", stats::BIC(l)))
}

summary.knotwise <- function(object, ...) {
    last <- object$iterations[nrow(object$iterations), ]
    coefficients <- cbind(Estimate = object$terms$coefficient,
                          `Std. Error` = object$terms$std_error)
    rownames(coefficients) <- object$terms$label
    # The covariance the last iteration's fit whitened its residuals by.
    start <- object$model$iterations[[length(object$model$iterations)]]$sigmas_start
    start <- variance_components(start, object$model$model$covariance)
    likelihood <- object$model$model$likelihood
    structure(list(
        call = object$call,
        covariates = object$covariates,
        coefficients = coefficients,
        varcorr = VarCorr(object),
        rss = last$rss,
        gcv = last$gcv,
        rss_covariance = start,
        cubic_rss = number_or_na(
            object$model$iterations[[length(object$model$iterations)]]$cubic_rss),
        likelihood = if (is.null(likelihood) || !is.null(likelihood$not_available)) NULL
                     else logLik(object),
        unbounded = !is.null(likelihood$not_available),
        method = likelihood$method,
        iterations = object$iterations,
        nobs = nobs(object),
        subjects = nlevels(object$subject)), class = "summary.knotwise")
}

print.summary.knotwise <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
    cat("Call:\n")
    print(x$call)
    cat("\n", x$nobs, " records of ", x$subjects, " subjects\n", sep = "")
    cat("Covariates: ", paste0(x$covariates$number, " ", x$covariates$name,
                               collapse = ", "), "\n\n", sep = "")
    cat("Terms:\n")
    print(x$coefficients, digits = digits, na.print = "NA")
    cat("\nVariance components:\n")
    print(x$varcorr, digits = digits)
    if (isTRUE(x$unbounded)) {
        cat("\n", unbounded_line(x$method), "\n", sep = "")
    }
    if (!is.null(x$likelihood)) {
        l <- x$likelihood
        p <- nrow(x$coefficients)
        cat("\n", likelihood_line(l, x$method), " (", attr(l, "df"), " parameters: ", p,
            if (p == 1L) " coefficient, " else " coefficients, ", attr(l, "df") - p,
            " variance components)\n", sep = "")
    }
    cat("\nRSS ", format(x$rss, digits = digits), ", GCV ", format(x$gcv, digits = digits),
        " (", x$iterations$terms[nrow(x$iterations)], " terms retained), ",
        nrow(x$iterations), if (nrow(x$iterations) == 1L) " iteration\n" else " iterations\n",
        sep = "")
    cat(rss_units(x$rss_covariance, x$nobs - nrow(x$coefficients), digits), "\n", sep = "")
    if (!is.null(x$cubic_rss) && !is.na(x$cubic_rss)) {
        cat("(those of the retained hinges; with the cubic factors of the terms above the RSS ",
            "is ", format(x$cubic_rss, digits = digits), ")\n", sep = "")
    }
    invisible(x)
}

# In which units the last iteration's RSS and GCV are: its residuals were
# whitened by the covariance it started from, which is the identity (response
# units) only when it started from sigma0 = 1 and no component. Whitened by the
# right covariance, the RSS of a fixed set of terms has expectation N - p.
rss_units <- function(start, df, digits) {
    others <- start[names(start) != "sigma0"]
    if (start[["sigma0"]] == 1 && all(others == 0)) {
        return(paste0("RSS and GCV of the last iteration, in squared units of the response ",
                      "(it started from the identity covariance)"))
    }
    shown <- paste(names(start), vapply(start, format, "", digits = digits), collapse = ", ")
    paste0("RSS and GCV of the last iteration, whitened by the covariance it started from\n(",
           shown, "): unitless, about ", df, " (records less terms) if that covariance is right")
}
