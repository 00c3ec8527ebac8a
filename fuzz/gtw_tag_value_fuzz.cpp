// The tag/value module's texts: "HTTP-Tag-Value" definitions of any bytes, and header values
// joined from any attribute values (the input split at NUL bytes). A definition taken names a
// header an HTTP request can carry; a joined value never holds a line break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "webplugin/proxy/module/modules/tag-value/tag_value_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size > 8192 ? 8192 : size);
    GTWTagDefinition def;
    if (gtw_tag_value_parse(input, &def)) {
        if (def.attribute.empty() || def.header.empty() ||
            def.header.find_first_of(std::string(":\r\n \t\0", 6)) != std::string::npos ||
            def.attribute + "=" + def.header != input)
            abort();
    }
    std::vector<std::string> values;
    size_t start = 0;
    for (;;) {
        const size_t nul = input.find('\0', start);
        values.push_back(input.substr(start, nul == std::string::npos ? nul : nul - start));
        if (nul == std::string::npos)
            break;
        start = nul + 1;
    }
    const std::string joined = gtw_tag_value_join(values);
    if (joined.find_first_of("\r\n") != std::string::npos)
        abort();
    return 0;
}
