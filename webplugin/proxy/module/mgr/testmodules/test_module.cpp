// A module library for the module manager's tests, built three ways: with every factory
// (GTW_TEST_ALL_KINDS), with the authentication factory alone (GTW_TEST_AUTH_ONLY), or with
// none. The full module reads its stanza (named after the module): "deps-<kind>" sets a kind
// interface's dependency bits, "register-uri" a URI it registers with kind 3, "perm-info" a
// permission-information attribute it registers, "audit-events" whether its interfaces
// listen to the host's audit events, "fail-<kind>" a status that kind's initialize returns. The session interface keeps sessions in its cache under
// one fixed key. What the interfaces hear is collected in a text the tests read through
// gtw_test_module_log.
#include <mutex>
#include <new>
#include <string>

#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/framework/session_module.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/module/framework/module_export.h"


namespace {

// The text is shared by all modules made from this library: "a", "b" and "all" are one loaded
// copy, so their entries stand in one sequence and show the order of the calls. The lock covers
// each access to it.
std::mutex g_logLock;
std::string g_log;

void record(const std::string& line) {
    std::lock_guard<std::mutex> g(g_logLock);
    g_log += line + ";";
}

template <class S>
std::string str(const S& s) {
    return std::string(s.getData() != nullptr ? s.getData() : "", static_cast<size_t>(s.getLen()));
}

// The index is the kind number that the interface classes pass to TestKind. It forms the stanza
// keys, so kind 1 reads "deps-session" and "fail-session".
[[maybe_unused]] const char* const kKindNames[6] = {"auth",        "session",  "pre-authzn",
                                                    "post-authzn", "response", "transaction"};

class TestModule : public GTWModule {
  public:
    int initialize() override {
        auto* schema = new GTWConfigStanzaSchemaT<GTWString>("TestModule");
        // The stanza is named after the module and not the library, which is how two modules from
        // this one library get different settings.
        schema->setStanza(GTWStringRef(name()));
        int id = -1;
        if (uint32_t st = configMgr()->registerSchema(schema, &id, false); st != 0) {
            // The schema is deleted here only because its registration failed; once registered, it
            // is left to the configuration manager.
            delete schema;
            return static_cast<int>(st);
        }
        // The table has to be set up before loadEntries fills it.
        if (uint32_t st = m_settings.initialize(11, true); st != 0)
            return static_cast<int>(st);
        if (uint32_t st = schema->loadEntries(m_settings); st != 0)
            return static_cast<int>(st);
        std::string info = setting("perm-info");
        if (!info.empty()) {
            if (int rc = registerPermInfo(GTWPermInfo(GTWCaseStringRef(info.c_str()), 0)); rc != 0)
                return rc;
        }
        std::string uri = setting("register-uri");
        if (!uri.empty())
            return registerURI(GTWString(uri.c_str()), 3, 0);
        return 0;
    }
    // Returns an empty string for a key that is not set, so a missing key and an empty value have
    // the same effect: the feature stays off.
    std::string setting(const std::string& key) const {
        const GTWString* v = m_settings.findValue(GTWString(key.c_str()));
        return v != nullptr ? str(*v) : std::string();
    }

  private:
    GTWHashTable<GTWString, GTWString> m_settings;
};

// The dependency bits and audit setting of one kind interface, from its module's stanza.
template <class Base>
class TestKind : public Base {
  public:
    explicit TestKind(int kind) : m_kind(kind) {}
    int getDependencies() const override {
        auto* m = dynamic_cast<TestModule*>(this->getModule());
        // In the library with the authentication factory alone, the module is a plain GTWModule
        // and the cast gives null. The interface then runs without settings and reports no
        // dependencies.
        if (m == nullptr)
            return 0;
        std::string v = m->setting(std::string("deps-") + kKindNames[m_kind]);
        return v.empty() ? 0 : std::stoi(v);
    }
    int shutdown() override {
        // Deregisters only what was registered, so a shutdown after an initialize that failed or
        // did not ask for audit events leaves the host's listeners alone.
        if (m_listening)
            this->deregisterFromAuditEvents();
        return 0;
    }

  protected:
    // The common part of every kind's initialize. The configured failure is looked at first, so an
    // interface told to fail returns before it registers as a listener.
    int initializeKind() {
        auto* m = dynamic_cast<TestModule*>(this->getModule());
        if (m != nullptr) {
            std::string fail = m->setting(std::string("fail-") + kKindNames[m_kind]);
            // Base 0 lets the setting be written with a 0x prefix: "0x35F02001" becomes 904929281,
            // which still fits an int.
            if (!fail.empty())
                return static_cast<int>(std::stoul(fail, nullptr, 0));
        }
        if (m != nullptr && m->setting("audit-events") == "yes") {
            if (int rc = this->registerForAuditEvents(); rc != 0)
                return rc;
            // Set only after the registration succeeded, because shutdown relies on it.
            m_listening = true;
        }
        return 0;
    }
    int handleAuditEvent(int event, const char* data) override {
        // One entry has the form host:module:event:data, for example "www1:a:0:(null)" for a
        // success without a user name. Null data is spelled out because it cannot be appended to a
        // string.
        record(str(this->virtualHostName()) + ":" + str(this->name()) + ":" +
               std::to_string(event) + ":" + (data != nullptr ? data : "(null)"));
        return 0;
    }

    int m_kind;
    bool m_listening = false;
};

class TestAuth : public TestKind<GTWAuthModule> {
  public:
    TestAuth() : TestKind(0) {}
    int initialize() override { return initializeKind(); }
    int authenticate(GTWProxyTransaction*, GTWSessionRef*, int) override { return 0; }
    int generateAuthRequest(GTWProxyTransaction*, GTWSessionRef*, int) override { return 0; }
};

class TestSession : public TestKind<GTWSessionModule> {
  public:
    TestSession() : TestKind(1) {}
    int initialize() override {
        // The shared part comes first, so a configured "fail-session" status is returned before a
        // cache is set up.
        if (int rc = initializeKind(); rc != 0)
            return rc;
        return initializeCache(51, 50);
    }
    int getSession(GTWProxyTransaction*, GTWSessionRef* ref) override {
        // Since all sessions go under one key, a lookup needs nothing from the transaction, which
        // may be null. This key lives only for the call.
        GTWStringSessionKey key;
        key.set(GTWStringRef("the-key"), false);
        return m_cache.get(&key, ref);
    }
    int logoutSession(GTWProxyTransaction*, GTWSessionRef*) override {
        GTWStringSessionKey key;
        key.set(GTWStringRef("the-key"), false);
        return m_cache.remove(&key, nullptr);
    }
    int storeSession(GTWProxyTransaction*, GTWSessionRef* ref) override {
        // Allocated on the heap, unlike the lookup keys above, because the cache keeps it after
        // this method has returned.
        auto* key = new GTWStringSessionKey;
        key->set(GTWStringRef("the-key"), true);
        return m_cache.put(key, ref->getSession());
    }
};

// Defines a kind that does nothing but the shared work; op is its one handler. A comma in op must
// stand inside parentheses, as in a parameter list, or the preprocessor would take it for a
// further argument.
#define GTW_TEST_SIMPLE_KIND(Name, Base, kind, op)                   \
    class Name : public TestKind<Base> {                             \
      public:                                                        \
        Name() : TestKind(kind) {}                                   \
        int initialize() override { return initializeKind(); }      \
        op                                                           \
    };

// The number must be the kind's index in kKindNames, or the interface would read another kind's
// settings.
GTW_TEST_SIMPLE_KIND(TestPreAuthzn, GTWPreAuthznModule, 2,
                     int handlePreAuthzn(GTWProxyTransaction*, GTWSessionRef*,
                                         GTWProxyDecision*) override { return 0; })
GTW_TEST_SIMPLE_KIND(TestPostAuthzn, GTWPostAuthznModule, 3,
                     int handlePostAuthzn(GTWProxyTransaction*, GTWSessionRef*,
                                          GTWProxyDecision*) override { return 0; })
GTW_TEST_SIMPLE_KIND(TestResponse, GTWResponseModule, 4,
                     int handleResponse(GTWProxyTransaction*, GTWSessionRef*) override {
                         return 0;
                     })
GTW_TEST_SIMPLE_KIND(TestTransaction, GTWTransactionModule, 5,
                     int handleTransaction(GTWProxyTransaction*, GTWSessionRef*) override {
                         return 0;
                     })

}  // namespace

GTW_MODULE_EXPORT const char* gtw_test_module_log() {
    std::lock_guard<std::mutex> g(g_logLock);
    // The caller gets a pointer into this copy and not into the live text, which another thread
    // could change once the lock is released. The pointer holds until the next call.
    static std::string copy;
    copy = g_log;
    return copy.c_str();
}

GTW_MODULE_EXPORT void gtw_test_module_log_clear() {
    std::lock_guard<std::mutex> g(g_logLock);
    g_log.clear();
}

#if defined(GTW_TEST_ALL_KINDS)
// Exported only by the full build. Without this function the manager makes a plain GTWModule,
// which reads no stanza.
GTW_MODULE_EXPORT int gtw_module_create(GTWModule** m) {
    return gtw_make_module<TestModule>(m);
}
GTW_MODULE_EXPORT int gtw_session_module_create(GTWSessionModule** m) {
    return gtw_make_module<TestSession>(m);
}
GTW_MODULE_EXPORT int gtw_pre_authzn_module_create(GTWPreAuthznModule** m) {
    return gtw_make_module<TestPreAuthzn>(m);
}
GTW_MODULE_EXPORT int gtw_post_authzn_module_create(GTWPostAuthznModule** m) {
    return gtw_make_module<TestPostAuthzn>(m);
}
GTW_MODULE_EXPORT int gtw_response_module_create(GTWResponseModule** m) {
    return gtw_make_module<TestResponse>(m);
}
GTW_MODULE_EXPORT int gtw_transaction_module_create(GTWTransactionModule** m) {
    return gtw_make_module<TestTransaction>(m);
}
#endif
#if defined(GTW_TEST_ALL_KINDS) || defined(GTW_TEST_AUTH_ONLY)
// Present in two of the three builds. Next to gtw_module_create the interface finds a TestModule
// with settings; alone, it works with the plain module.
GTW_MODULE_EXPORT int gtw_auth_module_create(GTWAuthModule** m) {
    return gtw_make_module<TestAuth>(m);
}
#endif
