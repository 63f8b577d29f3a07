# bench/study/realsum.R: the table of the real-data cross-validation from realcv.sh's files.
#   Rscript realsum.R OUTDIR [METHODS]
# Per data set and method: the cross-validated mean squared error of the population mean, mean
# over the fold seeds [min, max]; then per method its ratio to mgcv's and the data sets where
# it is at most mgcv's (on the mean over the fold seeds). Writes OUTDIR/results.csv.
args <- commandArgs(trailingOnly = TRUE)
dir <- args[1]
files <- setdiff(list.files(dir, pattern = "\\.csv$", full.names = TRUE),
                 file.path(dir, "results.csv"))
r <- do.call(rbind, lapply(files, read.csv, check.names = FALSE))
r <- r[!duplicated(r[, c("data", "repeat", "method")], fromLast = TRUE), ]
write.csv(r[order(r$data, r[["repeat"]], r$method), ], file.path(dir, "results.csv"),
          row.names = FALSE)
sets <- intersect(c("Orthodont", "Oxboys", "BodyWeight", "sleepstudy", "Indometh", "Theoph",
                    "Spruce", "MathAchieve"), unique(r$data))
methods <- unique(r$method)
if (length(args) >= 2) methods <- strsplit(args[2], ",")[[1]]
methods <- c(setdiff(methods, c("mgcv", "earth")), intersect(c("mgcv", "earth"), methods))
g <- function(x) formatC(x, digits = 4, format = "fg")
cat("Cross-validated MSE (5 folds by subject), mean [min, max] over the fold seeds; seconds per fit:\n\n")
cat("| data | subjects/records | repeats |", paste(methods, collapse = " | "), "|\n")
cat("|---|---|---|", paste(rep("---", length(methods)), collapse = "|"), "|\n")
size <- c(Orthodont = "27/108", Oxboys = "26/234", BodyWeight = "16/176", sleepstudy = "18/180",
          Indometh = "6/66", Theoph = "12/132", Spruce = "79/1027", MathAchieve = "160/7185")
for (s in sets) {
    x <- r[r$data == s, ]
    cat("|", s, "|", size[s], "|", length(unique(x[["repeat"]])), "|", paste(sapply(methods, function(m) {
        e <- x$cverror[x$method == m]
        sprintf("%s [%s, %s]", g(mean(e)), g(min(e)), g(max(e)))
    }), collapse = " | "), "|\n")
}
cat("| seconds per fit | | |", paste(sapply(methods, function(m) sprintf("%.2f", mean(r$seconds[r$method == m]))),
                                     collapse = " | "), "|\n")
if ("mgcv" %in% methods) {
    cat("\nRatio to mgcv (mean over the fold seeds):\n\n")
    cat("| data |", paste(methods, collapse = " | "), "|\n")
    cat("|---|", paste(rep("---", length(methods)), collapse = "|"), "|\n")
    q <- sapply(methods, function(m) sapply(sets, function(s) {
        x <- r[r$data == s, ]
        mean(x$cverror[x$method == m]) / mean(x$cverror[x$method == "mgcv"])
    }))
    for (s in sets) cat("|", s, "|", paste(sprintf("%.3f", q[s, ]), collapse = " | "), "|\n")
    cat("| at most mgcv's |", paste(sprintf("%d of %d", colSums(q <= 1), length(sets)), collapse = " | "), "|\n")
}
