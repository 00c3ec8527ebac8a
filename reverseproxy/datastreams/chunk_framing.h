// The framing of an HTTP/1.1 chunked body, read strictly and incrementally, byte by byte: the
// one reader of chunk-size lines, chunk ends and the trailer that both chunked decoders (the
// buffered duplex stream and the chunk-aware look-ahead stream) use, so that they frame every
// body alike. The chunk data itself is passed on by the caller between calls.
//
// Accepted: a size line of 1 to 16 hexadecimal digits, optional blanks (space, tab) and an
// optional ';' extension, ended by CR LF, at most 16 characters before its LF; after a chunk's
// data exactly CR LF; after the last chunk (size 0) trailer lines ended by CR LF, and an empty
// line. Anything else (an empty or non-hex size line, a bare CR or LF, other bytes between
// chunks) is refused.
#pragma once

#include <cstdint>

class ChunkFraming {
  public:
    enum Result : uint8_t {
        NeedMore,  // every byte was used; more framing is expected
        Data,      // a size line was read: *size bytes of chunk data follow
        Done,      // the trailer's empty line was read: the body is complete
        Bad,       // the framing is refused
    };

    // The value 0-15 of a hexadecimal digit (0-9, a-f, A-F), -1 for any other byte.
    static int hexValue(char c);

    void clear();
    // Reads framing from data[0, length): stops after a size line with a size above 0, at the
    // end of the body, at a refusal, or when the bytes run out; *used is the count consumed.
    // After Data the caller passes the chunk's data on before calling again.
    Result frame(const char* data, uint64_t length, uint64_t* used, uint64_t* size);

    // How many bytes may be read without passing the end of the body, at most: the shortest
    // framing that could still end it (0 once done or refused). Chunk data is not counted.
    uint64_t safeReadLength() const;
    bool done() const { return state_ == Finished; }
    bool failed() const { return state_ == Failed; }
    // The last chunk (size 0) has been read; the trailer may still be open.
    bool lastChunkSeen() const { return state_ >= TrailerStart && state_ != Failed; }
    // At the start of a size line that follows a complete chunk and its CR LF.
    bool atChunkBoundary() const { return state_ == SizeDigits && lineLength_ == 0 && seenChunk_; }

  private:
    enum State : uint8_t {
        SizeDigits,
        SizeBlanks,
        SizeExtension,
        SizeLF,
        DataCR,
        DataLF,
        TrailerStart,
        TrailerStartLF,
        TrailerLine,
        TrailerLineLF,
        Finished,
        Failed,
    };

    State state_ = SizeDigits;
    uint8_t lineLength_ = 0;
    uint8_t digits_ = 0;
    bool seenChunk_ = false;
    uint64_t size_ = 0;
};
