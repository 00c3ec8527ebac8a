/*
 * Offers the plug-in's response interface over an IIS response. Headers, status and body pieces go
 * to IIS at once, while cookies wait in m_cookies until finalizeHeader turns them into headers. A
 * successful setBody sets m_bodySet, which tells finalizeBody not to supply its own page for a
 * 302. getHTTPBuffer joins status line, headers and body chunks into one block, once; later calls
 * return that block, so it should be asked for when the answer is finished.
 */
#include "webplugin/plugin/iis/module/iis7_response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "serviceability/svc/ks_svc.h"
#include "webplugin/core/html/html.h"
#include "webplugin/core/http/http.h"
#include "webplugin/core/msg/status.h"
#include "serviceability/base/svc_handles.h"
#include "webplugin/plugin/iis/module/iis7_request.h"

namespace {

constexpr uint32_t kRedirectLink = 0x35F02476u;
constexpr uint32_t kUnsupportedChunk = 0x35F020A9u;
constexpr uint32_t kOpenFailedLog = 0x35F02005u;

}  // namespace

uint32_t GTWIIS7Response::getUTF8Header(const GTWStringRef& name, GTWStringRef* value) {
    return gtw_iis7_get_header(iis(), name, m_allocator, value);
}

uint32_t GTWIIS7Response::getNCPHeader(const GTWStringRef& name, GTWNCPStringRef* value) {
    return gtw_iis7_get_header(iis(), name, m_allocator, value);
}

// Shared path of setHeader and addHeader: replace 1 overwrites, 0 adds another header of the same
// name.
uint32_t GTWIIS7Response::setIISHeader(const GTWStringRef& name, const GTWStringRefT<char>& value,
                                BOOL replace) {
    return gtw_iis7_set_header(iis(), name, value, replace, m_allocator);
}

uint32_t GTWIIS7Response::setHeader(const GTWStringRef& name, const GTWStringRefT<char>& value) {
    return setIISHeader(name, value, 1);
}

uint32_t GTWIIS7Response::addHeader(const GTWStringRef& name, const GTWStringRefT<char>& value) {
    return setIISHeader(name, value, 0);
}

// Sends the collected cookies to IIS. The set is not emptied and the headers are added, not
// replaced, so a second call for the same answer would send every cookie twice.
uint32_t GTWIIS7Response::finalizeHeader() {
    IHttpResponse* r = iis();
    if (r == nullptr)
        return GTW_S_NOT_AVAILABLE;
    // Every cookie becomes a Set-Cookie header of its own, added beside the others.
    for (auto it = m_cookies.begin(); it != m_cookies.end(); ++it) {
        int length = 0;
        // Length first, then a block of that size plus NUL, then the text: get writes into memory
        // the caller provides, so the order is fixed. The first cookie that fails ends the loop,
        // and those before it are already set.
        if (int rc = it->getLen(&length))
            return static_cast<uint32_t>(rc);
        char* value = nullptr;
        if (uint32_t st = gtw_iis7_header_memory(m_context, length, &value))
            return st;
        if (int rc = it->get(value))
            return static_cast<uint32_t>(rc);
        if (uint32_t st = gtw_iis7_status_from_hresult(
                r->SetHeader("Set-Cookie", value, static_cast<USHORT>(length), 0)))
            return st;
    }
    return 0;
}

// Gives a 302 answer without a body a small page that links to the target. It returns 0 in every
// case, so a page that cannot be built or written does not fail the request.
uint32_t GTWIIS7Response::finalizeBody() {
    int code = 0;
    if (getCode(&code) != 0 || code != 302 || m_bodySet)
        return 0;
    error_status_t st = 0;
    char* text = ks_msg_get_msg_utf8(kRedirectLink, &st);
    const char* charset = nqs_get_cs_name(gtwsvc_get_local_code_page());
    GTWStringRef location;
    // Without a Location header the page is still built, with an empty link.
    if (getUTF8Header(GTWStringRef("Location"), &location) != 0)
        location.set("", 0);
    // The value is escaped both as the link target and as its text, so that no quote or
    // markup in it can leave the attribute.
    GTWString escaped(m_allocator);
    GTWHTML::escape(location, &escaped, false);
    GTWString page(m_allocator);
    bool built = page.append("<html><head><title>302 Moved Temporarily</title>") &&
                 page.append("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=") &&
                 page.append(charset != nullptr ? charset : "") &&
                 page.append("\"></head><body>") && page.append(text != nullptr ? text : "") &&
                 page.append("<a href=\"") && page.append(escaped) && page.append("\">") &&
                 page.append(escaped) && page.append("</a>") && page.append("</body></html>");
    // The message text is owned here and may be null, which free accepts. It can go now because
    // append has already copied it into page.
    free(text);
    if (built)
        setBody(GTWBuffer(page));
    return 0;
}

// Only collects the cookie; it reaches IIS in finalizeHeader. The last four arguments are ignored,
// and nullptr and -1 are passed on in their place.
uint32_t GTWIIS7Response::setCookie(const GTWStringRef& name, const GTWStringRefT<char>& value,
                                    const GTWStringRefT<char>* path,
                                    const GTWStringRefT<char>* domain,
                                    const GTWStringRefT<char>*, const GTWStringRefT<char>*, int,
                                    int) {
    return static_cast<uint32_t>(
        m_cookies.setCookie(name, value, path, domain, nullptr, nullptr, -1, -1));
}

// Writes one memory chunk to the answer. Repeated calls add to the body instead of replacing it.
uint32_t GTWIIS7Response::setBody(const GTWBuffer& body) {
    IHttpResponse* r = iis();
    if (r == nullptr)
        return GTW_S_NOT_AVAILABLE;
    HTTP_DATA_CHUNK chunk{};
    chunk.DataChunkType = HttpDataChunkFromMemory;
    chunk.FromMemory.pBuffer = const_cast<unsigned char*>(body.getData());
    chunk.FromMemory.BufferLength = static_cast<ULONG>(body.getLen());
    DWORD sent = 0;
    // The 0 asks for a synchronous write and the 1 says that more data may follow, so IIS does not
    // treat this chunk as the end of the answer.
    uint32_t st = gtw_iis7_status_from_hresult(r->WriteEntityChunks(&chunk, 1, 0, 1, &sent));
    // Set only on success, so that after a failed write finalizeBody can still supply its page.
    if (st == 0)
        m_bodySet = 1;
    return st;
}

uint32_t GTWIIS7Response::setBody(const char* fileName) {
    IHttpResponse* r = iis();
    if (r == nullptr)
        return GTW_S_NOT_AVAILABLE;
    const int fd = open(fileName, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved first, because the calls that follow may change it.
        int e = errno;
        GTW_IIS7_LOG(m_log, GTW_LOG_ERROR, kOpenFailedLog, fileName, strerror(e), e);
        return GTW_S_FILE_OPEN;
    }
    HTTP_DATA_CHUNK chunk{};
    chunk.DataChunkType = HttpDataChunkFromFileHandle;
    // Offset 0 up to the end of the file means the whole file, without asking for its size here.
    chunk.FromFileHandle.ByteRange = {0, HTTP_BYTE_RANGE_TO_EOF};
    chunk.FromFileHandle.FileHandle = fd;
    DWORD sent = 0;
    uint32_t st = gtw_iis7_status_from_hresult(r->WriteEntityChunks(&chunk, 1, 0, 1, &sent));
    close(fd);
    if (st == 0)
        m_bodySet = 1;
    return st;
}

uint32_t GTWIIS7Response::getCode(int* code) {
    IHttpResponse* r = iis();
    if (r == nullptr)
        return GTW_S_NOT_AVAILABLE;
    USHORT status = 0;
    r->GetStatus(&status);
    *code = status;
    return 0;
}

uint32_t GTWIIS7Response::setCode(int code) {
    IHttpResponse* r = iis();
    if (r == nullptr)
        return GTW_S_NOT_AVAILABLE;
    GTWStringRef reason;
    GTWHTTP::getReason(code, &reason);
    // SetStatus expects a C string, and the reason is only a reference with a length, so a copy
    // with a closing NUL is passed.
    GTWString text(reason, m_allocator);
    return gtw_iis7_status_from_hresult(
        r->SetStatus(static_cast<USHORT>(code), text.getData(), 0, S_OK, nullptr, 0));
}

uint32_t GTWIIS7Response::getContentType(GTWNCPStringRef* value) {
    IHttpResponse* r = iis();
    USHORT length = 0;
    PCSTR v = r != nullptr ? r->GetHeader(HttpHeaderContentType, &length) : nullptr;
    if (v == nullptr)
        return GTW_S_NOT_AVAILABLE;
    value->set(v, length);
    return 0;
}

uint32_t GTWIIS7Response::setContentType(const GTWStringRefT<char>& type) {
    IHttpResponse* r = iis();
    if (r == nullptr)
        return GTW_S_NOT_AVAILABLE;
    // SetHeader takes the length as USHORT; 65536 would become 0 in the cast below, so longer
    // values are refused.
    if (type.getLen() > 0xFFFF)
        return GTW_S_SYS_INVALID;
    GTWString v(type, m_allocator);
    return gtw_iis7_status_from_hresult(
        r->SetHeader(HttpHeaderContentType, v.getData(), static_cast<USHORT>(v.getLen()), 1));
}

uint32_t GTWIIS7Response::setCaptureRsp(const GTWStringRef& id, const GTWStringRef&,
                                        const GTWStringRef&, int) {
    m_captureRequested = true;
    // The ID is copied into a member first, and setSessionID receives a reference to that copy,
    // which outlives the caller's string. The request for capture is noted even if the copy fails.
    if (!m_captureID.assign(id))
        return GTW_S_NO_MEMORY;
    return setSessionID(GTWStringRef(m_captureID));
}

// Starts the answer over. Clearing IIS alone would not be enough, as cookies still waiting in
// m_cookies would be added to the new answer by finalizeHeader.
uint32_t GTWIIS7Response::beginNew() {
    m_cookies.clear();
    if (IHttpResponse* r = iis())
        r->Clear();
    return 0;
}

// Works in three steps: check the chunk types, add up the size, then copy into one block of
// request memory. m_rawBuilt is set only at the end, so a failed attempt starts afresh on the next
// call.
uint32_t GTWIIS7Response::getHTTPBuffer(GTWBuffer* out) {
    if (m_rawBuilt) {
        *out = m_raw;
        return 0;
    }
    IHttpResponse* r = iis();
    HTTP_RESPONSE* raw = r != nullptr ? r->GetRawHttpResponse() : nullptr;
    if (raw == nullptr)
        return GTW_S_NOT_AVAILABLE;
    GTWStringRef reasonRef;
    GTWHTTP::getReason(raw->StatusCode, &reasonRef);
    char statusLine[128];
    // All three numbers are 16-bit, so at most 23 characters are written and n is always the true
    // length; "HTTP/1.1 200 " gives 13.
    int n = snprintf(statusLine, sizeof statusLine, "HTTP/%d.%d %d ", raw->Version.MajorVersion,
                     raw->Version.MinorVersion, raw->StatusCode);
    // Chunks that cannot be read as memory or as a file are refused before anything is measured.
    // emit relies on this, as it takes every chunk that is not memory for a file handle.
    for (USHORT i = 0; i < raw->EntityChunkCount; ++i) {
        const HTTP_DATA_CHUNK& c = raw->pEntityChunks[i];
        if (c.DataChunkType == HttpDataChunkFromFragmentCache ||
            c.DataChunkType == HttpDataChunkFromFragmentCacheEx) {
            GTW_IIS7_LOG(m_log, GTW_LOG_ERROR, kUnsupportedChunk,
                         c.DataChunkType == HttpDataChunkFromFragmentCache
                             ? "HttpDataChunkFromFragmentCache"
                             : "HttpDataChunkFromFragmentCacheEx");
            return GTW_S_NOT_SUPPORTED;
        }
        if (c.DataChunkType != HttpDataChunkFromMemory &&
            c.DataChunkType != HttpDataChunkFromFileHandle) {
            char type[16];
            snprintf(type, sizeof type, "0x%x", static_cast<unsigned>(c.DataChunkType));
            GTW_IIS7_LOG(m_log, GTW_LOG_ERROR, kUnsupportedChunk, type);
            return GTW_S_SYS_INVALID;
        }
    }
    // Walks through the answer in sending order and leaves the work to put and putFile, so that
    // measuring and copying share one description of the layout. A non-zero status stops the walk.
    auto emit = [&](auto&& put, auto&& putFile) -> uint32_t {
        put(statusLine, n);
        put(reasonRef.getData(), reasonRef.getLen());
        put("\r\n", 2);
        const HTTP_RESPONSE_HEADERS& h = raw->Headers;
        gtw_iis7_put_headers(h.UnknownHeaderCount, h.pUnknownHeaders, h.KnownHeaders,
                             gtw_iis7_response_header_names, put);
        put("\r\n", 2);
        for (USHORT i = 0; i < raw->EntityChunkCount; ++i) {
            const HTTP_DATA_CHUNK& c = raw->pEntityChunks[i];
            if (c.DataChunkType == HttpDataChunkFromMemory) {
                put(static_cast<const char*>(c.FromMemory.pBuffer), c.FromMemory.BufferLength);
                continue;
            }
            ULONGLONG length = c.FromFileHandle.ByteRange.Length;
            if (length == HTTP_BYTE_RANGE_TO_EOF) {
                struct stat sb;
                if (fstat(c.FromFileHandle.FileHandle, &sb) != 0)
                    return GTW_S_SYS_INVALID;
                const ULONGLONG size = static_cast<ULONGLONG>(sb.st_size);
                const ULONGLONG start = c.FromFileHandle.ByteRange.StartingOffset;
                // An open-ended range is resolved from the file size: 1000 bytes from offset 200
                // give 800. A start beyond the end gives 0, where the unsigned subtraction would
                // wrap to a huge number.
                length = size > start ? size - start : 0;
            }
            if (uint32_t st = putFile(c, static_cast<int64_t>(length)))
                return st;
        }
        return 0;
    };
    int64_t total = 0;
    auto count = [&](const char*, int64_t len) { total += len; };
    auto countFile = [&](const HTTP_DATA_CHUNK&, int64_t len) -> uint32_t {
        total += len;
        return 0;
    };
    if (uint32_t st = emit(count, countFile))
        return st;
    // Keeps the length within the int32_t of GTWBuffer and leaves room for the extra byte
    // allocated below.
    if (total > 0x7FFFFFF0)
        return GTW_S_NO_MEMORY;
    auto* block = static_cast<unsigned char*>(
        m_context->AllocateRequestMemory(static_cast<DWORD>(total) + 1));
    if (block == nullptr)
        return GTW_S_NO_MEMORY;
    int64_t at = 0;
    auto write = [&](const char* p, int64_t len) {
        memcpy(block + at, p, static_cast<size_t>(len));
        at += len;
    };
    auto writeFile = [&](const HTTP_DATA_CHUNK& c, int64_t len) -> uint32_t {
        int64_t done = 0;
        while (done < len) {
            // pread takes its own offset, so the handle's file position does not move. It may
            // return fewer bytes than asked for, hence the loop.
            ssize_t got = pread(c.FromFileHandle.FileHandle, block + at + done,
                                static_cast<size_t>(len - done),
                                static_cast<off_t>(c.FromFileHandle.ByteRange.StartingOffset) + done);
            if (got < 0) {
                int e = errno;
                GTW_IIS7_LOG(m_log, GTW_LOG_ERROR, GTW_S_SYS_ROUTINE, "ReadFile", strerror(e), e);
                return GTW_S_SYS_INVALID;
            }
            // The file ended before the expected length. Only the bytes really read are added to
            // at, so the next piece follows without a gap.
            if (got == 0)
                break;
            done += got;
        }
        at += done;
        return 0;
    };
    if (uint32_t st = emit(write, writeFile))
        return st;
    // The extra byte ends the block with a NUL that is not part of the reported length. That
    // length is at, not total, because a file may have delivered less than was counted.
    block[at] = 0;
    m_raw = GTWBuffer(block, static_cast<int32_t>(at));
    m_rawBuilt = true;
    *out = m_raw;
    return 0;
}
