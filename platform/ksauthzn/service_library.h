// The libraries the runtime loads into the process: external authorization services and
// administration services. Each is named in the configuration by a name, the absolute path of
// its library and its arguments, opened with dlopen by that path only (never along a search
// path) and started with its azn_svc_initialize.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"

namespace ksazn {

struct ServiceLibrary {
    std::string name;
    std::string path;
    std::vector<std::string> args;  // args[0] is the name
    void* library = nullptr;
};

using ServiceInitialize = azn_status_t (*)(int, char**, azn_attrlist_h_t, azn_attrlist_h_t*);

// The entries ("key = value") of one stanza of a configuration file, in file order; none when
// the file cannot be read.
std::vector<std::pair<std::string, std::string>> cfg_stanza_entries(const std::string& cfg_file,
                                                                    std::string_view stanza);

// Fills the name, the path and the arguments from "path [arguments]" and opens the library,
// resolving each named entry point into its slot. False, reported on standard error with
// `kind` ("external service", "administration service"), when the path is not absolute, the
// library cannot be opened or an entry point is missing; the library is closed again then.
bool open_service_library(ServiceLibrary* s, const char* kind, const std::string& name,
                          std::string_view path_and_args,
                          std::initializer_list<std::pair<const char*, void**>> entries);
// azn_svc_initialize with the library's arguments as argc and argv.
azn_status_t initialize_service_library(ServiceLibrary& s, ServiceInitialize initialize,
                                        azn_attrlist_h_t init_data, azn_attrlist_h_t* info);
// Calls shutdown (when given) with no arguments and closes the library.
void close_service_library(ServiceLibrary& s, azn_status_t (*shutdown)(int, char**));

}  // namespace ksazn
