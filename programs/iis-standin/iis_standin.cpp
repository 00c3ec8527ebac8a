// iis-standin: a small loopback web server that hosts IIS native modules. It reads its sites
// and modules from the metabase file, loads each module library and calls its RegisterModule, then serves HTTP/1.1 with
// keep-alive: every request gets a module object from each factory, which is driven through
// begin-request, authenticate-request (and its post-notification), the static-file handler
// and send-response, honouring CONTINUE, PENDING (body reads completed through
// OnAsyncCompletion) and FINISH_REQUEST. The path is decoded and canonicalised once as the
// cooked URL; a path above the root is answered 400, as are two Host headers; an HTTP/1.0
// request without one has the address it came to as its host, and a Host naming no host is
// passed on (the plug-in answers it). A request for a directory is answered by
// a child request for its default document ("index.html"), which runs the modules again
// with the main request's context as its root context (a sub-request to the modules). A
// site's "KSForwards" entry "prefix,port" hands requests below the prefix, as the modules left them, to a
// server on 127.0.0.1 and answers with its response (a chunked body de-chunked).
//
// With --tls it also serves HTTPS (OpenSSL) on a second port; given a CA file, it asks the
// client for a certificate at the handshake and verifies it against that CA.
//
// The connections are served by a fixed pool of worker threads (--threads, default four per
// core) from one epoll set: an idle or slow connection holds no thread (ConnectionPool).
//
// SIGTERM and SIGINT stop it; SIGHUP, SIGUSR1 and SIGUSR2 change nothing of its own.
//
// Usage: iis-standin SITEFILE [PORT] [--tls CERT KEY [CLIENTCA]] [--threads N]. Prints "PORT n"
// (and " TLSPORT m") when it listens on 127.0.0.1. -help or --help prints the usage on
// standard output (exit 0); a missing site file, an unknown option, a port that is no number
// from 0 to 65535, --tls without its two files or a thread count that is no number from 1 to
// 1024 print it on standard error (exit 2). A site file that cannot be read or is refused ends
// the start with 1 (a restart cannot mend it), any other failure of the start (a module
// library or TLS file that cannot be used, the port held by another process) with 3.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/iis7/header_list.h"
#include "platform/iis7/native_module.h"
#include "platform/iis7/request_gate.h"
#include "platform/iis7/site_file.h"
#include "platform/ksutil/text_file.h"

namespace {

// Appends the UTF-16 form of the UTF-8 text s to out.
void widen_into(const std::string& s, std::u16string& out) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp = c;
        int n = 1;
        if (c >= 0xF0 && i + 3 < s.size() + 0) {
            cp = ((c & 7u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
                 (s[i + 3] & 0x3Fu);
            n = 4;
        } else if (c >= 0xE0 && i + 2 < s.size()) {
            cp = ((c & 0xFu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
            n = 3;
        } else if (c >= 0xC0 && i + 1 < s.size()) {
            cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
            n = 2;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += static_cast<size_t>(n);
    }
}

std::u16string widen(const std::string& s) {
    std::u16string out;
    widen_into(s, out);
    return out;
}

void append_number(std::string& out, size_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

int hex(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Percent-decodes the path and resolves "." and ".." segments; false above the root or for a
// malformed escape or a NUL.
bool cook_path(std::string_view raw, std::string* out) {
    // Most paths need neither: no escape, no empty, "." or ".." segment. They stand as they are.
    if (!raw.empty() && raw[0] == '/' &&
        raw.find_first_of(std::string_view("%\0", 2)) == std::string_view::npos &&
        raw.find("//") == std::string_view::npos && raw.find("/.") == std::string_view::npos) {
        out->assign(raw);
        return true;
    }
    std::string decoded;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%') {
            if (i + 2 >= raw.size() + 0 || hex(raw[i + 1]) < 0 || hex(raw[i + 2]) < 0)
                return false;
            char c = static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
            if (c == 0)
                return false;
            decoded += c;
            i += 2;
        } else {
            decoded += raw[i];
        }
    }
    if (decoded.empty() || decoded[0] != '/')
        return false;
    std::vector<std::string> parts;
    size_t at = 1;
    const bool trailing = decoded.size() > 1 && decoded.back() == '/';
    while (at <= decoded.size()) {
        size_t slash = decoded.find('/', at);
        std::string seg =
            decoded.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (seg == "..") {
            if (parts.empty())
                return false;
            parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    std::string path;
    for (const auto& p : parts)
        path += "/" + p;
    if (path.empty() || (trailing && !parts.empty()))
        path += "/";
    *out = path;
    return true;
}

struct Registration : IHttpModuleRegistrationInfo {
    IHttpModuleFactory* factory = nullptr;
    DWORD notifications = 0, post = 0;
    PCWSTR GetName() const override { return u"module"; }
    HRESULT SetRequestNotifications(IHttpModuleFactory* f, DWORD n, DWORD p) override {
        factory = f;
        notifications = n;
        post = p;
        return S_OK;
    }
};

struct Server : IHttpServer {};

class Connection;

class Request : public IHttpRequest {
  public:
    explicit Request(Connection* c) : m_conn(c) {}
    HTTP_REQUEST* GetRawHttpRequest() override;
    PCSTR GetHeader(PCSTR name, USHORT* length) const override { return headers.get(name, length); }
    HRESULT SetHeader(PCSTR name, PCSTR value, USHORT length, BOOL replace) override {
        headers.set(name, value, length, replace);
        m_rawBuilt = false;
        return S_OK;
    }
    HRESULT DeleteHeader(PCSTR name) override {
        headers.remove(name);
        m_rawBuilt = false;
        return S_OK;
    }
    PCSTR GetHttpMethod() const override { return method.c_str(); }
    HRESULT SetHttpMethod(PCSTR m) override {
        method = m;
        return S_OK;
    }
    HRESULT SetUrl(PCSTR url, DWORD length, BOOL) override {
        std::string u(url, length);
        size_t q = u.find('?');
        std::string p;
        if (!cook_path(u.substr(0, q), &p))
            return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
        path = p;
        query = q == std::string::npos ? "" : u.substr(q);
        m_rawBuilt = false;
        return S_OK;
    }
    void GetHttpVersion(USHORT* major, USHORT* minor) const override {
        *major = 1;
        *minor = minorVersion;
    }
    PSOCKADDR GetRemoteAddress() const override {
        return reinterpret_cast<PSOCKADDR>(const_cast<sockaddr_storage*>(&remote));
    }
    PSOCKADDR GetLocalAddress() const override {
        return reinterpret_cast<PSOCKADDR>(const_cast<sockaddr_storage*>(&local));
    }
    HRESULT ReadEntityBody(void* buffer, DWORD size, BOOL async, DWORD* bytesRead,
                           BOOL* pending) override;
    HRESULT InsertEntityBody(void* buffer, DWORD size) override {
        inserted.assign(static_cast<char*>(buffer), size);
        return S_OK;
    }
    DWORD GetRemainingEntityBytes() override { return static_cast<DWORD>(remaining); }
    // The certificate the client presented at the handshake (asked for when a CA is set).
    HRESULT GetClientCertificate(HTTP_SSL_CLIENT_CERT_INFO** info, BOOL* negotiated) override;
    HRESULT NegotiateClientCertificate(BOOL, BOOL* pending) override {
        *pending = 0;
        return S_OK;
    }
    // A child request made after this one shares the connection's raw-form texts.
    void rawFormChanged() { m_rawBuilt = false; }

    std::string method, path, query, hostHeader;
    int minorVersion = 1;
    IISHeaderList headers;
    sockaddr_storage remote{}, local{};
    size_t remaining = 0;  // body bytes not yet handed to the module
    std::string inserted;
    // An asynchronous read the host is to complete.
    void* pendingBuffer = nullptr;
    DWORD pendingSize = 0;

  private:
    Connection* m_conn;
    HTTP_SSL_CLIENT_CERT_INFO m_certInfo{};
    HTTP_SSL_INFO m_sslInfo{};
    HTTP_REQUEST m_raw{};
    bool m_rawBuilt = false;
};

class Response : public IHttpResponse {
  public:
    // The response as it stands (status, headers, the body in one chunk), for a module that
    // captures it at send-response; valid until the response changes.
    HTTP_RESPONSE* GetRawHttpResponse() override {
        ownBody();  // the module may write into the record's buffer
        m_rawRsp = HTTP_RESPONSE{};
        m_rawRsp.Version = {1, 1};
        m_rawRsp.StatusCode = status;
        m_rawRsp.ReasonLength = static_cast<USHORT>(reason.size());
        m_rawRsp.pReason = reason.c_str();
        const auto& unknown = headers.unknownHeaders();
        m_rawRsp.Headers.UnknownHeaderCount = static_cast<USHORT>(unknown.size());
        m_rawRsp.Headers.pUnknownHeaders = const_cast<HTTP_UNKNOWN_HEADER*>(unknown.data());
        m_bodyChunk = HTTP_DATA_CHUNK{};
        m_bodyChunk.DataChunkType = HttpDataChunkFromMemory;
        m_bodyChunk.FromMemory.pBuffer = body.data();
        m_bodyChunk.FromMemory.BufferLength = static_cast<ULONG>(body.size());
        m_rawRsp.EntityChunkCount = body.empty() ? 0 : 1;
        m_rawRsp.pEntityChunks = &m_bodyChunk;
        return &m_rawRsp;
    }
    PCSTR GetHeader(PCSTR name, USHORT* length) const override { return headers.get(name, length); }
    PCSTR GetHeader(HTTP_HEADER_ID id, USHORT* length) const override {
        return id == HttpHeaderContentType ? GetHeader("Content-Type", length) : nullptr;
    }
    HRESULT SetHeader(PCSTR name, PCSTR value, USHORT length, BOOL replace) override {
        headers.set(name, value, length, replace);
        return S_OK;
    }
    HRESULT SetHeader(HTTP_HEADER_ID id, PCSTR value, USHORT length, BOOL replace) override {
        if (id != HttpHeaderContentType)
            return E_NOTIMPL;
        return SetHeader("Content-Type", value, length, replace);
    }
    HRESULT DeleteHeader(PCSTR name) override {
        headers.remove(name);
        return S_OK;
    }
    HRESULT SetStatus(USHORT s, PCSTR r, USHORT, HRESULT, IAppHostConfigException*, BOOL) override {
        status = s;
        reason = r != nullptr ? r : "";
        return S_OK;
    }
    void GetStatus(USHORT* s, USHORT* sub) override {
        *s = status;
        if (sub != nullptr)
            *sub = 0;
    }
    HRESULT WriteEntityChunks(HTTP_DATA_CHUNK* chunks, DWORD count, BOOL, BOOL, DWORD* sent,
                              BOOL*) override {
        DWORD total = 0;
        ownBody();
        for (DWORD i = 0; i < count; ++i) {
            if (chunks[i].DataChunkType == HttpDataChunkFromMemory) {
                body.append(static_cast<char*>(chunks[i].FromMemory.pBuffer),
                            chunks[i].FromMemory.BufferLength);
                total += chunks[i].FromMemory.BufferLength;
            } else if (chunks[i].DataChunkType == HttpDataChunkFromFileHandle) {
                char buf[65536];
                const HTTP_BYTE_RANGE& range = chunks[i].FromFileHandle.ByteRange;
                off_t at = static_cast<off_t>(range.StartingOffset);
                // A range with a length ends there (no read to find the end); else at the end.
                ULONGLONG left = range.Length;
                ssize_t n;
                while (left > 0 &&
                       (n = pread(chunks[i].FromFileHandle.FileHandle, buf,
                                  static_cast<size_t>(std::min<ULONGLONG>(sizeof buf, left)), at)) >
                           0) {
                    body.append(buf, static_cast<size_t>(n));
                    at += n;
                    total += static_cast<DWORD>(n);
                    if (left != HTTP_BYTE_RANGE_TO_EOF)
                        left -= static_cast<ULONGLONG>(n);
                }
            } else {
                return E_NOTIMPL;
            }
        }
        bodySet = true;
        if (sent != nullptr)
            *sent = total;
        return S_OK;
    }
    void Clear() override {
        headers.clear();
        body.clear();
        file.reset();
        bodySet = false;
    }
    void DisableKernelCache(ULONG) override {}

    USHORT status = 200;
    std::string reason = "OK";
    IISHeaderList headers;
    std::string body;
    // A static file's text as the worker keeps it, when it is the body (not copied into body).
    std::shared_ptr<const std::string> file;
    bool bodySet = false;

    std::string_view bodyText() const { return file != nullptr ? std::string_view(*file) : body; }
    // The file's text becomes the response's own, to be changed.
    void ownBody() {
        if (file != nullptr) {
            body.assign(*file);
            file.reset();
        }
    }

  private:
    HTTP_RESPONSE m_rawRsp{};
    HTTP_DATA_CHUNK m_bodyChunk{};
};

struct Site : IHttpSite {
    IISStandinSite config;
    std::u16string wname;
    DWORD GetSiteId() const override { return static_cast<DWORD>(config.id); }
    PCWSTR GetSiteName() const override { return wname.c_str(); }
};

class Context : public IHttpContext {
  public:
    Context(Request* q, Response* r, Site* s, Context* root = nullptr)
        : m_req(q), m_rsp(r), m_site(s), m_root(root) {}
    ~Context() override {
        if (user != nullptr)
            user->DereferenceUser();
    }
    IHttpRequest* GetRequest() override { return m_req; }
    IHttpResponse* GetResponse() override { return m_rsp; }
    IHttpSite* GetSite() override { return m_site; }
    IHttpUser* GetUser() override { return user; }
    // A child request's is its main request's context.
    IHttpContext* GetRootContext() const override {
        return m_root != nullptr ? m_root : const_cast<Context*>(this);
    }
    void* AllocateRequestMemory(DWORD size) override {
        m_blocks.emplace_back(new (std::nothrow) unsigned char[size == 0 ? 1 : size]);
        return m_blocks.back().get();
    }
    void DisableNotifications(DWORD n, DWORD p) override {
        disabled |= n;
        disabledPost |= p;
    }
    DWORD disabled = 0, disabledPost = 0;
    IHttpUser* user = nullptr;

  private:
    Request* m_req;
    Response* m_rsp;
    Site* m_site;
    Context* m_root;
    std::vector<std::unique_ptr<unsigned char[]>> m_blocks;
};

struct AuthProvider : IAuthenticationProvider {
    Context* ctx;
    explicit AuthProvider(Context* c) : ctx(c) {}
    void SetErrorStatus(HRESULT) override {}
    void SetUser(IHttpUser* user) override {
        if (ctx->user != nullptr)
            ctx->user->DereferenceUser();
        ctx->user = user;
    }
};

struct EventProvider : ISendResponseProvider {
    void SetErrorStatus(HRESULT) override {}
    BOOL GetHeadersBeingSent() override { return 1; }
};

struct Completion : IHttpCompletionInfo {
    DWORD bytes = 0;
    HRESULT status = S_OK;
    DWORD GetCompletionBytes() const override { return bytes; }
    HRESULT GetCompletionStatus() const override { return status; }
};

struct Host {
    IISStandinConfig config;
    std::vector<std::unique_ptr<Site>> sites;
    std::vector<Registration> modules;
    // Requests holding module instances: the factories are terminated once none is left.
    IISRequestGate gate;
};

Host g_host;

// The authentication and post-authentication notifications of a request's modules; true
// when one of them finished the request.
bool authenticate(Context& ctx, const std::vector<CHttpModule*>& modules, EventProvider& events) {
    AuthProvider auth(&ctx);
    for (auto* m : modules)
        if (!(ctx.disabled & RQ_AUTHENTICATE_REQUEST) &&
            m->OnAuthenticateRequest(&ctx, &auth) == RQ_NOTIFICATION_FINISH_REQUEST)
            return true;
    for (auto* m : modules)
        if (!(ctx.disabledPost & RQ_AUTHENTICATE_REQUEST) &&
            m->OnPostAuthenticateRequest(&ctx, &events) == RQ_NOTIFICATION_FINISH_REQUEST)
            return true;
    return false;
}

// One instance of every registered module for a request, in registration order.
void add_module_instances(std::vector<CHttpModule*>* modules) {
    for (auto& m : g_host.modules) {
        CHttpModule* module = nullptr;
        if (SUCCEEDED(m.factory->GetHttpModule(&module, nullptr)) && module != nullptr)
            modules->push_back(module);
    }
}

// What a connection's worker does with it after its turn.
enum class Turn { Read, Write, Close };  // re-armed for input, for output; or closed

// The longest wait for a client inside a request (the rest of a body, room to send the answer)
// and at the TLS handshake's writes, and for the back end of a forwarded request: a pool worker
// waits there, so a peer that stalls may not keep it longer.
constexpr int kClientWaitMs = 30000;

// The pool's stop event: readable from the stop on, so that no wait of a worker outlasts it.
int g_stopEvent = -1;

// Waits until fd is ready for events; false after kClientWaitMs or once the host stops.
bool await_peer(int fd, short events) {
    pollfd p[2] = {{fd, events, 0}, {g_stopEvent, POLLIN, 0}};
    for (;;) {
        const int n = poll(p, g_stopEvent >= 0 ? 2 : 1, kClientWaitMs);
        if (n > 0)
            return (p[1].revents & POLLIN) == 0 && p[0].revents != 0;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

class Connection {
  public:
    // fd is non-blocking; ssl, when given, is the TLS session to accept on it.
    Connection(int fd, SSL* ssl) : m_fd(fd), m_ssl(ssl) {
        if (m_ssl != nullptr)
            SSL_set_fd(m_ssl, m_fd);
    }
    ~Connection() {
        if (m_ssl != nullptr) {
            if (m_handshaken)
                SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
        }
        close(m_fd);
    }
    // Serves what has arrived: the handshake's next step, then every request whose head is
    // complete (also the data the TLS layer holds, which the socket no longer reports).
    Turn ready();
    bool secure() const { return m_ssl != nullptr; }
    // The DER bytes of the client's certificate; empty when it gave none.
    std::string& clientCert() { return m_cert; }
    // Reads up to size body bytes from what is buffered or the socket; 0 at end of data.
    size_t readBody(void* buffer, size_t size, bool wait);
    // The wide texts of the current request's raw form (kept with the connection, so that
    // their memory serves every request on it; IIS hands this form out ready-made).
    std::u16string wHost, wPath, wQuery, wFull;
    int fd() const { return m_fd; }
    // Held by the worker whose turn it is, until it has armed the connection again. The epoll
    // set already gives the connection to one worker at a time; the lock (never waited on but
    // in the moment between the arming and its release) shows that order to the thread
    // sanitizer, which does not take a re-arming for a hand-over.
    std::mutex& turn() { return m_turn; }
    // The pool's list of open connections (for those left at a stop).
    Connection *prev = nullptr, *next = nullptr;

  private:
    enum class Got { Data, Later, End };
    // One read into m_in; with wait, waits up to kClientWaitMs for data.
    Got fill(bool wait);
    // Waits until the socket is readable (POLLIN) or writable; false after kClientWaitMs or
    // at the stop.
    bool await(short events) { return await_peer(m_fd, events); }
    bool sendAll(const char* data, size_t size);
    // Two texts in one system call where the socket takes them (plain connections).
    bool sendTwo(std::string_view first, std::string_view second);
    // Serves the request whose head ends at headEnd in m_in; whether the connection stays open.
    bool serveOne(size_t headEnd);
    // Sends the answer; whether the connection stays open.
    bool respond(Request& q, Response& r, bool keepAlive);
    // The default document of a directory, through the modules as a child request of q; its
    // answer becomes r's.
    void childRequest(Site* site, Context& parent, Request& q, Response& r);
    void forward(int port, Request& q, Response& r);

    int m_fd;
    SSL* m_ssl;
    std::mutex m_turn;
    bool m_handshaken = false;
    bool m_writeWanted = false;  // the TLS layer's last read waited for room to write
    bool m_addressed = false;
    sockaddr_storage m_remote{}, m_local{};
    std::string m_in;
    std::string m_head;
    std::string m_cert;
};

HRESULT Request::GetClientCertificate(HTTP_SSL_CLIENT_CERT_INFO** info, BOOL* negotiated) {
    std::string& der = m_conn->clientCert();
    m_certInfo.pCertEncoded = reinterpret_cast<unsigned char*>(der.data());
    m_certInfo.CertEncodedSize = static_cast<ULONG>(der.size());
    *info = der.empty() ? nullptr : &m_certInfo;
    *negotiated = der.empty() ? 0 : 1;
    return S_OK;
}

Connection::Got Connection::fill(bool wait) {
    char buf[16384];
    for (;;) {
        if (m_ssl != nullptr) {
            const int n = SSL_read(m_ssl, buf, sizeof buf);
            if (n > 0) {
                m_in.append(buf, static_cast<size_t>(n));
                return Got::Data;
            }
            const int e = SSL_get_error(m_ssl, n);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                return Got::End;
            m_writeWanted = e == SSL_ERROR_WANT_WRITE;
            if (!wait)
                return Got::Later;
            if (!await(m_writeWanted ? POLLOUT : POLLIN))
                return Got::End;
            continue;
        }
        const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        if (n > 0) {
            m_in.append(buf, static_cast<size_t>(n));
            return Got::Data;
        }
        if (n == 0)
            return Got::End;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return Got::End;
        if (!wait)
            return Got::Later;
        if (!await(POLLIN))
            return Got::End;
    }
}

size_t Connection::readBody(void* buffer, size_t size, bool wait) {
    if (m_in.empty() && (!wait || fill(true) != Got::Data))
        return 0;
    size_t n = std::min(size, m_in.size());
    memcpy(buffer, m_in.data(), n);
    m_in.erase(0, n);
    return n;
}

bool Connection::sendAll(const char* data, size_t size) {
    size_t at = 0;
    while (at < size) {
        const size_t want = std::min<size_t>(size - at, 1 << 30);
        if (m_ssl != nullptr) {
            const int n = SSL_write(m_ssl, data + at, static_cast<int>(want));
            if (n > 0) {
                at += static_cast<size_t>(n);
                continue;
            }
            const int e = SSL_get_error(m_ssl, n);
            if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) ||
                !await(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT))
                return false;
            continue;
        }
        const ssize_t n = send(m_fd, data + at, want, MSG_NOSIGNAL);
        if (n > 0) {
            at += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !await(POLLOUT)) {
            return false;
        }
    }
    return true;
}

Turn Connection::ready() {
    if (m_ssl != nullptr && !m_handshaken) {
        const int rc = SSL_accept(m_ssl);
        if (rc != 1) {
            const int e = SSL_get_error(m_ssl, rc);
            return e == SSL_ERROR_WANT_READ    ? Turn::Read
                   : e == SSL_ERROR_WANT_WRITE ? Turn::Write
                                               : Turn::Close;
        }
        m_handshaken = true;
        if (X509* peer = SSL_get1_peer_certificate(m_ssl)) {
            unsigned char* der = nullptr;
            const int n = i2d_X509(peer, &der);
            if (n > 0)
                m_cert.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
            OPENSSL_free(der);
            X509_free(peer);
        }
    }
    if (!m_addressed) {
        // The two addresses are the connection's: asked once.
        socklen_t len = sizeof m_remote;
        getpeername(m_fd, reinterpret_cast<sockaddr*>(&m_remote), &len);
        len = sizeof m_local;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_local), &len);
        m_addressed = true;
    }
    // A read first: the connection was armed with no whole head buffered, so it has news.
    for (;;) {
        const Got got = fill(false);
        if (got == Got::End)
            return Turn::Close;
        if (got == Got::Later)
            return m_writeWanted ? Turn::Write : Turn::Read;
        bool served = false;
        for (;;) {
            const size_t end = m_in.find("\r\n\r\n");
            if (end == std::string::npos)
                break;
            if (!serveOne(end))
                return Turn::Close;
            served = true;
        }
        if (m_in.size() > 65536)
            return Turn::Close;
        // Data that the TLS layer holds is not the socket's to report: it is read now. After a
        // request with nothing left over, the connection waits for the next one unread.
        if (m_ssl != nullptr && (SSL_has_pending(m_ssl) || SSL_pending(m_ssl) > 0))
            continue;
        if (served && m_in.empty())
            return Turn::Read;
    }
}

HTTP_REQUEST* Request::GetRawHttpRequest() {
    if (m_rawBuilt)
        return &m_raw;
    m_raw = HTTP_REQUEST{};
    m_raw.Version = {1, static_cast<USHORT>(minorVersion)};
    std::u16string &host = m_conn->wHost, &wpath = m_conn->wPath, &wquery = m_conn->wQuery,
                   &full = m_conn->wFull;
    host.clear();
    wpath.clear();
    wquery.clear();
    widen_into(hostHeader, host);
    widen_into(path, wpath);
    widen_into(query, wquery);
    full.assign(u"http://");
    full.append(host).append(wpath).append(wquery);
    HTTP_COOKED_URL& u = m_raw.CookedUrl;
    u.pFullUrl = full.c_str();
    u.FullUrlLength = static_cast<USHORT>(full.size() * 2);
    u.pHost = host.c_str();
    u.HostLength = static_cast<USHORT>(host.size() * 2);
    u.pAbsPath = wpath.c_str();
    u.AbsPathLength = static_cast<USHORT>(wpath.size() * 2);
    u.pQueryString = wquery.empty() ? nullptr : wquery.c_str();
    u.QueryStringLength = static_cast<USHORT>(wquery.size() * 2);
    m_raw.Address = {GetRemoteAddress(), GetLocalAddress()};
    m_raw.pSslInfo = m_conn->secure() ? &m_sslInfo : nullptr;
    const auto& unknown = headers.unknownHeaders();
    m_raw.Headers.UnknownHeaderCount = static_cast<USHORT>(unknown.size());
    m_raw.Headers.pUnknownHeaders = const_cast<HTTP_UNKNOWN_HEADER*>(unknown.data());
    m_rawBuilt = true;
    return &m_raw;
}

HRESULT Request::ReadEntityBody(void* buffer, DWORD size, BOOL async, DWORD* bytesRead,
                                BOOL* pending) {
    *bytesRead = 0;
    *pending = 0;
    if (remaining == 0)
        return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
    const DWORD want = static_cast<DWORD>(std::min<size_t>(size, remaining));
    size_t got = m_conn->readBody(buffer, want, !async);
    if (got == 0 && async) {
        // Nothing in hand: the read completes later, through OnAsyncCompletion.
        pendingBuffer = buffer;
        pendingSize = want;
        *pending = 1;
        return S_OK;
    }
    if (got == 0) {
        remaining = 0;
        return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
    }
    remaining -= got;
    *bytesRead = static_cast<DWORD>(got);
    return S_OK;
}

bool Connection::respond(Request& q, Response& r, bool keepAlive) {
    // An answer that says "close" (a login challenge that starts over) closes the connection;
    // one that says "keep-alive" (the next leg of a login) keeps it, whatever the client asked.
    if (const char* own = r.GetHeader("Connection", nullptr); own != nullptr) {
        if (strcasecmp(own, "close") == 0)
            keepAlive = false;
        else if (strcasecmp(own, "keep-alive") == 0)
            keepAlive = true;
    }
    if (r.body.empty() && !r.bodySet && r.status >= 300) {
        r.body =
            "<html><body><h1>" + std::to_string(r.status) + " " + r.reason + "</h1></body></html>";
        r.SetHeader("Content-Type", "text/html", 9, 1);
    }
    const bool head = q.method == "HEAD";
    // The head is written into the thread's buffer (its memory kept for the next answer) and
    // goes out with the body in one system call.
    thread_local std::string t_out;
    std::string& out = t_out;
    out.assign("HTTP/1.1 ");
    append_number(out, r.status);
    out.append(" ").append(r.reason).append("\r\n");
    for (const auto& h : r.headers.all())
        if (strcasecmp(h.name.c_str(), "Content-Length") != 0 &&
            strcasecmp(h.name.c_str(), "Connection") != 0)
            out.append(h.name).append(": ").append(h.value).append("\r\n");
    out.append("Content-Length: ");
    const std::string_view text = r.bodyText();
    append_number(out, head ? 0 : text.size());
    out.append(keepAlive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
    const std::string_view body = head ? std::string_view() : text;
    if (m_ssl != nullptr) {
        // One TLS record where it fits.
        out.append(body);
        sendAll(out.data(), out.size());
    } else {
        sendTwo(out, body);
    }
    if (out.capacity() > 65536)
        std::string().swap(out);
    return keepAlive;
}

bool Connection::sendTwo(std::string_view first, std::string_view second) {
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = second.empty() ? 1 : 2;
    while (m.msg_iovlen > 0) {
        const ssize_t n = sendmsg(m_fd, &m, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !await(POLLOUT))
                return false;
            continue;
        }
        // Past what went out: whole parts dropped, the first one left cut at its front.
        size_t sent = static_cast<size_t>(n);
        while (m.msg_iovlen > 0 && sent >= m.msg_iov->iov_len) {
            sent -= m.msg_iov->iov_len;
            ++m.msg_iov;
            --m.msg_iovlen;
        }
        if (m.msg_iovlen > 0) {
            m.msg_iov->iov_base = static_cast<char*>(m.msg_iov->iov_base) + sent;
            m.msg_iov->iov_len -= sent;
        }
    }
    return true;
}

// A worker's copies of the static files it has served: a file is read again only when its
// device, inode, size or change and modification times are no longer those it was read with,
// so a request costs one stat instead of an open, a stat, a read and a close. A file changed
// within the last second is read every time: a change in the same tick of the file system's
// clock may leave its times as they were.
class StaticFiles {
  public:
    // The text of the regular file at path, whose stat is sb; null when it cannot be read.
    std::shared_ptr<const std::string> get(const std::string& path, const struct stat& sb) {
        auto it = m_files.find(path);
        if (it != m_files.end() && it->second.same(sb))
            return it->second.text;
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat fsb;
        if (fd < 0 || fstat(fd, &fsb) != 0 || !S_ISREG(fsb.st_mode)) {
            if (fd >= 0)
                close(fd);
            return nullptr;
        }
        auto text = std::make_shared<std::string>(static_cast<size_t>(fsb.st_size), '\0');
        size_t got = 0;
        for (ssize_t n; got < text->size() && (n = pread(fd, text->data() + got, text->size() - got,
                                                         static_cast<off_t>(got))) > 0;)
            got += static_cast<size_t>(n);
        close(fd);
        text->resize(got);
        const bool settled =
            fsb.st_mtim.tv_sec < now.tv_sec - 1 && fsb.st_ctim.tv_sec < now.tv_sec - 1;
        if (it != m_files.end()) {
            m_bytes -= it->second.text->size();
            m_files.erase(it);
        }
        if (settled && got == static_cast<size_t>(fsb.st_size) && got <= kLargest) {
            if (m_bytes + got > kMostBytes) {
                m_files.clear();
                m_bytes = 0;
            }
            m_files.emplace(
                path, File{fsb.st_dev, fsb.st_ino, fsb.st_size, fsb.st_mtim, fsb.st_ctim, text});
            m_bytes += got;
        }
        return text;
    }

  private:
    static constexpr size_t kLargest = 1 << 20;    // larger files are read every time
    static constexpr size_t kMostBytes = 8 << 20;  // kept by one worker
    struct File {
        dev_t dev;
        ino_t ino;
        off_t size;
        timespec mtime, ctime;
        std::shared_ptr<const std::string> text;
        bool same(const struct stat& sb) const {
            return sb.st_dev == dev && sb.st_ino == ino && sb.st_size == size &&
                   sb.st_mtim.tv_sec == mtime.tv_sec && sb.st_mtim.tv_nsec == mtime.tv_nsec &&
                   sb.st_ctim.tv_sec == ctime.tv_sec && sb.st_ctim.tv_nsec == ctime.tv_nsec;
        }
    };
    std::unordered_map<std::string, File> m_files;
    size_t m_bytes = 0;
};

// What a path of a site is in its directory: the stat, when there is one.
struct SitePath {
    bool found = false;
    struct stat sb {};
};

SitePath stat_site_path(Site* site, const std::string& path) {
    SitePath p;
    if (site->config.root.empty())
        return p;
    thread_local std::string t_file;
    t_file.assign(site->config.root).append(path);
    p.found = stat(t_file.c_str(), &p.sb) == 0;
    return p;
}

// Answers the file of q's path (a directory's "index.html"), or 404. known is the path's stat
// when the caller has taken it.
void serve_static(Site* site, Request& q, Response& r, const SitePath* known = nullptr) {
    if (r.status != 200 || r.bodySet)
        return;
    thread_local StaticFiles t_files;
    thread_local std::string t_file;
    std::string& file = t_file;
    file.assign(site->config.root).append(q.path);
    SitePath at = known != nullptr ? *known : stat_site_path(site, q.path);
    if (at.found && S_ISDIR(at.sb.st_mode)) {
        file.append(file.back() == '/' ? "index.html" : "/index.html");
        at.found = stat(file.c_str(), &at.sb) == 0;
    }
    std::shared_ptr<const std::string> text;
    if (at.found && S_ISREG(at.sb.st_mode))
        text = t_files.get(file, at.sb);
    if (text == nullptr) {
        r.SetStatus(404, "Not Found", 0, S_OK, nullptr, 0);
        return;
    }
    r.body.clear();
    r.file = std::move(text);
    r.bodySet = true;
    if (r.GetHeader("Content-Type", nullptr) == nullptr) {
        const bool html = file.size() > 5 && file.compare(file.size() - 5, 5, ".html") == 0;
        const char* type = html ? "text/html" : "application/octet-stream";
        r.SetHeader("Content-Type", type, static_cast<USHORT>(strlen(type)), 1);
    }
}

// A chunked body's data; false when it is not well formed.
bool dechunk(const std::string& in, std::string* out) {
    size_t at = 0;
    for (;;) {
        const size_t eol = in.find("\r\n", at);
        if (eol == std::string::npos)
            return false;
        char* end = nullptr;
        const unsigned long size = std::strtoul(in.c_str() + at, &end, 16);
        if (end == in.c_str() + at)
            return false;
        at = eol + 2;
        if (size == 0)
            return true;
        if (size > in.size() - at)
            return false;
        out->append(in, at, size);
        at += size + 2;
    }
}

void Connection::forward(int port, Request& q, Response& r) {
    std::string body = q.inserted;
    char buf[16384];
    while (q.remaining > 0) {
        const size_t got = readBody(buf, std::min(sizeof buf, q.remaining), true);
        if (got == 0)
            break;
        body.append(buf, got);
        q.remaining -= got;
    }
    std::string out = q.method + " " + q.path + q.query + " HTTP/1.1\r\n";
    for (const auto& h : q.headers.all())
        if (strcasecmp(h.name.c_str(), "Connection") != 0 &&
            strcasecmp(h.name.c_str(), "Content-Length") != 0 &&
            strcasecmp(h.name.c_str(), "Transfer-Encoding") != 0)
            out += h.name + ": " + h.value + "\r\n";
    if (!body.empty() || q.method == "POST")
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n" + body;
    auto fail = [&r] { r.SetStatus(502, "Bad Gateway", 0, S_OK, nullptr, 0); };
    // Non-blocking, every wait bounded: a back end that stalls costs the worker kClientWaitMs
    // at most, and nothing once the host stops.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    if (!connected && fd >= 0 && errno == EINPROGRESS && await_peer(fd, POLLOUT)) {
        int error = 0;
        socklen_t length = sizeof error;
        connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    if (!connected) {
        if (fd >= 0)
            close(fd);
        return fail();
    }
    size_t sent = 0;
    while (sent < out.size()) {
        const ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0)
            sent += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !await_peer(fd, POLLOUT))
            break;
    }
    std::string answer;
    // The answer ends with the back end's connection (closed or reset); a back end that
    // stalls, or the stop, leaves it unfinished.
    bool ended = false;
    while (sent == out.size()) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            answer.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!await_peer(fd, POLLIN))
                break;
        } else {
            ended = true;
            break;
        }
    }
    close(fd);
    const size_t headEnd = answer.find("\r\n\r\n");
    if (!ended || headEnd == std::string::npos || answer.compare(0, 7, "HTTP/1.") != 0)
        return fail();
    std::istringstream head(answer.substr(0, headEnd));
    std::string line;
    std::getline(head, line);
    const size_t sp = line.find(' ');
    const int status = sp == std::string::npos ? 0 : atoi(line.c_str() + sp + 1);
    if (status < 100 || status > 999)
        return fail();
    std::string reason = sp + 4 < line.size() ? line.substr(sp + 5) : "";
    if (!reason.empty() && reason.back() == '\r')
        reason.pop_back();
    // The cookies the modules set stay (a session or single-sign-on cookie), as IIS keeps the
    // response headers that modules set before the handler answers.
    std::vector<std::pair<std::string, std::string>> cookies;
    for (const auto& h : r.headers.all())
        if (strcasecmp(h.name.c_str(), "Set-Cookie") == 0)
            cookies.emplace_back(h.name, h.value);
    r.Clear();
    r.status = static_cast<USHORT>(status);
    r.reason = reason;
    for (const auto& [name, value] : cookies)
        r.headers.set(name.c_str(), value.c_str(), static_cast<USHORT>(value.size()), false);
    bool chunked = false;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            continue;
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
            chunked = strcasecmp(value.c_str(), "chunked") == 0;
            continue;
        }
        if (strcasecmp(name.c_str(), "Connection") == 0 ||
            strcasecmp(name.c_str(), "Content-Length") == 0)
            continue;
        r.headers.set(name.c_str(), value.c_str(), static_cast<USHORT>(value.size()), false);
    }
    const std::string raw = answer.substr(headEnd + 4);
    if (chunked) {
        if (!dechunk(raw, &r.body))
            return fail();
    } else {
        r.body = raw;
    }
    r.bodySet = true;
}

void Connection::childRequest(Site* site, Context& parent, Request& q, Response& r) {
    Request child(this);
    child.method = q.method;
    child.path = q.path + (q.path.empty() || q.path.back() != '/' ? "/" : "") + "index.html";
    child.query = q.query;
    child.hostHeader = q.hostHeader;
    child.minorVersion = q.minorVersion;
    // The headers as the main request's modules left them.
    child.headers = q.headers;
    child.remote = q.remote;
    child.local = q.local;
    Response answer;
    Context ctx(&child, &answer, site, &parent);
    std::vector<CHttpModule*> modules;
    add_module_instances(&modules);
    EventProvider events;
    bool finished = false;
    for (auto* m : modules) {
        REQUEST_NOTIFICATION_STATUS st = m->OnBeginRequest(&ctx, &events);
        // A child request has no body to wait for.
        while (st == RQ_NOTIFICATION_PENDING) {
            Completion done;
            done.status = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
            child.pendingBuffer = nullptr;
            st = m->OnAsyncCompletion(&ctx, RQ_BEGIN_REQUEST, 0, &events, &done);
        }
        if (st == RQ_NOTIFICATION_FINISH_REQUEST) {
            finished = true;
            break;
        }
    }
    finished = finished || authenticate(ctx, modules, events);
    if (!finished)
        serve_static(site, child, answer);
    for (auto* m : modules)
        if (!(ctx.disabled & RQ_SEND_RESPONSE))
            m->OnSendResponse(&ctx, &events);
    for (auto* m : modules)
        m->Dispose();
    q.rawFormChanged();
    r.status = answer.status;
    r.reason = answer.reason;
    r.headers = answer.headers;
    r.body = std::move(answer.body);
    r.file = std::move(answer.file);
    r.bodySet = answer.bodySet;
}

namespace {

// "address:port" of a socket address ("[address]:port" for IPv6).
std::string address_text(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
}

}  // namespace

bool Connection::serveOne(size_t headEnd) {
    // The head leaves the input (the body follows it there); its buffer serves every request.
    m_head.assign(m_in, 0, headEnd + 2);
    m_in.erase(0, headEnd + 4);
    Request q(this);
    Response r;
    q.remote = m_remote;
    q.local = m_local;
    // The request line's three words, then one header a line ("name: value").
    std::string_view rest(m_head);
    auto nextLine = [&rest] {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        return line;
    };
    std::string_view words = nextLine();
    auto nextWord = [&words] {
        size_t b = words.find_first_not_of(" \t");
        words.remove_prefix(b == std::string_view::npos ? words.size() : b);
        size_t e = words.find_first_of(" \t");
        std::string_view w = words.substr(0, e);
        words.remove_prefix(w.size());
        return w;
    };
    q.method.assign(nextWord());
    const std::string_view target = nextWord(), version = nextWord();
    bool bad = q.method.empty() || target.empty() || version.compare(0, 7, "HTTP/1.") != 0;
    q.minorVersion = !bad && version.size() == 8 ? version[7] - '0' : 1;
    int hosts = 0;
    while (!rest.empty()) {
        std::string_view line = nextLine();
        if (line.empty())
            continue;
        size_t colon = line.find(':');
        // (Two Host headers leave the request's host to whoever reads it: refused.)
        if (colon == std::string_view::npos || colon == 0 ||
            (colon == 4 && strncasecmp(line.data(), "Host", 4) == 0 && ++hosts > 1)) {
            bad = true;
            break;
        }
        std::string_view value = line.substr(colon + 1);
        size_t b = value.find_first_not_of(" \t");
        value.remove_prefix(b == std::string_view::npos ? value.size() : b);
        thread_local std::string t_name;  // the name, terminated
        t_name.assign(line.substr(0, colon));
        q.headers.set(t_name.c_str(), value.data(), static_cast<USHORT>(value.size()), 0);
    }
    if (const char* h = q.GetHeader("Host", nullptr))
        q.hostHeader = h;
    else if (q.minorVersion == 0)
        // An HTTP/1.0 request need not name its host: it is the address the request came to.
        q.hostHeader = address_text(q.local);
    if (const char* cl = q.GetHeader("Content-Length", nullptr))
        q.remaining = static_cast<size_t>(strtoull(cl, nullptr, 10));
    if (q.GetHeader("Transfer-Encoding", nullptr) != nullptr)
        bad = true;
    size_t qm = target.find('?');
    if (!bad && !cook_path(target.substr(0, qm), &q.path))
        bad = true;
    if (qm != std::string_view::npos)
        q.query.assign(target.substr(qm));
    const char* conn = q.GetHeader("Connection", nullptr);
    bool keepAlive = q.minorVersion >= 1 ? !(conn && strcasecmp(conn, "close") == 0)
                                         : (conn && strcasecmp(conn, "keep-alive") == 0);
    if (bad) {
        r.SetStatus(400, "Bad Request", 0, S_OK, nullptr, 0);
        respond(q, r, false);
        return false;
    }
    // The site: the one whose host matches, else the first.
    // (The host name without its port, compared without regard to case.)
    std::string_view hostName(q.hostHeader);
    if (const size_t colon = hostName.rfind(':');
        colon != std::string_view::npos && hostName.back() != ']')
        hostName = hostName.substr(0, colon);
    Site* site = nullptr;
    for (auto& s : g_host.sites)
        if (const std::string& h = s->config.host;
            !h.empty() && h.size() == hostName.size() &&
            strncasecmp(h.data(), hostName.data(), h.size()) == 0)
            site = s.get();
    if (site == nullptr)
        for (auto& s : g_host.sites)
            if (s->config.host.empty()) {
                site = s.get();
                break;
            }
    if (site == nullptr) {
        r.SetStatus(400, "Bad Request", 0, S_OK, nullptr, 0);
        respond(q, r, false);
        return false;
    }
    if (!g_host.gate.enter()) {
        r.SetStatus(503, "Service Unavailable", 0, S_OK, nullptr, 0);
        respond(q, r, false);
        return false;
    }
    Context ctx(&q, &r, site);
    // The worker's list of the request's module instances (its memory kept; a child request
    // has its own).
    thread_local std::vector<CHttpModule*> t_modules;
    std::vector<CHttpModule*>& modules = t_modules;
    modules.clear();
    add_module_instances(&modules);
    EventProvider events;
    bool finished = false;
    for (auto* m : modules) {
        REQUEST_NOTIFICATION_STATUS st = m->OnBeginRequest(&ctx, &events);
        while (st == RQ_NOTIFICATION_PENDING) {
            Completion done;
            size_t got =
                q.pendingBuffer != nullptr ? readBody(q.pendingBuffer, q.pendingSize, true) : 0;
            q.pendingBuffer = nullptr;
            if (got == 0) {
                q.remaining = 0;
                done.status = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
            } else {
                q.remaining -= got;
                done.bytes = static_cast<DWORD>(got);
            }
            st = m->OnAsyncCompletion(&ctx, RQ_BEGIN_REQUEST, 0, &events, &done);
        }
        if (st == RQ_NOTIFICATION_FINISH_REQUEST) {
            finished = true;
            break;
        }
    }
    finished = finished || authenticate(ctx, modules, events);
    const IISStandinForward* forwarded = nullptr;
    for (const auto& f : site->config.forwards)
        if (q.path.compare(0, f.prefix.size(), f.prefix) == 0)
            forwarded = &f;
    if (!finished && forwarded != nullptr && r.status == 200 && !r.bodySet) {
        forward(forwarded->port, q, r);
    } else if (!finished && r.status == 200 && !r.bodySet) {
        const SitePath at = stat_site_path(site, q.path);
        if (at.found && S_ISDIR(at.sb.st_mode))
            childRequest(site, ctx, q, r);
        else
            serve_static(site, q, r, &at);
    }
    for (auto* m : modules)
        if (!(ctx.disabled & RQ_SEND_RESPONSE))
            m->OnSendResponse(&ctx, &events);
    // The rest of an unread body is skipped so that the connection stays in step.
    char skip[4096];
    while (q.remaining > 0) {
        size_t got = readBody(skip, std::min(sizeof skip, q.remaining), true);
        if (got == 0) {
            keepAlive = false;
            break;
        }
        q.remaining -= got;
    }
    keepAlive = respond(q, r, keepAlive);
    for (auto* m : modules)
        m->Dispose();
    g_host.gate.leave();
    return keepAlive;
}

// The connections on a fixed pool of worker threads. Every connection is in one epoll set,
// armed one-shot: a worker takes the one whose data has come, serves its requests and arms it
// again (or closes it), so no two workers hold a connection at once and an idle connection
// costs no thread. The module calls block (the IIS module waits for the authorization
// server's answer), so the pool is larger than the process's cores: while some workers wait,
// others serve. The workers are joined before the modules are terminated: a thread's exit runs
// the modules' thread-local destructors (spare chunks given back to their allocators).
class ConnectionPool {
  public:
    // False when the epoll set cannot be made.
    bool start(int threads) {
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        m_stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_epoll < 0 || m_stop < 0)
            return false;
        g_stopEvent = m_stop;
        // The workers leave the stop signals to the main thread: a signal taken by a worker
        // would cut its system calls short.
        sigset_t mask, old;
        sigemptyset(&mask);
        sigaddset(&mask, SIGTERM);
        sigaddset(&mask, SIGINT);
        pthread_sigmask(SIG_BLOCK, &mask, &old);
        for (int i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { work(); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return true;
    }
    // A connection accepted on a non-blocking socket: served from its first data on.
    void add(int fd, SSL* ssl) {
        auto* c = new Connection(fd, ssl);
        {
            std::lock_guard lock(m_mutex);
            c->next = m_open;
            if (m_open != nullptr)
                m_open->prev = c;
            m_open = c;
        }
        if (!arm(c, EPOLL_CTL_ADD, EPOLLIN))
            drop(c);
    }
    // Ends every wait of a worker on a peer from now on (the event stays readable), so that
    // the requests in flight finish at once.
    void interrupt() {
        const uint64_t one = 1;
        if (write(m_stop, &one, sizeof one) != sizeof one)
            perror("iis-standin: stop");
    }
    // Ends the workers (each after the connection it holds) and closes every connection left.
    void stop() {
        // The stop event is one-shot: the worker that takes it arms it again for the next.
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.ptr = nullptr;
        const uint64_t one = 1;
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_stop, &ev) != 0 ||
            write(m_stop, &one, sizeof one) != sizeof one)
            perror("iis-standin: stop");
        for (auto& t : m_threads)
            t.join();
        m_threads.clear();
        while (m_open != nullptr)
            drop(m_open);
    }

  private:
    bool arm(Connection* c, int op, uint32_t events) {
        epoll_event ev{};
        ev.events = events | EPOLLONESHOT;
        ev.data.ptr = c;
        return epoll_ctl(m_epoll, op, c->fd(), &ev) == 0;
    }
    void drop(Connection* c) {
        {
            std::lock_guard lock(m_mutex);
            if (c->prev != nullptr)
                c->prev->next = c->next;
            else
                m_open = c->next;
            if (c->next != nullptr)
                c->next->prev = c->prev;
        }
        delete c;  // its socket leaves the epoll set as it closes
    }
    void work() {
        for (;;) {
            epoll_event ev;
            const int n = epoll_wait(m_epoll, &ev, 1, -1);
            if (n < 0 && errno != EINTR) {
                perror("iis-standin: epoll_wait");
                return;
            }
            if (n <= 0)
                continue;
            if (ev.data.ptr == nullptr) {
                epoll_event again{};
                again.events = EPOLLIN | EPOLLONESHOT;
                epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_stop, &again);
                return;
            }
            auto* c = static_cast<Connection*>(ev.data.ptr);
            std::unique_lock turn(c->turn());
            const Turn next = c->ready();
            if (next != Turn::Close &&
                arm(c, EPOLL_CTL_MOD, next == Turn::Write ? EPOLLOUT : EPOLLIN))
                continue;  // the lock ends with the turn: the connection is the next one's
            turn.unlock();
            drop(c);
        }
    }

    int m_epoll = -1;
    int m_stop = -1;
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;  // m_open
    Connection* m_open = nullptr;
};

ConnectionPool g_connections;

std::atomic<bool> g_stop{false};

void on_signal(int) {
    g_stop.store(true);
}

constexpr char kUsage[] =
    "usage: iis-standin SITEFILE [PORT] [--tls CERT KEY [CLIENTCA]] [--threads N]\n"
    "       iis-standin -help | --help\n"
    "  SITEFILE              the metabase file: modules and sites\n"
    "  PORT                  the HTTP port on 127.0.0.1 (default 0: a free one)\n"
    "  --tls CERT KEY        also serve HTTPS on a free port, with this PEM certificate and key\n"
    "        [CLIENTCA]      and ask for client certificates verified against this CA file\n"
    "  --threads N           the worker threads that serve the connections, 1 to 1024\n"
    "                        (default: four per core the process may run on)\n"
    "  -help, --help         print this text\n"
    "exit status: 0 stopped, 1 the site file cannot be read or is refused, 2 a usage error,\n"
    "3 the start failed otherwise (a module library or TLS file, the port held)\n";

// Exit statuses of a start.
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFailed = 3;

int usage() {
    fputs(kUsage, stderr);
    return kExitUsage;
}

bool all_digits(const char* word) {
    if (*word == '\0')
        return false;
    for (; *word != '\0'; ++word) {
        if (*word < '0' || *word > '9')
            return false;
    }
    return true;
}

struct Options {
    int port = 0;
    const char* tls[3] = {nullptr, nullptr, nullptr};
    int threads = 0;  // 0: the default
};

// The words after the site file: the port, the TLS files and the thread count; false on a
// usage error.
bool parse_options(int argc, char** argv, Options* o) {
    bool havePort = false;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--tls") == 0) {
            if (i + 2 >= argc || o->tls[0] != nullptr)
                return false;
            o->tls[0] = argv[i + 1];
            o->tls[1] = argv[i + 2];
            i += 2;
            // A CA file follows when the next word is neither an option nor a port.
            if (i + 1 < argc && argv[i + 1][0] != '-' && !all_digits(argv[i + 1]))
                o->tls[2] = argv[++i];
            continue;
        }
        if (strcmp(argv[i], "--threads") == 0) {
            if (i + 1 >= argc || o->threads != 0 || !all_digits(argv[i + 1]) ||
                strlen(argv[i + 1]) > 4)
                return false;
            o->threads = atoi(argv[++i]);
            if (o->threads < 1 || o->threads > 1024)
                return false;
            continue;
        }
        if (havePort || !all_digits(argv[i]) || strlen(argv[i]) > 5)
            return false;
        long value = strtol(argv[i], nullptr, 10);
        if (value > 65535)
            return false;
        o->port = static_cast<int>(value);
        havePort = true;
    }
    return true;
}

// Four workers per core the process may run on: enough to serve while the others wait in
// module calls (measured: bench/README.md).
int default_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    if (cores <= 0)
        cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::min(1024, 4 * cores);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-help") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
    }
    Options options;
    if (argc < 2 || argv[1][0] == '-' || !parse_options(argc, argv, &options))
        return usage();
    const int port = options.port;
    const char* const* tls = options.tls;
    std::string text;
    if (!ks_read_text_file(argv[1], &text)) {
        fprintf(stderr, "iis-standin: cannot read %s: %s\n", argv[1], strerror(errno));
        return kExitRefused;
    }
    std::string error;
    if (!iis_standin_read_sites(text, &g_host.config, &error)) {
        fprintf(stderr, "iis-standin: %s: %s\n", argv[1], error.c_str());
        return kExitRefused;
    }
    for (const auto& s : g_host.config.sites) {
        auto site = std::make_unique<Site>();
        site->config = s;
        site->wname = widen(s.name);
        g_host.sites.push_back(std::move(site));
    }
    // SIGHUP, SIGUSR1 and SIGUSR2 never end the host: the modules' trace library takes SIGHUP
    // (re-reading its settings) and hands it on to this; the IIS module's log follows a
    // rotation's rename by itself, so SIGUSR1 and SIGUSR2 change nothing.
    for (int taken : {SIGHUP, SIGUSR1, SIGUSR2})
        signal(taken, SIG_IGN);
    Server server;
    for (const auto& image : g_host.config.modules) {
        void* lib = dlopen(image.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto reg = lib != nullptr
                       ? reinterpret_cast<PFN_REGISTERMODULE>(dlsym(lib, "RegisterModule"))
                       : nullptr;
        if (reg == nullptr) {
            fprintf(stderr, "iis-standin: cannot load %s: %s\n", image.c_str(), dlerror());
            return kExitFailed;
        }
        Registration r;
        HRESULT hr = reg(7, &r, &server);
        if (FAILED(hr) || r.factory == nullptr) {
            fprintf(stderr, "iis-standin: %s: RegisterModule failed: 0x%08x\n", image.c_str(),
                    static_cast<unsigned>(hr));
            return kExitFailed;
        }
        g_host.modules.push_back(r);
    }
    SSL_CTX* ctx = nullptr;
    if (tls[0] != nullptr) {
        ctx = SSL_CTX_new(TLS_server_method());
        if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
            SSL_CTX_use_certificate_chain_file(ctx, tls[0]) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, tls[1], SSL_FILETYPE_PEM) != 1 ||
            (tls[2] != nullptr && SSL_CTX_load_verify_locations(ctx, tls[2], nullptr) != 1)) {
            fprintf(stderr, "iis-standin: cannot set up TLS\n");
            ERR_print_errors_fp(stderr);
            return kExitFailed;
        }
        // Records read ahead: several that came together cost one read of the socket.
        SSL_CTX_set_read_ahead(ctx, 1);
        if (tls[2] != nullptr) {
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
            SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(tls[2]));
        }
    }
    int one = 1;
    auto listener = [&](int wanted, int* bound) {
        int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(wanted));
        socklen_t len = sizeof a;
        if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(ls, 128) != 0 || getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            perror("iis-standin: listen");
            exit(kExitFailed);
        }
        *bound = ntohs(a.sin_port);
        return ls;
    };
    int plainPort = 0, tlsPort = 0;
    int ls = listener(port, &plainPort);
    int tlsListener = ctx != nullptr ? listener(0, &tlsPort) : -1;
    // The stop signals are taken before the port line: whoever read it may stop us at once.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    if (ctx != nullptr)
        printf("PORT %d TLSPORT %d\n", plainPort, tlsPort);
    else
        printf("PORT %d\n", plainPort);
    fflush(stdout);
    // A client that leaves while its answer is sent is the connection's end, not the
    // process's (the TLS layer writes without MSG_NOSIGNAL).
    signal(SIGPIPE, SIG_IGN);
    if (!g_connections.start(options.threads != 0 ? options.threads : default_threads())) {
        perror("iis-standin: epoll");
        return kExitFailed;
    }
    bool starved = false;  // out of descriptors since the last accept that succeeded
    while (!g_stop.load()) {
        pollfd fds[2] = {{ls, POLLIN, 0}, {tlsListener, POLLIN, 0}};
        if (poll(fds, ctx != nullptr ? 2 : 1, 500) <= 0)
            continue;
        bool backOff = false;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & POLLIN) == 0)
                continue;
            int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                // Out of descriptors or memory: the connection waits in the backlog (the
                // listener stays readable), so trying again at once would only spin. The
                // workers serve on meanwhile and their closed connections free descriptors.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    if (!starved)
                        perror("iis-standin: accept");
                    starved = true;
                    backOff = true;
                }
                continue;
            }
            starved = false;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            SSL* ssl = i == 1 ? SSL_new(ctx) : nullptr;
            if (i == 1 && ssl == nullptr) {
                close(fd);
                continue;
            }
            g_connections.add(fd, ssl);
        }
        if (backOff)
            poll(nullptr, 0, 100);
    }
    if (tlsListener >= 0)
        close(tlsListener);
    close(ls);
    // A factory's Terminate frees what its modules use: not while a request still holds one,
    // nor before the worker threads have ended. The requests in flight stop waiting on their
    // peers first: a stalled client or back end does not hold up the stop.
    g_connections.interrupt();
    g_host.gate.close();
    g_connections.stop();
    for (auto& m : g_host.modules)
        m.factory->Terminate();
    return 0;
}
