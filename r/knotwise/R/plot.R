# plot(): the fitted mean with the subjects' trajectories, then residual panels.

plot.knotwise <- function(x, which = 1:4, ask = NULL, ...) {
    titles <- c("Fitted mean and subjects' trajectories",
                "Residuals against fitted values",
                "Residuals against time",
                "Within-subject errors against time",
                "Predicted random parts by subject")
    if (!is.numeric(which) || any(!which %in% seq_along(titles))) {
        stop_knotwise("knotwise_bad_argument", "which must be among 1 to ",
                      length(titles))
    }
    if (5L %in% which && ncol(x$ranef) == 0L) {
        which <- setdiff(which, 5L)
    }
    if (is.null(ask)) {
        ask <- dev.interactive() && length(which) > prod(par("mfrow"))
    }
    if (length(which) > 1L && all(par("mfrow") == 1L) && !ask) {
        old <- par(mfrow = n2mfrow(length(which)))
        on.exit(par(old), add = TRUE)
    }
    if (ask) {
        old_ask <- devAskNewPage(TRUE)
        on.exit(devAskNewPage(old_ask), add = TRUE)
    }
    time <- x$time
    response <- x$layout$response
    tname <- x$layout$time
    by_subject <- split(seq_along(time), x$subject)
    ordered <- lapply(by_subject, function(rows) rows[order(time[rows])])
    for (w in which) {
        switch(w, {
            plot(time, x$response, type = "n", xlab = tname, ylab = response,
                 main = titles[1L], ...)
            for (rows in ordered) {
                lines(time[rows], x$response[rows], col = "grey70")
            }
            for (rows in ordered) {
                lines(time[rows], x$fitted.values[rows], col = "firebrick", lwd = 2)
            }
            legend("topleft", legend = c("observed", "fitted mean"),
                   col = c("grey60", "firebrick"), lwd = c(1, 2), bty = "n")
        }, {
            plot(x$fitted.values, x$residuals, xlab = "fitted values",
                 ylab = "residuals", main = titles[2L], ...)
            abline(h = 0, lty = 2, col = "grey40")
        }, {
            plot(time, x$residuals, xlab = tname, ylab = "residuals",
                 main = titles[3L], ...)
            abline(h = 0, lty = 2, col = "grey40")
        }, {
            plot(time, x$within, xlab = tname, ylab = "within-subject errors",
                 main = titles[4L], ...)
            abline(h = 0, lty = 2, col = "grey40")
        }, {
            parts <- as.matrix(x$ranef)
            matplot(seq_len(nrow(parts)), parts, pch = seq_len(ncol(parts)),
                    col = seq_len(ncol(parts)), xlab = "subject",
                    ylab = "predicted random part", main = titles[5L], ...)
            abline(h = 0, lty = 2, col = "grey40")
            legend("topleft", legend = colnames(parts), pch = seq_len(ncol(parts)),
                   col = seq_len(ncol(parts)), bty = "n")
        })
    }
    invisible(x)
}
