/*
 * Turns a token record into protected text and back. Encoding runs the record through encodeBody,
 * protect and wrap, then writes the argument name, '=' and base64; decoding strips the name and
 * undoes the steps in reverse order. The steps hand their bytes on through m_buffer, and m_status
 * carries the first failure, which stops the later steps. A set...Input call must come first, and
 * the result is fetched with getEncodedText or getDecodedToken. The kinds of token differ in their
 * body codec, their argument name and, for authentication tokens, stricter protection rules.
 */
#include "webruntime/cdsso/token_coder.h"

#include <cstdlib>
#include <cstring>

#include "webruntime/cdsso/cdsso.h"
#include "webruntime/cdsso/cdsso_asn.h"
#include "webruntime/cdsso/cdsso_keytab.h"
#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

// Read anew for each envelope, so a token wrapped in one cipher mode is refused with
// OTHER_CIPHER_MODE once the setting has changed.
int current_magic() { return CDSSODesKey::getUseCBC() ? TokenCoder::kMagicCBC : TokenCoder::kMagicECB; }

// The codec and key functions take 32-bit lengths, so a larger size_t must be refused before the
// cast: 0xFFFFFFFF passes, 0x100000000 does not.
bool fits32(size_t n) { return n <= 0xFFFFFFFFu; }

// A configured argument name when the setting says to use it, else the fixed one.
const char* configured_or(uint32_t use, const char* configured, const char* fixed) {
    return use != 0 && configured != nullptr && *configured != '\0' ? configured : fixed;
}

}  // namespace

// m_decoded is still set only when nobody fetched the record; it needs the free function of its
// own kind, while the other blocks are released with plain free.
TokenCoder::~TokenCoder() {
    if (m_decoded != nullptr && m_freeDecoded != nullptr) {
        m_freeDecoded(m_decoded);
    }
    std::free(m_decodeKeyName);
    std::free(m_encodeKeyName);
    std::free(m_buffer);
    std::free(m_signature);
}

// Takes ownership of data, which must be a malloc block, and frees the block it replaces. Pointers
// into the old buffer are dead after the call.
void TokenCoder::setBuffer(unsigned char* data, size_t length) {
    if (data != m_buffer) {
        std::free(m_buffer);
    }
    m_buffer = data;
    m_bufferLength = length;
}

int TokenCoder::setEncodeInput(const char* keyName, int encrypt, int sign, int localCodePage,
                               const void* token) {
    if (keyName == nullptr || token == nullptr) {
        return m_status = INVALID_INPUT;
    }
    std::free(m_encodeKeyName);
    m_encodeKeyName = xstrdup(keyName);
    m_encrypt = encrypt;
    m_sign = sign;
    m_localCodePage = localCodePage;
    // Only the pointer is kept, so the caller's record must outlive encode().
    m_token = token;
    setBuffer(nullptr, 0);
    return m_status = OK;
}

int TokenCoder::setDecodeInput(const char* keyName, int encrypt, int sign, int localCodePage,
                               const char* text, size_t length) {
    if (keyName == nullptr || text == nullptr || length == 0 || !fits32(length)) {
        return m_status = INVALID_INPUT;
    }
    std::free(m_decodeKeyName);
    m_decodeKeyName = xstrdup(keyName);
    // The sum is done in 64 bits because length may be 0xFFFFFFFF, which would wrap to 0 with a
    // 32-bit size_t. The added zero is not counted in m_bufferLength.
    auto* copy = static_cast<unsigned char*>(xmalloc(uint64_t{length} + 1));
    std::memcpy(copy, text, length);
    copy[length] = 0;
    setBuffer(copy, length);
    m_encrypt = encrypt;
    m_sign = sign;
    m_localCodePage = localCodePage;
    return m_status = OK;
}

int TokenCoder::encode() {
    if (m_status != OK) {
        return m_status;
    }
    if ((m_status = encodeBody()) != OK || (m_status = protect()) != OK ||
        (m_status = wrap()) != OK) {
        return m_status;
    }
    if (!fits32(m_bufferLength)) {
        return m_status = INVALID_INPUT;
    }
    uint32_t len = static_cast<uint32_t>(m_bufferLength);
    char* b64 = CDSSODesKey::getUsePre510Tokens() ? mime64_encode(m_buffer, len)
                                                  : base64_std_encode(m_buffer, len);
    const char* name = argumentName();
    size_t nlen = std::strlen(name);
    size_t blen = std::strlen(b64);
    // Room for name, '=', base64 and the terminating zero: a 5-byte name with 8 base64 characters
    // takes 15 bytes and has length 14.
    auto* text = static_cast<unsigned char*>(xmalloc(nlen + 1 + blen + 1));
    std::memcpy(text, name, nlen);
    text[nlen] = '=';
    std::memcpy(text + nlen + 1, b64, blen + 1);
    std::free(b64);
    setBuffer(text, nlen + 1 + blen);
    return m_status = OK;
}

int TokenCoder::decode() {
    if (m_status != OK) {
        return m_status;
    }
    const char* text = reinterpret_cast<const char*>(m_buffer);
    size_t len = m_bufferLength;
    const char* name = argumentName();
    size_t nlen = std::strlen(name);
    // The name is optional. When it is there, one more byte is skipped for the '='; a text that
    // ends at that point leaves len at 0 and is refused below. "KS-ECC=" has 7 bytes, so skip is 7
    // and nothing remains.
    if (len >= nlen && std::memcmp(text, name, nlen) == 0) {
        size_t skip = nlen + 1 < len ? nlen + 1 : len;
        text += skip;
        len -= skip;
    }
    if (len == 0) {
        return m_status = INVALID_INPUT;
    }
    unsigned char* raw = nullptr;
    uint32_t rawLen = 0;
    if (CDSSODesKey::getUsePre510Tokens()) {
        mime64_decode(text, static_cast<uint32_t>(len), &raw, &rawLen);
    } else {
        base64_std_decode(text, static_cast<uint32_t>(len), &raw, &rawLen);
    }
    if (raw == nullptr || rawLen == 0) {
        std::free(raw);
        return m_status = INVALID_INPUT;
    }
    setBuffer(raw, rawLen);
    if ((m_status = unwrap()) != OK || (m_status = unprotect()) != OK) {
        return m_status;
    }
    return m_status = decodeBody();
}

// Hands out a copy that the caller must release; length leaves out the final zero. On failure the
// arguments stay untouched.
int TokenCoder::getEncodedText(char** text, uint32_t* length) const {
    if (m_status == OK && m_buffer != nullptr && m_bufferLength > 0 && text != nullptr &&
        length != nullptr) {
        *text = static_cast<char*>(xmalloc(m_bufferLength + 1));
        std::memcpy(*text, m_buffer, m_bufferLength);
        (*text)[m_bufferLength] = '\0';
        *length = static_cast<uint32_t>(m_bufferLength);
    }
    return m_status;
}

int TokenCoder::getDecodedToken(void** token) {
    if (m_status == OK && m_decoded != nullptr && token != nullptr) {
        *token = m_decoded;
        // Ownership moves to the caller: clearing the member keeps the destructor from freeing the
        // record. A second call returns the same status but sets no token.
        m_decoded = nullptr;
    }
    return m_status;
}

// Signs before it encrypts, so the signature covers the plain record and unprotect has to decrypt
// before it can verify. With neither flag the buffer passes unchanged and wrap refuses it.
int TokenCoder::protect() {
    CDSSOKey* key = CDSSOKeyTable::instance().getKey(m_encodeKeyName);
    if (key == nullptr) {
        return NO_KEY;
    }
    if (!fits32(m_bufferLength)) {
        return ENCODE_FAILED;
    }
    uint32_t len = static_cast<uint32_t>(m_bufferLength);
    if (m_sign) {
        unsigned char* sig = nullptr;
        uint32_t sigLen = 0;
        if (key->signBuffer(len, m_buffer, &sigLen, &sig) != CDSSOKey::SUCCESS) {
            return SIGN_FAILED;
        }
        std::free(m_signature);
        m_signature = sig;
        m_signatureLength = sigLen;
    }
    if (m_encrypt) {
        unsigned char* out = nullptr;
        uint32_t outLen = 0;
        if (key->encryptBuffer(len, m_buffer, &outLen, &out) != CDSSOKey::SUCCESS) {
            return ENCRYPT_FAILED;
        }
        setBuffer(out, outLen);
    }
    return OK;
}

int TokenCoder::unprotect() {
    CDSSOKey* key = CDSSOKeyTable::instance().getKey(m_decodeKeyName);
    if (key == nullptr) {
        return NO_KEY;
    }
    if (m_encrypt) {
        unsigned char* out = nullptr;
        uint32_t outLen = 0;
        if (key->decryptBuffer(static_cast<uint32_t>(m_bufferLength), m_buffer, &outLen, &out) !=
            CDSSOKey::SUCCESS) {
            return DECRYPT_FAILED;
        }
        setBuffer(out, outLen);
    }
    if (m_sign && key->verifyBuffer(static_cast<uint32_t>(m_bufferLength), m_buffer,
                                    static_cast<uint32_t>(m_signatureLength),
                                    m_signature) != CDSSOKey::SUCCESS) {
        return BAD_SIGNATURE;
    }
    return OK;
}

int TokenCoder::wrap() {
    // A token with neither encryption nor signature could be made by anyone.
    if (!m_encrypt && !m_sign) {
        return PROTECTION_REFUSED;
    }
    if (!fits32(m_bufferLength) || !fits32(m_signatureLength)) {
        return ENCODE_FAILED;
    }
    // The envelope only borrows m_signature and m_buffer, so it is not freed; setBuffer below
    // releases the body once asnEncodeToken has written its output.
    cdsso_token_t env{};
    env.magic = current_magic();
    env.encrypted = m_encrypt ? 1 : 0;
    env.is_signed = m_sign ? 1 : 0;
    env.signatureLength = static_cast<uint32_t>(m_signatureLength);
    env.signature = m_signature;
    env.bodyLength = static_cast<uint32_t>(m_bufferLength);
    env.body = m_buffer;
    uint32_t len = 0;
    unsigned char* data = nullptr;
    if (!asnEncodeToken(&env, m_localCodePage, &len, &data)) {
        return ENCODE_FAILED;
    }
    setBuffer(data, len);
    return OK;
}

int TokenCoder::unwrap() {
    cdsso_token_t* env = nullptr;
    uint32_t whole = static_cast<uint32_t>(m_bufferLength);
    if (!asnDecodeToken(whole, m_buffer, m_localCodePage, &env)) {
        return DECODE_FAILED;
    }
    int rc = OK;
    // Refuses when a protection the caller asked for is missing, and also an envelope without any.
    // Asking for both with an encrypted-only token gives PROTECTION_REFUSED; asking for encryption
    // with a token that has both goes on.
    if ((m_sign && !env->is_signed) || (m_encrypt && !env->encrypted) ||
        (!env->is_signed && !env->encrypted)) {
        rc = PROTECTION_REFUSED;
    } else if (env->magic != current_magic()) {
        rc = OTHER_CIPHER_MODE;
    } else if (env->bodyLength > whole || env->signatureLength > whole) {
        rc = INVALID_INPUT;
    }
    if (rc == OK) {
        // The envelope's protection rules, even beyond what the caller asked for.
        m_encrypt = env->encrypted != 0;
        m_sign = env->is_signed != 0;
        // The body and signature now belong to the coder; the two pointers are cleared below so
        // that freeing the envelope does not free them too.
        setBuffer(env->body, env->bodyLength);
        std::free(m_signature);
        m_signature = env->signature;
        m_signatureLength = env->signatureLength;
        env->body = nullptr;
        env->signature = nullptr;
    }
    cdsso_token_record_free(env);
    return rc;
}

// ---- the four kinds ----

namespace {

// The BER of the coder's token through its kind's encoder.
template <class Rec>
int encode_body(const void* token, int lcp, int (*encoder)(const Rec*, int, uint32_t*, unsigned char**),
                unsigned char** out, uint32_t* outLen) {
    return encoder(static_cast<const Rec*>(token), lcp, outLen, out) ? TokenCoder::OK
                                                                     : TokenCoder::ENCODE_FAILED;
}

// The record of the buffer through its kind's decoder.
template <class Rec>
int decode_body(const unsigned char* buffer, size_t length, int lcp,
                int (*decoder)(uint32_t, const unsigned char*, int, Rec**), void** out) {
    Rec* r = nullptr;
    if (!fits32(length) || !decoder(static_cast<uint32_t>(length), buffer, lcp, &r)) {
        return TokenCoder::DECODE_FAILED;
    }
    *out = r;
    return TokenCoder::OK;
}

// Gives the kinds' free functions, which take Rec**, one common void* signature that fits
// m_freeDecoded. Free is a template argument, so each kind gets its own plain function.
template <class Rec, uint32_t (*Free)(Rec**)>
void free_record(void* p) {
    auto* r = static_cast<Rec*>(p);
    Free(&r);
}

}  // namespace

// Writes encodeBody and decodeBody of one kind. m_freeDecoded is set along with the decoder, so a
// record left unfetched is released by the function that matches its type.
#define KS_CODER_BODIES(Coder, Rec, Encoder, Decoder, Free)                                  \
    int Coder::encodeBody() {                                                                \
        unsigned char* data = nullptr;                                                       \
        uint32_t len = 0;                                                                    \
        int rc = encode_body<Rec>(m_token, m_localCodePage, Encoder, &data, &len);           \
        if (rc == OK) {                                                                      \
            setBuffer(data, len);                                                            \
        }                                                                                    \
        return rc;                                                                           \
    }                                                                                        \
    int Coder::decodeBody() {                                                                \
        m_freeDecoded = free_record<Rec, Free>;                                              \
        return decode_body<Rec>(m_buffer, m_bufferLength, m_localCodePage, Decoder, &m_decoded); \
    }

KS_CODER_BODIES(AuthTokCoder, cdsso_authtok_t, asnEncodeAuthTok, asnDecodeAuthTok, cdsso_authtok_free)
KS_CODER_BODIES(ECCCoder, cdsso_ecc_t, asnEncodeECC, asnDecodeECC, cdsso_ecc_free)
KS_CODER_BODIES(VFTCoder, cdsso_vft_t, asnEncodeVFT, asnDecodeVFT, cdsso_vft_free)

#undef KS_CODER_BODIES

// Authentication tokens travel encrypted, without a signature or an envelope.
int AuthTokCoder::protect() { return m_encrypt && !m_sign ? TokenCoder::protect() : PROTECTION_REFUSED; }

// Flags for both protections or for none end in PROTECTION_REFUSED before a key is looked up; only
// encryption alone goes on to the shared code.
int AuthTokCoder::unprotect() {
    return m_encrypt && !m_sign ? TokenCoder::unprotect() : PROTECTION_REFUSED;
}

const char* AuthTokNewCoder::argumentName() const {
    return configured_or(cdsso_get_cdsso_default_tokens_use_argument(), cdsso_get_cdsso_argument(),
                         "KS-ID");
}

const char* VFTCoder::argumentName() const {
    return configured_or(cdsso_get_ecsso_default_tokens_use_argument(), cdsso_get_vf_argument(),
                         "KS-VF");
}

// The caller owns the new coder and gets null for an unknown type such as 4.
TokenCoder* createTokenCoder(uint32_t type) {
    switch (type) {
        case CDSSO_TOKEN_AUTHTOK: return new AuthTokCoder;
        case CDSSO_TOKEN_ECC: return new ECCCoder;
        case CDSSO_TOKEN_VFT: return new VFTCoder;
        case CDSSO_TOKEN_AUTHTOK_NEW: return new AuthTokNewCoder;
        default: return nullptr;
    }
}
