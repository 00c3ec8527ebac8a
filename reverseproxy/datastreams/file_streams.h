// Streams over file descriptors: FileDescInStream and FileDescOutStream over a descriptor they
// own (closed by closeInput, closeOutput and the destructor), FileInStream and FileOutStream,
// which open a file by path, and StreamTokenizer, which splits any input stream (not owned) into
// its non-empty lines with CR dropped.
#pragma once

#include <cstdint>
#include <string>

#include "reverseproxy/datastreams/byte_stream.h"

inline constexpr int32_t KSW_NO_FD = 0x7fffffff;

class FileDescInStream : public InByteStream {
  public:
    using InByteStream::doRead;

    FileDescInStream() = default;
    explicit FileDescInStream(int32_t fd) : fd_(fd) {}
    FileDescInStream(const FileDescInStream&) = delete;
    FileDescInStream& operator=(const FileDescInStream&) = delete;
    ~FileDescInStream() override;

    uint32_t doRead(const char** data, uint64_t* count) override;
    uint32_t doRead(char* buffer, uint64_t size, uint64_t* count) override;
    uint32_t closeInput() override;

    void setFD(int32_t fd) { fd_ = fd; }
    int32_t getFD() const { return fd_; }

  protected:
    int32_t fd_ = KSW_NO_FD;
};

class FileDescOutStream : public OutByteStream {
  public:
    using OutByteStream::doWrite;

    FileDescOutStream() = default;
    explicit FileDescOutStream(int32_t fd) : fd_(fd) {}
    ~FileDescOutStream() override;

    uint32_t doWrite(const char* data, uint64_t length, uint64_t* count) override;
    uint32_t closeOutput() override;

    void setFD(int32_t fd) { fd_ = fd; }
    int32_t getFD() const { return fd_; }

  protected:
    int32_t fd_ = KSW_NO_FD;
};

class FileInStream : public FileDescInStream {
  public:
    // Opens the file read-only; kOpenFileFailed (not logged).
    uint32_t openStream(const char* path);
    // n > 0 steps n bytes back, 0 goes to the start; false (logged) when the file refuses.
    bool rewindInput(int64_t n) override;
};

class FileOutStream : public FileDescOutStream {
  public:
    // Opens the file write-only, made with mode 0600 when missing, emptied when present.
    uint32_t openStream(const char* path);
    virtual uint32_t doRead(const char** data, uint64_t* count);
};

class StreamTokenizer {
  public:
    explicit StreamTokenizer(InByteStream* in) : in_(in) {}

    // The next non-empty line; false at the end of the input (or on a failure).
    bool nextToken();
    const std::string& getToken() const { return token_; }

  private:
    InByteStream* in_;
    std::string token_;
};

// Closes fd, logging a failure as kCloseFileFailed with the error number; the status.
uint32_t kswCloseFile(int32_t* fd);
