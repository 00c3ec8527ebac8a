/*
 * Serves the plug-in's reads and changes of one request on top of the IHttpContext given to
 * setContext; before that call iis() yields null and the readers report GTW_S_NOT_AVAILABLE.
 * Converted texts stay in member strings, and callers receive references into them. URI and query
 * use a flag to mark a finished cache, while client IP, version, connection ID and user treat an
 * empty string as "not fetched yet". A changed URI, query or cookie only sets a flag, so
 * finalizeHeader has to run afterwards for IIS to see it. m_raw holds the request head from
 * buildRaw followed directly by the body bytes that continueBody collects, with m_headLength as
 * the border.
 */
#include "webplugin/plugin/iis/module/iis7_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "webplugin/core/encoders/uri_encode.h"
#include "webplugin/core/msg/status.h"

namespace {

constexpr uint32_t kUnknownIISFailure = 0x35F020AAu;
constexpr uint32_t kInvalidValue = 0x35F023C2u;

// Address text of a socket address. An IPv4 address is written here digit by digit (it is
// asked twice on every request, and inet_ntop formats through sprintf).
// The address as text into out (room for 65 characters); its length, 0 when it has none.
size_t address_chars(const sockaddr* address, char* out) {
    // Either IPv6 family constant selects the IPv6 branch; every other family is read as IPv4. The
    // IPv4 branch writes no closing NUL, so callers must go by the returned length, which is at
    // most 15 there.
    if (address->sa_family != AF_INET6 && address->sa_family != HTTP_AF_INET6) {
        const auto* b = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
        size_t n = 0;
        for (int i = 0; i < 4; ++i) {
            if (i > 0)
                out[n++] = '.';
            const unsigned v = b[i];
            // The tests look at the whole value, not at the single digit, so zeros inside a number
            // are kept: 205 gives '2', then 20 % 10 = '0', then '5', while 7 skips both tests and
            // gives just '7'.
            if (v >= 100)
                out[n++] = static_cast<char>('0' + v / 100);
            if (v >= 10)
                out[n++] = static_cast<char>('0' + v / 10 % 10);
            out[n++] = static_cast<char>('0' + v % 10);
        }
        return n;
    }
    if (inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, out, 65) ==
        nullptr)
        return 0;
    return strlen(out);
}

uint32_t address_text(const sockaddr* address, GTWString* out) {
    char text[65];
    const size_t n = address_chars(address, text);
    if (n == 0)
        return GTW_S_NOT_AVAILABLE;
    return out->assign(text, static_cast<int32_t>(n)) ? 0 : GTW_S_NO_MEMORY;
}

// Returns the port without converting its byte order. Port 80 is stored as the bytes 00 50, which
// a little-endian host reads as 0x5000, so 20480 comes back. The value serves as part of an
// identifier, not as a port number to show or connect to.
int port_field(const sockaddr* address) {
    if (address->sa_family == AF_INET6 || address->sa_family == HTTP_AF_INET6)
        return reinterpret_cast<const sockaddr_in6*>(address)->sin6_port;
    return reinterpret_cast<const sockaddr_in*>(address)->sin_port;
}

// Removes every "%" + key; "%" + other gives the other; a final "%" stays.
bool drop_key(const GTWStringRef& text, char key, GTWString* out) {
    out->clear();
    const char* p = text.getData();
    const int32_t n = text.getLen();
    for (int32_t i = 0; i < n; ++i) {
        // With key 'w', "a%wb%%" becomes "ab%": "%w" vanishes, and the first of the two closing
        // percent signs consumes the second, which is then appended as the "other" character. The
        // i + 1 < n test keeps the look-ahead inside the text, which is why a final '%' falls
        // through to the plain append.
        if (p[i] == '%' && i + 1 < n) {
            ++i;
            if (p[i] != key && !out->append(p[i]))
                return false;
            continue;
        }
        if (!out->append(p[i]))
            return false;
    }
    return true;
}

}  // namespace

// Allocates length + 1 bytes, so that a header value and its closing NUL fit. The memory belongs
// to the IIS request and is released with it, so callers never free it.
uint32_t gtw_iis7_header_memory(IHttpContext* context, int length, char** value) {
    *value = nullptr;
    // Header lengths are later cast to USHORT for SetHeader; a length above 0xFFFF would be cut to
    // its low 16 bits there, so it is refused here.
    if (length > 0xFFFF)
        return GTW_S_SYS_INVALID;
    *value = static_cast<char*>(context->AllocateRequestMemory(static_cast<DWORD>(length) + 1));
    return *value != nullptr ? 0 : GTW_S_NO_MEMORY;
}

// Turns an IIS result into a plug-in status; any non-negative HRESULT, not just S_OK, counts as
// success.
uint32_t gtw_iis7_status_from_hresult(HRESULT hr) {
    if (hr >= 0)
        return 0;
    // A Win32 error wrapped in an HRESULT keeps its code in the low 16 bits: 0x80070026 gives 0x26
    // = 38, which is ERROR_HANDLE_EOF and becomes GTW_S_NOT_AVAILABLE. The facility bits are not
    // looked at.
    switch (static_cast<uint32_t>(hr) & 0xFFFFu) {
    case ERROR_NOT_ENOUGH_MEMORY:
        return GTW_S_NO_MEMORY;
    case ERROR_INVALID_DATA:
        return kInvalidValue;
    case ERROR_HANDLE_EOF:
        return GTW_S_NOT_AVAILABLE;
    case ERROR_INVALID_PARAMETER:
        return GTW_S_SYS_INVALID;
    default:
        return 0x35F02012u;
    }
    (void)kUnknownIISFailure;
}

GTWIIS7Request::GTWIIS7Request(GTWCore*, GTWIIS7Logger* log, GTWIIS7SiteMap* siteMap,
                               GTWAllocator* allocator)
    : GTWRequest(nullptr), m_cookies(allocator), m_allocator(allocator),
      m_uri(allocator), m_query(allocator), m_url(allocator), m_clientIP(allocator),
      m_version(allocator), m_raw(allocator), m_webLogUser(allocator),
      m_webLogAuthType(allocator), m_connectionID(allocator), m_wsaUser(allocator),
      m_ssl(log, allocator), m_iisServer(log, siteMap, allocator) {
    // The base class reaches the session and the server through these pointers. They can be set
    // only here, because the two members do not exist yet while the base constructor runs.
    m_sslSession = &m_ssl;
    m_server = &m_iisServer;
}

GTWIIS7Request::~GTWIIS7Request() {
    // The members are destroyed after this body but before the base destructor runs, so the base
    // pointers are cleared first and never refer to destroyed objects.
    m_sslSession = nullptr;
    m_server = nullptr;
}

// Passes the same context to the SSL session and the server object, which must stay in step with
// this one. The cached texts are not cleared, so a value that was already converted stays as it
// was.
void GTWIIS7Request::setContext(IHttpContext* context) {
    m_context = context;
    m_ssl.setContext(context);
    m_iisServer.setContext(context);
}

uint32_t GTWIIS7Request::getUTF8Header(const GTWStringRef& name, GTWStringRef* value) {
    return gtw_iis7_get_header(iis(), name, m_allocator, value);
}

uint32_t GTWIIS7Request::getNCPHeader(const GTWStringRef& name, GTWNCPStringRef* value) {
    return gtw_iis7_get_header(iis(), name, m_allocator, value);
}

// Shared path of setHeader and addHeader: replace 1 overwrites a header of that name, 0 adds the
// value beside those already there.
uint32_t GTWIIS7Request::setIISHeader(const GTWStringRef& name, const GTWStringRefT<char>& value,
                                BOOL replace) {
    return gtw_iis7_set_header(iis(), name, value, replace, m_allocator);
}

uint32_t GTWIIS7Request::setHeader(const GTWStringRef& name, const GTWStringRefT<char>& value) {
    return setIISHeader(name, value, 1);
}

uint32_t GTWIIS7Request::addHeader(const GTWStringRef& name, const GTWStringRefT<char>& value) {
    return setIISHeader(name, value, 0);
}

uint32_t GTWIIS7Request::removeHeader(const GTWStringRef& name) {
    IHttpRequest* r = iis();
    if (r == nullptr)
        return GTW_S_NOT_AVAILABLE;
    // The answer's names end in a NUL where they stand: only one without is copied.
    if (name.isTerminated() && name.getData() != nullptr)
        return gtw_iis7_status_from_hresult(r->DeleteHeader(name.getData()));
    GTWString n(name, m_allocator);
    return gtw_iis7_status_from_hresult(r->DeleteHeader(n.getData()));
}

// Loads the request's Cookie header into m_cookies. The flag is set before anything can fail, so
// getCookie and setCookie trigger this at most once; a request without the header leaves the set
// empty and yields GTW_S_NOT_AVAILABLE.
uint32_t GTWIIS7Request::readCookies() {
    m_cookiesRead = true;
    IHttpRequest* r = iis();
    USHORT length = 0;
    PCSTR v = r != nullptr ? r->GetHeader("Cookie", &length) : nullptr;
    if (v == nullptr)
        return GTW_S_NOT_AVAILABLE;
    return static_cast<uint32_t>(m_cookies.setFromHeaderValue(GTWNCPStringRef(v, length)));
}

uint32_t GTWIIS7Request::getCookie(const GTWStringRef& name, GTWNCPStringRef* value,
                                   GTWNCPStringRef* path, GTWNCPStringRef* domain, int* version) {
    // The status is not needed here: if nothing could be read, the lookup below finds no cookie
    // and reports that.
    if (!m_cookiesRead)
        readCookies();
    auto it = m_cookies.beginName(name);
    if (*it == nullptr)
        return GTW_S_NOT_AVAILABLE;
    // Each output is optional; a null pointer means that the caller does not want that part. The
    // version is taken from the cookie set as a whole, not from the cookie found.
    if (value != nullptr)
        it->getValue(value);
    if (path != nullptr)
        it->getPath(path);
    if (domain != nullptr)
        it->getDomain(domain);
    if (version != nullptr)
        m_cookies.getVersion(version);
    return 0;
}

uint32_t GTWIIS7Request::setCookie(const GTWStringRef& name, const GTWStringRefT<char>& value,
                                   const GTWStringRefT<char>* path,
                                   const GTWStringRefT<char>* domain, int) {
    // The client's cookies must be loaded before the first change, because finalizeHeader replaces
    // the whole Cookie header with this set; without the load they would be lost. A missing header
    // is no error, since the new cookie then simply starts the set.
    if (!m_cookiesRead) {
        uint32_t st = readCookies();
        if (st != 0 && st != GTW_S_NOT_AVAILABLE)
            return st;
    }
    if (int rc = m_cookies.setCookie(name, value, path, domain))
        return static_cast<uint32_t>(rc);
    m_cookiesChanged = true;
    return 0;
}

uint32_t GTWIIS7Request::getQuery(GTWStringRef* query) {
    if (!m_queryCached) {
        IHttpRequest* r = iis();
        HTTP_REQUEST* raw = r != nullptr ? r->GetRawHttpRequest() : nullptr;
        if (raw == nullptr)
            return GTW_S_NOT_AVAILABLE;
        const HTTP_COOKED_URL& u = raw->CookedUrl;
        // QueryStringLength counts bytes and the text starts with '?'. For "?a=b" it is 8, so 8 /
        // 2 - 1 = 3 units are converted from the second one on. A lone "?" has length 2 and is
        // skipped, leaving m_query empty.
        if (u.pQueryString != nullptr && u.QueryStringLength > 2 &&
            !gtw_iis7_to_utf8(u.pQueryString + 1, u.QueryStringLength / 2 - 1, &m_query))
            return GTW_S_NO_MEMORY;
        m_queryCached = true;
    }
    // An empty query is cached like any other, but is reported as missing. That is also how
    // setQuery with an empty text drops the query from the URL: buildURL then appends no '?'.
    if (m_query.getLen() == 0)
        return GTW_S_NOT_AVAILABLE;
    query->set(m_query);
    return 0;
}

uint32_t GTWIIS7Request::setQuery(const GTWStringRef& query) {
    if (!m_query.assign(query))
        return GTW_S_NO_MEMORY;
    // Marking the query as cached keeps getQuery from overwriting the new text with the one from
    // IIS.
    m_queryCached = true;
    m_urlChanged = true;
    return 0;
}

uint32_t GTWIIS7Request::getURI(GTWStringRef* uri) {
    if (!m_uriCached) {
        IHttpRequest* r = iis();
        HTTP_REQUEST* raw = r != nullptr ? r->GetRawHttpRequest() : nullptr;
        if (raw == nullptr || raw->CookedUrl.pAbsPath == nullptr)
            return GTW_S_NOT_AVAILABLE;
        const HTTP_COOKED_URL& u = raw->CookedUrl;
        int32_t units = u.AbsPathLength / 2;
        // The path is cut at the first '?', so the query never becomes part of the URI. For "/a?x"
        // the length is 8 bytes, or 4 units, and the loop reduces it to 2, leaving "/a".
        for (int32_t i = 0; i < units; ++i)
            if (u.pAbsPath[i] == u'?') {
                units = i;
                break;
            }
        if (!gtw_iis7_to_utf8(u.pAbsPath, units, &m_uri))
            return GTW_S_NO_MEMORY;
        m_uriCached = true;
    }
    if (m_uri.getLen() == 0)
        return GTW_S_NOT_AVAILABLE;
    uri->set(m_uri);
    return 0;
}

uint32_t GTWIIS7Request::setURI(const GTWStringRef& uri) {
    if (!m_uri.assign(uri))
        return GTW_S_NO_MEMORY;
    m_uriCached = true;
    // IIS still has the old URL at this point; finalizeHeader rebuilds and sends it when this flag
    // is set.
    m_urlChanged = true;
    return 0;
}

// Converts the remote address on the first call and answers from m_clientIP afterwards.
// getConnectionID depends on this side effect, as it reads m_clientIP directly after calling here.
uint32_t GTWIIS7Request::getClientIP(GTWStringRef& address) {
    if (m_clientIP.getLen() == 0) {
        IHttpRequest* r = iis();
        const sockaddr* a = r != nullptr ? r->GetRemoteAddress() : nullptr;
        if (a == nullptr)
            return GTW_S_NOT_AVAILABLE;
        if (uint32_t st = address_text(a, &m_clientIP))
            return st;
    }
    address.set(m_clientIP);
    return 0;
}

// HTTP.sys supplies pSslInfo for requests that came in over TLS, so its presence is the answer.
// *secure is left untouched when there is no request.
uint32_t GTWIIS7Request::getSecurity(int* secure) {
    IHttpRequest* r = iis();
    HTTP_REQUEST* raw = r != nullptr ? r->GetRawHttpRequest() : nullptr;
    if (raw == nullptr)
        return GTW_S_NOT_AVAILABLE;
    *secure = raw->pSslInfo != nullptr ? 1 : 0;
    return 0;
}

uint32_t GTWIIS7Request::getMethod(GTWStringRef* method) {
    IHttpRequest* r = iis();
    PCSTR m = r != nullptr ? r->GetHttpMethod() : nullptr;
    if (m == nullptr)
        return GTW_S_NOT_AVAILABLE;
    method->set(m, -1, true);
    return 0;
}

uint32_t GTWIIS7Request::getMethod(GTWHTTPMethod* method) {
    GTWStringRef text;
    if (uint32_t st = getMethod(&text))
        return st;
    GTWHTTP::getMethod(text, method);
    return 0;
}

uint32_t GTWIIS7Request::setMethod(const GTWStringRef& method) {
    GTWStringRef current;
    // An unchanged method is not sent to IIS again. The comparison is byte by byte, so a
    // difference in case counts as a change.
    if (getMethod(&current) == 0 && current.getLen() == method.getLen() &&
        memcmp(current.getData(), method.getData(), static_cast<size_t>(method.getLen())) == 0)
        return 0;
    IHttpRequest* r = iis();
    if (r == nullptr)
        return GTW_S_NOT_AVAILABLE;
    // SetHttpMethod takes a C string without a length, and the caller's reference need not end in
    // a NUL, so a copy is passed.
    GTWString m(method, m_allocator);
    return gtw_iis7_status_from_hresult(r->SetHttpMethod(m.getData()));
}

uint32_t GTWIIS7Request::setMethod(GTWHTTPMethod method) {
    GTWStringRef name;
    GTWHTTP::getMethodName(method, &name);
    return setMethod(name);
}

// Versions 1.0 and 1.1 are answered from constant texts and leave m_version empty, so IIS is asked
// again on the next call. Any other version is formatted once and kept, for example major 2 and
// minor 0 as "2.0".
uint32_t GTWIIS7Request::getVersion(GTWStringRef* version) {
    if (m_version.getLen() == 0) {
        IHttpRequest* r = iis();
        if (r == nullptr)
            return GTW_S_NOT_AVAILABLE;
        USHORT major = 0, minor = 0;
        r->GetHttpVersion(&major, &minor);
        // The versions of nearly every request are texts of their own, not copied.
        static const char* const kOnes[] = {"1.0", "1.1"};
        if (major == 1 && minor <= 1) {
            version->set(kOnes[minor], 3, true);
            return 0;
        }
        // Formatted by hand: this runs for every request.
        m_version.clear();
        if (!m_version.appendNumber(static_cast<int32_t>(major), 10, 0) || !m_version.append('.') ||
            !m_version.appendNumber(static_cast<int32_t>(minor), 10, 0)) {
            // A non-empty m_version counts as finished, so a partial text such as "2." must not
            // stay behind for the next call.
            m_version.clear();
            return GTW_S_NO_MEMORY;
        }
    }
    version->set(m_version);
    return 0;
}

// Hands the caller's bytes to IIS without a copy on this side. m_raw is not touched, so
// getHTTPBuffer does not show the inserted body.
uint32_t GTWIIS7Request::setBody(const GTWBuffer& body) {
    IHttpRequest* r = iis();
    if (r == nullptr)
        return GTW_S_NOT_AVAILABLE;
    return gtw_iis7_status_from_hresult(
        r->InsertEntityBody(const_cast<unsigned char*>(body.getData()),
                            static_cast<DWORD>(body.getLen())));
}

// Joins path and query into one URL. The path goes through gtw_uri_encode, while the query is
// appended as it stands. url is cleared first, so it must not be m_uri or m_query.
uint32_t GTWIIS7Request::buildURL(GTWString* url) {
    url->clear();
    GTWStringRef uri, query;
    if (uint32_t st = getURI(&uri))
        return st;
    uint32_t st = getQuery(&query);
    // A missing query is normal and just leaves out the '?'; st is tested again below for that
    // reason.
    if (st != 0 && st != GTW_S_NOT_AVAILABLE)
        return st;
    if (!gtw_uri_encode(url, uri.getData(), uri.getLen()))
        return GTW_S_NO_MEMORY;
    if (st == 0 && query.getLen() > 0 && !(url->append('?') && url->append(query)))
        return GTW_S_NO_MEMORY;
    return 0;
}

uint32_t GTWIIS7Request::buildRaw() {
    // m_headLength is -1 until the head has been built completely, so a failed attempt is repeated
    // by the next call. Once built, the text is kept, and later changes of URI, method or headers
    // do not appear in it.
    if (m_headLength >= 0)
        return 0;
    GTWString url(m_allocator);
    if (uint32_t st = buildURL(&url))
        return st;
    GTWStringRef method, version;
    if (uint32_t st = getMethod(&method))
        return st;
    if (uint32_t st = getVersion(&version))
        return st;
    IHttpRequest* r = iis();
    HTTP_REQUEST* raw = r != nullptr ? r->GetRawHttpRequest() : nullptr;
    if (raw == nullptr)
        return GTW_S_NOT_AVAILABLE;
    // Measure first, then write once.
    auto emit = [&](auto&& put) {
        put(method.getData(), method.getLen());
        put(" ", 1);
        put(url.getData(), url.getLen());
        put(" HTTP/", 6);
        put(version.getData(), version.getLen());
        put("\r\n", 2);
        const HTTP_REQUEST_HEADERS& h = raw->Headers;
        gtw_iis7_put_headers(h.UnknownHeaderCount, h.pUnknownHeaders, h.KnownHeaders,
                             gtw_iis7_request_header_names, put);
        put("\r\n", 2);
    };
    int64_t total = 0;
    emit([&](const char*, int64_t n) { total += n; });
    // The sum is kept in 64 bits so that it cannot wrap before this test; past it, the total fits
    // the int32_t lengths used by m_raw.
    if (total > 0x7FFFFFF0 || !m_raw.grow(static_cast<int32_t>(total)))
        return GTW_S_NO_MEMORY;
    m_raw.setLength(0);
    // The pointer is taken after grow, because growing may move the buffer.
    unsigned char* out = m_raw.getData();
    int64_t at = 0;
    emit([&](const char* p, int64_t n) {
        memcpy(out + at, p, static_cast<size_t>(n));
        at += n;
    });
    m_raw.setLength(static_cast<int32_t>(total));
    m_headLength = static_cast<int32_t>(total);
    m_head = GTWBuffer(m_raw.getData(), m_headLength);
    return 0;
}

// Both views point into m_raw, which can move when it grows, so they are taken anew each time
// bytes have been added.
void GTWIIS7Request::viewBody() {
    m_head = GTWBuffer(m_raw.getData(), m_headLength);
    m_body = GTWBuffer(m_raw.getData() + m_headLength, m_raw.getLen() - m_headLength);
}

// Returns the head plus the body bytes collected so far; without a preceding retrieveBody that is
// the head alone. The buffer points into m_raw, so it should be fetched again after further body
// reads.
uint32_t GTWIIS7Request::getHTTPBuffer(GTWBuffer* raw) {
    if (uint32_t st = buildRaw())
        return st;
    *raw = GTWBuffer(m_raw.getData(), m_raw.getLen());
    return 0;
}

// Starts collecting up to length body bytes; a negative length asks for none. The result is that
// of continueBody: 0 when done, GTW_S_NOT_AVAILABLE while a read is pending.
uint32_t GTWIIS7Request::retrieveBody(int length) {
    m_wantedBody = length;
    setBodyHasBeenRequested();
    return continueBody(0);
}

// Runs both as the first step, with completed 0, and again after each asynchronous read. It loops
// as long as IIS delivers data at once and leaves as soon as a read is pending.
uint32_t GTWIIS7Request::continueBody(DWORD completed) {
    if (m_bodyComplete)
        return 0;
    if (uint32_t st = buildRaw())
        return st;
    const int64_t wanted = m_wantedBody < 0 ? 0 : m_wantedBody;
    if (completed > 0) {
        // IIS has already written these bytes behind the old end of m_raw, into room reserved
        // before the read; only the length is still missing. m_raw must therefore not be changed
        // between the pending read and this call.
        m_raw.setLength(m_raw.getLen() + static_cast<int32_t>(completed));
        viewBody();
    }
    if (m_raw.getLen() - m_headLength >= wanted) {
        m_bodyComplete = true;
        return 0;
    }
    IHttpRequest* r = iis();
    uint32_t status = 0;
    while (r != nullptr && m_raw.getLen() - m_headLength < wanted) {
        DWORD left = r->GetRemainingEntityBytes();
        if (left == 0)
            break;
        int64_t missing = wanted - (m_raw.getLen() - m_headLength);
        // Asks for the smaller of what is wanted and what is left: with 1000 wanted, 600 collected
        // and 300 left, missing is 400 and size becomes 300.
        DWORD size = static_cast<DWORD>(missing < left ? missing : left);
        if (!m_raw.grow(m_raw.getLen() + static_cast<int32_t>(size))) {
            status = GTW_S_NO_MEMORY;
            break;
        }
        DWORD read = 0;
        BOOL pending = 0;
        // The 1 permits asynchronous completion, but IIS may still finish at once; then pending
        // stays 0, read holds the count and the loop goes on.
        status = gtw_iis7_status_from_hresult(
            r->ReadEntityBody(m_raw.getData() + m_raw.getLen(), size, 1, &read, &pending));
        // The end of the body maps to the same status that this method returns for a pending read,
        // so it has to become 0 here; otherwise the caller would wait for a completion that never
        // comes.
        if (status == GTW_S_NOT_AVAILABLE) {
            status = 0;
            break;
        }
        if (status != 0)
            break;
        if (pending)
            return GTW_S_NOT_AVAILABLE;
        // No data and no error ends the loop, which would otherwise repeat the same read.
        if (read == 0)
            break;
        m_raw.setLength(m_raw.getLen() + static_cast<int32_t>(read));
        viewBody();
    }
    // A body shorter than wanted is complete too, since IIS has no more to give. After an error
    // the flag stays unset.
    if (status == 0)
        m_bodyComplete = true;
    return status;
}

uint32_t GTWIIS7Request::finalizeHeader() {
    IHttpRequest* r = iis();
    if (r == nullptr)
        return GTW_S_NOT_AVAILABLE;
    if (m_urlChanged) {
        if (uint32_t st = buildURL(&m_url))
            return st;
        // The last argument makes IIS take the query string from the new URL as well, so that a
        // changed or dropped query takes effect.
        if (uint32_t st = gtw_iis7_status_from_hresult(
                r->SetUrl(m_url.getData(), static_cast<DWORD>(m_url.getLen()), 1)))
            return st;
    }
    if (m_cookiesChanged) {
        int length = 0;
        m_cookies.getLen(&length);
        char* value = nullptr;
        // The length is obtained first, so that the block has exactly the room the set writes into
        // it. The final 1 in SetHeader replaces the client's Cookie header instead of adding a
        // second one.
        if (uint32_t st = gtw_iis7_header_memory(m_context, length, &value))
            return st;
        m_cookies.getHeaderValue(value);
        if (uint32_t st = gtw_iis7_status_from_hresult(
                r->SetHeader("Cookie", value, static_cast<USHORT>(length), 1)))
            return st;
    }
    return 0;
}

uint32_t GTWIIS7Request::getConnectionID(GTWStringRef* id) {
    if (m_connectionID.getLen() == 0) {
        IHttpRequest* r = iis();
        const sockaddr* local = r != nullptr ? r->GetLocalAddress() : nullptr;
        const sockaddr* remote = r != nullptr ? r->GetRemoteAddress() : nullptr;
        if (local == nullptr || remote == nullptr)
            return GTW_S_NOT_AVAILABLE;
        GTWStringRef client;
        if (uint32_t st = getClientIP(client))
            return st;
        // "local-port-client-port", the ports as the address fields hold them, put together
        // on the stack and stored with one assignment (the appends grew the string in steps).
        char text[2 * 65 + 2 * 10 + 4];
        // The local address is written straight into the buffer, whose 154 characters hold two
        // addresses of up to 65, two numbers of up to 10 digits and the dashes.
        size_t n = address_chars(local, text);
        if (n == 0)
            return GTW_S_NOT_AVAILABLE;
        auto put = [&](const char* data, size_t length) {
            // The copy is limited to the room that is left, so n never passes the end of text.
            length = length < sizeof text - n ? length : sizeof text - n;
            memcpy(text + n, data, length);
            n += length;
        };
        auto putNumber = [&](unsigned int value) {
            char digits[10];
            size_t k = 0;
            // Digits come out lowest first and are then written in reverse. The do loop runs at
            // least once, so 0 gives "0"; ten digits are enough for any 32-bit value.
            do {
                digits[k++] = static_cast<char>('0' + value % 10);
                value /= 10;
            } while (value != 0);
            while (k > 0 && n < sizeof text)
                text[n++] = digits[--k];
        };
        put("-", 1);
        putNumber(static_cast<unsigned int>(port_field(local)));
        put("-", 1);
        put(m_clientIP.getData(), static_cast<size_t>(m_clientIP.getLen()));
        put("-", 1);
        putNumber(static_cast<unsigned int>(port_field(remote)));
        if (!m_connectionID.assign(text, static_cast<int32_t>(n))) {
            m_connectionID.clear();
            return GTW_S_NO_MEMORY;
        }
    }
    id->set(m_connectionID);
    return 0;
}

// Converts the name of the user IIS has authenticated, on first use. Without a user object or name
// it reports GTW_S_NOT_AVAILABLE and caches nothing, so a call after authentication can still
// succeed.
uint32_t GTWIIS7Request::getWSAUser(GTWStringRef* user) {
    if (m_wsaUser.getLen() == 0) {
        IHttpUser* u = m_context != nullptr ? m_context->GetUser() : nullptr;
        if (u == nullptr || u->GetRemoteUserName() == nullptr)
            return GTW_S_NOT_AVAILABLE;
        if (!gtw_iis7_to_utf8(u->GetRemoteUserName(), -1, &m_wsaUser))
            return GTW_S_NO_MEMORY;
    }
    user->set(m_wsaUser);
    return 0;
}

bool GTWIIS7Request::isSubRequest() {
    // A child request has a context of its own whose root is the context of the original request;
    // for the original request the two are the same.
    return m_context != nullptr && m_context->GetRootContext() != m_context;
}

uint32_t GTWIIS7Request::setWebLogUser(const GTWStringRef& user, const GTWStringRef&,
                                       const GTWStringRef& type) {
    // Each text loses only its own marker: "%w" is dropped from the user and "%t" from the type.
    // The second argument is ignored, and if the user text fails, the type is not processed.
    if (!drop_key(user, 'w', &m_webLogUser) || !drop_key(type, 't', &m_webLogAuthType))
        return GTW_S_NO_MEMORY;
    return 0;
}
