// GTWHTML: escaping text for HTML pages and turning the basic entities back into characters.
// Both operations append to the caller's string. Plain mode (redirect targets) escapes the
// markup characters, the apostrophe and control bytes; strict mode (macro values) also escapes
// ':' and '\'.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/string.h"

class GTWHTML {
  public:
    // True when the text holds '<', '>' or '"'.
    static bool tainted(const GTWStringRefT<char>& text);
    static int escape(const GTWStringRefT<char>& text, GTWStringT<char>* out, bool strict);
    // Turns "&amp;", "&gt;", "&lt;" and "&quot;" back into characters, in one pass.
    static int unescape(const GTWStringRefT<char>& text, GTWStringT<char>* out);
};
