/*
 * Turns one line of administrative command text into a run command, a usage listing or an error
 * code. The handler splits the line into tokens, offers them to each registered parser and keeps
 * the commands with the highest score; a lone complete match goes through an access check and then
 * runs. Two kinds of parser share one scale: 0 is no match, 1 and 2 earn usage text, 3 is complete
 * with an abbreviation and 4 is complete as spelled. Output gathers in an expbuf until it is
 * flushed into the result attribute list. The last part maps a bare file name to a path in a
 * configured or per-instance directory.
 */
#include "reverseproxy/daemon/admin/admin_cmd.h"

#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ksutil/settings.h"
#include "reverseproxy/daemon/azn/azn_authorize.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/userinfo/client_ident.h"
#include "reverseproxy/utils/datastructures/expbuf.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webmsg/webmsg.h"

namespace {

constexpr uint32_t kNoCommandsYet = 0x38cfc67f;   // "Unknown or incomplete command.  Try one of:"
constexpr uint32_t kAmbiguous = 0x38cfc680;       // "Command is ambiguous.  Try one of:"
constexpr uint32_t kUsage = 0x38cfc681;           // "Usage:"
// This id and the next four lie in the 0x38983xxx range, which cmd_msg_text looks up in the
// daemon's own catalogue alone, so they can come back as null.
constexpr uint32_t kCommandHeading = 0x3898313c;  // "Command: "
constexpr uint32_t kOptionHeading = 0x3898313f;   // "Usage: "
constexpr uint32_t kDescriptionHeading = 0x38983140;
constexpr uint32_t kHelpUsage = 0x3898313a;
constexpr uint32_t kHelpHelp = 0x3898313b;
constexpr uint32_t kInvalidFlag = 0x38cfc513;
constexpr uint32_t kFlagTakesNoArgument = 0x38cfc514;
constexpr uint32_t kMissingArgument = 0x38cfc515;

// One locale for the Unicode tests of every thread: tokens are split and matched by the same
// rules whatever the process's own locale.
locale_t utf8_locale() {
    // A function-local static is initialised once even when threads race to the first call. The
    // fallback to "C" keeps the result usable where C.UTF-8 is not installed, at the price of
    // ASCII-only case and space rules.
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l != static_cast<locale_t>(0) ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    return loc;
}

// The length of the UTF-8 character at p (at least 1, never past end) and its code point
// (-1 for a malformed sequence).
size_t utf8_char(const char* p, const char* end, long* cp) {
    auto b = static_cast<unsigned char>(*p);
    // The leading bits give the length: 110 is two bytes, 1110 three, 11110 four. A stray
    // continuation byte or any other high byte falls to 1 and is reported as malformed below.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is treated as one malformed byte, so the loop
    // below cannot read past end.
    if (static_cast<size_t>(end - p) < n) {
        n = 1;
    }
    if (n == 1) {
        *cp = b < 0x80 ? b : -1;
        return 1;
    }
    // The shift leaves the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three, 0x07
    // for four. Bytes C3 A9 give 3, then (3 << 6) | 0x29 = 0xE9.
    long v = b & (0x7f >> n);
    for (size_t i = 1; i < n; ++i) {
        auto c = static_cast<unsigned char>(p[i]);
        if ((c & 0xc0) != 0x80) {
            *cp = -1;
            // Consuming just the lead byte lets the caller pick up again at the byte that broke
            // the sequence, which may itself start a valid character.
            return 1;
        }
        v = (v << 6) | (c & 0x3f);
    }
    *cp = v;
    return n;
}

// The inverse of utf8_char for a code point of 0 or more; a negative one would take the first
// branch, so callers must filter out malformed input. 0xE9 becomes C3 A9.
void append_utf8(long cp, std::string* out) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out->push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

std::string lower_utf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const char* end = text.data() + text.size();
    for (const char* p = text.data(); p < end;) {
        long cp = 0;
        size_t n = utf8_char(p, end, &cp);
        if (cp < 0) {
            // Malformed bytes are copied unchanged, so two tokens with different bad bytes stay
            // different after lowering.
            out.append(p, n);
        } else {
            append_utf8(static_cast<long>(towlower_l(static_cast<wint_t>(cp), utf8_locale())), &out);
        }
        p += n;
    }
    return out;
}

// Sets *n whatever the answer, so a caller's loop can step over the character with the same call.
// A malformed byte counts as part of a word, not as a space.
bool is_space_at(const char* p, const char* end, size_t* n) {
    long cp = 0;
    *n = utf8_char(p, end, &cp);
    return cp >= 0 && iswspace_l(static_cast<wint_t>(cp), utf8_locale()) != 0;
}

// compare clamps to the length of text, so a text shorter than the prefix gives false. An empty
// prefix matches every text.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string msg_copy(uint32_t id, const char* locale) {
    const char* text = cmd_msg_text(id, locale);
    return text != nullptr ? text : "";
}

void append(expbuf* out, const std::string& text) {
    if (out != nullptr && !text.empty()) {
        expbuf_append(out, text.data(), text.size());
    }
}

}  // namespace

// m_lower is computed from m_text, which works because members are initialised in declaration
// order; m_text has to stay declared first.
KSWToken::KSWToken(std::string text) : m_text(std::move(text)), m_lower(lower_utf8(m_text)) {}

KSWToken::KSWToken(const char* begin, const char* end) : KSWToken(std::string(begin, end)) {}

// Splits on white space, with double quotes grouping and # starting a comment. Quotes and # also
// end a word in progress: ab"c d"e gives ab, c d and e, while ab#c gives ab. There is no escape
// for a quote inside quotes. An unclosed quote returns false with an empty list; a blank line
// returns true with an empty list.
bool KSWStdTokenizer::tokenize(const std::string& text, KSWTokenList* tokens) {
    tokens->clear();
    const char* p = text.data();
    const char* end = p + text.size();
    for (;;) {
        size_t n = 0;
        while (p < end && is_space_at(p, end, &n)) {
            p += n;
        }
        if (p >= end || *p == '#') {
            return true;
        }
        if (*p == '"') {
            // The search runs over raw bytes, so # and spaces inside the quotes are kept. An empty
            // pair of quotes yields an empty token, which the matchers have to allow for.
            const char* close = static_cast<const char*>(memchr(p + 1, '"', end - p - 1));
            if (close == nullptr) {
                tokens->clear();
                return false;
            }
            tokens->emplace_back(p + 1, close);
            p = close + 1;
            continue;
        }
        const char* start = p;
        // The first character is already known to be neither space, quote nor #, so this loop
        // advances at least once and the token is not empty.
        while (p < end && *p != '"' && *p != '#' && !is_space_at(p, end, &n)) {
            p += n;
        }
        tokens->emplace_back(start, p);
    }
}

// Puts quotes around a token that holds white space, and a space after every token including the
// last: the tokens a and b c become a "b c" with a trailing space.
void KSWStdTokenizer::join(const KSWTokenList& tokens, std::string* text) {
    text->clear();
    for (const KSWToken& t : tokens) {
        const std::string& s = t.text();
        bool space = false;
        const char* end = s.data() + s.size();
        for (const char* p = s.data(); p < end && !space;) {
            size_t n = 0;
            space = is_space_at(p, end, &n);
            p += n;
        }
        *text += space ? "\"" + s + "\" " : s + " ";
    }
}

KSWCommand::KSWCommand(const KSWCommandParser* p, KSWTokenList args, KSWFoundOptionList opts)
    : arguments(std::move(args)), options(std::move(opts)), parser(p) {}

KSWCommand::~KSWCommand() = default;

KSWStdCmdParser::KSWStdCmdParser(const char* syntax, uint32_t usageId, uint32_t helpId,
                                 std::unique_ptr<CommandFactory> factory, bool hidden)
    : KSWCommandParser(hidden),
      m_syntax(syntax),
      m_usageId(usageId),
      m_helpId(helpId),
      m_factory(std::move(factory)) {
    // The syntax string is itself tokenized to learn the command's shape. In "list [-v] [-t
    // <type>] <name>" the words are list and <name>, -v is an option without a value and -t takes
    // one. A placeholder must be a single token, because exactly one is skipped.
    KSWTokenList tokens;
    KSWStdTokenizer::tokenize(syntax, &tokens);
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string& t = tokens[i].text();
        if (starts_with(t, "[-") && t.back() == ']') {
            m_options.push_back({KSWToken(t.substr(1, t.size() - 2)), false});
        } else if (starts_with(t, "[-")) {
            m_options.push_back({KSWToken(t.substr(1)), true});
            ++i;  // its placeholder
        } else {
            m_words.push_back(tokens[i]);
        }
    }
}

// Walks the tokens once, filling the syntax words in order while options may appear in between. An
// early stop records a provisional score; otherwise running holds 4, or 3 once a word or option
// was abbreviated. The provisional score counts only when all words were filled. A command object
// is handed back for a score of 1 or more, since the handler needs its parser to print usage.
int KSWStdCmdParser::match(const KSWTokenList& tokens, std::unique_ptr<KSWCommand>* command) const {
    command->reset();
    if (tokens.empty()) {
        return 0;
    }
    int running = 4;
    int provisional = -1;  // set when the match ends early
    bool options = true;
    size_t matched = 0;
    size_t i = 0;
    KSWTokenList arguments;
    KSWFoundOptionList found;
    for (; i < tokens.size() && provisional < 0; ++i) {
        const KSWToken& token = tokens[i];
        const std::string& text = token.text();
        if (options && !text.empty() && text[0] == '-') {
            if (text == "-") {
                // A lone dash ends option parsing and is dropped, so later tokens that begin with
                // a dash are taken as words.
                options = false;
                continue;
            }
            const Option* latest = nullptr;
            int counted = 0;
            bool exact = false;
            bool missing = false;
            bool last = i + 1 == tokens.size();
            for (const Option& o : m_options) {
                if (!starts_with(o.name.lower(), text)) {
                    continue;
                }
                if (o.takesArgument && last) {
                    // An option that needs a value cannot be the last token. It is remembered
                    // rather than counted, as another option with the same beginning might still
                    // fit without a value.
                    missing = true;
                    continue;
                }
                latest = &o;
                ++counted;
                if (token.lower() == o.name.lower()) {
                    // An exact name wins over longer ones that share its beginning: with -user and
                    // -username declared, -user is not ambiguous.
                    exact = true;
                    break;
                }
            }
            if (counted == 0) {
                // A known option that lacks its value is an incomplete command (1); an unknown
                // option means the line is not this command (0).
                provisional = missing ? 1 : 0;
                break;
            }
            if (counted > 1 && !exact) {
                provisional = 2;
                break;
            }
            std::string value;
            if (latest->takesArgument) {
                // The increment consumes the value. It stays in range because an option with a
                // value was passed over above when it was the last token. The value is taken even
                // if it begins with a dash.
                value = tokens[++i].text();
            }
            // The declared name is stored, not the typed abbreviation, so a command can look its
            // options up by full name.
            found.emplace_back(latest->name.text(), std::move(value));
            if (!exact) {
                running = 3;
            }
            continue;
        }
        if (matched == m_words.size()) {
            // There are more words than the syntax has. The words that did match make this worth a
            // usage line, hence 1 and not 0.
            provisional = 1;
            break;
        }
        const KSWToken& word = m_words[matched];
        const std::string& w = word.text();
        bool accepted = false;
        size_t eq = w.find("=<");
        // Syntax words that begin with < or { are placeholders and take whatever was typed.
        if (text.empty() || w[0] == '<' || w[0] == '{') {
            accepted = true;
        } else if (eq != std::string::npos) {
            // For type=<value> the head is "type=" and at least one character must follow it:
            // type=a is accepted, type= is not.
            std::string head = w.substr(0, eq + 1);
            if (!(starts_with(text, head) && text.size() > head.size())) {
                provisional = 0;
                break;
            }
            accepted = true;
        } else if (starts_with(word.lower(), text)) {
            accepted = true;
            if (token.lower() != word.lower()) {
                running = 3;
            }
        }
        if (!accepted) {
            provisional = 0;
            break;
        }
        // The command's own words are stored along with the placeholder values, so arguments[0] is
        // the first word of the command.
        arguments.push_back(token);
        ++matched;
    }
    bool consumed = provisional < 0 && i >= tokens.size();
    if (provisional < 0) {
        provisional = running;
    }
    int score = 0;
    if (matched == 0) {
        score = 0;
    } else if (matched < m_words.size()) {
        // With the syntax "server list <name>", the line "server li" uses up its tokens with two
        // of three words filled and scores 1. "server xx" stops at the mismatch and scores 0.
        score = consumed ? 1 : 0;
    } else {
        score = provisional >= 1 ? provisional : 0;
    }
    if (score >= 1) {
        *command = m_factory->create(this, std::move(arguments), std::move(found));
        // A factory can refuse by returning null. The score must then drop to 0, because the
        // handler relies on a command behind every nonzero score.
        if (*command == nullptr) {
            score = 0;
        }
    }
    return score;
}

// A usage text is the syntax itself; a usage id without a catalogue text gives the syntax.
std::string KSWStdCmdParser::getUsage(const char* locale) const {
    std::string usage = msg_copy(m_usageId, locale);
    return usage.empty() ? m_syntax : usage;
}

std::string KSWStdCmdParser::getHelp(const char* locale) const { return msg_copy(m_helpId, locale); }

// letters and optionHelp are kept as pointers, so both must outlive the parser. optionHelp is null
// or a list of message ids that ends with 0.
OptCmdParser::OptCmdParser(const char* words, const char* letters, const char* syntax,
                           uint32_t usageId, uint32_t helpId, const uint32_t* optionHelp,
                           std::unique_ptr<CommandFactory> factory, bool hidden)
    : KSWCommandParser(hidden),
      m_letters(letters),
      m_syntax(syntax),
      m_usageId(usageId),
      m_helpId(helpId),
      m_optionHelp(optionHelp),
      m_factory(std::move(factory)) {
    KSWStdTokenizer::tokenize(words, &m_words);
}

namespace {

// The kind of an option letter: ':' a value, ';' an optional value, 0 none, -1 unknown.
int letter_kind(const char* letters, char letter) {
    // With the letters "ab:c;", a gives 0, b gives ':', c gives ';' and z gives -1. The two
    // markers are excluded as letters, so an option named "-:" is unknown.
    for (const char* p = letters; *p != '\0'; ++p) {
        if (*p == letter && *p != ':' && *p != ';') {
            return p[1] == ':' || p[1] == ';' ? p[1] : 0;
        }
    }
    return -1;
}

}  // namespace

// Compares the leading tokens with the command words position by position, so options must come
// after the words. Whatever follows is left to parseOptions and does not affect the score, and bad
// options are not reported here: that is the job of opt_check_options.
int OptCmdParser::match(const KSWTokenList& tokens, std::unique_ptr<KSWCommand>* command) const {
    command->reset();
    if (tokens.empty()) {
        return 0;
    }
    int score = 0;
    for (size_t i = 0; i < m_words.size(); ++i) {
        if (i >= tokens.size()) {
            if (score != 0) {
                // The line ended before the words did. For a two-word command, its first word
                // alone scores 2 and leads to usage text.
                score = 2;
            }
            break;
        }
        if (tokens[i].lower() == m_words[i].lower()) {
            // Once one word was abbreviated the score stays at 3, even if later words are spelled
            // in full.
            if (score != 3) {
                score = 4;
            }
        } else if (starts_with(m_words[i].lower(), tokens[i].text())) {
            score = 3;
        } else {
            score = 0;
            break;
        }
    }
    if (score == 0) {
        return 0;
    }
    KSWTokenList arguments;
    KSWFoundOptionList found;
    // A score of 2 yields a command with empty lists, which serves for printing usage and does not
    // run.
    if (score >= 3) {
        parseOptions(tokens, &arguments, &found);
    }
    *command = m_factory->create(this, std::move(arguments), std::move(found));
    return *command != nullptr ? score : 0;
}

// Sorts every token into arguments or options, the command words included, so arguments starts
// with them. An option keeps its whole token as its name, dash included, while its kind depends on
// the letter after the dash.
void OptCmdParser::parseOptions(const KSWTokenList& tokens, KSWTokenList* arguments,
                                KSWFoundOptionList* options) const {
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string& t = tokens[i].text();
        if (t == "-" || t.empty() || t[0] != '-') {
            arguments->push_back(tokens[i]);
            continue;
        }
        int kind = t.size() >= 2 ? letter_kind(m_letters, t[1]) : -1;
        bool takes = kind == ':' || kind == ';';
        // The next token becomes the value unless it begins with a dash; an empty quoted token
        // counts as a value.
        if (takes && i + 1 < tokens.size() &&
            (tokens[i + 1].text().empty() || tokens[i + 1].text()[0] != '-')) {
            options->emplace_back(t, tokens[i + 1].text());
            ++i;
            continue;
        }
        options->emplace_back(t, "");
        // After an option that can take a value, a lone dash says that none is given and is
        // swallowed: with "t;", the tokens -t - x give -t an empty value and leave x as an
        // argument.
        if (takes && i + 1 < tokens.size() && tokens[i + 1].text() == "-") {
            ++i;
        }
    }
}

std::string OptCmdParser::getUsage(const char* locale) const { return msg_copy(m_usageId, locale); }

std::string OptCmdParser::getHelp(const char* locale) const { return msg_copy(m_helpId, locale); }

std::string OptCmdParser::getOptionHelp(const char* locale) const {
    std::string text;
    for (const uint32_t* id = m_optionHelp; id != nullptr && *id != 0; ++id) {
        text += "    " + msg_copy(*id, locale) + "\n";
    }
    return text;
}

// Stops at the first bad option, writes one message naming its letter and returns
// kCmdOptionInvalid. A ';' letter passes with or without a value.
uint32_t opt_check_options(const char* letters, const KSWFoundOptionList& options,
                           const char* locale, expbuf* out) {
    for (const KSWFoundOption& o : options) {
        const std::string& name = o.text();
        if (name.size() < 2) {
            continue;
        }
        int kind = letter_kind(letters, name[1]);
        uint32_t message = kind < 0                      ? kInvalidFlag
                           : kind == ':' && o.value().empty() ? kMissingArgument
                           : kind == 0 && !o.value().empty()  ? kFlagTakesNoArgument
                                                              : 0;
        if (message != 0) {
            cmd_append_msg(message, locale, out, name[1]);
            return kCmdOptionInvalid;
        }
    }
    return 0;
}

// Takes the first option whose name equals name, dash included. *value is left untouched when that
// option has no value, so the caller should set it beforehand; otherwise it points into options
// and is valid as long as that list is unchanged.
bool opt_find_option(const KSWFoundOptionList& options, const char* name,
                     const std::string** value) {
    for (const KSWFoundOption& o : options) {
        if (o.text() == name) {
            if (value != nullptr && !o.value().empty()) {
                *value = &o.value();
            }
            return true;
        }
    }
    return false;
}

// ---- output helpers ------------------------------------------------------------------------

const char* cmd_msg_text(uint32_t id, const char* locale) {
    // The daemon's own catalogues first (the runtime answers every id, an unknown one with a
    // placeholder text), then the runtime's.
    if ((id & 0xfffff000u) == 0x38983000u) {
        // Returns even a null result, so that the runtime's placeholder text does not stand in for
        // a missing message of this range.
        return vrweb_builtin_msg_text(id);
    }
    const char* own = vrweb_builtin_msg_text(id);
    return own != nullptr ? own : webmsg_get_msg_oslocale(locale, id);
}

std::string cmd_status_text(uint32_t status, const char* locale) {
    const char* text = cmd_msg_text(status, locale);
    std::string s = text != nullptr ? text : "";
    if (!s.empty() && s.back() == '\n') {
        s.pop_back();
    }
    if (s.empty()) {
        // The longest result is 9 characters, 16 hex digits and the terminator, well within 48.
        // Status 2 without a text reads "Status 0x2".
        char buffer[48];
        snprintf(buffer, sizeof buffer, "Status 0x%lx", static_cast<unsigned long>(status));
        s = buffer;
    }
    return s;
}

// The catalogue text is used as a printf format, so the arguments must fit its conversions. Texts
// to be copied as they stand go through cmd_append_msg_text instead.
void cmd_append_msg(uint32_t id, const char* locale, expbuf* out, ...) {
    const char* format = cmd_msg_text(id, locale);
    if (format == nullptr || out == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, out);
    va_list copy;
    // Formatting is done twice, first to learn the length and then to write. A va_list cannot be
    // reused after vsnprintf has consumed it, hence the copy.
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
        // The extra byte is for the terminator that vsnprintf writes; the resize below removes it
        // again. A negative length, meaning a format error, or an empty result appends nothing.
        std::string text(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(text.data(), text.size(), format, ap);
        text.resize(static_cast<size_t>(n));
        append(out, text);
    }
    va_end(ap);
}

void cmd_append_msg_text(uint32_t id, const char* locale, expbuf* out) {
    const char* text = cmd_msg_text(id, locale);
    if (text != nullptr) {
        append(out, text);
    }
}

void cmd_append_string(const char* text, expbuf* out) {
    if (text != nullptr) {
        append(out, text);
    }
}

// Hidden commands print nothing, which keeps them out of the candidate lists that dispatch writes
// even when they matched.
void cmd_append_usage(const KSWCommand* command, const char* locale, expbuf* out, bool heading) {
    if (command == nullptr || command->parser == nullptr || command->parser->isHidden()) {
        return;
    }
    std::string usage = command->parser->getUsage(locale);
    if (usage.empty()) {
        return;
    }
    if (heading) {
        cmd_append_msg_text(kCommandHeading, locale, out);
        append(out, "\n\t");
    }
    append(out, usage + "\n");
}

// Runs the command only if it asks for no check, or if the check both allows it and leaves status
// at 0. A refusal writes the denial message and returns a nonzero code, so the caller can tell it
// from success.
uint32_t cmd_execute(KSWCommand* command, azn_creds_h_t creds, const char* locale,
                     azn_attrlist_h_t input, expbuf* out, azn_attrlist_h_t results) {
    if (command->accessCheck != 0) {
        std::string object = command->getProtectedObject(creds, locale, input);
        unsigned long status = 0;
        bool allowed = false;
        if (object.empty()) {
            // A command that wants a check but names no object is refused without asking the
            // authorization service.
            status = 2;
        } else {
            client_ident_t id{};
            client_ident_init_admin(&id, creds);
            id.creds_shared = 1;  // the caller's credential: lent to the check
            allowed = checkObjectAccess(&id, object.c_str(), command->getRequiredPermission(),
                                        nullptr, nullptr, 0, 0, nullptr, 0, &status, nullptr);
            if (!allowed && status == 0) {
                status = 2;
            }
        }
        if (status != 0 || !allowed) {
            cmd_append_msg(kCmdPermissionDenied, locale, out);
            append(out, "\n");
            return static_cast<uint32_t>(status != 0 ? status : 2);
        }
    }
    return command->execute(creds, locale, input, out, results);
}

void cmd_flush_results(expbuf* out, azn_attrlist_h_t results) {
    if (out == nullptr) {
        return;
    }
    // Takes just the unread part of the buffer, between the read and write offsets. One final
    // newline is dropped, and an entry is added even when the text is empty.
    std::string text(out->data + out->read_offset, out->write_offset - out->read_offset);
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    azn_attrlist_add_entry(results, azn_admin_svc_results, text.c_str());
    expbuf_clear(out, 0);
}

// ---- the handler ---------------------------------------------------------------------------

void CommandHandler::addParser(std::unique_ptr<KSWCommandParser> parser) {
    // Registration order is the order of the usage lists. Nothing here locks m_parsers, so no
    // parser may be added while another thread is matching or listing.
    m_parsers.push_back(std::move(parser));
}

// Returns 0 for a blank or comment line and the command's own result when one runs. The commands
// point back to parsers owned by m_parsers and are destroyed when this returns, so a command must
// not be kept for later.
uint32_t CommandHandler::dispatch(const char* line, azn_creds_h_t creds, const char* locale,
                                  azn_attrlist_h_t input, expbuf* out,
                                  azn_attrlist_h_t results) const {
    KSWTokenList tokens;
    if (!KSWStdTokenizer::tokenize(line != nullptr ? line : "", &tokens)) {
        cmd_append_msg(kCmdInvalidCommand, locale, out);
        append(out, "\n");
        return kCmdInvalidCommand;
    }
    if (tokens.empty()) {
        return 0;
    }
    int best = 0;
    std::vector<std::unique_ptr<KSWCommand>> candidates;
    for (const auto& parser : m_parsers) {
        std::unique_ptr<KSWCommand> command;
        int score = parser->match(tokens, &command);
        // Scores of 3, 4, 4 and 1 leave two candidates: the first 4 clears the 3, the second joins
        // it and the 1 is skipped. An exact match therefore beats an abbreviation that fits
        // several commands.
        if (score == 0 || score < best) {
            continue;
        }
        if (score > best) {
            candidates.clear();
            best = score;
        }
        candidates.push_back(std::move(command));
    }
    auto list = [&](uint32_t heading) {
        cmd_append_msg(heading, locale, out);
        append(out, "\n");
        for (const auto& c : candidates) {
            cmd_append_usage(c.get(), locale, out, false);
        }
    };
    switch (best) {
        case 0:
            // Nothing is written to out here; the code alone tells the caller that no parser knew
            // the line.
            return kCmdTaskNotFound;
        case 1:
            list(kNoCommandsYet);
            return kCmdInvalidCommand;
        case 2:
            if (candidates.size() == 1) {
                cmd_append_msg(kUsage, locale, out);
                cmd_append_usage(candidates[0].get(), locale, out, false);
            } else {
                list(kAmbiguous);
            }
            return kCmdInvalidCommand;
        default:
            if (candidates.size() == 1) {
                // Reached for 3 and 4 alike: an unambiguous abbreviation runs just like the full
                // spelling.
                return cmd_execute(candidates[0].get(), creds, locale, input, out, results);
            }
            // Several complete matches: nothing runs, and the line is reported as invalid
            // like every other line that names no one command.
            list(kAmbiguous);
            return kCmdInvalidCommand;
    }
}

// Reuses match to find the topic, but takes every score of 1 or more instead of the best, so the
// first words of a command family list all its members. One hit gets sections for usage,
// description and options; several get a short entry each.
uint32_t CommandHandler::help(const KSWTokenList& tokens, const char* locale, expbuf* out) const {
    std::vector<const KSWCommandParser*> found;
    for (const auto& parser : m_parsers) {
        std::unique_ptr<KSWCommand> command;
        if (parser->match(tokens, &command) >= 1) {
            found.push_back(parser.get());
        }
    }
    if (found.empty()) {
        return kCmdTaskNotFound;
    }
    if (found.size() == 1) {
        const KSWCommandParser* p = found[0];
        if (!p->isHidden()) {
            auto section = [&](uint32_t heading, const std::string& text, const char* indent) {
                if (!text.empty()) {
                    cmd_append_msg_text(heading, locale, out);
                    append(out, std::string("\n") + indent + text + "\n");
                }
            };
            section(kCommandHeading, p->getUsage(locale), "\t");
            section(kDescriptionHeading, p->getHelp(locale), "\t");
            // No indent is passed because getOptionHelp already indents each of its lines.
            section(kOptionHeading, p->getOptionHelp(locale), "");
        }
        append(out, "\n");
        return 0;
    }
    for (const KSWCommandParser* p : found) {
        if (!p->isHidden()) {
            append(out, p->getUsage(locale) + "\n\t" + p->getHelp(locale) + "\n");
        }
    }
    return 0;
}

// Appends to the vector without clearing it, so lists from several handlers can be collected in
// one.
void CommandHandler::listSyntaxes(std::vector<std::string>* syntaxes) const {
    for (const auto& parser : m_parsers) {
        if (!parser->isHidden()) {
            syntaxes->push_back(parser->getSyntax());
        }
    }
}

namespace {

class HelpCmd : public KSWCommand {
  public:
    HelpCmd(const KSWCommandParser* parser, KSWTokenList args, KSWFoundOptionList opts,
            const CommandHandler* handler)
        : KSWCommand(parser, std::move(args), std::move(opts)), m_handler(handler) {
        // Help skips the access check. This goes together with the empty protected object below,
        // which cmd_execute would refuse if the check were on.
        accessCheck = 0;
    }
    std::string getProtectedObject(azn_creds_h_t, const char*, azn_attrlist_h_t) override {
        return {};
    }
    uint32_t getRequiredPermission() override { return 0; }
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        // arguments[0] is the word help itself, so a topic needs a second entry. In "help -x" the
        // -x is sorted into the options and nothing is left to look up.
        if (arguments.size() <= 1) {
            return kCmdTaskNotFound;
        }
        KSWTokenList topic(arguments.begin() + 1, arguments.end());
        return m_handler->help(topic, locale, out);
    }

  private:
    const CommandHandler* m_handler;
};

class HelpCmdFactory : public CommandFactory {
  public:
    explicit HelpCmdFactory(const CommandHandler* handler) : m_handler(handler) {}
    std::unique_ptr<KSWCommand> create(const KSWCommandParser* parser, KSWTokenList args,
                                       KSWFoundOptionList opts) override {
        return std::make_unique<HelpCmd>(parser, std::move(args), std::move(opts), m_handler);
    }

  private:
    // A back pointer, not ownership: the handler owns the parser, which owns this factory. The
    // handler must stay at the same address once help is registered.
    const CommandHandler* m_handler;
};

}  // namespace

void cmd_add_help_parser(CommandHandler* handler) {
    handler->addParser(std::make_unique<OptCmdParser>(
        "help", "", "help <command>", kHelpUsage, kHelpHelp, nullptr,
        std::make_unique<HelpCmdFactory>(handler), false));
}

// ---- file names ----------------------------------------------------------------------------

namespace {

// Accepts a single path component, so that appending the name to a directory cannot lead out of
// it.
bool plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string::npos;
}

// The transfer directory, made private when missing; empty when it is not this user's alone.
std::string transfer_dir() {
    const char* instance = vx_cfg.vexgard_config_instance_name;
    std::string root = ks_install_root();
    if (root.empty() || instance == nullptr || !plain_file_name(instance)) {
        return {};
    }
    std::string dir = root + "/var";
    // The mkdir results are ignored because the directories normally exist already; the lstat
    // below decides whether the last one is usable.
    mkdir(dir.c_str(), 0755);
    dir += "/transfer";
    mkdir(dir.c_str(), 0700);
    dir += "/";
    dir += instance;
    mkdir(dir.c_str(), 0700);
    struct stat st{};
    // lstat does not follow a link, so a symbolic link in place of the directory fails the S_ISDIR
    // test. Any group or other permission bit also refuses it: mode 0750 & 077 leaves 050.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        return {};
    }
    return dir;
}

}  // namespace

// Maps a name to a full path, leaving *path empty on failure. *path is cleared before name is
// read, so name must not point into it. A known prefix is removed in either case; with strip set,
// or with no base path configured, the file goes to the transfer directory instead.
uint32_t cmd_resolve_file_path(const char* name, std::string* path, bool strip) {
    path->clear();
    std::string rest = name != nullptr ? name : "";
    std::string dir;
    static const struct {
        const char* prefix;
        // The table holds the addresses of the settings, not their values, so each call sees the
        // current base path although the table is built once.
        char* const* base;
    } kPrefixes[] = {{"[jdb]", &vx_cfg.server_jctdb_base_path},
                     {"[cfgdb]", &vx_cfg.server_cfgdb_base_path}};
    for (const auto& p : kPrefixes) {
        if (starts_with(rest, p.prefix)) {
            rest.erase(0, strlen(p.prefix));
            if (!strip && *p.base != nullptr && **p.base != '\0') {
                dir = *p.base;
            }
            break;
        }
    }
    // Checked after the prefix is gone, so a prefix with nothing behind it is refused as an empty
    // name.
    if (!plain_file_name(rest)) {
        return kCmdBadFileName;
    }
    if (dir.empty()) {
        dir = transfer_dir();
        if (dir.empty()) {
            return kCmdBadFileName;
        }
    }
    if (dir.back() != '/') {
        dir += '/';
    }
    std::string full = dir + rest;
    struct stat st{};
    // An existing symbolic link is refused, while a missing file passes, so the path can also be
    // used to create one.
    if (lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return kCmdBadFileName;
    }
    *path = std::move(full);
    return 0;
}
