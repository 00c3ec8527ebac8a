// Requests through the password and token-card login module libraries (loaded as the module
// manager loads them): Authorization values through the Basic module's authentication, session
// and post-authorization interfaces (strip and add modes), posted form bodies through the forms
// module's login URI, and posted passcodes through the token-card module's login and next-token
// URIs, with the login pages those answer with.
// Input: the first byte picks the module and its configuration (below); for Basic the rest are
// request header lines ("name: value", one a line), otherwise the rest is the posted body.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/login_modules/fuzz_transaction.h"
#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "platform/ksira/registry.h"
#include "platform/ksutil/settings.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/list/hashtable.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/system/install_dirs.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/framework/session_module.h"
#include "webplugin/proxy/module/mgr/module_mgr.h"
#include "webplugin/proxy/module/session/session_test_util.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_decision.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"

struct GTWProxyDecisionTestAccess {
    static GTWProxyDecision* make() {
        return new (static_cast<GTWAllocator*>(nullptr)) GTWProxyDecision(nullptr);
    }
    static void destroy(GTWProxyDecision* d) { delete d; }
};

namespace {

void quiet(void*, const char*, int, uint32_t, uint32_t, uint32_t, const char*) {}

template <class T>
T symbol(void* lib, const char* name) {
    return reinterpret_cast<T>(dlsym(lib, name));
}

// A module and whichever of its interfaces the library offers, for one virtual host.
struct Library {
    SessionHost host{1'000'000, nullptr, 8};
    GTWVirtualHostConfig vhost;
    GTWConfigMgr config;
    std::unique_ptr<GTWModule> module;
    GTWAuthModule* auth = nullptr;
    GTWSessionModule* session = nullptr;
    GTWPreAuthznModule* pre = nullptr;
    GTWPostAuthznModule* post = nullptr;
    // The login URIs the forms and token-card modules register.
    GTWHashTable<GTWString, GTWModuleURIData> uris;

    Library(void* lib, const std::string& file, const char* vhostName, const char* moduleName) {
        if (config.initialize(file.c_str()) != 0 ||
            vhost.initialize(GTWStringRef(vhostName), false, config, 0) != 0)
            std::abort();
        GTWModule* made = nullptr;
        if (symbol<gtw_module_create_fn>(lib, "gtw_module_create")(&made) != 0)
            std::abort();
        module.reset(made);
        if (auto f = symbol<gtw_auth_module_create_fn>(lib, "gtw_auth_module_create"))
            f(&auth);
        if (auto f = symbol<gtw_session_module_create_fn>(lib, "gtw_session_module_create"))
            f(&session);
        if (auto f = symbol<gtw_pre_authzn_module_create_fn>(lib, "gtw_pre_authzn_module_create"))
            f(&pre);
        if (auto f = symbol<gtw_post_authzn_module_create_fn>(lib, "gtw_post_authzn_module_create"))
            f(&post);
        GTWModuleTestFixture::wire(*module, host.moduleIF, &host.keys, &host.locks, &host.clock,
                                   nullptr);
        if (uris.initialize(10, true) != 0)
            std::abort();
        GTWModuleTestFixture::setURIRegistry(*module, &uris);
        GTWModuleTestFixture::configure(*module, host.moduleIF, &config, vhostName, moduleName,
                                        &vhost, nullptr);
        if (module->initialize() != 0)
            std::abort();
        for (GTWModuleIF* f : interfaces()) {
            GTWModuleTestFixture::wire(*module, *f, &host.keys, &host.locks, &host.clock, nullptr);
            GTWModuleTestFixture::configure(*module, *f, &config, vhostName, moduleName, &vhost,
                                            nullptr);
            if (int st = f->initialize(); st != 0) {
                std::fprintf(stderr, "%s %s: an interface's initialize gave %#x\n", vhostName,
                             moduleName, static_cast<unsigned>(st));
                std::abort();
            }
            f->finalize();
        }
    }
    std::vector<GTWModuleIF*> interfaces() const {
        std::vector<GTWModuleIF*> all;
        for (GTWModuleIF* f : {static_cast<GTWModuleIF*>(auth), static_cast<GTWModuleIF*>(session),
                               static_cast<GTWModuleIF*>(pre), static_cast<GTWModuleIF*>(post)})
            if (f != nullptr)
                all.push_back(f);
        return all;
    }
    // The kind objects go before the module that made them.
    ~Library() {
        delete post;
        delete pre;
        delete session;
        delete auth;
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
};

struct Site {
    const char* vhost;
    const char* module;
    const char* uri;  // the posted URI; null: a GET of /app/ with the input's header lines
    Library* library = nullptr;
};

// The first byte, modulo the table's size, picks the row.
Site g_sites[] = {
    {"bastrip", "ba", nullptr},          // strip-hdr always, add-hdr none
    {"basupply", "ba", nullptr},         // strip-hdr unauth, add-hdr supply (a fixed user)
    {"bavyq", "ba", nullptr},            // strip-hdr ignore, add-hdr vyq, use-utf8 off
    {"forms", "forms", "/qvmslogin.form"},
    {"formsraw", "forms", "/qvmslogin.form"},  // use-utf8 off
    {"token", "token", "/tokenlogin.form"},
    {"token", "token", "/nexttoken.form"},
};

struct Setup {
    std::string dir;
    std::vector<void*> libs;
    std::vector<std::unique_ptr<Library>> libraries;
    GTWProxyDecision* permit = nullptr;

    Setup() {
        gtwmsg_set_writer(&quiet, nullptr);
        char tmpl[] = "/tmp/gtw_login_requests_fuzz_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            std::abort();
        dir = tmpl;
        mkdir((dir + "/etc").c_str(), 0700);
        std::ofstream(dir + "/etc/kswebgtw.conf") << "[aznapi-configuration]\nazn-server-name = fuzz\n";
        setenv("KS_INSTALL_ROOT", dir.c_str(), 1);
        // The plug-in root with the built-in login pages.
        setenv(ks_settings_env_name("registry", std::string(GTW_PLUGIN_REGISTRY_KEY) + "\\Path")
                   .c_str(),
               dir.c_str(), 1);
        std::filesystem::create_directories(dir + "/nls/html");
        std::filesystem::copy(GTW_SOURCE_DIR "/data/html/C", dir + "/nls/html/C",
                              std::filesystem::copy_options::recursive);
        std::ofstream(dir + "/key") << std::string(64, 'c') << "\n";
        setenv("KS_KSIRA_RESCRED_KEY_FILE", (dir + "/key").c_str(), 1);
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        setenv("KS_KOBR_IS_REGISTRY", "yes", 1);
        ks_settings_reload();
        ksreg::reset_registry();
        std::string seed, password;
        if (!ksreg::encrypt_secret("12345678901234567890", &seed) ||
            !ksreg::encrypt_secret("app pw", &password))
            std::abort();
        std::ofstream(dir + "/registry.conf")
            << "[user:alice]\ndn = cn=alice,o=example\nuuid = 11111111-2222-4333-8444-555555555555\n"
               "password = " << ksreg::hash_password("secret", 1000) << "\n"
               "token-card = hotp sha1 6 0 " << seed << "\n"
               "[rescred:alice]\nr:bavyq = alice-app " << password << "\n";
        ksreg::reset_registry();
        std::ofstream(dir + "/gtw.conf")
            << "[ksweb-plugins]\nipv6-support = yes\ncompat-ipv4-support = yes\n"
               "[ba:bastrip]\nstrip-hdr = always\nuse-utf8 = yes\n"
               "[ba:basupply]\nstrip-hdr = unauth\nadd-hdr = supply\nsupply-password = pw\n"
               "supply-username = app\n"
               "[ba:bavyq]\nstrip-hdr = ignore\nadd-hdr = vyq\nuse-utf8 = no\n"
               "[forms:formsraw]\nuse-utf8 = no\n"
               "[token-card]\nstate-file = " << dir << "/token.state\nhotp-window = 2\n"
               "hotp-resync-window = 20\n"
               "[sessions]\nmax-entries = 10\ntimeout = 3600\ninactive-timeout = 600\n";
        uint32_t st = 0;
        if (kqauthn_init((dir + "/gtw.conf").c_str(), &st) != 0)
            std::abort();
        GTWSharedMemAllocator::initializeMemMgr(6, 0x35F02F81u, 100);
        GTWSharedMemIterator::initializeMemMgr(6, 0x35F02F82u, 100);
        GTWWebTransAnswerMarshaller::initializeMemMgr(6, 0x35F02F90u, 10);
        GTWTraceRegistry::initialize();
        if (GTWModuleMgr::initializeCommon() != 0)
            std::abort();
        for (Site& site : g_sites) {
            const char* path = std::string(site.module) == "ba"      ? GTW_BA_MODULE
                               : std::string(site.module) == "forms" ? GTW_FORMS_MODULE
                                                                     : GTW_TOKEN_MODULE;
            void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
            if (lib == nullptr)
                std::abort();
            libs.push_back(lib);
            for (auto& made : libraries)
                if (std::string(made->vhost.name().getData()) == site.vhost)
                    site.library = made.get();
            if (site.library == nullptr) {
                libraries.push_back(
                    std::make_unique<Library>(lib, dir + "/gtw.conf", site.vhost, site.module));
                site.library = libraries.back().get();
            }
        }
        permit = GTWProxyDecisionTestAccess::make();
        permit->bypassDecision(true);
    }
    ~Setup() { std::filesystem::remove_all(dir); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    if (size < 1 || size > 8192)
        return 0;
    const Site& site = g_sites[data[0] % (sizeof g_sites / sizeof g_sites[0])];
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string raw;
    if (site.uri == nullptr) {
        raw = "GET /app/ HTTP/1.1\r\nHost: www.example\r\n" + rest + "\r\n\r\n";
    } else {
        raw = std::string("POST ") + site.uri +
              " HTTP/1.1\r\nHost: www.example\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
              std::to_string(rest.size()) + "\r\n\r\n" + rest;
    }
    Library& m = *site.library;

    FuzzTransaction made;
    if (!made.build(raw, site.uri != nullptr ? site.uri : "/app/"))
        return 0;
    GTWProxyTransaction& transaction = made.transaction();

    if (m.session != nullptr) {
        GTWSessionRef found;
        m.session->getSession(&transaction, &found);
        found.releaseSession();
    }
    GTWSessionRef ref;
    if (m.auth != nullptr && m.auth->authenticate(&transaction, &ref, 1) == 0x35F02002 &&
        ref.getSession() == nullptr)
        m.auth->generateAuthRequest(&transaction, &ref, 1);
    if (m.pre != nullptr)
        m.pre->handlePreAuthzn(&transaction, &ref, setup.permit);
    if (m.post != nullptr)
        m.post->handlePostAuthzn(&transaction, &ref, setup.permit);
    // The cache never keeps these sessions: every input starts from an empty one.
    if (GTWSession* s = ref.getSession()) {
        ref.releaseSession();
        delete s;
    }
    return 0;
}
