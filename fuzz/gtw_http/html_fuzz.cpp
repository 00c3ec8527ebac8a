// HTML documents through the tag scanner (every item and attribute), and escaping round trips.
#include <cstddef>
#include <cstdint>

#include "webplugin/core/html/html.h"
#include "webplugin/core/html/html_parser.h"

namespace {

const GTWHTMLParser::TagListEntry kTags[] = {
    {"form", 4, 1}, {"input", 5, 2}, {"meta", 4, 3}, {"/form", 5, 4}, {nullptr, 0, -4}};
const GTWHTMLParser::TagListEntry kAttrs[] = {
    {"name", 4, 1}, {"value", 5, 2}, {"content", 7, 3}, {"action", 6, 4}, {nullptr, 0, -4}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int32_t length = static_cast<int32_t>(size > 100000 ? 100000 : size);
    GTWHTMLParser parser{GTWBuffer(data, length)};
    for (int items = 0; !parser.end(); ++items) {
        if (items > length + 1) {
            __builtin_trap();  // every item moves the scanner on
        }
        GTWNCPStringRef item;
        int kind = parser.tag(kTags, item);
        if (kind >= 0 || kind == -4 || kind == -3) {
            for (int n = 0; !parser.tagEnd(); ++n) {
                if (n > length + 1) {
                    __builtin_trap();
                }
                GTWStringRef name;
                GTWNCPStringRef value;
                parser.attribute(kAttrs, name, value);
                GTWHTMLParser::compare(value, "utf-8");
            }
        }
        parser.commit();
    }
    GTWStringRefT<char> text(nullptr, &gtw_strcmp, &gtw_string_hasher);
    text.set(reinterpret_cast<const char*>(data), length);
    GTWString escaped;
    GTWString back;
    if (GTWHTML::escape(text, &escaped, false) == 0 && !GTWHTML::tainted(GTWStringRef(escaped)) &&
        GTWHTML::unescape(GTWStringRef(escaped), &back) == 0) {
        GTWString strict;
        GTWHTML::escape(text, &strict, true);
    } else if (GTWHTML::tainted(GTWStringRef(escaped))) {
        __builtin_trap();  // escaped text never holds markup characters
    }
    return 0;
}
