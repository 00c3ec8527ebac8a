// The instance program's template substitution: the first line of the input is the
// placeholder's name, the second its value, the rest the template. The output keeps the
// template's line breaks, and a template without the placeholder comes out unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "reverseproxy/config/cfg_common.h"

namespace {

std::string line(const std::string& s, std::size_t* from) {
    std::size_t nl = s.find('\n', *from);
    std::string out = s.substr(*from, nl == std::string::npos ? std::string::npos : nl - *from);
    *from = nl == std::string::npos ? s.size() : nl + 1;
    return out;
}

std::size_t breaks(const std::string& s) {
    std::size_t n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t at = 0;
    const std::string name = line(input, &at);
    std::string value = line(input, &at);
    const std::string text = input.substr(at);
    const std::string out = vrwebcfg::substitutePlaceholder(text, name, value);
    if (value.find('\n') == std::string::npos && breaks(out) != breaks(text))
        abort();
    if (text.find("%" + name + "%") == std::string::npos && out != text)
        abort();
    return 0;
}
