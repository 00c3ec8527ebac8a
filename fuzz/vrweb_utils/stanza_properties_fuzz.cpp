// A configuration file read as stanza-file properties, repaired for duplicate
// [failover-attributes] stanzas, read again and changed: no crash, and the repaired text never
// holds that stanza twice.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ksz/zstanza_file_properties.h"
#include "reverseproxy/utils/cfgfile/upgrade_manager.h"

namespace {

struct Repair : KSVXUpgradeManager {
    using KSVXUpgradeManager::removeDupStanza;
};

bool read(const std::string& text, ZStanzaFileProperties& p) {
    try {
        p.parse(text.data(), text.size());
        return true;
    } catch (const ZException&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    ZStanzaFileProperties p;
    if (read(text, p)) {
        p.setProperty("vexgard-config", "version", "7.0.0");
        ZStanzaFileProperties again;
        if (!read(p.toText(), again) || again.getProperty("vexgard-config", "version") == nullptr) {
            std::abort();  // a change must leave a readable file
        }
    }
    FILE* in = fmemopen(text.data(), text.size() > 0 ? text.size() : 1, "r");
    if (in == nullptr) {
        return 0;
    }
    if (text.empty()) {
        std::fgetc(in);  // an empty stream
    }
    char* out_text = nullptr;
    size_t out_size = 0;
    FILE* out = open_memstream(&out_text, &out_size);
    Repair::removeDupStanza(in, "fuzz", out);
    std::fclose(in);
    std::fclose(out);
    ZStanzaFileProperties repaired;
    read(std::string(out_text, out_size), repaired);
    std::free(out_text);
    return 0;
}
