#include "webplugin/core/macro/macro.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "webplugin/core/msg/status.h"

namespace {

#define T(s) GTWStringRef(s, sizeof(s) - 1, true)
const GTWStringRef kTokens[GTWMacro::kMacroCount] = {
    T("%USERNAME%"),  T("%ERROR_CODE%"), T("%ERROR_TEXT%"), T("%URL%"),        T("%HOSTNAME%"),
    T("%HTTP_BASE%"), T("%HTTPS_BASE%"), T("%REFERER%"),    T("%BACK_URL%"),   T("%BACK_NAME%"),
    T("%CUSTOM%"),    T("%POST_URL%"),   T("%COOKIES%"),    T("%HTTP_BODY%"),  T("%METHOD%"),
    T("%PROTOCOL%"),  T("%AUTHNLEVEL%"), T("%OLDSESSION%")};
const GTWStringRef kErrorShort = T("%ERROR%");
#undef T

// The leftmost occurrence of token in bytes, or -1.
int32_t find(const unsigned char* bytes, int32_t length, const GTWStringRef& token) {
    int32_t n = token.getLen();
    const char* t = token.getData();
    for (int32_t i = 0; i + n <= length; ++i) {
        if (bytes[i] == static_cast<unsigned char>(t[0]) && std::memcmp(bytes + i, t, static_cast<size_t>(n)) == 0) {
            return i;
        }
    }
    return -1;
}

}  // namespace

const int GTWMacroFile::m_supportedMacros = 0x23FFF;
const int GTWMacroURL::m_supportedMacros = 0x3C19B;

GTWMacro::GTWMacro() : m_chunks(true, nullptr) {}

GTWMacro::~GTWMacro() {
    GTWMacro::shutdown();
}

const GTWStringRef& GTWMacro::token(int index) {
    return kTokens[index];
}

int GTWMacro::shutdown() {
    if (m_text.getLen() > 0 || m_text.getData() != nullptr) {
        m_chunks.clear();
        std::free(const_cast<unsigned char*>(m_text.getData()));
        m_text.set(static_cast<const unsigned char*>(nullptr), 0);
    }
    return 0;
}

int GTWMacro::initialize(GTWBuffer* text, int mask) {
    if (m_text.getLen() > 0) {
        std::free(const_cast<unsigned char*>(text->getData()));
        return GTW_S_ALREADY_INIT;
    }
    shutdown();
    m_text.set(text->getData(), text->getLen());
    auto* chunk = new (static_cast<GTWAllocator*>(nullptr)) GTWMacroChunk(GTW_MACRO_LITERAL, m_text);
    if (chunk == nullptr) {
        shutdown();
        return GTW_S_NO_MEMORY;
    }
    if (m_chunks.append(chunk) != 0) {
        delete chunk;
        shutdown();
        return GTW_S_NO_MEMORY;
    }
    for (int i = 0; i < kMacroCount; ++i) {
        if ((mask & (1 << i)) != 0) {
            int rc = processMacro(i);
            if (rc != 0) {
                shutdown();
                return rc;
            }
        }
    }
    return 0;
}

int GTWMacro::processMacro(int index) {
    if (index < 0 || index >= kMacroCount) {
        return GTW_S_NOT_AVAILABLE;
    }
    gtw_macro_e kind = static_cast<gtw_macro_e>(1 << index);
    int rc = splitAt(kTokens[index], kind);
    if (rc == 0 && index == 2) {
        rc = splitAt(kErrorShort, kind);
    }
    return rc;
}

int GTWMacro::splitAt(const GTWStringRef& token, gtw_macro_e kind) {
    for (auto it = m_chunks.begin(); it != m_chunks.end(); ++it) {
        GTWMacroChunk* chunk = *it;
        if (chunk->m_kind != GTW_MACRO_LITERAL) {
            continue;
        }
        const unsigned char* bytes = chunk->m_text.getData();
        int32_t length = chunk->m_text.getLen();
        int32_t at = find(bytes, length, token);
        if (at < 0) {
            continue;
        }
        int32_t after = at + token.getLen();
        auto* rest = new (static_cast<GTWAllocator*>(nullptr))
            GTWMacroChunk(GTW_MACRO_LITERAL, GTWBuffer(bytes + after, length - after));
        if (rest == nullptr) {
            return GTW_S_NO_MEMORY;
        }
        if (at == 0) {
            chunk->m_kind = kind;
            chunk->m_text.set(bytes, 0);
        } else {
            auto* macro = new (static_cast<GTWAllocator*>(nullptr)) GTWMacroChunk(kind, GTWBuffer(bytes + at, 0));
            if (macro == nullptr || m_chunks.insert(it, macro) != 0) {
                delete macro;
                delete rest;
                return GTW_S_NO_MEMORY;
            }
            chunk->m_text.set(bytes, at);
            ++it;  // the macro chunk
        }
        if (m_chunks.insert(it, rest) != 0) {
            delete rest;
            return GTW_S_NO_MEMORY;
        }
        // Continue with the literal after the token (the loop's step moves onto it).
    }
    return 0;
}

GTWMacroFile::~GTWMacroFile() {
    shutdown();
}

int GTWMacroFile::initialize(const char* path, int mask) {
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        return GTW_S_FILE_OPEN;
    }
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        size = std::ftell(f);
        std::rewind(f);
    }
    if (size < 0) {
        std::fclose(f);
        return GTW_S_FILE_OPEN;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(size > 0 ? static_cast<size_t>(size) : 1));
    if (block == nullptr) {
        std::fclose(f);
        return GTW_S_NO_MEMORY;
    }
    size_t got = 0;
    while (got < static_cast<size_t>(size)) {
        size_t n = std::fread(block + got, 1, static_cast<size_t>(size) - got, f);
        if (n == 0) {
            break;
        }
        got += n;
    }
    std::fclose(f);
    GTWBuffer text(block, static_cast<int32_t>(got));
    return GTWMacro::initialize(&text, mask & m_supportedMacros);
}

GTWMacroURL::~GTWMacroURL() {
    shutdown();
}

int GTWMacroURL::initialize(GTWNCPStringRef* url, int mask) {
    int32_t length = url->getLen();
    // The copy keeps a terminator for C callers, but the template ends before it: the NUL
    // must never reach a redirect.
    auto* block = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (block == nullptr) {
        return GTW_S_NO_MEMORY;
    }
    std::memcpy(block, url->getData(), static_cast<size_t>(length));
    block[length] = 0;
    GTWBuffer text(block, length);
    return GTWMacro::initialize(&text, mask & m_supportedMacros);
}

GTWMacroIterator::GTWMacroIterator(GTWMacro& macro)
    : m_list(&macro.m_chunks), m_current(macro.m_chunks.begin()), m_count(static_cast<int32_t>(macro.m_chunks.entries())) {}

bool GTWMacroIterator::next(GTWMacro::gtw_macro_e* kind, GTWBuffer* text) {
    if (m_current == m_list->end()) {
        return false;
    }
    GTWMacro::GTWMacroChunk* chunk = *m_current;
    *kind = chunk->m_kind;
    text->set(chunk->m_text.getData(), chunk->m_text.getLen());
    ++m_current;
    return true;
}
