#include "webplugin/plugin/core/transaction.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "serviceability/svc/ks_svc.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/msg/status.h"
#include "serviceability/base/gtw_printf.h"

// ---- Messages ------------------------------------------------------------------------------

uint32_t GTWMessage::getContentLength(unsigned int* length) {
    GTWStringRef value;
    if (uint32_t st = getUTF8Header(GTWStringRef("Content-Length"), &value))
        return st;
    unsigned int first = 0;
    if (!gtw_http_plain_decimal(value, &first))
        return GTW_S_SYS_INVALID;
    // Another Content-Length that differs, or a Transfer-Encoding beside it, makes the body's
    // length ambiguous between the web server and the authorization server.
    GTWStringRef more;
    while (getNextUTF8Header(&more) == 0) {
        unsigned int again = 0;
        if (!gtw_http_plain_decimal(more, &again) || again != first)
            return GTW_S_SYS_INVALID;
    }
    GTWStringRef te;
    if (getUTF8Header(GTWStringRef("Transfer-Encoding"), &te) == 0)
        return GTW_S_SYS_INVALID;
    *length = first;
    return GTW_S_OK;
}

GTWRequest::~GTWRequest() {
    delete m_sslSession;
    delete m_server;
}

uint32_t GTWRequest::setCookie(const char* name, const char* value, const char* path,
                               const char* domain, int version) {
    GTWStringRef p(path), d(domain);
    return setCookie(GTWStringRef(name), GTWStringRef(value), path != nullptr ? &p : nullptr,
                     domain != nullptr ? &d : nullptr, version);
}

uint32_t GTWRequest::getFullURL(GTWStringRef* url) {
    if (m_fullURLBuilt) {
        url->set(m_fullURL);
        return 0;
    }
    if (m_server == nullptr)
        return GTW_S_UNAVAILABLE;
    int secure = 0;
    if (uint32_t st = getSecurity(&secure))
        return st;
    GTWStringRef name;
    GTWStringRef port;
    if (uint32_t st = m_server->getName(&name))
        return st;
    if (uint32_t st = m_server->getPortString(&port))
        return st;
    GTWString text(m_requestAllocator);
    const char* defaultPort = secure ? "443" : "80";
    bool ok = text.append(secure ? "https://" : "http://") &&
              text.append(name.getData(), name.getLen());
    if (ok && port.compare(defaultPort, -1) != 0)
        ok = text.append(":") && text.append(port.getData(), port.getLen());
    GTWStringRef uri;
    uint32_t st = getURI(&uri);
    if (st != 0 && st != GTW_S_UNAVAILABLE)
        return st;
    if (ok && st == 0)
        ok = text.append(uri.getData(), uri.getLen());
    GTWStringRef query;
    st = getQuery(&query);
    if (st != 0 && st != GTW_S_UNAVAILABLE)
        return st;
    if (ok && st == 0)
        ok = text.append("?") && text.append(query.getData(), query.getLen());
    if (!ok || !m_fullURL.assign(text.getData(), text.getLen()))
        return GTW_S_NO_MEMORY;
    m_fullURLBuilt = true;
    url->set(m_fullURL);
    return 0;
}

uint32_t GTWServer::getPortString(GTWStringRefT<char>* port) {
    if (!m_portMade) {
        int p = 0;
        if (uint32_t st = getPort(&p))
            return st;
        if (p <= 0 || p > 65535)
            return GTW_S_SYS_INVALID;
        char text[8];
        snprintf(text, sizeof text, "%d", p);
        if (!m_port.assign(text))
            return GTW_S_NO_MEMORY;
        m_portMade = true;
    }
    port->set(m_port);
    return 0;
}

uint32_t GTWResponse::setKeepAlive() {
    uint32_t st = setHeader(GTWStringRef("Connection"), GTWStringRef("Keep-Alive"));
    if (st == 0)
        m_keepAlive = true;
    return st;
}

// ---- Transaction ---------------------------------------------------------------------------

GTWRequest& GTWTransaction::request() const {
    GTW_ASSERT(m_request);
    return *m_request;
}

GTWResponse& GTWTransaction::response() const {
    GTW_ASSERT(m_response);
    return *m_response;
}

uint32_t GTWTransaction::setResult(gtw_proxy_rsp_code_e code) {
    m_result = code;
    if (code == gtw_send_default_rsp_to_client && m_response != nullptr)
        m_response->setIsDefaultBody(true);
    return 0;
}

void* GTWTransaction::duplicate(const void* data, uint64_t size) {
    void* copy = allocate(size);
    if (copy != nullptr && size > 0)
        memcpy(copy, data, size);
    return copy;
}

void GTWTransaction::setURCVersion(const unsigned char* bytes) {
    m_version.set(bytes);
    m_hasVersion = true;
}

uint32_t GTWTransaction::buildRedirectURL(const GTWStringRef& path, GTWString* url) {
    GTW_ASSERT(m_request);
    GTWStringRef full;
    if (uint32_t st = m_request->getFullURL(&full))
        return st;
    return static_cast<uint32_t>(GTWHTTP::buildAbsoluteURL(full, path, url));
}

uint32_t GTWTransaction::logMessage(gtw_log_levels_e level, int messageId, ...) {
    error_status_t status = 0;
    char* text = ks_msg_get_msg(static_cast<error_status_t>(messageId), &status);
    char buffer[200];
    if (text != nullptr && status == 0) {
        va_list args;
        va_start(args, messageId);
        gtw_vsnprintf_lcp(buffer, sizeof buffer, text, args);
        va_end(args);
        free(text);
        return logMessage(level, buffer);
    }
    free(text);
    text = ks_msg_get_msg(GTW_S_NO_MSG_STRING, &status);
    if (text == nullptr || status != 0) {
        free(text);
        return status != 0 ? static_cast<uint32_t>(status) : GTW_S_NO_MSG_STRING;
    }
    gtw_snprintf_lcp(buffer, sizeof buffer, text, messageId);
    logMessage(level, buffer);
    free(text);
    return 0;
}

// ---- Cached request ------------------------------------------------------------------------

GTWCachedRequest::GTWCachedRequest(const GTWStringRef& vhostID, const GTWStringRef& uri,
                                   int secure)
    : m_secure(secure) {
    m_server = &m_cachedServer;
    m_cachedServer.setVHostID(vhostID);
    m_uri.set(uri);
}

GTWCachedRequest::GTWCachedRequest(const GTWCachedRequest& other) : GTWRequest(nullptr) {
    m_server = &m_cachedServer;
    *this = other;
}

GTWCachedRequest& GTWCachedRequest::operator=(const GTWCachedRequest& other) {
    if (this != &other) {
        GTWStringRef id;
        const_cast<GTWCachedServer&>(other.m_cachedServer).getVHostID(&id);
        m_cachedServer.setVHostID(id);
        m_uri.set(other.m_uri);
        m_secure = other.m_secure;
        m_fullURL.assign(other.m_fullURL.getData(), other.m_fullURL.getLen());
        m_fullURLBuilt = other.m_fullURLBuilt;
    }
    return *this;
}
