#include "webplugin/proxy/module/session/session_data_kinds.h"

#include <pthread.h>

#include <cstring>

#include "webplugin/core/buffers/base64_converter.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/sundry/domain_names.h"
#include "webplugin/proxy/module/session/session.h"

namespace {
constexpr uint32_t kUnexpectedValue = 0x35F0247Fu;  // QLBIC1151E
constexpr int kNotAvailable = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr int kNoMemory = static_cast<int>(GTW_S_NO_MEMORY);

GTWStringRef name(const char* text) {
    return GTWStringRef(text, -1, true);
}

const GTWStringRef kKsv("ksv", 3, true);
const GTWStringRef kSessionQualifier("session", 7, true);

// Reads one value: absent leaves the field; any other failure is kept in rc (the first wins).
template <class F>
bool readField(int& rc, F get) {
    int st = get();
    if (st == 0)
        return true;
    if (st != kNotAvailable && rc == 0)
        rc = st;
    return false;
}
}  // namespace

// ---- GTWSessionCredData --------------------------------------------------------------------

const GTWStringRef GTWSessionCredData::kType("qz", 2, true);
const GTWStringRef GTWSessionCredData::kInstance("ksv", 3, true);

GTWSessionCredData::GTWSessionCredData(GTWAllocator*) : GTWSessionData(kType, kInstance) {}

GTWSessionCredData::~GTWSessionCredData() {
    releaseCredential();
}

void GTWSessionCredData::releaseCredential() {
    if (m_credential != 0 && (!m_unauthenticated || m_owned))
        azn_creds_delete(&m_credential);
    m_credential = 0;
}

void GTWSessionCredData::setCredentials(azn_creds_h_t creds, bool unauthenticated, bool owned) {
    if (creds != m_credential) {
        releaseCredential();
        m_credential = creds;
        m_credChanged = true;
        changed();
    }
    m_unauthenticated = unauthenticated;
    m_owned = owned;
}

void GTWSessionCredData::commitChange() {
    m_credChanged = false;
    GTWSessionData::commitChange();
}

int GTWSessionCredData::getData(GTWSessionDataStrings& set) const {
    int rc = 0;
    if (m_credential != 0) {
        azn_buffer_t pac = nullptr;
        azn_status_t st = azn_creds_get_pac(m_credential, nullptr, &pac);
        if (st != 0) {
            // The session cannot leave the process without its credential: say why (most
            // often no PAC key file is configured), as the store's own failure does not.
            unsigned int major = 0;
            unsigned int minor = 0;
            char* text = nullptr;
            const int mapped = gtw_map_azn_status_bits(st, &major, &minor, &text);
            if (text != nullptr)
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, 0x35F02014u, text, major, minor);
            else
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, 0x35F02015u, major, minor);
            azn_release_string(&text);
            return mapped;
        }
        rc = set.addString(name("com.kelvani.vr.qz.credential"),
                           GTWStringRef(static_cast<const char*>(pac->value),
                                        static_cast<int32_t>(pac->length)));
        azn_release_buffer(&pac);
        if (rc != 0)
            return rc;
    }
    rc = set.addNumber(name("com.kelvani.vr.qz.expiry"),
                       static_cast<unsigned int>(lifetimeExpiration() & 0xFFFFFFFF));
    if (rc != 0)
        return rc;
    const char* mech = gtw_authn_map_authn_type(m_authType, false);
    rc = set.addString(name("com.kelvani.vr.qz.auth-type"), name(mech != nullptr ? mech : ""));
    if (rc != 0)
        return rc;
    return set.addNumber(name("com.kelvani.vr.webgtw.session.auth-type"),
                         static_cast<int>(m_authType), &kSessionQualifier);
}

int GTWSessionCredData::setData(const GTWSessionDataStrings& set) {
    int rc = 0;
    GTWStringRef pacText;
    int st = set.getString(name("com.kelvani.vr.qz.credential"), &pacText);
    if (st == 0) {
        // The PAC must verify under the authorization runtime's key: a changed or foreign one is
        // refused and the held credential stays.
        azn_buffer_desc buffer{static_cast<size_t>(pacText.getLen()),
                               const_cast<char*>(pacText.getData())};
        azn_creds_h_t creds = 0;
        azn_status_t ast = azn_pac_get_creds(&buffer, nullptr, &creds);
        if (ast != 0)
            return gtw_map_azn_status(ast);
        releaseCredential();
        m_credential = creds;
        m_owned = true;
        m_credChanged = true;
    } else if (st != kNotAvailable) {
        rc = st;
    }
    if (rc == 0) {
        unsigned int expiry = 0;
        st = set.getNumber(name("com.kelvani.vr.qz.expiry"), &expiry);
        if (st == 0)
            setLifetimeExpiration(expiry);
        else if (st != kNotAvailable)
            rc = st;
    }
    if (rc == 0) {
        unsigned int type = 0;
        st = set.getNumber(name("com.kelvani.vr.webgtw.session.auth-type"), &type,
                           &kSessionQualifier);
        if (st == 0) {
            m_authType = static_cast<GTWAuthnType>(type);
        } else if (st == kNotAvailable) {
            GTWStringRef mech;
            st = set.getString(name("com.kelvani.vr.qz.auth-type"), &mech);
            if (st == 0) {
                m_authType = gtw_authn_map_authn_type(mech);
                if (m_authType == 0 && mech.getLen() > 0) {
                    GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kUnexpectedValue, mech.getData(),
                                "com.kelvani.vr.qz.auth-type", "ksv");
                    rc = static_cast<int>(GTW_S_SYS_INVALID);
                }
            } else if (st == kNotAvailable) {
                m_authType = static_cast<GTWAuthnType>(0);
            } else {
                rc = st;
            }
        } else {
            rc = st;
        }
    }
    if (m_credential != 0) {
        azn_string_t mech = nullptr;
        if (azn_creds_get_attr_value_string(m_credential, 0, azn_cred_mech_id, &mech) == 0 &&
            mech != nullptr) {
            m_unauthenticated = strcmp(mech, KQ_UNAUTH) == 0;
            azn_release_string(&mech);
        }
    }
    return rc;
}

int GTWSessionCredData::clone(GTWSessionData* target) const {
    auto* t = static_cast<GTWSessionCredData*>(target);
    t->releaseCredential();
    if (m_credential != 0) {
        azn_status_t st = azn_creds_copy(m_credential, &t->m_credential);
        if (st != 0)
            t->m_credential = 0;
    }
    t->setLifetimeExpiration(lifetimeExpiration());
    t->m_unauthenticated = m_unauthenticated;
    // The target holds its own copy.
    t->m_owned = m_credential != 0 ? true : m_owned;
    t->m_authType = m_authType;
    return 0;
}

// ---- GTWSessionAuthData --------------------------------------------------------------------

const GTWStringRef GTWSessionAuthData::kType("session", 7, true);
const GTWStringRef GTWSessionAuthData::kInstance("session", 7, true);

GTWSessionAuthData::GTWSessionAuthData(GTWAllocator* allocator)
    : GTWSessionData(kType, kInstance),
      m_authModuleName(allocator),
      m_sessionID(allocator),
      m_sessionIDRef(allocator),
      m_annotatedSessionID(allocator) {
    m_sessionIDRef.set(m_sessionID);
}

namespace {
const char* proxyText(int32_t state) {
    switch (state) {
        case gtw_session_proxy:
            return "yes";
        case gtw_session_not_proxy:
            return "no";
        case gtw_session_proxy_unknown:
            return "unknown";
        default:
            return "";
    }
}
}  // namespace

int GTWSessionAuthData::getData(GTWSessionDataStrings& set) const {
    int rc;
    if ((rc = set.addNumber(name("com.kelvani.vr.webgtw.session.auth-module-id"), m_authModuleID)) ||
        (rc = set.addString(name("com.kelvani.vr.webgtw.session.auth-module"),
                            GTWStringRef(m_authModuleName))) ||
        (rc = set.addNumber(name("com.kelvani.vr.webgtw.session.primary-auth-module-id"),
                            m_primaryAuthModuleID)) ||
        (rc = set.addString(name("com.kelvani.vr.webgtw.session.is-proxy"),
                            name(proxyText(m_proxy)))) ||
        (rc = set.addBool(name("com.kelvani.vr.webgtw.session.is-secondary"), m_secondary)) ||
        (rc = set.addBool(name("com.kelvani.vr.webgtw.session.logout-pwd-change"),
                          m_logoutOnPasswordChange)) ||
        (rc = set.addBool(name("com.kelvani.vr.webgtw.session.no-logout"), m_noLogout)) ||
        (rc = set.addString(name("com.kelvani.vr.ksv.session-index"), GTWStringRef(m_sessionID),
                            &kKsv)) ||
        (rc = set.addNumber(name("com.kelvani.vr.webgtw.session.prior-authn-level"),
                            m_priorAuthnLevel)) ||
        (rc = set.addNumber(name("com.kelvani.vr.webgtw.session.term-audit-action"),
                            m_terminateAuditAction)) ||
        (rc = set.addNumber(name("com.kelvani.vr.ksv.creation-time"),
                            static_cast<unsigned int>(m_creationTime & 0xFFFFFFFF), &kKsv)))
        return rc;
    if (m_justAuthenticated)
        return set.addBool(name("com.kelvani.vr.webgtw.session.just-authenticated"), true, nullptr,
                           GTW_REPL_POLICY2);
    return 0;
}

int GTWSessionAuthData::setData(const GTWSessionDataStrings& set) {
    int rc = 0;
    unsigned int u = 0;
    GTWStringRef text;
    bool b = false;
    if (readField(rc, [&] { return set.getNumber(name("com.kelvani.vr.webgtw.session.auth-module-id"), &u); }))
        m_authModuleID = u;
    if (rc == 0 && readField(rc, [&] { return set.getString(name("com.kelvani.vr.webgtw.session.auth-module"), &text); }))
        if (!m_authModuleName.assign(text))
            rc = kNoMemory;
    if (rc == 0 && readField(rc, [&] { return set.getNumber(name("com.kelvani.vr.webgtw.session.primary-auth-module-id"), &u); }))
        m_primaryAuthModuleID = u;
    if (rc == 0 && readField(rc, [&] { return set.getString(name("com.kelvani.vr.webgtw.session.is-proxy"), &text); })) {
        if (text.compare("yes", 3) == 0)
            m_proxy = gtw_session_proxy;
        else if (text.compare("no", 2) == 0)
            m_proxy = gtw_session_not_proxy;
        else if (text.compare("unknown", 7) == 0)
            m_proxy = gtw_session_proxy_unknown;
        else
            rc = static_cast<int>(GTW_S_SYS_INVALID);
    }
    if (rc == 0 && readField(rc, [&] { return set.getBool(name("com.kelvani.vr.webgtw.session.is-secondary"), &b); }))
        m_secondary = b;
    if (rc == 0 && readField(rc, [&] { return set.getBool(name("com.kelvani.vr.webgtw.session.logout-pwd-change"), &b); }))
        m_logoutOnPasswordChange = b;
    if (rc == 0 && readField(rc, [&] { return set.getBool(name("com.kelvani.vr.webgtw.session.no-logout"), &b); }))
        m_noLogout = b;
    if (rc == 0 && readField(rc, [&] { return set.getString(name("com.kelvani.vr.ksv.session-index"), &text, &kKsv); }))
        if (!setSessionIDText(text))
            rc = kNoMemory;
    if (rc == 0 && readField(rc, [&] { return set.getNumber(name("com.kelvani.vr.webgtw.session.prior-authn-level"), &u); }))
        m_priorAuthnLevel = u;
    if (rc == 0 && readField(rc, [&] { return set.getNumber(name("com.kelvani.vr.webgtw.session.term-audit-action"), &u); }))
        m_terminateAuditAction = u;
    if (rc == 0 && readField(rc, [&] { return set.getNumber(name("com.kelvani.vr.ksv.creation-time"), &u, &kKsv); }))
        m_creationTime = u;
    if (rc == 0) {
        m_justAuthenticated = false;
        if (readField(rc, [&] { return set.getBool(name("com.kelvani.vr.webgtw.session.just-authenticated"), &b); }))
            m_justAuthenticated = b;
    }
    return rc;
}

int GTWSessionAuthData::clearData() {
    m_justAuthenticated = false;
    return 0;
}

int GTWSessionAuthData::clone(GTWSessionData* target) const {
    auto* t = static_cast<GTWSessionAuthData*>(target);
    t->m_authModuleID = m_authModuleID;
    bool ok = t->m_authModuleName.assign(m_authModuleName);
    t->m_primaryAuthModuleID = m_primaryAuthModuleID;
    t->m_proxy = m_proxy;
    t->m_secondary = m_secondary;
    t->m_logoutOnPasswordChange = m_logoutOnPasswordChange;
    t->m_noLogout = m_noLogout;
    t->m_priorAuthnLevel = m_priorAuthnLevel;
    t->m_terminateAuditAction = m_terminateAuditAction;
    t->m_justAuthenticated = m_justAuthenticated;
    return ok ? 0 : kNoMemory;
}

int GTWSessionAuthData::import(const GTWSessionData* source) {
    if (source == this)
        return 0;
    int rc = source->clone(this);
    if (!setSessionIDText(static_cast<const GTWSessionAuthData*>(source)->m_sessionID))
        return kNoMemory;
    changed();
    return rc;
}

bool GTWSessionAuthData::setSessionIDText(const GTWStringRef& id) {
    bool ok = m_sessionID.assign(id);
    m_sessionIDRef.set(m_sessionID);
    m_annotatedBuilt = false;
    return ok;
}

void GTWSessionAuthData::swapSessionID(GTWSessionAuthData& other) {
    GTWString mine(m_sessionID, m_sessionID.getAllocator());
    setSessionIDText(other.m_sessionID);
    other.setSessionIDText(mine);
}

namespace {
pthread_once_t g_prefixOnce = PTHREAD_ONCE_INIT;
GTWString* g_prefix = nullptr;

void makePrefix() {
    static GTWString prefix;
    const char* server = gtw_get_azn_server_name();
    if (server != nullptr && *server != 0) {
        GTWBinaryToBase64Converter converter;
        converter.convertBuffer(prefix, GTWBuffer(server, -1));
    }
    g_prefix = &prefix;
}
}  // namespace

int GTWSessionAuthData::getAnnotatedSessionID(GTWStringRef& out) {
    if (!m_annotatedBuilt) {
        pthread_once(&g_prefixOnce, makePrefix);
        if (!m_annotatedSessionID.assign(*g_prefix))
            return kNoMemory;
        if (m_annotatedSessionID.append('_') && m_annotatedSessionID.append(m_sessionID))
            m_annotatedBuilt = true;
    }
    if (!m_annotatedBuilt)
        return kNoMemory;
    out.set(m_annotatedSessionID);
    return 0;
}

// ---- GTWSessionTransData -------------------------------------------------------------------

const GTWStringRef GTWSessionTransData::kType("trans", 5, true);
const GTWStringRef GTWSessionTransData::kInstance("session", 7, true);

GTWSessionTransData::GTWSessionTransData(GTWAllocator* allocator)
    : GTWSessionData(kType, kInstance), m_postAuthURL(allocator), m_authnURI(allocator) {}

int GTWSessionTransData::getData(GTWSessionDataStrings& set) const {
    int rc;
    if ((rc = set.addString(name("com.kelvani.vr.webgtw.trans.post-auth-url"), GTWStringRef(m_postAuthURL))) ||
        (rc = set.addBool(name("com.kelvani.vr.webgtw.trans.password-expired"), m_passwordExpired)) ||
        (rc = set.addBool(name("com.kelvani.vr.webgtw.trans.reauth"), m_reauthenticating)) ||
        (rc = set.addNumber(name("com.kelvani.vr.webgtw.trans.mfa"), m_mfaLevel)) ||
        (rc = set.addBool(name("com.kelvani.vr.webgtw.trans.reauth-grace-applied"), m_reauthGraceApplied)) ||
        (rc = set.addBool(name("com.kelvani.vr.webgtw.trans.reauth-reset-lifetime"), m_reauthResetLifetime)) ||
        (rc = set.addBool(name("com.kelvani.vr.webgtw.trans.is-initial-authn"), m_initialAuthentication)) ||
        (rc = set.addString(name("com.kelvani.vr.webgtw.trans.authn-uri"), GTWStringRef(m_authnURI))) ||
        (rc = set.addBool(name("com.kelvani.vr.webgtw.trans.can-be-terminated"), m_canBeTerminated)))
        return rc;
    return set.addBool(name("com.kelvani.vr.webgtw.trans.restore-on-auth"), m_restoreOnAuth);
}

int GTWSessionTransData::setData(const GTWSessionDataStrings& set) {
    // Each read's status is kept; the last one decides, absent counting as success.
    int st = 0;
    GTWStringRef text;
    auto readText = [&](const char* n, GTWString& field) {
        st = set.getString(name(n), &text);
        if (st == 0 && !field.assign(text))
            st = kNoMemory;
        return st == 0 || st == kNotAvailable;
    };
    auto readBool = [&](const char* n, bool& field) {
        bool b = false;
        st = set.getBool(name(n), &b);
        if (st == 0)
            field = b;
        return st == 0 || st == kNotAvailable;
    };
    unsigned int mfa = 0;
    if (!readText("com.kelvani.vr.webgtw.trans.post-auth-url", m_postAuthURL) ||
        !readBool("com.kelvani.vr.webgtw.trans.password-expired", m_passwordExpired) ||
        !readBool("com.kelvani.vr.webgtw.trans.reauth", m_reauthenticating))
        return st;
    st = set.getNumber(name("com.kelvani.vr.webgtw.trans.mfa"), &mfa);
    if (st == 0)
        m_mfaLevel = mfa;
    else if (st != kNotAvailable)
        return st;
    if (!readBool("com.kelvani.vr.webgtw.trans.reauth-grace-applied", m_reauthGraceApplied) ||
        !readBool("com.kelvani.vr.webgtw.trans.reauth-reset-lifetime", m_reauthResetLifetime) ||
        !readBool("com.kelvani.vr.webgtw.trans.is-initial-authn", m_initialAuthentication) ||
        !readText("com.kelvani.vr.webgtw.trans.authn-uri", m_authnURI) ||
        !readBool("com.kelvani.vr.webgtw.trans.can-be-terminated", m_canBeTerminated) ||
        !readBool("com.kelvani.vr.webgtw.trans.restore-on-auth", m_restoreOnAuth))
        return st;
    return st == kNotAvailable ? 0 : st;
}

int GTWSessionTransData::clone(GTWSessionData* target) const {
    auto* t = static_cast<GTWSessionTransData*>(target);
    bool ok = t->m_postAuthURL.assign(m_postAuthURL);
    t->m_passwordExpired = m_passwordExpired;
    t->m_mfaLevel = m_mfaLevel;
    t->m_reauthenticating = m_reauthenticating;
    t->m_reauthGraceApplied = m_reauthGraceApplied;
    t->m_reauthResetLifetime = m_reauthResetLifetime;
    t->m_restoreOnAuth = m_restoreOnAuth;
    t->m_initialAuthentication = m_initialAuthentication;
    ok = t->m_authnURI.assign(m_authnURI) && ok;
    return ok ? 0 : kNoMemory;
}

// ---- GTWStringSessionData ------------------------------------------------------------------

GTWStringSessionData::GTWStringSessionData(const GTWStringRef& type, const GTWStringRef& instance)
    : GTWSessionData(type, instance), m_value(m_allocator) {}

bool GTWStringSessionData::set(const GTWStringRefT<char>& text) {
    return m_value.assign(text);
}

const GTWNCPStringRef& GTWStringSessionData::get() const {
    m_view.set(m_value);
    return m_view;
}

// ---- GTWSessionCredAttribute ---------------------------------------------------------------

GTWSessionCredAttribute::GTWSessionCredAttribute(const char* name)
    : m_name(name), m_default("", 0, true) {}

GTWSessionCredAttribute::GTWSessionCredAttribute(const char* name, const GTWStringRef& defaultValue)
    : m_name(name), m_default(defaultValue) {
    m_value.set(m_default);
}

GTWSessionCredAttribute::GTWSessionCredAttribute(const GTWSessionCredAttribute& other)
    : m_name(other.m_name), m_default(other.m_default) {
    m_value.set(m_default);
}

GTWSessionCredAttribute::~GTWSessionCredAttribute() {
    releaseString();
    if (m_registered && m_session != nullptr)
        m_session->unregisterCredAttribute(this);
}

void GTWSessionCredAttribute::releaseString() const {
    if (m_string != nullptr)
        azn_release_string(&m_string);
    m_string = nullptr;
}

void GTWSessionCredAttribute::setSession(GTWSession* session) {
    GTW_ASSERT(!m_session || !session || m_session == session);
    if (session == m_session)
        return;
    if (m_session != nullptr && m_registered)
        m_session->unregisterCredAttribute(this);
    m_registered = false;
    m_session = session;
    if (m_session != nullptr)
        m_registered = m_session->registerCredAttribute(this);
}

const GTWStringRef& GTWSessionCredAttribute::getAttributeValue() const {
    if (m_session != nullptr && !m_checked) {
        releaseString();
        azn_string_t s = nullptr;
        azn_creds_h_t creds = m_session->getCredential();
        if (creds != 0 && azn_creds_get_attr_value_string(creds, 0, m_name, &s) == 0 && s != nullptr) {
            m_string = s;
            m_value.set(m_string, -1, true);
        } else {
            if (s != nullptr)
                azn_release_string(&s);
            m_value.set(m_default);
        }
        if (m_registered)
            m_checked = true;
    }
    return m_value;
}

void GTWSessionCredAttribute::doReset() {
    reset();
    m_checked = false;
}
