// The texts a server takes from another server when it copies its configuration: a
// configuration archive (as cfgdb import checks it), one answer of a remote "file cat
// -encode" (as the synchronisation reads it), file cat's offset word, and the stanza
// attributes of "file fsso write" (one "name<tab>value" a line).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ksz/zstanza_file_properties.h"
#include "reverseproxy/daemon/admin/cfgdb_cmds.h"
#include "reverseproxy/daemon/admin/conf_file_cmds.h"
#include "reverseproxy/daemon/admin/file_cmds.h"
#include "reverseproxy/daemon/admin/server_cmds.h"

#ifndef KS_ADMIN_TRANSFER_INPUT
#error "KS_ADMIN_TRANSFER_INPUT names the input kind"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
#if KS_ADMIN_TRANSFER_INPUT == 1
    cfgdb_check_archive(text);
#elif KS_ADMIN_TRANSFER_INPUT == 2
    // Lines as the task's output splits them.
    std::vector<std::string> lines;
    for (size_t at = 0; at <= text.size();) {
        size_t nl = text.find('\n', at);
        lines.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos) {
            break;
        }
        at = nl + 1;
    }
    std::string bytes;
    bool end = false;
    if (server_sync_segment(lines, &bytes, &end) && !end) {
        // Every segment is whole groups of base64: three bytes for each group, less the pad.
        const std::string& b64 = lines[0];
        size_t pad = b64.size() - b64.find_last_not_of('=') - 1;
        if (bytes.size() != (b64.size() - 3) / 4 * 3 - pad) {
            abort();
        }
    }
#elif KS_ADMIN_TRANSFER_INPUT == 4
    std::vector<std::pair<std::string, std::string> > attributes;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        size_t tab = line.find('\t');
        if (tab != std::string::npos) {
            attributes.emplace_back(line.substr(0, tab), line.substr(tab + 1));
        }
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    std::string file;
    if (fsso_stanza_file(attributes, &file)) {
        // What is written reads back as a stanza file of the given stanzas only.
        ZStanzaFileProperties back;
        try {
            back.parse(file.data(), file.size());
        } catch (const ZException&) {
            abort();
        }
        for (const std::string& stanza : back.keyNames()) {
            bool given = false;
            for (const auto& a : attributes) {
                given = given || a.first == stanza;
            }
            if (!given) {
                abort();
            }
        }
    }
#else
    int32_t offset = 0;
    std::string prefix;
    if (file_cat_offset(text, &offset, &prefix)) {
        size_t colon = text.find(':');
        if (prefix != (colon == std::string::npos ? "" : text.substr(colon + 1))) {
            abort();
        }
    }
#endif
    return 0;
}
