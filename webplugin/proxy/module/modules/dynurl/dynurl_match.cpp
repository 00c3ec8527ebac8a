#include "webplugin/proxy/module/modules/dynurl/dynurl_match.h"

#include <cstdint>

#include "webplugin/core/buffers/converter.h"
#include "webruntime/webcore/wildmat.h"

bool gtw_dynurl_utf16(std::string_view text, std::u16string* out) {
    GTWWString wide;
    if (!text.empty() && gtw_utf8_mb_to_unichar_t_conv.convert(
                             wide, text.data(), static_cast<int32_t>(text.size())) != 0)
        return false;
    out->assign(wide.getData() != nullptr ? wide.getData() : u"",
                static_cast<size_t>(wide.getLen()));
    return true;
}

bool gtw_dynurl_text(std::string_view path, const std::string_view* query, std::u16string* out) {
    if (!gtw_dynurl_utf16(path, out))
        return false;
    if (query == nullptr)
        return true;
    std::u16string q;
    if (!gtw_dynurl_utf16(*query, &q))
        return false;
    out->push_back(u'?');
    *out += q;
    return true;
}

int gtw_dynurl_first_match(const std::vector<std::u16string>& patterns, const std::u16string& text) {
    const auto* t = reinterpret_cast<const uint16_t*>(text.c_str());
    for (size_t i = 0; i < patterns.size(); ++i)
        if (wildmat_u(t, reinterpret_cast<const uint16_t*>(patterns[i].c_str())) == 1)
            return static_cast<int>(i);
    return -1;
}
