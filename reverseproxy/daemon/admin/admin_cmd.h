// The administration command frame of the daemon: a command line is split into tokens, every
// registered parser scores the tokens against its syntax, and the command of the best one runs
// after an access check on the daemon's object space. Parsers and their factories are built
// once when the handler starts and only read afterwards, so tasks match and run side by side;
// each task owns its tokens, its command and its output buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"

struct expbuf;

// One word of a command line or of a syntax text, with its lower-cased copy (UTF-8 aware).
class KSWToken {
  public:
    explicit KSWToken(std::string text);
    KSWToken(const char* begin, const char* end);

    const std::string& text() const { return m_text; }
    const std::string& lower() const { return m_lower; }
    bool equalsIgnoreCase(const KSWToken& other) const { return m_lower == other.m_lower; }
    // Whether text begins with this token's text as written.
    bool isPrefixOf(const std::string& text) const { return text.compare(0, m_text.size(), m_text) == 0; }

  private:
    std::string m_text;
    std::string m_lower;
};

// An option found on a line: its name (as the syntax names it for a standard parser, as typed
// for an option parser) and its value, empty when it has none.
class KSWFoundOption : public KSWToken {
  public:
    KSWFoundOption(std::string name, std::string value)
        : KSWToken(std::move(name)), m_value(std::move(value)) {}
    const std::string& value() const { return m_value; }

  private:
    std::string m_value;
};

using KSWTokenList = std::vector<KSWToken>;
using KSWFoundOptionList = std::vector<KSWFoundOption>;

// Splits a line at white space; a double quote opens a token that runs to the next one
// (white space and "#" included), a "#" that starts a token comments out the rest. False
// (and no tokens) for a quote left open.
class KSWStdTokenizer {
  public:
    static bool tokenize(const std::string& text, KSWTokenList* tokens);
    // The tokens joined by blanks, a token with white space in double quotes; ends with a blank.
    static void join(const KSWTokenList& tokens, std::string* text);
};

class KSWCommandParser;

// One command line that a parser matched: its words (command words included) and options.
class KSWCommand {
  public:
    KSWCommand(const KSWCommandParser* parser, KSWTokenList arguments, KSWFoundOptionList options);
    virtual ~KSWCommand();

    // The protected object (relative to the daemon's object root) that guards the command;
    // empty denies.
    virtual std::string getProtectedObject(azn_creds_h_t creds, const char* locale,
                                           azn_attrlist_h_t input) = 0;
    // The permission bits the requester needs on it (1 r, 2 m, 4 x, 8 l, 16 d, 32 c, 64 s).
    virtual uint32_t getRequiredPermission() = 0;
    // Runs the command; its text goes to out; 0 for success.
    virtual uint32_t execute(azn_creds_h_t creds, const char* locale, azn_attrlist_h_t input,
                             expbuf* out, azn_attrlist_h_t results) = 0;

    KSWTokenList arguments;
    KSWFoundOptionList options;
    int accessCheck = 1;
    const KSWCommandParser* parser;
};

// A command that needs "s" on the daemon's object root.
class KSWServerCommand : public KSWCommand {
  public:
    using KSWCommand::KSWCommand;
    std::string getProtectedObject(azn_creds_h_t, const char*, azn_attrlist_h_t) override {
        return "/";
    }
    uint32_t getRequiredPermission() override { return 64; }
};

class CommandFactory {
  public:
    virtual ~CommandFactory() = default;
    virtual std::unique_ptr<KSWCommand> create(const KSWCommandParser* parser,
                                               KSWTokenList arguments,
                                               KSWFoundOptionList options) = 0;
};

// The factory of a command class constructed from (parser, arguments, options).
template <typename Command>
class SimpleCommandFactory : public CommandFactory {
  public:
    std::unique_ptr<KSWCommand> create(const KSWCommandParser* parser, KSWTokenList arguments,
                                       KSWFoundOptionList options) override {
        return std::make_unique<Command>(parser, std::move(arguments), std::move(options));
    }
};

// Scores: 4 exact, 3 complete with an abbreviation, 2 incomplete or an ambiguous option,
// 1 partial (too many or too few words), 0 no match.
class KSWCommandParser {
  public:
    explicit KSWCommandParser(bool hidden) : m_hidden(hidden) {}
    virtual ~KSWCommandParser() = default;
    // The score and, for 1 to 4, the command.
    virtual int match(const KSWTokenList& tokens, std::unique_ptr<KSWCommand>* command) const = 0;
    virtual const char* getSyntax() const = 0;
    // Texts of the locale; empty when there is none.
    virtual std::string getUsage(const char* locale) const = 0;
    virtual std::string getHelp(const char* locale) const = 0;
    virtual std::string getOptionHelp(const char*) const { return {}; }
    bool isHidden() const { return m_hidden; }

  private:
    bool m_hidden;
};

// A parser built from a syntax such as "file cat <file> <byte-offset> [-max <bytes>] [-encode]":
// words (a "<...>" or "{...}" word takes any text, "name=<...>" a text after "name="), and
// bracketed options that may stand anywhere on the line and be abbreviated.
class KSWStdCmdParser : public KSWCommandParser {
  public:
    KSWStdCmdParser(const char* syntax, uint32_t usageId, uint32_t helpId,
                    std::unique_ptr<CommandFactory> factory, bool hidden);
    int match(const KSWTokenList& tokens, std::unique_ptr<KSWCommand>* command) const override;
    const char* getSyntax() const override { return m_syntax; }
    std::string getUsage(const char* locale) const override;
    std::string getHelp(const char* locale) const override;

  private:
    struct Option {
        KSWToken name;
        bool takesArgument;
    };
    const char* m_syntax;
    uint32_t m_usageId;
    uint32_t m_helpId;
    std::unique_ptr<CommandFactory> m_factory;
    std::vector<Option> m_options;
    KSWTokenList m_words;
};

// A parser of command words followed by getopt-style options: a letter followed by ":" takes
// a value, by ";" an optional one, any other letter none.
class OptCmdParser : public KSWCommandParser {
  public:
    // optionHelp: message ids ended by 0, or null.
    OptCmdParser(const char* words, const char* letters, const char* syntax, uint32_t usageId,
                 uint32_t helpId, const uint32_t* optionHelp,
                 std::unique_ptr<CommandFactory> factory, bool hidden);
    int match(const KSWTokenList& tokens, std::unique_ptr<KSWCommand>* command) const override;
    const char* getSyntax() const override { return m_syntax; }
    std::string getUsage(const char* locale) const override;
    std::string getHelp(const char* locale) const override;
    std::string getOptionHelp(const char* locale) const override;
    void parseOptions(const KSWTokenList& tokens, KSWTokenList* arguments,
                      KSWFoundOptionList* options) const;
    const char* letters() const { return m_letters; }

  private:
    KSWTokenList m_words;
    const char* m_letters;
    const char* m_syntax;
    uint32_t m_usageId;
    uint32_t m_helpId;
    const uint32_t* m_optionHelp;
    std::unique_ptr<CommandFactory> m_factory;
};

// 0, or 0x38983141 after a message on the first option whose letter is unknown, lacks its
// value or has one it does not take.
uint32_t opt_check_options(const char* letters, const KSWFoundOptionList& options,
                           const char* locale, expbuf* out);
// The first option of that name; its value (owned by the option) through *value.
bool opt_find_option(const KSWFoundOptionList& options, const char* name,
                     const std::string** value);

// The parsers in registration order, which is the order of every listing and of a dispatch's
// candidates.
class CommandHandler {
  public:
    void addParser(std::unique_ptr<KSWCommandParser> parser);
    // The task status of one command line (its text goes to out).
    uint32_t dispatch(const char* line, azn_creds_h_t creds, const char* locale,
                      azn_attrlist_h_t input, expbuf* out, azn_attrlist_h_t results) const;
    // The help of the commands that the tokens match at least in part.
    uint32_t help(const KSWTokenList& tokens, const char* locale, expbuf* out) const;
    // The syntaxes of the parsers that are not hidden.
    void listSyntaxes(std::vector<std::string>* syntaxes) const;
    // The parsers in order (for tests that run a command without the access check).
    const std::vector<std::unique_ptr<KSWCommandParser>>& parsers() const { return m_parsers; }

  private:
    std::vector<std::unique_ptr<KSWCommandParser>> m_parsers;
};

// "help <command>", the last parser of every handler.
void cmd_add_help_parser(CommandHandler* handler);

// Statuses of the frame.
inline constexpr uint32_t kCmdInvalidCommand = 0x38cfc1ad;
inline constexpr uint32_t kCmdTaskNotFound = 0x38cfc1c8;
inline constexpr uint32_t kCmdOptionInvalid = 0x38983141;
inline constexpr uint32_t kCmdPermissionDenied = 0x38cf04b3;
inline constexpr uint32_t kCmdBadFileName = 0x3898341a;

// The message's text in the locale (the runtime's tables, then the daemon's catalogues), or
// null.
const char* cmd_msg_text(uint32_t id, const char* locale);
// The text of a status in the locale without a final line feed, or "Status 0x<hex>" when it
// has none.
std::string cmd_status_text(uint32_t status, const char* locale);
// The message formatted in the locale and appended without a line break.
void cmd_append_msg(uint32_t id, const char* locale, expbuf* out, ...);
void cmd_append_msg_text(uint32_t id, const char* locale, expbuf* out);
void cmd_append_string(const char* text, expbuf* out);
void cmd_append_usage(const KSWCommand* command, const char* locale, expbuf* out, bool heading);
// The access check, then execute.
uint32_t cmd_execute(KSWCommand* command, azn_creds_h_t creds, const char* locale,
                     azn_attrlist_h_t input, expbuf* out, azn_attrlist_h_t results);
// The output as one azn_admin_svc_results value (one final line feed dropped); empties it.
void cmd_flush_results(expbuf* out, azn_attrlist_h_t results);

// Maps an administration file name to a path that stays in its place: "[jdb]" and a name
// inside [server] jctdb-base-path, "[cfgdb]" and a name inside [server] cfgdb-base-path, any
// other name inside the install root's private transfer directory var/transfer/<instance
// name> (made 0700 when missing). With strip, or when the prefix's key is not set, a prefixed
// name goes to the transfer directory too. 0, or 0x3898341a (and an empty path) for a name
// that would leave its directory: empty, ".", "..", with "/" or "\", or a symbolic link; also
// when the transfer directory is not this user's alone.
uint32_t cmd_resolve_file_path(const char* name, std::string* path, bool strip);
