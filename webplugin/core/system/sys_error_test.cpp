/*
 * Checks how system error numbers turn into status codes and texts. Mapped codes must translate
 * silently, while an unmapped one yields a general failure status and leaves a message that
 * carries the system's text and number. The text itself lives in a buffer that later calls on the
 * same thread reuse.
 */
#include "webplugin/core/system/sys_error.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string.h>

#include <thread>

#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/core/msg/status.h"

namespace {

TEST(SysStatus, CommonCodesMapWithoutLogging) {
    GTWMsgCapture capture;
    struct {
        int code;
        uint32_t status;
    } rows[] = {
        {0, 0},
        {ENOENT, GTW_S_NO_RESOURCE},
        {ENOTDIR, GTW_S_NO_RESOURCE},
        {EACCES, GTW_S_ACCESS_DENIED},
        {EPERM, GTW_S_ACCESS_DENIED},
        {ENOMEM, GTW_S_NO_MEMORY},
        {EINVAL, GTW_S_SYS_INVALID},
        {EPIPE, GTW_S_NOT_AVAILABLE},
    };
    for (auto& r : rows)
        EXPECT_EQ(gtw_sys_status(r.code), r.status) << r.code;
    EXPECT_TRUE(capture.messages().empty());
}

TEST(SysStatus, UnmappedCodeIsLoggedWithItsText) {
    // Has to exist before the call under test, since the message is looked up in it afterwards.
    GTWMsgCapture capture;
    EXPECT_EQ(gtw_sys_status(EXDEV), GTW_S_SYS_FAILED);
    auto* m = capture.find(GTW_S_NO_MAPPING);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->attributes, GTW_SEV_ERROR);
    EXPECT_NE(m->text.find(strerror(EXDEV)), std::string::npos);
    EXPECT_NE(m->text.find("(system error code: " + std::to_string(EXDEV) + ")"),
              std::string::npos);
}

TEST(SysErrorText, PerThreadBufferHoldsTheLatestText) {
    const char* a = gtw_sys_error_utf8_string(ENOENT);
    // Copied now, because the EACCES call overwrites the buffer that a points to.
    std::string first = a;
    const char* b = gtw_sys_error_utf8_string(EACCES);
    EXPECT_EQ(a, b);
    EXPECT_EQ(first, strerror(ENOENT));
    EXPECT_STREQ(b, strerror(EACCES));
    const char* other = nullptr;
    std::thread([&] { other = gtw_sys_error_lcp_string(ENOENT); }).join();
    // Only the addresses are compared: the thread that obtained other has ended, so its text must
    // not be read.
    EXPECT_NE(other, a);
}

}  // namespace
