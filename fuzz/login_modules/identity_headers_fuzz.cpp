// Identity-header values of a request through the identity-header module library (loaded as the
// module manager loads it): the "kq-creds" split and the PAC decoder, user and registry names,
// the charset decoding of values (use-utf8 off) and the session cache look-up by value and
// header, then the post-authorization interface over the session that came of it.
// Input: the first byte's bit 0 picks use-utf8, bit 1 marks the transaction proxied, bit 2 the
// session secondary; the rest are request header lines ("name: value", one a line).
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/login_modules/fuzz_transaction.h"
#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "platform/ksira/registry.h"
#include "platform/ksutil/settings.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/msg/msg_log.h"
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

// Runs request headers through the three interfaces of one loaded module library. The first input
// builds a static Setup: temporary configuration, process-wide services, the library and two
// Library objects that differ in use-utf8. Each input then becomes a transaction, which goes
// through a session look-up, authentication and post-authorization in that order, with the session
// reference carrying the result from one step to the next. Setup is shared by all inputs, so a
// session made for one of them is deleted before the next.
struct GTWProxyDecisionTestAccess {
    static GTWProxyDecision* make() {
        return new (static_cast<GTWAllocator*>(nullptr)) GTWProxyDecision(nullptr);
    }
    static void destroy(GTWProxyDecision* d) { delete d; }
};

namespace {

// Swallows the log messages that arbitrary headers provoke, so they don't flood the output.
void quiet(void*, const char*, int, uint32_t, uint32_t, uint32_t, const char*) {}

// Looks up an exported function and casts it to the caller's type. Nothing checks that type
// against the library, so T must match the real signature.
template <class T>
T symbol(void* lib, const char* name) {
    void* s = dlsym(lib, name);
    if (s == nullptr)
        std::abort();
    return reinterpret_cast<T>(s);
}

// The module and its three interfaces for one virtual host of the configuration file.
struct Library {
    // Members are destroyed in reverse order, so the module goes first, while the configuration,
    // virtual host and session host whose addresses it was given still exist.
    SessionHost host{1'000'000, nullptr, 8};
    GTWVirtualHostConfig vhost;
    GTWConfigMgr config;
    std::unique_ptr<GTWModule> module;
    GTWAuthModule* auth = nullptr;
    GTWSessionModule* session = nullptr;
    GTWPostAuthznModule* post = nullptr;

    Library(void* lib, const std::string& file, const char* vhostName) {
        // The configuration must be read first, because the virtual host is initialized from it.
        if (config.initialize(file.c_str()) != 0 ||
            vhost.initialize(GTWStringRef(vhostName), false, config, 0) != 0)
            std::abort();
        GTWModule* made = nullptr;
        if (symbol<gtw_module_create_fn>(lib, "gtw_module_create")(&made) != 0 ||
            symbol<gtw_auth_module_create_fn>(lib, "gtw_auth_module_create")(&auth) != 0 ||
            symbol<gtw_session_module_create_fn>(lib, "gtw_session_module_create")(&session) != 0 ||
            symbol<gtw_post_authzn_module_create_fn>(lib, "gtw_post_authzn_module_create")(&post) !=
                0)
            std::abort();
        module.reset(made);
        // The module is wired and configured before its own initialize, and is ready before any of
        // the three interfaces that are set up on top of it.
        GTWModuleTestFixture::wire(*module, host.moduleIF, &host.keys, &host.locks, &host.clock,
                                   nullptr);
        GTWModuleTestFixture::configure(*module, host.moduleIF, &config, vhostName, "kq", &vhost,
                                        nullptr);
        if (module->initialize() != 0)
            std::abort();
        for (GTWModuleIF* f : {static_cast<GTWModuleIF*>(auth), static_cast<GTWModuleIF*>(session),
                               static_cast<GTWModuleIF*>(post)}) {
            GTWModuleTestFixture::wire(*module, *f, &host.keys, &host.locks, &host.clock, nullptr);
            GTWModuleTestFixture::configure(*module, *f, &config, vhostName, "kq", &vhost, nullptr);
            if (f->initialize() != 0)
                std::abort();
            f->finalize();
        }
    }
    // The kind objects go before the module that made them.
    ~Library() {
        delete post;
        delete session;
        delete auth;
    }
    // The destructor deletes three raw pointers, so a copy would delete them twice.
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
};

// One-time process state. The constructor's order matters: files and environment variables come
// first, then the services that read them, then the library and its module objects.
struct Setup {
    std::string dir;
    void* lib = nullptr;
    std::unique_ptr<Library> utf8;
    std::unique_ptr<Library> decoded;
    GTWProxyDecision* permit = nullptr;

    Setup() {
        gtwmsg_set_writer(&quiet, nullptr);
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/gtw_identity_headers_fuzz_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            std::abort();
        dir = tmpl;
        // The authorization server's name comes from the install root's kswebgtw.conf.
        mkdir((dir + "/etc").c_str(), 0700);
        // Each stream is a temporary that closes at the end of its statement, so the file is
        // complete before anything reads it.
        std::ofstream(dir + "/etc/kswebgtw.conf") << "[aznapi-configuration]\nazn-server-name = fuzz\n";
        setenv("KS_INSTALL_ROOT", dir.c_str(), 1);
        std::ofstream(dir + "/pac.keys") << "[pac-keys]\nk1 = " << std::string(64, 'b') << "\n";
        std::ofstream(dir + "/registry.conf")
            << "[user:alice]\ndn = cn=alice,o=example\ngroup = g1\n[group:g1]\ndn = cn=g1\n";
        // Both virtual hosts share the [kq] stanza; only use-utf8 differs, and the name given to
        // Library selects the host.
        std::ofstream(dir + "/gtw.conf")
            << "[ksweb-plugins]\nipv6-support = yes\ncompat-ipv4-support = yes\n"
               "[kq]\naccept = all\ngenerate = all\n[kq:utf8]\nuse-utf8 = yes\n"
               "[kq:decoded]\nuse-utf8 = no\n"
               "[http-request]\ntable-file = " << dir << "/table\n"
               "[sessions]\nmax-entries = 10\ntimeout = 3600\ninactive-timeout = 600\n";
        std::ofstream(dir + "/table") << "address alice 127.0.0.1\n";
        setenv("KS_KSAUTHZN_PAC_KEY_FILE", (dir + "/pac.keys").c_str(), 1);
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        // Both calls follow the setenv lines, so that settings or a registry loaded earlier don't
        // hide the new paths.
        ks_settings_reload();
        ksreg::reset_registry();
        uint32_t st = 0;
        if (kqauthn_init((dir + "/gtw.conf").c_str(), &st) != 0)
            std::abort();
        // The shared memory writer, reader and answer marshaller are the classes FuzzTransaction
        // is built from, so their memory managers must exist before the first input.
        GTWSharedMemAllocator::initializeMemMgr(6, 0x35F02F81u, 100);
        GTWSharedMemIterator::initializeMemMgr(6, 0x35F02F82u, 100);
        GTWWebTransAnswerMarshaller::initializeMemMgr(6, 0x35F02F90u, 10);
        GTWTraceRegistry::initialize();
        if (GTWModuleMgr::initializeCommon() != 0)
            std::abort();
        // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of an input;
        // RTLD_LOCAL keeps the library's names out of the global scope, so they are fetched
        // through the handle.
        lib = dlopen(GTW_KQ_HEADERS_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr)
            std::abort();
        utf8 = std::make_unique<Library>(lib, dir + "/gtw.conf", "utf8");
        decoded = std::make_unique<Library>(lib, dir + "/gtw.conf", "decoded");
        // One decision serves every input; it is set to bypass once and then only handed to the
        // post-authorization step.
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
    // For example, 5 selects the use-utf8 host and a secondary session, with the transaction not
    // proxied.
    const uint8_t flags = data[0];
    // The input lands after the Host line, and the closing CRLF pair ends the header block even if
    // the input has no line end. An empty line inside the input ends the headers early.
    const std::string raw = "GET /app/ HTTP/1.1\r\nHost: www.example\r\n" +
                            std::string(reinterpret_cast<const char*>(data) + 1, size - 1) +
                            "\r\n\r\n";
    Library& m = (flags & 1) != 0 ? *setup.utf8 : *setup.decoded;

    // Declared before the session references, so the transaction outlives them.
    FuzzTransaction made;
    if (!made.build(raw, "/app/"))
        return 0;
    GTWProxyTransaction& transaction = made.transaction();
    transaction.setProxied((flags & 2) != 0);

    // Looks for a session before authentication has made one, and drops the reference at once so
    // that nothing found here is held during the steps below.
    GTWSessionRef found;
    m.session->getSession(&transaction, &found);
    found.releaseSession();
    GTWSessionRef ref;
    m.auth->authenticate(&transaction, &ref, 1);
    if (GTWSession* s = ref.getSession()) {
        // Set between the two steps, so post-authorization sees the flag.
        s->setSecondary((flags & 4) != 0);
        m.post->handlePostAuthzn(&transaction, &ref, setup.permit);
        // The cache never keeps these sessions: every input starts from an empty one.
        ref.releaseSession();
        // The reference lets go first; otherwise its destructor would be left with a deleted
        // session.
        delete s;
    } else {
        // Without a session, post-authorization still runs, with a reference that holds none.
        m.post->handlePostAuthzn(&transaction, &ref, setup.permit);
    }
    return 0;
}
