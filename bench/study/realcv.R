# bench/study/realcv.R: 5-fold cross-validation by subject on a real longitudinal data set
# from R's nlme, lme4 or datasets: knotwise (option sets as in wide.R), mgcv and earth fitted
# on four folds of the subjects and judged on the fifth by the mean squared error of the
# population mean (the subjects are new, so their random parts are unknown).
#
# usage: Rscript realcv.R DATASET REPEAT OUTCSV [METHODS]
#   DATASET  Orthodont | Oxboys | BodyWeight | sleepstudy | Indometh | Theoph | Spruce |
#            MathAchieve
#   REPEAT   the seed of the folds (1, 2, ...)
#   OUTCSV   file to write (data,repeat,method,cverror,seconds): cverror is the mean over
#            every record of its squared error when its subject was left out; seconds the
#            mean fit time
#   METHODS  default "default,refine,mgcv,earth"
# The covariates (the time last; a factor as 0/1 columns) and the random parts given to
# knotwise (--covariance) and mgcv (s(id, bs = "re") and, with a slope, s(id, t, bs = "re")):
#   Orthodont    distance ~ Sex, age                   intercept and slope
#   Oxboys       height ~ age                          intercept and slope
#   BodyWeight   weight ~ Diet 2, Diet 3, Time         intercept and slope
#   sleepstudy   Reaction ~ Days                       intercept and slope
#   Indometh     conc ~ time                           intercept
#   Theoph       conc ~ Wt, Dose, Time                 intercept
#   Spruce       logSize ~ plot 2, 3, 4, days          intercept and slope
#   MathAchieve  MathAch ~ Minority, Sex, MEANSES, SES (by school)   intercept
here <- local({
    a <- commandArgs(FALSE)
    dirname(normalizePath(sub("^--file=", "", a[grep("^--file=", a)])))
})
source(file.path(here, "fit.R"))
suppressPackageStartupMessages(library(nlme))

args <- commandArgs(trailingOnly = TRUE)
name <- args[1]
rep <- as.integer(args[2])
outcsv <- args[3]
methods <- strsplit(if (length(args) >= 4) args[4] else "default,refine,mgcv,earth", ",")[[1]]

dummy <- function(f, level) as.numeric(f == level)
set <- switch(name,
    Orthodont = with(nlme::Orthodont, list(id = Subject, x = data.frame(sex = dummy(Sex, "Female"),
        t = age), y = distance, slope = TRUE)),
    Oxboys = with(nlme::Oxboys, list(id = Subject, x = data.frame(t = age), y = height,
        slope = TRUE)),
    BodyWeight = with(nlme::BodyWeight, list(id = Rat, x = data.frame(diet2 = dummy(Diet, "2"),
        diet3 = dummy(Diet, "3"), t = Time), y = weight, slope = TRUE)),
    sleepstudy = with(lme4::sleepstudy, list(id = Subject, x = data.frame(t = Days),
        y = Reaction, slope = TRUE)),
    Indometh = with(datasets::Indometh, list(id = Subject, x = data.frame(t = time), y = conc,
        slope = FALSE)),
    Theoph = with(datasets::Theoph, list(id = Subject, x = data.frame(wt = Wt, dose = Dose,
        t = Time), y = conc, slope = FALSE)),
    Spruce = with(nlme::Spruce, list(id = Tree, x = data.frame(plot2 = dummy(plot, "2"),
        plot3 = dummy(plot, "3"), plot4 = dummy(plot, "4"), t = days), y = logSize,
        slope = TRUE)),
    MathAchieve = with(nlme::MathAchieve, list(id = School, x = data.frame(
        minority = dummy(Minority, "Yes"), sex = dummy(Sex, "Female"), meanses = MEANSES,
        t = SES), y = MathAch, slope = FALSE)))
d <- data.frame(id = as.integer(factor(as.character(set$id))), set$x, y = set$y)
d <- d[order(d$id, d$t), ]
covariates <- names(set$x)
covariance <- if (set$slope) "const1,const3" else "const1"

subjects <- unique(d$id)
set.seed(rep)
fold <- sample(rep(1:5, length.out = length(subjects)))[match(d$id, subjects)]

rows <- list()
for (method in methods) {
    err <- rep(NA, nrow(d))
    seconds <- 0
    for (k in 1:5) {
        train <- d[fold != k, ]
        test <- d[fold == k, ]
        # Renumber so that knotwise's subjects are consecutive whole numbers.
        train$id <- as.integer(factor(train$id))
        r <- switch(method,
            mgcv = fit_mgcv(train, test, covariates, set$slope),
            earth = fit_earth(train, test, covariates),
            fit_knotwise(train, test, covariates, covariance, knotwise_options(method)))
        err[fold == k] <- (test$y - r$fit)^2
        seconds <- seconds + r$seconds
    }
    rows[[length(rows) + 1]] <- data.frame(data = name, `repeat` = rep, method = sub("=.*", "", method),
        cverror = mean(err), seconds = seconds / 5, check.names = FALSE)
}
write.csv(do.call(rbind, rows), outcsv, row.names = FALSE)
