// The access-decision record: its fresh state, bypassing and resetting, the full object name
// and what happens when memory runs out while it is built.
#include "webplugin/proxy/web/proxy_decision.h"

#include <gtest/gtest.h>

#include <string>

#include "webplugin/core/memory/counting_allocator_test_util.h"
#include "webplugin/core/msg/status.h"

struct GTWProxyDecisionTestAccess {
    static GTWProxyDecision* make(GTWAllocator* a) { return new (a) GTWProxyDecision(a); }
    static void destroy(GTWProxyDecision* d) { delete d; }
    static void refuse(GTWProxyDecision* d, uint32_t reason) {
        d->setDecision(1, reason, true);
        azn_attrlist_h_t info = 0;
        ASSERT_EQ(azn_attrlist_create(&info), 0u);
        d->setOutputAttributes(info);
        azn_attrlist_delete(&info);
        d->setPermissionInfo(true, true, true, azn_perminfo_qop_value_privacy, 2);
    }
};

namespace {

struct Decision {
    explicit Decision(GTWAllocator* a = nullptr) : d(GTWProxyDecisionTestAccess::make(a)) {}
    ~Decision() { GTWProxyDecisionTestAccess::destroy(d); }
    GTWProxyDecision* operator->() { return d; }
    GTWProxyDecision* d;
};

std::string fullName(GTWProxyDecision* d) {
    const GTWString* name = nullptr;
    EXPECT_EQ(d->getFullObjectName(&name), 0u);
    return name != nullptr ? std::string(name->getData(), static_cast<size_t>(name->getLen())) : "";
}

TEST(GTWProxyDecision, StatesOfTheDecision) {
    Decision d;
    EXPECT_FALSE(d->permitted());
    EXPECT_FALSE(d->decided());
    EXPECT_EQ(d->qop(), azn_perminfo_qop_value_none);

    d->needsReauth();
    d->bypassDecision(false);
    EXPECT_FALSE(d->permitted());
    EXPECT_TRUE(d->bypassed());
    EXPECT_TRUE(d->decided());
    EXPECT_EQ(d->getDecisionReason(), GTW_S_ACCESS_DENIED);
    EXPECT_TRUE(d->needsReauthentication()) << "a module's request stays";
    d->bypassDecision(true);
    EXPECT_TRUE(d->permitted());
    EXPECT_EQ(d->getDecisionReason(), 0u);

    Decision r;
    GTWProxyDecisionTestAccess::refuse(r.d, 0x35F02034u);
    EXPECT_NE(r->getOutputAttributes(), 0u);
    r->resetDecision();
    EXPECT_FALSE(r->permitted()) << "the refusal stays";
    EXPECT_EQ(r->getDecisionReason(), 0x35F02034u);
    EXPECT_EQ(r->getOutputAttributes(), 0u);
    EXPECT_FALSE(r->warning());
    EXPECT_FALSE(r->reauthByPolicy());
    EXPECT_FALSE(r->multiFactor());
    EXPECT_EQ(r->stepUpLevel(), 0u);
    EXPECT_EQ(r->qop(), azn_perminfo_qop_value_none);

    ASSERT_EQ(r->createInputAttributeList(), 0u);
    azn_attrlist_h_t held = r->getInputAttributes();
    EXPECT_NE(held, 0u);
    ASSERT_EQ(r->createInputAttributeList(), 0u);
    EXPECT_EQ(r->getInputAttributes(), held);
}

TEST(GTWProxyDecision, FullObjectName) {
    struct {
        const char* branch;
        const char* object;
        const char* full;
    } cases[] = {
        {"/b", "/x/y", "/b/x/y"}, {"/b", "", "/b"},     {"/b", "/", "/b"},
        {"", "", "/"},            {"/b", "/x/", "/b/x"}, {"/b/", "/x", "/b//x"},
    };
    for (auto& c : cases) {
        Decision d;
        ASSERT_EQ(d->setBranch(GTWStringRef(c.branch)), 0u);
        ASSERT_EQ(d->setObjectName(GTWStringRef(c.object)), 0u);
        EXPECT_EQ(fullName(d.d), c.full) << c.branch << " + " << c.object;
    }
    Decision d;
    EXPECT_EQ(d->setBranch(GTWStringRef("b")), GTW_S_SYS_INVALID);
    EXPECT_EQ(d->setObjectName(GTWStringRef("x")), GTW_S_SYS_INVALID);
    ASSERT_EQ(d->setBranch(GTWStringRef("/b")), 0u);
    ASSERT_EQ(d->setObjectName(GTWStringRef("/x")), 0u);
    const GTWString* first = nullptr;
    ASSERT_EQ(d->getFullObjectName(&first), 0u);
    ASSERT_EQ(d->setAction(GTWStringRef("r")), 0u);
    EXPECT_EQ(fullName(d.d), "/b/x") << "the action leaves the name";
    ASSERT_EQ(d->setObjectName(GTWStringRef("/y")), 0u);
    EXPECT_EQ(fullName(d.d), "/b/y");
}

// A name too long for the strings' own room needs the allocator: when it fails, the caller
// learns of it and never gets the branch or a shorter name to decide on.
TEST(GTWProxyDecision, FullNameWithoutMemoryFails) {
    CountingAllocator allocator;
    {
        Decision d(&allocator);
        std::string branch = "/" + std::string(200, 'b');
        std::string object = "/" + std::string(200, 'o');
        ASSERT_EQ(d->setBranch(GTWStringRef(branch.c_str())), 0u);
        ASSERT_EQ(d->setObjectName(GTWStringRef(object.c_str())), 0u);
        allocator.failAfter = 0;
        const GTWString* name = nullptr;
        EXPECT_EQ(d->getFullObjectName(&name), GTW_S_NO_MEMORY);
        EXPECT_EQ(name, nullptr);
        EXPECT_EQ(d->getFullObjectName(&name), GTW_S_NO_MEMORY) << "and again, never a cached part";
        allocator.failAfter = -1;
        ASSERT_EQ(d->getFullObjectName(&name), 0u);
        EXPECT_EQ(std::string(name->getData(), static_cast<size_t>(name->getLen())), branch + object);
    }
    EXPECT_EQ(allocator.outstanding(), 0u);
}

}  // namespace
