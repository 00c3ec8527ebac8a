// The scripted module library: one module type offering every kind, each operation answering
// from the table the test fills (see scripted_module.h).
#include "tests/modules/scripted_module.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "webplugin/core/http/http.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/framework/session_module.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"

#define GTW_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kNotMine = 0x35F02002;
constexpr char kCookie[] = "GTWTESTSESSION";
constexpr char kUserHeader[] = "X-Test-User";
// A session stored on a request with this header may not be ended, as a switched user's is.
constexpr char kSwitchedHeader[] = "X-Test-Switched-User";

struct Answer {
    int status;
    std::string action;
};

std::mutex g_lock;
std::map<std::string, std::deque<Answer>> g_table;
std::string g_calls;
// Whether a test holds the table: without one, every operation takes its fallback at once,
// with no lock and no call log (a benchmark's threads then share nothing here).
std::atomic<int> g_holders{0};

template <class S>
std::string str(const S& s) {
    return std::string(s.getData() != nullptr ? s.getData() : "", static_cast<size_t>(s.getLen()));
}

// The next answer of an entry, if the test gave one; the call is logged either way.
bool scripted(const std::string& key, Answer* out) {
    std::lock_guard<std::mutex> g(g_lock);
    g_calls += key + ";";
    auto it = g_table.find(key);
    if (it == g_table.end() || it->second.empty())
        return false;
    *out = it->second.front();
    if (it->second.size() > 1)
        it->second.pop_front();
    return true;
}

int logIn(GTWModuleIF* self, GTWProxyTransaction* txn, GTWSessionRef* ref,
          const std::string& user) {
    GTWStringRef name(user.c_str());
    azn_creds_h_t creds = 0;
    unsigned long api = 0;
    return self->buildCredential(txn, &name, ref, GTW_AUTHN_FM, true, false, &creds, &api);
}

void respond(GTWProxyTransaction* txn, int code) {
    txn->response().setCode(code);
    txn->setAnswerCode(gtw_send_rsp_to_client);
}

// Runs an answer's action and gives its status; fallback answers an operation without entry.
template <class Fallback>
int answer(GTWModuleIF* self, const char* op, GTWProxyTransaction* txn, GTWSessionRef* ref,
           Fallback fallback) {
    Answer a;
    if (g_holders.load(std::memory_order_acquire) == 0 ||
        !scripted(str(self->name()) + ":" + op, &a))
        return fallback();
    if (a.action.rfind("respond:", 0) == 0) {
        respond(txn, std::stoi(a.action.substr(8)));
    } else if (a.action.rfind("user:", 0) == 0) {
        if (int rc = logIn(self, txn, ref, a.action.substr(5)); rc != 0)
            return rc;
    } else if (a.action == "capture") {
        txn->response().captureResponse(GTWStringRef("scripted"));
    } else if (a.action.rfind("method:", 0) == 0) {
        // By its code: the request refers to the method's name, which must outlive the answer.
        txn->request().setMethod(GTWHTTP::getMethod(GTWStringRef(a.action.c_str() + 7)));
    }
    return a.status;
}

class ScriptedModule : public GTWModule {
  public:
    // A URI the module serves itself, without an access decision.
    int initialize() override { return registerURI(GTWString("/scripted/kind2"), 2, 0); }
    int shutdown() override { return 0; }
};

class ScriptedAuth : public GTWAuthModule {
  public:
    int initialize() override { return 0; }
    int shutdown() override { return 0; }
    int authenticate(GTWProxyTransaction* txn, GTWSessionRef* ref, int) override {
        return answer(this, "authenticate", txn, ref, [&] {
            GTWStringRef user;
            if (txn->request().getUTF8Header(GTWStringRef(kUserHeader), &user) != 0 ||
                user.getLen() == 0)
                return kNotMine;
            return logIn(this, txn, ref, str(user));
        });
    }
    int generateAuthRequest(GTWProxyTransaction* txn, GTWSessionRef* ref, int) override {
        return answer(this, "generateAuthRequest", txn, ref, [&] {
            respond(txn, 401);
            return 0;
        });
    }
    int generateHTTPAuthRequest(GTWProxyTransaction* txn, GTWSessionRef* ref, int) override {
        return answer(this, "generateHTTPAuthRequest", txn, ref, [&] {
            respond(txn, 401);
            return 0;
        });
    }
    int authenticationResult(GTWProxyTransaction* txn, GTWSessionRef* ref, int status) override {
        int r = answer(this, "authenticationResult", txn, ref, [&] { return status; });
        return r;
    }
};

class ScriptedSession : public GTWSessionModule {
  public:
    int initialize() override { return initializeCache(51, 50); }
    int shutdown() override { return 0; }
    int getSession(GTWProxyTransaction* txn, GTWSessionRef* ref) override {
        return answer(this, "getSession", txn, ref, [&] {
            GTWStringSessionKey key;
            if (!cookieKey(txn, &key))
                return kNotMine;
            return m_cache.get(&key, ref) == 0 ? 0 : kNotMine;
        });
    }
    int logoutSession(GTWProxyTransaction* txn, GTWSessionRef* ref) override {
        return answer(this, "logoutSession", txn, ref, [&] {
            GTWStringSessionKey key;
            if (!cookieKey(txn, &key))
                return kNotMine;
            return m_cache.remove(&key, nullptr);
        });
    }
    int storeSession(GTWProxyTransaction* txn, GTWSessionRef* ref) override {
        return answer(this, "storeSession", txn, ref, [&] {
            GTWSession* session = ref->getSession();
            if (session == nullptr)
                return kNotMine;
            if (session->stored()) {
                // A login on a cookie session stores it again: as the distributed-session
                // module does, a copy under the same identifier replaces the cached one (a
                // cache holds a session once; the reference holds it still).
                GTWSession* fresh = createSession();
                if (fresh == nullptr)
                    return static_cast<int>(GTW_S_NO_MEMORY);
                if (int rc = session->clone(fresh, true, true); rc != 0) {
                    fresh->deleteMe();
                    return rc;
                }
                ref->setSession(fresh);
            }
            GTWStringRef switched;
            if (txn->request().getUTF8Header(GTWStringRef(kSwitchedHeader), &switched) == 0 &&
                switched.getLen() > 0)
                ref->getSession()->setCanBeTerminated(false);
            GTWStringRef id;
            if (ref->getSession()->getSessionID(id) != 0)
                return kNotMine;
            const std::string value = str(id);
            if (int rc = cacheUnder(GTWStringRef(value.c_str()), ref->getSession()); rc != 0)
                return rc;
            GTWStringRef path("/");
            txn->response().setCookie(GTWStringRef(kCookie), GTWStringRef(value.c_str()),
                                      &path, nullptr, nullptr, nullptr, 0, 0);
            return 0;
        });
    }
    int authenticationResult(GTWProxyTransaction* txn, GTWSessionRef* ref, int status) override {
        return answer(this, "authenticationResult", txn, ref, [&] { return status; });
    }

  private:
    static bool cookieKey(GTWProxyTransaction* txn, GTWStringSessionKey* key) {
        GTWNCPStringRef value;
        if (txn->request().getCookie(GTWStringRef(kCookie), &value, nullptr, nullptr, nullptr) !=
                0 ||
            value.getLen() == 0) {
            // A captured response names its session itself.
            GTWStringRef id;
            if (txn->response().getSessionID(&id) != 0 || id.getLen() == 0)
                return false;
            value.set(id.getData(), id.getLen());
        }
        key->set(GTWStringRef(value.getData(), value.getLen()), true);
        return true;
    }
};

class ScriptedPreAuthzn : public GTWPreAuthznModule {
  public:
    int initialize() override { return 0; }
    int shutdown() override { return 0; }
    int handlePreAuthzn(GTWProxyTransaction* txn, GTWSessionRef* ref, GTWProxyDecision*) override {
        return answer(this, "handlePreAuthzn", txn, ref, [] { return kNotMine; });
    }
    int authenticationResult(GTWProxyTransaction* txn, GTWSessionRef* ref, int status) override {
        return answer(this, "authenticationResult", txn, ref, [&] { return status; });
    }
};

class ScriptedPostAuthzn : public GTWPostAuthznModule {
  public:
    int initialize() override { return 0; }
    int shutdown() override { return 0; }
    int handlePostAuthzn(GTWProxyTransaction* txn, GTWSessionRef* ref,
                         GTWProxyDecision*) override {
        return answer(this, "handlePostAuthzn", txn, ref, [] { return kNotMine; });
    }
    int authenticationResult(GTWProxyTransaction* txn, GTWSessionRef* ref, int status) override {
        return answer(this, "authenticationResult", txn, ref, [&] { return status; });
    }
    int logout(GTWProxyTransaction* txn, GTWSessionRef* ref) override {
        return answer(this, "logout", txn, ref, [] { return 0; });
    }
};

class ScriptedResponse : public GTWResponseModule {
  public:
    int initialize() override { return 0; }
    int shutdown() override { return 0; }
    int handleResponse(GTWProxyTransaction* txn, GTWSessionRef* ref) override {
        return answer(this, "handleResponse", txn, ref, [] { return kNotMine; });
    }
};

class ScriptedTransaction : public GTWTransactionModule {
  public:
    int initialize() override { return 0; }
    int shutdown() override { return 0; }
    int handleTransaction(GTWProxyTransaction* txn, GTWSessionRef* ref) override {
        return answer(this, "handleTransaction", txn, ref, [] { return 0; });
    }
    int authenticationResult(GTWProxyTransaction* txn, GTWSessionRef* ref, int status) override {
        return answer(this, "authenticationResult", txn, ref, [&] { return status; });
    }
};

template <class T, class Base>
int make(Base** out) {
    *out = new (std::nothrow) T;
    return *out != nullptr ? 0 : static_cast<int>(GTW_S_NO_MEMORY);
}

}  // namespace

GTW_MODULE_EXPORT void gtw_script_answer(const char* key, int status, const char* action) {
    std::lock_guard<std::mutex> g(g_lock);
    g_table[key].push_back(Answer{status, action != nullptr ? action : ""});
}

GTW_MODULE_EXPORT void gtw_script_reset() {
    std::lock_guard<std::mutex> g(g_lock);
    g_table.clear();
    g_calls.clear();
}

GTW_MODULE_EXPORT void gtw_script_hold(int on) {
    g_holders.fetch_add(on != 0 ? 1 : -1, std::memory_order_acq_rel);
}

GTW_MODULE_EXPORT const char* gtw_script_calls() {
    std::lock_guard<std::mutex> g(g_lock);
    static std::string copy;
    copy = g_calls;
    return copy.c_str();
}

GTW_MODULE_EXPORT int gtw_module_create(GTWModule** m) {
    return make<ScriptedModule>(m);
}
GTW_MODULE_EXPORT int gtw_auth_module_create(GTWAuthModule** m) {
    return make<ScriptedAuth>(m);
}
GTW_MODULE_EXPORT int gtw_session_module_create(GTWSessionModule** m) {
    return make<ScriptedSession>(m);
}
GTW_MODULE_EXPORT int gtw_pre_authzn_module_create(GTWPreAuthznModule** m) {
    return make<ScriptedPreAuthzn>(m);
}
GTW_MODULE_EXPORT int gtw_post_authzn_module_create(GTWPostAuthznModule** m) {
    return make<ScriptedPostAuthzn>(m);
}
GTW_MODULE_EXPORT int gtw_response_module_create(GTWResponseModule** m) {
    return make<ScriptedResponse>(m);
}
GTW_MODULE_EXPORT int gtw_transaction_module_create(GTWTransactionModule** m) {
    return make<ScriptedTransaction>(m);
}
