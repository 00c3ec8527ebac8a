/*
 * Tests the line tokenizer, the file streams, the child process stream and the resource holder
 * against real files and small system programs. The helpers do the shared work: one gives a test
 * its own directory, one collects the tokens of a stream, and one runs a program to its end and
 * returns what it printed. A status of 0 is success throughout. The signal test changes the state
 * of the test process itself and restores it before checking the result.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reverseproxy/datastreams/exec_stream.h"
#include "reverseproxy/datastreams/file_streams.h"
#include "reverseproxy/datastreams/memory_streams.h"
#include "reverseproxy/datastreams/stream_status.h"
#include "reverseproxy/datastreams/stream_test_util.h"

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/ksw-files-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { (void)system(("rm -rf " + path).c_str()); }
};

std::vector<std::string> tokens(InByteStream* in) {
    StreamTokenizer t(in);
    std::vector<std::string> out;
    while (t.nextToken()) {
        out.push_back(t.getToken());
    }
    return out;
}

// Takes argv by value so that it can append the closing null entry itself. A failed start gives an
// empty string, which a silent program gives too; pass status to tell them apart.
std::string runChild(std::vector<const char*> argv, const char* const* envp = nullptr,
                     const char* dir = nullptr, uint32_t* status = nullptr) {
    argv.push_back(nullptr);
    ExecStream child;
    child.setTimeout(10);
    uint32_t st = child.startChild(argv.data(), envp, dir);
    if (status != nullptr) {
        *status = st;
    }
    if (st != 0) {
        return "";
    }
    // Ends the child's input before reading. A program that reads to the end of its input would
    // otherwise keep its output open until the read timed out.
    child.closeOutput();
    std::string out = readAll(&child);
    EXPECT_EQ(child.waitChild(), 0u);
    return out;
}

}  // namespace

TEST(StreamTokenizer, NonEmptyLinesWithoutCR) {
    // The five bytes are a, CR, LF, LF, b: the CR is dropped, the empty line skipped, and the last
    // line counts without a line feed.
    BufferInStream in("a\r\n\nb", 5, false);
    EXPECT_EQ(tokens(&in), (std::vector<std::string>{"a", "b"}));

    // Debian's own files, against a plain split of their text.
    for (const char* path : {"/etc/services", "/etc/passwd"}) {
        std::ifstream f(path, std::ios::binary);
        // A system without the file skips this comparison instead of failing.
        if (!f) {
            continue;
        }
        std::stringstream text;
        text << f.rdbuf();
        std::vector<std::string> expected;
        std::string line;
        std::istringstream lines(text.str());
        while (std::getline(lines, line)) {
            // Removes every CR, not just one at the line's end, before the test for emptiness, so
            // a line holding only CRs yields no token.
            line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
            if (!line.empty()) {
                expected.push_back(line);
            }
        }
        FileInStream file;
        ASSERT_EQ(file.openStream(path), 0u) << path;
        EXPECT_EQ(tokens(&file), expected) << path;
    }
}

TEST(FileStreams, OpenWriteRewindClose) {
    TempDir dir;
    std::string path = dir.path + "/out.txt";
    {
        FileOutStream out;
        ASSERT_EQ(out.openStream(path.c_str()), 0u);
        EXPECT_EQ(out.doWrite("0123456789abcdefghij"), 0u);
        EXPECT_EQ(out.closeOutput(), 0u);
        // Closing again is allowed and still reports success.
        EXPECT_EQ(out.closeOutput(), 0u);
    }
    struct stat st {};
    stat(path.c_str(), &st);
    // Only the owner may read or write a file the stream creates.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    FileInStream in;
    ASSERT_EQ(in.openStream(path.c_str()), 0u);
    EXPECT_TRUE((fcntl(in.getFD(), F_GETFD) & FD_CLOEXEC) != 0);
    char buf[15];
    EXPECT_EQ(in.doRead(buf, 15), 0u);
    // 15 bytes were read, so going back ten leaves the position at 5 and the rest starts with the
    // character '5'.
    EXPECT_TRUE(in.rewindInput(10));  // ten bytes back, not to the start
    EXPECT_EQ(readAll(&in), "56789abcdefghij");
    // The position is now 20, the end of the file; 100 bytes back would be before its start, so
    // the call is refused.
    EXPECT_FALSE(in.rewindInput(100));
    // Zero is a special case: it returns to the start, as the full text read next shows.
    EXPECT_TRUE(in.rewindInput(0));
    EXPECT_EQ(readAll(&in), "0123456789abcdefghij");
    EXPECT_EQ(in.closeInput(), 0u);
    EXPECT_EQ(in.closeInput(), 0u);

    FileOutStream again;
    ASSERT_EQ(again.openStream(path.c_str()), 0u);
    again.closeOutput();
    stat(path.c_str(), &st);
    EXPECT_EQ(st.st_size, 0);  // an existing file is emptied

    FileInStream missing;
    EXPECT_EQ(missing.openStream((dir.path + "/none").c_str()), kswstatus::kOpenFileFailed);
    const char* p = nullptr;
    uint64_t n = 0;
    EXPECT_EQ(missing.doRead(&p, &n), kswstatus::kNotSupported);
}

TEST(ExecStream, ArgumentsVerbatimAndOnlyStandardDescriptors) {
    // The shell takes "sh" as its $0, and the four entries after it become "$@". printf puts each
    // on its own line, so the empty last one accounts for the second line feed at the end of the
    // expected text.
    std::vector<const char*> args = {"/bin/sh",
                                     "-c",
                                     "printf '%s\\n' \"$@\"",
                                     "sh",
                                     "a b",
                                     "\"quoted\" 'too'",
                                     "x; rm -rf /tmp/nothing",
                                     ""};
    EXPECT_EQ(runChild(args), "a b\n\"quoted\" 'too'\nx; rm -rf /tmp/nothing\n\n");

    int inheritable = open("/dev/null", O_RDONLY);  // no close-on-exec: still not passed on
    // $$ is the shell's process id, so the descriptor ls opens to list the directory does not
    // appear. The final true keeps the shell alive as the parent of ls, where some shells would
    // replace themselves with their last command.
    std::string fds = runChild({"/bin/sh", "-c", "ls /proc/$$/fd; true"});
    close(inheritable);
    EXPECT_EQ(fds, "0\n1\n2\n");

    const char* env[] = {"ONLY=1", nullptr};
    EXPECT_EQ(runChild({"/usr/bin/env"}, env), "ONLY=1\n");
    // An empty environment differs from a null envp: here the child gets no variables at all,
    // while null would pass on the daemon's.
    const char* none[] = {nullptr};
    EXPECT_EQ(runChild({"/usr/bin/env"}, none), "");
    EXPECT_EQ(runChild({"/bin/pwd"}, nullptr, "/tmp"), "/tmp\n");

    uint32_t st = 0;
    // A program that cannot be executed is reported by startChild itself, not later through an
    // exit status.
    runChild({"/nonexistent/program"}, nullptr, nullptr, &st);
    EXPECT_EQ(st, kswstatus::kForkFailed);
}

// A daemon blocks the signals its signal thread waits for and ignores SIGPIPE and SIGHUP: a
// program it starts gets none of that (so SIGTERM and the others reach it as usual).
TEST(ExecStream, ChildrenStartWithNoSignalBlockedOrIgnored) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) {
        sigaddset(&blocked, sig);
    }
    sigset_t before;
    // A spawned process inherits the mask of the thread that starts it, so blocking the signals in
    // this thread is enough.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    // Ignored signals stay ignored in an executed program, whereas handlers are reset, so SIG_IGN
    // is the case that needs testing.
    void (*pipe_before)(int) = signal(SIGPIPE, SIG_IGN);
    void (*hup_before)(int) = signal(SIGHUP, SIG_IGN);
    // grep reads its own /proc entry, so the masks are those the started program really has.
    std::string state = runChild({"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    signal(SIGPIPE, pipe_before);
    signal(SIGHUP, hup_before);
    // The masks in hexadecimal, signal n as bit n - 1.
    auto mask = [&state](const char* name) {
        size_t at = state.find(name);
        // The name with its colon and tab is 8 characters long, and 16 hexadecimal digits follow.
        // A missing line gives all bits set, so the checks below fail instead of passing
        // unnoticed.
        return at == std::string::npos ? ~0ull : std::stoull(state.substr(at + 8, 16), nullptr, 16);
    };
    for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGPIPE, SIGHUP}) {
        // The shift binds tighter than the &. SIGTERM is 15, so its bit is 14: a mask of 0x4000
        // would give 1 here and fail.
        EXPECT_EQ(mask("SigBlk:\t") >> (sig - 1) & 1, 0u) << sig << "\n" << state;
        EXPECT_EQ(mask("SigIgn:\t") >> (sig - 1) & 1, 0u) << sig << "\n" << state;
    }
}

TEST(ExecStream, InputOutputTimeoutAndReaping) {
    const char* cat[] = {"/bin/cat", nullptr};
    ExecStream child;
    child.setTimeout(10);
    ASSERT_EQ(child.startChild(cat, nullptr, nullptr), 0u);
    // Kept now because waitChild sets the stream's copy back to 0.
    pid_t pid = child.childPid();
    EXPECT_EQ(child.doWrite("hello"), 0u);
    EXPECT_EQ(child.closeOutput(), 0u);  // end of input for the child
    EXPECT_EQ(readAll(&child), "hello");
    EXPECT_EQ(child.waitChild(), 0u);
    // -1 means this process no longer has such a child; 0 would mean it was still running.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);  // reaped

    const char* silent[] = {"/bin/sleep", "2", nullptr};
    ExecStream quiet;
    quiet.setTimeout(1);
    ASSERT_EQ(quiet.startChild(silent, nullptr, nullptr), 0u);
    char c;
    uint64_t n = 0;
    // sleep prints nothing for two seconds, so the one-second limit runs out first. waitChild
    // below then waits for the remaining second, as closing the pipes does not stop sleep.
    EXPECT_EQ(quiet.doRead(&c, 1, &n), kswstatus::kSocketTimeout);
    EXPECT_EQ(quiet.waitChild(), 0u);

    // A child that is gone: writing fails instead of raising SIGPIPE.
    const char* gone[] = {"/bin/true", nullptr};
    ExecStream done;
    ASSERT_EQ(done.startChild(gone, nullptr, nullptr), 0u);
    EXPECT_EQ(readAll(&done), "");
    // Waits directly, past the stream, so the child is certainly gone before the write. The stream
    // still holds the process id; its destructor's own wait then fails, and that result is
    // dropped.
    waitpid(done.childPid(), nullptr, 0);
    // More than the 32768 bytes asked for as the pipe's size, so even a pipe that still had a
    // reader could not be expected to take it in one go.
    std::string block(70000, 'x');
    EXPECT_EQ(done.doWrite(block.data(), block.size()), kswstatus::kWriteSocket);

    // Never started: there is nothing to close or wait for, and that counts as success.
    ExecStream never;
    EXPECT_EQ(never.waitChild(), 0u);
}

TEST(ResourceHolder, ReleasesOnce) {
    // Static so that the lambda can count without capturing; only a lambda with no captures
    // converts to the plain function pointer the holder takes.
    static int released = 0;
    void* resource = malloc(4);
    {
        ResourceHolder h(&resource, [](void* p) {
            ++released;
            free(p);
        });
        EXPECT_EQ(h.del(), 0u);
        // The second call finds no address to act on, and the destructor at the end of the block
        // is a third call with nothing to release.
        EXPECT_EQ(h.del(), 0u);
        EXPECT_EQ(resource, nullptr);
    }
    EXPECT_EQ(released, 1);
    void* a = malloc(1);
    void* b = malloc(1);
    {
        ResourceHolder h(&a, free);
        // Frees a at once and sets it to null; b is left for the destructor, which the check after
        // the block confirms.
        h.update(&b);
        EXPECT_EQ(a, nullptr);
    }
    EXPECT_EQ(b, nullptr);
}
