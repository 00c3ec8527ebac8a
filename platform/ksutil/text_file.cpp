/*
 * Opens files through stdio or reads them whole through a descriptor, and passes a replaced file's
 * mode and ownership on to its successor. Both ways of opening ask fstat about the file already
 * open, so the directory check and the reads that follow concern the same file.
 */
#include "platform/ksutil/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

FILE* ks_fopen_file(const char* path, const char* mode) {
    FILE* f = std::fopen(path, mode);
    if (f == nullptr) {
        return nullptr;
    }
    struct stat st{};
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        errno = EISDIR;
        return nullptr;
    }
    return f;
}

bool ks_read_text_file(const std::string& path, std::string* text) {
    text->clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st{};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return false;
    }
    char buf[8192];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A signal that arrives before any data is no error; the same read is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // close may change errno, so the read's error is kept across it.
            const int error = errno;
            close(fd);
            errno = error;
            return false;
        }
        if (n == 0) {
            break;
        }
        text->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool ks_take_replaced_file_attributes(int fd, const char* path, mode_t new_mode) {
    struct stat old{};
    if (stat(path, &old) != 0) {
        return fchmod(fd, new_mode) == 0;
    }
    // Before the mode: a change of owner clears the set-ID bits.
    (void)!fchown(fd, geteuid() == 0 ? old.st_uid : static_cast<uid_t>(-1), old.st_gid);
    // The mask drops the file type bits and keeps the set-ID and sticky bits: 0100640 becomes
    // 0640.
    return fchmod(fd, old.st_mode & 07777) == 0;
}
