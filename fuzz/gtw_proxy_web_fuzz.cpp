// The server-side request over a web-request question that the proxy interface's marshaller
// wrote from arbitrary parts: the first byte holds question flags, then the client address,
// the query and the connection id each end at a 0x01 byte, and the rest is the raw HTTP
// request. Every reader of the request runs, and the changes that only touch the request's
// own state, with finalization at the end.
#include <cstdint>
#include <cstring>
#include <string>

#include "webplugin/core/memory/shared_mem.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"

namespace {

// Turns the input into a well-formed question and reads it back the way a server would: the parts
// go through the marshaller into one memory region, an iterator and the unmarshaller recover the
// question, and a GTWProxyRequest is built on it. The request and the later response share one
// answer marshaller that writes into a second region. Getter results are added to a global sum and
// not checked. Finalization comes after the last round of getters, and the redirect after that.
struct Setup {
    Setup() {
        GTWSharedMemAllocator::initializeMemMgr(6, 0x35F02F81u, 100);
        GTWSharedMemIterator::initializeMemMgr(6, 0x35F02F82u, 100);
        GTWWebTransAnswerMarshaller::initializeMemMgr(6, 0x35F02F90u, 10);
    }
};

// Carries on from one input to the next and may wrap, which is harmless for an unsigned value that
// nothing tests.
unsigned g_sum = 0;

void touch(const GTWStringRefT<char>& s) {
    for (int32_t i = 0; i < s.getLen(); ++i)
        g_sum += static_cast<unsigned char>(s.getData()[i]);
}
void touch(const GTWBuffer& b) {
    for (int32_t i = 0; i < b.getLen(); ++i)
        g_sum += b.getData()[i];
}

// Cuts the next field off the input and moves p past it. With "ab", 0x01, "cd" left, the first
// call returns "ab" and leaves p at "c"; the second finds no separator, returns "cd" and leaves p
// at end. Further calls return empty strings.
std::string part(const uint8_t*& p, const uint8_t* end) {
    const uint8_t* stop = static_cast<const uint8_t*>(memchr(p, 1, static_cast<size_t>(end - p)));
    if (stop == nullptr)
        stop = end;
    std::string out(reinterpret_cast<const char*>(p), static_cast<size_t>(stop - p));
    p = stop < end ? stop + 1 : end;
    return out;
}

// Runs once on the fresh request and, with flag 0x20, again after the method and cookie changes,
// so it must not rely on a particular method or cookie being there.
void readAll(GTWProxyRequest& r) {
    GTWStringRef s;
    GTWNCPStringRef n, path, domain;
    GTWBuffer b;
    GTWHTTPMethod m;
    int version = 0, number = 0;
    unsigned int length = 0;
    bool flag = false;
    r.getMethod(&s);
    touch(s);
    r.getMethod(&m);
    // s still holds the method here, so it is read again only if getVersion succeeded.
    if (r.getVersion(&s) == 0)
        touch(s);
    // The names vary in case, and the empty one asks for a header that has no name.
    for (const char* name : {"Host", "user-agent", "ACCEPT", "Cookie", "Content-Length", ""}) {
        // The first call starts the search and the Next call carries it on without a name, so the
        // request itself keeps the position. No other header lookup may come between them.
        for (uint32_t rc = r.getUTF8Header(name, &s); rc == 0; rc = r.getNextUTF8Header(&s))
            touch(s);
    }
    if (r.getCookie("sid", &n, &path, &domain, &version) == 0) {
        touch(n);
        while (r.getNextCookie(&n, &path, &domain, &version) == 0)
            touch(path);
    }
    for (const char* name : {"a", "q", "user"}) {
        for (uint32_t rc = r.getQueryArg(GTWStringRef(name), &s); rc == 0; rc = r.getNextQueryArg(&s))
            touch(s);
        for (uint32_t rc = r.getPostData(GTWStringRef(name), &n); rc == 0; rc = r.getNextPostData(&n))
            touch(n);
    }
    // Only the lookup of the table is exercised; the pointer is neither walked nor freed here.
    GTWArgTable* table = nullptr;
    r.getQuery(&table);
    if (r.getPostData(&b) == 0)
        touch(b);
    r.getContentLength(&length);
    if (r.getHTTPHeader(&b) == 0)
        touch(b);
    r.getHTTPBuffer(&b);
    if (r.getClientIPBin(s) == 0)
        touch(s);
    r.getClientIPFamily(number);
    touch(r.userAgent());
    r.getWSARequested(flag);
    // The session pointer can be null, so it is tested before its ID is read.
    if (r.getSSLSession() != nullptr)
        r.getSSLSession()->getID(&b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    if (size < 1 || size > 16384)
        return 0;
    const uint8_t* p = data + 1;
    const uint8_t* end = data + size;
    uint8_t flags = data[0];
    std::string address = part(p, end);
    std::string query = part(p, end);
    std::string connection = part(p, end);
    std::string raw(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p));

    GTWLocalMem questionMem, answerMem;
    // The room grows with the input, and the fixed part covers element overhead and the constant
    // URI. The largest input, 16384 bytes, gives 16384 * 2 + 4096 = 36864.
    int32_t room = static_cast<int32_t>(size) * 2 + 4096;
    if (questionMem.create(nullptr, 0, room) != 0 || answerMem.create(nullptr, 0, 65536) != 0)
        return 0;
    GTWSharedMemAllocator questionWriter, answerWriter;
    if (questionWriter.initialize(&questionMem, 0, room) != 0 ||
        answerWriter.initialize(&answerMem, 0, 65536) != 0)
        return 0;
    {
        // The marshaller lives only in this block, so the reader below depends on what was written
        // to the region and not on this object.
        GTWWebReqQuestionMarshaller q;
        q.setHTTPBuffer(GTWBuffer(raw.data(), static_cast<int32_t>(raw.size())));
        // A flag bit separates a field that was not set from one set to an empty string. Flags
        // 0x05 set the address and the connection id but leave the query out, although its bytes
        // were still cut from the input.
        if (flags & 0x01)
            q.setClientIPAddress(GTWStringRef(address.data(), static_cast<int32_t>(address.size())));
        if (flags & 0x02)
            q.setQuery(GTWStringRef(query.data(), static_cast<int32_t>(query.size())));
        if (flags & 0x04)
            q.setConnectionID(GTWStringRef(connection.data(), static_cast<int32_t>(connection.size())));
        q.setURI(GTWStringRef("/"));
        if (flags & 0x08)
            q.setSSLSessionPresent();
        q.setFlag(GTW_BODY_REQUESTED, (flags & 0x10) != 0);
        if (q.marshal(questionWriter) != 0)
            return 0;
    }
    // Initialized from the writer rather than from the region and a length, so the caller need not
    // work out how much was written.
    GTWSharedMemIterator reader;
    if (reader.initialize(questionWriter) != 0)
        return 0;
    GTWWebReqQuestionUnmarshaller question;
    if (question.GTWWebReqQuestionUnmarshaller::unmarshal(reader, nullptr) != 0)
        return 0;
    GTWCachingAllocator allocator;
    if (allocator.initialize(GTW_MEM_PROXY_REQUEST, 0, nullptr, 4, 4096) != 0)
        return 0;
    GTWWebTransAnswerMarshaller answer(&answerWriter);
    GTWProxyRequest request(&allocator);
    if (request.initialize(question, &answer) != 0)
        return 0;
    readAll(request);
    // The second pass reads the request after its method and a cookie were changed, which covers
    // getters that follow a modification.
    if (flags & 0x20) {
        request.setMethod(GTWStringRef("POST"));
        request.setCookie("sid", "x", nullptr, nullptr, -1);
        readAll(request);
    }
    request.finalizeHeader();
    GTWProxyResponse response(&allocator);
    response.initialize(&answer, false);
    GTWStringRef uri;
    // The result is ignored on purpose: without a Referer header the redirect is generated from
    // whatever uri holds, at first an empty reference.
    request.getUTF8Header("Referer", &uri);
    response.generateNCPRedirect(uri, nullptr, nullptr);
    // Masking with 0 gives 0 for every sum, the same result as the early returns.
    return static_cast<int>(g_sum & 0);
}
