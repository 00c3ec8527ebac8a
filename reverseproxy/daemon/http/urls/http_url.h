// The URL of one HTTP request. Every request holds one; the request-line parser fills it with
// set, authentication and authorization read its decoded path, query and query arguments,
// junctions prefix the junction point or replace the request-line text, filters clear and set
// it again, and the request writer sends the raw request URI to back ends. Each part is kept
// raw (canonical but still escaped) and decoded (UTF-8); the object owns all its strings and
// belongs to the one worker thread that handles its request (no locking).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ksz/ksz.h"

class HTTPUrl {
  public:
    HTTPUrl();
    HTTPUrl(const HTTPUrl& other);
    HTTPUrl& operator=(const HTTPUrl& other);
    ~HTTPUrl();

    // Empties the seven strings and clears the four flags; the strings keep their storage.
    void clear();
    // Takes the request target, canonicalises and decodes it. 0, or 0x38cf0424 for a target
    // that is refused (then only the target and the cleared flags are defined). A reused
    // object makes no heap allocation once its strings have grown to the sizes in use.
    uint32_t set(const char* text);
    uint32_t set(const char* text, size_t length);
    // Keeps a target the request-line parser refused before decoding it (a control byte or a
    // blank in it): the target as received, with the flags cleared as a refused set leaves
    // them.
    void setRefused(const char* text, size_t length);
    // Replaces the query (null: no query) and rebuilds both request-URI forms; 0 or 0x38cf0424.
    uint32_t setQuery(const char* text);
    // Removes every argument of each of the names (null or empty: none) from the query.
    uint32_t removeQueryArgs(const char* name1, const char* name2, const char* name3);
    // The still-escaped value of the first argument with exactly that name; false (and an
    // empty value) when there is no query or no such argument.
    bool getQueryArg(const char* name, ZUTF8String& value) const;
    // Replaces the text written in the request line to a back end; nothing is parsed again.
    void setRequestURI(const char* text);
    // A copy of other with text as the request-line text: the copy followed by
    // setRequestURI, without taking other's request-line text first.
    void copyFrom(const HTTPUrl& other, const char* text);
    // Puts the prefixes in front of the target and, after a successful set, of both path
    // and request-URI forms; the query forms are untouched.
    void prependPath(const char* rawPrefix, const char* decodedPrefix);
    // The length in bytes of the target as given.
    size_t getSize() const { return uri.length(); }

    // Plain reads; test the flag before reading a text whose meaning depends on it.
    const ZUTF8String& getURI() const { return uri; }
    const ZUTF8String& getRawRequestURI() const { return rawRequestURI; }
    const ZUTF8String& getRequestURI() const { return requestURI; }
    const ZUTF8String& getRawPath() const { return rawPath; }
    const ZUTF8String& getPath() const { return path; }
    const ZUTF8String& getRawQuery() const { return rawQuery; }
    const ZUTF8String& getQuery() const { return query; }
    bool getHasQuery() const { return hasQuery != 0; }
    bool getHasDecodedQuery() const { return hasDecodedQuery != 0; }
    bool getHasURI() const { return hasURI != 0; }
    bool getIsParsed() const { return isParsed != 0; }

  private:
    void rebuildRequestURIs();

    ZUTF8String uri;            // the target as received (plus any prepended prefix)
    ZUTF8String rawRequestURI;  // raw canonical path [+ "?" + raw query]
    ZUTF8String requestURI;     // decoded path [+ "?" + decoded query]
    ZUTF8String rawPath;        // canonical path, still escaped
    ZUTF8String path;           // decoded canonical path
    ZUTF8String rawQuery;       // the text after the first '?', unchanged
    ZUTF8String query;          // the decoded query
    uint8_t hasQuery;           // the target had a '?'
    uint8_t hasDecodedQuery;    // query is meaningful
    uint8_t hasURI;             // uri was set
    uint8_t isParsed;           // the last set succeeded
};
