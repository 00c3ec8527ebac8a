// vrdsess-core's stanza-file editor: the plug-in core's editor (webplugin/core/file/stanza.h)
// under this library's names and statuses (0x38C520A2-AF), with the offset of the current
// stanza's header line, adding a stanza after a comment line and deleting a whole stanza.
// Edits rewrite the file through a new file in its own directory that replaces it whole.
// A handle is used by one thread at a time.
#pragma once

#include <stdint.h>

struct gtwStanzaFile;

extern "C" {

#define VRS_STZ_READ_ONLY 1
#define VRS_STZ_UPDATE 2
#define VRS_STZ_INDEX 8

#define VRS_STZ_S_OPEN_FAILED_FILE 0x38C520A2u
#define VRS_STZ_S_NO_BRACKET 0x38C520A4u
#define VRS_STZ_S_NO_SEPARATOR 0x38C520A6u
#define VRS_STZ_S_BAD_ARG 0x38C520A7u
#define VRS_STZ_S_OPEN_FAILED 0x38C520A8u
#define VRS_STZ_S_NOT_OPEN 0x38C520AAu
#define VRS_STZ_S_FORMAT 0x38C520ABu
#define VRS_STZ_S_INTERNAL 0x38C520ACu
#define VRS_STZ_S_UPDATE_FAILED 0x38C520ADu
#define VRS_STZ_S_READ_ONLY 0x38C520AEu
#define VRS_STZ_S_READ_FAILED 0x38C520AFu

typedef struct vrsStzFile {
    gtwStanzaFile* stzFile;  // the plug-in editor's handle: file, name, flags, positions, texts
    uint32_t stzStatus;      // status of the last operation
    long stzHeaderOffset;    // where the current stanza's header line begins (else the end)
} vrsStzFile;

vrsStzFile* vrsStzFileOpen(const char* path, int flags, uint32_t* status);
void vrsStzFileClose(vrsStzFile* h);
void vrsStzMoveFirstStanza(vrsStzFile* h);
int vrsStzMoveNextStanza(vrsStzFile* h);
int vrsStzMoveStanza(vrsStzFile* h, const char* name);
int vrsStzMoveNextEntry(vrsStzFile* h);
void vrsStzAddStanza(vrsStzFile* h, const char* name);
// Appends "comment\n" (the caller gives the comment marker; a comment of more than one line is
// refused) and "[name]\n" unless the stanza exists; the outcome is the handle's status.
void vrsStzAddStanzaWithComment(vrsStzFile* h, const char* name, const char* comment);
// 1 when the stanza's header, entries and the lines up to the next header were removed; 0 when
// refused, when there is no such stanza (0x38C52099) or when the file could not be rewritten
// (0x38C520AD).
int vrsStzDeleteStanza(vrsStzFile* h, const char* name);

// The current stanza, entry name and entry value (null when none), owned by the handle.
const char* vrsStzStanza(const vrsStzFile* h);
const char* vrsStzKey(const vrsStzFile* h);
const char* vrsStzValue(const vrsStzFile* h);
const char* vrsStzPath(const vrsStzFile* h);

}  // extern "C"
