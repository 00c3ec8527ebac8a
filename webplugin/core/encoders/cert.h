// Decoder of DER-encoded X.509 certificates into the texts that describe a client certificate:
// the serial number as dotted hex and the issuer's and subject's distinguished names.
#pragma once

#include <cstddef>
#include <cstdint>

// Memory functions through which the decoder allocates its texts, so that the caller's own
// allocator can free them. A null record means the process heap.
struct gtw_cert_mem_funcs {
    void* context;
    void* (*allocate)(void* context, size_t size);
    void (*free)(void* context, void* block);
    void* (*reallocate)(void* context, void* block, size_t oldSize, size_t newSize);
};

// Texts filled by the decoder; the caller frees each with the record's free function.
struct gtw_cert_texts {
    char* serial_number;
    char* issuer_dn;
    char* subject_dn;
};

// Decodes the certificate; 1 on success with all three texts set, 0 on failure with nothing
// left allocated. Names are written from the last relative distinguished name to the first,
// each attribute as NAME=value with the value escaped as RFC 4514 asks.
int gtw_decode_certificate(const unsigned char* der, int32_t length,
                           const gtw_cert_mem_funcs* memory, gtw_cert_texts* out);
