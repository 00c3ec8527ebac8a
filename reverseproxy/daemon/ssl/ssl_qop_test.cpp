// Quality of protection per client: host over subnet over default, IPv4-mapped clients,
// "NONE", "ALL" without AES, FIPS, the configuration's refusals, and the suites the toolkit
// layer makes of the codes against `openssl ciphers -V`.
#include "reverseproxy/daemon/ssl/ssl_qop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "platform/trvkit/trv_ssl.h"

namespace {

// Each test that loads tables first writes a small configuration file and loads it, then asks for
// the codes of a client address. The tables are process-wide, so a load replaces what an earlier
// test or case left behind.
class QopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side from overwriting each other's
        // file.
        path_ =
            (std::filesystem::temp_directory_path() / ("qop." + std::to_string(getpid()) + ".conf"))
                .string();
    }
    void TearDown() override { std::filesystem::remove(path_); }

    uint32_t load(const std::string& stanzas, bool on = true) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the loader opens it. Opening it again truncates the stanzas of the
        // previous case.
        std::ofstream(path_) << "[ssl-qop]\nssl-qop-mgmt = " << (on ? "yes" : "no") << "\n"
                             << stanzas;
        return ssl_qop_mgmt_load(&ksw_stanza_config_interface, path_.c_str(), true);
    }

    static std::string specs(const char* client, int id = TRV_TLSV12_CIPHER_SPECS,
                             bool fips = false, bool aes = true) {
        sockaddr_storage ss{};
        if (std::strchr(client, ':') != nullptr) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
            in6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, client, &in6->sin6_addr);
        } else {
            auto* in = reinterpret_cast<sockaddr_in*>(&ss);
            in->sin_family = AF_INET;
            inet_pton(AF_INET, client, &in->sin_addr);
        }
        char* t = ssl_qop_mgmt_get_cipher_specs(id, reinterpret_cast<sockaddr*>(&ss), fips, aes);
        // A null result shows up as "<null>", so it cannot pass for the empty text that NONE
        // gives.
        std::string out = t != nullptr ? t : "<null>";
        std::free(t);
        return out;
    }

    std::string path_;
};

TEST_F(QopTest, ClientsGetTheirHostSubnetOrDefaultCiphers) {
    ASSERT_EQ(0u, load("[ssl-qop-mgmt-hosts]\n10.1.2.3 = DES-168\n"
                       "10.7.7.7 = RC4-128\n10.7.7.7 = AES-256\n"
                       "10.8.8.8 = AES-128\n10.8.8.8 = NONE\n"
                       "[ssl-qop-mgmt-networks]\n10.0.0.0/255.0.0.0 = RC4-128\n"
                       "10.0.0.0/255.0.0.0 = AES-128\n10.1.0.0/255.255.0.0 = DES-168\n"
                       "2001:db8::/ffff:ffff:: = AES-256\n"
                       "[ssl-qop-mgmt-default]\ndefault = ALL\n"));
    struct Case {
        const char* client;
        int id;
        bool fips;
        bool aes;
        const char* codes;
    } cases[] = {
        {"10.1.2.3", TRV_TLSV12_CIPHER_SPECS, false, true, "0A"},         // host wins
        {"::ffff:10.1.2.3", TRV_TLSV12_CIPHER_SPECS, false, true, "0A"},  // mapped client
        {"10.9.9.9", TRV_V3_CIPHER_SPECS, false, true,
         "042F"},  // RC4-128: 4 (none here), 5; AES-128
        {"10.1.1.1", TRV_TLSV12_CIPHER_SPECS, false, true, "0A"},  // the later subnet
        {"10.2.2.2", TRV_TLSV12_CIPHER_SPECS, false, true, "052F3C9C"},
        {"10.2.2.2", TRV_TLSV12_CIPHER_SPECS, false, false, "05"},       // no AES
        {"10.7.7.7", TRV_TLSV12_CIPHER_SPECS, false, true, "05353D9D"},  // one entry: 4, 5, 0
        {"10.8.8.8", TRV_TLSV12_CIPHER_SPECS, false, true, ""},          // NONE
        {"10.8.8.8", 218, false, true, ""},
        {"2001:db8:1::5", TRV_TLSV12_CIPHER_SPECS, false, true, "353D9D"},
        {"192.0.2.1", TRV_V2_CIPHER_SPECS, false, true, "713624"},  // default ALL, in index order
        {"192.0.2.1", TRV_V2_CIPHER_SPECS, true, true, ""},         // no SSLv2 in FIPS
        {"192.0.2.1", 218, true, true, "35FF0A2FFE09"},
        {"192.0.2.1", TRV_V3_CIPHER_SPECS, true, true, "FFFE"},
        {"192.0.2.1", TRV_TLSV11_CIPHER_SPECS, false, false, "0A0405090201"},
        {"192.0.2.1", TRV_TLSV12_CIPHER_SPECS, true, false, "0A"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.codes, specs(c.client, c.id, c.fips, c.aes)) << c.client << " " << c.id;
    }
}

// One wrong line per case, each answered with the code of its own stanza. The case with three
// empty stanzas shows that hosts and networks may be empty while the default may not; the last one
// shows that letter case does not matter in the key or the cipher name.
TEST_F(QopTest, InvalidEntriesNameTheirStanza) {
    struct Case {
        const char* stanzas;
        uint32_t status;
    } cases[] = {
        {"[ssl-qop-mgmt-hosts]\nnot-an-address = DES-168\n", SSL_QOP_BAD_HOSTS},
        {"[ssl-qop-mgmt-hosts]\n10.0.0.1 = NO-SUCH\n", SSL_QOP_BAD_HOSTS},
        {"[ssl-qop-mgmt-hosts]\n10.0.0.1 =\n", SSL_QOP_BAD_HOSTS},
        {"[ssl-qop-mgmt-networks]\n10.0.0.0 = DES-168\n", SSL_QOP_BAD_NETWORKS},
        {"[ssl-qop-mgmt-networks]\n10.0.0.0/banana = DES-168\n", SSL_QOP_BAD_NETWORKS},
        {"[ssl-qop-mgmt-default]\nother = ALL\n", SSL_QOP_BAD_DEFAULT},
        {"[ssl-qop-mgmt-hosts]\n[ssl-qop-mgmt-networks]\n[ssl-qop-mgmt-default]\n",
         SSL_QOP_BAD_DEFAULT},
        {"[ssl-qop-mgmt-default]\nDEFAULT = des-168\n", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.status, load(c.stanzas)) << c.stanzas;
    }
    EXPECT_EQ(0u, load("", false)) << "off: nothing is read";
    // The last case above left DES-168 as the default, which would answer "0A" here. The empty
    // text proves that loading with the option off still clears the tables.
    EXPECT_EQ("", specs("10.0.0.1"));
}

// The codes become the suites that openssl ciphers -V shows under the same numbers.
TEST_F(QopTest, CodesMapToTheLibrarysSuites) {
    std::map<std::string, std::string> known;  // "35" -> "AES256-SHA"
    FILE* p = popen("openssl ciphers -V 'ALL:COMPLEMENTOFALL:@SECLEVEL=0' 2>/dev/null", "r");
    ASSERT_NE(nullptr, p);
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::istringstream in(line);
        std::string code, dash, name;
        in >> code >> dash >> name;
        // A two-byte code such as "0x00,0x35" has 9 characters, and the digits from position 7
        // give the key "35". Suites with another first byte have no two-digit code here and are
        // skipped.
        if (code.size() == 9 && code.rfind("0x00,0x", 0) == 0) {
            known[code.substr(7)] = name;
        }
    }
    pclose(p);
    // With an empty map the expected set would be empty too, and the comparison below would prove
    // nothing.
    ASSERT_FALSE(known.empty());
    const std::string codes = "053D9D0A2F3C9C3B01";
    trv_handle env = nullptr;
    ASSERT_EQ(0, trv_environment_open(&env));
    ASSERT_EQ(0, trv_attribute_set_buffer(env, TRV_TLSV12_CIPHER_SPECS, codes.c_str(), 0));
    std::set<std::string> expected;
    for (size_t i = 0; i < codes.size(); i += 2) {
        auto it = known.find(codes.substr(i, 2));
        // A code that this OpenSSL build does not list is left out of the expectation, so the test
        // holds for builds with fewer ciphers.
        if (it != known.end()) {
            expected.insert(it->second);
        }
    }
    // Sets are compared, so the order of preference is not tested here, just which suites are on.
    std::set<std::string> got;
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(trv_environment_ssl_ctx(env));
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
        std::string name = SSL_CIPHER_get_name(c);
        if (name.rfind("TLS_", 0) != 0) {  // the TLS 1.3 suites are set apart
            got.insert(name);
        }
    }
    EXPECT_EQ(expected, got);
    // A list without a single usable code has to be refused, since accepting it would leave the
    // caller believing that its restriction is in force.
    EXPECT_EQ(TRV_ERR_ATTRIBUTE_INVALID_BUFFER,
              trv_attribute_set_buffer(env, TRV_TLSV12_CIPHER_SPECS, "6264", 0))
        << "only codes the library does not offer";
    trv_environment_close(&env);
}

}  // namespace
