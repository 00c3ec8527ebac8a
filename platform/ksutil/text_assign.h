// Setting a string to a text the caller holds, for strings reset on every request: a text
// that lies outside the string's own characters is appended to the emptied string (a plain
// copy, keeping its storage); one inside them goes through the assignment, which allows for
// the overlap. String: std::string or a type with the same c_str, length, clear, append and
// assign.
#pragma once

#include <cstddef>
#include <functional>

namespace ksutil {

template <class String>
inline void assign_text(String& s, const char* text, size_t length) {
    const char* own = s.c_str();
    const std::less<const char*> before;
    if (!before(own, text + length) || before(own + s.length(), text)) {
        s.clear();
        s.append(text, length);
    } else {
        s.assign(text, length);
    }
}

}  // namespace ksutil
