// Helpers for the serviceability library's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "serviceability/svc/ks_svc.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KS_SVC_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KS_SVC_TEST_ASAN)
#define KS_SVC_TEST_ASAN 1
#endif
#ifdef KS_SVC_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#include <sanitizer/lsan_interface.h>
#else
#include <malloc.h>
#endif

namespace svc_test {

// Bytes of heap the process has in use.
inline size_t heap_in_use() {
#ifdef KS_SVC_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// No heap block is unreachable (known only under the leak checker).
inline bool no_leaks() {
#ifdef KS_SVC_TEST_ASAN
    return __lsan_do_recoverable_leak_check() == 0;
#else
    return true;
#endif
}

// A small built-in table in the plug-in's style.
inline const ks_msg_table_entry kTable[] = {
    {0x35F02001, "QLBIC0001E   The requested functionality is not currently supported."},
    {0x35F02005, "QLBIC0005E   Could not open file %s: system error: %s (system error code: %d)."},
    {0x35F0200C, "QLBIC0012E   Memory could not be allocated."},
    {0x35F02020, "QLBIC0032W   Value %d for %s is out of range."},
    {0x35F02021, "QLBIC0033I   Counted %lu items, %ld left, %x flags, %f load."},
    {0x35F02022, "QLBIC0034E   Text: %s"},
    {0x35F02023, "QLBIC0035I   Reordered %2$s before %1$d."},
    {0x35F02024, "QLBIC0036I   Flags %#06X, index %i, width %-4s|, %% done, %llu big."},
};

inline void register_table() {
    static bool done = [] {
        error_status_t st;
        ks_msg_define_msg_table(kTable, sizeof kTable / sizeof kTable[0], &st);
        return st == 0;
    }();
    ASSERT_TRUE(done);
}

// A sub-component table; each call gives a fresh copy (levels are kept in it).
inline ks_svc_subcomponent* make_table() {
    // Tables stay with their components until the process ends.
    static std::vector<std::unique_ptr<ks_svc_subcomponent[]>> tables;
    auto* t = new ks_svc_subcomponent[4]{
        {"Common", "general", 0x35F02FC0, 0},
        {"HTTP Parser", "http", 0x35F02FC1, 0},
        {"Thread", "threads", 0x35F02FC5, 0},
        {nullptr, nullptr, 0, 0},
    };
    tables.emplace_back(t);
    return t;
}

inline dce_svc_handle_t make_component(const char* name) {
    error_status_t st;
    dce_svc_handle_t h = ks_svc_register(make_table(), name, &st);
    EXPECT_EQ(st, 0u);
    return h;
}

// A test with the built-in table registered and the component "pic" in h_; each fixture
// class registers its component once, on its first test.
template <class Fixture>
class PicTest : public ::testing::Test {
  protected:
    void SetUp() override {
        register_table();
        if (!h_)
            h_ = make_component("pic");
    }
    static inline dce_svc_handle_t h_ = nullptr;
};

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/kssvc_test_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string l;
    while (std::getline(ss, l))
        out.push_back(l);
    return out;
}

inline bool exists(const std::string& p) {
    return std::filesystem::exists(p);
}

inline void routing(const std::string& spec, error_status_t expect = 0) {
    error_status_t st = 0xFFFFFFFF;
    ks_svc_routing(spec.c_str(), &st);
    EXPECT_EQ(st, expect) << spec;
}

}  // namespace svc_test
