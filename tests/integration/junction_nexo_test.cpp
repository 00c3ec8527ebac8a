// Federated single sign-on end to end: a test Kerberos realm (the KDC fixture) for the
// Kerberos-profile tokens, then junction_nexo_test.sh with the realm's files and alice's
// password (the token service makes her AP-REQs with it).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/fixtures/krb5_kdc_fixture.h"

namespace {

TEST(JunctionNexo, FederatedTokensThroughTheDaemon) {
    kstest::Krb5Kdc kdc;
    std::string why;
    if (!kdc.start(&why)) {
        GTEST_SKIP() << why;
    }
    const std::string passwords = kdc.dir() + "/passwords";
    std::ofstream(passwords) << kstest::Krb5Kdc::kUser << "=" << kdc.user_password() << "\n";
    setenv("NEXO_KRB5_DIR", kdc.dir().c_str(), 1);
    setenv("NEXO_PASSWORDS", passwords.c_str(), 1);
    const std::string cmd = std::string(KS_SOURCE_DIR) + "/tests/integration/junction_nexo_test.sh " +
                            KS_SOURCE_DIR + " " + KS_BUILD_DIR + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    int st = pclose(p);
    std::fputs(out.c_str(), stdout);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
}

}  // namespace
