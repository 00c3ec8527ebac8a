// The parsers of the console's answers: numbers, yes and no words, lists of item numbers.
#pragma once

#include <cstddef>
#include <string>

// The line's leading decimal number after blanks (an optional sign); 0 without one. Values
// beyond the range of an int are clamped.
long gtwcfg_leading_number(const char* line);
// 1 for a yes word (y, yes), 0 for a no word (n, no), any case; -1 otherwise. The line has no
// line feed.
int gtwcfg_yes_no(const char* line);
// A list of numbers from 1 to count separated by commas and blanks ("1,3", "1, 3"); indexes
// receives each less one and a blank. False for anything else (a trailing separator too).
bool gtwcfg_parse_index_list(const char* line, size_t count, std::string* indexes);
