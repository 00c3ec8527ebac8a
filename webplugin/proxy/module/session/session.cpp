/*
 * Keeps one user's session: the credential, data about the sign-on, per-transaction data and two
 * expiry times. The first three live in built-in data objects registered with m_dataMgr under keys
 * 0 to 2; setters mark the object they change, and commitChange turns such marks into a
 * sessionDataChanged event for the registered modules. User name, UUID and QoP are cached from the
 * credential, so replacing it must be followed by resetCredAttributes. needsStoring says whether
 * the session has to be stored, and setStored then makes sure it has a credential of its own and
 * an ID. The destructor writes the audit record before it takes the session apart.
 */
#include "webplugin/proxy/module/session/session.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "platform/vraudutl/audit.h"
#include "platform/vraudutl/session_ref.h"
#include "webplugin/core/buffers/converter.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/sundry/azn_creds_util.h"
#include "webplugin/core/threads/clock.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/framework/module.h"
#include "webruntime/webcore/vrw_icc.h"

// The session trace component; set up with the table (session_table.cpp).
extern GTWTrace* gtw_session_trace;

namespace {
constexpr int kNoMemory = static_cast<int>(GTW_S_NO_MEMORY);
constexpr uint32_t kAuthnFailed = 0x35F02183u;     // QLBIC0387E
constexpr uint32_t kAttrReadText = 0x35F0230Bu;    // QLBIC0779E
constexpr uint32_t kAttrReadNoText = 0x35F0230Cu;  // QLBIC0780E
constexpr char kAuthnLevel[] = "AUTHENTICATION_LEVEL";

// Text for the audit record's termination reason. Reasons without a case of their own, noReason
// among them, come out as "application specific".
const char* reasonText(int32_t reason) {
    switch (reason) {
        case GTWSession::idleTimeout:
            return "idleTimeout";
        case GTWSession::terminatedByAdmin:
            return "sessionTerminatedByAdmin";
        case GTWSession::userLoggedOut:
            return "userLoggedOut";
        case GTWSession::reauthLockout:
            return "reauthLockout";
        case GTWSession::sessionDisplaced:
            return "sessionDisplaced";
        case GTWSession::sessionExpired:
            return "sessionExpired";
        default:
            return "application specific";
    }
}
}  // namespace

#define SESSION_TRACE(level, ...) GTW_TRACE(gtw_session_trace, level, __VA_ARGS__)

// ---- credential attributes of the session ---------------------------------------------------

GTWSession::UserName::UserName()
    : GTWSessionCredAttribute(azn_cred_principal_name, GTWStringRef("Unauthenticated", 15, true)) {}

// Drops the lower-case copy together with its flag. If the flag stayed set after a change of
// credential, lowerCase would go on returning the former user's name.
void GTWSession::UserName::reset() {
    m_haveLower = false;
    m_lower.clear();
}

// Converts on the first call and serves later calls from m_lower until reset. A failed conversion
// leaves m_haveLower false, so the next call tries again. The result refers to m_lower and is good
// only until the attribute is reset.
int GTWSession::UserName::lowerCase(GTWStringRef& out) {
    if (!m_haveLower) {
        GTWStringRef name = getAttributeValue();
        int rc = gtw_utf8_to_lower_conv.convert(m_lower, name);
        if (rc != 0)
            return rc;
        m_haveLower = true;
    }
    out.set(m_lower);
    return 0;
}

GTWSession::QoP::QoP() : GTWSessionCredAttribute(azn_cred_qop_info) {}

// Parses the attribute text once. hasChecked has to be asked before getAttributeValue, which
// fetches the text. Text that matches none of the three words leaves m_value as it was.
unsigned long GTWSession::QoP::value() {
    if (!hasChecked()) {
        const GTWStringRef& text = getAttributeValue();
        if (text.compare("integrity", 9) == 0)
            m_value = azn_perminfo_qop_value_integrity;
        else if (text.compare("privacy", 7) == 0)
            m_value = azn_perminfo_qop_value_privacy;
        else if (text.compare("none", 4) == 0)
            m_value = azn_perminfo_qop_value_none;
    }
    return m_value;
}

// ---- construction and end -------------------------------------------------------------------

GTWSession::GTWSession(GTWLWLockMgr* lockMgr, GTWTime* clock, int vhostIndex, GTWModuleIF* module,
                       GTWAllocator* allocator)
    : m_clock(clock),
      m_vhostIndex(vhostIndex),
      m_module(module),
      m_allocator(allocator),
      m_dataMgr(this, module != nullptr ? module->keyMgr() : nullptr, allocator),
      m_sessionLock((GTW_ASSERT(lockMgr != nullptr), lockMgr)),
      m_authData(allocator),
      m_transData(allocator),
      m_userUUID(azn_cred_principal_uuid),
      m_eventModules(false, allocator) {
    GTW_ASSERT(clock != nullptr);
    registerBuiltins();
    m_userName.setSession(this);
    m_qop.setSession(this);
    m_userUUID.setSession(this);
    m_authData.m_creationTime = m_clock->time();
    initializeStatics();
    m_dataMgr.setTrace(gtw_session_trace);
}

// The three objects are members of the session, so they are registered as not owned (false) and
// the manager must not delete them. Keys 0 to 2 are therefore reserved, and setSessionData treats
// them separately.
void GTWSession::registerBuiltins() {
    m_dataMgr.addDataObj(0, &m_credData, false);
    m_dataMgr.addDataObj(1, &m_authData, false);
    m_dataMgr.addDataObj(2, &m_transData, false);
}

// Ends the object's life from inside, so callers must not touch the session after this returns.
void GTWSession::deleteMe() {
    delete this;
}

// Records the end of the session. The action is the one set through setTerminateAuditAction, and a
// session without a module passes a null sink. Without an event there is nothing to fill in, and
// the method returns quietly. It reads the credential, the creation time and the session ID, so it
// has to run while these are still in place.
void GTWSession::writeAuditRecord() {
    uint32_t st = 0;
    VRAuditSink sink = m_module != nullptr ? m_module->successAuditSink() : nullptr;
    VRAuditEvent ev = KSAuditEventStart(sink, static_cast<int>(m_authData.m_terminateAuditAction),
                                        0, &st);
    if (ev == nullptr)
        return;
    VRAuditEventSetNameValue(ev, "vrtrc resource", "3", &st);
    VRAuditEventSetNameVal(ev, "vrtrc status", 0, &st);
    VRAuditEventSetNameVal(ev, "vrtrc logintime", m_authData.m_creationTime, &st);
    VRAuditEventSetNameValue(ev, "vrtrc sessionid", auditSessionRef().c_str(), &st);
    VRAuditEventSetNameValue(ev, "vrtrc termreason", reasonText(m_terminationReason), &st);
    const char* mech = gtw_authn_map_authn_type(m_credData.authType(), false);
    VRAuditEventSetNameValue(ev, "vrtrc authntype", mech != nullptr ? mech : "", &st);
    KSAuditEventSetCredInfo(ev, m_credData.credential(), &st);
    KSLogEventCommit(&ev, &st);
}

// Gives the reference that stands for the session ID in the audit record, or an empty string when
// the session has no annotated ID or the copy of it can't be made. The ID is first copied into a
// GTWString so that a plain C string can be passed on.
std::string GTWSession::auditSessionRef() {
    GTWStringRef annotated;
    if (getAnnotatedSessionID(annotated) != 0 || annotated.getLen() <= 0)
        return "";
    GTWString id(m_allocator);
    if (!id.assign(annotated))
        return "";
    return VRAuditSessionRef(VRWICCGetContext(), id.getData());
}

// The order matters: the audit record needs intact session data, and the session leaves the table
// before its attributes are detached.
GTWSession::~GTWSession() {
    writeAuditRecord();
    removeFromSessionTable();
    // The loop ends because setSession(nullptr) makes an attribute unregister itself, which lowers
    // m_credAttributeCount. Taking the last entry each time means that unregisterCredAttribute has
    // nothing to shift.
    while (m_credAttributeCount > 0)
        m_credAttributes[m_credAttributeCount - 1]->setSession(nullptr);
    m_userName.setSession(nullptr);
    m_qop.setSession(nullptr);
    m_userUUID.setSession(nullptr);
    GTWAllocator::deallocate(m_allocator, m_credAttributes);
    m_credAttributes = nullptr;
    m_eventModules.clear();
}

// ---- credential -------------------------------------------------------------------------------

int GTWSession::setCredential(azn_creds_h_t creds, bool unauthenticated, bool owned) {
    // True only for the step from unauthenticated to authenticated. A second sign-on in the same
    // session gives false and clears the mark left by the first.
    bool initial = !unauthenticated && m_credData.unauthenticated();
    if (initial != m_transData.m_initialAuthentication) {
        m_transData.m_initialAuthentication = initial;
        m_transData.changed();
    }
    // A session marked restoreOnAuth is stored once more when its unauthenticated phase ends, even
    // if it is already stored.
    if (m_transData.m_restoreOnAuth && m_credData.unauthenticated())
        m_storeAgain = true;
    if (!m_credData.unauthenticated() && m_credData.credential() != 0) {
        // Reauthentication keeps the credential the session already has. The new one serves to
        // prove that the same identity signed on; another identity gives kAuthnFailed.
        if (m_transData.m_reauthenticating) {
            bool same = gtw_azn_creds_id_equal(m_credData.credential(), creds) != 0;
            if (!same)
                SESSION_TRACE(1, "different credential supplied during reauthentication");
            // The new handle is deleted here because the session does not take it over, so the
            // caller must not use it afterwards. When the caller passes the session's own handle,
            // deleting it would destroy the credential still in use.
            if (creds != m_credData.credential())
                azn_creds_delete(&creds);
            resetExpirationTime();
            if (m_transData.m_reauthResetLifetime)
                resetLifetimeExpirationTime();
            return same ? 0 : static_cast<int>(kAuthnFailed);
        }
        SESSION_TRACE(7, "GTWSession::setCredential - deleting existing cred");
    }
    // From here the old values cached by the credential attributes no longer apply, which is why
    // resetCredAttributes follows.
    m_credData.setCredentials(creds, unauthenticated, owned);
    if (!unauthenticated)
        m_shouldBeStored = true;
    resetCredAttributes();
    // A no-logout mark belongs to the credential just replaced and doesn't carry over to the new
    // one.
    if (m_authData.m_noLogout) {
        m_authData.m_noLogout = false;
        m_authData.changed();
    }
    return 0;
}

// Gives an unauthenticated session a private copy of the credential it has been sharing.
// Authenticated sessions, credentials already owned and an empty handle need nothing and return 0.
// The copy is made by turning the credential into a PAC and back; if either step fails, the shared
// credential stays in place and the mapped status is returned.
int GTWSession::ensureCredOwnership() {
    if (!m_credData.unauthenticated() || m_credData.owned() || m_credData.credential() == 0)
        return 0;
    azn_buffer_t pac = nullptr;
    azn_status_t st = azn_creds_get_pac(m_credData.credential(), nullptr, &pac);
    if (st != 0)
        return gtw_map_azn_status(st);
    azn_creds_h_t copy = 0;
    st = azn_pac_get_creds(pac, nullptr, &copy);
    // Released before the status is looked at, so that the buffer is freed on the failure path
    // too.
    azn_release_buffer(&pac);
    if (st != 0)
        return gtw_map_azn_status(st);
    // The shared credential is not deleted: it is not ours.
    m_credData.setCredentials(0, true, false);
    // The handle was set to 0 as not owned just before, so the shared credential is let go without
    // being deleted and the copy is then taken over as owned.
    m_credData.setCredentials(copy, true, true);
    resetCredAttributes();
    return 0;
}

// Both marks are needed: the first says that the credential itself was replaced or updated, the
// second makes commitChange see changed data.
void GTWSession::setHasUpdatedCredential() {
    m_credData.setCredentialChanged();
    m_credData.changed();
}

void GTWSession::setAuthType(GTWAuthnType type) {
    SESSION_TRACE(8, "GTWSession::setAuthType - %x", static_cast<unsigned>(type));
    m_credData.setAuthType(type);
}

int64_t GTWSession::getLifetimeExpirationTime() const {
    int64_t t = m_credData.lifetimeExpiration();
    SESSION_TRACE(8, "GTWSession::getLifetimeExpirationTime - %" PRId64, t);
    return t;
}

void GTWSession::setLifetimeExpirationTime(int64_t t) {
    SESSION_TRACE(8, "GTWSession::setLifetimeExpirationTime - %" PRId64, t);
    if (m_credData.lifetimeExpiration() != t) {
        m_credData.setLifetimeExpiration(t);
        m_credData.changed();
    }
}

// Reads the level again from the credential, for use after the credential was altered. Without an
// authenticated credential it returns GTW_S_SYS_INVALID and leaves the levels alone. With
// savePrior the present level is kept as the prior one, which must happen before the level is
// overwritten.
int GTWSession::requeryAuthnLevel(bool savePrior) {
    if (m_credData.unauthenticated() || m_credData.credential() == 0)
        return static_cast<int>(GTW_S_SYS_INVALID);
    if (savePrior && m_authData.m_priorAuthnLevel != m_authnLevel) {
        m_authData.m_priorAuthnLevel = m_authnLevel;
        m_authData.changed();
    }
    azn_string_t text = nullptr;
    // Cleared first, so a credential without the attribute ends at level 0 instead of keeping the
    // old level. Text that doesn't start with a number also gives 0, as strtoul does.
    m_authnLevel = 0;
    if (azn_creds_get_attr_value_string(m_credData.credential(), 0, kAuthnLevel, &text) == 0 &&
        text != nullptr) {
        m_authnLevel = static_cast<unsigned int>(strtoul(text, nullptr, 10));
        azn_release_string(&text);
    }
    return 0;
}

namespace {
// Tells whether the attribute can be read as a string. Any failing status counts as absent, not
// just the one for a missing attribute. The value is released at once because only its presence
// matters.
bool credHas(azn_creds_h_t creds, const char* attribute) {
    azn_string_t v = nullptr;
    if (azn_creds_get_attr_value_string(creds, 0, attribute, &v) == 0) {
        azn_release_string(&v);
        return true;
    }
    return false;
}

// Logs a failed write of the authentication level, with the library's error text if there is one
// and otherwise with the major and minor codes alone.
void logSetFailure(azn_status_t st) {
    azn_string_t text = nullptr;
    unsigned major = azn_error_major(st), minor = azn_error_minor(st);
    if (azn_error_get_string(st, &text) == 0 && text != nullptr) {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, 0x35F02319u, kAuthnLevel, text, major, minor);
        azn_release_string(&text);
    } else {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, 0x35F0231Au, kAuthnLevel, major, minor);
    }
}
}  // namespace

// Completes a sign-on. It fills in credential attributes that are still missing, then records
// module name, module ID and level in the session. The credential is touched only when
// clientAddress and flag are both given and the session is authenticated. Attributes already in
// the credential win over the values offered here. Failures to read or write attributes do not
// stop the sign-on: the method returns 0.
int GTWSession::addAuthenticationData(unsigned int level, const GTWString& moduleName, int moduleID,
                                      const GTWStringRef& authnURI, bool secondary,
                                      int primaryModuleID, bool storeAgain, bool addNetworkAddress,
                                      bool addIPAddress, const GTWStringRef* clientAddress,
                                      int* flag, const GTWString* sessionInfoAttribute) {
    if (storeAgain)
        m_storeAgain = true;
    azn_creds_h_t creds = m_credData.credential();
    bool authenticated = !m_credData.unauthenticated() && creds != 0;
    if (clientAddress != nullptr && flag != nullptr) {
        if (authenticated) {
            azn_string_t text = nullptr;
            azn_status_t st = azn_creds_get_attr_value_string(creds, 0, kAuthnLevel, &text);
            bool write = false;
            if (st == 0) {
                unsigned long v = text != nullptr ? strtoul(text, nullptr, 10) : 0;
                azn_release_string(&text);
                // A level other than 0 in the credential replaces the caller's. With level 1
                // passed in and "2" in the credential, the session ends at level 2 and the
                // attribute is not written. With "0" or text that isn't a number, the caller's 1
                // stays and is written to the credential.
                if (v != 0) {
                    level = static_cast<unsigned int>(v);
                    SESSION_TRACE(3, "GTWSession::addAuthenticationData  - CDAS set authentication level %d",
                                  static_cast<int>(level));
                } else {
                    SESSION_TRACE(3, "GTWSession::addAuthenticationData  - No authentication level set by CDAS");
                    write = true;
                }
            } else if (azn_error_major(st) == 21) {
                SESSION_TRACE(3, "GTWSession::addAuthenticationData  - Authentication level not set by CDAS or kqauthn");
                write = true;
            } else {
                azn_string_t etext = nullptr;
                unsigned major = azn_error_major(st), minor = azn_error_minor(st);
                GTWString name(moduleName);
                if (azn_error_get_string(st, &etext) == 0 && etext != nullptr) {
                    GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kAttrReadText, "n/a", name.getData(),
                                kAuthnLevel, etext, major, minor);
                    azn_release_string(&etext);
                } else {
                    GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kAttrReadNoText, "n/a",
                                name.getData(), kAuthnLevel, major, minor);
                }
            }
            if (write) {
                char decimal[16];
                snprintf(decimal, sizeof decimal, "%u", level);
                SESSION_TRACE(3, "GTWSession::addAuthenticationData Setting authentication level to %s",
                              decimal);
                azn_status_t ws = azn_creds_set_attr_value_string(creds, 0, kAuthnLevel, decimal);
                if (ws != 0)
                    logSetFailure(ws);
            }
            // An address attribute that is already there is kept. Each flag is cleared on its own,
            // so one of the two can still be added when the other exists.
            if (addIPAddress && credHas(creds, azn_cred_ip_address))
                addIPAddress = false;
            if (addNetworkAddress && credHas(creds, azn_cred_network_address_str))
                addNetworkAddress = false;
            if (addIPAddress || addNetworkAddress) {
                GTWString address(*clientAddress);
                SESSION_TRACE(3, "GTWSession::addAuthenticationData - adding client IP address %s",
                              address.getData());
                gtw_azn_clean_cred_ipaddr_attrs(*clientAddress, creds, addNetworkAddress,
                                                addIPAddress);
            }
            // When nobody has stated a quality of protection, "privacy" is entered, which
            // QoP::value later turns into azn_perminfo_qop_value_privacy.
            if (!credHas(creds, azn_cred_qop_info)) {
                SESSION_TRACE(3, "GTWSession::addAuthenticationData - adding client QoP info %s",
                              "privacy");
                azn_creds_set_attr_value_string(creds, 0, azn_cred_qop_info, "privacy");
            }
            // The attributes may have been read before they were added above, so cached values
            // must be dropped.
            resetCredAttributes();
        }
        // The first authentication URI stays. A later sign-on in the same session doesn't replace
        // it.
        if (m_transData.m_authnURI.getLen() == 0 && m_transData.m_authnURI.assign(authnURI))
            m_transData.changed();
    }
    // Puts the annotated session ID into the credential under the configured attribute name. It is
    // skipped when the attribute exists or the session has no such ID yet.
    if (sessionInfoAttribute != nullptr && authenticated) {
        GTWString attr(*sessionInfoAttribute);
        if (!credHas(creds, attr.getData())) {
            GTWStringRef annotated;
            if (getAnnotatedSessionID(annotated) == 0) {
                GTWString value(annotated);
                SESSION_TRACE(3, "GTWSession::addAuthenticationData - adding user session info %s",
                              attr.getData());
                azn_creds_set_attr_value_string(creds, 0, attr.getData(), value.getData());
            }
        }
    }
    setAuthModuleName(moduleName);
    setAuthModuleID(static_cast<unsigned int>(moduleID));
    // Uses the level as settled above, which can be the credential's and not the argument. The
    // level held until now becomes the prior one.
    setAuthnLevel(level);
    if (m_authData.m_secondary != secondary) {
        m_authData.m_secondary = secondary;
        m_authData.changed();
    }
    // A primaryModuleID of -1 means none was given, and the one recorded earlier is kept.
    if (secondary && primaryModuleID != -1)
        setPrimaryAuthModuleID(static_cast<unsigned int>(primaryModuleID));
    return 0;
}

// ---- authentication data ---------------------------------------------------------------------

unsigned int GTWSession::getAuthModuleID() const {
    SESSION_TRACE(8, "GTWSession::getAuthModuleID - %d", static_cast<int>(m_authData.m_authModuleID));
    return m_authData.m_authModuleID;
}

int GTWSession::setAuthModuleID(unsigned int id) {
    SESSION_TRACE(8, "GTWSession::setAuthModuleID - %d", static_cast<int>(id));
    if (m_authData.m_authModuleID != id) {
        m_authData.m_authModuleID = id;
        m_authData.changed();
    }
    return 0;
}

unsigned int GTWSession::getPrimaryAuthModuleID() const {
    SESSION_TRACE(8, "GTWSession::getPrimaryAuthModuleID - %d",
                  static_cast<int>(m_authData.m_primaryAuthModuleID));
    return m_authData.m_primaryAuthModuleID;
}

int GTWSession::setPrimaryAuthModuleID(unsigned int id) {
    SESSION_TRACE(8, "GTWSession::setPrimaryAuthModuleID - %d", static_cast<int>(id));
    if (m_authData.m_primaryAuthModuleID != id) {
        m_authData.m_primaryAuthModuleID = id;
        m_authData.changed();
    }
    return 0;
}

int GTWSession::getAuthModuleName(GTWStringRef& out) const {
    SESSION_TRACE(8, "GTWSession::getAuthModuleName - %s", m_authData.m_authModuleName.getData());
    out.set(m_authData.m_authModuleName);
    return 0;
}

// The name is compared by length and bytes first, so that setting the same name again doesn't mark
// the data as changed and set off an event at the next commitChange.
int GTWSession::setAuthModuleName(const GTWString& name) {
    SESSION_TRACE(8, "GTWSession::setAuthModuleName - %s", name.getData());
    const GTWString& own = m_authData.m_authModuleName;
    bool same = own.getLen() == name.getLen() &&
                memcmp(own.getData(), name.getData(), static_cast<size_t>(own.getLen())) == 0;
    if (!same && m_authData.m_authModuleName.assign(name))
        m_authData.changed();
    return 0;
}

// Assigns and marks the data object only when the value really differs, so repeated settings cause
// no sessionDataChanged event. The do/while makes it a single statement after an if. The value v
// can be evaluated twice, so pass nothing with side effects.
#define GTW_SESSION_SET(field, data, v) \
    do {                                \
        if ((data).field != (v)) {      \
            (data).field = (v);         \
            (data).changed();           \
        }                               \
    } while (0)

void GTWSession::setIsProxy() {
    GTW_SESSION_SET(m_proxy, m_authData, gtw_session_proxy);
}
void GTWSession::setIsNotProxy() {
    GTW_SESSION_SET(m_proxy, m_authData, gtw_session_not_proxy);
}
void GTWSession::setSecondary(bool v) {
    GTW_SESSION_SET(m_secondary, m_authData, v);
}
void GTWSession::setLogoutOnPasswordChange(bool v) {
    GTW_SESSION_SET(m_logoutOnPasswordChange, m_authData, v);
}
void GTWSession::setNoLogout(bool v) {
    GTW_SESSION_SET(m_noLogout, m_authData, v);
}
void GTWSession::setTerminateAuditAction(unsigned int action) {
    GTW_SESSION_SET(m_terminateAuditAction, m_authData, action);
}
void GTWSession::setJustAuthenticated(bool v) {
    // The decision clears it on every request: a store only when it changes.
    if (m_authData.m_justAuthenticated != v)
        m_authData.m_justAuthenticated = v;
    // Setting the flag marks the data even if it was already set. Clearing it does not, so the
    // clearing on each request doesn't by itself lead to an event.
    if (v)
        m_authData.changed();
}
// Moves the current level to the prior one before overwriting it. Going from level 1 to 2 leaves
// prior 1 and current 2; setting 2 once more leaves both at 2.
void GTWSession::setAuthnLevel(unsigned int level) {
    GTW_SESSION_SET(m_priorAuthnLevel, m_authData, m_authnLevel);
    m_authnLevel = level;
}

// ---- per-transaction data ------------------------------------------------------------------

const GTWString& GTWSession::getPostAuthURL() const {
    SESSION_TRACE(8, "GTWSession::getPostAuthURL - %s", m_transData.m_postAuthURL.getData());
    return m_transData.m_postAuthURL;
}

int GTWSession::setPostAuthURL(const GTWStringRef& url) {
    if (m_transData.m_postAuthURL.assign(url))
        m_transData.changed();
    SESSION_TRACE(8, "GTWSession::setPostAuthURL - %s", m_transData.m_postAuthURL.getData());
    // The URL has to outlast this request, so even an unauthenticated session is now due for
    // storing.
    m_shouldBeStored = true;
    return 0;
}

int GTWSession::getAuthnURI(GTWStringRef& out) const {
    out.set(m_transData.m_authnURI);
    return 0;
}

int GTWSession::setAuthnURI(const GTWStringRef& uri) {
    if (m_transData.m_authnURI.assign(uri))
        m_transData.changed();
    return 0;
}

void GTWSession::setPasswordExpired(bool v) {
    GTW_SESSION_SET(m_passwordExpired, m_transData, v);
}
void GTWSession::setCanBeTerminated(bool v) {
    GTW_SESSION_SET(m_canBeTerminated, m_transData, v);
}
void GTWSession::setMFALevel(unsigned int level) {
    GTW_SESSION_SET(m_mfaLevel, m_transData, level);
}
int GTWSession::setReauthResetLifetime(bool v) {
    GTW_SESSION_SET(m_reauthResetLifetime, m_transData, v);
    return 0;
}
// Marks the data on each call, whether or not the value differs, unlike the setters built on the
// macro.
void GTWSession::setRestoreOnAuth(bool v) {
    m_transData.m_restoreOnAuth = v;
    m_transData.changed();
}
void GTWSession::setReauthenticating(bool v) {
    GTW_SESSION_SET(m_reauthenticating, m_transData, v);
    // An unauthenticated session has no earlier sign-on to repeat, so the flag alone is no reason
    // to store it.
    if (v && !m_credData.unauthenticated())
        m_shouldBeStored = true;
}
#undef GTW_SESSION_SET

// ---- storage ---------------------------------------------------------------------------------

bool GTWSession::needsStoring() const {
    return (!m_stored && m_shouldBeStored) || m_storeAgain;
}

// Called with true once the session is kept beyond the request. A shared unauthenticated
// credential is replaced by a copy first, since a kept session must not depend on one it doesn't
// own. An ID is made only if there is none, so storing again leaves the existing ID valid.
int GTWSession::setStored(bool v) {
    m_stored = v;
    if (!v)
        return 0;
    int rc = ensureCredOwnership();
    if (rc == 0 && m_authData.m_sessionID.getLen() == 0)
        rc = createSessionID();
    m_storeAgain = false;
    return rc;
}

// ---- time-outs -------------------------------------------------------------------------------

int64_t GTWSession::getTime() const {
    return m_clock->time();
}

int GTWSession::getIdleTimeout() const {
    SESSION_TRACE(8, "GTWSession::getIdleTimeout - %d", m_idleTimeout.load());
    return m_idleTimeout;
}

int GTWSession::getLifetimeTimeout() const {
    SESSION_TRACE(8, "GTWSession::getLifetimeTimeout - %d", m_lifetimeTimeout);
    return m_lifetimeTimeout;
}

// Starts the idle clock only if it was never set. A later change of the time-out takes effect on
// the expiry at the next resetExpirationTime: at time 1000 with 600 the expiry is 1600, and
// setting 300 afterwards leaves it there for now.
int GTWSession::setIdleTimeout(int t) {
    m_idleTimeout = t;
    if (m_idleExpiration.load() == 0)
        m_idleExpiration.store(getTime() + t);
    SESSION_TRACE(8, "GTWSession::setIdleTimeout - %d", t);
    return 0;
}

// Like the idle time-out, this sets the expiry only while it is still 0. A new value later doesn't
// extend a running session; resetLifetimeExpirationTime does that.
int GTWSession::setLifetimeTimeout(int t) {
    m_lifetimeTimeout = t;
    if (m_credData.lifetimeExpiration() == 0) {
        m_credData.setLifetimeExpiration(getTime() + t);
        m_credData.changed();
    }
    SESSION_TRACE(8, "GTWSession::setLifetimeTimeout - %" PRId64, m_credData.lifetimeExpiration());
    return 0;
}

// Starts a full lifetime from now. setCredential uses it during a reauthentication if
// m_reauthResetLifetime is set.
int GTWSession::resetLifetimeExpirationTime() {
    int64_t t = getTime() + m_lifetimeTimeout;
    if (m_credData.lifetimeExpiration() != t) {
        m_credData.setLifetimeExpiration(t);
        m_credData.changed();
    }
    SESSION_TRACE(8, "GTWSession::resetLifetimeExpirationTime - %" PRId64, t);
    return 0;
}

// Grants extra time for a reauthentication, once: m_reauthGraceApplied keeps repeated requests
// from pushing the end further away. The grace never shortens the lifetime. At time 1000 with
// grace 120, an expiry of 1050 becomes 1120, while 2000 stays 2000; in both cases the grace counts
// as used.
int GTWSession::setReauthGrace(int grace) {
    if (!m_transData.m_reauthGraceApplied) {
        int64_t t = getTime() + grace;
        if (t > m_credData.lifetimeExpiration()) {
            m_credData.setLifetimeExpiration(t);
            m_credData.changed();
        }
        m_transData.m_reauthGraceApplied = true;
        m_transData.changed();
    }
    SESSION_TRACE(8, "GTWSession::reauthApplyLifetimeGrace - %" PRId64,
                  m_credData.lifetimeExpiration());
    return 0;
}

// The earlier of the two ends decides: idle 1600 and lifetime 4600 give 1600. With an idle
// time-out of 0 the lifetime alone counts, whatever the idle expiry holds.
int64_t GTWSession::getExpirationTime() const {
    int64_t idle = m_idleExpiration.load(std::memory_order_relaxed);
    int64_t life = m_credData.lifetimeExpiration();
    SESSION_TRACE(8, "GTWSession::getExpirationTime - %" PRId64 " - %" PRId64, idle, life);
    // The idle time-out is read without the session lock by the sweep: idle 0 means no limit.
    if (m_idleTimeout == 0)
        return life;
    return idle < life ? idle : life;
}

// Moves the idle end only. The lifetime end still caps what getExpirationTime returns.
int GTWSession::setExpirationTime(int64_t t) {
    m_idleExpiration.store(t);
    SESSION_TRACE(8, "GTWSession::setExpirationTime - %" PRId64, t);
    return 0;
}

int GTWSession::resetExpirationTime() {
    int64_t t = getTime() + m_idleTimeout.load();
    // Within the clock's second the time stays what it is: no store (every request of the
    // session refreshes it, from whichever core serves it).
    if (m_idleExpiration.load(std::memory_order_relaxed) != t)
        m_idleExpiration.store(t);
    SESSION_TRACE(8, "GTWSession::resetExpirationTime - %" PRId64, t);
    return 0;
}

// ---- session data ----------------------------------------------------------------------------

int GTWSession::setSessionData(int key, GTWSessionData* data, bool owned) {
    int rc;
    if (key >= 0 && key <= 2) {
        GTWSessionData* builtin = m_dataMgr.getDataObj(key);
        rc = data != nullptr && builtin != nullptr ? builtin->import(data) : 0;
    } else {
        rc = m_dataMgr.addDataObj(key, data, owned);
    }
    if (rc == 0 && data != nullptr)
        m_shouldBeStored = true;
    return rc;
}

// Clearing the manager also drops the built-in objects, so they are registered again before their
// contents are emptied. The cached attributes go last, as they came from the credential just
// cleared.
int GTWSession::clearSessionData() {
    m_dataMgr.clear();
    registerBuiltins();
    m_credData.clearData();
    m_authData.clearData();
    m_transData.clearData();
    resetCredAttributes();
    return 0;
}

// Ends a round of changes. Modules are told before the manager commits, so the changes are still
// marked while they handle the event. Their answer is not looked at, and the commit goes ahead.
// With suppressEvent the changes are committed silently.
int GTWSession::commitChange(GTWProxyTransaction* transaction, bool suppressEvent) {
    // Building the trace block marshals the whole session, so the level is tested first.
    if (gtw_session_trace != nullptr && gtw_session_trace->enabled(7))
        traceSession();
    if (m_dataMgr.hasChanged()) {
        if (!suppressEvent)
            handleEvent(sessionDataChanged, transaction);
        m_dataMgr.commitChange();
    }
    return 0;
}

void GTWSession::traceSession() {
    GTWString block(m_allocator);
    block.grow(4096);
    static const char banner[] = "\n========================================\n";
    block.append(banner);
    char address[40];
    // The buffer is large enough: the fixed text has 14 characters and a 64-bit address at most 16
    // digits, which with the end mark makes 31 of 40 bytes.
    snprintf(address, sizeof address, "Session (0x%" PRIXPTR "): ", reinterpret_cast<uintptr_t>(this));
    block.append(address);
    block.append(userName());
    block.append("\n");
    GTWString data(m_allocator);
    if (m_dataMgr.constructTraceString(&data) == 0)
        block.append(data);
    else
        block.append("  error occurred during marshalling.\n");
    block.append(banner);
    SESSION_TRACE(7, "%s", block.getData());
}

// ---- credential attributes -------------------------------------------------------------------

GTWStringRef GTWSession::userName() {
    return m_userName.getAttributeValue();
}

GTWStringRef GTWSession::userUUID() {
    return m_userUUID.getAttributeValue();
}

int GTWSession::lcUserName(GTWStringRef& out) {
    return m_userName.lowerCase(out);
}

unsigned long GTWSession::qop() {
    return m_qop.value();
}

// Copies the name into the caller's string, so that it can be used after the lock is gone. A
// thread that already holds the session lock doesn't take it again, and still holds it on return.
// Returns the lock's status if that fails and kNoMemory if the copy does.
int GTWSession::copyUserName(GTWString* out) {
    bool mine = isLockedByMe();
    if (!mine) {
        int rc = lock(true);
        if (rc != 0)
            return rc;
    }
    int rc = out->assign(userName()) ? 0 : kNoMemory;
    if (!mine)
        unlock();
    return rc;
}

// Adds an attribute to those reset with the credential. The array holds plain pointers and grows
// by ten: the first entry makes room for 10, the eleventh for 20. If growing fails, the old array
// and its entries stay valid and false is returned.
bool GTWSession::registerCredAttribute(GTWSessionCredAttribute* attribute) {
    if (m_credAttributeCount == m_credAttributeRoom) {
        int32_t room = m_credAttributeRoom + 10;
        auto** grown = static_cast<GTWSessionCredAttribute**>(GTWAllocator::reallocate(
            m_allocator, m_credAttributes, sizeof(void*) * static_cast<uint64_t>(m_credAttributeRoom),
            sizeof(void*) * static_cast<uint64_t>(room)));
        if (grown == nullptr)
            return false;
        m_credAttributes = grown;
        m_credAttributeRoom = room;
    }
    m_credAttributes[m_credAttributeCount++] = attribute;
    return true;
}

// Closes the gap and keeps the order of the rest. Removing the first of three moves two pointers.
// An attribute that isn't registered is ignored.
void GTWSession::unregisterCredAttribute(GTWSessionCredAttribute* attribute) {
    for (int32_t i = 0; i < m_credAttributeCount; ++i) {
        if (m_credAttributes[i] == attribute) {
            memmove(&m_credAttributes[i], &m_credAttributes[i + 1],
                    sizeof(void*) * static_cast<size_t>(m_credAttributeCount - i - 1));
            --m_credAttributeCount;
            return;
        }
    }
}

// Makes the registered attributes read their values afresh from the credential. Without it,
// userName and the others could still answer for the previous credential.
void GTWSession::resetCredAttributes() {
    for (int32_t i = 0; i < m_credAttributeCount; ++i)
        m_credAttributes[i]->doReset();
}

// ---- events --------------------------------------------------------------------------------

int GTWSession::registerForEvents(GTWModuleIF* module) {
    // No check for an earlier registration is made here. The pointer is kept as it is, so a module
    // must deregister before it goes away.
    return m_eventModules.append(module) == 0 ? 0 : kNoMemory;
}

int GTWSession::deregisterFromEvents(GTWModuleIF* module) {
    for (auto it = m_eventModules.begin(); !it.atEnd(); ++it) {
        if (*it == module) {
            // Returns right after the removal, so the iterator isn't used again on the altered
            // list. Only the first match is taken out.
            m_eventModules.remove(it);
            return 0;
        }
    }
    return static_cast<int>(GTW_S_NOT_AVAILABLE);
}

// Asks the modules in list order and stops at the first status other than 0, so modules further
// down don't see that event.
int GTWSession::handleEvent(events_t event, GTWProxyTransaction* transaction) {
    for (auto it = m_eventModules.begin(); !it.atEnd(); ++it) {
        int rc = (*it)->handleEvent(event, this, transaction);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// A session that can't be terminated stays untouched and gives false. When ending a session, true
// means that this call ended it and false that it had already ended.
bool GTWSession::terminate(bool terminated) {
    if (!m_transData.m_canBeTerminated)
        return false;
    bool was = m_terminated;
    m_terminated = terminated;
    if (!terminated)
        return !was;
    // A reason set earlier, such as a logout, is kept; terminatedByAdmin only fills the gap. It
    // must be in place before the sessionEnd event goes out.
    if (m_terminationReason == noReason)
        m_terminationReason = terminatedByAdmin;
    handleEvent(sessionEnd, nullptr);
    return !was;
}

// Works in two steps: the modules are first asked with sessionEndRequested, and only if none
// refuses is the session ended. A refusal leaves the session running, though modules earlier in
// the list have already been asked.
int GTWSession::terminateByAdmin() {
    if (!m_transData.m_canBeTerminated || m_terminated)
        return static_cast<int>(GTW_S_SESSION_NOT_ENDED);
    // Every module is asked (the base answer, not supported, is no refusal): a session that
    // one of them could not end where it keeps it would be served there on.
    for (auto it = m_eventModules.begin(); !it.atEnd(); ++it) {
        // The modules are called directly because handleEvent would stop at the first
        // GTW_S_NOT_SUPPORTED, and those after it would never be asked.
        const int rc = (*it)->handleEvent(sessionEndRequested, this, nullptr);
        if (rc != 0 && rc != static_cast<int>(GTW_S_NOT_SUPPORTED))
            return static_cast<int>(GTW_S_SESSION_NOT_ENDED);
    }
    // Set before terminate, which fills in a reason only when there is none, so this replaces any
    // earlier one.
    m_terminationReason = terminatedByAdmin;
    terminate(true);
    return 0;
}
