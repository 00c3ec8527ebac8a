// URL canonicalisation and decoding: every request target passes through here before anything
// looks at it. The path is reduced to one canonical form that never climbs above the root and
// is kept exactly as received piece by piece (the canonical raw path, sent on to back ends);
// decoding then turns the canonical raw path and the query into UTF-8 (what protected object
// names, junction matching and policy use). The C family below is exported from vxdaemon and
// returns newly allocated texts (free them); the C++ forms in namespace vxurl write into the
// caller's buffers and are what HTTPUrl::set uses per request. Settings are read from the
// "[server]" configuration; nothing here keeps state of its own, so any number of threads may
// decode at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "webruntime/webcore/utf8.h"

// Status of a target or query that is refused ("Bad Request").
inline constexpr uint32_t kVxBadRequest = 0x38cf0424;

extern "C" {

// Splits a writable request target at its first '?' (overwritten with a terminator) and gives
// the decoded whole URI, the decoded query, the raw query, the decoded path and the canonical
// raw path; outputs are allocated or null. Status 0 or 0x38cf0424. After a path failure the
// query outputs and whole are not written; after a query failure whole is not written.
void finduri(char* uri, char** whole, char** query, char** raw_query, char** path,
             char** raw_path, uint32_t* status);
// Canonicalises and decodes a path; a refused path logs NTXWA1115E, the failed output is null.
void finduri_path(const char* text, char** path, char** raw_path, uint32_t* status);
// Decodes a query (null text or decode-query off: no query). An undecodable query fails
// unless validate-query-as-ga is on; then the query is null and the status 0.
void finduri_query(const char* text, char** query, uint32_t* status);
// The path, plus "?" and the query when decode-query is on and there is one.
void finduri_wholeuri(const char* path, const char* query, char** whole, uint32_t* status);

// The general decoder. utf8_mode: 0 local code page, 1 UTF-8, 2 UTF-8 when it validates and
// the local code page otherwise. double_byte: %xx%xx pairs are 16-bit characters.
// ignore_trailing: a broken escape or UTF-8 sequence at the end is cut off instead of refused.
// The decoded UTF-8 text (length in *length when given), or null when the text is refused.
char* uridecode_full(const char* text, int utf8_mode, int double_byte, int ignore_trailing,
                     uint32_t* length);
// uridecode_full with the double-byte setting and no trailing tolerance.
char* uridecode(const char* text, int utf8_mode);
// uridecode_full in UTF-8 mode, no pairs, no trailing tolerance.
char* uridecode_utf8(const char* text);

// Start-up hook: the calling thread's local code-page converter (made on first use).
vrw_cs_handle finduri_init();
// The runtime's conversions between UTF-8 and the local code page, under the daemon's names.
char* utf8_to_local(const char* text, uint32_t length);
char* utf8_to_local_check_valid(const char* text, uint32_t length);
char* local_to_utf8(const char* text, uint32_t length);
}

namespace vxurl {

// Canonicalises text[0, length) into raw (replaced); false when the path is refused. With
// plain given, *plain tells whether raw is printable ASCII without escapes, references or
// aliases, so that decoding would give it back unchanged.
// With asIs given, a path that is its own canonical form (it begins with '/' and is plain) is
// not copied: *asIs becomes true and raw is left as it was.
bool canonicalize_path(const char* text, size_t length, std::string& raw, bool* plain = nullptr,
                       bool* asIs = nullptr);
// Decodes text[0, length) into out (replaced), as uridecode_full; false when refused.
bool uridecode_into(const char* text, size_t length, int utf8_mode, int double_byte,
                    int ignore_trailing, std::string& out);
// Whether UTF-8 text holds a control character (C0, DEL or C1).
bool has_control_character(const char* text, size_t length);
// The local code-page test of decoded text: 1 pure ASCII, 2 valid local code-page text (its
// UTF-8 form in *converted when given), 3 not valid.
int is_local_code_page(const char* text, size_t length, std::string* converted,
                       int ignore_trailing);

// The settings the family reads, from the loaded configuration.
struct url_settings {
    int unalias;            // [server] unalias-directory-traversal-characters
    int decode_query;       // [server] decode-query
    int double_byte;        // [server] double-byte-encoding
    int round_trip;         // [server] round-trip-test-lcp
    int validate_query_as_ga;  // [server] validate-query-as-ga
    int path_utf8_mode;     // [server] utf8-url-support-enabled (0, 1, 2)
    int query_utf8_mode;    // [server] utf8-qstring-support-enabled (0, 1, 2)
};
url_settings current_settings();

// Decodes a canonical raw path (uridecode_into with the path settings of cfg) into out; false
// when it is refused, also when the decoded path holds a control character (U+0000-U+001F,
// U+007F-U+009F), which no protected object name, back-end path or log line should see.
bool decode_path(const char* raw, size_t length, const url_settings& cfg, std::string& out);

}  // namespace vxurl
