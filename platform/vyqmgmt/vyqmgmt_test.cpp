// The global sign-on calls over a test directory: the statuses the callers tell apart, the
// escaped user entry, and the handles a directory restart leaves stale.
#include "platform/vyqmgmt/vyqmgmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/ksira/ksira.h"
#include "platform/ksira/registry.h"
#include "tests/fixtures/slapd_suite.h"

namespace {

class VyqDirectoryTest : public kstest::SlapdSuite<VyqDirectoryTest> {
  protected:
    static void SetUpTestSuite() {
        if (!start_server()) {
            return;
        }
        std::ofstream(server->dir() + "/key") << std::string(64, 'd') << "\n";
        setenv("KS_KSIRA_RESCRED_KEY_FILE", (server->dir() + "/key").c_str(), 1);
        std::string a, b, bx;
        if (!ksreg::encrypt_secret("alice-pw", &a) || !ksreg::encrypt_secret("bob-pw", &b) ||
            !ksreg::encrypt_secret("bobx-pw", &bx)) {
            why = "cannot seal";
            return;
        }
        auto user = [](const std::string& rdn, const std::string& uid, const std::string& cn) {
            return "dn: uid=" + rdn + ",o=example\nobjectClass: inetOrgPerson\nuid: " + uid +
                   "\ncn: " + cn + "\nsn: S\n\n";
        };
        auto cred = [](const std::string& rdn, const std::string& key, const std::string& text) {
            return "dn: cn=" + key + ",uid=" + rdn + ",o=example\nobjectClass: applicationProcess\ncn: " +
                   key + "\ndescription: " + text + "\n\n";
        };
        std::string out;
        ok = server->add(user("alice", "alice", "Alice") + cred("alice", "r:app", "alice-id " + a) +
                             cred("alice", "g:grp", "alice-g " + a) + user("bob", "bob", "Bob") +
                             cred("bob", "r:app", "bob-id " + b) +
                             user("bob\\,ou=x", "bob,ou=x", "Bob X") +
                             cred("bob\\,ou=x", "r:app", "bobx-id " + bx) +
                             user("dave", "dave", "Dave"),
                         &out);
        why = out;
        point_registry_at_server();
    }

    // The user's entry name as the credential service forms it.
    static std::string key_of(const char* user) {
        char* dn = nullptr;
        EXPECT_EQ(ira_get_dn_utf8(0, user, &dn), 0u) << user;
        std::string key = "cn=" + ksreg::ldap_dn_escape(user) + "," + (dn != nullptr ? dn : "");
        std::free(dn);
        return key;
    }
    static int get(Vyq_handle h, const char* user, const char* resource, std::string* id) {
        Vyq_cred_request_t request{};
        request.resource = resource;
        Vyq_cred_result_t result{};
        int code = Vyq_getCredential(h, key_of(user).c_str(), &request, &result);
        *id = result.id != nullptr ? result.id : "";
        Vyq_memfree(result.id);
        Vyq_memfree(result.password);
        return code;
    }
    static Vyq_handle open() {
        Vyq_handle h = nullptr;
        EXPECT_EQ(Vyq_open_sec_domain(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, "Default", &h, 0),
                  VYQ_S_OK);
        return h;
    }
};

TEST_F(VyqDirectoryTest, Credentials) {
    void* context = nullptr;
    void* handle = nullptr;
    ASSERT_EQ(ira_handle_get(5, &context, &handle), 0u);
    Vyq_handle h = open();
    struct Case {
        const char* user;
        const char* resource;
        int code;
        const char* id;
    } cases[] = {
        {"alice", "app", VYQ_S_OK, "alice-id"},
        {"alice", "grp", VYQ_S_OK, "alice-g"},
        {"alice", "other", VYQ_E_NO_CREDENTIAL, ""},
        {"dave", "app", VYQ_E_NO_USER_DATA, ""},
        {"bob", "app", VYQ_S_OK, "bob-id"},
        {"bob,ou=x", "app", VYQ_S_OK, "bobx-id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.resource);
        std::string id;
        EXPECT_EQ(get(h, c.user, c.resource, &id), c.code);
        EXPECT_EQ(id, c.id);
    }
    Vyq_close(h, 0);
    ira_handle_release(context, handle);
}

TEST_F(VyqDirectoryTest, RestartLeavesHandlesStale) {
    void* context = nullptr;
    void* handle = nullptr;
    ASSERT_EQ(ira_handle_get(5, &context, &handle), 0u);
    Vyq_handle h = open();
    std::string id;
    const std::string key = key_of("alice");

    server->stop();
    Vyq_cred_request_t request{};
    request.resource = "app";
    Vyq_cred_result_t result{};
    EXPECT_EQ(Vyq_getCredential(h, key.c_str(), &request, &result), VYQ_E_STALE);
    uint32_t status = 0;
    while (ira_handle_retry(context, handle, &status) != 0) {
    }
    EXPECT_EQ(status, 81u);
    void* c2 = nullptr;
    void* h2 = nullptr;
    EXPECT_EQ(ira_handle_get(5, &c2, &h2), 81u);

    ASSERT_TRUE(server->restart(&why)) << why;
    // The answer comes over a new connection: the old handle is stale, a new one works.
    EXPECT_EQ(get(h, "alice", "app", &id), VYQ_E_STALE);
    while (ira_handle_retry(context, handle, &status) != 0) {
    }
    EXPECT_EQ(status, 0u);
    Vyq_close(h, 0);
    h = open();
    EXPECT_EQ(get(h, "alice", "app", &id), VYQ_S_OK);
    EXPECT_EQ(id, "alice-id");
    Vyq_close(h, 0);
    ira_handle_release(context, handle);
}

}  // namespace
