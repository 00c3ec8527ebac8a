// The command table of the administration service: fourteen commands, each followed by its
// help entry, then the general help command. Registration puts each at the head of the task
// manager's list, so the list runs from the general help back to the first command.
#include <string>

#include "sessionserver/azn_service/ksv_admin_cli.h"
#include "sessionserver/azn_service/ksv_admin_task.h"

namespace {

constexpr uint32_t kCommandHeader = 0x38C521E5u;
constexpr uint32_t kDescriptionHeader = 0x38C521E4u;
constexpr uint32_t kGeneralHelpUsage = 0x38C521E3u;
constexpr uint32_t kGeneralHelpText = 0x38C521EBu;
constexpr uint32_t kNoMemory = 0x38C52097u;
// A catalogue text that does not take the two inserts: "A system routine failed."
constexpr uint32_t kCannotComplete = 0x38C5209Du;

// The help of one command: "Command:", its usage line, "Description:" and its description.
class KSVAdminHelpTaskHandler : public KSVAdminTaskHandler {
  public:
    KSVAdminHelpTaskHandler(std::string pattern, uint32_t helpMessage, uint32_t description,
                            uint32_t commandUsage)
        : KSVAdminTaskHandler("help " + pattern, helpMessage, help),
          description_(description),
          commandUsage_(commandUsage) {}

    uint32_t execute(const std::vector<std::string>&, azn_creds_h_t, const char* locale,
                     azn_attrlist_h_t, azn_attrlist_h_t out) override {
        uint32_t st = 0;
        std::string text = ksv_admin_text(kCommandHeader, locale, &st);
        std::string usage = st == 0 ? ksv_admin_text(commandUsage_, locale, &st) : "";
        std::string header = st == 0 ? ksv_admin_text(kDescriptionHeader, locale, &st) : "";
        std::string description = st == 0 ? ksv_admin_text(description_, locale, &st) : "";
        if (st != 0) {
            return st;
        }
        return ksv_admin_result(out, text + "\n\t" + usage + "\n\n" + header + description);
    }

  private:
    uint32_t description_;
    uint32_t commandUsage_;
};

// "help": how to list the server's tasks and get help for one, naming the server twice.
class KSVAdminHelpCommandTaskHandler : public KSVAdminTaskHandler {
  public:
    KSVAdminHelpCommandTaskHandler() : KSVAdminTaskHandler("help", kGeneralHelpUsage, generalHelp) {}

    uint32_t execute(const std::vector<std::string>&, azn_creds_h_t, const char* locale,
                     azn_attrlist_h_t, azn_attrlist_h_t out) override {
        uint32_t st = 0;
        std::string text = ksv_admin_text(kGeneralHelpText, locale, &st);
        if (st != 0) {
            return st;
        }
        const std::string& server = ksv_admin_tasks::serverName();
        std::string filled;
        if (!ksv_admin_format_two(text, server, server, &filled)) {
            return kCannotComplete;
        }
        return ksv_admin_result(out, filled) == 0 ? 0 : kNoMemory;
    }
};

struct Row {
    const char* pattern;
    uint32_t usage, help, description;
};

const Row kRows[] = {
    {"<ksv.instance> replica set list [-realm <realm>]", 0x38C521C2, 0x38C521C3, 0x38C521C4},
    {"<ksv.instance> replica set show <replica-set-name>", 0x38C521C5, 0x38C521C6, 0x38C521C7},
    {"<ksv.instance> realm list", 0x38C521C8, 0x38C521C9, 0x38C521CA},
    {"<ksv.instance> realm show <realm-name>", 0x38C521CB, 0x38C521CC, 0x38C521CD},
    {"<ksv.instance> key show", 0x38C521CE, 0x38C521CF, 0x38C521D0},
    {"<ksv.instance> key change", 0x38C521D1, 0x38C521D2, 0x38C521D3},
    {"<ksv.instance> session list -realm <realm> <pattern> <max>", 0x38C521D4, 0x38C521D5,
     0x38C521D6},
    {"<ksv.instance> session terminate session <session-id> -realm <realm-name>", 0x38C521D7,
     0x38C521D8, 0x38C521D9},
    {"<ksv.instance> session refresh session <session-id> -realm <realm-name>", 0x38C521EC,
     0x38C521ED, 0x38C521EE},
    {"<ksv.instance> session terminate all_sessions <username> -realm <realm-name>", 0x38C521DA,
     0x38C521DB, 0x38C521DC},
    {"<ksv.instance> session refresh all_sessions <username> -realm <realm-name>", 0x38C521EF,
     0x38C521F0, 0x38C521F1},
    {"<ksv.instance> trace set <level>", 0x38C521DD, 0x38C521DE, 0x38C521DF},
    {"<ksv.instance> trace get", 0x38C521E0, 0x38C521E1, 0x38C521E2},
    {"ksv instances list", 0x38C521F2, 0x38C521F3, 0x38C521F4},
};

}  // namespace

bool ksv_admin_format(const std::string& text, const std::vector<KSVAdminInsert>& inserts,
                      std::string* out) {
    out->clear();
    size_t next = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *out += text[i];
            continue;
        }
        const char d = i + 1 < text.size() ? text[i + 1] : '\0';
        if (d == '%') {
            *out += '%';
        } else if (d == 's' && next < inserts.size() &&
                   std::holds_alternative<std::string>(inserts[next])) {
            *out += std::get<std::string>(inserts[next++]);
        } else if (d == 'd' && next < inserts.size() &&
                   std::holds_alternative<int64_t>(inserts[next])) {
            *out += std::to_string(std::get<int64_t>(inserts[next++]));
        } else {
            return false;
        }
        ++i;
    }
    return next == inserts.size();
}

bool ksv_admin_format_two(const std::string& text, const std::string& a, const std::string& b,
                          std::string* out) {
    return ksv_admin_format(text, {a, b}, out);
}

void ksv_admin_register_commands() {
    // Handlers live as long as the process, as the library's static objects would.
    int row = 0;
    for (const Row& r : kRows) {
        ksv_admin_tasks::add(ksv_admin_make_command(row++, r.pattern, r.usage));
        ksv_admin_tasks::add(new KSVAdminHelpTaskHandler(r.pattern, r.help, r.description, r.usage));
    }
    ksv_admin_tasks::add(new KSVAdminHelpCommandTaskHandler());
}
