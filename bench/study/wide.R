# bench/study/wide.R: one simulated data set of the widened mean-function study, fitted by
# knotwise (one or more option sets) and by the R peers; one CSV line per fit.
#
# usage: Rscript wide.R KIND SEED OUTCSV [METHODS]
#   KIND     one of the kinds below
#   SEED     any whole number (tuning seeds 1-3, held-out seeds 101 on: see README.md)
#   OUTCSV   file to write (kind,seed,records,method,mse,noise,seconds)
#   METHODS  comma-separated, default "default,refine,earth,mgcv,lmer"; a knotwise method is
#            "default", "refine" or "NAME=OPTIONS" (underscores for blanks)
#
# Residual standard deviation 0.5 unless said; x1, x2, x3 real covariates, n1, n2 (n1..n10)
# pure noise, all U(0, 1) drawn at every visit unless subject-level; t the time. Kinds:
#   additive   sin(2 pi x1) + 3 (x2 - 0.5)^2 + 2 (x3 - 0.6)+ + 0.3 t - 0.4 (t - 2)+,
#              200 subjects x 5 visits at j - 1 + U(0, 0.5), random intercept of variance 0.25
#   hingeint   x1 + 5 (x1 - 0.3)+ (0.7 - x2)+ + 0.3 t, as additive's design
#   slopesubj  1.2 z + sin(pi x1) + 0.4 t, z a subject-level covariate (in x2), 100 subjects,
#              random intercept 0.5 and slope on t 0.05
#   strongsubj 2.5 (z - 0.4)+ + 4 (x1 - 0.5)^2 + 0.2 t, z subject-level, 500 subjects,
#              random intercept of variance 1 (4 x the residual variance)
#   weaksubj   as strongsubj with a random intercept of variance 0.05
#   null       0, 200 subjects, random intercept 0.25
#   smoothint  2 sin(pi x1) x2 + exp(-3 x3) + 0.3 t, as additive's design
#   growth     x1 + 3 / (1 + exp(-(t - 4) / 1.2)), 100 subjects x 10 visits at j - 1 + U(0, 0.3),
#              random intercept 0.25 and slope 0.02
#   irregular  log(1 + 2 t) + 0.7 sin(2 pi x1) + (x2 - 0.5)+, 150 subjects with 1 to 12 visits
#              at sorted U(0, 6) times, random intercept 0.25 and slope 0.03
#   noise10    2 (x1 - 0.5)+ + cos(pi x2) + 0.25 t with n1..n10 noise, 200 subjects x 5 visits
#   noisy      additive with residual standard deviation 1 (4 x the noise variance)
#   large      additive with 2000 subjects (10,000 records)
# MSE: mean squared difference of the fitted and the true mean on 2000 fresh records drawn like
# the data (random parts zero). noise: how many noise covariates the fit uses (knotwise and
# earth: in a retained term; mgcv: a term with p-value below 0.05).
here <- local({
    a <- commandArgs(FALSE)
    dirname(normalizePath(sub("^--file=", "", a[grep("^--file=", a)])))
})
source(file.path(here, "fit.R"))

args <- commandArgs(trailingOnly = TRUE)
kind <- args[1]
seed <- as.integer(args[2])
outcsv <- args[3]
methods <- strsplit(if (length(args) >= 4) args[4] else "default,refine,earth,mgcv,lmer", ",")[[1]]
kinds <- c("additive", "hingeint", "slopesubj", "strongsubj", "weaksubj", "null", "smoothint",
           "growth", "irregular", "noise10", "noisy", "large")
stopifnot(kind %in% kinds)

additive <- function(d) {
    sin(2 * pi * d$x1) + 3 * (d$x2 - 0.5)^2 + 2 * pmax(d$x3 - 0.6, 0) + 0.3 * d$t -
        0.4 * pmax(d$t - 2, 0)
}
truth <- function(d) {
    switch(kind,
        additive = , noisy = , large = additive(d),
        hingeint = d$x1 + 5 * pmax(d$x1 - 0.3, 0) * pmax(0.7 - d$x2, 0) + 0.3 * d$t,
        slopesubj = 1.2 * d$x2 + sin(pi * d$x1) + 0.4 * d$t,
        strongsubj = , weaksubj = 2.5 * pmax(d$x2 - 0.4, 0) + 4 * (d$x1 - 0.5)^2 + 0.2 * d$t,
        null = rep(0, nrow(d)),
        smoothint = 2 * sin(pi * d$x1) * d$x2 + exp(-3 * d$x3) + 0.3 * d$t,
        growth = d$x1 + 3 / (1 + exp(-(d$t - 4) / 1.2)),
        irregular = log(1 + 2 * d$t) + 0.7 * sin(2 * pi * d$x1) + pmax(d$x2 - 0.5, 0),
        noise10 = 2 * pmax(d$x1 - 0.5, 0) + cos(pi * d$x2) + 0.25 * d$t)
}
oracle <- switch(kind,
    additive = , noisy = , large = y ~ sin(2 * pi * x1) + I((x2 - 0.5)^2) + I(pmax(x3 - 0.6, 0)) +
        t + I(pmax(t - 2, 0)) + (1 | fid),
    hingeint = y ~ x1 + I(pmax(x1 - 0.3, 0) * pmax(0.7 - x2, 0)) + t + (1 | fid),
    slopesubj = y ~ x2 + sin(pi * x1) + t + (1 + t || fid),
    strongsubj = , weaksubj = y ~ I(pmax(x2 - 0.4, 0)) + I((x1 - 0.5)^2) + t + (1 | fid),
    null = y ~ 1 + (1 | fid),
    smoothint = y ~ I(sin(pi * x1) * x2) + I(exp(-3 * x3)) + t + (1 | fid),
    growth = y ~ x1 + I(1 / (1 + exp(-(t - 4) / 1.2))) + (1 + t || fid),
    irregular = y ~ I(log(1 + 2 * t)) + sin(2 * pi * x1) + I(pmax(x2 - 0.5, 0)) + (1 + t || fid),
    noise10 = y ~ I(pmax(x1 - 0.5, 0)) + cos(pi * x2) + t + (1 | fid))
subjects <- switch(kind, slopesubj = 100, growth = 100, strongsubj = 500, weaksubj = 500,
                   irregular = 150, large = 2000, 200)
sigma <- if (kind == "noisy") 1 else 0.5
intercept <- switch(kind, slopesubj = 0.5, strongsubj = 1, weaksubj = 0.05, 0.25)
slopeVar <- switch(kind, slopesubj = 0.05, growth = 0.02, irregular = 0.03, 0)
subjectLevel <- kind %in% c("slopesubj", "strongsubj", "weaksubj")
real <- switch(kind, slopesubj = , strongsubj = , weaksubj = , growth = c("x1", "x2"),
               noise10 = c("x1", "x2"), irregular = c("x1", "x2"), c("x1", "x2", "x3"))
noise <- if (kind == "noise10") paste0("n", 1:10) else c("n1", "n2")
covariates <- c(real, noise, "t")

records <- function(n) {
    visits <- switch(kind, growth = rep(10, n), irregular = sample(1:12, n, replace = TRUE),
                     rep(5, n))
    id <- rep(seq_len(n), visits)
    N <- length(id)
    d <- data.frame(id = id)
    # Five decimals: distinct values stay distinct in the program's single precision.
    for (v in c(real, noise)) d[[v]] <- round(runif(N), 5)
    if (subjectLevel) d$x2 <- round(runif(n), 5)[id]
    d$t <- if (kind == "irregular") {
        unlist(lapply(visits, function(k) sort(runif(k, 0, 6))))
    } else {
        j <- unlist(lapply(visits, seq_len)) - 1
        j + runif(N, 0, if (kind == "growth") 0.3 else 0.5)
    }
    d$t <- round(d$t, 5)
    d
}

set.seed(7919 * match(kind, kinds) + seed)
d <- records(subjects)
mu <- truth(d)
d$y <- mu + rnorm(subjects, 0, sqrt(intercept))[d$id] +
    rnorm(subjects, 0, sqrt(slopeVar))[d$id] * d$t + rnorm(nrow(d), 0, sigma)
d$y <- round(d$y, 5)
fresh <- records(if (kind == "irregular") 330 else if (kind == "growth") 200 else 400)
freshMu <- truth(fresh)
slope <- slopeVar > 0
covariance <- if (slope) "const1,const3" else "const1"

rows <- list()
for (method in methods) {
    name <- sub("=.*", "", method)
    r <- tryCatch(switch(method,
        earth = fit_earth(d, fresh, covariates),
        mgcv = fit_mgcv(d, fresh, covariates, slope),
        lmer = fit_lmer(d, fresh, oracle),
        fit_knotwise(d, fresh, covariates, covariance, knotwise_options(method))),
        error = function(e) {
            message(kind, " ", seed, " ", method, ": ", conditionMessage(e))
            list(fit = rep(NA, nrow(fresh)), used = character(0), seconds = NA)
        })
    rows[[length(rows) + 1]] <- data.frame(kind = kind, seed = seed, records = nrow(d),
        method = name, mse = mean((r$fit - freshMu)^2),
        noise = if (method == "lmer") NA else sum(noise %in% r$used), seconds = r$seconds)
}
write.csv(do.call(rbind, rows), outcsv, row.names = FALSE)
