/*
 * Reads the same bytes as settings text and as environment levels into one settings object, then
 * looks up each rule's pattern and one fixed name.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/vraudutl/trace_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    vraudutl::TraceSettings s;
    vraudutl::parse_settings_text(text, "fuzz", &s);
    vraudutl::parse_levels_env(text, &s);
    for (const vraudutl::LevelRule& r : s.rules) {
        vraudutl::level_for(s, r.pattern);
    }
    vraudutl::level_for(s, "kswebgtw.session");
    return 0;
}
