#include "sessionserver/azn_service/ksv_admin_task.h"

#include <strings.h>

#include <mutex>
#include <shared_mutex>

#include "platform/ksz/zstring_tokenizer.h"
#include "sessionserver/core/svcutl/vrs_svc.h"
#include "sessionserver/core/vrs_util.h"

namespace {

constexpr uint32_t kNoMemory = 0x38C52097u;
constexpr uint32_t kUsageHeader = 0x38C521E6u;
constexpr uint32_t kAmbiguous = 0x38C521E7u;
constexpr uint32_t kUnknown = 0x38C521E8u;
constexpr uint32_t kDoesNotFit = 0x38C521EAu;
constexpr size_t kMaxCandidates = 128;

struct Manager {
    std::shared_mutex lock;
    std::vector<KSVAdminTaskHandler*> handlers;  // newest first
    bool initialized = false;
    std::string configFile;
    std::string serverName;
};

Manager& manager() {
    static Manager* m = [] {
        auto* made = new Manager();
        vrsmsg_init("vrwebksv-admin-svc", 1);
        return made;
    }();
    return *m;
}

std::once_flag g_commands;

Manager& ready() {
    Manager& m = manager();
    std::call_once(g_commands, [] { ksv_admin_register_commands(); });
    return m;
}

bool begins_with_ignoring_case(const std::string& word, const std::string& keyword) {
    return word.size() <= keyword.size() &&
           strncasecmp(word.c_str(), keyword.c_str(), word.size()) == 0;
}

}  // namespace

uint32_t KSVAdminTaskUsageParser::parse(const std::string& pattern) {
    words_.clear();
    required_ = 0;
    ZStringTokenizer_7_0_0 t(pattern.c_str());
    std::string w;
    bool optional = false;
    while (t.nextToken(&w)) {
        if (optional) {
            words_.emplace_back();
            optional = w.back() != ']';
        } else if (w[0] == '<') {
            words_.emplace_back();
            ++required_;
        } else if (w[0] == '[') {
            words_.emplace_back();
            optional = w.back() != ']';
        } else {
            words_.push_back(w);
            ++required_;
        }
    }
    return 0;
}

int KSVAdminTaskUsageParser::match(const std::vector<std::string>& words) const {
    int level = 4;
    if (words.empty()) {
        return level;
    }
    bool dash = false;
    for (size_t i = 0; i < words.size() && i < words_.size(); ++i) {
        const std::string& p = words_[i];
        if (!dash) {
            dash = !p.empty() && p[0] == '-';
        }
        if (p.empty()) {
            continue;
        }
        if (!begins_with_ignoring_case(words[i], p)) {
            return dash ? 2 : (i > 0 ? 1 : 0);
        }
        if (words[i].size() < p.size() && level == 4) {
            level = 3;
        }
    }
    if (words.size() < required_ || words.size() > words_.size()) {
        return dash ? 2 : 1;
    }
    return level;
}

std::vector<std::string> ksv_admin_split_task(const std::string& task) {
    std::vector<std::string> words;
    ZStringTokenizer_7_0_0 pieces(task.c_str(), "\"");
    std::string piece;
    while (pieces.nextToken(&piece)) {
        size_t from = piece.find_first_not_of(" \t\n\r\f");
        if (from == std::string::npos) {
            continue;
        }
        size_t to = piece.find_last_not_of(" \t\n\r\f");
        piece = piece.substr(from, to - from + 1);
        if (task.find("\"" + piece + "\"") != std::string::npos) {
            words.push_back(piece);
            continue;
        }
        ZStringTokenizer_7_0_0 t(piece.c_str());
        std::string w;
        while (t.nextToken(&w)) {
            words.push_back(w);
        }
    }
    return words;
}

uint32_t KSVAdminTaskHandler::initialize() {
    auto parser = std::make_unique<KSVAdminTaskUsageParser>();
    uint32_t st = parser->parse(pattern_);
    if (st == 0) {
        parser_ = std::move(parser);
    }
    return st;
}

std::string ksv_admin_text(uint32_t message, const char* locale, uint32_t* status) {
    int mustFree = 0;
    *status = 0;
    char* text = vrsmsg_get_utf8_locale_msg(message, locale != nullptr ? locale : "C", &mustFree,
                                            status);
    if (text == nullptr) {
        if (*status == 0) {
            *status = kNoMemory;
        }
        return {};
    }
    std::string out = text;
    if (mustFree) {
        vrsmsg_free(text);
    }
    return out;
}

uint32_t ksv_admin_result(azn_attrlist_h_t out, const std::string& text) {
    return azn_attrlist_add_entry(out, azn_admin_svc_results, text.c_str()) == 0 ? 0 : kNoMemory;
}

namespace ksv_admin_tasks {

void add(KSVAdminTaskHandler* handler) {
    Manager& m = manager();
    std::unique_lock<std::shared_mutex> g(m.lock);
    if (m.initialized && handler->initialize() != 0) {
        return;
    }
    m.handlers.insert(m.handlers.begin(), handler);
}

const std::string& serverName() { return manager().serverName; }
const std::string& configFile() { return manager().configFile; }

azn_status_t initialize(const std::string& file, const std::string& server) {
    Manager& m = ready();
    std::unique_lock<std::shared_mutex> g(m.lock);
    m.configFile = file;
    m.serverName = server;
    m.initialized = true;
    for (KSVAdminTaskHandler* h : m.handlers) {
        if (h->initialize() != 0) {
            return azn_util_errcode(1, 0);
        }
    }
    return azn_util_errcode(0, 0);
}

azn_status_t shutdown() {
    Manager& m = ready();
    std::unique_lock<std::shared_mutex> g(m.lock);
    for (KSVAdminTaskHandler* h : m.handlers) {
        if (h->shutdown() != 0) {
            return azn_util_errcode(1, 0);
        }
    }
    m.initialized = false;
    m.configFile.clear();
    return azn_util_errcode(0, 0);
}

azn_status_t tasklist(const char* locale, azn_attrlist_h_t out) {
    Manager& m = ready();
    std::shared_lock<std::shared_mutex> g(m.lock);
    for (KSVAdminTaskHandler* h : m.handlers) {
        if (h->kind() != KSVAdminTaskHandler::command) {
            continue;
        }
        uint32_t st = 0;
        std::string text = ksv_admin_text(h->usageMessage(), locale, &st);
        if (st == 0) {
            azn_attrlist_add_entry(out, azn_admin_svc_task, text.c_str());
        }
    }
    return azn_util_errcode(0, 0);
}

azn_status_t perform(azn_creds_h_t creds, const char* locale, const char* task,
                     azn_attrlist_h_t in, azn_attrlist_h_t out) {
    Manager& m = ready();
    azn_status_t result = azn_util_errcode(0, 0);
    uint32_t st = 0;
    const std::vector<std::string> words = ksv_admin_split_task(task != nullptr ? task : "");
    {
        std::shared_lock<std::shared_mutex> g(m.lock);
        std::vector<KSVAdminTaskHandler*> candidates;
        int best = 0;
        for (KSVAdminTaskHandler* h : m.handlers) {
            if (candidates.size() >= kMaxCandidates) {
                break;
            }
            int level = h->match(words);
            if (level > best) {
                best = level;
                candidates.assign(1, h);
            } else if (level == best && level > 0) {
                candidates.push_back(h);
            }
        }
        auto usage = [&](KSVAdminTaskHandler* h) {
            if (h->kind() == KSVAdminTaskHandler::generalHelp) {
                result = azn_util_errcode(73, 0);
                return;
            }
            std::string header = ksv_admin_text(kUsageHeader, locale, &st);
            std::string line = st == 0 ? ksv_admin_text(h->usageMessage(), locale, &st) : "";
            if (st == 0) {
                st = ksv_admin_result(out, header + "\n\t" + line + "\n");
            }
        };
        if (candidates.empty() || best == 0) {
            result = azn_util_errcode(73, 0);
        } else if (candidates.size() == 1) {
            KSVAdminTaskHandler* h = candidates[0];
            if (best >= 3) {
                st = h->execute(words, creds, locale, in, out);
                if (st == kDoesNotFit) {
                    st = 0;
                    usage(h);
                }
            } else {
                usage(h);
            }
        } else {
            std::string text = ksv_admin_text(best >= 2 ? kAmbiguous : kUnknown, locale, &st);
            for (KSVAdminTaskHandler* h : candidates) {
                if (st != 0) {
                    break;
                }
                if (h->kind() != KSVAdminTaskHandler::generalHelp) {
                    text += "\n\t" + ksv_admin_text(h->usageMessage(), locale, &st);
                }
            }
            if (st == 0) {
                st = ksv_admin_result(out, text + "\n");
            }
        }
    }
    if (st != 0) {
        uint32_t lookup = 0;
        std::string text = ksv_admin_text(st, locale, &lookup);
        if (lookup == 0) {
            ksv_admin_result(out, text);
        }
        azn_attrlist_add_entry_ulong(out, "vx-admin-errcode", st);
        return azn_util_errcode(0, 0);
    }
    return result;
}

}  // namespace ksv_admin_tasks
