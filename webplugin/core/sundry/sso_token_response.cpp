#include "webplugin/core/sundry/sso_token_response.h"

#include <cstring>
#include <string>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "serviceability/svc/ks_svc.h"
#include "webplugin/core/html/html.h"
#include "webplugin/core/http/http_parser.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/sundry/authn_status_map.h"

namespace {

constexpr int kNoMemory = 0x35F0200C;
constexpr int kInvalidInput = 0x35F02035;
constexpr int kNotAvailable = 0x35F02002;

std::string text(const GTWStringRef& ref) {
    return std::string(ref.getData(), static_cast<size_t>(ref.getLen()));
}

// An authentication library result as the plug-in reports it.
int mapLibraryStatus(int result) {
    uint32_t code;
    switch (result) {
        case 0:
            return 0;
        case 5:
            return kNoMemory;
        case 3:
        case 4:
        case 18:
        case 29:
            code = 0x13212064;
            break;
        case 28:
            code = 0x13212068;
            break;
        default:
            code = 0x13212065;
            break;
    }
    return gtw_log_authn_failure(code, code);
}

// CR, LF or NUL would split the Location header or the page.
bool holdsLineBreak(const GTWStringRef& value) {
    for (int32_t i = 0; i < value.getLen(); ++i) {
        char c = value.getData()[i];
        if (c == '\r' || c == '\n' || c == '\0') {
            return true;
        }
    }
    return false;
}

// The argument name of "name=value": the text before the first "=".
GTWStringRef argumentName(const char* argument) {
    const char* eq = std::strchr(argument, '=');
    return GTWStringRef(argument, eq != nullptr ? static_cast<int32_t>(eq - argument)
                                                : static_cast<int32_t>(std::strlen(argument)));
}

// Drops the token, referer and form-marker arguments from the URL's query.
int cleanURL(GTWString& url, const char* referer, const char* token,
             const GTWStringRef& postArgName, GTWAllocator* allocator) {
    const char* q = static_cast<const char*>(std::memchr(url.getData(), '?', url.getLen()));
    if (q == nullptr) {
        return 0;
    }
    // The parser may rewrite its input: it reads a copy.
    GTWString copy(url, allocator);
    if (copy.getLen() != url.getLen()) {
        return kNoMemory;
    }
    GTWArgTable table(allocator);
    int rc = GTWHTTPParser::parseQueryArgsSet(GTWStringRef(copy), &table);
    if (rc != 0) {
        return rc;
    }
    bool removed = false;
    for (const GTWStringRef& name : {argumentName(referer), argumentName(token), postArgName}) {
        uint32_t st = table.removeAll(name);
        if (st == 0) {
            removed = true;
        } else if (st != static_cast<uint32_t>(kNotAvailable)) {
            return static_cast<int>(st);
        }
    }
    if (!removed) {
        return 0;
    }
    GTWString rebuilt(allocator);
    bool ok = rebuilt.assign(url.getData(), static_cast<int32_t>(q - url.getData()));
    const GTWStringRef* key = nullptr;
    const GTWString* value = nullptr;
    char separator = '?';
    for (auto it = table.iterate(); ok && it.next(key, value);) {
        ok = rebuilt.append(separator) && rebuilt.append(*key) && rebuilt.append('=') &&
             rebuilt.append(*value);
        separator = '&';
    }
    if (!ok || !url.assign(rebuilt)) {
        return kNoMemory;
    }
    return 0;
}

int sendRedirect(GTWProxyTransaction& transaction, const GTWString& target,
                 const GTWStringRef& vhostName, const GTWStringRef& moduleName) {
    if (holdsLineBreak(GTWStringRef(target))) {
        return kInvalidInput;
    }
    static const char kLocation[] = "Location";
    GTWProxyResponse& response = transaction.response();
    uint32_t rc = response.setHeader(GTWStringRef(kLocation), GTWStringRef(target));
    if (rc != 0) {
        GTW_MSG_LOG(GTW_SVC_REQUEST, GTW_SEV_ERROR, 0x35F02305, text(vhostName).c_str(),
                    text(moduleName).c_str(), static_cast<int>(sizeof kLocation - 1), kLocation,
                    static_cast<int>(target.getLen()), target.getData(),
                    gtw_status_text(rc).c_str(), rc);
        return static_cast<int>(rc);
    }
    rc = response.setCode(302);
    if (rc != 0) {
        GTW_MSG_LOG(GTW_SVC_REQUEST, GTW_SEV_ERROR, 0x35F02306, text(vhostName).c_str(),
                    text(moduleName).c_str(), 302, gtw_status_text(rc).c_str(), rc);
        return static_cast<int>(rc);
    }
    return 0;
}

// Splits "name=value" at its first "=": the value is all the rest, so a base64 token keeps its
// "=" padding. Both parts must be non-empty.
int addSplitArgument(GTWSSOTokenResponse& page, const char* argument) {
    const char* eq = std::strchr(argument, '=');
    if (eq == nullptr || eq == argument || eq[1] == '\0') {
        return kNotAvailable;
    }
    return static_cast<int>(page.addArgument(argumentName(argument), GTWStringRef(eq + 1)));
}

int respond(const kqauthn_ident_info_t& ident, GTWProxyTransaction& transaction, int threshold,
            GTWProxyi18nMacroFile* macroFile, const GTWStringRef& postArgName,
            const GTWStringRef& vhostName, const GTWStringRef& moduleName) {
    GTWAllocator* allocator = transaction.allocator();
    if (ident.count == 1 && ident.attrs[0].name != nullptr &&
        std::strcmp(ident.attrs[0].name, "cdsso-redirect-url") == 0) {
        GTWString target(ident.attrs[0].value != nullptr ? ident.attrs[0].value : "", -1,
                         allocator);
        return sendRedirect(transaction, target, vhostName, moduleName);
    }
    if (ident.count != 3) {
        return kInvalidInput;
    }
    static const char* const kNames[3] = {"cdsso-redirect-url", "cdsso-token", "cdsso-referer"};
    const char* values[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < 3; ++i) {
        const kqauthn_ident_pair_t& pair = ident.attrs[i];
        int which = -1;
        for (int n = 0; n < 3 && pair.name != nullptr; ++n) {
            if (std::strcmp(pair.name, kNames[n]) == 0) {
                which = n;
            }
        }
        if (which < 0 || (values[which] != nullptr && *values[which] != '\0')) {
            return kInvalidInput;
        }
        values[which] = pair.value;
    }
    for (const char* v : values) {
        if (v == nullptr || *v == '\0') {
            return kInvalidInput;
        }
    }
    const char* token = values[1];
    const char* referer = values[2];
    if (holdsLineBreak(GTWStringRef(token)) || holdsLineBreak(GTWStringRef(referer))) {
        return kInvalidInput;
    }
    GTWString url(values[0], -1, allocator);
    if (url.getLen() != static_cast<int32_t>(std::strlen(values[0]))) {
        return kNoMemory;
    }
    if (int rc = cleanURL(url, referer, token, postArgName, allocator); rc != 0) {
        return rc;
    }
    const char separator = std::memchr(url.getData(), '?', url.getLen()) != nullptr ? '&' : '?';
    long length = static_cast<long>(std::strlen(referer)) + static_cast<long>(std::strlen(token)) +
                  url.getLen() + 2;
    if (threshold == -1 || length < threshold) {
        GTWString target(url, allocator);
        if (!target.append(separator) || !target.append(referer) || !target.append('&') ||
            !target.append(token)) {
            return kNoMemory;
        }
        return sendRedirect(transaction, target, vhostName, moduleName);
    }
    GTWString action(url, allocator);
    if (!action.append(separator) || !action.append(postArgName) || !action.append("=1")) {
        return kNoMemory;
    }
    if (holdsLineBreak(GTWStringRef(action))) {
        return kInvalidInput;
    }
    GTWSSOTokenResponse page(GTWStringRef(action), macroFile, allocator);
    int rc = addSplitArgument(page, referer);
    if (rc == 0) {
        rc = addSplitArgument(page, token);
    }
    if (rc == 0) {
        rc = static_cast<int>(page.send(transaction));
    }
    return rc;
}

}  // namespace

GTWSSOTokenResponse::GTWSSOTokenResponse(const GTWStringRef& actionURL,
                                         GTWProxyi18nMacroFile* macroFile, GTWAllocator* allocator)
    : m_macroFile(macroFile),
      m_allocator(allocator),
      m_actionURL(actionURL, allocator),
      m_names(true, allocator),
      m_values(true, allocator) {}

GTWSSOTokenResponse::~GTWSSOTokenResponse() {
    m_names.clear();
    m_values.clear();
}

uint32_t GTWSSOTokenResponse::addArgument(const GTWStringRef& name, const GTWStringRef& value) {
    auto* n = new (m_allocator) GTWString(name, m_allocator);
    auto* v = new (m_allocator) GTWString(value, m_allocator);
    if (n == nullptr || v == nullptr || n->getLen() != name.getLen() ||
        v->getLen() != value.getLen()) {
        delete n;
        delete v;
        return kNoMemory;
    }
    if (m_names.append(n) != 0) {
        delete n;
        delete v;
        return kNoMemory;
    }
    if (m_values.append(v) != 0) {
        auto last = m_names.begin();
        for (uint32_t i = 1; i < m_names.entries(); ++i) {
            ++last;
        }
        delete m_names.remove(last);
        delete v;
        return kNoMemory;
    }
    return 0;
}

uint32_t GTWSSOTokenResponse::send(GTWProxyTransaction& transaction) {
    GTWString fields(m_allocator);
    bool ok = true;
    for (int32_t i = static_cast<int32_t>(m_names.entries()) - 1; ok && i >= 0; --i) {
        GTWString name(m_allocator);
        GTWString value(m_allocator);
        ok = GTWHTML::escape(GTWStringRef(*m_names.getAt(i)), &name, true) == 0 &&
             GTWHTML::escape(GTWStringRef(*m_values.getAt(i)), &value, true) == 0 &&
             fields.append("<INPUT TYPE='HIDDEN' NAME='") && fields.append(name) &&
             fields.append("' VALUE='") && fields.append(value) && fields.append("'>\n");
    }
    if (!ok) {
        return kNoMemory;
    }
    GTWMacro::Elements values(transaction.allocator(), 0xFFFFFFFFu);
    if (!values.postUrl.assign(GTWStringRef(m_actionURL)) ||
        !values.custom.assign(GTWStringRef(fields))) {
        return kNoMemory;
    }
    // The fields are markup whose names and values were escaped above.
    values.escapeCustom = false;
    return static_cast<uint32_t>(m_macroFile->sendFile(&transaction, &values));
}

int gtw_create_sso_token_response(void* authnInfo, GTWProxyTransaction& transaction, int threshold,
                                  GTWProxyi18nMacroFile* macroFile, const GTWStringRef& postArgName,
                                  const GTWStringRef& vhostName, const GTWStringRef& moduleName) {
    ks_pam_handle_t* handle = nullptr;
    int rc = mapLibraryStatus(ks_pam_start("sso-create", nullptr, nullptr, &handle));
    if (rc == 0) {
        rc = mapLibraryStatus(ks_pam_set_item(handle, KS_PAM_KQ_METHOD, "sso-create"));
    }
    if (rc == 0) {
        rc = mapLibraryStatus(ks_pam_set_data(handle, KQ_AUTH_INFO, authnInfo, nullptr));
    }
    const kqauthn_ident_info_t* ident = nullptr;
    int result = -1;
    if (rc == 0) {
        result = ks_pam_authenticate(handle, 0);
        if (result == 0) {
            const void* data = nullptr;
            int got = ks_pam_get_data(handle, KQ_IDENT_INFO, &data);
            if (got != 0) {
                rc = mapLibraryStatus(got);
            } else {
                ident = static_cast<const kqauthn_ident_info_t*>(data);
                if (ident == nullptr || ident->attrs == nullptr) {
                    rc = kInvalidInput;
                }
            }
        } else if (result != 3) {
            rc = mapLibraryStatus(result);
        }
    }
    if (rc == 0) {
        const void* data = nullptr;
        int got = ks_pam_get_data(handle, KQ_STATUS, &data);
        int status =
            got == 0 ? static_cast<int>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)))
                     : mapLibraryStatus(got);
        if (result == 3) {
            rc = status != 0 ? status : kInvalidInput;
        } else {
            rc = status;
        }
    }
    if (rc == 0) {
        rc = respond(*ident, transaction, threshold, macroFile, postArgName, vhostName, moduleName);
    }
    if (handle != nullptr) {
        ks_pam_end(handle, 0);
    }
    if (rc == 0) {
        transaction.setAnswerCode(gtw_send_rsp_to_client);
    }
    return rc;
}

int gtw_cdsso_canonicalize_key_name(const GTWString& first, const GTWString& second,
                                    GTWString& out) {
    out.clear();
    const char* rest = second.getData();
    int32_t length = second.getLen();
    while (length > 0 && *rest == '.') {
        ++rest;
        --length;
    }
    if (!out.append(first) || !out.append(':') || !out.append(rest, length)) {
        return kNoMemory;
    }
    return 0;
}
