// The NTLM and Negotiate modules' handling of "Authorization" over outside input: the scheme,
// the base64 text, the NTLMSSP or negotiation-token split and the legs through the handshake
// store. The NTLM module runs over a scripted provider (scripted_provider.cpp), the Negotiate
// module over the "kerberosv5" mechanism with a key table made at start (no realm: tickets are
// refused, NTLM messages go to the NTLM mechanism).
// Input: byte 0 picks the module (bit 0: Negotiate) and the store mode (bit 1: session); the
// rest, split at '\n', is one leg per line: the line's first byte picks the connection (bit
// 0), the rest is the header value.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "platform/ksutil/settings.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/system/install_dirs.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/mgr/module_mgr.h"
#include "webplugin/proxy/module/session/session_test_util.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"

namespace {

void quiet(void*, const char*, int, uint32_t, uint32_t, uint32_t, const char*) {}

struct Loaded {
    explicit Loaded(const std::string& dir, const char* path, const char* vhostName,
                    const char* name) {
        lib = dlopen(path, RTLD_NOW);
        if (lib == nullptr)
            return;
        config.initialize((dir + "/gtw.conf").c_str());
        vhost.initialize(GTWStringRef(vhostName), false, config, 0);
        GTWModule* made = nullptr;
        reinterpret_cast<gtw_module_create_fn>(dlsym(lib, "gtw_module_create"))(&made);
        module.reset(made);
        GTWModuleTestFixture::wire(*module, host.moduleIF, &host.keys, &host.locks, &host.clock,
                                   nullptr);
        GTWModuleTestFixture::configure(*module, host.moduleIF, &config, vhostName, name, &vhost,
                                        nullptr);
        module->initialize();
        reinterpret_cast<gtw_auth_module_create_fn>(dlsym(lib, "gtw_auth_module_create"))(&auth);
        GTWModuleTestFixture::wire(*module, *auth, &host.keys, &host.locks, &host.clock, nullptr);
        GTWModuleTestFixture::configure(*module, *auth, &config, vhostName, name, &vhost,
                                        nullptr);
        auth->initialize();
        auth->finalize();
    }
    void* lib = nullptr;
    SessionHost host;
    GTWVirtualHostConfig vhost;
    GTWConfigMgr config;
    std::unique_ptr<GTWModule> module;
    GTWAuthModule* auth = nullptr;
};

struct World {
    std::string dir;
    std::unique_ptr<Loaded> modules[2][2];  // [Negotiate][session mode]

    World() {
        char tmpl[] = "/tmp/gtw_negotiate_fuzz_XXXXXX";
        dir = mkdtemp(tmpl);
        std::system(("mkdir -p '" + dir + "/bin' && ln -sf '" GTW_SCRIPTED_PROVIDER "' '" + dir +
                     "/bin/libkssecur32.so'")
                        .c_str());
        std::system(("printf 'addent -password -p HTTP/localhost@KS.TEST -k 1 -e "
                     "aes256-cts-hmac-sha1-96\\nfuzz-pw\\nwkt " +
                     dir + "/http.keytab\\n' | ktutil >/dev/null 2>&1")
                        .c_str());
        std::ofstream(dir + "/krb5.conf") << "[libdefaults]\n default_realm = KS.TEST\n";
        std::ofstream(dir + "/ntlm_users") << "TEST:alice:pw\n";
        std::ofstream(dir + "/registry.conf")
            << "[user:alice]\ndn = cn=alice,o=example\n"
               "uuid = 11111111-2222-4333-8444-55555555555f\n";
        std::ofstream(dir + "/gtw.conf")
            << "[ksweb-plugins]\nipv6-support = yes\ncompat-ipv4-support = yes\n"
            << "[neg]\nspnego-krb-service-name = HTTP/localhost@KS.TEST\n"
            << "spnego-krb-keytab-file = " << dir << "/http.keytab\n"
            << "[neg:session]\nuse-single-authentication-connection = false\n"
            << "[nt:session]\nuse-single-authentication-connection = false\n"
            << "[sessions]\nmax-entries = 10\ntimeout = 3600\ninactive-timeout = 600\n";
        setenv(ks_settings_env_name("registry", std::string(GTW_PLUGIN_REGISTRY_KEY) + "\\Path")
                   .c_str(),
               dir.c_str(), 1);
        setenv("KS_SETTINGS_FILE", (dir + "/none.conf").c_str(), 1);
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        setenv("NTLM_USER_FILE", (dir + "/ntlm_users").c_str(), 1);
        setenv("KRB5_CONFIG", (dir + "/krb5.conf").c_str(), 1);
        ks_settings_reload();
        gtwmsg_set_writer(quiet, nullptr);
        uint32_t st = 0;
        kqauthn_init((dir + "/gtw.conf").c_str(), &st);
        GTWTraceRegistry::initialize();
        GTWModuleMgr::initializeCommon();
        for (int session = 0; session < 2; ++session) {
            const char* vhost = session != 0 ? "session" : "www";
            modules[0][session] = std::make_unique<Loaded>(dir, GTW_NTLM_MODULE, vhost, "nt");
            modules[1][session] = std::make_unique<Loaded>(dir, GTW_SPNEGO_MODULE, vhost, "neg");
        }
        std::system(("rm -rf '" + dir + "'").c_str());
    }
};

}  // namespace

// The NTLM mechanism keeps an allocation of each acceptor credential it makes (once per module
// here), and the Kerberos libraries keep OpenSSL's start-up and the acceptor principal's copy:
// none is a leak of the code under test.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:gssntlmssp.so\nleak:libcrypto.so\nleak:krb5_copy_principal\n"
           "leak:krb5int_copy_data_contents\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World;
    if (size == 0)
        return 0;
    Loaded* m = world->modules[data[0] & 1][(data[0] >> 1) & 1].get();
    if (m == nullptr || m->auth == nullptr)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    GTWSessionRef ref;
    size_t start = 0;
    for (int leg = 0; leg < 8 && start <= rest.size(); ++leg) {
        size_t end = rest.find('\n', start);
        if (end == std::string::npos)
            end = rest.size();
        std::string line = rest.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        const std::string connection = (line[0] & 1) != 0 ? "c1" : "c2";
        std::string value;
        for (size_t i = 1; i < line.size(); ++i)
            if (line[i] != '\r' && line[i] != '\0')
                value.push_back(line[i]);
        gtw_web_test::Txn t(
            "GET /app HTTP/1.1\r\nHost: www.example.com\r\nAuthorization: " + value + "\r\n\r\n",
            [&](GTWWebReqQuestionMarshaller& q) {
                q.setConnectionID(GTWStringRef(connection.c_str()));
            });
        m->auth->authenticate(t.transaction.get(), &ref, 0);
    }
    if (GTWSession* s = ref.getSession(); s != nullptr) {
        // A session that ends with a record waiting releases it.
        s->handleEvent(GTWSession::sessionEnd, nullptr);
        ref.releaseSession();
        s->deleteMe();
    }
    return 0;
}
