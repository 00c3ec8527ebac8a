// Read-only, cursor-style reader of stanza files: "[name]" headers followed by
// "name = value" entries, '#' comment lines. Callers move the cursor and read the current
// names and value from the handle's fields; the texts belong to the handle.
#pragma once

#include <cstdint>
#include <cstdio>

extern "C" {

enum : int {
    STZ_READ = 1,
    STZ_NOLOCK = 4,   // accepted, no effect in this reader
    STZ_LITERAL = 8,  // '#' does not start a comment inside values
};

enum : int {
    STZ_ERR_NOT_OPEN = 1,
    STZ_ERR_NULL_ARG = 2,
    STZ_ERR_READ = 3,
    STZ_ERR_REPLACE = 4,
    STZ_ERR_NO_SEPARATOR = 5,
    STZ_ERR_NO_BRACKET = 6,
    STZ_ERR_LOCK = 8,
    STZ_ERR_READ_ONLY = 9,
    STZ_ERR_OPEN = 10,
    STZ_ERR_INVALID_ARG = 11,
    STZ_ERR_WOULD_BLOCK = 12,
    STZ_ERR_PERMISSION = 13,
    STZ_ERR_NO_MEMORY = 14,
};

struct stzFile {
    FILE* stream;
    uint32_t flags;
    const char* error;     // description of the last operation's error, null on success
    uint32_t stanzaStart;  // offset just after the current stanza's header line
    uint32_t entryPos;     // offset of the line where the last step stopped
    char* value;           // current entry's value, or null
    char* stanzaName;      // current stanza, or null past the last stanza
    char* entryName;       // current entry, or null past the last entry
    char* comment;         // comment lines directly before the current entry, or null
};

// A file that cannot be opened gives null, the code in *error and the system's error in errno
// (a directory is refused with EISDIR).
stzFile* stzFileOpen(const char* path, int flags, int* error);
void stzFileClose(stzFile* h);
const char* stzGetErrorDescription(int code);
int stzMoveFirstStanza(stzFile* h);
int stzMoveNextStanza(stzFile* h);
int stzMoveStanza(stzFile* h, const char* name);
int stzMoveFirstEntry(stzFile* h);
int stzMoveNextEntry(stzFile* h);
int stzMoveEntryInStanza(stzFile* h, const char* name);
int stzMoveEntry(stzFile* h, const char* stanza, const char* entry);
uint32_t stzStanzaSize(stzFile* h);

enum : int {
    STZ_LINE_STANZA = 1,  // a stanza header
    STZ_LINE_ENTRY = 2,   // an entry of a stanza
    STZ_LINE_ERROR = 3,   // a line that the reader refuses
};

// One line of a stanza file as the reader takes it (stzScanFile). Texts belong to the scan and
// last for the call of the visitor only.
struct stzLine {
    uint32_t number;     // line number in the file, from 1
    int kind;            // STZ_LINE_*
    const char* text;    // the line as written, without its line end and leading white space
    const char* stanza;  // the header's name, or the stanza the line stands in; null after a bad
                         // header
    const char* name;    // the entry's name (STZ_LINE_ENTRY), or null
    const char* value;   // the entry's value as the cursor reads it (null for an empty one)
    int error;           // STZ_ERR_NO_BRACKET or STZ_ERR_NO_SEPARATOR (STZ_LINE_ERROR)
};

// Reads the file as the cursor reads it and calls visit with each header, each entry of a
// stanza and each line the cursor would refuse (a header without ']', an entry line without
// '=' or starting with one), in file order; lines before the first header, and after a header
// without ']' up to the next header, are skipped as the cursor skips them. A visit returning 0
// ends the scan. 1; 0 when the file cannot be opened or read (*error, when not null, gets the
// reader's error code).
int stzScanFile(const char* path, int flags, int (*visit)(const stzLine* line, void* context),
                void* context, int* error);
}
