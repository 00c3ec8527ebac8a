// The configuration run of a new reverse-proxy instance: the instance's files and directories
// from the installed templates, its server key database with a self-signed certificate, its
// configuration values, its policy registration, its service and its start; then the status
// "config" or "partial" in its file. Nothing made is taken back when a
// later step fails: "partial" marks such an instance until it is removed.
#pragma once

#include <cstdint>
#include <string>

#include "platform/mfc/backend.h"
#include "platform/svcmgr/svcmgr.h"
#include "reverseproxy/config/cfg_common.h"
#include "reverseproxy/config/cfg_io.h"

namespace vrwebcfg {

// What a configuration or removal run works with besides its values.
struct RunEnv {
    WebConfigIO& io;
    mfc::Backend& ui;
    svcmgr::ServiceManager& services;
    // The properties file that names the runtime's common log directory (used only when the
    // runtime file has [ksrte] kelvani_common_dir).
    std::string commonProps;
    // The longest a service start or stop is waited for, in seconds.
    unsigned serviceWaitS = 120;
};

// The configuration log's frame of a run: the separator line, the local time and the run's
// message (with the instance name) at its start, the separator again at its end.
void beginRunLog(WebConfigIO& io, uint32_t message, const std::string& instance);
void endRunLog(WebConfigIO& io);

// Configures the instance: files, values, registration, service, start; then its status.
// True when every step succeeded.
bool configInstance(RunEnv& env, const CfgValues& values);
// The instance's files and directories, ending with its key database.
bool createConfigInstance(RunEnv& env, const CfgValues& values);
// Copies a list template with the first "<instance>" of each line replaced by the instance
// name; a file that cannot be opened is shown in an error box and routed.
bool replaceInfoInstance(RunEnv& env, const std::string& templ, const std::string& output,
                         const std::string& instance);
// The server key database at `path` (kept when it exists): a self-signed certificate for the
// host name labelled "Vexgard-Test-Only" with a 2048-bit RSA key, under the password that the
// setting [vrwebcfg] key-db-password gives (clear or obfuscated), else one drawn for this
// database; the password is kept only in the stash beside it, sealed.
bool createKeyDatabase(RunEnv& env, const CfgValues& values, const std::string& path);

}  // namespace vrwebcfg
