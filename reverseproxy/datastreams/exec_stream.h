// ExecStream: a local program run as a child process and connected as a duplex stream: what is
// written is the child's standard input, what is read its standard output. The program gets its
// arguments as a vector (never a command line or a shell) and descriptors 0-2 only (standard
// error is the daemon's own), and 3 when one is passed. The stream owns its pipe ends and waits for the child when it is
// waited for or destroyed. ResourceHolder releases a resource through a given function when it
// ends, unless the owner has taken the resource back (set the pointer to null) first.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstdint>

#include "reverseproxy/datastreams/byte_stream.h"

// Sets up spawn attributes under which a program starts with no signal blocked and every one at
// its default, whatever the daemon blocks for its signal thread or ignores; the caller destroys
// them after the spawn.
void ksw_spawnattr_init_clean_signals(posix_spawnattr_t* attr);

class ExecStream : public DuplexByteStream {
  public:
    using DuplexByteStream::doRead;
    using DuplexByteStream::doWrite;

    ExecStream() = default;
    ExecStream(const ExecStream&) = delete;
    ExecStream& operator=(const ExecStream&) = delete;
    ~ExecStream() override;

    // argv[0] is the program (a path, not searched for); argv and envp end with a null entry
    // (a null envp: the daemon's own environment); workingDir may be null.
    uint32_t startChild(const char* const* argv, const char* const* envp, const char* workingDir);
    // Before startChild: the child gets fd as its descriptor 3 as well (an in-memory file with
    // a secret, named to it as /dev/fd/3); -1, the default, for none.
    void passDescriptor(int fd) { passed_ = fd; }
    // Bounds every read and write (whole seconds, 0 = none).
    void setTimeout(uint32_t seconds) { timeout_ = seconds; }
    // Closes both directions and waits for the child to end.
    uint32_t waitChild();
    // Closes both directions and waits up to `seconds` for the child to end, then kills it
    // (SIGKILL) and waits for that; *status gets its wait status (WIFEXITED and kin).
    uint32_t waitChildFor(uint32_t seconds, int* status);

    uint32_t doRead(const char** data, uint64_t* count) override;
    uint32_t doRead(char* buffer, uint64_t size, uint64_t* count) override;
    uint32_t closeInput() override;
    uint32_t doWrite(const char* data, uint64_t length, uint64_t* count) override;
    uint32_t closeOutput() override;
    uint32_t closeStream() override;

    pid_t childPid() const { return static_cast<pid_t>(running_); }

  private:
    uint32_t reap();

    uint32_t timeout_ = 0;
    int passed_ = -1;
    uint32_t running_ = 0;
    int32_t readFd_ = 0x7fffffff;
    int32_t writeFd_ = 0x7fffffff;
    bool inputOpen_ = false;
    bool outputOpen_ = false;
};

class ResourceHolder {
  public:
    using Release = void (*)(void*);

    ResourceHolder(void** where, Release release) : where_(where), release_(release) {}
    ResourceHolder(const ResourceHolder&) = default;
    ResourceHolder& operator=(const ResourceHolder&) = default;
    ~ResourceHolder() { del(); }

    // Releases the resource (once) and forgets where it was.
    uint32_t del();
    // Releases the held resource, then holds the one at where.
    uint32_t update(void** where);

  private:
    void releaseHeld();

    void** where_;
    Release release_;
};
