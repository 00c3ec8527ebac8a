// The tag/value module library as the module manager loads it, when the policy's definitions
// cannot be read (the authorization runtime is not running here): with remove-headers a
// permitted request fails rather than pass on a browser's header whose name the definitions
// would have given; without it the request goes on without headers.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/mgr/module_mgr.h"
#include "webplugin/proxy/module/session/session_test_util.h"
#include "webplugin/proxy/web/proxy_decision.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"

// Reaches the constructor and destructor of GTWProxyDecision for the test. The null allocator goes
// both to operator new and to the constructor; whatever make() returns must be given back through
// destroy().
struct GTWProxyDecisionTestAccess {
    static GTWProxyDecision* make() {
        return new (static_cast<GTWAllocator*>(nullptr)) GTWProxyDecision(nullptr);
    }
    static void destroy(GTWProxyDecision* d) { delete d; }
};

namespace {

namespace fs = std::filesystem;

TEST(TagValueModule, DefinitionsThatCannotBeRead) {
    char tmpl[] = "/tmp/gtw_tag_value_module_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    // The stream is a temporary, so the file is written and closed when this statement ends,
    // before a GTWConfigMgr reads it. "remove-headers" is missing from [tv] and set to "no" only
    // for the virtual host "keep": "www" therefore shows what happens by default.
    std::ofstream(dir + "/gtw.conf") << "[tv]\nuse-utf8 = yes\nuse-uri-encoding = no\n"
                                     << "[tv:keep]\nremove-headers = no\n";
    GTWTraceRegistry::initialize();
    ASSERT_EQ(GTWModuleMgr::initializeCommon(), 0);
    void* lib = dlopen(GTW_TAG_VALUE_MODULE, RTLD_NOW);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto makeModule = reinterpret_cast<gtw_module_create_fn>(dlsym(lib, "gtw_module_create"));
    auto makePost = reinterpret_cast<gtw_post_authzn_module_create_fn>(
        dlsym(lib, "gtw_post_authzn_module_create"));
    ASSERT_TRUE(makeModule != nullptr && makePost != nullptr);

    const struct {
        const char* vhost;
        bool fails;
    } cases[] = {{"www", true}, {"keep", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vhost);
        GTWConfigMgr config;
        ASSERT_EQ(config.initialize((dir + "/gtw.conf").c_str()), 0u);
        GTWModule* module = nullptr;
        GTWPostAuthznModule* post = nullptr;
        ASSERT_EQ(makeModule(&module), 0);
        ASSERT_EQ(makePost(&post), 0);
        SessionHost host;
        // The order matters: wire and configure supply what initialize() works with, and
        // finalize() follows it.
        GTWModuleTestFixture::wire(*module, *post, &host.keys, &host.locks, &host.clock, nullptr);
        GTWModuleTestFixture::configure(*module, *post, &config, c.vhost, "tv", nullptr, nullptr);
        ASSERT_EQ(post->initialize(), 0);
        ASSERT_EQ(post->finalize(), 0);

        // The header stands for one sent by a browser under a name that a definition could have
        // given.
        gtw_web_test::Txn t("GET /app/a HTTP/1.1\r\nHost: www\r\nX-Email: forged\r\n\r\n");
        GTWSessionRef ref;
        ASSERT_EQ(ref.setSession(host.make()), 0);
        GTWProxyDecision* d = GTWProxyDecisionTestAccess::make();
        // Marks the request as permitted, the case in which the module has to deal with headers.
        d->bypassDecision(true);
        const int rc = post->handlePostAuthzn(t.transaction.get(), &ref, d);
        EXPECT_EQ(rc != 0, c.fails) << std::hex << rc;
        // Holds for both hosts: neither the failing request nor the one that goes on has had a
        // header command queued.
        EXPECT_TRUE(t.commands().empty());
        GTWProxyDecisionTestAccess::destroy(d);
        // The pointer is fetched before the reference lets go of it, because the test deletes the
        // session itself.
        GTWSession* s = ref.getSession();
        ref.releaseSession();
        delete s;
        EXPECT_EQ(post->shutdown(), 0);
        // The interface goes before the module it was wired to.
        delete post;
        delete module;
    }
    GTWModuleMgr::shutdownCommon();
    GTWTraceRegistry::shutdown();
    fs::remove_all(dir);
}

}  // namespace
