\name{knotwise_path}
\alias{knotwise_path}
\title{Where the knotwise Program Is}
\description{
  Returns the path of the program that \code{\link{knotwise}} and
  \code{\link{predict.knotwise}} run.
}
\usage{
knotwise_path()
}
\details{
  The program is looked for, in this order:
  \enumerate{
    \item the option \code{knotwise.path}, as in
      \code{options(knotwise.path = "~/src/knotwise/build/release/knotwise")};
    \item the environment variable \env{KNOTWISE_PATH};
    \item \code{Sys.which("knotwise")}, the program on the \env{PATH}.
  }
  A path named by the option or the variable must exist and be executable; it
  is not replaced by the program on the \env{PATH} when it does not.
}
\value{The path of the program, a character string.}
\section{Errors}{
  An error of class \code{knotwise_not_found} when the option or the variable
  names a file that does not exist, a directory or a file that is not
  executable (the message says which and what it names), or when neither is
  set and the program is not on the \env{PATH}.
}
\examples{
path <- try(knotwise_path(), silent = TRUE)
if (!inherits(path, "try-error")) print(path)
}
