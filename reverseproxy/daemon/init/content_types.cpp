// Content types and directory-listing icons.
#include "reverseproxy/daemon/init/content_types.h"

#include <strings.h>

#include <cstring>
#include <string_view>

#include "reverseproxy/daemon/init/config_settings.h"
#include "webruntime/webcore/ksw_lock.h"
#include "webruntime/webcore/wildmat.h"

namespace {

bool equals(const config_stanza_entry& e, std::string_view piece, bool ignore_case) {
    if (e.name == nullptr || strlen(e.name) != piece.size()) {
        return false;
    }
    return ignore_case ? strncasecmp(e.name, piece.data(), piece.size()) == 0
                       : strncmp(e.name, piece.data(), piece.size()) == 0;
}

const config_stanza_entry* find(const config_stanza_table& t, std::string_view piece,
                                bool ignore_case) {
    for (const config_stanza_entry* e = t.entries; e != nullptr && e != t.end; ++e) {
        if (equals(*e, piece, ignore_case)) {
            return e;
        }
    }
    return nullptr;
}

}  // namespace

void config_get_file_content_type(const char* file_name, const char** mime_type,
                                  const char** encoding) {
    *mime_type = nullptr;
    *encoding = nullptr;
    std::string_view name = file_name != nullptr ? file_name : "";
    size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    // The pieces after the last dot and the one before it are all that is looked at.
    size_t last_dot = name.rfind('.');
    std::string_view last = last_dot == std::string_view::npos ? name : name.substr(last_dot + 1);
    size_t extensions = 0;
    for (char c : name) {
        extensions += c == '.' ? 1 : 0;
    }
    if (vx_cfg.content_encodings.count != 0 && extensions >= 2) {
        const config_stanza_entry* e = find(vx_cfg.content_encodings, last, false);
        if (e != nullptr) {
            *encoding = e->value;
            std::string_view rest = name.substr(0, last_dot);
            size_t dot = rest.rfind('.');
            last = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
        }
    }
    if (!last.empty()) {
        const config_stanza_entry* e = find(vx_cfg.content_mime_types, last, true);
        if (e != nullptr) {
            *mime_type = e->value;
        }
    }
    if (*mime_type == nullptr) {
        *mime_type = vx_cfg.content_mime_types_deftype;
    }
}

const char* config_get_index_icon(const char* file_name) {
    const char* mime = nullptr;
    const char* encoding = nullptr;
    config_get_file_content_type(file_name, &mime, &encoding);
    const char* icon = nullptr;
    auto* lock = static_cast<ksw_lock*>(vx_cfg.content_index_icons.reserved);
    if (lock != nullptr) {
        ksw_lock__read(lock, __FILE__, __LINE__, 1);
    }
    const config_stanza_table& t = vx_cfg.content_index_icons;
    for (const config_stanza_entry* e = t.entries; e != nullptr && e != t.end; ++e) {
        if (mime != nullptr && e->name != nullptr && wildmat(mime, e->name)) {
            icon = e->value;
            break;
        }
    }
    if (lock != nullptr) {
        ksw_lock__unlock(lock);
    }
    return icon != nullptr ? icon : vx_cfg.icons_unknownicon;
}
