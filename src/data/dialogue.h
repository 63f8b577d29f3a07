// data/dialogue.h: reading the answers of the terminal dialogue.
// Every question is written to std::cout without a line end and flushed; its answer is the
// next whitespace-separated token of std::cin, so all answers can be prepared in a file.
//
// An answer that is not accepted (not a whole number, or refused by the question's check)
// stops the program with the reason when the answers come from a file or a pipe. When
// standard input is a terminal, the reason is printed on the error stream, the rest of the
// typed line is dropped and the same question is asked again.
#ifndef DATA_DIALOGUE_H_
#define DATA_DIALOGUE_H_

#include <functional>
#include <string>

// The rule of one question's answers: returns "" when value is accepted, otherwise the reason
// it is not, as a message ("the number of columns must be at least 3 ...; got 2"). The same
// checks serve the dialogue and the command-line options that answer its questions.
using AnswerCheck = std::function<std::string(int value)>;

// Writes question (no line end), flushes, and reads one whole number that check (when given)
// accepts. The end of the input before an answer, a token that is not a whole number in the
// range of int, or an answer the check refuses stops the program with a message that names
// the question (exit status -1), unless standard input is a terminal: then the question is
// asked again, after the reason. reask, when not empty, is written in place of question for
// the repeated asking (for a question whose first part was written separately).
int ask_int(const std::string& question,
            const AnswerCheck& check = nullptr,
            const std::string& reask = "");

// Reads one whole number as the answer to a question already written (for the lines of the
// forced-term dialogue, which end with a line end); what names it in a message. At a
// terminal, a refused answer is asked for again after writing reask (which may be empty).
int read_int_answer(const std::string& what,
                    const AnswerCheck& check = nullptr,
                    const std::string& reask = "");

// Writes question (no line end), flushes, and reads one word (a file name, any length).
std::string ask_word(const std::string& question);

// Parses text as a whole number in the range of int: an optional sign and decimal digits,
// nothing else. Returns false when text is not such a number.
bool parse_int(const std::string& text, int& value);

// True when the answers are typed at a terminal (standard input is a tty), where a refused
// answer is asked for again rather than ending the run.
bool answers_from_terminal();

// The refusal of a refused answer: stops the program with reason (exit status -1) when the
// answers do not come from a terminal; at a terminal, writes "knotwise: " + reason on the
// error stream, drops the rest of the typed line and returns, so that the caller asks again.
void refuse_answer(const std::string& reason);

#endif  // DATA_DIALOGUE_H_
