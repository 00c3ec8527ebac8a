#include "webplugin/proxy/web/proxy_const_request.h"

#include "webplugin/core/msg/status.h"

namespace {
constexpr uint32_t kRefused = GTW_S_NOT_SUPPORTED;
}

uint32_t GTWProxyConstRequest::setHeader(const GTWStringRef&, const GTWStringRefT<char>&) {
    return kRefused;
}
uint32_t GTWProxyConstRequest::addHeader(const GTWStringRef&, const GTWStringRefT<char>&) {
    return kRefused;
}
uint32_t GTWProxyConstRequest::setCookie(const GTWStringRef&, const GTWStringRefT<char>&,
                                         const GTWStringRefT<char>*, const GTWStringRefT<char>*,
                                         int) {
    return kRefused;
}
uint32_t GTWProxyConstRequest::removeHeader(const GTWStringRef&) {
    return kRefused;
}
uint32_t GTWProxyConstRequest::setQuery(const GTWStringRef&) {
    return kRefused;
}
uint32_t GTWProxyConstRequest::setURI(const GTWStringRef&) {
    return kRefused;
}
uint32_t GTWProxyConstRequest::getSecurity(int* secure) {
    *secure = m_secure;
    return 0;
}
uint32_t GTWProxyConstRequest::setMethod(const GTWStringRef&) {
    return kRefused;
}
uint32_t GTWProxyConstRequest::setMethod(GTWHTTPMethod) {
    return kRefused;
}
uint32_t GTWProxyConstRequest::setVersion(const GTWStringRef&) {
    return kRefused;
}
uint32_t GTWProxyConstRequest::setBody(const GTWBuffer&) {
    return kRefused;
}
uint32_t GTWProxyConstRequest::retrieveBody(int) {
    return kRefused;
}
uint32_t GTWProxyConstRequest::setWebLogUser(const GTWStringRef&, const GTWStringRef&,
                                             const GTWStringRef&) {
    return kRefused;
}

uint32_t GTWProxyConstRequest::getQuery(GTWStringRef* query) {
    return isBound() ? GTWProxyRequest::getQuery(query) : GTW_S_NOT_AVAILABLE;
}
uint32_t GTWProxyConstRequest::getQuery(GTWArgTable** table) {
    return isBound() ? GTWProxyRequest::getQuery(table) : GTW_S_NOT_AVAILABLE;
}
uint32_t GTWProxyConstRequest::getURI(GTWStringRef* uri) {
    return isBound() ? GTWProxyRequest::getURI(uri) : GTW_S_NOT_AVAILABLE;
}
uint32_t GTWProxyConstRequest::getClientIP(GTWStringRef& address) {
    return isBound() ? GTWProxyRequest::getClientIP(address) : GTW_S_NOT_AVAILABLE;
}
uint32_t GTWProxyConstRequest::getClientIPFamily(int& family) {
    return isBound() ? GTWProxyRequest::getClientIPFamily(family) : GTW_S_NOT_AVAILABLE;
}
uint32_t GTWProxyConstRequest::getClientIPFamily(GTWStringRef& family) {
    return isBound() ? GTWProxyRequest::getClientIPFamily(family) : GTW_S_NOT_AVAILABLE;
}
uint32_t GTWProxyConstRequest::getClientIPBin(GTWStringRef& address) {
    return isBound() ? GTWProxyRequest::getClientIPBin(address) : GTW_S_NOT_AVAILABLE;
}
uint32_t GTWProxyConstRequest::getConnectionID(GTWStringRef* id) {
    return isBound() ? GTWProxyRequest::getConnectionID(id) : GTW_S_NOT_AVAILABLE;
}
uint32_t GTWProxyConstRequest::getWSAUser(GTWStringRef* user) {
    return isBound() ? GTWProxyRequest::getWSAUser(user) : GTW_S_NOT_AVAILABLE;
}
uint32_t GTWProxyConstRequest::getWSARequested(bool& requested) {
    if (!isBound()) {
        requested = false;
        return GTW_S_NOT_AVAILABLE;
    }
    return GTWProxyRequest::getWSARequested(requested);
}
uint32_t GTWProxyConstRequest::getQueryArg(const GTWStringRef& name, GTWStringRef* value) {
    return isBound() ? GTWProxyRequest::getQueryArg(name, value) : GTW_S_NOT_AVAILABLE;
}
uint32_t GTWProxyConstRequest::getNextQueryArg(GTWStringRef* value) {
    return isBound() ? GTWProxyRequest::getNextQueryArg(value) : GTW_S_NOT_AVAILABLE;
}
uint32_t GTWProxyConstRequest::copyRawRequest(GTWSharedMem* target, int32_t* offset,
                                              int32_t* length) {
    return isBound() ? GTWProxyRequest::copyRawRequest(target, offset, length)
                     : GTW_S_NOT_AVAILABLE;
}
