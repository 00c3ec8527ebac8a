// User session identifiers: building, parsing (with the sealed identifier bytes) and ending
// the session one names.
#include "reverseproxy/daemon/authn/modules/usersess/user_session_id.h"

#include <sys/random.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "platform/ksz/secret.h"
#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_trace.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/session/vx_cache_entry.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/base64.h"

namespace {

constexpr size_t kHeader = 24;
constexpr size_t kMaxLength = 300;
constexpr size_t kKeyBytes = 32;

std::mutex g_lock;
std::string g_key;  // the sealing key; set at start, else a random one on first use

std::string random_key() {
    std::string key(kKeyBytes, '\0');
    size_t got = 0;
    while (got < key.size()) {
        ssize_t n = getrandom(key.data() + got, key.size() - got, 0);
        if (n <= 0) {
            abort();  // no randomness: nothing can be sealed safely
        }
        got += static_cast<size_t>(n);
    }
    return key;
}

std::string sealing_key() {
    std::lock_guard g(g_lock);
    if (g_key.empty()) {
        g_key = random_key();
    }
    return g_key;
}

void put32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>((v >> shift) & 0xff);
    }
}

uint32_t get32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

std::string b64(const std::string& raw) {
    std::unique_ptr<char, decltype(&free)> text(
        base64_std_encode(reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<uint32_t>(raw.size())),
        &free);
    return text != nullptr ? std::string(text.get()) : std::string();
}

}  // namespace

void usersess_init(unsigned long* status) {
    *status = 0;
    const char* path = vx_cfg.session_user_session_id_key_file;
    if (path == nullptr || *path == '\0') {
        VRWTRACE(g_vx_authn_trace, 9,
                 "No user session id key file: identifiers name this instance's sessions\n");
        usersess_set_key("");
        return;
    }
    std::string key;
    if (!ks_read_secret_key_file(path, &key) || key.size() != kKeyBytes) {
        // The path is a setting, not a secret; the key itself is never traced.
        VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_ERROR, USERSESS_BAD_ID, "");
        *status = USERSESS_BAD_ID;
        return;
    }
    usersess_set_key(key);
}

void usersess_set_key(const std::string& key) {
    std::lock_guard g(g_lock);
    g_key = key.empty() ? random_key() : key;
}

void user_session_id_from_key(VXCacheKey* key, int switchedUser, std::string* text) {
    text->clear();
    if (key == nullptr) {
        return;
    }
    int32_t type = 0;
    const char* bytes = nullptr;
    int32_t length = 0;
    key->getInternalId(&type, &bytes, &length);
    if (bytes == nullptr || length <= 0 || type < 0) {
        return;
    }
    // The sealed text binds the creation time and the type to the identifier bytes.
    const uint32_t created = static_cast<uint32_t>(time(nullptr) & 0xffffffffu);
    std::string bound;
    put32(bound, created);
    put32(bound, static_cast<uint32_t>(type));
    bound.append(bytes, static_cast<size_t>(length));
    std::string sealed;
    if (!ks_seal_secret(sealing_key(), bound, "", &sealed) || sealed.empty() ||
        sealed.size() > kMaxLength) {
        return;
    }
    std::string record;
    put32(record, created);
    put32(record, static_cast<uint32_t>(type) + (switchedUser != 0 ? USERSESS_SWITCHED_USER : 0));
    put32(record, static_cast<uint32_t>(sealed.size()));
    put32(record, 0);
    put32(record, 0);
    put32(record, 0);
    record += sealed;
    std::string server(vx_cfg.server_server_name != nullptr ? vx_cfg.server_server_name : "");
    server += '\0';
    std::string first = b64(server);
    std::string second = b64(record);
    if (first.empty() || second.empty()) {
        return;
    }
    *text = first + "_" + second;
}

void set_user_session_id_attr(azn_creds_h_t creds, int switchedUser, VXCacheKey* key) {
    if (creds == AZN_C_INVALID_HANDLE || key == nullptr) {
        return;
    }
    char* existing = nullptr;
    if (azn_creds_get_attr_value_string(creds, 0, "tagvalue_user_session_id", &existing) == 0 &&
        existing != nullptr) {
        azn_release_string(&existing);
        return;
    }
    std::string id;
    user_session_id_from_key(key, switchedUser, &id);
    if (!id.empty() && vx_cfg.session_user_session_ids_include_replica_set != 0) {
        id += ":";
        id += key->getReplicaSet();
    }
    azn_creds_set_attr_value_string(creds, 0, "tagvalue_user_session_id", id.c_str());
}

void usersess_set_user_session_id(VXCacheKey* key, azn_creds_h_t creds) {
    set_user_session_id_attr(creds, 0, key);
}

VXCacheKey* user_session_id_to_key(const char* text, unsigned long* status) {
    *status = 0;
    if (text == nullptr) {
        *status = USERSESS_BAD_ID;
        return nullptr;
    }
    const char* colon = strchr(text, ':');
    std::string record(text, colon != nullptr ? static_cast<size_t>(colon - text) : strlen(text));
    std::string replicaSet;
    if (colon != nullptr) {
        replicaSet = colon + 1;
    } else if (vx_cfg.session_standard_junction_replica_set != nullptr) {
        replicaSet = vx_cfg.session_standard_junction_replica_set;
    }
    VXCacheKey* key = authn_cache_new_key(replicaSet.c_str(), status);
    if (key == nullptr || *status != 0) {
        if (*status == 0) {
            *status = AUTHN_CACHE_TRY_LATER;
        }
        delete key;
        key = nullptr;
        return nullptr;
    }
    auto refuse = [&] {
        *status = USERSESS_BAD_ID;
        delete key;
        key = nullptr;
        return nullptr;
    };
    unsigned char* raw = nullptr;
    uint32_t rawLength = 0;
    if (!record.empty()) {
        base64_std_decode(record.data(), static_cast<uint32_t>(record.size()), &raw, &rawLength);
    }
    std::unique_ptr<unsigned char, decltype(&free)> owned(raw, &free);
    if (raw == nullptr || rawLength <= kHeader) {
        return refuse();
    }
    const uint32_t created = get32(raw);
    const uint32_t typeField = get32(raw + 4);
    const uint32_t length = get32(raw + 8);
    if (static_cast<int32_t>(typeField) < 0 || length < 1 || length > kMaxLength ||
        rawLength != length + kHeader || get32(raw + 12) != 0 || get32(raw + 16) != 0 ||
        get32(raw + 20) != 0) {
        return refuse();
    }
    const uint32_t type = typeField & ~USERSESS_SWITCHED_USER;
    std::string bound;
    if (!ks_unseal_secret(sealing_key(),
                          std::string_view(reinterpret_cast<const char*>(raw) + kHeader, length),
                          "", &bound) ||
        bound.size() <= 8 || bound.size() - 8 > kMaxLength ||
        get32(reinterpret_cast<const unsigned char*>(bound.data())) != created ||
        get32(reinterpret_cast<const unsigned char*>(bound.data()) + 4) != type) {
        return refuse();
    }
    key->initKey(static_cast<int32_t>(type),
                 reinterpret_cast<const unsigned char*>(bound.data()) + 8,
                 static_cast<int32_t>(bound.size() - 8), status);
    if (*status != 0) {
        delete key;
        key = nullptr;
        return nullptr;
    }
    return key;
}

unsigned long terminateUserSession(const char* text) {
    unsigned long status = 0;
    AuthnCallTrace trace("terminateUserSession", &status);
    // A whole identifier starts with the server name's part; the record follows the "_".
    const char* underscore = text != nullptr ? strchr(text, '_') : nullptr;
    VXCacheKey* key = user_session_id_to_key(underscore != nullptr ? underscore + 1 : text,
                                             &status);
    if (key == nullptr) {
        return status;
    }
    VXCredsCacheEntry* entry = authn_cache_find_entry(*key, VXCache::NoExtend, &status);
    if (entry != nullptr && status == 0) {
        VXCacheKey* newKey = nullptr;
        authn_cache_remove_or_pop_entry(entry, CREDS_CACHE_DESTROY_ADMIN, &newKey, &status);
        delete newKey;
    } else {
        status = USERSESS_NO_SESSION;
    }
    delete key;
        key = nullptr;
    return status;
}
