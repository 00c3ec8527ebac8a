// The BER layer on arbitrary bytes: whole trees of every class through loadObject, and a walk
// over nested elements with the reader primitives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/vrserutl/ks_asn.h"

namespace {

// The same bytes are decoded into five target types by load, which encodes each accepted object
// again, and are then read element by element by walk. Record is the mixed target: its constructor
// registers its members as children, two of them under the choice. Decoded values are not compared
// with anything.
class Record : public ksweb_v37_asnbase {
  public:
    Record() {
        register_child(&number);
        register_child(&text);
        register_child(&texts);
        register_child(&flag);
        register_child(&bits);
        register_child(&choice);
        register_child(&any);
        choice.register_child(&alt_int);
        choice.register_child(&alt_null);
    }
    ksasn_integer number;
    ksasn_octetstring text;
    ks_asn_sequenceof<ks_asn_octetstring> texts;
    ks_asn_boolean flag;
    ks_asn_namedbits bits;
    ks_asn_choice choice;
    ks_asn_integer alt_int;
    ks_asn_null alt_null;
    ks_asn_any any;
};

template <class T>
void load(const uint8_t* data, size_t size) {
    T obj;
    ks_asn_buffer_t b;
    b.length = static_cast<uint32_t>(size);
    // The buffer type needs a non-const pointer, but the fuzzer's input must not be modified, so
    // decoding may only read through it.
    b.data = const_cast<unsigned char*>(data);
    try {
        if (ks_asnbase::loadObject(&obj, 1, &b) == 0) {
            ks_asn_buffer_t out;
            // out starts uninitialised, so its data may be freed only after success.
            if (ks_asnbase::saveEncoding(&obj, 1, &out) == 0) {
                std::free(out.data);
            }
        }
    } catch (const ks_asn_exception&) {
    }
}

// Walks elements as a decoder of negotiation tokens does: type, length, then contents
// (primitive values read, constructed ones entered).
void walk(const unsigned char* p, uint32_t left, int depth) {
    while (left > 0 && depth < 40) {
        uint32_t tag;
        int cons;
        int cls;
        int definite;
        uint32_t len;
        if (ksAsnGetType(&p, &left, &tag, &cons, &cls) != 0 ||
            ksAsnGetLength(&p, &left, &definite, &len) != 0 || !definite) {
            return;
        }
        if (cons) {
            // The nested call works on copies of p and left, so the contents are stepped over
            // here. For 30 03 04 01 41 it reads the inner three bytes, then left drops from 3 to
            // 0.
            walk(p, len, depth + 1);
            p += len;
            left -= len;
            continue;
        }
        unsigned char* v = nullptr;
        uint32_t n = 0;
        // These readers take p and left by address, so no step follows as it does for constructed
        // elements.
        uint32_t rc = tag == 3   ? ksAsnGetBitstringValue(&p, &left, len, &v, &n)
                      : tag == 6 ? ksAsnGetOIDValue(&p, &left, len, &v, &n)
                                 : ksAsnGetOctetstringValue(&p, &left, len, &v, &n);
        // v starts null, so freeing it before the status check is valid even if nothing was
        // allocated.
        std::free(v);
        if (rc != 0) {
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) {
        return 0;
    }
    load<Record>(data, size);
    load<ks_asn_sequenceof<ks_asn_sequenceof<ks_asn_octetstring>>>(data, size);
    load<ks_asn_octetstring>(data, size);
    load<ks_asn_any>(data, size);
    load<ks_asn_bitstring>(data, size);
    walk(data, static_cast<uint32_t>(size), 0);
    return 0;
}
