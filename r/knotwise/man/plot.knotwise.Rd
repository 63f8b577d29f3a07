\name{plot.knotwise}
\alias{plot.knotwise}
\title{Plot a knotwise Fit}
\description{
  The fitted mean against time with the subjects' observed trajectories, and
  residual panels.
}
\usage{
\method{plot}{knotwise}(x, which = 1:4, ask = NULL, \dots)
}
\arguments{
  \item{x}{a fit made by \code{\link{knotwise}}.}
  \item{which}{the panels to draw, among:
    \enumerate{
      \item the fitted mean against time, one line per subject at its own
        covariates, over the subjects' observed trajectories (grey);
      \item the residuals against the fitted values;
      \item the residuals against time;
      \item the within-subject errors against time (the residuals minus the
        subjects' predicted random parts);
      \item the predicted random parts of every subject, one symbol per
        included component (left out when no component is included).
    }
    Panels 2 to 5 have a zero line.}
  \item{ask}{whether to ask before each new page; by default when the device
    is interactive and the panels do not fit on the page. With several
    panels and a page of one panel, the page is divided for them.}
  \item{\dots}{graphical parameters passed to \code{plot}.}
}
\value{\code{x}, invisibly.}
\seealso{\code{\link{knotwise}}}
\examples{
if (!inherits(try(knotwise_path(), silent = TRUE), "try-error")) {
    fit <- knotwise(weight ~ Time + Diet, data = ChickWeight, id = "Chick",
                    time = "Time", covariance = c("const1", "const3"))
    plot(fit)
    plot(fit, which = 5)
}
}
\keyword{hplot}
