// Splits an administration command line into words: words are separated by
// white space, a double-quoted word may hold blanks and "#", and "#" outside
// quotes starts a comment that ends the line. The words are references into
// the caller's text, which must outlive the list.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/list/list.h"
#include "webplugin/core/memory/allocator.h"

class GTWTokenizer {
  public:
    static constexpr uint32_t kNoMemory = 0x35F0200C;      // a word record could not be made
    static constexpr uint32_t kNotAvailable = 0x35F02002;  // a quote without its closing quote
    static constexpr uint32_t kBadCharacter = 0x35F02477;  // undecodable character or a NUL

    explicit GTWTokenizer(GTWAllocator* allocator) : m_allocator(allocator) {}

    // Empties `out`, then appends one reference per word, allocated from the
    // tokenizer's allocator. On a failure the list is left empty (words that a
    // non-owning list held are deleted).
    uint32_t tokenize(const GTWStringRef& text, GTWList<GTWStringRef>* out);

  private:
    GTWAllocator* m_allocator;
};
