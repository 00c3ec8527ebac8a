// Session references: the first 8 bytes of HMAC-SHA-256 of the identifier under the process's
// key, as hex; checked against published HMAC-SHA-256 values and across key changes and threads.
#include "platform/vraudutl/session_ref.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// The key under test belongs to the process while the context belongs to one test, so TearDown
// unsets the key before it cleans up the context. A randomly drawn key survives both, since
// nothing clears it.
class SessionRefTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ICC_STATUS st{};
        ctx_ = ICC_Init(&st, nullptr);
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(ICC_OK, ICC_SetValue(ctx_, &st, ICC_FIPS_APPROVED_MODE, "off"));
        ASSERT_EQ(ICC_OK, ICC_Attach(ctx_, &st));
    }
    void TearDown() override {
        VRAuditSetSessionKey(nullptr);
        ICC_STATUS st{};
        ICC_Cleanup(ctx_, &st);
    }
    ICC_CTX* ctx_ = nullptr;
};

TEST_F(SessionRefTest, PublishedValues) {
    // RFC 4231 test cases 1, 2 and 6 (a key longer than the block is hashed first).
    struct Case {
        // Passed on through c_str(), so a key here must not contain a zero byte: it would be cut
        // there.
        std::string key;
        const char* id;
        const char* ref;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db3853"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        VRAuditSetSessionKey(c.key.c_str());
        EXPECT_EQ(VRAuditSessionRef(ctx_, c.id), c.ref);
        EXPECT_EQ(VRAuditSessionRef(ctx_, c.id), c.ref);  // the pads made once serve again
    }
}

TEST_F(SessionRefTest, KeyChangesAndTheDrawnKey) {
    const char* id = "3f1c2a9e-session";
    VRAuditSetSessionKey(nullptr);
    // With no key configured the result rests on random bytes, so its shape is checked here and
    // its value kept for the comparison after the key is unset.
    const std::string drawn = VRAuditSessionRef(ctx_, id);
    ASSERT_EQ(drawn.size(), 16u);
    EXPECT_EQ(drawn.find_first_not_of("0123456789abcdef"), std::string::npos);
    VRAuditSetSessionKey("Jefe");
    const std::string jefe = VRAuditSessionRef(ctx_, id);
    EXPECT_NE(jefe, drawn);
    // Exactly one block, the longest key that makePads copies as it is; from 65 bytes on it is
    // hashed first.
    VRAuditSetSessionKey(std::string(64, 'k').c_str());
    const std::string block = VRAuditSessionRef(ctx_, id);
    EXPECT_NE(block, jefe);
    EXPECT_NE(block, drawn);
    VRAuditSetSessionKey("");  // unset again: the key drawn before
    EXPECT_EQ(VRAuditSessionRef(ctx_, id), drawn);
    VRAuditSetSessionKey("Jefe");
    EXPECT_EQ(VRAuditSessionRef(ctx_, id), jefe);
    EXPECT_EQ(VRAuditSessionRef(ctx_, "another session"), VRAuditSessionRef(ctx_, "another session"));
    EXPECT_NE(VRAuditSessionRef(ctx_, "another session"), jefe);
    // Null arguments are turned away before the key is looked at, so the configured key plays no
    // part here.
    EXPECT_EQ(VRAuditSessionRef(nullptr, id), "");
    EXPECT_EQ(VRAuditSessionRef(ctx_, nullptr), "");
}

// The threads share the key and its pads under one mutex, but hash with a digest context of their
// own. 200 rounds let their calls overlap and reuse that context.
TEST_F(SessionRefTest, ThreadsAgree) {
    VRAuditSetSessionKey("Jefe");
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] {
            // Each thread writes its own element and the vector is never resized, so the results
            // need no lock; the joins come before the reads.
            for (int i = 0; i < 200; ++i)
                got[t] = VRAuditSessionRef(ctx_, "what do ya want for nothing?");
        });
    for (auto& th : threads)
        th.join();
    for (const std::string& g : got)
        EXPECT_EQ(g, "5bdcc146bf60754e");
}

}  // namespace
