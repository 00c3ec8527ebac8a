#include "webruntime/cdsso/cdsso_asn.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "webruntime/webcore/utf8.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

// Stores a text with its terminating zero (a null text as one zero byte), in the local code
// page when asked.
uint32_t put_text(ks_asn_octetstring& o, const char* text, int localCodePage) {
    if (text == nullptr) {
        static const unsigned char zero = 0;
        return o.set_value(&zero, 1);
    }
    if (!localCodePage) {
        return o.set_value(reinterpret_cast<const unsigned char*>(text),
                           static_cast<uint32_t>(std::strlen(text) + 1));
    }
    char* local = vrw_utf8_to_local(text, static_cast<uint32_t>(std::strlen(text)));
    if (local == nullptr) {
        return KS_ASN_NO_MEMORY;
    }
    uint32_t rc = o.set_value(reinterpret_cast<const unsigned char*>(local),
                              static_cast<uint32_t>(std::strlen(local) + 1));
    std::free(local);
    return rc;
}

// A text field of a received record: an empty value is an error (1) unless allowEmpty,
// in which case the text stays null.
uint32_t get_text(const ks_asn_octetstring& o, int localCodePage, char** out, bool allowEmpty) {
    const unsigned char* v = nullptr;
    uint32_t n = 0;
    if (o.get_value(v, n) != 0) {
        return 1;
    }
    if (n == 0) {
        *out = nullptr;
        return allowEmpty ? 0 : 1;
    }
    if (localCodePage) {
        uint32_t len = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(v), n));
        *out = vrw_local_to_utf8(reinterpret_cast<const char*>(v), len);
        return *out != nullptr ? 0 : static_cast<uint32_t>(KS_ASN_NO_MEMORY);
    }
    char* t = static_cast<char*>(xmalloc(uint64_t{n} + 1));
    std::memcpy(t, v, n);
    t[n] = '\0';
    *out = t;
    return 0;
}

uint32_t get_int(const ks_asn_integer& o, int32_t* out) {
    int v = 0;
    uint32_t rc = o.get_value(v);
    *out = v;
    return rc;
}

uint32_t put_attrs(asn_cdsso_attrlist_t& a, const cdsso_attrlist_t* list, int localCodePage) {
    if (list == nullptr) {
        return 0;
    }
    for (uint64_t i = 0; i < list->count; ++i) {
        const cdsso_usr_attr_t* attr = list->attrs != nullptr ? list->attrs[i] : nullptr;
        asn_cdssoattr_t* e = a.attributes.add_child();
        if (e == nullptr) {
            return KS_ASN_NO_MEMORY;
        }
        uint32_t rc = put_text(e->name, attr != nullptr ? attr->name : nullptr, localCodePage);
        if (rc != 0) {
            return rc;
        }
        uint64_t nv = attr != nullptr ? attr->valueCount : 0;
        for (uint64_t j = 0; j < nv; ++j) {
            ksasn_octetstring* v = e->values.add_child();
            if (v == nullptr) {
                return KS_ASN_NO_MEMORY;
            }
            rc = put_text(*v, attr->values != nullptr ? attr->values[j] : nullptr, localCodePage);
            if (rc != 0) {
                return rc;
            }
        }
    }
    return 0;
}

uint32_t get_attrs(const asn_cdsso_attrlist_t& a, int localCodePage, cdsso_attrlist_t** out) {
    auto* list = static_cast<cdsso_attrlist_t*>(xcalloc(1, sizeof(cdsso_attrlist_t)));
    *out = list;
    int count = a.attributes.get_child_count();
    if (count == 0) {
        return 0;
    }
    list->attrs = static_cast<cdsso_usr_attr_t**>(
        xcalloc(static_cast<uint64_t>(count), sizeof(cdsso_usr_attr_t*)));
    for (int i = 0; i < count; ++i) {
        const asn_cdssoattr_t* e = a.attributes[i];
        if (e == nullptr) {
            return KS_ASN_NO_MEMORY;
        }
        auto* attr = static_cast<cdsso_usr_attr_t*>(xcalloc(1, sizeof(cdsso_usr_attr_t)));
        list->attrs[i] = attr;
        list->count = static_cast<uint64_t>(i) + 1;
        if (get_text(e->name, localCodePage, &attr->name, false) != 0) {
            return 1;
        }
        int nv = e->values.get_child_count();
        if (nv == 0) {
            continue;
        }
        attr->values = static_cast<char**>(xcalloc(static_cast<uint64_t>(nv), sizeof(char*)));
        for (int j = 0; j < nv; ++j) {
            const ksasn_octetstring* v = e->values[j];
            if (v == nullptr) {
                return KS_ASN_NO_MEMORY;
            }
            attr->valueCount = static_cast<uint64_t>(j) + 1;
            if (get_text(*v, localCodePage, &attr->values[j], false) != 0) {
                return 1;
            }
        }
    }
    return 0;
}

uint32_t put_bytes(ks_asn_octetstring& o, const unsigned char* bytes, uint32_t length) {
    if (bytes == nullptr || length == 0) {
        return o.set_value(nullptr, 0);
    }
    return o.set_value(bytes, length);
}

uint32_t get_bytes(const ks_asn_octetstring& o, unsigned char** bytes, uint32_t* length) {
    const unsigned char* v = nullptr;
    uint32_t n = 0;
    uint32_t rc = o.get_value(v, n);
    if (rc != 0) {
        return rc;
    }
    *length = n;
    *bytes = nullptr;
    if (n > 0) {
        *bytes = static_cast<unsigned char*>(xmalloc(n));
        std::memcpy(*bytes, v, n);
    }
    return 0;
}

// Runs an encoding or decoding step: exceptions of the object layer are printed and fail.
template <typename F>
int guarded(F step) {
    try {
        return step();
    } catch (const ks_asn_exception& e) {
        e.print();
        return 0;
    } catch (...) {
        return 0;
    }
}

int save(ks_asn_object& tree, uint32_t* length, unsigned char** data) {
    ks_asn_buffer_t b;
    if (ks_asnbase::saveEncoding(&tree, 1, &b) != 0) {
        return 0;
    }
    *length = b.length;
    *data = b.data;
    return 1;
}

bool load(ks_asn_object& tree, uint32_t length, const unsigned char* data) {
    if (data == nullptr) {
        return false;
    }
    ks_asn_buffer_t b;
    b.length = length;
    b.data = const_cast<unsigned char*>(data);
    return ks_asnbase::loadObject(&tree, 1, &b) == 0;
}

// The created time travels as a 32-bit INTEGER and comes back as its unsigned value.
int32_t time_out(int64_t t) { return static_cast<int32_t>(static_cast<uint32_t>(t)); }
int64_t time_in(int32_t v) { return static_cast<int64_t>(static_cast<uint32_t>(v)); }

// Encodes a record: fill copies its fields into the tree (true on success). 1 or 0.
template <class Tree, class Rec, class Fill>
int encode_record(const Rec* rec, uint32_t* length, unsigned char** data, Fill fill) {
    if (rec == nullptr || length == nullptr || data == nullptr) {
        return 0;
    }
    return guarded([&] {
        Tree t;
        return fill(t, *rec) ? save(t, length, data) : 0;
    });
}

// Decodes a record: extract copies the fields out into a new zeroed record (true on
// success); a partly filled record goes back through release. 1 or 0.
template <class Tree, class Rec, class Extract, class Release>
int decode_record(uint32_t length, const unsigned char* data, Rec** out, Extract extract,
                  Release release) {
    if (out == nullptr) {
        return 0;
    }
    *out = nullptr;
    return guarded([&] {
        Tree t;
        if (!load(t, length, data)) {
            return 0;
        }
        auto* r = static_cast<Rec*>(xcalloc(1, sizeof(Rec)));
        if (!extract(t, *r)) {
            release(r);
            return 0;
        }
        *out = r;
        return 1;
    });
}

}  // namespace

// ---- the record classes ----

asn_cdssoattr_t::asn_cdssoattr_t(security_t s) : ksweb_v37_asnbase(s), name(s), values(s) {
    set_type_name("cdsso_usr_attr_t");
    register_child(&name);
    register_child(&values);
}

asn_cdsso_attrlist_t::asn_cdsso_attrlist_t(security_t s) : ksweb_v37_asnbase(s), attributes(s) {
    set_type_name("kqextattr_t");
    register_child(&attributes);
}

asn_token_t::asn_token_t(security_t s)
    : ksweb_v37_asnbase(s), magic(s), encrypted(s), is_signed(s), signature(s), body(s) {
    set_type_name("cdsso_token_t");
    for (ks_asn_object* c : std::initializer_list<ks_asn_object*>{&magic, &encrypted, &is_signed,
                                                                  &signature, &body}) {
        register_child(c);
    }
}

asn_authtok_t::asn_authtok_t(security_t s)
    : ksweb_v37_asnbase(s), formatNumber(s), reserved(s), created(s), user(s), domain(s),
      attributes(s) {
    set_type_name("cdsso_authtok_t");
    for (ks_asn_object* c : std::initializer_list<ks_asn_object*>{&formatNumber, &reserved, &created,
                                                                  &user, &domain, &attributes}) {
        register_child(c);
    }
}

asn_ecc_t::asn_ecc_t(security_t s)
    : ksweb_v37_asnbase(s), created(s), issuer(s), ecommunityName(s), vouchForUrl(s),
      attributes(s) {
    set_type_name("cdsso_ecc_t");
    for (ks_asn_object* c : std::initializer_list<ks_asn_object*>{&created, &issuer, &ecommunityName,
                                                                  &vouchForUrl, &attributes}) {
        register_child(c);
    }
}

asn_vft_t::asn_vft_t(security_t s)
    : ksweb_v37_asnbase(s), created(s), user(s), domain(s), ecommunityName(s), attributes(s),
      status(s) {
    set_type_name("cdsso_vft_t");
    for (ks_asn_object* c : std::initializer_list<ks_asn_object*>{&created, &user, &domain,
                                                                  &ecommunityName, &attributes,
                                                                  &status}) {
        register_child(c);
    }
}

// ---- the eight functions ----

extern "C" {

void cdsso_token_record_free(cdsso_token_t* token) {
    if (token != nullptr) {
        std::free(token->signature);
        std::free(token->body);
        std::free(token);
    }
}

int asnEncodeToken(const cdsso_token_t* token, int, uint32_t* length, unsigned char** data) {
    return encode_record<asn_token_t>(token, length, data, [](asn_token_t& t, const cdsso_token_t& r) {
        return t.magic.set_value(r.magic) == 0 && t.encrypted.set_value(r.encrypted) == 0 &&
               t.is_signed.set_value(r.is_signed) == 0 &&
               put_bytes(t.signature, r.signature, r.signatureLength) == 0 &&
               put_bytes(t.body, r.body, r.bodyLength) == 0;
    });
}

int asnEncodeAuthTok(const cdsso_authtok_t* token, int lcp, uint32_t* length,
                     unsigned char** data) {
    return encode_record<asn_authtok_t>(token, length, data, [lcp](asn_authtok_t& t, const cdsso_authtok_t& r) {
        return t.formatNumber.set_value(r.formatNumber) == 0 &&
               t.reserved.set_value(r.reserved) == 0 &&
               t.created.set_value(time_out(r.created)) == 0 && put_text(t.user, r.user, lcp) == 0 &&
               put_text(t.domain, r.domain, lcp) == 0 &&
               put_attrs(t.attributes, r.attributes, lcp) == 0;
    });
}

int asnEncodeECC(const cdsso_ecc_t* token, int lcp, uint32_t* length, unsigned char** data) {
    return encode_record<asn_ecc_t>(token, length, data, [lcp](asn_ecc_t& t, const cdsso_ecc_t& r) {
        return t.created.set_value(time_out(r.created)) == 0 &&
               put_text(t.issuer, r.issuer, lcp) == 0 &&
               put_text(t.ecommunityName, r.ecommunityName, lcp) == 0 &&
               put_text(t.vouchForUrl, r.vouchForUrl, lcp) == 0 &&
               put_attrs(t.attributes, r.attributes, lcp) == 0;
    });
}

int asnEncodeVFT(const cdsso_vft_t* token, int lcp, uint32_t* length, unsigned char** data) {
    return encode_record<asn_vft_t>(token, length, data, [lcp](asn_vft_t& t, const cdsso_vft_t& r) {
        return t.created.set_value(time_out(r.created)) == 0 && put_text(t.user, r.user, lcp) == 0 &&
               put_text(t.domain, r.domain, lcp) == 0 &&
               put_text(t.ecommunityName, r.ecommunityName, lcp) == 0 &&
               put_attrs(t.attributes, r.attributes, lcp) == 0 &&
               t.status.set_value(r.status) == 0;
    });
}

int asnDecodeToken(uint32_t length, const unsigned char* data, int, cdsso_token_t** token) {
    return decode_record<asn_token_t>(
        length, data, token,
        [](const asn_token_t& t, cdsso_token_t& r) {
            return get_int(t.magic, &r.magic) == 0 && get_int(t.encrypted, &r.encrypted) == 0 &&
                   get_int(t.is_signed, &r.is_signed) == 0 &&
                   get_bytes(t.signature, &r.signature, &r.signatureLength) == 0 &&
                   get_bytes(t.body, &r.body, &r.bodyLength) == 0;
        },
        cdsso_token_record_free);
}

int asnDecodeAuthTok(uint32_t length, const unsigned char* data, int lcp,
                     cdsso_authtok_t** token) {
    return decode_record<asn_authtok_t>(
        length, data, token,
        [lcp](const asn_authtok_t& t, cdsso_authtok_t& r) {
            int32_t created = 0;
            // An empty domain stays null; every other text holds at least its terminator.
            bool ok = get_int(t.formatNumber, &r.formatNumber) == 0 &&
                      get_int(t.reserved, &r.reserved) == 0 && get_int(t.created, &created) == 0 &&
                      get_text(t.user, lcp, &r.user, false) == 0 &&
                      get_text(t.domain, lcp, &r.domain, true) == 0 &&
                      get_attrs(t.attributes, lcp, &r.attributes) == 0;
            r.created = time_in(created);
            return ok;
        },
        [](cdsso_authtok_t* r) { cdsso_authtok_free(&r); });
}

int asnDecodeECC(uint32_t length, const unsigned char* data, int lcp, cdsso_ecc_t** token) {
    return decode_record<asn_ecc_t>(
        length, data, token,
        [lcp](const asn_ecc_t& t, cdsso_ecc_t& r) {
            int32_t created = 0;
            bool ok = get_text(t.issuer, lcp, &r.issuer, false) == 0 &&
                      get_text(t.ecommunityName, lcp, &r.ecommunityName, false) == 0 &&
                      get_text(t.vouchForUrl, lcp, &r.vouchForUrl, false) == 0 &&
                      get_int(t.created, &created) == 0 &&
                      get_attrs(t.attributes, lcp, &r.attributes) == 0;
            r.created = time_in(created);
            return ok;
        },
        [](cdsso_ecc_t* r) { cdsso_ecc_free(&r); });
}

int asnDecodeVFT(uint32_t length, const unsigned char* data, int lcp, cdsso_vft_t** token) {
    return decode_record<asn_vft_t>(
        length, data, token,
        [lcp](const asn_vft_t& t, cdsso_vft_t& r) {
            int32_t created = 0;
            bool ok = get_int(t.status, &r.status) == 0 &&
                      get_text(t.user, lcp, &r.user, false) == 0 &&
                      get_text(t.domain, lcp, &r.domain, false) == 0 &&
                      get_text(t.ecommunityName, lcp, &r.ecommunityName, false) == 0 &&
                      get_int(t.created, &created) == 0 &&
                      get_attrs(t.attributes, lcp, &r.attributes) == 0;
            r.created = time_in(created);
            return ok;
        },
        [](cdsso_vft_t* r) { cdsso_vft_free(&r); });
}

}  // extern "C"
