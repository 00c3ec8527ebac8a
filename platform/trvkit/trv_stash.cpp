#include "platform/trvkit/trv_stash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/trvkit/trv_ssl.h"

namespace {
constexpr char kMagic[8] = {'T', 'R', 'V', 'S', 'T', 'H', '1', '\n'};
constexpr unsigned char kMask = 0xA7;
constexpr size_t kHead = sizeof kMagic + 1;
}  // namespace

extern "C" {

int trv_stash_decode(const unsigned char* data, size_t length, char* buffer) {
    if (data == nullptr || buffer == nullptr || length < kHead ||
        std::memcmp(data, kMagic, sizeof kMagic) != 0) {
        return TRV_ERR_STASH_FILE;
    }
    size_t n = data[sizeof kMagic];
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

int trv_stash_read_file(const char* file, char* buffer) {
    FILE* f = file != nullptr ? std::fopen(file, "rbe") : nullptr;
    if (f == nullptr) {
        return TRV_ERR_STASH_FILE;
    }
    unsigned char data[kHead + TRV_STASH_MAX_PASSWORD + 1];
    size_t got = std::fread(data, 1, sizeof data, f);
    std::fclose(f);
    int rc = trv_stash_decode(data, got, buffer);
    std::memset(data, 0, sizeof data);
    return rc;
}

int trv_stash_write_file(const char* file, const char* password) {
    if (file == nullptr || password == nullptr) {
        return TRV_ERR_STASH_FILE;
    }
    size_t n = std::strlen(password);
    if (n == 0 || n > TRV_STASH_MAX_PASSWORD) {
        return TRV_ERR_STASH_FILE;
    }
    unsigned char data[kHead + TRV_STASH_MAX_PASSWORD];
    std::memcpy(data, kMagic, sizeof kMagic);
    data[sizeof kMagic] = static_cast<unsigned char>(n);
    for (size_t i = 0; i < n; ++i) {
        data[kHead + i] = static_cast<unsigned char>(password[i]) ^ kMask;
    }
    std::string path = file;
    size_t slash = path.rfind('/');
    std::string tmp =
        (slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash)) +
        "/.trvstash.XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
    bool ok = fd >= 0;
    if (ok) {
        ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0 &&
             write(fd, data, kHead + n) == static_cast<ssize_t>(kHead + n) && fsync(fd) == 0;
        ok = close(fd) == 0 && ok;
        ok = ok && std::rename(tmp.c_str(), file) == 0;
        if (!ok) {
            unlink(tmp.c_str());
        }
    }
    std::memset(data, 0, sizeof data);
    return ok ? TRV_OK : TRV_ERR_STASH_FILE;
}

}  // extern "C"
