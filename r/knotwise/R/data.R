# From a data frame to the program's data file and back.
#
# The program reads records of an identifier, the covariates (the time last)
# and the response, and numbers its covariates 1..P in that order. A layout,
# made once from the formula and the training data, fixes those P columns: the
# formula's covariates in formula order, factors and logicals expanded into 0/1
# columns, then the time. The same layout turns new data into the same columns
# for prediction.

bad_data <- function(...) stop_knotwise("knotwise_bad_data", ...)

# Up to five row numbers, for messages.
rows_text <- function(rows) {
    shown <- paste(utils::head(rows, 5L), collapse = ", ")
    if (length(rows) > 5L) {
        shown <- paste0(shown, ", ... (", length(rows), " rows)")
    }
    paste0(if (length(rows) == 1L) "row " else "rows ", shown)
}

check_column_name <- function(value, role, data) {
    if (!is.character(value) || length(value) != 1L || is.na(value) || !nzchar(value)) {
        stop_knotwise("knotwise_bad_argument", role,
                      " must be the name of a column of data, as one character string")
    }
    if (!value %in% names(data)) {
        bad_data("the column \"", value, "\" (", role, ") is not in the data")
    }
    value
}

# The values of one covariate, response or time must be present and finite.
check_finite <- function(v, what) {
    missing <- which(is.na(v))
    if (length(missing) > 0L) {
        bad_data(what, " has missing values (", rows_text(missing), ")")
    }
    infinite <- which(!is.finite(v))
    if (length(infinite) > 0L) {
        bad_data(what, " has values that are not finite numbers (",
                 rows_text(infinite), ")")
    }
}

type_text <- function(v) paste(class(v), collapse = "/")

make_layout <- function(formula, data, id, time) {
    if (!inherits(formula, "formula") || length(formula) != 3L) {
        stop_knotwise("knotwise_bad_argument",
                      "formula must be two-sided, as in Reaction ~ Days")
    }
    if (!is.data.frame(data)) {
        stop_knotwise("knotwise_bad_argument", "data must be a data frame")
    }
    if (nrow(data) == 0L) {
        bad_data("the data have no rows")
    }
    id <- check_column_name(id, "id", data)
    time <- check_column_name(time, "time", data)
    used <- setdiff(all.vars(formula), ".")
    absent <- setdiff(used, names(data))
    if (length(absent) > 0L) {
        bad_data("the column \"", absent[1L], "\" (in the formula) is not in the data")
    }
    tt <- terms(formula, data = data)
    if (attr(tt, "intercept") == 0L) {
        stop_knotwise("knotwise_bad_argument",
                      "the model always has an intercept; remove the -1 or + 0")
    }
    if (!is.null(attr(tt, "offset"))) {
        stop_knotwise("knotwise_bad_argument", "offsets are not supported")
    }
    labels <- attr(tt, "term.labels")
    if (any(attr(tt, "order") > 1L)) {
        stop_knotwise("knotwise_bad_argument",
                      "the formula has the product term \"",
                      labels[attr(tt, "order") > 1L][1L], "\"; the program finds ",
                      "products of covariates itself: list the covariates with +")
    }
    response <- deparse(formula[[2L]], width.cutoff = 500L)
    if (response %in% c(time, paste0("`", time, "`"))) {
        stop_knotwise("knotwise_bad_argument", "the response \"", response,
                      "\" is the time column; the time is always a covariate of the ",
                      "mean, so it cannot be the response")
    }
    if (response %in% labels || paste0("`", response, "`") %in% labels) {
        stop_knotwise("knotwise_bad_argument", "the response \"", response,
                      "\" is also on the right-hand side of the formula")
    }
    frame <- model.frame(tt, data, na.action = na.pass)
    y <- frame[[1L]]
    if (!is.numeric(y) || is.matrix(y)) {
        bad_data("the response \"", response, "\" is not numeric (it is ",
                 type_text(y), ")")
    }
    # A dot stands for the other columns; the identifier is not one of them,
    # and the time takes its place at the end.
    if ("." %in% all.vars(formula)) {
        keep <- !(labels %in% c(id, paste0("`", id, "`")))
    } else {
        keep <- rep(TRUE, length(labels))
    }
    variables <- list()
    for (i in which(keep)) {
        v <- frame[[i + 1L]]
        name <- names(frame)[i + 1L]
        if (identical(name, time)) {
            next
        }
        variables[[length(variables) + 1L]] <- describe_variable(v, name, labels[i])
    }
    columns <- c(unlist(lapply(variables, `[[`, "columns")), time)
    if (anyDuplicated(columns)) {
        bad_data("the covariate column \"", columns[anyDuplicated(columns)],
                 "\" would appear twice; rename a column")
    }
    # The covariates again as a formula of their own, to evaluate in new data
    # where the user's formula would be evaluated.
    rhs <- NULL
    if (length(variables) > 0L) {
        rhs <- stats::reformulate(vapply(variables, `[[`, "", "label"))
        environment(rhs) <- environment(formula)
    }
    list(response = response, id = id, time = time, variables = variables,
         columns = unname(columns), rhs = rhs)
}

# How one covariate of the formula becomes program columns: a number stays
# one column; a logical becomes one 0/1 column NAMETRUE; a factor or a
# character vector with levels L1, ..., Lk becomes the k - 1 columns
# NAMEL2, ..., NAMELk, each 1 where the value is that level (L1 is the
# reference, as in R's treatment contrasts). Levels are those present in the
# data, in the factor's level order (sorted for characters).
describe_variable <- function(v, name, label) {
    what <- paste0("the covariate \"", name, "\"")
    if (is.matrix(v) || is.array(v) && length(dim(v)) > 1L) {
        bad_data(what, " has ", NCOL(v), " columns; give each covariate as ",
                 "a term of its own")
    }
    if (is.logical(v)) {
        return(list(name = name, label = label, kind = "logical", levels = NULL,
                    columns = paste0(name, "TRUE")))
    }
    if (is.factor(v) || is.character(v)) {
        present <- if (is.factor(v)) levels(droplevels(v)) else sort(unique(v))
        present <- present[!is.na(present)]
        if (length(present) < 2L) {
            bad_data(what, " has fewer than two levels in the data")
        }
        return(list(name = name, label = label, kind = "factor", levels = present,
                    columns = paste0(name, present[-1L])))
    }
    if (!is.numeric(v)) {
        bad_data(what, " is not numeric (it is ", type_text(v), ")")
    }
    list(name = name, label = label, kind = "numeric", levels = NULL, columns = name)
}

# The n by P matrix of program covariates of data under the layout.
covariate_matrix <- function(layout, data) {
    n <- nrow(data)
    blocks <- list()
    if (!is.null(layout$rhs)) {
        absent <- setdiff(all.vars(layout$rhs), names(data))
        if (length(absent) > 0L) {
            bad_data("the column \"", absent[1L], "\" is not in the data")
        }
        frame <- model.frame(layout$rhs, data, na.action = na.pass)
        for (i in seq_along(layout$variables)) {
            blocks[[i]] <- expand_variable(layout$variables[[i]], frame[[i]])
        }
    }
    if (!layout$time %in% names(data)) {
        bad_data("the column \"", layout$time, "\" (time) is not in the data")
    }
    t <- data[[layout$time]]
    if (!is.numeric(t) || is.matrix(t)) {
        bad_data("the time \"", layout$time, "\" is not numeric (it is ",
                 type_text(t), ")")
    }
    check_finite(t, paste0("the time \"", layout$time, "\""))
    x <- do.call(cbind, c(blocks, list(as.double(t))))
    dim(x) <- c(n, length(layout$columns))
    colnames(x) <- layout$columns
    x
}

expand_variable <- function(variable, v) {
    what <- paste0("the covariate \"", variable$name, "\"")
    missing <- which(is.na(v))
    if (length(missing) > 0L) {
        bad_data(what, " has missing values (", rows_text(missing), ")")
    }
    switch(variable$kind,
        numeric = {
            if (!is.numeric(v) || is.matrix(v)) {
                bad_data(what, " is not numeric (it is ", type_text(v), ")")
            }
            check_finite(v, what)
            matrix(as.double(v), ncol = 1L)
        },
        logical = {
            if (!is.logical(v)) {
                bad_data(what, " is not logical (it is ", type_text(v), ")")
            }
            matrix(as.double(v), ncol = 1L)
        },
        factor = {
            if (!(is.factor(v) || is.character(v))) {
                bad_data(what, " is not a factor (it is ", type_text(v), ")")
            }
            v <- as.character(v)
            unseen <- which(!v %in% variable$levels)
            if (length(unseen) > 0L) {
                bad_data(what, " has the level \"", v[unseen[1L]],
                         "\", which the fitted data did not have (",
                         rows_text(unseen), ")")
            }
            columns <- vapply(variable$levels[-1L], function(l) as.double(v == l),
                              numeric(length(v)))
            matrix(columns, nrow = length(v))
        })
}

# The identifiers as subject numbers 1..K in the order of the identifiers'
# values (the level order of a factor), and the identifiers themselves.
subject_codes <- function(ids, name) {
    missing <- which(is.na(ids))
    if (length(missing) > 0L) {
        bad_data("the identifier \"", name, "\" has missing values (",
                 rows_text(missing), ")")
    }
    if (!is.atomic(ids) || is.matrix(ids)) {
        bad_data("the identifier \"", name, "\" is not a vector (it is ",
                 type_text(ids), ")")
    }
    subjects <- if (is.factor(ids)) levels(droplevels(ids)) else sort(unique(ids))
    code <- match(if (is.factor(ids)) as.character(ids) else ids, subjects)
    list(code = code, subjects = subjects)
}

# Writes the records in the given row order: identifier, covariates, then the
# response when there is one.
write_records <- function(path, ids, x, y = NULL) {
    fields <- c(list(as.character(ids)),
                lapply(seq_len(ncol(x)), function(j) format_number(x[, j])))
    if (!is.null(y)) {
        fields <- c(fields, list(format_number(y)))
    }
    writeLines(do.call(paste, fields), path)
}
