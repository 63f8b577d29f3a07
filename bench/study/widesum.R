# bench/study/widesum.R: the tables of the widened study from the CSV files wide.sh wrote.
#   Rscript widesum.R OUTDIR [SEEDS [METHODS [REFERENCE]]]
# SEEDS an R expression (e.g. 101:110; default every seed found), METHODS the comma-separated
# methods to show (default all), REFERENCE the knotwise method checked against the goal
# (default: every knotwise method). Writes OUTDIR/results.csv (every fit) and prints, per kind
# and method, MSE x 1000: mean [min, max] over the seeds; noise covariates per fit; mean
# seconds per fit; then per knotwise method the ratio of its mean MSE to mgcv's, the kinds where
# it is at most mgcv's, the worst fit over the oracle's MSE of the same data set.
args <- commandArgs(trailingOnly = TRUE)
dir <- args[1]
files <- list.files(dir, pattern = "\\.csv$", full.names = TRUE)
files <- setdiff(files, file.path(dir, "results.csv"))
r <- do.call(rbind, lapply(files, read.csv))
r <- r[!duplicated(r[, c("kind", "seed", "method")], fromLast = TRUE), ]
if (length(args) >= 2 && args[2] != "all") r <- r[r$seed %in% eval(parse(text = args[2])), ]
write.csv(r[order(r$kind, r$seed, r$method), ], file.path(dir, "results.csv"), row.names = FALSE)
kinds <- intersect(c("additive", "hingeint", "slopesubj", "strongsubj", "weaksubj", "null",
                     "smoothint", "growth", "irregular", "noise10", "noisy", "large"),
                   unique(r$kind))
methods <- unique(r$method)
if (length(args) >= 3 && args[3] != "all") methods <- strsplit(args[3], ",")[[1]]
peers <- c("earth", "mgcv", "lmer")
ours <- setdiff(methods, peers)
methods <- c(ours, intersect(peers, methods))
f3 <- function(x) if (x >= 100) sprintf("%.0f", x) else if (x >= 10) sprintf("%.1f", x) else sprintf("%.2f", x)
cell <- function(x) {
    x <- 1000 * x
    if (any(is.na(x))) return(sprintf("NA (%d)", sum(is.na(x))))
    sprintf("%s [%s, %s]", f3(mean(x)), f3(min(x)), f3(max(x)))
}
cat("MSE of the mean x 1000, mean [min, max] over the seeds:\n\n")
cat("| kind | seeds |", paste(methods, collapse = " | "), "|\n")
cat("|---|---|", paste(rep("---", length(methods)), collapse = "|"), "|\n")
for (k in kinds) {
    s <- r[r$kind == k, ]
    cat("|", k, "|", length(unique(s$seed)), "|",
        paste(sapply(methods, function(m) cell(s$mse[s$method == m])), collapse = " | "), "|\n")
}
cat("\nNoise covariates per fit / mean seconds per fit:\n\n")
cat("| kind |", paste(methods, collapse = " | "), "|\n")
cat("|---|", paste(rep("---", length(methods)), collapse = "|"), "|\n")
for (k in c(kinds, "all")) {
    s <- if (k == "all") r else r[r$kind == k, ]
    cat("|", k, "|", paste(sapply(methods, function(m) {
        x <- s[s$method == m, ]
        sprintf("%s / %.2f s", if (all(is.na(x$noise))) "-" else sprintf("%.2f", mean(x$noise)),
                mean(x$seconds, na.rm = TRUE))
    }), collapse = " | "), "|\n")
}
if ("mgcv" %in% methods) {
    cat("\nAgainst mgcv (ratio of mean MSEs) and the oracle (worst fit's MSE over the oracle's):\n\n")
    cat("| kind |", paste(ours, collapse = " | "), "|\n")
    cat("|---|", paste(rep("---", length(ours)), collapse = "|"), "|\n")
    ratio <- function(m, k) {
        s <- r[r$kind == k, ]
        g <- s[s$method == "mgcv", ]
        x <- s[s$method == m, ][match(g$seed, s$seed[s$method == m]), ]
        mean(x$mse) / mean(g$mse)
    }
    worst <- function(m, k) {
        s <- r[r$kind == k, ]
        o <- s[s$method == "lmer", ]
        x <- s[s$method == m, ][match(o$seed, s$seed[s$method == m]), ]
        max(x$mse / o$mse)
    }
    for (k in kinds) {
        cat("|", k, "|", paste(sapply(ours, function(m) {
            sprintf("%.2f (worst %.1f x oracle)", ratio(m, k), worst(m, k))
        }), collapse = " | "), "|\n")
    }
    cat("\nPer method: kinds at most mgcv's / kinds within 1.3 x / worst ratio to mgcv / worst fit over the oracle / noise per fit:\n")
    # The worst fit of a kind over the oracle's mean MSE on that kind (the oracle's MSE of a
    # single data set can be near zero, in the null kind exactly its intercept's error).
    worstMean <- function(m, k) {
        s <- r[r$kind == k, ]
        max(s$mse[s$method == m]) / mean(s$mse[s$method == "lmer"])
    }
    for (m in c(ours, "earth", "mgcv")) {
        if (!m %in% methods) next
        q <- sapply(kinds, function(k) ratio(m, k))
        w <- sapply(kinds, function(k) worst(m, k))
        wm <- sapply(kinds, function(k) worstMean(m, k))
        cat(sprintf("  %-10s %2d of %d at most mgcv, %2d within 1.3x, worst %.2f (%s), worst fit %.1f x oracle's fit (%s), %.1f x oracle's mean (%s), %d fits above 10 x oracle's mean, noise %.3f, geometric mean ratio %.3f\n",
                    m, sum(q <= 1), length(q), sum(q <= 1.3), max(q), kinds[which.max(q)],
                    max(w), kinds[which.max(w)], max(wm), kinds[which.max(wm)],
                    sum(sapply(kinds, function(k) {
                        s <- r[r$kind == k, ]
                        sum(s$mse[s$method == m] > 10 * mean(s$mse[s$method == "lmer"]))
                    })), mean(r$noise[r$method == m], na.rm = TRUE), exp(mean(log(q)))))
    }
}
