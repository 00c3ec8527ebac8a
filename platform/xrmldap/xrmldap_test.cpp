// The directory client library as the registry adapter loads it (dlopen, names resolved from
// it), against slapd over ldaps: cipher specifications in the toolkit's codes and by their TLS
// registry names are what a TLS 1.2 connection uses, TLS 1.3 still connects when a list is set,
// a server that chooses a suite the list does not name gets a second offer of the named suites
// alone (and is refused when it chooses such a suite again),
// and one the TLS library cannot use or a weak suite is refused with a message that names it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/xrmldap/xrmldap.h"
#include "tests/fixtures/slapd_fixture.h"

namespace {

namespace fs = std::filesystem;

struct Client {
    void* lib = nullptr;
    int (*client_init)(const char*, const char*, int, int*) = nullptr;
    LDAP* (*ssl_init)(const char*, int, const char*) = nullptr;
    int (*set_option)(LDAP*, int, const void*) = nullptr;
    int (*get_option)(LDAP*, int, void*) = nullptr;
    int (*bind)(LDAP*, const char*, const char*) = nullptr;
    int (*unbind)(LDAP*, LDAPControl**, LDAPControl**) = nullptr;
    void (*memfree)(void*) = nullptr;

    bool load() {
        lib = dlopen(XRMLDAP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr)
            return false;
        client_init = reinterpret_cast<decltype(client_init)>(dlsym(lib, "ldap_ssl_client_init"));
        ssl_init = reinterpret_cast<decltype(ssl_init)>(dlsym(lib, "ldap_ssl_init"));
        set_option = reinterpret_cast<decltype(set_option)>(dlsym(lib, "ldap_set_option"));
        get_option = reinterpret_cast<decltype(get_option)>(dlsym(lib, "ldap_get_option"));
        bind = reinterpret_cast<decltype(bind)>(dlsym(lib, "ldap_simple_bind_s"));
        unbind = reinterpret_cast<decltype(unbind)>(dlsym(lib, "ldap_unbind_ext_s"));
        memfree = reinterpret_cast<decltype(memfree)>(dlsym(lib, "ldap_memfree"));
        return client_init && ssl_init && set_option && get_option && bind && unbind && memfree;
    }
};

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class XrmLdapTls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/xrmldap-test-XXXXXX";
        s_dir = mkdtemp(tmpl);
        // A CA, a server certificate of 127.0.0.1 (an RSA key: the suites are RSA ones) and the
        // key database holding the CA.
        const std::string make =
            "cd " + s_dir + " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=test-ca "
            "-days 2 -keyout ca.key -out ca.pem 2>/dev/null && openssl req -newkey rsa:2048 "
            "-nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr 2>/dev/null && "
            "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && openssl x509 -req -in "
            "server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out "
            "server.pem 2>/dev/null && openssl pkcs12 -export -nokeys -in ca.pem -passout "
            "pass:kdbpw -out keys.p12";
        s_ok = std::system(make.c_str()) == 0 && s_client.load();
        if (!s_ok) {
            s_why = "the certificates or the library could not be made";
            return;
        }
        int reason = 0;
        if (s_client.client_init((s_dir + "/keys.p12").c_str(), "kdbpw", 0, &reason) != 0) {
            s_ok = false;
            s_why = "ldap_ssl_client_init failed";
            return;
        }
        // Connections and their TLS parameters in the logs. The first server speaks every
        // version; the second TLS 1.2 at most; the third has only TLS_RSA_WITH_AES_256_CBC_SHA
        // (35) and chooses by its own order; the fourth, by its own order too, prefers
        // TLS_RSA_WITH_AES_128_GCM_SHA256 (9C) and has 35 as well.
        const char* priorities[] = {"", "NORMAL:-VERS-TLS1.3",
                                    ("NORMAL:-VERS-TLS1.3:-KX-ALL:+RSA:-CIPHER-ALL:+AES-256-CBC:"
                                     "-MAC-ALL:+SHA1:%SERVER_PRECEDENCE"),
                                    ("NORMAL:-VERS-TLS1.3:-KX-ALL:+RSA:-CIPHER-ALL:+AES-128-GCM:"
                                     "+AES-256-CBC:-MAC-ALL:+AEAD:+SHA1:%SERVER_PRECEDENCE")};
        for (int i = 0; i < 4 && s_ok; ++i) {
            s_servers[i] = new kstest::Slapd;
            s_servers[i]->use_tls(s_dir + "/server.pem", s_dir + "/server.key");
            s_servers[i]->set_tls_cipher_suite(priorities[i]);
            s_servers[i]->set_debug_level("256");
            s_ok = s_servers[i]->start(&s_why);
        }
        s_slapd = s_servers[0];
    }
    static void TearDownTestSuite() {
        for (kstest::Slapd*& server : s_servers) {
            delete server;
            server = nullptr;
        }
        s_slapd = nullptr;
        fs::remove_all(s_dir);
    }
    void SetUp() override {
        if (!s_ok)
            GTEST_SKIP() << s_why;
    }

    // A connection to the server with the cipher specification set through the option; the
    // option's result.
    int connect(int option, const char* specs, LDAP** ld, kstest::Slapd* server = s_slapd) {
        const std::string host = server->ldaps_uri().substr(std::string("ldaps://").size());
        *ld = s_client.ssl_init(host.c_str(), 0, nullptr);
        EXPECT_NE(*ld, nullptr);
        int version = 3;
        s_client.set_option(*ld, XRM_OPT_PROTOCOL_VERSION, &version);
        return s_client.set_option(*ld, option, specs);
    }
    // The protocol and cipher of the log's last established connection ("TLS1.2 AES-256-CBC").
    static std::string lastCipher(kstest::Slapd* server = s_slapd) {
        const std::string log = slurp(server->log_file());
        const size_t at = log.rfind("tls_proto=");
        if (at == std::string::npos)
            return "";
        std::string line = log.substr(at + 10, log.find('\n', at) - at - 10);
        const size_t cipher = line.find(" tls_cipher=");
        return cipher == std::string::npos ? line
                                           : line.substr(0, cipher) + " " + line.substr(cipher + 12);
    }

    static inline std::string s_dir;
    static inline bool s_ok = false;
    static inline std::string s_why;
    static inline Client s_client;
    static inline kstest::Slapd* s_servers[4] = {};
    static inline kstest::Slapd* s_slapd = nullptr;
};

TEST_F(XrmLdapTls, CipherSpecificationsAreWhatTheConnectionOffers) {
    struct Case {
        const char* name;
        int option;
        const char* specs;
        bool tls12;          // to the TLS 1.2 server
        const char* cipher;  // the protocol and cipher slapd logs for the connection
    } cases[] = {
        {"a code", XRM_OPT_SSL_CIPHER, "35", true, "TLS1.2 AES-256-CBC"},
        {"codes in a row, the first preferred", XRM_OPT_SSL_CIPHER, "2F350A", true,
         "TLS1.2 AES-128-CBC"},
        {"a TLS 1.2 code of the extended option", XRM_OPT_SSL_CIPHER_EX, "9C", true,
         "TLS1.2 AES-128-GCM"},
        {"registry names", XRM_OPT_SSL_CIPHER_EX, "TLS_RSA_WITH_AES_256_CBC_SHA, 0A", true,
         "TLS1.2 AES-256-CBC"},
        {"a forward-secret suite by name", XRM_OPT_SSL_CIPHER_EX,
         "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", true, "TLS1.2 AES-256-GCM"},
        // TLS 1.3 follows the protocol versions, not the list.
        {"a list of CBC suites, TLS 1.3 allowed", XRM_OPT_SSL_CIPHER, "352F", false,
         "TLS1.3 AES-256-GCM"},
    };
    for (const Case& c : cases) {
        LDAP* ld = nullptr;
        kstest::Slapd* server = c.tls12 ? s_servers[1] : s_servers[0];
        EXPECT_EQ(connect(c.option, c.specs, &ld, server), LDAP_SUCCESS) << c.name;
        EXPECT_EQ(s_client.bind(ld, kstest::Slapd::kAdminDn, server->admin_password().c_str()),
                  LDAP_SUCCESS)
            << c.name;
        s_client.unbind(ld, nullptr, nullptr);
        EXPECT_EQ(lastCipher(server), c.cipher) << c.name;
    }
}

TEST_F(XrmLdapTls, ASpecificationTheLibraryCannotUseIsRefusedByName) {
    struct Case {
        const char* specs;
        const char* named;
    } cases[] = {
        {"2F09", "'09'"},        // DES: a code the TLS library has no suite of
        {"35FF", "'FF'"},        // a toolkit-only FIPS code
        {"zz", "'zz'"},          // neither a code nor a name
        {"TLS_RSA_WITH_AES_256_CBC_SHA,TLS_FOO", "'TLS_FOO'"},
        {"2F3B", "TLS_RSA_WITH_NULL_SHA256, which does not encrypt"},
        {"TLS_RSA_WITH_RC4_128_SHA", "TLS_RSA_WITH_RC4_128_SHA, which uses RC4"},
        {"3504", "TLS_RSA_WITH_RC4_128_MD5, which uses RC4"},
    };
    for (const Case& c : cases) {
        LDAP* ld = nullptr;
        testing::internal::CaptureStderr();
        const int rc = connect(XRM_OPT_SSL_CIPHER, c.specs, &ld);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, LDAP_PARAM_ERROR) << c.specs;
        EXPECT_NE(said.find(c.named), std::string::npos) << c.specs << ": " << said;
        char* text = nullptr;
        ASSERT_EQ(s_client.get_option(ld, XRM_OPT_ERROR_TEXT, &text), LDAP_SUCCESS);
        ASSERT_NE(text, nullptr) << c.specs;
        EXPECT_NE(std::string(text).find(c.named), std::string::npos) << text;
        s_client.memfree(text);
        s_client.unbind(ld, nullptr, nullptr);
    }
}

// A server that chooses by its own order a suite the list does not name (one its parts or
// TLS 1.3's ciphers combine to under TLS 1.2) gets a second offer of TLS 1.2 with the named
// suites alone: a list naming a suite the server has connects over it. The server with only
// 35 chooses it from what 2F3D offers (its parts combine to 35) both times: refused, with a
// message naming the suite.
TEST_F(XrmLdapTls, AServerChoosingASuiteTheListDoesNotNameGetsTheNamedSuitesAlone) {
    struct Case {
        int server;
        const char* specs;
        const char* chose;  // the suite refused on the first try, "" for none
        bool bound;
    } cases[] = {
        {2, "2F3D", "RSA_AES_256_CBC_SHA1", false},
        {2, "2F35", "", true},
        {3, "35", "RSA_AES_128_GCM_SHA256", true},
        {3, "TLS_RSA_WITH_AES_256_CBC_SHA", "RSA_AES_128_GCM_SHA256", true},
        {3, "9C", "", true},
    };
    for (const Case& c : cases) {
        kstest::Slapd* server = s_servers[c.server];
        const std::string name = std::to_string(c.server) + " " + c.specs;
        LDAP* ld = nullptr;
        EXPECT_EQ(connect(XRM_OPT_SSL_CIPHER_EX, c.specs, &ld, server), LDAP_SUCCESS) << name;
        testing::internal::CaptureStderr();
        const int bound =
            s_client.bind(ld, kstest::Slapd::kAdminDn, server->admin_password().c_str());
        const std::string said = testing::internal::GetCapturedStderr();
        s_client.unbind(ld, nullptr, nullptr);
        EXPECT_EQ(bound == LDAP_SUCCESS, c.bound) << name << ": " << bound;
        const std::string refusal = std::string("the server chose the cipher suite ") + c.chose +
                                    ", which the cipher specification does not name";
        EXPECT_EQ(said.find(refusal) != std::string::npos, *c.chose != '\0') << name << ": " << said;
        if (c.bound) {
            EXPECT_EQ(lastCipher(server),
                      std::strcmp(c.specs, "9C") == 0 ? "TLS1.2 AES-128-GCM" : "TLS1.2 AES-256-CBC")
                << name;
        }
    }
}

}  // namespace
