// Stash file reader and writer. The mask is a setting rather than a constant of the program:
// the default keeps existing stash files readable.
#include "webplugin/core/file/stash.h"

#include "platform/ksutil/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
std::atomic<uint8_t> g_mask{0};

uint8_t settingMask() {
    std::string setting;
    if (!ks_settings_get(GTW_STASH_MASK_STANZA, GTW_STASH_MASK_KEY, &setting)) {
        return GTW_STASH_DEFAULT_MASK;
    }
    const char* text = setting.c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 0);
    if (errno != 0 || *end != '\0' || v == 0 || v > 255) {
        return GTW_STASH_DEFAULT_MASK;
    }
    return static_cast<uint8_t>(v);
}
}  // namespace

extern "C" {

uint8_t gtw_stash_mask(void) {
    uint8_t m = g_mask.load();
    return m != 0 ? m : settingMask();
}

void gtw_set_stash_mask(uint8_t mask) {
    g_mask.store(mask);
}

uint32_t gtw_load_stash_file(const char* fileName, char* buffer) {
    FILE* f = fileName ? std::fopen(fileName, "rbe") : nullptr;
    if (f == nullptr) {
        return GTW_STASH_S_OPEN;
    }
    size_t got = std::fread(buffer, 1, GTW_STASH_LEN, f);
    std::fclose(f);
    if (got < GTW_STASH_LEN) {
        return GTW_STASH_S_OPEN;
    }
    uint8_t mask = gtw_stash_mask();
    size_t i = 0;
    for (; i < GTW_STASH_LEN; ++i) {
        uint8_t b = static_cast<uint8_t>(buffer[i]) ^ mask;
        if (b == 0) {
            break;
        }
        buffer[i] = static_cast<char>(b);
    }
    buffer[i] = '\0';
    return 0;
}

uint32_t gtw_write_stash_file(const char* fileName, const char* password) {
    if (fileName == nullptr || password == nullptr) {
        return GTW_STASH_S_OPEN;
    }
    size_t n = std::strlen(password);
    if (n > GTW_STASH_LEN) {
        return GTW_STASH_S_OPEN;
    }
    uint8_t mask = gtw_stash_mask();
    unsigned char data[GTW_STASH_LEN];
    for (size_t i = 0; i < GTW_STASH_LEN; ++i) {
        data[i] = i < n ? static_cast<unsigned char>(password[i]) ^ mask : mask;
    }
    std::string path = fileName;
    size_t slash = path.rfind('/');
    std::string tmp =
        (slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash)) +
        "/.stash.XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
        return GTW_STASH_S_OPEN;
    }
    bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0 && write(fd, data, sizeof data) == sizeof data &&
              fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && std::rename(tmp.c_str(), fileName) == 0;
    std::memset(data, 0, sizeof data);
    if (!ok) {
        unlink(tmp.c_str());
        return GTW_STASH_S_OPEN;
    }
    return 0;
}

}  // extern "C"
