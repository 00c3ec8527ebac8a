/*
 * Reads and writes tag-length-value encodings through a tree of ASN.1 objects. asnread checks
 * identifier and length and hands the contents to the type's decode_value; a composite passes them
 * on to its children in registration order, while CHOICE and ANY replace asnread. Writing runs
 * through asnwrite, which puts out a header computed from value_length and then calls
 * encode_value, so those two must agree on the byte count. asnread moves the caller's cursor only
 * on success. Bad input comes back as a KS_ASN code, whereas lack of memory, oversized encodings
 * and calls such as copying a buffer throw.
 */
#include "platform/vrserutl/ks_asn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Nesting depth of the element being read on this thread.
thread_local int t_depth = 0;

// Counts one nesting level for as long as it lives, so every return path gives the level back.
// asnread and skip_element share the counter, which makes an ANY deep inside a tree start from the
// depth already reached. Exactly KS_ASN_MAX_DEPTH levels are allowed, the next is too deep;
// without the limit, nested input could exhaust the stack.
class DepthGuard {
  public:
    DepthGuard() { ++t_depth; }
    ~DepthGuard() { --t_depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    bool too_deep() const { return t_depth > KS_ASN_MAX_DEPTH; }
};

// Size of the length field itself: one byte below 0x80, else a count byte plus the significant
// bytes. 127 takes 1, 128 takes 2 and 300 takes 3.
uint32_t length_of_length(uint32_t length) {
    if (length < 0x80) {
        return 1;
    }
    uint32_t n = 1;
    while (length != 0) {
        ++n;
        length >>= 8;
    }
    return n;
}

// Tags from 31 on need a lead byte plus one byte for every 7 bits: 31 takes 2 bytes, 128 takes 3.
uint32_t identifier_length(uint32_t tag) {
    if (tag < 31) {
        return 1;
    }
    uint32_t n = 1;
    do {
        ++n;
        tag >>= 7;
    } while (tag != 0);
    return n;
}

// Reads identifier and length at the cursor.
uint32_t read_header(ks_r_buffer_t& in, uint32_t* tag, int* constructed, int* tagClass,
                     int* definite, uint32_t* length) {
    // Works on copies of pointer and count, so a failure in either call leaves the cursor where it
    // was.
    const unsigned char* p = in.current();
    uint32_t left = in.remaining();
    uint32_t rc = ksAsnGetType(&p, &left, tag, constructed, tagClass);
    if (rc == 0) {
        rc = ksAsnGetLength(&p, &left, definite, length);
    }
    if (rc == 0) {
        // left has shrunk by the bytes of both fields; the difference is the header size, and the
        // cursor ends on the first content byte.
        in.advance(in.remaining() - left);
    }
    return rc;
}

// Skips one whole element (for ANY), nested indefinite forms included.
uint32_t skip_element(ks_r_buffer_t& in) {
    // Unlike asnread this moves the cursor even when it fails later on, so callers outside the
    // recursion pass a copy.
    DepthGuard depth;
    if (depth.too_deep()) {
        return KS_ASN_TOO_DEEP;
    }
    uint32_t tag;
    int constructed;
    int cls;
    int definite;
    uint32_t length;
    uint32_t rc = read_header(in, &tag, &constructed, &cls, &definite, &length);
    if (rc != 0) {
        return rc;
    }
    if (definite) {
        in.advance(length);
        return 0;
    }
    // Only a constructed element can have an indefinite length: its end is found by walking the
    // elements inside, which primitive contents do not have.
    if (!constructed) {
        return KS_ASN_BAD_LENGTH;
    }
    for (;;) {
        // Looked for before reading an element, since the two zero bytes would otherwise be taken
        // for a header.
        if (in.remaining() >= 2 && in[0] == 0 && in[1] == 0) {
            in.advance(2);
            return 0;
        }
        if (in.remaining() == 0) {
            return KS_ASN_TRUNCATED;
        }
        rc = skip_element(in);
        if (rc != 0) {
            return rc;
        }
    }
}

}  // namespace

void vrw_backtrace() {}

void ks_asn_exception::print() const {
    std::fprintf(stderr, "Exception: %s [%8.8x] in %s at line %d\n", m_text, m_code, m_file, m_line);
}

// ---- buffers ----

ks_buffer_t::ks_buffer_t(const ks_buffer_t&) : ks_r_buffer_t() {
    // m_storage has one owner that frees it; a second buffer with the same pointer would free it
    // again.
    throw ks_asn_unsupportederror("Copy not supported by buffer_t objects", __FILE__, __LINE__);
}

ks_buffer_t& ks_buffer_t::operator=(const ks_buffer_t&) {
    throw ks_asn_unsupportederror("Assignment not supported by buffer_t objects", __FILE__,
                                  __LINE__);
}

ks_buffer_t::~ks_buffer_t() { std::free(m_storage); }

// Makes room for n bytes in total, not n more. Capacity doubles from at least 64, so 100 gives 128
// and a run of small appends does not reallocate at each one.
void ks_buffer_t::reserve(uint32_t n) {
    if (n <= m_capacity) {
        return;
    }
    uint32_t cap = m_capacity < 64 ? 64 : m_capacity;
    while (cap < n) {
        // Doubling beyond 0x7FFFFFFF would wrap around in 32 bits, so the exact size is taken
        // instead.
        cap = cap > 0x7FFFFFFFu ? n : cap * 2;
    }
    // The result goes to a local first: when realloc fails the old block is still owned by
    // m_storage, and the destructor frees it after the throw.
    auto* p = static_cast<unsigned char*>(std::realloc(m_storage, cap));
    if (p == nullptr) {
        throw ks_asn_memexception("Out of memory in buffer_t", __FILE__, __LINE__);
    }
    m_storage = p;
    m_capacity = cap;
    sync();
}

// bytes must not point into this buffer, because reserve may move the storage before the copy.
// Every change of m_storage or m_used here, in reserve and in release is followed by sync(); a new
// method that changes them has to keep to that.
void ks_buffer_t::append(const void* bytes, uint32_t n) {
    if (n == 0) {
        return;
    }
    // Tested as a subtraction, because m_used + n could wrap and make reserve see a small number.
    if (n > 0xFFFFFFFFu - m_used) {
        throw ks_asn_memexception("Encoding too large", __FILE__, __LINE__);
    }
    reserve(m_used + n);
    std::memcpy(m_storage + m_used, bytes, n);
    m_used += n;
    sync();
}

// Hands the storage to the caller, who has to release it with free(), and leaves an empty buffer
// that can be filled again.
unsigned char* ks_buffer_t::release(uint32_t* length) {
    unsigned char* p = m_storage;
    if (p == nullptr) {
        // A buffer that was never filled still gives a pointer that is not null, with length 0, so
        // callers can free it like any other.
        p = static_cast<unsigned char*>(std::malloc(1));
        if (p == nullptr) {
            throw ks_asn_memexception("Out of memory in buffer_t", __FILE__, __LINE__);
        }
    }
    *length = m_used;
    m_storage = nullptr;
    m_used = 0;
    m_capacity = 0;
    sync();
    return p;
}

// ---- the base object ----

ks_asn_object::ks_asn_object(security_t security) : m_security(security) {}

void ks_asn_object::set_type_name(const char* name) {
    std::strncpy(m_type_name, name, 16);
    // strncpy writes no terminator when the name has 16 characters or more; longer names are cut
    // to 16.
    m_type_name[16] = '\0';
}

// The defaults here are for types without contents handling of their own: a type with a value
// overrides decode_value, encode_value and value_length together.
uint32_t ks_asn_object::decode_value(ks_r_buffer_t&, uint32_t) { return KS_ASN_UNSUPPORTED; }

uint32_t ks_asn_object::encode_value(ks_buffer_t&) const { return KS_ASN_UNSUPPORTED; }

uint32_t ks_asn_object::value_length() const { return 0; }

void ks_asn_object::check_valid(int) {}

void ks_asn_object::invalidate_value(invalidate_t) { m_value_valid = 0; }

// Number and class must both agree: context tag 1 is not the universal BOOLEAN. CHOICE uses this
// to find the alternative for an element.
int ks_asn_object::check_type(uint32_t tag, int tagClass) const {
    return tag == m_tag_number && tagClass == m_tag_class;
}

int ks_asn_object::get_child_count() const {
    throw ks_asn_unsupportederror("get_child_count() invoked on non-composite object", __FILE__,
                                  __LINE__);
}

uint32_t ks_asn_object::empty() {
    m_value_valid = 0;
    return emptyi();
}

int ks_asn_object::is_valid(int) const { return m_value_valid; }

// Only looks at the end-of-contents marker; whoever handles the indefinite element has to step
// over the two bytes.
int ks_asn_object::check_EOC(const ks_r_buffer_t& in) const {
    return in.remaining() >= 2 && in[0] == 0 && in[1] == 0;
}

// Must match what asnwrite appends, because a parent builds its own length from it. INTEGER 300
// counts 1 + 1 + 2 = 4 bytes.
uint32_t ks_asn_object::encoded_length() const {
    uint32_t v = value_length();
    return identifier_length(m_tag_number) + length_of_length(v) + v;
}

void ks_asn_object::write_header(ks_buffer_t& out, uint32_t length) const {
    // Big enough for the worst case: 6 identifier bytes for a 32-bit tag and 5 length bytes.
    unsigned char head[16];
    uint32_t n = 0;
    // A type that may not be primitive gets the constructed bit in any case; for the others
    // m_generate_constructed decides.
    int cons = m_constructed_permitted && !m_primitive_permitted ? 1 : m_generate_constructed;
    unsigned char id = static_cast<unsigned char>((m_tag_class << 6) | (cons ? 0x20 : 0));
    if (m_tag_number < 31) {
        head[n++] = static_cast<unsigned char>(id | m_tag_number);
    } else {
        head[n++] = static_cast<unsigned char>(id | 0x1F);
        uint32_t digits = identifier_length(m_tag_number) - 1;
        // Seven bits per byte, highest group first, with the top bit set on all but the last. Tag
        // 200 is 1 * 128 + 72 and gives 0x81 0x48 after the lead byte.
        for (uint32_t i = digits; i-- > 0;) {
            head[n++] = static_cast<unsigned char>(((m_tag_number >> (7 * i)) & 0x7F) |
                                                   (i > 0 ? 0x80 : 0));
        }
    }
    if (length < 0x80) {
        head[n++] = static_cast<unsigned char>(length);
    } else {
        // Length 300 is written as 0x82 0x01 0x2C: the count of length bytes, then the bytes from
        // the highest down.
        uint32_t bytes = length_of_length(length) - 1;
        head[n++] = static_cast<unsigned char>(0x80 | bytes);
        for (uint32_t i = bytes; i-- > 0;) {
            head[n++] = static_cast<unsigned char>(length >> (8 * i));
        }
    }
    out.append(head, n);
}

uint32_t ks_asn_object::asnread(ks_r_buffer_t& in) {
    DepthGuard depth;
    if (depth.too_deep()) {
        return KS_ASN_TOO_DEEP;
    }
    // Everything is read through this copy and the caller's cursor is set at the very end. The
    // object itself has no such protection: children read before an error keep their new values.
    ks_r_buffer_t at = in;
    uint32_t tag;
    int constructed;
    int cls;
    int definite;
    uint32_t length;
    uint32_t rc = read_header(at, &tag, &constructed, &cls, &definite, &length);
    if (rc != 0) {
        return rc;
    }
    if (!check_type(tag, cls)) {
        return KS_ASN_BAD_TAG;
    }
    // The tag may be right and the form still wrong, such as a SEQUENCE with primitive contents.
    if (constructed ? !encoding_constructed_permitted() : !encoding_primitive_permitted()) {
        return KS_ASN_BAD_TAG;
    }
    if (!definite && (!constructed || !encoding_indefinite_permitted())) {
        return KS_ASN_BAD_LENGTH;
    }
    // Has to come before decode_value, which asks for both to choose between plain contents and
    // segments and to know how the contents end.
    m_constructed = constructed;
    m_indefinite = !definite;
    if (definite) {
        // The value sees a window of exactly its own length, so a child cannot read into the
        // element after it, and bytes left in the window are reported.
        ks_r_buffer_t content(at.current(), length);
        rc = decode_value(content, length);
        if (rc != 0) {
            return rc;
        }
        if (content.remaining() != 0) {
            return KS_ASN_TRAILING_DATA;
        }
        at.advance(length);
    } else {
        // With no length known, the value reads from the shared copy and must stop in front of the
        // end marker, which is checked and skipped here.
        rc = decode_value(at, at.remaining());
        if (rc != 0) {
            return rc;
        }
        if (!check_EOC(at)) {
            return KS_ASN_TRUNCATED;
        }
        at.advance(2);
    }
    set_value_valid();
    in = at;
    return 0;
}

uint32_t ks_asn_object::asnwrite(ks_buffer_t& out) const {
    // The header goes out before the contents are known to encode, so after an error out holds a
    // partial element that the caller must drop.
    write_header(out, value_length());
    return encode_value(out);
}

// ---- integers, booleans, null, nothing ----

ks_asn_integer::ks_asn_integer(security_t security) : ks_asn_primitive(security) {
    set_type_name("INTEGER");
    m_tag_number = 2;
}

uint32_t ks_asn_integer::set_value(int value) {
    m_value = value;
    set_value_valid();
    invalidate_encoding();
    return 0;
}

// A value that was set or read comes before the default. With neither, the argument is left
// unchanged.
uint32_t ks_asn_integer::get_value(int& value) const {
    if (!m_value_valid && !m_has_default) {
        return KS_ASN_VALUE_MISSING;
    }
    value = m_value_valid ? m_value : m_default;
    return 0;
}

void ks_asn_integer::set_default_value(int value) {
    m_default = value;
    m_has_default = 1;
}

uint32_t ks_asn_integer::value_length() const {
    int32_t v = m_value_valid ? m_value : m_default;
    uint32_t n = 4;
    // Drop leading bytes that only repeat the sign.
    while (n > 1) {
        // A byte may go when it is all sign and the next bit repeats that sign. 127 needs 1 byte,
        // 128 needs 2 (00 80) because its top bit would read as minus, and -128 needs 1 (80).
        int32_t top = v >> (8 * (n - 1));
        int next_sign = (v >> (8 * (n - 1) - 1)) & 1;
        if ((top == 0 && next_sign == 0) || (top == -1 && next_sign == 1)) {
            --n;
        } else {
            break;
        }
    }
    return n;
}

uint32_t ks_asn_integer::encode_value(ks_buffer_t& out) const {
    if (!m_value_valid && !m_has_default) {
        return KS_ASN_VALUE_MISSING;
    }
    // Unsigned, so that the shifts just pick bytes, highest first: 300 becomes 01 2C.
    uint32_t v = static_cast<uint32_t>(m_value_valid ? m_value : m_default);
    uint32_t n = value_length();
    unsigned char b[4];
    for (uint32_t i = 0; i < n; ++i) {
        b[i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
    }
    out.append(b, n);
    return 0;
}

uint32_t ks_asn_integer::decode_value(ks_r_buffer_t& in, uint32_t length) {
    // 32-bit values; a fifth leading zero byte keeps an unsigned value positive.
    if (length == 0 || length > 5 || (length == 5 && in[0] != 0)) {
        return KS_ASN_BAD_VALUE;
    }
    // Starts with all ones for a negative number, so short forms extend their sign: the single
    // byte FF becomes -1, while 00 80 becomes 128.
    uint32_t v = (in[0] & 0x80) != 0 ? 0xFFFFFFFFu : 0;
    for (uint32_t i = 0; i < length; ++i) {
        v = (v << 8) | in[i];
    }
    in.advance(length);
    m_value = static_cast<int32_t>(v);
    return 0;
}

// Shares everything with INTEGER except the tag, including the rules for size and default.
ks_asn_enumerated::ks_asn_enumerated(security_t security) : ks_asn_integer(security) {
    set_type_name("ENUM");
    m_tag_number = 10;
}

ks_asn_boolean::ks_asn_boolean(security_t security) : ks_asn_primitive(security) {
    set_type_name("BOOLEAN");
    m_tag_number = 1;
}

uint32_t ks_asn_boolean::set_value(bool value) {
    m_value = value;
    set_value_valid();
    return 0;
}

uint32_t ks_asn_boolean::get_value(bool& value) const {
    if (!m_value_valid) {
        return KS_ASN_VALUE_MISSING;
    }
    value = m_value;
    return 0;
}

uint32_t ks_asn_boolean::decode_value(ks_r_buffer_t& in, uint32_t length) {
    if (length != 1) {
        return KS_ASN_BAD_VALUE;
    }
    // Any byte other than zero counts as true, but encode_value writes 0xFF; a value read as 01 is
    // not written back with the same byte.
    m_value = in[0] != 0;
    in.advance(1);
    return 0;
}

uint32_t ks_asn_boolean::encode_value(ks_buffer_t& out) const {
    if (!m_value_valid) {
        return KS_ASN_VALUE_MISSING;
    }
    out.append_byte(m_value ? 0xFF : 0x00);
    return 0;
}

ks_asn_null::ks_asn_null(security_t security) : ks_asn_primitive(security) {
    set_type_name("NULL");
    m_tag_number = 5;
    // There is no value to set, so the object is valid from the start and does not make its parent
    // invalid.
    set_value_valid();
}

uint32_t ks_asn_null::decode_value(ks_r_buffer_t&, uint32_t length) {
    return length == 0 ? 0 : KS_ASN_BAD_VALUE;
}

ks_asn_nothing::ks_asn_nothing(security_t security) : ks_asn_primitive(security) {
    set_type_name("NOTHING");
    set_value_valid();
}

// ---- octet and bit strings ----

ks_asn_octetstring::ks_asn_octetstring(security_t security) : ks_asn_primitive(security) {
    set_type_name("OCTETSTRING");
    m_tag_number = 4;
    // Lets asnread accept a string split into segments; decode_value joins them.
    m_constructed_permitted = 1;
    m_indefinite_permitted = 1;
}

uint32_t ks_asn_octetstring::set_value(const unsigned char* bytes, uint32_t length) {
    // A null pointer is allowed for an empty string only.
    if (bytes == nullptr && length != 0) {
        return KS_ASN_BAD_VALUE;
    }
    m_value.assign(bytes, bytes + length);
    set_value_valid();
    invalidate_encoding();
    return 0;
}

// When neither value nor default exists this gives the plain m_value, so callers that must tell a
// missing value from an empty one check the flags first.
const std::vector<unsigned char>& ks_asn_octetstring::current() const {
    return m_value_valid || !m_has_default ? m_value : m_default;
}

// The pointer refers to the object's own storage and is good only until the value changes or the
// object goes away.
uint32_t ks_asn_octetstring::get_value(const unsigned char*& bytes, uint32_t& length) const {
    if (!m_value_valid && !m_has_default) {
        return KS_ASN_VALUE_MISSING;
    }
    const auto& v = current();
    bytes = v.data();
    length = static_cast<uint32_t>(v.size());
    return 0;
}

void ks_asn_octetstring::set_default_value(const unsigned char* bytes, uint32_t length) {
    m_default.assign(bytes, bytes + length);
    m_has_default = 1;
}

uint32_t ks_asn_octetstring::value_length() const {
    return static_cast<uint32_t>(current().size());
}

uint32_t ks_asn_octetstring::encode_value(ks_buffer_t& out) const {
    if (!m_value_valid && !m_has_default) {
        return KS_ASN_VALUE_MISSING;
    }
    const auto& v = current();
    out.append(v.data(), static_cast<uint32_t>(v.size()));
    return 0;
}

uint32_t ks_asn_octetstring::decode_value(ks_r_buffer_t& in, uint32_t length) {
    if (!is_constructed()) {
        m_value.assign(in.current(), in.current() + length);
        in.advance(length);
        return 0;
    }
    // Constructed form: the value is the concatenation of the segments, each an OCTET
    // STRING itself, up to the end of the contents or the end-of-contents marker.
    std::vector<unsigned char> value;
    bool indefinite = is_indefinite_length() != 0;
    uint32_t start = in.remaining();
    // With a known length the loop ends when the bytes used since start reach it, otherwise at the
    // end marker. The contents 04 01 41 04 01 42 give the value 41 42.
    while (indefinite ? !check_EOC(in) : start - in.remaining() < length) {
        if (in.remaining() == 0) {
            return KS_ASN_TRUNCATED;
        }
        // The segment carries the ordinary OCTET STRING tag even if this object was given another
        // one. It may be split itself; the depth guard in asnread bounds that.
        ks_asn_octetstring segment(m_security);
        uint32_t rc = segment.asnread(in);
        if (rc != 0) {
            return rc;
        }
        value.insert(value.end(), segment.m_value.begin(), segment.m_value.end());
    }
    // Replaced only after the last segment was read, so an error halfway keeps the old bytes.
    m_value.swap(value);
    return 0;
}

// The default stays, so get_value may still succeed afterwards.
uint32_t ks_asn_octetstring::empty() {
    m_value.clear();
    m_value_valid = 0;
    return 0;
}

ks_asn_bitstring::ks_asn_bitstring(security_t security) : ks_asn_primitive(security) {
    set_type_name("BITSTRING");
    m_tag_number = 3;
    // Lets a segmented string past the form check in asnread, so that decode_value can answer
    // KS_ASN_UNSUPPORTED rather than KS_ASN_BAD_TAG.
    m_constructed_permitted = 1;
}

uint32_t ks_asn_bitstring::set_value(const unsigned char* bytes, uint32_t bitCount) {
    uint32_t n = (bitCount + 7) / 8;
    if (bytes == nullptr && n != 0) {
        return KS_ASN_BAD_VALUE;
    }
    m_bytes.assign(bytes, bytes + n);
    if (bitCount % 8 != 0) {
        // Clears the bits behind the last used one, so equal bit strings encode alike. 10 bits
        // take 2 bytes, and the second keeps its top 2 bits (mask 0xC0).
        m_bytes.back() &= static_cast<unsigned char>(0xFF << (8 - bitCount % 8));
    }
    m_bits = bitCount;
    set_value_valid();
    return 0;
}

uint32_t ks_asn_bitstring::get_value(const unsigned char*& bytes, uint32_t& bitCount) const {
    if (!m_value_valid) {
        return KS_ASN_VALUE_MISSING;
    }
    bytes = m_bytes.data();
    bitCount = m_bits;
    return 0;
}

// Bit 0 is the top bit of the first byte; bit 9 is 0x40 in the second. Setting a bit past the end
// lengthens the string, even with value 0, and the bits in between become 0.
uint32_t ks_asn_bitstring::set_bit(uint32_t n, int value) {
    if (n >= m_bits) {
        m_bits = n + 1;
        m_bytes.resize((m_bits + 7) / 8, 0);
    }
    unsigned char mask = static_cast<unsigned char>(0x80 >> (n % 8));
    if (value) {
        m_bytes[n / 8] |= mask;
    } else {
        m_bytes[n / 8] &= static_cast<unsigned char>(~mask);
    }
    set_value_valid();
    return 0;
}

// Bits past the end read as 0, and the size test keeps the index inside m_bytes.
int ks_asn_bitstring::get_bit(uint32_t n) const {
    return n < m_bits && (m_bytes[n / 8] & (0x80 >> (n % 8))) != 0;
}

uint32_t ks_asn_bitstring::value_length() const { return 1 + static_cast<uint32_t>(m_bytes.size()); }

uint32_t ks_asn_bitstring::encode_value(ks_buffer_t& out) const {
    if (!m_value_valid) {
        return KS_ASN_VALUE_MISSING;
    }
    // The first content byte tells how many bits of the last byte are unused: 10 bits give 6. The
    // outer % 8 turns the 8 of a full last byte into 0.
    out.append_byte(static_cast<unsigned char>((8 - m_bits % 8) % 8));
    out.append(m_bytes.data(), static_cast<uint32_t>(m_bytes.size()));
    return 0;
}

uint32_t ks_asn_bitstring::decode_value(ks_r_buffer_t& in, uint32_t length) {
    if (is_constructed()) {
        return KS_ASN_UNSUPPORTED;  // segmented bit strings do not occur in our encodings
    }
    // The helper advances these copies; in itself is moved once, at the end, by the full length.
    const unsigned char* p = in.current();
    uint32_t left = in.remaining();
    unsigned char* data = nullptr;
    uint32_t n = 0;
    uint32_t rc = ksAsnGetBitstringValue(&p, &left, length, &data, &n);
    if (rc != 0) {
        return rc;
    }
    unsigned char unused = in[0];
    m_bytes.assign(data, data + n);
    // The helper returns an allocated block that belongs to this function and is released once its
    // bytes are copied.
    std::free(data);
    // Two bytes with 6 unused bits make 10 bits. Without data the count is left out, since 0 minus
    // it would wrap around.
    m_bits = n * 8 - (n > 0 ? unused : 0);
    in.advance(length);
    return 0;
}

// ---- composites ----

ks_asn_composite::ks_asn_composite(security_t security) : ks_asn_object(security) {
    // Contents made of elements can only be in constructed form, which also makes write_header set
    // the constructed bit.
    m_primitive_permitted = 0;
    m_constructed_permitted = 1;
    m_indefinite_permitted = 1;
}

// Registration order is the order in the encoding, for reading and writing alike. The pointer is
// stored as it is, so the child has to live as long as this object uses it.
uint32_t ks_asn_composite::register_child(ks_asn_object* child) {
    if (child == nullptr) {
        return KS_ASN_NO_MEMORY;
    }
    m_children.push_back(child);
    child->set_parent(this);
    invalidate_encoding();
    return 0;
}

uint32_t ks_asn_composite::register_child_before(ks_asn_object* child) {
    if (child == nullptr) {
        return KS_ASN_NO_MEMORY;
    }
    // Moves the existing children up by one, so indexes taken earlier for get_child or select now
    // mean the child before.
    m_children.insert(m_children.begin(), child);
    child->set_parent(this);
    invalidate_encoding();
    return 0;
}

ks_asn_object* ks_asn_composite::get_child(int index) const {
    if (index < 0 || index >= static_cast<int>(m_children.size())) {
        return nullptr;
    }
    return m_children[static_cast<size_t>(index)];
}

uint32_t ks_asn_composite::value_length() const {
    // Summed in 64 bits, because a 32-bit total could wrap and yield a short length that looks
    // valid.
    uint64_t n = 0;
    for (const ks_asn_object* c : m_children) {
        n += c->encoded_length();
    }
    if (n > 0xFFFFFFFFu) {
        throw ks_asn_memexception("Encoding too large", __FILE__, __LINE__);
    }
    return static_cast<uint32_t>(n);
}

uint32_t ks_asn_composite::encode_value(ks_buffer_t& out) const {
    for (const ks_asn_object* c : m_children) {
        uint32_t rc = c->asnwrite(out);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

uint32_t ks_asn_composite::decode_value(ks_r_buffer_t& in, uint32_t) {
    bool indefinite = is_indefinite_length() != 0;
    for (ks_asn_object* c : m_children) {
        // Children left over when the contents end must be optional. Elements left over when the
        // children end are not seen here; asnread reports them.
        bool at_end = indefinite ? check_EOC(in) != 0 : in.remaining() == 0;
        if (at_end) {
            if (!c->is_optional()) {
                return KS_ASN_VALUE_MISSING;
            }
            continue;
        }
        uint32_t rc = c->asnread(in);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

// Depends on the children alone and not on m_value_valid: an optional child does not count, and a
// composite without children is valid.
int ks_asn_composite::is_valid(int flag) const {
    for (const ks_asn_object* c : m_children) {
        if (!c->is_optional() && !c->is_valid(flag)) {
            return 0;
        }
    }
    return 1;
}

ks_asn_sequence::ks_asn_sequence(security_t security) : ks_asn_composite(security) {
    set_type_name("SEQUENCE");
    m_tag_number = 16;
}

ks_asn_choice::ks_asn_choice(security_t security) : ks_asn_composite(security) {
    set_type_name("CHOICE");
}

void ks_asn_choice::set_tag(uint32_t) {
    // A CHOICE is encoded as its selected alternative and has no tag of its own that could be
    // changed.
    throw ks_asn_unsupportederror("Attempt to change tag of ASN.1 CHOICE object", __FILE__,
                                  __LINE__);
}

// Has to be called before asnwrite unless a read has already picked the alternative.
uint32_t ks_asn_choice::select(int index) {
    if (get_child(index) == nullptr) {
        return KS_ASN_NO_CHILD;
    }
    m_selected = index;
    return 0;
}

uint32_t ks_asn_choice::asnread(ks_r_buffer_t& in) {
    // Only peeks at the identifier through copies, because the chosen child reads the same header
    // again from in.
    const unsigned char* p = in.current();
    uint32_t left = in.remaining();
    uint32_t tag;
    int constructed;
    int cls;
    uint32_t rc = ksAsnGetType(&p, &left, &tag, &constructed, &cls);
    if (rc != 0) {
        return rc;
    }
    for (size_t i = 0; i < m_children.size(); ++i) {
        // The first child with the right tag is taken for good: if its contents are bad the error
        // is returned, and no other alternative is tried.
        if (m_children[i]->check_type(tag, cls)) {
            rc = m_children[i]->asnread(in);
            if (rc == 0) {
                m_selected = static_cast<int>(i);
                set_value_valid();
            }
            return rc;
        }
    }
    return KS_ASN_BAD_TAG;
}

uint32_t ks_asn_choice::asnwrite(ks_buffer_t& out) const {
    ks_asn_object* c = get_child(m_selected);
    return c != nullptr ? c->asnwrite(out) : static_cast<uint32_t>(KS_ASN_VALUE_MISSING);
}

ks_asn_any::ks_asn_any(security_t security) : ks_asn_object(security) {
    m_constructed_permitted = 1;
    m_indefinite_permitted = 1;
}

uint32_t ks_asn_any::asnread(ks_r_buffer_t& in) {
    ks_r_buffer_t at = in;
    uint32_t rc = skip_element(at);
    if (rc != 0) {
        return rc;
    }
    // The distance covered by the copy is the size of the element. Header and end marker are kept
    // with it, so asnwrite can put out the same bytes again.
    uint32_t n = in.remaining() - at.remaining();
    m_encoding.assign(in.current(), in.current() + n);
    in = at;
    set_value_valid();
    return 0;
}

uint32_t ks_asn_any::asnwrite(ks_buffer_t& out) const {
    if (!m_value_valid) {
        return KS_ASN_VALUE_MISSING;
    }
    out.append(m_encoding.data(), static_cast<uint32_t>(m_encoding.size()));
    return 0;
}

uint32_t ks_asn_any::set_encoding(const unsigned char* bytes, uint32_t length) {
    // Walks over the bytes before storing them: they must be exactly one element, or the old
    // encoding stays.
    ks_r_buffer_t at(bytes, length);
    uint32_t rc = skip_element(at);
    if (rc != 0) {
        return rc;
    }
    if (at.remaining() != 0) {
        return KS_ASN_TRAILING_DATA;
    }
    m_encoding.assign(bytes, bytes + length);
    set_value_valid();
    return 0;
}

// ---- whole trees ----

uint32_t ks_asnbase::loadObject(ks_asn_object* object, int, ks_asn_buffer_t* buffer) {
    if (object == nullptr || buffer == nullptr || buffer->data == nullptr) {
        return KS_ASN_VALUE_MISSING;
    }
    ks_r_buffer_t in(buffer->data, buffer->length);
    uint32_t rc = object->asnread(in);
    if (rc != 0) {
        return rc;
    }
    // Up to 7 zero bytes of cipher padding may follow the record.
    if (in.remaining() > 7) {
        return KS_ASN_TRAILING_DATA;
    }
    // An element of 10 bytes in a buffer of 16 leaves 6 bytes, which must all be zero. The object
    // already holds the decoded values when this check fails.
    for (uint32_t i = 0; i < in.remaining(); ++i) {
        if (in[i] != 0) {
            return KS_ASN_TRAILING_DATA;
        }
    }
    return 0;
}

uint32_t ks_asnbase::saveEncoding(ks_asn_object* object, int, ks_asn_buffer_t* buffer) {
    if (object == nullptr || buffer == nullptr) {
        return KS_ASN_VALUE_MISSING;
    }
    ks_buffer_t out;
    // Reserving the computed size up front spares the reallocations while the tree is written.
    out.reserve(object->encoded_length());
    uint32_t rc = object->asnwrite(out);
    if (rc != 0) {
        return rc;
    }
    // Reached only on success, so after an error code buffer is as it was. The caller then owns
    // data and releases it with free(). Exceptions for memory or size are not caught here.
    buffer->data = out.release(&buffer->length);
    return 0;
}
