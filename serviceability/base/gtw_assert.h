// The plug-in's assertion: writes "Assertion failed at <file>:<line>: <expression>" to
// standard error and aborts. It depends on nothing, so that every room, down to the
// mutex wrappers below the serviceability library, can use it.
#pragma once

[[noreturn]] void gtw_assert_fail(const char* file, int line, const char* expression);

#define GTW_ASSERT(expr) ((expr) ? (void)0 : gtw_assert_fail(__FILE__, __LINE__, #expr))
