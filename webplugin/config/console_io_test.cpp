/*
 * Checks the answer parsers directly, the console class through redirected standard streams, and
 * the configuration program as a separate process. Console swaps descriptors 0, 1 and 2 for a pipe
 * or pseudo-terminal and two files, so a case builds it before asking and restores it before
 * reading the output or relying on the test's own streams. Small helpers turn each kind of
 * question into an Answer, which lets one table run over both kinds of input. The program tests
 * instead judge exit codes, captured output and the files and services left behind.
 */
#include "webplugin/config/console_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdio_ext.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/svcmgr/svcmgr.h"
#include "webplugin/config/console_road.h"
#include "webplugin/config/testing_io.h"
#include "webplugin/core/system/install_dirs.h"

namespace {

using namespace gtwcfg_test;

// The status expected when a question is cancelled. It is written out as a number, so a changed
// GTWCFG_S_CANCELLED makes these tests fail.
constexpr uint32_t kCancelled = 0x35E1E195u;

// The menu size is 3 throughout, so "4" is the first number out of range. "-1" passes the syntax
// check and fails on its value, while the twenty-digit number is clamped and then found too large.
// " 3,1" shows that the order typed is kept and not sorted.
TEST(ConsoleParsers, IndexLists) {
    struct Case {
        const char* line;
        bool valid;
        const char* indexes;
    } cases[] = {
        {"1,3", true, "0 2 "},   {"1, 3", true, "0 2 "}, {"1 3", true, "0 2 "},
        {"1,,  3", true, "0 2 "}, {"2", true, "1 "},     {" 3,1", true, "2 0 "},
        {"1,3 ", false, ""},     {"1,", false, ""},      {"0", false, ""},
        {"4", false, ""},        {"", false, ""},        {"a", false, ""},
        {"-1", false, ""},       {"99999999999999999999", false, ""},
    };
    for (const Case& c : cases) {
        // Starts with old content so that a parser which appended without clearing would fail the
        // valid cases. After a refusal the content is left unchecked, as the parser may have
        // stored a part of the list.
        std::string indexes = "junk";
        EXPECT_EQ(gtwcfg_parse_index_list(c.line, 3, &indexes), c.valid) << c.line;
        if (c.valid) {
            EXPECT_EQ(indexes, c.indexes) << c.line;
        }
    }
}

TEST(ConsoleParsers, NumbersAndYesNo) {
    EXPECT_EQ(gtwcfg_leading_number("abc"), 0);
    EXPECT_EQ(gtwcfg_leading_number("  12x"), 12);
    EXPECT_EQ(gtwcfg_leading_number("-3"), -3);
    // Twenty digits would overflow a 64-bit long; the expected value is the largest int, where the
    // parser clamps.
    EXPECT_EQ(gtwcfg_leading_number("99999999999999999999"), 2147483647);
    for (const char* yes : {"y", "Y", "yes", "YES", "yEs"}) {
        EXPECT_EQ(gtwcfg_yes_no(yes), 1) << yes;
    }
    for (const char* no : {"n", "N", "no", "NO"}) {
        EXPECT_EQ(gtwcfg_yes_no(no), 0) << no;
    }
    // Near misses must come back as -1, not as no, because askYesNo repeats the question on -1
    // alone. "y " shows that a trailing blank is not stripped.
    for (const char* other : {"yep", "", "ye", "y ", "nope"}) {
        EXPECT_EQ(gtwcfg_yes_no(other), -1) << other;
    }
}

// Standard input from a pipe or a pseudo-terminal holding the given text, and standard output
// and error into files, for one case.
class Console {
  public:
    // The kind decides how input ends: a pipe ends when its writing side is closed, a terminal
    // needs an end-of-file character. Echo exists on the terminal alone.
    enum Kind { kPipe, kTerminal };
    Console(Kind kind, const std::string& input) : m_kind(kind) {
        // Text already buffered belongs to the test's own output. Without these flushes it would
        // be written after the switch and land in the case's files.
        std::fflush(stdout);
        std::fflush(stderr);
        m_savedIn = dup(0);
        m_savedOut = dup(1);
        m_savedErr = dup(2);
        if (kind == kPipe) {
            int p[2];
            EXPECT_EQ(pipe(p), 0);
            // The whole input is written before anyone reads, so it must fit into the pipe's
            // buffer; a larger one would block here.
            EXPECT_EQ(write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
            // Closing the writing side is what lets the reader see the end of input after the last
            // line.
            close(p[1]);
            dup2(p[0], 0);
            close(p[0]);
        } else {
            int slave = -1;
            EXPECT_EQ(openpty(&m_master, &slave, nullptr, nullptr, nullptr), 0);
            // The terminal's slave side becomes standard input and the master side stays with the
            // test, which types and reads the echo through it.
            dup2(slave, 0);
            close(slave);
            if (!input.empty()) {
                send(input);
            }
        }
        // The stdin stream outlives the descriptor swap. Characters buffered in an earlier case
        // are dropped, and its end-of-file mark is cleared, as it could otherwise end the first
        // question at once.
        __fpurge(stdin);
        clearerr(stdin);
        m_out = root() + "/console.out";
        m_err = root() + "/console.err";
        int out = ::open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        close(out);
        close(err);
    }
    // Closes the master after restore(), so standard input no longer refers to the terminal when
    // its other side goes away.
    ~Console() {
        restore();
        if (m_master >= 0) {
            close(m_master);
        }
    }
    // Types into the terminal (an end of file is ^D at the start of a line).
    void send(const std::string& text) {
        ASSERT_EQ(write(m_master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Does nothing for a pipe, whose writing side the constructor has already closed.
    void endInput() {
        if (m_kind == kTerminal) {
            send("\x04");
        }
    }
    // What the terminal echoed so far.
    std::string echoed() {
        std::string all;
        pollfd p{m_master, POLLIN, 0};
        // Stops after 50 ms without new output, since a terminal that is still open gives no end
        // of file to wait for.
        while (poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
            char buf[256];
            ssize_t n = read(m_master, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            all.append(buf, static_cast<size_t>(n));
        }
        return all;
    }
    // Reads the settings through descriptor 0, the same one promptString changes, so it shows the
    // current state even while another thread is waiting for an answer.
    bool echoOn() {
        termios t{};
        tcgetattr(0, &t);
        return (t.c_lflag & ECHO) != 0;
    }
    // Gives the test its own streams back. A case calls it early to read complete output, and the
    // destructor calls it again; the second call returns at once because m_savedIn is -1.
    void restore() {
        if (m_savedIn < 0) {
            return;
        }
        // Must come before the descriptors are switched back, or the case's last buffered output
        // would go to the test's own standard output and be missing from the file.
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(m_savedIn, 0);
        dup2(m_savedOut, 1);
        dup2(m_savedErr, 2);
        close(m_savedIn);
        close(m_savedOut);
        close(m_savedErr);
        m_savedIn = -1;
        __fpurge(stdin);
        clearerr(stdin);
    }
    // Complete once restore() has flushed the stream; before that, the end of the text may still
    // be in the buffer.
    std::string out() const { return readFile(m_out); }
    std::string err() const { return readFile(m_err); }

  private:
    Kind m_kind;
    int m_master = -1;
    int m_savedIn = -1, m_savedOut = -1, m_savedErr = -1;
    std::string m_out, m_err;
};

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Moves on by one character after a hit, so overlapping matches would count as well.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The outcome of a question in a form that one table can compare, whatever the type of the answer
// was.
struct Answer {
    uint32_t status;
    std::string value;  // the answer as text: y/n, an index, the indexes, the string
};

// One question with its input and expected outcome. The counts in outputCounts also show how often
// the question was asked: a prompt that appears twice means one refused answer.
struct ConsoleCase {
    const char* name{};
    std::string input{};  // complete lines; the input ends after them
    std::function<Answer(GTWConfigConsoleIO&)> ask{};
    Answer want{};
    std::vector<std::pair<std::string, size_t>> outputCounts{};  // text, times on standard output
};

// Returns the variable even when the question was cancelled, so a case can check that the default
// was left alone.
Answer yesNo(GTWConfigConsoleIO& io, bool dflt) {
    bool a = dflt;
    uint32_t st = io.askYesNo(0x35E1E0A5u, &a);
    return {st, a ? "y" : "n"};
}
Answer oneById(GTWConfigConsoleIO& io) {
    const uint32_t ids[] = {0x35E1E08Cu, 0x35E1E08Fu, GTWCFG_END_OF_IDS};
    // 99 is no index of this menu, so "99" in a result means that the call did not store an
    // answer.
    uint32_t index = 99;
    uint32_t st = io.chooseOneById(0x35E1E08Bu, ids, &index);
    return {st, std::to_string(index)};
}
Answer several(GTWConfigConsoleIO& io) {
    const char* const items[] = {"a", "b", "c", nullptr};
    // Old content again: a result of "" after a cancel shows that the refused answer before it
    // cleared the string.
    std::string indexes = "junk";
    uint32_t st = io.chooseSeveral(0x35E1E094u, items, indexes);
    return {st, indexes};
}
Answer number(GTWConfigConsoleIO& io, uint32_t dflt) {
    uint32_t v = dflt;
    uint32_t st = io.promptNumber(0x35E1E08Au, &v);
    return {st, std::to_string(v)};
}
Answer text(GTWConfigConsoleIO& io, const std::string& dflt) {
    // The default is also what the prompt shows in brackets; an empty one leaves the brackets out.
    std::string v = dflt;
    uint32_t st = io.promptString(0x35E1E089u, v, false);
    return {st, v};
}

const std::string kInvalid = "The response is not valid. Try again.";

// Each row runs first through a pipe and then through a terminal, and both must give the same
// status, value and output. Rows with a refused answer supply a second line or let the input end,
// so that the repeated question is answered or cancelled.
TEST(ConsoleIO, QuestionsThroughAPipeAndATerminal) {
    const std::string longLine(300, 'a');
    const ConsoleCase cases[] = {
        {"askYesNo: an empty answer keeps the default", "\n",
         [](GTWConfigConsoleIO& io) { return yesNo(io, true); }, {0, "y"}, {{" (y/n) [y] : ", 1}}},
        {"askYesNo: YES", "YES\n", [](GTWConfigConsoleIO& io) { return yesNo(io, false); },
         {0, "y"}, {}},
        {"askYesNo: Y", "Y\n", [](GTWConfigConsoleIO& io) { return yesNo(io, false); }, {0, "y"},
         {}},
        {"askYesNo: yep asks again", "yep\nno\n",
         [](GTWConfigConsoleIO& io) { return yesNo(io, true); }, {0, "n"}, {{" (y/n) [y] : ", 2}}},
        {"askYesNo: the end of input cancels", "",
         [](GTWConfigConsoleIO& io) { return yesNo(io, true); }, {kCancelled, "y"}, {}},
        {"chooseOneById: x cancels", "x\n", oneById, {kCancelled, "99"}, {}},
        {"chooseOneById: X asks again", "X\n2\n", oneById, {0, "1"}, {{kInvalid, 1}, {"\t2. Apache\n", 2}}},
        {"chooseOneById: x and a blank ask again", "x \n1\n", oneById, {0, "0"}, {{kInvalid, 1}}},
        {"chooseOneById: out of range", "3\n0\n1\n", oneById, {0, "0"}, {{kInvalid, 2}}},
        {"chooseOneById: the end of input cancels", "7\n", oneById, {kCancelled, "99"}, {}},
        {"chooseSeveral: 1,3", "1,3\n", several, {0, "0 2 "}, {{"\t3. c\n", 1}}},
        {"chooseSeveral: 1, 3", "1, 3\n", several, {0, "0 2 "}, {}},
        {"chooseSeveral: a trailing blank is invalid", "1,3 \n2\n", several, {0, "1 "},
         {{kInvalid, 1}}},
        {"chooseSeveral: all", "all\n", several, {0, "0 1 2 "}, {}},
        {"chooseSeveral: 0 is invalid, x cancels", "0\nx\n", several, {kCancelled, ""},
         {{kInvalid, 1}}},
        {"promptNumber: abc is 0", "abc\n", [](GTWConfigConsoleIO& io) { return number(io, 7); },
         {0, "0"}, {{" [7] : ", 1}}},
        {"promptNumber: an empty line keeps the default", "\n",
         [](GTWConfigConsoleIO& io) { return number(io, 7); }, {0, "7"}, {}},
        {"promptString: the default in brackets", "\n",
         [](GTWConfigConsoleIO& io) { return text(io, "c"); }, {0, "c"}, {{" [c] : ", 1}}},
        {"promptString: a long answer does not spill into the next question",
         longLine + "\nnext\n",
         [](GTWConfigConsoleIO& io) {
             // Of 300 letters, 199 are kept, because the 200th unit is the line feed that is
             // stripped afterwards. The second answer must be "next" and not the remaining 101
             // letters.
             Answer first = text(io, "");
             Answer second = text(io, "");
             return Answer{first.status | second.status,
                           std::to_string(first.value.size()) + " " + second.value};
         },
         {0, "199 next"}, {}},
        {"promptString: a long answer is cut between characters",
         std::string(198, 'a') + "\xC3\xA9" + longLine + "\n",
         [](GTWConfigConsoleIO& io) {
             // The two-byte character starts at unit 199, so its second byte no longer fits. The
             // first byte must go too, which leaves 198 letters.
             Answer a = text(io, "");
             return Answer{a.status, std::to_string(a.value.size())};
         },
         {0, "198"}, {}},
    };
    for (Console::Kind kind : {Console::kPipe, Console::kTerminal}) {
        for (const ConsoleCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (kind == Console::kPipe ? " (pipe)" : " (terminal)"));
            if (kind == Console::kTerminal && c.input.size() > 200) {
                continue;  // a terminal line holds at most 4095 units, but echo fills its buffer
            }
            // A fresh root for each row keeps the output files and logs of one row out of the
            // next.
            resetRoot(true);
            Answer got;
            std::string out;
            {
                Console console(kind, c.input);
                // On a terminal the end of file has to be typed after the input; without it, a row
                // that expects a cancel would wait for more.
                console.endInput();
                GTWConfigConsoleIO io;
                got = c.ask(io);
                // Restored before out() so that the buffered output is in the file when it is
                // read.
                console.restore();
                out = console.out();
            }
            EXPECT_EQ(got.status, c.want.status) << std::hex << got.status << "\n" << out;
            EXPECT_EQ(got.value, c.want.value) << out;
            for (const auto& [what, times] : c.outputCounts) {
                EXPECT_EQ(occurrences(out, what), times) << what << "\n---\n" << out;
            }
        }
    }
}

TEST(ConsoleIO, PromptsAndAnswersAreLoggedAndErrorsGoToStandardError) {
    resetRoot(true);
    {
        // Declared before the io object and so destroyed after it: whatever the io's destructor
        // prints still goes into the case's file.
        Console console(Console::kPipe, "1\n");
        GTWConfigConsoleIO io;
        EXPECT_EQ(oneById(io).value, "0");
        io.error("bad thing");
        console.restore();
        // The whole of standard error is compared, so a prompt or menu that strayed there would
        // fail the test too.
        EXPECT_EQ(console.err(), " ERROR bad thing\n");
    }
    std::string log = readFile(logDir() + "msg__ksgtwcfg_utf8.log");
    EXPECT_NE(log.find("Web Server Type:\n\t1. Microsoft Internet Information Services\n"),
              std::string::npos)
        << log;
    // The answer follows its prompt on one line in the log, although with a pipe nothing is echoed
    // to standard output.
    EXPECT_NE(log.find("Menu choice (or enter 'x' to exit)> 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("bad thing"), std::string::npos);
}

// A message whose text has no line feed at its end does not run into the next message or an
// error; texts that begin with their own line feed, and menu items after their numbers, are
// left as they are.
TEST(ConsoleIO, MessagesDoNotRunTogether) {
    resetRoot(true);
    std::string out, err;
    {
        Console console(Console::kPipe, "1\n");
        {
            // The inner scope ends the io object while the output is still redirected. Its
            // destructor ends the line that the last message left open, which is the final line
            // feed of the expected text.
            GTWConfigConsoleIO io;
            io.message(0x35E1E0F3u);  // "QLBCO0243E   The configuration was not successful."
            io.message(0x35E1E0F2u);  // the same with its line feed
            io.message(0x35E1E1B0u, "x");  // no line feed
            io.message(0x35E1E145u);  // "\nConfiguration Options:\n"
            // Left open on purpose before an error: the line feed that ends it must go to standard
            // output, not in front of the error's text on standard error.
            io.message(0x35E1E1B6u);  // no line feed
            io.error("an error");
            uint32_t index = 0;
            const uint32_t ids[] = {0x35E1E08Cu, GTWCFG_END_OF_IDS};
            EXPECT_EQ(io.chooseOneById(0x35E1E08Bu, ids, &index), 0u);
            io.message(0x35E1E1B6u);  // the last text, without a line feed
        }
        console.restore();
        out = console.out();
        err = console.err();
    }
    const std::string want =
        "QLBCO0243E   The configuration was not successful.\n"
        "QLBCO0242E   The configuration was not successful.\n"
        "QLBCO0432E   The command line option '-x' is not valid.\n"
        "Configuration Options:\n"
        "QLBCO0438W   The Web server type could not be determined.\n"
        "Web Server Type:\n\t1. Microsoft Internet Information Services\n"
        "Menu choice (or enter 'x' to exit)> "
        "QLBCO0438W   The Web server type could not be determined.\n";
    // An exact comparison, so a doubled line feed fails the test just as a missing one does.
    EXPECT_EQ(out, want);
    EXPECT_EQ(err, " ERROR an error\n");
    // The first 100 characters reach past the first message, so the added line feed between two
    // messages is checked in the log as well.
    EXPECT_NE(readFile(logDir() + "msg__ksgtwcfg_utf8.log").find(want.substr(0, 100)),
              std::string::npos);
}

// A pipe has no echo to turn off, so this covers the logging side of a hidden answer: the value
// reaches the caller, and stars stand in its place in the logs.
TEST(ConsoleIO, HiddenAnswerThroughAPipeIsLoggedAsStars) {
    resetRoot(true);
    {
        Console console(Console::kPipe, "s3cret-word\n");
        GTWConfigConsoleIO io;
        std::string v;
        EXPECT_EQ(io.promptString(0x35E1E089u, v, true), 0u);
        EXPECT_EQ(v, "s3cret-word");
        console.restore();
        EXPECT_EQ(console.out().find("s3cret"), std::string::npos);
    }
    // Both log files are checked, because a message is written to each of them and the answer
    // could leak through either.
    for (const char* name : {"msg__ksgtwcfg_utf8.log", "msg__ksgtwcfg.log"}) {
        std::string log = readFile(logDir() + name);
        EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
        EXPECT_NE(log.find("****\n"), std::string::npos) << log;
    }
}

TEST(ConsoleIO, HiddenAnswerLongerThanTheBufferNeverReachesTheLog) {
    resetRoot(true);
    // Longer than the 199 units that an answer keeps. The closing "Z" lies in the part that is cut
    // off, so finding it in the log would mean that the rest was taken as the next, visible
    // answer.
    std::string secret(250, 'k');
    {
        Console console(Console::kPipe, secret + "Z\nvisible\n");
        GTWConfigConsoleIO io;
        std::string v, next;
        EXPECT_EQ(io.promptString(0x35E1E089u, v, true), 0u);
        EXPECT_EQ(io.promptString(0x35E1E089u, next, false), 0u);
        // The second question must start at the next line. Its answer is logged in clear, which
        // also proves that the log was being written during this case.
        EXPECT_EQ(next, "visible");
    }
    std::string log = readFile(logDir() + "msg__ksgtwcfg_utf8.log");
    EXPECT_EQ(log.find("kkkk"), std::string::npos);
    EXPECT_EQ(log.find("Z\n"), std::string::npos);
    EXPECT_NE(log.find("visible\n"), std::string::npos);
}

TEST(ConsoleIO, HiddenAnswerOnATerminalIsNotEchoed) {
    resetRoot(true);
    Console console(Console::kTerminal, "");
    ASSERT_TRUE(console.echoOn());
    std::string value;
    // Starts at a value other than success, so the check after the join fails if the thread did
    // not store a status.
    uint32_t status = 1;
    {
        GTWConfigConsoleIO io;
        // The question blocks until a line arrives, so it runs in a thread of its own while this
        // one plays the user. The variables it writes are read after join(), when the thread has
        // finished.
        std::thread asker([&] { status = io.promptString(0x35E1E089u, value, true); });
        // Types only once echo is off, as a user at the prompt would.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waiting matters because switching echo off also discards pending input; text typed
        // earlier would be lost and the question would wait on. The deadline keeps a prompt that
        // leaves echo on from hanging the loop.
        while (console.echoOn() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_FALSE(console.echoOn());
        console.send("hush-hush\n");
        asker.join();
    }
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(value, "hush-hush");
    EXPECT_EQ(console.echoed().find("hush"), std::string::npos);
    EXPECT_TRUE(console.echoOn());  // restored
    console.restore();
    // The line feed at the end comes from promptString itself, which prints it in place of the
    // Enter that was not echoed.
    EXPECT_EQ(console.out(), "Enter 'u' for unconfiguration or 'c' for configuration : \n");
    // A visible answer is echoed: the terminal is what hides the other one.
    Console visible(Console::kTerminal, "plain\n");
    GTWConfigConsoleIO io;
    std::string v;
    EXPECT_EQ(io.promptString(0x35E1E089u, v, false), 0u);
    EXPECT_EQ(v, "plain");
    EXPECT_NE(visible.echoed().find("plain"), std::string::npos);
}

TEST(ConsoleIO, EndOfInputDuringAQuestionEndsTheRunCancelled) {
    // Without arguments the input ends at the question for the action; with "-action config" the
    // run gets past it and is cancelled at a later question. Both must return the same status.
    for (const char* action : {"", "-action config"}) {
        SCOPED_TRACE(action);
        resetRoot(true);
        writeFile(confPath() + ".template", "[gtwconfig]\nversion = 7.0.0.2\n");
        svcmgr::FakeManager services({});
        uint32_t st = 0;
        {
            Console console(Console::kPipe, "");
            GTWConfigConsoleIO io;
            GTWConfigMain engine;
            engine.setServiceManager(&services);
            Args args(std::string(action).empty() ? std::vector<std::string>{}
                                                  : std::vector<std::string>{"-action", "config"});
            // The engine runs inside the test here, so its full status can be compared; a separate
            // process would return an exit code alone.
            st = engine.run(io, args.argc(), args.argv.data());
        }
        EXPECT_EQ(st, kCancelled);
        EXPECT_FALSE(exists(confPath()));
        // No control recorded by the fake manager and no configuration file: a cancelled run must
        // leave nothing behind.
        EXPECT_TRUE(services.controls().empty());
    }
}

// ---------------------------------------------------------------------------------------
// The program.

ProgramRun runProgram(const std::string& args, const std::string& input) {
    std::string in = root() + "/program.in";
    std::string out = root() + "/program.out";
    writeFile(in, input);
    std::string cmd = std::string(KSGTWCFG_CL) + " " + args + " <'" + in + "' >'" + out + "' 2>&1";
    int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, readFile(out)};
}

TEST(ConsoleProgram, ExitCodes) {
    resetRoot(true);
    struct Case {
        const char* args;
        const char* input;
        int exitCode;
        const char* shows;
    } cases[] = {
        {"-action Config", "", 1, "QLBCO0422E   The action 'Config' is not a recognized action."},
        {"-usage", "", 0, "Usage: ksgtwcfg-cl -action [config|unconfig]"},
        {"-action config -usage", "", 0, "[-ssl_port <ssl_port_number>]"},
        // The end of input during the action question cancels the run.
        {"", "", 1, "Enter 'u' for unconfiguration or 'c' for configuration :"},
        // C is not an answer; the rejected value is offered again as the default.
        {"", "C\n", 1, "The response is not valid. Try again.\n\nEnter 'u' for unconfiguration or 'c' for configuration [C] :"},
        {"-action unconfig", "", 1, "QLBCO0241E   The Web server plug-in is not configured.\n"},
    };
    // The cases share one root, so none of them may configure the plug-in; the last one relies on
    // there being no configuration.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        ProgramRun r = runProgram(c.args, c.input);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
        EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
    }
}

// -help lists the options as the lookup tables walk: each table's rows by bucket, which is not
// their row order (admin_id, the first row of both, is far from first).
TEST(ConsoleProgram, HelpListsTheOptionsInTheLookupTablesOrder) {
    resetRoot(true);
    // The expected order is taken from the tables themselves, first the configuration options and
    // then the unconfiguration ones, so adding an option needs no change here.
    std::vector<std::string> expected;
    for (const GTWConfigOptionsHashTable* table :
         {&GTWConfigMain::helpTableConfig(), &GTWConfigMain::helpTableUnconfig()}) {
        for (auto it = table->begin(); !it.atEnd(); ++it) {
            // Rows without a help text do not appear in the list that the program prints.
            if (it.value()->helpId != 0) {
                expected.push_back(it.value()->name);
            }
        }
    }
    ProgramRun r = runProgram("-help", "");
    EXPECT_EQ(r.exitCode, 0);
    std::vector<std::string> listed;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // An option line has four blanks and a dash, five characters in all. The name runs from
        // there to the next blank, so "    -admin_id ..." gives "admin_id".
        if (line.rfind("    -", 0) == 0) {
            listed.push_back(line.substr(5, line.find(' ', 5) - 5));
        }
    }
    EXPECT_EQ(listed, expected) << r.out;
    // Guards the comparison above: if the tables were walked in row order, admin_id would come
    // first in both lists and they would still agree.
    EXPECT_NE(listed.front(), "admin_id");
    EXPECT_LT(r.out.find("\nUsage: ksgtwcfg-cl -action [config|unconfig]"),
              r.out.find("Configuration Options:"));
}

// A first configuration on a laid-out root without one of its files: the run fails, and what
// it shows names that file, not a cause it only leads to (a refused password for a missing
// policy domain, a system error for a missing program).
TEST(ConsoleProgram, AMissingFileIsNamed) {
    struct Case {
        const char* file;  // under the root
        const char* shows;  // the text before the file's path
        const char* notShown;
    } cases[] = {
        {"/etc/ks.conf",
         "QLBCO0464E   No policy domain to log in to: the runtime's configuration file ",
         "The user name or password is not valid"},
        {"/etc/obfuscation.key", "QLBCO0465E   The obfuscation key ",
         "QLBCO0246E"},
        {"/bin/ks-svcsup", "QLBCO0466E   The KSWebGTW service could not be started: ",
         "system error"},
        {"/bin/kswebgtw", "QLBCO0466E   The KSWebGTW service could not be started: ",
         "system error"},
        {"/plugin/lib/ksgtw-iis7.so", "QLBCO0460E   The Web server plug-in file ",
         "not currently supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        resetRoot(true);
        ConsoleRoad road(SVCMGR_TEST_SERVICE);
        writeFile(confPath() + ".template",
                  "[ksweb-plugins]\nlog-file = msg__kswebgtw.log\n[gtwconfig]\nversion = 7.0.0.2\n");
        // Removed after the road has laid out its files, so one thing is missing and the rest is
        // in place. A failed removal stops the test, because the run would then prove nothing.
        ASSERT_EQ(std::remove((root() + c.file).c_str()), 0);
        ProgramRun r = road.run("-action config -interactive no" + road.credentials(), "");
        EXPECT_NE(r.exitCode, 0) << r.out;
        // The text and the full path are searched as one string, so the message must name this
        // very file directly after its wording.
        EXPECT_NE(r.out.find(std::string(c.shows) + root() + c.file), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(c.notShown), std::string::npos) << r.out;
        // A run whose server did not start keeps its registration (no rollback): it goes.
        if (exists(confPath())) {
            road.run("-action unconfig -interactive no" + road.credentials(), "");
        }
    }
}

// The main road: a first configuration page by page with the server's service started
// through the supervisor, then the complete unconfiguration, with the programs laid out as
// installed (the supervisor beside ksgtwcfg-cl).
TEST(ConsoleProgram, MainRoadConfiguresAndUnconfigures) {
    resetRoot(true);
    ConsoleRoad road(SVCMGR_TEST_SERVICE);
    writeFile(confPath() + ".template",
              "[ksweb-plugins]\nlog-file = msg__kswebgtw.log\n[gtwconfig]\nversion = 7.0.0.2\n");
    // The test's own view of the services, on the same directory that the program uses. It can
    // therefore ask about the service after the program has exited.
    svcmgr::ServiceManager services(gtwcfg_services_dir(), road.bin + "/ks-svcsup");
    auto run = [&](const std::string& args, const std::string& input) {
        return road.run(args, input);
    };

    // The site, then the host name and port as proposed, the administrator and password.
    ProgramRun configured = run("-action config", road.configAnswers());
    EXPECT_EQ(configured.exitCode, 0) << configured.out;
    EXPECT_NE(configured.out.find("\t1. Default Web Site\n"), std::string::npos);
    EXPECT_NE(configured.out.find("QLBCO0074I   Starting the server.\n"), std::string::npos);
    EXPECT_NE(configured.out.find("QLBCO0153I   The plug-in configuration was successful.\n"),
              std::string::npos)
        << configured.out;
    std::string conf = readFile(confPath());
    for (const char* entry : {"web-server = iis", "virtual-host = Default Web Site",
                              "version = 7.0.0.1", "log-file = msg__kswebgtw.log",
                              "ks-user-name = KSWebGTW/"}) {
        EXPECT_NE(conf.find(entry), std::string::npos) << entry << "\n" << conf;
    }
    // Starts as stopped, so a query that left the state alone could not pass for a running
    // service.
    svcmgr::State state = svcmgr::kStopped;
    EXPECT_EQ(services.queryState("KSWebGTW", &state), 0);
    EXPECT_EQ(state, svcmgr::kRunning);

    ProgramRun unconfigured =
        run("-action unconfig -interactive no" + road.credentials(), "");
    EXPECT_EQ(unconfigured.exitCode, 0) << unconfigured.out;
    EXPECT_NE(unconfigured.out.find("QLBCO0154I   The plug-in unconfiguration was successful."),
              std::string::npos)
        << unconfigured.out;
    EXPECT_FALSE(exists(confPath()));
    // The configuration read before the unconfiguration must survive unchanged as the backup.
    EXPECT_EQ(readFile(confPath() + ".bak"), conf);
    // The complete unconfiguration stopped the service and removed it.
    EXPECT_EQ(services.openService("KSWebGTW"), ENOENT);
}

}  // namespace
