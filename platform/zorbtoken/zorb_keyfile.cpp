// The key file: a header, then the key set's key and realm sealed with AES-256-GCM under a key
// derived from the password with PBKDF2-HMAC-SHA256 (README.md has the layout).
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/zorbtoken/zorb_internal.h"

namespace {

// Creates and reads the password-protected file that holds a key set. Creating builds a header,
// draws a salt and a new key, seals key and realm under the password's key and swaps the finished
// file into place. Reading checks the header before it spends time on the derivation, then unseals
// and copies the result into a heap block that the caller releases with zorb_delete_keys. The
// header is the seal's additional data in both directions, so a changed salt or iteration count
// makes opening fail.
constexpr char kMagic[4] = {'Z', 'K', 'E', 'Y'};
constexpr unsigned char kFileVersion = 1;
constexpr unsigned char kKdfPbkdf2Sha256 = 1;
constexpr uint32_t kIterations = 100000;
constexpr uint32_t kMinIterations = 10000;
constexpr uint32_t kMaxIterations = 10000000;
constexpr size_t kSaltBytes = 16;
// magic, version, kdf, iterations, salt
constexpr size_t kHeaderBytes = 4 + 1 + 1 + 4 + kSaltBytes;
constexpr size_t kMaxFileBytes = 4096;

// Wipes a text before it goes.
struct Wiped {
    std::string text;
    ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

// The salt is kSaltBytes long and key takes ZORB_KEY_BYTES. Both callers pass an iteration count
// of at most kMaxIterations, which fits the int that OpenSSL takes.
bool derive(const char* password, const unsigned char* salt, uint32_t iterations,
            unsigned char* key) {
    return PKCS5_PBKDF2_HMAC(password, static_cast<int>(std::strlen(password)), salt,
                             kSaltBytes, static_cast<int>(iterations), EVP_sha256(),
                             ZORB_KEY_BYTES, key) == 1;
}

int read_file(const char* path, std::string* bytes) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return ZORB_E_OPEN;
    }
    // One byte more than the limit, so that an oversized file shows itself: 4096 bytes are
    // accepted, while a 4097th fills the buffer, ends the loop and gives ZORB_E_PARSE.
    char buffer[kMaxFileBytes + 1];
    size_t have = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer + have, sizeof buffer - have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            return ZORB_E_OPEN;
        }
        if (n == 0 || (have += static_cast<size_t>(n)) == sizeof buffer) {
            break;
        }
    }
    ::close(fd);
    if (have > kMaxFileBytes) {
        return ZORB_E_PARSE;
    }
    bytes->assign(buffer, have);
    OPENSSL_cleanse(buffer, sizeof buffer);
    return ZORB_OK;
}

}  // namespace

// On success the caller owns *keys; on failure it is null. A null password is treated as an empty
// one.
int zorb_read_key_file(const char* path, const char* password, zorb_keys_t** keys) {
    if (keys == nullptr) {
        return ZORB_E_INTERNAL;
    }
    *keys = nullptr;
    if (path == nullptr || *path == '\0') {
        return ZORB_E_OPEN;
    }
    Wiped file;
    int rc = read_file(path, &file.text);
    if (rc != ZORB_OK) {
        return rc;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(file.text.data());
    // Six bytes cover the magic and the two bytes tested next. Those are judged before the full
    // length, so a file of another version gives ZORB_E_VERSION even if it is shorter than this
    // layout.
    if (file.text.size() < 6 || std::memcmp(b, kMagic, sizeof kMagic) != 0) {
        return ZORB_E_PARSE;
    }
    if (b[4] != kFileVersion || b[5] != kKdfPbkdf2Sha256) {
        return ZORB_E_VERSION;
    }
    // The sealed part holds the key and the realm's length byte at least.
    if (file.text.size() < kHeaderBytes + ZORB_NONCE_BYTES + ZORB_KEY_BYTES + 1 + ZORB_TAG_BYTES) {
        return ZORB_E_PARSE;
    }
    // Big-endian, as zorb_create_key_file writes it: 100000 is 00 01 86 A0.
    uint32_t iterations = (uint32_t{b[6]} << 24) | (uint32_t{b[7]} << 16) |
                          (uint32_t{b[8]} << 8) | b[9];
    // The count is not yet authenticated, since that takes the derived key, so its range is
    // checked first; the upper bound limits how long derive can run.
    if (iterations < kMinIterations || iterations > kMaxIterations) {
        return ZORB_E_PARSE;
    }
    unsigned char fileKey[ZORB_KEY_BYTES];
    if (!derive(password != nullptr ? password : "", b + 10, iterations, fileKey)) {
        return ZORB_E_INTERNAL;
    }
    Wiped plain;
    rc = zorb_internal::open(fileKey, b, kHeaderBytes, b + kHeaderBytes,
                             file.text.size() - kHeaderBytes, &plain.text);
    OPENSSL_cleanse(fileKey, sizeof fileKey);
    // A wrong password and an altered file both show up as a failed tag and cannot be told apart
    // here.
    if (rc == ZORB_E_DECODE) {
        return ZORB_E_PASSWORD;
    }
    if (rc != ZORB_OK) {
        return rc;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(plain.text.data());
    // Within the plaintext, because the minimum file size checked above leaves at least 33 bytes
    // of it.
    size_t realmLength = p[ZORB_KEY_BYTES];
    if (plain.text.size() != ZORB_KEY_BYTES + 1 + realmLength) {
        return ZORB_E_PASSWORD;  // sealed but not what this version writes: corrupt
    }
    // Zeroed memory ends the realm with a NUL: the length comes from one byte, so at most 255 of
    // the 256 bytes are filled.
    auto* set = static_cast<zorb_keys_t*>(std::calloc(1, sizeof(zorb_keys_t)));
    if (set == nullptr) {
        return ZORB_E_MEMORY;
    }
    set->magic = ZORB_KEYS_MAGIC;
    std::memcpy(set->key, p, ZORB_KEY_BYTES);
    set->realmLength = static_cast<uint32_t>(realmLength);
    std::memcpy(set->realm, p + ZORB_KEY_BYTES + 1, realmLength);
    *keys = set;
    return ZORB_OK;
}

void zorb_delete_keys(zorb_keys_t* keys) {
    if (keys != nullptr) {
        // Wipes the whole block, key included, before its memory goes back to the heap.
        OPENSSL_cleanse(keys, sizeof *keys);
        std::free(keys);
    }
}

// The text lies inside the key set and is valid until zorb_delete_keys. A null set gives an empty
// text.
const char* zorb_keys_realm(const zorb_keys_t* keys) {
    return keys != nullptr ? keys->realm : "";
}

// An empty realm is accepted, an empty password is not. Each call draws a new key, so replacing a
// file does not keep the old one.
int zorb_create_key_file(const char* path, const char* password, const char* realm) {
    if (path == nullptr || *path == '\0' || password == nullptr || *password == '\0' ||
        realm == nullptr) {
        return ZORB_E_ENCODE;
    }
    size_t realmLength = std::strlen(realm);
    if (realmLength > ZORB_REALM_MAX) {
        return ZORB_E_ENCODE;
    }
    if (!zorb_internal::is_utf8(realm, realmLength)) {
        return ZORB_E_UTF8;
    }
    unsigned char header[kHeaderBytes];
    std::memcpy(header, kMagic, sizeof kMagic);
    header[4] = kFileVersion;
    header[5] = kKdfPbkdf2Sha256;
    header[6] = static_cast<unsigned char>(kIterations >> 24);
    header[7] = static_cast<unsigned char>(kIterations >> 16);
    header[8] = static_cast<unsigned char>(kIterations >> 8);
    header[9] = static_cast<unsigned char>(kIterations);
    Wiped plain;
    plain.text.resize(ZORB_KEY_BYTES);
    if (RAND_bytes(header + 10, kSaltBytes) != 1 ||
        RAND_bytes(reinterpret_cast<unsigned char*>(plain.text.data()), ZORB_KEY_BYTES) != 1) {
        return ZORB_E_INTERNAL;
    }
    // One byte is enough, as the realm was held to ZORB_REALM_MAX, 255, above.
    plain.text += static_cast<char>(realmLength);
    plain.text.append(realm, realmLength);
    unsigned char fileKey[ZORB_KEY_BYTES];
    if (!derive(password, header + 10, kIterations, fileKey)) {
        return ZORB_E_INTERNAL;
    }
    std::string out(reinterpret_cast<const char*>(header), sizeof header);
    int rc = zorb_internal::seal(fileKey, header, sizeof header, plain.text, &out);
    OPENSSL_cleanse(fileKey, sizeof fileKey);
    if (rc != ZORB_OK) {
        return rc;
    }
    // A temporary file beside the target, renamed over it once complete.
    std::string temp = std::string(path) + ".tmpXXXXXX";
    // mkstemp puts the chosen name into temp itself, which the rename and unlink below rely on.
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        return ZORB_E_OPEN;
    }
    bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    // write may take only part of the data, so done advances by what was taken; a result of 0
    // counts as failure and ends the loop.
    for (size_t done = 0; ok && done < out.size();) {
        ssize_t n = ::write(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    // The call stands left of && so that it runs even after a failed write; likewise close, which
    // would otherwise leak the descriptor. Syncing before the rename keeps the target from naming
    // a file whose data has not reached the disk.
    ok = fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), path) != 0) {
        ::unlink(temp.c_str());
        return ZORB_E_OPEN;
    }
    return ZORB_OK;
}
