// Percent-encoding of text for the places where the reverse proxy writes URLs (Location
// headers, query arguments of redirects, form arguments posted by forms single sign-on, links
// in generated pages, header values), each encoder differing only in the bytes it escapes; and
// two small URL parsers. An escape is '%' and two upper-case hex digits. Results are newly
// allocated texts (free them); a null input gives a null result. No state: safe on any thread.
#pragma once

#include <cstdint>

extern "C" {

// A buffer for an encoding of the text (3 x length + 1 bytes), or null for a null text.
char* uri_get_buf(const char* text);
// Escapes controls, blank, 0x7F-0xFF, ':' to '@', '"', '#', '&', '\\', the extra character
// (0: none) and a '%' not followed by a second '%' (two in a row are copied).
char* uri_encode_string(const char* text, char extra);
char* uri_encode_location(const char* text);
// Escapes controls, blank, 0x7F-0xFF and the cookie-value and token separators.
char* uri_encode_cookie_string(const char* text);
char* uri_encode_RCF2068_location(const char* text);
// Keeps letters, digits, '*', '-', '.', '_' (and '@' unless [server]
// uri-encode-all-fsso-args is on); a blank becomes '+' when plus is non-zero.
char* uri_encode_query(const char* text, int plus);
char* uri_encode_form_arg(const char* text);
char* uri_encode_redirect_query(const char* text);
// Escapes controls, blank and 0x7F-0xFF.
char* uri_encode_link_location(const char* text);
// Escapes blank and tab only.
char* uri_encode_link_query(const char* text);
// Escapes controls, blank, 0x7F-0xFF and '%'.
char* uri_encode_header(const char* text);

// 0 when the first ':' comes before any '/' (a scheme: absolute), else 1 (null: 1).
int uri_is_partial(const char* uri);
// A new text of the bytes from start up to, not including, end.
char* str_span_dup(const char* start, const char* end);
// Splits an http or https URL (is_full 1, is_http 1 or 0, port 80 or 443 unless given, host)
// or takes a partial one whole (is_full 0; is_http and port not written). 1 on success, 0 on
// failure (host and path then null).
int uri_explode(const char* uri, int* is_full, int* is_http, char** host, uint16_t* port,
                char** path);
}
