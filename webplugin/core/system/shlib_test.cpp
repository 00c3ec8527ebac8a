/*
 * Checks the loader wrappers against a small real module: a full open, resolve and close, the
 * error texts, and the search through directories. The search test builds its own directory tree,
 * named after the process id, and removes it at the end.
 */
#include "webplugin/core/system/shlib.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "webplugin/core/msg/status.h"

namespace {

TEST(Shlib, OpenResolveClose) {
    void* h = nullptr;
    GTWString err;
    ASSERT_EQ(gtw_shlib_open(GTW_SHLIB_TEST_MODULE, &h, err), 0u);
    void* fn = nullptr;
    ASSERT_EQ(gtw_shlib_resolve(h, "gtw_test_module_answer", &fn, err), 0u);
    EXPECT_EQ(reinterpret_cast<int (*)()>(fn)(), 42);
    EXPECT_EQ(gtw_shlib_resolve(h, "no_such_symbol", &fn, err), GTW_S_NO_SYMBOL);
    // fn still held the address from the successful lookup, so null here shows that a failed
    // lookup overwrites it.
    EXPECT_EQ(fn, nullptr);
    EXPECT_NE(std::string(err.getData()).find("no_such_symbol"), std::string::npos);
    EXPECT_NE(gtw_shlib_close(h), 0);
}

TEST(Shlib, FailuresCarryTheSystemText) {
    // A non-null start value proves that a failed open resets the handle.
    void* h = reinterpret_cast<void*>(1);
    GTWString err;
    EXPECT_EQ(gtw_shlib_open("/nonexistent/lib.so", &h, err), GTW_S_MODULE_OPEN);
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(std::string(err.getData()).find("/nonexistent/lib.so"), std::string::npos);
    // A bare name would be looked up along the search path: refused.
    EXPECT_EQ(gtw_shlib_open("libc.so.6", &h, err), GTW_S_MODULE_OPEN);
}

TEST(Shlib, OpenPathTriesEachDirectoryInOrder) {
    namespace fs = std::filesystem;
    fs::path root = fs::path(::testing::TempDir()) / ("shlib" + std::to_string(getpid()));
    fs::create_directories(root / "a");
    fs::create_directories(root / "b");
    // Only the second directory gets the module, so the search must fail in the first and carry
    // on.
    fs::copy_file(GTW_SHLIB_TEST_MODULE, root / "b" / "mod.so",
                  fs::copy_options::overwrite_existing);
    GTWList<GTWLCPString> dirs;
    dirs.append(new GTWLCPString((root / "a").string().append("/").c_str()));
    dirs.append(new GTWLCPString((root / "b").string().append("/").c_str()));
    void* h = nullptr;
    GTWLCPString full;
    GTWString err;
    ASSERT_EQ(gtw_shlib_open_path(GTWLCPStringRef("mod"), dirs, &h, full, err), 0u);
    EXPECT_EQ(std::string(full.getData()), (root / "b" / "mod.so").string());
    // A successful open leaves the text alone, so the failure from the first directory is still
    // there to check.
    EXPECT_NE(std::string(err.getData()).find((root / "a" / "mod.so").string()), std::string::npos);
    gtw_shlib_close(h);
    EXPECT_EQ(gtw_shlib_open_path(GTWLCPStringRef("other"), dirs, &h, full, err),
              GTW_S_MODULE_OPEN);
    EXPECT_EQ(full.getLen(), 0);
    GTWList<GTWLCPString> none;
    // With no directories nothing is tried, and the initial status comes back.
    EXPECT_EQ(gtw_shlib_open_path(GTWLCPStringRef("c"), none, &h, full, err), GTW_S_MODULE_OPEN);
    fs::remove_all(root);
}

}  // namespace
