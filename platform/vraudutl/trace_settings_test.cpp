/*
 * Checks the parsing and matching of trace settings on text in memory, without files or a started
 * library. The plain tests feed good and bad items mixed to the two parsers, then compare the
 * rules that were kept and the problems that were listed. A parameterized table asks level_for
 * about one name per case, against one fixed set of rules.
 */
#include "platform/vraudutl/trace_settings.h"

#include <gtest/gtest.h>

namespace vraudutl {
namespace {

TEST(TraceSettings, ParsesLevelsAndOutput) {
    TraceSettings s;
    parse_settings_text(
        "# levels of the authorization server\n"
        "[trace]\n"
        "output = /var/log/ks/trace.log\n"
        "\n"
        "[levels]\n"
        "kswebgtw.session = 9\n"
        "  kswebgtw.* =3  \n"
        "* = 1\n"
        "bad name = 2\n"
        "kswebgtw.thread = high\n"
        "kswebgtw.x = 99999999999\n"
        "no equals\n"
        "[unknown]\n"
        "a = b\n",
        "f", &s);
    EXPECT_EQ("/var/log/ks/trace.log", s.output);
    ASSERT_EQ(3u, s.rules.size());
    EXPECT_EQ("kswebgtw.session", s.rules[0].pattern);
    EXPECT_EQ(9u, s.rules[0].level);
    EXPECT_EQ("kswebgtw.*", s.rules[1].pattern);
    EXPECT_EQ(3u, s.rules[1].level);
    EXPECT_EQ("*", s.rules[2].pattern);
    // bad name, "high", the too-long number, no "=", and the unknown stanza's entry.
    ASSERT_EQ(5u, s.problems.size());
    EXPECT_EQ("f:9", s.problems[0]);
}

TEST(TraceSettings, PeriodicStatisticsReport) {
    TraceSettings s;
    parse_settings_text("[stats]\nreport-interval = 60\nreport = ksweb.*\nreport = ksweb.authn\n"
                        "output = /var/log/ks/stats.log\nreport-interval = soon\nreport = a b\n",
                        "f", &s);
    EXPECT_EQ(60u, s.stats.interval);
    EXPECT_EQ((std::vector<std::string>{"ksweb.*", "ksweb.authn"}), s.stats.patterns);
    EXPECT_EQ("/var/log/ks/stats.log", s.stats.output);
    EXPECT_EQ((std::vector<std::string>{"f:6", "f:7"}), s.problems);
    EXPECT_TRUE(pattern_matches("ksweb.*", "ksweb.authn"));
    EXPECT_FALSE(pattern_matches("ksweb.*", "ksweb"));
    EXPECT_FALSE(pattern_matches("ksweb.authn", "ksweb.authz"));
}

TEST(TraceSettings, EnvironmentForm) {
    TraceSettings s;
    parse_levels_env("a.b=4, c.*=2;*=1  broken d=x", &s);
    // Runs of separators such as ", " give no empty items. "broken" has no "=" and "d=x" no
    // number, which makes the two problems.
    ASSERT_EQ(3u, s.rules.size());
    EXPECT_EQ("c.*", s.rules[1].pattern);
    EXPECT_EQ(2u, s.problems.size());
}

struct MatchCase {
    const char* name;
    int level;  // -1: no rule matches
};

class TraceSettingsMatch : public ::testing::TestWithParam<MatchCase> {
  protected:
    static TraceSettings rules() {
        TraceSettings s;
        // The name "kswebgtw.module.forms" matches two prefixes, ranked 2 + 9 = 11 and 2 + 16 =
        // 18, so level 5 beats level 3.
        parse_levels_env("kswebgtw.*=3 kswebgtw.module.*=5 kswebgtw.session=9 ksweb.thread=8", &s);
        return s;
    }
};

TEST_P(TraceSettingsMatch, MostSpecificRuleWins) {
    TraceSettings s = rules();
    auto level = level_for(s, GetParam().name);
    if (GetParam().level < 0) {
        EXPECT_FALSE(level.has_value()) << GetParam().name;
    } else {
        // Must be an ASSERT: the next check dereferences the optional, which is undefined when it
        // is empty.
        ASSERT_TRUE(level.has_value()) << GetParam().name;
        EXPECT_EQ(static_cast<uint32_t>(GetParam().level), *level) << GetParam().name;
    }
}

// "kswebgtwx.a" would match if the prefix were compared without its dot; "ksweb.thread.x" shows
// that an exact pattern does not cover the names below it.
INSTANTIATE_TEST_SUITE_P(Table, TraceSettingsMatch,
                         ::testing::Values(MatchCase{"kswebgtw.session", 9},
                                           MatchCase{"kswebgtw.request", 3},
                                           MatchCase{"kswebgtw.module.forms", 5},
                                           MatchCase{"kswebgtw", -1},  // "x.*" is below x only
                                           MatchCase{"kswebgtwx.a", -1},
                                           MatchCase{"ksweb.thread", 8},
                                           MatchCase{"ksweb.thread.x", -1}));

TEST(TraceSettings, StarAndLaterRulesOfTheSamePattern) {
    TraceSettings s;
    parse_levels_env("*=1 a.b=2", &s);
    parse_levels_env("a.b=7", &s);  // the environment comes after the file
    // Both "a.b" rules have the exact rank, so the one appended last decides.
    EXPECT_EQ(7u, level_for(s, "a.b").value());
    EXPECT_EQ(1u, level_for(s, "z").value());
}

TEST(TraceSettings, ComponentNames) {
    EXPECT_TRUE(valid_component_name("kswebgtw.memory.pool.inst-1"));
    EXPECT_FALSE(valid_component_name(""));
    EXPECT_FALSE(valid_component_name("a b"));
    // The newline lies below the blank in ASCII and is refused by the same comparison.
    EXPECT_FALSE(valid_component_name("a\nb"));
    // One character over the limit of 1024.
    EXPECT_FALSE(valid_component_name(std::string(1025, 'a')));
}

}  // namespace
}  // namespace vraudutl
