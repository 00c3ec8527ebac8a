// The single-sign-on token records as ASN.1 SEQUENCEs (every field present, in order, the
// first a version INTEGER 1; numbers INTEGER, texts OCTET STRING with their terminating zero
// byte) and the eight functions that convert between records and BER. Encodings handed out
// are malloc blocks the caller frees; decoded records belong to the caller.
#pragma once

#include <cstdint>

#include "platform/vrserutl/ks_asn.h"
#include "webruntime/cdsso/cdsso.h"

class asn_cdssoattr_t : public ksweb_v37_asnbase {
  public:
    explicit asn_cdssoattr_t(security_t security = 0);
    ksasn_octetstring name;
    ks_asn_sequenceof<ksasn_octetstring> values;
};

class asn_cdsso_attrlist_t : public ksweb_v37_asnbase {
  public:
    explicit asn_cdsso_attrlist_t(security_t security = 0);
    ks_asn_sequenceof<asn_cdssoattr_t> attributes;
};

class asn_token_t : public ksweb_v37_asnbase {
  public:
    explicit asn_token_t(security_t security = 0);
    ksasn_integer magic;
    ksasn_integer encrypted;
    ksasn_integer is_signed;
    ksasn_octetstring signature;
    ksasn_octetstring body;
};

class asn_authtok_t : public ksweb_v37_asnbase {
  public:
    explicit asn_authtok_t(security_t security = 0);
    ksasn_integer formatNumber;
    ksasn_integer reserved;
    ksasn_integer created;
    ksasn_octetstring user;
    ksasn_octetstring domain;
    asn_cdsso_attrlist_t attributes;
};

class asn_ecc_t : public ksweb_v37_asnbase {
  public:
    explicit asn_ecc_t(security_t security = 0);
    ksasn_integer created;
    ksasn_octetstring issuer;
    ksasn_octetstring ecommunityName;
    ksasn_octetstring vouchForUrl;
    asn_cdsso_attrlist_t attributes;
};

class asn_vft_t : public ksweb_v37_asnbase {
  public:
    explicit asn_vft_t(security_t security = 0);
    ksasn_integer created;
    ksasn_octetstring user;
    ksasn_octetstring domain;
    ksasn_octetstring ecommunityName;
    asn_cdsso_attrlist_t attributes;
    ksasn_integer status;
};

extern "C" {
// 1 on success (the caller frees *data), 0 on failure.
int asnEncodeToken(const cdsso_token_t* token, int localCodePage, uint32_t* length,
                   unsigned char** data);
int asnEncodeAuthTok(const cdsso_authtok_t* token, int localCodePage, uint32_t* length,
                     unsigned char** data);
int asnEncodeECC(const cdsso_ecc_t* token, int localCodePage, uint32_t* length,
                 unsigned char** data);
int asnEncodeVFT(const cdsso_vft_t* token, int localCodePage, uint32_t* length,
                 unsigned char** data);
// 1 on success (a new record the caller owns), 0 on failure. Up to 7 zero bytes may follow
// the encoding.
int asnDecodeToken(uint32_t length, const unsigned char* data, int localCodePage,
                   cdsso_token_t** token);
int asnDecodeAuthTok(uint32_t length, const unsigned char* data, int localCodePage,
                     cdsso_authtok_t** token);
int asnDecodeECC(uint32_t length, const unsigned char* data, int localCodePage,
                 cdsso_ecc_t** token);
int asnDecodeVFT(uint32_t length, const unsigned char* data, int localCodePage,
                 cdsso_vft_t** token);

// Frees an envelope record and its bytes (null is allowed).
void cdsso_token_record_free(cdsso_token_t* token);
}
