// Dynamic-URL matching: a pattern and a request text of any bytes (split at the first NUL),
// matched as the module matches requests. Patterns of plain characters, "*" and "?" must match
// exactly what fnmatch matches; nothing may crash or run away.
#include <fnmatch.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "webplugin/proxy/module/modules/dynurl/dynurl_match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size > 4096 ? 4096 : size);
    const size_t nul = input.find('\0');
    if (nul == std::string::npos)
        return 0;
    const std::string pattern = input.substr(0, nul);
    std::string text = input.substr(nul + 1);
    text = text.substr(0, text.find('\0'));
    std::u16string pattern16, text16;
    const size_t q = text.find('?');
    const std::string_view query = q == std::string::npos ? std::string_view()
                                                          : std::string_view(text).substr(q + 1);
    if (!gtw_dynurl_utf16(pattern, &pattern16) ||
        !gtw_dynurl_text(std::string_view(text).substr(0, q),
                         q == std::string::npos ? nullptr : &query, &text16))
        return 0;
    const std::vector<std::u16string> patterns{pattern16, u"*"};
    const int found = gtw_dynurl_first_match(patterns, text16);
    if (found < 0)
        abort();  // "*" matches every text
    bool plain = true;
    for (unsigned char c : pattern + text)
        plain = plain && c >= 0x20 && c < 0x7f && c != '[' && c != '\\';
    if (plain && (found == 0) != (fnmatch(pattern.c_str(), text.c_str(), 0) == 0))
        abort();
    return 0;
}
