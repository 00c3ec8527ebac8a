/*
 * Expands a parsed URL template into a redirect target and turns the transaction's response into
 * that redirect. initialize has to succeed first, since it parses the template and decides whether
 * the target needs a scheme and host in front. The sendRedirect that takes macro values runs
 * constructRedirectURL and hands the finished target to the other overload, which adds the
 * client's first language and character set. Failures come back as a non-zero status, and the
 * answer code is set only once the response has been generated.
 */
#include "webplugin/proxy/i18n/i18n_macro_url.h"

#include <cstring>

#include "webplugin/core/encoders/uri_encode.h"
#include "webplugin/core/http/http.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"

namespace {

// The first name of a comma-separated list (null when the list is empty).
const char* firstName(GTWString& list) {
    // Cuts the list in place and returns a pointer into it, so the string must outlive the result:
    // "en-GB,en" is shortened to 5 characters, "en-GB". A list that starts with a comma is cut to
    // length 0 and gives null, just like an empty one.
    if (list.getLen() == 0)
        return nullptr;
    char* comma = static_cast<char*>(std::memchr(list.getData(), ',', list.getLen()));
    if (comma != nullptr)
        list.setLength(static_cast<int32_t>(comma - list.getData()));
    return list.getLen() > 0 ? list.getData() : nullptr;
}

}  // namespace

GTWProxyi18nMacroURL::~GTWProxyi18nMacroURL() {
    shutdown();
}

int GTWProxyi18nMacroURL::initialize(GTWConfigMgr& configMgr, const GTWStringRef& vhostName,
                                     const char* url, int macroSet) {
    uint32_t st = GTWProxyi18nResponse::initialize(configMgr, vhostName);
    if (st != 0)
        return static_cast<int>(st);
    // From here on each failure path shuts the inherited m_chooser down itself: m_initialized is
    // still false, so shutdown() and the destructor would skip it.
    GTWStringRef urlRef(url);
    m_absolute = GTWHTTP::isAbsoluteURL(urlRef);
    GTWNCPString text;
    // A relative "login?u=1" becomes "/login?u=1", because constructRedirectURL puts the scheme
    // and host directly in front of it; "/login" and absolute URLs stay as they are. url is
    // dereferenced here and must not be null.
    if ((!m_absolute && url[0] != '/' && !text.append('/')) || !text.append(url)) {
        m_chooser.shutdown();
        return static_cast<int>(GTW_S_NO_MEMORY);
    }
    GTWNCPStringRef ref(text.getData(), text.getLen(), true);
    int rc = m_template.initialize(&ref, macroSet);
    if (rc != 0) {
        m_chooser.shutdown();
        return rc;
    }
    m_initialized = true;
    return 0;
}

int GTWProxyi18nMacroURL::shutdown() {
    // The flag lets the destructor follow an explicit shutdown without releasing the members
    // twice.
    if (m_initialized) {
        m_initialized = false;
        m_chooser.shutdown();
        m_template.shutdown();
    }
    return 0;
}

int GTWProxyi18nMacroURL::constructRedirectURL(GTWProxyTransaction* transaction,
                                               GTWMacro::Elements* values, GTWNCPString* out) {
    gtw_i18n_trace(transaction, 8, "%s", "constructing the macro redirect url\n");
    GTWAllocator* allocator = transaction->allocator();
    GTWProxyRequest& request = transaction->request();
    GTWProxyMacroValues shared(transaction, values);
    // A relative template gets scheme, server name and port from the request, and they must reach
    // out before the first template piece. Since out is appended to directly, it can hold part of
    // a URL when this method fails.
    if (!m_absolute) {
        int secure = 0;
        request.getSecurity(&secure);
        GTWStringRef name("", 0);
        GTWStringRefT<char> port(allocator, nullptr, nullptr);
        GTWProxyServer* server = request.getServer();
        if (server != nullptr) {
            server->getName(&name);
            // An unreadable port does not fail the redirect; the URL is then built with an empty
            // one.
            if (server->getPortString(&port) != 0)
                port.set("", 0);
        }
        GTWString base(allocator);
        if (!GTWHTTP::buildUrl(GTWStringRef(secure != 0 ? "https" : "http"), name,
                               GTWStringRef(port.getData(), port.getLen()), GTWStringRef("", 0),
                               GTWStringRef("", 0), &base) ||
            !out->append(base.getData(), base.getLen()))
            return static_cast<int>(GTW_S_NO_MEMORY);
    }
    GTWString joined(allocator);  // for the trace only
    GTWMacroIterator pieces(m_template);
    GTWMacro::gtw_macro_e kind;
    GTWBuffer text;
    while (pieces.next(&kind, &text)) {
        const char* bytes = reinterpret_cast<const char*>(text.getData());
        if (kind == GTWMacro::GTW_MACRO_LITERAL) {
            // The template is the administrator's: it passes with the encoder's own rules.
            if (!joined.append(bytes, text.getLen()) || !gtw_uri_encode(out, bytes, text.getLen()))
                return static_cast<int>(GTW_S_NO_MEMORY);
            continue;
        }
        // Starts empty for each macro, so a macro that yields nothing simply disappears from the
        // URL.
        GTWString value(allocator);
        uint32_t st = 0;
        switch (kind) {
            case GTWMacro::GTW_MACRO_USERNAME:
                st = shared.userName(value, nullptr);
                break;
            case GTWMacro::GTW_MACRO_ERROR_CODE:
                st = shared.errorCode(value);
                break;
            case GTWMacro::GTW_MACRO_URL:
                st = shared.url(value, nullptr);
                break;
            case GTWMacro::GTW_MACRO_HOSTNAME:
                st = shared.hostName(value);
                break;
            case GTWMacro::GTW_MACRO_REFERER:
                st = shared.referer(value, nullptr);
                break;
            case GTWMacro::GTW_MACRO_BACK_URL:
                st = shared.backURL(value);
                break;
            case GTWMacro::GTW_MACRO_METHOD: {
                GTWStringRef method;
                // Only a failed append counts as an error; a request whose method cannot be read
                // gives an empty value.
                if (request.getMethod(&method) == 0 && !value.append(method))
                    st = GTW_S_NO_MEMORY;
                break;
            }
            case GTWMacro::GTW_MACRO_PROTOCOL:
                st = value.append(shared.secure() ? "https" : "http") ? 0 : GTW_S_NO_MEMORY;
                break;
            case GTWMacro::GTW_MACRO_AUTHNLEVEL:
                // The level is asked for only when the caller passed values, which may be null;
                // otherwise the macro expands to nothing.
                if (values != nullptr)
                    st = shared.authnLevel(value);
                break;
            case GTWMacro::GTW_MACRO_OLDSESSION:
                st = shared.oldSession(value);
                break;
            // Macro kinds without a case here are dropped from the target instead of being copied
            // as text.
            default:
                break;
        }
        if (st != 0)
            return static_cast<int>(st);
        // Each value on its own, as a query argument: "&", "?", "#", "=", "+" and "%" of a
        // value stay inside it; "/" and ":" keep inserted URLs readable.
        for (int32_t i = 0; i < value.getLen(); ++i) {
            // Unsigned, so that bytes from 0x80 up give table indexes of 0 to 15 below: 0xE9
            // splits into 14 and 9 and becomes "%E9".
            unsigned char c = static_cast<unsigned char>(value.getData()[i]);
            // The value "a b&c" comes out as "a%20b%26c". An existing "%20" becomes "%2520", so
            // one decoding by the receiver restores exactly the value inserted here.
            bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || std::strchr("*-._/:~!$'()*,;@", c) != nullptr;
            // strchr also finds the terminating zero of its search string, so a zero byte would
            // count as kept without this; it is written as "%00".
            if (c == 0)
                keep = false;
            if (keep) {
                if (!out->append(static_cast<char>(c)))
                    return static_cast<int>(GTW_S_NO_MEMORY);
            } else {
                static const char kHex[] = "0123456789ABCDEF";
                char escape[3] = {'%', kHex[c >> 4], kHex[c & 15]};
                if (!out->append(escape, 3))
                    return static_cast<int>(GTW_S_NO_MEMORY);
            }
        }
        // The trace copy takes the value unencoded, which lets the two traces below show the
        // target before and after encoding.
        if (!joined.append(value))
            return static_cast<int>(GTW_S_NO_MEMORY);
    }
    gtw_i18n_trace(transaction, 8, "constructed the macro redirect url: %s\n",
          joined.getData() != nullptr ? joined.getData() : "");
    gtw_i18n_trace(transaction, 8, "encoded the macro redirect url: %s\n",
          out->getData() != nullptr ? out->getData() : "");
    return 0;
}

int GTWProxyi18nMacroURL::sendRedirect(GTWProxyTransaction* transaction,
                                       GTWMacro::Elements* values) {
    GTWNCPString target(transaction->allocator());
    int st = constructRedirectURL(transaction, values, &target);
    if (st != 0)
        return st;
    // The reference points into target, which stays alive until the nested call returns.
    return sendRedirect(transaction, GTWNCPStringRef(target.getData(), target.getLen(), true));
}

int GTWProxyi18nMacroURL::sendRedirect(GTWProxyTransaction* transaction,
                                       const GTWNCPStringRef& target) {
    GTWAllocator* allocator = transaction->allocator();
    GTWString languages(allocator);
    uint32_t st = languageList(transaction, languages);
    gtw_i18n_trace(transaction, 6, "sending the macro redirect based on the following languages: %s\n",
          languages.getData() != nullptr ? languages.getData() : "");
    // GTW_S_NOT_AVAILABLE is no failure here: the list is emptied, firstName then gives null, and
    // the redirect is generated without a language. The character sets below are treated the same
    // way.
    if (st != 0 && st != GTW_S_NOT_AVAILABLE)
        return static_cast<int>(st);
    if (st != 0)
        languages.clear();
    GTWString charsets(allocator);
    st = charsetList(transaction, charsets, nullptr);
    gtw_i18n_trace(transaction, 6, "sending the macro redirect based on the following charsets: %s\n",
          charsets.getData() != nullptr ? charsets.getData() : "");
    if (st != 0 && st != GTW_S_NOT_AVAILABLE)
        return static_cast<int>(st);
    if (st != 0)
        charsets.clear();
    st = transaction->response().generateNCPRedirect(target, firstName(languages),
                                                     firstName(charsets));
    if (st != 0)
        return static_cast<int>(st);
    // Reached only with a complete redirect, so a failed one leaves the answer code untouched for
    // the caller.
    transaction->setAnswerCode(gtw_send_rsp_to_client);
    return 0;
}
