# The tests run the program. Where it is not installed they are skipped,
# unless KNOTWISE_REQUIRE_PROGRAM=true (as in continuous integration), where a
# missing program is a failure.
skip_without_program <- function() {
    found <- !inherits(try(knotwise_path(), silent = TRUE), "try-error")
    if (!found) {
        if (identical(Sys.getenv("KNOTWISE_REQUIRE_PROGRAM"), "true")) {
            stop("KNOTWISE_REQUIRE_PROGRAM is true but the knotwise program is not found")
        }
        skip("the knotwise program is not found")
    }
}

# Runs the program the way a user would by hand: the data file and the output
# file on the command line, every other answer typed on standard input.
# Returns the directory with the files and the transcript.
run_by_hand <- function(records, answers) {
    dir <- tempfile("by-hand")
    dir.create(dir)
    utils::write.table(records, file.path(dir, "hand.dat"), row.names = FALSE,
                       col.names = FALSE)
    writeLines(as.character(answers), file.path(dir, "answers"))
    old <- setwd(dir)
    on.exit(setwd(old))
    status <- system2(knotwise_path(), c("hand.dat", "hand.out"),
                      stdout = "transcript", stderr = "messages", stdin = "answers")
    if (status != 0) {
        stop("the program stopped by hand: ", paste(readLines("messages"), collapse = "\n"))
    }
    list(dir = dir, transcript = readLines("transcript"))
}

# The numbers of the last line of text that starts with prefix.
last_numbers <- function(lines, prefix) {
    line <- utils::tail(grep(prefix, lines, fixed = TRUE, value = TRUE), 1L)
    scan(text = sub(prefix, "", line, fixed = TRUE), quiet = TRUE)
}

# Runs code with options and environment variables set, and restores them.
with_settings <- function(code, options = list(), env = character()) {
    old_options <- options(options)
    old_env <- Sys.getenv(names(env), unset = NA, names = TRUE)
    if (length(env) > 0L) {
        do.call(Sys.setenv, as.list(env))
    }
    on.exit({
        options(old_options)
        for (n in names(old_env)) {
            if (is.na(old_env[[n]])) Sys.unsetenv(n) else do.call(Sys.setenv, as.list(old_env[n]))
        }
    })
    force(code)
}

sleep <- function() {
    skip_if_not_installed("lme4")
    e <- new.env()
    utils::data("sleepstudy", package = "lme4", envir = e)
    as.data.frame(e$sleepstudy)
}

# The design of a model file's terms at the rows of x (program covariates):
# each term the product of its factors, x itself or (x - knot)+. No cubic
# factor: the fits that use this have none.
design_matrix <- function(terms, x) {
    do.call(cbind, lapply(terms, function(t) {
        basis <- rep(1, nrow(x))
        for (f in t$factors) {
            stopifnot(is.null(f$side_knots))
            v <- x[, f$covariate]
            basis <- basis * if (is.null(f$knot)) v else pmax(v - f$knot, 0)
        }
        basis
    }))
}

# A fit read as the linear mixed model it stands for, computed here from the
# data, the model file's terms and its variance components: subject i's
# records have covariance V_i = sigma0 I + Z_i D Z_i', Z_i the columns 1,
# sqrt(t), t of the included components and D their variances. Gives the GLS
# coefficients and their covariance (X' V^-1 X)^-1, the Gaussian and the
# restricted log-likelihood at them, the predicted random effects
# D Z_i' V_i^-1 r_i and the subject-level predictions X beta + Z_i b_i.
mixed_model_of <- function(fit) {
    X <- design_matrix(fit$model$model$terms, fit$x)
    s <- fit$variance
    comps <- fit$covariance
    y <- fit$response
    time <- fit$time
    Z <- cbind(const1 = 1, const2 = sqrt(time), const3 = time)[, comps, drop = FALSE]
    D <- diag(unname(s[comps]), length(comps))
    rows <- split(seq_along(y), fit$subject)
    p <- ncol(X)
    gram <- matrix(0, p, p)
    xty <- numeric(p)
    inverses <- list()
    log_det <- 0
    for (k in names(rows)) {
        i <- rows[[k]]
        V <- s[["sigma0"]] * diag(length(i)) + Z[i, , drop = FALSE] %*% D %*% t(Z[i, , drop = FALSE])
        inverses[[k]] <- solve(V)
        log_det <- log_det + as.numeric(determinant(V)$modulus)
        gram <- gram + t(X[i, , drop = FALSE]) %*% inverses[[k]] %*% X[i, , drop = FALSE]
        xty <- xty + t(X[i, , drop = FALSE]) %*% inverses[[k]] %*% y[i]
    }
    beta <- drop(solve(gram, xty))
    r <- y - drop(X %*% beta)
    quadratic <- 0
    effects <- matrix(0, length(rows), length(comps), dimnames = list(names(rows), comps))
    subject <- drop(X %*% beta)
    for (k in names(rows)) {
        i <- rows[[k]]
        quadratic <- quadratic + drop(t(r[i]) %*% inverses[[k]] %*% r[i])
        b <- drop(D %*% t(Z[i, , drop = FALSE]) %*% inverses[[k]] %*% r[i])
        effects[k, ] <- b
        subject[i] <- subject[i] + drop(Z[i, , drop = FALSE] %*% b)
    }
    n <- length(y)
    list(beta = beta, vcov = solve(gram),
         ml = -0.5 * (n * log(2 * pi) + log_det + quadratic),
         reml = -0.5 * ((n - p) * log(2 * pi) + log_det +
                            as.numeric(determinant(gram)$modulus) + quadratic),
         effects = effects, subject = subject, X = X)
}
