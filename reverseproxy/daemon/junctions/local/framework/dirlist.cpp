/*
 * Produces one-level views of a directory in two forms. An ObjectListing is a heap array of
 * heap-allocated names, filled either in one pass from the file system or name by name from full
 * paths, which are cut down to the component below a base; dirlist_free releases both kinds. The
 * HTML page takes its own path: it reads the directory's children directly, passes names through
 * the escaping helpers and hands the finished text to the response, without using an
 * ObjectListing.
 */
#include "reverseproxy/daemon/junctions/local/framework/dirlist.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/content_types.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/daemon/junctions/local/framework/local_junction.h"
#include "reverseproxy/datastreams/memory_streams.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

// Building a std::string from a null pointer is undefined, so settings and look-up results that
// may be null pass through here first.
const char* or_empty(const char* text) { return text != nullptr ? text : ""; }

// Escapes both quote characters too, so the result fits inside a quoted attribute as well as in
// text. Bytes of multi-byte UTF-8 characters pass through unchanged.
std::string html_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// A name as one path segment of a link: everything but unreserved characters percent-encoded.
std::string link_segment(const std::string& name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: 0xE9 gives indexes 14 and 9, hence "%E9", whereas a negative
    // char would index before kHex.
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    // A name beginning with "." stays relative; "./" keeps a name with ":" from reading as a
    // scheme (it is encoded anyway).
    return out;
}

}  // namespace

// Entries start zeroed, so a name not yet filled in is null and can be passed to free.
ObjectListingEntry* dirlist_alloc_entries(int32_t count) {
    if (count <= 0) {
        return nullptr;
    }
    return static_cast<ObjectListingEntry*>(
        xcalloc(static_cast<size_t>(count), sizeof(ObjectListingEntry)));
}

// Frees the contents but not the ObjectListing itself, and resets the fields so that a second call
// does nothing. The path and the names must be null or come from the malloc family.
void dirlist_free(ObjectListing* listing) {
    if (listing == nullptr) {
        return;
    }
    free(listing->path);
    listing->path = nullptr;
    for (int32_t i = 0; i < listing->count; ++i) {
        free(listing->entries[i].name);
    }
    free(listing->entries);
    listing->entries = nullptr;
    listing->count = 0;
}

// With base "/a/", "/a/b" adds "b" with the given type and "/a/b/c" adds "b" as a container. A
// base longer than one character must end in "/", or nothing is added; "/a/" itself leaves an
// empty rest and is skipped.
void dirlist_add_child(const char* base, ObjectListing* listing, const char* fullName,
                       uint32_t type) {
    if (base == nullptr || listing == nullptr || fullName == nullptr ||
        strcmp(fullName, "/") == 0) {
        return;
    }
    size_t baseLength = strlen(base);
    if (baseLength > 1 &&
        (strncmp(fullName, base, baseLength) != 0 || base[baseLength - 1] != '/')) {
        return;
    }
    // Matters for a one-character base, which skips the prefix test: an empty fullName would
    // otherwise be read past its terminator.
    if (strlen(fullName) < baseLength) {
        return;
    }
    std::string rest = fullName + baseLength;
    bool container = false;
    size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        rest.erase(slash);
        container = true;
    }
    if (rest.empty()) {
        return;
    }
    for (int32_t i = 0; i < listing->count; ++i) {
        ObjectListingEntry& entry = listing->entries[i];
        if (rest == entry.name) {
            // Names arrive one at a time and in any order, so "/a/b" may come before "/a/b/c"; the
            // later, deeper leaf turns the existing "b" into a container instead of adding a
            // duplicate.
            if (type == OBJLIST_LEAF && container) {
                entry.type = OBJLIST_CONTAINER;
            } else if (!container && type == OBJLIST_JUNCTION && entry.type == OBJLIST_LEAF) {
                // A junction point over a leaf; a container stays one.
                entry.type = OBJLIST_JUNCTION;
            }
            return;
        }
    }
    // The array grows by one for each new name. The copy carries the name pointers over, so only
    // the old array is freed, not the strings, and pointers to entries from before the call become
    // invalid.
    auto* grown = static_cast<ObjectListingEntry*>(
        xcalloc(static_cast<size_t>(listing->count) + 1, sizeof(ObjectListingEntry)));
    if (listing->count > 0) {
        memcpy(grown, listing->entries, sizeof(ObjectListingEntry) * static_cast<size_t>(listing->count));
    }
    free(listing->entries);
    listing->entries = grown;
    listing->entries[listing->count].name = xstrdup(rest.c_str());
    listing->entries[listing->count].type = container ? OBJLIST_CONTAINER : type;
    ++listing->count;
}

// On an error return the listing is untouched. On success the entries pointer is overwritten
// without being freed, so the caller passes an empty or already freed listing; its path is not set
// here.
uint32_t local_list_objects(const char* directory, ObjectListing* listing) {
    FileContext dir(directory);
    if (dir.fileSystemError()) {
        return LOCAL_S_FORBIDDEN;
    }
    if (!dir.exists()) {
        return JCT_S_OBJECT_MISSING;
    }
    if (!dir.isDirectory()) {
        return LOCAL_S_NOT_DIRECTORY;
    }
    VRWList<ZUTF8String> names;
    uint32_t status = dir.listChildren(names);
    if (status != 0) {
        return status;
    }
    listing->count = 0;
    // One spare element keeps the array non-null for an empty directory, since
    // dirlist_alloc_entries returns null for a count of 0.
    listing->entries = dirlist_alloc_entries(static_cast<int32_t>(names.count()) + 1);
    for (auto* n = names.head(); n != nullptr; n = n->next) {
        FileContext child(dir, n->item->getChars());
        ObjectListingEntry& entry = listing->entries[listing->count++];
        entry.name = xstrdup(n->item->getChars());
        // A child that has vanished since the names were read is still listed, as a leaf.
        entry.type = child.exists() && child.isDirectory() ? OBJLIST_CONTAINER : OBJLIST_LEAF;
    }
    return 0;
}

// The page is built in full even without a body, so that content-length matches what a request
// with a body would get. If the names cannot be read, the response is left unchanged.
uint32_t writeDirectoryPage(const FileContext& file, HTTPRequest* request,
                            HTTPResponse* response, bool withBody) {
    VRWList<ZUTF8String> names;
    uint32_t status = file.listChildren(names);
    if (status != 0) {
        return status;
    }
    const std::string path = html_escape(request->getUrl().getPath().c_str());
    std::string page;
    page += "<HTML><HEAD><TITLE>Index of " + path + "</TITLE></HEAD>\r\n<BODY><H2>Index of directory " +
            path +
            "</H2>\r\n<TABLE CELLPADDING=5><TR>    <TD COLSPAN=2><B>File</B></TD>    "
            "<TD><B>Size</B></TD>    <TD><B>Type</B></TD></TR>\r\n";
    page += "<TR><TD><A HREF=\"..\"><IMG BORDER=0 SRC=\"" +
            html_escape(or_empty(vx_cfg.icons_backicon)) +
            "\"></A></TD><TD><A HREF=\"..\">Up one level</A></TD><TD>-</TD><TD>Directory</TD></TR>\r\n";
    for (auto* n = names.head(); n != nullptr; n = n->next) {
        const char* name = n->item->getChars();
        FileContext child(file, name);
        // A name whose file has gone since the directory was read gets no row.
        if (!child.exists()) {
            continue;
        }
        const bool directory = child.isDirectory();
        // Only the name is percent-encoded, so "./" and the closing "/" keep their meaning:
        // directory "a b" becomes "./a%20b/". That final slash makes relative links on the
        // subdirectory's own page resolve below it.
        const std::string link = html_escape("./" + link_segment(name) + (directory ? "/" : ""));
        const std::string icon =
            html_escape(directory ? or_empty(vx_cfg.icons_diricon) : or_empty(config_get_index_icon(name)));
        page += "<TR><TD><A HREF=\"" + link + "\"><IMG BORDER=0 SRC=\"" + icon +
                "\"></A></TD><TD><A HREF=\"" + link + "\">" + html_escape(name) + "</A></TD>";
        if (directory) {
            page += "<TD>-</TD><TD>Directory</TD></TR>\r\n";
            continue;
        }
        uint64_t size = child.getLength();
        // Up to 1024 the size is in bytes; above that it is in whole KB, rounded down: 1024 shows
        // "1024", 2047 shows "1KB" and 2048 shows "2KB".
        std::string sizeText = size <= 1024 ? std::to_string(size) : std::to_string(size / 1024) + "KB";
        const char* type = nullptr;
        const char* encoding = nullptr;
        config_get_file_content_type(name, &type, &encoding);
        page += "<TD>" + sizeText + "</TD><TD>" + html_escape(or_empty(type)) + "</TD></TR>\r\n";
    }
    page += "</TABLE></BODY></HTML>";
    response->setStatusCode(200);
    response->setStatusMsg("OK");
    response->getHeaders().put("content-type", "text/html");
    response->getHeaders().put("content-length", static_cast<uint32_t>(page.size()));
    if (withBody) {
        // The page string dies when this function returns but the response still needs the bytes,
        // so the body stream gets its own heap copy.
        char* copy = static_cast<char*>(xmalloc(page.size() + 1));
        memcpy(copy, page.data(), page.size());
        response->setMessageBody(new BufferInStream(copy, page.size(), true), 1);
    } else {
        response->clearMessageBody();
    }
    return 0;
}
