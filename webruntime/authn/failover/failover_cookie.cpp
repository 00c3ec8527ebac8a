// Failover cookie contents: issue, activity refresh and authentication.
#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "webruntime/ropq/ropq.h"
#include "serviceability/svc/ks_svc.h"
#include "webruntime/authn/failover/failover_cookie.h"
#include "webruntime/cdsso/cdsso_keytab.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/wildmat.h"

namespace {

// Statuses for the cookie functions, zero meaning success. Several come in pairs, where the
// detailed one is logged and the general one is returned: kAznReturned with kAznFailed,
// kUnknownMethodValue with kUnknownMethod, kAuthSystemFailureText with kAuthSystemFailure.
constexpr uint32_t kNoMemory = 0x38CF0096;
constexpr uint32_t kAznReturned = 0x38AD50C9;
constexpr uint32_t kAznFailed = 0x38AD50CA;
constexpr uint32_t kDecodeFailed = 0x38CF07B7;
constexpr uint32_t kExpired = 0x38CF07BB;
constexpr uint32_t kNoActivityStamp = 0x38CF07FF;
constexpr uint32_t kUnknownMethodValue = 0x38CF0800;
constexpr uint32_t kUnknownMethod = 0x38CF0801;
constexpr uint32_t kAuthSystemFailure = 0x38CF0802;
constexpr uint32_t kAuthSystemFailureText = 0x38CF0803;
constexpr uint32_t kLifetimeMissing = 0x38CF0821;
constexpr uint32_t kActivityMissing = 0x38CF082A;
constexpr int kCdssoSub = 11;
// SHA-256 gives 32 bytes, written as two hexadecimal digits each.
constexpr size_t kMacHex = 64;
// The text from which the MAC key is derived. Changing it gives a different MAC key, so cookies
// already issued, and those of servers that still use the old label, would be refused.
constexpr char kMacLabel[] = "vrw-failover-cookie-mac-v1";

// Authentication method of the original login, then the method used to log in from its cookie.
// Failover names are listed as well, so that a session which itself began with a failover cookie
// can be issued another one and be accepted again.
const char* const kMethods[][2] = {
    {"password", "failover-password"},
    {"failover-password", "failover-password"},
    {"token-card", "failover-token-card"},
    {"failover-token-card", "failover-token-card"},
    {"certificate", "failover-certificate"},
    {"failover-certificate", "failover-certificate"},
    {"ssl", "failover-certificate"},
    {"cdsso", "failover-cdsso"},
    {"failover-cdsso", "failover-cdsso"},
    {"sso-consume", "failover-cdsso"},
    {"failover-sso-consume", "failover-sso-consume"},
    {"http-request", "failover-http-request"},
    {"failover-http-request", "failover-http-request"},
    {"kerberosv5", "failover-kerberosv5"},
    {"failover-kerberosv5", "failover-kerberosv5"},
    {"ext-auth-interface", "failover-ext-auth-interface"},
    {"failover-ext-auth-interface", "failover-ext-auth-interface"},
};

int64_t now() { return static_cast<int64_t>(time(nullptr)); }

// Eight characters of lower-case hexadecimal, padded with spaces on the left, and a dot:
// 1700000000 gives "6553f100.". The time is cut to 32 unsigned bits, so -1 becomes "ffffffff." and
// reads back as 4294967295.
std::string stamp(int64_t t) {
    char buf[24];
    snprintf(buf, sizeof buf, "%8lx.", static_cast<unsigned long>(static_cast<uint32_t>(t)));
    return buf;
}

// The first value of a cookie attribute read back as a stamp; false when absent.
bool read_stamp(const cdsso_attrlist_t* list, const char* name, int64_t* out) {
    // strtoul skips the padding spaces and stops at the dot. A value without hexadecimal digits
    // reads as 0 and still counts as present.
    const char* v = ropq_get_attr_value(ropq_find_attr(list, name), 0);
    if (v == nullptr) {
        return false;
    }
    *out = static_cast<int64_t>(strtoul(v, nullptr, 16));
    return true;
}

// A thread's HMAC-SHA-256 context keyed with the MAC key of the failover key it was made
// for: deriving the MAC key and setting up the HMAC (its padded key blocks hashed) are most of
// a MAC's cost, and the key changes only when the key file is loaded again. The failover key's
// bytes are kept to tell when it did.
class PreparedMac {
  public:
    PreparedMac() = default;
    PreparedMac(const PreparedMac&) = delete;
    PreparedMac& operator=(const PreparedMac&) = delete;
    ~PreparedMac() { drop(); }

    // The context, re-initialised for a new MAC under the key; null when it cannot be made.
    EVP_MAC_CTX* start(const unsigned char* key, size_t keyLen) {
        // The length is compared first, so CRYPTO_memcmp reads only bytes that both keys have; its
        // running time doesn't depend on where the keys differ.
        if (ctx_ != nullptr && keyLen == key_.size() &&
            CRYPTO_memcmp(key, key_.data(), keyLen) == 0) {
            // The key set at the start stays: a null key re-initialises with it.
            if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1) {
                return ctx_;
            }
        }
        // Reached for a new key, for the first use and when the re-initialisation failed; each
        // time the context is built afresh.
        drop();
        // The MAC key is the HMAC of the label under the failover key, so the key that encrypts
        // the token is not used directly for the MAC. It is wiped on each way out below.
        unsigned char macKey[EVP_MAX_MD_SIZE];
        unsigned int macKeyLen = 0;
        if (HMAC(EVP_sha256(), key, static_cast<int>(keyLen),
                 reinterpret_cast<const unsigned char*>(kMacLabel), sizeof kMacLabel - 1, macKey,
                 &macKeyLen) == nullptr) {
            OPENSSL_cleanse(macKey, sizeof macKey);
            return nullptr;
        }
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
        // The context holds its own reference to the algorithm, so the fetched one can be released
        // at once, also when either call returned null.
        EVP_MAC_free(mac);
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end()};
        const bool ok = ctx != nullptr && EVP_MAC_init(ctx, macKey, macKeyLen, params) == 1;
        OPENSSL_cleanse(macKey, sizeof macKey);
        if (!ok) {
            EVP_MAC_CTX_free(ctx);
            return nullptr;
        }
        // The key bytes and the context are stored only after a successful initialisation, so a
        // non-null ctx_ is keyed for exactly the bytes in key_.
        key_.assign(key, key + keyLen);
        ctx_ = ctx;
        return ctx_;
    }

    // Wipes the key bytes before clear(), which only resets the size and leaves the contents in
    // memory.
    void drop() {
        EVP_MAC_CTX_free(ctx_);
        ctx_ = nullptr;
        if (!key_.empty()) {
            OPENSSL_cleanse(key_.data(), key_.size());
            key_.clear();
        }
    }

  private:
    EVP_MAC_CTX* ctx_ = nullptr;
    std::vector<unsigned char> key_;
};
// One per thread, because a MAC context holds the state of the computation under way; this way no
// lock is needed.
thread_local PreparedMac t_mac;

// The MAC of the token text as lower-case hexadecimal; false without a key.
bool cookie_mac(const char* text, size_t length, char hex[kMacHex + 1]) {
    // The key is looked up for each MAC, so a key loaded again is noticed by the byte comparison
    // in start().
    CDSSOKey* key = CDSSOKeyTable::instance().getKey(VRW_FAILOVER_KEY_NAME);
    if (key == nullptr || key->getKeyData() == nullptr) {
        return false;
    }
    PreparedMac& prepared = t_mac;
    EVP_MAC_CTX* ctx = prepared.start(key->getKeyData(), key->getKeyLen());
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t macLen = 0;
    if (ctx == nullptr ||
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(text), length) != 1 ||
        EVP_MAC_final(ctx, mac, &macLen, sizeof mac) != 1) {
        // A context that failed midway is discarded, and the next call builds a new one.
        prepared.drop();
        return false;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    // The high half of each byte goes first: 0x3f becomes "3f". The second bound keeps the writes
    // inside hex, and the 32 bytes of SHA-256 fill its 64 digits exactly.
    for (size_t i = 0; i < macLen && i * 2 < kMacHex; ++i) {
        hex[i * 2] = kDigits[mac[i] >> 4];
        hex[i * 2 + 1] = kDigits[mac[i] & 0x0f];
    }
    OPENSSL_cleanse(mac, sizeof mac);
    hex[kMacHex] = '\0';
    return true;
}

// Encodes the record and appends the MAC; the mapped status.
uint32_t encode_cookie(vrw_failover_handle_t h, cdsso_authtok_t* tok, char** text,
                       uint32_t* length) {
    char* token = nullptr;
    uint32_t tokenLen = 0;
    // The token is encrypted first and the MAC is taken over the encoded text, which lets the
    // reader check the MAC before it decodes anything.
    uint32_t st = cdsso_token_encode(CDSSO_TOKEN_AUTHTOK, VRW_FAILOVER_KEY_NAME,
                                     CDSSO_PROTECT_ENCRYPT, tok, h->localCodePage, &token,
                                     &tokenLen);
    if (st != 0) {
        return vrw_failover_map_token_status(st);
    }
    char hex[kMacHex + 1];
    if (!cookie_mac(token, tokenLen, hex)) {
        cdsso_free(token);
        return vrw_failover_map_token_status(CDSSO_NO_KEY);
    }
    // Token, dot, 64 digits and a terminating zero: a token of 100 characters takes 166 bytes, and
    // the reported length is 165. The buffer comes from malloc, unlike the token, so it is
    // released with free().
    auto* out = static_cast<char*>(malloc(tokenLen + 1 + kMacHex + 1));
    if (out == nullptr) {
        cdsso_free(token);
        return kNoMemory;
    }
    memcpy(out, token, tokenLen);
    out[tokenLen] = '.';
    memcpy(out + tokenLen + 1, hex, kMacHex + 1);
    cdsso_free(token);
    *text = out;
    *length = tokenLen + 1 + static_cast<uint32_t>(kMacHex);
    return 0;
}

// The authorization API's own status goes only to the log; callers get one general status.
uint32_t azn_failed(const char* function, azn_status_t st) {
    VRW_LOG(VRW_SVC_WKQ, WKQ_S_AZN, VRW_SVC_ERROR, kAznReturned, "%s%lx", function,
            static_cast<unsigned long>(st));
    return kAznFailed;
}

// On success the list owns the attribute. On failure it is destroyed here, so the caller has only
// the list to release.
bool add_text(cdsso_attrlist_t* list, const char* name, const std::string& value) {
    cdsso_usr_attr_t* a = ropq_create_usr_attr(name);
    if (a == nullptr || !ropq_add_value_to_attr(value.c_str(), a) || !ropq_add_attr_to_list(a, list)) {
        ropq_destroy_usr_attr(a);
        return false;
    }
    return true;
}

// Adds the credential's attributes that match an add pattern, with their string values.
uint32_t add_cred_attrs(vrw_failover_handle_t h, azn_creds_h_t creds, cdsso_attrlist_t* list) {
    if (h->addPatterns.empty()) {
        return 0;
    }
    azn_attrlist_h_t al = AZN_C_INVALID_HANDLE;
    azn_status_t st = azn_creds_get_attrlist_for_subject(creds, 0, &al);
    if (st != 0) {
        return azn_failed("azn_creds_get_attrlist_for_subject", st);
    }
    azn_string_t* names = nullptr;
    uint32_t result = 0;
    if ((st = azn_attrlist_get_names(al, &names)) != 0) {
        // From here on there is no early return, because the names and the attribute list are
        // released at the end.
        result = azn_failed("azn_attrlist_get_names", st);
    }
    for (size_t i = 0; result == 0 && names != nullptr && names[i] != nullptr; ++i) {
        bool match = false;
        // One matching pattern is enough; stopping there means an attribute matched by two
        // patterns is still added once.
        for (const auto& p : h->addPatterns) {
            if (wildmat(names[i], p.c_str()) != 0) {
                match = true;
                break;
            }
        }
        uint32_t count = 0;
        // An attribute whose values can't be counted is left out and does not fail the cookie.
        if (!match || azn_attrlist_name_get_num(al, names[i], &count) != 0) {
            continue;
        }
        cdsso_usr_attr_t* a = nullptr;
        for (uint32_t j = 0; j < count && result == 0; ++j) {
            azn_string_t v = nullptr;
            // Entries that can't be read as a string are passed over in the same way.
            if (azn_attrlist_get_entry_string_value(al, names[i], j, &v) != 0 || v == nullptr) {
                continue;
            }
            // Created at the first usable value, so an attribute with no string values leaves no
            // empty entry in the cookie.
            if (a == nullptr && (a = ropq_create_usr_attr(names[i])) == nullptr) {
                result = kNoMemory;
            } else if (!ropq_add_value_to_attr(v, a)) {
                result = kNoMemory;
            }
            azn_release_string(&v);
        }
        // The list takes over the attribute only if everything went well; otherwise it is still
        // owned here and must be destroyed.
        if (a != nullptr && (result != 0 || !ropq_add_attr_to_list(a, list))) {
            ropq_destroy_usr_attr(a);
            result = result != 0 ? result : kNoMemory;
        }
    }
    azn_release_strings(&names);
    azn_attrlist_delete(&al);
    return result;
}

void log_expired() { VRW_LOG(VRW_SVC_WWA, kCdssoSub, VRW_SVC_WARNING, kExpired, ""); }

}  // namespace

extern "C" {

// Exact, case-sensitive lookup. A null original, from a cookie that names no method, is treated as
// a password login, while an unlisted name gives null, which the authentication refuses. The
// result is a constant that nobody frees.
const char* vrw_failover_method(const char* original) {
    if (original == nullptr) {
        return "failover-password";
    }
    for (const auto& m : kMethods) {
        if (strcmp(m[0], original) == 0) {
            return m[1];
        }
    }
    return nullptr;
}

uint32_t vrw_failover_cookie_read(vrw_failover_handle_t h, const char* text, uint32_t length,
                                  cdsso_authtok_t** token) {
    *token = nullptr;
    // The shortest text let through is 66 characters: one of token, the dot and 64 digits. The
    // length test must stay ahead of the index, which would wrap around for shorter texts. With
    // length 165 the dot has to be at index 100.
    if (text == nullptr || length <= kMacHex + 1 || text[length - kMacHex - 1] != '.') {
        return kDecodeFailed;
    }
    const uint32_t tokenLen = length - static_cast<uint32_t>(kMacHex) - 1;
    char hex[kMacHex + 1];
    // The MAC is recomputed over the token part and compared before decoding, so a changed cookie
    // never reaches the decoder.
    if (!cookie_mac(text, tokenLen, hex)) {
        return vrw_failover_map_token_status(CDSSO_NO_KEY);
    }
    // Compares in time that doesn't depend on the first difference. The digits are made in lower
    // case, so the same MAC in upper case is refused.
    if (CRYPTO_memcmp(hex, text + tokenLen + 1, kMacHex) != 0) {
        return kDecodeFailed;
    }
    void* rec = nullptr;
    uint32_t st = cdsso_token_decode(CDSSO_TOKEN_AUTHTOK, VRW_FAILOVER_KEY_NAME,
                                     CDSSO_PROTECT_ENCRYPT, text, tokenLen, h->localCodePage, &rec);
    if (st != 0) {
        return vrw_failover_map_token_status(st);
    }
    *token = static_cast<cdsso_authtok_t*>(rec);
    return 0;
}

// Collects the stamps and the matching credential attributes in a list, wraps them with the user
// and domain in a record, and seals that with encode_cookie. On success *text is the caller's to
// free(). On failure it stays null and *next_update is not touched.
uint32_t vrw_generate_failover_cookie_contents2(vrw_failover_handle_t h, azn_creds_h_t creds,
                                                uint32_t additional, int64_t lifetime_expiry,
                                                int64_t activity_expiry, char** text,
                                                uint32_t* length, int64_t* next_update) {
    *text = nullptr;
    *length = 0;
    azn_string_t user = nullptr;
    azn_status_t ast = azn_creds_get_attr_value_string(creds, 0, azn_cred_principal_name, &user);
    // A null name with a zero status is a failure too, since the cookie can't do without a user.
    if (ast != 0 || user == nullptr) {
        return azn_failed("azn_creds_get_attr_value_string", ast);
    }
    azn_string_t domain = nullptr;
    // The domain is optional: if it is missing or empty, the literal "Domain" goes into the
    // record.
    if (azn_creds_get_attr_value_string(creds, 0, azn_cred_principal_domain, &domain) != 0) {
        domain = nullptr;
    }
    uint32_t st = 0;
    cdsso_attrlist_t* list = ropq_create_usr_attr_list();
    if (list == nullptr) {
        st = kNoMemory;
    } else {
        const int64_t t = now();
        // vrwfo0 holds the time of issue, vrwfo1 the activity expiry, vrwfo2 the lifetime expiry
        // and vrwfo3 the additional value. An additional value of 0 is not written, and
        // authentication then reports 0. The chain stops at the first failure, which is reported
        // as lack of memory.
        bool ok = add_text(list, "vrwfo0", stamp(t)) &&
                  (!h->addActivityStamp || add_text(list, "vrwfo1", stamp(activity_expiry))) &&
                  (!h->addLifetimeStamp || add_text(list, "vrwfo2", stamp(lifetime_expiry))) &&
                  (additional == 0 || add_text(list, "vrwfo3", stamp(additional)));
        st = ok ? add_cred_attrs(h, creds, list) : kNoMemory;
    }
    cdsso_authtok_t* tok = nullptr;
    if (st == 0) {
        const char* d = domain != nullptr && *domain != '\0' ? domain : "Domain";
        if (cdsso_authtok_create(user, d, list, &tok) != 0) {
            st = kNoMemory;
        }
        list = nullptr;  // the record owns it now
    }
    // Frees a list that never got as far as cdsso_authtok_create, for instance when reading the
    // credential failed.
    ropq_destroy_usr_attr_list(list);
    if (st == 0) {
        st = encode_cookie(h, tok, text, length);
    }
    if (st == 0 && next_update != nullptr) {
        *next_update = now() + h->updateInterval;
    }
    cdsso_authtok_free(&tok);
    azn_release_string(&user);
    azn_release_string(&domain);
    return st;
}

uint32_t vrw_generate_failover_cookie_contents(vrw_failover_handle_t h, azn_creds_h_t creds,
                                               int64_t lifetime_expiry, int64_t activity_expiry,
                                               char** text, uint32_t* length,
                                               int64_t* next_update) {
    return vrw_generate_failover_cookie_contents2(h, creds, 0, lifetime_expiry, activity_expiry,
                                                  text, length, next_update);
}

extern "C++" {
namespace {

// The refresh that a thread made last. The same cookie refreshed again within the same second,
// to the same activity expiry, gets the same stamps: the text made then serves again, without
// reading, checking and sealing the cookie once more (those are most of a refresh's cost, and
// a browser sends the same cookie with every request of a page). Only the exact bytes of a
// cookie that was read and checked match.
struct LastRefresh {
    // Holds a handle's serial. Serials start at 1, so the initial 0 keeps an unused entry from
    // matching.
    uint64_t handle = 0;
    int64_t time = 0;
    int64_t activity = 0;
    std::string in;
    std::string out;

    bool matches(uint64_t h, int64_t t, int64_t a, const char* text, uint32_t length) const {
        // The cheap number tests come first, and the sizes must agree before memcmp may read
        // length bytes of both texts.
        return handle == h && time == t && activity == a && text != nullptr &&
               in.size() == length && memcmp(in.data(), text, length) == 0;
    }
};
thread_local LastRefresh t_last;
// The refresh that any thread made last, where a thread whose own is stale looks before making
// the cookie again: a cookie served by many threads is sealed about once a second, not once a
// second by each of them. Never destroyed: threads may refresh while the process exits.
struct SharedRefresh {
    std::mutex lock;
    LastRefresh last;  // guarded by lock
};
SharedRefresh& shared_refresh() {
    // The initialisation of a function's static variable runs once even if several threads arrive
    // together.
    static auto* shared = new SharedRefresh;
    return *shared;
}

}  // namespace
}

// Renews the activity expiry in a cookie. A zero return with *new_text still null means the old
// cookie stays in use. Otherwise *new_text points into this thread's cache and holds only until
// the thread's next refresh, so a caller that needs it longer must copy it. *next_update moves
// forward only when a text is returned.
uint32_t vrw_failover_cookie_refresh_expiration_time_view(vrw_failover_handle_t h,
                                                          const char* text, uint32_t length,
                                                          int64_t activity_expiry,
                                                          const char** new_text,
                                                          uint32_t* new_length,
                                                          int64_t* next_update) {
    *new_text = nullptr;
    *new_length = 0;
    const int64_t t = now();
    // Not due yet, or refresh is turned off. With *next_update at 1000 the call returns at 999 and
    // goes on at 1000.
    if ((next_update != nullptr && t < *next_update) || h->updateInterval < 0) {
        return 0;
    }
    LastRefresh& last_made = t_last;
    // The thread's own entry is tried first because it needs no lock.
    bool found = last_made.matches(h->serial, t, activity_expiry, text, length);
    if (!found) {
        SharedRefresh& shared = shared_refresh();
        std::lock_guard<std::mutex> hold(shared.lock);
        if (shared.last.matches(h->serial, t, activity_expiry, text, length)) {
            // Copied while the lock is held, so the returned pointer refers to the thread's own
            // string and not to one that another thread may overwrite.
            last_made = shared.last;
            found = true;
        }
    }
    if (found) {
        *new_text = last_made.out.c_str();
        *new_length = static_cast<uint32_t>(last_made.out.size());
        if (next_update != nullptr) {
            *next_update = t + h->updateInterval;
        }
        return 0;
    }
    cdsso_authtok_t* tok = nullptr;
    uint32_t st = vrw_failover_cookie_read(h, text, length, &tok);
    if (st != 0) {
        return st;
    }
    // A cookie that is past its lifetime is not renewed.
    if (t > tok->created + h->lifetime || t < tok->created - h->lifetime) {
        // The window reaches both ways to allow for clocks that differ between servers: with a
        // lifetime of 3600, a cookie created at 10000 is accepted from 6400 to 13600.
        log_expired();
        cdsso_authtok_free(&tok);
        return kExpired;
    }
    int64_t last = 0;
    int64_t activity = 0;
    // Reasons to leave the cookie alone without an error: no issue stamp, too soon after the last
    // renewal, no expiry to write, or no activity stamp to replace. With an interval of 60 and a
    // stamp of 1000, 1060 is still too soon and 1061 renews; an interval of 0 skips that test. The
    // activity value is read only to learn whether it is there.
    if (!read_stamp(tok->attributes, "vrwfo0", &last) ||
        (h->updateInterval != 0 && t <= last + h->updateInterval) || activity_expiry == 0 ||
        !read_stamp(tok->attributes, "vrwfo1", &activity)) {
        cdsso_authtok_free(&tok);
        return 0;
    }
    // Both stamps change together: vrwfo0 is what the interval test above reads next time.
    if (!ropq_replace_attr_value(tok->attributes, "vrwfo0", stamp(t).c_str()) ||
        !ropq_replace_attr_value(tok->attributes, "vrwfo1", stamp(activity_expiry).c_str())) {
        cdsso_authtok_free(&tok);
        return kNoActivityStamp;
    }
    char* made = nullptr;
    uint32_t madeLen = 0;
    st = encode_cookie(h, tok, &made, &madeLen);
    cdsso_authtok_free(&tok);
    if (st == 0) {
        // Written only after a successful encoding, so the entry pairs a checked input with its
        // sealed output. The input is copied before out is replaced, which keeps text readable
        // even if it points into the earlier out.
        last_made.handle = h->serial;
        last_made.time = t;
        last_made.activity = activity_expiry;
        last_made.in.assign(text, length);
        last_made.out.assign(made, madeLen);
        free(made);
        {
            SharedRefresh& shared = shared_refresh();
            // The lock covers only this copy, not the sealing. Two threads may therefore both seal
            // the same cookie at the same moment, and the last one to finish leaves its text here.
            std::lock_guard<std::mutex> hold(shared.lock);
            shared.last = last_made;
        }
        *new_text = last_made.out.c_str();
        *new_length = madeLen;
        if (next_update != nullptr) {
            *next_update = t + h->updateInterval;
        }
    }
    return st;
}

// The same refresh for callers that want to own the text: the view is copied into a malloc buffer
// which they free().
uint32_t vrw_failover_cookie_refresh_expiration_time(vrw_failover_handle_t h, const char* text,
                                                     uint32_t length, int64_t activity_expiry,
                                                     char** new_text, uint32_t* new_length,
                                                     int64_t* next_update) {
    *new_text = nullptr;
    *new_length = 0;
    const char* made = nullptr;
    uint32_t madeLen = 0;
    // The view function has already moved *next_update when the copy is made. If the copy then
    // fails, the old time is put back, so the refresh is not skipped until the next interval.
    const int64_t previous = next_update != nullptr ? *next_update : 0;
    uint32_t st = vrw_failover_cookie_refresh_expiration_time_view(
        h, text, length, activity_expiry, &made, &madeLen, next_update);
    // Null with status 0 means nothing to renew, and is passed on as such.
    if (st != 0 || made == nullptr) {
        return st;
    }
    auto* copy = static_cast<char*>(malloc(madeLen + 1));
    if (copy == nullptr) {
        if (next_update != nullptr) {
            *next_update = previous;
        }
        return kNoMemory;
    }
    // One byte more than the length, to take the terminating zero of the cached string along.
    memcpy(copy, made, madeLen + 1);
    *new_text = copy;
    *new_length = madeLen;
    return 0;
}

// Checks the cookie and its stamps, logs the user in with the matching failover method, then lets
// the engine build the final credential from the fresh one and the cookie's attributes. The
// outputs are cleared first, so they hold defined values on an early return. creds is required;
// method, additional and lifetime_expiry may be null.
uint32_t vrw_failover_cookie_authenticate2(vrw_failover_handle_t h, const char* text,
                                           uint32_t length, const char* domain, int family,
                                           const char* address, const char* browser_info,
                                           const char* qop, char** method, azn_creds_h_t* creds,
                                           uint32_t* additional, int64_t* lifetime_expiry) {
    if (creds != nullptr) {
        *creds = AZN_C_INVALID_HANDLE;
    }
    if (additional != nullptr) {
        *additional = 0;
    }
    if (lifetime_expiry != nullptr) {
        *lifetime_expiry = 0;
    }
    if (method != nullptr) {
        *method = nullptr;
    }
    if (length == 0 || creds == nullptr) {
        return kAuthSystemFailure;
    }
    cdsso_authtok_t* tok = nullptr;
    uint32_t st = vrw_failover_cookie_read(h, text, length, &tok);
    if (st != 0) {
        return st;
    }
    const int64_t t = now();
    // The same two-way window as for a refresh, checked before the stamps are looked at.
    if (t > tok->created + h->lifetime || t < tok->created - h->lifetime) {
        log_expired();
        cdsso_authtok_free(&tok);
        return kExpired;
    }
    int64_t v = 0;
    if (read_stamp(tok->attributes, "vrwfo2", &v)) {
        if (lifetime_expiry != nullptr) {
            *lifetime_expiry = v;
        }
        // A lifetime stamp of 0 means no limit. The stamped second itself is still accepted: 5000
        // passes at 5000 and is refused at 5001.
        if (v > 0 && v < t) {
            log_expired();
            st = kExpired;
        }
    } else if (h->requireLifetimeStamp) {
        VRW_LOG(VRW_SVC_WWA, kCdssoSub, VRW_SVC_ERROR, kLifetimeMissing, "");
        st = kLifetimeMissing;
    }
    if (read_stamp(tok->attributes, "vrwfo1", &v)) {
        // Unlike the lifetime, an activity stamp of 0 has no special meaning and counts as
        // expired. This check runs even when the lifetime check failed, and its status then
        // replaces the earlier one.
        if (v < t) {
            log_expired();
            st = kExpired;
        }
    } else if (h->requireActivityStamp) {
        VRW_LOG(VRW_SVC_WWA, kCdssoSub, VRW_SVC_ERROR, kActivityMissing, "");
        st = kActivityMissing;
    }
    if (additional != nullptr && read_stamp(tok->attributes, "vrwfo3", &v)) {
        *additional = static_cast<uint32_t>(v);
    }
    // Stamp failures meet here, so the expiry read from a refused cookie is not left with the
    // caller.
    if (st != 0) {
        if (lifetime_expiry != nullptr) {
            *lifetime_expiry = 0;
        }
        cdsso_authtok_free(&tok);
        return st;
    }
    // Points into the record, as do the user and attributes given to the login below, so the
    // record must live until after the engine has run.
    const char* original = ropq_get_attr_value(ropq_find_attr(tok->attributes, azn_cred_auth_method), 0);
    const char* fmethod = vrw_failover_method(original);
    if (fmethod == nullptr) {
        // original can't be null here, because a null one was mapped to the password method.
        VRW_LOG(VRW_SVC_WWA, kCdssoSub, VRW_SVC_ERROR, kUnknownMethodValue, "%s", original);
        cdsso_authtok_free(&tok);
        return kUnknownMethod;
    }
    // The authentication request.
    kqauthn_failover_data_t data{tok->user, original, tok->attributes};
    kqauthn_info_t info{};
    info.data = &data;
    unsigned char bin[16] = {};
    const bool haveAddress = address != nullptr && *address != '\0';
    // Option bit 1 fills the numeric IPv4 field, and only for family 2. An address that can't be
    // parsed leaves the field 0, and the login goes on.
    if (haveAddress && (h->options & 1) != 0 && family == 2) {
        in_addr a{};
        if (inet_pton(AF_INET, address, &a) == 1) {
            info.ipv4 = ntohl(a.s_addr);  // the layer takes host byte order
        }
    }
    info.qop = qop;
    info.browser_info = browser_info;
    info.domain = domain;
    info.user = tok->user;
    // Option bit 2 passes the family, the text and the binary form, for either address family. The
    // bits are independent, so an options value of 3 fills both sets of fields.
    if (haveAddress && (h->options & 2) != 0) {
        info.family = family;
        info.address = address;
        // Family 23 is read as IPv6 and any other as IPv4, which uses only the first 4 of the 16
        // bytes. For an address that can't be parsed the bytes are all zero, while the text is
        // still passed on.
        if (inet_pton(family == 23 ? AF_INET6 : AF_INET, address, bin) != 1) {
            memset(bin, 0, sizeof bin);
        }
        info.address_bin = bin;
    }
    azn_creds_h_t service = AZN_C_INVALID_HANDLE;
    uint32_t ast = 0;
    kqauthn_authenticate(fmethod, &info, &service, &ast);
    if (ast == 0) {
        // The credential from the login is only an input: the engine's rules decide for each
        // attribute whether it keeps the new value or takes the cookie's. The result goes to
        // *creds and the outcome to st.
        kswcr_engine_refresh_failover_cred(h->engine, service, tok->attributes, creds, &st);
    } else {
        char buf[1024] = {};
        int est = 0;
        ks_error_inq_text_utf8_n(ast, buf, sizeof buf, &est);
        VRW_LOG(VRW_SVC_WWA, kCdssoSub, VRW_SVC_ERROR, kAuthSystemFailureText, "%s%lx", buf,
                static_cast<unsigned long>(ast));
        // The caller gets the general status; the login's own code and its message text are only
        // in the log.
        st = kAuthSystemFailure;
    }
    // The intermediate credential is deleted whether or not the engine succeeded, since *creds is
    // the one handed out.
    azn_creds_delete(&service);
    // Set even when the login failed, so the caller can tell which method was tried, and must
    // free() the copy in both cases.
    if (method != nullptr) {
        *method = strdup(fmethod);
    }
    cdsso_authtok_free(&tok);
    return st;
}

uint32_t vrw_failover_cookie_authenticate(vrw_failover_handle_t h, const char* text,
                                          uint32_t length, const char* domain, int family,
                                          const char* address, const char* browser_info,
                                          const char* qop, char** method, azn_creds_h_t* creds,
                                          int64_t* lifetime_expiry) {
    // The null tells the full function not to report the additional value.
    return vrw_failover_cookie_authenticate2(h, text, length, domain, family, address,
                                             browser_info, qop, method, creds, nullptr,
                                             lifetime_expiry);
}
}
