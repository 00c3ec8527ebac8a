// The stream tokenizer gives the input's non-empty lines with CR dropped, nothing else.
#include <cstddef>
#include <cstdint>
#include <string>

#include "reverseproxy/datastreams/file_streams.h"
#include "reverseproxy/datastreams/memory_streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BufferInStream in(reinterpret_cast<const char*>(data), size, false);
    StreamTokenizer t(&in);
    std::string joined;
    while (t.nextToken()) {
        const std::string& tok = t.getToken();
        // Joining with a newline below is unambiguous only because no token is empty or holds a
        // line break.
        if (tok.empty() || tok.find_first_of("\r\n") != std::string::npos) {
            __builtin_trap();
        }
        joined += tok;
        joined += '\n';
    }
    std::string expected;
    std::string line;
    // Runs one step past the input, where a made-up newline ends an unterminated last line. The
    // input "a\r\n\nb" gives "a\nb\n", and a CR inside a line vanishes too, so "a\rb" is "ab".
    for (size_t i = 0; i <= size; ++i) {
        char c = i < size ? static_cast<char>(data[i]) : '\n';
        if (c == '\n') {
            if (!line.empty()) {
                expected += line + '\n';
            }
            line.clear();
        } else if (c != '\r') {
            line += c;
        }
    }
    if (joined != expected) {
        __builtin_trap();
    }
    return 0;
}
