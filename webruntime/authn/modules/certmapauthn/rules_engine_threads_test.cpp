// One compiled rule evaluated by eight threads at once, each over its own certificate: every
// result is the one of its own certificate.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "webruntime/authn/modules/certmapauthn/rules_engine.h"

namespace {

// Shares one initialized engine among eight threads, each evaluating its own certificate 50 times
// and comparing the result with the text expected for its own address. A mix-up between
// transformers would show as another thread's address.
TEST(RulesEngineThreadsTest, ConcurrentEvaluationsKeepTheirOwnResults) {
    char tmpl[] = "/tmp/certmap-threads-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string rule = std::string(std::getenv("KS_SOURCE_DIR")) + "/data/certmap/certmap-email.xsl";
    VRWCertRulesEngine engine;
    ASSERT_EQ(engine.initialize(rule.c_str()), 0u);
    // Workers only count mismatches; the one check runs in the main thread after the joins.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value, since the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            std::string email = "user" + std::to_string(t) + "@example.com";
            vrw_cert_elem_t items[] = {{616, "CN=x", 4},
                                       {619, email.c_str(), static_cast<int32_t>(email.size())}};
            // info, items and email are locals of the thread and outlive its evaluate calls.
            vrw_cert_info_t info{2, 0, items};
            std::string expected = "userreg base='o=example' attr 'uid' !(mail=" + email + ")";
            for (int i = 0; i < 50; ++i) {
                std::string result;
                if (engine.evaluate(info, &result) != 0 || result != expected) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
