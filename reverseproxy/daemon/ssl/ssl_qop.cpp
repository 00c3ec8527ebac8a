/*
 * Chooses the cipher codes offered to a client by its address. ssl_qop_mgmt_load reads three
 * stanzas, turns cipher names into small indexes and keeps them in g_tables per host, per subnet
 * and as defaults. For a connection, ssl_qop_mgmt_get_cipher_specs brings the client address into
 * 16-byte form, takes the first match in the order host, subnet, default, and translates its
 * indexes into the code string of the asked protocol. ssl_qop_mgmt_get_tls13_suites derives its
 * names from the TLS 1.2 result. No lock guards g_tables, so a load must not overlap lookups.
 */
#include "reverseproxy/daemon/ssl/ssl_qop.h"

#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/trvkit/trv_attributes.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/utils/cfgfile/config_interface.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/vrwtrace.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

constexpr uint32_t kConfigError = 0x38CF0132;  // NTXWA0306E "Error in configuration file: %s"

struct NameRow {
    const char* name;
    uint32_t index;
};

// Configuration names and the indexes they select, in table order.
constexpr NameRow kNames[] = {
    {"NULL", 15},        {"NULL", 17},      {"NULL", 16},       {"NULL-01", 17},
    {"NULL-02", 16},     {"DES-56", 9},     {"DES-56", 11},     {"DES-56", 10},
    {"DES-56-09", 11},   {"DES-56-62", 10}, {"FIPS-DES-56", 8}, {"DES-168", 2},
    {"FIPS-DES-168", 1}, {"RC2-40", 14},    {"RC2-128", 7},     {"RC4-40", 13},
    {"RC4-56", 12},      {"RC4-128", 4},    {"RC4-128", 5},     {"RC4-128", 6},
    {"RC4-128-04", 5},   {"RC4-128-05", 6}, {"AES-128", 3},     {"AES-256", 0},
};

// Translates one index into one protocol code. An index may have several rows, which all apply, or
// none, in which case that protocol offers nothing for it.
struct SpecRow {
    uint32_t index;
    const char* code;
};

// These codes have one character and those of the other tables two. Lists are joined without
// separators, so the width must be the same throughout a table.
constexpr SpecRow kSslV2[] = {{2, "7"}, {4, "1"}, {7, "3"}, {9, "6"}, {13, "2"}, {14, "4"}};
constexpr SpecRow kSslV3TlsV1[] = {{0, "35"},  {2, "0A"},  {3, "2F"},  {5, "04"},
                                   {6, "05"},  {10, "62"}, {11, "09"}, {12, "64"},
                                   {13, "03"}, {14, "06"}, {16, "02"}, {17, "01"}};
constexpr SpecRow kTlsV1Fips[] = {{0, "35"}, {1, "FF"}, {2, "0A"},
                                  {3, "2F"}, {8, "FE"}, {11, "09"}};
constexpr SpecRow kSslV3Fips[] = {{1, "FF"}, {8, "FE"}};
// Index 15 stands for both NULL codes here, while kSslV3TlsV1 has them under 16 and 17. This is
// why a name can select two indexes: each protocol's table uses the one it knows.
constexpr SpecRow kTlsV11[] = {{0, "35"}, {2, "0A"}, {3, "2F"},  {4, "04"},
                               {4, "05"}, {9, "09"}, {15, "02"}, {15, "01"}};
constexpr SpecRow kTlsV11Fips[] = {{0, "35"}, {2, "0A"}, {3, "2F"}};
// Index 0 has three rows, so AES-256 alone yields 353D9D, and AES-128 yields 2F3C9C.
constexpr SpecRow kTlsV12[] = {{0, "35"}, {0, "3D"}, {0, "9D"}, {2, "0A"},  {3, "2F"},
                               {3, "3C"}, {3, "9C"}, {4, "05"}, {15, "02"}, {15, "3B"}};
constexpr SpecRow kTlsV12Fips[] = {{0, "35"}, {0, "3D"}, {0, "9D"}, {2, "0A"},
                                   {3, "2F"}, {3, "3C"}, {3, "9C"}};

struct Table {
    const SpecRow* rows;
    size_t count;
};

// Takes the row count from the array type, so a table can grow without a count to keep in step.
template <size_t N>
constexpr Table table(const SpecRow (&rows)[N]) {
    return {rows, N};
}

Table pickTable(int cipherId, bool fips) {
    switch (cipherId) {
        case TRV_V2_CIPHER_SPECS:
            // There is no FIPS table for this protocol; the empty one makes the resulting list an
            // empty string.
            return fips ? Table{nullptr, 0} : table(kSslV2);
        case TRV_V3_CIPHER_SPECS:
            return fips ? table(kSslV3Fips) : table(kSslV3TlsV1);
        case TRV_TLSV11_CIPHER_SPECS:
            return fips ? table(kTlsV11Fips) : table(kTlsV11);
        case TRV_TLSV12_CIPHER_SPECS:
            return fips ? table(kTlsV12Fips) : table(kTlsV12);
        default:
            // Any id not named above lands here. Without FIPS it shares the table of
            // TRV_V3_CIPHER_SPECS.
            return fips ? table(kTlsV1Fips) : table(kSslV3TlsV1);
    }
}

// index[0..count) holds the chosen indexes in the order they were added, which is also the order
// of the codes in the list. present[i] is 1 exactly when i is among them, which keeps out
// duplicates.
struct CipherSet {
    uint16_t count = 0;
    uint32_t index[SSL_QOP_NUM_CIPHERS] = {};
    uint32_t present[SSL_QOP_NUM_CIPHERS] = {};
};

struct Tables {
    // All 0xFF after reset. Before that it is zero, and under a zero mask any two addresses match,
    // so a load must come before any lookup.
    uint8_t hostMask[16];
    ssl_qop_entry* hosts = nullptr;
    ssl_qop_entry* subnets = nullptr;
    CipherSet defaults;
};

Tables g_tables;

void freeList(ssl_qop_entry* e) {
    while (e != nullptr) {
        ssl_qop_entry* next = e->next;
        std::free(e);
        e = next;
    }
}

// Entries live until the tables are built again.
void reset() {
    std::memset(g_tables.hostMask, 0xFF, sizeof g_tables.hostMask);
    freeList(g_tables.hosts);
    freeList(g_tables.subnets);
    g_tables.hosts = nullptr;
    g_tables.subnets = nullptr;
    // The defaults become empty as well, so nothing of an earlier load shows through in the next
    // one.
    g_tables.defaults = CipherSet();
}

void addIndex(uint16_t* count, uint32_t* index, uint32_t* present, uint32_t i) {
    // Ignores an index that is out of range or already present, so a repeated name keeps its first
    // place. A missing index of -1 becomes a huge unsigned value and fails the range test.
    if (i < SSL_QOP_NUM_CIPHERS && present[i] == 0 && *count < SSL_QOP_NUM_CIPHERS) {
        present[i] = 1;
        index[(*count)++] = i;
    }
}

// Works on loose pointers because CipherSet and ssl_qop_entry hold the same three fields.
// Operation 0 adds every index, 1 empties the set and 2 adds i; the first two do not look at i.
void applyOperation(uint16_t* count, uint32_t* index, uint32_t* present, int op, uint32_t i) {
    if (op == 0) {
        // Indexes already present keep their place in front: AES-128 followed by ALL gives 3, 0,
        // 1, 2, 4 and so on.
        for (uint32_t k = 0; k < SSL_QOP_NUM_CIPHERS; ++k) {
            addIndex(count, index, present, k);
        }
    } else if (op == 1) {
        *count = 0;
        // index and present are pointers here, so sizeof on them would not give the array size; it
        // is computed from the element count.
        std::memset(index, 0, sizeof(uint32_t) * SSL_QOP_NUM_CIPHERS);
        std::memset(present, 0, sizeof(uint32_t) * SSL_QOP_NUM_CIPHERS);
    } else {
        addIndex(count, index, present, i);
    }
}

// The operation and the first and second index of a cipher name; false when unknown.
bool lookUp(const char* name, int* op, int* first, int* second) {
    *first = *second = -1;
    if (name == nullptr) {
        return false;
    }
    // ALL and NONE succeed with both indexes still -1, so callers must look at the operation
    // before they use an index.
    if (strcasecmp(name, "ALL") == 0) {
        *op = 0;
        return true;
    }
    if (strcasecmp(name, "NONE") == 0) {
        *op = 1;
        return true;
    }
    *op = 2;
    for (const NameRow& r : kNames) {
        if (strcasecmp(r.name, name) == 0) {
            // The first matching row fills first and the next fills second, then the search ends.
            // NULL gives 15 and 17, and AES-256 gives 0 with second left at -1.
            if (*first < 0) {
                *first = static_cast<int>(r.index);
            } else {
                *second = static_cast<int>(r.index);
                break;
            }
        }
    }
    return *first >= 0;
}

bool sameMasked(const uint8_t* a, const uint8_t* b, const uint8_t* mask) {
    for (int i = 0; i < 16; ++i) {
        if ((a[i] & mask[i]) != (b[i] & mask[i])) {
            return false;
        }
    }
    return true;
}

std::string hexAddress(const uint8_t* a) {
    // The text needs 8 groups of 4 digits and 7 colons, 39 characters and the terminator.
    char buf[48];
    std::snprintf(buf, sizeof buf,
                  "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", a[0],
                  a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13],
                  a[14], a[15]);
    return buf;
}

void toMapped(const sockaddr* sa, uint8_t out[16]) {
    std::memset(out, 0, 16);
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        out[10] = out[11] = 0xFF;
        std::memcpy(out + 12, &in->sin_addr, 4);
    } else if (sa->sa_family == AF_INET6) {
        std::memcpy(out, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    }
}

vrwtrace_s_t* g_trace = nullptr;
#define QOP_TRACE(...) VRWTRACE(g_trace, 9, __VA_ARGS__)

bool isOn(const ksw_config_interface_s* config, const char* path) {
    char** values = nullptr;
    if (!config->load_entry(path, "ssl-qop", nullptr, "ssl-qop-mgmt", &values, 0)) {
        return false;
    }
    // Only the first value counts, in any letter case. It is tested before the release because it
    // points into the loaded data.
    bool on = values != nullptr && values[0] != nullptr &&
              (strcasecmp(values[0], "yes") == 0 || strcasecmp(values[0], "true") == 0 ||
               strcasecmp(values[0], "on") == 0);
    config->release_entry_data(values);
    return on;
}

// The stanza, entry and value of the last load's refused entry (the missing "default" when the
// default stanza has none), for the line that names it.
struct Refused {
    std::string stanza, key, value;
};
// Describes a refusal only after ssl_qop_mgmt_load has returned non-zero; a successful load does
// not clear it.
Refused g_refused;

// Every pair of a stanza; false when the stanza has no entries.
template <typename F>
bool eachPair(const ksw_config_interface_s* config, const char* path, const char* stanza, F f,
              bool* failed) {
    // The pair array ends at an entry with a null name and is released here, so f must not keep
    // the pointers it is given.
    ksw_config_pair* pairs = nullptr;
    if (!config->load_stanza(path, stanza, nullptr, &pairs) || pairs == nullptr) {
        return false;
    }
    // Becomes true even if the first pair is refused, so callers test failed before they rely on
    // the result.
    bool any = false;
    for (ksw_config_pair* p = pairs; p->name != nullptr && !*failed; ++p) {
        any = true;
        *failed = !f(p->name, p->value);
        if (*failed) {
            // Copied into strings now, because the pairs are released before the refusal is
            // logged.
            g_refused = {stanza, p->name, p->value != nullptr ? p->value : ""};
        }
    }
    config->release_stanza_data(pairs);
    return any;
}

bool usableValue(const char* value) {
    return value != nullptr && value[0] != '\0';
}

}  // namespace

// Reads numeric addresses only and never asks a name server. out is written only on success.
// Without ipv6 an IPv6 text is refused; with it both kinds are taken.
bool ssl_qop_convert_address(const char* text, bool ipv6, uint8_t out[16]) {
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = ipv6 ? AF_UNSPEC : AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &res) != 0 || res == nullptr) {
        return false;
    }
    const addrinfo* pick = nullptr;
    // An IPv6 result is preferred when allowed; the second loop falls back to IPv4 and does
    // nothing if a pick was made.
    for (const addrinfo* a = res; a != nullptr && pick == nullptr; a = a->ai_next) {
        if (ipv6 && a->ai_family == AF_INET6) {
            pick = a;
        }
    }
    for (const addrinfo* a = res; a != nullptr && pick == nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            pick = a;
        }
    }
    if (pick != nullptr) {
        // pick points into the result list, so the address is copied out before the list is freed.
        toMapped(pick->ai_addr, out);
    }
    freeaddrinfo(res);
    return pick != nullptr;
}

int ssl_qop_mgmt_set_entry(ssl_qop_entry* entry, const uint8_t* address, const uint8_t* mask,
                           bool init, uint32_t index, int operation) {
    // The first call for an entry stores the mask and the address already masked, and empties the
    // set; later calls with init false only add to it.
    if (init) {
        for (int i = 0; i < 16; ++i) {
            entry->mask[i] = mask[i];
            entry->address[i] = address[i] & mask[i];
        }
        entry->count = 0;
        std::memset(entry->index, 0, sizeof entry->index);
        std::memset(entry->present, 0, sizeof entry->present);
    }
    if (operation < 0 || operation > 2) {
        return -1;
    }
    applyOperation(&entry->count, entry->index, entry->present, operation, index);
    return 0;
}

// A null address means the defaults, a null mask a host entry, and both given a subnet entry. The
// name is looked up first, so an unknown one returns -1 and leaves the tables alone.
int ssl_qop_mgmt_add_cipher(const uint8_t* address, const uint8_t* mask, const char* name) {
    int op = 0;
    int first = -1;
    int second = -1;
    if (!lookUp(name, &op, &first, &second)) {
        return -1;
    }
    if (address == nullptr) {
        CipherSet& d = g_tables.defaults;
        applyOperation(&d.count, d.index, d.present, op, static_cast<uint32_t>(first));
        // The second index matters only for a named cipher, and only if the name has two rows.
        if (op == 2 && second >= 0) {
            addIndex(&d.count, d.index, d.present, static_cast<uint32_t>(second));
        }
        return 0;
    }
    ssl_qop_entry** list = mask != nullptr ? &g_tables.subnets : &g_tables.hosts;
    const uint8_t* m = mask != nullptr ? mask : g_tables.hostMask;
    for (ssl_qop_entry* e = *list; e != nullptr; e = e->next) {
        // The same address and mask given again extend the existing entry instead of adding one,
        // so several lines for one host add up in the order read.
        if (std::memcmp(e->mask, m, 16) == 0 && sameMasked(e->address, address, m)) {
            ssl_qop_mgmt_set_entry(e, address, m, false, static_cast<uint32_t>(first), op);
            if (op == 2 && second >= 0) {
                ssl_qop_mgmt_set_entry(e, address, m, false, static_cast<uint32_t>(second), 2);
            }
            return 0;
        }
    }
    auto* e = static_cast<ssl_qop_entry*>(xmalloc(sizeof(ssl_qop_entry)));
    std::memset(e, 0, sizeof *e);
    ssl_qop_mgmt_set_entry(e, address, m, true, static_cast<uint32_t>(first), op);
    if (op == 2 && second >= 0) {
        ssl_qop_mgmt_set_entry(e, address, m, false, static_cast<uint32_t>(second), 2);
    }
    e->next = *list;
    *list = e;
    return 0;
}

// Returns a new string that the caller owns: the codes of the set in the set's order, empty when
// nothing applies.
char* ssl_qop_mgmt_create_cipher_list(int cipherId, uint16_t count, const uint32_t* index,
                                      const uint32_t* present, bool fips, bool aes) {
    char* out = static_cast<char*>(xmalloc(65));
    if (out == nullptr) {
        return nullptr;
    }
    size_t len = 0;
    out[0] = '\0';
    Table t = pickTable(cipherId, fips);
    for (uint16_t k = 0; k < count && k < SSL_QOP_NUM_CIPHERS; ++k) {
        uint32_t i = index[k];
        // Indexes 0 and 3 are those of AES-256 and AES-128, so a false aes drops exactly these
        // two.
        if (i >= SSL_QOP_NUM_CIPHERS || present[i] == 0 || (!aes && (i == 0 || i == 3))) {
            continue;
        }
        for (size_t r = 0; r < t.count; ++r) {
            if (t.rows[r].index == i) {
                size_t n = std::strlen(t.rows[r].code);
                // The buffer holds 64 characters and the terminator. A code that would not fit is
                // left out whole, never cut; n + 1 copies its terminator along.
                if (len + n <= 64) {
                    std::memcpy(out + len, t.rows[r].code, n + 1);
                    len += n;
                }
            }
        }
    }
    return out;
}

char* ssl_qop_mgmt_get_cipher_specs(int cipherId, const sockaddr* client, bool fips, bool aes) {
    uint8_t addr[16];
    // A client that arrives as an IPv4-mapped IPv6 address gets the same 16 bytes as the plain
    // IPv4 one, so both match the same entries.
    toMapped(client, addr);
    std::string c = hexAddress(addr);
    for (ssl_qop_entry* e = g_tables.hosts; e != nullptr; e = e->next) {
        QOP_TRACE("Test Host Match: %s %s/%s", c.c_str(), hexAddress(e->address).c_str(),
                  hexAddress(e->mask).c_str());
        // The first match decides, even if its list comes out empty: a host entry set to NONE
        // gives an empty string, not the defaults.
        if (sameMasked(addr, e->address, g_tables.hostMask)) {
            char* list = ssl_qop_mgmt_create_cipher_list(cipherId, e->count, e->index, e->present,
                                                         fips, aes);
            QOP_TRACE("Matched Host entry for ciphers '%s'", list != nullptr ? list : "");
            return list;
        }
    }
    for (ssl_qop_entry* e = g_tables.subnets; e != nullptr; e = e->next) {
        QOP_TRACE("Test SubNet Match: %s %s/%s", c.c_str(), hexAddress(e->address).c_str(),
                  hexAddress(e->mask).c_str());
        // Uses the entry's own mask, unlike the host loop, where all 16 bytes must be equal.
        if (sameMasked(addr, e->address, e->mask)) {
            char* list = ssl_qop_mgmt_create_cipher_list(cipherId, e->count, e->index, e->present,
                                                         fips, aes);
            QOP_TRACE("Matched SubNet entry for ciphers '%s'", list != nullptr ? list : "");
            return list;
        }
    }
    const CipherSet& d = g_tables.defaults;
    char* list = ssl_qop_mgmt_create_cipher_list(cipherId, d.count, d.index, d.present, fips, aes);
    QOP_TRACE("Using Default entry for ciphers '%s'", list != nullptr ? list : "");
    return list;
}

char* ssl_qop_mgmt_get_tls13_suites(const sockaddr* client, bool fips, bool aes) {
    // The TLS 1.2 codes stand in for the client's policy, so the same host, subnet and default
    // rules apply. The returned buffer is reused for the suite names.
    char* codes = ssl_qop_mgmt_get_cipher_specs(TRV_TLSV12_CIPHER_SPECS, client, fips, aes);
    if (codes == nullptr) {
        return nullptr;
    }
    bool aes256 = false;
    bool aes128 = false;
    // TLS 1.2 codes are two characters each, hence the step of two.
    for (size_t i = 0; codes[i] != '\0' && codes[i + 1] != '\0'; i += 2) {
        std::string code(codes + i, 2);
        aes256 = aes256 || code == "35" || code == "3D" || code == "9D";
        aes128 = aes128 || code == "2F" || code == "3C" || code == "9C";
    }
    // The 256-bit suite comes first whatever the configured order. 2F3C9C gives
    // TLS_AES_128_GCM_SHA256 alone, and a policy without AES gives an empty string.
    std::string suites;
    if (aes256) {
        suites = "TLS_AES_256_GCM_SHA384";
    }
    if (aes128) {
        suites += std::string(suites.empty() ? "" : ":") + "TLS_AES_128_GCM_SHA256";
    }
    std::memcpy(codes, suites.c_str(), suites.size() + 1);  // at most 45 of the list's 65 bytes
    return codes;
}

// The key is the address and the value one cipher name, ALL or NONE. False means that either was
// unusable, which ends the load.
bool ssl_qop_add_host_entry(const char* key, const char* value, bool ipv6) {
    uint8_t addr[16];
    if (!usableValue(value) || !ssl_qop_convert_address(key, ipv6, addr)) {
        return false;
    }
    QOP_TRACE("Adding Host: %s = %s", hexAddress(addr).c_str(), value);
    return ssl_qop_mgmt_add_cipher(addr, nullptr, value) == 0;
}

bool ssl_qop_add_network_entry(const char* key, const char* value, bool ipv6) {
    const char* slash = key != nullptr ? std::strchr(key, '/') : nullptr;
    if (slash == nullptr || !usableValue(value)) {
        return false;
    }
    std::string address(key, static_cast<size_t>(slash - key));
    uint8_t addr[16];
    uint8_t mask[16];
    if (!ssl_qop_convert_address(address.c_str(), ipv6, addr) ||
        !ssl_qop_convert_address(slash + 1, ipv6, mask)) {
        return false;
    }
    bool v4mapped = true;
    for (int i = 0; i < 10; ++i) {
        v4mapped = v4mapped && mask[i] == 0;
    }
    if (v4mapped && mask[10] == 0xFF && mask[11] == 0xFF) {
        std::memset(mask, 0xFF, 12);  // an IPv4 mask keeps the mapped prefix exact
    }
    QOP_TRACE("Adding Subnet: %s/%s = %s", hexAddress(addr).c_str(), hexAddress(mask).c_str(),
              value);
    return ssl_qop_mgmt_add_cipher(addr, mask, value) == 0;
}

uint32_t ssl_qop_mgmt_load(const ksw_config_interface_s* config, const char* path, bool ipv6) {
    // Runs even when the feature is off, so switching it off and loading again drops the old
    // entries. Both an off switch and a good load return 0.
    reset();
    if (config == nullptr || !isOn(config, path)) {
        return 0;
    }
    bool failed = false;
    bool any = eachPair(
        config, path, "ssl-qop-mgmt-hosts",
        [&](const char* k, const char* v) { return ssl_qop_add_host_entry(k, v, ipv6); }, &failed);
    // Stops at the first refused entry and leaves those before it in the tables, so after a
    // non-zero status they are incomplete.
    if (failed) {
        return SSL_QOP_BAD_HOSTS;
    }
    // The call stands to the left of || so that it runs even if an earlier stanza had entries; the
    // other way round this stanza would be skipped.
    any = eachPair(
              config, path, "ssl-qop-mgmt-networks",
              [&](const char* k, const char* v) { return ssl_qop_add_network_entry(k, v, ipv6); },
              &failed) ||
          any;
    if (failed) {
        return SSL_QOP_BAD_NETWORKS;
    }
    any = eachPair(
              config, path, "ssl-qop-mgmt-default",
              [&](const char* k, const char* v) {
                  // Accepts only the key default, in any letter case. Several such lines add up in
                  // the defaults.
                  if (strcasecmp(k, "default") != 0 || !usableValue(v)) {
                      return false;
                  }
                  QOP_TRACE("Adding Default = %s", v);
                  return ssl_qop_mgmt_add_cipher(nullptr, nullptr, v) == 0;
              },
              &failed) ||
          any;
    // Reached with any false only if none of the three stanzas had an entry. Host or network
    // entries alone are enough; the defaults are then empty, and a client that matches no entry
    // gets an empty list.
    if (!failed && !any) {
        g_refused = {"ssl-qop-mgmt-default", "default", ""};
    }
    if (failed || !any) {
        return SSL_QOP_BAD_DEFAULT;
    }
    return 0;
}

// Must run before connections are served, since it fills the tables that lookups read. A refused
// configuration ends the process rather than running without the cipher rules.
void ssl_qop_mgmt_init() {
    uint32_t st = ssl_qop_mgmt_load(ksweb_get_config_interface(), vx_config_file_path(),
                                    vx_cfg.server_ipv6_support != 0);
    if (st != 0) {
        const char* text = vrw_builtin_msg_text(st);
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_FATAL, kConfigError, "%s",
                text != nullptr ? text : "");
        // g_refused was filled by the load that just failed, so the log can name the stanza, key
        // and value before the exit.
        const Refused& r = g_refused;
        vx_config_log_place(r.stanza.c_str(), r.key.c_str(), r.value.c_str(), VRW_SVC_FATAL);
        std::exit(1);
    }
}
