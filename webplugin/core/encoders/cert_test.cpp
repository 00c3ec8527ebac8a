#include "webplugin/core/encoders/cert.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Decoded {
    bool ok = false;
    std::string serial, issuer, subject;
};

// Memory functions that count what is outstanding, to show that failures leave nothing behind.
struct Counting {
    long outstanding = 0;
    static void* alloc(void* c, size_t n) {
        ++static_cast<Counting*>(c)->outstanding;
        return malloc(n);
    }
    static void release(void* c, void* p) {
        --static_cast<Counting*>(c)->outstanding;
        free(p);
    }
    static void* grow(void*, void* p, size_t, size_t n) { return realloc(p, n); }
};

Decoded decode(const std::vector<unsigned char>& der, Counting* counter = nullptr) {
    Counting local;
    Counting* c = counter ? counter : &local;
    gtw_cert_mem_funcs mem{c, &Counting::alloc, &Counting::release, &Counting::grow};
    gtw_cert_texts t{};
    Decoded d;
    d.ok = gtw_decode_certificate(der.data(), static_cast<int32_t>(der.size()), &mem, &t) == 1;
    if (d.ok) {
        d.serial = t.serial_number;
        d.issuer = t.issuer_dn;
        d.subject = t.subject_dn;
        mem.free(mem.context, t.serial_number);
        mem.free(mem.context, t.issuer_dn);
        mem.free(mem.context, t.subject_dn);
    }
    EXPECT_EQ(c->outstanding, 0);
    return d;
}

std::vector<unsigned char> toDer(X509* x) {
    unsigned char* buf = nullptr;
    int n = i2d_X509(x, &buf);
    std::vector<unsigned char> out(buf, buf + (n > 0 ? n : 0));
    OPENSSL_free(buf);
    return out;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// A self-signed certificate built with the library, so that names and serials can be chosen.
struct Builder {
    X509Ptr cert{X509_new(), &X509_free};
    X509_NAME* subject = X509_NAME_new();
    bool v3 = true;
    // A new relative distinguished name, or (sameRdn) one more value of the last one.
    void add(int nid, int type, const std::string& value, bool sameRdn = false) {
        X509_NAME_add_entry_by_NID(subject, nid, type,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, sameRdn ? -1 : 0);
    }
    std::vector<unsigned char> build(long serial = 0x1234) {
        if (v3)
            X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
        X509_set_subject_name(cert.get(), subject);
        X509_set_issuer_name(cert.get(), subject);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509_set_pubkey(cert.get(), key);
        X509_sign(cert.get(), key, EVP_sha256());
        EVP_PKEY_free(key);
        X509_NAME_free(subject);
        subject = nullptr;
        return toDer(cert.get());
    }
};

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

std::string undot(std::string s) {
    std::string r;
    for (char c : s)
        if (c != '.')
            r += c;
    size_t k = r.find_first_not_of('0');
    return k == std::string::npos ? "0" : r.substr(k);
}

// Certificates made by the openssl command decode to what the command itself shows.
TEST(CertDecoder, MatchesOpensslCommand) {
    std::string dir = ::testing::TempDir() + "/certdec" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const char* subjects[] = {
        "/C=US/ST=Texas/L=Austin/O=Acme, Inc./OU=Web \\+ Mail/CN=www.example.com",
        "/CN=plain",
        "/O=Caf\xc3\xa9 <L\xc3\xa9on>/CN=host;1/emailAddress=ops@example.com",
    };
    int i = 0;
    for (const char* subj : subjects) {
        std::string pem = dir + "/c" + std::to_string(i) + ".pem";
        std::string der = dir + "/c" + std::to_string(i++) + ".der";
        std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
            "-utf8 -keyout /dev/null -days 2 -subj '" +
            std::string(subj) + "' -out " + pem + " 2>/dev/null && openssl x509 -in " + pem +
            " -outform DER -out " + der;
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        std::string shown = run("openssl x509 -in " + pem +
                                " -noout -serial -subject -issuer -nameopt RFC2253,-esc_msb,utf8");
        std::ifstream f(der, std::ios::binary);
        std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(f)), {});
        Decoded d = decode(bytes);
        ASSERT_TRUE(d.ok) << subj;
        std::string subject = d.subject;
        size_t e = subject.find("E=");
        if (e == 0)
            subject.replace(0, 2, "emailAddress=");
        EXPECT_NE(shown.find("subject=" + subject + "\n"), std::string::npos)
            << shown << " vs " << subject;
        EXPECT_EQ(d.issuer, d.subject);
        size_t s = shown.find("serial=");
        ASSERT_NE(s, std::string::npos);
        std::string serial = shown.substr(s + 7, shown.find('\n', s) - s - 7);
        EXPECT_EQ(undot(d.serial), undot(serial));
    }
    std::filesystem::remove_all(dir);
}

TEST(CertDecoder, NamesAreWrittenLastToFirst) {
    Builder b;
    b.add(NID_countryName, MBSTRING_ASC, "DE");
    b.add(NID_organizationName, MBSTRING_ASC, "Example");
    b.add(NID_commonName, MBSTRING_ASC, "alice");
    Decoded d = decode(b.build(0x01A2FF));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.subject, "CN=alice,O=Example,C=DE");
    EXPECT_EQ(d.serial, "01.A2.FF");
}

// A relative distinguished name of several values keeps a separator between them wherever it
// stands, also as the name's first (written last). The values of one name come in the order of
// their encodings (a SET).
TEST(CertDecoder, EveryValueOfAMultiValuedNameKeepsItsSeparator) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, bool>> entries;  // the attribute and whether it joins the last
        const char* subject;
    } cases[] = {
        {"the first name with two values", {{NID_organizationName, false}, {NID_commonName, true},
                                            {NID_countryName, false}},
         "C=v2,CN=v1,O=v0"},
        {"the last name with two values", {{NID_countryName, false}, {NID_organizationName, false},
                                           {NID_commonName, true}},
         "CN=v2,O=v1,C=v0"},
        {"a lone name with three values", {{NID_commonName, false}, {NID_organizationName, true},
                                           {NID_countryName, true}},
         "CN=v0,C=v2,O=v1"},
    };
    for (const Case& c : cases) {
        Builder b;
        int i = 0;
        for (const auto& [nid, join] : c.entries)
            b.add(nid, MBSTRING_ASC, "v" + std::to_string(i++), join);
        Decoded d = decode(b.build());
        ASSERT_TRUE(d.ok) << c.name;
        EXPECT_EQ(d.subject, c.subject) << c.name;
    }
}

TEST(CertDecoder, ValuesAreEscapedSoTheyCannotForgeAttributes) {
    Builder b;
    b.add(NID_organizationName, MBSTRING_ASC, " lead");
    b.add(NID_commonName, V_ASN1_UTF8STRING, std::string("evil,CN=admin\0x", 15));
    Decoded d = decode(b.build());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.subject, "CN=evil\\,CN\\=admin\\00x,O=\\ lead");
}

TEST(CertDecoder, VersionOneSerialWithLeadingZeroAndBmpString) {
    Builder b;
    b.v3 = false;
    // "Zoë" as big-endian UTF-16.
    b.add(NID_commonName, V_ASN1_BMPSTRING, std::string("\0Z\0o\0\xeb", 6));
    Decoded d = decode(b.build(0x80));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.serial, "00.80");
    EXPECT_EQ(d.subject, "CN=Zo\xc3\xab");
}

TEST(CertDecoder, UnknownAttributeOrUniversalStringFails) {
    Builder dc;
    dc.add(NID_domainComponent, MBSTRING_ASC, "example");
    EXPECT_FALSE(decode(dc.build()).ok);
    Builder sn;
    sn.add(NID_serialNumber, MBSTRING_ASC, "42");
    EXPECT_FALSE(decode(sn.build()).ok);
    Builder us;
    us.add(NID_commonName, V_ASN1_UNIVERSALSTRING, std::string("\0\0\0A", 4));
    EXPECT_FALSE(decode(us.build()).ok);
}

TEST(CertDecoder, TruncatedCertificatesFailWithoutLeaks) {
    Builder b;
    b.add(NID_commonName, MBSTRING_ASC, "truncate");
    std::vector<unsigned char> der = b.build();
    ASSERT_TRUE(decode(der).ok);
    for (size_t n = 0; n < der.size(); ++n) {
        std::vector<unsigned char> cut(der.begin(), der.begin() + n);
        Counting c;
        ASSERT_FALSE(decode(cut, &c).ok) << n;
    }
}

TEST(CertDecoder, DeepIndefiniteNestingIsRefused) {
    std::vector<unsigned char> der;
    for (int i = 0; i < 100000; ++i) {
        der.push_back(0x30);
        der.push_back(0x80);
    }
    for (int i = 0; i < 100000; ++i) {
        der.push_back(0);
        der.push_back(0);
    }
    EXPECT_FALSE(decode(der).ok);
    const unsigned char longLength[] = {0x30, 0x85, 1, 2, 3, 4, 5};
    EXPECT_FALSE(decode(std::vector<unsigned char>(longLength, longLength + 7)).ok);
}

TEST(CertDecoder, NullMemoryMeansTheHeap) {
    Builder b;
    b.add(NID_commonName, MBSTRING_ASC, "heap");
    std::vector<unsigned char> der = b.build();
    gtw_cert_texts t{};
    ASSERT_EQ(gtw_decode_certificate(der.data(), static_cast<int32_t>(der.size()), nullptr, &t), 1);
    EXPECT_STREQ(t.subject_dn, "CN=heap");
    free(t.serial_number);
    free(t.issuer_dn);
    free(t.subject_dn);
}

// Every certificate that the system ships decodes without fault; those that decode carry the
// serial number the library reads.
TEST(CertDecoder, SystemCertificates) {
    int seen = 0, decoded = 0;
    std::error_code ec;
    for (auto& entry :
         std::filesystem::recursive_directory_iterator("/usr/share/ca-certificates", ec)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".crt")
            continue;
        FILE* f = fopen(entry.path().c_str(), "r");
        if (!f)
            continue;
        X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);
        if (!x)
            continue;
        ++seen;
        Decoded d = decode(toDer(x));
        if (d.ok) {
            ++decoded;
            BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(x), nullptr);
            char* hex = BN_bn2hex(bn);
            EXPECT_EQ(undot(d.serial), undot(hex)) << entry.path();
            OPENSSL_free(hex);
            BN_free(bn);
        }
        X509_free(x);
    }
    if (seen == 0)
        GTEST_SKIP() << "no system certificates";
    EXPECT_GT(decoded, seen / 4);
}

}  // namespace
