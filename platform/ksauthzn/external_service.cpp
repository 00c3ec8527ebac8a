#include "platform/ksauthzn/external_service.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/ksauthzn/azn_internal.h"
#include "platform/ksutil/settings.h"
#include "platform/ksutil/stanza_line.h"

namespace ksazn {

namespace {

std::mutex g_lock;  // the list itself; never held while a service runs
std::map<std::string, std::shared_ptr<ExternalService>>& services() {
    static auto* m = new std::map<std::string, std::shared_ptr<ExternalService>>;
    return *m;
}

void stop_one(ExternalService& s) {
    if (s.shutdown != nullptr) {
        s.shutdown(0, nullptr);
    }
    if (s.library != nullptr) {
        dlclose(s.library);
        s.library = nullptr;
    }
}

}  // namespace

std::vector<std::string> external_service_lines(const std::string& cfg_file) {
    std::vector<std::string> lines;
    if (!cfg_file.empty()) {
        std::ifstream in(cfg_file);
        std::string line;
        bool ours = false;
        while (std::getline(in, line)) {
            ks_stanza_line l = ks_parse_stanza_line(line);
            if (l.kind == ks_stanza_line_kind::stanza) {
                ours = l.name == "ksauthzn";
            } else if (ours && l.kind == ks_stanza_line_kind::entry &&
                       strcasecmp(std::string(l.name).c_str(), "external-service") == 0) {
                lines.emplace_back(l.value);
            }
        }
    }
    std::string value;
    if (lines.empty() && ks_settings_get("ksauthzn", "external-service", &value)) {
        lines.push_back(value);
    }
    return lines;
}

azn_status_t start_external_services(const std::vector<std::string>& lines,
                                     azn_attrlist_h_t init_data, azn_attrlist_h_t info) {
    for (const std::string& line : lines) {
        auto s = std::make_shared<ExternalService>();
        std::istringstream words(line);
        std::string w;
        words >> s->name >> s->path;
        s->args.push_back(s->name);
        while (words >> w) {
            s->args.push_back(w);
        }
        // Only an absolute path: a library is never looked for along a search path.
        if (s->name.empty() || s->path.empty() || s->path[0] != '/') {
            std::fprintf(stderr, "ksauthzn: external-service '%s' needs a name and an absolute "
                         "path\n", line.c_str());
            stop_external_services();
            return failure(KSAZN_E_EXTERNAL_SVC);
        }
        // Kept mapped after dlclose: a service registers tables of its own with the process's
        // serviceability and trace layers, which would otherwise point into unmapped memory
        // once the runtime stops and starts again.
        s->library = dlopen(s->path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (s->library != nullptr) {
            s->initialize = reinterpret_cast<decltype(s->initialize)>(
                dlsym(s->library, "azn_svc_initialize"));
            s->decide = reinterpret_cast<decltype(s->decide)>(
                dlsym(s->library, "azn_svc_decision_access_allowed_ext"));
            s->shutdown =
                reinterpret_cast<decltype(s->shutdown)>(dlsym(s->library, "azn_svc_shutdown"));
        }
        if (s->library == nullptr || s->initialize == nullptr || s->decide == nullptr ||
            s->shutdown == nullptr) {
            std::fprintf(stderr, "ksauthzn: external service %s (%s) cannot be loaded: %s\n",
                         s->name.c_str(), s->path.c_str(),
                         s->library == nullptr ? dlerror() : "an entry point is missing");
            if (s->library != nullptr) {
                dlclose(s->library);
            }
            stop_external_services();
            return failure(KSAZN_E_EXTERNAL_SVC);
        }
        std::vector<char*> argv;
        for (std::string& a : s->args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        azn_attrlist_h_t svc_info = AZN_C_INVALID_HANDLE;
        azn_status_t st = s->initialize(static_cast<int>(s->args.size()), argv.data(), init_data,
                                        &svc_info);
        if (st != 0) {
            s->shutdown = nullptr;  // a start that failed is not shut down
            dlclose(s->library);
            s->library = nullptr;
            azn_attrlist_delete(&svc_info);
            stop_external_services();
            return st;
        }
        if (info != AZN_C_INVALID_HANDLE && svc_info != AZN_C_INVALID_HANDLE) {
            uint32_t n = 0;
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
        all.swap(services());
    }
    for (auto& [name, s] : all) {
        stop_one(*s);
    }
}

std::shared_ptr<const ExternalService> find_external_service(const std::string& name) {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = services().find(name);
    return it != services().end() ? it->second : nullptr;
}

}  // namespace ksazn
