/*
 * Checks the ASN.1 form of the authtok, ecc, vft and token records, mostly by encoding a record,
 * decoding the bytes and comparing the fields. encoded() carries the bytes between the two steps:
 * it copies an encoder's malloc block into a string and frees the block, so a test that uses it
 * has only the records to release. Besides round trips, exact wire bytes are compared for two
 * records. One test fills the ASN.1 objects by hand to feed the decoder zero-length texts.
 */
#include "webruntime/cdsso/cdsso_asn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "webruntime/cdsso/cdsso_test_util.h"

namespace {

using cdssotest::make_attrs;
using cdssotest::text_of;

// The encoding made by an encoder call, as bytes.
template <typename F>
std::string encoded(F encode) {
    uint32_t len = 0;
    unsigned char* data = nullptr;
    // EXPECT and not ASSERT, because a fatal gtest assertion may only stand in a function that
    // returns void.
    EXPECT_EQ(1, encode(&len, &data));
    std::string out(reinterpret_cast<char*>(data), len);
    std::free(data);
    return out;
}

// The records run one after the other and share enc, which holds the latest encoding. The decodes
// use ASSERT, since the lines after them dereference the decoded record.
TEST(CdssoAsnTest, EveryRecordKindRoundTrips) {
    cdsso_authtok_t* a = nullptr;
    cdsso_authtok_create("alice", "example.com",
                         make_attrs({{"AUTHENTICATION_LEVEL", {"1"}}, {"groups", {"g1", "g2"}},
                                     {"none", {}}}),
                         &a);
    a->created = 0x123456789LL;  // beyond 32 bits: comes back modulo 2^32
    std::string enc = encoded([&](uint32_t* l, unsigned char** d) { return asnEncodeAuthTok(a, 0, l, d); });
    cdsso_authtok_t* a2 = nullptr;
    ASSERT_EQ(1, asnDecodeAuthTok(static_cast<uint32_t>(enc.size()),
                                  reinterpret_cast<const unsigned char*>(enc.data()), 0, &a2));
    EXPECT_EQ(1, a2->formatNumber);
    EXPECT_EQ(0, a2->reserved);
    EXPECT_STREQ("alice", a2->user);
    EXPECT_STREQ("example.com", a2->domain);
    // 0x123456789 less 2^32 leaves 0x23456789.
    EXPECT_EQ(0x23456789LL, a2->created);
    EXPECT_EQ("AUTHENTICATION_LEVEL=1;groups=g1,g2;none=;", text_of(a2->attributes));
    EXPECT_EQ(nullptr, a2->attributes->attrs[2]->values);  // no values, no value array
    cdsso_authtok_free(&a);
    cdsso_authtok_free(&a2);

    cdsso_ecc_t* e = nullptr;
    cdsso_ecc_create("host.a", "ecomm", "https://host.a/vf", nullptr, &e);
    // The largest value that fits in 32 bits: it must come back as 4294967295 and not as -1, which
    // a signed 32-bit reading would give.
    e->created = 0xFFFFFFFFLL;
    enc = encoded([&](uint32_t* l, unsigned char** d) { return asnEncodeECC(e, 0, l, d); });
    cdsso_ecc_t* e2 = nullptr;
    ASSERT_EQ(1, asnDecodeECC(static_cast<uint32_t>(enc.size()),
                              reinterpret_cast<const unsigned char*>(enc.data()), 0, &e2));
    EXPECT_STREQ("host.a", e2->issuer);
    EXPECT_STREQ("ecomm", e2->ecommunityName);
    EXPECT_STREQ("https://host.a/vf", e2->vouchForUrl);
    EXPECT_EQ(0xFFFFFFFFLL, e2->created);
    EXPECT_EQ(0u, e2->attributes->count);
    cdsso_ecc_free(&e);
    cdsso_ecc_free(&e2);

    // A status-only vouch-for token: empty user, the status as the SEQUENCE's last INTEGER.
    cdsso_vft_t* v = nullptr;
    cdsso_vft_create_with_status(0x1234, "example.com", "ecomm", &v);
    enc = encoded([&](uint32_t* l, unsigned char** d) { return asnEncodeVFT(v, 0, l, d); });
    // 0x1234 needs two content bytes, so the INTEGER is tag 02, length 02, then 12 34.
    EXPECT_EQ(std::string("\x02\x02\x12\x34", 4), enc.substr(enc.size() - 4));
    cdsso_vft_t* v2 = nullptr;
    ASSERT_EQ(1, asnDecodeVFT(static_cast<uint32_t>(enc.size()),
                              reinterpret_cast<const unsigned char*>(enc.data()), 0, &v2));
    EXPECT_STREQ("", v2->user);
    EXPECT_EQ(0x1234, v2->status);
    EXPECT_STREQ("example.com", v2->domain);
    cdsso_vft_free(&v);
    cdsso_vft_free(&v2);

    // Built on the stack around a literal, so it must not go to cdsso_token_record_free; only the
    // decoded t2 does.
    cdsso_token_t t{410, 1, 0, 0, nullptr, 3, reinterpret_cast<unsigned char*>(const_cast<char*>("abc"))};
    // The SEQUENCE length 0x14 is 20: 3 bytes for the version, 4 for 410 (0x019a), 3 and 3 for the
    // two flags, 2 for the empty signature and 5 for the body; with its own two-byte header that
    // makes 22. The record holds a single 1, the encrypted flag, so the version 1 comes from the
    // encoder.
    enc = encoded([&](uint32_t* l, unsigned char** d) { return asnEncodeToken(&t, 0, l, d); });
    // version, magic, encrypted, signed, empty signature, body.
    EXPECT_EQ(std::string("\x30\x14\x02\x01\x01\x02\x02\x01\x9a\x02\x01\x01\x02\x01\x00\x04\x00"
                          "\x04\x03" "abc", 22),
              enc);
    cdsso_token_t* t2 = nullptr;
    ASSERT_EQ(1, asnDecodeToken(static_cast<uint32_t>(enc.size()),
                                reinterpret_cast<const unsigned char*>(enc.data()), 0, &t2));
    // The zero-length OCTET STRING becomes a null pointer again, not an empty block.
    EXPECT_EQ(nullptr, t2->signature);
    EXPECT_EQ(0u, t2->signatureLength);
    EXPECT_EQ("abc", std::string(reinterpret_cast<char*>(t2->body), t2->bodyLength));
    cdsso_token_record_free(t2);
}

TEST(CdssoAsnTest, TextRulesOnTheWire) {
    // A null domain goes out as one zero byte and comes back as "".
    cdsso_authtok_t a{1, 0, const_cast<char*>("bob"), nullptr, 5, nullptr};
    // The attribute list is null too, and the encoder has to accept that. The texts are literals,
    // so this record is never passed to cdsso_authtok_free.
    std::string enc = encoded([&](uint32_t* l, unsigned char** d) { return asnEncodeAuthTok(&a, 0, l, d); });
    cdsso_authtok_t* back = nullptr;
    ASSERT_EQ(1, asnDecodeAuthTok(static_cast<uint32_t>(enc.size()), reinterpret_cast<const unsigned char*>(enc.data()), 0, &back));
    EXPECT_STREQ("", back->domain);
    cdsso_authtok_free(&back);

    // Up to 7 zero bytes of padding after the record are accepted, 8 are not.
    for (size_t pad : {1u, 7u, 8u}) {
        // Decryption leaves the cipher's zero padding on the plaintext, so the decoder meets up to
        // 7 extra bytes behind a record. Eight would be a whole block more than padding can add.
        std::string in = enc + std::string(pad, '\0');
        int ok = asnDecodeAuthTok(static_cast<uint32_t>(in.size()),
                                  reinterpret_cast<const unsigned char*>(in.data()), 0, &back);
        EXPECT_EQ(pad <= 7 ? 1 : 0, ok) << pad;
        if (ok) {
            cdsso_authtok_free(&back);
        }
    }
}

// Records built field by field, with zero-length OCTET STRINGs where texts belong.
TEST(CdssoAsnTest, EmptyTextsInReceivedRecords) {
    // Each case empties exactly one text, so a refusal can be traced to that field. Only the
    // domain may be empty.
    struct Case {
        const char* what;
        bool emptyDomain;
        bool emptyUser;
        bool emptyAttrName;
        bool emptyValue;
        int ok;
    } cases[] = {
        {"empty domain stays null", true, false, false, false, 1},
        {"empty user", false, true, false, false, 0},
        {"empty attribute name", false, false, true, false, 0},
        {"empty attribute value", false, false, false, true, 0},
    };
    for (const Case& c : cases) {
        asn_authtok_t t;
        t.formatNumber.set_value(1);
        t.reserved.set_value(0);
        t.created.set_value(9);
        // Length 2 takes the letter together with its terminating zero, the form in which texts
        // travel; length 0 makes the OCTET STRING empty.
        t.user.set_value(reinterpret_cast<const unsigned char*>("u"), c.emptyUser ? 0 : 2);
        t.domain.set_value(reinterpret_cast<const unsigned char*>("d"), c.emptyDomain ? 0 : 2);
        asn_cdssoattr_t* attr = t.attributes.attributes.add_child();
        attr->name.set_value(reinterpret_cast<const unsigned char*>("n"), c.emptyAttrName ? 0 : 2);
        attr->values.add_child()->set_value(reinterpret_cast<const unsigned char*>("v"),
                                            c.emptyValue ? 0 : 2);
        ks_asn_buffer_t b;
        // The encoding lands in a malloc block in b, released at the end of the loop pass.
        ASSERT_EQ(0u, ks_asnbase::saveEncoding(&t, 1, &b));
        cdsso_authtok_t* back = nullptr;
        EXPECT_EQ(c.ok, asnDecodeAuthTok(b.length, b.data, 0, &back)) << c.what;
        // Only the first case is expected to yield a record, and that is the one whose domain must
        // be null.
        if (back != nullptr) {
            EXPECT_EQ(nullptr, back->domain) << c.what;
            cdsso_authtok_free(&back);
        }
        std::free(b.data);
    }
}

}  // namespace

namespace {

// With the local-code-page flag the texts go through the process code page (UTF-8 here) and
// come back unchanged.
TEST(CdssoAsnTest, LocalCodePageRoundTrip) {
    cdsso_ecc_t* e = nullptr;
    cdsso_ecc_create("h\xc3\xb6st", "Z\xc3\xbcrich", "https://h/vf",
                     make_attrs({{"n\xc3\xa4me", {"v\xc3\xa4lue"}}}), &e);
    // The flag is 1 here and in the decode below: both directions have to convert, or the texts
    // would be read in another code page than they were written in.
    std::string enc = encoded([&](uint32_t* l, unsigned char** d) { return asnEncodeECC(e, 1, l, d); });
    cdsso_ecc_t* back = nullptr;
    ASSERT_EQ(1, asnDecodeECC(static_cast<uint32_t>(enc.size()),
                              reinterpret_cast<const unsigned char*>(enc.data()), 1, &back));
    // The expected texts are taken from e, as created, so the non-ASCII letters, two bytes each in
    // UTF-8, are compared byte for byte.
    EXPECT_STREQ(e->issuer, back->issuer);
    EXPECT_STREQ(e->ecommunityName, back->ecommunityName);
    EXPECT_EQ(text_of(e->attributes), text_of(back->attributes));
    cdsso_ecc_free(&e);
    cdsso_ecc_free(&back);
}

}  // namespace
