// Helpers of the HTTP parser and writer tests: a buffered stream over fixed input delivered
// in blocks of a chosen size (zero-copy reads and put-back through the real buffered stream),
// and the text left unread in it.
#pragma once

#include <memory>
#include <string>

#include "reverseproxy/datastreams/buffered_duplex_stream.h"
#include "reverseproxy/datastreams/stream_test_util.h"

struct ScriptedInput {
    explicit ScriptedInput(std::string input, uint64_t step = ~0ULL)
        : script(new ScriptStream(std::move(input), step)), stream(script, true) {}
    // Everything the stream still delivers.
    std::string rest() { return readAll(&stream); }

    ScriptStream* script;
    BufferedDuplexStream stream;
};
