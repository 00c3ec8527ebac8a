// The module object and the three interfaces of the token cookie libraries; GTW_ZORB_VERSION
// (1 or 2) selects the library.
#include <cstring>
#include <new>
#include <string>

#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/http/http_hdr_name.h"
#include "webplugin/core/buffers/std_string.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/file/stash.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/framework/module_export.h"
#include "webplugin/proxy/module/modules/zorb/zorb_module.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_decision.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_transaction.h"

#ifndef GTW_ZORB_VERSION
#error "GTW_ZORB_VERSION must be 1 or 2"
#endif

GTW_MODULE_EXPORT const char* const ksgtw_product = "KSWebGTW";
GTW_MODULE_EXPORT const char* const ksgtw_version_full = "7.0.0.1 (130130a)";
GTW_MODULE_EXPORT const char* const ksgtw_version_product = "7.0";
GTW_MODULE_EXPORT const char* const ksgtw_version_release = "7.0.0";

namespace {

#if GTW_ZORB_VERSION == 1
constexpr char kDefaultCookie[] = "ZorbToken";
constexpr char kTypeName[] = "zorb";
#else
constexpr char kDefaultCookie[] = "ZorbToken2";
constexpr char kTypeName[] = "zorb2";
#endif
// The post-authorization interface's key name is the same in both libraries.
constexpr char kDataKeyType[] = "zorb";

constexpr int kNotMine = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr int kNoMemory = static_cast<int>(GTW_S_NO_MEMORY);
constexpr int kAlreadyInit = static_cast<int>(GTW_S_ALREADY_INIT);
constexpr int kAznFailure = 0x35F02013;        // buildCredential: the runtime refused
constexpr uint32_t kNoKeyFile = 0x35F02198u;   // QLBIC0408E
constexpr int kKeyFileStatus = 0x35F02199;     // QLBIC0409E
constexpr uint32_t kExpired = 0x35F0219Du;     // QLBIC0413E
constexpr uint32_t kRequired = 0x35F020DEu;    // QLBIC0222E
constexpr int kRequiredStatus = 0x35F020E0;    // QLBIC0224E

GTWStringRef ref(const GTWString& s) {
    return GTWStringRef(s.getData() != nullptr ? s.getData() : "", s.getLen(), true);
}

const char* text(const GTWString& s) {
    return s.getData() != nullptr ? s.getData() : "";
}

GTWZORBCookieModule* moduleOf(const GTWModuleIF& f) {
    return dynamic_cast<GTWZORBCookieModule*>(f.getModule());
}

// The schema of one interface's keys, registered; null with the status on failure.
GTWConfigEntriesSchema* registerKeys(GTWConfigMgr* config, const GTWString& module,
                                     const GTWString& vhost, const char* const* keys,
                                     const char* const* defaults, int count, bool validate,
                                     int* status) {
    auto* schema = new (std::nothrow) GTWConfigEntriesSchema("GTWZORBCookie");
    if (schema == nullptr) {
        *status = kNoMemory;
        return nullptr;
    }
    const std::string stanza = gtw_std_string(module);
    uint32_t st = 0;
    for (int i = 0; i < count && st == 0; ++i)
        st = schema->addEntry(stanza.c_str(), keys[i], true, defaults[i]);
    if (st == 0)
        st = schema->setQualifier(gtw_std_string(vhost).c_str());
    int id = -1;
    if (st == 0)
        st = config->registerSchema(schema, &id, validate);
    if (st != 0) {
        delete schema;
        *status = static_cast<int>(st);
        return nullptr;
    }
    *status = 0;
    return schema;
}

// Loads the three key-file settings (entries 0 to 2 of the schema).
int loadKeySettings(GTWConfigEntriesSchema* schema, GTWZORBKeySettings* out) {
    GTWString* targets[] = {&out->keyFile, &out->stashFile, &out->password};
    for (int i = 0; i < 3; ++i) {
        GTWConfigString value;
        uint32_t st = schema->loadData(&value, i);
        if (st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
            return static_cast<int>(st);
        if (value.dataIsSet() && !targets[i]->assign(value.getValue()))
            return kNoMemory;
    }
    return 0;
}

void wipe(GTWString& s) {
    if (s.getLen() > 0)
        explicit_bzero(s.getData(), static_cast<size_t>(s.getLen()));
    s.clear();
}

// The value of the named cookie as the browser sent it: from the Cookie header as received,
// not from the request's cookies, which by the time a session is stored hold the token made
// for the back end. 0x35F02002 when the browser sent none.
int receivedCookie(GTWProxyTransaction* transaction, const GTWString& name,
                   GTWNCPStringRef* value) {
    GTWNCPStringRef header;
    if (uint32_t st = transaction->request().getNCPHeader(gtw_hdr_cookie, &header); st != 0)
        return static_cast<int>(st);
    const char* p = header.getData();
    const char* end = p + header.getLen();
    const size_t length = static_cast<size_t>(name.getLen());
    while (p < end) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == ';'))
            ++p;
        const char* next = static_cast<const char*>(std::memchr(p, ';', static_cast<size_t>(end - p)));
        if (next == nullptr)
            next = end;
        const char* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(next - p)));
        if (eq != nullptr) {
            const char* nameEnd = eq;
            while (nameEnd > p && (nameEnd[-1] == ' ' || nameEnd[-1] == '\t'))
                --nameEnd;
            if (static_cast<size_t>(nameEnd - p) == length &&
                std::memcmp(p, name.getData(), length) == 0) {
                const char* v = eq + 1;
                const char* vEnd = next;
                while (v < vEnd && (*v == ' ' || *v == '\t'))
                    ++v;
                while (vEnd > v && (vEnd[-1] == ' ' || vEnd[-1] == '\t'))
                    --vEnd;
                value->set(v, static_cast<int32_t>(vEnd - v));
                return 0;
            }
        }
        p = next;
    }
    return kNotMine;
}

GTWZORBCookie::Names names(const GTWModuleIF& f, const GTWString& cookie) {
    return GTWZORBCookie::Names{kTypeName, &f.virtualHostName(), &f.name(), &cookie,
                                GTW_ZORB_VERSION};
}

}  // namespace

int gtw_zorb_read_keys(const GTWZORBKeySettings& settings, const GTWString& vhost,
                       const GTWString& module, zorb_keys_t** keys) {
    *keys = nullptr;
    char stashed[GTW_STASH_LEN + 1] = {};
    const char* password = text(settings.password);
    int rc = 0;
    if (settings.stashFile.getLen() > 0) {
        if (gtw_load_stash_file(text(settings.stashFile), stashed) != 0)
            rc = ZORB_E_PASSWORD;
        password = stashed;
    }
    if (rc == 0)
        rc = zorb_read_key_file(text(settings.keyFile), password, keys);
    explicit_bzero(stashed, sizeof stashed);
    if (rc == 0)
        return 0;
    const int status = gtw_map_zorb_status(rc);
    const char* why = gtwmsg_builtin_text(static_cast<uint32_t>(status));
    GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kNoKeyFile, text(vhost), text(module),
                text(settings.keyFile), why != nullptr ? why : "");
    return status;
}

// ---- GTWZORBCookieModule ----

int GTWZORBCookieModule::initialize() {
    GTWConfigMgr* config = configMgr();
    GTW_ASSERT(config != nullptr && "configuration manager");
    const char* keys[] = {"zorb-cookie-name"};
    const char* defaults[] = {kDefaultCookie};
    int st = 0;
    GTWConfigEntriesSchema* schema =
        registerKeys(config, name(), virtualHostName(), keys, defaults, 1, false, &st);
    if (schema == nullptr)
        return st;
    GTWConfigString value;
    const uint32_t loaded = schema->loadData(&value, 0);
    const bool ok = value.dataIsSet() && value.getValue().getLen() > 0
                        ? m_cookieName.assign(value.getValue())
                        : m_cookieName.assign(GTWStringRef(kDefaultCookie));
    if (!ok)
        return kNoMemory;
    return loaded == GTWCFG_S_NOT_AVAILABLE ? 0 : static_cast<int>(loaded);
}

// ---- GTWZORBCookieAuthModule ----

GTWZORBCookieAuthModule::~GTWZORBCookieAuthModule() {
    shutdown();
}

int GTWZORBCookieAuthModule::initialize() {
    if (m_initialized)
        return kAlreadyInit;
    GTWZORBCookieModule* module = moduleOf(*this);
    if (module == nullptr)
        return kNotMine;
    if (int st = GTWZORBCookie::initializeAllocator(); st != 0)
        return st;
    const char* keys[] = {"zorb-keyfile", "zorb-stash-file", "zorb-password"};
    const char* defaults[] = {nullptr, nullptr, nullptr};
    int st = 0;
    GTWConfigEntriesSchema* schema =
        registerKeys(configMgr(), name(), virtualHostName(), keys, defaults, 3, false, &st);
    if (schema == nullptr)
        return st;
    GTWZORBKeySettings settings;
    st = loadKeySettings(schema, &settings);
    if (st == 0 && gtw_zorb_read_keys(settings, virtualHostName(), name(), &m_keys) != 0)
        st = kKeyFileStatus;
    wipe(settings.password);
    if (st != 0)
        return st;
    if (!m_cookieName.assign(module->cookieName())) {
        std::free(m_keys);
        m_keys = nullptr;
        return kNoMemory;
    }
    m_initialized = true;
    return 0;
}

int GTWZORBCookieAuthModule::shutdown() {
    if (m_initialized) {
        m_initialized = false;
        zorb_delete_keys(m_keys);
        m_keys = nullptr;
    }
    return 0;
}

int GTWZORBCookieAuthModule::authenticate(GTWProxyTransaction* transaction,
                                          GTWSessionRef* sessionRef, int) {
    GTWProxyRequest& request = transaction->request();
    GTWNCPStringRef value;
    if (request.getCookie(ref(m_cookieName), &value, nullptr, nullptr, nullptr) != 0)
        return kNotMine;
    // A request whose token is refused may be authenticated again in the same transaction
    // (after the unauthenticated user's decision): its refusal is logged once.
    // By the transaction's serial: a later transaction may reuse the same address.
    thread_local uint64_t refusedIn = 0;
    thread_local const char* refusedValue = nullptr;
    const bool logged = refusedIn == transaction->serial() && refusedValue == value.getData();
    GTWZORBCookie token(m_keys, value, names(*this, m_cookieName));
    token.setQuiet(logged);
    const char* user = token.getUserName();
    const int64_t now = clock() != nullptr ? clock()->time() : GTWTime::now();
    if (user == nullptr || token.getExpiry() < now) {
        if (user != nullptr && !logged)
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kExpired, text(virtualHostName()),
                        text(name()));
        refusedIn = transaction->serial();
        refusedValue = value.getData();
        return kNotMine;
    }
    const GTWVirtualHostConfig* vhost = getModule()->virtualHostConfig();
    GTWStringRef userName(user);
    azn_creds_h_t credential = AZN_C_INVALID_HANDLE;
    unsigned long apiStatus = 0;
    int status = buildCredential(transaction, &userName, sessionRef, GTW_AUTHN_ZO,
                                 vhost != nullptr && vhost->ipv6Support(),
                                 vhost != nullptr && vhost->compatIpv4Support(), &credential,
                                 &apiStatus);
    if (status == kAznFailure)
        status = gtw_map_azn_status(static_cast<azn_status_t>(apiStatus));
    GTWStringRef address;
    request.getClientIP(address);
    audit(GTW_AUTHN_ZO, status, sessionRef->getSession(), user,
          status == 0 ? credential : AZN_C_INVALID_HANDLE, address);
    // A credential the runtime refused is not in the session; buildCredential deletes the
    // others it cannot place.
    if (status != 0 && apiStatus != 0 && credential != AZN_C_INVALID_HANDLE)
        azn_creds_delete(&credential);
    return status;
}

// ---- GTWZORBCookieSessionModule ----

int GTWZORBCookieSessionModule::initialize() {
    GTWZORBCookieModule* module = moduleOf(*this);
    if (module == nullptr)
        return kNotMine;
    if (int st = initializeCache(51, 50); st != 0)
        return st;
    return m_cookieName.assign(module->cookieName()) ? 0 : kNoMemory;
}

int GTWZORBCookieSessionModule::getSession(GTWProxyTransaction* transaction,
                                           GTWSessionRef* sessionRef) {
    GTWNCPStringRef value;
    if (uint32_t st = transaction->request().getCookie(ref(m_cookieName), &value, nullptr,
                                                       nullptr, nullptr);
        st != 0)
        return static_cast<int>(st);
    GTWStringSessionKey key;
    if (int st = key.set(value, false); st != 0)
        return st;
    return m_cache.get(&key, sessionRef);
}

int GTWZORBCookieSessionModule::logoutSession(GTWProxyTransaction* transaction,
                                              GTWSessionRef*) {
    GTWNCPStringRef value;
    if (uint32_t st = transaction->request().getCookie(ref(m_cookieName), &value, nullptr,
                                                       nullptr, nullptr);
        st != 0)
        return static_cast<int>(st);
    GTWStringSessionKey key;
    if (int st = key.set(value, false); st != 0)
        return st;
    return m_cache.remove(&key, nullptr);
}

int GTWZORBCookieSessionModule::storeSession(GTWProxyTransaction* transaction,
                                             GTWSessionRef* sessionRef) {
    // Only a token login is kept under the token: by now the request may carry the token that
    // the post-authorization interface made for the back end, which the browser never sees,
    // and a session of another login stored under it would never be found again.
    GTWSession* session = sessionRef->getSession();
    if (session == nullptr || session->getAuthType() != GTW_AUTHN_ZO)
        return kNotMine;
    GTWNCPStringRef value;
    if (int st = receivedCookie(transaction, m_cookieName, &value); st != 0)
        return st;
    return cacheUnder(value, session);
}

// ---- GTWZORBCookiePostAuthznModule ----

GTWZORBCookiePostAuthznModule::~GTWZORBCookiePostAuthznModule() {
    shutdown();
}

int GTWZORBCookiePostAuthznModule::initialize() {
    if (m_initialized)
        return kAlreadyInit;
    // Set now: a later failure leaves the interface unusable until shut down.
    m_initialized = true;
    GTWZORBCookieModule* module = moduleOf(*this);
    if (module == nullptr)
        return kNotMine;
    if (int st = GTWZORBCookie::initializeAllocator(); st != 0)
        return st;
    const char* keys[] = {"zorb-keyfile", "zorb-stash-file", "zorb-password", "zorb-lifetime",
                          "zorb-generate-unauth"};
    const char* defaults[] = {nullptr, nullptr, nullptr, nullptr, "false"};
    int st = 0;
    GTWConfigEntriesSchema* schema =
        registerKeys(configMgr(), name(), virtualHostName(), keys, defaults, 5, true, &st);
    if (schema == nullptr)
        return st;
    GTWZORBKeySettings settings;
    st = loadKeySettings(schema, &settings);
    GTWConfigInt lifetime;
    GTWConfigBoolean unauth;
    for (auto [target, index] : {std::pair<GTWConfigData*, int>{&lifetime, 3}, {&unauth, 4}}) {
        if (st != 0)
            break;
        if (uint32_t lst = schema->loadData(target, index); lst != 0 && lst != GTWCFG_S_NOT_AVAILABLE)
            st = static_cast<int>(lst);
    }
    if (st == 0)
        st = createSessionDataKey(GTWStringRef(kDataKeyType), name(), &m_dataKey, nullptr);
    if (st == 0 && !lifetime.dataIsSet()) {
        const std::string module = gtw_std_string(name());
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kRequired, text(virtualHostName()),
                    module.c_str(), module.c_str(),
                    gtw_std_string(configMgr()->getFileName()).c_str(), "zorb-lifetime");
        st = kRequiredStatus;
    }
    if (st == 0) {
        m_lifetime = lifetime.getValue();
        st = gtw_zorb_read_keys(settings, virtualHostName(), name(), &m_keys);
    }
    wipe(settings.password);
    if (st != 0)
        return st;
    m_generateUnauth = unauth.dataIsSet() && unauth.getValue();
    return m_cookieName.assign(module->cookieName()) ? 0 : kNoMemory;
}

int GTWZORBCookiePostAuthznModule::shutdown() {
    if (m_initialized) {
        m_initialized = false;
        zorb_delete_keys(m_keys);
        m_keys = nullptr;
    }
    return 0;
}

int GTWZORBCookiePostAuthznModule::addCookie(GTWProxyTransaction* transaction,
                                             const GTWString& token) {
    // The token is a bearer secret: the trace gives its length only.
    GTW_TRACE(trace(), 5, "Adding the ZORB cookie (%d bytes)\n", static_cast<int>(token.getLen()));
    return static_cast<int>(transaction->request().setCookie(
        ref(m_cookieName), GTWNCPStringRef(token.getData(), token.getLen(), true), nullptr,
        nullptr, -1));
}

int GTWZORBCookiePostAuthznModule::handlePostAuthzn(GTWProxyTransaction* transaction,
                                                    GTWSessionRef* sessionRef,
                                                    GTWProxyDecision* decision) {
    GTWSession* session = sessionRef != nullptr ? sessionRef->getSession() : nullptr;
    if (decision == nullptr || !decision->permitted() || session == nullptr || m_keys == nullptr)
        return kNotMine;
    const GTWZORBCookie::Names ours = names(*this, m_cookieName);
    if (session->isUnauthCred()) {
        if (!m_generateUnauth) {
            GTW_TRACE(trace(), 5, "Not generating a cookie for the unauthenticated user\n");
            return 0;
        }
        GTW_TRACE(trace(), 5, "Creating a new unauthenticated ZORB cookie\n");
        GTWZORBCookie token(m_keys, m_lifetime, session->getCredential(), ours);
        const GTWString* text = nullptr;
        if (int st = token.getToken(session->getTime(), &text); st != 0)
            return st;
        return addCookie(transaction, *text);
    }
    auto* data = dynamic_cast<GTWZORBCookie*>(session->getSessionData(m_dataKey));
    if (data == nullptr || session->getHasUpdatedCredential()) {
        GTW_TRACE(trace(), 5, "Creating a new ZORB cookie\n");
        data = new GTWZORBCookie(m_keys, m_lifetime, session->getCredential(), ours);
        if (data == nullptr)
            return kNoMemory;
        if (int st = session->setSessionData(m_dataKey, data, true); st != 0) {
            data->deleteMe();
            return st;
        }
    } else {
        data->rebind(m_keys, ours);
    }
    const GTWString* text = nullptr;
    if (int st = data->getToken(session->getTime(), &text); st != 0)
        return st;
    return addCookie(transaction, *text);
}

// ---- exports ----

GTW_MODULE_EXPORT int gtw_module_create(GTWModule** module) {
    return gtw_make_module<GTWZORBCookieModule>(module);
}
GTW_MODULE_EXPORT int gtw_auth_module_create(GTWAuthModule** module) {
    return gtw_make_module<GTWZORBCookieAuthModule>(module);
}
GTW_MODULE_EXPORT int gtw_session_module_create(GTWSessionModule** module) {
    return gtw_make_module<GTWZORBCookieSessionModule>(module);
}
GTW_MODULE_EXPORT int gtw_post_authzn_module_create(GTWPostAuthznModule** module) {
    return gtw_make_module<GTWZORBCookiePostAuthznModule>(module);
}
