// data/dialogue.h: reading the answers of the terminal dialogue.
// Every question is written to std::cout without a line end and flushed; its answer is the
// next whitespace-separated token of std::cin, so all answers can be prepared in a file.
#ifndef DATA_DIALOGUE_H_
#define DATA_DIALOGUE_H_

#include <string>

// Writes question (no line end), flushes, and reads one whole number. The end of the input
// before an answer, or a token that is not a whole number in the range of int, stops the
// program with a message that names the question (exit status -1).
int ask_int(const std::string& question);

// Reads one whole number as the answer to a question already written (for the lines of the
// forced-term dialogue, which end with a line end); what names it in a message.
int read_int_answer(const std::string& what);

// Writes question (no line end), flushes, and reads one word (a file name, any length).
std::string ask_word(const std::string& question);

// Parses text as a whole number in the range of int: an optional sign and decimal digits,
// nothing else. Returns false when text is not such a number.
bool parse_int(const std::string& text, int& value);

#endif  // DATA_DIALOGUE_H_
