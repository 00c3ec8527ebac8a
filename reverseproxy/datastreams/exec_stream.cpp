/*
 * Runs a program as a child process with one pipe to its standard input and one from its standard
 * output, and moves bytes over them within a time limit. startChild converts the arguments, makes
 * both pipes, spawns the program and keeps the near ends; reads and writes then go through the
 * socket helpers until each direction is closed. running_ holds the child's process id from a
 * successful spawn until the child has been waited for, and 0 otherwise. Every way of ending
 * closes the pipes before waiting, because a child may itself be waiting on them. A small holder
 * that releases a resource through a function pointer is at the end.
 */
#include "reverseproxy/datastreams/exec_stream.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "reverseproxy/datastreams/file_streams.h"
#include "reverseproxy/datastreams/socket_util.h"
#include "reverseproxy/datastreams/stream_status.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/utf8.h"

extern char** environ;

namespace {

constexpr int kPipeSize = 32768;

// The local-code-page form of a UTF-8 text (the text itself when it cannot be converted).
std::string toLocal(const char* text) {
    char* local = vrw_utf8_to_local(text, static_cast<uint32_t>(strlen(text)));
    if (local == nullptr) {
        return text;
    }
    std::string out(local);
    free(local);
    return out;
}

// Closing an empty slot counts as success. The slot is emptied even when close fails, so the same
// number is never closed twice, by which time it could belong to another open file.
bool closeFd(int32_t* fd) {
    if (*fd == KSW_NO_FD) {
        return true;
    }
    int rc = close(*fd);
    *fd = KSW_NO_FD;
    return rc == 0;
}

bool makePipe(int ends[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    // The result is not checked: if the size is refused, the pipe still works at the size it was
    // created with.
    fcntl(ends[0], F_SETPIPE_SZ, kPipeSize);
    return true;
}

}  // namespace

void ksw_spawnattr_init_clean_signals(posix_spawnattr_t* attr) {
    posix_spawnattr_init(attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // The mask and the default set take effect only through the two flags set below; without them
    // the child would inherit the caller's.
    posix_spawnattr_setsigmask(attr, &none);
    posix_spawnattr_setsigdefault(attr, &all);
    posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

uint32_t ExecStream::startChild(const char* const* argv, const char* const* envp,
                                const char* workingDir) {
    // A stream runs one child at a time: a second start is refused until the first child has been
    // waited for, which sets running_ back to 0.
    if (argv == nullptr || argv[0] == nullptr || running_ != 0) {
        return kswstatus::kForkFailed;
    }
    std::vector<std::string> args;
    for (const char* const* a = argv; *a != nullptr; ++a) {
        args.push_back(toLocal(*a));
    }
    std::string dir = workingDir != nullptr ? toLocal(workingDir) : std::string();
    // The program is named relative to the daemon's directory, not the child's.
    if (!dir.empty() && args[0][0] != '/') {
        char* cwd = getcwd(nullptr, 0);
        if (cwd != nullptr) {
            args[0] = std::string(cwd) + "/" + args[0];
            free(cwd);
        }
    }
    // Pointers are taken only once args is complete, since a growing vector may move its strings.
    // args must stay unchanged until the spawn.
    std::vector<char*> childArgv;
    for (std::string& a : args) {
        childArgv.push_back(a.data());
    }
    childArgv.push_back(nullptr);

    int in[2];   // the child's standard input
    int out[2];  // the child's standard output
    if (!makePipe(in)) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_FILE, VRW_SVC_ERROR, kswstatus::kOpenPipeFailed, "%d", errno);
        return kswstatus::kOpenPipeFailed;
    }
    if (!makePipe(out)) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_FILE, VRW_SVC_ERROR, kswstatus::kOpenPipeFailed, "%d", errno);
        close(in[0]);
        close(in[1]);
        return kswstatus::kOpenPipeFailed;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (passed_ >= 0)
        posix_spawn_file_actions_adddup2(&actions, passed_, 3);
    // The file actions run in the order they were added. This one must follow the dup2 calls, as
    // it also closes the descriptors they copy from, along with any the daemon left inheritable.
    posix_spawn_file_actions_addclosefrom_np(&actions, passed_ >= 0 ? 4 : 3);
    if (!dir.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    }
    posix_spawnattr_t attr;
    ksw_spawnattr_init_clean_signals(&attr);
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, so rc is what gets logged.
    int rc = posix_spawn(&pid, childArgv[0], &actions, &attr, childArgv.data(),
                         envp != nullptr ? const_cast<char* const*>(envp) : environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_FILE, VRW_SVC_ERROR, kswstatus::kForkFailed, "%d", rc);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        return kswstatus::kForkFailed;
    }
    running_ = static_cast<uint32_t>(pid);
    readFd_ = out[0];
    writeFd_ = in[1];
    // The daemon must drop its copies of the child's ends: while it held out[1], reading would
    // never reach end of file, and while it held in[0], writing to a child that is gone would not
    // fail.
    bool closed = close(in[0]) == 0;
    closed = close(out[1]) == 0 && closed;
    if (!closed) {
        // running_ stays set on this path, so the child is still waited for later, at the latest
        // by the destructor.
        closeFd(&readFd_);
        closeFd(&writeFd_);
        return kswstatus::kClosePipeEnds;
    }
    // Non-blocking ends let a time-out bound every transfer.
    fcntl(readFd_, F_SETFL, fcntl(readFd_, F_GETFL) | O_NONBLOCK);
    // The flag applies to the daemon's end alone; the child's standard input and output keep
    // blocking as programs expect.
    fcntl(writeFd_, F_SETFL, fcntl(writeFd_, F_GETFL) | O_NONBLOCK);
    inputOpen_ = true;
    outputOpen_ = true;
    return kswstatus::kOk;
}

uint32_t ExecStream::doRead(const char**, uint64_t* count) {
    *count = 0;
    return kswstatus::kNotSupported;
}

uint32_t ExecStream::doRead(char* buffer, uint64_t size, uint64_t* count) {
    *count = 0;
    if (!inputOpen_) {
        return kswstatus::kReadSocket;
    }
    return KSWSocketUtil::readTimeout(nullptr, readFd_, buffer, size, count, timeout_);
}

uint32_t ExecStream::doWrite(const char* data, uint64_t length, uint64_t* count) {
    *count = 0;
    // Tested before the open flag, so an empty write succeeds even after closeOutput.
    if (length == 0) {
        return kswstatus::kOk;
    }
    if (!outputOpen_) {
        return kswstatus::kWriteSocket;
    }
    return KSWSocketUtil::writeTimeout(nullptr, writeFd_, data, length, count, timeout_);
}

uint32_t ExecStream::closeInput() {
    if (!inputOpen_) {
        return kswstatus::kOk;
    }
    // Cleared before the close, so a repeated call returns kOk even if the first one failed.
    inputOpen_ = false;
    return closeFd(&readFd_) ? kswstatus::kOk : kswstatus::kStopChildFailed;
}

uint32_t ExecStream::closeOutput() {
    if (!outputOpen_) {
        return kswstatus::kOk;
    }
    outputOpen_ = false;
    return closeFd(&writeFd_) ? kswstatus::kOk : kswstatus::kStopChildFailed;
}

uint32_t ExecStream::closeStream() {
    // Both directions are closed before either result is looked at, so a failure in one does not
    // leave the other open.
    uint32_t in = closeInput();
    uint32_t out = closeOutput();
    return in != kswstatus::kOk || out != kswstatus::kOk ? kswstatus::kStopChildFailed
                                                         : kswstatus::kOk;
}

uint32_t ExecStream::reap() {
    if (running_ == 0) {
        return kswstatus::kOk;
    }
    int status = 0;
    pid_t rc;
    do {
        rc = waitpid(static_cast<pid_t>(running_), &status, 0);
    } while (rc < 0 && errno == EINTR);
    // Forgotten even when waitpid fails, for example because the child was already waited for
    // elsewhere; the number may later name another process.
    running_ = 0;
    return rc < 0 ? kswstatus::kStopChildFailed : kswstatus::kOk;
}

uint32_t ExecStream::waitChild() {
    // Closing comes first: a child reading its input then sees the end of it, and one blocked on a
    // full output pipe is released. The wait itself has no time limit.
    uint32_t closed = closeStream();
    uint32_t waited = reap();
    return closed != kswstatus::kOk ? closed : waited;
}

uint32_t ExecStream::waitChildFor(uint32_t seconds, int* status) {
    *status = 0;
    uint32_t closed = closeStream();
    if (running_ == 0) {
        return closed;
    }
    const pid_t pid = static_cast<pid_t>(running_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    pid_t rc = 0;
    // 0 means the child is still running, and an interrupted call is repeated. The check precedes
    // the deadline test, so with seconds = 0 a child that has already ended keeps its own status
    // and one still running is killed at once.
    while ((rc = waitpid(pid, status, WNOHANG)) == 0 || (rc < 0 && errno == EINTR)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // The process id cannot have been reused here, because a child not yet waited for
            // keeps it. A killed child is not an error in the return value; it shows in *status as
            // ended by SIGKILL.
            kill(pid, SIGKILL);
            do {
                rc = waitpid(pid, status, 0);
            } while (rc < 0 && errno == EINTR);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    running_ = 0;
    if (rc < 0) {
        return kswstatus::kStopChildFailed;
    }
    return closed;
}

// Blocks until the child ends, however long that takes; call waitChildFor beforehand where a limit
// is needed.
ExecStream::~ExecStream() {
    closeStream();
    reap();
}

void ResourceHolder::releaseHeld() {
    // where_ is the address of the owner's pointer, which must outlive the holder. Setting that
    // pointer to null is what prevents a second release, also between copies of a holder, which
    // share the address. A null release_ just clears the pointer.
    if (where_ != nullptr && *where_ != nullptr) {
        if (release_ != nullptr) {
            release_(*where_);
        }
        *where_ = nullptr;
    }
}

uint32_t ResourceHolder::del() {
    releaseHeld();
    where_ = nullptr;
    return kswstatus::kOk;
}

uint32_t ResourceHolder::update(void** where) {
    // The old resource goes first, so passing the address already held releases that resource and
    // leaves the holder with a null pointer.
    releaseHeld();
    where_ = where;
    return kswstatus::kOk;
}
