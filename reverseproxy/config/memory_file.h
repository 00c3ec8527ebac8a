// An unnamed in-memory file (memfd) that hands a secret or a key to another program: it is on
// no disk, so nothing of it is left however the programs end; it goes with the last process
// that holds it.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

// A new memory file holding the bytes; its descriptor, -1 (errno set) when it cannot be made.
// With inherited, programs this one starts keep the descriptor; otherwise the starter hands it
// on by name (dup2 in the child).
inline int memoryFile(const char* name, const char* data, std::size_t length, bool inherited) {
    int fd = memfd_create(name, inherited ? 0 : MFD_CLOEXEC);
    for (std::size_t done = 0; fd >= 0 && done < length;) {
        ssize_t n = write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            close(fd);
            errno = error;
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return fd;
}
