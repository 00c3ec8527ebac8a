// The identity-header module library (ksgtw-kq-headers-module): a trusted front server (a
// multiplexing proxy agent) passes the user it has authenticated in one of the identity
// headers; the authentication interface turns the header into a credential and a session, the
// session interface finds that session again by the header's value and name, and the
// post-authorization interface tells the web application who the user is in the same headers.
// Identity headers count only for a user behind the agent (a secondary session, a proxied
// transaction): a client that sends them itself never becomes that user, and its own identity
// headers never reach the application.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "platform/ksauthzn/ksauthzn.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/buffers/converter.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/sundry/domain_names.h"
#include "webplugin/core/sundry/locale_chooser.h"
#include "webplugin/core/sundry/registry_type.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/framework/kq_auth_module.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/framework/session_module.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/module/session/session_cache.h"
#include "webplugin/proxy/module/session/session_data_kinds.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_decision.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_transaction.h"
#include "webplugin/proxy/module/framework/module_export.h"


GTW_MODULE_EXPORT const char* const ksgtw_product = "KSWebGTW";
GTW_MODULE_EXPORT const char* const ksgtw_version_full = "7.0.0.1 (130130a)";
GTW_MODULE_EXPORT const char* const ksgtw_version_product = "7.0";
GTW_MODULE_EXPORT const char* const ksgtw_version_release = "7.0.0";

namespace {

constexpr int kNotMine = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr int kNotSupported = static_cast<int>(GTW_S_NOT_SUPPORTED);
constexpr int kNoMemory = static_cast<int>(GTW_S_NO_MEMORY);
constexpr int kNotFound = 0x35F02180;
constexpr int kAznFailure = 0x35F02013;  // buildCredential: the runtime refused            // QLBIC0384E
constexpr uint32_t kBadKindLog = 0x35F02196u;    // QLBIC0406E
constexpr int kBadKind = 0x35F02197;             // QLBIC0407E
constexpr uint32_t kParamMissing = 0x35F020D3u;  // QLBIC0211E
constexpr uint32_t kGroupLeftOut = 0x35F0254Eu;  // QLBIC1358W
constexpr char kDataType[] = "kq-headers";
constexpr char kUnauthenticated[] = "Unauthenticated";

enum Kind : int {
    kAll = 0,
    kUser = 1,
    kUserL = 2,
    kCreds = 3,
    kGroups = 4,
    kAddress = 5,
    kAddress6 = 6,
    kServerName = 7,
    kKinds = 8
};

// The identity headers a request can carry, in the order they are honoured.
struct IdentityHeader {
    const char* name;
    Kind kind;
    GTWAuthnType type;
};
constexpr IdentityHeader kIdentityHeaders[] = {
    {"kq-creds", kCreds, GTW_AUTHN_KQC},
    {"kq-user", kUser, GTW_AUTHN_KQU},
    {"kq-user-l", kUserL, GTW_AUTHN_KQL},
    {"kq-remote-address", kAddress, GTW_AUTHN_KQA},
    {"kq-remote-address-ipv6", kAddress6, GTW_AUTHN_KQA},
};

// What the post-authorization interface can generate; the names "all" and "server-name" are
// no header names.
struct GeneratedItem {
    const char* name;
    Kind kind;
    bool header;
};
constexpr GeneratedItem kGenerated[] = {
    {"all", kAll, false},
    {"kq-user", kUser, true},
    {"kq-user-l", kUserL, true},
    {"kq-creds", kCreds, true},
    {"kq-groups", kGroups, true},
    {"kq-remote-address", kAddress, true},
    {"kq-remote-address-ipv6", kAddress6, true},
    {"server-name", kServerName, false},
};

bool sameWord(const GTWStringRef& value, const char* word) {
    const size_t n = std::strlen(word);
    return static_cast<size_t>(value.getLen()) == n &&
           strncasecmp(value.getData(), word, n) == 0;
}

GTWStringRef textRef(const std::string& text) {
    return GTWStringRef(text.c_str(), static_cast<int32_t>(text.size()), true);
}

// A credential attribute text; the runtime's status (21 when the attribute is absent).
azn_status_t credAttribute(azn_creds_h_t cred, const char* name, std::string* out) {
    azn_string_t value = nullptr;
    azn_status_t st = azn_creds_get_attr_value_string(cred, 0, name, &value);
    if (st == 0) {
        out->assign(value != nullptr ? value : "");
        azn_release_string(&value);
    }
    return st;
}

// A configuration schema of the module's stanza, qualified by the virtual host, registered.
template <class M>
int registerSchema(M& module, const char* schemaName,
                   const std::vector<std::pair<const char*, const char*>>& keys,
                   GTWConfigEntriesSchema** out) {
    GTWConfigMgr* config = module.configMgr();
    if (config == nullptr)
        return kNotMine;
    const std::string name = gtw_std_string(module.name());
    const std::string vhost = gtw_std_string(module.virtualHostName());
    auto* schema = new (std::nothrow) GTWConfigEntriesSchema(schemaName);
    if (schema == nullptr)
        return kNoMemory;
    uint32_t st = 0;
    for (const auto& [key, value] : keys)
        if (st == 0)
            st = schema->addEntry(name.c_str(), key, true, value);
    if (st == 0)
        st = schema->setQualifier(vhost.c_str());
    int id = -1;
    if (st == 0)
        st = config->registerSchema(schema, &id, false);
    if (st != 0) {
        delete schema;
        return static_cast<int>(st);
    }
    *out = schema;
    return 0;
}

class GTWKQHeadersModule : public GTWModule {
  public:
    int initialize() override {
        std::fill(std::begin(m_accepted), std::end(m_accepted), false);
        m_useUTF8 = false;
        int acceptStatus = 0;
        GTWConfigEntriesSchema* schema = nullptr;
        // Without the schema the module serves with nothing accepted.
        if (registerSchema(*this, "GTWKQHeadersModule", {{"accept", nullptr}, {"use-utf8", nullptr}},
                           &schema) == 0) {
            GTWConfigMVString accept;
            GTWConfigBoolean useUTF8;
            const uint32_t a = schema->loadData(&accept, 0);
            if (schema->loadData(&useUTF8, 1) == 0 && useUTF8.dataIsSet())
                m_useUTF8 = useUTF8.getValue();
            if (a == 0)
                acceptStatus = readAccept(accept);
        }
        createSessionDataKey(GTWStringRef(kDataType), name(), &m_dataKey, nullptr);
        return acceptStatus;
    }
    int shutdown() override { return 0; }
    bool isReloadable() override { return true; }

    bool accepts(Kind kind) const { return m_accepted[kind]; }
    bool useUTF8() const { return m_useUTF8; }
    int dataKey() const { return m_dataKey; }

  private:
    int readAccept(GTWConfigMVString& accept) {
        GTWStringRef value;
        while (accept.next(&value)) {
            bool known = false;
            if (sameWord(value, "all")) {
                for (const IdentityHeader& h : kIdentityHeaders)
                    m_accepted[h.kind] = true;
                known = true;
            }
            for (const IdentityHeader& h : kIdentityHeaders) {
                if (sameWord(value, h.name)) {
                    m_accepted[h.kind] = true;
                    known = true;
                }
            }
            if (!known) {
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kBadKindLog,
                            gtw_std_string(virtualHostName()).c_str(),
                            gtw_std_string(name()).c_str(), gtw_std_string(value).c_str());
                return kBadKind;
            }
        }
        return 0;
    }

    bool m_accepted[kKinds] = {};
    bool m_useUTF8 = false;
    int m_dataKey = -1;
};

// Reads the identity headers of one request: as UTF-8 text with use-utf8, else as received
// and decoded from the browser's character set (the first decoding that works fixes it for
// the request's later headers); the raw text when decoding fails.
class IdentityReader {
  public:
    IdentityReader(GTWProxyTransaction* transaction, GTWCharsetDecoder& decoder, bool utf8)
        : m_request(transaction->request()), m_decoder(decoder), m_utf8(utf8),
          m_allocator(transaction->allocator()) {
        if (!m_utf8) {
            m_request.getUTF8Header(GTWStringRef("Accept-Charset"), &m_acceptCharset);
            m_request.getNCPHeader(GTWStringRef("User-Agent"), &m_userAgent);
        }
    }

    // 0 with the value, GTW_S_NOT_AVAILABLE when the request lacks the header, or the
    // request's failure.
    uint32_t read(const char* name, std::string* out) {
        if (m_utf8) {
            GTWStringRef value;
            const uint32_t st = m_request.getUTF8Header(GTWStringRef(name), &value);
            if (st == 0)
                *out = gtw_std_string(value);
            return st;
        }
        GTWNCPStringRef raw;
        const uint32_t st = m_request.getNCPHeader(GTWStringRef(name), &raw);
        if (st != 0)
            return st;
        GTWString decoded(m_allocator);
        const uint32_t dst = m_decided ? m_decoder.decode(m_context, raw, decoded)
                                       : m_decoder.decode(m_acceptCharset, m_userAgent, raw,
                                                          decoded, m_context);
        if (dst == 0) {
            m_decided = true;
            *out = gtw_std_string(decoded);
        } else {
            out->assign(raw.getData() != nullptr ? raw.getData() : "",
                        static_cast<size_t>(raw.getLen()));
        }
        return 0;
    }

  private:
    GTWProxyRequest& m_request;
    GTWCharsetDecoder& m_decoder;
    bool m_utf8;
    GTWAllocator* m_allocator;
    GTWStringRef m_acceptCharset;
    GTWNCPStringRef m_userAgent;
    GTWCharsetDecoder::Context m_context;
    bool m_decided = false;
};

// A key text as the trace shows it: an encoded credential (a "kq-creds" value) by its length.
std::string shownKey(const std::string& text) {
    static const std::string kCreds = ":kq-creds";
    if (text.size() >= kCreds.size() &&
        text.compare(text.size() - kCreds.size(), kCreds.size(), kCreds) == 0)
        return "<" + std::to_string(text.size() - kCreds.size()) + " bytes>" + kCreds;
    return text;
}

std::string sessionDataText(GTWSession* session, int key) {
    auto* data = session != nullptr
                     ? dynamic_cast<GTWStringSessionData*>(session->getSessionData(key))
                     : nullptr;
    if (data == nullptr)
        return std::string();
    const GTWNCPStringRef& text = data->get();
    return std::string(text.getData() != nullptr ? text.getData() : "",
                       static_cast<size_t>(text.getLen()));
}

class GTWKQHeadersAuthModule : public GTWKQAuthModule {
  public:
    GTWKQHeadersAuthModule() : GTWKQAuthModule("http-request", true) {}

    int initialize() override {
        m_module = dynamic_cast<GTWKQHeadersModule*>(getModule());
        if (m_module == nullptr || configMgr() == nullptr)
            return kNotMine;
        return static_cast<int>(m_decoder.initialize(configMgr(), virtualHostName()));
    }
    int shutdown() override { return 0; }

    int authenticate(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                     int secondary) override {
        GTWSession* session = sessionRef->getSession();
        if (session != nullptr && session->reauthenticating())
            return kNotSupported;
        // Identity headers count only for a user behind a multiplexing proxy agent.
        if (secondary == 0)
            return kNotMine;
        const bool hadSession = session != nullptr;
        IdentityReader reader(transaction, m_decoder, m_module->useUTF8());
        const IdentityHeader* used = nullptr;
        std::string value;
        for (const IdentityHeader& h : kIdentityHeaders) {
            if (m_module->accepts(h.kind) && reader.read(h.name, &value) == 0) {
                used = &h;
                break;
            }
        }
        if (used == nullptr)
            return kNotMine;

        GTWProxyRequest& request = transaction->request();
        int status = 0;
        azn_creds_h_t credential = AZN_C_INVALID_HANDLE;
        if (used->kind == kAddress || used->kind == kAddress6) {
            GTWStringRef uri;
            if (uint32_t st = request.getURI(&uri); st != 0)
                return static_cast<int>(st);
            const std::string text = gtw_std_string(uri);
            const kqauthn_name_value_t pair{"Request-URI", text.c_str()};
            kqauthn_http_request_data_t data{1, 0, &pair};
            status = doAuthenticate(transaction, sessionRef, used->type, text.c_str(), &data,
                                    nullptr, nullptr, nullptr, true);
        } else {
            status = used->kind == kCreds
                         ? fromPAC(transaction, sessionRef, value, &credential)
                         : fromUser(transaction, sessionRef, used->type, value, &credential);
            GTWStringRef address;
            request.getClientIP(address);
            // An encoded credential is no name for the audit record: the user it names is.
            std::string principal = value;
            if (used->kind == kCreds)
                principal = status == 0 && sessionRef->getSession() != nullptr
                                ? gtw_std_string(sessionRef->getSession()->userName())
                                : std::string(used->name);
            audit(used->type, status, sessionRef->getSession(), principal.c_str(),
                  status == 0 ? credential : AZN_C_INVALID_HANDLE, address);
        }
        if (status == 0 && !hadSession)
            status = addSessionData(sessionRef->getSession(), value + ":" + used->name, used->name);
        return status;
    }

    int generateAuthRequest(GTWProxyTransaction*, GTWSessionRef*, int) override {
        return kNotSupported;
    }

  private:
    int fromUser(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef, GTWAuthnType type,
                 const std::string& user, azn_creds_h_t* credential) {
        const GTWVirtualHostConfig* vhost = getModule()->virtualHostConfig();
        GTWStringRef name = textRef(user);
        unsigned long apiStatus = 0;
        const int st = buildCredential(transaction, &name, sessionRef, type,
                                       vhost != nullptr && vhost->ipv6Support(),
                                       vhost != nullptr && vhost->compatIpv4Support(), credential,
                                       &apiStatus);
        if (st == kAznFailure)
            return gtw_map_azn_status(apiStatus);
        return st;
    }

    // The credential of a "kq-creds" value: any text, a comma, the encoded credential. The
    // credential counts only when its MAC verifies under the PAC keys.
    int fromPAC(GTWProxyTransaction*, GTWSessionRef* sessionRef, const std::string& value,
                azn_creds_h_t* credential) {
        const size_t comma = value.find(',');
        if (comma == std::string::npos || comma + 1 >= value.size())
            return kNotMine;
        // The encoded credential holds no blanks: those after the comma are the separator.
        const size_t start = value.find_first_not_of(" \t", comma + 1);
        if (start == std::string::npos)
            return kNotMine;
        std::string pac = value.substr(start);
        azn_buffer_desc buffer{pac.size(), pac.data()};
        azn_creds_h_t cred = AZN_C_INVALID_HANDLE;
        if (azn_status_t st = azn_pac_get_creds(&buffer, nullptr, &cred); st != 0)
            return gtw_map_azn_status(st);
        GTWSession* session = sessionRef->getSession();
        if (session == nullptr) {
            session = createSession();
            if (session == nullptr) {
                azn_creds_delete(&cred);
                return kNoMemory;
            }
            if (int rc = sessionRef->setSession(session); rc != 0) {
                session->deleteMe();
                azn_creds_delete(&cred);
                return rc;
            }
        }
        if (int rc = session->setCredential(cred, false, false); rc != 0)
            return rc;
        session->setAuthType(GTW_AUTHN_KQC);
        *credential = cred;
        return 0;
    }

    int addSessionData(GTWSession* session, const std::string& text, const char* header) {
        if (session == nullptr)
            return 0;
        auto* data = new GTWStringSessionData(GTWStringRef(kDataType), name());
        if (data == nullptr)
            return kNoMemory;
        if (!data->set(GTWStringRef(text.c_str(), static_cast<int32_t>(text.size()), true))) {
            data->deleteMe();
            return kNoMemory;
        }
        const int st = session->setSessionData(m_module->dataKey(), data, true);
        if (st != 0) {
            data->deleteMe();
            return st;
        }
        GTW_TRACE(trace(), 3, "Created kq-headers session using header %s for user %s using "
                  "session data %s", header, gtw_std_string(session->userName()).c_str(),
                  shownKey(text).c_str());
        return 0;
    }

    GTWKQHeadersModule* m_module = nullptr;
    GTWCharsetDecoder m_decoder;
};

class GTWKQHeadersSessionModule : public GTWSessionModule {
  public:
    ~GTWKQHeadersSessionModule() override { m_initialized = false; }

    int initialize() override {
        if (m_initialized)
            return static_cast<int>(GTW_S_ALREADY_INIT);
        m_initialized = true;
        if (int st = initializeCache(51, 50); st != 0)
            return st;
        m_module = dynamic_cast<GTWKQHeadersModule*>(getModule());
        if (m_module == nullptr || configMgr() == nullptr)
            return kNotMine;
        return static_cast<int>(m_decoder.initialize(configMgr(), virtualHostName()));
    }
    int shutdown() override {
        m_initialized = false;
        return 0;
    }
    int getDependencies() const override { return GTW_MODULE_DEP_AUTH; }

    int getSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) override {
        // The cache holds agents' users: a request that did not come through an agent never
        // finds one of them by sending its header.
        if (!transaction->isProxied())
            return kNotMine;
        IdentityReader reader(transaction, m_decoder, m_module->useUTF8());
        int status = kNotFound;
        for (const IdentityHeader& h : kIdentityHeaders) {
            std::string value;
            const uint32_t st = reader.read(h.name, &value);
            if (st != 0) {
                status = st == GTW_S_NOT_AVAILABLE ? kNotFound : static_cast<int>(st);
                continue;
            }
            if (!m_module->accepts(h.kind)) {
                status = kNotFound;
                continue;
            }
            const std::string text = value + ":" + h.name;
            GTWStringSessionKey key;
            if (int rc = key.set(textRef(text), false); rc != 0)
                return rc;
            status = m_cache.get(&key, sessionRef);
            if (status == 0) {
                if (gtw_trace_level(trace()) >= 3) {
                    GTWSession* s = sessionRef->getSession();
                    const std::string data = sessionDataText(s, m_module->dataKey());
                    GTW_TRACE(trace(), 3, "Located kq-headers session using header %s for user "
                              "%s with session key %s and session data %s", h.name,
                              gtw_std_string(s->userName()).c_str(), shownKey(text).c_str(),
                              data.empty() ? "<null>" : shownKey(data).c_str());
                }
                return 0;
            }
        }
        return status;
    }

    int storeSession(GTWProxyTransaction*, GTWSessionRef* sessionRef) override {
        GTWSession* session = sessionRef->getSession();
        const std::string text = sessionDataText(session, m_module->dataKey());
        if (text.empty())
            return kNotMine;
        if (int st = cacheUnder(textRef(text), session); st != 0)
            return st;
        GTW_TRACE(trace(), 3, "Stored kq-headers session for user %s with session key %s",
                  gtw_std_string(session->userName()).c_str(), shownKey(text).c_str());
        return 0;
    }

    int logoutSession(GTWProxyTransaction*, GTWSessionRef* sessionRef) override {
        const std::string text = sessionDataText(sessionRef->getSession(), m_module->dataKey());
        if (text.empty())
            return kNotMine;
        GTWStringSessionKey key;
        if (int st = key.set(textRef(text), false); st != 0)
            return st;
        return m_cache.remove(&key, nullptr);
    }

  private:
    bool m_initialized = false;
    GTWKQHeadersModule* m_module = nullptr;
    GTWCharsetDecoder m_decoder;
};

// The identity-header values that follow from a session's credential alone (user and
// registry names, encoded credential, groups), made once per credential: requests of the
// session reuse them while it keeps that credential (credential handles are never reused).
// Local to this server: never replicated.
class GTWKQGeneratedData : public GTWSessionData {
  public:
    struct Item {
        bool done = false;
        int status = 0;
        std::string value;
    };
    GTWKQGeneratedData(const GTWStringRef& type, const GTWStringRef& instance)
        : GTWSessionData(type, instance) {}
    void deleteMe() override { delete this; }
    // Forgets the values when they were made for another credential.
    void useFor(azn_creds_h_t cred) {
        if (cred != m_credential) {
            m_credential = cred;
            for (Item& item : m_items)
                item = Item();
        }
    }
    Item& item(Kind kind) { return m_items[kind]; }

  private:
    azn_creds_h_t m_credential = AZN_C_INVALID_HANDLE;
    Item m_items[kKinds];
};

constexpr char kGeneratedType[] = "kq-headers.generated";

class GTWKQHeadersPostAuthznModule : public GTWPostAuthznModule {
  public:
    int initialize() override {
        m_module = dynamic_cast<GTWKQHeadersModule*>(getModule());
        GTWConfigEntriesSchema* schema = nullptr;
        if (int st = registerSchema(*this, "GTWKQHeadersPostAuthznModule",
                                    {{"generate", nullptr},
                                     {"server-name-header", "kq-server-name"}},
                                    &schema);
            st != 0)
            return st;
        GTWConfigMVString generate;
        GTWConfigString header;
        uint32_t st = schema->loadData(&generate, 0);
        if (st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
            return static_cast<int>(st);
        st = schema->loadData(&header, 1);
        if (st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
            return static_cast<int>(st);
        GTWStringRef value;
        while (generate.next(&value)) {
            bool known = false;
            for (const GeneratedItem& item : kGenerated) {
                if (sameWord(value, item.name)) {
                    known = true;
                    if (item.kind == kAll)
                        std::fill(std::begin(m_generated), std::end(m_generated), true);
                    else
                        m_generated[item.kind] = true;
                }
            }
            if (!known) {
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kBadKindLog,
                            gtw_std_string(virtualHostName()).c_str(),
                            gtw_std_string(name()).c_str(), gtw_std_string(value).c_str());
                return kBadKind;
            }
        }
        m_serverNameHeader = header.dataIsSet() ? gtw_std_string(header.getValue())
                                                : std::string("kq-server-name");
        if (m_generated[kServerName]) {
            const char* server = gtw_get_azn_server_name();
            if (server == nullptr) {
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kParamMissing, "aznapi-configuration",
                            "kswebgtw.conf", "azn-server-name");
                return static_cast<int>(GTW_S_SYS_INVALID);
            }
            m_serverName = server;
        }
        createSessionDataKey(GTWStringRef(kGeneratedType), name(), &m_generatedKey, nullptr);
        return 0;
    }
    int shutdown() override { return 0; }

    int handlePostAuthzn(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                         GTWProxyDecision* decision) override {
        GTWProxyRequest& request = transaction->request();
        GTWSession* session = sessionRef != nullptr ? sessionRef->getSession() : nullptr;
        // A client's own identity headers never reach the application, whatever is generated;
        // only an agent's (a secondary session's) pass.
        if (session == nullptr || !session->isSecondary()) {
            for (const IdentityHeader& h : kIdentityHeaders)
                request.removeHeader(GTWStringRef(h.name));
            request.removeHeader(GTWStringRef("kq-groups"));
            request.removeHeader(textRef(m_serverNameHeader));
        }
        if (decision == nullptr || !decision->permitted() || session == nullptr ||
            session->getCredential() == AZN_C_INVALID_HANDLE)
            return kNotMine;

        // The first failure is the result: a later success does not hide it.
        int status = 0;
        auto note = [&status](int st) {
            if (status == 0)
                status = st;
        };
        const azn_creds_h_t cred = session->getCredential();
        GTWKQGeneratedData* cache = generatedData(session, cred);
        GTWKQGeneratedData::Item fresh;
        bool addressesDone = false;
        for (const GeneratedItem& item : kGenerated) {
            if (!m_generated[item.kind])
                continue;
            switch (item.kind) {
                case kAll:
                    break;
                case kUser:
                case kUserL:
                case kCreds:
                case kGroups: {
                    GTWKQGeneratedData::Item& value = cache != nullptr ? cache->item(item.kind)
                                                                       : (fresh = {});
                    if (!value.done) {
                        value.status = credentialValue(session, cred, item.kind, &value.value);
                        value.done = value.status == 0;  // a failure is tried again
                    }
                    note(value.status == 0 ? setHeader(request, item.name, value.value)
                                           : value.status);
                    break;
                }
                case kAddress:
                case kAddress6:
                    if (!addressesDone) {
                        addressesDone = true;
                        note(setAddresses(request));
                    }
                    break;
                case kServerName:
                    note(setHeader(request, m_serverNameHeader.c_str(), m_serverName));
                    break;
                default:
                    break;
            }
        }
        return status;
    }

    // The "kq-groups" value of group names: each a quoted-string ('"' and '\' escaped), joined
    // by commas; false for a name that no header line can carry (CR, LF, NUL).
    static bool appendGroup(const std::string& group, std::string* out) {
        if (group.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            return false;
        if (!out->empty())
            out->push_back(',');
        out->push_back('"');
        for (char c : group) {
            if (c == '"' || c == '\\')
                out->push_back('\\');
            out->push_back(c);
        }
        out->push_back('"');
        return true;
    }

  private:
    // The session's cache of credential values, made when missing; null when it cannot be kept.
    GTWKQGeneratedData* generatedData(GTWSession* session, azn_creds_h_t cred) {
        if (m_generatedKey < 0)
            return nullptr;
        auto* data = dynamic_cast<GTWKQGeneratedData*>(session->getSessionData(m_generatedKey));
        if (data == nullptr) {
            data = new GTWKQGeneratedData(GTWStringRef(kGeneratedType), name());
            if (data == nullptr)
                return nullptr;
            if (session->setSessionData(m_generatedKey, data, true) != 0) {
                data->deleteMe();
                return nullptr;
            }
        }
        data->useFor(cred);
        return data;
    }

    // The value of a header that follows from the credential; 0 or the mapped failure.
    int credentialValue(GTWSession* session, azn_creds_h_t cred, Kind kind, std::string* out) {
        switch (kind) {
            case kUser:
            case kUserL: {
                const azn_status_t st = credAttribute(
                    cred, kind == kUser ? azn_cred_principal_name : azn_cred_registry_id, out);
                if (st == AZN_S_ATTR_NOT_FOUND) {
                    *out = kUnauthenticated;
                    return 0;
                }
                return st == 0 ? 0 : gtw_map_azn_status(st);
            }
            case kCreds: {
                azn_buffer_t pac = nullptr;
                if (azn_status_t st = azn_creds_get_pac(cred, nullptr, &pac); st != 0)
                    return gtw_map_azn_status(st);
                *out = "Version=1, ";
                out->append(static_cast<const char*>(pac->value), pac->length);
                azn_release_buffer(&pac);
                return 0;
            }
            case kGroups:
                return groupsValue(session, cred, out);
            default:
                return kNotMine;
        }
    }

    // The header with the UTF-8 value as it is, or in the local code page without use-utf8.
    int setHeader(GTWProxyRequest& request, const char* name, const std::string& utf8) {
        return setHeader(request, name, utf8.c_str(), utf8.size(), true);
    }
    int setHeader(GTWProxyRequest& request, const char* name, const char* utf8, size_t length,
                  bool terminated = false) {
        const int32_t n = static_cast<int32_t>(length);
        if (m_module != nullptr && !m_module->useUTF8()) {
            GTWUTF8ToCPConverter converter;
            GTWString local;
            if (converter.convert(local, utf8, n) != 0)
                return kNoMemory;
            return static_cast<int>(request.setHeader(
                GTWStringRef(name), GTWStringRef(local.getData(), local.getLen(), true)));
        }
        return static_cast<int>(
            request.setHeader(GTWStringRef(name), GTWStringRef(utf8, n, terminated)));
    }

    int setAddresses(GTWProxyRequest& request) {
        GTWStringRef address;
        if (uint32_t st = request.getClientIP(address); st != 0)
            return static_cast<int>(st);
        int family = 2;
        if (request.getClientIPFamily(family) != 0)
            family = 2;
        const char* text = address.getData() != nullptr ? address.getData() : "";
        const size_t length = address.getData() != nullptr ? static_cast<size_t>(address.getLen()) : 0;
        if (family == 23)
            return setHeader(request, "kq-remote-address-ipv6", text, length);
        // The IPv4-mapped form, made on the stack (an address text is short).
        char mapped[80];
        constexpr char kMapped[] = "::ffff:";
        int st = 0;
        if (length + sizeof kMapped <= sizeof mapped) {
            memcpy(mapped, kMapped, sizeof kMapped - 1);
            memcpy(mapped + sizeof kMapped - 1, text, length);
            st = setHeader(request, "kq-remote-address-ipv6", mapped, sizeof kMapped - 1 + length);
        } else {
            st = setHeader(request, "kq-remote-address-ipv6", kMapped + std::string(text, length));
        }
        const int st4 = setHeader(request, "kq-remote-address", text, length);
        return st != 0 ? st : st4;
    }

    int groupsValue(GTWSession* session, azn_creds_h_t cred, std::string* out) {
        azn_attrlist_h_t list = 0;
        if (azn_status_t st = azn_creds_get_attrlist_for_subject(cred, 0, &list); st != 0)
            return gtw_map_azn_status(st);
        const int registry = gtw_determine_registry_type();
        if (registry != 0 && registry != 1) {
            azn_attrlist_delete(&list);
            return kNotMine;
        }
        const char* attribute = registry == 0 ? azn_cred_groups : azn_cred_group_uuids;
        int status = 0;
        uint32_t count = 0;
        if (azn_attrlist_name_get_num(list, attribute, &count) != 0)
            count = 0;
        std::vector<std::string> names;
        std::unordered_set<std::string> seen;
        for (uint32_t i = 0; i < count; ++i) {
            azn_string_t value = nullptr;
            if (azn_status_t st = azn_attrlist_get_entry_string_value(list, attribute, i, &value);
                st != 0) {
                status = gtw_map_azn_status(st);
                break;
            }
            std::string group;
            if (registry == 0) {
                group = value != nullptr ? value : "";
            } else if (char* found = gtw_kobr_lookup_group_by_uuid(
                           gtw_get_vr_domain_name(), value != nullptr ? value : "");
                       found != nullptr) {
                group = found;
                std::free(found);
            }
            azn_release_string(&value);
            if (!group.empty() && seen.insert(group).second)
                names.push_back(group);
        }
        azn_attrlist_delete(&list);
        if (status != 0)
            return status;
        out->clear();
        for (const std::string& group : names) {
            if (!appendGroup(group, out)) {
                std::string shown = group;
                for (char& c : shown)
                    if (static_cast<unsigned char>(c) < 0x20)
                        c = '?';
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kGroupLeftOut,
                            gtw_std_string(virtualHostName()).c_str(),
                            gtw_std_string(name()).c_str(),
                            gtw_std_string(session->userName()).c_str(), shown.c_str());
            }
        }
        if (names.empty() && session->isUnauthCred())
            *out = kUnauthenticated;
        return 0;
    }

    bool m_generated[kKinds] = {};
    std::string m_serverNameHeader = "kq-server-name";
    std::string m_serverName;
    GTWKQHeadersModule* m_module = nullptr;
    int m_generatedKey = -1;
};

}  // namespace

GTW_MODULE_EXPORT int gtw_module_create(GTWModule** module) {
    return gtw_make_module<GTWKQHeadersModule>(module);
}
GTW_MODULE_EXPORT int gtw_auth_module_create(GTWAuthModule** module) {
    return gtw_make_module<GTWKQHeadersAuthModule>(module);
}
GTW_MODULE_EXPORT int gtw_session_module_create(GTWSessionModule** module) {
    return gtw_make_module<GTWKQHeadersSessionModule>(module);
}
GTW_MODULE_EXPORT int gtw_post_authzn_module_create(GTWPostAuthznModule** module) {
    return gtw_make_module<GTWKQHeadersPostAuthznModule>(module);
}
