// The module object of the e-community library: configuration, domain keys, the "KS-ECC"
// cookie, the vouch-for redirect and response, and the library's exports.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "webruntime/ropq/ropq.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/config_mgr/config_schema.h"
#include "webplugin/core/buffers/buffer.h"
#include "webplugin/core/buffers/std_string.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/http/http.h"
#include "webplugin/core/http/http_hdr_name.h"
#include "webplugin/core/http/http_parser.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/sundry/authn_util.h"
#include "webplugin/core/sundry/sso_token_response.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/framework/module_export.h"
#include "webplugin/proxy/module/framework/token_switches.h"
#include "webplugin/proxy/module/modules/ecsso/ecsso_module.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"
#include "webruntime/cdsso/cdsso_keytab.h"
#include "webruntime/azn/ksw_shlib.h"

GTW_MODULE_EXPORT const char* const ksgtw_product = "KSWebGTW";
GTW_MODULE_EXPORT const char* const ksgtw_version_full = "7.0.0.1 (130226b)";
GTW_MODULE_EXPORT const char* const ksgtw_version_product = "7.0";
GTW_MODULE_EXPORT const char* const ksgtw_version_release = "7.0.0";

namespace {

constexpr int kNotMine = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr int kNoMemory = static_cast<int>(GTW_S_NO_MEMORY);
constexpr int kInvalid = static_cast<int>(GTW_S_SYS_INVALID);
constexpr int kRequiredStatus = 0x35F022DC;
constexpr int kBadPortStatus = 0x35F022DE;
constexpr int kNotDecoded = 0x35F022C2;

// Copies the characters, so the result stays valid after the request data or token behind the
// reference is gone.
std::string str(const GTWStringRefT<char>& s) {
    return std::string(s.getData() != nullptr ? s.getData() : "", static_cast<size_t>(s.getLen()));
}
GTWStringRef ref(const GTWString& s) {
    return GTWStringRef(s.getData() != nullptr ? s.getData() : "", s.getLen());
}
// For C interfaces and log arguments, which need a string even when the field was never assigned.
const char* text(const GTWString& s) {
    return s.getData() != nullptr ? s.getData() : "";
}

// The configuration keys of the module's stanza, in declaration order.
enum Kind { kString, kBool, kInt };
// A key with a null default may end up without a value, so readConfiguration tests whether it is
// set before it is used, or supplies a default of its own.
struct KeyDef {
    const char* name;
    Kind kind;
    const char* def;  // null: no default
};
// The enumerators index kKeys and the loaded values, and they are also the entry numbers given to
// loadData. A new key has to be added at the same position in both the enumeration and the table,
// before kKeyCount.
enum Key {
    kEcName, kIsMaster, kMaster, kHttpPort, kHttpsPort, kVfUrl, kVfLifetime, kVfArg,
    kEcLifetime, kEcPrivacy, kEcIntegrity, kMasterLogout, kLoginRetry, kFormRedirects,
    kFormMinimum, kFormPage, kStoreSlave, kUseUtf8, kDisableEc, kNoMasUri, kNoMasSuccess,
    kMultipleAuth, kKeyCount
};
const KeyDef kKeys[kKeyCount] = {
    {"e-community-name", kString, nullptr},  // default: the module's name
    {"is-master-authn-server", kBool, "false"},
    {"master-authn-server", kString, nullptr},
    {"master-http-port", kInt, "80"},
    {"master-https-port", kInt, "443"},
    {"vf-url", kString, "/qvmsvouchfor"},
    {"vf-token-lifetime", kInt, "180"},
    {"vf-argument", kString, "KS-VF"},
    {"ec-cookie-lifetime", kInt, "300"},
    {"ec-cookie-privacy", kBool, "true"},
    {"ec-cookie-integrity", kBool, "true"},
    {"master-logout-uri", kString, nullptr},  // default: the virtual host's logout URI
    {"allow-login-retry", kBool, "true"},
    {"enable-form-redirects", kBool, "false"},
    {"form-redirect-minimum-size", kInt, "1900"},
    {"form-redirect", kString, "form_redirect.html"},
    {"store-slave-request", kBool, "false"},
    {"use-utf8", kBool, "true"},
    {"disable-ec-cookie", kBool, "false"},
    {"no-mas-logout-uri", kString, nullptr},
    {"no-mas-logout-success", kString, nullptr},
    {"allow-multiple-auth-requests", kBool, nullptr},
};

// "/" in front of a path that lacks it.
bool assignPath(GTWString& field, const GTWString& value) {
    // "logout" becomes "/logout" and "/logout" stays as it is; an empty value becomes "/".
    if (value.getLen() > 0 && value.getData()[0] == '/')
        return field.assign(value);
    return field.assign("/") && field.append(value);
}

// "scheme://host" and ":port" unless the port is the scheme's default.
bool masterURL(GTWString& out, const char* scheme, const GTWString& host, const GTWString& port,
               const char* defaultPort) {
    // The ports are compared as text, which works because readConfiguration writes them as plain
    // decimal numbers. With "http" and default "80", port 80 gives no suffix and port 8080 gives
    // ":8080".
    bool ok = out.assign(scheme) && out.append("://") && out.append(host);
    if (ok && std::strcmp(text(port), defaultPort) != 0)
        ok = out.append(':') && out.append(port);
    return ok;
}

// Logs a failure of a request routine with its status text.
void logStatus(const GTWeCSSOModule& m, uint32_t msg, uint32_t st, int sev = GTW_SEV_ERROR) {
    GTW_MSG_LOG(GTW_SVC_MODULE, sev, msg, m.vhostText(), m.moduleText(),
                gtw_status_text(st).c_str(), st);
}

}  // namespace

// ---- configuration ----

// The key registry refers to the creator, which stays the module's own.
GTWeCSSOModule::~GTWeCSSOModule() {
    // Both creators are deleted without a test: at most one of them exists, depending on the role,
    // and deleting null does nothing.
    m_formRedirectPage.shutdown();
    delete m_ecssoCreator;
    delete m_masCreator;
}

namespace {

// Makes the blocks of one session-data class at the first module's initialize; later modules
// share them. A failed allocator leaves the class without one (its creator then asserts).
template <class Data>
void share_allocator(uint32_t id) {
    // The count tells the first module from the later ones, which only raise it and use the
    // allocator that is already there.
    if (Data::m_initCount == 0) {
        if (Data::m_allocator != nullptr)
            gtw_assert_fail(__FILE__, __LINE__, "!m_allocator");
        auto* a = new GTWCachingAllocator();
        if (a != nullptr && a->initialize(id, 6, nullptr, 10, sizeof(Data)) != 0) {
            delete a;
            a = nullptr;
        }
        Data::m_allocator = a;
    }
    ++Data::m_initCount;
}

}  // namespace

// Sets the module up in a fixed order: names for logging, session-data allocators, token switches,
// configuration, and then the values derived from it. The last step creates the session-data key
// that fits the server's role.
int GTWeCSSOModule::initialize() {
    // Made first because the log calls and the configuration reading below use these texts.
    m_vhostText = gtw_std_string(virtualHostName());
    m_moduleText = gtw_std_string(name());

    // The session-data allocators, shared by every module object of the process.
    share_allocator<GTWeCSSOSessionData>(0x35F02F91u);
    share_allocator<GTWeCSSOMASSessionData>(0x35F02F92u);

    // The process-wide token switches of [ksweb-plugins], read once per process.
    if (int st = gtw_apply_token_switches(configMgr(), m_vhostText.c_str(), m_moduleText.c_str());
        st != 0)
        return st;
    // Read after the switches have been applied, and before readConfiguration, which chooses the
    // token protection by m_pre410Tokens.
    m_pre410Tokens = cdsso_get_use_ecbdes() != 0;
    m_pre510Tokens = cdsso_get_use_pre510_tokens() != 0;

    if (int st = readConfiguration(); st != 0)
        return st;

    // The prefix "<virtual host>:<module>" keeps the keys of different hosts and modules apart.
    // findDomainKey and configure add ":" and the domain to it.
    if (!m_keyPrefix.assign(virtualHostName()) || !m_keyPrefix.append(':') ||
        !m_keyPrefix.append(name()))
        return kNoMemory;
    if (!masterURL(m_masterHTTPURL, "http", m_masterAuthnServer, m_masterHTTPPort, "80") ||
        !masterURL(m_masterHTTPSURL, "https", m_masterAuthnServer, m_masterHTTPSPort, "443"))
        return kNoMemory;

    // A repeated initialize replaces the creators of the previous one. Just one of the two is made
    // again, and the other pointer is set to null, so m_ecssoCreator also tells its users whether
    // member data can be created.
    delete m_ecssoCreator;
    delete m_masCreator;
    // A member remembers its vouch-for attempts and errors in GTWeCSSOSessionData; the master
    // keeps a different class under a key of its own. Both store the key in m_sessionDataKey, so
    // its meaning depends on the role.
    if (!m_isMasterAuthnServer) {
        m_ecssoCreator = new (std::nothrow) GTWeCSSOSessionData::Creator(GTWStringRef("ecsso"),
                                                                         ref(name()));
        m_masCreator = nullptr;
        if (m_ecssoCreator == nullptr)
            return kNoMemory;
        return createSessionDataKey(GTWStringRef("ecsso"), ref(name()), &m_sessionDataKey,
                                    m_ecssoCreator);
    }
    m_masCreator = new (std::nothrow) GTWeCSSOMASSessionData::Creator(GTWStringRef("ecsso-mas"),
                                                                      ref(name()));
    m_ecssoCreator = nullptr;
    if (m_masCreator == nullptr)
        return kNoMemory;
    return createSessionDataKey(GTWStringRef("ecsso-mas"), ref(name()), &m_sessionDataKey,
                                m_masCreator);
}

// Describes the stanza as a schema, loads each value into a holder of its kind, and then checks
// and copies the values into the members. Some settings depend on earlier ones, such as the cookie
// switch on the token protection, so the order of the steps matters.
int GTWeCSSOModule::readConfiguration() {
    auto* schema = new (std::nothrow) GTWConfigEntriesSchema(m_moduleText.c_str());
    if (schema == nullptr)
        return kNoMemory;
    std::string nameDefault = m_moduleText;
    const std::string logout =
        virtualHostConfig() != nullptr ? gtw_std_string(virtualHostConfig()->logoutURI()) : "";
    uint32_t st = 0;
    // Entries are added in the order of kKeys so that entry number i is the key with index i. Two
    // defaults are known only at run time and replace the table's null: the module name and the
    // virtual host's logout URI.
    for (int i = 0; i < kKeyCount && st == 0; ++i) {
        const char* def = kKeys[i].def;
        if (i == kEcName)
            def = nameDefault.c_str();
        else if (i == kMasterLogout && !logout.empty())
            def = logout.c_str();
        st = schema->addEntry(m_moduleText.c_str(), kKeys[i].name, true, def);
    }
    if (st == 0)
        st = schema->setQualifier(m_vhostText.c_str());
    if (st == 0)
        st = configMgr()->registerSchema(schema, &m_schemaId, false);
    // If one of the steps above failed, the schema was not taken over and is deleted here; after a
    // successful registration it is no longer this method's to delete.
    if (st != 0) {
        delete schema;
        return static_cast<int>(st);
    }

    std::unique_ptr<GTWConfigData> values[kKeyCount];
    for (int i = 0; i < kKeyCount; ++i) {
        // The holder's class has to match the kind in the table, because the accessors below cast
        // to it without a check.
        switch (kKeys[i].kind) {
            case kString: values[i].reset(new (std::nothrow) GTWConfigString()); break;
            case kBool: values[i].reset(new (std::nothrow) GTWConfigBoolean()); break;
            case kInt: values[i].reset(new (std::nothrow) GTWConfigInt()); break;
        }
        if (values[i] == nullptr)
            return kNoMemory;
        st = schema->loadData(values[i].get(), i);
        // "Not available" is no failure: the key has neither a value nor a default, and
        // dataIsSet() reports this later.
        if (st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
            return static_cast<int>(st);
    }
    // These short accessors cast by the caller's word: s() may be used only for kString keys, b()
    // for kBool and n() for kInt.
    auto s = [&](int i) -> const GTWString& {
        return static_cast<GTWConfigString*>(values[i].get())->getValue();
    };
    auto b = [&](int i) { return static_cast<GTWConfigBoolean*>(values[i].get())->getValue(); };
    auto n = [&](int i) { return static_cast<GTWConfigInt*>(values[i].get())->getValue(); };
    auto set = [&](int i) { return values[i]->dataIsSet(); };
    const std::string file = gtw_std_string(configMgr()->getFileName());

    if (!m_ecommunityName.assign(s(kEcName)))
        return kNoMemory;
    m_isMasterAuthnServer = b(kIsMaster);
    // A member cannot work without knowing its master, so a missing or empty name stops the load.
    // The master itself may leave it out.
    if (!set(kMaster) || s(kMaster).getLen() == 0) {
        if (!m_isMasterAuthnServer) {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, 0x35F020DEu, vhostText(), moduleText(),
                        moduleText(), file.c_str(), kKeys[kMaster].name);
            return kRequiredStatus;
        }
    } else if (!m_masterAuthnServer.assign(s(kMaster))) {
        return kNoMemory;
    }
    for (int i : {kHttpPort, kHttpsPort}) {
        const int32_t port = n(i);
        // Accepts 1 to 65535: a value of 0 or 65536 is logged together with the key's name and
        // stops the load.
        if (port < 1 || port > 65535) {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, 0x35F022DDu, static_cast<int>(port),
                        kKeys[i].name, vhostText());
            return kBadPortStatus;
        }
        GTWString& field = i == kHttpPort ? m_masterHTTPPort : m_masterHTTPSPort;
        // Stored as decimal text because the URLs are put together from strings and masterURL
        // compares the port as text.
        if (!field.assignNumber(port, 10, 0))
            return kNoMemory;
    }
    m_vfTokenLifetime = n(kVfLifetime);
    if (!assignPath(m_vfURL, s(kVfUrl)) || !m_vfArgument.assign(s(kVfArg)))
        return kNoMemory;
    m_ecCookieLifetime = n(kEcLifetime);

    // With the old token format the two settings are ignored and the cookie is only encrypted.
    // Otherwise each setting adds its flag: integrity alone gives signing, both give signing and
    // encryption, neither gives 0, which turns the cookie off below.
    if (m_pre410Tokens)
        m_tokenProtection = static_cast<uint32_t>(CDSSO_PROTECT_ENCRYPT);
    else
        m_tokenProtection =
            (b(kEcIntegrity) ? static_cast<uint32_t>(CDSSO_PROTECT_SIGN) : 0u) |
            (b(kEcPrivacy) ? static_cast<uint32_t>(CDSSO_PROTECT_ENCRYPT) : 0u);

    if (virtualHostConfig() != nullptr && !m_logoutURI.assign(virtualHostConfig()->logoutURI()))
        return kNoMemory;
    // An explicit value gets its leading "/" if needed; without one the master is logged out under
    // this host's own logout URI, which is why m_logoutURI is assigned first.
    if (set(kMasterLogout) && s(kMasterLogout).getLen() > 0) {
        if (!assignPath(m_masterLogoutURI, s(kMasterLogout)))
            return kNoMemory;
    } else if (!m_masterLogoutURI.assign(m_logoutURI)) {
        return kNoMemory;
    }

    m_allowLoginRetry = b(kLoginRetry);
    m_formRedirectsEnabled = b(kFormRedirects);
    // When form redirects are off, the minimum size is -1, which sendVouchForResponse passes on
    // with the page.
    m_formRedirectMinimumSize = m_formRedirectsEnabled ? n(kFormMinimum) : -1;
    // A page that cannot be loaded only shows when a form redirect is needed.
    m_formRedirectPage.initialize(*configMgr(), ref(virtualHostName()), text(s(kFormPage)),
                                  0x3FFFF, false);

    // Warns when a value came from the default instead of the file, naming the key and the default
    // that is in force.
    auto defaulted = [&](int i, const char* def) {
        if (values[i]->isDefault())
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, 0x35F020DFu, vhostText(), moduleText(),
                        kKeys[i].name, moduleText(), file.c_str(), def);
    };
    defaulted(kUseUtf8, "true");
    // Both fields below hold the opposite of their key: "use-utf8" false means the local code
    // page, and "disable-ec-cookie" false means the cookie is used.
    m_localCodePage = !b(kUseUtf8);
    m_storeSlaveRequest = b(kStoreSlave);
    defaulted(kDisableEc, "false");
    m_useECCookie = !b(kDisableEc);
    // Happens when "ec-cookie-privacy" and "ec-cookie-integrity" are both false.
    if (m_useECCookie && m_tokenProtection == 0) {
        // The coder refuses an unprotected cookie: none is made or read.
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, 0x35F022CEu);
        m_useECCookie = false;
    }

    if (set(kNoMasUri) && !m_noMasLogoutURI.assign(s(kNoMasUri)))
        return kNoMemory;
    // The two settings belong together: a logout URI without its success text is an error, while
    // leaving out both is allowed.
    if (!set(kNoMasSuccess) || s(kNoMasSuccess).getLen() == 0) {
        if (m_noMasLogoutURI.getLen() > 0) {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, 0x35F020DEu, vhostText(), moduleText(),
                        moduleText(), file.c_str(), kKeys[kNoMasSuccess].name);
            return kRequiredStatus;
        }
    } else if (!m_noMasLogoutSuccess.assign(s(kNoMasSuccess))) {
        return kNoMemory;
    }
    // The table has no default for this key, so the value for an unset one is decided here:
    // several requests are allowed.
    m_allowMultipleAuthRequests = set(kMultipleAuth) ? b(kMultipleAuth) : true;
    return 0;
}

// Loads the domain keys once and then gets a token service handle for each domain, for creating or
// for consuming. It may be called again for the other type, or for the same type, without
// repeating finished work.
int GTWeCSSOModule::configure(GTWeCSSOConfigType type) {
    if (type != gtw_ecsso_create_config && type != gtw_ecsso_consume_config)
        gtw_assert_fail(__FILE__, __LINE__,
                        "(type == gtw_ecsso_create_config) || (type == gtw_ecsso_consume_config)");
    const ksw_config_interface_s* config = &GTWConfigMgr::gtw_common_interface;
    const char* source = reinterpret_cast<const char*>(configMgr());
    const std::string prefix = gtw_std_string(m_keyPrefix);
    // The list is filled by the first call and reused by the later ones; after shutdown(), or when
    // no domain was found, the keys are loaded again.
    if (m_domains.empty()) {
        const int st = gtw_map_cdsso_error(static_cast<int>(cdsso_keytab_configure(
            config, source, m_moduleText.c_str(), m_vhostText.c_str(), prefix.c_str(), 1)));
        if (st != 0) {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, 0x35F022F6u, vhostText(), moduleText());
            return st;
        }
        // The domains as written in the stanza, each with its key loaded.
        const std::string stanza = m_moduleText + "-domain-keys";
        ksw_config_pair* pairs = nullptr;
        // The returned array ends with an entry whose name is null, and it has to be given back
        // through release_stanza_data.
        if (config->load_stanza(source, stanza.c_str(), m_vhostText.c_str(), &pairs) &&
            pairs != nullptr) {
            for (ksw_config_pair* p = pairs; p->name != nullptr; ++p) {
                const std::string key = prefix + ":" + p->name;
                // A search result of 0 means that the key is present. A domain in the stanza whose
                // key was not loaded is left out, so the entries of m_domains all have one.
                if (cdsso_keytab_search(key.c_str()) == 0)
                    m_domains.push_back(DomainHandles{p->name});
            }
            config->release_stanza_data(pairs);
        }
    }
    // The token services read the module's stanza of this virtual host; keys are named
    // "<prefix>:<domain>".
    const bool create = type == gtw_ecsso_create_config;
    const ksw_cdas_token_kind kind{1, prefix.c_str()};
    ksw_cdas_config rec{config, source, m_moduleText.c_str(), m_vhostText.c_str(), &kind};
    for (DomainHandles& d : m_domains) {
        // A reference to the pointer itself, so that ksw_configure_cdas writes the new handle
        // straight into the domain's entry.
        void*& handle = create ? d.create : d.consume;
        // This domain has its handle of this type from an earlier call.
        if (handle != nullptr)
            continue;
        // The first failure ends the call, but the handles already obtained stay in the list, and
        // a later call continues after them.
        if (uint32_t st = ksw_configure_cdas(create ? "sso-create" : "sso-consume", &rec, &handle);
            st != 0)
            return static_cast<int>(st);
    }
    // The first domain's handle serves as the general one. With no domains it stays null and the
    // call still returns 0, so callers have to expect a null handle.
    void*& first = create ? m_createConfig : m_consumeConfig;
    first = nullptr;
    if (!m_domains.empty())
        first = create ? m_domains[0].create : m_domains[0].consume;
    return 0;
}

int GTWeCSSOModule::shutdown() {
    // The mechanism layer keeps the handles it configured for the process: they are only
    // forgotten here.
    m_createConfig = nullptr;
    m_consumeConfig = nullptr;
    for (DomainHandles& d : m_domains)
        d.create = d.consume = nullptr;
    // An empty list makes the next configure() load the domains again.
    m_domains.clear();
    return GTWModule::shutdown();
}

// Finds the handle for a host by the domain whose key covers it, so a host below a configured
// domain gets that domain's handle. Null means that no key matches or that the domain has no
// handle of this type.
void* GTWeCSSOModule::handleFor(GTWeCSSOConfigType type, const char* host) const {
    GTWStringRef domain;
    GTWString key;
    if (!findDomainKey(host, &domain, &key))
        return nullptr;
    // The domain found is a view with a length, so it is compared by size and bytes and not as a
    // terminated string.
    for (const DomainHandles& d : m_domains)
        if (d.domain.size() == static_cast<size_t>(domain.getLen()) &&
            std::memcmp(d.domain.data(), domain.getData(), d.domain.size()) == 0)
            return type == gtw_ecsso_create_config ? d.create : d.consume;
    // The key table knows a key under this prefix, but its domain is not in the list made by
    // configure().
    return nullptr;
}

// ---- domain keys and cookie ----

bool GTWeCSSOModule::findDomainKey(const char* host, GTWStringRef* domain,
                                   GTWString* keyName) const {
    if (host == nullptr)
        return false;
    const char* suffix = host;
    for (;;) {
        // *keyName is rewritten on every round and holds the last name tried when the search
        // fails, so it may be used only when the result is true.
        if (!keyName->assign(m_keyPrefix) || !keyName->append(':') || !keyName->append(suffix))
            return false;
        if (cdsso_keytab_search(text(*keyName)) == 0) {
            *domain = GTWStringRef(suffix, static_cast<int32_t>(std::strlen(suffix)));
            // *domain points into the caller's host text and is valid only as long as that text.
            return true;
        }
        const char* dot = std::strchr(suffix, '.');
        if (dot == nullptr)
            return false;
        suffix = dot + 1;
    }
}

// Makes the cookie that names this server as the one to vouch for the user: its name, community,
// vouch-for URL and port are sealed with the domain's key. getECCookie on another server of the
// domain opens it again.
int GTWeCSSOModule::setECCookie(GTWProxyTransaction* transaction) {
    GTWProxyRequest& request = transaction->request();
    GTWProxyServer* server = request.getServer();
    if (server == nullptr)
        return kInvalid;
    // A switched-off cookie counts as success, so the caller logs nothing.
    if (!m_useECCookie)
        return 0;
    int secure = 0;
    if (uint32_t st = request.getSecurity(&secure); st != 0) {
        logStatus(*this, 0x35F02300u, st);
        return static_cast<int>(st);
    }
    GTWStringRef nameRef;
    if (uint32_t st = server->getName(&nameRef); st != 0) {
        logStatus(*this, 0x35F02301u, st);
        return static_cast<int>(st);
    }
    const std::string serverName = str(nameRef);
    GTWStringRef portRef;
    if (uint32_t st = server->getPortString(&portRef); st != 0) {
        logStatus(*this, 0x35F0230Au, st);
        return static_cast<int>(st);
    }
    const std::string port = str(portRef);
    GTWStringRef domain;
    GTWString keyName;
    if (!findDomainKey(serverName.c_str(), &domain, &keyName)) {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, 0x35F022D6u, vhostText(), moduleText(),
                    serverName.c_str());
        // Without a domain key there is nothing to seal the token with, and no cookie is set.
        return kNotMine;
    }
    const std::string domainText = str(domain);

    cdsso_attrlist_t* list = ropq_create_usr_attr_list();
    // The attribute's name carries the scheme and its value the port. generateAuthRequest looks up
    // the same two names when it builds the redirect from the cookie.
    cdsso_usr_attr_t* attr =
        list != nullptr ? ropq_create_usr_attr(secure ? "ks-ecc-https" : "ks-ecc-http") : nullptr;
    // These calls return 0 for failure, unlike the status routines around them, where 0 is
    // success.
    if (attr == nullptr || ropq_add_value_to_attr(port.c_str(), attr) == 0 ||
        ropq_add_attr_to_list(attr, list) == 0) {
        if (attr != nullptr)
            ropq_destroy_usr_attr(attr);
        if (list != nullptr)
            ropq_destroy_usr_attr_list(list);
        return kNoMemory;
    }
    cdsso_ecc_t* token = nullptr;
    if (uint32_t st = cdsso_ecc_create(serverName.c_str(), text(m_ecommunityName), text(m_vfURL),
                                       list, &token);
        st != 0) {
        const int mapped = gtw_map_cdsso_error(static_cast<int>(st));
        logStatus(*this, 0x35F022E8u, static_cast<uint32_t>(mapped), GTW_SEV_WARNING);
        return mapped;
    }
    char* encoded = nullptr;
    uint32_t length = 0;
    // The protection flags and the code page switch have to equal those getECCookie passes to the
    // decoder, since they are not part of the cookie's text.
    const uint32_t est = cdsso_token_encode(CDSSO_TOKEN_ECC, text(keyName), m_tokenProtection,
                                            token, m_localCodePage ? 1 : 0, &encoded, &length);
    // The encoded text stands on its own, so the token is released before the result is tested and
    // neither path has to do it.
    cdsso_ecc_free(&token);
    if (est != 0) {
        const int mapped = gtw_map_cdsso_error(static_cast<int>(est));
        logStatus(*this, 0x35F022E6u, static_cast<uint32_t>(mapped));
        cdsso_free(encoded);
        return mapped;
    }
    int result = 0;
    // Room for the encoded text, the "!", the domain and a closing zero byte: a length of 40 and a
    // domain of 11 characters need 53 bytes.
    const size_t size = length + 1 + domainText.size() + 1;
    char* value = static_cast<char*>(transaction->allocator()->allocate(size));
    if (value == nullptr) {
        result = kNoMemory;
    } else {
        std::memcpy(value, encoded, length);
        // The domain follows the token in clear text because the reader has to know which key to
        // use before it can open the token.
        value[length] = '!';
        std::memcpy(value + length + 1, domainText.data(), domainText.size());
        value[size - 1] = '\0';
        // The encoded text has the form "name=value", while setCookie takes the name separately,
        // so only what follows the first "=" is passed on. The search is limited to the encoded
        // part and cannot run into the domain.
        const char* valStart = static_cast<const char*>(std::memchr(value, '=', length));
        if (valStart == nullptr)
            gtw_assert_fail(__FILE__, __LINE__, "valStart != 0");
        ++valStart;
        // The cookie is set for the matched domain and not for this host alone, so the other
        // servers of that domain receive it too.
        result = static_cast<int>(transaction->response().setCookie(
            GTW_ECSSO_COOKIE, valStart, "/", domainText.c_str(), nullptr, nullptr, secure ? 1 : -1,
            false, -1));
    }
    // The buffer came from the encoder and goes back through cdsso_free; value belongs to the
    // transaction's allocator and is not freed here.
    cdsso_free(encoded);
    return result;
}

bool gtw_ecsso_split_cookie(const GTWStringRef& value, GTWStringRef* token, GTWStringRef* domain) {
    const char* p = value.getData();
    const char* end = p + value.getLen();
    if (p == nullptr || value.getLen() <= 0)
        return false;
    // The first "!" ends the token. "abc!dom" gives "abc" and "dom"; a value without "!" is
    // refused.
    const char* bang = static_cast<const char*>(std::memchr(p, '!', static_cast<size_t>(end - p)));
    if (bang == nullptr)
        return false;
    // Blanks are skipped in front of the token and in front of the domain; blanks behind either of
    // them stay part of it.
    while (p < bang && (*p == ' ' || *p == '\t'))
        ++p;
    const char* d = bang + 1;
    while (d < end && (*d == ' ' || *d == '\t'))
        ++d;
    // A second "!" ends the domain and what follows is ignored, so "abc!dom!x" still gives "dom".
    const char* dEnd = static_cast<const char*>(std::memchr(d, '!', static_cast<size_t>(end - d)));
    if (dEnd == nullptr)
        dEnd = end;
    *token = GTWStringRef(p, static_cast<int32_t>(bang - p));
    *domain = GTWStringRef(d, static_cast<int32_t>(dEnd - d));
    // Both results are views into the cookie value and share its lifetime.
    return true;
}

// Returns the first argument with the given name as "name=value", or an empty string. The name has
// to match exactly, including its case.
std::string gtw_ecsso_token_argument(const std::string& arguments, const std::string& name) {
    size_t start = 0;
    // The last argument sets end to the size of the text, so start becomes one more than the size
    // and the loop stops.
    while (start <= arguments.size()) {
        size_t end = arguments.find('&', start);
        if (end == std::string::npos)
            end = arguments.size();
        // The length test requires at least one character of value and keeps the index below in
        // range: "KS-VF=" has 6 characters and is skipped, "KS-VF=x" has 7 and is taken. The "="
        // test keeps "KS-VFHOST=h" from matching "KS-VF".
        if (end - start > name.size() + 1 && arguments.compare(start, name.size(), name) == 0 &&
            arguments[start + name.size()] == '=')
            return arguments.substr(start, end - start);
        start = end + 1;
    }
    return std::string();
}

// Looks through the request's cookies of this name for one that another server of the same
// community issued recently. On success *token belongs to the caller, who releases it with
// cdsso_ecc_free.
int GTWeCSSOModule::getECCookie(GTWProxyTransaction* transaction, cdsso_ecc_t** token) {
    if (!m_useECCookie)
        return kNotMine;
    GTWProxyRequest& request = transaction->request();
    GTWProxyServer* server = request.getServer();
    GTWStringRef nameRef;
    if (server == nullptr)
        return kNotMine;
    if (uint32_t st = server->getName(&nameRef); st != 0) {
        logStatus(*this, 0x35F02301u, st);
        return kNotMine;
    }
    const std::string serverName = str(nameRef);
    // Taken once, so that all cookies of the request are measured against the same time.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    *token = nullptr;
    GTWNCPStringRef value;
    uint32_t st = request.getCookie(GTWStringRef(GTW_ECSSO_COOKIE), &value, nullptr, nullptr,
                                    nullptr);
    // A request can carry several cookies with this name, for example from different domains. One
    // that cannot be used does not end the search.
    while (st == 0) {
        GTWStringRef tokenText;
        GTWStringRef domainRef;
        if (gtw_ecsso_split_cookie(GTWStringRef(value.getData(), value.getLen()), &tokenText,
                                   &domainRef)) {
            const std::string domain = str(domainRef);
            GTWStringRef matched;
            GTWString keyName;
            // The domain comes from the cookie itself and only chooses among the keys loaded under
            // this module's prefix.
            if (!findDomainKey(domain.c_str(), &matched, &keyName)) {
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, 0x35F022D6u, vhostText(),
                            moduleText(), domain.c_str());
            } else {
                void* decoded = nullptr;
                const uint32_t dst = cdsso_token_decode(
                    CDSSO_TOKEN_ECC, text(keyName), m_tokenProtection, tokenText.getData(),
                    static_cast<uint32_t>(tokenText.getLen()), m_localCodePage ? 1 : 0, &decoded);
                if (dst != 0) {
                    const int mapped = gtw_map_cdsso_error(static_cast<int>(dst));
                    // A text that simply does not decode is passed over silently; other decoding
                    // failures are logged as warnings, and the search goes on in both cases.
                    if (mapped != kNotDecoded)
                        logStatus(*this, 0x35F022E7u, static_cast<uint32_t>(mapped),
                                  GTW_SEV_WARNING);
                } else {
                    auto* t = static_cast<cdsso_ecc_t*>(decoded);
                    // The last valid second is included: a token created at 1000 with a lifetime
                    // of 300 is accepted at 1300 and refused at 1301.
                    const bool fresh = now <= t->created + m_ecCookieLifetime;
                    // A cookie this server issued itself is no use here, since the redirect built
                    // from it would lead back to this server.
                    const bool other = t->issuer == nullptr || serverName != t->issuer;
                    const bool ours = t->ecommunityName != nullptr &&
                                      std::strcmp(t->ecommunityName, text(m_ecommunityName)) == 0;
                    if (fresh && other && ours) {
                        *token = t;
                        return 0;
                    }
                    // Rejected tokens are released before the next cookie is tried.
                    cdsso_ecc_free(&t);
                }
            }
        }
        st = request.getNextCookie(&value, nullptr, nullptr, nullptr);
    }
    // The status that ended the search is returned, so a caller can tell the plain end of the
    // cookies from a request failure.
    return static_cast<int>(st);
}

// ---- vouch-for redirect and response ----

int GTWeCSSOModule::sendVouchForRequest(GTWProxyTransaction* transaction,
                                        const GTWStringRef& host, const GTWStringRef& port,
                                        const GTWStringRef& path) {
    // The URL of the current request becomes the return address: it is cleaned of an old token,
    // appended to the vouching server's URL and sent as a 302. Only the response is prepared here;
    // the caller sets the answer code.
    GTWProxyRequest& request = transaction->request();
    GTWProxyServer* server = request.getServer();
    GTWAllocator* allocator = transaction->allocator();
    GTWStringRef full;
    if (uint32_t st = request.getFullURL(&full); st != 0) {
        logStatus(*this, 0x35F0230Du, st);
        return kNotMine;
    }
    GTWString returnURL(full, allocator);
    // The constructor cannot report a failed copy, so the lengths are compared.
    if (returnURL.getLen() != full.getLen())
        return kNoMemory;

    // The vouch-for argument of an earlier exchange is not carried back.
    GTWArgTable* table = nullptr;
    // The URL is put together again only if an argument was really removed; otherwise the original
    // text is kept unchanged.
    if (m_vfArgument.getLen() > 0 && request.getQuery(&table) == 0 && table != nullptr &&
        table->removeAll(ref(m_vfArgument)) == 0) {
        GTWString joined(allocator);
        const GTWStringRef* key = nullptr;
        const GTWString* value = nullptr;
        bool ok = true;
        bool first = true;
        for (auto it = table->iterate(); ok && it.next(key, value);) {
            ok = (first || joined.append(gtw_str_ampersand)) && joined.append(*key) &&
                 joined.append(gtw_str_equals) && joined.append(*value);
            first = false;
        }
        GTWBufferCursor cursor;
        cursor.set(GTWBuffer(full.getData(), full.getLen()));
        GTWStringRef parts[5];
        GTWString rebuilt(allocator);
        // If joining, parsing or building fails, returnURL keeps the full URL, old token included,
        // and the redirect still goes out.
        if (ok &&
            GTWHTTPParser::parseHTTPURL(cursor, &parts[0], &parts[1], &parts[2], &parts[3],
                                        &parts[4]) == 0 &&
            GTWHTTP::buildUrl(parts[0], parts[1], parts[2], parts[3], ref(joined), &rebuilt))
            returnURL.assign(rebuilt);
    }

    GTWStringRef serverName;
    if (server == nullptr) {
        return kNotMine;
    }
    if (uint32_t st = server->getName(&serverName); st != 0) {
        logStatus(*this, 0x35F02301u, st);
        return kNotMine;
    }
    int secure = 0;
    if (uint32_t st = request.getSecurity(&secure); st != 0) {
        logStatus(*this, 0x35F02300u, st);
        return static_cast<int>(st);
    }
    GTWStringRef serverPort;
    if (uint32_t st = server->getPortString(&serverPort); st != 0) {
        logStatus(*this, 0x35F0230Au, st);
        return static_cast<int>(st);
    }

    GTWString location(allocator);
    // The query has two parts without names: first the community name, then "&" and the return URL
    // as it stands. The URL comes last because it may contain "&" itself.
    if (!GTWHTTP::buildUrl(GTWStringRef(secure ? "https" : "http"), host, port, path,
                           ref(m_ecommunityName), &location) ||
        !location.append(gtw_str_ampersand) || !location.append(returnURL))
        return kNoMemory;
    if (uint32_t st = transaction->response().setHeader(GTWStringRef("Location"), ref(location));
        st != 0) {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, 0x35F02305u, vhostText(), moduleText(), 8,
                    "Location", static_cast<int>(location.getLen()), text(location),
                    gtw_status_text(st).c_str(), st);
        return static_cast<int>(st);
    }
    if (uint32_t st = transaction->response().setCode(302); st != 0) {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, 0x35F02306u, vhostText(), moduleText(), 302,
                    gtw_status_text(st).c_str(), st);
        return static_cast<int>(st);
    }
    return 0;
}

// Answers a vouch-for request: builds the return URL, has a token made for it with the key of its
// domain, and hands it to the token response. A non-zero status is sent to the other server in
// place of a signed-on user.
int GTWeCSSOModule::sendVouchForResponse(GTWProxyTransaction* transaction, GTWSession* session,
                                         const GTWStringRef& scheme, const GTWStringRef& host,
                                         const GTWStringRef& port, const GTWStringRef& path,
                                         const GTWStringRef& query, uint32_t status) {
    // Nobody to vouch for; a failure status needs no signed-on user.
    if (status == 0 && (session == nullptr || session->isUnauthCred()))
        return kNotMine;
    GTWProxyRequest& request = transaction->request();
    GTWAllocator* allocator = transaction->allocator();
    GTWString target(allocator);
    // The target holds the whole return URL with its query and is needed by the warning below as
    // well as by the token.
    if (!GTWHTTP::buildUrl(scheme, host, port, path, query, &target))
        return kNoMemory;
    // The token is sealed with the key of the return URL's domain; a host without one gets
    // no token.
    const std::string returnHost = str(host);
    void* handle = handleFor(gtw_ecsso_create_config, returnHost.c_str());
    if (handle == nullptr) {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, 0x35F022D5u, vhostText(), moduleText(),
                    static_cast<int>(target.getLen()), text(target));
        return kNotMine;
    }
    GTWProxyServer* server = request.getServer();
    GTWStringRef nameRef;
    if (server == nullptr)
        return kNotMine;
    if (uint32_t st = server->getName(&nameRef); st != 0) {
        logStatus(*this, 0x35F02301u, st);
        return static_cast<int>(st);
    }
    const std::string serverName = str(nameRef);
    // The record keeps pointers into target and serverName, as info does into qop and agent. These
    // locals have to stay unchanged until the token response has been made.
    kqauthn_sso_create_data_t data{text(target), status, 2, serverName.c_str()};
    const std::string qop = str(request.qopString());
    const GTWNCPStringRef agentRef = request.userAgent();
    const std::string agent(agentRef.getData() != nullptr ? agentRef.getData() : "",
                            static_cast<size_t>(agentRef.getLen()));
    kqauthn_authn_info info{};
    info.data = &data;
    info.qop = qop.c_str();
    info.browser_info = agent.c_str();
    // Credentials go into the token only when there is a success to report; with a failure status
    // the handle is invalid even if a session exists.
    info.existing_creds = session != nullptr && status == 0 ? session->getCredential()
                                                            : AZN_C_INVALID_HANDLE;
    // The mechanism names the vouching server by the record's domain text.
    info.domain = serverName.c_str();
    info.config = handle;
    GTWStringRef address;
    if (uint32_t st = request.getClientIP(address); st != 0) {
        logStatus(*this, 0x35F02308u, st);
        return kNotMine;
    }
    uint32_t addressBuffer = 0;
    const GTWVirtualHostConfig* vhost = virtualHostConfig();
    // The client's address is added with the virtual host's IPv6 and IPv4 settings; without a host
    // configuration both count as off.
    if (int st = gtw_authn_add_ipaddr_fields(address, &info, &addressBuffer,
                                             vhost != nullptr && vhost->ipv6Support(),
                                             vhost != nullptr && vhost->compatIpv4Support());
        st != 0) {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, 0x35F0242Du);
        return st;
    }
    // The form marker passed here is the argument by which authenticate on the receiving server
    // recognises a posted token. The minimum size is -1 when form redirects are disabled.
    return gtw_create_sso_token_response(&info, *transaction, m_formRedirectMinimumSize,
                                         &m_formRedirectPage, GTWStringRef(GTW_ECSSO_POST_ARG),
                                         ref(virtualHostName()), ref(name()));
}

// ---- exports ----

GTW_MODULE_EXPORT int gtw_module_create(GTWModule** module) {
    // The library exports one creation function for each of its three module classes. This object
    // holds the shared configuration, keys and handles, and the authentication module reaches it
    // through getModule().
    return gtw_make_module<GTWeCSSOModule>(module);
}
GTW_MODULE_EXPORT int gtw_auth_module_create(GTWAuthModule** module) {
    return gtw_make_module<GTWeCSSOAuthModule>(module);
}
GTW_MODULE_EXPORT int gtw_pre_authzn_module_create(GTWPreAuthznModule** module) {
    return gtw_make_module<GTWeCSSOPreAuthznModule>(module);
}
