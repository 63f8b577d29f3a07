# Inference from the final model of the model file: the likelihood, the
# covariance matrix of the coefficients, Wald intervals and likelihood-ratio
# tests of covariance structures. Everything is read from the model file; a
# file written by a program that does not record a member is refused by name.

# A member of the model file's final model, or an error naming it and what
# needed it: the program did not refit the final model (it says why), or wrote
# a file without the member.
final_member <- function(object, name, needed_by) {
    value <- object$model$model[[name]]
    if (is.null(value)) {
        why <- not_refitted(object)
        if (!is.null(why)) {
            stop_knotwise("knotwise_unsupported", "the model file has no model.", name,
                          ", which ", needed_by, " reads: ", why)
        }
        stop_knotwise("knotwise_unsupported", "the model file has no model.", name,
                      ", which ", needed_by, " reads; it was written by knotwise ",
                      object$model$program_version, ", which does not record it: ",
                      "refit with a newer program")
    }
    value
}

# Why the program gave the final model without its refit (no likelihood,
# coefficient covariance or random effects), or NULL when it did refit it: the
# model file's not_refitted, or, in a file without that member, as many terms
# as records.
not_refitted <- function(object) {
    final <- object$model$model
    consequence <- paste0(", so the program did not refit the final model and gives the ",
                          "last iteration's coefficients without a likelihood, a ",
                          "coefficient covariance or random effects")
    if (!is.null(final$not_refitted)) {
        return(paste0(final$not_refitted, consequence))
    }
    terms <- length(final$terms)
    records <- object$model$data$records
    if (!is.null(records) && terms >= records) {
        return(paste0("the final model has ", terms, if (terms == 1L) " term" else " terms",
                      " for ", records, if (records == 1L) " record" else " records",
                      ", which leaves no residual degree of freedom", consequence))
    }
    NULL
}

logLik.knotwise <- function(object, REML = NULL, ...) {
    l <- final_member(object, "likelihood", "logLik")
    method <- l$method
    if (is.null(REML)) {
        REML <- identical(method, "REML")
    }
    if (!is.logical(REML) || length(REML) != 1L || is.na(REML)) {
        stop_knotwise("knotwise_bad_argument", "REML must be TRUE, FALSE or NULL")
    }
    if (REML && !identical(method, "REML")) {
        stop_knotwise("knotwise_bad_argument",
                      "the fit estimated its variance components by maximum likelihood, ",
                      "so it has no restricted log-likelihood: refit with reml = TRUE")
    }
    # A mean that fits the responses to rounding leaves a residual variance of 0, where the
    # likelihood grows without bound: the model file has no value, and says why.
    if (!is.null(l$not_available)) {
        warning("the log-likelihood is not available: ", l$not_available, call. = FALSE)
    }
    # A REML fit records its criterion and the likelihood at its estimates.
    value <- if (REML) l$log_likelihood else l$ml_log_likelihood
    structure(number_or_na(value), df = as.integer(l$parameters$total),
              nobs = as.integer(l$records), class = "logLik")
}

vcov.knotwise <- function(object, ...) {
    rows <- final_member(object, "coefficient_covariance", "vcov")
    p <- length(object$coefficients)
    if (length(rows) != p || any(lengths(rows) != p)) {
        stop_knotwise("knotwise_failed", "the model file's coefficient_covariance is not ",
                      p, " by ", p, " (the number of terms)")
    }
    m <- matrix(unlist(lapply(rows, function(row) vapply(row, number_or_na, 0))),
                nrow = p, byrow = TRUE)
    dimnames(m) <- list(names(object$coefficients), names(object$coefficients))
    m
}

# Wald intervals: estimate plus and minus a normal quantile times the standard
# error, as confint.default does for lm and glm and lme4's method = "Wald".
confint.knotwise <- function(object, parm, level = 0.95, ...) {
    if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 ||
        level >= 1) {
        stop_knotwise("knotwise_bad_argument", "level must be one number between 0 and 1")
    }
    cf <- coef(object)
    names <- names(cf)
    if (missing(parm)) {
        parm <- names
    } else if (is.numeric(parm)) {
        bad <- parm[is.na(parm) | parm < 1 | parm > length(cf) | parm != round(parm)]
        if (length(bad) > 0L) {
            stop_knotwise("knotwise_bad_argument", "parm: ", bad[1L],
                          " is not a term number (1 to ", length(cf), ")")
        }
        parm <- names[parm]
    } else if (is.character(parm)) {
        unknown <- setdiff(parm, names)
        if (length(unknown) > 0L) {
            stop_knotwise("knotwise_bad_argument", "parm: \"", unknown[1L],
                          "\" is not a term of the model (", paste(names, collapse = ", "),
                          ")")
        }
    } else {
        stop_knotwise("knotwise_bad_argument", "parm must give terms by name or number")
    }
    se <- sqrt(diag(vcov(object)))
    a <- (1 - level) / 2
    a <- c(a, 1 - a)
    percent <- paste(format(100 * a, trim = TRUE, scientific = FALSE, digits = 3), "%")
    ci <- matrix(NA_real_, length(parm), 2L, dimnames = list(parm, percent))
    ci[] <- cf[parm] + se[parm] %o% stats::qnorm(a)
    ci
}

# A fit's records whatever the order of the data frame's rows: identifiers,
# covariates and responses sorted by all of them.
records_of <- function(object) {
    ids <- as.character(object$subject)
    x <- unname(object$x)
    key <- c(list(ids), lapply(seq_len(ncol(x)), function(j) x[, j]), list(object$response))
    o <- do.call(order, unname(key))
    list(ids[o], x[o, , drop = FALSE], object$response[o])
}

# What makes two fits' means the same: every retained term's factors, each a
# covariate, a knot and, for a cubic factor, its side knots.
mean_signature <- function(object) {
    lapply(object$model$model$terms, function(t) {
        lapply(t$factors, function(f) {
            list(covariate = f$covariate, knot = f$knot, side_knots = f$side_knots)
        })
    })
}

anova.knotwise <- function(object, ...) {
    fits <- c(list(object), list(...))
    call <- match.call()
    # Fits by the expressions that gave them, as lme4 and stats name them; a
    # fit passed as a value (through do.call) by its place.
    given <- as.list(call)[-1L]
    labels <- vapply(seq_along(given), function(i) {
        e <- given[[i]]
        if (is.name(e) || is.call(e)) {
            paste(deparse(e, width.cutoff = 500L), collapse = " ")
        } else {
            paste0("fit", i)
        }
    }, "")
    labels <- make.unique(labels)
    if (length(fits) < 2L) {
        stop_knotwise("knotwise_bad_argument",
                      "anova compares two or more knotwise fits of the same data; ",
                      "give another fit")
    }
    for (i in seq_along(fits)) {
        if (!inherits(fits[[i]], "knotwise")) {
            stop_knotwise("knotwise_bad_argument", "anova: ", labels[i],
                          " is not a knotwise fit")
        }
    }
    for (i in seq_along(fits)[-1L]) {
        a <- fits[[1L]]
        b <- fits[[i]]
        if (!identical(records_of(a), records_of(b))) {
            stop_knotwise("knotwise_bad_argument", "anova: ", labels[i], " and ", labels[1L],
                          " are fits of different data (response, time, identifiers ",
                          "or covariates); a likelihood-ratio test compares fits of the ",
                          "same records")
        }
        if (!identical(mean_signature(a), mean_signature(b))) {
            stop_knotwise("knotwise_bad_argument", "anova: ", labels[i], " and ", labels[1L],
                          " have different means (", paste(names(coef(b)), collapse = ", "),
                          " against ", paste(names(coef(a)), collapse = ", "),
                          "); the test compares covariance structures for one mean, so ",
                          "the terms and knots must be the same (force and max_terms can ",
                          "fix them)")
        }
    }
    lls <- lapply(fits, logLik)
    methods <- vapply(fits, function(f) final_member(f, "likelihood", "anova")$method, "")
    if (length(unique(methods)) > 1L) {
        stop_knotwise("knotwise_bad_argument", "anova: the fits estimated their variance ",
                      "components by ", paste(unique(methods), collapse = " and "),
                      "; refit them with the same method")
    }
    npar <- vapply(lls, function(l) attr(l, "df"), 0L)
    order <- order(npar)
    fits <- fits[order]
    lls <- lls[order]
    npar <- npar[order]
    ll <- vapply(lls, as.numeric, 0)
    table <- data.frame(npar = npar,
                        AIC = vapply(lls, stats::AIC, 0),
                        BIC = vapply(lls, stats::BIC, 0),
                        logLik = ll,
                        deviance = -2 * ll,
                        Chisq = NA_real_, Df = NA_integer_, `Pr(>Chisq)` = NA_real_,
                        check.names = FALSE, row.names = labels[order])
    # Each fit against the one above it, when its components include that
    # one's: a test of the added components. Fits whose components are not
    # nested are not tested against each other.
    for (i in seq_along(fits)[-1L]) {
        nested <- all(fits[[i - 1L]]$covariance %in% fits[[i]]$covariance)
        if (nested && npar[i] > npar[i - 1L]) {
            table$Chisq[i] <- 2 * (ll[i] - ll[i - 1L])
            table$Df[i] <- npar[i] - npar[i - 1L]
            table$`Pr(>Chisq)`[i] <- stats::pchisq(table$Chisq[i], table$Df[i],
                                                    lower.tail = FALSE)
        }
    }
    structures <- vapply(fits, function(f) {
        if (length(f$covariance) == 0L) "none" else paste(f$covariance, collapse = ", ")
    }, "")
    heading <- c(paste0("Likelihood-ratio tests of covariance structures with the same mean (",
                        if (methods[1L] == "REML") "restricted likelihood, REML" else "ML", ")\n"),
                 paste0("Covariance:\n", paste0(labels[order], ": ", structures,
                                                collapse = "\n"), "\n"))
    structure(table, heading = heading, class = c("anova", "data.frame"))
}
