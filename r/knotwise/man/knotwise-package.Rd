\name{knotwise-package}
\alias{knotwise-package}
\docType{package}
\title{Adaptive Spline Regression for Longitudinal Data, from R}
\description{
  Runs the \command{knotwise} program on a data frame and reads back what it
  writes, so that a model can be fitted, summarised, predicted and plotted
  without leaving R. The program fits a mean that is a sum of spline terms
  chosen adaptively (products of covariates and truncated factors
  \eqn{(x - k)_+} with an exact search for the knot \eqn{k}), lets the
  observations of one subject be correlated through a random intercept and
  random coefficients on the square root of the time and on the time, prunes
  the terms by generalised cross-validation and estimates the variance
  components by maximum likelihood (or restricted maximum likelihood with
  \code{reml = TRUE}).

  The package never fits anything itself: \code{\link{knotwise}} writes the
  data file, runs the program with \code{\link{system2}} in a temporary
  directory and reads its model file (\file{BASE.json}, every number in full
  precision), its residual file (\file{BASE.res}) and its decomposed-residual
  file (\file{BASE.uve}). Prediction goes through \command{knotwise predict}.
  The model file's final model (the retained terms refitted under the
  estimated components) gives the coefficients, their covariance matrix,
  the log-likelihood and the subjects' random effects that \code{logLik},
  \code{AIC}, \code{BIC}, \code{vcov}, \code{confint}, \code{anova} and
  \code{predict(level = "subject")} report (\code{\link{logLik.knotwise}}).
}
\section{Finding the program}{
  The program is the first of: the path in the option \code{knotwise.path},
  the path in the environment variable \env{KNOTWISE_PATH}, or
  \command{knotwise} on the \env{PATH}; see \code{\link{knotwise_path}}.
}
\seealso{
  \code{\link{knotwise}} for fitting, \code{\link{predict.knotwise}},
  \code{\link{plot.knotwise}} and \code{\link{summary.knotwise}} for what a fit
  offers.
}
\keyword{package}
