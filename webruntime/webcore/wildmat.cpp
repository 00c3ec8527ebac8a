/*
 * Matches a whole text against a wildcard pattern by stepping through both together and recursing
 * at each star. One template serves bytes and 16-bit units; the exported functions choose the unit
 * type and reduce the three-way result to 1 or 0. Text and pattern must both end in a zero unit.
 */
#include "webruntime/webcore/wildmat.h"

namespace {

// kAbort means the text ran out before the pattern did. Starting further along the text cannot
// help then, so enclosing star loops stop as well.
enum Result { kNoMatch = 0, kMatch = 1, kAbort = -1 };

// Unit is the character type used for range comparisons (signed bytes for wildmat,
// unsigned 16-bit units for wildmat_u).
template <typename Unit>
Result do_match(const Unit* text, const Unit* p) {
    for (; *p != 0; ++text, ++p) {
        // A star is let through because it can match nothing, as with an empty text and "*".
        if (*text == 0 && *p != '*') {
            return kAbort;
        }
        switch (*p) {
            case '\\':
                // A trailing backslash stands for itself.
                if (p[1] != 0) {
                    ++p;
                }
                if (*text != *p) {
                    return kNoMatch;
                }
                continue;
            case '?':
                continue;
            case '*': {
                while (*++p == '*') {
                }
                if (*p == 0) {
                    return kMatch;
                }
                // Tries the rest of the pattern at each remaining position. For "abcd" and "a*c",
                // the 'c' fits but 'd' is left over, which is kNoMatch; 'd' fails too, and the
                // loop ends in kAbort.
                for (; *text != 0; ++text) {
                    Result r = do_match(text, p);
                    if (r != kNoMatch) {
                        return r;
                    }
                }
                return kAbort;
            }
            case '[': {
                bool reverse = p[1] == '^';
                if (reverse) {
                    ++p;
                }
                bool matched = false;
                // A ']' or '-' in first place, also after '^', is an ordinary member, so "[]]"
                // matches "]".
                if (p[1] == ']' || p[1] == '-') {
                    if (*++p == *text) {
                        matched = true;
                    }
                }
                // last holds the preceding member, the lower end if a '-' follows. In "[a-c]" it
                // is 'a' when the '-' is reached, and the text must lie between 'a' and 'c'. A '-'
                // just before the ']' is taken literally.
                for (Unit last = *p; p[1] != 0 && p[1] != ']'; last = *p) {
                    ++p;
                    if (*p == '-' && p[1] != ']' && p[1] != 0) {
                        ++p;
                        if (*text <= *p && *text >= last) {
                            matched = true;
                        }
                    } else if (*text == *p) {
                        matched = true;
                    }
                }
                // Rejects both a plain set without a hit and a negated set with one.
                if (matched == reverse) {
                    return kNoMatch;
                }
                if (p[1] == 0) {
                    // An unclosed set runs to the end of the pattern, which ends there.
                    return text[1] == 0 ? kMatch : kNoMatch;
                }
                ++p;  // onto the closing ']'
                continue;
            }
            default:
                if (*text != *p) {
                    return kNoMatch;
                }
                continue;
        }
    }
    return *text == 0 ? kMatch : kNoMatch;
}

template <typename Unit>
int match(const Unit* text, const Unit* pattern) {
    if (pattern[0] == '*' && pattern[1] == 0) {
        return 1;
    }
    return do_match(text, pattern) == kMatch ? 1 : 0;
}

}  // namespace

extern "C" int wildmat(const char* text, const char* pattern) {
    // Signed char is spelled out so that range order does not depend on whether the platform's
    // plain char is signed.
    return match(reinterpret_cast<const signed char*>(text),
                 reinterpret_cast<const signed char*>(pattern));
}

extern "C" int wildmat_u(const uint16_t* text, const uint16_t* pattern) {
    return match(text, pattern);
}

extern "C" int wildmat_w(const uint16_t* text, const uint16_t* pattern) {
    return match(text, pattern);
}
