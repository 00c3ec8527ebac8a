// Cipher specifications: what each list admits over TLS 1.2 and older (exactly its suites,
// not the combinations of their parts that GnuTLS's priority also offers), the suites refused by
// name and why, and the priority that GnuTLS takes: it offers the named suites, and TLS 1.3's
// suites stay.
#include "platform/xrmldap/cipher_list.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct Suite {
    const char* kx;
    const char* cipher;
    const char* mac;
};

constexpr Suite kRsaAes128Sha{"RSA", "AES-128-CBC", "SHA1"};         // 2F
constexpr Suite kRsaAes256Sha{"RSA", "AES-256-CBC", "SHA1"};         // 35
constexpr Suite kRsaAes128Sha256{"RSA", "AES-128-CBC", "SHA256"};    // 3C
constexpr Suite kRsaAes256Sha256{"RSA", "AES-256-CBC", "SHA256"};    // 3D
constexpr Suite kRsaNullSha{"RSA", "NULL", "SHA1"};                  // 02
constexpr Suite kRsaNullSha256{"RSA", "NULL", "SHA256"};             // 3B
constexpr Suite kRsaAes128Gcm{"RSA", "AES-128-GCM", "AEAD"};         // 9C
constexpr Suite kEcdheAes128Gcm{"ECDHE-RSA", "AES-128-GCM", "AEAD"};
constexpr Suite kEcdheAes128Sha{"ECDHE-RSA", "AES-128-CBC", "SHA1"};
constexpr Suite kRsa3des{"RSA", "3DES-CBC", "SHA1"};                 // 0A

// The TLS 1.2 suites of GnuTLS's offer for the priority, by name, in its order; false when
// GnuTLS does not take the priority. *tls13 tells whether TLS 1.3 suites are in it.
bool offer(const std::string& priority, std::vector<std::string>* suites, bool* tls13) {
    gnutls_priority_t p;
    if (gnutls_priority_init(&p, priority.c_str(), nullptr) < 0)
        return false;
    *tls13 = false;
    for (unsigned i = 0;; ++i) {
        unsigned index = 0;
        int rc = gnutls_priority_get_cipher_suite_index(p, i, &index);
        if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
            break;
        if (rc != 0)
            continue;
        unsigned char id[2];
        gnutls_protocol_t version;
        const char* name = gnutls_cipher_suite_info(index, id, nullptr, nullptr, nullptr, &version);
        if (id[0] == 0x13)
            *tls13 = true;
        else if (name != nullptr)
            suites->push_back(name);
    }
    gnutls_priority_deinit(p);
    return true;
}

TEST(CipherList, AListAdmitsExactlyItsSuites) {
    struct Case {
        const char* specs;
        std::vector<Suite> admitted, refused;
        std::vector<std::string> offered;  // TLS 1.2 suites GnuTLS offers (GnuTLS's names)
    } cases[] = {
        // The parts of 2F and 3D combine to 35 and 3C, which the priority offers after them.
        {"2F3D", {kRsaAes128Sha, kRsaAes256Sha256}, {kRsaAes256Sha, kRsaAes128Sha256},
         {"TLS_RSA_AES_128_CBC_SHA1", "TLS_RSA_AES_256_CBC_SHA256"}},
        {"2F 3C", {kRsaAes128Sha, kRsaAes128Sha256}, {kRsaNullSha, kRsaNullSha256, kRsaAes256Sha},
         {"TLS_RSA_AES_128_CBC_SHA1", "TLS_RSA_AES_128_CBC_SHA256"}},
        // TLS 1.3's AES-GCM would combine with RSA to 9C: not admitted.
        {"TLS_RSA_WITH_AES_256_CBC_SHA", {kRsaAes256Sha}, {kRsaAes128Gcm, kRsaAes128Sha},
         {"TLS_RSA_AES_256_CBC_SHA1"}},
        // A forward-secret key exchange by name; the RSA key exchange is not admitted with it.
        {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",
         {kEcdheAes128Gcm, kEcdheAes128Sha}, {kRsaAes128Gcm, kRsaAes128Sha},
         {"TLS_ECDHE_RSA_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_AES_128_CBC_SHA1"}},
        // 3DES is accepted (with a warning).
        {"0A2F", {kRsa3des, kRsaAes128Sha}, {kRsaAes256Sha}, {"TLS_RSA_3DES_EDE_CBC_SHA1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.specs);
        CipherList list;
        std::string why;
        ASSERT_TRUE(cipher_priority(c.specs, "", &list, &why)) << why;
        for (const Suite& s : c.admitted)
            EXPECT_TRUE(cipher_list_admits(list, s.kx, s.cipher, s.mac)) << s.cipher << " " << s.mac;
        for (const Suite& s : c.refused)
            EXPECT_FALSE(cipher_list_admits(list, s.kx, s.cipher, s.mac)) << s.cipher << " " << s.mac;
        std::vector<std::string> offered;
        bool tls13 = false;
        ASSERT_TRUE(offer(list.priority, &offered, &tls13)) << list.priority;
        EXPECT_TRUE(tls13) << list.priority;
        for (const std::string& name : c.offered)
            EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name;
        EXPECT_EQ(list.warning.empty(), std::string(c.specs) != "0A2F") << list.warning;
    }
}

TEST(CipherList, NullRc4AndMd5SuitesAreRefusedByNameWithTheReason) {
    struct Case {
        const char* specs;
        const char* said;
    } cases[] = {
        {"2F3B", "'2F3B' names TLS_RSA_WITH_NULL_SHA256, which does not encrypt"},
        {"02", "names TLS_RSA_WITH_NULL_SHA, which does not encrypt"},
        {"01", "names TLS_RSA_WITH_NULL_MD5, which does not encrypt"},
        {"35,04", "'04' names TLS_RSA_WITH_RC4_128_MD5, which uses RC4, which is broken"},
        {"TLS_RSA_WITH_RC4_128_SHA", "names TLS_RSA_WITH_RC4_128_SHA, which uses RC4"},
        {"2F09", "'09' names no cipher suite"},
        {"TLS_FOO", "'TLS_FOO' names no cipher suite"},
    };
    for (const Case& c : cases) {
        CipherList list;
        std::string why;
        EXPECT_FALSE(cipher_priority(c.specs, "", &list, &why)) << c.specs;
        EXPECT_NE(why.find(c.said), std::string::npos) << c.specs << ": " << why;
    }
}

}  // namespace
