# Draws docs/sleepstudy-fit.png, the picture of plot() in the README's R section. From the
# repository root, with the R package installed (R CMD INSTALL r/knotwise) and the program built:
#   Rscript docs/plot_sleepstudy.R
library(knotwise)
if (is.null(getOption("knotwise.path")) && !nzchar(Sys.getenv("KNOTWISE_PATH"))) {
    options(knotwise.path = "build/release/knotwise")
}
data(sleepstudy, package = "lme4")
fit <- knotwise(Reaction ~ Days, sleepstudy, id = "Subject", time = "Days",
                covariance = c("const1", "const2", "const3"))
grDevices::png("docs/sleepstudy-fit.png", width = 1100, height = 900, res = 120)
plot(fit)
invisible(grDevices::dev.off())
