// Media types compared as HTTP compares them: the type/subtype of a Content-Type value (up to
// its first ";" or blank, leading blanks skipped) equal to a given type without regard to case.
// "Text/HTML; charset=UTF-8" is HTML; "text/htmlx" is not.
#pragma once

#include <cstddef>
#include <cstring>

inline bool gtw_media_type_is(const char* value, size_t length, const char* type) {
    size_t i = 0;
    while (i < length && (value[i] == ' ' || value[i] == '\t'))
        ++i;
    size_t end = i;
    while (end < length && value[end] != ';' && value[end] != ' ' && value[end] != '\t')
        ++end;
    const size_t n = std::strlen(type);
    if (end - i != n)
        return false;
    for (size_t k = 0; k < n; ++k) {
        unsigned char a = static_cast<unsigned char>(value[i + k]);
        unsigned char b = static_cast<unsigned char>(type[k]);
        if (a >= 'A' && a <= 'Z')
            a = static_cast<unsigned char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = static_cast<unsigned char>(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}
