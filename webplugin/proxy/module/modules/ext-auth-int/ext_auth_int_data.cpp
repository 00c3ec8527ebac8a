// GTWExtAuthIntData: the saved initial request and the waiting credential of one external
// login, their replication strings, and the restore of a saved POST.
#include <cstring>
#include <mutex>
#include <new>

#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/http/http_hdr_name.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/proxy/module/modules/ext-auth-int/ext_auth_int_module.h"
#include "webplugin/proxy/module/session/session_data_strings.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"

namespace {

constexpr int kAbsent = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr uint32_t kBodyTooLong = 0x35F0245Bu;  // QLBIC1115W
constexpr uint32_t kAllocatorId = 0x35F02FA3u;  // proxy.module.eai.session-data
constexpr char kDataType[] = "ext-auth-int";
constexpr char kMarker[] = "ext-svc-auth-redirect";
constexpr char kURL[] = "com.kelvani.vr.webgtw.ext-auth-int.url";
constexpr char kMethod[] = "com.kelvani.vr.webgtw.ext-auth-int.method";
constexpr char kBody[] = "com.kelvani.vr.webgtw.ext-auth-int.body";
constexpr char kCredential[] = "com.kelvani.vr.webgtw.ext-auth-int.credential";
// The replicated name is spelled so.
constexpr char kReauth[] = "com.kelvani.vr.webgtw.ext-auth-int.is_reauthenticaing";

GTWStringRef sref(const std::string& s) {
    return GTWStringRef(s.c_str(), static_cast<int32_t>(s.size()), true);
}

std::string text(const GTWStringRef& ref) {
    return ref.getLen() > 0 ? std::string(ref.getData(), static_cast<size_t>(ref.getLen()))
                            : std::string();
}

}  // namespace

int GTWExtAuthIntData::initializeAllocator() {
    static std::once_flag once;
    static uint32_t status = 0;
    std::call_once(once, [] { status = initializeMemMgr(6, kAllocatorId, 100); });
    return static_cast<int>(status);
}

GTWExtAuthIntData::Creator::Creator(const GTWStringRef& instance, int maxCachedBody)
    : GTWSessionDataCreator(GTWStringRef(kDataType), instance), m_maxCachedBody(maxCachedBody) {}

GTWSessionData* GTWExtAuthIntData::Creator::create() const {
    return new GTWExtAuthIntData(type(), instance(), m_maxCachedBody);
}

GTWExtAuthIntData::GTWExtAuthIntData(const GTWStringRef& type, const GTWStringRef& instance,
                                     int maxCachedBody)
    : GTWSessionData(type, instance), m_maxCachedBody(maxCachedBody) {}

GTWExtAuthIntData::~GTWExtAuthIntData() {
    if (m_credential != AZN_C_INVALID_HANDLE)
        azn_creds_delete(&m_credential);
    wipeBody();
}

void GTWExtAuthIntData::wipeBody() {
    if (!m_body.empty())
        explicit_bzero(m_body.data(), m_body.size());
    m_body.clear();
}

void GTWExtAuthIntData::setCredential(azn_creds_h_t& credential) {
    if (m_credential != AZN_C_INVALID_HANDLE && m_credential != credential)
        azn_creds_delete(&m_credential);
    m_credential = credential;
    credential = AZN_C_INVALID_HANDLE;
    m_authnLevel = -1;
    changed();
}

void GTWExtAuthIntData::releaseCredential() {
    if (m_credential == AZN_C_INVALID_HANDLE)
        return;
    m_credential = AZN_C_INVALID_HANDLE;
    m_authnLevel = -1;
    changed();
}

int GTWExtAuthIntData::getAuthnLevel() {
    if (m_authnLevel != -1)
        return m_authnLevel;
    azn_string_t value = nullptr;
    if (m_credential == AZN_C_INVALID_HANDLE ||
        azn_creds_get_attr_value_string(m_credential, 0, "AUTHENTICATION_LEVEL", &value) != 0 ||
        value == nullptr) {
        m_authnLevel = 1;
    } else {
        m_authnLevel = static_cast<int>(gtw_eai_leading_number(value));
    }
    if (value != nullptr)
        azn_release_string(&value);
    return m_authnLevel;
}

int GTWExtAuthIntData::getData(GTWSessionDataStrings& set) const {
    int st = set.addString(GTWStringRef(kURL), sref(m_url));
    if (st == 0)
        st = set.addString(GTWStringRef(kMethod), sref(m_method));
    if (st == 0 && !m_body.empty())
        st = set.addBase64String(GTWStringRef(kBody),
                                 GTWBuffer(m_body.data(), static_cast<int32_t>(m_body.size())),
                                 nullptr, 0, true);
    if (st != 0)
        return st;
    if (m_credential == AZN_C_INVALID_HANDLE) {
        st = set.addBase64String(GTWStringRef(kCredential), GTWBuffer("null", 4));
    } else {
        azn_buffer_t pac = nullptr;
        if (azn_status_t ast = azn_creds_get_pac(m_credential, nullptr, &pac); ast != 0)
            return gtw_map_azn_status(ast);
        st = set.addBase64String(
            GTWStringRef(kCredential),
            GTWBuffer(static_cast<const char*>(pac->value), static_cast<int32_t>(pac->length)));
        azn_release_buffer(&pac);
    }
    if (st == 0)
        st = set.addBool(GTWStringRef(kReauth), m_reauthenticating);
    return st;
}

int GTWExtAuthIntData::setData(const GTWSessionDataStrings& set) {
    GTWStringRef value;
    int st = set.getString(GTWStringRef(kURL), &value);
    if (st == 0)
        m_url = text(value);
    else if (st != kAbsent)
        return st;
    if (st = set.getString(GTWStringRef(kMethod), &value); st == 0)
        m_method = text(value);
    else if (st != kAbsent)
        return st;
    GTWBinaryString bytes;
    if (st = set.getBase64String(GTWStringRef(kBody), &bytes); st == 0) {
        wipeBody();
        m_body.assign(bytes.getData() != nullptr ? reinterpret_cast<const char*>(bytes.getData())
                                                 : "",
                      static_cast<size_t>(bytes.getLen()));
        if (bytes.getLen() > 0)
            explicit_bzero(bytes.getData(), static_cast<size_t>(bytes.getLen()));
    } else if (st != kAbsent) {
        return st;
    }
    bool reauth = false;
    if (st = set.getBool(GTWStringRef(kReauth), &reauth); st == 0)
        m_reauthenticating = reauth;
    else if (st != kAbsent)
        return st;
    GTWBinaryString pac;
    st = set.getBase64String(GTWStringRef(kCredential), &pac);
    if (st != 0)
        return st;
    if (pac.getLen() == 4 && std::memcmp(pac.getData(), "null", 4) == 0) {
        if (m_credential != AZN_C_INVALID_HANDLE)
            azn_creds_delete(&m_credential);
        m_authnLevel = -1;
        return 0;
    }
    // The PAC counts only when its MAC verifies under the PAC keys.
    azn_buffer_desc buffer{static_cast<size_t>(pac.getLen()), pac.getData()};
    azn_creds_h_t made = AZN_C_INVALID_HANDLE;
    if (azn_status_t ast = azn_pac_get_creds(&buffer, nullptr, &made); ast != 0)
        return gtw_map_azn_status(ast);
    if (m_credential != AZN_C_INVALID_HANDLE)
        azn_creds_delete(&m_credential);
    m_credential = made;
    m_authnLevel = -1;
    return 0;
}

int GTWExtAuthIntData::saveRequest(GTWProxyTransaction* transaction, bool isPost) {
    GTWProxyRequest& request = transaction->request();
    wipeBody();
    if (isPost) {
        GTWBuffer body;
        const uint32_t got = request.getPostData(&body);
        const int length = got == 0 ? body.getLen() : 0;
        // The plug-in hands over at most the limit asked for: the declared length tells
        // whether the body is longer (a cut body must never be replayed).
        long declared = 0;
        GTWStringRef lengthText;
        if (request.getUTF8Header(GTWStringRef("Content-Length"), &lengthText) == 0)
            declared = gtw_eai_leading_number(text(lengthText));
        const long total = declared > length ? declared : length;
        if (total > m_maxCachedBody) {
            GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_WARNING, kBodyTooLong, static_cast<int>(total),
                        m_maxCachedBody);
        } else if (length == 0 && request.retrieveBody(m_maxCachedBody) == 0) {
            transaction->setAnswerCode(gtw_require_more_body_data);
            return kAbsent;
        } else if (length > 0) {
            m_body.assign(reinterpret_cast<const char*>(body.getData()),
                          static_cast<size_t>(length));
        }
    }
    GTWStringRef url;
    if (uint32_t st = request.getFullURL(&url); st != 0)
        return static_cast<int>(st);
    m_url = text(url);
    GTWStringRef method;
    m_method = request.getMethod(&method) == 0 ? text(method) : std::string();
    changed();
    return 0;
}

int GTWExtAuthIntData::completeRequest(GTWProxyTransaction* transaction, Phase phase,
                                       bool* completed) {
    *completed = false;
    GTWProxyRequest& request = transaction->request();
    GTWStringRef queryRef;
    const uint32_t qst = request.getQuery(&queryRef);
    if (qst != 0 && qst != GTW_S_NOT_AVAILABLE)
        return static_cast<int>(qst);
    const std::string query = qst == 0 ? text(queryRef) : std::string();
    if (query == kMarker) {
        *completed = true;
        if (phase == kResponse)
            return kAbsent;
        const size_t q = m_url.find('?');
        const std::string savedQuery = q == std::string::npos ? std::string() : m_url.substr(q + 1);
        uint32_t st = request.setQuery(sref(savedQuery));
        if (st == 0 && !m_method.empty())
            st = request.setMethod(sref(m_method));
        if (st == 0 && !m_body.empty()) {
            st = request.setBody(GTWBuffer(m_body.data(), static_cast<int32_t>(m_body.size())));
            if (st == 0)
                st = request.setHeader(GTWStringRef(gtw_hdr_content_type.getData(),
                                                    gtw_hdr_content_type.getLen()),
                                       GTWStringRef(gtw_val_form_data));
        }
        if (st != 0)
            *completed = false;
        return static_cast<int>(st);
    }
    if (phase == kPostAuthzn)
        return kAbsent;
    std::string target = m_url;
    if (!m_body.empty()) {
        target = m_url.substr(0, m_url.find('?')) + "?" + kMarker;
    } else {
        *completed = true;
    }
    if (target.empty())
        target = "/";  // data of a login that saved no request: the site's root
    return static_cast<int>(
        transaction->response().generateUTF8Redirect(sref(target), nullptr, nullptr));
}
