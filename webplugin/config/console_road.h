// Set-up of the console program's runs that register the authorization server: the test's
// install root laid out by ksgtwcfg_layout.sh as its README lays one out (the programs with the
// supervisor beside them, the runtime's ks.conf, the registry with its administrator and the
// password file, the policy, the obfuscation key, the IIS stand-in's metabase), with
// bin/kswebgtw standing for the server as a service that reports ready.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/ksutil/settings.h"
#include "webplugin/config/testing_io.h"
#include "webplugin/core/system/install_dirs.h"

namespace gtwcfg_test {

// Makes a runtime root of its own whose ks.conf names the login's local policy domain and
// sets it before the install root's directories are first looked up (a process looks them up
// once), so that an engine run in the test process logs in. Returns the runtime's directory.
inline std::string useOwnRuntimeRoot() {
    char tmpl[] = "/tmp/gtwcfg_runtime.XXXXXX";
    std::string runtime = mkdtemp(tmpl);
    mkdir((runtime + "/etc").c_str(), 0700);
    writeFile(runtime + "/etc/ks.conf", "[ssl]\nssl-local-domain = Default\n");
    setenv(ks_settings_env_name("registry", std::string(GTW_RUNTIME_REGISTRY_KEY) + "\\Path")
               .c_str(),
           runtime.c_str(), 1);
    ks_settings_reload();
    root();
    return runtime;
}

struct ProgramRun {
    int exitCode;
    std::string out;
};

// The tree and the build tree, as ctest hands them to every test.
inline std::string sourceDir() {
    const char* dir = std::getenv("KS_SOURCE_DIR");
    return dir != nullptr ? dir : "";
}
inline std::string buildDir() {
    const char* dir = std::getenv("KS_BINARY_DIR");
    return dir != nullptr ? dir : "";
}

struct ConsoleRoad {
    std::string bin = root() + "/bin";
    std::string adminId = "sec_master";
    std::string adminPwFile = etc() + "admin.pw";
    std::string password;  // the administrator's, drawn by the layout

    // readyService: the program that stands for kswebgtw (run with "ready"). Lays out the root
    // after resetRoot, which empties etc/.
    explicit ConsoleRoad(const char* readyService) {
        std::string layout = "'" + sourceDir() + "/webplugin/config/ksgtwcfg_layout.sh' '" +
                             root() + "' '" + buildDir() + "'";
        EXPECT_EQ(std::system(layout.c_str()), 0) << layout;
        password = readFile(adminPwFile);
        password.resize(std::min(password.find('\n'), password.size()));
        EXPECT_FALSE(password.empty());
        // The copy of kswebgtw goes: the stand-in takes its place.
        std::remove((bin + "/kswebgtw").c_str());
        writeFile(bin + "/kswebgtw", std::string("#!/bin/sh\nexec '") + readyService + "' ready\n");
        chmod((bin + "/kswebgtw").c_str(), 0700);
        // The test process reads no settings file: what the root's names is set here, and the
        // runtime is the root, as in the layout.
        setenv("KS_KSIRA_REGISTRY_FILE", (etc() + "ks-registry.conf").c_str(), 1);
        setenv("KS_KSAUTHZN_POLICY_FILE", (etc() + "ks-policy.conf").c_str(), 1);
        setenv("KS_KSADMINAPI_SERVER_DIR", (root() + "/servers").c_str(), 1);
        setenv("KS_KSZ_OBFUSCATION_KEY_FILE", (etc() + "obfuscation.key").c_str(), 1);
        setenv(ks_settings_env_name("registry", std::string(GTW_RUNTIME_REGISTRY_KEY) + "\\Path")
                   .c_str(),
               root().c_str(), 1);
    }
    ~ConsoleRoad() {
        for (const char* name : {"KS_KSIRA_REGISTRY_FILE", "KS_KSAUTHZN_POLICY_FILE",
                                 "KS_KSADMINAPI_SERVER_DIR", "KS_KSZ_OBFUSCATION_KEY_FILE"}) {
            unsetenv(name);
        }
    }
    // The options that name the administrator and the password file.
    std::string credentials() const {
        return " -admin_id " + adminId + " -admin_pwd '" + adminPwFile + "'";
    }
    // The answers of an interactive first configuration: the site, the host name and the port
    // as proposed, the administrator and the password.
    std::string configAnswers() const { return "1\n\n" + adminId + "\n" + password + "\n\n"; }
    // bin/ksgtwcfg-cl with the arguments (a shell text) and the input.
    ProgramRun run(const std::string& args, const std::string& input) const {
        std::string in = root() + "/program.in";
        std::string out = root() + "/program.out";
        writeFile(in, input);
        std::string c = bin + "/ksgtwcfg-cl " + args + " <'" + in + "' >'" + out + "' 2>&1";
        int rc = std::system(c.c_str());
        return ProgramRun{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, readFile(out)};
    }
};

}  // namespace gtwcfg_test
