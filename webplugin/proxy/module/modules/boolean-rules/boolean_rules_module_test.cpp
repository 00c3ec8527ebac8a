// The boolean-rules module library as the module manager loads it: the redirect a denial
// names for more decision information (the policy runtime of the tests names none, so the
// decision's permission information is made here).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/session/session_test_util.h"
#include "webplugin/proxy/web/proxy_decision.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"

struct GTWProxyDecisionTestAccess {
    static GTWProxyDecision* make() {
        return new (static_cast<GTWAllocator*>(nullptr)) GTWProxyDecision(nullptr);
    }
    static void destroy(GTWProxyDecision* d) { delete d; }
    static void decide(GTWProxyDecision* d, bool permit, azn_attrlist_h_t info) {
        d->setDecision(permit ? 0 : 1, 0, true);
        d->setOutputAttributes(info);
    }
};

namespace {

using gtw_web_test::Cmd;
using gtw_web_test::Txn;

TEST(BooleanRulesModule, RedirectOfADenialForMoreInformation) {
    void* lib = dlopen(GTW_BOOLEAN_RULES_MODULE, RTLD_NOW);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto makeModule = reinterpret_cast<gtw_module_create_fn>(dlsym(lib, "gtw_module_create"));
    auto makePost = reinterpret_cast<gtw_post_authzn_module_create_fn>(
        dlsym(lib, "gtw_post_authzn_module_create"));
    ASSERT_TRUE(makeModule != nullptr && makePost != nullptr);
    GTWModule* module = nullptr;
    GTWPostAuthznModule* post = nullptr;
    ASSERT_EQ(makeModule(&module), 0);
    ASSERT_EQ(makePost(&post), 0);
    GTWModuleTestFixture::wire(*module, *post, nullptr, nullptr, nullptr, nullptr);
    GTWModuleTestFixture::configure(*module, *post, nullptr, "www.example", "br", nullptr, nullptr);

    constexpr char kURL[] = "https://idp.example/more?for=%2Fapp";
    struct Case {
        const char* name;
        bool permit;
        const char* redirect;  // the decision's redirect URL, or none
        std::vector<Cmd> commands;
        int answerCode;
    } cases[] = {
        {"a denial with a URL is redirected", false, kURL,
         {{gtw_rsp_set_header, "Location", kURL}, {gtw_rsp_set_response_code, "302", ""}},
         gtw_send_default_rsp_to_client},
        {"a permit is never redirected", true, kURL, {}, gtw_continue},
        {"a denial without a URL stands", false, nullptr, {}, gtw_continue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Txn t("GET /app/page HTTP/1.1\r\nHost: www.example\r\n\r\n");
        azn_attrlist_h_t info = 0;
        ASSERT_EQ(azn_attrlist_create(&info), 0u);
        ASSERT_EQ(azn_attrlist_add_entry_ulong(info, azn_perminfo_fail_reason, 1), 0u);
        if (c.redirect != nullptr) {
            ASSERT_EQ(azn_attrlist_add_entry(info, azn_perminfo_dynadi_redirect_url, c.redirect),
                      0u);
        }
        GTWProxyDecision* d = GTWProxyDecisionTestAccess::make();
        GTWProxyDecisionTestAccess::decide(d, c.permit, info);
        azn_attrlist_delete(&info);
        EXPECT_EQ(post->handlePostAuthzn(t.transaction.get(), nullptr, d), 0);
        EXPECT_EQ(t.transaction->getAnswerCode(), c.answerCode);
        EXPECT_EQ(t.commands(), c.commands);
        GTWProxyDecisionTestAccess::destroy(d);
    }
    delete post;
    delete module;
}

}  // namespace
