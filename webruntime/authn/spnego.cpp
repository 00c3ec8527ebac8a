#include "webruntime/authn/spnego.h"

#include <cstdlib>
#include <cstring>

#include "platform/vrserutl/ks_asn_reader.h"
#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/vrwtrace.h"

namespace {

constexpr unsigned char kSpnegoOid[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x02};
constexpr unsigned char kKrb5Oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
constexpr unsigned char kNtlmSignature[] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

vrwtrace_s_t* trace() { return g_vrwrte_trace_components[2]; }

uint32_t reader_result(uint32_t st) {
    return st == 0 ? SPNEGO_OK : st == KS_ASN_NO_MEMORY ? SPNEGO_NO_MEMORY : SPNEGO_FAILED;
}

// A cursor over the bytes that one decoding step may read.
struct Cursor {
    const unsigned char* p;
    uint32_t remaining;
};

struct Header {
    uint32_t tag = 0;
    int constructed = 0;
    int cls = 0;
    int definite = 0;
    uint32_t length = 0;
};

uint32_t read_header(Cursor& c, Header& h, const char* step) {
    uint32_t st = ksAsnGetType(&c.p, &c.remaining, &h.tag, &h.constructed, &h.cls);
    if (st == 0) {
        st = ksAsnGetLength(&c.p, &c.remaining, &h.definite, &h.length);
    }
    if (st != 0) {
        VRWTRACE(trace(), 4, "%s():\treader status = 0x%x\tremaining = %u\n", step, st,
                 c.remaining);
    }
    return reader_result(st);
}

uint32_t fail(const char* step, const char* what, uint32_t value) {
    VRWTRACE(trace(), 4, "%s():\t%s = %u\n", step, what, value);
    return SPNEGO_FAILED;
}

spnego_element* new_element(unsigned char* data, uint32_t length) {
    auto* e = static_cast<spnego_element*>(calloc(1, sizeof(spnego_element)));
    if (e != nullptr) {
        e->data = data;
        e->length = length;
    }
    return e;
}

// A new copy of the bytes (at least one byte is allocated), or null.
unsigned char* copy_bytes(const unsigned char* data, uint32_t length) {
    auto* copy = static_cast<unsigned char*>(malloc(length > 0 ? length : 1));
    if (copy != nullptr) {
        memcpy(copy, data, length);
    }
    return copy;
}

void free_element(spnego_element* e) {
    if (e != nullptr) {
        free(e->data);
        free(e);
    }
}

// Reads one field's contents from a cursor over exactly the field's bytes.
uint32_t decode_field(uint32_t tag, Cursor c, spnego_element** out) {
    const char* step = "decodeNegTokenInitField";
    Header h;
    if (uint32_t r = read_header(c, h, step); r != 0) {
        return r;
    }
    if (h.cls != KS_ASN_UNIVERSAL) {
        return fail(step, "asnClass", static_cast<uint32_t>(h.cls));
    }
    if (!h.definite || h.length != c.remaining) {
        return fail(step, "asnLength", h.length);
    }
    unsigned char* data = nullptr;
    uint32_t len = 0;
    uint32_t st = 0;
    switch (tag) {
        case 0:  // mechTypes: the SEQUENCE OF OIDs, kept raw
            if (!h.constructed || h.tag != 16) {
                return fail(step, "asnType", h.tag);
            }
            data = copy_bytes(c.p, h.length);
            if (data == nullptr) {
                return SPNEGO_NO_MEMORY;
            }
            len = h.length;
            c.remaining = 0;
            break;
        case 1:  // reqFlags
            st = ksAsnGetBitstringValue(&c.p, &c.remaining, h.length, &data, &len);
            break;
        default:  // mechToken, mechListMIC
            if (h.constructed || h.tag != 4) {
                return fail(step, "asnType", h.tag);
            }
            st = ksAsnGetOctetstringValue(&c.p, &c.remaining, h.length, &data, &len);
            break;
    }
    if (st != 0) {
        VRWTRACE(trace(), 4, "%s():\treader status = 0x%x\ttag = %u\n", step, st, tag);
        return reader_result(st);
    }
    if (c.remaining != 0) {
        free(data);
        return fail(step, "leftover", c.remaining);
    }
    *out = new_element(data, len);
    if (*out == nullptr) {
        free(data);
        return SPNEGO_NO_MEMORY;
    }
    return SPNEGO_OK;
}

uint32_t decode_neg_token_init(Cursor& c, spnego_token* tok) {
    const char* step = "decodeNegTokenInit";
    Header h;
    if (uint32_t r = read_header(c, h, step); r != 0) {
        return r;
    }
    if (h.cls != KS_ASN_UNIVERSAL || !h.constructed || h.tag != 16) {
        return fail(step, "asnType", h.tag);
    }
    if (!h.definite || h.length != c.remaining) {
        return fail(step, "asnLength", h.length);
    }
    spnego_element** fields[] = {&tok->body.init.mechTypes, &tok->body.init.reqFlags,
                                 &tok->body.init.mechToken, &tok->body.init.mechListMIC};
    while (c.remaining > 0) {
        Header f;
        if (uint32_t r = read_header(c, f, step); r != 0) {
            return r;
        }
        if (f.cls != KS_ASN_CONTEXT || !f.constructed) {
            return fail(step, "asnClass", static_cast<uint32_t>(f.cls));
        }
        if (!f.definite || f.length > c.remaining) {
            return fail(step, "asnLength", f.length);
        }
        if (f.tag > 3 || *fields[f.tag] != nullptr) {
            return fail(step, "asnType", f.tag);
        }
        Cursor field{c.p, f.length};
        c.p += f.length;
        c.remaining -= f.length;
        if (uint32_t r = decode_field(f.tag, field, fields[f.tag]); r != 0) {
            return r;
        }
    }
    return SPNEGO_OK;
}

uint32_t decode_negotiation_token(const unsigned char* data, uint32_t length, spnego_token* tok) {
    const char* step = "decodeNegotiationToken";
    Cursor c{data, length};
    Header h;
    if (uint32_t r = read_header(c, h, step); r != 0) {
        return r;
    }
    if (h.cls == KS_ASN_APPLICATION && h.tag == 0 && h.constructed) {
        if (!h.definite || h.length != c.remaining) {
            return fail(step, "asnLength", h.length);
        }
        Header o;
        if (uint32_t r = read_header(c, o, step); r != 0) {
            return r;
        }
        if (o.cls != KS_ASN_UNIVERSAL || o.constructed || o.tag != 6 || !o.definite) {
            return fail(step, "asnType", o.tag);
        }
        unsigned char* oid = nullptr;
        uint32_t oidLen = 0;
        if (uint32_t st = ksAsnGetOIDValue(&c.p, &c.remaining, o.length, &oid, &oidLen); st != 0) {
            VRWTRACE(trace(), 4, "%s():\tOID reader status = 0x%x\n", step, st);
            return reader_result(st);
        }
        bool krb5 = oidLen == sizeof kKrb5Oid && memcmp(oid, kKrb5Oid, oidLen) == 0;
        bool spnego = oidLen == sizeof kSpnegoOid && memcmp(oid, kSpnegoOid, oidLen) == 0;
        free(oid);
        if (krb5) {
            unsigned char* copy = copy_bytes(data, length);
            if (copy == nullptr) {
                return SPNEGO_NO_MEMORY;
            }
            tok->type = SPNEGO_KERBEROS_V5;
            tok->body.raw.data = copy;
            tok->body.raw.length = length;
            return SPNEGO_OK;
        }
        if (!spnego) {
            return fail(step, "oidLength", oidLen);
        }
        if (uint32_t r = read_header(c, h, step); r != 0) {
            return r;
        }
    }
    if (h.cls != KS_ASN_CONTEXT || !h.constructed) {
        return fail(step, "asnClass", static_cast<uint32_t>(h.cls));
    }
    if (!h.definite || h.length != c.remaining) {
        return fail(step, "asnLength", h.length);
    }
    if (h.tag != 0) {
        return fail(step, "asnType", h.tag);
    }
    tok->type = SPNEGO_NEG_TOKEN_INIT;
    uint32_t r = decode_neg_token_init(c, tok);
    if (r == 0 && c.remaining != 0) {
        return fail(step, "leftover", c.remaining);
    }
    return r;
}

}  // namespace

extern "C" {

uint32_t spnegoDecode(const char* token, uint32_t length, spnego_token** out, int base64) {
    if (out == nullptr) {
        return SPNEGO_FAILED;
    }
    *out = nullptr;
    if (token == nullptr) {
        return SPNEGO_FAILED;
    }
    unsigned char* decoded = nullptr;
    uint32_t dataLen = length;
    const auto* data = reinterpret_cast<const unsigned char*>(token);
    if (base64 != 0) {
        dataLen = 0;
        base64_std_decode(token, length, &decoded, &dataLen);
        if (decoded == nullptr) {
            VRWTRACE(trace(), 4, "spnegoDecode():\tbase64_decode = %d\tdecoded_buf_len = %d\n", 0,
                     0);
            return SPNEGO_NO_MEMORY;
        }
        data = decoded;
    }
    if (dataLen == 0) {
        VRWTRACE(trace(), 4, "spnegoDecode():\tbase64_decode = %d\tdecoded_buf_len = %d\n",
                 base64, 0);
        free(decoded);
        return SPNEGO_FAILED;
    }
    auto* tok = static_cast<spnego_token*>(calloc(1, sizeof(spnego_token)));
    if (tok == nullptr) {
        free(decoded);
        return SPNEGO_NO_MEMORY;
    }
    if (dataLen >= 9 && memcmp(data, kNtlmSignature, sizeof kNtlmSignature) == 0) {
        unsigned char* copy = decoded;
        if (copy == nullptr && (copy = copy_bytes(data, dataLen)) == nullptr) {
            free(tok);
            return SPNEGO_NO_MEMORY;
        }
        tok->type = SPNEGO_NTLMSSP;
        tok->body.raw.data = copy;
        tok->body.raw.length = dataLen;
        *out = tok;
        return SPNEGO_OK;
    }
    uint32_t r = decode_negotiation_token(data, dataLen, tok);
    free(decoded);
    if (r != 0) {
        spnegoFree(&tok);
        return r;
    }
    *out = tok;
    return SPNEGO_OK;
}

uint32_t spnegoGetMechToken(const char* token, uint32_t length, unsigned char** mechToken,
                            uint32_t* mechTokenLength, spnego_token** out) {
    if (mechToken == nullptr || mechTokenLength == nullptr || out == nullptr) {
        if (mechToken != nullptr) {
            *mechToken = nullptr;
        }
        if (mechTokenLength != nullptr) {
            *mechTokenLength = 0;
        }
        if (out != nullptr) {
            *out = nullptr;
        }
        return SPNEGO_OK;
    }
    *mechToken = nullptr;
    *mechTokenLength = 0;
    *out = nullptr;
    spnego_token* tok = nullptr;
    if (uint32_t r = spnegoDecode(token, length, &tok, 1); r != 0) {
        return r;
    }
    if (tok->type == SPNEGO_NTLMSSP || tok->type == SPNEGO_KERBEROS_V5) {
        *mechToken = tok->body.raw.data;
        *mechTokenLength = tok->body.raw.length;
    } else {
        spnego_element* e = tok->body.init.mechToken;  // responseToken for a NegTokenTarg
        if (e == nullptr) {
            VRWTRACE(trace(), 4, "spnegoGetMechToken():\ttoken type = %u\tmechToken = %d\n",
                     tok->type, 0);
            spnegoFree(&tok);
            return SPNEGO_FAILED;
        }
        *mechToken = e->data;
        *mechTokenLength = e->length;
    }
    *out = tok;
    return SPNEGO_OK;
}

void spnegoFree(spnego_token** token) {
    if (token == nullptr || *token == nullptr) {
        return;
    }
    spnego_token* t = *token;
    if (t->type == SPNEGO_NEG_TOKEN_INIT || t->type == SPNEGO_NEG_TOKEN_TARG) {
        free_element(t->body.init.mechTypes);
        free_element(t->body.init.reqFlags);
        free_element(t->body.init.mechToken);
        free_element(t->body.init.mechListMIC);
    } else {
        free(t->body.raw.data);
    }
    free(t);
    *token = nullptr;
}
}
