// The fuzz targets' input stream: the buffered stream of the request road over the fuzz
// input, delivered in blocks whose size the input's first byte picks.
#pragma once

#include <cstdint>
#include <string>

#include "reverseproxy/datastreams/buffered_duplex_stream.h"
#include "reverseproxy/datastreams/stream_test_util.h"

struct FuzzStream {
    FuzzStream(const uint8_t* data, size_t size)
        : stream(new ScriptStream(std::string(reinterpret_cast<const char*>(data) + (size > 0),
                                              size > 0 ? size - 1 : 0),
                                  size > 0 ? 1 + data[0] % 64 : 1),
                 true) {}
    BufferedDuplexStream stream;
};
