// GTWBAPostAuthznModule: the Authorization header the web application receives. The browser's
// header can be stripped ("strip-hdr": always, or when it is not the one this module
// authenticated), and a header of the module's own added for permitted requests ("add-hdr"):
// the user's global sign-on credential for the resource, cached in the session per
// authentication level, or a configured password with the session's or a configured user.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/buffers/converter.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/http/auth_hdr.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/core/vyq/vyq.h"
#include "webplugin/proxy/module/modules/ba/ba_module.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/web/proxy_decision.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_transaction.h"

namespace {

constexpr int kNotMine = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr uint32_t kParamRequired = 0x35F020DEu;  // QLBIC0222E
constexpr uint32_t kValueDefaulted = 0x35F020DFu;  // QLBIC0223W
constexpr uint32_t kSessionIdNotSet = 0x35F021BDu;  // QLBIC0445W
constexpr const char kAuthorization[] = "Authorization";

enum { kStripHdr, kAddHdr, kSupplyPassword, kSupplyUsername, kResourceName, kUseUTF8, kEntries };

const char* kStripWords[] = {"ignore", "always", "unauth", nullptr};
const char* kAddWords[] = {"none", "vyq", "supply", nullptr};

void wipe(GTWString& text) {
    if (text.getLen() > 0)
        explicit_bzero(text.getData(), static_cast<size_t>(text.getLen()));
    text.clear();
}

void wipeAndFree(char* text) {
    if (text != nullptr) {
        explicit_bzero(text, std::strlen(text));
        std::free(text);
    }
}

// UTF-8 to the process's code page (nl_langinfo(CODESET)).
bool toLocal(const GTWStringRef& utf8, GTWString* out) {
    GTWUTF8ToCPConverter converter;
    out->clear();
    return converter.convert(*out, utf8.getData(), utf8.getLen()) == 0;
}

}  // namespace

GTWBAPostAuthznModule::~GTWBAPostAuthznModule() {
    if (m_initialized)
        shutdown();
    wipe(m_supplyPassword);
    wipe(m_preparedHeader);
}

int GTWBAPostAuthznModule::initialize() {
    if (m_initialized)
        return static_cast<int>(GTW_S_ALREADY_INIT);
    m_baModule = dynamic_cast<GTWBAModule*>(getModule());
    if (m_baModule == nullptr || configMgr() == nullptr)
        return static_cast<int>(GTW_S_NOT_AVAILABLE);
    m_initialized = true;
    if (int st = GTWVYQData::initializeAllocator(); st != 0)
        return st;
    return readConfig();
}

int GTWBAPostAuthznModule::readConfig() {
    GTWConfigMgr* config = configMgr();
    const std::string module = gtw_std_string(name());
    const std::string vhost = gtw_std_string(virtualHostName());
    const std::string file = gtw_std_string(config->getFileName());

    auto* schema = new (std::nothrow) GTWConfigEntriesSchema("GTWBAPostAuthznModule");
    if (schema == nullptr)
        return static_cast<int>(GTW_S_NO_MEMORY);
    const char* keys[kEntries] = {"strip-hdr",       "add-hdr",           "supply-password",
                                  "supply-username", "vyq-resource-name", "use-utf8"};
    const char* defaults[kEntries] = {nullptr, nullptr, nullptr, nullptr, vhost.c_str(), nullptr};
    uint32_t st = 0;
    for (int i = 0; i < kEntries && st == 0; ++i)
        st = schema->addEntry(module.c_str(), keys[i], true, defaults[i]);
    if (st == 0)
        st = schema->setQualifier(vhost.c_str());
    int id = -1;
    if (st == 0)
        st = config->registerSchema(schema, &id, false);
    if (st != 0) {
        delete schema;
        return static_cast<int>(st);
    }
    GTWConfigEnum strip(kStripWords);
    GTWConfigEnum add(kAddWords);
    GTWConfigString password;
    GTWConfigString user;
    GTWConfigString resource;
    GTWConfigBoolean useUTF8;
    GTWConfigData* values[kEntries] = {&strip, &add, &password, &user, &resource, &useUTF8};
    for (int i = 0; i < kEntries; ++i) {
        st = schema->loadData(values[i], i);
        if (st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
            return static_cast<int>(st);
    }
    if (strip.dataIsSet())
        m_stripMode = strip.getIndex();
    if (add.dataIsSet())
        m_addMode = add.getIndex();
    m_useUTF8 = useUTF8.dataIsSet() ? useUTF8.getValue() : true;
    if (!useUTF8.dataIsSet())
        GTW_MSG_LOG(GTW_SVC_CONFIG_MGR, GTW_SEV_WARNING, kValueDefaulted, vhost.c_str(),
                    module.c_str(), "use-utf8", module.c_str(), file.c_str(), "true");

    if (m_addMode == kAddSupply) {
        const GTWStringRef passwordText(password.getValue());
        const GTWStringRef userText(user.getValue());
        bool converted = true;
        if (m_useUTF8) {
            converted = m_supplyPassword.assign(passwordText) && m_supplyUser.assign(userText);
        } else {
            converted = toLocal(passwordText, &m_supplyPassword) && toLocal(userText, &m_supplyUser);
        }
        // The configuration value's copy goes too.
        GTWString& loaded = const_cast<GTWString&>(password.getValue());
        wipe(loaded);
        if (!converted)
            return static_cast<int>(GTW_S_NO_MEMORY);
        if (m_supplyPassword.getLen() == 0) {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kParamRequired, vhost.c_str(),
                        module.c_str(), module.c_str(), file.c_str(), "supply-password");
            return static_cast<int>(GTW_S_BAD_CONFIG_VALUE);
        }
        if (m_supplyUser.getLen() > 0) {
            GTWHTTPAuthHdr hdr;
            if (int rc = hdr.set(GTWHTTPAuthHdr::GTW_AUTH_BASIC, GTWStringRef(m_supplyUser),
                                  GTWStringRef(m_supplyPassword));
                rc != 0)
                return rc;
            GTWStringRef value;
            hdr.getAuthHdr(&value);
            if (!m_preparedHeader.assign(value))
                return static_cast<int>(GTW_S_NO_MEMORY);
        }
    }
    if (m_addMode == kAddVYQ) {
        if (!m_resourceName.assign(resource.getValue()))
            return static_cast<int>(GTW_S_NO_MEMORY);
        gtw_vyq_init();
    }
    return 0;
}

int GTWBAPostAuthznModule::shutdown() {
    if (!m_initialized)
        return 0;
    m_initialized = false;
    if (m_addMode == kAddVYQ)
        gtw_vyq_term();
    return 0;
}

int GTWBAPostAuthznModule::buildBasic(const GTWStringRef& user, const GTWStringRef& password,
                                      GTWString* out) const {
    GTWHTTPAuthHdr hdr;
    int st = 0;
    if (m_useUTF8) {
        st = hdr.set(GTWHTTPAuthHdr::GTW_AUTH_BASIC, user, password);
    } else {
        GTWString localUser;
        GTWString localPassword;
        if (!toLocal(user, &localUser) || !toLocal(password, &localPassword)) {
            wipe(localPassword);
            return static_cast<int>(GTW_S_NO_MEMORY);
        }
        st = hdr.set(GTWHTTPAuthHdr::GTW_AUTH_BASIC, GTWStringRef(localUser),
                     GTWStringRef(localPassword));
        wipe(localPassword);
    }
    if (st != 0)
        return st;
    GTWStringRef value;
    hdr.getAuthHdr(&value);
    return out->assign(value) ? 0 : static_cast<int>(GTW_S_NO_MEMORY);
}

// The session is kept under the Basic header: stored before (the marker), or logged in by this
// very header now, which the session interface stores it under when the transaction ends
// (before the web server's sub-requests of this request come).
bool GTWBAPostAuthznModule::storedUnderHeader(GTWProxyRequest& request, GTWSession* session) {
    if (session->getSessionData(m_baModule->markerKey()) != nullptr)
        return true;
    const auto* data =
        static_cast<const GTWBAData*>(session->getSessionData(m_baModule->baDataKey()));
    GTWStringRef header;
    return data != nullptr &&
           request.getUTF8Header(GTWStringRef(kAuthorization), &header) == 0 &&
           data->matches(header);
}

void GTWBAPostAuthznModule::stripAlways(GTWProxyTransaction* transaction, GTWSession* session) {
    GTWProxyRequest& request = transaction->request();
    if (!request.isSubRequest() && session != nullptr && storedUnderHeader(request, session)) {
        GTWStringRef id;
        if (session->getSessionID(id) == 0) {
            // The identifier is URI-safe base64: the same text in any code page.
            if (uint32_t st = request.setHeader(GTWStringRef(GTW_BA_SESSION_ID_HDR), id);
                st != 0) {
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kSessionIdNotSet,
                            gtw_std_string(virtualHostName()).c_str(),
                            gtw_std_string(name()).c_str(), gtw_status_text(st).c_str(), st);
            }
        }
    }
    request.removeHeader(GTWStringRef(kAuthorization));
}

void GTWBAPostAuthznModule::stripUnauth(GTWProxyTransaction* transaction, GTWSession* session) {
    GTWProxyRequest& request = transaction->request();
    const GTWBAData* data =
        session != nullptr
            ? static_cast<const GTWBAData*>(session->getSessionData(m_baModule->baDataKey()))
            : nullptr;
    if (data == nullptr)
        GTW_TRACE(trace(), 2, "strip unauth: No authenticated BA data in session");
    GTWStringRef value;
    for (uint32_t st = request.getUTF8Header(GTWStringRef(kAuthorization), &value); st == 0;
         st = request.getNextUTF8Header(&value)) {
        GTW_TRACE(trace(), 3, "strip unauth: examining an Authorization header value");
        GTWHTTPAuthHdr parsed;
        if (parsed.set(value) != 0)
            continue;
        if (data != nullptr && data->matches(value)) {
            GTW_TRACE(trace(), 3, "strip unauth: Authorization header value authenticated - OK");
            continue;
        }
        GTW_TRACE(trace(), 2,
                  "strip unauth: Authorization header value not authenticated - stripping");
        request.removeHeader(GTWStringRef(kAuthorization));
        break;
    }
}

int GTWBAPostAuthznModule::handlePostAuthzn(GTWProxyTransaction* transaction,
                                            GTWSessionRef* sessionRef,
                                            GTWProxyDecision* decision) {
    if (sessionRef == nullptr)
        return static_cast<int>(GTW_S_SYS_INVALID);
    GTWSession* session = sessionRef->getSession();
    if (m_stripMode == kStripAlways)
        stripAlways(transaction, session);
    else if (m_stripMode == kStripUnauth)
        stripUnauth(transaction, session);

    if (m_addMode == kAddNone)
        return 0;
    if (decision == nullptr || !decision->permitted())
        return kNotMine;
    return m_addMode == kAddVYQ ? addVYQAuthHdr(transaction, session)
                                : addSuppliedAuthHdr(transaction, session);
}

int GTWBAPostAuthznModule::addSuppliedAuthHdr(GTWProxyTransaction* transaction,
                                              GTWSession* session) {
    GTWProxyRequest& request = transaction->request();
    if (m_preparedHeader.getLen() > 0)
        return static_cast<int>(request.setHeader(GTWStringRef(kAuthorization), m_preparedHeader));
    if (session == nullptr || session->isUnauthCred())
        return kNotMine;
    GTWString value(transaction->allocator());
    if (int st = buildBasic(session->userName(), m_supplyPassword, &value); st != 0)
        return st;
    const int st = static_cast<int>(request.setHeader(GTWStringRef(kAuthorization), value));
    wipe(value);
    return st;
}

int GTWBAPostAuthznModule::addVYQAuthHdr(GTWProxyTransaction* transaction, GTWSession* session) {
    if (session == nullptr || session->isUnauthCred())
        return kNotMine;
    const int key = m_baModule->vyqDataKey();
    auto* data = static_cast<GTWVYQData*>(session->getSessionData(key));
    const std::string user = gtw_std_string(session->userName());
    const unsigned int level = session->getAuthnLevel();
    bool created = false;
    if (data != nullptr && data->isValid() && data->level() != level) {
        GTW_TRACE(trace(), 2,
                  "Invalidaing VYQ data for %s because of authentication level change from %u to "
                  "%u",
                  user.c_str(), data->level(), level);
        data->invalidate();
    }
    if (data == nullptr) {
        data = static_cast<GTWVYQData*>(m_baModule->vyqDataCreator()->create());
        if (data == nullptr)
            return static_cast<int>(GTW_S_NO_MEMORY);
        created = true;
    }
    if (!data->isValid()) {
        int result = 0;
        data->setLevel(level);
        const std::string resource = gtw_std_string(m_resourceName);
        GTW_TRACE(trace(), 2, "Looking for VYQ data for user %s and target %s", user.c_str(),
                  resource.c_str());
        char* userId = nullptr;
        char* password = nullptr;
        const int st =
            gtw_vyq_resource_cred_show(user.c_str(), resource.c_str(), &userId, &password);
        if (st == 0 && userId != nullptr && password != nullptr) {
            GTW_TRACE(trace(), 2, "Found VYQ data for user %s and target %s: '%s'", user.c_str(),
                      resource.c_str(), userId);
            GTWString value(transaction->allocator());
            result = buildBasic(GTWStringRef(userId), GTWStringRef(password), &value);
            if (result == 0 && !data->setHeader(value))
                result = static_cast<int>(GTW_S_NO_MEMORY);
            wipe(value);
        } else {
            GTW_TRACE(trace(), 2, "No VYQ data for user %s and target %s", user.c_str(),
                      resource.c_str());
            data->setNoData();
        }
        wipeAndFree(userId);
        wipeAndFree(password);
        if (result == 0) {
            data->setValid();
            result = session->setSessionData(key, data, true);
        }
        if (result != 0) {
            if (created)
                data->deleteMe();
            return result;
        }
    }
    if (data->hasData())
        return static_cast<int>(
            transaction->request().setHeader(GTWStringRef(kAuthorization), data->header()));
    return 0;
}

int GTWBAPostAuthznModule::authenticationResult(GTWProxyTransaction*, GTWSessionRef* sessionRef,
                                                int status) {
    GTWSession* session = sessionRef != nullptr ? sessionRef->getSession() : nullptr;
    if (session == nullptr || !session->reauthenticating() || (status != 0 && status != 0x35F0205D))
        return status;
    auto* data = static_cast<GTWVYQData*>(session->getSessionData(m_baModule->vyqDataKey()));
    if (data != nullptr) {
        GTW_TRACE(trace(), 2, "Invalidaing VYQ data for %s because of reauthentication",
                  gtw_std_string(session->userName()).c_str());
        data->invalidate();
    }
    return status;
}
