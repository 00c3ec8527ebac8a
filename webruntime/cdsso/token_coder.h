// Token coders: one object per encoding or decoding turns a token record into the text a
// browser carries ("name=" and base64) and back — BER of the record, protection with the
// named key of the key table, the outer envelope, base64. The coder owns its key names,
// working buffer and signature; the token record is the caller's (a decoded record is handed
// out with getDecodedToken).
#pragma once

#include <cstddef>
#include <cstdint>

class CDSSOKey;

class TokenCoder {
  public:
    // Coder statuses.
    enum {
        OK = 0,
        NO_KEY = 1,
        ENCODE_FAILED = 2,
        DECODE_FAILED = 3,
        ENCRYPT_FAILED = 4,
        DECRYPT_FAILED = 5,
        SIGN_FAILED = 6,
        BAD_SIGNATURE = 7,
        INVALID_INPUT = 8,
        PROTECTION_REFUSED = 9,
        OTHER_CIPHER_MODE = 10,
    };
    static constexpr int kMagicCBC = 410;
    static constexpr int kMagicECB = 372;

    TokenCoder() = default;
    TokenCoder(const TokenCoder&) = delete;
    TokenCoder& operator=(const TokenCoder&) = delete;
    virtual ~TokenCoder();

    int setEncodeInput(const char* keyName, int encrypt, int sign, int localCodePage,
                       const void* token);
    int setDecodeInput(const char* keyName, int encrypt, int sign, int localCodePage,
                       const char* text, size_t length);
    int encode();
    int decode();
    // A new copy of the text (free) and its length without the terminator.
    int getEncodedText(char** text, uint32_t* length) const;
    // Hands the decoded record out; the caller owns it.
    int getDecodedToken(void** token);
    // Replaces the working buffer (a malloc block taken over), freeing the old one.
    void setBuffer(unsigned char* data, size_t length);

  protected:
    virtual int encodeBody() = 0;
    virtual int decodeBody() = 0;
    virtual const char* argumentName() const = 0;
    virtual int wrap();
    virtual int unwrap();
    virtual int protect();
    virtual int unprotect();

    char* m_decodeKeyName = nullptr;
    char* m_encodeKeyName = nullptr;
    int m_encrypt = 0;
    int m_sign = 0;
    unsigned char* m_buffer = nullptr;
    size_t m_bufferLength = 0;
    unsigned char* m_signature = nullptr;
    size_t m_signatureLength = 0;
    int m_status = INVALID_INPUT;
    const void* m_token = nullptr;  // to encode
    void* m_decoded = nullptr;      // decoded, until handed out
    void (*m_freeDecoded)(void*) = nullptr;
    int m_localCodePage = 0;
};

class AuthTokCoder : public TokenCoder {
  protected:
    int encodeBody() override;
    int decodeBody() override;
    const char* argumentName() const override { return "KS-ID"; }
    int wrap() override { return OK; }
    int unwrap() override { return OK; }
    int protect() override;
    int unprotect() override;
};

class AuthTokNewCoder : public AuthTokCoder {
  protected:
    const char* argumentName() const override;
};

class ECCCoder : public TokenCoder {
  protected:
    int encodeBody() override;
    int decodeBody() override;
    const char* argumentName() const override { return "KS-ECC"; }
};

class VFTCoder : public TokenCoder {
  protected:
    int encodeBody() override;
    int decodeBody() override;
    const char* argumentName() const override;
};

// The coder of a token type (0 AuthTokCoder, 1 ECCCoder, 2 VFTCoder, 3 AuthTokNewCoder), or null.
TokenCoder* createTokenCoder(uint32_t type);
