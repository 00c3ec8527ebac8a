// The object lines a contents query prints: any line through the reader; a line it accepts is
// written again by the writer's rules and read back to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "webplugin/core/system/ls_cmd_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size > 4096 ? 4096 : size);
    std::string name, description;
    int type = -1;
    bool attachable = false;
    if (gtw_ls_cmd_parse_xml(line, &name, &type, &attachable, &description) != 0) {
        return 0;
    }
    if (name.empty() || name.size() > 250 || description.size() > 250 || type < 0) {
        abort();
    }
    // Every name the reader gives, the writer writes so that it reads back unchanged.
    for (int kind = 0; kind <= 3; ++kind) {
        std::string again, againDescription;
        int againType = -1;
        bool againAttachable = false;
        if (gtw_ls_cmd_parse_xml(gtw_ls_cmd_generate_xml(name, kind, attachable), &again,
                                 &againType, &againAttachable, &againDescription) != 0 ||
            again != name || againAttachable != attachable) {
            abort();
        }
    }
    return 0;
}
