#include "platform/ksauthzn/service_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <fstream>

#include "platform/ksutil/stanza_line.h"

namespace ksazn {

std::vector<std::pair<std::string, std::string>> cfg_stanza_entries(const std::string& cfg_file,
                                                                    std::string_view stanza) {
    std::vector<std::pair<std::string, std::string>> entries;
    if (cfg_file.empty()) {
        return entries;
    }
    std::ifstream in(cfg_file);
    std::string line;
    bool ours = false;
    while (std::getline(in, line)) {
        ks_stanza_line l = ks_parse_stanza_line(line);
        if (l.kind == ks_stanza_line_kind::stanza) {
            ours = l.name == stanza;
        } else if (ours && l.kind == ks_stanza_line_kind::entry) {
            entries.emplace_back(l.name, l.value);
        }
    }
    return entries;
}

bool open_service_library(ServiceLibrary* s, const char* kind, const std::string& name,
                          std::string_view path_and_args,
                          std::initializer_list<std::pair<const char*, void**>> entries) {
    s->name = name;
    s->args = {name};
    std::vector<std::string_view> words = ks_split_blanks(path_and_args);
    s->path = words.empty() ? std::string() : std::string(words[0]);
    for (size_t i = 1; i < words.size(); ++i) {
        s->args.emplace_back(words[i]);
    }
    if (s->name.empty() || s->path.empty() || s->path[0] != '/') {
        std::fprintf(stderr, "ksauthzn: %s '%s' needs a name and an absolute path\n", kind,
                     (name + " " + std::string(ks_trim_blanks(path_and_args))).c_str());
        return false;
    }
    // Kept mapped after dlclose: a service registers tables of its own with the process's
    // serviceability and trace layers, which would otherwise point into unmapped memory once
    // the runtime stops and starts again.
    s->library = dlopen(s->path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    const char* missing = nullptr;
    for (const auto& [symbol, slot] : entries) {
        *slot = s->library != nullptr ? dlsym(s->library, symbol) : nullptr;
        if (*slot == nullptr && missing == nullptr) {
            missing = symbol;
        }
    }
    if (s->library == nullptr || missing != nullptr) {
        std::fprintf(stderr, "ksauthzn: %s %s (%s) cannot be loaded: %s%s\n", kind,
                     s->name.c_str(), s->path.c_str(),
                     s->library == nullptr ? dlerror() : "the entry point is missing: ",
                     s->library == nullptr ? "" : missing);
        if (s->library != nullptr) {
            dlclose(s->library);
            s->library = nullptr;
        }
        return false;
    }
    return true;
}

azn_status_t initialize_service_library(ServiceLibrary& s, ServiceInitialize initialize,
                                        azn_attrlist_h_t init_data, azn_attrlist_h_t* info) {
    std::vector<char*> argv;
    for (std::string& a : s.args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    return initialize(static_cast<int>(s.args.size()), argv.data(), init_data, info);
}

void close_service_library(ServiceLibrary& s, azn_status_t (*shutdown)(int, char**)) {
    if (shutdown != nullptr) {
        shutdown(0, nullptr);
    }
    if (s.library != nullptr) {
        dlclose(s.library);
        s.library = nullptr;
    }
}

}  // namespace ksazn
