// A growable byte buffer that the caller embeds or allocates; the functions manage only its
// data block, which the record owns. Sizes are 64-bit and every growth is checked, so no
// amount can wrap into a short block. Invariant: read_offset <= write_offset <= size.
#pragma once

#include <cstdint>

extern "C" {

struct expbuf {
    uint64_t size;          // capacity of data in bytes
    uint64_t write_offset;  // end of the data
    uint64_t read_offset;   // next byte to read
    char* data;
};

int expbuf_new(expbuf* b, uint64_t capacity);
void expbuf_free(expbuf* b);
// Empties the buffer; when it holds less than needed, a new block of needed rounded up to a
// multiple of 1024 replaces the old one (whose contents are lost).
int expbuf_clear(expbuf* b, uint64_t needed);
int expbuf_set(expbuf* b, const void* bytes, uint64_t count);
// The text and its NUL (null: the empty text).
int expbuf_setstring(expbuf* b, const char* text);
// Growth: when n more bytes do not fit, the capacity grows by n rounded up to a multiple of
// 1024 and the contents are kept.
int expbuf_append(expbuf* b, const void* bytes, uint64_t count);
int expbuf_prepend(expbuf* b, const void* bytes, uint64_t count);
int expbuf_grow(expbuf* b, uint64_t count);
// Copies up to count unread bytes out; the number copied.
uint64_t expbuf_read(expbuf* b, void* destination, uint64_t count);
// Reads one line (ended by CR, LF, CR LF or LF CR, or by the end of the data) into line
// (size bytes with its NUL; null skips the line). Returns its length, or -1 when no data is
// left; *complete (when given) is 1 unless the line buffer filled before the line's end.
int64_t expbuf_readline(expbuf* b, char* line, uint64_t size, int* complete);
// Moves the data from src (inside the data) down to dst.
void expbuf_move_data(expbuf* b, char* dst, char* src);
// The first match of the text in the unread data (or its first window bytes), or null.
char* expbuf_find(expbuf* b, const char* text, uint64_t length, uint64_t window);
// Replaces old_length bytes at at (inside the data) with the new bytes.
int expbuf_replace(expbuf* b, char* at, uint64_t old_length, const void* bytes,
                   uint64_t new_length);
// Parses a decimal number at the read offset that is followed by white space.
int expbuf_extract_longint(expbuf* b, long* value, int* found);
}
