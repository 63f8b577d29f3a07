# bench/study/study.R: one simulated data set of the mean-function study, fitted by knotwise
# (one or more option sets, through the command line) and by the R peers; one CSV line per fit.
#
# usage: Rscript study.R KIND SEED OUTCSV [METHODS]
#   KIND     smooth | hinge | slope | strong | null
#   SEED     1, 2, ...: the seed and the size (100 subjects for seed 1 up to 500 for seed 10,
#            and again from seed 11 on)
#   OUTCSV   file to write (kind,seed,subjects,method,mse,noise,seconds)
#   METHODS  comma-separated, default "default,refine,earth,mgcv,lmer"; a knotwise method
#            is "default", "refine" or "name=OPTIONS" with its command-line options
#            (underscores for blanks), e.g. "g3=--grow_--gcv-df_3"
# Environment: KNOTWISE (the program; default build/release/knotwise from the project root),
# KNOTWISE_TERMS (the maximally allowed number of terms, default 21, earth's default for five
# covariates), STUDY_KEEP (a folder that keeps knotwise's files of the last fit).
#
# The truths (five covariates in columns x1, x2, n1, n2 and the time t; n1 and n2 are pure
# noise in every kind; every subject has 5 visits at times j - 1 + U(0, 0.5); residual
# variance 0.25):
#   smooth  sin(2 pi x1) + 4 (x2 - 0.5)^2 + 0.25 t, random intercept (variance 0.25)
#   hinge   1.5 x1 + 6 (x1 - 0.4)+ (x2 - 0.5)+ + 0.25 t, random intercept (0.25)
#   slope   1.5 x2 + 0.5 t + sin(pi x1), x2 constant within a subject, random intercept (0.5)
#           and slope on t (0.05)
#   strong  1.2 x2 + 4 (x1 - 0.5)^2 + 0.25 t, x2 constant within a subject, random intercept
#           of variance 1 = 4 x the residual variance
#   null    0 (every covariate is noise), random intercept (0.25)
# MSE: mean squared difference between the fitted and the true mean on 2000 fresh records.
# noise: the number of the two noise covariates in the fitted model (knotwise, earth: used by
# a retained term; mgcv: a smooth with p-value below 0.05; lmer, given the true form: NA).
suppressPackageStartupMessages({
    library(mgcv)
    library(earth)
    library(lme4)
})

args <- commandArgs(trailingOnly = TRUE)
kind <- args[1]
seed <- as.integer(args[2])
outcsv <- args[3]
methods <- strsplit(if (length(args) >= 4) args[4] else "default,refine,earth,mgcv,lmer", ",")[[1]]

here <- local({
    a <- commandArgs(FALSE)
    f <- sub("^--file=", "", a[grep("^--file=", a)])
    dirname(normalizePath(f))
})
knotwise <- Sys.getenv("KNOTWISE", file.path(here, "..", "..", "build", "release", "knotwise"))
maxTerms <- as.integer(Sys.getenv("KNOTWISE_TERMS", "21"))
subjects <- 100L + as.integer(round(400 * ((seed - 1) %% 10) / 9))
kinds <- c("smooth", "hinge", "slope", "strong", "null")
stopifnot(kind %in% kinds)

truth <- function(d) {
    switch(kind,
        smooth = sin(2 * pi * d$x1) + 4 * (d$x2 - 0.5)^2 + 0.25 * d$t,
        hinge = 1.5 * d$x1 + 6 * pmax(d$x1 - 0.4, 0) * pmax(d$x2 - 0.5, 0) + 0.25 * d$t,
        slope = 1.5 * d$x2 + 0.5 * d$t + sin(pi * d$x1),
        strong = 1.2 * d$x2 + 4 * (d$x1 - 0.5)^2 + 0.25 * d$t,
        null = rep(0, nrow(d)))
}
subjectLevel <- kind %in% c("slope", "strong")

# Records of n subjects with 5 visits; x2 is drawn once per subject where it is subject-level.
records <- function(n) {
    id <- rep(seq_len(n), each = 5)
    N <- length(id)
    x2 <- if (subjectLevel) rep(runif(n), each = 5) else runif(N)
    data.frame(id = id, x1 = runif(N), x2 = x2, n1 = runif(N), n2 = runif(N),
               t = rep(0:4, n) + runif(N, 0, 0.5))
}

set.seed(1000 * match(kind, kinds) + seed)
d <- records(subjects)
mu <- truth(d)
intercept <- switch(kind, slope = 0.5, strong = 1.0, 0.25)
slope <- if (kind == "slope") 0.05 else 0
a <- rnorm(subjects, 0, sqrt(intercept))[d$id]
b <- rnorm(subjects, 0, sqrt(slope))[d$id]
d$y <- mu + a + b * d$t + rnorm(nrow(d), 0, 0.5)
fresh <- records(2000 / 5)
freshMu <- truth(fresh)
d$fid <- factor(d$id)
covariates <- c("x1", "x2", "n1", "n2", "t")
noiseColumns <- c(3L, 4L)  # knotwise's covariate numbers of n1 and n2

# The covariates a knotwise model uses: those in the last TeX formula of its output file.
formula_covariates <- function(outFile) {
    lines <- readLines(outFile, warn = FALSE)
    body <- lines[(max(grep("^Final model in TeX format:", lines)) + 1):length(lines)]
    found <- regmatches(body, gregexpr("x_\\{[0-9]+\\}", body))
    unique(as.integer(gsub("[^0-9]", "", unlist(found))))
}

fit_knotwise <- function(options) {
    keep <- Sys.getenv("STUDY_KEEP")
    dir <- if (nchar(keep) > 0) keep else tempfile("knotwise")
    dir.create(dir, showWarnings = FALSE)
    if (nchar(keep) == 0) {
        on.exit(unlink(dir, recursive = TRUE))
    }
    write.table(cbind(d$id, d[, covariates], d$y), file.path(dir, "study.dat"),
                row.names = FALSE, col.names = FALSE)
    write.table(cbind(seq_len(nrow(fresh)), fresh[, covariates]), file.path(dir, "fresh.dat"),
                row.names = FALSE, col.names = FALSE)
    covariance <- if (kind == "slope") "const1,const3" else "const1"
    # One thread, as the peers use one.
    args <- c("-j", 1, "-t", maxTerms, "-d", 2, "-c", 7, "--covariance", covariance,
              "--force", "none",
              if (nchar(options) > 0) strsplit(options, " ")[[1]], "study.dat", "study.out")
    old <- setwd(dir)
    on.exit(setwd(old), add = TRUE)
    seconds <- system.time(status <- system2(knotwise, args, stdout = "transcript",
                                             stderr = "errors"))[["elapsed"]]
    if (status != 0) {
        stop("knotwise ", options, " failed: ", paste(readLines("errors"), collapse = " "))
    }
    # The mean at the fresh records, from the model file at full precision.
    if (system2(knotwise, c("predict", "-c", 6, "-o", "fresh.mean", "study.json", "fresh.dat"),
                stdout = FALSE, stderr = FALSE) != 0) {
        stop("knotwise predict failed")
    }
    mean <- read.table("fresh.mean")[[3]]
    list(fit = mean, noise = sum(noiseColumns %in% formula_covariates("study.out")),
         seconds = seconds)
}

fit_earth <- function() {
    seconds <- system.time(e <- earth(y ~ x1 + x2 + n1 + n2 + t, data = d, degree = 2))[["elapsed"]]
    dirs <- e$dirs[e$selected.terms, , drop = FALSE]
    used <- colnames(dirs)[colSums(dirs != 0) > 0]
    list(fit = as.vector(predict(e, fresh)), noise = sum(c("n1", "n2") %in% used),
         seconds = seconds)
}

fit_mgcv <- function() {
    f <- if (kind == "slope") {
        y ~ s(x1) + s(x2) + s(n1) + s(n2) + s(t) + s(fid, bs = "re") + s(fid, t, bs = "re")
    } else {
        y ~ s(x1) + s(x2) + s(n1) + s(n2) + s(t) + s(fid, bs = "re")
    }
    seconds <- system.time(g <- bam(f, data = d, method = "fREML"))[["elapsed"]]
    nd <- fresh
    nd$fid <- factor(rep(1, nrow(nd)), levels = levels(d$fid))
    re <- grep("fid", sapply(g$smooth, function(s) s$label), value = TRUE)
    st <- summary(g)$s.table
    list(fit = as.vector(predict(g, nd, exclude = re)),
         noise = sum(st[c("s(n1)", "s(n2)"), "p-value"] < 0.05), seconds = seconds)
}

fit_lmer <- function() {
    f <- switch(kind,
        smooth = y ~ sin(2 * pi * x1) + I((x2 - 0.5)^2) + t + (1 | fid),
        hinge = y ~ x1 + I(pmax(x1 - 0.4, 0) * pmax(x2 - 0.5, 0)) + t + (1 | fid),
        slope = y ~ x2 + t + sin(pi * x1) + (1 + t || fid),
        strong = y ~ x2 + I((x1 - 0.5)^2) + t + (1 | fid),
        null = y ~ 1 + (1 | fid))
    seconds <- system.time(m <- lmer(f, data = d, REML = TRUE))[["elapsed"]]
    list(fit = as.vector(predict(m, fresh, re.form = NA)), noise = NA, seconds = seconds)
}

rows <- list()
for (method in methods) {
    name <- sub("=.*", "", method)
    r <- switch(method,
        default = fit_knotwise(""),
        refine = fit_knotwise("--refine"),
        earth = fit_earth(),
        mgcv = fit_mgcv(),
        lmer = fit_lmer(),
        fit_knotwise(gsub("_", " ", sub("^[^=]*=", "", method))))
    rows[[length(rows) + 1]] <- data.frame(kind = kind, seed = seed, subjects = subjects,
        method = name, mse = mean((r$fit - freshMu)^2), noise = r$noise, seconds = r$seconds)
}
write.csv(do.call(rbind, rows), outcsv, row.names = FALSE)
