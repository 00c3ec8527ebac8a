#include "sessionserver/admin/cli/ksv_admin_config.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "sessionserver/core/svcutl/vrs_svc.h"
#include "sessionserver/core/vrs_stanza.h"
#include "sessionserver/core/vrs_util.h"

namespace {

constexpr const char* kStanza = "ksv";
constexpr uint32_t kNoMemory = 0x38C52097u;
constexpr uint32_t kMissing = 0x38C5209Eu;
constexpr uint32_t kMissingLogged = 0x38C5209Fu;
constexpr uint32_t kInvalid = 0x38C520A0u;
constexpr uint32_t kBadNumberLogged = 0x38C532BEu;
constexpr uint32_t kPlainHttpLogged = 0x38C52149u;

// "a, b,c" -> {"a", "b", "c"}: blanks after a comma are skipped, blanks before one kept.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    while (true) {
        size_t comma = text.find(',', from);
        out.push_back(text.substr(from, comma == std::string::npos ? comma : comma - from));
        if (comma == std::string::npos) {
            break;
        }
        from = text.find_first_not_of(' ', comma + 1);
        if (from == std::string::npos) {
            from = text.size();
        }
    }
    return out;
}

char* copy(const std::string& s) { return strdup(s.c_str()); }

void free_mv(vr_dsess_admin_mv_string_t* mv) {
    for (int i = 0; i < mv->count; ++i) {
        free(mv->values[i]);
    }
    free(mv->values);
    *mv = {0, nullptr};
}

uint32_t to_mv(const std::vector<std::string>& items, vr_dsess_admin_mv_string_t* out) {
    std::vector<char*> texts;
    for (const std::string& s : items) {
        texts.push_back(const_cast<char*>(s.c_str()));
    }
    const vr_dsess_admin_mv_string_t src{static_cast<int>(texts.size()), texts.data()};
    return vr_dsess_admin_copy_mv_string(&src, out);
}

}  // namespace

void KSVAdminConfig::clear() {
    for (Instance& i : instances_) {
        free_mv(&i.urls);
    }
    instances_.clear();
    free_mv(&ssl_.server_dns);
    free(ssl_.key_file);
    free(ssl_.stash_file);
    free(ssl_.label);
    ssl_ = {{0, nullptr}, nullptr, nullptr, nullptr, 0};
    secure_ = false;
}

uint32_t KSVAdminConfig::load(const std::string& path, bool proxy) {
    clear();
    uint32_t st = 0;
    vrsStzFile* h = vrsStzFileOpen(path.c_str(), VRS_STZ_READ_ONLY, &st);
    if (h == nullptr || st != 0) {
        vrsStzFileClose(h);
        return st != 0 ? st : kMissing;
    }
    // Every key's values joined with commas, in file order; and each line's value.
    std::map<std::string, std::string> values;
    std::map<std::string, std::vector<std::string>> lines;
    // Moving to the stanza makes its first entry the current one.
    for (bool more = vrsStzMoveStanza(h, kStanza) != 0; more; more = vrsStzMoveNextEntry(h) != 0) {
        const char* key = vrsStzKey(h);
        const char* value = vrsStzValue(h);
        if (key == nullptr) {
            break;
        }
        lines[key].emplace_back(value != nullptr ? value : "");
        auto [it, fresh] = values.try_emplace(key, value != nullptr ? value : "");
        if (!fresh) {
            it->second += ",";
            it->second += value != nullptr ? value : "";
        }
    }
    vrsStzFileClose(h);

    auto log_missing = [&](const char* key) {
        vrs_svc_printf_withfile(vrksv_client_svc_handle, __FILE__, __LINE__, "%s%s%s",
                                VRKSV_SVC_AZN_SVC, VRS_SVC_SEV_ERROR, kMissingLogged, kStanza,
                                path.c_str(), key);
    };
    auto required = [&](const char* key, std::string* out) {
        auto it = values.find(key);
        if (it == values.end()) {
            log_missing(key);
            return false;
        }
        *out = it->second;
        return true;
    };
    auto optional = [&](const char* key, std::string* out) {
        auto it = values.find(key);
        if (it == values.end()) {
            return false;
        }
        *out = it->second;
        return true;
    };

    std::string keyFile, allowPlain;
    const bool haveKey = optional("ssl-keyfile", &keyFile) && !keyFile.empty();
    const bool plainAllowed = optional("allow-plain-http", &allowPlain) &&
                              strcasecmp(allowPlain.c_str(), "yes") == 0;
    if (!haveKey && !plainAllowed) {
        // Plain HTTP only when asked for: otherwise the key database is required.
        log_missing("ssl-keyfile");
        return kMissing;
    }
    std::string location, names;
    if (!required("location", &location) || !required("instances", &names)) {
        return kMissing;
    }
    const std::string scheme = haveKey ? "https://" : "http://";
    for (const std::string& name : split(names)) {
        if (default_.empty()) {
            default_ = name;
        }
        std::vector<std::string> urls;
        for (const std::string& loc : split(location)) {
            urls.push_back(scheme + loc + "/" + name + "/services/DSessAdmin" +
                           (proxy ? "Proxy" : ""));
        }
        Instance inst;
        inst.name = name;
        if ((st = to_mv(urls, &inst.urls)) != 0) {
            return st;
        }
        instances_.push_back(std::move(inst));
    }
    std::string timeout;
    if (!required("timeout", &timeout)) {
        return kMissing;
    }
    int32_t t = -1;
    if (vrs_strtol(timeout.c_str(), 10, &t) != 0 || timeout.empty() || t < 0) {
        vrs_svc_printf_withfile(vrksv_deploy_svc_handle, __FILE__, __LINE__, "%s%s%s", 3, 0x40,
                                kBadNumberLogged, timeout.c_str(), "timeout", "timeout");
        return kInvalid;
    }
    timeout_ = t;
    if (!haveKey) {
        vrs_svc_printf_withfile(vrksv_client_svc_handle, __FILE__, __LINE__, "%s%s",
                                VRKSV_SVC_AZN_SVC, VRS_SVC_SEV_WARNING, kPlainHttpLogged, kStanza,
                                path.c_str());
        return 0;
    }
    std::string dns, fips, stash, label;
    // A DN holds commas itself (RFC 2253): each "server-dns" line is one DN, never split.
    if (optional("server-dns", &dns) && (st = to_mv(lines["server-dns"], &ssl_.server_dns)) != 0) {
        return st;
    }
    if (optional("ssl-fips-enabled", &fips)) {
        ssl_.fips_mode = !fips.empty() && strchr("YyTt", fips[0]) != nullptr ? 1 : 0;
    }
    if (!required("ssl-keyfile-stash", &stash)) {
        return kMissing;
    }
    ssl_.key_file = copy(keyFile);
    ssl_.stash_file = copy(stash);
    if (optional("ssl-keyfile-label", &label)) {
        ssl_.label = copy(label);
    }
    if (ssl_.key_file == nullptr || ssl_.stash_file == nullptr ||
        (!label.empty() && ssl_.label == nullptr)) {
        VRS_LOG_CORE_ERROR("", kNoMemory);
        return kNoMemory;
    }
    secure_ = true;
    return 0;
}

const vr_dsess_admin_mv_string_t* KSVAdminConfig::urls(const char* instance) const {
    const std::string want = instance != nullptr ? std::string(instance) : default_;
    for (const Instance& i : instances_) {
        if (i.name == want) {
            return &i.urls;
        }
    }
    return nullptr;
}

std::vector<std::string> KSVAdminConfig::instances() const {
    std::vector<std::string> out;
    for (const Instance& i : instances_) {
        out.push_back(i.name);
    }
    return out;
}
