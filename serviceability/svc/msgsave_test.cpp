/*
 * Checks message saving from the outside: each test starts it, logs through the normal print call,
 * and counts the lines that reach a routed file before and after printing. Saved state belongs to
 * the thread and outlives a plain stop, so teardown discards it to keep tests apart. The cases
 * cover severity mask, both modes, fatal messages, bad arguments, a second thread and XML output.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include "serviceability/svc/ks_svc.h"
#include "serviceability/svc/svc_test_util.h"

using namespace svc_test;
using ::testing::HasSubstr;

namespace {

// Set during static initialisation because the library reads the variable only once, at its first
// message look-up.
const bool kEnv = [] { return setenv("SVC_NOXPGCAT", "1", 1) == 0; }();

class MsgSave : public PicTest<MsgSave> {
  protected:
    void SetUp() override {
        PicTest::SetUp();
        f_ = dir_.file("save.log");
        routing("*:TEXTFILE:" + f_ + ":-");
    }
    void TearDown() override {
        ks_svc_msgsave_stop(1);
        routing("*:STDERR:-");
    }
    // A file not yet created counts as no lines, which is what a test sees when everything was
    // kept.
    size_t count() { return exists(f_) ? lines(read_file(f_)).size() : 0; }
    TempDir dir_;
    std::string f_;
};

#define LOG(attr, id, ...) ks_svc_printf_withfile(h_, "s.c", 9, "", 0, (attr), (id), ##__VA_ARGS__)

TEST_F(MsgSave, MaskAndMode) {
    // Mask 2 is severity index 1, so the 0x20 message is kept and the 0x30 one is written.
    EXPECT_EQ(ks_svc_msgsave_start(2, 0, 0), 0u);
    LOG(0x20, 0x35F02022, "kept");
    LOG(0x30, 0x35F02020, 1, "written");
    EXPECT_EQ(count(), 1u);
    EXPECT_THAT(read_file(f_), HasSubstr("Value 1 for written"));
    // Print after stop without discard writes what was kept; twice, twice.
    ks_svc_msgsave_stop(0);
    ks_svc_msgsave_print(-1);
    EXPECT_EQ(count(), 2u);
    EXPECT_THAT(read_file(f_), HasSubstr("ERROR pic Common s.c 9 0x"));
    EXPECT_THAT(read_file(f_), HasSubstr("Text: kept"));
    ks_svc_msgsave_print(-1);
    EXPECT_EQ(count(), 3u);
    ks_svc_msgsave_print(5);  // only the calling thread (-1) is served
    EXPECT_EQ(count(), 3u);
    ks_svc_msgsave_clear(-1);
    ks_svc_msgsave_print(-1);
    EXPECT_EQ(count(), 3u);
}

TEST_F(MsgSave, ModeOneWritesAndKeeps) {
    EXPECT_EQ(ks_svc_msgsave_start(0, 1, 0), 0u);
    LOG(0x20, 0x35F0200C);
    LOG(0x40, 0x35F0200C);
    EXPECT_EQ(count(), 2u);
    // Two lines were written when logged, and printing the two kept copies makes four.
    ks_svc_msgsave_print(-1);
    EXPECT_EQ(count(), 4u);
}

TEST_F(MsgSave, SavedFatalDoesNotExit) {
    EXPECT_EQ(ks_svc_msgsave_start(1, 0, 0), 0u);
    LOG(0x2010, 0x35F0200C);  // kept, not written, no exit
    EXPECT_EQ(count(), 0u);
}

TEST_F(MsgSave, BadArgumentsAndOtherThreads) {
    // The mask has five usable bits, so 31 is the largest accepted value and 32 the first refused.
    EXPECT_EQ(ks_svc_msgsave_start(32, 0, 0), 0x1065220Au);
    EXPECT_EQ(ks_svc_msgsave_start(0, 2, 0), 0x1065220Au);
    EXPECT_EQ(ks_svc_msgsave_start(0, 0, 1), 0x1065220Au);
    EXPECT_EQ(ks_svc_msgsave_start(0, 0, 0), 0u);
    // The new thread has no save state of its own, so its message is written at once.
    std::thread([&] { LOG(0x20, 0x35F02022, "other thread"); }).join();
    EXPECT_EQ(count(), 1u);
    LOG(0x20, 0x35F02022, "mine");
    EXPECT_EQ(count(), 1u);
}

TEST_F(MsgSave, SavedMessagesMakeCompleteXml) {
    std::string x = dir_.file("save.xml");
    EXPECT_EQ(ks_svc_msgsave_start(0, 0, 0), 0u);
    LOG(0x30, 0x35F02020, 4, "w");
    // The XML route is set only after logging, so the parameters must come from the saved copy.
    routing("WARNING:XMLFILE:" + x + ":-");
    ks_svc_msgsave_print(-1);
    std::string body = read_file(x);
    EXPECT_THAT(body, HasSubstr("<Message Id=\"QLBIC0032W\" Severity=\"WARN\">"));
    EXPECT_THAT(body, HasSubstr("  <Param><![CDATA[4]]></Param>\n  <Param><![CDATA[w]]>"));
    EXPECT_THAT(body, HasSubstr("Value 4 for w is out of range."));
}

}  // namespace
