#include "platform/vraudutl/session_ref.h"

#include <cstring>
#include <mutex>

namespace {

struct SessionKey {
    std::mutex mutex;
    std::string configured;  // empty: none configured
    std::string drawn;       // the process's random key, empty until drawn
};

SessionKey& sessionKey() {
    static SessionKey* key = new SessionKey;  // never destroyed: audit records may come late
    return *key;
}

}  // namespace

void VRAuditSetSessionKey(const char* key) {
    SessionKey& k = sessionKey();
    std::lock_guard<std::mutex> lock(k.mutex);
    k.configured = key != nullptr ? key : "";
}

std::string VRAuditSessionRef(ICC_t* ctx, const char* session_id) {
    if (session_id == nullptr || ctx == nullptr) {
        return "";
    }
    std::string key;
    {
        SessionKey& k = sessionKey();
        std::lock_guard<std::mutex> lock(k.mutex);
        if (k.configured.empty() && k.drawn.empty()) {
            unsigned char bytes[32];
            if (ICC_RAND_bytes(ctx, bytes, static_cast<int>(sizeof bytes)) != 1) {
                return "";
            }
            k.drawn.assign(reinterpret_cast<const char*>(bytes), sizeof bytes);
        }
        key = k.configured.empty() ? k.drawn : k.configured;
    }
    unsigned char mac[ICC_EVP_MAX_MD_SIZE];
    size_t n = 0;
    if (ICC_HMAC(ctx, "SHA256", reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                 reinterpret_cast<const unsigned char*>(session_id), std::strlen(session_id), mac,
                 sizeof mac, &n) != 1 ||
        n < 8) {
        return "";
    }
    static const char kHex[] = "0123456789abcdef";
    std::string ref;
    ref.reserve(16);
    for (size_t i = 0; i < 8; ++i) {
        ref += kHex[mac[i] >> 4];
        ref += kHex[mac[i] & 0xF];
    }
    return ref;
}
