\name{logLik.knotwise}
\alias{logLik.knotwise}
\alias{vcov.knotwise}
\alias{confint.knotwise}
\alias{anova.knotwise}
\title{Likelihood, Coefficient Covariance, Intervals and Tests of a knotwise Fit}
\description{
  The log-likelihood (and with it \code{AIC} and \code{BIC}), the covariance
  matrix of the coefficients, Wald confidence intervals, and likelihood-ratio
  tests between fits of the same data that differ only in their covariance
  components. Everything is read from the model file's final model: the
  retained terms refitted by generalised least squares under the reported
  variance components.
}
\usage{
\method{logLik}{knotwise}(object, REML = NULL, \dots)
\method{vcov}{knotwise}(object, \dots)
\method{confint}{knotwise}(object, parm, level = 0.95, \dots)
\method{anova}{knotwise}(object, \dots)
}
\arguments{
  \item{object}{a fit made by \code{\link{knotwise}}.}
  \item{REML}{\code{NULL} (the default): the fit's own criterion, the
    restricted log-likelihood for a fit made with \code{reml = TRUE} and the
    log-likelihood otherwise; \code{FALSE}: the log-likelihood (of a REML fit,
    at its estimates); \code{TRUE}: the restricted log-likelihood, which only
    a REML fit has.}
  \item{parm}{the terms, by name (as \code{names(coef(object))}) or number;
    all of them when missing.}
  \item{level}{the confidence level.}
  \item{\dots}{for \code{anova}, further fits; not used otherwise.}
}
\details{
  The log-likelihood is the Gaussian one of all records at the final mean
  and variance components, each subject's records with the covariance
  \eqn{\sigma_0 I + Z_i D Z_i'} (see \code{\link{VarCorr.knotwise}}), as
  \code{logLik(REML = FALSE)} of \pkg{lme4} for the same fixed effects and
  random terms. Its \code{df} attribute counts the coefficients of the
  retained terms and the variance components (\code{sigma0} and the included
  ones), its \code{nobs} attribute the records; \code{AIC} and \code{BIC}
  follow from them.

  The terms, their knots and the variance components were all chosen on the
  same data. The standard errors, intervals and tests are conditional on the
  selected terms and knots: they do not account for the search that found
  them, so they are narrower and the likelihood larger than for a mean fixed
  in advance. Comparing likelihoods, AIC or BIC therefore compares covariance
  structures for one mean, not mean models.

  \code{anova} takes two or more fits of the same records (the same
  response, times, identifiers and covariates, in any row order) whose means are the same
  (the same terms, knots and cubic factors) and whose variance components
  were estimated by the same method, and refuses others. It orders them by
  their number of parameters and tests each against the one before it when
  its components include that one's: twice the difference of the
  log-likelihoods against a chi-squared distribution with as many degrees of
  freedom as parameters were added. A component whose variance is zero under
  the smaller model lies on the boundary of the parameter space, so those
  p-values are conservative (as in \code{lme4} and \code{nlme}). Fits whose
  components are not nested get no test; their AIC and BIC still compare.
  With fits by REML the table holds the restricted log-likelihoods, which
  compare covariance structures for one mean as well.
}
\value{
  \code{logLik}: an object of class \code{"logLik"}.

  \code{vcov}: the \eqn{p \times p} covariance matrix of the coefficients,
  \eqn{(X' V^{-1} X)^{-1}} under the reported components, rows and columns
  named by the terms; its diagonal's square roots are the standard errors of
  \code{summary}.

  \code{confint}: a matrix with one row per term and two columns, the
  lower and upper limits (\eqn{\hat\beta \pm z_{(1+level)/2} SE}), named by
  their probabilities as \code{confint.default} names them.

  \code{anova}: a data frame of class \code{"anova"} with one row per fit:
  \code{npar}, \code{AIC}, \code{BIC}, \code{logLik}, \code{deviance}
  (\eqn{-2} log-likelihood), \code{Chisq}, \code{Df} and
  \code{Pr(>Chisq)}.
}
\section{Errors}{
  A model file without the likelihood, the coefficient covariance or the
  random effects gives an error of class \code{knotwise_unsupported} naming
  the missing member and why it is missing: the program did not refit the
  final model (as many terms as records, or terms dependent to rounding
  under the reported components; the model file's \code{not_refitted}
  says which), or the file was written by a program that does not record
  the member. A mean that fits the responses to rounding leaves a residual
  variance of 0, where the likelihood grows without bound: the model file
  then records no value and says why (\code{not_available}), and
  \code{logLik} is \code{NA} with a warning that says so. Arguments that
  cannot be used give \code{knotwise_bad_argument}: \code{REML = TRUE} for
  a fit by maximum likelihood, a \code{level} outside (0, 1), a term that
  the model does not have, and for \code{anova} a single fit, fits of other
  data, with other means or by other methods.
}
\seealso{\code{\link{knotwise}}, \code{\link{summary.knotwise}},
  \code{\link{predict.knotwise}}}
\examples{
if (!inherits(try(knotwise_path(), silent = TRUE), "try-error")) {
    intercept <- knotwise(weight ~ Time, data = ChickWeight, id = "Chick",
                          time = "Time", covariance = "const1",
                          force = "Time", max_terms = 2)
    slope <- knotwise(weight ~ Time, data = ChickWeight, id = "Chick",
                      time = "Time", covariance = c("const1", "const3"),
                      force = "Time", max_terms = 2)
    logLik(slope)
    AIC(intercept, slope)
    vcov(slope)
    confint(slope, level = 0.9)
    anova(intercept, slope)
}
}
\keyword{models}
