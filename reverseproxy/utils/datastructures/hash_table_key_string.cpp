/*
 * Manages the copy of the text that a key may own, keeping the base class's pointer in step with
 * it.
 */
#include "reverseproxy/utils/datastructures/hash_table_key_string.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr uint32_t kNoMemory = 0x38CF0096;
}  // namespace

HashTableKeyString::HashTableKeyString(const HashTableKeyString& other) : ZUTF8ConstString(other) {
    if (other.m_owned != nullptr) {
        m_owned = strdup(other.m_owned);
        if (m_owned != nullptr) {
            setChars(m_owned);
        }
    }
}

HashTableKeyString& HashTableKeyString::operator=(const HashTableKeyString& other) {
    if (this != &other) {
        // The copy is made before the old text is freed; clearing its m_owned then stops its
        // destructor from freeing the text handed over.
        HashTableKeyString copy(other);
        std::free(m_owned);
        ZUTF8ConstString::operator=(copy);
        m_owned = copy.m_owned;
        copy.m_owned = nullptr;
    }
    return *this;
}

HashTableKeyString::~HashTableKeyString() {
    std::free(m_owned);
}

uint32_t HashTableKeyString::takeOwnership() {
    // Copied first, because the current text may be m_owned itself.
    char* copy = strdup(getChars());
    if (copy == nullptr) {
        return kNoMemory;
    }
    std::free(m_owned);
    m_owned = copy;
    setChars(m_owned);
    return 0;
}
