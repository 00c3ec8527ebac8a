// The built-in "zorb" mechanism: at start it reads the ZORB key file; a login opens a token of
// that key set and names its user. The expiry goes back to the caller, which judges it.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "webruntime/ksauthnv2/mechanisms.h"
#include "platform/zorbtoken/zorbtoken.h"

namespace ksauthn {

namespace {

std::mutex g_lock;
zorb_keys_t* g_keys = nullptr;  // replaced only by a new start

}  // namespace

uint32_t zorb_login(const kqauthn_info_t* info, std::string* user) {
    auto* d = info != nullptr ? static_cast<kqauthn_zorb_data_t*>(const_cast<void*>(info->data))
                              : nullptr;
    if (d == nullptr) {
        return KQAUTHN_E_BAD_ARGUMENT;
    }
    if (d->keyfile != nullptr) {
        zorb_keys_t* keys = nullptr;
        if (zorb_read_key_file(d->keyfile, d->password != nullptr ? d->password : "", &keys) !=
            ZORB_OK) {
            return KQAUTHN_E_NOT_CONFIGURED;
        }
        std::lock_guard g(g_lock);
        zorb_delete_keys(g_keys);
        g_keys = keys;
        return KQAUTHN_E_ZORB_STARTED;
    }
    d->user = nullptr;
    d->domain = nullptr;
    d->expiry = 0;
    if (d->token == nullptr) {
        return KQAUTHN_E_BAD_ARGUMENT;
    }
    char* name = nullptr;
    char* realm = nullptr;
    int64_t expiry = 0;
    int rc = ZORB_E_DECODE;
    {
        std::lock_guard g(g_lock);
        if (g_keys == nullptr) {
            return KQAUTHN_E_NOT_CONFIGURED;
        }
        rc = zorb_token_decode2(g_keys, reinterpret_cast<const char*>(d->token),
                                static_cast<size_t>(d->length), &name, &realm, &expiry);
    }
    if (rc == ZORB_E_MEMORY) {
        return KQAUTHN_E_NO_MEMORY;
    }
    if (rc != ZORB_OK) {
        return KQAUTHN_E_FAILED;
    }
    *user = name;
    d->user = name;
    d->domain = realm;
    d->expiry = expiry;
    return 0;
}

void zorb_reset() {
    std::lock_guard g(g_lock);
    zorb_delete_keys(g_keys);
    g_keys = nullptr;
}

}  // namespace ksauthn
