// parsePostArgsSet on outside bodies in every mode.
#include "fuzz/vxdaemon_http/fuzz_stream.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"

// The first byte serves twice: 13 sets the mode arguments to 1, 1 and 1, and makes FuzzStream
// deliver blocks of 14 bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t modes = size > 0 ? data[0] : 0;
    FuzzStream in(data, size);
    HTTPPostArgsSet set(0, 1);
    HTTPParser parser(2048);
    parser.parsePostArgsSet(&in.stream, modes & 3u, (modes >> 2) & 1u, (modes >> 3) & 1u, &set);
    return 0;
}
