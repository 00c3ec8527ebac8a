// The session data kinds of the distributed-session module and their replication strings.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "webplugin/core/buffers/base64_converter.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/memory/shared_mem.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/msg/core/web_trans_answer.h"
#include "webplugin/msg/proxy/answer_marshallers.h"
#include "webplugin/proxy/module/modules/dsess/dsess_module.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/module/session/session_data_strings.h"
#include "webplugin/proxy/web/proxy_transaction.h"

namespace {

constexpr int kInvalidInput = static_cast<int>(GTW_S_SYS_INVALID);
constexpr int kNoMemory = static_cast<int>(GTW_S_NO_MEMORY);
constexpr int kNotAvailable = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr char kUserNameClass[] = "com.kelvani.vr.qz.user-name";
constexpr char kVersionName[] = "com.kelvani.vr.qz.version";
constexpr char kClassName[] = "com.kelvani.vr.ksv.class";
constexpr char kClassValue[] = "com.kelvani.vr.qz";
constexpr char kUserUUIDName[] = "com.kelvani.vr.ksv.user-uuid";
constexpr char kKSVInstance[] = "ksv";
constexpr int kCaptureCmd = 34;  // gtw_rsp_capture_rsp
constexpr int kFirstResponseCmd = 21;

std::string g_keyClassID;
std::string g_keyInstanceClassID;
std::string g_keyInstanceID;

// A decimal 32-bit number filling the whole text.
bool parseInt(const std::string& text, int* out) {
    if (text.empty() || text.size() > 11)
        return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX)
        return false;
    if (!(text[0] == '-' || (text[0] >= '0' && text[0] <= '9')))
        return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

// ---- GTWDistributedSessionData ----

GTWSessionData* GTWDistributedSessionData::Creator::create() const {
    return new GTWDistributedSessionData(type(), instance());
}

GTWDistributedSessionData::~GTWDistributedSessionData() {
    if (m_cachedCredential != AZN_C_INVALID_HANDLE)
        azn_creds_delete(&m_cachedCredential);
}

int GTWDistributedSessionData::initAllocator() {
    static std::once_flag once;
    static uint32_t status = 0;
    std::call_once(once, [] { status = initializeMemMgr(6, 0x35F02FA6u, 100); });
    return static_cast<int>(status);
}

void GTWDistributedSessionData::setCachedCredential(azn_creds_h_t credential) {
    if (m_cachedCredential != AZN_C_INVALID_HANDLE)
        azn_creds_delete(&m_cachedCredential);
    m_cachedCredential = credential;
    changed();
}

int GTWDistributedSessionData::getData(GTWSessionDataStrings& set) const {
    if (m_cachedCredential != AZN_C_INVALID_HANDLE) {
        azn_buffer_t pac = nullptr;
        if (azn_status_t st = azn_creds_get_pac(m_cachedCredential, nullptr, &pac); st != 0)
            return gtw_map_azn_status(st);
        const GTWStringRef value(static_cast<const char*>(pac->value),
                                 static_cast<int32_t>(pac->length));
        // The held-back credential is the user's authenticated identity: sealed like any
        // other secret of the session.
        const int st = set.addString(GTWStringRef(GTW_DSESS_CACHED_CRED), value, nullptr, 0, true);
        azn_release_buffer(&pac);
        if (st != 0)
            return st;
    } else if (int st = set.addString(GTWStringRef(GTW_DSESS_CACHED_CRED), GTWStringRef(""));
               st != 0) {
        return st;
    }
    return set.addString(GTWStringRef(GTW_DSESS_CACHED_RSP), m_cachedResponse);
}

int GTWDistributedSessionData::setData(const GTWSessionDataStrings& set) {
    if (m_cachedCredential != AZN_C_INVALID_HANDLE)
        azn_creds_delete(&m_cachedCredential);
    m_cachedCredential = AZN_C_INVALID_HANDLE;
    changed();
    GTWStringRef value;
    if (set.getString(GTWStringRef(GTW_DSESS_CACHED_CRED), &value) == 0) {
        if (value.getLen() > 0) {
            const std::string text = gtw_std_string(value);
            azn_buffer_desc_struct pac{text.size(), const_cast<char*>(text.data())};
            azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
            if (azn_pac_get_creds(&pac, nullptr, &creds) == 0)
                m_cachedCredential = creds;
        }
        GTWStringRef rsp;
        if (set.getString(GTWStringRef(GTW_DSESS_CACHED_RSP), &rsp) == 0)
            m_cachedResponse.assign(rsp);
    }
    return 0;
}

int GTWDistributedSessionData::cacheResponse(GTWProxyTransaction* transaction) {
    GTWWebTransAnswerMarshaller* answer = transaction->getAnswerRef();
    if (answer == nullptr || answer->allocatorRef() == nullptr)
        return kNotAvailable;
    GTWSharedMemIterator iterator;
    if (uint32_t st = iterator.initialize(*answer->allocatorRef()))
        return static_cast<int>(st);
    GTWWebTransAnswerIter reader;
    if (uint32_t st = reader.unmarshal(iterator, nullptr))
        return static_cast<int>(st);
    if (answer->getNumCmds() == 0)
        return 0;
    GTWString text;
    if (!text.appendNumber(static_cast<int32_t>(transaction->getAnswerCode()), 10, 0))
        return kNoMemory;
    while (reader.next()) {
        const int id = reader.getCmdID();
        if (id < kFirstResponseCmd || id == kCaptureCmd)
            continue;
        GTWBuffer raw;
        reader.getRawCmdData(&raw);
        if (!text.append(';') || !text.appendNumber(static_cast<int32_t>(id), 10, 0) ||
            !text.append(':'))
            return kNoMemory;
        if (int st = gtw_to_base64_conv.appendBuffer(text, raw); st != 0)
            return st;
    }
    return m_cachedResponse.assign(text) ? 0 : kNoMemory;
}

int GTWDistributedSessionData::replayCachedResponse(GTWProxyTransaction* transaction) {
    if (m_cachedResponse.getLen() == 0)
        return 0;
    const std::string text = gtw_std_string(m_cachedResponse);
    size_t pos = text.find(';');
    int code = 0;
    if (!parseInt(text.substr(0, pos), &code))
        return kInvalidInput;
    GTWWebTransAnswerMarshaller* answer = transaction->getAnswerRef();
    if (answer == nullptr)
        return kNotAvailable;
    transaction->setAnswerCode(static_cast<gtw_proxy_rsp_code_e>(code));
    while (pos != std::string::npos) {
        const size_t start = pos + 1;
        pos = text.find(';', start);
        const std::string field = text.substr(start, pos == std::string::npos ? pos : pos - start);
        const size_t colon = field.find(':');
        if (colon == std::string::npos || field.find(':', colon + 1) != std::string::npos)
            return kInvalidInput;
        int id = 0;
        // Only the response commands that cacheResponse writes are replayed: a text from the
        // server cannot make this server act on its request or its own state.
        if (!parseInt(field.substr(0, colon), &id) || id < kFirstResponseCmd || id == kCaptureCmd)
            return kInvalidInput;
        GTWBinaryString bytes;
        const std::string data = field.substr(colon + 1);
        if (int st = gtw_from_base64_conv.doAppend(bytes, data.data(),
                                                   static_cast<int32_t>(data.size()));
            st != 0)
            return st;
        GTWBuffer raw(bytes.getData(), bytes.getLen());
        if (uint32_t st = answer->addRawCmd(static_cast<gtw_proxy_rsp_cmds_e>(id), &raw); st != 0)
            return static_cast<int>(st);
    }
    m_cachedResponse.clear();
    return 0;
}

// ---- GTWKSVSessionData ----

GTWSessionData* GTWKSVSessionData::Creator::create() const {
    return new (static_cast<GTWAllocator*>(nullptr)) GTWKSVSessionData();
}

GTWKSVSessionData::Creator& GTWKSVSessionData::creator() {
    static Creator the;
    return the;
}

GTWKSVSessionData::GTWKSVSessionData()
    : GTWSessionData(GTWStringRef(kKSVInstance), GTWStringRef(kKSVInstance)) {}

int GTWKSVSessionData::setKeyIDs(const char* keyClass, const char* keyInstanceClass,
                                 const char* keyInstance) {
    try {
        g_keyClassID = keyClass != nullptr ? keyClass : "";
        g_keyInstanceClassID = keyInstanceClass != nullptr ? keyInstanceClass : "";
        g_keyInstanceID = keyInstance != nullptr ? keyInstance : "";
    } catch (const std::bad_alloc&) {
        g_keyClassID.clear();
        g_keyInstanceClassID.clear();
        g_keyInstanceID.clear();
        return kNoMemory;
    }
    return 0;
}

bool GTWKSVSessionData::hasChanged() const {
    return session() != nullptr && session()->getHasUpdatedCredential();
}

int GTWKSVSessionData::getData(GTWSessionDataStrings& set) const {
    GTWSession* s = session();
    if (s == nullptr)
        return kInvalidInput;
    if (s->useConcurrentSessPolicy() && !g_keyClassID.empty()) {
        const GTWStringRef instance(g_keyInstanceID.c_str(),
                                    static_cast<int32_t>(g_keyInstanceID.size()));
        GTWStringRef lcUser;
        if (int st = s->lcUserName(lcUser); st != 0)
            return st;
        if (int st = set.addString(GTWStringRef(g_keyClassID.c_str()), GTWStringRef(kUserNameClass),
                                   &instance);
            st != 0)
            return st;
        if (int st = set.addString(GTWStringRef(g_keyInstanceClassID.c_str()),
                                   GTWStringRef(kKSVInstance), &instance);
            st != 0)
            return st;
        if (int st = set.addString(GTWStringRef(kUserNameClass), lcUser); st != 0)
            return st;
    }
    if (s != m_lastSession) {
        if (int st = set.addNumber(GTWStringRef(kVersionName), 1u); st != 0)
            return st;
        if (int st = set.addString(GTWStringRef(kClassName), GTWStringRef(kClassValue)); st != 0)
            return st;
        m_lastSession = s;
    }
    const GTWStringRef ksv(kKSVInstance);
    return set.addString(GTWStringRef(kUserUUIDName), s->userUUID(), &ksv);
}

int GTWKSVSessionData::setData(const GTWSessionDataStrings& set) {
    unsigned int version = 0;
    const int st = set.getNumber(GTWStringRef(kVersionName), &version);
    if (st != 0 || version == 1)
        return 0;
    return kInvalidInput;
}

// ---- GTWSessionPolicyData ----

GTWSessionPolicyData::SessionPolicy::SessionPolicy()
    : GTWSessionCredAttribute("tagvalue_max_concurrent_web_sessions", GTWStringRef("absent")) {}

int32_t GTWSessionPolicyData::SessionPolicy::getPolicy() {
    if (hasChecked() && m_policy != kUnknown)
        return m_policy;
    doReset();
    m_policy = kInvalid;
    const std::string value = gtw_std_string(getAttributeValue());
    if (value == azn_policy_unset || value == azn_policy_unlimited) {
        m_policy = 0;
    } else if (value == azn_policy_displace) {
        m_policy = -1;
    } else if (value == "absent") {
        m_policy = kUnknown;
    } else {
        int n = 0;
        if (parseInt(value, &n) && n > 0)
            m_policy = n;
        else
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, 0x35F02429u, value.c_str(),
                        azn_policy_max_concurrent_web_sessions,
                        m_owner != nullptr ? gtw_std_string(m_owner->userName()).c_str() : "");
    }
    return m_policy;
}

GTWSessionPolicyData::GTWSessionPolicyData(const GTWStringRef& type, const GTWStringRef& instance,
                                           GTWSession* session)
    : GTWSessionData(type, instance) {
    m_policy.bind(session);
}
