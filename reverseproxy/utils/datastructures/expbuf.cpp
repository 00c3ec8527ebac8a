/*
 * Keeps bytes in one heap block with a write offset for the end of the data and a read offset for
 * the next unread byte. Appending, growing and replacing get their space from make_room, while
 * prepending builds its own larger block so that the old bytes are copied just once. Reading moves
 * only the read offset; the space is reclaimed by expbuf_clear, expbuf_set or expbuf_move_data.
 * Growth may move the block, so a pointer into it, such as a result of expbuf_find, must not be
 * kept across a call that can grow the buffer.
 */
#include "reverseproxy/utils/datastructures/expbuf.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "serviceability/svc/ks_svc.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

// Hands the failed condition's text and place to the serviceability library; the expression is
// evaluated once.
#define EXPBUF_ASSERT(expr) ((expr) ? (void)0 : ks___assert(0, #expr, __FILE__, __LINE__))

uint64_t checked_add(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    bool overflow = __builtin_add_overflow(a, b, &sum);
    EXPBUF_ASSERT(!overflow);
    return sum;
}

// Clearing the low ten bits after adding 1023 rounds up: 1 gives 1024, 1024 stays 1024 and 1025
// gives 2048.
uint64_t round_1024(uint64_t n) {
    return checked_add(n, 1023) & ~static_cast<uint64_t>(1023);
}

// Makes room for n more bytes after the data.
void make_room(expbuf* b, uint64_t n) {
    // With size 1024, 1000 bytes held and n = 100, the 1100 needed do not fit, so the size becomes
    // 1024 + 1024 = 2048.
    if (checked_add(b->write_offset, n) > b->size) {
        b->size = checked_add(b->size, round_1024(n));
        b->data = static_cast<char*>(xrealloc(b->data, b->size));
    }
}

bool is_eol(char c) {
    return c == '\r' || c == '\n';
}

}  // namespace

// Overwrites the record without freeing a block it may hold, so it is for a fresh or freed record.
extern "C" int expbuf_new(expbuf* b, uint64_t capacity) {
    b->size = capacity;
    b->data = static_cast<char*>(xmalloc(capacity));
    b->write_offset = 0;
    b->read_offset = 0;
    return 0;
}

extern "C" void expbuf_free(expbuf* b) {
    std::free(b->data);
    b->data = nullptr;
    b->size = 0;
    b->write_offset = 0;
    b->read_offset = 0;
}

extern "C" int expbuf_clear(expbuf* b, uint64_t needed) {
    if (b->size < needed) {
        // Freeing and allocating anew avoids the copy a reallocation would make of contents that
        // are being discarded.
        std::free(b->data);
        b->size = round_1024(needed);
        b->data = static_cast<char*>(xmalloc(b->size));
    }
    b->write_offset = 0;
    b->read_offset = 0;
    return 0;
}

// The source must lie outside this buffer, since clearing may free the old block before the copy.
extern "C" int expbuf_set(expbuf* b, const void* bytes, uint64_t count) {
    expbuf_clear(b, count);
    if (count > 0) {
        std::memcpy(b->data, bytes, count);
    }
    b->write_offset = count;
    return 0;
}

extern "C" int expbuf_setstring(expbuf* b, const char* text) {
    if (text == nullptr) {
        text = "";
    }
    // The NUL counts as data: "abc" sets the write offset to 4.
    return expbuf_set(b, text, checked_add(std::strlen(text), 1));
}

extern "C" int expbuf_append(expbuf* b, const void* bytes, uint64_t count) {
    if (count == 0) {
        return 0;
    }
    make_room(b, count);
    std::memcpy(b->data + b->write_offset, bytes, count);
    b->write_offset += count;
    return 0;
}

extern "C" int expbuf_prepend(expbuf* b, const void* bytes, uint64_t count) {
    if (count == 0) {
        return 0;
    }
    if (checked_add(b->write_offset, count) > b->size) {
        uint64_t size = checked_add(b->size, round_1024(count));
        auto* block = static_cast<char*>(xmalloc(size));
        if (b->write_offset > 0) {
            // The old bytes go straight to their shifted place, leaving the first count bytes free
            // for the new ones.
            std::memcpy(block + count, b->data, b->write_offset);
        }
        std::free(b->data);
        b->data = block;
        b->size = size;
    } else if (b->write_offset > 0) {
        // Source and target overlap in the same block, so memmove is required.
        std::memmove(b->data + count, b->data, b->write_offset);
    }
    std::memcpy(b->data, bytes, count);
    b->write_offset += count;
    return 0;
}

extern "C" int expbuf_grow(expbuf* b, uint64_t count) {
    make_room(b, count);
    return 0;
}

extern "C" uint64_t expbuf_read(expbuf* b, void* destination, uint64_t count) {
    // The unread amount caps the copy; with nothing unread the result is 0 and destination is not
    // touched.
    uint64_t n = b->write_offset - b->read_offset;
    if (count < n) {
        n = count;
    }
    if (n > 0) {
        std::memcpy(destination, b->data + b->read_offset, n);
    }
    b->read_offset += n;
    return n;
}

extern "C" int64_t expbuf_readline(expbuf* b, char* line, uint64_t size, int* complete) {
    if (complete != nullptr) {
        *complete = 0;
    }
    if (b->read_offset >= b->write_offset) {
        if (line != nullptr && size > 0) {
            line[0] = '\0';
        }
        return -1;
    }
    // One byte is kept for the NUL. A null line has no limit, so the whole line is skipped however
    // long it is.
    uint64_t limit = line != nullptr ? (size > 0 ? size - 1 : 0) : UINT64_MAX;
    uint64_t count = 0;
    while (b->read_offset < b->write_offset && !is_eol(b->data[b->read_offset]) && count < limit) {
        if (line != nullptr) {
            line[count] = b->data[b->read_offset];
        }
        ++count;
        ++b->read_offset;
    }
    // Stays true when the data runs out, so a last line without a line end counts as complete.
    bool ended = true;
    if (b->read_offset < b->write_offset) {
        char first = b->data[b->read_offset];
        // Checked even when the buffer is just full: with size 4, "abc" and its LF are complete,
        // while "abcd" gives "abc" with *complete 0 and the next call returns "d". Only two
        // different characters form a pair, so LF LF is a line end and then an empty line.
        if (is_eol(first)) {
            ++b->read_offset;
            // CR LF and LF CR are one line end.
            if (b->read_offset < b->write_offset && is_eol(b->data[b->read_offset]) &&
                b->data[b->read_offset] != first) {
                ++b->read_offset;
            }
        } else {
            ended = false;  // the line buffer filled first
        }
    }
    if (complete != nullptr && ended) {
        *complete = 1;
    }
    if (line != nullptr && size > 0) {
        line[count] = '\0';
    }
    return static_cast<int64_t>(count);
}

extern "C" void expbuf_move_data(expbuf* b, char* dst, char* src) {
    EXPBUF_ASSERT(src >= b->data && src <= b->data + b->write_offset);
    EXPBUF_ASSERT(dst >= b->data && dst < b->data + b->size);
    if (src <= dst || src <= b->data) {
        return;
    }
    char* end = b->data + b->write_offset;
    // With src at the end of the data, the buffer is emptied outright and both offsets restart at
    // 0.
    if (src == end) {
        b->write_offset = 0;
        b->read_offset = 0;
        return;
    }
    std::memmove(dst, src, static_cast<size_t>(end - src));
    // With 100 bytes, dst at 0 and src at 30, d is 30 and 70 bytes remain. A read offset of 40
    // becomes 10; one of 20 lay in the dropped part and becomes 0.
    auto d = static_cast<uint64_t>(src - dst);
    b->write_offset -= d;
    b->read_offset = b->read_offset > d ? b->read_offset - d : 0;
}

extern "C" char* expbuf_find(expbuf* b, const char* text, uint64_t length, uint64_t window) {
    if (length == 0 || length > b->write_offset) {
        return nullptr;
    }
    uint64_t unread = b->write_offset - b->read_offset;
    // A window of 0 means the whole unread part; a larger one than that is a caller's error.
    if (window == 0) {
        window = unread;
    }
    EXPBUF_ASSERT(window <= unread);
    if (window < length) {
        return nullptr;
    }
    // Last start at which the match still fits: read offset 10, window 20 and length 5 give 25,
    // covering bytes 25 to 29. The check above keeps the subtraction from wrapping.
    uint64_t last = b->read_offset + window - length;
    for (uint64_t at = b->read_offset; at <= last; ++at) {
        if (b->data[at] == text[0] && std::strncmp(b->data + at, text, length) == 0) {
            return b->data + at;
        }
    }
    return nullptr;
}

extern "C" int expbuf_replace(expbuf* b, char* at, uint64_t old_length, const void* bytes,
                              uint64_t new_length) {
    EXPBUF_ASSERT(at >= b->data && at <= b->data + b->write_offset);
    // Taken before make_room, which may move the block and leave at pointing into the old one.
    auto offset = static_cast<uint64_t>(at - b->data);
    EXPBUF_ASSERT(old_length <= b->write_offset - offset);
    if (new_length > old_length) {
        make_room(b, new_length - old_length);
    }
    // Replacing 2 bytes at offset 1 of "abcdef" by 3 leaves a tail of 6 - 1 - 2 = 3: "def" moves
    // from offset 3 to 4 and the data grows to 7 bytes. The tail must move before the new bytes
    // are copied over its old place.
    uint64_t tail = b->write_offset - offset - old_length;
    if (tail > 0) {
        std::memmove(b->data + offset + new_length, b->data + offset + old_length, tail);
    }
    if (new_length > 0) {
        std::memcpy(b->data + offset, bytes, new_length);
    }
    b->write_offset = b->write_offset - old_length + new_length;
    return 0;
}

extern "C" int expbuf_extract_longint(expbuf* b, long* value, int* found) {
    *value = 0;
    *found = 0;
    // Works on local positions, so an unfinished token leaves the read offset alone and the call
    // can be repeated once more data is appended.
    uint64_t at = b->read_offset;
    while (at < b->write_offset && std::isspace(static_cast<unsigned char>(b->data[at]))) {
        ++at;
    }
    uint64_t end = at;
    while (end < b->write_offset && !std::isspace(static_cast<unsigned char>(b->data[end]))) {
        ++end;
    }
    // A token that reaches the end of the data may still grow.
    if (at >= b->write_offset || end >= b->write_offset) {
        return 0;
    }
    char* stop = nullptr;
    long n = std::strtol(b->data + at, &stop, 10);  // stops at the white space at the latest
    // " 42 x" gives 42 and leaves the read offset at 3, on the blank. A token such as "abc" has no
    // digits to convert, so found stays 0 and nothing is consumed.
    if (stop != b->data + at) {
        *value = n;
        *found = 1;
        b->read_offset = static_cast<uint64_t>(stop - b->data);
    }
    return 0;
}
