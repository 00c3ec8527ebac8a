// A browser that sends raw NTLM messages in "Authorization: Negotiate" (through the NTLM
// GSSAPI mechanism), for kswebgtw_negotiate_test.sh. Mode "connection": both legs on one kept-
// alive connection; mode "session": the second leg on a new connection with the cookies the
// first answer set. Prints the status of each leg and the last body.
//   negotiate_ntlm_client PORT HOST PATH DOMAIN\\USER PASSWORD connection|session
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fixtures/gss_client_util.h"

namespace {

std::string b64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = p[i] << 16 | (i + 1 < in.size() ? p[i + 1] << 8 : 0) |
                     (i + 2 < in.size() ? p[i + 2] : 0);
        out += t[v >> 18 & 63];
        out += t[v >> 12 & 63];
        out += i + 1 < in.size() ? t[v >> 6 & 63] : '=';
        out += i + 2 < in.size() ? t[v & 63] : '=';
    }
    return out;
}
std::string unb64(const std::string& in) {
    std::string out;
    uint32_t v = 0;
    int bits = 0;
    for (char c : in) {
        int d = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+'             ? 62
                : c == '/'             ? 63
                                       : -1;
        if (d < 0)
            continue;
        v = v << 6 | static_cast<uint32_t>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(v >> bits & 0xFF);
        }
    }
    return out;
}

int dial(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? fd : -1;
}

struct Answer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string get(const std::string& name) const {
        for (const auto& h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
                return h.second;
        return "";
    }
};

bool ask(int fd, const std::string& request, Answer* a) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return false;
    std::string in;
    char buf[8192];
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        in.append(buf, static_cast<size_t>(n));
    }
    a->status = std::atoi(in.c_str() + 9);
    size_t pos = in.find("\r\n") + 2;
    while (pos < end) {
        size_t eol = in.find("\r\n", pos);
        std::string line = in.substr(pos, eol - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos)
            a->headers.emplace_back(line.substr(0, colon),
                                    line.substr(line.find_first_not_of(' ', colon + 1)));
        pos = eol + 2;
    }
    size_t length = std::strtoul(a->get("Content-Length").c_str(), nullptr, 10);
    while (in.size() < end + 4 + length) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        in.append(buf, static_cast<size_t>(n));
    }
    a->body = in.substr(end + 4, length);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s PORT HOST PATH DOMAIN\\USER PASSWORD connection|session\n",
                     argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string host = argv[2], path = argv[3], mode = argv[6];
    kstest::NtlmClient client(argv[4], argv[5]);
    if (!client.ready()) {
        std::fprintf(stderr, "no NTLM client credential\n");
        return 1;
    }
    const std::string head = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
    int fd = dial(port);
    Answer first;
    if (fd < 0 || !ask(fd, head + "Authorization: Negotiate " + b64(client.first()) + "\r\n\r\n",
                       &first))
        return 1;
    const std::string challenge = first.get("WWW-authenticate");
    std::printf("leg1 %d %s\n", first.status, first.get("Connection").c_str());
    if (challenge.rfind("Negotiate ", 0) != 0)
        return 1;
    std::string cookies;
    for (const auto& h : first.headers)
        if (strcasecmp(h.first.c_str(), "Set-Cookie") == 0)
            cookies += (cookies.empty() ? "" : "; ") + h.second.substr(0, h.second.find(';'));
    if (mode == "session") {
        close(fd);
        fd = dial(port);
    }
    Answer second;
    std::string request = head + "Authorization: Negotiate " +
                          b64(client.next(unb64(challenge.substr(10)))) + "\r\n";
    if (mode == "session" && !cookies.empty())
        request += "Cookie: " + cookies + "\r\n";
    if (fd < 0 || !ask(fd, request + "\r\n", &second))
        return 1;
    std::printf("leg2 %d\n%s", second.status, second.body.c_str());
    close(fd);
    return 0;
}
