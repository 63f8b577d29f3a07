# bench/study/summarise.R: the table of the mean-function study from the CSV files that
# study.R wrote into a folder; also writes them together as results.csv there.
#   Rscript summarise.R OUTDIR [MORE_DIRS...]   (the first folder receives results.csv)
# Per kind of truth and method: the MSE of the mean over the seeds (mean and standard
# deviation), the noise covariates selected per fit, the mean fit time; then, for every
# knotwise method, its mean MSE over mgcv's and the seeds where it is at most mgcv's.
args <- commandArgs(trailingOnly = TRUE)
dir <- args[1]
files <- unlist(lapply(args, function(a) {
    setdiff(list.files(a, pattern = "\\.csv$", full.names = TRUE), file.path(a, "results.csv"))
}))
r <- do.call(rbind, lapply(files, read.csv))
r <- r[!duplicated(r[, c("kind", "seed", "method")]), ]
write.csv(r, file.path(dir, "results.csv"), row.names = FALSE)
kinds <- intersect(c("smooth", "hinge", "slope", "strong", "null"), unique(r$kind))
methods <- unique(r$method)
peers <- c("earth", "mgcv", "lmer")
ours <- setdiff(methods, peers)
cell <- function(x) sprintf("%.4f (%.4f)", mean(x), sd(x))
cat("MSE of the mean, mean (sd) over seeds:\n\n")
cat("| truth | seeds |", paste(methods, collapse = " | "), "|\n")
cat("|---|---|", paste(rep("---", length(methods)), collapse = "|"), "|\n")
for (k in kinds) {
    s <- r[r$kind == k, ]
    cat("|", k, "|", length(unique(s$seed)), "|",
        paste(sapply(methods, function(m) cell(s$mse[s$method == m])), collapse = " | "), "|\n")
}
cat("\nNoise covariates selected per fit (of 2), and mean seconds per fit:\n\n")
cat("| truth |", paste(methods, collapse = " | "), "|\n")
cat("|---|", paste(rep("---", length(methods)), collapse = "|"), "|\n")
for (k in kinds) {
    s <- r[r$kind == k, ]
    cat("|", k, "|", paste(sapply(methods, function(m) {
        x <- s[s$method == m, ]
        sprintf("%s / %.2fs", if (all(is.na(x$noise))) "-" else sprintf("%.2f", mean(x$noise)),
                mean(x$seconds))
    }), collapse = " | "), "|\n")
}
if ("mgcv" %in% methods) {
    cat("\nknotwise against mgcv: mean MSE ratio (seeds at most mgcv's):\n\n")
    cat("| truth |", paste(ours, collapse = " | "), "|\n")
    cat("|---|", paste(rep("---", length(ours)), collapse = "|"), "|\n")
    for (k in kinds) {
        s <- r[r$kind == k, ]
        g <- s[s$method == "mgcv", ]
        cat("|", k, "|", paste(sapply(ours, function(m) {
            x <- s[s$method == m, ]
            x <- x[match(g$seed, x$seed), ]
            sprintf("%.2f (%d/%d)", mean(x$mse) / mean(g$mse), sum(x$mse <= g$mse), nrow(g))
        }), collapse = " | "), "|\n")
    }
    cat("\nNoise covariates per fit over all kinds:",
        paste(sapply(ours, function(m) sprintf("%s %.3f", m, mean(r$noise[r$method == m]))),
              collapse = ", "), "\n")
}
