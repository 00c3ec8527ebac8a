/*
 * Creates, formats, parses, compares and hashes UUIDs, and looks up the hardware address of a
 * network adapter. Random and parsed values are built in locals and copied out once they are
 * complete and accepted. Parsing picks one of two forms by its ninth character; both share helpers
 * that move a pointer through the text and stop at the first mismatch. The adapter address is the
 * one piece of state kept between calls.
 */
#include "platform/ksutil/uuid.h"

#include <errno.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

void set_status(uint32_t* status, uint32_t value) {
    if (status != nullptr) {
        *status = value;
    }
}

// Refuses only the top bits 111: 0xC0 passes, 0xE0 does not. The nil UUID has 0 here and passes,
// so it can stand in for a null argument.
bool variant_ok(const ks_uuid_t* u) {
    return (u->clock_seq_hi_and_reserved & 0xE0) != 0xE0;
}

// Signs and blanks, which strtoul or sscanf would let through, give -1 like any other character
// that is not a digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads exactly n hexadecimal digits at *p and moves past them.
bool read_hex(const char*& p, int n, uint32_t* out) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        // The terminating zero is not a digit, so a text that ends early stops the loop before
        // anything behind it is read.
        int d = hex_value(p[i]);
        if (d < 0) {
            return false;
        }
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    // p moves only when all n digits were good.
    p += n;
    *out = v;
    return true;
}

bool expect(const char*& p, char c) {
    if (*p != c) {
        return false;
    }
    ++p;
    return true;
}

// The || chains read in text order, as each step starts where the one before left p. On failure
// some fields of u may already be set, so the caller passes a local.
bool parse_standard(const char* p, ks_uuid_t* u) {
    uint32_t v;
    if (!read_hex(p, 8, &v)) {
        return false;
    }
    u->time_low = v;
    if (!expect(p, '-') || !read_hex(p, 4, &v)) {
        return false;
    }
    u->time_mid = static_cast<uint16_t>(v);
    if (!expect(p, '-') || !read_hex(p, 4, &v)) {
        return false;
    }
    u->time_hi_and_version = static_cast<uint16_t>(v);
    if (!expect(p, '-') || !read_hex(p, 2, &v)) {
        return false;
    }
    u->clock_seq_hi_and_reserved = static_cast<uint8_t>(v);
    // The fourth group is two separate bytes, with no hyphen between them: "80b4" gives 0x80 and
    // then 0xb4.
    if (!read_hex(p, 2, &v)) {
        return false;
    }
    u->clock_seq_low = static_cast<uint8_t>(v);
    if (!expect(p, '-')) {
        return false;
    }
    for (uint8_t& b : u->node) {
        if (!read_hex(p, 2, &v)) {
            return false;
        }
        b = static_cast<uint8_t>(v);
    }
    return *p == '\0';
}

// The older form: a 32-bit time_high, a 16-bit time_low, a family byte and
// seven host bytes, laid out as bytes 0-3, 4-5, 0 in 6-7, 8 and 9-15.
bool parse_old(const char* p, ks_uuid_t* u) {
    uint32_t high;
    uint32_t low;
    if (!read_hex(p, 8, &high) || !read_hex(p, 4, &low)) {
        return false;
    }
    // Bytes 6 and 7 have no place in the text and keep this 0.
    uint8_t bytes[16] = {};
    uint32_t high32 = high;
    uint16_t low16 = static_cast<uint16_t>(low);
    // Both numbers are copied in the machine's byte order, the order of the struct's own fields,
    // so "01020304" ends up as time_low 0x01020304.
    std::memcpy(bytes, &high32, 4);
    std::memcpy(bytes + 4, &low16, 2);
    // Twelve digits and eight groups of three characters make 36, the same length as the standard
    // form.
    for (int i = 8; i < 16; ++i) {
        uint32_t v;
        if (!expect(p, '.') || !read_hex(p, 2, &v)) {
            return false;
        }
        bytes[i] = static_cast<uint8_t>(v);
    }
    if (*p != '\0') {
        return false;
    }
    std::memcpy(u, bytes, 16);
    return true;
}

// Compares instead of subtracting, since an unsigned difference wraps: 0 minus 1 would be
// 0xFFFFFFFF.
int cmp(uint32_t a, uint32_t b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// The first field that differs decides. memcmp would give another order on a little-endian
// machine, where 0x100 is stored as 00 01 00 00 and would sort before 1, stored as 01 00 00 00.
int compare_fields(const ks_uuid_t* a, const ks_uuid_t* b) {
    int c = cmp(a->time_low, b->time_low);
    if (c == 0) {
        c = cmp(a->time_mid, b->time_mid);
    }
    if (c == 0) {
        c = cmp(a->time_hi_and_version, b->time_hi_and_version);
    }
    if (c == 0) {
        c = cmp(a->clock_seq_hi_and_reserved, b->clock_seq_hi_and_reserved);
    }
    if (c == 0) {
        c = cmp(a->clock_seq_low, b->clock_seq_low);
    }
    for (int i = 0; c == 0 && i < 6; ++i) {
        c = cmp(a->node[i], b->node[i]);
    }
    return c;
}

}  // namespace

void ks_uuid_create(ks_uuid_t* uuid, uint32_t* status) {
    if (uuid == nullptr) {
        set_status(status, KS_UUID_S_INTERNAL_ERROR);
        return;
    }
    uint8_t bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may be interrupted by a signal, and its result is a count, so the loop asks
        // again for just the bytes still lacking.
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            set_status(status, KS_UUID_S_INTERNAL_ERROR);
            return;
        }
        got += static_cast<size_t>(n);
    }
    ks_uuid_t u;
    std::memcpy(&u, bytes, sizeof u);
    u.time_hi_and_version = static_cast<uint16_t>((u.time_hi_and_version & 0x0FFF) | 0x4000);
    u.clock_seq_hi_and_reserved = static_cast<uint8_t>((u.clock_seq_hi_and_reserved & 0x3F) | 0x80);
    *uuid = u;
    set_status(status, KS_UUID_S_OK);
}

// A null uuid is accepted and also reports KS_UUID_S_OK.
void ks_uuid_create_nil(ks_uuid_t* uuid, uint32_t* status) {
    if (uuid != nullptr) {
        std::memset(uuid, 0, sizeof *uuid);
    }
    set_status(status, KS_UUID_S_OK);
}

void ks_uuid_to_string(const ks_uuid_t* uuid, char** text, uint32_t* status) {
    if (text == nullptr) {
        set_status(status, KS_UUID_S_OK);
        return;
    }
    ks_uuid_t nil{};
    const ks_uuid_t* u = uuid != nullptr ? uuid : &nil;
    // Checked before the allocation, so a refusal has nothing to free.
    if (!variant_ok(u)) {
        set_status(status, KS_UUID_S_BAD_VARIANT);
        return;
    }
    char* t = static_cast<char*>(std::malloc(37));
    if (t == nullptr) {
        set_status(status, KS_UUID_S_NO_MEMORY);
        return;
    }
    std::snprintf(t, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", u->time_low,
                  u->time_mid, u->time_hi_and_version, u->clock_seq_hi_and_reserved,
                  u->clock_seq_low, u->node[0], u->node[1], u->node[2], u->node[3], u->node[4],
                  u->node[5]);
    *text = t;
    set_status(status, KS_UUID_S_OK);
}

void ks_uuid_string_free(char** text, uint32_t* status) {
    if (text != nullptr) {
        // free accepts null, and the pointer is cleared afterwards, so a second call with the same
        // variable does nothing.
        std::free(*text);
        *text = nullptr;
    }
    set_status(status, KS_UUID_S_OK);
}

void ks_uuid_from_string(const char* text, ks_uuid_t* uuid, uint32_t* status) {
    ks_uuid_t u{};
    if (text != nullptr && *text != '\0') {
        // The length comes first: it makes text[8] readable for the choice of the form below.
        if (std::strlen(text) != 36) {
            set_status(status, KS_UUID_S_INVALID_STRING);
            return;
        }
        bool ok = text[8] == '-' ? parse_standard(text, &u) : parse_old(text, &u);
        if (!ok) {
            set_status(status, KS_UUID_S_INVALID_STRING);
            return;
        }
        // In the older form the family byte lands in byte 8, so a family of e0 or above is refused
        // here too.
        if (!variant_ok(&u)) {
            set_status(status, KS_UUID_S_BAD_VARIANT);
            return;
        }
    }
    // Without an out pointer the text is still checked in full, and the status tells whether it is
    // a UUID.
    if (uuid != nullptr) {
        *uuid = u;
    }
    set_status(status, KS_UUID_S_OK);
}

int ks_uuid_equal(const ks_uuid_t* a, const ks_uuid_t* b, uint32_t* status) {
    ks_uuid_t nil{};
    a = a != nullptr ? a : &nil;
    b = b != nullptr ? b : &nil;
    // A bad variant equals nothing, not even itself; the status tells this 0 from a plain "not
    // equal".
    if (!variant_ok(a) || !variant_ok(b)) {
        set_status(status, KS_UUID_S_BAD_VARIANT);
        return 0;
    }
    set_status(status, KS_UUID_S_OK);
    return compare_fields(a, b) == 0 ? 1 : 0;
}

// Does not check the variant: a UUID with a bad one is simply not nil, and the status is
// KS_UUID_S_OK.
int ks_uuid_is_nil(const ks_uuid_t* uuid, uint32_t* status) {
    set_status(status, KS_UUID_S_OK);
    if (uuid == nullptr) {
        return 1;
    }
    static const ks_uuid_t nil{};
    return std::memcmp(uuid, &nil, sizeof nil) == 0 ? 1 : 0;
}

int ks_uuid_compare(const ks_uuid_t* a, const ks_uuid_t* b, uint32_t* status) {
    ks_uuid_t nil{};
    if (a == nullptr && b == nullptr) {
        set_status(status, KS_UUID_S_OK);
        return 0;
    }
    const ks_uuid_t* present = a != nullptr ? a : b;
    // When only one UUID is given, present is that one. When both are given, present is a, and b
    // needs its own check.
    if (!variant_ok(present) || (a != nullptr && b != nullptr && !variant_ok(b))) {
        set_status(status, KS_UUID_S_BAD_VARIANT);
        return -1;
    }
    set_status(status, KS_UUID_S_OK);
    if (a == nullptr || b == nullptr) {
        // Null equals a UUID whose fields are all 0; the side that is null matters only after
        // that.
        if (compare_fields(present, &nil) == 0) {
            return 0;
        }
        return a == nullptr ? -1 : 1;
    }
    return compare_fields(a, b);
}

uint16_t ks_uuid_hash(const ks_uuid_t* uuid, uint32_t* status) {
    ks_uuid_t nil{};
    const ks_uuid_t* u = uuid != nullptr ? uuid : &nil;
    if (!variant_ok(u)) {
        set_status(status, KS_UUID_S_BAD_VARIANT);
        return 0;
    }
    uint8_t bytes[16];
    std::memcpy(bytes, u, 16);
    // c0 sums the bytes and c1 sums the values of c0, so the position counts: byte 0 enters c1
    // sixteen times, byte 15 once. A last byte of 1 alone gives c0 = c1 = 1, x = 254 and y = 0, so
    // the hash is 254.
    int16_t c0 = 0;
    int16_t c1 = 0;
    for (uint8_t b : bytes) {
        c0 = static_cast<int16_t>(c0 + b);
        c1 = static_cast<int16_t>(c1 + c0);
    }
    // A remainder takes the sign of its left side, so 255 is added to bring it into 0 to 254. y
    // needs this as well, because large bytes can push c1 past 32767, where it wraps to a negative
    // number.
    int x = -static_cast<int>(c1) % 255;
    if (x < 0) {
        x += 255;
    }
    int y = (static_cast<int>(c1) - static_cast<int>(c0)) % 255;
    if (y < 0) {
        y += 255;
    }
    set_status(status, KS_UUID_S_OK);
    return static_cast<uint16_t>(y * 256 + x);
}

void ks_get_802_addr(uint8_t address[6], uint32_t* status) {
    static std::once_flag once;
    static uint8_t found[6];
    static uint32_t found_status = KS_UUID_S_NO_ADDRESS;
    // The search runs once per process, and concurrent first callers wait for it. Its outcome
    // stays, found or not.
    std::call_once(once, [] {
        struct ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) {
            return;
        }
        for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            // An interface may come without an address, so the null test must precede the look at
            // the family. The cast below relies on AF_PACKET.
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET ||
                (i->ifa_flags & IFF_LOOPBACK) != 0) {
                continue;
            }
            auto* ll = reinterpret_cast<const struct sockaddr_ll*>(i->ifa_addr);
            // An address of another length would not fit the six bytes.
            if (ll->sll_halen != 6) {
                continue;
            }
            static const uint8_t zero[6] = {};
            if (std::memcmp(ll->sll_addr, zero, 6) == 0) {
                continue;
            }
            std::memcpy(found, ll->sll_addr, 6);
            found_status = KS_UUID_S_OK;
            break;
        }
        // The loop is left by break, not by return, so the list is freed whether or not an address
        // was found.
        freeifaddrs(list);
    });
    if (found_status == KS_UUID_S_OK && address != nullptr) {
        std::memcpy(address, found, 6);
    }
    set_status(status, found_status);
}
