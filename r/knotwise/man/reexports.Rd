\docType{import}
\name{reexports}
\alias{reexports}
\alias{ranef}
\alias{VarCorr}
\title{Objects Exported from Other Packages}
\keyword{internal}
\description{
  These generics are imported from \pkg{nlme} (which \pkg{lme4} uses too), so
  that \code{ranef(fit)} and \code{VarCorr(fit)} work on a knotwise fit
  whichever of the packages is attached.
  \describe{
    \item{nlme}{\code{\link[nlme]{ranef}}, \code{\link[nlme]{VarCorr}}}
  }
}
