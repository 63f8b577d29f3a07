// data/dialogue.cpp: answers of the terminal dialogue (dialogue.h).
#include "data/dialogue.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <limits>
#include <unistd.h>

#include "numeric/check.h"
#include "numeric/fit_context.h"

namespace {

// The question without its trailing blanks, for messages.
std::string question_name(const std::string& question) {
    std::string name = question;
    while (!name.empty() && (name.back() == ' ' || name.back() == '\n')) {
        name.pop_back();
    }
    return name;
}

// The next token of std::cin. With kept > 0 only its first kept characters are returned and
// the rest is read and counted in length, so that a huge answer costs no memory.
std::string read_token(const std::string& what, std::size_t kept, std::size_t& length) {
    if (fit_context() != nullptr) {
        // Standard input is the process's: a library fit has every answer among its options.
        stop_bad_input("a library fit asks no question; no option answers \"" + what + "\"");
    }
    std::string token;
    if (!(std::cin >> std::setw(static_cast<int>(kept)) >> token)) {
        stop_bad_input("no answer to \"" + what + "\": the input ended");
    }
    length = token.size();
    if (kept > 0) {
        for (int c = std::cin.peek(); c != EOF && !std::isspace(c); c = std::cin.peek()) {
            std::cin.get();
            length++;
        }
    }
    return token;
}

// Reads answers until one is a whole number that check accepts; every refusal goes through
// refuse_answer, which returns only at a terminal, and then reask is written before the next
// try.
int read_checked(const std::string& what, const AnswerCheck& check, const std::string& reask) {
    for (;;) {
        std::size_t length = 0;
        const std::string token = read_token(what, 64, length);
        int value = 0;
        std::string reason;
        if (length > token.size() || !parse_int(token, value)) {
            reason = "the answer " + quoted_token(token, length) + " to \"" + what +
                     "\" is not a whole number";
        } else if (check) {
            reason = check(value);
        }
        if (reason.empty()) {
            return value;
        }
        refuse_answer(reason);
        transcript() << reask << std::flush;
    }
}

}  // namespace

bool parse_int(const std::string& text, int& value) {
    if (text.empty()) {
        return false;
    }
    std::size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (start == text.size()) {
        return false;
    }
    for (std::size_t i = start; i < text.size(); i++) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    value = static_cast<int>(v);
    return true;
}

bool answers_from_terminal() {
    return fit_context() == nullptr && ::isatty(STDIN_FILENO) == 1;
}

void refuse_answer(const std::string& reason) {
    if (!answers_from_terminal()) {
        stop_bad_input(reason);
    }
    error_stream() << "knotwise: " << reason << std::endl;
    // Whatever else was typed on the line belonged to the refused answer.
    std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
}

int read_int_answer(const std::string& what, const AnswerCheck& check, const std::string& reask) {
    return read_checked(what, check, reask);
}

int ask_int(const std::string& question, const AnswerCheck& check, const std::string& reask) {
    transcript() << question << std::flush;
    return read_checked(question_name(question), check, reask.empty() ? question : reask);
}

std::string ask_word(const std::string& question) {
    transcript() << question << std::flush;
    std::size_t length = 0;
    return read_token(question_name(question), 0, length);
}
