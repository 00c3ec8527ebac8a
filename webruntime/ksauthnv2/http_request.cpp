// The "http-request" mechanism: a table of client addresses, request headers and Request-URI
// patterns to users, first matching row first. It checks no secret: whoever configures the
// table trusts what the front end puts in the request record.
#include <arpa/inet.h>
#include <fnmatch.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>

#include "webruntime/ksauthnv2/mechanisms.h"
#include "platform/ksira/registry.h"
#include "platform/ksutil/stanza_line.h"

namespace ksauthn {

namespace {

// The table in force. It is replaced whole and never edited, so the lock guards only the pointer;
// a login that copied the pointer keeps the old table alive until it is done.
struct Current {
    std::mutex lock;
    std::shared_ptr<const HttpRequestTable> table;
};

Current& current() {
    // Never deleted, so a login running while the process exits does not meet a destroyed mutex.
    static Current* c = new Current;
    return *c;
}

// An address with an optional "/bits".
bool parse_network(std::string_view text, HttpRequestRow* row) {
    std::string net(text);
    std::string bits;
    if (size_t slash = net.find('/'); slash != std::string::npos) {
        bits = net.substr(slash + 1);
        net.resize(slash);
    }
    if (inet_pton(AF_INET, net.c_str(), row->net) == 1) {
        // 2 and 23 are the family numbers used in the request record, written as literals because
        // AF_INET6 differs between platforms.
        row->family = 2;
        row->bits = 32;
    } else if (inet_pton(AF_INET6, net.c_str(), row->net) == 1) {
        row->family = 23;
        row->bits = 128;
    } else {
        return false;
    }
    if (!bits.empty()) {
        char* end = nullptr;
        unsigned long b = std::strtoul(bits.c_str(), &end, 10);
        // strtoul accepts a sign and stops at the first non-digit, so "-1", "+8" and "24x" are
        // refused here, as is "/33" on an IPv4 address. "/0" passes and matches the whole family.
        if (*end != '\0' || bits[0] == '-' || bits[0] == '+' || b > row->bits) {
            return false;
        }
        row->bits = static_cast<unsigned>(b);
    } else if (text.find('/') != std::string_view::npos) {
        return false;
    }
    return true;
}

bool in_network(const HttpRequestRow& row, int family, const unsigned char* addr) {
    if (row.family != family) {
        return false;
    }
    unsigned full = row.bits / 8;
    if (std::memcmp(row.net, addr, full) != 0) {
        return false;
    }
    unsigned rest = row.bits % 8;
    // Also keeps a full-length prefix from reading past the end: for /128, full is 16, one beyond
    // the last byte.
    if (rest == 0) {
        return true;
    }
    unsigned mask = (0xffu << (8 - rest)) & 0xffu;
    return (row.net[full] & mask) == (addr[full] & mask);
}

// The client address of the request record: the binary form by its family, else the text,
// else the IPv4 field (host order). An IPv4-mapped IPv6 address also counts as IPv4.
struct ClientAddress {
    // Stays 0 when the record has no usable address; address rows then match nothing.
    int family = 0;
    unsigned char bytes[16] = {};
    bool mapped_v4 = false;
};

ClientAddress client_address(const kqauthn_info_t* info) {
    ClientAddress a;
    if (info->address_bin != nullptr && (info->family == 2 || info->family == 23)) {
        a.family = info->family;
        // The record must hold 4 or 16 bytes here, according to its family.
        std::memcpy(a.bytes, info->address_bin, info->family == 2 ? 4 : 16);
    } else if (info->address != nullptr && inet_pton(AF_INET, info->address, a.bytes) == 1) {
        a.family = 2;
    } else if (info->address != nullptr && inet_pton(AF_INET6, info->address, a.bytes) == 1) {
        a.family = 23;
    } else if (info->ipv4 != 0) {
        a.family = 2;
        // Network order puts the first octet first, as in the rows: 0x0a010203 becomes 10, 1, 2,
        // 3.
        uint32_t n = htonl(info->ipv4);
        std::memcpy(a.bytes, &n, 4);
    }
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    a.mapped_v4 = a.family == 23 && std::memcmp(a.bytes, prefix, 12) == 0;
    return a;
}

bool same_name(const char* a, const std::string& b) {
    return a != nullptr && strcasecmp(a, b.c_str()) == 0;
}

}  // namespace

// Rows are gathered in a local table and handed over only when the whole file parses, so after an
// error the caller's table is as it was. The optional flag separates a file that cannot be opened
// from one with a bad line.
bool http_request_load(const std::string& path, HttpRequestTable* table, std::string* error,
                       bool* unreadable) {
    std::ifstream in(path);
    if (unreadable != nullptr)
        *unreadable = !in;
    if (!in) {
        *error = path + ":0: the http-request table cannot be read";
        return false;
    }
    HttpRequestTable rows;
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        // The trimmed line and its words are views into the line buffer, which the next read
        // overwrites; rows therefore take copies.
        std::string_view l = ks_trim_blanks(line);
        if (l.empty() || l[0] == '#') {
            continue;
        }
        auto fail = [&](const std::string& why) {
            *error = path + ":" + std::to_string(lineno) + ": " + why;
            return false;
        };
        std::vector<std::string_view> w = ks_split_blanks(l);
        if (w.size() < 3) {
            return fail("expected '<address|header|uri> <user> <selector>'");
        }
        HttpRequestRow row;
        row.user = std::string(w[1]);
        std::string kind = ks_lower_ascii(w[0]);
        if (kind == "address") {
            if (w.size() != 3 || !parse_network(w[2], &row)) {
                return fail("expected 'address <user> <IPv4 or IPv6 address>[/<prefix length>]'");
            }
            row.kind = HttpRequestRow::address;
        } else if (kind == "header") {
            if (w.size() < 4) {
                return fail("expected 'header <user> <header name> <value pattern>'");
            }
            row.kind = HttpRequestRow::header;
            row.name = std::string(w[2]);
            // The value pattern is the rest of the line: it may hold blanks.
            size_t at = static_cast<size_t>(w[3].data() - l.data());
            // Works because the words point into the line itself. In "header bob X-Group a b" the
            // fourth word starts at 19, so the pattern is "a b".
            row.pattern = std::string(l.substr(at));
        } else if (kind == "uri") {
            if (w.size() != 3) {
                return fail("expected 'uri <user> <Request-URI pattern>'");
            }
            row.kind = HttpRequestRow::uri;
            row.pattern = std::string(w[2]);
        } else {
            return fail("unknown row kind '" + std::string(w[0]) + "'");
        }
        // File order is kept, since the first matching row decides the user.
        rows.push_back(std::move(row));
    }
    *table = std::move(rows);
    return true;
}

// Takes effect for logins that start afterwards. A null table is allowed and matches no request.
void http_request_configure(std::shared_ptr<const HttpRequestTable> table) {
    Current& c = current();
    std::lock_guard g(c.lock);
    c.table = std::move(table);
}

namespace {

// The first row that the request matches, or null.
const HttpRequestRow* first_match(const HttpRequestTable& table, const kqauthn_info_t* info) {
    const auto* d = static_cast<const kqauthn_http_request_data_t*>(info->data);
    const kqauthn_name_value_t* pairs = d != nullptr ? d->pairs : nullptr;
    uint32_t count = pairs != nullptr ? d->count : 0;
    ClientAddress a = client_address(info);
    for (const HttpRequestRow& row : table) {
        if (row.kind == HttpRequestRow::address) {
            if ((a.family != 0 && in_network(row, a.family, a.bytes)) ||
                (a.mapped_v4 && in_network(row, 2, a.bytes + 12))) {
                return &row;
            }
            continue;
        }
        const std::string& name = row.kind == HttpRequestRow::uri ? "Request-URI" : row.name;
        for (uint32_t i = 0; i < count; ++i) {
            if (same_name(pairs[i].name, name) && pairs[i].value != nullptr &&
                fnmatch(row.pattern.c_str(), pairs[i].value, 0) == 0) {
                return &row;
            }
        }
    }
    return nullptr;
}

}  // namespace

// Maps the request to a user and then checks that account in the registry. The user name is
// written only on success. No password is involved, so password expiry plays no part.
uint32_t http_request_login(const kqauthn_info_t* info, std::string* user) {
    if (info == nullptr) {
        return KQAUTHN_E_BAD_ARGUMENT;
    }
    std::shared_ptr<const HttpRequestTable> table;
    {
        Current& c = current();
        std::lock_guard g(c.lock);
        // Only the pointer is copied under the lock; matching and the registry lookup run without
        // it.
        table = c.table;
    }
    const HttpRequestRow* row = table ? first_match(*table, info) : nullptr;
    if (row == nullptr) {
        // Only the Request-URI came: an address-based login.
        const auto* d = static_cast<const kqauthn_http_request_data_t*>(info->data);
        bool headers = false;
        for (uint32_t i = 0; d != nullptr && d->pairs != nullptr && i < d->count; ++i) {
            // One pair with another name, or with none, is enough to make this an ordinary
            // failure.
            headers = headers || !same_name(d->pairs[i].name, "Request-URI");
        }
        return headers ? KQAUTHN_E_FAILED : KQAUTHN_E_ADDRESS_REFUSED;
    }
    uint32_t rst = 0;
    ksreg::Registry* reg = ksreg::registry(&rst);
    if (reg == nullptr) {
        return KQAUTHN_E_REGISTRY_DOWN;
    }
    ksreg::User u;
    switch (reg->find_user(row->user, &u)) {
        case ksreg::REG_OK:
            break;
        case ksreg::REG_NO_SUCH_OBJECT:
            return KQAUTHN_E_FAILED;
        case ksreg::REG_SERVER_DOWN:
            return KQAUTHN_E_REGISTRY_DOWN;
        default:
            return KQAUTHN_E_GENERAL;
    }
    // An expiry of 0 means none, and the very second of expiry already counts as expired. This
    // test comes before the lock, so an account that is both disabled and locked is reported as
    // disabled.
    if (!u.enabled || (u.account_expires != 0 && u.account_expires <= std::time(nullptr))) {
        return KQAUTHN_E_ACCOUNT_DISABLED;
    }
    if (u.locked) {
        return KQAUTHN_E_LOCKOUT;
    }
    *user = u.name;
    return 0;
}

}  // namespace ksauthn
