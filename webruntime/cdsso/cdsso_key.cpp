/*
 * Implements the token keys: key bytes are made, read from or written to files, and used to
 * encrypt and sign buffers. Signing hashes the zero-padded data and encrypts the digest; verifying
 * decrypts the signature and compares it with a new digest, so both go through the same cipher
 * path as token bodies. That path ends in run_cipher, which handles whole blocks only, with the
 * padding done beforehand by _padBuffer. The CBC switch is shared by the whole process and leaves
 * no mark in the output, so the two sides must use the same setting.
 */
#include "webruntime/cdsso/cdsso_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/utf8.h"
#include "webruntime/webcore/vrw_icc.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

// Three DES keys of 8 bytes, one behind the other.
constexpr uint32_t kDesKeyLen = 24;
constexpr uint32_t kBlock = 8;
constexpr uint32_t kDigestLen = 20;
// 512 base64 characters stand for at most 384 key bytes; a 24-byte key takes 32.
constexpr uint32_t kMaxKeyFile = 512;

// Relaxed access is enough for these flags, because no other data is published through them.
std::atomic<bool> g_use_cbc{true};
std::atomic<bool> g_use_pre510{false};

// Rounds up to whole blocks: 13 gives 16, 16 stays 16 and 0 stays 0.
uint32_t padded_length(uint32_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

// Runs the cipher over whole blocks, padding off. The name of the failing kit call, or null.
const char* run_cipher(bool encrypt, const unsigned char* key, const unsigned char* iv,
                       const unsigned char* in, uint32_t len, unsigned char* out) {
    // Without a context the result is an empty string: still a failure, but with no call name for
    // log_failure to log.
    ICC_t* ctx = VRWICCGetContext();
    if (ctx == nullptr) {
        return "";
    }
    const ICC_EVP_CIPHER* cipher =
        ICC_EVP_get_cipherbyname(ctx, iv != nullptr ? "DES-EDE3-CBC" : "DES-EDE3");
    if (cipher == nullptr) {
        return "ICC_EVP_get_cipherbyname";
    }
    // From here on there is a single way out, so the cipher context is freed whichever step fails.
    ICC_EVP_CIPHER_CTX* cc = ICC_EVP_CIPHER_CTX_new(ctx);
    if (cc == nullptr) {
        return "ICC_EVP_CIPHER_CTX_new";
    }
    const char* failed = nullptr;
    int n1 = 0;
    int n2 = 0;
    // The order matters: the init sets the context up, and padding goes off before any data
    // passes. With padding on, the final encrypt step would append another 8-byte block, for which
    // the caller has left no room in out.
    if ((encrypt ? ICC_EVP_EncryptInit(ctx, cc, cipher, key, iv)
                 : ICC_EVP_DecryptInit(ctx, cc, cipher, key, iv)) != 1) {
        failed = encrypt ? "ICC_EVP_EncryptInit" : "ICC_EVP_DecryptInit";
    } else if (ICC_EVP_CIPHER_CTX_set_padding(ctx, cc, 0) != 1) {
        failed = "ICC_EVP_CIPHER_CTX_set_padding";
    } else if ((encrypt ? ICC_EVP_EncryptUpdate(ctx, cc, out, &n1, in, static_cast<int>(len))
                        : ICC_EVP_DecryptUpdate(ctx, cc, out, &n1, in, static_cast<int>(len))) != 1) {
        failed = encrypt ? "ICC_EVP_EncryptUpdate" : "ICC_EVP_DecryptUpdate";
    } else if ((encrypt ? ICC_EVP_EncryptFinal(ctx, cc, out + n1, &n2)
                        : ICC_EVP_DecryptFinal(ctx, cc, out + n1, &n2)) != 1) {
        failed = encrypt ? "ICC_EVP_EncryptFinal" : "ICC_EVP_DecryptFinal";
    } else if (static_cast<uint32_t>(n1 + n2) != len) {
        failed = encrypt ? "ICC_EVP_EncryptFinal" : "ICC_EVP_DecryptFinal";
    }
    ICC_EVP_CIPHER_CTX_free(ctx, cc);
    return failed;
}

// Returns FAILURE so that a caller can log and leave in one statement. A null or empty name is not
// logged.
int log_failure(const char* call) {
    if (call != nullptr && *call != '\0') {
        VRWICCLogError(call);
    }
    return CDSSOKey::FAILURE;
}

}  // namespace

// ---- hasher ----

int SHAHasher::hashBuffer(uint32_t length, const unsigned char* data, uint32_t* digestLength,
                          unsigned char** digest) const {
    // Null data is accepted only with length 0. On any failure the two outputs stay untouched.
    ICC_t* ctx = VRWICCGetContext();
    if (ctx == nullptr || (data == nullptr && length != 0)) {
        return 1;
    }
    const ICC_EVP_MD* md = ICC_EVP_get_digestbyname(ctx, "SHA1");
    if (md == nullptr) {
        return log_failure("ICC_EVP_get_digestbyname");
    }
    ICC_EVP_MD_CTX* mc = ICC_EVP_MD_CTX_new(ctx);
    if (mc == nullptr) {
        return log_failure("ICC_EVP_MD_CTX_new");
    }
    // The digest goes to the stack first, so a block for the caller is allocated only once all
    // three steps have succeeded.
    unsigned char out[ICC_EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const char* failed = nullptr;
    if (ICC_EVP_DigestInit(ctx, mc, md) != 1) {
        failed = "ICC_EVP_DigestInit";
    } else if (ICC_EVP_DigestUpdate(ctx, mc, data, length) != 1) {
        failed = "ICC_EVP_DigestUpdate";
    } else if (ICC_EVP_DigestFinal(ctx, mc, out, &n) != 1) {
        failed = "ICC_EVP_DigestFinal";
    }
    ICC_EVP_MD_CTX_free(ctx, mc);
    if (failed != nullptr) {
        return log_failure(failed);
    }
    *digest = static_cast<unsigned char*>(xmalloc(n));
    std::memcpy(*digest, out, n);
    *digestLength = n;
    return 0;
}

namespace {

// Digest of the data followed by zero bytes up to a multiple of 8, the padding the cipher
// adds, so that a receiver verifies against the decrypted, still padded, body.
int hash_padded(const CDSSOHasher* hasher, uint32_t length, const unsigned char* data,
                unsigned char out[kDigestLen]) {
    // For 13 bytes the digest covers 16, the last three zero, and is the same as for those 16
    // bytes passed in directly. Data already in whole blocks is hashed in place, and padded stays
    // null.
    uint32_t plen = 0;
    unsigned char* padded = nullptr;
    const unsigned char* in = data;
    uint32_t n = length;
    if (CDSSODesKey::_padBuffer(length, data, 0, &plen, &padded) == 1) {
        in = padded;
        n = plen;
    }
    unsigned char* digest = nullptr;
    uint32_t dlen = 0;
    int rc = hasher->hashBuffer(n, in, &dlen, &digest);
    std::free(padded);
    // The fixed 20-byte buffers here and in same_digest depend on this length, so a hasher with
    // another digest size is refused.
    if (rc != 0 || dlen != kDigestLen) {
        std::free(digest);
        return 1;
    }
    std::memcpy(out, digest, kDigestLen);
    std::free(digest);
    return 0;
}

// Collects the differences of all 20 bytes before deciding, so the time taken does not tell where
// the first mismatch is.
bool same_digest(const unsigned char* a, const unsigned char* b) {
    unsigned char diff = 0;
    for (uint32_t i = 0; i < kDigestLen; ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

}  // namespace

// The object is made on the first call and lives until the process ends, so keys may keep the
// pointer without owning it.
CDSSOHasher* defaultHasher() {
    static SHAHasher hasher;
    return &hasher;
}

// ---- key ----

CDSSOKey::CDSSOKey(const CDSSOKey& other) : m_hasher(other.m_hasher), m_keyLen(other.m_keyLen) {
    // The bytes are duplicated because each key frees its own block; the hasher pointer is shared.
    // A block of length 0 still gets a byte of its own, so the copy is non-null like its source.
    if (other.m_keyData != nullptr) {
        m_keyData = static_cast<unsigned char*>(xmalloc(m_keyLen > 0 ? m_keyLen : 1));
        std::memcpy(m_keyData, other.m_keyData, m_keyLen);
    }
}

CDSSOKey& CDSSOKey::operator=(const CDSSOKey& other) {
    if (this != &other) {
        // The copy is complete before clear() drops the old key. The length has to be set after
        // clear(), which resets it to 0.
        unsigned char* copy = nullptr;
        if (other.m_keyData != nullptr) {
            copy = static_cast<unsigned char*>(xmalloc(other.m_keyLen > 0 ? other.m_keyLen : 1));
            std::memcpy(copy, other.m_keyData, other.m_keyLen);
        }
        clear();
        m_hasher = other.m_hasher;
        m_keyLen = other.m_keyLen;
        m_keyData = copy;
    }
    return *this;
}

CDSSOKey::~CDSSOKey() { clear(); }

// The length is left alone: the caller must set a matching one with setKeyLen, because clear() and
// the cipher take m_keyLen as the size of the block. Passing the block already held changes
// nothing.
void CDSSOKey::setKeyData(unsigned char* data) {
    if (data != m_keyData) {
        std::free(m_keyData);
    }
    m_keyData = data;
}

// Overwrites the key bytes before giving the block back, which needs m_keyLen, so the length is
// reset last. A cleared key may be cleared again.
void CDSSOKey::clear() {
    if (m_keyData != nullptr) {
        std::memset(m_keyData, 0, m_keyLen);
        std::free(m_keyData);
    }
    m_keyData = nullptr;
    m_keyLen = 0;
}

int CDSSOKey::writeToFile(const char* path) const {
    if (path == nullptr || m_keyData == nullptr) {
        return FAILURE;
    }
    // The path comes in as UTF-8 and is opened in the local code page; if the conversion gives
    // null, the bytes are used as they are.
    char* local = vrw_utf8_to_local(path, static_cast<uint32_t>(std::strlen(path)));
    int fd = ::open(local != nullptr ? local : path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::free(local);
    if (fd < 0) {
        return FAILURE;
    }
    // An existing file keeps its mode on open: make it owner-only as well.
    bool ok = fchmod(fd, 0600) == 0;
    char* text = mime64_encode(m_keyData, m_keyLen);
    size_t len = std::strlen(text);
    size_t done = 0;
    // write may take only part of the text, so the loop goes on from done. A result of 0 or less
    // ends it as a failure, and the file, truncated on open, may then hold part of the text.
    while (ok && done < len) {
        ssize_t n = ::write(fd, text + done, len - done);
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    std::free(text);
    // close stands before the test of ok so that the descriptor is released after a failed write
    // too; an error from close itself also counts.
    ok = ::close(fd) == 0 && ok;
    return ok ? SUCCESS : FAILURE;
}

int CDSSOKey::readFromFile(const char* path) {
    if (path == nullptr) {
        return FAILURE;
    }
    char* local = vrw_utf8_to_local(path, static_cast<uint32_t>(std::strlen(path)));
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. The checks below work on the descriptor,
    // so they judge the very file that is read.
    int fd = ::open(local != nullptr ? local : path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    std::free(local);
    if (fd < 0) {
        return FAILURE;
    }
    struct stat st {};
    char buf[kMaxKeyFile];
    ssize_t got = 0;
    // Only a regular file that nobody but its owner may change holds a key.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        size_t total = 0;
        ssize_t n;
        // Reads until the buffer is full or the file ends, as one read may return less. Text
        // beyond 512 bytes is ignored.
        while (total < sizeof buf && (n = ::read(fd, buf + total, sizeof buf - total)) > 0) {
            total += static_cast<size_t>(n);
        }
        got = static_cast<ssize_t>(total);
    }
    ::close(fd);
    // A refused file leaves got at 0 and so ends here together with an empty one.
    if (got <= 0) {
        return FAILURE;
    }
    // Key files are written in the runtime's alphabet ("+" and "-"), but a key made with a
    // standard base64 tool has "/" where that alphabet has "-": skipped, it would shorten
    // the key by its bits and a random key would be refused whenever its text held one.
    for (ssize_t i = 0; i < got; ++i) {
        if (buf[i] == '/') {
            buf[i] = '-';
        }
    }
    unsigned char* key = nullptr;
    uint32_t keyLen = 0;
    mime64_decode(buf, static_cast<uint32_t>(got), &key, &keyLen);
    // The buffer held the key as text, so it is overwritten once decoded.
    std::memset(buf, 0, sizeof buf);
    // The old key is dropped only now: a file that can't be opened or is refused leaves it in
    // place, while one that decodes to a key validate() rejects leaves this object empty.
    clear();
    m_keyData = key;
    m_keyLen = key != nullptr ? keyLen : 0;
    if (!validate()) {
        clear();
        return FAILURE;
    }
    return SUCCESS;
}

// ---- triple DES ----

void CDSSODesKey::setUseCBC(bool on) { g_use_cbc.store(on, std::memory_order_relaxed); }
bool CDSSODesKey::getUseCBC() { return g_use_cbc.load(std::memory_order_relaxed); }
void CDSSODesKey::setUsePre510Tokens(bool on) { g_use_pre510.store(on, std::memory_order_relaxed); }
bool CDSSODesKey::getUsePre510Tokens() { return g_use_pre510.load(std::memory_order_relaxed); }

int CDSSODesKey::_padBuffer(uint32_t length, const unsigned char* data, uint32_t prefix,
                            uint32_t* outLength, unsigned char** out) {
    // With length 9 and prefix 8 the total is 16 and the block counts 24 bytes: 8 for the prefix,
    // 9 of data and 7 zeros.
    uint32_t total = padded_length(length);
    if (total == length && prefix == 0) {
        // The outputs are not written; the caller goes on with its own data.
        return 0;
    }
    // The zeroed block supplies the padding and an empty prefix area. The size is summed in 64
    // bits so that it can't wrap, and the spare byte is not counted in outLength.
    auto* block = static_cast<unsigned char*>(xcalloc(1, uint64_t{prefix} + total + 1));
    if (length > 0) {
        std::memcpy(block + prefix, data, length);
    }
    *outLength = prefix + total;
    *out = block;
    return 1;
}

int CDSSODesKey::_removePrefix(uint32_t length, const unsigned char* data, uint32_t prefix,
                               uint32_t* outLength, unsigned char** out) {
    // Data that is exactly the prefix counts as too short, so a block handed out is never empty.
    if (length <= prefix) {
        return 0;
    }
    *outLength = length - prefix;
    *out = static_cast<unsigned char*>(xmalloc(*outLength));
    std::memcpy(*out, data + prefix, *outLength);
    return 1;
}

int CDSSODesKey::_encryptBuffer(const unsigned char* key, uint32_t keyLen, uint32_t length,
                                const unsigned char* data, uint32_t* outLength,
                                unsigned char** out) {
    // A key shorter than three DES keys would be read past its end.
    if (key == nullptr || keyLen < kDesKeyLen || (data == nullptr && length != 0) ||
        length > 0x7FFFFFFFu - 2 * kBlock) {
        // The length bound keeps the cipher's int argument positive: the largest length,
        // 2147483631, pads to 2147483632 and with the confounder makes 2147483640, still below
        // 2^31.
        return FAILURE;
    }
    // The mode is read once, so a switch during the call can't mix the sizes of one mode with the
    // cipher of the other.
    bool cbc = getUseCBC();
    uint32_t prefix = cbc ? kBlock : 0;
    uint32_t plainLen = 0;
    unsigned char* plain = nullptr;
    // Returns 0 only in ECB mode with whole blocks, when the caller's data is encrypted in place
    // of a copy. In CBC mode the prefix is not zero, so plain is always a block, as the confounder
    // copy below requires.
    if (_padBuffer(length, data, prefix, &plainLen, &plain) == 0) {
        plainLen = length;
    }
    const unsigned char* in = plain != nullptr ? plain : data;
    // In CBC mode 9 bytes of data become 24 with padding and confounder, and 32 with the IV; in
    // ECB mode they become 16.
    uint32_t outLen = plainLen + prefix;
    auto* result = static_cast<unsigned char*>(xmalloc(outLen > 0 ? outLen : 1));
    const unsigned char* iv = nullptr;
    if (cbc) {
        // A fresh IV and confounder for every encryption; the IV leads the output.
        unsigned char fresh[2 * kBlock];
        if (vrw_get_random_bytes(fresh, sizeof fresh) != 0) {
            std::free(plain);
            std::free(result);
            return FAILURE;
        }
        // The IV stays readable at the front, where _decryptBuffer looks for it; the confounder
        // fills the prefix area and is encrypted as the first block.
        std::memcpy(result, fresh, kBlock);
        std::memcpy(plain, fresh + kBlock, kBlock);
        iv = result;
    }
    const char* failed = run_cipher(true, key, iv, in, plainLen, result + prefix);
    std::free(plain);
    if (failed != nullptr) {
        std::free(result);
        return log_failure(failed);
    }
    *outLength = outLen;
    *out = result;
    return SUCCESS;
}

int CDSSODesKey::_decryptBuffer(const unsigned char* key, uint32_t keyLen, uint32_t length,
                                const unsigned char* data, uint32_t* outLength,
                                unsigned char** out) {
    bool cbc = getUseCBC();
    // The shortest CBC input is 24 bytes: IV, confounder and one block of data.
    if (key == nullptr || keyLen < kDesKeyLen || data == nullptr || length % kBlock != 0 ||
        length > 0x7FFFFFFFu || (cbc ? length <= 2 * kBlock : length == 0)) {
        return FAILURE;
    }
    uint32_t prefix = cbc ? kBlock : 0;
    uint32_t n = length - prefix;
    auto* plain = static_cast<unsigned char*>(xmalloc(n));
    // Only the part behind the IV is decrypted. A wrong key is not noticed at this point, as there
    // is no padding to check; the result is then simply other bytes.
    const char* failed = run_cipher(false, key, cbc ? data : nullptr, data + prefix, n, plain);
    if (failed != nullptr) {
        std::free(plain);
        return log_failure(failed);
    }
    if (cbc) {
        unsigned char* rest = nullptr;
        uint32_t restLen = 0;
        // Can't fail: n is at least 16 here, longer than the 8-byte confounder. The zero padding
        // stays on, since the original length is not stored.
        _removePrefix(n, plain, kBlock, &restLen, &rest);
        std::free(plain);
        *out = rest;
        *outLength = restLen;
    } else {
        *out = plain;
        *outLength = n;
    }
    return SUCCESS;
}

int CDSSODesKey::generateRandom() {
    ICC_t* ctx = VRWICCGetContext();
    if (ctx == nullptr) {
        return FAILURE;
    }
    // The key is put together in a block of its own, so the present key survives if one of the
    // three draws fails.
    auto* block = static_cast<unsigned char*>(xmalloc(kDesKeyLen));
    for (uint32_t i = 0; i < 3; ++i) {
        ICC_DES_cblock k;
        if (ICC_DES_random_key(ctx, &k) != 1) {
            std::free(block);
            return log_failure("ICC_DES_random_key");
        }
        std::memcpy(block + 8 * i, k, 8);
    }
    clear();
    m_keyData = block;
    m_keyLen = kDesKeyLen;
    return SUCCESS;
}

int CDSSODesKey::encryptBuffer(uint32_t length, const unsigned char* data, uint32_t* outLength,
                               unsigned char** out) const {
    if (m_keyData == nullptr) {
        return FAILURE;
    }
    return _encryptBuffer(m_keyData, m_keyLen, length, data, outLength, out);
}

int CDSSODesKey::decryptBuffer(uint32_t length, const unsigned char* data, uint32_t* outLength,
                               unsigned char** out) const {
    if (m_keyData == nullptr) {
        return FAILURE;
    }
    return _decryptBuffer(m_keyData, m_keyLen, length, data, outLength, out);
}

// The 20-byte digest pads to 24, so a signature has 24 bytes in ECB mode and 40 in CBC mode. The
// missing hasher is reported before the outputs or the key are touched.
int CDSSODesKey::signBuffer(uint32_t length, const unsigned char* data, uint32_t* sigLength,
                            unsigned char** signature) const {
    if (m_hasher == nullptr) {
        return NO_HASHER;
    }
    unsigned char digest[kDigestLen];
    if (hash_padded(m_hasher, length, data, digest) != 0) {
        return FAILURE;
    }
    return encryptBuffer(kDigestLen, digest, sigLength, signature);
}

int CDSSODesKey::verifyBuffer(uint32_t length, const unsigned char* data, uint32_t sigLength,
                              const unsigned char* signature) const {
    if (m_hasher == nullptr) {
        return NO_HASHER;
    }
    unsigned char* plain = nullptr;
    uint32_t plainLen = 0;
    // A signature that can't be decrypted gives the same FAILURE as one that doesn't match.
    if (decryptBuffer(sigLength, signature, &plainLen, &plain) != SUCCESS) {
        return FAILURE;
    }
    unsigned char digest[kDigestLen];
    // The decrypted digest still carries its padding, 24 bytes in all, hence a minimum and not an
    // exact length. The order of the conditions matters: digest is filled only if hash_padded
    // succeeds, and same_digest reads 20 bytes of both.
    bool match = plainLen >= kDigestLen && hash_padded(m_hasher, length, data, digest) == 0 &&
                 same_digest(plain, digest);
    std::free(plain);
    return match ? SUCCESS : FAILURE;
}
