/*
 * Reads a whole file into one heap buffer sized from its stat record; the path variant opens the
 * file and leaves the reading to the descriptor variant.
 */
#include "reverseproxy/utils/datastructures/read_in_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "webruntime/webcore/xmalloc.h"

namespace {
constexpr unsigned long kNotFound = 0x38CF0428;
constexpr unsigned long kServerError = 0x38CF042F;
}  // namespace

extern "C" char* read_in_file(const char* path, int flag, struct stat* st, int have_status,
                              unsigned long* status) {
    *status = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *status = errno == ENOENT || errno == ENOTDIR || errno == EACCES ? kNotFound : kServerError;
        return nullptr;
    }
    char* data = read_in_fd(fd, flag, st, have_status, status);
    // On failure read_in_fd has already closed fd; a second close could hit a descriptor another
    // thread has just opened.
    if (data != nullptr) {
        close(fd);
    }
    return data;
}

extern "C" char* read_in_fd(int fd, int /*flag*/, struct stat* st, int have_status,
                            unsigned long* status) {
    *status = 0;
    struct stat local {};
    if (st == nullptr) {
        st = &local;
    }
    if (have_status == 0 && fstat(fd, st) != 0) {
        close(fd);
        *status = kServerError;
        return nullptr;
    }
    // The size is 64-bit; a negative one cannot be read.
    if (st->st_size < 0) {
        close(fd);
        *status = kServerError;
        return nullptr;
    }
    auto size = static_cast<uint64_t>(st->st_size);
    // The extra byte holds the NUL, so a size of 0 still gives a one-byte buffer.
    auto* data = static_cast<char*>(xmalloc(size + 1));
    uint64_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the file ended before the expected size, which fails like a read error; a
        // partial buffer is never returned.
        if (n <= 0) {
            // close may change errno, so the value left by read is put back for the caller.
            int err = errno;
            close(fd);
            std::free(data);
            *status = kServerError;
            errno = err;
            return nullptr;
        }
        done += static_cast<uint64_t>(n);
    }
    data[size] = '\0';
    return data;
}
