# Finding the program and running it.
#
# Every run happens in a directory of its own, with the answers given as
# options and standard input an empty file: a question that no option answers
# meets the end of its input and stops the program with a message instead of
# waiting for a reply that never comes.

# An error of the package's own, with a class so that callers can tell the
# kinds apart (tryCatch(..., knotwise_not_found = ...)).
stop_knotwise <- function(kind, ...) {
    message <- paste0(...)
    stop(structure(class = c(kind, "knotwise_error", "error", "condition"),
                   list(message = message, call = NULL)))
}

knotwise_path <- function() {
    named <- function(path, source) {
        if (!file.exists(path)) {
            stop_knotwise("knotwise_not_found",
                          "the knotwise program was not found: ", source,
                          " names \"", path, "\", which does not exist")
        }
        if (dir.exists(path)) {
            stop_knotwise("knotwise_not_found",
                          "the knotwise program was not found: ", source,
                          " names \"", path, "\", which is a directory")
        }
        if (file.access(path, 1L) != 0L) {
            stop_knotwise("knotwise_not_found",
                          "the knotwise program was not found: ", source,
                          " names \"", path, "\", which is not executable")
        }
        normalizePath(path)
    }
    option <- getOption("knotwise.path")
    if (!is.null(option)) {
        if (!is.character(option) || length(option) != 1L || !nzchar(option)) {
            stop_knotwise("knotwise_not_found",
                          "the option knotwise.path must be the program's path ",
                          "as one character string")
        }
        return(named(path.expand(option), "the option knotwise.path"))
    }
    variable <- Sys.getenv("KNOTWISE_PATH")
    if (nzchar(variable)) {
        return(named(path.expand(variable),
                     "the environment variable KNOTWISE_PATH"))
    }
    found <- Sys.which("knotwise")
    if (!nzchar(found)) {
        stop_knotwise("knotwise_not_found",
                      "the knotwise program was not found on the PATH; name it ",
                      "with options(knotwise.path = \"/path/to/knotwise\") or ",
                      "the environment variable KNOTWISE_PATH")
    }
    unname(found)
}

# Runs the program with the given arguments in dir, which becomes the working
# directory for the run (the program writes its report files there). Returns
# the transcript (standard output) and the messages (standard error); a stop
# with any status other than 0 becomes an R error carrying the program's own
# message. After a run that succeeds, the program's warnings on standard error
# (lines "knotwise: warning: ...") become R warnings when relay is set; its
# other lines there (what it read) stay in the result.
run_program <- function(args, dir, relay = FALSE) {
    program <- knotwise_path()
    dir <- normalizePath(dir, mustWork = TRUE)
    transcript <- file.path(dir, "transcript.txt")
    messages <- file.path(dir, "messages.txt")
    answers <- file.path(dir, "answers.txt")
    file.create(answers)
    old <- setwd(dir)
    on.exit(setwd(old), add = TRUE)
    status <- suppressWarnings(system2(program, shQuote(args),
                                       stdout = transcript, stderr = messages,
                                       stdin = answers))
    out <- read_lines(transcript)
    err <- read_lines(messages)
    if (!identical(as.integer(status), 0L)) {
        said <- err[nzchar(err)]
        if (length(said) == 0L) {
            # Numerical failures are reported on standard output.
            said <- tail(out[nzchar(out)], 3L)
        }
        stop_knotwise("knotwise_failed",
                      "knotwise stopped with status ", status,
                      if (length(said) > 0L) ": " else "",
                      paste(said, collapse = "\n"))
    }
    if (relay) {
        for (line in grep("^knotwise: warning: ", err, value = TRUE)) {
            warning(sub("^knotwise: ", "knotwise ", line), call. = FALSE)
        }
    }
    list(transcript = out, messages = err, program = program)
}

read_lines <- function(path) {
    if (file.exists(path)) readLines(path, warn = FALSE) else character()
}

# The program's options from the named arguments of `...`: name_with_parts
# becomes --name-with-parts; TRUE gives the bare flag, FALSE and NULL leave
# the option out, anything else is its value (a vector joined by commas).
pass_through_options <- function(extra, reserved) {
    if (length(extra) == 0L) {
        return(character())
    }
    labels <- names(extra)
    if (is.null(labels) || any(!nzchar(labels))) {
        stop_knotwise("knotwise_bad_argument",
                      "every further argument must be named after a program ",
                      "option, as in threads = 4 or cubic = TRUE")
    }
    args <- character()
    for (i in seq_along(extra)) {
        option <- paste0("--", gsub("_", "-", labels[i], fixed = TRUE))
        if (option %in% reserved) {
            stop_knotwise("knotwise_bad_argument", "the option ", option,
                          " is set by knotwise() itself and cannot be passed")
        }
        value <- extra[[i]]
        if (is.null(value) || identical(value, FALSE)) {
            next
        }
        if (identical(value, TRUE)) {
            args <- c(args, option)
        } else {
            if (!is.atomic(value) || length(value) == 0L || anyNA(value)) {
                stop_knotwise("knotwise_bad_argument", "the value of ", labels[i],
                              " must be one or more numbers or words")
            }
            text <- if (is.numeric(value)) format_number(value) else as.character(value)
            args <- c(args, option, paste(text, collapse = ","))
        }
    }
    args
}

# Numbers with 17 significant digits, so that nothing is lost on the way.
format_number <- function(x) {
    text <- sprintf("%.17g", x)
    whole <- is.finite(x) & x == round(x) & abs(x) < 1e15
    text[whole] <- sprintf("%.0f", x[whole])
    text
}
