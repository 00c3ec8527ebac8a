#include "webplugin/proxy/admin/task_handler.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "serviceability/base/gtw_printf.h"
#include "serviceability/svc/ks_svc.h"
#include "webplugin/core/msg/msg_init.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/sundry/domain_names.h"
#include "webplugin/core/sundry/tokenizer.h"
#include "webplugin/proxy/admin/handler_registry.h"

namespace {

constexpr uint32_t kInvalid = 0x35F02035;
constexpr uint32_t kUsageText = 0x35F023E3;        // "Usage:"
constexpr uint32_t kAmbiguousText = 0x35F023E4;    // "The command is ambiguous. Try one of:"
constexpr uint32_t kIncompleteText = 0x35F023E5;   // "...unknown or incomplete. Try one of:"
constexpr uint32_t kCommandText = 0x35F023D9;      // "Command:"
constexpr uint32_t kDescriptionText = 0x35F023DA;  // "Description:"
constexpr uint32_t kGeneralHelp = 0x35F023FD;
constexpr uint32_t kNoTask = 73;  // major code: no task of this server handled the command

using Registry = GTWHandlerRegistry<GTWAdminTaskManager, GTWAdminTaskHandler>;

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// The catalogue text of a message in the locale, freed as the look-up says.
class LocaleText {
  public:
    LocaleText(uint32_t id, const char* locale) {
        m_text = gtwmsg_get_utf8_locale_msg(id, locale, &m_free, &m_status);
    }
    ~LocaleText() {
        if (m_text != nullptr && m_free) {
            ks_free(m_text);
        }
    }
    LocaleText(const LocaleText&) = delete;
    LocaleText& operator=(const LocaleText&) = delete;
    const char* text() const { return m_text; }
    uint32_t status() const { return m_text != nullptr ? 0 : (m_status != 0 ? m_status : 1); }

  private:
    char* m_text = nullptr;
    int m_free = 0;
    uint32_t m_status = 0;
};

void add_errcode(azn_attrlist_h_t output, uint32_t status) {
    azn_attrlist_add_entry_ulong(output, GTW_ADMIN_ERRCODE, status);
}

// The status's text in the locale as a result line, when the catalogue has one.
void add_status_text(azn_attrlist_h_t output, uint32_t status, const char* locale) {
    LocaleText text(status, locale);
    if (text.text() != nullptr) {
        azn_attrlist_add_entry(output, azn_admin_svc_results, text.text());
    }
}

}  // namespace

// ---- handler ----------------------------------------------------------------------------

GTWAdminTaskHandler::GTWAdminTaskHandler(const GTWStringRef& command, int usage,
                                         gtw_task_hiding_level level)
    : m_command(command), m_usage(usage), m_level(level) {
    GTWAdminTaskManager::addTask(this);
}

GTWAdminTaskHandler::~GTWAdminTaskHandler() { GTWAdminTaskManager::removeTask(this); }

uint32_t GTWAdminTaskHandler::init(GTWAdminTaskManager*) { return useUsageParser(); }

uint32_t GTWAdminTaskHandler::matchCommand(GTWAdminTaskArguments& args,
                                           gtw_task_match_strength* score) const {
    if (m_parser == nullptr) {
        *score = gtw_task_match_none;
        return 0;
    }
    return m_parser->matchCommand(args, score);
}

uint32_t GTWAdminTaskHandler::setParser(GTWAdminTaskParser* parser) {
    std::unique_ptr<GTWAdminTaskParser> fresh(parser);
    if (fresh == nullptr) {
        return GTWAdminTaskManager::kNoMemory;
    }
    if (uint32_t st = fresh->init(m_command)) {
        return st;
    }
    m_parser = std::move(fresh);
    return 0;
}

uint32_t GTWAdminTaskHandler::useExactParser() { return setParser(new GTWAdminTaskExactParser); }
uint32_t GTWAdminTaskHandler::useUsageParser() { return setParser(new GTWAdminTaskUsageParser); }
uint32_t GTWAdminTaskHandler::useGetoptParser() { return setParser(new GTWAdminTaskGetoptParser); }

uint32_t GTWAdminTaskHandler::setResults(const char* text, azn_attrlist_h_t output) {
    return static_cast<uint32_t>(
        gtw_map_azn_status(azn_attrlist_add_entry(output, azn_admin_svc_results, text)));
}

uint32_t GTWAdminTaskHandler::checkPermission(azn_creds_h_t creds, const GTWStringRef& object,
                                              const GTWStringRef& action) {
    const std::string name(object.getData(), static_cast<size_t>(object.getLen()));
    const std::string operation(action.getData(), static_cast<size_t>(action.getLen()));
    int32_t permission = 1;
    azn_status_t st =
        azn_decision_access_allowed(creds, name.c_str(), operation.c_str(), &permission);
    if (azn_error_major(st) != 0) {
        return static_cast<uint32_t>(gtw_map_azn_status(st));
    }
    return permission == 0 ? 0 : GTW_S_ACCESS_DENIED;
}

uint32_t GTWAdminTaskHandler::appendLocaleCatMsg(std::string& out, uint32_t id,
                                                 const char* locale) {
    LocaleText text(id, locale);
    if (text.text() == nullptr) {
        return text.status();
    }
    out += text.text();
    return 0;
}

uint32_t GTWAdminTaskHandler::appendFormattedLocaleCatMsg(std::string& out, uint32_t id,
                                                          const char* locale, ...) {
    LocaleText text(id, locale);
    if (text.text() == nullptr) {
        return text.status();
    }
    char* formatted = nullptr;
    va_list args;
    va_start(args, locale);
    int32_t n = gtw_vasprintf_utf8(&formatted, text.text(), args);
    va_end(args);
    if (n < 0 || formatted == nullptr) {
        return kInvalid;
    }
    out += formatted;
    gtw_asprintf_free(formatted);
    return 0;
}

// ---- help handlers ----------------------------------------------------------------------

GTWHelpTaskHandler::GTWHelpTaskHandler(const GTWStringRef& command, int describedUsage,
                                       int usage, int description)
    : GTWAdminTaskHandler(command, usage, gtw_task_unlisted),
      m_describedUsage(describedUsage),
      m_description(description) {}

uint32_t GTWHelpTaskHandler::performTask(GTWAdminTaskArguments&, azn_creds_h_t,
                                         const char* locale, azn_attrlist_h_t,
                                         azn_attrlist_h_t output) {
    std::string reply;
    uint32_t st = appendLocaleCatMsg(reply, kCommandText, locale);
    if (st == 0) {
        reply += "\n\t";
        st = appendLocaleCatMsg(reply, static_cast<uint32_t>(m_describedUsage), locale);
    }
    if (st == 0) {
        reply += "\n\n";
        st = appendLocaleCatMsg(reply, kDescriptionText, locale);
    }
    if (st == 0) {
        reply += "\n\t";
        st = appendLocaleCatMsg(reply, static_cast<uint32_t>(m_description), locale);
    }
    return st != 0 ? st : setResults(reply.c_str(), output);
}

GTWHelpCommandTaskHandler::GTWHelpCommandTaskHandler(const GTWStringRef& command, int usage,
                                                     gtw_task_hiding_level level)
    : GTWAdminTaskHandler(command, usage, level) {
    // Until the manager initialises it, "help" must be typed as it is.
    useExactParser();
}

uint32_t GTWHelpCommandTaskHandler::performTask(GTWAdminTaskArguments&, azn_creds_h_t,
                                                const char* locale, azn_attrlist_h_t,
                                                azn_attrlist_h_t output) {
    const char* server = gtw_get_azn_server_name();
    if (server == nullptr) {
        server = "";
    }
    std::string reply;
    if (uint32_t st = appendFormattedLocaleCatMsg(reply, kGeneralHelp, locale, server, server)) {
        return st;
    }
    return setResults(reply.c_str(), output);
}

// ---- manager ----------------------------------------------------------------------------

uint32_t GTWAdminTaskManager::init(GTWVirtualHostList* hosts, GTWConfigMgr* config) {
    Registry& r = registry();
    auto* instance = new GTWAdminTaskManager(hosts, config);
    std::vector<GTWAdminTaskHandler*> tasks;
    if (!r.start(instance, &tasks)) {
        return kAlreadyInitialized;
    }
    // Without the lock: a handler's init may look at the manager; nothing registers now.
    uint32_t first = 0;
    for (GTWAdminTaskHandler* h : tasks) {
        uint32_t st = h->init(instance);
        if (first == 0) {
            first = st;
        }
    }
    return first;
}

uint32_t GTWAdminTaskManager::shutdown() { return registry().stop() ? 0 : kNotInitialized; }

uint32_t GTWAdminTaskManager::addTask(GTWAdminTaskHandler* handler) {
    return registry().add(handler, kNoMemory, [](GTWAdminTaskHandler* h, GTWAdminTaskManager* m) {
        return h->init(m);
    });
}

uint32_t GTWAdminTaskManager::removeTask(GTWAdminTaskHandler* handler) {
    registry().remove(handler);
    return 0;
}

azn_status_t GTWAdminTaskManager::listTasks(azn_creds_h_t, const char* locale, azn_attrlist_h_t,
                                            azn_attrlist_h_t output) {
    Registry& r = registry();
    std::shared_lock<std::shared_mutex> g(r.lock);
    if (r.instance == nullptr) {
        return 0;
    }
    for (GTWAdminTaskHandler* h : r.handlers) {
        if (h->hidingLevel() != gtw_task_visible) {
            continue;
        }
        LocaleText text(static_cast<uint32_t>(h->usage()), locale);
        if (text.text() != nullptr) {
            azn_attrlist_add_entry(output, azn_admin_svc_task, text.text());
        }
    }
    return azn_util_errcode(0, 0);
}

azn_status_t GTWAdminTaskManager::performTask(azn_creds_h_t creds, const char* locale,
                                              const char* command, azn_attrlist_h_t input,
                                              azn_attrlist_h_t output) {
    Registry& r = registry();
    std::shared_lock<std::shared_mutex> g(r.lock);
    if (r.instance == nullptr) {
        return kNoTask;
    }
    GTWList<GTWStringRef> words(true);
    GTWTokenizer tokenizer(nullptr);
    if (uint32_t st = tokenizer.tokenize(GTWStringRef(command != nullptr ? command : ""), &words)) {
        add_status_text(output, st, locale);
        add_errcode(output, st);
        return 0;
    }

    // Every handler scores a fresh copy of the words; the best ones are the candidates.
    uint32_t taskStatus = 0;
    gtw_task_match_strength best = gtw_task_match_none;
    std::vector<GTWAdminTaskHandler*> candidates;
    std::unique_ptr<GTWAdminTaskArguments> kept;
    for (GTWAdminTaskHandler* h : r.handlers) {
        auto args = std::make_unique<GTWAdminTaskArguments>();
        gtw_task_match_strength score = gtw_task_match_none;
        uint32_t st = args->init(&words);
        if (st == 0) {
            st = h->matchCommand(*args, &score);
        }
        if (st != 0) {
            taskStatus = st;
            break;
        }
        if (score > best) {
            best = score;
            candidates.assign(1, h);
            kept = std::move(args);
        } else if (score == best && score > gtw_task_match_none) {
            candidates.push_back(h);
        }
    }

    azn_status_t result = azn_util_errcode(0, 0);
    if (taskStatus == 0) {
        if (candidates.empty()) {
            result = azn_util_errcode(kNoTask, 0);
        } else if (candidates.size() == 1 && best >= gtw_task_match_abbreviated) {
            taskStatus = candidates[0]->performTask(*kept, creds, locale, input, output);
            if (taskStatus == GTW_S_TASK_DECLINED) {
                result = azn_util_errcode(kNoTask, 0);
                taskStatus = 0;
            }
        } else if (candidates.size() == 1) {
            GTWAdminTaskHandler* h = candidates[0];
            if (h->hidingLevel() == gtw_task_hidden) {
                result = azn_util_errcode(kNoTask, 0);
            } else {
                std::string reply;
                taskStatus = GTWAdminTaskHandler::appendLocaleCatMsg(reply, kUsageText, locale);
                if (taskStatus == 0) {
                    reply += "\n\t";
                    taskStatus = GTWAdminTaskHandler::appendLocaleCatMsg(
                        reply, static_cast<uint32_t>(h->usage()), locale);
                }
                if (taskStatus == 0) {
                    reply += "\n";
                    result = azn_attrlist_add_entry(output, azn_admin_svc_results, reply.c_str());
                }
            }
        } else {
            std::string reply;
            taskStatus = GTWAdminTaskHandler::appendLocaleCatMsg(
                reply, best == gtw_task_match_partial ? kIncompleteText : kAmbiguousText, locale);
            for (GTWAdminTaskHandler* h : candidates) {
                if (taskStatus != 0) {
                    break;
                }
                if (h->hidingLevel() == gtw_task_hidden) {
                    continue;
                }
                reply += "\n\t";
                taskStatus = GTWAdminTaskHandler::appendLocaleCatMsg(
                    reply, static_cast<uint32_t>(h->usage()), locale);
            }
            if (taskStatus == 0) {
                result = azn_attrlist_add_entry(output, azn_admin_svc_results, reply.c_str());
            }
        }
    }
    if (taskStatus != 0) {
        add_status_text(output, taskStatus, locale);
    }
    add_errcode(output, taskStatus);
    return result;
}

extern "C" azn_status_t gtw_admin_list_tasks(azn_creds_h_t creds, const char* locale,
                                             azn_attrlist_h_t input, azn_attrlist_h_t output) {
    return GTWAdminTaskManager::listTasks(creds, locale, input, output);
}

extern "C" azn_status_t gtw_admin_perform_task(azn_creds_h_t creds, const char* locale,
                                               const char* command, azn_attrlist_h_t input,
                                               azn_attrlist_h_t output) {
    return GTWAdminTaskManager::performTask(creds, locale, command, input, output);
}
