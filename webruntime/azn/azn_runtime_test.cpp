// The method permission map, the traced authorization calls and the loading of modules and
// cross-domain authentication services, against the authorization layer's policy store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "platform/ksauthzn/ksauthzn.h"
#include "serviceability/svc/ks_svc.h"
#include "webruntime/azn/azn_trace.h"
#include "webruntime/azn/ksw_shlib.h"
#include "webruntime/azn/method_perm_map.h"
#include "webruntime/webcore/vrwtrace.h"
#include "webruntime/webmsg/webmsg.h"

namespace {

// Filled once in SetUpTestSuite. write_file builds its paths from it, so no file can be written
// before the suite is set up.
std::string g_dir;

// Writing a name again replaces the earlier text, which lets make_map reuse perms.conf. The stream
// is a temporary, so the file is flushed and closed before the path is returned.
std::string write_file(const std::string& name, const std::string& text) {
    std::string path = g_dir + "/" + name;
    std::ofstream(path) << text;
    return path;
}

// The set-up runs once for the suite, so the tests share one initialized runtime, one policy and
// one directory. A test that changes shared state, such as the trace routing, has to put it back.
class AznRuntime : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // mkdtemp replaces the six X characters in place, so the template must be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/azn_runtime_testXXXXXX";
        g_dir = mkdtemp(tmpl);
        // One ACL on the root object gives both kinds of user T and r. Permission strings made of
        // these letters are therefore known to the policy, while the q used below is not.
        std::string policy = write_file("policy.conf",
                                        "[acl:root]\nany-other = Tr\nunauthenticated = Tr\n"
                                        "[object:/]\nacl = root\n");
        std::string reg = write_file("registry.conf", "[user:alice]\ngroup = staff\n"
                                                      "[group:staff]\n");
        // Both variables are set ahead of azn_initialize, so that the runtime starts on these
        // files.
        setenv("KS_KSAUTHZN_POLICY_FILE", policy.c_str(), 1);
        setenv("KS_KSIRA_REGISTRY_FILE", reg.c_str(), 1);
        ASSERT_EQ(azn_initialize(AZN_C_INVALID_HANDLE, nullptr), 0u);
        kswrte_msg_init("azn_runtime_test", nullptr);
        vrwtrace_setup();
    }
    static void TearDownTestSuite() {
        azn_shutdown();
        ASSERT_EQ(system(("rm -rf '" + g_dir + "'").c_str()), 0);
    }
};

// With status 0 the map belongs to the test, which ends it with kssMethodPermMap_shutdown; after a
// failure map is null.
struct MapResult {
    uint32_t status;
    kssMethodPermMap* map;
};

// The body must end in a newline, or the [other] header would join its last line. That second
// stanza also marks where the first one stops.
MapResult make_map(const std::string& body) {
    std::string cfg = write_file("perms.conf", "[http-method-perms]\n" + body + "[other]\n");
    // The non-null start value shows that a failing initialize really clears the output pointer.
    kssMethodPermMap* map = reinterpret_cast<kssMethodPermMap*>(1);
    uint32_t st = kssMethodPermMap_initialize(cfg.c_str(), &ksw_stanza_config_interface,
                                              "http-method-perms", nullptr, &map);
    return {st, map};
}

TEST_F(AznRuntime, MethodPermissionsAndTheirDefault) {
    // PUT appears twice and the later value, x, wins. The validation object is given without its
    // slash and is expected back as /my-object.
    MapResult r = make_map("<default> = r\nPUT = m\n<validation> = my-object\nPUT = x\nDELETE = d\n");
    ASSERT_EQ(r.status, 0u);
    struct {
        const char* method;
        // Method names are compared with case, so "put" misses the PUT entry and gets the default
        // r, just as the unlisted GET and OPTIONS do.
        const char* perms;
    } cases[] = {{"PUT", "x"}, {"DELETE", "d"}, {"GET", "r"}, {"put", "r"}, {"OPTIONS", "r"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(kssMethodPermMap_getPermBits(r.map, c.method), c.perms) << c.method;
    }
    EXPECT_STREQ(kssMethodPermMap_getValidationObject(r.map), "/my-object");
    ASSERT_EQ(kssMethodPermMap_iterLock(r.map), 0u);
    // The count is 2: PUT counts once despite its two lines, and the two names in angle brackets
    // are not entries.
    ASSERT_EQ(kssMethodPermMap_iterReset(r.map), 2u);
    std::string seen;
    const char* m = nullptr;
    const char* p = nullptr;
    while (kssMethodPermMap_iterNext(r.map, &m, &p) == 1) {
        seen += std::string(m) + "=" + p + ";";
    }
    // Once the walk has ended, further calls keep returning 0 until the next reset.
    EXPECT_EQ(kssMethodPermMap_iterNext(r.map, &m, &p), 0);
    ASSERT_EQ(kssMethodPermMap_iterUnlock(r.map), 0u);
    // The order of the walk follows the hash buckets, so the test compares the length, 6 + 9 = 15
    // characters, and looks for PUT on its own instead of expecting a fixed sequence.
    EXPECT_EQ(seen.size(), std::string("PUT=x;DELETE=d;").size()) << seen;
    EXPECT_NE(seen.find("PUT=x;"), std::string::npos) << seen;
    EXPECT_EQ(kssMethodPermMap_shutdown(r.map), 0u);
    EXPECT_EQ(kssMethodPermMap_shutdown(nullptr), 0u);
}

TEST_F(AznRuntime, MissingOrEmptyDefaultGivesNoMap) {
    // A missing default and an empty one end in the same status, because both leave the default
    // permission string empty.
    for (const char* body : {"PUT = m\n", "<default> =\nPUT = m\n"}) {
        MapResult r = make_map(body);
        EXPECT_EQ(r.status, 0x38cf0806u) << body;
        EXPECT_EQ(r.map, nullptr);
    }
    // A file without the stanza has a status of its own, distinct from the one for a missing
    // default.
    std::string cfg = write_file("none.conf", "[other]\n");
    kssMethodPermMap* map = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(kssMethodPermMap_initialize(cfg.c_str(), &ksw_stanza_config_interface,
                                          "http-method-perms", nullptr, &map),
              0x38cf0807u);
    testing::internal::GetCapturedStderr();
}

TEST_F(AznRuntime, ValidationNamesTheUnknownPermissionAndKeepsTheMap) {
    // Loading accepts q, since initialize does not check permissions against the policy; only the
    // validation call does.
    MapResult r = make_map("<default> = r\nGET = r\nPUT = q\n");
    ASSERT_EQ(r.status, 0u);
    testing::internal::CaptureStderr();
    uint32_t st = kssMethodPermMap_validatePerms(r.map, "http-method-perms");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(st, 0u);
    EXPECT_NE(log.find("NTXKQ0204E"), std::string::npos) << log;
    EXPECT_NE(log.find("An invalid permission string, q, was located for the PUT method within "
                       "the http-method-perms stanza."),
              std::string::npos)
        << log;
    // The valid GET entry must not be reported along with the bad one.
    EXPECT_EQ(log.find("GET method"), std::string::npos) << log;
    // Validation only reports: the rejected string is still what the map answers for PUT.
    EXPECT_STREQ(kssMethodPermMap_getPermBits(r.map, "PUT"), "q");
    kssMethodPermMap_shutdown(r.map);

    MapResult good = make_map("<default> = r\nGET = r\nPUT = T\n");
    ASSERT_EQ(good.status, 0u);
    EXPECT_EQ(kssMethodPermMap_validatePerms(good.map, "http-method-perms"), 0u);
    kssMethodPermMap_shutdown(good.map);
}

// Runs one traced decision with a credential that holds a password attribute, at a level.
std::string traced_decision(int level, azn_status_t* status) {
    error_status_t est = 0;
    // The level goes into the routing string, and the end of the function routes level 0 again so
    // that the next test starts without a trace.
    std::string spec = "wwa:azn." + std::to_string(level) + ":STDERR:-";
    ks_svc_debug_routing(spec.c_str(), &est);
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    azn_creds_create(&creds);
    azn_buffer_desc empty{0, nullptr};
    azn_id_get_creds2(nullptr, KQ_UNAUTH, &empty, &creds);
    // The capital P checks that secret names are recognized without regard to case. The value has
    // 14 characters, the length expected at level 9.
    azn_creds_set_attr_value_string(creds, 0, "registry-Password", "hunter22secret");
    int32_t perm = -1;
    // Capturing starts after the credential is built, so the output holds the lines of the
    // decision alone.
    testing::internal::CaptureStderr();
    *status = vrw_azn_decision_access_allowed(creds, "/web", "q", &perm);
    std::string out = testing::internal::GetCapturedStderr();
    azn_creds_delete(&creds);
    ks_svc_debug_routing("wwa:azn.0:STDERR:-", &est);
    return out;
}

TEST_F(AznRuntime, TracedDecisionByLevel) {
    azn_status_t st = 0;
    // Level 7 is just below the first traced level. The decision itself still runs and still fails
    // on the unknown operation q.
    std::string off = traced_decision(7, &st);
    EXPECT_NE(st, 0u);
    EXPECT_EQ(off.find("CII"), std::string::npos) << off;

    std::string eight = traced_decision(8, &st);
    char exit_line[96];
    snprintf(exit_line, sizeof exit_line,
             "CII EXIT vrw_azn_decision_access_allowed with status=0x%8.8lx",
             static_cast<unsigned long>(st));
    EXPECT_NE(eight.find("CII ENTER vrw_azn_decision_access_allowed\n"), std::string::npos)
        << eight;
    EXPECT_NE(eight.find(exit_line), std::string::npos) << eight;
    // At level 8 only the entry and exit lines appear; inputs and credential dumps need level 9.
    EXPECT_EQ(eight.find("protected_resource="), std::string::npos) << eight;
    EXPECT_EQ(eight.find("vrw_creds_dump"), std::string::npos) << eight;

    std::string nine = traced_decision(9, &st);
    EXPECT_NE(nine.find("protected_resource=/web, operation=q"), std::string::npos) << nine;
    EXPECT_NE(nine.find("Dumping attrlist: creds"), std::string::npos) << nine;
    EXPECT_NE(nine.find("Attr Name:registry-Password , Value: (14 bytes)"), std::string::npos)
        << nine;
    EXPECT_EQ(nine.find("hunter22secret"), std::string::npos) << nine;
    EXPECT_NE(nine.find("OUTPUT - permission="), std::string::npos) << nine;
    EXPECT_NE(nine.find("(0x"), std::string::npos) << nine;  // the failed status' text
}

TEST_F(AznRuntime, ModulesLoadOnlyFromADirectory) {
    // Again a non-null start value, to show that a refused open clears the handle.
    void* h = reinterpret_cast<void*>(1);
    char* err = nullptr;
    // The system loader would find this library by its bare name; the refusal comes from the
    // missing slash.
    EXPECT_EQ(ksw_shlib_open("libc.so.6", &h, &err), 0);
    EXPECT_EQ(h, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("directory"), std::string::npos) << err;
    // Each error text is a new allocation, and the next call overwrites err without freeing it, so
    // it is freed between calls.
    free(err);
    std::string missing = g_dir + "/absent.so";
    EXPECT_EQ(ksw_shlib_open(missing.c_str(), &h, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("No such file or directory"), std::string::npos) << err;
    free(err);

    const char* addon = getenv("KS_CDAS_ADDON");
    ASSERT_NE(addon, nullptr);
    ASSERT_EQ(ksw_shlib_open(addon, &h, &err), 1) << err;
    void* fn = nullptr;
    EXPECT_EQ(ksw_shlib_resolve(&h, "pam_sm_authenticate", &fn, &err), 1);
    EXPECT_NE(fn, nullptr);
    EXPECT_EQ(ksw_shlib_resolve(&h, "no_such_symbol", &fn, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("no_such_symbol"), std::string::npos) << err;
    free(err);
    // The result is 1 for success, the reverse of dlclose, which returns 0.
    EXPECT_NE(ksw_shlib_close(h), 0);
}

TEST_F(AznRuntime, ConfiguringACrossDomainService) {
    const char* addon = getenv("KS_CDAS_ADDON");
    ASSERT_NE(addon, nullptr);
    // Both mechanisms use the same module. The word after the ampersand reaches it as its argument
    // and selects the answer that hands data back.
    std::string cfg = write_file("authn.conf", std::string("[authentication-mechanisms]\n") +
                                                   "cdas-config = " + addon + "\n" +
                                                   "cdas-data = " + addon + " & data\n");
    uint32_t st = 0;
    ASSERT_EQ(kqauthn_init(cfg.c_str(), &st), 0u) << std::hex << st;
    char info[] = "info";
    void* data = reinterpret_cast<void*>(1);
    // The module's configuration answer counts as success and hands out nothing.
    EXPECT_EQ(ksw_configure_cdas("cdas-config", info, &data), 0u);
    EXPECT_EQ(data, nullptr);
    // A module that builds configuration data hands it back.
    EXPECT_EQ(ksw_configure_cdas("cdas-data", info, &data), 0u);
    // The comparison is by address: the module returns the caller's own pointer, not a copy of the
    // text.
    EXPECT_EQ(data, static_cast<void*>(info));
    // The selection status of an unknown mechanism comes back unchanged.
    EXPECT_EQ(ksw_configure_cdas("no-such-cdas", info, &data), KQAUTHN_E_NOT_CONFIGURED);
    EXPECT_EQ(data, nullptr);
    kqauthn_shutdown();
}

}  // namespace
