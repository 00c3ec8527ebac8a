/* Stanza files: the syntax of every plug-in configuration file and the C API that reads them
 * line by line, reads them through an in-memory index, and edits them. */
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Open flags. */
#define GTW_STZ_READ_ONLY 1
#define GTW_STZ_UPDATE 2
#define GTW_STZ_INDEX 8

/* The most bytes one line read (or written, line feed included) may hold. */
#define GTW_STZ_MAX_LINE 2047

/* Statuses. */
#define GTW_STZ_S_OPEN_FAILED 0x35F020C0u
#define GTW_STZ_S_NOT_OPEN 0x35F020C2u
#define GTW_STZ_S_NULL_ARG 0x35F020C3u
#define GTW_STZ_S_READ_FAILED 0x35F020C4u
#define GTW_STZ_S_UPDATE_FAILED 0x35F020C5u
#define GTW_STZ_S_NO_SEPARATOR 0x35F020C7u
#define GTW_STZ_S_NO_BRACKET 0x35F020C9u
#define GTW_STZ_S_READ_ONLY 0x35F020CCu
#define GTW_STZ_S_BAD_ARG 0x35F020CDu
#define GTW_STZ_S_NO_PERMISSION 0x35F020CFu
#define GTW_STZ_S_NO_MEMORY 0x35F020D0u
#define GTW_STZ_S_NOT_PRESENT 0x35F020D2u
#define GTW_STZ_S_WC_TO_MB 0x35F02039u
#define GTW_STZ_S_MB_TO_WC 0x35F0203Bu

typedef struct gtwStanzaIndexEntry {
    char* key;
    char* value; /* null when the entry has no value */
    struct gtwStanzaIndexEntry* next;
} gtwStanzaIndexEntry;

typedef struct gtwStanzaIndexStanza {
    char* name;
    gtwStanzaIndexEntry* firstEntry;
    struct gtwStanzaIndexStanza* next;
} gtwStanzaIndexStanza;

typedef struct gtwStanzaIndex {
    gtwStanzaIndexStanza* firstStanza; /* reverse file order */
    gtwStanzaIndexStanza* curStanza;
    gtwStanzaIndexEntry* curEntry;
} gtwStanzaIndex;

typedef struct gtwStanzaFile {
    FILE* stzStream;
    char* stzPath;
    int32_t stzFlags;
    uint32_t stzStatus;
    int32_t stzStanzaOffset;
    int32_t stzLineOffset;
    char* stzValue;
    char* stzStanza;
    char* stzKey;
    gtwStanzaIndex* stzIndex;
} gtwStanzaFile;

gtwStanzaFile* gtwStzFileOpen(const char* fileName, int flags, uint32_t* status);
void gtwStzFileClose(gtwStanzaFile* h);
int gtwStzValidate(gtwStanzaFile* h);
void gtwStzMoveFirstStanza(gtwStanzaFile* h);
int gtwStzMoveNextStanza(gtwStanzaFile* h);
int gtwStzMoveStanza(gtwStanzaFile* h, const char* name);
int gtwStzMoveFirstEntry(gtwStanzaFile* h);
int gtwStzMoveNextEntry(gtwStanzaFile* h);
int gtwStzMoveEntryInStanza(gtwStanzaFile* h, const char* key);
int gtwStzIterateEntryInStanza(gtwStanzaFile* h, const char* key);
int gtwStzMoveEntry(gtwStanzaFile* h, const char* stanza, const char* key);
int gtwStzStanzaSize(gtwStanzaFile* h);
void gtwStzChangeValue(gtwStanzaFile* h, const char* value);
void gtwStzAddStanza(gtwStanzaFile* h, const char* name);
void gtwStzAddEntry(gtwStanzaFile* h, const char* key, const char* value);
void gtwStzInsertEntry(gtwStanzaFile* h, const char* key, const char* value);
int gtwStzDeleteCurrentEntry(gtwStanzaFile* h);
int gtwStzDeleteEntry(gtwStanzaFile* h, const char* stanza, const char* key);

/* Where the last scan or the index build of the handle met a malformed line: returns its
 * status (0 when none) and sets the 1-based line number and the line's text (owned by the
 * handle) when the pointers are not null. */
uint32_t gtwStzGetLineError(const gtwStanzaFile* h, int32_t* line, const char** text);

/* Replaces the bytes [start, end) of the file at path by text, through a new file made with
 * mkstemp in the same directory that is flushed, synced and renamed over the original; on
 * any failure the original is untouched. Returns 1 on success, 0 on failure (logged). */
int gtwStzRewriteFile(const char* path, long start, long end, const char* text);

#ifdef __cplusplus
}
#endif
