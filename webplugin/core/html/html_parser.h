// GTWHTMLParser: walks an HTML document forward one item at a time (a run of text, a tag, a
// comment or a whole script block), tells the caller which of its tags it met and reads the
// current tag's attributes by name. It finds tags by their punctuation, builds no tree and
// copies nothing: items, names and values refer into the caller's document.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/buffer.h"
#include "webplugin/core/buffers/string.h"

class GTWHTMLParser {
  public:
    struct TagListEntry {
        const char* name;  // tag name without '<' ("/b" for an end tag) or attribute name
        int length;
        int id;
    };
    static constexpr int TEXT = -1;
    static constexpr int COMMENT = -2;
    static constexpr int SCRIPT = -3;
    static constexpr int UNKNOWN = -4;

    // Searched before the caller's list: "script" and "!--".
    static const TagListEntry m_specialTags[3];

    explicit GTWHTMLParser(const GTWBuffer& document);

    // The next item (not consumed until commit): its kind or the id of a listed tag.
    int tag(const TagListEntry* list, GTWNCPStringRef& item);
    // The next attribute of the current tag: its id in the list, or UNKNOWN.
    int attribute(const TagListEntry* list, GTWStringRef& name, GTWNCPStringRef& value);
    bool tagEnd() const;
    void commit();
    bool end() const;

    // Case-insensitive comparison over the value's length, quotes around the value ignored.
    static bool compare(const GTWNCPStringRef& value, const char* text);
    static bool compare(const GTWNCPStringRef& value, const char* text, int length);

  private:
    static bool isWhite(unsigned char b);
    static int lookup(const TagListEntry* list, const char* name, int32_t length);

    GTWBufferCursor m_cursor;
    const unsigned char* m_itemStart;
    int32_t m_itemLength;
    int32_t m_attrIndex;
};
