#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/ksutil/uuid.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/authn/framework/authn_helpers.h"
#include "reverseproxy/daemon/ssl/sid_cache.h"
#include "reverseproxy/datastreams/memory_streams.h"
#include "reverseproxy/session/vx_local_cache_key.h"
#include "reverseproxy/session/vx_session_log.h"

namespace {

constexpr unsigned long kAznCallFailed = 0x38ad50c9;  // NTXKQ0201E
constexpr const char kSessionIndexAttr[] = "tagvalue_session_index";
constexpr const char kLoginUserNameAttr[] = "tagvalue_login_user_name";
constexpr const char kMaxSessionsAttr[] = "tagvalue_max_concurrent_web_sessions";
constexpr const char kOwnerClass[] = "com.kelvani.vr.qz.user-name";
constexpr const char kKsv[] = "ksv";
constexpr const char kVexgard[] = "vexgard";

// Item numbers of the registration table (1-34); index 0 unused.
enum Item : uint32_t {
    kLastUserName = 1, kCreds, kAuthType, kOrigAuthType, kMpaType, kStepUp, kStepUpLevel,
    kOrigUrl, kReqCacheInProgress, kReqCacheStatus, kReqCacheRequest, kReqCacheBody, kAdiUrl,
    kIsReprocessing, kLifetimeExtended, kRefreshFailover, kReauthRequired, kLastStatus,
    kFailoverTimestamp, kOrigSessionKey, kInactivityTimeout, kCustomInactivityTimeout,
    kCustomLifetimeTimeout, kUserName, kUserUuid, kExpiry, kKeyClass, kKeyInstance,
    kSessionIndex, kVersion, kClass, kCreationTime, kIsInactive, kLastAccess, kItemCount
};

struct ItemName {
    const char* dataClass;
    const char* instance;
};

// Items 1-23, then (after the cookie jar's) 24-34; 27 and 28 take the published names.
const ItemName kItems[kItemCount] = {
    {nullptr, nullptr},
    {"com.kelvani.vr.vexgard.last-user-name", kVexgard},
    {"com.kelvani.vr.qz.credential", kKsv},
    {"com.kelvani.vr.qz.auth-type", kKsv},
    {"com.kelvani.vr.vexgard.orig-auth-type", kVexgard},
    {"com.kelvani.vr.vexgard.mpa-type", kVexgard},
    {"com.kelvani.vr.vexgard.step-up", kVexgard},
    {"com.kelvani.vr.vexgard.step-up-level", kVexgard},
    {"com.kelvani.vr.vexgard.orig-url", kVexgard},
    {"com.kelvani.vr.vexgard.req-cache-in-progress", kVexgard},
    {"com.kelvani.vr.vexgard.req-cache-status", kVexgard},
    {"com.kelvani.vr.vexgard.req-cache-request", kVexgard},
    {"com.kelvani.vr.vexgard.req-cache-body", kVexgard},
    {"com.kelvani.vr.vexgard.adi-url", kVexgard},
    {"com.kelvani.vr.vexgard.is-reprocessing", kVexgard},
    {"com.kelvani.vr.vexgard.lifetime-extended", kVexgard},
    {"com.kelvani.vr.vexgard.refresh-failover", kVexgard},
    {"com.kelvani.vr.vexgard.reauth-required", kVexgard},
    {"com.kelvani.vr.vexgard.last-status", kVexgard},
    {"com.kelvani.vr.vexgard.failover-timestamp", kVexgard},
    {"com.kelvani.vr.vexgard.orig-session-key", kVexgard},
    {"com.kelvani.vr.vexgard.inactivity-timeout", kVexgard},
    {"com.kelvani.vr.vexgard.custom-inactivity-timeout", kVexgard},
    {"com.kelvani.vr.vexgard.custom-lifetime-timeout", kVexgard},
    {kOwnerClass, kKsv},
    {"com.kelvani.vr.ksv.user-uuid", kKsv},
    {"com.kelvani.vr.qz.expiry", kKsv},
    {nullptr, kKsv},
    {nullptr, kKsv},
    {"com.kelvani.vr.ksv.session-index", kKsv},
    {"com.kelvani.vr.qz.version", kKsv},
    {"com.kelvani.vr.ksv.class", kKsv},
    {"com.kelvani.vr.ksv.creation-time", kKsv},
    {"com.kelvani.vr.qz.is-inactive", kKsv},
    {"com.kelvani.vr.qz.last-access", kKsv},
};

VXSessionDataRegistry* g_registry = nullptr;
uint32_t g_index[kItemCount] = {};
std::string g_keyClass;
std::string g_keyInstance;
VXCredsCacheEntry::SignOffCall g_signOff = nullptr;
VXCredsCacheEntry::DestructionAudit g_destructionAudit = nullptr;

uint32_t idx(uint32_t item) { return g_index[item]; }

VXSessionDataPriority transient() {
    return vx_cfg.session_replicate_transient_session_state != 0 ? VXSessionDataPriority1
                                                                  : VXSessionDataLocal;
}

uint32_t nowSeconds() { return static_cast<uint32_t>(time(nullptr)); }

void logAzn(const char* function, azn_status_t st) {
    VRW_LOG(VRW_SVC_WKQ, WKQ_S_AZN, VRW_SVC_ERROR, kAznCallFailed, "%s%lx", function,
            static_cast<unsigned long>(st));
}

// A credential attribute as text; false when absent or unreadable.
bool readAttr(azn_creds_h_t creds, const char* name, std::string* out) {
    azn_string_t value = nullptr;
    if (azn_creds_get_attr_value_string(creds, 0, name, &value) != 0 || value == nullptr) {
        return false;
    }
    *out = value;
    azn_release_string(&value);
    return true;
}

bool sameText(const ZUTF8String* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        return a == nullptr && b == nullptr;
    }
    return strcmp(a->c_str(), b) == 0;
}

// The SSL id's hex text back to the TLS layer's bytes; false for a malformed text.
bool hexToBytes(const std::string& hex, std::string* bytes) {
    if (hex.size() % 2 != 0) {
        return false;
    }
    bytes->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = isxdigit(static_cast<unsigned char>(hex[i])) ? hex[i] : -1;
        int lo = isxdigit(static_cast<unsigned char>(hex[i + 1])) ? hex[i + 1] : -1;
        if (hi < 0 || lo < 0) {
            return false;
        }
        char pair[3] = {hex[i], hex[i + 1], '\0'};
        bytes->push_back(static_cast<char>(strtoul(pair, nullptr, 16)));
    }
    return true;
}

}  // namespace

VXCredsCacheEntry::VXCredsCacheEntry()
    : VXCacheEntry(g_registry),
      m_lastAccessTime(nowSeconds()),
      m_createTime(m_lastAccessTime),
      m_lastUserNameItem(&getDataTable(), idx(kLastUserName), transient(), m_lastUserName, true),
      m_credsItem(&getDataTable(), idx(kCreds), VXSessionDataPriority2, this),
      m_authTypeItem(&getDataTable(), idx(kAuthType), VXSessionDataPriority2, m_authTypeUsed),
      m_origAuthTypeItem(&getDataTable(), idx(kOrigAuthType), VXSessionDataPriority2,
                         m_origAuthType),
      m_mpaTypeItem(&getDataTable(), idx(kMpaType), VXSessionDataPriority2, m_mpaType),
      m_stepUpItem(&getDataTable(), idx(kStepUp), transient(), m_stepUp),
      m_stepUpLevelItem(&getDataTable(), idx(kStepUpLevel), transient(), m_stepUpLevel),
      m_origUrlItem(&getDataTable(), idx(kOrigUrl), transient(), &m_origUrl, true),
      m_reqCacheInProgressItem(&getDataTable(), idx(kReqCacheInProgress), transient(),
                               m_reqCacheInProgress),
      m_reqCacheStatusItem(&getDataTable(), idx(kReqCacheStatus), transient(),
                           m_reqCacheStatus),
      m_reqCacheRequestItem(&getDataTable(), idx(kReqCacheRequest), transient(),
                            m_reqCacheRequest),
      m_reqCacheBodyItem(&getDataTable(), idx(kReqCacheBody), transient(), m_reqCacheBody),
      m_adiUrlItem(&getDataTable(), idx(kAdiUrl), transient(), &m_adiUrl, true),
      m_isReprocessingItem(&getDataTable(), idx(kIsReprocessing),
                           vx_cfg.session_replicate_transient_session_state != 0
                               ? VXSessionDataPriority3
                               : VXSessionDataLocal,
                           m_isReprocessing),
      m_lifetimeExtendedItem(&getDataTable(), idx(kLifetimeExtended), VXSessionDataPriority2,
                             m_lifetimeExtended),
      m_refreshFailoverItem(&getDataTable(), idx(kRefreshFailover), VXSessionDataPriority1,
                            m_refreshFailover),
      m_reauthRequiredItem(&getDataTable(), idx(kReauthRequired), transient(), m_reauthRequired),
      m_lastStatusItem(&getDataTable(), idx(kLastStatus), transient(), m_lastStatus),
      m_failoverTimestampItem(&getDataTable(), idx(kFailoverTimestamp), transient(),
                              m_failoverTimestamp),
      m_origSessionKeyItem(&getDataTable(), idx(kOrigSessionKey), VXSessionDataPriority1,
                           m_origSessionKey, true),
      m_inactivityTimeoutItem(&getDataTable(), idx(kInactivityTimeout), VXSessionDataPriority2,
                              m_inactivityTimeout),
      m_customInactivityTimeoutItem(&getDataTable(), idx(kCustomInactivityTimeout),
                                    VXSessionDataPriority2, m_customInactivityTimeout),
      m_customLifetimeTimeoutItem(&getDataTable(), idx(kCustomLifetimeTimeout),
                                  VXSessionDataPriority2, m_customLifetimeTimeout),
      m_sessOwnerItem(&getDataTable(), idx(kUserName), VXSessionDataPriority2, m_sessOwner, true),
      m_userUuidItem(&getDataTable(), idx(kUserUuid), VXSessionDataPriority2, m_userUuid, true),
      m_expiryItem(&getDataTable(), idx(kExpiry), VXSessionDataPriority2, m_lifetimeTimeout),
      m_keyClassItem(&getDataTable(), idx(kKeyClass), VXSessionDataPriority2, kOwnerClass),
      m_keyInstanceItem(&getDataTable(), idx(kKeyInstance), VXSessionDataPriority2, kKsv),
      m_sessIndexItem(&getDataTable(), idx(kSessionIndex), VXSessionDataPriority2, m_sessIndex,
                      true),
      m_versionItem(&getDataTable(), idx(kVersion), VXSessionDataPriority2),
      m_classItem(&getDataTable(), idx(kClass), VXSessionDataPriority2, "com.kelvani.vr.qz"),
      m_createTimeItem(&getDataTable(), idx(kCreationTime), VXSessionDataPriority1, m_createTime),
      m_isInactiveItem(&getDataTable(), idx(kIsInactive), VXSessionDataPriority2, m_isInactive),
      m_lastAccessItem(&getDataTable(), idx(kLastAccess), VXSessionDataPriority1,
                       m_lastAccessTime) {
    m_keyClassItem.setSkipSerialize(1);
    m_keyInstanceItem.setSkipSerialize(1);
    m_sessOwnerItem.setSkipSerialize(1);
    auto* info = new (std::nothrow) VXJunctionSessionInfo();
    if (info == nullptr) {
        VXSES_LOG_NO_MEMORY();
        return;
    }
    m_junctionSessInfo.assign(info);
    auto* jar = new (std::nothrow) VXCookieJar(&getDataTable(), g_registry);
    if (jar == nullptr) {
        VXSES_LOG_NO_MEMORY();
        return;
    }
    m_cookieJar.assign(jar);
}

VXCredsCacheEntry::~VXCredsCacheEntry() {
    VXSES_TRACE(6, "ENTER VXCredsCacheEntry::dtor");
    if (m_endsSession) {
        endSession();
    }
    azn_creds_delete(&m_creds);
    delete m_origUrl;
    delete m_reqCacheRequest;
    delete m_reqCacheBody;
    delete m_adiUrl;
    VXSES_TRACE(6, "RETURN VXCredsCacheEntry::dtor");
    m_cookieJar.reset();
    m_junctionSessInfo.reset();
}

void VXCredsCacheEntry::endSession() {
    auditDestruction();
    if (g_signOff != nullptr && vx_cfg.acnt_mgt_single_signoff_uri != nullptr &&
        vx_cfg.acnt_mgt_single_signoff_uri[0] != nullptr) {
        g_signOff(this);
    }
    std::string bytes;
    if (!m_sslId.empty() && hexToBytes(m_sslId, &bytes)) {
        sid_cache_delete(reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<int>(bytes.size()));
    }
}

void VXCredsCacheEntry::deleteCopy(VXCredsCacheEntry* entry) {
    if (entry != nullptr) {
        entry->m_endsSession = false;
        delete entry;
    }
}

void VXCredsCacheEntry::auditDestruction() {
    VXSES_TRACE(6, "ENTER CredsCacheEntry::auditDestruction");
    if (g_destructionAudit != nullptr && m_authTypeUsed != 0 && getIsImpersonated() == 0) {
        loadLoginUserName();
        loadAznUserName();
        g_destructionAudit(this);
    }
    VXSES_TRACE(6, "RETURN CredsCacheEntry::auditDestruction");
}

uint32_t VXCredsCacheEntry::getCanDelegate() {
    if (m_canDelegate == 0) {
        m_canDelegate = is_group_member("quorvd-servers", m_creds) ? 1 : 0;
    }
    return m_canDelegate;
}

uint32_t VXCredsCacheEntry::getIsSuAdmin() {
    if (m_isSuAdmin == 0) {
        m_isSuAdmin = is_group_member("su-admins", m_creds) ? 1 : 0;
    }
    return m_isSuAdmin;
}

void VXCredsCacheEntry::setSignOffCall(SignOffCall call) { g_signOff = call; }

void VXCredsCacheEntry::setDestructionAudit(DestructionAudit call) { g_destructionAudit = call; }

void VXCredsCacheEntry::setOwnerKeyNames(const char* keyClass, const char* keyInstance) {
    g_keyClass = keyClass != nullptr ? keyClass : "";
    g_keyInstance = keyInstance != nullptr ? keyInstance : "";
}

VXSessionDataRegistry* VXCredsCacheEntry::getRegistry() { return g_registry; }

void VXCredsCacheEntry::resetRegistry() {
    delete g_registry;
    g_registry = nullptr;
    for (uint32_t& i : g_index) {
        i = 0;
    }
}

void VXCredsCacheEntry::setup(unsigned long* status) {
    VXSES_TRACE(6, "ENTER VXCredsCacheEntry::setup");
    *status = 0;
    if (g_registry != nullptr) {
        VXSES_TRACE(6, "RETURN VXCredsCacheEntry::setup rc=0x%08lx", *status);
        return;
    }
    g_registry = new (std::nothrow) VXSessionDataRegistry();
    if (g_registry == nullptr) {
        VXSES_LOG_NO_MEMORY();
        *status = VXSES_NO_MEMORY;
        VXSES_TRACE(6, "RETURN VXCredsCacheEntry::setup rc=0x%08lx", *status);
        return;
    }
    for (uint32_t i = kLastUserName; i <= kCustomLifetimeTimeout; ++i) {
        g_index[i] = g_registry->registerData(kItems[i].dataClass, kItems[i].instance);
    }
    VXCookieJar::setupData(g_registry);
    for (uint32_t i = kUserName; i < kItemCount; ++i) {
        const char* dataClass = kItems[i].dataClass;
        const char* instance = kItems[i].instance;
        if (i == kKeyClass || i == kKeyInstance) {
            // Without the session server's names the pair is not registered and never
            // travels: two nameless pairs would share one index.
            const std::string& name = i == kKeyClass ? g_keyClass : g_keyInstance;
            if (name.empty()) {
                continue;
            }
            dataClass = name.c_str();
        }
        g_index[i] = g_registry->registerData(dataClass, instance);
    }
    *status = VXCacheEntry::setupData(g_registry);
    VXSES_TRACE(6, "RETURN VXCredsCacheEntry::setup rc=0x%08lx", *status);
}

VXCredsCacheEntry* VXCredsCacheEntry::getNewEntry(unsigned long* status) {
    VXSES_TRACE(6, "ENTER VXCredsCacheEntry::getNewEntry");
    *status = 0;
    auto* entry = new (std::nothrow) VXCredsCacheEntry();
    if (entry == nullptr) {
        VXSES_LOG_NO_MEMORY();
        *status = VXSES_NO_MEMORY;
    }
    VXSES_TRACE(6, "RETURN VXCredsCacheEntry::getNewEntry rc=0x%08lx", *status);
    return entry;
}

void VXCredsCacheEntry::markChanged(uint32_t item) {
    VXSessionData* data = getDataTable().getItemForKey(idx(item));
    if (data != nullptr) {
        data->setHasChanged(1);
    }
}

template <typename T>
void VXCredsCacheEntry::storeDiffers(T& field, T value, uint32_t item) {
    if (field != value) {
        markChanged(item);
        field = value;
    }
}

int64_t VXCredsCacheEntry::getLifetimeTimeout(bool* own) const {
    if (own != nullptr) {
        *own = m_customLifetimeTimeout != 0;
    }
    return m_lifetimeTimeout;
}

int32_t VXCredsCacheEntry::getInactivityTimeout(bool* own) const {
    if (own != nullptr) {
        *own = m_customInactivityTimeout != 0;
    }
    return m_inactivityTimeout != 0 ? m_inactivityTimeout : vx_cfg.session_inactive_timeout;
}

void VXCredsCacheEntry::setIsInactive_(uint32_t inactive) {
    storeDiffers(m_isInactive, inactive, kIsInactive);
}

void VXCredsCacheEntry::setLifetimeTimeout(int64_t expiry, bool own) {
    auto value = static_cast<uint32_t>(expiry);
    uint32_t flag = own ? 1 : 0;
    VXSES_TRACE(9, "VXCredsCacheEntry::setLifetimeTimeout = %d (%d)", static_cast<int>(value),
                static_cast<int>(flag));
    if (hasCreds() != 0) {
        if (value != m_lifetimeTimeout) {
            markChanged(kExpiry);
        }
        if (flag != m_customLifetimeTimeout) {
            markChanged(kCustomLifetimeTimeout);
        }
    }
    m_lifetimeTimeout = value;
    m_customLifetimeTimeout = flag;
}

void VXCredsCacheEntry::setInactivityTimeout(int32_t seconds, bool own) {
    uint32_t flag = own ? 1 : 0;
    VXSES_TRACE(9, "VXCredsCacheEntry::setInactivityTimeout = %d (%d)", seconds,
                static_cast<int>(flag));
    if (hasCreds() != 0) {
        if (seconds != m_inactivityTimeout) {
            markChanged(kInactivityTimeout);
        }
        if (flag != m_customInactivityTimeout) {
            markChanged(kCustomInactivityTimeout);
        }
    }
    m_inactivityTimeout = seconds;
    m_customInactivityTimeout = flag;
}

uint32_t VXCredsCacheEntry::canReplicate() const {
    return hasCreds() != 0 ? 1 : (vx_cfg.session_replicate_transient_session_state != 0 ? 1 : 0);
}

void VXCredsCacheEntry::setSessionAttribute(const char* name, const char* value,
                                            bool inCredential) {
    if (name == nullptr) {
        return;
    }
    m_attributes[name] = value != nullptr ? value : "";
    if (inCredential && hasCreds() != 0) {
        azn_creds_set_attr_value_string(m_creds, 0, name, m_attributes[name].c_str());
        markChanged(kCreds);
    }
}

const char* VXCredsCacheEntry::getSessionAttribute(const char* name) const {
    auto it = name != nullptr ? m_attributes.find(name) : m_attributes.end();
    return it != m_attributes.end() ? it->second.c_str() : nullptr;
}

void VXCredsCacheEntry::getSessOwner(ZUTF8String& out) {
    if (m_sessOwner.isEmpty() && hasCreds() != 0) {
        azn_string_t name = nullptr;
        azn_status_t st = azn_creds_get_attr_value_string(m_creds, 0, azn_cred_principal_name,
                                                          &name);
        if (st == 0 && name != nullptr) {
            std::string lower = name;
            for (char& c : lower) {
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            }
            m_sessOwner = lower.c_str();
            azn_release_string(&name);
        } else {
            logAzn("azn_creds_get_attr_value_string(azn_cred_principal_name)", st);
        }
    }
    uint32_t skip = m_sessOwner.isEmpty() ? 1 : 0;
    for (VXSessionData* item : {static_cast<VXSessionData*>(&m_sessOwnerItem),
                                static_cast<VXSessionData*>(&m_keyClassItem),
                                static_cast<VXSessionData*>(&m_keyInstanceItem)}) {
        item->setHasChanged(1);
        item->setSkipSerialize(skip);
    }
    out = m_sessOwner.c_str();
    VXSES_TRACE(9, "VXCredsCacheEntry::getSessOwner = %s", m_sessOwner.c_str());
}

void VXCredsCacheEntry::setSessOwner(const char* owner) {
    m_sessOwner = owner != nullptr ? owner : "";
}

int32_t VXCredsCacheEntry::getMaxSessionPolicy() {
    if (hasCreds() == 0) {
        return 0;
    }
    if (m_maxSessionPolicy != VX_CREDS_POLICY_UNREAD) {
        return m_maxSessionPolicy;
    }
    if (vx_cfg.session_enforce_max_sessions_policy == 0) {
        m_maxSessionPolicy = 0;
        return 0;
    }
    azn_string_t text = nullptr;
    azn_status_t st = azn_creds_get_attr_value_string(m_creds, 0, kMaxSessionsAttr, &text);
    if (st != 0) {
        text = nullptr;
    }
    VXSES_TRACE(9, "max-concurrent-web-sessions policy from cred = %s",
                text != nullptr ? text : "(null)");
    int32_t policy = 0;
    if (text == nullptr) {
        logAzn("azn_creds_get_attr_value_string(tagvalue_max_concurrent_web_sessions)", st);
    } else if (strcmp(text, azn_policy_unset) == 0 || strcmp(text, azn_policy_unlimited) == 0 ||
               strcmp(text, "0") == 0) {
        policy = 0;
    } else if (strcmp(text, azn_policy_displace) == 0) {
        policy = -1;
    } else {
        char* end = nullptr;
        errno = 0;
        long number = strtol(text, &end, 10);
        if (*text != '\0' && end != nullptr && *end == '\0' && errno == 0 && number > 0 &&
            number <= INT32_MAX && isdigit(static_cast<unsigned char>(*text))) {
            policy = static_cast<int32_t>(number);
        } else {
            VRWEB_LOG(nsupper_svc_handle, kWnsSession, VRW_SVC_ERROR, VX_CREDS_INVALID_POLICY,
                      "%d", static_cast<int>(number));
        }
    }
    if (text != nullptr) {
        azn_release_string(&text);
    }
    m_maxSessionPolicy = policy;
    return policy;
}

void VXCredsCacheEntry::setMaxSessionPolicy(int32_t policy) {
    VXSES_TRACE(9, "Setting max-concurrent-web-sessions policy to %d\n", policy);
    m_maxSessionPolicy = policy;
}

azn_creds_h_t VXCredsCacheEntry::getCreds() const {
    azn_creds_h_t copy = AZN_C_INVALID_HANDLE;
    if (m_creds != AZN_C_INVALID_HANDLE && azn_creds_copy(m_creds, &copy) != 0) {
        copy = AZN_C_INVALID_HANDLE;
    }
    return copy;
}

void VXCredsCacheEntry::setCreds(azn_creds_h_t creds) {
    azn_creds_h_t copy = AZN_C_INVALID_HANDLE;
    if (creds != AZN_C_INVALID_HANDLE && azn_creds_copy(creds, &copy) != 0) {
        copy = AZN_C_INVALID_HANDLE;
    }
    setCredsNoCopy(copy);
}

void VXCredsCacheEntry::setCredsNoCopy(azn_creds_h_t creds) {
    VXSES_TRACE(9, "VXCredsCacheEntry::setCredsNoCopy = 0x%08lx",
                static_cast<unsigned long>(m_creds));
    markChanged(kCreds);
    if (m_creds != creds) {
        azn_creds_delete(&m_creds);
    }
    m_creds = creds;
    if (hasCreds() != 0) {
        markChanged(kExpiry);
        markChanged(kInactivityTimeout);
        syncSessIndex();
    }
    m_isSuAdmin = 0;
    m_canDelegate = 0;
    m_aznUserName.clear();
    m_loginUserName.clear();
    std::string uuid;
    if (hasCreds() != 0 && readAttr(m_creds, azn_cred_principal_uuid, &uuid) &&
        strcmp(uuid.c_str(), m_userUuid.c_str()) != 0) {
        m_userUuid = uuid.c_str();
        markChanged(kUserUuid);
    }
    if (vx_cfg.server_clear_cached_sso_tokens_on_reauth != 0) {
        auto* info = new (std::nothrow) VXJunctionSessionInfo();
        if (info == nullptr) {
            VXSES_LOG_NO_MEMORY();
            return;
        }
        m_junctionSessInfo.assign(info);
    }
    if (vx_cfg.server_clear_cookie_jar_on_reauth != 0) {
        auto* jar = new (std::nothrow) VXCookieJar(&getDataTable(), g_registry);
        if (jar == nullptr) {
            VXSES_LOG_NO_MEMORY();
            return;
        }
        m_cookieJar.assign(jar);
    }
    if (hasCreds() != 0) {
        for (const auto& [name, value] : m_attributes) {
            azn_creds_set_attr_value_string(m_creds, 0, name.c_str(), value.c_str());
        }
    }
}

void VXCredsCacheEntry::syncSessIndex() {
    std::string attr;
    if (readAttr(m_creds, kSessionIndexAttr, &attr)) {
        if (strcmp(attr.c_str(), m_sessIndex.c_str()) != 0) {
            m_sessIndex = attr.c_str();
            markChanged(kSessionIndex);
        }
        return;
    }
    if (!m_sessIndex.isEmpty()) {
        azn_creds_set_attr_value_string(m_creds, 0, kSessionIndexAttr, m_sessIndex.c_str());
        return;
    }
    std::string index;
    if (vx_cfg.acnt_mgt_enable_secret_token_validation != 0) {
        VXLocalCacheKey key("");
        unsigned long st = 0;
        key.makeRandomKey(&st);
        if (st != 0) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, st, "");
            return;
        }
        int32_t type = 0;
        const char* bytes = nullptr;
        int32_t length = 0;
        key.getInternalId(&type, &bytes, &length);
        index.assign(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    } else {
        ks_uuid_t uuid{};
        uint32_t st = 0;
        ks_uuid_create(&uuid, &st);
        char* text = nullptr;
        if (st == 0) {
            ks_uuid_to_string(&uuid, &text, &st);
        }
        if (st != 0 || text == nullptr) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, st, "");
            return;
        }
        index = text;
        ks_uuid_string_free(&text, &st);
    }
    m_sessIndex = index.c_str();
    markChanged(kSessionIndex);
    azn_creds_set_attr_value_string(m_creds, 0, kSessionIndexAttr, m_sessIndex.c_str());
}

uint32_t VXCredsCacheEntry::canUseCred() const {
    return m_lastStatus == VX_CREDS_PASSWORD_EXPIRED || m_tooManySessions != 0 ? 0 : 1;
}

void VXCredsCacheEntry::loadAznUserName() {
    if (!m_aznUserName.isEmpty() || hasCreds() == 0) {
        return;
    }
    azn_string_t name = nullptr;
    azn_status_t st = azn_creds_get_attr_value_string(m_creds, 0, azn_cred_principal_name, &name);
    if (st == 0 && name != nullptr) {
        m_aznUserName = name;
        azn_release_string(&name);
    } else {
        logAzn("azn_creds_get_attr_value_string(azn_cred_principal_name)", st);
    }
}

void VXCredsCacheEntry::loadLoginUserName() {
    if (!m_loginUserName.isEmpty() || hasCreds() == 0) {
        return;
    }
    std::string name;
    if (readAttr(m_creds, kLoginUserNameAttr, &name)) {
        m_loginUserName = name.c_str();
        return;
    }
    loadAznUserName();
    m_loginUserName = m_aznUserName.c_str();
}

uint32_t VXCredsCacheEntry::hasAznUserName() {
    loadAznUserName();
    return m_aznUserName.isEmpty() ? 0 : 1;
}

void VXCredsCacheEntry::getAznUserName(ZUTF8String& out) {
    loadAznUserName();
    out = m_aznUserName.c_str();
}

uint32_t VXCredsCacheEntry::hasLoginUserName() {
    loadLoginUserName();
    return m_loginUserName.isEmpty() ? 0 : 1;
}

void VXCredsCacheEntry::getLoginUserName(ZUTF8String& out) {
    loadLoginUserName();
    out = m_loginUserName.c_str();
}

const char* VXCredsCacheEntry::getLoginUserName() const {
    // The cache of the name is filled on first use, also for a caller holding a const entry.
    const_cast<VXCredsCacheEntry*>(this)->loadLoginUserName();
    return m_loginUserName.c_str();
}

uint32_t VXCredsCacheEntry::hasLastUserName() {
    if (m_lastUserName.isEmpty()) {
        loadLoginUserName();
        m_lastUserName = m_loginUserName.c_str();
    }
    return m_lastUserName.isEmpty() ? 0 : 1;
}

void VXCredsCacheEntry::getLastUserName(ZUTF8String& out) {
    hasLastUserName();
    out = m_lastUserName.c_str();
}

void VXCredsCacheEntry::setLastUserName(const char* name) {
    const char* text = name != nullptr ? name : "";
    if (strcmp(text, m_lastUserName.c_str()) != 0) {
        markChanged(kLastUserName);
        m_lastUserName = text;
    }
}

void VXCredsCacheEntry::setAuthTypeUsed(uint32_t type) {
    storeDiffers(m_authTypeUsed, static_cast<int32_t>(type), kAuthType);
}
void VXCredsCacheEntry::setOrigAuthType(uint32_t type) {
    storeDiffers(m_origAuthType, static_cast<int32_t>(type), kOrigAuthType);
}
void VXCredsCacheEntry::setMpaType(int32_t type) { storeDiffers(m_mpaType, type, kMpaType); }
void VXCredsCacheEntry::setStepUp(uint32_t v) { storeDiffers(m_stepUp, v, kStepUp); }
void VXCredsCacheEntry::setStepUpLevel(int32_t v) { storeDiffers(m_stepUpLevel, v, kStepUpLevel); }
void VXCredsCacheEntry::setReqCacheInProgress(uint32_t v) {
    storeDiffers(m_reqCacheInProgress, v, kReqCacheInProgress);
}
void VXCredsCacheEntry::setReqCacheStatus(uint32_t v) {
    storeDiffers(m_reqCacheStatus, v, kReqCacheStatus);
}
void VXCredsCacheEntry::setRefreshFailover(uint32_t v) {
    storeDiffers(m_refreshFailover, v, kRefreshFailover);
}
void VXCredsCacheEntry::setReauthRequired(uint32_t v) {
    storeDiffers(m_reauthRequired, v, kReauthRequired);
}
void VXCredsCacheEntry::setLastStatus(uint32_t v) {
    VXSES_TRACE(9, "VXCredsCacheEntry::setLastStatus = 0x%08lx", static_cast<unsigned long>(v));
    storeDiffers(m_lastStatus, v, kLastStatus);
}
void VXCredsCacheEntry::setFailoverTimestamp(int64_t v) {
    storeDiffers(m_failoverTimestamp, static_cast<uint32_t>(v), kFailoverTimestamp);
}
void VXCredsCacheEntry::setLastAccessTime(int64_t v) {
    storeDiffers(m_lastAccessTime, static_cast<uint32_t>(v), kLastAccess);
}

void VXCredsCacheEntry::setIsReprocessing(uint32_t v) {
    m_isReprocessing = v;
    markChanged(kIsReprocessing);
}

void VXCredsCacheEntry::setLifetimeExtended(uint32_t v) {
    if (hasCreds() != 0 && v != m_lifetimeExtended) {
        markChanged(kLifetimeExtended);
    }
    m_lifetimeExtended = v;
}

void VXCredsCacheEntry::getOrigUrl(ZUTF8String& out) const {
    out = m_origUrl != nullptr ? m_origUrl->c_str() : "";
    VXSES_TRACE(9, "VXCredsCacheEntry::getOrigUrl = %s",
                m_origUrl != nullptr ? m_origUrl->c_str() : "(null)");
}

void VXCredsCacheEntry::setOrigUrl(const char* url) {
    if (sameText(m_origUrl, url)) {
        return;
    }
    markChanged(kOrigUrl);
    delete m_origUrl;
    m_origUrl = url != nullptr ? new ZUTF8String(url) : nullptr;
}

void VXCredsCacheEntry::getAdiUrl(ZUTF8String& out) const {
    out = m_adiUrl != nullptr ? m_adiUrl->c_str() : "";
}

void VXCredsCacheEntry::setAdiUrl(const char* url) {
    if (sameText(m_adiUrl, url)) {
        return;
    }
    markChanged(kAdiUrl);
    delete m_adiUrl;
    m_adiUrl = url != nullptr ? new ZUTF8String(url) : nullptr;
}

void VXCredsCacheEntry::setReqCacheRequestNoCopy(HTTPRequest* request) {
    if (request != m_reqCacheRequest) {
        delete m_reqCacheRequest;
    }
    m_reqCacheRequest = request;
    markChanged(kReqCacheRequest);
}

uint64_t VXCredsCacheEntry::getReqCacheBodyLen() const {
    return m_reqCacheBody != nullptr ? m_reqCacheBody->getLength() : 0;
}

void VXCredsCacheEntry::setReqCacheBodyNoCopy(BufferInStream* body) {
    if (body != m_reqCacheBody) {
        delete m_reqCacheBody;
    }
    m_reqCacheBody = body;
    markChanged(kReqCacheBody);
}

BufferInStream* VXCredsCacheEntry::takeReqCacheBody() {
    BufferInStream* body = m_reqCacheBody;
    m_reqCacheBody = nullptr;
    markChanged(kReqCacheBody);
    return body;
}

// The three secrets below are traced by presence and length only.
void VXCredsCacheEntry::getCachedFailoverCookieId(ZUTF8String& out) const {
    out = m_cachedFailoverCookieId.c_str();
    VXSES_TRACE(9, "VXCredsCacheEntry::getCachedFailoverCookieId = (%zu bytes)",
                m_cachedFailoverCookieId.size());
}

void VXCredsCacheEntry::setCachedFailoverCookieId(const char* id) {
    m_cachedFailoverCookieId = id != nullptr ? id : "";
}

void VXCredsCacheEntry::getSessIndex(ZUTF8String& out) const {
    out = m_sessIndex.c_str();
    VXSES_TRACE(9, "VXCredsCacheEntry::getSessIndex = (%zu bytes)", m_sessIndex.length());
}

const char* VXCredsCacheEntry::getOrigSessionKey() const {
    VXSES_TRACE(9, "VXCredsCacheEntry::getOrigSessionKey = (%zu bytes)",
                m_origSessionKey.length());
    return m_origSessionKey.c_str();
}

void VXCredsCacheEntry::setOrigSessionKey(const char* key) {
    m_origSessionKey = key != nullptr ? key : "";
    markChanged(kOrigSessionKey);
}

void VXCredsCacheEntry::setSslId(const char* hexId) {
    m_sslId = hexId != nullptr ? hexId : "";
}
