/*
 * Splits URLs into their parts and carries one POST at a time over a plain or TLS socket. post()
 * builds the whole request as one string, connectTo() reuses or opens the socket, sendAll()
 * writes, and readResponse() parses what readSome() appends to buffer_. A read may bring more than
 * the part being parsed, so each step erases from buffer_ just what it has used. An exchange that
 * fails while sending or reading closes the socket, because its place in the byte stream is lost.
 * abort() comes from another thread and touches only the atomics sock_ and aborted_.
 */
#include "webruntime/soap/vrwsoap_http.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "webruntime/webcore/timed_io.h"

namespace {

// The colon is there for IPv6 hosts, which arrive without their brackets. Spaces, CR and LF are
// refused, so a host cannot break the Host line that post() builds from it.
bool host_char_ok(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_' ||
           c == ':';
}

// Header names and the values compared here ignore case. The casts matter because tolower is
// undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The result is a view into the caller's text, and lives no longer than that text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// Digits only: no sign, no blanks. The cap of 12 digits, leading zeros included, bounds v before
// it is compared with limit; "65536" with limit 65535 is refused. *out is written only on success.
bool parse_decimal(std::string_view s, size_t limit, size_t* out) {
    if (s.empty() || s.size() > 12) {
        return false;
    }
    size_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<size_t>(c - '0');
    }
    if (v > limit) {
        return false;
    }
    *out = v;
    return true;
}

}  // namespace

bool vrwsoap_parse_url(std::string_view text, VRWSOAPUrl* url) {
    VRWSOAPUrl u;
    if (text.substr(0, 7) == "http://") {
        text.remove_prefix(7);
        u.port = 80;
    } else if (text.substr(0, 8) == "https://") {
        text.remove_prefix(8);
        u.secure = true;
        u.port = 443;
    } else {
        return false;
    }
    size_t slash = text.find('/');
    std::string_view authority = text.substr(0, slash);
    u.path = slash == std::string_view::npos ? "/" : std::string(text.substr(slash));
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        // The host is kept without brackets; post() puts them back in the Host line when it sees a
        // colon.
        host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return false;
            }
            port = rest.substr(1);
        }
    } else {
        size_t colon = authority.rfind(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
            // A second colon means an IPv6 address without brackets, where the port cannot be told
            // apart: "::1" would split into ":" and "1".
            if (host.find(':') != std::string_view::npos) {
                return false;
            }
        }
    }
    if (host.empty() || host.size() > 255) {
        return false;
    }
    for (char c : host) {
        if (!host_char_ok(c)) {
            return false;
        }
    }
    // The test for a trailing colon catches "host:", whose empty port parse_decimal refuses;
    // otherwise it would pass with the default port.
    if (!port.empty() || authority.back() == ':') {
        size_t p = 0;
        if (!parse_decimal(port, 65535, &p) || p == 0) {
            return false;
        }
        u.port = static_cast<int>(p);
    }
    // The path goes unchanged into the request line, where a blank or a line break would end it
    // early. Bytes from 0x80 up are let through.
    for (char c : u.path) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
            return false;
        }
    }
    u.host = std::string(host);
    *url = std::move(u);
    return true;
}

VRWSOAPConnection::~VRWSOAPConnection() {
    close();
}

void VRWSOAPConnection::setTls(std::shared_ptr<VRWSOAPTlsEnvironment> env) {
    // Setting the same environment again keeps the open connection. For another one the session is
    // closed before the old environment is let go.
    if (env != tlsEnv_) {
        close();
        tlsEnv_ = std::move(env);
    }
}

namespace {

// The key by which a connection is reused. The scheme is part of it, so a plain and a TLS
// connection to the same host and port are never taken for each other.
std::string peer_name(const VRWSOAPUrl& url) {
    return (url.secure ? "https://" : "http://") + url.host + ":" + std::to_string(url.port);
}

}  // namespace

// The TLS session goes first, while its descriptor is still open. The exchange with -1 makes a
// repeated call harmless, and clearing buffer_ keeps bytes of the old connection out of the next
// answer.
void VRWSOAPConnection::close() {
    tls_.close();
    int fd = sock_.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
    }
    peer_.clear();
    buffer_.clear();
}

void VRWSOAPConnection::abort() {
    // The flag is set before sock_ is read, while connectTo() stores sock_ before it reads the
    // flag. Whichever thread comes first, at least one of them sees the other's write and shuts
    // the socket down.
    aborted_ = true;
    int fd = sock_.load();
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

bool VRWSOAPConnection::connectTo(const VRWSOAPUrl& url, int timeout, std::string* error) {
    std::string peer = peer_name(url);
    // A socket counts as reusable if it is open and its peer matches; whether the server has
    // closed it shows only when it is used.
    if (sock_.load() >= 0 && peer == peer_) {
        return true;
    }
    close();
    if (url.secure && tlsEnv_ == nullptr) {
        *error = "no SSL settings for " + peer;
        return false;
    }
    int fd = -1;
    if (ksw_socket_connect(url.host.c_str(), url.port, &fd) != 0 || fd < 0) {
        *error = "cannot connect to " + peer;
        return false;
    }
    sock_ = fd;
    // An abort that came during the connect found no descriptor to shut down, so it is made good
    // here. The exchange then fails at its first transfer.
    if (aborted_) {
        ::shutdown(fd, SHUT_RDWR);
    }
    if (url.secure && !tls_.open(tlsEnv_, fd, url.host, timeout, error)) {
        *error = peer + ": " + *error;
        close();
        return false;
    }
    // Set only when the connection is ready for use, TLS included, so that a half-opened one never
    // matches the reuse test.
    peer_ = peer;
    return true;
}

bool VRWSOAPConnection::sendAll(std::string_view data, int timeout, std::string* error) {
    ksw_timeval tv{timeout, 0};
    while (!data.empty()) {
        int timed_out = 0;
        // The write calls take and return an int, so a larger request goes out in pieces of at
        // most 1 GiB.
        int chunk = data.size() > (1u << 30) ? (1 << 30) : static_cast<int>(data.size());
        int n = 0;
        if (tls_.isOpen()) {
            bool late = false;
            n = tls_.write(data.data(), chunk, timeout, &late);
            timed_out = late ? 1 : 0;
        } else {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
            // could end the process. A null time means no limit.
            n = ksw_timed_write(sock_.load(), data.data(), chunk, MSG_NOSIGNAL,
                                timeout > 0 ? &tv : nullptr, &timed_out);
        }
        // Zero is a failure too, as the loop would make no progress. post() recognises a time-out
        // by the start of this text, so its wording matters.
        if (n <= 0) {
            *error = timed_out != 0 ? "time-out while sending" : "send failed";
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Appends whatever one read brings, up to 16384 bytes, and so may run past the part the caller
// waits for. The end of the stream also gives false, which is how a body without a length finds
// its end.
bool VRWSOAPConnection::readSome(int timeout, std::string* error) {
    char buf[16384];
    ksw_timeval tv{timeout, 0};
    int timed_out = 0;
    int n = 0;
    if (tls_.isOpen()) {
        bool late = false;
        n = tls_.read(buf, sizeof buf, timeout, &late);
        timed_out = late ? 1 : 0;
    } else {
        n = ksw_timed_read(sock_.load(), buf, sizeof buf, 0, timeout > 0 ? &tv : nullptr,
                           &timed_out);
    }
    if (n <= 0) {
        *error = timed_out != 0 ? "time-out while waiting for the answer"
                                : (n == 0 ? "connection closed" : "receive failed");
        return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
}

// Parses from the front of buffer_ and fills *response only when the whole answer is there.
// *received becomes true with the first bytes, even if the answer is refused later, and that stops
// post() from repeating the request.
bool VRWSOAPConnection::readResponse(int timeout, VRWSOAPHttpResponse* response, std::string* error,
                                     bool* received) {
    size_t header_end;
    while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (buffer_.size() > kMaxHeaderBytes) {
            *error = "response header too large";
            return false;
        }
        if (!readSome(timeout, error)) {
            return false;
        }
        *received = true;
    }
    *received = true;
    // Needed besides the check in the loop: one read can bring the end of the header together with
    // the bytes that exceed the limit.
    if (header_end > kMaxHeaderBytes) {
        *error = "response header too large";
        return false;
    }
    // head and the views cut from it point into buffer_, so nothing may read into or erase buffer_
    // until the header lines are done.
    std::string_view head(buffer_.data(), header_end);
    size_t eol = head.find("\r\n");
    std::string_view status_line = head.substr(0, eol);
    // Twelve characters are the shortest status line, "HTTP/1.1 200": the minor version is at 7, a
    // blank at 8, the status at 9 to 11. The length is tested first so that the indexes are in
    // range.
    if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ') {
        *error = "not an HTTP/1.x response";
        return false;
    }
    size_t status = 0;
    if (!parse_decimal(status_line.substr(9, 3), 999, &status) || status < 100) {
        *error = "bad status line";
        return false;
    }
    bool http10 = status_line[7] == '0';
    bool chunked = false;
    bool has_length = false;
    // HTTP/1.0 closes by default and later versions stay open; a Connection header below can
    // change either.
    bool close_after = http10;
    size_t length = 0;
    std::string_view rest =
        eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    while (!rest.empty()) {
        size_t e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            *error = "bad header line";
            return false;
        }
        std::string_view name = line.substr(0, colon);
        std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "Content-Length")) {
            size_t v = 0;
            // A repeated Content-Length passes if it gives the same number; two different ones
            // leave the end of the body undecided.
            if (!parse_decimal(value, kMaxBodyBytes, &v) || (has_length && v != length)) {
                *error = "bad or too large Content-Length";
                return false;
            }
            has_length = true;
            length = v;
        } else if (iequals(name, "Transfer-Encoding")) {
            if (!iequals(value, "chunked")) {
                *error = "unsupported transfer coding";
                return false;
            }
            chunked = true;
        } else if (iequals(name, "Connection")) {
            if (iequals(value, "close")) {
                close_after = true;
            } else if (iequals(value, "keep-alive")) {
                close_after = false;
            }
        }
    }
    // The two would each define an end of the body, and they need not agree.
    if (chunked && has_length) {
        *error = "both Content-Length and chunked";
        return false;
    }
    buffer_.erase(0, header_end + 4);
    // Every 1xx status comes here. The nested call starts with fresh header flags, and buffer_ may
    // already hold the start of the final answer.
    if (status < 200) {
        // An interim answer (100 Continue): the final one follows.
        return readResponse(timeout, response, error, received);
    }
    std::string body;
    if (chunked) {
        // Each round takes one size line and its data. "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n"
        // appends "abc", then "de", and ends at the size 0.
        for (;;) {
            size_t line_end;
            while ((line_end = buffer_.find("\r\n")) == std::string::npos) {
                if (buffer_.size() > 64 || !readSome(timeout, error)) {
                    // A failed read has left its own reason; the error is still empty only when
                    // more than 64 bytes came without a line end.
                    if (error->empty()) {
                        *error = "bad chunk size line";
                    }
                    return false;
                }
            }
            std::string_view size_text(buffer_.data(), line_end);
            size_t semi = size_text.find(';');
            // A chunk extension after the semicolon is ignored: "2;x=y" is size 2.
            size_text = trim(size_text.substr(0, semi));
            // Eight hex digits keep the size within 32 bits; "1f" gives 1 * 16 + 15 = 31.
            if (size_text.empty() || size_text.size() > 8) {
                *error = "bad chunk size";
                return false;
            }
            size_t chunk = 0;
            for (char c : size_text) {
                int d = std::isdigit(static_cast<unsigned char>(c)) != 0 ? c - '0'
                        : (c >= 'a' && c <= 'f')                         ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F')                         ? c - 'A' + 10
                                                                         : -1;
                if (d < 0) {
                    *error = "bad chunk size";
                    return false;
                }
                chunk = chunk * 16 + static_cast<size_t>(d);
            }
            // Checked before the data is awaited, so an oversized chunk is refused without being
            // buffered.
            if (body.size() + chunk > kMaxBodyBytes) {
                *error = "response body too large";
                return false;
            }
            buffer_.erase(0, line_end + 2);
            if (chunk == 0) {
                // Trailer lines up to the empty line.
                for (;;) {
                    // Trailers are read and dropped. Taking them off the stream leaves it at the
                    // end of this answer, so the connection can serve the next exchange.
                    size_t te;
                    while ((te = buffer_.find("\r\n")) == std::string::npos) {
                        if (buffer_.size() > kMaxHeaderBytes || !readSome(timeout, error)) {
                            return false;
                        }
                    }
                    bool empty = te == 0;
                    buffer_.erase(0, te + 2);
                    if (empty) {
                        break;
                    }
                }
                break;
            }
            // The two extra bytes are the CRLF that closes the data; finding something else there
            // means that the size was wrong.
            while (buffer_.size() < chunk + 2) {
                if (!readSome(timeout, error)) {
                    return false;
                }
            }
            if (buffer_.compare(chunk, 2, "\r\n") != 0) {
                *error = "chunk not followed by CRLF";
                return false;
            }
            body.append(buffer_, 0, chunk);
            buffer_.erase(0, chunk + 2);
        }
    } else if (has_length) {
        // Part or all of the body may have come with the header, so this reads only while bytes
        // are missing.
        while (buffer_.size() < length) {
            if (!readSome(timeout, error)) {
                return false;
            }
        }
        body.assign(buffer_, 0, length);
        buffer_.erase(0, length);
    } else if (status == 204 || status == 304) {
        // no body
    } else {
        // With no length given, the end of the connection marks the end of the body, so the socket
        // cannot be used again, whatever the headers said.
        close_after = true;
        for (;;) {
            // Checked after every read that brought bytes, so a body that leaves this loop is
            // within the limit.
            if (buffer_.size() > kMaxBodyBytes) {
                *error = "response body too large";
                return false;
            }
            std::string ignored;
            if (!readSome(timeout, &ignored)) {
                break;
            }
        }
        body.swap(buffer_);
        buffer_.clear();
    }
    response->status = static_cast<int>(status);
    response->body = std::move(body);
    response->keepAlive = !close_after;
    return true;
}

bool VRWSOAPConnection::post(const VRWSOAPUrl& url,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             std::string_view body, int timeout, VRWSOAPHttpResponse* response,
                             std::string* error, bool* received) {
    *received = false;
    // The request is built whole, body included, so that a second attempt can send the same bytes
    // again.
    std::string request = "POST " + url.path + " HTTP/1.1\r\nHost: ";
    if (url.host.find(':') != std::string::npos) {
        request += "[" + url.host + "]";
    } else {
        request += url.host;
    }
    request += ":" + std::to_string(url.port) + "\r\n";
    for (const auto& h : headers) {
        request += h.first + ": " + h.second + "\r\n";
    }
    request +=
        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: keep-alive\r\n\r\n";
    request.append(body);

    // A kept-alive connection that the server has closed meanwhile fails before any answer
    // byte; such a request is sent once more on a new connection.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Nothing resets the flag, so an aborted connection object refuses every later post as
        // well.
        if (aborted_) {
            *error = "aborted";
            return false;
        }
        // Must be read before connectTo(), which replaces sock_ and peer_ when it opens a new
        // connection.
        bool reused = sock_.load() >= 0 && peer_ == peer_name(url);
        error->clear();
        if (!connectTo(url, timeout, error)) {
            return false;
        }
        // Bytes that came after the previous answer belong to no request; left here, they would be
        // parsed as the answer to this one.
        buffer_.clear();
        bool ok =
            sendAll(request, timeout, error) && readResponse(timeout, response, error, received);
        if (ok) {
            if (!response->keepAlive) {
                close();
            }
            return true;
        }
        close();
        // Only a reused socket that failed without an answer byte earns a second attempt. A
        // time-out does not, since a slow server may still be working on the request. close() has
        // cleared sock_, so reused is false in the second round and a failure there is final.
        if (!reused || *received || aborted_ || error->rfind("time-out", 0) == 0) {
            return false;
        }
    }
    return false;
}
