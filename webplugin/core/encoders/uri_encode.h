// Percent-encoding of URI parts and page-macro values, appended to a narrow
// core string, and the decoder of the macro form.
//
// Every encoder leaves the unreserved characters (letters, digits, "*", "-",
// ".", "_") alone and always escapes "%", control bytes, and bytes 0x7F and
// above; they differ in the other printable characters and the blank:
//   gtw_uri_encode            escapes < > # % " { } | \ ^ [ ] ` and the blank
//   gtw_uri_encode_form_arg   escapes every other printable; blank becomes "+"
//   gtw_uri_encode_query      escapes every other printable and the blank
//   gtw_uri_encode_ascii      keeps every other printable; escapes the blank
//   gtw_uri_encode_macro      escapes < > : ' " \ and the blank
// An escape is "%" and two upper-case hex digits.
//
// A negative length means that the text ends at its terminator; otherwise
// exactly that many bytes are read, zero bytes included. The result is false
// for a null string or text and when memory runs out; the string then keeps
// what was appended before.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/string.h"

bool gtw_uri_encode(GTWStringT<char>* out, const char* text, int32_t length);
bool gtw_uri_encode_form_arg(GTWStringT<char>* out, const char* text, int32_t length);
bool gtw_uri_encode_query(GTWStringT<char>* out, const char* text, int32_t length);
bool gtw_uri_encode_ascii(GTWStringT<char>* out, const char* text, int32_t length);
bool gtw_uri_encode_macro(GTWStringT<char>* out, const char* text, int32_t length);

// Undoes exactly what gtw_uri_encode_macro escapes: "%XX" (either case) whose
// value is a control byte, 0x7F or above, "%" or one of the macro set is
// decoded; every other escape stays in the text as it stands.
bool gtw_uri_decode_macro(GTWStringT<char>* out, const char* text, int32_t length);

// The value 0-15 of a hexadecimal digit (either case), -1 for any other byte.
int gtw_hex_value(unsigned char c);
