// The SOAP layer's HTTP/1.1 transport: one client connection to one server, kept alive
// between exchanges, over the runtime's timed socket calls. An exchange posts one request and
// reads one whole response (Content-Length, chunked or to the end of the connection), with
// bounded header and body sizes. Another thread may abort an exchange in progress (it shuts
// the socket down; the owner still closes it). https:// URLs run over TLS with the client
// environment the owner set (vrwsoap_tls.h). A connection is used by one thread at a time.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webruntime/soap/vrwsoap_tls.h"

struct VRWSOAPUrl {
    bool secure = false;
    std::string host;
    int port = 0;
    std::string path;
};

// Parses "http://host[:port]/path" or "https://..." (IPv6 hosts in brackets). False for any
// other form, a port outside 1-65535, or a host with characters outside the usual set.
bool vrwsoap_parse_url(std::string_view text, VRWSOAPUrl* url);

struct VRWSOAPHttpResponse {
    int status = 0;
    std::string body;
    bool keepAlive = false;
};

class VRWSOAPConnection {
  public:
    static constexpr size_t kMaxHeaderBytes = 32 * 1024;
    static constexpr size_t kMaxBodyBytes = 8u << 20;

    VRWSOAPConnection() = default;
    VRWSOAPConnection(const VRWSOAPConnection&) = delete;
    VRWSOAPConnection& operator=(const VRWSOAPConnection&) = delete;
    ~VRWSOAPConnection();

    // Posts body to the URL with the extra headers and reads the response, waiting at most
    // timeout seconds (0: no limit) for each transfer. False with a reason when no whole
    // response arrived; *received tells whether any byte of a response came back.
    bool post(const VRWSOAPUrl& url,
              const std::vector<std::pair<std::string, std::string>>& headers,
              std::string_view body, int timeout, VRWSOAPHttpResponse* response, std::string* error,
              bool* received);
    // The client environment of https:// URLs (null: they fail). A change drops the open
    // connection.
    void setTls(std::shared_ptr<VRWSOAPTlsEnvironment> env);
    // Ends an exchange in progress on another thread, and every later one.
    void abort();
    void close();

  private:
    bool connectTo(const VRWSOAPUrl& url, int timeout, std::string* error);
    bool sendAll(std::string_view data, int timeout, std::string* error);
    bool readSome(int timeout, std::string* error);
    bool readResponse(int timeout, VRWSOAPHttpResponse* response, std::string* error,
                      bool* received);

    std::atomic<int> sock_{-1};
    std::atomic<bool> aborted_{false};
    std::string peer_;  // "scheme://host:port" of the open connection
    std::shared_ptr<VRWSOAPTlsEnvironment> tlsEnv_;
    VRWSOAPTlsSession tls_;
    std::string buffer_;  // bytes read and not yet used
};
