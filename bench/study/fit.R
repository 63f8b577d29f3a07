# bench/study/fit.R: the fits shared by the widened study (wide.R) and the real-data
# cross-validation (realcv.R). Sourced; each function takes the training records d (columns id,
# the covariates in order with the time last, y) and the records to predict at (the same
# covariates), and returns list(fit = the population mean at those records, used = the
# covariates in the fitted model, seconds = the fit's elapsed time).
suppressPackageStartupMessages({
    library(mgcv)
    library(earth)
    library(lme4)
})

knotwise <- Sys.getenv("KNOTWISE", file.path(here, "..", "..", "build", "release", "knotwise"))

# The covariates a knotwise model uses: those in the last TeX formula of its output file.
formula_covariates <- function(outFile) {
    lines <- readLines(outFile, warn = FALSE)
    body <- lines[(max(grep("^Final model in TeX format:", lines)) + 1):length(lines)]
    found <- regmatches(body, gregexpr("x_\\{[0-9]+\\}", body))
    unique(as.integer(gsub("[^0-9]", "", unlist(found))))
}

# knotwise from the command line on one thread; options is a string of further options,
# covariance the list of components, maxTerms earth's default for the number of covariates
# unless given.
fit_knotwise <- function(d, new, covariates, covariance, options = "",
                         maxTerms = min(200, max(20, 2 * length(covariates))) + 1) {
    # Plain --select cv on fewer than 5 subjects (a fold of a very small study) makes every
    # subject a fold of its own in the program itself.
    # STUDY_KEEP names a folder that keeps the files of the last fit.
    keep <- Sys.getenv("STUDY_KEEP")
    dir <- if (nchar(keep) > 0) keep else tempfile("knotwise")
    dir.create(dir, showWarnings = FALSE)
    if (nchar(keep) == 0) on.exit(unlink(dir, recursive = TRUE))
    write.table(cbind(d$id, d[, covariates], d$y), file.path(dir, "study.dat"),
                row.names = FALSE, col.names = FALSE)
    write.table(cbind(seq_len(nrow(new)), new[, covariates]), file.path(dir, "fresh.dat"),
                row.names = FALSE, col.names = FALSE)
    args <- c("-j", 1, "-q", "-t", maxTerms, "-d", 2, "-c", length(covariates) + 2,
              "--covariance", covariance, "--force", "none",
              if (nchar(options) > 0) strsplit(options, " ")[[1]], "study.dat", "study.out")
    old <- setwd(dir)
    on.exit(setwd(old), add = TRUE)
    seconds <- system.time(status <- system2(knotwise, args, stdout = "transcript",
                                             stderr = "errors"))[["elapsed"]]
    if (status != 0) {
        stop("knotwise ", options, " failed: ", paste(readLines("errors"), collapse = " "))
    }
    if (system2(knotwise, c("predict", "-c", length(covariates) + 1, "-o", "fresh.mean",
                            "study.json", "fresh.dat"), stdout = FALSE, stderr = FALSE) != 0) {
        stop("knotwise predict failed")
    }
    list(fit = read.table("fresh.mean")[[3]],
         used = covariates[formula_covariates("study.out")], seconds = seconds)
}

fit_earth <- function(d, new, covariates) {
    f <- reformulate(covariates, "y")
    seconds <- system.time(e <- earth(f, data = d, degree = 2))[["elapsed"]]
    dirs <- e$dirs[e$selected.terms, , drop = FALSE]
    list(fit = as.vector(predict(e, new)), used = colnames(dirs)[colSums(dirs != 0) > 0],
         seconds = seconds)
}

# mgcv: a smooth of every covariate with more than `k` values (k = 10, fewer where the
# covariate has fewer values; a covariate with two values enters linearly), a random intercept
# per subject and, with slope, a random slope on the time; fREML. Used: the smooths (or
# linear terms) with p-value below 0.05.
fit_mgcv <- function(d, new, covariates, slope) {
    time <- covariates[length(covariates)]
    terms <- sapply(covariates, function(v) {
        u <- length(unique(d[[v]]))
        if (u <= 2) v else sprintf("s(%s, k = %d)", v, min(10, u - 1))
    })
    re <- c("s(fid, bs = \"re\")", if (slope) sprintf("s(fid, %s, bs = \"re\")", time))
    f <- as.formula(paste("y ~", paste(c(terms, re), collapse = " + ")))
    d$fid <- factor(d$id)
    seconds <- system.time(g <- bam(f, data = d, method = "fREML"))[["elapsed"]]
    nd <- new
    nd$fid <- factor(rep(levels(d$fid)[1], nrow(nd)), levels = levels(d$fid))
    labels <- sapply(g$smooth, function(s) s$label)
    st <- summary(g)$s.table
    pt <- summary(g)$p.table
    used <- covariates[sapply(covariates, function(v) {
        lab <- sprintf("s(%s)", v)
        if (lab %in% rownames(st)) st[lab, "p-value"] < 0.05
        else v %in% rownames(pt) && pt[v, 4] < 0.05
    })]
    list(fit = as.vector(predict(g, nd, exclude = grep("fid", labels, value = TRUE))),
         used = used, seconds = seconds)
}

fit_lmer <- function(d, new, f) {
    d$fid <- factor(d$id)
    seconds <- system.time(m <- lmer(f, data = d, REML = TRUE))[["elapsed"]]
    list(fit = as.vector(predict(m, new, re.form = NA)), used = character(0), seconds = seconds)
}

# A knotwise method name: default, refine, or NAME=OPTIONS (underscores for blanks).
knotwise_options <- function(method) {
    switch(method, default = "", refine = "--refine",
           gsub("_", " ", sub("^[^=]*=", "", method)))
}
