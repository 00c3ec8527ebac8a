#include "platform/ksauthzn/admin_service.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/ksauthzn/azn_internal.h"
#include "platform/ksauthzn/service_library.h"
#include "platform/ksutil/stanza_line.h"

namespace ksazn {

namespace {

struct AdminService : ServiceLibrary {
    ServiceInitialize initialize = nullptr;
    azn_status_t (*get_tasklist)(azn_creds_h_t, const char*, azn_attrlist_h_t,
                                 azn_attrlist_h_t) = nullptr;
    azn_status_t (*perform_task)(azn_creds_h_t, const char*, const char*, azn_attrlist_h_t,
                                 azn_attrlist_h_t) = nullptr;
    azn_status_t (*shutdown)(int, char**) = nullptr;
};

// Tasks and task listings hold it shared for as long as they run in a service; the start and
// the stop hold it alone, so no service is shut down under a running task.
std::shared_mutex g_lock;
std::vector<std::unique_ptr<AdminService>>& services() {
    static auto* v = new std::vector<std::unique_ptr<AdminService>>;
    return *v;
}

// The libraries the host serves itself (its own command frame, the trace administration):
// named without a path, and not loaded.
bool served_by_host(std::string_view library) {
    return library == "vxadmin" || library == "kstraceadmin";
}

void stop_all_locked() {
    std::vector<std::unique_ptr<AdminService>> all;
    all.swap(services());
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        close_service_library(**it, (*it)->shutdown);
    }
}

// The initial list of a service: the host's entries, with azn_server_name added when the host
// gave none.
azn_status_t service_init_list(azn_attrlist_h_t init_data, const std::string& cfg_file,
                               azn_attrlist_h_t* list) {
    AttrList l;
    if (init_data != AZN_C_INVALID_HANDLE) {
        auto given = attrlists().find(init_data);
        if (!given) {
            return status(AZN_S_INVALID_ATTRLIST_HDL);
        }
        l = *given;
    }
    if (l.first_text(azn_init_cfg_file) == nullptr) {
        l.add_text(azn_init_cfg_file, cfg_file);
    }
    if (l.first_text(azn_server_name) == nullptr) {
        std::string server;
        for (const auto& [key, value] : cfg_stanza_entries(cfg_file, "aznapi-configuration")) {
            if (key == "azn-server-name") {
                server = value;
                break;
            }
        }
        l.add_text(azn_server_name, server);
    }
    *list = new_attrlist(std::move(l));
    return 0;
}

}  // namespace

std::vector<std::string> admin_service_lines(azn_attrlist_h_t init_data,
                                             const std::string& cfg_file) {
    std::vector<std::string> lines;
    if (init_data != AZN_C_INVALID_HANDLE) {
        if (auto l = attrlists().find(init_data)) {
            if (const auto* values = l->find(azn_init_admin_svc)) {
                for (const Value& v : *values) {
                    lines.push_back(v.bytes);
                }
            }
        }
    }
    for (const auto& [key, value] : cfg_stanza_entries(cfg_file, "aznapi-admin-services")) {
        lines.push_back(key + " = " + value);
    }
    return lines;
}

azn_status_t start_admin_services(const std::vector<std::string>& lines,
                                  azn_attrlist_h_t init_data, const std::string& cfg_file) {
    std::unique_lock<std::shared_mutex> g(g_lock);
    azn_attrlist_h_t init = AZN_C_INVALID_HANDLE;
    for (const std::string& line : lines) {
        size_t eq = line.find('=');
        std::string_view name = ks_trim_blanks(std::string_view(line).substr(0, eq));
        std::string_view rest =
            eq == std::string::npos ? std::string_view() : std::string_view(line).substr(eq + 1);
        std::vector<std::string_view> words = ks_split_blanks(rest);
        if (eq != std::string::npos && !words.empty() && served_by_host(words[0])) {
            continue;
        }
        auto s = std::make_unique<AdminService>();
        if (eq == std::string::npos ||
            !open_service_library(
                s.get(), "administration service", std::string(name), rest,
                {{"azn_svc_initialize", reinterpret_cast<void**>(&s->initialize)},
                 {"azn_admin_get_tasklist", reinterpret_cast<void**>(&s->get_tasklist)},
                 {"azn_admin_perform_task", reinterpret_cast<void**>(&s->perform_task)},
                 {"azn_svc_shutdown", reinterpret_cast<void**>(&s->shutdown)}})) {
            if (eq == std::string::npos) {
                std::fprintf(stderr, "ksauthzn: administration service '%s' is not "
                             "\"name = library [arguments]\"\n", line.c_str());
            }
            azn_attrlist_delete(&init);
            stop_all_locked();
            return failure(KSAZN_E_ADMIN_SVC);
        }
        azn_status_t st = init == AZN_C_INVALID_HANDLE
                              ? service_init_list(init_data, cfg_file, &init)
                              : 0;
        azn_attrlist_h_t info = AZN_C_INVALID_HANDLE;
        if (st == 0) {
            st = initialize_service_library(*s, s->initialize, init, &info);
        }
        azn_attrlist_delete(&info);
        if (st != 0) {
            std::fprintf(stderr, "ksauthzn: administration service %s (%s) did not start: "
                         "0x%llx\n", s->name.c_str(), s->path.c_str(),
                         static_cast<unsigned long long>(st));
            close_service_library(*s, nullptr);  // a start that failed is not shut down
            azn_attrlist_delete(&init);
            stop_all_locked();
            return st;
        }
        services().push_back(std::move(s));
    }
    azn_attrlist_delete(&init);
    return 0;
}

void stop_admin_services() {
    std::unique_lock<std::shared_mutex> g(g_lock);
    stop_all_locked();
}

}  // namespace ksazn

using namespace ksazn;

extern "C" {

uint32_t ksazn_admin_service_count(void) {
    std::shared_lock<std::shared_mutex> g(g_lock);
    return static_cast<uint32_t>(services().size());
}

azn_status_t ksazn_admin_get_tasklist(azn_creds_h_t creds, const char* locale,
                                      azn_attrlist_h_t out) {
    std::shared_lock<std::shared_mutex> g(g_lock);
    azn_status_t first = 0;
    for (const auto& s : services()) {
        azn_status_t st = s->get_tasklist(creds, locale != nullptr ? locale : "C", 0, out);
        if (first == 0) {
            first = st;
        }
    }
    return first;
}

azn_status_t ksazn_admin_perform_task(azn_creds_h_t creds, const char* locale, const char* task,
                                      azn_attrlist_h_t in, azn_attrlist_h_t out) {
    std::shared_lock<std::shared_mutex> g(g_lock);
    for (const auto& s : services()) {
        azn_status_t st = s->perform_task(creds, locale != nullptr ? locale : "C",
                                          task != nullptr ? task : "", in, out);
        if (azn_error_major(st) != KSAZN_ADMIN_NO_SUCH_TASK) {
            return st;
        }
    }
    return status(KSAZN_ADMIN_NO_SUCH_TASK);
}

}  // extern "C"
