// The task side of the session management server's administration service: the task manager
// that holds the command handlers, the base class of the handlers, the splitting of a task text
// into words, the usage patterns the words are matched against, and the choice of the handler
// that runs. The four exports of the plug-in (ksv_admin_exports.cpp) sit on top of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"

// A usage pattern: keywords (abbreviable, case ignored), "<placeholders>" and "[optional
// groups]".
class KSVAdminTaskUsageParser {
  public:
    // 0, or 0x38C52097.
    uint32_t parse(const std::string& pattern);
    // 4: every word matches whole; 3: as 4 with an abbreviated keyword; 2 or 1: the words differ
    // from, fall short of or go beyond the pattern (2 when a "-keyword" lies at or before the
    // point reached); 0: the first keyword differs.
    int match(const std::vector<std::string>& words) const;

  private:
    std::vector<std::string> words_;  // keywords, and "" for placeholders and optional words
    size_t required_ = 0;
};

// The words of a task text: a piece between double quotes that the text holds quoted is one
// word; everything else splits at white space.
std::vector<std::string> ksv_admin_split_task(const std::string& task);

class KSVAdminTaskHandler {
  public:
    enum Kind { command = 0, help = 1, generalHelp = 2 };

    KSVAdminTaskHandler(std::string pattern, uint32_t usageMessage, Kind kind)
        : pattern_(std::move(pattern)), usage_(usageMessage), kind_(kind) {}
    KSVAdminTaskHandler(const KSVAdminTaskHandler&) = delete;
    KSVAdminTaskHandler& operator=(const KSVAdminTaskHandler&) = delete;
    virtual ~KSVAdminTaskHandler() = default;

    // Adds its texts to out (as azn_admin_svc_results entries); 0 or a catalogue status
    // (0x38C521EA: the words do not fit the command's usage).
    virtual uint32_t execute(const std::vector<std::string>& words, azn_creds_h_t creds,
                             const char* locale, azn_attrlist_h_t in, azn_attrlist_h_t out) = 0;
    virtual uint32_t initialize();
    virtual uint32_t shutdown() { return 0; }

    // The match level; 0 before initialize.
    int match(const std::vector<std::string>& words) const {
        return parser_ != nullptr ? parser_->match(words) : 0;
    }
    uint32_t usageMessage() const { return usage_; }
    Kind kind() const { return kind_; }
    const std::string& pattern() const { return pattern_; }

  protected:
    // Matches nothing again until the next initialize.
    void forgetPattern() { parser_.reset(); }

  private:
    std::string pattern_;
    std::unique_ptr<KSVAdminTaskUsageParser> parser_;
    uint32_t usage_;
    Kind kind_;
};

// The catalogue text of the message in the locale, or empty with *status set.
std::string ksv_admin_text(uint32_t message, const char* locale, uint32_t* status);
// Adds the text as an azn_admin_svc_results entry; 0 or 0x38C52097.
uint32_t ksv_admin_result(azn_attrlist_h_t out, const std::string& text);

// The task manager of the process.
namespace ksv_admin_tasks {
// Registers the handler (newest first); a handler registered while the service runs is
// initialised first and not registered when that fails.
void add(KSVAdminTaskHandler* handler);
// The plug-in's four entry points, without their runtime argument conventions.
azn_status_t initialize(const std::string& configFile, const std::string& serverName);
azn_status_t shutdown();
azn_status_t tasklist(const char* locale, azn_attrlist_h_t out);
azn_status_t perform(azn_creds_h_t creds, const char* locale, const char* task,
                     azn_attrlist_h_t in, azn_attrlist_h_t out);
// The server name the runtime handed over, and the configuration file.
const std::string& serverName();
const std::string& configFile();
}  // namespace ksv_admin_tasks

// Builds the command table once (ksv_admin_commands.cpp).
void ksv_admin_register_commands();

// One insert of a catalogue text: a text for "%s", a number for "%d".
using KSVAdminInsert = std::variant<std::string, int64_t>;
// Fills a catalogue text whose directives are exactly the inserts given, in order ("%%"
// aside); false for any other text, so that a text never reads arguments it was not passed.
bool ksv_admin_format(const std::string& text, const std::vector<KSVAdminInsert>& inserts,
                      std::string* out);
// Fills a text that takes exactly two "%s" inserts ("%%" aside); false for any other text.
bool ksv_admin_format_two(const std::string& text, const std::string& a, const std::string& b,
                          std::string* out);
