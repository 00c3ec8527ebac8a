#include "sessionserver/core/vrs_stanza.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

fs::path testdata(const char* name) {
    return fs::path(getenv("KS_SOURCE_DIR")) / "sessionserver/core/testdata" / name;
}

class Stanza : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vrs_stanza_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        file_ = dir_ / "ksksvclicfg.conf";
        fs::copy_file(testdata("stanzas.conf"), file_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    vrsStzFile* open(int flags) {
        uint32_t st = 1;
        vrsStzFile* h = vrsStzFileOpen(file_.c_str(), flags, &st);
        EXPECT_NE(nullptr, h);
        EXPECT_EQ(0u, st);
        return h;
    }
    fs::path dir_, file_;
};

TEST_F(Stanza, AddWithCommentGoesAtTheEnd) {
    vrsStzFile* h = open(VRS_STZ_UPDATE);
    vrsStzAddStanzaWithComment(h, "new-one", "# added by the test");
    EXPECT_EQ(0u, h->stzStatus);
    EXPECT_STREQ("new-one", vrsStzStanza(h));
    EXPECT_EQ(nullptr, vrsStzKey(h));
    vrsStzFileClose(h);
    EXPECT_EQ(read_file(testdata("add_with_comment.golden")), read_file(file_));
}

TEST_F(Stanza, AddingAnExistingStanzaWritesNothing) {
    vrsStzFile* h = open(VRS_STZ_UPDATE);
    vrsStzAddStanzaWithComment(h, "ksv", "# again");
    EXPECT_EQ(0u, h->stzStatus);
    EXPECT_STREQ("ksv", vrsStzStanza(h));
    EXPECT_STREQ("server", vrsStzKey(h));
    vrsStzFileClose(h);
    EXPECT_EQ(read_file(testdata("stanzas.conf")), read_file(file_));
}

TEST_F(Stanza, DeleteFirstMiddleAndLast) {
    struct Case {
        const char* stanza;
        const char* golden;
        const char* current_after;
    } cases[] = {
        {"first", "delete_first.golden", "ksv"},
        {"ksv", "delete_middle.golden", "last"},
        {"last", "delete_last.golden", nullptr},
    };
    for (const Case& c : cases) {
        fs::copy_file(testdata("stanzas.conf"), file_, fs::copy_options::overwrite_existing);
        vrsStzFile* h = open(VRS_STZ_UPDATE);
        EXPECT_EQ(1, vrsStzDeleteStanza(h, c.stanza)) << c.stanza;
        EXPECT_EQ(0u, h->stzStatus) << c.stanza;
        if (c.current_after)
            EXPECT_STREQ(c.current_after, vrsStzStanza(h)) << c.stanza;
        else
            EXPECT_EQ(nullptr, vrsStzStanza(h)) << c.stanza;
        vrsStzFileClose(h);
        EXPECT_EQ(read_file(testdata(c.golden)), read_file(file_)) << c.stanza;
    }
}

TEST_F(Stanza, HeaderOffsetIsTheHeaderLine) {
    vrsStzFile* h = open(VRS_STZ_READ_ONLY);
    ASSERT_EQ(1, vrsStzMoveStanza(h, "ksv"));
    std::string text = read_file(file_);
    EXPECT_EQ(static_cast<long>(text.find("[ksv]")), h->stzHeaderOffset);
    EXPECT_EQ(0, vrsStzMoveStanza(h, "absent"));
    EXPECT_EQ(static_cast<long>(text.size()), h->stzHeaderOffset);
    EXPECT_EQ(0, vrsStzMoveStanza(h, nullptr));
    EXPECT_EQ(VRS_STZ_S_BAD_ARG, h->stzStatus);
    vrsStzFileClose(h);
}

// Refusals and failures leave the file as it was and say so.
TEST_F(Stanza, RefusalsAndFailures) {
    const std::string before = read_file(file_);
    vrsStzFile* h = open(VRS_STZ_READ_ONLY);
    EXPECT_EQ(0, vrsStzDeleteStanza(h, "ksv"));
    EXPECT_EQ(VRS_STZ_S_READ_ONLY, h->stzStatus);
    vrsStzAddStanzaWithComment(h, "x", "# x");
    EXPECT_EQ(VRS_STZ_S_READ_ONLY, h->stzStatus);
    vrsStzFileClose(h);

    h = open(VRS_STZ_UPDATE);
    EXPECT_EQ(0, vrsStzDeleteStanza(h, "absent"));
    EXPECT_EQ(0x38C52099u, h->stzStatus);
    EXPECT_EQ(0, vrsStzDeleteStanza(h, nullptr));
    EXPECT_EQ(VRS_STZ_S_BAD_ARG, h->stzStatus);
    vrsStzAddStanzaWithComment(h, "x", "# two\n[lines]");
    EXPECT_EQ(VRS_STZ_S_BAD_ARG, h->stzStatus);
    EXPECT_EQ(before, read_file(file_));

    // The file's directory is gone: no new file can be made beside it.
    fs::path moved = fs::temp_directory_path() / (dir_.filename().string() + "_kept");
    fs::remove_all(moved);
    fs::rename(dir_, moved);
    EXPECT_EQ(0, vrsStzDeleteStanza(h, "ksv"));
    EXPECT_EQ(VRS_STZ_S_UPDATE_FAILED, h->stzStatus);
    vrsStzFileClose(h);
    EXPECT_EQ(before, read_file(moved / file_.filename()));
    fs::rename(moved, dir_);

    uint32_t st = 0;
    EXPECT_EQ(nullptr, vrsStzFileOpen((dir_ / "missing.conf").c_str(), VRS_STZ_READ_ONLY, &st));
    EXPECT_EQ(VRS_STZ_S_OPEN_FAILED, st);
    EXPECT_EQ(nullptr, vrsStzFileOpen(file_.c_str(), VRS_STZ_UPDATE | VRS_STZ_INDEX, &st));
    EXPECT_EQ(VRS_STZ_S_BAD_ARG, st);
}

}  // namespace
