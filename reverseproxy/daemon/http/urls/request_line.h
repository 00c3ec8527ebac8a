// Cuts an HTTP request line into its words for the request parser.
#pragma once

extern "C" {

// Works in place on a writable line: parts[0] the method (upper-cased), parts[1] the target,
// parts[2] the version ("HTTP/" upper-cased; null when there is none). 3 for a line of three
// words; 2 for method and target without a version, or for a target that holds a blank or tab
// (refused, so that no such target is written into a back-end request line); 0 otherwise.
int split_request_line(char* line, char** parts);
}
