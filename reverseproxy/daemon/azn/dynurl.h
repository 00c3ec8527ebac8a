// Dynamic URLs: a map file of protected-object names and wildcard patterns ([server]
// dynurl-map). Before a decision the request's decoded URI, and for a POST the start of its
// decoded form body, is matched against the patterns in file order; the first match names the
// protected object instead of the one the junction derived. The table is process-wide, read
// under a reader-writer lock, and replaced whole by a reload (a failed reload keeps the old
// one). An index over the patterns' literal beginnings keeps first-match order while trying
// only the entries whose literal beginning the text starts with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct h_s_t;
class HTTPRequest;
class Junction;

inline constexpr unsigned long VX_DYNURL_NO_FILE = 0x38cfc5d2;       // NTXWM1490E
inline constexpr unsigned long VX_DYNURL_NO_PATTERN = 0x38cfc5e6;    // NTXWM1510E
inline constexpr unsigned long VX_DYNURL_BAD_OBJECT = 0x38983137;    // NTXAD0311I
inline constexpr unsigned long VX_DYNURL_POST_TOO_LARGE = 0x38cf044c;  // NTXWA1100W
inline constexpr unsigned long VX_DYNURL_BAD_REQUEST = 0x38cf0424;   // "Bad Request"

// At start: creates the lock and loads the map; a missing file gives an empty table, any other
// failure prints its message and ends the process (exit code 1).
void dynurl_init();
// Reads the map file into a new table that replaces the old one on success. 0, or
// VX_DYNURL_NO_FILE, VX_DYNURL_NO_PATTERN, VX_DYNURL_BAD_OBJECT or a status of the file reader;
// on failure the table in force stays.
unsigned long dynurl_load();
bool dynurl_has_entries();
// The text to match (*matchText, malloc'd) and for a POST the decoded start of the body
// (*postData, malloc'd, may be null). A decoded query or body holding a NUL, CR or LF is
// refused with VX_DYNURL_BAD_REQUEST: the match would see less than the back end reads.
void prepareForDynurl(h_s_t* context, Junction* junction, HTTPRequest* request, char** matchText,
                      char** postData, uint32_t* postDataLength, unsigned long* status);
// True when an entry matched: *objectName a malloc'd copy the caller frees. *status is 0.
bool dynurl_map(const char* method, const char* matchText, const char* postData,
                uint32_t postDataLength, char** objectName, unsigned long* status);
// The next name component below path of every entry's object that lies under path, once each,
// in file order (for object-space listings).
void dynurl_list_objects(const char* path, std::vector<std::string>* listing);
