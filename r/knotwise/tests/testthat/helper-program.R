# The tests run the program. Where it is not installed they are skipped,
# unless KNOTWISE_REQUIRE_PROGRAM=true (as in continuous integration), where a
# missing program is a failure.
skip_without_program <- function() {
    found <- !inherits(try(knotwise_path(), silent = TRUE), "try-error")
    if (!found) {
        if (identical(Sys.getenv("KNOTWISE_REQUIRE_PROGRAM"), "true")) {
            stop("KNOTWISE_REQUIRE_PROGRAM is true but the knotwise program is not found")
        }
        skip("the knotwise program is not found")
    }
}

# Runs the program the way a user would by hand: the data file and the output
# file on the command line, every other answer typed on standard input.
# Returns the directory with the files and the transcript.
run_by_hand <- function(records, answers) {
    dir <- tempfile("by-hand")
    dir.create(dir)
    utils::write.table(records, file.path(dir, "hand.dat"), row.names = FALSE,
                       col.names = FALSE)
    writeLines(as.character(answers), file.path(dir, "answers"))
    old <- setwd(dir)
    on.exit(setwd(old))
    status <- system2(knotwise_path(), c("hand.dat", "hand.out"),
                      stdout = "transcript", stderr = "messages", stdin = "answers")
    if (status != 0) {
        stop("the program stopped by hand: ", paste(readLines("messages"), collapse = "\n"))
    }
    list(dir = dir, transcript = readLines("transcript"))
}

# The numbers of the last line of text that starts with prefix.
last_numbers <- function(lines, prefix) {
    line <- utils::tail(grep(prefix, lines, fixed = TRUE, value = TRUE), 1L)
    scan(text = sub(prefix, "", line, fixed = TRUE), quiet = TRUE)
}

# Runs code with options and environment variables set, and restores them.
with_settings <- function(code, options = list(), env = character()) {
    old_options <- options(options)
    old_env <- Sys.getenv(names(env), unset = NA, names = TRUE)
    if (length(env) > 0L) {
        do.call(Sys.setenv, as.list(env))
    }
    on.exit({
        options(old_options)
        for (n in names(old_env)) {
            if (is.na(old_env[[n]])) Sys.unsetenv(n) else do.call(Sys.setenv, as.list(old_env[n]))
        }
    })
    force(code)
}

sleep <- function() {
    skip_if_not_installed("lme4")
    e <- new.env()
    utils::data("sleepstudy", package = "lme4", envir = e)
    as.data.frame(e$sleepstudy)
}
