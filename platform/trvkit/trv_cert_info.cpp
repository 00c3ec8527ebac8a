// Certificate elements from an OpenSSL certificate.
#include "platform/trvkit/trv_cert_info.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace trvkit {

namespace {

using Items = std::vector<std::pair<int, std::string>>;

// The name as RFC 2253 text, last component first, or empty if printing fails. The text lies in
// the BIO's own memory, so it is copied before the BIO is freed.
std::string name_text(const X509_NAME* name) {
    std::string out;
    BIO* b = BIO_new(BIO_s_mem());
    if (b != nullptr && X509_NAME_print_ex(b, name, 0, XN_FLAG_RFC2253) >= 0) {
        char* p = nullptr;
        long n = BIO_get_mem_data(b, &p);
        out.assign(p, static_cast<size_t>(n));
    }
    BIO_free(b);
    return out;
}

std::string der_name(const X509_NAME* name) {
    unsigned char* der = nullptr;
    // Given a null pointer, OpenSSL allocates the encoding itself, which is why it is released
    // with OPENSSL_free.
    int n = i2d_X509_NAME(name, &der);
    std::string out =
        n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)) : "";
    OPENSSL_free(der);
    return out;
}

// An ASN.1 string as UTF-8 with backslashes escaped (the document decodes "\XX").
std::string utf8_value(const ASN1_STRING* s) {
    unsigned char* u = nullptr;
    int n = ASN1_STRING_to_UTF8(&u, s);
    std::string out;
    // A failed conversion gives a negative n, so the loop is skipped and the value is empty. A
    // value of a\b comes out as a\5Cb.
    for (int i = 0; i < n; ++i) {
        if (u[i] == '\\') {
            out += "\\5C";
        } else {
            out.push_back(static_cast<char>(u[i]));
        }
    }
    OPENSSL_free(u);
    return out;
}

// Adds one element for each occurrence of a listed attribute, in the order of the table and not of
// the name. The identifier is base plus offset: a country is 613 for the subject and 653 for the
// issuer. Offsets 6 and 7 are left free because those identifiers belong to the whole name, as
// text and as DER.
void components(const X509_NAME* name, int base, Items* items) {
    const std::pair<int, int> nids[] = {
        {NID_commonName, 0},  {NID_localityName, 1},      {NID_stateOrProvinceName, 2},
        {NID_countryName, 3}, {NID_organizationName, 4},  {NID_organizationalUnitName, 5},
        {NID_postalCode, 8},  {NID_pkcs9_emailAddress, 9}};
    for (const auto& [nid, offset] : nids) {
        // The search resumes after the entry last found, so two organizational units give two
        // elements; a negative index ends it.
        for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
             i = X509_NAME_get_index_by_NID(name, nid, i)) {
            items->emplace_back(base + offset,
                                utf8_value(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i))));
        }
    }
}

// Upper-case hex with sep between bytes but not at the ends: bytes AB 01 and ":" give "AB:01".
std::string hex(const unsigned char* p, size_t n, const char* sep) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0)
            out += sep;
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

std::string time_text(const ASN1_TIME* t) {
    std::string out;
    BIO* b = BIO_new(BIO_s_mem());
    if (b != nullptr && ASN1_TIME_print(b, t) == 1) {
        char* p = nullptr;
        long n = BIO_get_mem_data(b, &p);
        out.assign(p, static_cast<size_t>(n));
    }
    BIO_free(b);
    return out;
}

// The time as "YYYYMMDDHHMMSSZ".
std::string time_ex(const ASN1_TIME* t) {
    struct tm tm {};
    if (ASN1_TIME_to_tm(t, &tm) != 1) {
        return "";
    }
    char buf[32];
    // struct tm counts years from 1900 and months from 0, so March 2024 is held as 124 and 2 and
    // printed as 202403.
    std::snprintf(buf, sizeof(buf), "%04d%02d%02d%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// One element for each alternative name of a handled type, in the certificate's order. Without the
// extension the pointer is null, the loop doesn't run and nothing is added.
void alternative_names(X509* cert, Items* items) {
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        switch (g->type) {
            case GEN_EMAIL:
                items->emplace_back(672, utf8_value(g->d.rfc822Name));
                break;
            case GEN_DNS:
                items->emplace_back(673, utf8_value(g->d.dNSName));
                break;
            case GEN_DIRNAME:
                // Uses the RFC 2253 printer, which does its own escaping, so the value doesn't go
                // through utf8_value.
                items->emplace_back(674, name_text(g->d.directoryName));
                break;
            case GEN_URI:
                items->emplace_back(675, utf8_value(g->d.uniformResourceIdentifier));
                break;
            case GEN_IPADD: {
                char buf[INET6_ADDRSTRLEN] = "";
                const ASN1_OCTET_STRING* ip = g->d.iPAddress;
                // The octets are a bare address, and their number alone tells IPv4 (4) from IPv6
                // (16). Any other length can't be printed as an address and is left out.
                if (ip->length == 4 || ip->length == 16) {
                    inet_ntop(ip->length == 4 ? AF_INET : AF_INET6, ip->data, buf, sizeof(buf));
                    items->emplace_back(676, buf);
                }
                break;
            }
            default:
                break;
        }
    }
    GENERAL_NAMES_free(names);
}

void key_usage(X509* cert, Items* items) {
    uint32_t usage = X509_get_key_usage(cert);
    // OpenSSL returns this value when the certificate has no key usage extension. No element is
    // added then, so a reader can tell "not stated" from an empty list.
    if (usage == UINT32_MAX) {
        return;
    }
    const std::pair<uint32_t, const char*> bits[] = {{KU_DIGITAL_SIGNATURE, "digitalSignature"},
                                                     {KU_NON_REPUDIATION, "nonRepudiation"},
                                                     {KU_KEY_ENCIPHERMENT, "keyEncipherment"},
                                                     {KU_DATA_ENCIPHERMENT, "dataEncipherment"},
                                                     {KU_KEY_AGREEMENT, "keyAgreement"},
                                                     {KU_KEY_CERT_SIGN, "keyCertSign"},
                                                     {KU_CRL_SIGN, "cRLSign"},
                                                     {KU_ENCIPHER_ONLY, "encipherOnly"},
                                                     {KU_DECIPHER_ONLY, "decipherOnly"}};
    std::string text;
    // The table's order sets the order of the text: a certificate with both bits gives
    // "digitalSignature,keyEncipherment".
    for (const auto& [bit, name] : bits) {
        if ((usage & bit) != 0) {
            text += (text.empty() ? "" : ",");
            text += name;
        }
    }
    items->emplace_back(671, text);
}

void extensions(X509* cert, Items* items) {
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
    // A certificate without basic constraints gets no 678 element at all, which differs from one
    // that states FALSE. The path length is optional even when the extension is there.
    if (bc != nullptr) {
        items->emplace_back(678, bc->ca ? "TRUE" : "FALSE");
        if (bc->pathlen != nullptr) {
            items->emplace_back(679, std::to_string(ASN1_INTEGER_get(bc->pathlen)));
        }
        BASIC_CONSTRAINTS_free(bc);
    }
    auto* policies = static_cast<CERTIFICATEPOLICIES*>(
        X509_get_ext_d2i(cert, NID_certificate_policies, nullptr, nullptr));
    for (int i = 0; policies != nullptr && i < sk_POLICYINFO_num(policies); ++i) {
        char oid[128];
        // The last argument asks for the dotted number even where OpenSSL knows a name for the
        // policy.
        OBJ_obj2txt(oid, sizeof(oid), sk_POLICYINFO_value(policies, i)->policyid, 1);
        items->emplace_back(677, oid);
    }
    CERTIFICATEPOLICIES_free(policies);
    auto* points = static_cast<CRL_DIST_POINTS*>(
        X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
    for (int i = 0; points != nullptr && i < sk_DIST_POINT_num(points); ++i) {
        DIST_POINT* dp = sk_DIST_POINT_value(points, i);
        // The name is a union: type 0 holds a list of full names, the other form a name relative
        // to the issuer. The type must be checked before fullname is read.
        if (dp->distpoint == nullptr || dp->distpoint->type != 0) {
            continue;
        }
        GENERAL_NAMES* full = dp->distpoint->name.fullname;
        for (int j = 0; j < sk_GENERAL_NAME_num(full); ++j) {
            const GENERAL_NAME* g = sk_GENERAL_NAME_value(full, j);
            if (g->type == GEN_URI) {
                items->emplace_back(680, utf8_value(g->d.uniformResourceIdentifier));
            }
        }
    }
    CRL_DIST_POINTS_free(points);
}

}  // namespace

// Collects pairs of identifier and text first, then splits them into the two output vectors. The
// elements don't own their bytes: they point into *texts, so that vector must outlive them and
// stay unchanged. Parts that the certificate lacks are mostly left out, so callers should look for
// an identifier and not rely on a position.
void cert_elements(X509* cert, std::vector<std::string>* texts,
                   std::vector<trv_cert_data_elem>* elements) {
    texts->clear();
    elements->clear();
    Items items;
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    std::string der_text =
        n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)) : "";
    OPENSSL_free(der);
    items.emplace_back(600, der_text);
    {
        // Room for four characters per three bytes begun, plus the NUL that EVP_EncodeBlock adds:
        // 4 bytes of DER would need 8 + 1. The resize cuts the text back to the characters
        // written.
        std::string b64(4 * ((der_text.size() + 2) / 3) + 1, '\0');
        int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(der_text.data()),
                                static_cast<int>(der_text.size()));
        b64.resize(m > 0 ? static_cast<size_t>(m) : 0);
        items.emplace_back(601, b64);
    }
    // The serial goes through a BIGNUM since it may be longer than any integer type. If either
    // conversion fails, the element is still added, with an empty text.
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    char* serial = bn != nullptr ? BN_bn2hex(bn) : nullptr;
    items.emplace_back(602, serial != nullptr ? serial : "");
    OPENSSL_free(serial);
    BN_free(bn);
    const X509_NAME* subject = X509_get_subject_name(cert);
    const X509_NAME* issuer = X509_get_issuer_name(cert);
    components(subject, 610, &items);
    items.emplace_back(616, name_text(subject));
    items.emplace_back(617, der_name(subject));
    components(issuer, 650, &items);
    items.emplace_back(656, name_text(issuer));
    items.emplace_back(657, der_name(issuer));
    // X.509 stores versions from zero, so a version 3 certificate holds 2 and is shown as "3".
    items.emplace_back(660, std::to_string(X509_get_version(cert) + 1));
    items.emplace_back(661, OBJ_nid2ln(X509_get_signature_nid(cert)));
    items.emplace_back(662, time_text(X509_get0_notBefore(cert)));
    items.emplace_back(663, time_text(X509_get0_notAfter(cert)));
    // If OpenSSL can't decode the public key, elements 664 to 666 are left out and the rest still
    // follows. The key belongs to the certificate and is not freed here.
    if (EVP_PKEY* key = X509_get0_pubkey(cert)) {
        items.emplace_back(664, OBJ_nid2ln(EVP_PKEY_get_base_id(key)));
        const X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
        const unsigned char* bits = nullptr;
        int length = 0;
        if (pub != nullptr && X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, pub) == 1) {
            items.emplace_back(665, hex(bits, static_cast<size_t>(length), ""));
        }
        items.emplace_back(666, std::to_string(EVP_PKEY_get_bits(key)));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_length = 0;
    // The fingerprint is taken over the certificate's whole DER encoding. Its 32 bytes print as 64
    // digits and 31 colons, 95 characters.
    if (X509_digest(cert, EVP_sha256(), md, &md_length) == 1) {
        items.emplace_back(667, "SHA256");
        items.emplace_back(668, hex(md, md_length, ":"));
    }
    const ASN1_BIT_STRING* issuer_uid = nullptr;
    const ASN1_BIT_STRING* subject_uid = nullptr;
    // These identifiers are optional and stay null when absent; the pointers belong to the
    // certificate.
    X509_get0_uids(cert, &issuer_uid, &subject_uid);
    if (issuer_uid != nullptr) {
        items.emplace_back(669, hex(issuer_uid->data, static_cast<size_t>(issuer_uid->length), ""));
    }
    if (subject_uid != nullptr) {
        items.emplace_back(670,
                           hex(subject_uid->data, static_cast<size_t>(subject_uid->length), ""));
    }
    key_usage(cert, &items);
    alternative_names(cert, &items);
    extensions(cert, &items);
    items.emplace_back(681, time_ex(X509_get0_notBefore(cert)));
    items.emplace_back(682, time_ex(X509_get0_notAfter(cert)));
    texts->reserve(items.size());
    for (auto& [id, text] : items) {
        texts->push_back(std::move(text));
    }
    // Pointers are taken only now that every text is in its final place. A short string keeps its
    // characters inside the string object, so a vector that grew later would leave them dangling.
    // The size goes along because the DER texts may hold zero bytes, where a C string would seem
    // to end.
    for (size_t i = 0; i < items.size(); ++i) {
        elements->push_back(
            {items[i].first, (*texts)[i].c_str(), static_cast<int>((*texts)[i].size())});
    }
}

namespace {

// The name's attributes, grouped by the RDN (set) each belongs to.
void name_parts(const X509_NAME* name, CertName* out) {
    out->clear();
    int previous_set = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        int set = X509_NAME_ENTRY_set(e);
        // The test for an empty list makes sure that a group exists before back() is used on it.
        if (set != previous_set || out->empty()) {
            out->emplace_back();
            previous_set = set;
        }
        const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
        out->back().push_back({OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), ASN1_STRING_type(v),
                               std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                                           static_cast<size_t>(ASN1_STRING_length(v)))});
    }
}

}  // namespace

// Gives the serial's raw bytes and both names split into parts. *out is written only once the
// certificate and its serial have been read, so a false result leaves it as it was.
bool cert_names_from_der(const unsigned char* der, size_t length, CertNames* out) {
    if (der == nullptr || length == 0 || length > 0x7FFFFFFF) {
        return false;
    }
    const unsigned char* p = der;
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(length));
    if (cert == nullptr) {
        return false;
    }
    // The serial's content octets: its DER encoding less the tag and length.
    unsigned char* encoded = nullptr;
    int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), &encoded);
    bool ok = n > 0;
    if (ok) {
        const unsigned char* q = encoded;
        long content = 0;
        int tag = 0;
        int cls = 0;
        // ASN1_get_object moves q past the tag and length and sets bit 0x80 on an error. For the
        // encoding 02 02 00 80 it leaves content = 2 and q at 00 80, so the leading zero that
        // keeps 128 positive stays in the serial.
        ok = (ASN1_get_object(&q, &content, &tag, &cls, n) & 0x80) == 0 && tag == V_ASN1_INTEGER &&
             content > 0;
        if (ok) {
            out->serial.assign(reinterpret_cast<const char*>(q), static_cast<size_t>(content));
        }
    }
    OPENSSL_free(encoded);
    if (ok) {
        name_parts(X509_get_issuer_name(cert), &out->issuer);
        name_parts(X509_get_subject_name(cert), &out->subject);
    }
    X509_free(cert);
    return ok;
}

}  // namespace trvkit

// Keeps all that one record needs in a single allocation unit: info points to the elements, and
// they point into the texts. The holder is therefore not to be copied, nor its vectors changed,
// once info is filled.
struct trv_cert_info_holder {
    trv_cert_info info;
    std::vector<std::string> texts;
    std::vector<trv_cert_data_elem> elements;
};

extern "C" int trv_cert_info_from_der(const unsigned char* der, int length, trv_cert_info** info) {
    // With these arguments nothing is written to *info; on any later failure it is null.
    if (der == nullptr || length <= 0 || info == nullptr) {
        return TRV_ERR_ATTRIBUTE_INVALID_LENGTH;
    }
    *info = nullptr;
    const unsigned char* p = der;
    X509* cert = d2i_X509(nullptr, &p, length);
    // Decoding moves p to the end of the certificate. Anything left after it, such as a second
    // certificate, makes the input invalid.
    if (cert == nullptr || p != der + length) {
        X509_free(cert);
        return TRV_ERR_BAD_CERT;
    }
    auto* h = new (std::nothrow) trv_cert_info_holder;
    if (h == nullptr) {
        X509_free(cert);
        return TRV_INSUFFICIENT_STORAGE;
    }
    trvkit::cert_elements(cert, &h->texts, &h->elements);
    // The texts are copies, so the certificate can go before the record is handed out.
    X509_free(cert);
    // Set after the vector is complete, since its storage may move while it grows.
    h->info.elements = h->elements.data();
    h->info.count = static_cast<int>(h->elements.size());
    *info = &h->info;
    return TRV_OK;
}

// Ends the life of the record together with its elements and texts, so no pointer taken from it
// may be used afterwards. It accepts only a record made by trv_cert_info_from_der, or null, which
// does nothing.
extern "C" void trv_free_cert_info(trv_cert_info* info) {
    // The record is the first member of its holder.
    delete reinterpret_cast<trv_cert_info_holder*>(info);
}
