/*
 * Recognises the framing of a chunked body with a state machine that takes one byte at a time and
 * keeps its place in members, so a size line or trailer may be split between calls at any byte.
 * frame runs it until chunk data begins, the body ends, a byte is refused or the input runs out.
 * The caller must move the announced data itself, because the next call expects the CR behind it.
 * Finished and Failed hold until clear.
 */
#include "reverseproxy/datastreams/chunk_framing.h"

namespace {

// Since the CR counts, an accepted line has at most 15 digits: 15 and the CR make 16, while 16 and
// the CR make 17 and are refused. An accepted size is therefore below 2^60.
constexpr uint8_t kMaxSizeLine = 16;  // characters before the LF, CR included
constexpr uint8_t kMaxDigits = 16;

}  // namespace

int ChunkFraming::hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

void ChunkFraming::clear() {
    *this = ChunkFraming();
}

ChunkFraming::Result ChunkFraming::frame(const char* data, uint64_t length, uint64_t* used,
                                         uint64_t* size) {
    uint64_t i = 0;
    Result result = NeedMore;
    while (i < length && result == NeedMore) {
        char c = data[i++];
        // The comparison needs the four size-line states to stay first in State. A line that grows
        // too long turns Failed before the switch, whose last case then hands the byte back.
        if (state_ <= SizeLF && c != '\n' && ++lineLength_ > kMaxSizeLine) {
            state_ = Failed;
        }
        switch (state_) {
            case SizeDigits: {
                int v = hexValue(c);
                if (v >= 0 && digits_ < kMaxDigits) {
                    ++digits_;
                    // For "1F" size_ becomes 1, then 1 * 16 + 15 = 31.
                    size_ = size_ * 16 + static_cast<uint64_t>(v);
                } else if (digits_ == 0 || v >= 0) {
                    state_ = Failed;
                } else if (c == ' ' || c == '\t') {
                    state_ = SizeBlanks;
                } else if (c == ';') {
                    state_ = SizeExtension;
                } else {
                    state_ = c == '\r' ? SizeLF : Failed;
                }
                break;
            }
            case SizeBlanks:
                if (c == ';') {
                    state_ = SizeExtension;
                } else if (c != ' ' && c != '\t') {
                    state_ = c == '\r' ? SizeLF : Failed;
                }
                break;
            case SizeExtension:
                if (c == '\r') {
                    state_ = SizeLF;
                } else if (c == '\n') {
                    state_ = Failed;
                }
                break;
            case SizeLF:
                if (c != '\n') {
                    state_ = Failed;
                } else if (size_ > 0) {
                    *size = size_;
                    // Set before the data has been passed on: the next byte given to frame must be
                    // the one after the chunk's data.
                    state_ = DataCR;
                    result = Data;
                } else {
                    state_ = TrailerStart;
                }
                break;
            case DataCR:
                state_ = c == '\r' ? DataLF : Failed;
                break;
            case DataLF:
                if (c == '\n') {
                    state_ = SizeDigits;
                    lineLength_ = 0;
                    digits_ = 0;
                    size_ = 0;
                    // Stays set for the rest of the body, which lets atChunkBoundary tell a later
                    // size line from the very first one.
                    seenChunk_ = true;
                } else {
                    state_ = Failed;
                }
                break;
            case TrailerStart:
                state_ = c == '\r' ? TrailerStartLF : c == '\n' ? Failed : TrailerLine;
                break;
            case TrailerStartLF:
                state_ = c == '\n' ? Finished : Failed;
                break;
            case TrailerLine:
                state_ = c == '\r' ? TrailerLineLF : c == '\n' ? Failed : TrailerLine;
                break;
            case TrailerLineLF:
                state_ = c == '\n' ? TrailerStart : Failed;
                break;
            case Finished:
            case Failed:
                // Gives the byte back, so further calls with input repeat Done or Bad with *used
                // 0.
                --i;
                break;
        }
        // Checked after each byte, so whatever follows the final LF, such as a pipelined request,
        // is not consumed.
        if (state_ == Finished) {
            result = Done;
        } else if (state_ == Failed) {
            result = Bad;
        }
    }
    *used = i;
    return result;
}

uint64_t ChunkFraming::safeReadLength() const {
    switch (state_) {
        case SizeDigits:
            // After a digit the count is 4, for CR LF CR LF. A nonzero size needs more than that,
            // so the bound still holds.
            return digits_ == 0 ? 5 : 4;  // "0" CR LF CR LF, or what is left of it
        case SizeBlanks:
        case SizeExtension:
            return 4;
        case SizeLF:
            return 3;
        case DataCR:
            return 7;  // CR LF "0" CR LF CR LF
        case DataLF:
            return 6;
        case TrailerStart:
            return 2;
        case TrailerStartLF:
            return 1;
        case TrailerLine:
            // The CR LF of this line and the empty line's CR LF.
            return 4;
        case TrailerLineLF:
            return 3;
        case Finished:
        case Failed:
            break;
    }
    return 0;
}
