#include "platform/kstranslog/kstranslog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ksutil/settings.h"

namespace {

namespace fs = std::filesystem;

class TransLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kstranslog_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        setenv("KS_KSTRANSLOG_DIRECTORY", dir_.c_str(), 1);
        setenv("KS_KSTRANSLOG_ENABLED", "yes", 1);
        ks_settings_reload();
        ks_trans_reload_settings();
    }
    void TearDown() override {
        unsetenv("KS_KSTRANSLOG_DIRECTORY");
        unsetenv("KS_KSTRANSLOG_ENABLED");
        ks_settings_reload();
        ks_trans_reload_settings();
        fs::remove_all(dir_);
    }
    std::vector<std::string> lines(const char* name) {
        std::ifstream in(dir_ + "/" + name + ".translog");
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) {
            out.push_back(l);
        }
        return out;
    }
    std::string dir_;
};

TEST_F(TransLogTest, RecordsOneLinePerTransactionInOrderWithQuotedTexts) {
    ks_trans_handle_t h = ks_trans_register_component("t.order");
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(h, ks_trans_register_component("t.order"));  // same component again
    EXPECT_EQ(1, ks_trans_component_is_enabled(h));
    ks_trans_record_event(h, 2);
    ks_trans_record_event(h, 3);
    ks_trans_record_data_string(h, 0, "ho\"st\r\n", -1);
    ks_trans_record_data_number(h, 1, 8080);
    ks_trans_record_data_string(h, 7, "HTTPSxx", 5);
    ks_trans_finalize_transaction(h);
    ks_trans_finalize_transaction(h);  // nothing recorded: no line
    auto got = lines("t.order");
    ASSERT_EQ(1u, got.size());
    EXPECT_NE(std::string::npos, got[0].find(" events=2@0,3@"));
    EXPECT_NE(std::string::npos,
              got[0].find(" items=0:\"ho\\x22st\\x0d\\x0a\",1:8080,7:\"HTTPS\""))
        << got[0];
    ks_trans_deregister_component(&h);
    EXPECT_EQ(nullptr, h);
    ks_trans_handle_t again = ks_trans_register_component("t.order");
    ks_trans_deregister_component(&again);
    ks_trans_deregister_component(&again);  // null: nothing
}

TEST_F(TransLogTest, DisabledOrNullHandleRecordsNothing) {
    ks_trans_record_event(nullptr, 1);
    ks_trans_finalize_transaction(nullptr);
    EXPECT_EQ(0, ks_trans_component_is_enabled(nullptr));
    EXPECT_EQ(nullptr, ks_trans_register_component(""));
    EXPECT_EQ(nullptr, ks_trans_register_component("../x"));
    setenv("KS_KSTRANSLOG_ENABLED", "no", 1);
    ks_settings_reload();
    ks_trans_reload_settings();
    ks_trans_handle_t h = ks_trans_register_component("t.off");
    EXPECT_EQ(0, ks_trans_component_is_enabled(h));
    ks_trans_record_event(h, 1);
    ks_trans_finalize_transaction(h);
    EXPECT_FALSE(fs::exists(dir_ + "/t.off.translog"));
    ks_trans_deregister_component(&h);
}

TEST_F(TransLogTest, ThreadsKeepTheirOwnTransactionsAndEntriesAreBounded) {
    ks_trans_handle_t h = ks_trans_register_component("t.threads");
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; t++) {
        threads.emplace_back([h, t] {
            for (int i = 0; i < 50; i++) {
                ks_trans_record_event(h, t);
                ks_trans_record_data_number(h, 2, t);
                ks_trans_finalize_transaction(h);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    auto got = lines("t.threads");
    ASSERT_EQ(200u, got.size());
    for (const auto& l : got) {
        size_t e = l.find(" events=");
        ASSERT_NE(std::string::npos, e);
        char t = l[e + 8];
        EXPECT_NE(std::string::npos, l.find(std::string(" items=2:") + t)) << l;
    }
    for (uint32_t i = 0; i < KS_TRANS_MAX_ENTRIES + 3; i++) {
        ks_trans_record_event(h, 9);
    }
    ks_trans_finalize_transaction(h);
    got = lines("t.threads");
    EXPECT_NE(std::string::npos, got.back().find(" dropped=3"));
    ks_trans_deregister_component(&h);
}

TEST_F(TransLogTest, RequestsTakingTurnsOnOneThreadKeepTheirOwnTransactions) {
    ks_trans_handle_t h = ks_trans_register_component("t.turns");
    ks_trans_records* first = ks_trans_records_new();
    ks_trans_records* second = ks_trans_records_new();
    ks_trans_record_event(h, 1);  // the thread's own transaction
    ks_trans_use_records(first);
    ks_trans_record_event(h, 2);
    ks_trans_use_records(second);
    ks_trans_record_event(h, 3);
    ks_trans_use_records(first);
    ks_trans_record_data_number(h, 0, 22);
    ks_trans_finalize_transaction(h);
    ks_trans_use_records(second);
    ks_trans_record_data_number(h, 0, 33);
    ks_trans_finalize_transaction(h);
    ks_trans_records_delete(second);  // also back to the thread's own
    ks_trans_finalize_transaction(h);
    ks_trans_records_delete(first);
    auto got = lines("t.turns");
    ASSERT_EQ(3u, got.size());
    EXPECT_NE(std::string::npos, got[0].find(" events=2@0 items=0:22")) << got[0];
    EXPECT_NE(std::string::npos, got[1].find(" events=3@0 items=0:33")) << got[1];
    EXPECT_NE(std::string::npos, got[2].find(" events=1@0 items=")) << got[2];
    EXPECT_EQ(std::string::npos, got[2].find("items=0")) << got[2];
    ks_trans_deregister_component(&h);
}

}  // namespace
