\name{knotwise}
\alias{knotwise}
\title{Fit an Adaptive Spline Model to Longitudinal Data}
\description{
  Runs the \command{knotwise} program on a data frame: the mean is a sum of
  spline terms chosen by a forward search and pruned by generalised
  cross-validation, and the observations of one subject may be correlated
  through random components whose variances are estimated by maximum
  likelihood.
}
\usage{
knotwise(formula, data, id, time, covariance = NULL, max_terms = 21,
         degree = 2, force = NULL, \dots, dir = NULL)
}
\arguments{
  \item{formula}{a two-sided formula, response on the left and the
    covariates joined by \code{+} on the right, as in \code{Reaction ~ Days}
    or \code{distance ~ age + Sex}; \code{y ~ .} takes every column but the
    response and the identifier. Products (\code{a:b}, \code{a*b}) are not
    allowed: the program finds products of covariates itself. Every variable
    of the formula must be a column of \code{data}; terms such as
    \code{log(x)} are evaluated in \code{data}. The response may not be the
    time column (the time is always a covariate) nor appear on the right.}
  \item{data}{a data frame, one row per observation, in any order.}
  \item{id}{the name of the column that identifies the subject (numbers,
    characters or a factor).}
  \item{time}{the name of the numeric column that holds the time of the
    observation. It is always a covariate of the mean (the program's last
    one), whether or not the formula names it.}
  \item{covariance}{the random components: \code{"none"}, or some of
    \code{"const1"} (a random intercept), \code{"const2"} (a random
    coefficient on the square root of the time; the times must not be
    negative) and \code{"const3"} (a random coefficient on the time), as a
    character vector or one comma-separated string. Ignored by the program
    when every subject has a single observation. \code{NULL}, the default,
    is a random intercept (\code{"const1"}) when some subject has two or
    more rows, and \code{"none"} (independent errors) when every subject has
    one, or when the data hold one subject.}
  \item{max_terms}{the largest number of terms, the intercept included.}
  \item{degree}{the largest number of factors in one product term.}
  \item{force}{covariates to force into the model: names of covariates of
    the formula (all 0/1 columns of a factor), names of program columns (see
    \code{fit$covariates}), or program covariate numbers; \code{NULL} for
    none.}
  \item{\dots}{further options of the program, by name: an underscore
    stands for a hyphen, \code{TRUE} gives a flag, \code{FALSE} or
    \code{NULL} leaves the option out, and any other value is the option's
    value (a vector is joined with commas). For example \code{threads = 4}
    passes \option{--threads 4}. The options the package sets itself
    (\option{--max-terms}, \option{--degree}, \option{--columns},
    \option{--covariance}, \option{--force}, \option{--output},
    \option{--quiet}) cannot be passed.}
  \item{dir}{a directory in which to run the program and keep its files
    (created when missing); by default a temporary directory that is removed
    after the run. The run writes \file{data.dat}, \file{answers.txt} (the
    empty standard input), \file{transcript.txt}, \file{messages.txt} (the
    program's standard output and error), \file{fit.out}, \file{fit.json},
    \file{fit.res}, \file{fit.uve} and \file{fit.s} there, so a directory
    that already holds a file, link or directory of one of these names (a
    directory used by an earlier run, for one) is refused before anything is
    written. A call that fails leaves \code{dir} as it was: the files of the
    run are removed, and so is the directory when the call created it.}
}
\details{
  \subsection{The data file}{
    The package writes the file \file{data.dat} that the program reads: one
    record per row, the subject number, the covariates and the response,
    numbers with 17 significant digits (the program reads them in single
    precision). Subjects are numbered 1 to K in the order of their
    identifiers (the level order of a factor, sorted values otherwise); the
    records are grouped by subject and, within a subject, sorted by time and
    then by every other value, so that the file, and with it the fit, does
    not depend on the order of the rows of \code{data}. Every result is given
    back in the order of the rows of \code{data}.
  }
  \subsection{Covariates and factors}{
    The program numbers its covariates 1 to P: the covariates of the formula
    in formula order, each expanded as below, and the time last. The table
    \code{fit$covariates} lists them. A numeric covariate is one column. A
    logical covariate \code{x} is one column \code{xTRUE}, 1 for \code{TRUE}
    and 0 for \code{FALSE}. A factor (ordered or not) or a character
    covariate \code{x} whose levels in the data are \eqn{L_1, \dots, L_k}
    becomes the \eqn{k - 1} columns \code{x}\eqn{L_2}, \dots,
    \code{x}\eqn{L_k}, column \code{x}\eqn{L_j} being 1 where \code{x} is
    \eqn{L_j} and 0 elsewhere; the first level is the reference, as in R's
    treatment contrasts (\code{model.matrix}). The levels are those present
    in \code{data}, in the factor's level order (sorted for characters); a
    covariate with a single level is refused. Prediction uses the same
    columns, and refuses a level the fitted data did not have.
  }
  \subsection{The run}{
    The program is run as
    \preformatted{knotwise --max-terms T --degree D --columns P+2
         --covariance LIST --force LIST --quiet [options] data.dat fit.out}
    with standard input an empty file, so that no question is left to be
    answered. It writes \file{fit.out}, \file{fit.json}, \file{fit.res},
    \file{fit.uve} and \file{fit.s}. The fitted values are the model's mean
    at every row, from the full-precision model file through
    \command{knotwise predict}. What the program writes on its error stream
    in a run that succeeds is kept in \code{fit$messages} (its summary of
    the data it read, for one); its warnings are R warnings as well.
  }
}
\value{
  An object of class \code{"knotwise"}, a list with, among others:
  \item{coefficients}{the coefficients of the retained terms, named by the
    terms: \code{"(Intercept)"}, a covariate's name for a linear factor,
    \code{"(Days - 2)+"} for a truncated factor (\code{"(x + 1.5)+"} for a
    negative knot), \code{"C(Days; 1, 2, 3.5)"} for the C1 cubic that replaces
    \code{(Days - 2)+} between its side knots 1 and 3.5 when the program refits
    with \code{cubic = TRUE}, factors of a product joined by \code{" * "}.}
  \item{terms}{a data frame of the retained terms: the program's term
    number, the label, the coefficient and its standard error (\code{NA}
    where the program gives none).}
  \item{covariates}{a data frame of the program's covariates: number, name,
    the formula's variable it comes from, kind.}
  \item{variance}{the estimated variance components by name: \code{sigma0}
    (the residual variance) and the included ones of \code{const1},
    \code{const2}, \code{const3}.}
  \item{iterations}{a data frame with one row per fitting iteration: the
    number of retained terms, RSS, GCV and the variance components estimated
    at its end.}
  \item{fitted.values, residuals}{the fitted mean and the response minus it,
    in the order of the rows of \code{data}.}
  \item{within}{the within-subject errors: the residuals minus the subject's
    predicted random parts.}
  \item{ranef}{the predicted random parts, one row per subject: the final
    model's random effects from the model file (from \file{fit.uve}, six
    digits, for a program that does not record them).}
  \item{x}{the program's covariates, one column each, in the order of the
    rows of \code{data}.}
  \item{transcript, messages}{the program's standard output and standard
    error.}
  \item{model, model_file}{the model file, parsed and as text.}
  \item{call, formula, layout, subject, time, response, program, args}{what
    was run, and on what.}
  Use the methods (\code{\link{summary.knotwise}}, \code{coef},
  \code{fitted}, \code{residuals}, \code{predict}, \code{ranef},
  \code{VarCorr}, \code{sigma}, \code{logLik}, \code{AIC}, \code{BIC},
  \code{vcov}, \code{confint}, \code{anova}, \code{plot}) rather than the
  elements.
}
\section{Errors}{
  Errors have the class \code{knotwise_error} and one of:
  \describe{
    \item{\code{knotwise_not_found}}{the program is not found
      (\code{\link{knotwise_path}}).}
    \item{\code{knotwise_bad_data}}{a column of the formula, \code{id} or
      \code{time} is not in \code{data}; the response, the time or a
      covariate is not numeric (or not a factor, character or logical for a
      covariate), or has missing or infinite values (the message names the
      rows).}
    \item{\code{knotwise_bad_argument}}{an argument is malformed; the
      response is the time or also a covariate; \code{dir} is a file, cannot
      be created, or holds a file of a name the run writes.}
    \item{\code{knotwise_failed}}{the program stopped with a status other
      than 0; the message gives the status and the program's own message.}
    \item{\code{knotwise_unsupported}}{the model file lacks a member that a
      method reads (the likelihood, the coefficient covariance, the random
      effects): it was written by an older program.}
  }
}
\seealso{
  \code{\link{summary.knotwise}}, \code{\link{predict.knotwise}},
  \code{\link{logLik.knotwise}}, \code{\link{plot.knotwise}},
  \code{\link{knotwise_path}}.
}
\examples{
if (!inherits(try(knotwise_path(), silent = TRUE), "try-error")) {
    fit <- knotwise(weight ~ Time + Diet, data = ChickWeight, id = "Chick",
                    time = "Time", covariance = c("const1", "const3"))
    fit
    summary(fit)
    fit$covariates
    head(ranef(fit))
    VarCorr(fit)
    predict(fit, data.frame(Time = c(0, 10, 20), Diet = factor(c(1, 3, 4))))
}
}
\keyword{models}
\keyword{regression}
