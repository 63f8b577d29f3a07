\name{predict.knotwise}
\alias{predict.knotwise}
\title{Predict the Mean of a knotwise Fit}
\description{
  The fitted mean at new covariate values, computed by the program
  (\command{knotwise predict}) from the model file's full-precision
  coefficients and knots.
}
\usage{
\method{predict}{knotwise}(object, newdata, \dots)
}
\arguments{
  \item{object}{a fit made by \code{\link{knotwise}}.}
  \item{newdata}{a data frame with the covariates of the formula and the
    time column; factors are expanded into the columns of the fit (see
    \code{\link{knotwise}}). The identifier and the response are not needed.
    Missing: the fitted values.}
  \item{\dots}{not used.}
}
\value{
  The predicted mean, one value per row of \code{newdata}, named by its row
  names. The mean is the population mean: the predicted random parts of the
  subjects (\code{\link[=ranef.knotwise]{ranef}}) are not added.
}
\section{Errors}{
  As in \code{\link{knotwise}}: a missing column, a value that is not
  numeric, missing or not finite, a factor level the fitted data did not
  have, or a program that stops.
}
\seealso{\code{\link{knotwise}}}
\examples{
if (!inherits(try(knotwise_path(), silent = TRUE), "try-error")) {
    fit <- knotwise(weight ~ Time, data = ChickWeight, id = "Chick",
                    time = "Time", covariance = "const1")
    predict(fit, data.frame(Time = seq(0, 21, by = 3)))
}
}
\keyword{models}
