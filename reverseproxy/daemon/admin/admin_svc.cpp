#include "reverseproxy/daemon/admin/admin_svc.h"

#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ksutil/settings.h"
#include "platform/ksz/zdl.h"
#include "reverseproxy/daemon/admin/admin_cmd.h"
#include "reverseproxy/daemon/admin/admin_objects.h"
#include "reverseproxy/daemon/admin/cfgdb_cmds.h"
#include "reverseproxy/daemon/admin/conf_file_cmds.h"
#include "reverseproxy/daemon/admin/file_cmds.h"
#include "reverseproxy/daemon/admin/jct_cmds.h"
#include "reverseproxy/daemon/admin/jct_move_cmds.h"
#include "reverseproxy/daemon/admin/jdb_cmds.h"
#include "reverseproxy/daemon/admin/ops_cmds.h"
#include "reverseproxy/daemon/admin/server_cmds.h"
#include "reverseproxy/utils/datastructures/expbuf.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/vxadmin/vxadmin.h"

namespace {

constexpr uint32_t kNotInitialised = 0x38983135;  // NTXAD0309E
constexpr uint32_t kNoResultList = 20;
constexpr char kErrcode[] = "vx-admin-errcode";

const webadmin_callbacks kCallbacks = {
    webadmin_svc_start,       webadmin_svc_stop,     webadmin_svc_object_root,
    webadmin_svc_object_list, webadmin_svc_run_task, webadmin_svc_list_tasks,
};

struct Binding {
    zdl_handle_t library = nullptr;
    webadmin_serve_fn serve = nullptr;
    webadmin_teardown_fn teardown = nullptr;
};

std::mutex g_lock;
std::condition_variable g_idle;
std::unique_ptr<CommandHandler> g_handler;
int g_running = 0;  // tasks and listings that use the handler now
Binding g_binding;
std::vector<AdminRegistration> g_registrations = {
    registerDynurlCmd,     registerJmtCmds,        registerCacheFlushCmd, registerJunctionCmds,
    registerJuncMigCmds,   registerTerminateCmds,  registerConfFileCmds,   registerRefreshArmCmds,
    registerJdbCmds,       registerCfgdbCmds,
    registerServerCmds,    registerFileCatCmd,     registerFileDeleteCmd,  registerClusterCmds};

// The handler for one task or listing, counted until the use ends; null before start.
class HandlerUse {
  public:
    HandlerUse() {
        std::lock_guard<std::mutex> g(g_lock);
        m_handler = g_handler.get();
        if (m_handler != nullptr) {
            ++g_running;
        }
    }
    ~HandlerUse() {
        if (m_handler != nullptr) {
            std::lock_guard<std::mutex> g(g_lock);
            --g_running;
            g_idle.notify_all();
        }
    }
    HandlerUse(const HandlerUse&) = delete;
    HandlerUse& operator=(const HandlerUse&) = delete;
    const CommandHandler* get() const { return m_handler; }

  private:
    const CommandHandler* m_handler = nullptr;
};

// The result list at the address, made when it holds none: 0, 20 without an address, or the
// status of making it.
uint32_t result_list(azn_attrlist_h_t* results) {
    if (results == nullptr) {
        return kNoResultList;
    }
    return *results == 0 ? azn_attrlist_create(results) : 0;
}

uint32_t add_errcode(azn_attrlist_h_t results, uint32_t status) {
    char text[32];
    snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(status));
    return azn_attrlist_add_entry(results, kErrcode, text);
}

void add_not_initialised(azn_attrlist_h_t results) {
    const char* text = vrweb_builtin_msg_text(kNotInitialised);
    if (text != nullptr) {
        azn_attrlist_add_entry(results, azn_admin_svc_results, text);
    }
}

// A line that no command of the frame takes, for the administration services that the
// authorization runtime hosts. It runs after the access check of the server commands ("s" on
// the daemon's object root); the services' texts become the command's output and their
// "vx-admin-errcode" its status.
class HostedTask : public KSWServerCommand {
  public:
    explicit HostedTask(const char* line)
        : KSWServerCommand(nullptr, {}, {}), m_line(line != nullptr ? line : "") {}
    uint32_t execute(azn_creds_h_t creds, const char* locale, azn_attrlist_h_t input, expbuf* out,
                     azn_attrlist_h_t results) override {
        azn_attrlist_h_t answer = 0;
        azn_status_t st = azn_attrlist_create(&answer);
        if (st == 0) {
            st = ksazn_admin_perform_task(creds, locale, m_line.c_str(), input, answer);
        }
        if (azn_error_major(st) == KSAZN_ADMIN_NO_SUCH_TASK) {
            azn_attrlist_delete(&answer);
            return kCmdTaskNotFound;
        }
        azn_ulong_t code = 0;
        azn_attrlist_get_entry_ulong_value(answer, kErrcode, 0, &code);
        azn_string_t* names = nullptr;
        azn_attrlist_get_names(answer, &names);
        for (azn_string_t* name = names; name != nullptr && *name != nullptr; ++name) {
            uint32_t count = 0;
            azn_attrlist_name_get_num(answer, *name, &count);
            for (uint32_t i = 0; i < count && strcmp(*name, kErrcode) != 0; ++i) {
                azn_string_t text = nullptr;
                if (azn_attrlist_get_entry_string_value(answer, *name, i, &text) != 0 ||
                    text == nullptr) {
                    continue;
                }
                if (strcmp(*name, azn_admin_svc_results) != 0) {
                    azn_attrlist_add_entry(results, *name, text);
                } else if (*text != '\0') {
                    size_t n = strlen(text);
                    expbuf_append(out, text, n);
                    if (text[n - 1] != '\n') {
                        expbuf_append(out, "\n", 1);
                    }
                }
                azn_release_string(&text);
            }
        }
        azn_release_strings(&names);
        azn_attrlist_delete(&answer);
        if (st != 0) {
            return azn_error_minor(st) != 0 ? azn_error_minor(st) : azn_error_major(st);
        }
        return code;
    }

  private:
    std::string m_line;
};

bool blank_line(const char* line) {
    return line == nullptr || line[strspn(line, " \t\r\n\v\f")] == '\0';
}

void log_unavailable(const std::string& reason) {
    VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_WARNING, kNotInitialised, "");
    const char* text = vrweb_builtin_msg_text(kNotInitialised);
    fprintf(stderr, "%s %s\n", text != nullptr ? text : "", reason.c_str());
}

}  // namespace

uint32_t webadmin_svc_init() {
    std::string path = ks_install_root() + "/" KS_INSTALL_LIBDIR "/libvxadmin.so";
    Binding b;
    b.library = zdlopen(path.c_str());
    auto setup = b.library != nullptr
                     ? reinterpret_cast<webadmin_setup_fn>(zdlsym(b.library, "webadmin_setup"))
                     : nullptr;
    if (setup != nullptr) {
        b.serve = reinterpret_cast<webadmin_serve_fn>(zdlsym(b.library, "webadmin_serve"));
        b.teardown = reinterpret_cast<webadmin_teardown_fn>(zdlsym(b.library, "webadmin_teardown"));
    }
    if (setup == nullptr || b.serve == nullptr || b.teardown == nullptr) {
        const char* text = nullptr;
        zdlerror(&text);
        log_unavailable(path + ": " + (text != nullptr ? text : ""));
        if (b.library != nullptr) {
            zdlclose(b.library);
        }
        return 0;
    }
    setup(&kCallbacks);
    std::lock_guard<std::mutex> g(g_lock);
    g_binding = b;
    return 0;
}

void webadmin_svc_serve(const char* aznServerName) {
    webadmin_serve_fn serve = nullptr;
    {
        std::lock_guard<std::mutex> g(g_lock);
        serve = g_binding.serve;
    }
    if (serve == nullptr) {
        return;
    }
    char error[512] = "";
    uint32_t status = serve(aznServerName != nullptr ? aznServerName : "", error, sizeof error);
    if (status != 0) {
        log_unavailable(error);
    }
}

void webadmin_svc_end() {
    webadmin_teardown_fn teardown = nullptr;
    {
        std::lock_guard<std::mutex> g(g_lock);
        teardown = g_binding.teardown;
    }
    if (teardown != nullptr) {
        teardown();
    }
    // Also when the library never served: nothing is left for a later task.
    webadmin_svc_stop();
}

void webadmin_svc_shutdown() {
    webadmin_svc_end();
    Binding b;
    {
        std::lock_guard<std::mutex> g(g_lock);
        b = g_binding;
        g_binding = Binding();
    }
    if (b.library != nullptr) {
        zdlclose(b.library);
    }
}

void webadmin_svc_set_registrations(std::vector<AdminRegistration> routines) {
    std::lock_guard<std::mutex> g(g_lock);
    g_registrations = std::move(routines);
}

uint32_t webadmin_svc_start() {
    std::vector<AdminRegistration> routines;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_handler != nullptr) {
            return 0;
        }
        routines = g_registrations;
    }
    auto handler = std::make_unique<CommandHandler>();
    for (AdminRegistration r : routines) {
        uint32_t status = r(handler.get());
        if (status != 0) {
            return status;
        }
    }
    cmd_add_help_parser(handler.get());
    std::lock_guard<std::mutex> g(g_lock);
    if (g_handler == nullptr) {
        g_handler = std::move(handler);
    }
    return 0;
}

uint32_t webadmin_svc_stop() {
    std::unique_ptr<CommandHandler> old;
    {
        std::unique_lock<std::mutex> g(g_lock);
        old = std::move(g_handler);
        g_idle.wait(g, [] { return g_running == 0; });
    }
    return 0;
}

uint32_t webadmin_svc_run_task(azn_creds_h_t creds, const char* locale, const char* command,
                               azn_attrlist_h_t input, azn_attrlist_h_t* results) {
    uint32_t result = result_list(results);
    if (result != 0) {
        return result;
    }
    expbuf out{};
    expbuf_new(&out, 512);
    uint32_t status = 0;
    {
        HandlerUse handler;
        if (handler.get() == nullptr) {
            add_not_initialised(*results);
            status = kNotInitialised;
        } else {
            const char* loc = locale != nullptr ? locale : "C";
            bool blank = blank_line(command);
            if (!blank) {
                status = handler.get()->dispatch(command, creds, loc, input, &out, *results);
            }
            if ((blank || status == kCmdTaskNotFound) && ksazn_admin_service_count() > 0) {
                HostedTask task(command);
                uint32_t hosted = cmd_execute(&task, creds, loc, input, &out, *results);
                if (hosted != kCmdTaskNotFound || !blank) {
                    status = hosted;
                }
            }
        }
    }
    if (status == kCmdTaskNotFound) {
        result = static_cast<uint32_t>(azn_util_errcode(73, 0));
    } else {
        result = add_errcode(*results, status);
        cmd_flush_results(&out, *results);
    }
    expbuf_free(&out);
    return result;
}

uint32_t webadmin_svc_list_tasks(void*, void*, void*, azn_attrlist_h_t* results) {
    uint32_t result = result_list(results);
    if (result != 0) {
        return result;
    }
    uint32_t status = 0;
    {
        HandlerUse handler;
        if (handler.get() == nullptr) {
            add_not_initialised(*results);
            status = kNotInitialised;
        } else {
            std::vector<std::string> syntaxes;
            handler.get()->listSyntaxes(&syntaxes);
            for (const std::string& s : syntaxes) {
                azn_attrlist_add_entry(*results, azn_admin_svc_task, s.c_str());
            }
            // Then the tasks of the administration services the runtime hosts.
            ksazn_admin_get_tasklist(0, "C", *results);
        }
    }
    return add_errcode(*results, status);
}

uint32_t webadmin_svc_object_root(azn_creds_h_t, const char* locale, const char* name,
                                  azn_attrlist_h_t, azn_attrlist_h_t* results) {
    uint32_t result = result_list(results);
    if (result != 0) {
        return result;
    }
    HandlerUse handler;
    if (handler.get() == nullptr) {
        add_not_initialised(*results);
        return kNotInitialised;
    }
    return objects_root(locale != nullptr ? locale : "C", name, *results);
}

uint32_t webadmin_svc_object_list(azn_creds_h_t creds, const char* locale, const char* name,
                                  azn_attrlist_h_t, azn_attrlist_h_t* results) {
    uint32_t result = result_list(results);
    if (result != 0) {
        return result;
    }
    HandlerUse handler;
    if (handler.get() == nullptr) {
        add_not_initialised(*results);
        return kNotInitialised;
    }
    return objects_list(creds, locale != nullptr ? locale : "C", name, *results);
}
