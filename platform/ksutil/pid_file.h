// PID files that their daemon holds with an fcntl write lock while it runs. The lock, not the
// file's text, tells which process the file stands for: a file left by a crash names a process
// that ended, whose number another process may hold by now. A process that signals a daemon
// by its PID file signals the lock's holder, and a daemon removes only the file it locked.
#pragma once

#include <sys/types.h>

// The process holding the file's lock: 0 when none does (or there is no such file), -1 when
// one does that this process cannot name (it runs in another PID namespace).
pid_t ks_pid_file_holder(const char* path);

// Opens the file (created owner read-write, group read), takes its lock without waiting and
// writes this process's id into it. Returns the descriptor, which holds the lock until it is
// closed (the daemon keeps it open while it runs). -1 with errno set when it fails; when
// another process holds the lock, errno is EAGAIN and *holder (if given) names it as
// ks_pid_file_holder does.
int ks_pid_file_lock(const char* path, pid_t* holder);

// Whether path is still the file open on fd (same device and inode): false once another file
// has taken its place.
bool ks_pid_file_is(int fd, const char* path);

// A pidfd of the process holding the file's lock, asked again once the process is pinned, so
// that it stands for that process and no other that takes its number later (the caller closes
// it). -1 with errno set when it cannot be had: ESRCH when no process holds the lock; *holder
// (if given) is the holder as ks_pid_file_holder names it.
int ks_pid_file_pin(const char* path, pid_t* holder);

// Sends sig to the process of a pidfd; 0, or -1 with errno set (ESRCH once it has ended).
int ks_pidfd_signal(int pidfd, int sig);

// Sends sig to the process holding the file's lock. Returns a pidfd of that process (the
// caller may poll it for the process's end, and closes it), so the signal cannot reach
// another process that took the number over. -1 with errno set when nothing was sent: ESRCH
// when no process holds the lock; *holder (if given) is the holder as ks_pid_file_holder
// names it.
int ks_pid_file_signal(const char* path, int sig, pid_t* holder);
