#include "platform/xrmldap/cipher_list.h"

#include <strings.h>

#include <cstring>

namespace {

constexpr char kNoEncryption[] = "does not encrypt";
constexpr char kBrokenRc4[] = "uses RC4, which is broken";

constexpr CipherSuite kCipherSuites[] = {
    {"01", "TLS_RSA_WITH_NULL_MD5", "RSA", "NULL", "MD5", kNoEncryption},
    {"02", "TLS_RSA_WITH_NULL_SHA", "RSA", "NULL", "SHA1", kNoEncryption},
    {"3B", "TLS_RSA_WITH_NULL_SHA256", "RSA", "NULL", "SHA256", kNoEncryption},
    {"04", "TLS_RSA_WITH_RC4_128_MD5", "RSA", "ARCFOUR-128", "MD5", kBrokenRc4},
    {"05", "TLS_RSA_WITH_RC4_128_SHA", "RSA", "ARCFOUR-128", "SHA1", kBrokenRc4},
    {"0A", "TLS_RSA_WITH_3DES_EDE_CBC_SHA", "RSA", "3DES-CBC", "SHA1", nullptr},
    {"2F", "TLS_RSA_WITH_AES_128_CBC_SHA", "RSA", "AES-128-CBC", "SHA1", nullptr},
    {"35", "TLS_RSA_WITH_AES_256_CBC_SHA", "RSA", "AES-256-CBC", "SHA1", nullptr},
    {"3C", "TLS_RSA_WITH_AES_128_CBC_SHA256", "RSA", "AES-128-CBC", "SHA256", nullptr},
    {"3D", "TLS_RSA_WITH_AES_256_CBC_SHA256", "RSA", "AES-256-CBC", "SHA256", nullptr},
    {"9C", "TLS_RSA_WITH_AES_128_GCM_SHA256", "RSA", "AES-128-GCM", "AEAD", nullptr},
    {"9D", "TLS_RSA_WITH_AES_256_GCM_SHA384", "RSA", "AES-256-GCM", "AEAD", nullptr},
    // Forward-secret key exchanges, by name only (their numbers have no toolkit code).
    {nullptr, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA", "AES-128-GCM", "AEAD", nullptr},
    {nullptr, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA", "AES-256-GCM", "AEAD", nullptr},
    {nullptr, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA", "CHACHA20-POLY1305",
     "AEAD", nullptr},
    {nullptr, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA", "AES-128-CBC", "SHA1", nullptr},
    {nullptr, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA", "AES-256-CBC", "SHA1", nullptr},
    {nullptr, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA", "AES-128-GCM", "AEAD",
     nullptr},
    {nullptr, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA", "AES-256-GCM", "AEAD",
     nullptr},
    {nullptr, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA", "CHACHA20-POLY1305",
     "AEAD", nullptr},
    {nullptr, "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256", "DHE-RSA", "AES-128-GCM", "AEAD", nullptr},
    {nullptr, "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384", "DHE-RSA", "AES-256-GCM", "AEAD", nullptr},
};

// The ciphers of TLS 1.3's suites, which the list leaves to the protocol versions.
constexpr const char* kTls13Ciphers[] = {"AES-256-GCM", "AES-128-GCM", "CHACHA20-POLY1305",
                                         "AES-128-CCM"};

const CipherSuite* find_suite(const std::string& word, bool code) {
    for (const CipherSuite& suite : kCipherSuites) {
        const char* key = code ? suite.code : suite.name;
        if (key != nullptr && strcasecmp(word.c_str(), key) == 0)
            return &suite;
    }
    return nullptr;
}

void add_part(std::string* parts, const char* part) {
    const std::string item = std::string(":+") + part;
    if ((*parts + ":").find(item + ":") == std::string::npos)
        *parts += item;
}

}  // namespace

bool cipher_priority(const char* specs, const std::string& base, CipherList* list,
                     std::string* why) {
    std::string kx, ciphers, macs;
    const std::string text = specs != nullptr ? specs : "";
    CipherList made;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of(", ", at);
        std::string word = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (word.empty())
            continue;
        std::vector<const CipherSuite*> suites;
        if (const CipherSuite* named = find_suite(word, false)) {
            suites.push_back(named);
        } else if (word.size() % 2 == 0 &&
                   word.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
            for (size_t i = 0; i < word.size(); i += 2) {
                const CipherSuite* coded = find_suite(word.substr(i, 2), true);
                if (coded == nullptr) {
                    *why = "the cipher specification '" + word.substr(i, 2) +
                           "' names no cipher suite the TLS library offers";
                    return false;
                }
                suites.push_back(coded);
            }
        } else {
            *why = "the cipher specification '" + word +
                   "' names no cipher suite the TLS library offers";
            return false;
        }
        for (const CipherSuite* suite : suites) {
            if (suite->weak != nullptr) {
                *why = "the cipher specification '" + word + "' names " + suite->name +
                       ", which " + suite->weak + ": it is refused";
                return false;
            }
            if (std::strcmp(suite->cipher, "3DES-CBC") == 0 && made.warning.empty())
                made.warning = std::string("the cipher specification names ") + suite->name +
                               ", whose 64-bit blocks wear out within a long connection "
                               "(Sweet32): accepted for old directories only";
            add_part(&kx, suite->kx);
            add_part(&ciphers, suite->cipher);
            add_part(&macs, suite->mac);
            made.suites.push_back(suite);
        }
    }
    if (made.suites.empty()) {
        *why = "the cipher specification '" + text + "' names no cipher suite the TLS library offers";
        return false;
    }
    // The named suites' ciphers come first, so the named suites lead the offer; TLS 1.3's
    // ciphers and AEAD follow for its own suites.
    const std::string named = ":-KX-ALL" + kx + ":-CIPHER-ALL" + ciphers + ":-MAC-ALL" + macs;
    for (const char* cipher : kTls13Ciphers)
        add_part(&ciphers, cipher);
    add_part(&macs, "AEAD");
    const std::string start = base.empty() ? std::string("NORMAL") : base;
    const std::string offered = ":-KX-ALL" + kx + ":-CIPHER-ALL" + ciphers + ":-MAC-ALL" + macs;
    made.priority = start + offered;
    if (offered != named)
        made.retry = start + ":-VERS-TLS1.3" + named;
    *list = std::move(made);
    return true;
}

bool cipher_list_admits(const CipherList& list, const char* kx, const char* cipher,
                        const char* mac) {
    for (const CipherSuite* suite : list.suites) {
        if (kx != nullptr && cipher != nullptr && mac != nullptr &&
            strcasecmp(suite->kx, kx) == 0 && strcasecmp(suite->cipher, cipher) == 0 &&
            strcasecmp(suite->mac, mac) == 0)
            return true;
    }
    return false;
}
