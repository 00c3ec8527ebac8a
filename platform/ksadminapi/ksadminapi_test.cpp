#include "platform/ksadminapi/ksadminapi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

TEST(Ksadminapi, LocalContextReadsEveryValueOfAKey) {
    char tmpl[] = "/tmp/ksadminapi_testXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(tmpl) << "[ldap]\nbind-pwd = one\nother = x\nbind-pwd = two\nempty =\n";

    kqadmin_context ctx = nullptr;
    kqadmin_response resp = nullptr;
    EXPECT_EQ(kqadmin_context_createlocal("", "", "", "remote", &ctx, &resp), 0);
    EXPECT_EQ(kqadmin_response_getok(resp), 0);
    EXPECT_EQ(kqadmin_response_getcount(resp), 1u);
    EXPECT_EQ(kqadmin_response_getcode(resp, 0), KQADMIN_E_BAD_ARGUMENT);
    kqadmin_free(resp);
    ASSERT_EQ(durivid_context_createlocal("", "", "", "local", &ctx, &resp), 1);
    EXPECT_EQ(kqadmin_response_getok(resp), 1);
    kqadmin_free(resp);

    uint32_t n = 0;
    char** values = nullptr;
    ASSERT_EQ(kqadmin_cfg_getvalue(ctx, tmpl, "ldap", "bind-pwd", &n, &values, &resp), 1);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(values[0], "one");
    EXPECT_STREQ(values[1], "two");
    for (uint32_t i = 0; i < n; ++i) {
        kqadmin_free(values[i]);
    }
    kqadmin_free(values);
    kqadmin_free(resp);
    for (const char* key : {"empty", "missing"}) {
        ASSERT_EQ(kqadmin_cfg_getvalue(ctx, tmpl, "ldap", key, &n, &values, &resp), 1);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(values, nullptr);
        kqadmin_free(resp);
    }
    EXPECT_EQ(kqadmin_cfg_getvalue(ctx, "/nonexistent", "ldap", "x", &n, &values, &resp), 0);
    EXPECT_EQ(kqadmin_response_getcode(resp, 0), KQADMIN_E_FILE);
    EXPECT_NE(kqadmin_response_getmessage(resp, 0), nullptr);
    EXPECT_EQ(kqadmin_response_getmessage(resp, 1), nullptr);
    kqadmin_free(resp);

    EXPECT_EQ(kqadmin_context_delete(ctx, &resp), 1);
    kqadmin_free(resp);
    EXPECT_EQ(kqadmin_cfg_getvalue(ctx, tmpl, "ldap", "bind-pwd", &n, &values, nullptr), 0);
    EXPECT_EQ(kqadmin_context_delete(ctx, nullptr), 0);
    kqadmin_free(ctx);
    kqadmin_free(nullptr);
    unlink(tmpl);
}
