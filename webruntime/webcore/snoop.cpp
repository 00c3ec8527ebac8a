/*
 * Formats socket activity as trace blocks and writes them to a trace component when its level is
 * at least 1. Data goes through the same steps on each path: it is copied, secrets in the copy are
 * overwritten by vrw_snoop_mask(), and only then is the copy dumped or printed. The send, receive,
 * note and connect functions check the level first and do no formatting when tracing is off. The
 * two vrw_snoop_build_trace_buf() forms check no level and hand the dump back to the caller.
 */
#include "webruntime/webcore/snoop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "webruntime/webcore/utf8.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

constexpr char kSeparator[] = "\n----------------------------------------\n";

// A null component counts as switched off, so callers may trace before they have one.
bool enabled(ks_trace_component_public* comp) {
    return comp != nullptr && comp->level >= 1;
}

// Appends rows of up to 16 bytes: the offset, the bytes in hex grouped by two, then the same bytes
// as characters. A short last row is padded in both halves, so the columns stay aligned; no data
// adds no row.
void hex_dump(const char* data, size_t length, std::string* out) {
    if (data == nullptr) {
        length = 0;
    }
    char buf[16];
    for (size_t row = 0; row < length; row += 16) {
        // Four digits are a minimum: offsets above 0xffff print wider, and the buffer has room for
        // all eight digits of a 32-bit value.
        snprintf(buf, sizeof buf, "0x%04x   ", static_cast<unsigned>(row));
        *out += buf;
        for (size_t i = 0; i < 16; ++i) {
            if (row + i < length) {
                snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(data[row + i]));
                *out += buf;
            } else {
                *out += "  ";
            }
            if (i % 2 == 1) {
                *out += ' ';
            }
        }
        *out += "       ";
        for (size_t i = 0; i < 16; ++i) {
            if (row + i >= length) {
                *out += ' ';
                continue;
            }
            // As a signed char, bytes from 0x80 up are negative, so the single test below 33 turns
            // them, control characters and the space into dots.
            signed char c = static_cast<signed char>(data[row + i]);
            *out += (c < 33 || c == 127) ? '.' : static_cast<char>(c);
        }
        *out += '\n';
    }
}

std::string address_text(const sockaddr* sa) {
    char host[INET6_ADDRSTRLEN];
    char port[16];
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        if (inet_ntop(AF_INET, &in->sin_addr, host, sizeof host) == nullptr) {
            return "";
        }
        snprintf(port, sizeof port, "%u", ntohs(in->sin_port));
        return std::string(host) + ":" + port;
    }
    if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host) == nullptr) {
            return "";
        }
        snprintf(port, sizeof port, "%u", ntohs(in6->sin6_port));
        return "[" + std::string(host) + "]:" + port;
    }
    return "";
}

// Asks the system for one end of the socket. Failures become part of the text, so a trace of an
// unconnected socket still gets written; a socket of another family, such as AF_UNIX, gives an
// empty text.
std::string end_text(int sock, bool local) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int rc = local ? getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len)
                   : getpeername(sock, reinterpret_cast<sockaddr*>(&ss), &len);
    if (rc != 0) {
        return std::string(local ? "<error getting local name for "
                                 : "<error getting peer name for ") +
               std::to_string(sock) + ": " + strerror(errno) + ">";
    }
    if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) {
        std::string text = address_text(reinterpret_cast<sockaddr*>(&ss));
        if (text.empty()) {
            return "<error formatting addr for " + std::to_string(sock) + ": " + strerror(errno) +
                   ">";
        }
        return text;
    }
    return "";
}

std::string thread_part(int sock) {
    return "Thread " + std::to_string(static_cast<uint32_t>(gettid())) + "; fd " +
           std::to_string(static_cast<int32_t>(sock));
}

std::string ends_part(int sock) {
    return "; local " + end_text(sock, true) + "; remote " + end_text(sock, false);
}

// The block is passed as an argument to "%s" because traffic may contain percent signs, which must
// not be read as a format.
void write_block(ks_trace_component_public* comp, const std::string& line3,
                 const std::string& body) {
    std::string block = kSeparator + line3 + "\n" + body + kSeparator;
    ks_trace(comp, __FILE__, __LINE__, 1, "%s", block.c_str());
}

void data_block(ks_trace_component_public* comp, int sock, const char* verb, const char* data,
                uint32_t length) {
    if (!enabled(comp)) {
        return;
    }
    // Masking works in place, so it is done on a copy; the caller's buffer must keep its real
    // content.
    std::vector<char> copy;
    if (data != nullptr && length > 0) {
        copy.assign(data, data + length);
        vrw_snoop_mask(copy.data(), copy.size());
    }
    std::string body = std::string(verb) + " " + std::to_string(length) + " bytes\n";
    hex_dump(copy.data(), copy.size(), &body);
    write_block(comp, thread_part(sock) + ends_part(sock), body);
}

// Null data has length 0 whatever the caller passed. 0xFFFFFFFF asks for strlen(), so the data
// must then be zero-terminated.
size_t resolve_length(const char* data, uint32_t length) {
    if (data == nullptr) {
        return 0;
    }
    return length == 0xFFFFFFFFu ? strlen(data) : length;
}

// Matches a header name without regard to case, with blanks allowed around the colon, and returns
// where the value begins. For "Set-Cookie : s=1" the name takes 10 bytes, the colon is at 11 and
// *value_at becomes 13. A longer name such as "Cookie2" fails, because a colon must follow the
// blanks.
bool starts_header(const char* p, size_t left, const char* name, size_t* value_at) {
    size_t n = strlen(name);
    if (left <= n || strncasecmp(p, name, n) != 0) {
        return false;
    }
    size_t i = n;
    while (i < left && (p[i] == ' ' || p[i] == '\t')) {
        ++i;
    }
    if (i >= left || p[i] != ':') {
        return false;
    }
    ++i;
    while (i < left && (p[i] == ' ' || p[i] == '\t')) {
        ++i;
    }
    *value_at = i;
    return true;
}

// The cast matters: isalnum() is undefined for negative values, which bytes above 0x7f would be
// where char is signed.
bool is_name_char(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

// "passw" and "pwd" match anywhere, so "user_password" and "newpwd" count, while "pass" must be
// the whole name, so that "compass" does not.
bool secret_field(const char* name, size_t n) {
    std::string lower(name, n);
    for (char& c : lower) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return lower.find("passw") != std::string::npos || lower.find("pwd") != std::string::npos ||
           lower == "pass";
}

}  // namespace

// Works in two passes over the same bytes: whole header values first, then name=value fields
// anywhere in the data. Bytes are replaced one for one, so lengths and dump offsets stay true.
void vrw_snoop_mask(char* data, size_t length) {
    static const char* const kHeaders[] = {"authorization", "proxy-authorization", "cookie",
                                           "set-cookie"};
    for (size_t i = 0; i < length; ++i) {
        // Header names count only at the start of the data or right after a newline, which leaves
        // "X-Cookie" alone.
        if (i != 0 && data[i - 1] != '\n') {
            continue;
        }
        for (const char* h : kHeaders) {
            size_t at = 0;
            if (starts_header(data + i, length - i, h, &at)) {
                for (size_t j = i + at; j < length && data[j] != '\r' && data[j] != '\n'; ++j) {
                    data[j] = '*';
                }
                break;
            }
        }
    }
    for (size_t i = 0; i < length; ++i) {
        if (data[i] != '=') {
            continue;
        }
        // Walks back from the '=' over name characters to find the field name; in
        // "?user=bob&password=x" the walk stops at '&' and yields "password".
        size_t start = i;
        while (start > 0 && is_name_char(data[start - 1])) {
            --start;
        }
        if (start == i || !secret_field(data + start, i - start)) {
            continue;
        }
        // strchr() also finds the terminating zero of its list, so a zero byte ends the value too.
        // A '=' inside the value is overwritten and not taken for another field.
        for (size_t j = i + 1; j < length && strchr("& \t\r\n;\"", data[j]) == nullptr; ++j) {
            data[j] = '*';
        }
    }
}

// Prints the address the caller tried instead of asking the socket for its ends; a null address
// leaves that place empty.
extern "C" void vrw_snoop_real_connect(ks_trace_component_public* comp, int sock,
                                       const sockaddr* addr, int error) {
    if (!enabled(comp)) {
        return;
    }
    std::string line = thread_part(sock) + "; failed connecting to " +
                       (addr != nullptr ? address_text(addr) : std::string()) + "; error " +
                       std::to_string(error);
    write_block(comp, line, "");
}

extern "C" void vrw_snoop_real_note(ks_trace_component_public* comp, int sock, const char* format,
                                    ...) {
    if (!enabled(comp)) {
        return;
    }
    char* text = nullptr;
    va_list ap;
    va_start(ap, format);
    int n = vrw_utf8_vsprintf(&text, format, ap);
    va_end(ap);
    // If formatting fails, the raw format is traced instead, so the note is not lost.
    std::string body = n >= 0 && text != nullptr ? text : (format != nullptr ? format : "");
    free(text);
    // The mask is applied after formatting, so it also covers secrets that came in through an
    // argument, such as "password=abc" for a "%s".
    std::vector<char> masked(body.begin(), body.end());
    vrw_snoop_mask(masked.data(), masked.size());
    write_block(comp, thread_part(sock) + ends_part(sock),
                std::string(masked.begin(), masked.end()) + "\n");
}

extern "C" void vrw_snoop_real_recv(ks_trace_component_public* comp, int sock, const char* data,
                                    uint32_t length) {
    data_block(comp, sock, "Receiving", data, length);
}

extern "C" void vrw_snoop_real_send(ks_trace_component_public* comp, int sock, const char* data,
                                    uint32_t length) {
    data_block(comp, sock, "Sending", data, length);
}

// Returns a new text that the caller owns, an empty one when there is no data.
extern "C" char* vrw_snoop_build_trace_buf(const char* data, uint32_t length) {
    size_t n = resolve_length(data, length);
    std::vector<char> copy;
    if (n > 0) {
        copy.assign(data, data + n);
    }
    vrw_snoop_mask(copy.data(), copy.size());
    std::string dump;
    hex_dump(copy.data(), copy.size(), &dump);
    return xstrdup(dump.c_str());
}

// Adds to the text without clearing it, so a caller can build several parts in one string. A sock
// of 0 means no header, so descriptor 0 cannot be named here.
void vrw_snoop_build_trace_buf(const char* data, uint32_t length, std::string* text, int sock,
                               const char* label) {
    size_t n = resolve_length(data, length);
    std::vector<char> copy;
    if (n > 0) {
        copy.assign(data, data + n);
        vrw_snoop_mask(copy.data(), copy.size());
    }
    if (sock != 0) {
        *text += kSeparator;
        *text += thread_part(sock) + ends_part(sock) + "\n";
    }
    if (label != nullptr) {
        *text += std::string(label) + ":" + std::to_string(n) + " bytes\n";
    }
    hex_dump(copy.data(), copy.size(), text);
}
