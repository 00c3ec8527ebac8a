// Token iterator: walks a delimited list inside a string and hands out each element as a
// reference into the string. A writing iterator terminates each element in place; a
// read-only one leaves the text untouched.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "webplugin/core/buffers/string.h"
#include "serviceability/base/gtw_assert.h"

template <class C>
class GTWStringIterT;

// Steps the iterator: fills element (which may be null) with the next element and moves the
// position, write position and remaining count. False when there is no further element.
template <class C>
bool gtw_next_token(const GTWStringIterT<C>& iter, GTWStringRefT<C>* element, const C*& position,
                    C*& writePosition, int32_t& remaining, bool readOnly);

template <class C>
class GTWStringIterT {
  public:
    GTWStringIterT(GTWStringT<C>& string, C delimiter, bool readOnly = false, bool noQuotes = false)
        : m_delimiter(delimiter),
          m_readOnly(readOnly),
          m_noQuotes(noQuotes),
          m_count(-1),
          m_text(string.getData()),
          m_length(string.getLen()),
          m_textTerminated(true),
          m_position(string.getData()),
          m_writePosition(readOnly ? nullptr : string.getData()),
          m_remaining(string.getLen()) {
        if (!(static_cast<uint32_t>(delimiter) < 0x40)) {
            gtw_assert_fail(__FILE__, __LINE__, "delimiter < 0x40");
        }
    }

    // The next element; false after the last.
    bool next(GTWStringRefT<C>& element) {
        return gtw_next_token(*this, &element, m_position, m_writePosition, m_remaining,
                              m_readOnly);
    }

    // Number of elements of the whole text, computed once.
    int32_t count() {
        if (m_count < 0) {
            const C* position = m_text;
            C* write = nullptr;
            int32_t remaining = m_length;
            int32_t n = 0;
            while (gtw_next_token(*this, static_cast<GTWStringRefT<C>*>(nullptr), position, write,
                                  remaining, true)) {
                ++n;
            }
            m_count = n;
        }
        return m_count;
    }

    C delimiter() const { return m_delimiter; }
    bool noQuotes() const { return m_noQuotes; }
    bool readOnly() const { return m_readOnly; }
    const C* text() const { return m_text; }
    int32_t length() const { return m_length; }
    bool textTerminated() const { return m_textTerminated; }

  private:
    C m_delimiter;
    bool m_readOnly;
    bool m_noQuotes;
    int32_t m_count;
    C* m_text;
    int32_t m_length;
    bool m_textTerminated;
    const C* m_position;
    C* m_writePosition;
    int32_t m_remaining;
};

using GTWStringIter = GTWStringIterT<char>;

template <class C>
bool gtw_next_token(const GTWStringIterT<C>& iter, GTWStringRefT<C>* element, const C*& position,
                    C*& writePosition, int32_t& remaining, bool readOnly) {
    if (remaining < 0) {
        return false;
    }
    int32_t blanks = 0;
    while (remaining > 0 && *position == static_cast<C>(' ')) {
        ++position;
        if (!readOnly) {
            ++writePosition;
        }
        --remaining;
        ++blanks;
    }
    if (blanks == iter.length()) {
        return false;
    }
    C stop = iter.delimiter();
    bool quoted = false;
    if (!iter.noQuotes() && remaining >= 1 &&
        (*position == static_cast<C>('\'') || *position == static_cast<C>('"'))) {
        stop = *position;
        quoted = true;
        ++position;
        if (!readOnly) {
            ++writePosition;
        }
        --remaining;
    }
    int32_t n = 0;
    while (n < remaining && position[n] != stop && position[n] != 0) {
        ++n;
    }
    bool early = n < remaining;
    if (early && !readOnly) {
        writePosition[n] = 0;
    }
    if (element != nullptr) {
        element->set(position, n, early ? !readOnly : iter.textTerminated());
    }
    if (quoted && early) {
        ++n;
        while (n < remaining && position[n] != iter.delimiter() && position[n] != 0) {
            ++n;
        }
    }
    remaining -= n + 1;
    position += n + 1;
    if (!readOnly) {
        writePosition += n + 1;
    }
    return true;
}

// True when one element of the list equals word by the word's comparator. Neither the text
// nor the iterator's position changes.
template <class C>
bool gtw_token_list_contains(const GTWStringIterT<C>& iter, const GTWStringRefT<C>& word) {
    const C* position = iter.text();
    C* write = nullptr;
    int32_t remaining = iter.length();
    GTWStringRefT<C> element(nullptr, word.getComparator(), word.getHasher());
    while (gtw_next_token(iter, &element, position, write, remaining, true)) {
        if (word.compare(element) == 0) {
            return true;
        }
    }
    return false;
}
