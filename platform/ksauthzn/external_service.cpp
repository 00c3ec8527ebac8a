/*
 * Keeps the running external services in one process-wide map, keyed by the name that begins each
 * configuration line. external_service_lines collects the lines, and start_external_services
 * loads, initializes and lists them one at a time, so that a failure can undo the earlier ones
 * through stop_external_services. find_external_service hands out shared references from the same
 * map. A single mutex guards the map and is released before any library code is called.
 */
#include "platform/ksauthzn/external_service.h"

#include <strings.h>

#include <map>
#include <mutex>

#include "platform/ksauthzn/azn_internal.h"
#include "platform/ksutil/settings.h"
#include "platform/ksutil/stanza_line.h"

namespace ksazn {

namespace {

std::mutex g_lock;  // the list itself; never held while a service runs
std::map<std::string, std::shared_ptr<ExternalService>>& services() {
    // Allocated once and not deleted, so no static destructor takes the map away from code still
    // running at process exit.
    static auto* m = new std::map<std::string, std::shared_ptr<ExternalService>>;
    return *m;
}

}  // namespace

std::vector<std::string> external_service_lines(const std::string& cfg_file) {
    std::vector<std::string> lines;
    for (const auto& [key, value] : cfg_stanza_entries(cfg_file, "ksauthzn")) {
        if (strcasecmp(key.c_str(), "external-service") == 0) {
            lines.push_back(value);
        }
    }
    std::string value;
    // The settings value is only a fallback: one entry in the stanza is enough for it to be
    // ignored.
    if (lines.empty() && ks_settings_get("ksauthzn", "external-service", &value)) {
        lines.push_back(value);
    }
    return lines;
}

azn_status_t start_external_services(const std::vector<std::string>& lines,
                                     azn_attrlist_h_t init_data, azn_attrlist_h_t info) {
    for (const std::string& line : lines) {
        auto s = std::make_shared<ExternalService>();
        std::string_view rest = ks_trim_blanks(line);
        size_t blank = rest.find_first_of(" \t");
        std::string name(rest.substr(0, blank));
        // For "geo /opt/geo.so -v" the name is "geo" and rest is " /opt/geo.so -v", leading blank
        // included. A line with no blank is all name and leaves rest empty.
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank);
        if (!open_service_library(
                s.get(), "external service", name, rest,
                {{"azn_svc_initialize", reinterpret_cast<void**>(&s->initialize)},
                 {"azn_svc_decision_access_allowed_ext", reinterpret_cast<void**>(&s->decide)},
                 {"azn_svc_shutdown", reinterpret_cast<void**>(&s->shutdown)}})) {
            // The service that failed is not in the map yet, so this stops just those already
            // listed.
            stop_external_services();
            return failure(KSAZN_E_EXTERNAL_SVC);
        }
        azn_attrlist_h_t svc_info = AZN_C_INVALID_HANDLE;
        azn_status_t st = initialize_service_library(*s, s->initialize, init_data, &svc_info);
        if (st != 0) {
            close_service_library(*s, nullptr);  // a start that failed is not shut down
            azn_attrlist_delete(&svc_info);
            stop_external_services();
            return st;
        }
        if (info != AZN_C_INVALID_HANDLE && svc_info != AZN_C_INVALID_HANDLE) {
            uint32_t n = 0;
            // A service that reports no version gives a non-zero status here and simply adds
            // nothing to info.
            if (azn_attrlist_name_get_num(svc_info, azn_svc_version, &n) == 0) {
                for (uint32_t i = 0; i < n; ++i) {
                    azn_string_t v = nullptr;
                    if (azn_attrlist_get_entry_string_value(svc_info, azn_svc_version, i, &v) ==
                        0) {
                        azn_attrlist_add_entry(info, azn_svc_version, v);
                    }
                    azn_release_string(&v);
                }
            }
        }
        azn_attrlist_delete(&svc_info);
        std::lock_guard<std::mutex> g(g_lock);
        services()[s->name] = std::move(s);
    }
    return 0;
}

void stop_external_services() {
    std::map<std::string, std::shared_ptr<ExternalService>> all;
    {
        std::lock_guard<std::mutex> g(g_lock);
        // Emptying the map under the lock makes later look-ups find nothing, while the shutdown
        // calls below run without the lock.
        all.swap(services());
    }
    for (auto& [name, s] : all) {
        close_service_library(*s, s->shutdown);
    }
}

std::shared_ptr<const ExternalService> find_external_service(const std::string& name) {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = services().find(name);
    // The copied pointer keeps the ExternalService object alive after the lock is released, even
    // if the map drops its entry.
    return it != services().end() ? it->second : nullptr;
}

}  // namespace ksazn
