// Privilege attribute certificates: a credential as printable text with a MAC.
//
// text  = base64url(body || HMAC-SHA-256(key, body)), no padding
// body  = version (1) | key-id length (1) | key id | attributes
// attributes = count (u32) then per name: length (u16) | name | value count (u32) | values
// value = type (u8) then: text or buffer: length (u32) | bytes; number: u32;
//         protected object: name length (u16) | name | type (i32) | description length
//         (u16) | description | attachable (i32)
// Integers are big-endian. The keys come from the key file that the settings name
// ([ksauthzn] pac-key-file): stanza [pac-keys], one "id = hex key" entry per key, the first
// signs. A PAC under a key that the file does not hold, or with any byte changed, is refused.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/ksauthzn/azn_internal.h"
#include "platform/ksutil/settings.h"
#include "platform/ksutil/stanza_line.h"

namespace ksazn {

namespace {

constexpr uint8_t kVersion = 1;
// Length of an HMAC-SHA-256 result. pac_decode cuts this many bytes off the end of the body, so it
// must stay in step with the digest that mac_of uses.
constexpr size_t kMacSize = 32;
// The longest text that pac_body looks at, 1048576 characters; the test comes before decoding, so
// an oversized input costs no allocation.
constexpr size_t kMaxPacText = 1 << 20;

// The parsed keys together with the path and the stat data they were read under; current_keys
// compares all three to decide whether the keys still stand. The size starts at -1, which no real
// file has, so the first call reads.
struct KeyRing {
    std::string path;
    time_t mtime = 0;
    off_t size = -1;
    // File order counts: pac_encode signs with the front entry, while pac_decode searches the
    // whole list by id. A new signing key therefore goes on top, and the former one stays below it
    // for as long as its PACs are to be accepted.
    std::vector<std::pair<std::string, std::string>> keys;  // id, key bytes
};

// Guards g_keys. current_keys hands out a copy of the list, so the lock is not held while a MAC is
// computed.
std::mutex g_keys_lock;
KeyRing g_keys;

// Takes two digits per byte in either case: "4f" gives 4 * 16 + 15 = 79. On false *out may hold
// the bytes decoded so far, so it counts only on true. An empty string decodes to no bytes; the
// minimum length is left to current_keys.
bool hex_decode(std::string_view hex, std::string* out) {
    if (hex.size() % 2 != 0) {
        return false;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]);
        int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out->push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

// The keys of the configured key file, read again when the file changes.
bool current_keys(std::vector<std::pair<std::string, std::string>>* keys) {
    std::string path;
    if (!ks_settings_get("ksauthzn", "pac-key-file", &path)) {
        return false;
    }
    struct stat st {};
    // A file that is gone gives false even while its keys are still cached, so removing it ends
    // both signing and checking with the next call.
    if (stat(path.c_str(), &st) != 0) {
        return false;
    }
    std::lock_guard g(g_keys_lock);
    // The settings are asked on each call, so the path is compared as well: another file with the
    // same time and size is still read.
    if (g_keys.path != path || g_keys.mtime != st.st_mtime || g_keys.size != st.st_size) {
        KeyRing ring;
        ring.path = path;
        ring.mtime = st.st_mtime;
        ring.size = st.st_size;
        std::ifstream in(path);
        std::string line;
        bool in_keys = false;
        while (std::getline(in, line)) {
            ks_stanza_line l = ks_parse_stanza_line(line);
            if (l.kind == ks_stanza_line_kind::stanza) {
                in_keys = l.name == "pac-keys";
            } else if (l.kind == ks_stanza_line_kind::entry && in_keys && !l.name.empty() &&
                       l.name.size() <= 255) {
                std::string key;
                // Malformed values and keys under 16 bytes (32 hex digits) are passed over without
                // a message. If the first entry is one of these, the next usable one signs.
                if (hex_decode(l.value, &key) && key.size() >= 16) {
                    ring.keys.emplace_back(std::string(l.name), std::move(key));
                }
            }
        }
        // The ring is replaced as a whole, so keys that were taken out of the file do not linger.
        g_keys = std::move(ring);
    }
    *keys = g_keys.keys;
    // An empty list counts as failure, which lets pac_encode use front() without a test of its
    // own.
    return !keys->empty();
}

// Returns the raw 32 bytes, not hex. Key and body may contain zero bytes, as both are passed with
// their lengths.
std::string mac_of(const std::string& key, std::string_view body) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(body.data()), body.size(), md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
}

// Shifts by 24, 16, 8 and 0, so 0x01020304 is appended as the bytes 01 02 03 04, the order
// Reader::u32 expects.
void put32(std::string& o, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) {
        o.push_back(static_cast<char>((v >> s) & 0xFF));
    }
}
void put16(std::string& o, uint16_t v) {
    o.push_back(static_cast<char>(v >> 8));
    o.push_back(static_cast<char>(v & 0xFF));
}
// The length field has 16 bits. Length and bytes are capped by the same limit of 65535, so the
// field that follows still starts where the reader looks for it.
void put_short_text(std::string& o, const std::string& s) {
    put16(o, static_cast<uint16_t>(std::min<size_t>(s.size(), 0xFFFF)));
    o.append(s, 0, std::min<size_t>(s.size(), 0xFFFF));
}

// Walks over a view from the front: each read first checks what is left, then drops the bytes it
// took. It owns nothing, so the bytes behind the view must outlive it.
class Reader {
  public:
    explicit Reader(std::string_view b) : m_b(b) {}
    bool u8(uint8_t* v) {
        if (m_b.size() < 1) return false;
        *v = static_cast<uint8_t>(m_b[0]);
        m_b.remove_prefix(1);
        return true;
    }
    bool u16(uint16_t* v) {
        if (m_b.size() < 2) return false;
        *v = static_cast<uint16_t>((static_cast<uint8_t>(m_b[0]) << 8) | static_cast<uint8_t>(m_b[1]));
        m_b.remove_prefix(2);
        return true;
    }
    bool u32(uint32_t* v) {
        if (m_b.size() < 4) return false;
        *v = 0;
        for (int i = 0; i < 4; ++i) {
            *v = (*v << 8) | static_cast<uint8_t>(m_b[i]);
        }
        m_b.remove_prefix(4);
        return true;
    }
    bool bytes(size_t n, std::string* out) {
        // The length comes from the input; comparing before copying means that a value such as
        // 0xFFFFFFFF fails without an allocation.
        if (m_b.size() < n) return false;
        out->assign(m_b.substr(0, n));
        m_b.remove_prefix(n);
        return true;
    }
    size_t left() const { return m_b.size(); }

  private:
    std::string_view m_b;
};

// The position of a character is its 6-bit value: 'A' is 0, '-' is 62, '_' is 63. Encoder and
// decoder share the table.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string b64url_encode(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                     static_cast<uint8_t>(in[i + 2]);
        out.push_back(kB64[(v >> 18) & 63]);
        out.push_back(kB64[(v >> 12) & 63]);
        out.push_back(kB64[(v >> 6) & 63]);
        out.push_back(kB64[v & 63]);
    }
    // One byte left over gives two characters, two bytes give three, with zeros for the missing
    // bits: the single byte 0xFF becomes "_w" (values 63 and 48).
    if (i < in.size()) {
        uint32_t v = static_cast<uint8_t>(in[i]) << 16;
        if (i + 1 < in.size()) {
            v |= static_cast<uint8_t>(in[i + 1]) << 8;
        }
        out.push_back(kB64[(v >> 18) & 63]);
        out.push_back(kB64[(v >> 12) & 63]);
        if (i + 1 < in.size()) {
            out.push_back(kB64[(v >> 6) & 63]);
        }
    }
    return out;
}

// Strict: only the url alphabet, no padding, no bits left over.
bool b64url_decode(std::string_view in, std::string* out) {
    // A single character beyond whole groups of four carries six bits, too few for a byte.
    if (in.size() % 4 == 1) {
        return false;
    }
    out->clear();
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        // strchr also finds the terminating zero of the table, so a zero character in the input
        // has to be ruled out first.
        const char* p = c != '\0' ? std::strchr(kB64, c) : nullptr;
        if (p == nullptr) {
            return false;
        }
        // Bits already written out are shifted off the top in time; at most 12 of the low bits are
        // in use here.
        acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // The bits left over must be zero: "_w" passes, "_x" leaves 0001 and is refused. So no two
    // texts decode to the same bytes.
    return (acc & ((1u << bits) - 1)) == 0;
}

}  // namespace

// Must mirror pac_parse field by field. A new value type needs a case in both, because the default
// here writes length and bytes while the parser refuses types it does not know.
std::string pac_serialize(const AttrList& attrs) {
    std::string o;
    put32(o, static_cast<uint32_t>(attrs.entries().size()));
    for (const auto& [name, values] : attrs.entries()) {
        put_short_text(o, name);
        put32(o, static_cast<uint32_t>(values.size()));
        for (const auto& v : values) {
            o.push_back(static_cast<char>(v.type));
            switch (v.type) {
                case AZN_VALUE_TYPE_ULONG:
                    put32(o, v.number);
                    break;
                case AZN_VALUE_TYPE_POBJ:
                    put_short_text(o, v.pobj.name);
                    put32(o, static_cast<uint32_t>(v.pobj.type));
                    put_short_text(o, v.pobj.description);
                    put32(o, static_cast<uint32_t>(v.pobj.attachable));
                    break;
                default:
                    put32(o, static_cast<uint32_t>(v.bytes.size()));
                    o += v.bytes;
            }
        }
    }
    return o;
}

bool pac_parse(std::string_view bytes, AttrList* attrs) {
    Reader r(bytes);
    uint32_t count = 0;
    if (!r.u32(&count)) {
        return false;
    }
    // Filled aside and moved to *attrs at the very end, so a refused input leaves the caller's
    // list as it was.
    AttrList out;
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t nlen = 0;
        std::string name;
        uint32_t nvalues = 0;
        // Each value takes at least its type byte, so a value count above the bytes left cannot be
        // true and is refused before the loop starts. Empty and repeated names are refused too.
        if (!r.u16(&nlen) || nlen == 0 || !r.bytes(nlen, &name) || !r.u32(&nvalues) ||
            nvalues > r.left() || out.find(name) != nullptr) {
            return false;
        }
        for (uint32_t j = 0; j < nvalues; ++j) {
            uint8_t type = 0;
            Value v;
            if (!r.u8(&type)) {
                return false;
            }
            v.type = type;
            uint32_t n = 0;
            uint16_t len = 0;
            switch (type) {
                case AZN_VALUE_TYPE_STRING:
                case AZN_VALUE_TYPE_CODESET_STRING:
                case AZN_VALUE_TYPE_BUFFER:
                    if (!r.u32(&n) || !r.bytes(n, &v.bytes)) {
                        return false;
                    }
                    break;
                case AZN_VALUE_TYPE_ULONG:
                    if (!r.u32(&v.number)) {
                        return false;
                    }
                    break;
                case AZN_VALUE_TYPE_POBJ:
                    if (!r.u16(&len) || !r.bytes(len, &v.pobj.name) || !r.u32(&n)) {
                        return false;
                    }
                    // Signed fields travel as u32 and are cast back: -1 is written as 0xFFFFFFFF
                    // and read as -1.
                    v.pobj.type = static_cast<int32_t>(n);
                    if (!r.u16(&len) || !r.bytes(len, &v.pobj.description) || !r.u32(&n)) {
                        return false;
                    }
                    v.pobj.attachable = static_cast<int32_t>(n);
                    break;
                default:
                    return false;
            }
            out.add(name, std::move(v));
        }
        if (nvalues == 0) {
            return false;  // a name without values cannot be made through the API
        }
    }
    if (r.left() != 0) {
        return false;
    }
    *attrs = std::move(out);
    return true;
}

azn_status_t pac_encode(const AttrList& attrs, std::string* text) {
    std::vector<std::pair<std::string, std::string>> keys;
    if (!current_keys(&keys)) {
        return failure(KSAZN_E_PAC_KEY);
    }
    const auto& [id, key] = keys.front();
    std::string body;
    body.push_back(static_cast<char>(kVersion));
    // Fits in one byte because current_keys takes no id longer than 255.
    body.push_back(static_cast<char>(id.size()));
    body += id;
    body += pac_serialize(attrs);
    // The MAC covers version, key id and attributes; it is computed over the body as it stands
    // before being appended.
    body += mac_of(key, body);
    *text = b64url_encode(body);
    return 0;
}

// The decoded bytes of a PAC and the id of the key it names; false when the text is no PAC.
static bool pac_body(std::string_view text, std::string* body, std::string* id) {
    if (text.empty() || text.size() > kMaxPacText || !b64url_decode(text, body) ||
        body->size() < 2 + kMacSize || static_cast<uint8_t>((*body)[0]) != kVersion) {
        return false;
    }
    // The cast matters where char is signed: an id length of 200 would otherwise turn negative.
    // With an id of 5 bytes the body needs at least 2 + 5 + 32 = 39.
    size_t idlen = static_cast<uint8_t>((*body)[1]);
    if (body->size() < 2 + idlen + kMacSize) {
        return false;
    }
    *id = body->substr(2, idlen);
    return true;
}

// Checks in a fixed order: layout, key, MAC, then attributes, so pac_parse sees only bytes whose
// MAC matched. An id that is not in the key file gives the same status as a wrong MAC.
azn_status_t pac_decode(std::string_view text, AttrList* attrs) {
    std::string body;
    std::string id;
    if (!pac_body(text, &body, &id)) {
        return failure(KSAZN_E_PAC_FORMAT);
    }
    size_t idlen = id.size();
    std::vector<std::pair<std::string, std::string>> keys;
    if (!current_keys(&keys)) {
        return failure(KSAZN_E_PAC_KEY);
    }
    const std::string* key = nullptr;
    for (const auto& k : keys) {
        if (k.first == id) {
            key = &k.second;
        }
    }
    if (key == nullptr) {
        return failure(KSAZN_E_PAC_MAC);
    }
    std::string_view signed_part(body.data(), body.size() - kMacSize);
    std::string mac = mac_of(*key, signed_part);
    // Compares in constant time, so the duration does not tell how many leading bytes agree.
    if (CRYPTO_memcmp(mac.data(), body.data() + signed_part.size(), kMacSize) != 0) {
        return failure(KSAZN_E_PAC_MAC);
    }
    if (!pac_parse(signed_part.substr(2 + idlen), attrs)) {
        return failure(KSAZN_E_PAC_FORMAT);
    }
    return 0;
}

}  // namespace ksazn

using namespace ksazn;

// Reads the id without checking the MAC or looking for the key: it tells which key the text names,
// not that the text is genuine.
bool ksazn_pac_key_id(std::string_view pac, std::string* id) {
    while (!pac.empty() && (pac.front() == ' ' || pac.front() == '\t')) {
        pac.remove_prefix(1);
    }
    std::string body;
    return pac_body(pac, &body, id);
}

extern "C" {

// On success the caller owns two malloc blocks, the descriptor and the bytes it points to. The
// second argument is ignored.
azn_status_t azn_creds_get_pac(azn_creds_h_t creds, const char*, azn_buffer_t* pac) {
    if (pac == nullptr) {
        return status(AZN_S_INVALID_OUTPUT_PARAM);
    }
    auto attrs = creds_attrs(creds);
    if (!attrs) {
        return status(AZN_S_INVALID_CREDS_HDL);
    }
    std::string text;
    azn_status_t st = pac_encode(*attrs, &text);
    if (st != 0) {
        return st;
    }
    auto* b = static_cast<azn_buffer_t>(std::malloc(sizeof(azn_buffer_desc)));
    // One byte more for the closing zero, which length does not count.
    char* bytes = static_cast<char*>(std::malloc(text.size() + 1));
    if (b == nullptr || bytes == nullptr) {
        std::free(b);
        std::free(bytes);
        return failure(KSAZN_E_NO_MEMORY);
    }
    std::memcpy(bytes, text.c_str(), text.size() + 1);
    b->length = text.size();
    b->value = bytes;
    *pac = b;
    return 0;
}

// Writes *new_creds_out only on success. The text is taken by its length and needs no closing
// zero.
azn_status_t azn_pac_get_creds(azn_buffer_t pac, const char*, azn_creds_h_t* new_creds_out) {
    if (new_creds_out == nullptr) {
        return status(AZN_S_INVALID_OUTPUT_PARAM);
    }
    if (pac == nullptr || pac->value == nullptr) {
        return status(AZN_S_INVALID_PAC);
    }
    // Headers carry a PAC after a separator ("Version=1, <PAC>"): the blanks before it are no
    // part of it (its alphabet has none).
    std::string_view text(static_cast<const char*>(pac->value), pac->length);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    AttrList attrs;
    azn_status_t st = pac_decode(text, &attrs);
    if (st != 0) {
        return st;
    }
    *new_creds_out = new_creds(std::move(attrs));
    return 0;
}

}  // extern "C"
