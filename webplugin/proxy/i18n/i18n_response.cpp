/*
 * Prepares what a localised response needs before it is sent: the languages and character sets a
 * client accepts, one message text, and the values that replace macros. A response is initialized
 * first, which sets its default language and chooser; after that each request's headers go through
 * the chooser. Macro values are looked for in a fixed order: a field the caller set, then the
 * request or its credentials, then a fixed word or nothing. The windows of the log limit are
 * shared by all responses and have a lock of their own.
 */
#include "webplugin/proxy/i18n/i18n_response.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/ksauthzn/ksauthzn.h"
#include "serviceability/svc/ks_svc.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/system/install_dirs.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"

namespace {

constexpr int kBurst = 20;
constexpr int64_t kWindowSeconds = 60;

struct RateWindow {
    uint32_t code = 0;
    int64_t start = 0;
    int count = 0;
    int dropped = 0;
};

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void GTWProxyi18nResponse::GTWProxyi18nMsgTxt::release() {
    if (text != nullptr && !builtIn)
        ks_free(text);
    text = nullptr;
    builtIn = false;
}

// The four windows are static, so all threads in the process share one budget of 20 lines a minute
// for a code. A window starts with the first line of its code and does not slide: if 20 lines are
// used up by second 10, the next is written from second 60 on.
void GTWProxyi18nResponse::logRequestFault(uint32_t code, const char* first, const char* second,
                                           const char* third) {
    static std::mutex lock;
    static RateWindow windows[4];
    {
        std::lock_guard<std::mutex> g(lock);
        RateWindow* w = nullptr;
        // Windows fill from the front and never go back to code 0, so a code that already has a
        // window is met before the first unused one.
        for (RateWindow& candidate : windows) {
            if (candidate.code == code || candidate.code == 0) {
                w = &candidate;
                break;
            }
        }
        if (w == nullptr)
            w = &windows[0];
        int64_t now = nowSeconds();
        if (w->code != code || now - w->start >= kWindowSeconds) {
            *w = RateWindow{code, now, 0, 0};
        }
        if (w->count >= kBurst) {
            ++w->dropped;
            return;
        }
        ++w->count;
    }
    // The lock is already released here, so no thread waits on it while another writes its line.
    if (third != nullptr)
        GTW_MSG_LOG(GTW_SVC_REQUEST, GTW_SEV_ERROR, code, first, second, third);
    else
        GTW_MSG_LOG(GTW_SVC_REQUEST, GTW_SEV_ERROR, code, first, second);
}

// Takes the last directory name of the locale's page path as the default language. For
// "/opt/html/en/" the length 13 drops to 12, start walks back to 10, just after a separator, and
// the two characters "en" are stored.
uint32_t GTWProxyi18nResponse::initialize(GTWConfigMgr& configMgr, const GTWStringRef& vhostName) {
    const char* path = gtw_get_path(GTW_HTML_LOCALE_DIR);
    if (path == nullptr)
        return GTW_S_NO_MEMORY;
    size_t length = std::strlen(path);
    if (length > 0)
        --length;  // the closing separator
    size_t start = length;
    while (start > 0 && path[start - 1] != '/' && path[start - 1] != '\\')
        --start;
    if (start == 0)
        return GTW_S_NOT_AVAILABLE;
    m_defaultLanguage.assign(path + start, static_cast<int32_t>(length - start));
    GTWString stanza(vhostName);
    return m_chooser.initialize(&configMgr, stanza.getData());
}

// Language "C" skips the catalogue and goes straight to the built-in text, while a null language
// is still passed to the catalogue. A text that arrives with a failure status is freed and
// replaced by the built-in one.
uint32_t GTWProxyi18nResponse::getLocaleCatMsg(unsigned int id, const char* language,
                                               const char* charset, GTWProxyi18nMsgTxt* message) {
    GTW_ASSERT(message != nullptr && "message");
    message->release();
    error_status_t status = 0;
    if (language == nullptr || std::strcmp(language, "C") != 0) {
        message->text = ks_msg_get_locale_cat_msg(id, language, charset, 1, &status);
        message->builtIn = false;
        if (status != 0 && message->text != nullptr) {
            ks_free(message->text);
            message->text = nullptr;
        }
    }
    if (message->text == nullptr) {
        // The const is cast away only to fit the shared field; builtIn keeps release from freeing
        // this text.
        message->text = const_cast<char*>(ks_msg_get_default_msg(id, &status));
        message->builtIn = true;
    }
    return message->text != nullptr ? 0 : GTW_S_NOT_AVAILABLE;
}

// A request without one of these headers is no failure: an empty text takes its place and the
// chooser decides.
uint32_t GTWProxyi18nResponse::languageList(GTWProxyTransaction* transaction, GTWString& out) {
    GTWProxyRequest& request = transaction->request();
    GTWStringRef language;
    GTWNCPStringRef userAgent;
    if (request.getUTF8Header(GTWStringRef("Accept-Language"), &language) != 0)
        language = GTWStringRef("");
    if (request.getNCPHeader(GTWStringRef("User-Agent"), &userAgent) != 0)
        userAgent = GTWNCPStringRef("");
    return m_chooser.generateLanguageList(language, userAgent, out);
}

uint32_t GTWProxyi18nResponse::charsetList(GTWProxyTransaction* transaction, GTWString& out,
                                           GTWLCPString* lcpOut) {
    GTWProxyRequest& request = transaction->request();
    GTWStringRef charset;
    GTWNCPStringRef userAgent;
    if (request.getUTF8Header(GTWStringRef("Accept-Charset"), &charset) != 0)
        charset = GTWStringRef("");
    if (request.getNCPHeader(GTWStringRef("User-Agent"), &userAgent) != 0)
        userAgent = GTWNCPStringRef("");
    return m_chooser.generateCharsetList(charset, userAgent, out, lcpOut);
}

void gtw_i18n_trace(GTWProxyTransaction* transaction, int level, const char* format,
                    const char* arg) {
    GTWTrace* t = transaction->getTrace();
    if (t != nullptr && t->enabled(level))
        t->ftrace(level, __FILE__, __LINE__, format, arg);
}

// For "en, fr" the first call gives "en" and leaves p on the blank, the second gives "fr" and sets
// p to end, the third returns false. Two commas in a row give an item of length 0, and blanks
// before a comma stay in the item.
bool gtw_i18n_next_item(const char*& p, const char* end, const char** item, int32_t* length) {
    while (p < end && *p == ' ')
        ++p;
    if (p >= end)
        return false;
    const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
    const char* itemEnd = comma != nullptr ? comma : end;
    *item = p;
    *length = static_cast<int32_t>(itemEnd - p);
    p = comma != nullptr ? comma + 1 : end;
    return true;
}

// ---- Shared macro values ----

GTWProxyMacroValues::GTWProxyMacroValues(GTWProxyTransaction* transaction,
                                         GTWMacro::Elements* values)
    : m_transaction(transaction), m_values(values) {}

GTWProxyMacroValues::~GTWProxyMacroValues() {
    if (m_principal != nullptr)
        azn_release_string(&m_principal);
    if (m_authnLevel != nullptr)
        azn_release_string(&m_authnLevel);
}

// The flag is kept apart from the pointer because null is a valid outcome: a missing attribute is
// looked up once and not again for the next macro. The returned text belongs to this object and
// ends with it.
const char* GTWProxyMacroValues::credentialAttribute(const char* name, char** cache,
                                                    bool* fetched) {
    if (!*fetched) {
        *fetched = true;
        if (m_values != nullptr && m_values->credentials != 0 &&
            azn_creds_get_attr_value_string(m_values->credentials, 0, name, cache) != 0)
            *cache = nullptr;
    }
    return *cache;
}

uint32_t GTWProxyMacroValues::userName(GTWString& out, bool* utf8) {
    if (utf8 != nullptr)
        *utf8 = true;
    if (m_values == nullptr)
        return 0;
    if (m_values->userName.getLen() > 0)
        return out.append(m_values->userName) ? 0 : GTW_S_NO_MEMORY;
    const char* principal =
        credentialAttribute(azn_cred_principal_name, &m_principal, &m_principalFetched);
    if (principal != nullptr && !out.append(principal))
        return GTW_S_NO_MEMORY;
    return 0;
}

// The value 0xFFFFFFFF is replaced by 0 in the caller's own values, not just in the text, so
// whoever reads errorCode later sees 0 too.
uint32_t GTWProxyMacroValues::errorCode(GTWString& out) {
    if (m_values == nullptr)
        return 0;
    if (m_values->errorCode == 0xFFFFFFFFu)
        m_values->errorCode = 0;
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", m_values->errorCode);
    return out.append(text) ? 0 : GTW_S_NO_MEMORY;
}

// Tries url, which is reported as not UTF-8, then utf8Url and the request's full URL, both
// reported as UTF-8. A failure of getFullURL is returned with nothing appended.
uint32_t GTWProxyMacroValues::url(GTWString& out, bool* utf8) {
    if (utf8 != nullptr)
        *utf8 = true;
    if (m_values != nullptr && m_values->url.getLen() > 0) {
        if (utf8 != nullptr)
            *utf8 = false;
        return out.append(m_values->url) ? 0 : GTW_S_NO_MEMORY;
    }
    if (m_values != nullptr && m_values->utf8Url.getLen() > 0)
        return out.append(m_values->utf8Url) ? 0 : GTW_S_NO_MEMORY;
    GTWStringRef full;
    uint32_t st = m_transaction->request().getFullURL(&full);
    if (st != 0)
        return st;
    return out.append(full) ? 0 : GTW_S_NO_MEMORY;
}

uint32_t GTWProxyMacroValues::hostName(GTWString& out) {
    if (m_values != nullptr && m_values->hostName.getLen() > 0)
        return out.append(m_values->hostName) ? 0 : GTW_S_NO_MEMORY;
    GTWProxyServer* server = m_transaction->request().getServer();
    GTWStringRef name;
    if (server != nullptr && server->getName(&name) == 0 && !out.append(name))
        return GTW_S_NO_MEMORY;
    return 0;
}

// referer, backURL and backName all start from this text, so a page's link and its label agree on
// whether there is a referer.
GTWStringRef GTWProxyMacroValues::refererText() {
    if (m_values != nullptr && m_values->referer.getLen() > 0)
        return GTWStringRef(m_values->referer);
    GTWStringRef header;
    if (m_transaction->request().getUTF8Header(GTWStringRef("Referer"), &header) == 0)
        return header;
    return GTWStringRef("", 0);
}

uint32_t GTWProxyMacroValues::referer(GTWString& out, bool* utf8) {
    GTWStringRef text = refererText();
    if (utf8 != nullptr)
        *utf8 = text.getLen() == 0;
    bool ok = text.getLen() > 0 ? out.append(text) : out.append("Unknown");
    return ok ? 0 : GTW_S_NO_MEMORY;
}

uint32_t GTWProxyMacroValues::backURL(GTWString& out) {
    GTWStringRef text = refererText();
    bool ok = text.getLen() > 0 ? out.append(text) : out.append("/");
    return ok ? 0 : GTW_S_NO_MEMORY;
}

uint32_t GTWProxyMacroValues::backName(GTWString& out) {
    return out.append(refererText().getLen() > 0 ? "BACK" : "HOME") ? 0 : GTW_S_NO_MEMORY;
}

uint32_t GTWProxyMacroValues::authnLevel(GTWString& out) {
    const char* level =
        credentialAttribute("AUTHENTICATION_LEVEL", &m_authnLevel, &m_authnLevelFetched);
    if (level != nullptr && !out.append(level))
        return GTW_S_NO_MEMORY;
    return 0;
}

uint32_t GTWProxyMacroValues::oldSession(GTWString& out) {
    if (m_values != nullptr && m_values->oldSession && !out.append("1"))
        return GTW_S_NO_MEMORY;
    return 0;
}

// A value of -1 means the caller has not said, so the request is asked; unless it sets the flag,
// the answer is not secure.
bool GTWProxyMacroValues::secure() {
    if (m_values != nullptr && m_values->secure != -1)
        return m_values->secure != 0;
    int flag = 0;
    m_transaction->request().getSecurity(&flag);
    return flag != 0;
}
