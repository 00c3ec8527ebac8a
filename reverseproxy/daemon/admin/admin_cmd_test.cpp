// The command frame: tokenizing, the scores of both parser kinds, and what a dispatch answers
// for each best score.
#include "reverseproxy/daemon/admin/admin_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/utils/datastructures/expbuf.h"

namespace {

// Plain strings let EXPECT_EQ compare a whole token list at once; the lower-cased copies are left
// out of the comparison.
std::vector<std::string> texts(const KSWTokenList& tokens) {
    std::vector<std::string> out;
    for (const KSWToken& t : tokens) {
        out.push_back(t.text());
    }
    return out;
}

// A line with an open quote fails the test here but does not stop it: the caller goes on with an
// empty list.
KSWTokenList tokens_of(const char* line) {
    KSWTokenList tokens;
    EXPECT_TRUE(KSWStdTokenizer::tokenize(line, &tokens)) << line;
    return tokens;
}

TEST(AdminTokenizer, SplitsQuotesAndComments) {
    // In the first case the closing quote ends its token without a blank, so d becomes a token of
    // its own. In x"#y" the opening quote ends x in the same way, and the "#" is kept because it
    // stands inside the quotes.
    struct Case {
        const char* line;
        bool ok;
        std::vector<std::string> tokens;
    } cases[] = {
        {"a \"b c\"d", true, {"a", "b c", "d"}},
        {"a \"b", false, {}},
        {"a #b c", true, {"a"}},
        {"  \t", true, {}},
        {"x\"#y\"", true, {"x", "#y"}},
        {"\"\" z", true, {"", "z"}},
        {"caf\xc3\xa9\xe2\x80\x83next", true, {"caf\xc3\xa9", "next"}},  // an em space splits
    };
    for (const Case& c : cases) {
        // The list starts with a leftover token to show that tokenize replaces the contents. This
        // holds on failure too: the open quote after a gives no tokens, not even the a that was
        // already complete.
        KSWTokenList tokens{KSWToken("stale")};
        EXPECT_EQ(KSWStdTokenizer::tokenize(c.line, &tokens), c.ok) << c.line;
        EXPECT_EQ(texts(tokens), c.tokens) << c.line;
    }
    std::string joined;
    // The empty token has no white space, so join writes it without quotes and only its blank
    // remains, hence the two blanks at the end. Splitting the joined text again would therefore
    // lose that token.
    KSWStdTokenizer::join(tokens_of("a \"b c\" \"\""), &joined);
    EXPECT_EQ(joined, "a \"b c\"  ");
    // Lower-casing works on characters and not bytes: the two-byte capital E with acute becomes
    // its two-byte small form, and the plain T changes as well.
    EXPECT_EQ(KSWToken("\xc3\x89T\xc3\xa9").lower(), "\xc3\xa9t\xc3\xa9");
}

// A command that records nothing and needs no access check.
class NoCheck : public KSWServerCommand {
  public:
    NoCheck(const KSWCommandParser* p, KSWTokenList a, KSWFoundOptionList o)
        : KSWServerCommand(p, std::move(a), std::move(o)) {
        // Clears the default of 1, so the command can run with the null credentials that the
        // dispatch tests pass.
        accessCheck = 0;
    }
    uint32_t execute(azn_creds_h_t, const char*, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        std::string text = "ran";
        for (const KSWToken& t : arguments) {
            text += " " + t.text();
        }
        // An option without a value still prints its "=", as in "-ripple=", so the expected texts
        // show that the option was found.
        for (const KSWFoundOption& o : options) {
            text += " " + o.text() + "=" + o.value();
        }
        // Two line feeds, because the flush test needs one left over after cmd_flush_results drops
        // the last.
        text += "\n\n";
        expbuf_append(out, text.data(), text.size());
        return 0;
    }
};

// Each parser takes ownership of its factory, so every call makes a new one.
std::unique_ptr<CommandFactory> factory() { return std::make_unique<SimpleCommandFactory<NoCheck>>(); }

std::string options_of(const KSWCommand* c) {
    std::string out;
    for (const KSWFoundOption& o : c->options) {
        out += o.text() + "=" + o.value() + ";";
    }
    return out;
}

TEST(AdminParsers, ScoreLinesAgainstBothKinds) {
    KSWStdCmdParser cat("file cat <file> <byte-offset> [-max <bytes>] [-encode]", 0, 0, factory(),
                        false);
    KSWStdCmdParser cluster("cluster restart [-ripple] [-status]", 0, 0, factory(), false);
    KSWStdCmdParser mode("file cat <file> [-max <bytes>] [-mode]", 0, 0, factory(), false);
    KSWStdCmdParser jdb("jdb export file path=<file>", 0, 0, factory(), false);
    KSWStdCmdParser restart("server restart", 0, 0, factory(), false);
    // The syntax text names a junction point, yet "create" alone scores 4 below: only the command
    // words and the option letters count in the match, and what follows the words is not checked.
    OptCmdParser create("create", "i:", "create <options> <junction-point>", 0, 0, nullptr,
                        factory(), false);
    // Two command words make an incomplete line possible: "virtualhost" scores 2. This kind of
    // parser also ignores case in its words, while the standard kind gives "CLUSTER restart" a 0.
    OptCmdParser vcreate("virtualhost create", "i:", "virtualhost create", 0, 0, nullptr,
                         factory(), false);
    // For cat, "-m 100" can only mean -max, so the line is complete with an abbreviation (3) and
    // the option is reported under its full name. A final "-max" has no value to take and stays a
    // word, which makes five words for four (1). For mode, a final "-m" leaves only -mode (3), but
    // "-m 1" fits both options (2).
    struct Case {
        const KSWCommandParser* parser;
        const char* line;
        int score;
        const char* options;  // the found options of a command, or null
    } cases[] = {
        {&cat, "file cat a.log 0 -m 100", 3, "-max=100;"},
        {&cat, "file cat a.log 0 -max", 1, nullptr},
        {&cat, "file cat a.log -e 0", 3, "-encode=;"},
        {&cat, "file cat a.log 0 -max 5 -encode", 4, "-max=5;-encode=;"},
        // An option that takes a value is no candidate for the line's last token.
        {&cat, "file cat a.log 0 -e -m", 1, nullptr},
        {&mode, "file cat a.log -m", 3, "-mode=;"},
        {&mode, "file cat a.log -m 1", 2, nullptr},
        {&cluster, "cluster restart - now", 1, nullptr},
        {&cluster, "cluster", 1, nullptr},
        {&cluster, "cluster restart now", 1, nullptr},
        {&cluster, "cluster rest", 3, ""},
        {&cluster, "CLUSTER restart", 0, nullptr},
        {&cluster, "cluster restart -r -s", 3, "-ripple=;-status=;"},
        {&cluster, "cluster restart -", 4, ""},
        {&jdb, "jdb export file path=", 0, nullptr},
        {&jdb, "jdb export file path=x", 4, ""},
        {&jdb, "jdb export file x", 0, nullptr},
        {&restart, "server restart -x", 0, nullptr},
        {&restart, "server restart", 4, ""},
        {&create, "create", 4, ""},
        {&create, "cr -i a /x", 3, "-i=a;"},
        {&create, "create -i - /x", 4, "-i=;"},
        {&create, "created", 0, nullptr},
        {&vcreate, "virtualhost", 2, ""},
        {&vcreate, "VIRTUALHOST CREATE", 4, ""},
        {&vcreate, "virtualhost list", 0, nullptr},
    };
    for (const Case& c : cases) {
        std::unique_ptr<KSWCommand> command;
        EXPECT_EQ(c.parser->match(tokens_of(c.line), &command), c.score) << c.line;
        // A command comes with every score above 0, partial and ambiguous ones included, and none
        // comes with a 0.
        EXPECT_EQ(command != nullptr, c.score > 0) << c.line;
        // A null in the table skips the comparison, while an empty string demands that no option
        // was found.
        if (command != nullptr && c.options != nullptr) {
            EXPECT_EQ(options_of(command.get()), c.options) << c.line;
        }
    }
    std::unique_ptr<KSWCommand> command;
    create.match(tokens_of("create -i - /x"), &command);
    // The lone "-" after -i stands for an empty value and is used up with the option, so it does
    // not show among the arguments; the command word does.
    EXPECT_EQ(texts(command->arguments), (std::vector<std::string>{"create", "/x"}));
}

TEST(AdminParsers, ChecksFoundOptions) {
    expbuf out{};
    expbuf_new(&out, 64);
    // The options are built by hand, so no parser takes part. In "wi:" the colon belongs to i
    // alone, which is why a value for -w is an error; in "i;w" the semicolon lets -i stand without
    // one.
    struct Case {
        const char* letters;
        KSWFoundOptionList options;
        uint32_t status;
        const char* text;
    } cases[] = {
        {"i:", {KSWFoundOption("-x", "")}, 0x38983141, "NTXWM1299E   Invalid flag '-x'\n"},
        {"i:", {KSWFoundOption("-i", "")}, 0x38983141,
         "NTXWM1301E   Missing argument for '-i' flag\n"},
        {"wi:", {KSWFoundOption("-w", "v")}, 0x38983141,
         "NTXWM1300E   Flag '-w' does not take an argument\n"},
        {"i;w", {KSWFoundOption("-i", ""), KSWFoundOption("-w", "")}, 0, ""},
        {"", {}, 0, ""},
    };
    for (const Case& c : cases) {
        // The messages are appended, so without this the text of the previous case would still be
        // in front.
        expbuf_clear(&out, 0);
        EXPECT_EQ(opt_check_options(c.letters, c.options, "C", &out), c.status) << c.text;
        EXPECT_EQ(std::string(out.data, out.write_offset), c.text);
    }
    expbuf_free(&out);
    KSWFoundOptionList found = {KSWFoundOption("-i", "7"), KSWFoundOption("-i", "8")};
    const std::string* value = nullptr;
    EXPECT_TRUE(opt_find_option(found, "-i", &value));
    // With a repeated option the first one wins, 7 and not 8. The pointer leads into found, which
    // must outlive its use.
    EXPECT_EQ(*value, "7");
    EXPECT_FALSE(opt_find_option(found, "-h", &value));
}

// A handler of a few parsers; usage and help texts are catalogue ids with real texts.
class Dispatch : public testing::Test {
  protected:
    void SetUp() override {
        expbuf_new(&out_, 512);
        azn_attrlist_create(&results_);
        // Two parsers that match "twin" alike, one hidden, one with usage text.
        handler_.addParser(std::make_unique<KSWStdCmdParser>("twin", 0x3898313a, 0x3898313b,
                                                             factory(), false));
        handler_.addParser(std::make_unique<KSWStdCmdParser>("twin [-x]", 0x3898313a, 0x3898313b,
                                                             factory(), false));
        handler_.addParser(std::make_unique<KSWStdCmdParser>(
            "cluster restart [-ripple] [-status]", 0x3898313a, 0x3898313b, factory(), false));
        // Hidden parsers still match and run; they are only left out of what the user is shown.
        handler_.addParser(std::make_unique<KSWStdCmdParser>("terminate session <id>", 0x3898313a,
                                                             0x3898313b, factory(), true));
        // Must come after the other parsers, since listings follow the order of registration and
        // help is expected at the end.
        cmd_add_help_parser(&handler_);
    }
    void TearDown() override {
        expbuf_free(&out_);
        azn_attrlist_delete(&results_);
    }
    // Empties the output buffer before each line but not results_, which keeps its entries for the
    // whole test.
    std::string run(const char* line, uint32_t* status) {
        expbuf_clear(&out_, 0);
        *status = handler_.dispatch(line, 0, "C", 0, &out_, results_);
        return std::string(out_.data, out_.write_offset);
    }
    CommandHandler handler_;
    expbuf out_{};
    azn_attrlist_h_t results_ = 0;
};

TEST_F(Dispatch, AnswersEachBestScore) {
    // Both twin parsers score 4, so neither runs and both usages are listed. "terminate" matches
    // only the hidden parser, which leaves the heading with nothing under it, and help on it gives
    // a bare line feed. A line that holds only a comment has no tokens and counts as success.
    struct Case {
        const char* line;
        uint32_t status;
        const char* output;
    } cases[] = {
        {"cluster restart -r", 0, "ran cluster restart -ripple=\n\n"},
        {"terminate session 12", 0, "ran terminate session 12\n\n"},
        {"twin", kCmdInvalidCommand,
         "Command is ambiguous.  Try one of:\nhelp (topic)\nhelp (topic)\n"},
        {"cluster", kCmdInvalidCommand,
         "Unknown or incomplete command.  Try one of:\nhelp (topic)\n"},
        {"terminate", kCmdInvalidCommand, "Unknown or incomplete command.  Try one of:\n"},
        {"a \"b", kCmdInvalidCommand, "Invalid command\n"},
        {"nothing here", kCmdTaskNotFound, ""},
        {"help", kCmdTaskNotFound, ""},
        {"help zzz", kCmdTaskNotFound, ""},
        {"help terminate", 0, "\n"},
        {"help cluster", 0,
         "Command: \n\thelp (topic)\nDescription: \n\tDisplays help for a command.\n\n"},
        {"# only a comment", 0, ""},
    };
    for (const Case& c : cases) {
        // No case expects 1, so a status that was never written would show.
        uint32_t status = 1;
        EXPECT_EQ(run(c.line, &status), c.output) << c.line;
        EXPECT_EQ(status, c.status) << c.line;
    }
    std::vector<std::string> syntaxes;
    handler_.listSyntaxes(&syntaxes);
    EXPECT_EQ(syntaxes, (std::vector<std::string>{"twin", "twin [-x]",
                                                  "cluster restart [-ripple] [-status]",
                                                  "help <command>"}));
}

TEST_F(Dispatch, UsageFollowsTheColonDirectly) {
    CommandHandler h;
    h.addParser(std::make_unique<KSWStdCmdParser>("file cat <f> [-mix] [-mode]", 0x3898313a,
                                                  0, factory(), false));
    // The usage id differs from the first parser's, so a listing that wrongly included the hidden
    // parser would show a second text.
    h.addParser(std::make_unique<KSWStdCmdParser>("file cat <f> [-mix] [-mode]", 0x3898313b, 0,
                                                  factory(), true));
    expbuf_clear(&out_, 0);
    // "-m" fits both -mix and -mode, so each parser scores 2. The hidden one still counts as a
    // candidate: the answer is the ambiguity heading and not the single usage seen below.
    EXPECT_EQ(h.dispatch("file cat x -m", 0, "C", 0, &out_, results_), kCmdInvalidCommand);
    EXPECT_EQ(std::string(out_.data, out_.write_offset),
              "Command is ambiguous.  Try one of:\nhelp (topic)\n");
    CommandHandler one;
    one.addParser(std::make_unique<KSWStdCmdParser>("file cat <f> [-mix] [-mode]", 0x3898313a, 0,
                                                    factory(), false));
    expbuf_clear(&out_, 0);
    // With a single candidate the same line gives that command's usage, with no blank or line
    // break after the colon.
    EXPECT_EQ(one.dispatch("file cat x -m", 0, "C", 0, &out_, results_), kCmdInvalidCommand);
    EXPECT_EQ(std::string(out_.data, out_.write_offset), "Usage:help (topic)\n");
}

TEST(AdminParsers, AUsageIdWithoutTextGivesTheSyntax) {
    // The catalogues have no text for this id, so getUsage falls back to the syntax.
    KSWStdCmdParser bare("arm on", 0x38983384, 0, factory(), false);
    EXPECT_EQ(bare.getUsage("C"), "arm on");
    KSWStdCmdParser texted("twin", 0x3898313a, 0, factory(), false);
    EXPECT_EQ(texted.getUsage("C"), "help (topic)");
}

TEST_F(Dispatch, FlushDropsOneLineFeed) {
    uint32_t status = 0;
    run("cluster restart", &status);
    cmd_flush_results(&out_, results_);
    EXPECT_EQ(out_.write_offset, 0u);
    azn_string_t value = nullptr;
    // Stops the test on failure, because the value would still be null and could not be compared.
    ASSERT_EQ(azn_attrlist_get_entry_string_value(results_, azn_admin_svc_results, 0, &value), 0u);
    EXPECT_STREQ(value, "ran cluster restart\n");
    azn_release_string(&value);
}

// File names stay in their directories: the two bases and the private transfer directory.
TEST(AdminFileNames, StayInTheirDirectories) {
    // A writable array, since mkdtemp puts the generated name into it.
    char tmpl[] = "/tmp/admin_cmd_filesXXXXXX";
    std::string root = mkdtemp(tmpl);
    setenv("KS_INSTALL_ROOT", root.c_str(), 1);
    std::string jdb = root + "/jdb";
    // One base ends with a slash and the other does not; the expected paths have exactly one slash
    // before the name in both cases.
    std::string cfgdb = root + "/cfgdb/";
    // The settings point into the local strings, which must stay unchanged until the pointers are
    // reset at the end.
    vx_cfg.server_jctdb_base_path = jdb.data();
    vx_cfg.server_cfgdb_base_path = cfgdb.data();
    vx_cfg.vexgard_config_instance_name = const_cast<char*>("default");
    const std::string transfer = root + "/var/transfer/default/";
    // The same "[jdb]" name goes to the base path without strip and to the transfer directory with
    // it. A bare "[jdb]" leaves an empty name and is refused like "".
    struct Case {
        const char* name;
        bool strip;
        uint32_t status;
        std::string path;
    } cases[] = {
        {"[jdb]export.xml", false, 0, jdb + "/export.xml"},
        {"[jdb]export.xml", true, 0, transfer + "export.xml"},
        {"[cfgdb]all.cfg", false, 0, cfgdb + "all.cfg"},
        {"export.xml", false, 0, transfer + "export.xml"},
        {"[jdb]../x", false, kCmdBadFileName, ""},
        {"[jdb]..", false, kCmdBadFileName, ""},
        {"[cfgdb]sub\\x.db", false, kCmdBadFileName, ""},
        {"/etc/passwd", false, kCmdBadFileName, ""},
        {"dir/x", false, kCmdBadFileName, ""},
        {"..", false, kCmdBadFileName, ""},
        {"", false, kCmdBadFileName, ""},
        {"[jdb]", false, kCmdBadFileName, ""},
    };
    for (const Case& c : cases) {
        // A refused name must also clear the path, so the caller cannot go on with an old one.
        std::string path = "stale";
        EXPECT_EQ(cmd_resolve_file_path(c.name, &path, c.strip), c.status) << c.name;
        EXPECT_EQ(path, c.path) << c.name;
    }
    // The test never creates this directory; the calls above did, with access for its owner only.
    struct stat st{};
    ASSERT_EQ(stat(transfer.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A name that is a link in the transfer directory, and a directory others may use.
    ASSERT_EQ(symlink("/etc/passwd", (transfer + "link").c_str()), 0);
    std::string path;
    EXPECT_EQ(cmd_resolve_file_path("link", &path, false), kCmdBadFileName);
    // Comes last, because from here on even a plain name such as "x" is refused.
    chmod(transfer.c_str(), 0777);
    EXPECT_EQ(cmd_resolve_file_path("x", &path, false), kCmdBadFileName);
    EXPECT_EQ(path, "");
    // vx_cfg is shared by the whole program, and the strings behind these pointers end with the
    // test.
    vx_cfg.server_jctdb_base_path = nullptr;
    vx_cfg.server_cfgdb_base_path = nullptr;
    vx_cfg.vexgard_config_instance_name = nullptr;
    unsetenv("KS_INSTALL_ROOT");
    EXPECT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
}

}  // namespace
