// Set-up of the console program's runs that register the authorization server: the policy
// server's registry and policy files, the local policy domain, the administrator's password
// file, the obfuscation key, and the programs laid out as installed (ksgtwcfg-cl with the
// supervisor beside it, bin/kswebgtw standing for the server as a service that reports ready).
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "platform/ksira/registry.h"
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

struct ConsoleRoad {
    std::string bin = root() + "/bin";
    std::string adminPwFile = root() + "/admin.pw";  // holds adm-pw of the administrator sec

    // ksgtwcfg, the supervisor and the ready service are the built programs.
    ConsoleRoad(const char* ksgtwcfg, const char* svcsup, const char* readyService) {
        std::string cmd =
            "mkdir -p '" + bin + "' && cp '" + ksgtwcfg + "' '" + svcsup + "' '" + bin + "/'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        std::string runtime = root() + "/runtime";
        EXPECT_EQ(std::system(("mkdir -p '" + runtime + "/etc' '" + root() + "/keytab'").c_str()),
                  0);
        writeFile(runtime + "/etc/ks.conf", "[ssl]\nssl-local-domain = Default\n");
        writeFile(root() + "/registry.conf",
                  "[user:sec]\npassword = " + ksreg::hash_password("adm-pw", 1000) +
                      "\ngroup = kq-admin\n[group:kq-admin]\n"
                      "dn = cn=kq-admin,o=example\n"
                      "[group:SecurityGroup]\n");
        writeFile(root() + "/policy.conf",
                  "[acl:default-management]\ngroup:kq-admin = Tmdbsv\n[acl:default-root]\n"
                  "any-other = T\n[object:/]\nacl = default-root\n[object:/Management]\n"
                  "acl = default-management\n");
        writeFile(adminPwFile, "adm-pw\n");
        chmod(adminPwFile.c_str(), 0600);
        writeFile(bin + "/kswebgtw", std::string("#!/bin/sh\nexec '") + readyService + "' ready\n");
        chmod((bin + "/kswebgtw").c_str(), 0700);
        setenv("KS_KSIRA_REGISTRY_FILE", (root() + "/registry.conf").c_str(), 1);
        setenv("KS_KSAUTHZN_POLICY_FILE", (root() + "/policy.conf").c_str(), 1);
        setenv("KS_KSADMINAPI_SERVER_DIR", (root() + "/servers").c_str(), 1);
        // The obfuscation key that the server's stash is sealed under.
        writeFile(root() + "/obf.key", std::string(64, 'c') + "\n");
        chmod((root() + "/obf.key").c_str(), 0600);
        setenv("KS_KSZ_OBFUSCATION_KEY_FILE", (root() + "/obf.key").c_str(), 1);
        setenv(ks_settings_env_name("registry", std::string(GTW_RUNTIME_REGISTRY_KEY) + "\\Path")
                   .c_str(),
               runtime.c_str(), 1);
    }
    ~ConsoleRoad() {
        for (const char* name :
             {"KS_KSIRA_REGISTRY_FILE", "KS_KSAUTHZN_POLICY_FILE", "KS_KSADMINAPI_SERVER_DIR"}) {
            unsetenv(name);
        }
    }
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
