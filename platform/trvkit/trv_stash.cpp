#include "platform/trvkit/trv_stash.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/trvkit/sealed_secret.h"
#include "platform/trvkit/trv_ssl.h"

namespace {
constexpr char kMasked[8] = {'T', 'R', 'V', 'S', 'T', 'H', '1', '\n'};
constexpr char kSealed[8] = {'T', 'R', 'V', 'S', 'T', 'H', '2', '\n'};
constexpr char kPrefix[] = "{trvsth}";
constexpr unsigned char kMask = 0xA7;
constexpr size_t kHead = sizeof kMasked + 1;
// Magic, a key path of at most PATH_MAX bytes, the sealed text and the two line ends.
constexpr size_t kMaxFile = sizeof kSealed + PATH_MAX + 1024;

// The key path and sealed text of a sealed stash's bytes; false when they are not well formed.
bool split_sealed(const unsigned char* data, size_t length, std::string_view* key_file,
                  std::string_view* sealed) {
    if (data == nullptr || length <= sizeof kSealed + 1 || length > kMaxFile ||
        std::memcmp(data, kSealed, sizeof kSealed) != 0 || data[length - 1] != '\n') {
        return false;
    }
    std::string_view rest(reinterpret_cast<const char*>(data) + sizeof kSealed,
                          length - sizeof kSealed - 1);
    size_t nl = rest.find('\n');
    if (nl == 0 || nl == std::string_view::npos || rest[0] != '/' ||
        rest.find('\0') != std::string_view::npos) {
        return false;
    }
    *key_file = rest.substr(0, nl);
    *sealed = rest.substr(nl + 1);
    return sealed->find('\n') == std::string_view::npos;
}

void wipe(std::string* s) {
    OPENSSL_cleanse(s->data(), s->size());
    s->clear();
}

// Writes bytes to file through a new owner-only file renamed over it.
bool replace_file(const char* file, const std::string& bytes) {
    std::string path = file;
    size_t slash = path.rfind('/');
    std::string tmp =
        (slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash)) +
        "/.trvstash.XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
        return false;
    }
    bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0 &&
              write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
              fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && std::rename(tmp.c_str(), file) == 0;
    if (!ok) {
        unlink(tmp.c_str());
    }
    return ok;
}

// Opens a sealed stash; why (when not null) gets the cause of a failure after the stash
// file's name: its key file that cannot be read, or a key that does not open it.
int unseal(const unsigned char* data, size_t length, const unsigned char* key, char* buffer,
           std::string* why) {
    std::string_view key_file;
    std::string_view sealed;
    if (buffer == nullptr || !split_sealed(data, length, &key_file, &sealed)) {
        return TRV_ERR_STASH_FILE;
    }
    std::string k;
    if (key != nullptr) {
        k.assign(reinterpret_cast<const char*>(key), 32);
    } else if (!ks_read_secret_key_file(std::string(key_file), &k)) {
        if (why != nullptr) {
            *why = " is sealed under the key file " + std::string(key_file) +
                   ", which cannot be read as a key";
        }
        return TRV_ERR_STASH_FILE;
    }
    std::string clear;
    bool ok = ks_unseal_secret(k, sealed, kPrefix, &clear) && !clear.empty() &&
              clear.size() <= TRV_STASH_MAX_PASSWORD && clear.find('\0') == std::string::npos;
    if (ok) {
        std::memcpy(buffer, clear.c_str(), clear.size() + 1);
    } else if (why != nullptr) {
        *why = key != nullptr ? std::string(" does not open under the key given")
                              : " does not open under its key file " + std::string(key_file);
    }
    wipe(&clear);
    wipe(&k);
    return ok ? TRV_OK : TRV_ERR_STASH_FILE;
}

}  // namespace

extern "C" {

int trv_stash_decode(const unsigned char* data, size_t length, char* buffer) {
    if (data == nullptr || buffer == nullptr || length < kHead ||
        std::memcmp(data, kMasked, sizeof kMasked) != 0) {
        return TRV_ERR_STASH_FILE;
    }
    size_t n = data[sizeof kMasked];
    if (n == 0 || length != kHead + n) {
        return TRV_ERR_STASH_FILE;
    }
    for (size_t i = 0; i < n; ++i) {
        unsigned char b = data[kHead + i] ^ kMask;
        if (b == 0) {
            std::memset(buffer, 0, i);
            return TRV_ERR_STASH_FILE;
        }
        buffer[i] = static_cast<char>(b);
    }
    buffer[n] = '\0';
    return TRV_OK;
}

int trv_stash_unseal(const unsigned char* data, size_t length, const unsigned char* key,
                     char* buffer) {
    return unseal(data, length, key, buffer, nullptr);
}

int trv_stash_read_file(const char* file, char* buffer) {
    return trv_stash_read_file_why(file, buffer, nullptr, 0);
}

int trv_stash_read_file_why(const char* file, char* buffer, char* why, size_t why_size) {
    std::string reason;
    FILE* f = file != nullptr ? std::fopen(file, "rbe") : nullptr;
    int rc = TRV_ERR_STASH_FILE;
    if (f == nullptr) {
        reason = file == nullptr ? std::string("no stash file is named")
                                 : std::string("the stash file ") + file +
                                       " cannot be opened: " + std::strerror(errno);
    } else {
        std::string data(kMaxFile + 1, '\0');
        size_t got = std::fread(data.data(), 1, data.size(), f);
        std::fclose(f);
        const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
        std::string sealed_why;
        rc = got >= sizeof kSealed && std::memcmp(bytes, kSealed, sizeof kSealed) == 0
                 ? unseal(bytes, got, nullptr, buffer, &sealed_why)
                 : trv_stash_decode(bytes, got, buffer);
        wipe(&data);
        if (rc != TRV_OK) {
            reason = std::string("the stash file ") + file +
                     (sealed_why.empty() ? std::string(" is not a stash file") : sealed_why);
        }
    }
    if (why != nullptr && why_size > 0) {
        std::snprintf(why, why_size, "%s", reason.c_str());
    }
    return rc;
}

int trv_stash_write_file(const char* file, const char* password, const char* key_file) {
    if (file == nullptr || password == nullptr || key_file == nullptr) {
        return TRV_ERR_STASH_FILE;
    }
    size_t n = std::strlen(password);
    char* absolute = realpath(key_file, nullptr);
    std::string key_path = absolute != nullptr ? absolute : "";
    free(absolute);
    std::string key;
    std::string sealed;
    if (n == 0 || n > TRV_STASH_MAX_PASSWORD || key_path.empty() ||
        key_path.find('\n') != std::string::npos || !ks_read_secret_key_file(key_path, &key) ||
        !ks_seal_secret(key, password, kPrefix, &sealed)) {
        wipe(&key);
        return TRV_ERR_STASH_FILE;
    }
    wipe(&key);
    std::string bytes = std::string(kSealed, sizeof kSealed) + key_path + "\n" + sealed + "\n";
    return replace_file(file, bytes) ? TRV_OK : TRV_ERR_STASH_FILE;
}

}  // extern "C"
