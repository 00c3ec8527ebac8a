// Both chunked decoders over the same bytes: the buffered duplex stream and the chunk-aware
// look-ahead stream must give the same body and end position, or both refuse. The first byte
// picks how many bytes each inner read delivers and the look-ahead size.
#include <cstddef>
#include <cstdint>
#include <string>

#include "reverseproxy/datastreams/buffered_duplex_stream.h"
#include "reverseproxy/datastreams/peek_in_stream.h"
#include "reverseproxy/datastreams/stream_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    uint64_t step = (data[0] & 0x0f) == 0 ? ~0ULL : (data[0] & 0x0f);
    uint64_t peek = (data[0] >> 4) * 7;
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    uint8_t on = 1;

    ScriptStream a(input, step);
    BufferedDuplexStream buffered(&a, 64, 64, false);
    buffered.IOCtlInput(IOCTL_CHUNKED, &on);
    uint32_t sa = 0;
    std::string ba = readAll(&buffered, &sa, 5);
    char rest[64];
    uint64_t unread = 0;
    buffered.getBufferedData(rest, sizeof rest, &unread);
    uint64_t ea = a.pos - unread;

    ScriptStream b(input, step);
    PeekInChunkedStream look(&b, false, peek);
    look.IOCtlInput(IOCTL_CHUNKED, &on);
    uint32_t sb = 0;
    const char* p = nullptr;
    uint64_t n = 0;
    if (peek > 0) {
        sb = look.peekFirstBytes(&p, &n);
    }
    std::string bb = sb == 0 ? readAll(&look, &sb, 5) : std::string();

    bool refusedA = sa != 0;
    bool refusedB = sb != 0;
    if (refusedA != refusedB || (!refusedA && (ba != bb || ea != b.pos))) {
        __builtin_trap();
    }
    return 0;
}
