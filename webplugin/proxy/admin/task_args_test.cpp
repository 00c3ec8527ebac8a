/*
 * Runs command lines through the real tokenizer and the three parsers and compares scores, stored
 * options and the words left over. Words tokenizes a line and keeps the list alive, parser builds
 * a parser from a template, and score joins the two for a single match. The cases are tables, so a
 * new rule usually needs just a new row. The argument class is also tested directly, without a
 * parser.
 */
#include "webplugin/proxy/admin/task_args.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "webplugin/core/sundry/tokenizer.h"

namespace {

// The words of a command line by the grammar, or the tokenizer's status.
struct Words {
    // The line is copied into text, which is declared before list, so it is ready before the
    // tokenizer runs and lives as long as the words do.
    explicit Words(const std::string& line) : text(line), list(true) {
        GTWTokenizer t(nullptr);
        status = t.tokenize(GTWStringRef(text.c_str()), &list);
    }
    std::vector<std::string> strings() {
        std::vector<std::string> out;
        for (auto it = list.begin(); !it.atEnd(); ++it) {
            out.emplace_back((*it)->getData(), static_cast<size_t>((*it)->getLen()));
        }
        return out;
    }
    std::string text;
    GTWList<GTWStringRef> list;
    uint32_t status = 0;
};

// The rows fix the grammar: a quoted part keeps its blanks and is a word of its own even inside
// another (ab"c d"e gives three), # outside quotes drops the rest of the line, and "" is an empty
// word rather than none.
TEST(AdminCommandGrammar, Words) {
    struct Case {
        const char* line;
        uint32_t status;
        std::vector<std::string> words;
    } cases[] = {
        {"terminate all_sessions joe -vhost web1", 0,
         {"terminate", "all_sessions", "joe", "-vhost", "web1"}},
        {"say \"two  words\" here", 0, {"say", "two  words", "here"}},
        {"ab\"c d\"e", 0, {"ab", "c d", "e"}},
        {"help # the rest", 0, {"help"}},
        {"help#rest", 0, {"help"}},
        {"# all comment", 0, {}},
        {"\"\"", 0, {""}},
        {"\"#inside\" x", 0, {"#inside", "x"}},
        {"say \"open", 0x35F02002, {}},
        {"say \xff\xfe", 0x35F02477, {}},
        {"", 0, {}},
    };
    for (const Case& c : cases) {
        Words w(c.line);
        EXPECT_EQ(w.status, c.status) << c.line;
        // Compared for refused lines too: an unclosed quote leaves no words, not even the "say"
        // before it.
        EXPECT_EQ(w.strings(), c.words) << c.line;
    }
}

template <class P>
std::unique_ptr<P> parser(const char* tmpl, uint32_t expected = 0) {
    // EXPECT is used because gtest's ASSERT macros need a function that returns void. After an
    // expected failure the parser is still returned, and the caller drops it.
    auto p = std::make_unique<P>();
    EXPECT_EQ(p->init(GTWStringRef(tmpl)), expected) << tmpl;
    return p;
}

// Holds copies, since the arguments and the tokenized words are gone when score returns.
struct Scored {
    gtw_task_match_strength score;
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> left;  // the words the parser left in the arguments
};

Scored score(GTWAdminTaskParser& p, const std::string& line) {
    // Declared before args, which refers to its words and so must be destroyed first.
    Words w(line);
    EXPECT_EQ(w.status, 0u) << line;
    // New for each line, because matching removes words from it.
    GTWAdminTaskArguments args;
    EXPECT_EQ(args.init(&w.list), 0u);
    Scored out{gtw_task_match_none, {}, {}};
    EXPECT_EQ(p.matchCommand(args, &out.score), 0u) << line;
    out.options = args.options();
    GTWStringRef word;
    // Reads on until getToken reports that no word is left, so the count need not be known.
    for (int i = 0; args.getToken(i, &word) == 0; ++i) {
        out.left.emplace_back(word.getData(), static_cast<size_t>(word.getLen()));
    }
    return out;
}

using Opts = std::vector<std::pair<std::string, std::string>>;

TEST(AdminTaskParsers, Scores) {
    auto all = parser<GTWAdminTaskUsageParser>(
        "terminate all_sessions <user-ID> [-vhost <vhost-name>]");
    // Both options begin with "-v", so "-v x" fits two and is ambiguous.
    auto two = parser<GTWAdminTaskUsageParser>("show <x> [-vhost <v>] [-verbose]");
    // Here "-v" is a full name as well as the start of "-verbose"; the full name must win, while
    // "-verb" can mean just the longer one.
    auto shortFirst = parser<GTWAdminTaskUsageParser>("show <x> [-v] [-verbose]");
    auto exact = parser<GTWAdminTaskExactParser>("help");
    auto getopt = parser<GTWAdminTaskGetoptParser>("show items [v:x] <name>");
    // The score is not the whole result: a row also names the options that must be stored, under
    // the template's spelling for usage templates. "show -v thing" is partial rather than
    // ambiguous because the walk stops at -v with <x> still unfilled.
    struct Case {
        GTWAdminTaskParser* p;
        const char* line;
        gtw_task_match_strength score;
        Opts options;
    } cases[] = {
        {all.get(), "terminate all_sessions joe", gtw_task_match_exact, {}},
        {all.get(), "TERM ALL joe", gtw_task_match_abbreviated, {}},
        {all.get(), "terminate all_sessions joe -v web1", gtw_task_match_abbreviated,
         {{"-vhost", "web1"}}},
        {all.get(), "terminate all_sessions -vhost web1 joe", gtw_task_match_exact,
         {{"-vhost", "web1"}}},
        {all.get(), "terminate all_sessions -VHOST web1 joe", gtw_task_match_exact,
         {{"-vhost", "web1"}}},
        {all.get(), "terminate all_sessions", gtw_task_match_partial, {}},
        {all.get(), "terminate all_sessions joe extra", gtw_task_match_partial, {}},
        {all.get(), "stop all_sessions joe", gtw_task_match_none, {}},
        {all.get(), "", gtw_task_match_none, {}},
        // After a lone dash, -vhost is the user.
        {all.get(), "terminate all_sessions - -vhost", gtw_task_match_exact, {}},
        // An option that takes a value with no word after it fits as a positional word.
        {all.get(), "terminate all_sessions -vhost", gtw_task_match_exact, {}},
        // A dash word that is no option fills a placeholder.
        {all.get(), "terminate all_sessions -5", gtw_task_match_exact, {}},
        {two.get(), "show thing -v x", gtw_task_match_ambiguous, {}},
        {two.get(), "show -v thing", gtw_task_match_partial, {}},
        {shortFirst.get(), "show thing -v", gtw_task_match_exact, {{"-v", ""}}},
        {shortFirst.get(), "show thing -verb", gtw_task_match_abbreviated, {{"-verbose", ""}}},
        {exact.get(), "help", gtw_task_match_exact, {}},
        {exact.get(), "HELP", gtw_task_match_none, {}},
        {exact.get(), "help me", gtw_task_match_partial, {}},
        {getopt.get(), "show items -v 3 -x foo", gtw_task_match_exact,
         {{"-v", "3"}, {"-x", ""}}},
        {getopt.get(), "sh it foo", gtw_task_match_abbreviated, {}},
        {getopt.get(), "show items -v", gtw_task_match_partial, {}},
        {getopt.get(), "show items", gtw_task_match_partial, {}},
        {getopt.get(), "list items", gtw_task_match_none, {}},
        {getopt.get(), "show items -v - foo", gtw_task_match_exact, {{"-v", ""}}},
    };
    // The parsers are shared by the rows, so this also shows that a match leaves no trace in the
    // parser for the next command.
    for (const Case& c : cases) {
        Scored s = score(*c.p, c.line);
        EXPECT_EQ(s.score, c.score) << c.line;
        EXPECT_EQ(s.options, c.options) << c.line;
    }
    // The user stands where the options were taken out.
    EXPECT_EQ(score(*all, "terminate all_sessions -v web1 joe").left,
              (std::vector<std::string>{"terminate", "all_sessions", "joe"}));
    // The lone dash itself is removed, and the word after it stays as an ordinary word.
    EXPECT_EQ(score(*all, "terminate all_sessions - -vhost").left,
              (std::vector<std::string>{"terminate", "all_sessions", "-vhost"}));
}

TEST(AdminTaskParsers, BadTemplates) {
    // The value word is there but does not close the bracket; in the next template there is no
    // value word at all.
    parser<GTWAdminTaskUsageParser>("set [-vhost <v>", 0x35F023D5);
    parser<GTWAdminTaskUsageParser>("set [-vhost", 0x35F023D5);
    // The tokenizer's own status comes through init unchanged.
    parser<GTWAdminTaskUsageParser>("set \"open", 0x35F02002);
    // A spec without a leading word; the template after it has a second spec.
    parser<GTWAdminTaskGetoptParser>("[ab] show", 0x35F023D4);
    parser<GTWAdminTaskGetoptParser>("show [a] [b]", 0x35F023D4);
}

TEST(AdminTaskArguments, WordsAndOptions) {
    Words w("a b c");
    GTWAdminTaskArguments args;
    ASSERT_EQ(args.init(&w.list), 0u);
    GTWStringRef word;
    // The indices just outside the range on both sides, for words 0 to 2.
    EXPECT_EQ(args.getToken(-1, &word), 0x35F02002u);
    EXPECT_EQ(args.getToken(3, &word), 0x35F02002u);
    EXPECT_EQ(args.swallowToken(3), 0x35F02002u);
    // Takes out "b", so "c" moves from index 2 to 1.
    ASSERT_EQ(args.swallowToken(1), 0u);
    ASSERT_EQ(args.getToken(1, &word), 0u);
    EXPECT_EQ(std::string(word.getData(), static_cast<size_t>(word.getLen())), "c");

    GTWStringRef name("-x"), first("1"), second("2");
    // The same name twice: both pairs are kept, and the lookup must give the later value.
    args.setOption(name, &first);
    args.setOption(name, &second);
    ASSERT_EQ(args.getOption(name, &word), 0u);
    EXPECT_EQ(std::string(word.getData(), static_cast<size_t>(word.getLen())), "2");
    // Case matters in names, and a null out is allowed when just the presence is asked.
    EXPECT_EQ(args.getOption(GTWStringRef("-X"), nullptr), 0x35F02002u);
    // An option without a value is present with an empty text, which differs from an absent one:
    // the lookup succeeds and the length is 0.
    args.setOption(GTWStringRef("-n"), nullptr);
    ASSERT_EQ(args.getOption(GTWStringRef("-n"), &word), 0u);
    EXPECT_EQ(word.getLen(), 0);
}

}  // namespace
