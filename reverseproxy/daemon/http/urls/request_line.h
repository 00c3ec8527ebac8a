// Cuts an HTTP request line into its words for the request parser.
#pragma once

#include <cstddef>

// Where the words of a request line lie: offsets from the line's start and lengths.
struct request_line_words {
    size_t method;
    size_t method_length;
    size_t target;
    size_t target_length;
    size_t version;
    size_t version_length;  // 0 when there is no version
};

// The words of the length bytes at line (a line without NUL bytes) as split_request_line cuts
// them, without changing the line: the same answer, 3, 2 or 0; the method and the version are
// as they stand (split_request_line upper-cases them).
int request_line_split(const char* line, size_t length, request_line_words* words);

// The words of a line as the client that sent it meant them, also when request_line_split
// refuses its target (a blank or a tab in it): the first word, the last word when it reads
// "HTTP/" in any case and has eight characters at least, and everything between them with the
// blanks around it trimmed. False for a line without a method, a target and such a version.
// For the records of a refused request only: such a target is never sent on.
bool request_line_split_as_sent(const char* line, size_t length, request_line_words* words);

extern "C" {

// Works in place on a writable line: parts[0] the method (upper-cased), parts[1] the target,
// parts[2] the version ("HTTP/" upper-cased; null when there is none). 3 for a line of three
// words; 2 for method and target without a version, or for a target that holds a blank or tab
// (refused, so that no such target is written into a back-end request line); 0 otherwise.
int split_request_line(char* line, char** parts);
}
