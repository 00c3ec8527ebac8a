/*
 * Exercises token encoding and decoding, the settings and the key table, mostly through the public
 * C functions. The fixture's encode_ecc and decode do the round trips, and many calls pass their
 * flags as numbers: 1 asks for a signature, 2 for encryption, 3 for both. Token bodies are also
 * read with the openssl program, so the format is checked against a second implementation. The
 * mode settings outlive a test, so they are put back afterwards.
 */
#include "webruntime/cdsso/cdsso.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/trvkit/trv_test_util.h"
#include "webruntime/cdsso/cdsso_test_util.h"
#include "webruntime/cdsso/token_coder.h"
#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/config_iface.h"

namespace {

using cdssotest::kKeyName;
using cdssotest::make_attrs;
using cdssotest::raw_of;
using cdssotest::text_from_raw;
using cdssotest::text_of;

// Adds the shared test key before the first test and resets the two format switches after each
// one, so a test that stops at a failed ASSERT inside another mode does not upset the next.
class CdssoTokenTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { cdssotest::add_test_key(); }
    void TearDown() override {
        cdsso_set_use_ecbdes(0);
        cdsso_set_use_pre510_tokens(0);
    }

    cdsso_ecc_t* ecc() {
        cdsso_ecc_t* e = nullptr;
        cdsso_ecc_create("host.a", "ecomm", "https://host.a/vf",
                         make_attrs({{"AUTHENTICATION_LEVEL", {"2"}}}), &e);
        return e;
    }
    // Encodes an e-community token with the flags; "" on failure (status in *rc).
    std::string encode_ecc(uint32_t flags, uint32_t* rc, const char* key = kKeyName) {
        cdsso_ecc_t* e = ecc();
        char* text = nullptr;
        uint32_t len = 0;
        *rc = cdsso_token_encode(CDSSO_TOKEN_ECC, key, flags, e, 0, &text, &len);
        cdsso_ecc_free(&e);
        std::string out = text != nullptr ? std::string(text, len) : "";
        cdsso_free(text);
        return out;
    }
    uint32_t decode(uint32_t type, uint32_t flags, const std::string& text,
                    const char* key = kKeyName) {
        void* rec = nullptr;
        uint32_t rc = cdsso_token_decode(type, key, flags, text.data(),
                                         static_cast<uint32_t>(text.size()), 0, &rec);
        if (rec != nullptr) {
            cdssotest::release_record(type, rec);
        }
        // A record must come out exactly when the status is 0. rec is only compared with null
        // here, as its record has been freed above.
        EXPECT_EQ(rc == 0, rec != nullptr);
        return rc;
    }
    trvtest::TempDir dir_;
};

// The body of a token decrypts with the openssl program given the key, and the record inside
// parses as DER.
TEST_F(CdssoTokenTest, BodiesDecryptAndParseWithOpenssl) {
    for (bool ecb : {false, true}) {
        cdsso_set_use_ecbdes(ecb);
        uint32_t rc = 0;
        std::string text = encode_ecc(CDSSO_PROTECT_ENCRYPT, &rc);
        ASSERT_EQ(0u, rc);
        ASSERT_EQ(0u, text.rfind("KS-ECC=", 0));
        std::string raw = raw_of(text);
        cdsso_token_t* env = nullptr;
        ASSERT_EQ(1, asnDecodeToken(static_cast<uint32_t>(raw.size()),
                                    reinterpret_cast<const unsigned char*>(raw.data()), 0, &env));
        EXPECT_EQ(ecb ? 372 : 410, env->magic);
        std::string body(reinterpret_cast<char*>(env->body), env->bodyLength);
        cdsso_token_record_free(env);

        // The 24-byte key becomes 48 hex digits. -nopad keeps openssl from looking for its own
        // padding, since the record is filled up with zeros instead.
        std::string cmd = "openssl enc -d -nopad -K " + trvtest::hex(cdssotest::kKey);
        std::string cipherText = body;
        if (!ecb) {
            // In CBC mode the first 8 bytes of the body are the IV, so the cipher text starts
            // after them; the ECB body has none and is decrypted whole.
            cmd += " -des-ede3-cbc -iv " + trvtest::hex(body.substr(0, 8));
            cipherText = body.substr(8);
        } else {
            cmd += " -des-ede3";
        }
        std::string in = dir_.write("body", cipherText);
        int status = -1;
        std::string plain = trvtest::run(cmd + " -in " + in, &status);
        ASSERT_EQ(0, status);
        if (!ecb) {
            // asn1parse needs the record's tag as its first byte, so this 8-byte block has to go.
            plain = plain.substr(8);  // the confounder
        }
        // Strip the zero padding up to the record's own length for asn1parse.
        std::string der = dir_.write("der", plain);
        // stderr is joined in so that a failure message shows the parser's complaint; the exit
        // status is not asserted, only the output is.
        std::string parsed = trvtest::run("openssl asn1parse -inform DER -in " + der + " 2>&1", &status);
        EXPECT_NE(std::string::npos, parsed.find("cons: SEQUENCE")) << parsed;
        // Texts travel with their terminating zero, which asn1parse shows as hex.
        for (const char* field : {"ecomm", "https://host.a/vf", "AUTHENTICATION_LEVEL"}) {
            // The length plus 1 takes in the zero: "ecomm" becomes 65636F6D6D00. openssl prints
            // capital digits, hence the toupper below.
            std::string hex = trvtest::hex(std::string(field, std::strlen(field) + 1));
            for (char& ch : hex) {
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            }
            EXPECT_NE(std::string::npos, parsed.find("[HEX DUMP]:" + hex)) << field << parsed;
        }
        EXPECT_EQ(0u, decode(CDSSO_TOKEN_ECC, CDSSO_PROTECT_ENCRYPT, text));
    }
}

// Pins the status numbers that callers see. The table's inputs are good tokens, two altered
// envelopes and some broken texts; encoding failures follow after the table.
TEST_F(CdssoTokenTest, Statuses) {
    uint32_t rc = 0;
    std::string cbcText = encode_ecc(CDSSO_PROTECT_ENCRYPT | CDSSO_PROTECT_SIGN, &rc);
    ASSERT_EQ(0u, rc);
    std::string encOnly = encode_ecc(CDSSO_PROTECT_ENCRYPT, &rc);

    // A flipped bit in the digest part of the signature.
    std::string raw = raw_of(cbcText);
    cdsso_token_t* env = nullptr;
    ASSERT_EQ(1, asnDecodeToken(static_cast<uint32_t>(raw.size()),
                                reinterpret_cast<const unsigned char*>(raw.data()), 0, &env));
    // The body and its length stay intact, so decryption still works and only the signature check
    // can fail, with status 9.
    env->signature[env->signatureLength - 9] ^= 0x10;
    uint32_t len = 0;
    unsigned char* data = nullptr;
    ASSERT_EQ(1, asnEncodeToken(env, 0, &len, &data));
    std::string flipped = text_from_raw("KS-ECC", std::string(reinterpret_cast<char*>(data), len));
    std::free(data);

    // An envelope that is neither encrypted nor signed, as anyone could make it.
    cdsso_ecc_t* e = ecc();
    unsigned char* plainBer = nullptr;
    uint32_t plainLen = 0;
    ASSERT_EQ(1, asnEncodeECC(e, 0, &plainLen, &plainBer));
    cdsso_ecc_free(&e);
    // The record inside is valid and the magic fits CBC mode, which leaves the missing protection
    // as the only reason to refuse.
    cdsso_token_t open{410, 0, 0, 0, nullptr, plainLen, plainBer};
    ASSERT_EQ(1, asnEncodeToken(&open, 0, &len, &data));
    std::string unprotected =
        text_from_raw("KS-ECC", std::string(reinterpret_cast<char*>(data), len));
    std::free(data);
    std::free(plainBer);
    cdsso_token_record_free(env);

    struct Case {
        const char* what;
        uint32_t type;
        uint32_t flags;
        std::string text;
        bool ecb;
        const char* key;
        uint32_t rc;
    } cases[] = {
        {"encrypted and signed", 1, 3, cbcText, false, kKeyName, 0},
        {"more protection than asked for", 1, 2, cbcText, false, kKeyName, 0},
        {"less protection than asked for", 1, 3, encOnly, false, kKeyName, 12},
        {"CBC token read in ECB mode", 1, 3, cbcText, true, kKeyName, 13},
        {"flipped signature bit", 1, 3, flipped, false, kKeyName, 9},
        {"unprotected envelope, no flags", 1, 0, unprotected, false, kKeyName, 12},
        {"type 4", 4, 2, cbcText, false, kKeyName, 2},
        {"unknown key name", 1, 3, cbcText, false, "other.example.com", 1},
        {"key name of another case", 1, 3, cbcText, false, "PEER.example.com", 1},
        {"without the argument name", 1, 3, cbcText.substr(7), false, kKeyName, 0},
        {"only the argument name", 1, 3, "KS-ECC=", false, kKeyName, 2},
        {"not base64", 1, 3, "KS-ECC=!!!!", false, kKeyName, 2},
        {"garbage", 1, 3, "KS-ECC=AAAAAAAA", false, kKeyName, 7},
        {"empty", 1, 3, "", false, kKeyName, 2},
    };
    // The tokens were made in CBC mode; the mode is switched only for reading. substr(7) above
    // drops "KS-ECC=", and "AAAAAAAA" is valid base64 but no envelope, so it gets as far as unwrap
    // and gives 7, not 2.
    for (const Case& c : cases) {
        cdsso_set_use_ecbdes(c.ecb);
        EXPECT_EQ(c.rc, decode(c.type, c.flags, c.text, c.key)) << c.what;
    }
    cdsso_set_use_ecbdes(0);
    // The key exists, so protect passes and wrap refuses with 12; the next call fails earlier, at
    // the key lookup.
    encode_ecc(0, &rc);
    EXPECT_EQ(12u, rc) << "an unprotected envelope is not made";
    encode_ecc(2, &rc, "other.example.com");
    EXPECT_EQ(1u, rc);

    // Authentication tokens: encrypted only, never signed.
    cdsso_authtok_t* a = nullptr;
    cdsso_authtok_create("alice", "example.com", nullptr, &a);
    char* text = nullptr;
    EXPECT_EQ(12u, cdsso_token_encode(0, kKeyName, 3, a, 0, &text, &len));
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(2u, cdsso_token_encode(4, kKeyName, 2, a, 0, &text, &len));
    ASSERT_EQ(0u, cdsso_token_encode(0, kKeyName, 2, a, 0, &text, &len));
    std::string authText(text, len);
    cdsso_free(text);
    cdsso_authtok_free(&a);
    EXPECT_EQ(0u, authText.rfind("KS-ID=", 0));
    EXPECT_EQ(0u, decode(0, 2, authText));
    EXPECT_EQ(12u, decode(0, 3, authText));
    EXPECT_EQ(12u, decode(0, 0, authText));
}

// Sends a user token and a status token through both base64 alphabets, then shows that the
// alphabets cannot be mixed.
TEST_F(CdssoTokenTest, EveryKindRoundTripsInBothAlphabets) {
    for (int pre510 : {0, 1}) {
        cdsso_set_use_pre510_tokens(pre510);
        cdsso_vft_t* v = nullptr;
        cdsso_vft_create("carol", "b.example", "ecomm", make_attrs({{"x", {"1", "2"}}}), &v);
        char* text = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(0u, cdsso_token_encode(2, kKeyName, 3, v, 0, &text, &len));
        std::string t(text, len);
        cdsso_free(text);
        EXPECT_EQ(0u, t.rfind("KS-VF=", 0));
        // The search starts at 6 because the name KS-VF itself holds a '-'. Of the two alphabets
        // only the standard one may yield '/', and only the older one '-'.
        EXPECT_EQ(std::string::npos, t.find(pre510 ? '/' : '-', 6));
        void* rec = nullptr;
        // text now points into t and is not to be passed to cdsso_free; the next encode overwrites
        // it.
        ASSERT_EQ(0u, cdsso_token_decode(2, kKeyName, 3, text = t.data(), len, 0, &rec));
        auto* back = static_cast<cdsso_vft_t*>(rec);
        EXPECT_STREQ("carol", back->user);
        EXPECT_STREQ("b.example", back->domain);
        EXPECT_EQ(v->created, back->created);
        EXPECT_EQ("x=1,2;", text_of(back->attributes));
        cdsso_vft_free(&back);
        cdsso_vft_free(&v);

        // A token made with a status has no user: it decodes to an empty string, not null.
        cdsso_vft_create_with_status(7, "b.example", "ecomm", &v);
        ASSERT_EQ(0u, cdsso_token_encode(2, kKeyName, 2, v, 0, &text, &len));
        ASSERT_EQ(0u, cdsso_token_decode(2, kKeyName, 2, text, len, 0, &rec));
        cdsso_free(text);
        back = static_cast<cdsso_vft_t*>(rec);
        EXPECT_STREQ("", back->user);
        EXPECT_EQ(7, back->status);
        cdsso_vft_free(&back);
        cdsso_vft_free(&v);
    }

    // A standard-alphabet token holding '/' read with the pre-5.1.0 alphabet.
    cdsso_set_use_pre510_tokens(0);
    std::string withSlash;
    // Counts on the text changing from one encoding to the next; the 200 tries make it all but
    // certain that one has a '/'.
    for (int i = 0; i < 200 && withSlash.empty(); ++i) {
        uint32_t rc = 0;
        std::string t = encode_ecc(2, &rc);
        if (t.find('/') != std::string::npos) {
            withSlash = t;
        }
    }
    ASSERT_FALSE(withSlash.empty());
    std::string b64 = withSlash.substr(7);
    unsigned char* a = nullptr;
    unsigned char* b = nullptr;
    uint32_t na = 0;
    uint32_t nb = 0;
    base64_std_decode(b64.data(), static_cast<uint32_t>(b64.size()), &a, &na);
    mime64_decode(b64.data(), static_cast<uint32_t>(b64.size()), &b, &nb);
    EXPECT_TRUE(na != nb || std::memcmp(a, b, na) != 0);
    std::free(a);
    std::free(b);
    cdsso_set_use_pre510_tokens(1);
    EXPECT_NE(0u, decode(1, 2, withSlash));
}

// The configured name takes effect only with the use switch on: with 0 the text starts with
// "KS-ID=" although "my-cdsso" is set. Decoding runs under the same setting, so it strips the same
// name.
TEST_F(CdssoTokenTest, ConfiguredArgumentNames) {
    cdsso_set_cdsso_argument("my-cdsso");
    cdsso_set_vf_argument("my-vf");
    cdsso_authtok_t* a = nullptr;
    cdsso_authtok_create("alice", nullptr, nullptr, &a);
    char* text = nullptr;
    uint32_t len = 0;
    for (uint32_t use : {0u, 1u}) {
        cdsso_set_cdsso_default_tokens_use_argument(use);
        ASSERT_EQ(0u, cdsso_token_encode(3, kKeyName, 2, a, 0, &text, &len));
        EXPECT_EQ(0u, std::string(text).rfind(use ? "my-cdsso=" : "KS-ID=", 0));
        EXPECT_EQ(0u, decode(3, 2, text));
        cdsso_free(text);
    }
    cdsso_authtok_free(&a);
    // TearDown does not reset these, so the test has to.
    cdsso_set_cdsso_default_tokens_use_argument(0);
    cdsso_set_cdsso_argument(nullptr);
    EXPECT_EQ(nullptr, cdsso_get_cdsso_argument());
    cdsso_set_vf_argument(nullptr);
}

TEST_F(CdssoTokenTest, Settings) {
    EXPECT_EQ(1u, cdsso_get_vf_token_privacy());
    EXPECT_EQ(1u, cdsso_get_vf_token_integrity());
    cdsso_set_ec_cookie_domain(".example.com");
    EXPECT_STREQ(".example.com", cdsso_get_ec_cookie_domain());
    cdsso_set_ec_cookie_domain(nullptr);
    EXPECT_EQ(nullptr, cdsso_get_ec_cookie_domain());
    cdsso_set_use_ecbdes(1);
    EXPECT_EQ(1, cdsso_get_use_ecbdes());
    cdsso_set_use_ecbdes(0);
    EXPECT_EQ(0, cdsso_get_use_ecbdes());
    cdsso_ecc_t* e = nullptr;
    EXPECT_EQ(2u, cdsso_ecc_free(&e));
}

TEST_F(CdssoTokenTest, KeyTable) {
    // Writes the key in the mime64 alphabet, then sets the mode with chmod, which the umask does
    // not alter as it would the mode of a newly created file.
    auto mime_file = [&](const std::string& name, const std::string& key, mode_t mode) {
        char* t = mime64_encode(reinterpret_cast<const unsigned char*>(key.data()),
                                static_cast<uint32_t>(key.size()));
        std::string p = dir_.write(name, t);
        std::free(t);
        chmod(p.c_str(), mode);
        return p;
    };
    std::string good = mime_file("good.key", cdssotest::kKey, 0600);
    struct Case {
        const char* what;
        std::string path;
        uint32_t rc;
    } cases[] = {
        {"good", good, 0},
        {"16-byte key", mime_file("short.key", std::string(16, 's'), 0600), 11},
        {"empty", dir_.write("empty.key", ""), 11},
        {"group-writable", mime_file("gw.key", cdssotest::kKey, 0660), 11},
        {"missing", dir_.path("missing.key"), 11},
    };
    for (const Case& c : cases) {
        std::string name = std::string("file-") + c.what;
        EXPECT_EQ(c.rc, cdsso_keytab_add_file(name.c_str(), c.path.c_str())) << c.what;
        EXPECT_EQ(c.rc == 0 ? 0u : 1u, cdsso_keytab_search(name.c_str())) << c.what;
    }
    EXPECT_EQ(0u, cdsso_keytab_remove("file-good"));
    EXPECT_EQ(1u, cdsso_keytab_search("file-good"));

    // A stanza of three key files whose second is missing.
    std::string conf = dir_.write("ks.conf", "[site-domain-keys]\na.example = " + good +
                                                 "\nb.example = " + dir_.path("none") +
                                                 "\nc.example = " + good + "\n"
                                                 "[bad-domain-keys]\nd.example = " + dir_.path("none") + "\n");
    // The three files give 0, 11 and 0, and the last one counts. "P:" is put before each name, so
    // the plain name is not found below.
    EXPECT_EQ(0u, cdsso_keytab_configure(&ksw_stanza_config_interface, conf.c_str(), "site",
                                         nullptr, "P", 0));
    EXPECT_EQ(0u, cdsso_keytab_search("P:a.example"));
    EXPECT_EQ(1u, cdsso_keytab_search("P:b.example"));
    EXPECT_EQ(0u, cdsso_keytab_search("P:c.example"));
    EXPECT_EQ(1u, cdsso_keytab_search("a.example"));
    EXPECT_EQ(0u, cdsso_keytab_configure(&ksw_stanza_config_interface, conf.c_str(), "site",
                                         nullptr, "P", 0))
        << "configured twice";
    // Here the one file fails and no key is loaded, so the result is 2 and not the 11 of the
    // single file.
    EXPECT_EQ(2u, cdsso_keytab_configure(&ksw_stanza_config_interface, conf.c_str(), "bad",
                                         nullptr, nullptr, 0));
    EXPECT_EQ(2u, cdsso_keytab_configure(&ksw_stanza_config_interface, conf.c_str(), nullptr,
                                         nullptr, nullptr, 1))
        << "no e-community-domain-keys stanza";
}

// Eight threads make 50 round trips each with the one shared key. The key table has no lock, so
// nothing may be added or removed while they run.
TEST_F(CdssoTokenTest, ThreadsCodeTokensIndependently) {
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it; each thread counts in its
        // own slot, so the counters need no lock.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                uint32_t rc = 0;
                std::string text = encode_ecc(3, &rc);
                if (rc != 0 || decode(1, 3, text) != 0) {
                    ++failures[static_cast<size_t>(t)];
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int f : failures) {
        EXPECT_EQ(0, f);
    }
}

}  // namespace
