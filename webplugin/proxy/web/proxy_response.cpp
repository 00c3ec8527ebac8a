#include "webplugin/proxy/web/proxy_response.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "serviceability/nqs/nqs.h"
#include "serviceability/svc/ks_svc.h"
#include "webplugin/core/buffers/converter.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/html/html.h"
#include "webplugin/core/msg/status.h"
#include "serviceability/base/svc_handles.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_transaction.h"

namespace {

constexpr uint32_t GTW_MSG_REDIRECT_LINK = 0x35F02476u;  // QLBIC1142E

// The target up to its first byte that would end a header line or leave the href attribute.
int32_t redirect_cut(const GTWStringRefT<char>& target) {
    const char* p = target.getData();
    int32_t n = target.getLen();
    for (int32_t i = 0; i < n; ++i) {
        switch (p[i]) {
            case '\r':
            case '\n':
            case '\0':
            case '"':
            case '<':
            case '>':
                return i;
            default:
                break;
        }
    }
    return n;
}

}  // namespace

GTWProxyResponse::GTWProxyResponse(GTWCachingAllocator* allocator)
    : m_cachingAllocator(allocator), m_cookies(allocator), m_captureKey(allocator) {}

uint32_t GTWProxyResponse::command(gtw_proxy_rsp_cmds_e cmd, GTWProxyIFMsgData* data) {
    GTW_ASSERT(m_answer);
    return m_answer->addCmd(cmd, data);
}

uint32_t GTWProxyResponse::captureResponse(const GTWStringRef& id) {
    m_capturing = true;
    // One number per transaction, however often its modules ask.
    static std::atomic<uint64_t> s_captures{0};
    if (m_captureNumber == 0)
        m_captureNumber = s_captures.fetch_add(1, std::memory_order_relaxed) + 1;
    char number[24];
    snprintf(number, sizeof number, "#%llu", static_cast<unsigned long long>(m_captureNumber));
    if (!m_captureKey.assign(id) || !m_captureKey.append(number)) {
        m_captureKey.clear();
        return GTW_S_NO_MEMORY;
    }
    return gtw_answer_string(m_answer, gtw_rsp_capture_rsp, GTWStringRef(m_captureKey));
}

namespace {

// Where the number of a capture key starts (after its "#"); -1 when the key has none.
int32_t captureNumberStart(const GTWStringRef& key) {
    const char* d = key.getData();
    int32_t n = key.getLen();
    int32_t i = n;
    while (i > 0 && d[i - 1] >= '0' && d[i - 1] <= '9')
        --i;
    return i < n && i > 0 && d[i - 1] == '#' ? i : -1;
}

}  // namespace

GTWStringRef GTWProxyResponse::captureSessionID(const GTWStringRef& key) {
    const int32_t start = captureNumberStart(key);
    return start < 0 ? key : GTWStringRef(key.getData(), start - 1);
}

GTWStringRef GTWProxyResponse::captureNumber(const GTWStringRef& key) {
    const int32_t start = captureNumberStart(key);
    return start < 0 ? GTWStringRef("", 0)
                     : GTWStringRef(key.getData() + start, key.getLen() - start);
}

uint32_t GTWProxyResponse::setHeader(const GTWStringRef& name, const GTWStringRefT<char>& value) {
    return gtw_answer_name_value(m_answer, gtw_rsp_set_header, name, value);
}

uint32_t GTWProxyResponse::addHeader(const GTWStringRef& name, const GTWStringRefT<char>& value) {
    return gtw_answer_name_value(m_answer, gtw_rsp_add_header, name, value);
}

uint32_t GTWProxyResponse::finalizeHeader() {
    GTWStringRef name(gtw_hdr_set_cookie.getRef());
    for (auto it = m_cookies.begin(); it != m_cookies.end(); ++it) {
        GTWNCPString text(m_cachingAllocator);
        if (int rc = (*it)->get(&text))
            return static_cast<uint32_t>(rc);
        if (uint32_t st = addHeader(name, GTWStringRef(text.getData(), text.getLen(), true)))
            return st;
    }
    return 0;
}

uint32_t GTWProxyResponse::setCookie(const GTWStringRef& name, const GTWStringRefT<char>& value,
                                     const GTWStringRefT<char>* path,
                                     const GTWStringRefT<char>* domain,
                                     const GTWStringRefT<char>* comment,
                                     const GTWStringRefT<char>* maxAge, int secure, int version) {
    return setCookie(name, value, path, domain, comment, maxAge, secure, false, version);
}

uint32_t GTWProxyResponse::setCookie(const GTWStringRef& name, const GTWStringRefT<char>& value,
                                     const GTWStringRefT<char>* path,
                                     const GTWStringRefT<char>* domain,
                                     const GTWStringRefT<char>* comment,
                                     const GTWStringRefT<char>* maxAge, int secure, bool httpOnly,
                                     int version) {
    // A cookie that the set does not take stays in the transaction's allocator, which takes
    // every block back when the transaction ends.
    auto* cookie = new (m_cachingAllocator) GTWRespCookie(
        name, value, path, domain, comment, maxAge, secure, httpOnly, version, m_cachingAllocator);
    if (cookie == nullptr)
        return GTW_S_NO_MEMORY;
    if (int rc = cookie->takeOwnership())
        return static_cast<uint32_t>(rc);
    if (int rc = m_cookies.setCookie(cookie, true))
        return static_cast<uint32_t>(rc);
    if (m_p3pHandled || m_vhostConfig == nullptr)
        return 0;
    const GTWStringRef& p3p = m_vhostConfig->P3PHeaderValue();
    if (p3p.getLen() == 0) {
        m_p3pHandled = true;
        return 0;
    }
    uint32_t st = setHeader(GTWStringRef("P3P"), p3p);
    if (st == 0)
        m_p3pHandled = true;
    return st;
}

uint32_t GTWProxyResponse::setCookie(const char* name, const char* value, const char* path,
                                     const char* domain, const char* comment, const char* maxAge,
                                     int secure, bool httpOnly, int version) {
    GTWStringRef p(path), d(domain), c(comment), m(maxAge);
    return setCookie(GTWStringRef(name), GTWStringRef(value), path != nullptr ? &p : nullptr,
                     domain != nullptr ? &d : nullptr, comment != nullptr ? &c : nullptr,
                     maxAge != nullptr ? &m : nullptr, secure, httpOnly, version);
}

uint32_t GTWProxyResponse::setBody(const char* fileName) {
    if (m_headRequest)
        return 0;
    return gtw_answer_string(m_answer, gtw_rsp_set_body_from_file, GTWStringRef(fileName));
}

uint32_t GTWProxyResponse::setBody(const GTWBuffer& body) {
    if (m_headRequest)
        return 0;
    GTWProxyIFMsgBuffer item;
    item.set(body);
    return command(gtw_rsp_set_body, &item);
}

uint32_t GTWProxyResponse::setCode(int status) {
    GTWProxyIFMsgInt item(status);
    return command(gtw_rsp_set_response_code, &item);
}

uint32_t GTWProxyResponse::setSubCode(int subCode) {
    GTWProxyIFMsgInt item(subCode);
    return command(gtw_rsp_set_response_sub_code, &item);
}

uint32_t GTWProxyResponse::setContentType(const GTWStringRefT<char>& type) {
    return gtw_answer_string(m_answer, gtw_rsp_set_content_type, type);
}

uint32_t GTWProxyResponse::setKeepAlive() {
    return command(gtw_rsp_set_keep_alive, nullptr);
}

uint32_t GTWProxyResponse::beginNew() {
    GTW_ASSERT(m_answer);
    m_answer->reset();
    return command(gtw_rsp_begin_new_rsp, nullptr);
}

uint32_t GTWProxyResponse::setBodyToDefault() {
    if (uint32_t st = clearExistingBody())
        return st;
    return command(gtw_rsp_set_body_to_default, nullptr);
}

uint32_t GTWProxyResponse::setNoCacheing() {
    if (uint32_t st = setHeader(GTWStringRef("Cache-control"), GTWStringRef("no-cache")))
        return st;
    return setHeader(GTWStringRef("Pragma"), GTWStringRef("no-cache"));
}

uint32_t GTWProxyResponse::clearExistingBody() {
    return command(gtw_rsp_clear_existing_body, nullptr);
}

uint32_t GTWProxyResponse::requestWSA() {
    return command(gtw_rsp_req_wsa, nullptr);
}

uint32_t GTWProxyResponse::reset() {
    GTW_ASSERT(m_answer);
    m_answer->reset();
    return 0;
}

uint32_t GTWProxyResponse::generateNCPRedirect(const GTWStringRefT<char>& target,
                                               const char* language, const char* codeSet) {
    // The cut target is a shorter reference to the caller's text: every consumer below takes
    // its length.
    GTWStringRef cut(target.getData(), redirect_cut(target));
    GTWNCPString escaped(m_cachingAllocator);
    if (GTWHTML::escape(cut, &escaped, false) != 0)
        return GTW_S_NO_MEMORY;
    if (uint32_t st = setHeader(GTWStringRef("Location"), cut))
        return st;
    if (uint32_t st = setKeepAlive())
        return st;
    if (uint32_t st = setCode(302))
        return st;
    if (uint32_t st = setNoCacheing())
        return st;
    if (uint32_t st = setContentType(GTWStringRef("text/html")))
        return st;
    if (m_headRequest)
        return 0;
    clearExistingBody();

    error_status_t status = 0;
    char* text = nullptr;
    const char* charset = codeSet;
    if (language != nullptr && codeSet != nullptr)
        text = ks_msg_get_locale_cat_msg(GTW_MSG_REDIRECT_LINK, language, codeSet, 4, &status);
    if (text == nullptr) {
        text = ks_msg_get_msg(GTW_MSG_REDIRECT_LINK, &status);
        charset = nqs_get_cs_name(gtwsvc_get_local_code_page());
    }
    GTWNCPString page(m_cachingAllocator);
    bool built = page.append("<html><head><title>302 Moved Temporarily</title>") &&
                 page.append("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=") &&
                 page.append(charset != nullptr ? charset : "") &&
                 page.append("\"></head><body>") && page.append(text != nullptr ? text : "") &&
                 page.append("<a href=\"") && page.append(cut) && page.append("\">") &&
                 page.append(escaped) && page.append("</a>") && page.append("</body></html>");
    if (built)
        setBody(GTWBuffer(page));
    ks_free(text);
    return 0;
}

uint32_t GTWProxyResponse::generateUTF8Redirect(const GTWStringRef& target, const char* language,
                                                const char* codeSet) {
    GTWUTF8ToCPConverter converter(gtwsvc_get_local_code_page());
    GTWLCPString local(m_cachingAllocator);
    if (int rc = converter.convert(local, target))
        return static_cast<uint32_t>(rc);
    return generateNCPRedirect(GTWStringRef(local.getData(), local.getLen(), true), language,
                               codeSet);
}
