// Token keys: CDSSODesKey protects token bodies with triple DES (CBC with a random IV and
// confounder per encryption, or ECB) and signs them with an encrypted SHA-1 digest from its
// CDSSOHasher. A key owns its key bytes (malloc); the hasher is shared and not owned. Key files
// hold the key in the "+-" base64 alphabet on one line and are written owner-only.
#pragma once

#include <cstdint>

class CDSSOHasher {
  public:
    virtual ~CDSSOHasher() = default;
    // A new digest block (the caller frees it): 0, or 1.
    virtual int hashBuffer(uint32_t length, const unsigned char* data, uint32_t* digestLength,
                           unsigned char** digest) const = 0;
    virtual const char* hasherName() const = 0;
};

// SHA-1, named "SHA".
class SHAHasher : public CDSSOHasher {
  public:
    int hashBuffer(uint32_t length, const unsigned char* data, uint32_t* digestLength,
                   unsigned char** digest) const override;
    const char* hasherName() const override { return "SHA"; }
};

// The process's one hasher, used by every key the key table makes.
CDSSOHasher* defaultHasher();

class CDSSOKey {
  public:
    enum status { SUCCESS = 0, FAILURE = 1, NO_HASHER = 2 };

    explicit CDSSOKey(CDSSOHasher* hasher) : m_hasher(hasher) {}
    // Takes over keyData (a malloc block).
    CDSSOKey(uint32_t keyLen, unsigned char* keyData, CDSSOHasher* hasher)
        : m_hasher(hasher), m_keyLen(keyLen), m_keyData(keyData) {}
    CDSSOKey(const CDSSOKey& other);
    CDSSOKey& operator=(const CDSSOKey& other);
    virtual ~CDSSOKey();

    virtual int generateRandom() = 0;
    virtual int encryptBuffer(uint32_t length, const unsigned char* data, uint32_t* outLength,
                              unsigned char** out) const = 0;
    virtual int decryptBuffer(uint32_t length, const unsigned char* data, uint32_t* outLength,
                              unsigned char** out) const = 0;
    virtual int signBuffer(uint32_t length, const unsigned char* data, uint32_t* sigLength,
                           unsigned char** signature) const = 0;
    virtual int verifyBuffer(uint32_t length, const unsigned char* data, uint32_t sigLength,
                             const unsigned char* signature) const = 0;
    virtual const char* algorithmName() const = 0;
    virtual bool validate() const = 0;

    const unsigned char* getKeyData() const { return m_keyData; }
    uint32_t getKeyLen() const { return m_keyLen; }
    void setKeyLen(uint32_t len) { m_keyLen = len; }
    // Takes over the block; the previous one is freed.
    void setKeyData(unsigned char* data);
    void clear();
    CDSSOHasher* getHasher() const { return m_hasher; }

    // Key files: 0, or 1. Reading refuses a file that is not a regular file or that group or
    // others may write; it reads at most 512 bytes and the key must pass validate().
    int writeToFile(const char* path) const;
    int readFromFile(const char* path);

  protected:
    CDSSOHasher* m_hasher;
    uint32_t m_keyLen = 0;
    unsigned char* m_keyData = nullptr;
};

class CDSSODesKey : public CDSSOKey {
  public:
    explicit CDSSODesKey(CDSSOHasher* hasher) : CDSSOKey(hasher) {}
    CDSSODesKey(uint32_t keyLen, unsigned char* keyData, CDSSOHasher* hasher)
        : CDSSOKey(keyLen, keyData, hasher) {}

    int generateRandom() override;
    int encryptBuffer(uint32_t length, const unsigned char* data, uint32_t* outLength,
                      unsigned char** out) const override;
    int decryptBuffer(uint32_t length, const unsigned char* data, uint32_t* outLength,
                      unsigned char** out) const override;
    int signBuffer(uint32_t length, const unsigned char* data, uint32_t* sigLength,
                   unsigned char** signature) const override;
    int verifyBuffer(uint32_t length, const unsigned char* data, uint32_t sigLength,
                     const unsigned char* signature) const override;
    const char* algorithmName() const override { return "3DES"; }
    bool validate() const override { return m_keyLen >= 24; }

    // CBC mode (default on): "DES-EDE3-CBC" with IV and confounder; off: "DES-EDE3" (ECB).
    static void setUseCBC(bool on);
    static bool getUseCBC();
    // The "+-" base64 alphabet for token texts (default off).
    static void setUsePre510Tokens(bool on);
    static bool getUsePre510Tokens();

    static int _encryptBuffer(const unsigned char* key, uint32_t keyLen, uint32_t length,
                              const unsigned char* data, uint32_t* outLength, unsigned char** out);
    static int _decryptBuffer(const unsigned char* key, uint32_t keyLen, uint32_t length,
                              const unsigned char* data, uint32_t* outLength, unsigned char** out);
    // A new block of prefix + length + zero padding to a multiple of 8 bytes, the data after
    // the prefix area: 1; with nothing to pad and no prefix: 0 and no block.
    static int _padBuffer(uint32_t length, const unsigned char* data, uint32_t prefix,
                          uint32_t* outLength, unsigned char** out);
    // A new block without the first prefix bytes (when longer than prefix): 1; else 0.
    static int _removePrefix(uint32_t length, const unsigned char* data, uint32_t prefix,
                             uint32_t* outLength, unsigned char** out);
};
