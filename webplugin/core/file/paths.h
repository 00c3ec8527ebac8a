// Installation directories, directory listings, file helpers, path tests and a UTF-8 check
// of the plug-in side; its assertion routine (gtw_assert.h) comes with them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "serviceability/base/gtw_assert.h"

// Directory types of the installation; type 0 is the bin directory, 12 the message catalogues.
enum GTWDirType {
    GTW_BIN_DIR = 0,
    GTW_NLS_MSG_DIR = 12,
    GTW_DB_LAST_ENTRY = 17,
};

// The directory of the type, ending with a separator; null when it could not be made.
const char* gtw_get_path(int dirType);
const char* gtw_get_long_path(int dirType);
// The installation directory of the security runtime.
const char* gtw_get_ks_path();
const char* gtw_get_ks_short_path();

struct gtw_dir_listing;
uint32_t gtw_opendir(const char* directory, gtw_dir_listing** listing);
// The next entry's name other than "." and ".."; null at the end.
const char* gtw_readdir(gtw_dir_listing* listing);
void gtw_closedir(gtw_dir_listing* listing);

uint32_t gtw_file_remove(const char* path);
uint32_t gtw_file_rename(const char* from, const char* to);   // fails when to exists
uint32_t gtw_file_copy(const char* from, const char* to);     // replaces to
uint32_t gtw_file_symlink(const char* from, const char* to);  // same as gtw_file_copy
bool gtw_file_exists(const char* path);
bool gtw_directory_exists(const char* path);
uint32_t gtw_create_directory(const char* path, int* systemError);

struct gtw_file_properties {
    uint16_t mode;
    uint16_t owner;
    uint16_t group;
};
uint32_t gtw_get_file_properties(const char* path, gtw_file_properties* properties);
uint32_t gtw_set_file_properties(const char* path, const gtw_file_properties* properties);

// Makes a new, empty, private file from the template (which must end in "XXXXXX" and is
// changed in place to its name) and returns the template; null when that fails.
char* gtw_mktemp(char* templ);
int gtw_ftruncate(int fd, off_t length);

// The last n lines of a text file (without their line feeds), in file order, in n heap slots of
// 512 bytes that the caller frees; unused slots hold empty texts. A longer line keeps its first
// 511 bytes.
uint32_t gtw_file_tail(const char* path, int n, char** slots);
// Reads one whole line (with its line feed) into a heap buffer that grows as needed. At end of
// file the buffer is freed and set to null, and the length is 0.
uint32_t gtw_file_readline(FILE* stream, char** buffer, size_t* capacity, size_t* length);

char* gtw_strdup(const char* text);
// Absolute: "/x", "//x", "\\x", "C:/x", "C:\x", and the device names "NUL" and "CON".
bool gtw_isabspath(const char* path, int length);
// The text after the last "/" or "\" of the path.
const char* gtw_basename(const char* path);
// Well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF) up to the length or a
// NUL; pureAscii tells whether every character was below 0x80.
bool gtw_validate_utf8_buffer(const unsigned char* bytes, int length, bool* pureAscii);

void gtw_backtrace();
bool gtw_is_lonvar_pace_env();
