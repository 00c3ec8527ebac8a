// GTWFSSOResponseModule: the captured login page. An HTML page is scanned for the form whose
// action matches the login page's pattern; its method, action and hidden fields go into the
// session's login record and the browser is redirected to the action with a one-time marker.
// Anything else hands the captured page to the browser unchanged and ends the login.
#include <cstring>
#include <string>

#include "platform/ksutil/uuid.h"
#include "serviceability/nqs/nqs.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/encoders/uri_encode.h"
#include "webplugin/core/html/html_parser.h"
#include "webplugin/core/http/http_hdr_name.h"
#include "webplugin/core/http/media_type.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/modules/fsso/fsso_module.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"

namespace {

constexpr int kInvalid = static_cast<int>(GTW_S_SYS_INVALID);
constexpr int kNotMine = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr uint32_t kNoForm = 0x35F02400u;       // QLBIC1024W
constexpr uint32_t kNotHTML = 0x35F02418u;      // QLBIC1048W
constexpr uint32_t kNoType = 0x35F02419u;       // QLBIC1049W
constexpr char kMarker[] = "KSGTW-FSSO=";

enum { kBody = 0, kBodyEnd = 1, kForm = 2, kAction = 3, kMethod = 4 };
const GTWHTMLParser::TagListEntry kPageTags[] = {
    {"body", 4, kBody}, {"/body", 5, kBodyEnd}, {"form", 4, kForm},
    {nullptr, 0, GTWHTMLParser::UNKNOWN}};
const GTWHTMLParser::TagListEntry kFormAttrs[] = {
    {"action", 6, kAction}, {"method", 6, kMethod}, {nullptr, 0, GTWHTMLParser::UNKNOWN}};

std::string text(const GTWStringRefT<char>& ref) {
    return ref.getLen() > 0 ? std::string(ref.getData(), static_cast<size_t>(ref.getLen()))
                            : std::string();
}

// The code-set name of a content type's first "charset=" parameter; iso-8859-1 without one.
std::string charsetOf(const std::string& type) {
    size_t pos = type.find(';');
    while (pos != std::string::npos) {
        size_t start = pos + 1;
        while (start < type.size() && (type[start] == ' ' || type[start] == '\t'))
            ++start;
        const size_t end = type.find(';', start);
        const std::string part = type.substr(start, end == std::string::npos ? end : end - start);
        if (part.size() > 8 && strncasecmp(part.c_str(), "charset=", 8) == 0)
            return part.substr(8);
        pos = end;
    }
    return "iso-8859-1";
}

// The captured response as it may be logged: its status line and header names, never the
// page, its cookies or other header values.
std::string loggable(GTWProxyResponse& response) {
    std::string out;
    GTWBuffer raw;
    if (response.getHTTPBuffer(&raw) == 0 && raw.getLen() > 0) {
        const char* d = reinterpret_cast<const char*>(raw.getData());
        const void* nl = std::memchr(d, '\n', static_cast<size_t>(raw.getLen()));
        size_t n = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - d)
                                 : static_cast<size_t>(raw.getLen());
        if (n > 0 && d[n - 1] == '\r')
            --n;
        out.assign(d, n < 200 ? n : 200);
    }
    GTWHTTPHeaderTable* headers = nullptr;
    if (response.getHeaderSet(&headers) == 0 && headers != nullptr) {
        auto it = headers->iterate();
        const GTWHTTPHdrNameRef* key = nullptr;
        const GTWNCPStringRef* value = nullptr;
        while (it.next(key, value)) {
            out += '\n';
            out.append(key->getData(), static_cast<size_t>(key->getLen()));
            out += ": ...";
        }
    }
    GTWString escaped;
    if (!gtw_uri_encode_ascii(&escaped, out.data(), static_cast<int32_t>(out.size())))
        return std::string();
    return std::string(escaped.getData(), static_cast<size_t>(escaped.getLen()));
}

}  // namespace

int GTWFSSOResponseModule::initialize() {
    m_module = dynamic_cast<GTWFSSOModule*>(getModule());
    return m_module != nullptr ? 0 : kNotMine;
}

int GTWFSSOResponseModule::returnCapturedResponse(GTWProxyTransaction* transaction,
                                                  GTWFSSOSessionData& record, int code,
                                                  bool logFailure) {
    GTWProxyResponse& response = transaction->response();
    if (logFailure) {
        GTWStringRef uri;
        transaction->request().getURI(&uri);
        const GTWFSSOFormFilter* filter = record.filter();
        const std::string shown = loggable(response);
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kNoForm,
                    gtw_std_string(virtualHostName()).c_str(), gtw_std_string(name()).c_str(),
                    text(uri).c_str(), filter != nullptr ? filter->stanzaName().c_str() : "",
                    filter != nullptr ? filter->loginPage().c_str() : "",
                    filter != nullptr ? filter->loginFormAction().c_str() : "",
                    static_cast<int>(shown.size()), shown.c_str());
    }
    if (code != 0) {
        if (uint32_t st = response.setCode(code); st != 0)
            return static_cast<int>(st);
    }
    GTWHTTPHeaderTable* headers = nullptr;
    if (response.getHeaderSet(&headers) == 0 && headers != nullptr) {
        auto it = headers->iterate();
        const GTWHTTPHdrNameRef* key = nullptr;
        const GTWNCPStringRef* value = nullptr;
        while (it.next(key, value)) {
            const GTWStringRef headerName(key->getData(), key->getLen());
            if (key->getLen() == 17 && strncasecmp(key->getData(), "Transfer-Encoding", 17) == 0)
                continue;
            if (uint32_t st = response.addHeader(headerName, *value); st != 0)
                return static_cast<int>(st);
        }
    }
    GTWBuffer body;
    if (response.getBody(&body) == 0 && body.getLen() > 0) {
        if (uint32_t st = response.setBody(body); st != 0)
            return static_cast<int>(st);
    }
    transaction->setAnswerCode(gtw_send_rsp_to_client);
    return 0;
}

int GTWFSSOResponseModule::findLoginForm(GTWHTMLParser& scanner, const GTWFSSOFormFilter& filter,
                                         nqs_cs_t cs, std::string* actionOut,
                                         std::string* convertedOut, int* methodOut,
                                         bool* chosenOut, GTWTrace* trace) {
    std::string& action = *actionOut;
    std::string& converted = *convertedOut;
    int& method = *methodOut;
    bool& chosen = *chosenOut;
    auto toUTF8 = [&](const std::string& in, std::string* out) {
        if (cs == nullptr) {
            *out = in;
            return true;
        }
        int n = 0;
        char* text = nqs_tou_alloc(cs, in.c_str(), static_cast<int>(in.size()), &n);
        if (text == nullptr)
            return false;
        out->assign(text, n > 0 ? static_cast<size_t>(n) : 0);
        nqs_free(text);
        return true;
    };
    bool inBody = false;
    int status = 0;
    while (status == 0 && !chosen && !scanner.end()) {
        GTWNCPStringRef item;
        const int kind = scanner.tag(kPageTags, item);
        if (kind == kBody) {
            inBody = true;
        } else if (kind == kBodyEnd) {
            inBody = false;
        } else if (kind == kForm && inBody) {
            method = GTWFSSOSessionData::kPOST;
            bool hasAction = false;
            for (int32_t guard = item.getLen(); !scanner.tagEnd() && guard > 0; --guard) {
                GTWStringRef attrName;
                GTWNCPStringRef raw;
                const int attr = scanner.attribute(kFormAttrs, attrName, raw);
                if (attr == kAction) {
                    hasAction = true;
                    action = std::string(GTWFSSOFormInput::unquote(
                        std::string_view(raw.getData(), static_cast<size_t>(raw.getLen()))));
                } else if (attr == kMethod) {
                    const std::string_view plain = GTWFSSOFormInput::unquote(
                        std::string_view(raw.getData(), static_cast<size_t>(raw.getLen())));
                    if (plain.size() == 3 && strncasecmp(plain.data(), "GET", 3) == 0)
                        method = GTWFSSOSessionData::kGET;
                } else if (attr == GTWHTMLParser::UNKNOWN && attrName.getLen() == 0) {
                    break;
                }
            }
            if (hasAction) {
                if (!toUTF8(action, &converted)) {
                    status = static_cast<int>(GTW_S_NO_MEMORY);
                } else if (filter.matchesFormAction(converted)) {
                    GTW_TRACE(trace, 2, "Form action filter %s matched %s\n",
                              filter.loginFormAction().c_str(), converted.c_str());
                    chosen = true;
                }
            }
        }
        scanner.commit();
    }
    return status;
}

int GTWFSSOResponseModule::handleResponse(GTWProxyTransaction* transaction,
                                          GTWSessionRef* sessionRef) {
    if (m_module == nullptr || sessionRef == nullptr || transaction == nullptr)
        return kInvalid;
    GTWSession* session = sessionRef->getSession();
    if (session == nullptr)
        return kInvalid;
    const int key = m_module->sessionDataKey();
    auto* record = static_cast<GTWFSSOSessionData*>(session->getSessionData(key));
    if (record == nullptr)
        return kInvalid;
    GTWProxyResponse& response = transaction->response();
    GTWStringRef uriRef;
    transaction->request().getURI(&uriRef);
    const std::string uri = text(uriRef);
    GTW_TRACE(trace(), 3, "Captured response for %s\n", uri.c_str());

    auto drop = [&](int st) {
        record->changed();
        session->setSessionData(key, nullptr, true);
        return st;
    };
    if (record->filter() == nullptr) {
        // Replicated from a server without this login page: the page goes through.
        return drop(returnCapturedResponse(transaction, *record, 0, false));
    }
    int code = 0;
    if (response.getCode(&code) != 0)
        return drop(returnCapturedResponse(transaction, *record, 0, true));
    GTWBuffer body;
    const uint32_t bodyStatus = response.getBody(&body);
    if (code == 404)
        return drop(returnCapturedResponse(transaction, *record, 404, false));
    if (bodyStatus != 0 || code != 200)
        return drop(returnCapturedResponse(transaction, *record, code, true));

    int status = scan(transaction, *record, body, uri);
    if (!transaction->rspIsPending()) {
        status = returnCapturedResponse(transaction, *record, code, true);
        record->changed();
        session->setSessionData(key, nullptr, true);
        return status;
    }
    record->changed();
    return status;
}

// Finds the login form and answers the redirect; nothing is sent when no form matches.
int GTWFSSOResponseModule::scan(GTWProxyTransaction* transaction, GTWFSSOSessionData& record,
                                const GTWBuffer& body, const std::string& uri) {
    GTWProxyResponse& response = transaction->response();
    const std::string vhost = gtw_std_string(virtualHostName());
    const std::string module = gtw_std_string(name());
    GTWNCPStringRef typeRef;
    if (response.getContentType(&typeRef) != 0) {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kNoType, vhost.c_str(), module.c_str(),
                    uri.c_str());
        return 0;
    }
    const std::string type = text(typeRef);
    if (type.find_first_not_of(" \t;") == std::string::npos) {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kNoType, vhost.c_str(), module.c_str(),
                    uri.c_str());
        return kNotMine;
    }
    if (!gtw_media_type_is(type.data(), type.size(), "text/html")) {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kNotHTML, vhost.c_str(), module.c_str(),
                    uri.c_str(), type.c_str());
        return kNotMine;
    }
    nqs_cs_t cs = nqs_cs_new(charsetOf(type).c_str());
    if (cs != nullptr) {
        const char* name = nqs_get_cs_name(cs);
        const char* def = nqs_get_cs_name(nullptr);
        if (name == nullptr || def == nullptr || std::strcmp(name, def) == 0) {
            nqs_cs_free(cs);
            cs = nullptr;
        }
    }

    GTWHTMLParser scanner(body);
    std::string action;
    std::string converted;
    int method = GTWFSSOSessionData::kPOST;
    bool chosen = false;
    int status = findLoginForm(scanner, *record.filter(), cs, &action, &converted, &method,
                               &chosen, trace());
    if (cs != nullptr)
        nqs_cs_free(cs);
    if (status != 0 || !chosen)
        return status;

    status = record.harvestForm(action, method, scanner);
    if (status == 0)
        status = static_cast<int>(response.setBodyToDefault());
    char* uuidText = nullptr;
    if (status == 0) {
        ks_uuid_t uuid;
        uint32_t st = 0;
        ks_uuid_create(&uuid, &st);
        if (st == 0)
            ks_uuid_to_string(&uuid, &uuidText, &st);
        if (st != 0 || uuidText == nullptr)
            status = static_cast<int>(GTW_S_NO_MEMORY);
    }
    if (status == 0) {
        // An action with a query keeps it: the marker follows it after "&", and the browser's
        // return is compared with that whole query.
        const size_t q = converted.find('?');
        const std::string marker = std::string(kMarker) + uuidText;
        const std::string path = q == std::string::npos ? converted : converted.substr(0, q);
        std::string query = q == std::string::npos ? std::string() : converted.substr(q + 1);
        query = query.empty() ? marker : query + "&" + marker;
        record.setRedirectQuery(query);
        const std::string target = path + "?" + query;
        GTWString url;
        status = static_cast<int>(transaction->buildRedirectURL(
            GTWStringRef(target.c_str(), static_cast<int32_t>(target.size()), true), &url));
        if (status == 0)
            status = static_cast<int>(response.generateUTF8Redirect(url, nullptr, nullptr));
        if (status == 0) {
            GTW_TRACE(trace(), 2, "Redirecting response to %s\n", path.c_str());
            transaction->setAnswerCode(gtw_send_rsp_to_client);
        }
    }
    uint32_t ignored = 0;
    ks_uuid_string_free(&uuidText, &ignored);
    return status;
}
