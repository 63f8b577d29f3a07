\name{summary.knotwise}
\alias{summary.knotwise}
\alias{print.summary.knotwise}
\alias{print.knotwise}
\alias{coef.knotwise}
\alias{fitted.knotwise}
\alias{residuals.knotwise}
\alias{nobs.knotwise}
\alias{ranef.knotwise}
\alias{VarCorr.knotwise}
\alias{print.VarCorr.knotwise}
\alias{sigma.knotwise}
\title{What a knotwise Fit Holds}
\description{
  The terms, coefficients, standard errors, variance components, fitted
  values, residuals and predicted random parts of a fit made by
  \code{\link{knotwise}}.
}
\usage{
\method{summary}{knotwise}(object, \dots)
\method{print}{summary.knotwise}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{print}{knotwise}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{coef}{knotwise}(object, \dots)
\method{fitted}{knotwise}(object, \dots)
\method{residuals}{knotwise}(object, type = c("response", "within"), \dots)
\method{nobs}{knotwise}(object, \dots)
\method{ranef}{knotwise}(object, \dots)
\method{VarCorr}{knotwise}(x, sigma = 1, \dots)
\method{print}{VarCorr.knotwise}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{sigma}{knotwise}(object, \dots)
}
\arguments{
  \item{object, x}{a fit made by \code{\link{knotwise}}, or its summary.}
  \item{digits}{significant digits to print.}
  \item{type}{\code{"response"}: the response minus the fitted mean;
    \code{"within"}: the within-subject errors, what is left after the
    subject's predicted random parts are taken off as well.}
  \item{sigma}{not used; there for the generic.}
  \item{\dots}{not used.}
}
\details{
  The numbers come from the program's model file, in full precision. The
  final model is the last fitting iteration's retained terms refitted by
  generalised least squares under the variance components estimated at its
  end: its coefficients, their standard errors (the square roots of the
  diagonal of \code{vcov(fit)}), its fitted values and residuals, and the
  subjects' predicted random parts (the model file's random effects, as
  \code{ranef} of \pkg{lme4} under the same components) all belong to it.
  The summary adds its log-likelihood (the restricted one for a fit with
  \code{reml = TRUE}), AIC and BIC with the number of parameters (see
  \code{\link{logLik.knotwise}}). A model file of an older program, without
  the refit, gives the last iteration's coefficients, no likelihood, and the
  random parts of the decomposed-residual file (six significant digits).

  The RSS and GCV are those of the last fitting iteration, computed on its
  residuals whitened by the covariance that iteration started from (the
  components estimated by the iteration before it; the summary prints
  them): \eqn{\sum_i r_i' V_i^{-1} r_i}, unitless, about the number of
  records less the number of terms when that covariance is right, and in
  squared units of the response only when the iteration started from the
  identity (a single iteration). GCV is the RSS divided by
  \eqn{(1 - C/N)^2}, \eqn{C} the GCV cost of the terms. They are not the
  sums of squares of \code{residuals(fit)}. After a cubic refit
  (\code{cubic = TRUE}) they are those of the retained hinges, and the
  summary adds the RSS with the cubic factors (\code{cubic_rss}).

  The variance components of the program are variances: an observation at
  time \eqn{t} has variance \eqn{\sigma_0 + c_1 + c_2 t + c_3 t^2}, where
  \eqn{\sigma_0} is the residual variance and \eqn{c_1}, \eqn{c_2}, \eqn{c_3}
  are the variances of the random intercept, of the random coefficient on
  \eqn{\sqrt{t}} and of the random coefficient on \eqn{t} (those included).
}
\value{
  \code{summary}: an object of class \code{"summary.knotwise"} holding the
  covariates, a matrix of the terms' estimates and standard errors (rows
  named by the terms, as \code{coef}), the variance components, the RSS and
  GCV of the retained model with the components they are whitened by
  (\code{rss_covariance}), the log-likelihood (\code{likelihood}, a
  \code{"logLik"} object, \code{NULL} when the model file has none) and the
  table of iterations.

  \code{print}: the fit shown briefly (the coefficients, the variance
  components and the line of the log-likelihood, AIC and BIC), invisibly.

  \code{coef}: the coefficients, named by the terms.

  \code{fitted}, \code{residuals}: one value per row of the data, in the
  order of its rows.

  \code{ranef}: a data frame with one row per subject, named by the
  subject's identifier, and one column per included component:
  \code{"(Intercept)"} (\code{const1}), \code{"sqrt(TIME)"} (\code{const2})
  and \code{"TIME"} (\code{const3}), TIME being the name of the time column.

  \code{VarCorr}: a data frame with one row per component (\code{sigma0}
  first, as \code{"Residual"}): its name, what it is a random coefficient on,
  its variance and its standard deviation.

  \code{sigma}: the residual standard deviation, \eqn{\sqrt{\sigma_0}}.
}
\seealso{\code{\link{knotwise}}, \code{\link{predict.knotwise}},
  \code{\link{logLik.knotwise}}, \code{\link{plot.knotwise}}}
\examples{
if (!inherits(try(knotwise_path(), silent = TRUE), "try-error")) {
    fit <- knotwise(weight ~ Time, data = ChickWeight, id = "Chick",
                    time = "Time", covariance = "const1")
    summary(fit)
    coef(fit)
    VarCorr(fit)
    sigma(fit)
    head(ranef(fit))
    head(cbind(fitted = fitted(fit), residual = residuals(fit),
               within = residuals(fit, type = "within")))
}
}
\keyword{models}
