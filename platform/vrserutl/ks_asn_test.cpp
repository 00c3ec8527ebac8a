#include "platform/vrserutl/ks_asn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes save(ks_asn_object& o) {
    ks_asn_buffer_t b;
    EXPECT_EQ(0u, ks_asnbase::saveEncoding(&o, 1, &b));
    Bytes out(b.data, b.data + b.length);
    std::free(b.data);
    return out;
}

uint32_t load(ks_asn_object& o, const Bytes& in) {
    ks_asn_buffer_t b;
    b.length = static_cast<uint32_t>(in.size());
    b.data = const_cast<unsigned char*>(in.data());
    return ks_asnbase::loadObject(&o, 1, &b);
}

// A record of the tokens' shape: version, a number, a text and a list of texts.
class Rec : public ksweb_v37_asnbase {
  public:
    Rec() {
        register_child(&number);
        register_child(&text);
        register_child(&list);
    }
    ksasn_integer number;
    ksasn_octetstring text;
    ks_asn_sequenceof<ks_asn_octetstring> list;
};

TEST(KsAsnTest, IntegersUseTheShortestTwosComplement) {
    struct Case {
        int value;
        Bytes encoding;
    } cases[] = {
        {0, {2, 1, 0}},
        {127, {2, 1, 0x7F}},
        {128, {2, 2, 0, 0x80}},
        {-1, {2, 1, 0xFF}},
        {-129, {2, 2, 0xFF, 0x7F}},
        {410, {2, 2, 0x01, 0x9A}},
        {INT32_MIN, {2, 4, 0x80, 0, 0, 0}},
        {INT32_MAX, {2, 4, 0x7F, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        ks_asn_integer i;
        i.set_value(c.value);
        EXPECT_EQ(c.encoding, save(i)) << c.value;
        ks_asn_integer back;
        ASSERT_EQ(0u, load(back, c.encoding)) << c.value;
        int v = 0;
        back.get_value(v);
        EXPECT_EQ(c.value, v);
    }
    ks_asn_integer i;
    EXPECT_NE(0u, load(i, {2, 0}));                    // empty
    EXPECT_NE(0u, load(i, {2, 5, 1, 0, 0, 0, 0}));     // more than 32 bits
    EXPECT_EQ(0u, load(i, {2, 5, 0, 0xFF, 0xFF, 0xFF, 0xFF}));  // unsigned 32-bit form
    int v = 0;
    i.get_value(v);
    EXPECT_EQ(-1, v);
}

TEST(KsAsnTest, RecordRoundTripsWithLongDefiniteLengths) {
    Rec r;
    r.number.set_value(7);
    std::string big(300, 'x');
    r.text.set_value(reinterpret_cast<const unsigned char*>(big.data()), 300);
    for (const char* s : {"a", ""}) {
        r.list.add_child()->set_value(reinterpret_cast<const unsigned char*>(s),
                                      static_cast<uint32_t>(std::strlen(s)));
    }
    Bytes enc = save(r);
    // SEQUENCE, length 0x82 0x01 0x3d: version, number, the 300-byte text, the list.
    ASSERT_GE(enc.size(), 12u);
    EXPECT_EQ((Bytes{0x30, 0x82, 0x01, 0x3D, 2, 1, 1, 2, 1, 7, 4, 0x82, 0x01, 0x2C}),
              Bytes(enc.begin(), enc.begin() + 14));
    EXPECT_EQ(enc.size(), 4u + 0x13D);
    EXPECT_EQ((Bytes{0x30, 5, 4, 1, 'a', 4, 0}), Bytes(enc.end() - 7, enc.end()));

    Rec back;
    ASSERT_EQ(0u, load(back, enc));
    int v = 0;
    back.number.get_value(v);
    EXPECT_EQ(7, v);
    ASSERT_EQ(2, back.list.get_child_count());
    const unsigned char* p;
    uint32_t n;
    back.list[1]->get_value(p, n);
    EXPECT_EQ(0u, n);
    EXPECT_EQ(enc, save(back));
}

TEST(KsAsnTest, UnsetFieldsWriteTheirDefaults) {
    Rec r;
    EXPECT_EQ((Bytes{0x30, 11, 2, 1, 1, 2, 1, 0, 4, 1, 0, 0x30, 0}), save(r));
}

TEST(KsAsnTest, TrailingBytesAfterARecord) {
    Rec r;
    Bytes enc = save(r);
    struct Case {
        Bytes tail;
        bool ok;
    } cases[] = {{{}, true}, {Bytes(7, 0), true}, {Bytes(8, 0), false}, {{0, 1}, false}};
    for (const Case& c : cases) {
        Bytes in = enc;
        in.insert(in.end(), c.tail.begin(), c.tail.end());
        Rec back;
        EXPECT_EQ(c.ok, load(back, in) == 0) << c.tail.size();
    }
}

TEST(KsAsnTest, SequenceOfForms) {
    // Definite, empty: no children, and the reader stands just past it.
    ks_asn_sequenceof<ks_asn_octetstring> s;
    Bytes empty = {0x30, 0, 0xAA};
    ks_r_buffer_t in(empty.data(), 3);
    ASSERT_EQ(0u, s.asnread(in));
    EXPECT_EQ(0, s.get_child_count());
    EXPECT_EQ(1u, in.remaining());

    // Indefinite: ends at the end-of-contents marker; what follows is not read.
    Bytes indef = {0x30, 0x80, 4, 1, 'a', 4, 1, 'b', 0, 0, 4, 1, 'c'};
    ks_r_buffer_t in2(indef.data(), static_cast<uint32_t>(indef.size()));
    ASSERT_EQ(0u, s.asnread(in2));
    EXPECT_EQ(2, s.get_child_count());
    EXPECT_EQ(3u, in2.remaining());

    // delete_child: past the end changes nothing; the last leaves no stale slot.
    EXPECT_EQ(static_cast<uint32_t>(KS_ASN_NO_CHILD), s.delete_child(2));
    EXPECT_EQ(2, s.get_child_count());
    EXPECT_EQ(0u, s.delete_child(1));
    EXPECT_EQ(1, s.get_child_count());
    EXPECT_EQ(nullptr, s.get_child(1));
    const unsigned char* p;
    uint32_t n;
    s[0]->get_value(p, n);
    EXPECT_EQ('a', p[0]);
}

TEST(KsAsnTest, ConstructedOctetStringsJoinTheirSegments) {
    ks_asn_octetstring o;
    ASSERT_EQ(0u, load(o, {0x24, 0x80, 4, 2, 'a', 'b', 0x24, 3, 4, 1, 'c', 0, 0}));
    const unsigned char* p;
    uint32_t n;
    o.get_value(p, n);
    EXPECT_EQ("abc", std::string(reinterpret_cast<const char*>(p), n));
}

TEST(KsAsnTest, MalformedInputIsRefused) {
    Bytes deep;
    for (int i = 0; i < KS_ASN_MAX_DEPTH + 2; ++i) {
        deep.insert(deep.end(), {0x24, 0x80});
    }
    struct Case {
        const char* what;
        Bytes in;
    } cases[] = {
        {"length past the end", {4, 5, 'a'}},
        {"long length past the end", {4, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 'a'}},
        {"five length bytes", {4, 0x85, 0, 0, 0, 0, 1, 'a'}},
        {"length bytes missing", {4, 0x82, 1}},
        {"indefinite primitive", {4, 0x80, 'a', 0, 0}},
        {"indefinite without end", {0x24, 0x80, 4, 1, 'a'}},
        {"wrong tag", {2, 1, 0}},
        {"segment of another type", {0x24, 3, 2, 1, 0}},
        {"nested too deep", deep},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        ks_asn_octetstring o;
        EXPECT_NE(0u, load(o, c.in)) << c.what;
    }
    Rec r;
    EXPECT_NE(0u, load(r, {0x30, 3, 2, 1, 1})) << "missing fields";
    EXPECT_NE(0u, load(r, {0x30, 6, 2, 1, 1, 2, 1, 1})) << "inner length past the outer";
}

TEST(KsAsnTest, ObjectStateBuffersAndExceptions) {
    class Attr : public ks_asn_sequence {
      public:
        Attr() { set_type_name("cdsso_usr_attr_t"); }
    } a;
    EXPECT_STREQ("cdsso_usr_attr_t", a.type_name());

    Bytes data = {1, 2};
    ks_r_buffer_t cursor(data.data(), 2);
    EXPECT_EQ(2, cursor[1]);
    EXPECT_EQ(&cursor[2], &cursor[5]);  // the spare byte, not data beyond the encoding
    EXPECT_EQ(0, cursor[2]);

    ks_buffer_t out;
    EXPECT_THROW({ ks_buffer_t copy(out); }, ks_asn_exception);
    ks_asn_integer i;
    try {
        i.get_child_count();
        FAIL();
    } catch (const ks_asn_exception& e) {
        EXPECT_STREQ("get_child_count() invoked on non-composite object", e.text());
    }
    ks_asn_choice c;
    EXPECT_THROW(c.set_tag(3), ks_asn_unsupportederror);
    EXPECT_EQ(1, c.is_polymorphic());
    ks_asn_memexception m("text", "file", 1);
    EXPECT_EQ(0x10652065u, m.code());
}

TEST(KsAsnTest, ChoiceAnyBitsBooleanNull) {
    ks_asn_choice c;
    ks_asn_integer i;
    ks_asn_octetstring o;
    c.register_child(&i);
    c.register_child(&o);
    ASSERT_EQ(0u, load(c, {4, 1, 'z'}));
    EXPECT_EQ(1, c.selected());
    EXPECT_EQ((Bytes{4, 1, 'z'}), save(c));

    ks_asn_any any;
    Bytes elem = {0x30, 0x80, 2, 1, 5, 0, 0};
    ASSERT_EQ(0u, load(any, elem));
    EXPECT_EQ(elem, any.encoding());

    ks_asn_namedbits bits;
    bits.set_bit(0, 1);
    bits.set_bit(9, 1);
    bits.clear_bit(0);
    Bytes enc = save(bits);
    EXPECT_EQ((Bytes{3, 3, 6, 0x00, 0x40}), enc);
    ks_asn_bitstring back;
    ASSERT_EQ(0u, load(back, enc));
    EXPECT_TRUE(back.get_bit(9));
    EXPECT_FALSE(back.get_bit(0));

    ks_asn_boolean b;
    b.set_value(true);
    EXPECT_EQ((Bytes{1, 1, 0xFF}), save(b));
    ks_asn_null null;
    EXPECT_EQ((Bytes{5, 0}), save(null));
}

TEST(KsAsnReaderTest, PrimitivesCheckLengthsAgainstWhatRemains) {
    Bytes oid = {6, 6, 0x2B, 6, 1, 5, 5, 2, 0xEE};
    const unsigned char* p = oid.data();
    uint32_t left = static_cast<uint32_t>(oid.size());
    uint32_t tag;
    int cons;
    int cls;
    ASSERT_EQ(0u, ksAsnGetType(&p, &left, &tag, &cons, &cls));
    EXPECT_EQ(6u, tag);
    EXPECT_EQ(0, cons);
    int definite;
    uint32_t len;
    ASSERT_EQ(0u, ksAsnGetLength(&p, &left, &definite, &len));
    EXPECT_EQ(1, definite);
    unsigned char* data = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(0u, ksAsnGetOIDValue(&p, &left, len, &data, &n));
    EXPECT_EQ(6u, n);
    EXPECT_EQ(1u, left);
    std::free(data);

    Bytes high = {0xBF, 0x87, 0x68, 0x80};  // context, constructed, tag 1000, indefinite
    p = high.data();
    left = 4;
    ASSERT_EQ(0u, ksAsnGetType(&p, &left, &tag, &cons, &cls));
    EXPECT_EQ(1000u, tag);
    EXPECT_EQ(1, cons);
    EXPECT_EQ(KS_ASN_CONTEXT, cls);
    ASSERT_EQ(0u, ksAsnGetLength(&p, &left, &definite, &len));
    EXPECT_EQ(0, definite);

    struct Case {
        Bytes in;
        int which;  // 0 length, 1 octets (length 3), 2 bits (length 2), 3 OID (length 2)
        uint32_t rc;
    } cases[] = {
        {{0x83, 0, 0}, 0, KS_ASN_TRUNCATED},
        {{0x05, 1, 2}, 0, KS_ASN_TRUNCATED},
        {{0x85, 0, 0, 0, 0, 0}, 0, KS_ASN_BAD_LENGTH},
        {{'a', 'b'}, 1, KS_ASN_TRUNCATED},
        {{8, 0xFF}, 2, KS_ASN_BAD_VALUE},
        {{0, 0xFF}, 2, KS_ASN_OK},
        {{0x2B, 0x86}, 3, KS_ASN_BAD_VALUE},
        {{}, 0, KS_ASN_TRUNCATED},
    };
    for (const Case& c : cases) {
        p = c.in.data();
        left = static_cast<uint32_t>(c.in.size());
        data = nullptr;
        uint32_t rc = c.which == 0   ? ksAsnGetLength(&p, &left, &definite, &len)
                      : c.which == 1 ? ksAsnGetOctetstringValue(&p, &left, 3, &data, &n)
                      : c.which == 2 ? ksAsnGetBitstringValue(&p, &left, 2, &data, &n)
                                     : ksAsnGetOIDValue(&p, &left, 2, &data, &n);
        EXPECT_EQ(c.rc, rc) << c.which << " " << c.in.size();
        std::free(data);
    }
    Bytes tagOnly = {0x1F, 0x81};
    p = tagOnly.data();
    left = 2;
    EXPECT_EQ(static_cast<uint32_t>(KS_ASN_TRUNCATED), ksAsnGetType(&p, &left, &tag, &cons, &cls));
}

}  // namespace
