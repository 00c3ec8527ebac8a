#include "platform/ksutil/pid_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// The holder of the write lock on fd's file, as ks_pid_file_holder tells it. A read lock is
// asked about, which any open descriptor may do and which the daemon's write lock blocks.
pid_t lock_holder(int fd) {
    struct flock lock{};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) {
        return 0;
    }
    return lock.l_pid > 0 ? lock.l_pid : -1;
}

// Through the system calls themselves: the C library's header for them declares them without
// C linkage.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int send_through_pidfd(int pidfd, int sig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace

pid_t ks_pid_file_holder(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return 0;
    }
    pid_t holder = lock_holder(fd);
    close(fd);
    return holder;
}

int ks_pid_file_lock(const char* path, pid_t* holder) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
    if (fd < 0) {
        return -1;
    }
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        int error = errno == EACCES ? EAGAIN : errno;
        if (holder != nullptr) {
            *holder = lock_holder(fd);
        }
        close(fd);
        errno = error;
        return -1;
    }
    char text[32];
    int n = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(n), 0) != n) {
        int error = errno != 0 ? errno : EIO;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool ks_pid_file_is(int fd, const char* path) {
    struct stat open_file{};
    struct stat named{};
    return fstat(fd, &open_file) == 0 && stat(path, &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

int ks_pid_file_pin(const char* path, pid_t* holder) {
    pid_t pid = ks_pid_file_holder(path);
    if (holder != nullptr) {
        *holder = pid;
    }
    if (pid <= 0) {
        errno = ESRCH;
        return -1;
    }
    int pidfd = open_pidfd(pid);
    if (pidfd < 0) {
        return -1;
    }
    // Asked again with the process pinned: the number is still the holder's, not a newcomer's.
    if (ks_pid_file_holder(path) != pid) {
        close(pidfd);
        errno = ESRCH;
        return -1;
    }
    return pidfd;
}

int ks_pidfd_signal(int pidfd, int sig) { return send_through_pidfd(pidfd, sig); }

int ks_pid_file_signal(const char* path, int sig, pid_t* holder) {
    int pidfd = ks_pid_file_pin(path, holder);
    if (pidfd < 0) {
        return -1;
    }
    if (send_through_pidfd(pidfd, sig) != 0) {
        int error = errno;
        close(pidfd);
        errno = error;
        return -1;
    }
    return pidfd;
}
