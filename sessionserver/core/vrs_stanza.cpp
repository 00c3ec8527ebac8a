/*
 * Wraps the plug-in's stanza file editor, adding a translated status and the file offset of the
 * current stanza's header. Stanza moves go to the editor, and sync() then copies its state into
 * the handle. Edits check refused() first; where they rewrite the file by path, they reopen the
 * stream afterwards, since the old one still belongs to the replaced file. Deleting cuts from one
 * header offset to the next and so depends on sync() having run after each stanza move.
 */
#include "sessionserver/core/vrs_stanza.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "sessionserver/core/vrs_util.h"
#include "webplugin/core/file/stanza.h"

namespace {

// Different editor codes can give one result, as the two argument errors do, so the editor's code
// cannot be told from it. A code without a case of its own becomes VRS_STZ_S_INTERNAL.
uint32_t map_status(uint32_t s) {
    switch (s) {
        case 0:
            return 0;
        case GTW_STZ_S_OPEN_FAILED:
            return VRS_STZ_S_OPEN_FAILED;
        case GTW_STZ_S_NOT_OPEN:
            return VRS_STZ_S_NOT_OPEN;
        case GTW_STZ_S_NULL_ARG:
        case GTW_STZ_S_BAD_ARG:
            return VRS_STZ_S_BAD_ARG;
        case GTW_STZ_S_READ_FAILED:
            return VRS_STZ_S_READ_FAILED;
        case GTW_STZ_S_UPDATE_FAILED:
            return VRS_STZ_S_UPDATE_FAILED;
        case GTW_STZ_S_NO_SEPARATOR:
            return VRS_STZ_S_NO_SEPARATOR;
        case GTW_STZ_S_NO_BRACKET:
            return VRS_STZ_S_NO_BRACKET;
        case GTW_STZ_S_READ_ONLY:
            return VRS_STZ_S_READ_ONLY;
        case GTW_STZ_S_NO_PERMISSION:
            return 0x38C5209Au;
        case GTW_STZ_S_NO_MEMORY:
            return VRS_S_NO_MEMORY;
        case GTW_STZ_S_NOT_PRESENT:
            return VRS_S_NOT_AVAILABLE;
        case GTW_STZ_S_WC_TO_MB:
            return 0x38C520A5u;
        case GTW_STZ_S_MB_TO_WC:
            return 0x38C520A3u;
        default:
            return VRS_STZ_S_INTERNAL;
    }
}

// Puts the position back, because the editor goes on using this same stream.
long end_of_file(FILE* f) {
    long saved = ftell(f);
    fseek(f, 0, SEEK_END);
    long end = ftell(f);
    fseek(f, saved, SEEK_SET);
    return end;
}

// The start of the line in front of offset "behind" (the line that ends there).
long line_start_before(FILE* f, long behind) {
    long saved = ftell(f);
    long pos = behind;
    // A line feed just in front of `behind` ends the line sought and is stepped over first; the
    // loop then stops behind the previous one. In "[a]\nx = 1\n[b]\n" an offset of 14 goes to 13
    // and then back to 10, where "[b]" starts.
    if (pos > 0) {
        fseek(f, pos - 1, SEEK_SET);
        if (fgetc(f) == '\n')
            --pos;
    }
    while (pos > 0) {
        fseek(f, pos - 1, SEEK_SET);
        if (fgetc(f) == '\n')
            break;
        --pos;
    }
    fseek(f, saved, SEEK_SET);
    return pos;
}

// Takes over the plug-in editor's status and the current stanza's header offset.
void sync(vrsStzFile* h) {
    gtwStanzaFile* g = h->stzFile;
    h->stzStatus = map_status(g->stzStatus);
    // -1 stands for no open stream. Without a current stanza the offset is the end of the file,
    // which lets a delete treat the last stanza like the others.
    if (g->stzStream == nullptr)
        h->stzHeaderOffset = -1;
    else if (g->stzStanza == nullptr)
        h->stzHeaderOffset = end_of_file(g->stzStream);
    else
        h->stzHeaderOffset = line_start_before(g->stzStream, g->stzStanzaOffset);
}

// The refusals of both edits: no open file, or not opened for update. The plug-in editor's own
// check puts the handle in its error state.
bool refused(vrsStzFile* h) {
    gtwStanzaFile* g = h->stzFile;
    if (g->stzStream != nullptr && (g->stzFlags & GTW_STZ_UPDATE) &&
        !(g->stzFlags & GTW_STZ_READ_ONLY))
        return false;
    gtwStzAddStanza(g, nullptr);
    sync(h);
    return true;
}

// Reopens the stream on the file that a rewrite put in place of the old one.
bool reopen(vrsStzFile* h) {
    gtwStanzaFile* g = h->stzFile;
    // freopen() closes the old stream even when it fails; the null then kept in the handle makes
    // later edits refuse.
    g->stzStream = freopen(g->stzPath, "r+be", g->stzStream);
    return g->stzStream != nullptr;
}

// A line break inside a name or comment would put further lines into the file, to be read as
// entries or headers of their own.
bool one_line(const char* text) {
    return strpbrk(text, "\r\n") == nullptr;
}

}  // namespace

extern "C" {

vrsStzFile* vrsStzFileOpen(const char* path, int flags, uint32_t* status) {
    uint32_t dummy;
    if (status == nullptr)
        status = &dummy;
    auto* h = new (std::nothrow) vrsStzFile{nullptr, 0, 0};
    if (h == nullptr) {
        *status = VRS_S_NO_MEMORY;
        return nullptr;
    }
    uint32_t st = 0;
    // Cleared so that the number logged below comes from this open.
    errno = 0;
    h->stzFile = gtwStzFileOpen(path, flags, &st);
    if (h->stzFile == nullptr) {
        // Saved first, as the delete may change errno.
        int err = errno;
        delete h;
        if (st == GTW_STZ_S_OPEN_FAILED || st == GTW_STZ_S_NO_PERMISSION) {
            VRS_LOG_CORE_ERROR("%s%d", VRS_STZ_S_OPEN_FAILED_FILE, path, err);
            *status = VRS_STZ_S_OPEN_FAILED;
        } else {
            *status = map_status(st);
        }
        return nullptr;
    }
    sync(h);
    *status = 0;
    return h;
}

void vrsStzFileClose(vrsStzFile* h) {
    if (h == nullptr)
        return;
    gtwStzFileClose(h->stzFile);
    delete h;
}

void vrsStzMoveFirstStanza(vrsStzFile* h) {
    gtwStzMoveFirstStanza(h->stzFile);
    sync(h);
}

int vrsStzMoveNextStanza(vrsStzFile* h) {
    int r = gtwStzMoveNextStanza(h->stzFile);
    sync(h);
    return r;
}

int vrsStzMoveStanza(vrsStzFile* h, const char* name) {
    if (name == nullptr) {
        // Rejected without a move, so the position and header offset stay as they were.
        h->stzStatus = VRS_STZ_S_BAD_ARG;
        return 0;
    }
    int r = gtwStzMoveStanza(h->stzFile, name);
    sync(h);
    return r;
}

int vrsStzMoveNextEntry(vrsStzFile* h) {
    int r = gtwStzMoveNextEntry(h->stzFile);
    // A move between entries takes over the status alone; the header offset stays as the last
    // stanza move left it, without the seeks of sync().
    h->stzStatus = map_status(h->stzFile->stzStatus);
    return r;
}

void vrsStzAddStanza(vrsStzFile* h, const char* name) {
    vrsStzAddStanzaWithComment(h, name, nullptr);
}

void vrsStzAddStanzaWithComment(vrsStzFile* h, const char* name, const char* comment) {
    if (h == nullptr || refused(h))
        return;
    h->stzStatus = 0;
    gtwStanzaFile* g = h->stzFile;
    if (name == nullptr || !one_line(name) || (comment != nullptr && !one_line(comment))) {
        h->stzStatus = VRS_STZ_S_BAD_ARG;
        return;
    }
    // An existing stanza of that name becomes current and nothing is written, the comment
    // included.
    if (gtwStzMoveStanza(g, name) || g->stzStatus != 0) {
        sync(h);
        return;
    }
    if (comment != nullptr) {
        // Buffered output has to reach the file first, because the rewrite works on the path and
        // not on this stream.
        fflush(g->stzStream);
        long end = end_of_file(g->stzStream);
        bool newlineFirst = false;
        if (end > 0) {
            // After a last line without a line feed the comment starts a line of its own.
            fseek(g->stzStream, end - 1, SEEK_SET);
            newlineFirst = fgetc(g->stzStream) != '\n';
        }
        // For the 9 bytes "[a]\nx = 1" the last one is no line feed, so the comment "# b" becomes
        // "\n# b\n". The 2 extra bytes reserved are for those line feeds. The comment goes in as
        // passed, with no mark added.
        std::string text;
        text.reserve(strlen(comment) + 2);
        if (newlineFirst)
            text.push_back('\n');
        text.append(comment);
        text.push_back('\n');
        // Equal start and end offsets insert the text without removing anything.
        if (!gtwStzRewriteFile(g->stzPath, end, end, text.c_str())) {
            h->stzStatus = VRS_STZ_S_UPDATE_FAILED;
            return;
        }
        if (!reopen(h)) {
            h->stzStatus = VRS_STZ_S_NOT_OPEN;
            return;
        }
    }
    gtwStzAddStanza(g, name);
    sync(h);
}

int vrsStzDeleteStanza(vrsStzFile* h, const char* name) {
    if (h == nullptr || refused(h))
        return 0;
    h->stzStatus = 0;
    if (name == nullptr) {
        h->stzStatus = VRS_STZ_S_BAD_ARG;
        return 0;
    }
    gtwStanzaFile* g = h->stzFile;
    // Starts the search from the top, whichever stanza is current.
    gtwStzMoveFirstStanza(g);
    int found = gtwStzMoveStanza(g, name);
    sync(h);
    if (h->stzStatus != 0)
        return 0;
    if (!found) {
        h->stzStatus = VRS_S_NOT_AVAILABLE;
        return 0;
    }
    // In "[a]\nx = 1\n[b]\ny = 2\n" deleting a cuts offsets 0 to 10, and deleting b cuts 10 to 20,
    // the end of the file. Everything between the two headers goes, blank lines included.
    long start = h->stzHeaderOffset;
    gtwStzMoveNextStanza(g);
    sync(h);
    if (h->stzStatus != 0)
        return 0;
    long end = h->stzHeaderOffset;
    // Copied, because the editor's own name changes with the moves below.
    std::string next = g->stzStanza ? g->stzStanza : "";
    bool hasNext = g->stzStanza != nullptr;
    fflush(g->stzStream);
    if (!gtwStzRewriteFile(g->stzPath, start, end, "")) {
        h->stzStatus = VRS_STZ_S_UPDATE_FAILED;
        return 0;
    }
    if (!reopen(h)) {
        // The stanza is already gone from the file, so the result is 1 despite the error status.
        h->stzStatus = VRS_STZ_S_NOT_OPEN;
        return 1;
    }
    // The stanza that followed the deleted one becomes current, in the file as it is now.
    gtwStzMoveFirstStanza(g);
    if (hasNext) {
        gtwStzMoveStanza(g, next.c_str());
    } else {
        // Nothing followed the deleted stanza: walking past the last one leaves no stanza current,
        // and sync() then sets the offset to the end of the file.
        while (g->stzStatus == 0 && g->stzStanza != nullptr && gtwStzMoveNextStanza(g)) {
        }
    }
    sync(h);
    return 1;
}

// The accessors from here on pass out the editor's own pointers without a copy and need a handle
// that is not null.
const char* vrsStzStanza(const vrsStzFile* h) {
    return h->stzFile->stzStanza;
}
const char* vrsStzKey(const vrsStzFile* h) {
    return h->stzFile->stzKey;
}
const char* vrsStzValue(const vrsStzFile* h) {
    return h->stzFile->stzValue;
}
const char* vrsStzPath(const vrsStzFile* h) {
    return h->stzFile->stzPath;
}

}  // extern "C"
