// Challenge rules: the syntax and mechanism checks with the message each failure logs, and the
// mask offered to a User-Agent.
#include "reverseproxy/daemon/credscache/vx_auth_challenge_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "reverseproxy/daemon/init/config_settings.h"

namespace {

class ChallengeRules : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = vx_derived;
        savedCerts_ = vx_cfg.certificate_accept_client_certs;
        // Each of these mechanisms is switched on in one of its two slots only, and the rules must
        // still accept it. Token logins have both slots cleared, so "token" is a known name that
        // is not available.
        vx_derived.auth_ba[1] = 1;
        vx_derived.auth_forms[0] = 1;
        vx_derived.auth_spnego[1] = 1;
        vx_derived.auth_token[0] = vx_derived.auth_token[1] = 0;  // token logins are off
        vx_derived.auth_eai[0] = 1;
        // The setting is a plain char pointer, so it gets a writable array of the fixture.
        // TearDown has to put the old pointer back before that array is gone.
        vx_cfg.certificate_accept_client_certs = certs_;
    }
    void TearDown() override {
        vx_derived = saved_;
        vx_cfg.certificate_accept_client_certs = savedCerts_;
    }
    vx_derived_settings saved_;
    char* savedCerts_ = nullptr;
    char certs_[8] = "never";
};

TEST_F(ChallengeRules, ValidationAndWhatItLogs) {
    // The messages separate four faults: an unknown name (0457, names being case-sensitive), a
    // known but unavailable one (0458), a repeated one (0459) and broken syntax (0460). A space
    // after the comma is accepted, but one after a name counts as part of it, so "forms " is
    // unknown.
    const struct {
        const char* text;
        const char* logged;  // empty: valid
    } cases[] = {
        {"[+*MSIE*;-*]forms, ba", ""},
        {"forms,ba,spnego,eai", ""},
        {"[-*Opera*]spnego", ""},
        {"[+Mozilla 5.0 ?_x.y]eai", ""},
        {"forms,forms", "NTXAD0459E"},
        {"Forms", "NTXAD0457E"},
        {"token", "NTXAD0458E"},
        {"cert", "NTXAD0458E"},  // client certificates are never asked for
        {"[+a/b]forms", "NTXAD0460E"},
        {"[]forms", "NTXAD0460E"},
        {"[+]forms", "NTXAD0460E"},
        {"[+*]", "NTXAD0460E"},
        {"[+*", "NTXAD0460E"},
        {"forms,", "NTXAD0460E"},
        {"forms ", "NTXAD0457E"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ::testing::internal::CaptureStderr();
        uint32_t st = VXAuthChallengeRules::validate(c.text);
        const std::string log = ::testing::internal::GetCapturedStderr();
        VXAuthChallengeRules rules;
        // Runs after the capture has ended, so the log checked below holds only what validate()
        // wrote.
        uint32_t loaded = rules.load(c.text);
        if (*c.logged == '\0') {
            EXPECT_EQ(st, 0u);
            EXPECT_EQ(loaded, 0u);
            EXPECT_FALSE(rules.rules().empty());
        } else {
            EXPECT_EQ(st, VX_CHALLENGE_RULES_INVALID);
            EXPECT_EQ(loaded, VX_CHALLENGE_RULES_INVALID);
            // A failed load must leave no partial rules behind; the mask is then 0 for any agent.
            EXPECT_TRUE(rules.rules().empty());
            EXPECT_EQ(rules.getChallengeTypes("Mozilla"), 0u);
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
    }
}

TEST_F(ChallengeRules, TheCaretStandsUnderTheBadCharacter) {
    ::testing::internal::CaptureStderr();
    VXAuthChallengeRules::validate("[+a/b]forms");
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The slash is at index 3 of "[+a/b]forms", so three spaces come before the caret.
    EXPECT_NE(log.find("[+a/b]forms\n   ^"), std::string::npos) << log;
}

TEST_F(ChallengeRules, OfferedByUserAgent) {
    // Patterns are tried in order and the first match decides: an MSIE agent meets +*MSIE* before
    // -*, so forms (0x10) joins ba (0x20) to give 0x30. An agent that matches no pattern is
    // refused, which is why "[-*Opera*]" alone offers nothing to curl either.
    const struct {
        const char* text;
        const char* agent;
        uint32_t mask;
    } cases[] = {
        {"[+*MSIE*;-*]forms, ba", "Mozilla/4.0 (compatible; MSIE 6.0)", 0x30},
        {"[+*MSIE*;-*]forms, ba", "curl/7.88", 0x20},
        {"[-*Opera*]spnego", "Opera/9.80", 0},
        {"[-*Opera*]spnego", "curl/7.88", 0},
        {"[-*Opera*;+*]spnego, eai", "curl/7.88", 0x600},
        {"[-*Opera*;+*]spnego, eai", "Opera/9.80", 0x400},
        {"forms", "", 0x10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.agent);
        VXAuthChallengeRules rules;
        ASSERT_EQ(rules.load(c.text), 0u);
        EXPECT_EQ(rules.getChallengeTypes(c.agent), c.mask);
    }
    VXAuthChallengeRules rules;
    ASSERT_EQ(rules.load("forms"), 0u);
    ::testing::internal::CaptureStderr();
    // A null agent differs from an empty one: "" still gets forms in the table above, while null
    // gets nothing and a warning.
    EXPECT_EQ(rules.getChallengeTypes(nullptr), 0u);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("NTXNS1212W"), std::string::npos);
    VXAuthChallengeRules none;
    EXPECT_EQ(none.load(nullptr), 0u);
    EXPECT_EQ(none.getChallengeTypes("curl"), 0u);
}

// The prompt's mask is narrowed to what the rules offer, and kept when they offer nothing of it.
TEST_F(ChallengeRules, NarrowingThePromptMask) {
    const char* rules = "[+*MSIE*;-*]forms, ba";
    EXPECT_EQ(vx_challenge_rules_narrow(rules, "MSIE 6", 0x30), 0x30u);
    // For curl the rules offer only 0x20, and 0x30 & 0x20 leaves 0x20.
    EXPECT_EQ(vx_challenge_rules_narrow(rules, "curl/7.88", 0x30), 0x20u);
    EXPECT_EQ(vx_challenge_rules_narrow(rules, "curl/7.88", 0x10), 0x10u);  // empty: kept
    // Empty, null and invalid texts offer nothing, so the prompt's mask stays whole and a bad rule
    // text cannot leave the prompt without a mechanism.
    EXPECT_EQ(vx_challenge_rules_narrow("", "curl/7.88", 0x30), 0x30u);
    EXPECT_EQ(vx_challenge_rules_narrow(nullptr, "curl/7.88", 0x30), 0x30u);
    EXPECT_EQ(vx_challenge_rules_narrow("Forms", "curl/7.88", 0x30), 0x30u);  // invalid text
}

}  // namespace
