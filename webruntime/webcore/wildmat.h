// Shell-style wildcard matching of a whole text against a pattern: '*', '?', '[set]'
// (with '^' negation and 'x-y' ranges) and '\' quoting.
#pragma once

#include <cstdint>

extern "C" {
int wildmat(const char* text, const char* pattern);
int wildmat_u(const uint16_t* text, const uint16_t* pattern);
int wildmat_w(const uint16_t* text, const uint16_t* pattern);
}
