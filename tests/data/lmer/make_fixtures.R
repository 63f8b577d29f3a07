# tests/data/lmer/make_fixtures.R: writes the real data sets of the likelihood tests as knotwise
# data files and records lmer's fits of them, once, so that the C++ tests need no R.
#
#   cd tests/data/lmer && Rscript make_fixtures.R
#
# Every value is rounded to single precision first, as knotwise reads its data, so that lmer
# fits exactly the numbers the program sees. The fixed effects are the intercept and the
# covariates as linear terms (the program fits them with those covariates forced and no room
# for another term); the random parts are uncorrelated: (1 | id) for const1, (0 + sqrt(t) | id)
# for const2, (0 + t | id) for const3. For each data set the file NAME.json records lmer's ML
# and REML fits: the variance components, the coefficients, their covariance matrix, the
# log-likelihood, AIC and BIC, the predicted random effects per subject and the subject-level
# predictions predict(re.form = NULL), per record in file order.
suppressPackageStartupMessages({
    library(lme4)
    library(nlme)
    library(jsonlite)
})

f32 <- function(x) readBin(writeBin(as.double(x), raw(), size = 4), "double", size = 4, n = length(x))
text32 <- function(x) formatC(x, digits = 9, format = "g")

fixture <- function(name, d, id, covariates, time, response, components, note) {
    d <- d[order(as.integer(d[[id]]), d[[time]]), ]
    ids <- as.integer(d[[id]])
    if (is.factor(d[[id]])) ids <- as.integer(as.character(d[[id]]))
    cols <- unique(c(covariates, time))
    X <- sapply(cols, function(c) f32(as.numeric(d[[c]])))
    y <- f32(d[[response]])
    out <- cbind(ids, X, y)
    lines <- apply(out, 1, function(r) paste(c(format(as.integer(r[1])), text32(r[-1])), collapse = " "))
    writeLines(lines, paste0(name, ".dat"))

    frame <- data.frame(id = factor(ids), y = y, X)
    names(frame)[3:(2 + length(cols))] <- paste0("x", seq_along(cols))
    t <- frame[[paste0("x", length(cols))]]
    frame$t <- t
    frame$st <- sqrt(pmax(t, 0))
    fixed <- paste("y ~", paste(paste0("x", seq_along(cols)), collapse = " + "))
    random <- c(const1 = "(1 | id)", const2 = "(0 + st | id)", const3 = "(0 + t | id)")[components]
    formula <- as.formula(paste(fixed, "+", paste(random, collapse = " + ")))
    ctrl <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 1e-3, rhoend = 1e-12, maxfun = 1e5),
                        check.conv.singular = "ignore")
    one <- function(reml) {
        m <- lmer(formula, frame, REML = reml, control = ctrl)
        vc <- as.data.frame(VarCorr(m))
        comp <- list(sigma0 = sigma(m)^2)
        for (k in components) {
            grp <- c(const1 = "(Intercept)", const2 = "st", const3 = "t")[[k]]
            comp[[k]] <- vc$vcov[!is.na(vc$var1) & vc$var1 == grp]
        }
        re <- ranef(m)$id
        effects <- lapply(seq_len(nrow(re)), function(i) {
            unname(sapply(components, function(k) re[i, c(const1 = "(Intercept)", const2 = "st", const3 = "t")[[k]]]))
        })
        ll <- logLik(m)
        list(components = comp,
             coefficients = unname(fixef(m)),
             covariance = unname(lapply(seq_len(ncol(vcov(m))), function(j) as.numeric(as.matrix(vcov(m))[j, ]))),
             standard_errors = unname(sqrt(diag(as.matrix(vcov(m))))),
             log_likelihood = as.numeric(ll),
             parameters = attr(ll, "df"),
             aic = AIC(m), bic = BIC(m),
             ml_log_likelihood = as.numeric(logLik(m, REML = FALSE)),
             subjects = as.integer(rownames(re)),
             random_effects = effects,
             subject_predictions = unname(predict(m, re.form = NULL)))
    }
    ml <- one(FALSE)
    reml <- one(TRUE)
    cat(name, ": ML logLik", format(ml$log_likelihood, digits = 12), " components",
        format(unlist(ml$components), digits = 8), "\n")
    cat(name, ": REML logLik", format(reml$log_likelihood, digits = 12), " components",
        format(unlist(reml$components), digits = 8), "\n")
    info <- list(data = paste0(name, ".dat"), note = note, columns = ncol(out),
                 records = nrow(out), covariates = length(cols),
                 fixed_covariates = seq_along(cols), covariance = components,
                 lme4 = as.character(packageVersion("lme4")), ml = ml, reml = reml)
    writeLines(toJSON(info, auto_unbox = TRUE, digits = I(17), pretty = TRUE), paste0(name, ".json"))
}

data(sleepstudy, package = "lme4")
fixture("sleepstudy", sleepstudy, "Subject", character(0), "Days", "Reaction", c("const1", "const3"),
        "lme4::sleepstudy: Reaction ~ Days, 18 subjects, 10 days each")
data(Orthodont, package = "nlme")
o <- as.data.frame(Orthodont)
o$Subject <- as.integer(factor(as.character(o$Subject), levels = unique(as.character(o$Subject))))
o$female <- as.numeric(o$Sex == "Female")
fixture("orthodont", o, "Subject", "female", "age", "distance", c("const1", "const2"),
        "nlme::Orthodont: distance ~ female + age, 27 children, ages 8 to 14; random sqrt(age)")
data(Oxboys, package = "nlme")
x <- as.data.frame(Oxboys)
x$Subject <- as.integer(as.character(x$Subject))
fixture("oxboys", x, "Subject", character(0), "age", "height", c("const1", "const3"),
        "nlme::Oxboys: height ~ age (centred, -1 to 1), 26 boys, 9 occasions each")
