\name{predict.knotwise}
\alias{predict.knotwise}
\title{Predict from a knotwise Fit}
\description{
  The fitted mean at new covariate values, or the mean plus the predicted
  random parts of each row's subject, computed by the program
  (\command{knotwise predict}) from the model file's full-precision
  coefficients, knots and random effects.
}
\usage{
\method{predict}{knotwise}(object, newdata, level = c("population", "subject"), \dots)
}
\arguments{
  \item{object}{a fit made by \code{\link{knotwise}}.}
  \item{newdata}{a data frame with the covariates of the formula and the
    time column; factors are expanded into the columns of the fit (see
    \code{\link{knotwise}}). The response is not needed, nor the identifier
    at \code{level = "population"}. Missing: the rows of the fitted data.}
  \item{level}{\code{"population"}: the mean of the model, the same for
    every subject; \code{"subject"}: the mean plus the predicted random parts
    of the row's subject (\code{\link[=ranef.knotwise]{ranef}}) at the row's
    time, as \code{predict(re.form = NULL)} of \pkg{lme4}. A row whose
    identifier was not in the fitted data gets the population mean, with a
    warning naming the identifiers.}
  \item{\dots}{not used.}
}
\value{
  One value per row of \code{newdata}, named by its row names. At
  \code{level = "population"} the population mean: the predicted random
  parts of the subjects are not added. At \code{level = "subject"} the
  subject-level prediction, with the attribute \code{"level"} saying for
  each row whether it is \code{"subject"} or \code{"population"} (a new
  subject); the random parts are those of the model file, predicted under
  the final variance components from the final model's residuals.
}
\section{Errors}{
  As in \code{\link{knotwise}}: a missing column, a value that is not
  numeric, missing or not finite, a factor level the fitted data did not
  have, or a program that stops. At \code{level = "subject"}: a missing
  identifier column or identifier, a fit without covariance component
  (whose subject-level predictions would be the population ones), or a model
  file without random effects (\code{knotwise_unsupported}).
}
\seealso{\code{\link{knotwise}}}
\examples{
if (!inherits(try(knotwise_path(), silent = TRUE), "try-error")) {
    fit <- knotwise(weight ~ Time, data = ChickWeight, id = "Chick",
                    time = "Time", covariance = "const1")
    predict(fit, data.frame(Time = seq(0, 21, by = 3)))
    # Chick 1's curve with its own intercept, and the population mean.
    new <- data.frame(Chick = 1, Time = c(0, 10, 20))
    cbind(subject = predict(fit, new, level = "subject"),
          population = predict(fit, new))
}
}
\keyword{models}
