/*
 * Answers reads of one browser request from the question bound by initialize and from a parsed
 * view of its raw HTTP text, and turns changes into commands appended to the answer. Cookies,
 * query arguments, form data and client address are worked out on first use and noted as bits in
 * m_flags, so a success is not worked out twice; running out of memory sets no bit, so a later
 * call tries again. Look-ups by name place a cursor which the matching getNext method continues.
 * Cookie changes gather in the cookie set and reach the answer only through finalizeHeader, which
 * therefore has to follow the last setCookie.
 */
#include "webplugin/proxy/web/proxy_request.h"

#include <array>
#include <cstdio>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksz/ksz.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxy/module/session/session.h"

namespace {

// Given for a cookie set whose parse failed on an earlier call: m_flags remembers the failure but
// not its status.
constexpr uint32_t GTW_S_BAD_COOKIE_SET = 0x35F02100u;      // QLBIC0256E

// Letters, digits and "_.-" (kPlainName | kPlainValue): in a cookie name, token bytes; "+/="
// (kPlainValue): in a value, with those, plain value bytes (no quote, separator or white
// space).
constexpr uint8_t kPlainName = 1;
constexpr uint8_t kPlainValue = 2;
// Built at compile time. A byte named in neither branch keeps 0, which covers ';', ',', '"',
// blanks, control bytes and everything from 128 up. So 'a' gives 3, '=' gives 2 and ' ' gives 0.
constexpr std::array<uint8_t, 256> kPlainCookieBytes = [] {
    std::array<uint8_t, 256> t{};
    // The counter is an int because an 8-bit one would wrap before reaching 256 and the loop would
    // not end.
    for (int b = 0; b < 256; ++b) {
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
            b == '_' || b == '.' || b == '-')
            t[b] = kPlainName | kPlainValue;
        else if (b == '+' || b == '/' || b == '=')
            t[b] = kPlainValue;
    }
    return t;
}();

// A Cookie header that is exactly one "name=value" of the name, both of plain bytes (the
// usual header of a session cookie): its value, as the cookie set's parse would give it.
bool plainCookieValue(const GTWNCPStringRef& header, const GTWStringRef& name,
                      GTWNCPStringRef* value) {
    const int32_t n = name.getLen();
    const int32_t len = header.getLen();
    const auto* h = reinterpret_cast<const unsigned char*>(header.getData());
    const auto* w = reinterpret_cast<const unsigned char*>(name.getData());
    // The shortest match is the name, '=' and one value byte: for "sid" that is 5 bytes, so "sid="
    // with 4 is left to the full parse. The length tests come first because they keep w[0] and
    // h[n] inside their texts.
    if (n <= 0 || len < n + 2 || w[0] == '$' || h[n] != '=')
        return false;
    for (int32_t i = 0; i < n; ++i) {
        // The comparison is exact. A name in another letter case is refused here and found by the
        // full parse, which ignores case.
        if (h[i] != w[i] || !(kPlainCookieBytes[w[i]] & kPlainName))
            return false;
    }
    // The value bit survives only if each byte carries it. For "a,b" the steps are 2 & 3 = 2, then
    // 2 & 0 = 0, and it stays 0 whatever follows.
    uint8_t all = kPlainValue;
    for (int32_t i = n + 1; i < len; ++i)
        all &= kPlainCookieBytes[h[i]];
    if (!(all & kPlainValue))
        return false;
    // For "sid=abc" n is 3 and len is 7, so the value starts at offset 4 and is 3 bytes long.
    value->set(header.getData() + n + 1, len - n - 1, false);
    return true;
}
constexpr uint32_t GTW_S_BODY_REQUESTED = 0x35F023F6u;      // QLBIC1014E

}  // namespace

// The question and answer stay null until initialize. m_server can point at its embedded part at
// once, whereas the base's SSL session has to wait until the question tells whether the request
// was secure.
GTWProxyRequest::GTWProxyRequest(GTWCachingAllocator* allocator)
    : GTWRequest(allocator),
      m_sslSessionPart(allocator),
      m_serverPart(allocator),
      m_query(allocator),
      m_view(allocator),
      m_cookies(allocator),
      m_cachingAllocator(allocator),
      m_methodText(allocator),
      m_userAgent(allocator),
      m_qop(allocator),
      m_clientIP(allocator),
      m_familyText(allocator),
      m_binaryIP(allocator) {
    m_server = &m_serverPart;
}

GTWProxyRequest::~GTWProxyRequest() {
    // Both are embedded: the base must not delete them.
    m_sslSession = nullptr;
    m_server = nullptr;
}

uint32_t GTWProxyRequest::initialize(GTWWebReqQuestionUnmarshaller& question,
                                     GTWWebTransAnswerMarshaller* answer) {
    // Only the addresses are kept, so the question and the answer have to outlive the use of this
    // object.
    m_question = &question;
    m_answer = answer;
    uint32_t st = m_serverPart.initialize(question);
    if (st == 0)
        st = m_sslSessionPart.initialize(question, answer);
    if (st == 0) {
        // The base shows the SSL session only for a request that came over SSL.
        m_sslSession = question.isSecure() ? &m_sslSessionPart : nullptr;
        const GTWBufferCursor& raw = question.getHTTPParser();
        m_raw = GTWBuffer(raw.getData(), raw.getLen());
        m_view.setBuffer(m_raw);
    }
    // A snapshot: retrieveBody tests this copy and does not go back to the question.
    m_bodyRequested = question.hasBodyBeenRequested();
    return st;
}

uint32_t GTWProxyRequest::copyRawRequest(GTWSharedMem* target, int32_t* offset, int32_t* length) {
    GTW_ASSERT(m_question);
    return m_question->copyRaw(target, offset, length);
}

unsigned int GTWProxyRequest::getQoP(GTWSession* session) {
    if (session != nullptr) {
        unsigned long qop = session->qop();
        // 0xFFFFFFFF means the session has no level to offer, and the transport decides below.
        // Other values, 0 included, are returned as they are.
        if (qop != 0xFFFFFFFFul)
            return static_cast<unsigned int>(qop);
    }
    return getSSLSession() != nullptr ? azn_perminfo_qop_value_privacy
                                      : azn_perminfo_qop_value_none;
}

GTWNCPStringRef GTWProxyRequest::userAgent() {
    // An empty m_userAgent means not looked up yet, so "None" is remembered like a real value. The
    // look-up goes through the shared header cursor, so a first call in the middle of a
    // getNextNCPHeader walk can move that walk.
    if (m_userAgent.getLen() == 0) {
        GTWNCPStringRef value;
        if (getNCPHeader(gtw_hdr_user_agent, &value) == 0)
            m_userAgent.set(value);
        else
            m_userAgent.set("None", 4, true);
    }
    return m_userAgent;
}

GTWStringRef GTWProxyRequest::qopString() {
    // A text already in m_qop wins; the default is filled in only while it is empty.
    if (m_qop.getLen() == 0)
        m_qop.set("None", 4, true);
    return m_qop;
}

// ---- Commands ------------------------------------------------------------------------------

uint32_t GTWProxyRequest::command(gtw_proxy_rsp_cmds_e cmd, GTWProxyIFMsgData* data) {
    // initialize accepts the answer as a pointer without testing it, so the check is made here,
    // before use.
    GTW_ASSERT(m_answer);
    return m_answer->addCmd(cmd, data);
}

uint32_t GTWProxyRequest::stringCommand(gtw_proxy_rsp_cmds_e cmd, const GTWStringRef& text) {
    return gtw_answer_string(m_answer, cmd, text);
}

uint32_t GTWProxyRequest::setHeader(const GTWStringRef& name, const GTWStringRefT<char>& value) {
    return gtw_answer_name_value(m_answer, gtw_req_set_header, name, value);
}

uint32_t GTWProxyRequest::addHeader(const GTWStringRef& name, const GTWStringRefT<char>& value) {
    return gtw_answer_name_value(m_answer, gtw_req_add_header, name, value);
}

uint32_t GTWProxyRequest::removeHeader(const GTWStringRef& name) {
    return stringCommand(gtw_req_remove_header, name);
}
uint32_t GTWProxyRequest::setQuery(const GTWStringRef& query) {
    return stringCommand(gtw_req_set_query, query);
}
uint32_t GTWProxyRequest::setURI(const GTWStringRef& uri) {
    return stringCommand(gtw_req_set_uri, uri);
}
uint32_t GTWProxyRequest::setVersion(const GTWStringRef& version) {
    return stringCommand(gtw_req_set_version, version);
}

uint32_t GTWProxyRequest::setBody(const GTWBuffer& body) {
    GTWProxyIFMsgBuffer item;
    // The item lives on the stack and serves only until command returns.
    item.set(body);
    return command(gtw_req_set_body, &item);
}

uint32_t GTWProxyRequest::retrieveBody(int length) {
    // Refusing here, before an item is built, means that a second request for the body leaves no
    // trace in the answer.
    if (m_bodyRequested)
        return GTW_S_BODY_REQUESTED;
    GTWProxyIFMsgInt item(length);
    return command(gtw_req_get_body, &item);
}

uint32_t GTWProxyRequest::setWebLogUser(const GTWStringRef& a, const GTWStringRef& b,
                                        const GTWStringRef& c) {
    GTWProxyIFMsgStringList list(5, m_cachingAllocator);
    // The texts go into one command in the order a, b, c. A failed add returns before the command
    // is appended, so a partial list is not sent.
    for (const GTWStringRef* text : {&a, &b, &c}) {
        if (uint32_t st = list.add(*text))
            return st;
    }
    return command(gtw_req_set_web_log_user, &list);
}

// ---- Headers -------------------------------------------------------------------------------

uint32_t GTWProxyRequest::getNCPHeader(const GTWHTTPHdrNameRef& name, GTWNCPStringRef* value) {
    // Headers that cannot be parsed are reported like a missing header and the parse status is
    // dropped. readCookieSet builds on this: it takes that status for a request without cookies.
    if (m_view.parse() != 0)
        return GTW_S_NOT_AVAILABLE;
    // Without a cursor argument the table uses its shared one, which getNextNCPHeader continues. A
    // later successful look-up of another name takes that walk over.
    return m_view.getHeaders().find(name, *value);
}

uint32_t GTWProxyRequest::getUTF8Header(const GTWHTTPHdrNameRef& name, GTWStringRef* value) {
    GTWNCPStringRef found;
    uint32_t st = getNCPHeader(name, &found);
    // The caller's value is left untouched when the header is not found.
    if (st == 0)
        value->set(found);
    return st;
}

uint32_t GTWProxyRequest::getUTF8Header(const GTWStringRef& name, GTWStringRef* value) {
    // The temporary name object lasts until the look-up has returned, which is all the look-up
    // needs.
    return getUTF8Header(GTWHTTPHdrNameRef(name, m_cachingAllocator), value);
}

uint32_t GTWProxyRequest::getNCPHeader(const GTWStringRef& name, GTWNCPStringRef* value) {
    return getNCPHeader(GTWHTTPHdrNameRef(name, m_cachingAllocator), value);
}

bool GTWProxyRequest::lacksHeader(const GTWStringRef& name) {
    if (m_view.parse() != 0)
        return false;
    // A cursor of its own: the table's shared one serves getNextNCPHeader.
    GTWHTTPHeaderTable::Cursor cursor;
    GTWNCPStringRef value;
    return m_view.getHeaders().find(GTWHTTPHdrNameRef(name, m_cachingAllocator), value, &cursor) !=
           0;
}

uint32_t GTWProxyRequest::getNextNCPHeader(GTWNCPStringRef* value) {
    if (m_view.parse() != 0)
        return GTW_S_NOT_AVAILABLE;
    // Carries on from the last successful shared look-up, whichever method made it; userAgent and
    // the cookie readers use the same cursor.
    return m_view.getHeaders().findNext(*value);
}

uint32_t GTWProxyRequest::getNextUTF8Header(GTWStringRef* value) {
    GTWNCPStringRef found;
    uint32_t st = getNextNCPHeader(&found);
    if (st == 0)
        value->set(found);
    return st;
}

uint32_t GTWProxyRequest::getHTTPHeader(GTWBuffer* header) {
    return m_view.getHTTPHeader(header);
}

uint32_t GTWProxyRequest::getHTTPBuffer(GTWBuffer* raw) {
    raw->set(m_raw);
    return 0;
}

// ---- Cookies -------------------------------------------------------------------------------

uint32_t GTWProxyRequest::checkCookieSet() {
    // With neither bit set, the parse has not been tried or it ran out of memory, and it is tried
    // now. Otherwise the remembered result is given without touching the header cursor.
    if (!(m_flags & (COOKIES_READ | COOKIES_FAILED))) {
        GTWNCPStringRef header;
        uint32_t found = getNCPHeader(gtw_hdr_cookie, &header);
        return readCookieSet(found, header);
    }
    return (m_flags & COOKIES_FAILED) ? GTW_S_BAD_COOKIE_SET : 0;
}

// The look-up's status and header come in as arguments because getCookie has already fetched them
// for its shortcut and need not search twice.
uint32_t GTWProxyRequest::readCookieSet(uint32_t found, const GTWNCPStringRef& header) {
    // A missing Cookie header counts as an empty set that was read, not as a failure; otherwise
    // setCookie could not add the first cookie to a request that has none.
    uint32_t st = found;
    if (st == 0)
        st = static_cast<uint32_t>(m_cookies.setFromHeaderValue(header));
    else if (st == GTW_S_NOT_AVAILABLE)
        st = 0;
    // Success and a malformed header are both final. A memory shortage sets neither bit, because
    // the same header may well parse on the next call.
    if (st == 0)
        m_flags |= COOKIES_READ;
    else if (st != GTW_S_NO_MEMORY)
        m_flags |= COOKIES_FAILED;
    if (m_flags & COOKIES_FAILED)
        return st != 0 ? st : GTW_S_BAD_COOKIE_SET;
    return st;
}

uint32_t GTWProxyRequest::readCookie(GTWNCPStringRef* value, GTWNCPStringRef* path,
                                     GTWNCPStringRef* domain, int* version) {
    // The cursor shows a null cookie at its end, which also covers a name that getCookie did not
    // find.
    GTWReqCookie* cookie = *m_cookieCursor;
    if (cookie == nullptr)
        return GTW_S_NOT_AVAILABLE;
    uint32_t st = 0;
    // An attribute the cookie does not carry reads as an empty text.
    auto take = [&st](int rc, GTWNCPStringRef* out) {
        // The lambda shares st with the tests below, so the first real failure stops the remaining
        // attributes from being read. An absent attribute resets st to 0 and the reading goes on.
        st = static_cast<uint32_t>(rc);
        if (st == GTW_S_NOT_AVAILABLE) {
            out->set("", 0, true);
            st = 0;
        }
    };
    if (value != nullptr)
        take(cookie->getValue(value), value);
    if (st == 0 && path != nullptr)
        take(cookie->getPath(path), path);
    if (st == 0 && domain != nullptr)
        take(cookie->getDomain(domain), domain);
    // The version is asked of the whole set, not of the single cookie; -1 tells the caller that
    // there is none.
    if (st == 0 && version != nullptr) {
        int rc = m_cookies.getVersion(version);
        if (static_cast<uint32_t>(rc) == GTW_S_NOT_AVAILABLE) {
            *version = -1;
            rc = 0;
        }
        st = static_cast<uint32_t>(rc);
    }
    // Stepping only after full success lets a failed read be repeated on the same cookie.
    if (st == 0)
        ++m_cookieCursor;
    return st;
}

uint32_t GTWProxyRequest::getCookie(const GTWStringRef& name, GTWNCPStringRef* value,
                                    GTWNCPStringRef* path, GTWNCPStringRef* domain,
                                    int* version) {
    // A header of one plain cookie of the name is read where it stands; the set is parsed
    // when more is asked (another name, a change). That cookie has no path, domain or version,
    // and nothing follows it for getNextCookie.
    uint32_t st = 0;
    // The shortcut is tried only while the set is unparsed. Once it has been read, setCookie may
    // have changed it, and the raw header would then give the old value.
    if (!(m_flags & (COOKIES_READ | COOKIES_FAILED))) {
        GTWNCPStringRef header;
        GTWNCPStringRef plain;
        uint32_t found = getNCPHeader(gtw_hdr_cookie, &header);
        if (found == 0 && plainCookieValue(header, name, &plain)) {
            // Each output is optional; a null pointer skips it. The shortcut sets no flag, so a
            // later call that needs the set still parses it.
            if (value != nullptr)
                value->set(plain);
            if (path != nullptr)
                path->set("", 0, true);
            if (domain != nullptr)
                domain->set("", 0, true);
            if (version != nullptr)
                *version = -1;
            return 0;
        }
        st = readCookieSet(found, header);
    } else {
        st = checkCookieSet();
    }
    // The flag is tested instead of st: without a set that was read there is nothing for beginName
    // to search.
    if (!(m_flags & COOKIES_READ))
        return st;
    // The cursor starts at the first cookie of the name and then steps through whatever follows
    // it. In "x=0; a=1; b=2" a search for a leaves it on b.
    m_cookieCursor = m_cookies.beginName(name);
    return readCookie(value, path, domain, version);
}

uint32_t GTWProxyRequest::getNextCookie(GTWNCPStringRef* value, GTWNCPStringRef* path,
                                        GTWNCPStringRef* domain, int* version) {
    // After getCookie's shortcut the set is still unparsed and the walk ends here, which is right
    // for a header with a single cookie.
    if (!(m_flags & COOKIES_READ))
        return GTW_S_NOT_AVAILABLE;
    return readCookie(value, path, domain, version);
}

uint32_t GTWProxyRequest::setCookie(const GTWStringRef& name, const GTWStringRefT<char>& value,
                                    const GTWStringRefT<char>* path,
                                    const GTWStringRefT<char>* domain, int version) {
    // The whole set is needed even for one change, since finalizeHeader replaces the full Cookie
    // header and would otherwise drop the other cookies.
    uint32_t st = checkCookieSet();
    if (!(m_flags & COOKIES_READ))
        return st;
    st = static_cast<uint32_t>(m_cookies.setCookie(name, value, path, domain));
    // The set refers to the caller's texts, which need not live until finalization: the
    // cookies of the name take copies.
    for (auto it = m_cookies.beginName(name); st == 0 && *it != nullptr; ++it)
        st = static_cast<uint32_t>(it->takeOwnership());
    // A negative version leaves the set's version as it was.
    if (st == 0 && version >= 0)
        st = static_cast<uint32_t>(m_cookies.setVersion(version));
    // Marked last, so a change that failed does not by itself cause a header to be sent.
    if (st == 0)
        m_flags |= COOKIES_CHANGED;
    return st;
}

uint32_t GTWProxyRequest::finalizeHeader() {
    // Makes repeated calls harmless: without a new change there is no second command.
    if (!(m_flags & COOKIES_CHANGED))
        return 0;
    GTWNCPString text(m_cachingAllocator);
    if (int rc = m_cookies.getHeaderValue(&text))
        return static_cast<uint32_t>(rc);
    uint32_t st = setHeader(GTWStringRef("Cookie"), GTWStringRef(text.getData(), text.getLen(), true));
    // The mark is cleared only once the command is in the answer, so after a failure the next call
    // builds the header again.
    if (st == 0)
        m_flags &= ~static_cast<uint32_t>(COOKIES_CHANGED);
    return st;
}

// ---- Query arguments and POST data ---------------------------------------------------------

uint32_t GTWProxyRequest::getQuery(GTWStringRef* query) {
    GTW_ASSERT(m_question);
    return m_question->getQuery(query);
}

uint32_t GTWProxyRequest::checkQueryArgs() {
    // A failed getQuery sets no bit and is asked again next time, whereas a malformed query is
    // remembered and not parsed twice.
    if (!(m_flags & (QUERY_READ | QUERY_FAILED))) {
        GTWStringRef query;
        if (getQuery(&query) == 0) {
            GTWBufferCursor cursor(GTWBuffer(query.getData(), query.getLen()));
            int rc = GTWHTTPParser::parseArgSet(cursor, &m_query);
            if (rc == 0) {
                m_flags |= QUERY_READ;
            } else if (static_cast<uint32_t>(rc) == GTW_S_NO_MEMORY) {
                // The parse may have stored some arguments before memory ran out. Emptying the
                // table keeps the next attempt from adding them a second time.
                m_query.clear();
            } else {
                m_flags |= QUERY_FAILED;
            }
        }
    }
    return (m_flags & QUERY_READ) ? 0 : GTW_S_NOT_AVAILABLE;
}

// Hands out the request's own table, not a copy, so the pointer is good only as long as this
// object. Searches through it share their state with getNextQueryArg.
uint32_t GTWProxyRequest::getQuery(GTWArgTable** table) {
    uint32_t st = checkQueryArgs();
    if (st == 0)
        *table = &m_query;
    return st;
}

uint32_t GTWProxyRequest::getQueryArg(const GTWStringRef& name, GTWStringRef* value) {
    if (uint32_t st = checkQueryArgs())
        return st;
    return m_query.find(name, *value);
}

uint32_t GTWProxyRequest::getNextQueryArg(GTWStringRef* value) {
    // Does not start a parse: a walk makes sense only after getQueryArg has found a first value.
    if (!(m_flags & QUERY_READ))
        return GTW_S_NOT_AVAILABLE;
    return m_query.findNext(*value);
}

void GTWProxyRequest::setupPostData() {
    if (m_flags & (POST_READY | POST_FAILED))
        return;
    // m_postData points at a table that the view provides, and this class does not delete it. The
    // status is kept only as a flag, so callers have to test POST_READY afterwards.
    uint32_t st = m_view.getPostDataSet(&m_postData);
    if (st == 0)
        m_flags |= POST_READY;
    else if (st != GTW_S_NO_MEMORY)
        m_flags |= POST_FAILED;
}

uint32_t GTWProxyRequest::getPostData(const GTWStringRef& name, GTWNCPStringRef* value) {
    setupPostData();
    if (!(m_flags & POST_READY))
        return GTW_S_NOT_AVAILABLE;
    return m_postData->find(name, *value);
}

uint32_t GTWProxyRequest::getNextPostData(GTWNCPStringRef* value) {
    // This test also guards the pointer, which is null until the form data has been set up.
    if (!(m_flags & POST_READY))
        return GTW_S_NOT_AVAILABLE;
    return m_postData->findNext(*value);
}

uint32_t GTWProxyRequest::getPostData(GTWBuffer* body) {
    return m_view.getBody(body);
}

uint32_t GTWProxyRequest::getContentLength(unsigned int* length) {
    GTWBuffer body;
    // The body is fetched for its status alone: the length is written only when the view could
    // locate the body.
    if (uint32_t st = m_view.getBody(&body))
        return st;
    *length = m_view.getBodyLength();
    return 0;
}

// ---- Question items ------------------------------------------------------------------------

uint32_t GTWProxyRequest::getURI(GTWStringRef* uri) {
    GTW_ASSERT(m_question);
    return m_question->getURI(uri);
}

uint32_t GTWProxyRequest::getConnectionID(GTWStringRef* id) {
    GTW_ASSERT(m_question);
    return m_question->getConnectionID(id);
}

uint32_t GTWProxyRequest::getWSAUser(GTWStringRef* user) {
    GTW_ASSERT(m_question);
    return m_question->getWSAUser(user);
}

uint32_t GTWProxyRequest::getWSARequested(bool& requested) {
    GTW_ASSERT(m_question);
    requested = m_question->wsaRequested();
    return 0;
}

bool GTWProxyRequest::isSubRequest() {
    // Before initialize there is no question, and the answer is then false instead of an
    // assertion.
    return m_question != nullptr && m_question->isSubRequest();
}

bool GTWProxyRequest::getRequestWSAByRedirect() {
    return m_question != nullptr && m_question->requestWSAByRedirect();
}

uint32_t GTWProxyRequest::getSecurity(int* secure) {
    *secure = m_question != nullptr && m_question->isSecure() ? 1 : 0;
    return 0;
}

GTWProxySSLSession* GTWProxyRequest::getSSLSession() {
    // Asks the question each time instead of using the base's pointer; the result is null for a
    // plain request and before initialize.
    return m_question != nullptr && m_question->isSecure() ? &m_sslSessionPart : nullptr;
}

GTWProxyServer* GTWProxyRequest::getServer() {
    return &m_serverPart;
}

// ---- Client address ------------------------------------------------------------------------

uint32_t GTWProxyRequest::getClientIP(GTWStringRef& address) {
    if (!(m_flags & CLIENT_IP_COPIED)) {
        GTW_ASSERT(m_question);
        GTWStringRef text;
        if (uint32_t st = m_question->getClientIPAddress(&text))
            return st;
        // The text is copied because getClientIPBin passes it on without a length, which a
        // reference into the question might not allow.
        if (!m_clientIP.assign(text))
            return GTW_S_NO_MEMORY;
        m_flags |= CLIENT_IP_COPIED;
    }
    address.set(m_clientIP);
    return 0;
}

uint32_t GTWProxyRequest::getClientIPFamily(GTWStringRef& family) {
    if (!(m_flags & FAMILY_KNOWN)) {
        GTWStringRef address;
        if (uint32_t st = getClientIP(address))
            return st;
        bool v6 = false;
        // A colon decides: IPv6 text has at least two, dotted IPv4 text none. The address is not
        // checked further, so "10.0.0" counts as AF_INET here and is refused only by
        // getClientIPBin.
        for (int32_t i = 0; i < address.getLen(); ++i)
            v6 = v6 || address.getData()[i] == ':';
        if (!m_familyText.assign(v6 ? "AF_INET6" : "AF_INET"))
            return GTW_S_NO_MEMORY;
        // Fixed numbers rather than the platform's constants, since the value of AF_INET6 differs
        // between systems.
        m_family = v6 ? 23 : 2;
        m_flags |= FAMILY_KNOWN;
    }
    family.set(m_familyText);
    return 0;
}

uint32_t GTWProxyRequest::getClientIPFamily(int& family) {
    if (!(m_flags & FAMILY_KNOWN)) {
        // The text overload is called for its side effect, which is to set m_family; the text
        // itself is not used.
        GTWStringRef text;
        if (uint32_t st = getClientIPFamily(text))
            return st;
    }
    family = m_family;
    return 0;
}

uint32_t GTWProxyRequest::getClientIPBin(GTWStringRef& address) {
    if (!(m_flags & BINARY_KNOWN)) {
        GTWStringRef family;
        // This call fills both m_family and m_clientIP, which the steps below read directly.
        if (uint32_t st = getClientIPFamily(family))
            return st;
        if (m_family != 2)
            return GTW_S_NOT_AVAILABLE;
        unsigned char bytes[4] = {0, 0, 0, 0};
        // The conversion gives 1 only for a complete address. A refusal is not remembered, so it
        // is tried again on the next call.
        if (zinet_pton_7_0_0(2, m_clientIP.getData(), bytes) != 1)
            return GTW_S_NOT_AVAILABLE;
        char hex[11];
        std::snprintf(hex, sizeof hex, "0x%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2],
                      bytes[3]);
        if (!m_binaryIP.assign(hex, 10))
            return GTW_S_NO_MEMORY;
        m_flags |= BINARY_KNOWN;
    }
    address.set(m_binaryIP);
    return 0;
}

// ---- Method and version --------------------------------------------------------------------

void GTWProxyRequest::prepareMethod() {
    // A non-empty text means the method is known. A method given to setMethod therefore stays and
    // is not overwritten from the request line.
    if (m_methodText.getLen() == 0 && m_view.parseRequestLine() == 0) {
        m_methodText.set(m_view.getMethodText());
        m_method = m_view.getMethod();
    }
}

// The status is 0 even when the request line cannot be parsed; the text is then empty, and the
// other overload gives GTW_HTTP_UNRECOGNIZED.
uint32_t GTWProxyRequest::getMethod(GTWStringRef* method) {
    prepareMethod();
    method->set(m_methodText);
    return 0;
}

uint32_t GTWProxyRequest::getMethod(GTWHTTPMethod* method) {
    prepareMethod();
    *method = m_method;
    return 0;
}

uint32_t GTWProxyRequest::setMethod(const GTWStringRef& method) {
    uint32_t st = stringCommand(gtw_req_set_method, method);
    // Text and number change together so that both getMethod overloads agree, whatever status the
    // command gave.
    m_methodText.set(method);
    m_method = GTWHTTP::getMethod(method);
    return st;
}

uint32_t GTWProxyRequest::setMethod(GTWHTTPMethod method) {
    GTWStringRef name;
    // Going through the name leaves a single place that appends the command and updates both
    // members.
    GTWHTTP::getMethodName(method, &name);
    return setMethod(name);
}

uint32_t GTWProxyRequest::getVersion(GTWStringRef* version) {
    // Read from the raw request line each time, so a version sent with setVersion does not show
    // here.
    if (m_view.parseRequestLine() != 0)
        return GTW_S_NOT_AVAILABLE;
    version->set(m_view.getVersionText());
    return 0;
}
