# Reading the files of a run: the model file BASE.json (every number in full
# precision), the residual file BASE.res and the decomposed-residual file
# BASE.uve (both six significant digits).

read_fit_files <- function(dir, base, n_sub, n_obs) {
    json <- file.path(dir, paste0(base, ".json"))
    if (!file.exists(json)) {
        stop_knotwise("knotwise_failed", "the program wrote no model file ",
                      basename(json), "; it may be older than version 1.0.0")
    }
    json_text <- paste(readLines(json, warn = FALSE), collapse = "\n")
    model <- jsonlite::parse_json(json_text, simplifyVector = FALSE)
    if (!identical(model$format, "knotwise-model")) {
        stop_knotwise("knotwise_failed", basename(json), " is not a knotwise model file")
    }
    res <- read_res(file.path(dir, paste0(base, ".res")), n_obs)
    uve <- read_uve(file.path(dir, paste0(base, ".uve")),
                    length(model$model$covariance), n_sub, n_obs)
    list(json_text = json_text, model = model, res = res, uve = uve)
}

# Line 1: every subject's number of records; then per record its time and
# residual, subjects in order and records by time.
read_res <- function(path, n_obs) {
    lines <- readLines(path, warn = FALSE)
    counts <- scan(text = lines[1L], quiet = TRUE)
    pairs <- scan(text = lines[-1L], quiet = TRUE)
    if (length(pairs) != 2L * n_obs) {
        stop_knotwise("knotwise_failed", basename(path), " holds ", length(pairs) / 2,
                      " records; the data have ", n_obs)
    }
    pairs <- matrix(pairs, ncol = 2L, byrow = TRUE)
    list(counts = counts, time = pairs[, 1L], residual = pairs[, 2L])
}

# The predicted random parts of every subject, one block of n_sub numbers per
# included component in the order const1, const2, const3; then per record its
# fitted value and within-subject error, in the order of the residual file.
read_uve <- function(path, n_components, n_sub, n_obs) {
    all <- scan(path, quiet = TRUE)
    if (length(all) != n_components * n_sub + 2L * n_obs) {
        stop_knotwise("knotwise_failed", basename(path), " holds ", length(all),
                      " numbers; ", n_components, " components of ", n_sub,
                      " subjects and ", n_obs, " records need ",
                      n_components * n_sub + 2L * n_obs)
    }
    first <- n_components * n_sub
    parts <- matrix(all[seq_len(first)], nrow = n_sub, ncol = n_components)
    pairs <- matrix(all[first + seq_len(2L * n_obs)], ncol = 2L, byrow = TRUE)
    list(parts = parts, fitted = pairs[, 1L], error = pairs[, 2L])
}

# JSON null (a value that is not finite, or a standard error the program could
# not compute) becomes NA.
number_or_na <- function(v) if (is.null(v)) NA_real_ else as.double(v)

# A term's name from its factors: the intercept "(Intercept)", a linear factor
# the covariate's name, a truncated factor "(Days - 2)+" ("(x + 1.5)+" for a
# negative knot), a cubic factor of a refitted model "C(Days; 1, 2, 3.5)" (side
# knots around the knot), a product its factors joined by " * ". Knots are shown to
# seven significant digits, about the precision of the data the program reads.
term_label <- function(factors, columns) {
    if (length(factors) == 0L) {
        return("(Intercept)")
    }
    parts <- vapply(factors, function(f) {
        name <- columns[f$covariate]
        if (is.null(f$knot)) {
            name
        } else if (!is.null(f$side_knots)) {
            # The C1 cubic that stands for (x - knot)+ between its two side knots.
            paste0("C(", name, "; ", sprintf("%.7g", f$side_knots[[1]]), ", ",
                   sprintf("%.7g", f$knot), ", ", sprintf("%.7g", f$side_knots[[2]]), ")")
        } else if (f$knot < 0) {
            paste0("(", name, " + ", sprintf("%.7g", -f$knot), ")+")
        } else {
            paste0("(", name, " - ", sprintf("%.7g", f$knot), ")+")
        }
    }, "")
    paste(parts, collapse = " * ")
}

term_table <- function(terms, layout) {
    labels <- vapply(terms, function(t) term_label(t$factors, layout$columns), "")
    data.frame(
        number = vapply(terms, function(t) as.integer(t$number), 0L),
        label = make.unique(labels, sep = " #"),
        coefficient = vapply(terms, function(t) number_or_na(t$coefficient), 0),
        std_error = vapply(terms, function(t) number_or_na(t$standard_error), 0),
        stringsAsFactors = FALSE)
}

iteration_table <- function(iterations) {
    sigma <- function(it, name) number_or_na(it$sigmas[[name]])
    data.frame(
        iteration = vapply(iterations, function(it) as.integer(it$iteration), 0L),
        terms = vapply(iterations, function(it) length(it$retained), 0L),
        rss = vapply(iterations, function(it) number_or_na(it$rss), 0),
        gcv = vapply(iterations, function(it) number_or_na(it$gcv), 0),
        sigma0 = vapply(iterations, sigma, 0, "sigma0"),
        const1 = vapply(iterations, sigma, 0, "const1"),
        const2 = vapply(iterations, sigma, 0, "const2"),
        const3 = vapply(iterations, sigma, 0, "const3"))
}

# The residual variance and the variances of the included components, by name.
variance_components <- function(sigmas, covariance) {
    included <- c("sigma0", unlist(covariance))
    stats::setNames(vapply(included, function(n) number_or_na(sigmas[[n]]), 0), included)
}

# What each component is a random coefficient on, for names.
component_terms <- function(time) {
    c(const1 = "(Intercept)", const2 = paste0("sqrt(", time, ")"), const3 = time)
}

# The predicted random parts, one row per subject named by its identifier:
# the final model's from the model file (full precision, subjects by their
# numbers in the data file), or those of the decomposed-residual file when the
# model file has none.
random_parts <- function(uve, final, subjects, time) {
    covariance <- unlist(final$covariance)
    effects <- final$random_effects
    if (is.null(effects)) {
        parts <- as.data.frame(uve$parts)
    } else {
        ids <- vapply(effects$subjects, function(s) as.character(s$id), "")
        rows <- match(as.character(seq_along(subjects)), ids)
        if (!identical(unlist(effects$components), covariance) || anyNA(rows) ||
            length(ids) != length(subjects)) {
            stop_knotwise("knotwise_failed", "the model file's random_effects do not hold ",
                          "the components ", paste(covariance, collapse = ", "), " of the ",
                          length(subjects), " subjects")
        }
        parts <- do.call(rbind, lapply(effects$subjects[rows], function(s) {
            vapply(s$effects, number_or_na, 0)
        }))
        parts <- as.data.frame(matrix(parts, nrow = length(subjects)))
    }
    names(parts) <- unname(component_terms(time)[covariance])
    row.names(parts) <- as.character(subjects)
    parts
}
