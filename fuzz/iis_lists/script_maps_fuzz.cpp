// The script map lists and the admin base's key list. The input is split at newlines: the first
// line is the plug-in's path (its last '/' part the module file), the others the entries of a
// "ScriptMaps" list; the whole input is also read as a key list of UTF-16 units.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ksutil/utf16.h"
#include "webplugin/config/iis_isapi_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::u16string> lines;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(ks_utf8_to_utf16(std::string_view(text).substr(at, end - at)));
        at = end + 1;
    }
    const std::u16string path = lines.front();
    const size_t slash = path.rfind(u'/');
    const std::u16string file = slash == std::u16string::npos ? path : path.substr(slash + 1);
    const std::vector<std::u16string> maps(lines.begin() + 1, lines.end());

    std::vector<std::u16string> added = maps;
    gtwcfg_add_wildcard_map(added, path, file);
    std::vector<std::u16string> removed = maps;
    gtwcfg_remove_wildcard_maps(removed, file);
    size_t ours = 0;
    for (const auto& e : added)
        ours += gtwcfg_is_wildcard_map(e, file) ? 1 : 0;
    // An empty module file counts in every wildcard entry, so only one is left then as well.
    if (ours != 1 || added.size() > maps.size() + 1)
        std::abort();
    for (const auto& e : removed)
        if (gtwcfg_is_wildcard_map(e, file))
            std::abort();
    std::vector<std::u16string> again = added;
    gtwcfg_add_wildcard_map(again, path, file);
    std::vector<std::u16string> back = added;
    gtwcfg_remove_wildcard_maps(back, file);
    if (again != added || back != removed)
        std::abort();

    std::vector<char16_t> units(size / 2);
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    std::vector<std::u16string> paths;
    gtwcfg_admin_paths(units.data(), units.size(), paths);
    for (const auto& p : paths)
        if (p.compare(0, 16, u"IIS://LocalHost/") != 0 || (!p.empty() && p.back() == u'/' && p.size() > 16))
            std::abort();
    return 0;
}
