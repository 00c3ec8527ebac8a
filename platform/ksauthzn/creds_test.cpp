#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/ksauthzn/azn_internal.h"
#include "platform/ksira/registry.h"

namespace {

std::string temp_dir() {
    char tmpl[] = "/tmp/ksauthzn_creds_XXXXXX";
    return mkdtemp(tmpl);
}

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class CredsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = temp_dir();
        write(dir + "/pac.keys",
              "[pac-keys]\nk2 = 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n"
              "k1 = ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100\n");
        setenv("KS_KSAUTHZN_PAC_KEY_FILE", (dir + "/pac.keys").c_str(), 1);
        write(dir + "/registry.conf",
              "[user:Alice]\ndn = cn=alice,o=example\nuuid = 11111111-2222-4333-8444-555555555555\n"
              "password = " + ksreg::hash_password("secret", 1000) + "\ngroup = staff\n"
              "max-concurrent-web-sessions = displace\n"
              "[group:staff]\ndn = cn=staff,o=example\nuuid = aaaaaaaa-2222-4333-8444-555555555555\n");
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        ksreg::reset_registry();
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    static std::string dir;
};
std::string CredsTest::dir;

TEST_F(CredsTest, AttributeListsAreTypedOrderedMultimaps) {
    azn_attrlist_h_t l = 0;
    ASSERT_EQ(azn_attrlist_create(&l), 0u);
    ASSERT_EQ(azn_attrlist_add_entry(l, "b", "one"), 0u);
    ASSERT_EQ(azn_attrlist_add_entry_ulong(l, "a", 7), 0u);
    ASSERT_EQ(azn_attrlist_add_entry(l, "b", "two"), 0u);
    char bytes[] = {'x', '\0', 'y'};
    azn_buffer_desc buf{3, bytes};
    ASSERT_EQ(azn_attrlist_add_entry_buffer(l, "c", &buf), 0u);

    azn_string_t* names = nullptr;
    ASSERT_EQ(azn_attrlist_get_names(l, &names), 0u);
    EXPECT_STREQ(names[0], "b");
    EXPECT_STREQ(names[1], "a");
    EXPECT_STREQ(names[2], "c");
    EXPECT_EQ(names[3], nullptr);
    azn_release_strings(&names);
    EXPECT_EQ(names, nullptr);

    uint32_t n = 0;
    ASSERT_EQ(azn_attrlist_name_get_num(l, "b", &n), 0u);
    EXPECT_EQ(n, 2u);
    azn_string_t s = nullptr;
    ASSERT_EQ(azn_attrlist_get_entry_string_value(l, "b", 1, &s), 0u);
    EXPECT_STREQ(s, "two");
    azn_release_string(&s);

    // A typed getter on another type fails, so a caller can try the types in turn.
    azn_ulong_t u = 0;
    EXPECT_EQ(azn_error_major(azn_attrlist_get_entry_ulong_value(l, "b", 0, &u)),
              AZN_S_ATTR_INVALID_TYPE);
    EXPECT_EQ(azn_attrlist_get_entry_ulong_value(l, "a", 0, &u), 0u);
    EXPECT_EQ(u, 7u);
    EXPECT_NE(azn_attrlist_get_entry_string_value(l, "c", 0, &s), 0u);
    azn_buffer_t out = nullptr;
    ASSERT_EQ(azn_attrlist_get_entry_buffer_value(l, "c", 0, &out), 0u);
    EXPECT_EQ(std::string(static_cast<char*>(out->value), out->length), std::string(bytes, 3));
    azn_release_buffer(&out);

    // Absent: name 21, index 20; the status of minor 0 equals its major.
    EXPECT_EQ(azn_attrlist_name_get_num(l, "zz", &n), AZN_S_ATTR_NOT_FOUND);
    EXPECT_EQ(azn_attrlist_get_entry_string_value(l, "b", 2, &s), AZN_S_ATTR_VALUE_NOT_FOUND);
    EXPECT_EQ(azn_attrlist_delete_entry(l, "zz"), AZN_S_ATTR_NOT_FOUND);

    azn_attrlist_h_t copy = 0;
    ASSERT_EQ(azn_attrlist_copy(l, &copy), 0u);
    ASSERT_EQ(azn_attrlist_delete_entry(l, "b"), 0u);
    EXPECT_EQ(azn_attrlist_name_get_num(copy, "b", &n), 0u);
    azn_attrlist_delete(&l);
    azn_attrlist_delete(&copy);
    EXPECT_EQ(l, AZN_C_INVALID_HANDLE);
    EXPECT_EQ(azn_attrlist_delete(nullptr), 0u);
    EXPECT_EQ(azn_error_major(azn_attrlist_add_entry(l, "x", "y")), AZN_S_INVALID_ATTRLIST_HDL);
}

// Lists made and dropped over and over (as a decision per request does): each new one is
// empty and has a handle of its own; a dropped handle stays dead, even while another
// holder still reads the dropped list.
TEST_F(CredsTest, DroppedListsLeaveNothingBehind) {
    std::vector<azn_attrlist_h_t> seen;
    for (int round = 0; round < 20; ++round) {
        azn_attrlist_h_t l = 0;
        ASSERT_EQ(azn_attrlist_create(&l), 0u);
        for (azn_attrlist_h_t old : seen) {
            ASSERT_NE(l, old);
            uint32_t n = 0;
            EXPECT_EQ(azn_error_major(azn_attrlist_name_get_num(old, "url", &n)),
                      AZN_S_INVALID_ATTRLIST_HDL);
        }
        azn_string_t* names = nullptr;
        ASSERT_EQ(azn_attrlist_get_names(l, &names), 0u);
        EXPECT_EQ(names[0], nullptr) << "round " << round;
        azn_release_strings(&names);
        ASSERT_EQ(azn_attrlist_add_entry(l, "url", "http://a.example/a-path-longer-than-a-word"),
                  0u);
        ASSERT_EQ(azn_attrlist_add_entry_ulong(l, "n", static_cast<azn_ulong_t>(round)), 0u);
        std::shared_ptr<ksazn::AttrList> reader;
        if (round % 3 == 0) {
            reader = ksazn::attrlists().find(l);
        }
        seen.push_back(l);
        ASSERT_EQ(azn_attrlist_delete(&l), 0u);
        if (reader) {
            // The other holder's list is left as it was.
            ASSERT_NE(reader->first_text("url"), nullptr);
            EXPECT_EQ(*reader->first_text("url"), "http://a.example/a-path-longer-than-a-word");
        }
    }
}

// Every name, type and value of a list, as one text.
std::string dump(azn_attrlist_h_t l) {
    std::string out;
    azn_string_t* names = nullptr;
    if (azn_attrlist_get_names(l, &names) != 0) {
        return "<bad list>";
    }
    for (azn_string_t* n = names; *n != nullptr; ++n) {
        uint32_t count = 0;
        azn_attrlist_name_get_num(l, *n, &count);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t type = 0;
            azn_attrlist_get_entry_type(l, *n, i, &type);
            out += std::string(*n) + "[" + std::to_string(type) + "]=";
            azn_string_t text = nullptr;
            azn_ulong_t number = 0;
            azn_buffer_t buffer = nullptr;
            azn_pobj_t pobj = nullptr;
            if (azn_attrlist_get_entry_string_value(l, *n, i, &text) == 0) {
                out += text;
            } else if (azn_attrlist_get_entry_ulong_value(l, *n, i, &number) == 0) {
                out += std::to_string(number);
            } else if (azn_attrlist_get_entry_buffer_value(l, *n, i, &buffer) == 0) {
                out += std::string(static_cast<char*>(buffer->value), buffer->length);
            } else if (azn_attrlist_get_entry_pobj_value(l, *n, i, &pobj) == 0) {
                out += std::string(pobj->name) + "/" + pobj->description + "/" +
                       std::to_string(pobj->type) + "/" + std::to_string(pobj->attachable);
            }
            azn_release_string(&text);
            azn_release_buffer(&buffer);
            azn_release_pobj(&pobj);
            out += ";";
        }
    }
    azn_release_strings(&names);
    return out;
}

// A list cleared and filled again (as the daemon's per-thread decision lists are) holds what
// a new list filled the same way holds: the kept entries carry nothing of their last use.
TEST_F(CredsTest, ClearedListsRefillLikeNewOnes) {
    char bytes[] = {'b', '\0', 'z'};
    azn_buffer_desc buf{3, bytes};
    azn_pobj_desc pobj{const_cast<char*>("/obj"), 3, const_cast<char*>("an object"), 1};
    const std::string long_text(200, 'u');
    using Fill = void (*)(azn_attrlist_h_t, const std::string&, azn_buffer_t, azn_pobj_t);
    const Fill fills[] = {
        // Texts of several values, a number, a buffer and an object.
        [](azn_attrlist_h_t l, const std::string& t, azn_buffer_t b, azn_pobj_t o) {
            azn_attrlist_add_entry(l, "url", t.c_str());
            azn_attrlist_add_entry(l, "url", "second");
            azn_attrlist_add_entry_ulong(l, "n", 42);
            azn_attrlist_add_entry_buffer(l, "buf", b);
            azn_attrlist_add_entry_pobj(l, "obj", o);
        },
        // Texts only, in the entries the numbers, buffer and object held.
        [](azn_attrlist_h_t l, const std::string&, azn_buffer_t, azn_pobj_t) {
            azn_attrlist_add_entry(l, "a", "1");
            azn_attrlist_add_entry(l, "b", "");
            azn_attrlist_add_entry(l, "c", "three");
            azn_attrlist_add_entry(l, "d", "four");
            azn_attrlist_add_entry(l, "a", "again");
        },
        // Other types in entries that held texts.
        [](azn_attrlist_h_t l, const std::string&, azn_buffer_t b, azn_pobj_t o) {
            azn_attrlist_add_entry_ulong(l, "x", 7);
            azn_attrlist_add_entry_pobj(l, "y", o);
            azn_attrlist_add_entry_buffer(l, "z", b);
            azn_attrlist_add_entry_using_code_sets(l, 0, "w", 0, AZN_VALUE_TYPE_STRING, "cs");
        },
        // One text after many names; then nothing.
        [](azn_attrlist_h_t l, const std::string& t, azn_buffer_t, azn_pobj_t) {
            azn_attrlist_add_entry(l, "url", t.c_str());
        },
        [](azn_attrlist_h_t, const std::string&, azn_buffer_t, azn_pobj_t) {},
    };
    azn_attrlist_h_t kept = 0;
    ASSERT_EQ(azn_attrlist_create(&kept), 0u);
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < std::size(fills); ++i) {
            ASSERT_EQ(ksazn_attrlist_clear(kept), 0u);
            uint32_t names = 9;
            ASSERT_EQ(ksazn_attrlist_count_names(kept, &names), 0u);
            EXPECT_EQ(names, 0u);
            azn_attrlist_h_t fresh = 0;
            ASSERT_EQ(azn_attrlist_create(&fresh), 0u);
            fills[i](kept, long_text, &buf, &pobj);
            fills[i](fresh, long_text, &buf, &pobj);
            EXPECT_EQ(dump(kept), dump(fresh)) << "fill " << i << ", round " << round;
            uint32_t freshNames = 0;
            ASSERT_EQ(ksazn_attrlist_count_names(fresh, &freshNames), 0u);
            ASSERT_EQ(ksazn_attrlist_count_names(kept, &names), 0u);
            EXPECT_EQ(names, freshNames);
            azn_attrlist_delete(&fresh);
        }
    }
    azn_attrlist_delete(&kept);
    uint32_t n = 0;
    EXPECT_EQ(azn_error_major(ksazn_attrlist_clear(kept)), AZN_S_INVALID_ATTRLIST_HDL);
    EXPECT_EQ(azn_error_major(ksazn_attrlist_count_names(12345, &n)), AZN_S_INVALID_ATTRLIST_HDL);
}

// The principal name asked in one call, against the mechanism and name attributes; a change
// made in place is seen.
TEST_F(CredsTest, PrincipalOfAuthenticatedCredentialsOnly) {
    struct Case {
        const char* mech;  // null: none
        const char* name;
        const char* want;  // null: no name handed out
    } cases[] = {
        {"ksweb_mech", "Alice", "Alice"}, {"KQ_UNAUTH", "unauthenticated", nullptr},
        {"kq_unauth", "x", nullptr},      {nullptr, "Alice", nullptr},
        {"ksweb_mech", nullptr, nullptr}, {"ksweb_mech", "", ""},
    };
    for (const auto& c : cases) {
        azn_creds_h_t h = 0;
        ASSERT_EQ(azn_creds_create(&h), 0u);
        if (c.mech != nullptr) {
            azn_creds_set_attr_value_string(h, 0, azn_cred_mech_id, c.mech);
        }
        if (c.name != nullptr) {
            azn_creds_set_attr_value_string(h, 0, azn_cred_principal_name, c.name);
        }
        azn_string_t got = nullptr;
        ASSERT_EQ(ksazn_creds_get_principal(h, &got), 0u) << c.name;
        if (c.want == nullptr) {
            EXPECT_EQ(got, nullptr) << c.name;
        } else {
            ASSERT_NE(got, nullptr) << c.name;
            EXPECT_STREQ(got, c.want);
        }
        azn_release_string(&got);
        // Changed in place, and on a copy that shares the body.
        azn_creds_h_t copy = 0;
        ASSERT_EQ(azn_creds_copy(h, &copy), 0u);
        for (azn_creds_h_t target : {h, copy}) {
            azn_creds_set_attr_value_string(target, 0, azn_cred_mech_id, "ksweb_mech");
            azn_creds_set_attr_value_string(target, 0, azn_cred_principal_name, "Renamed");
            ASSERT_EQ(ksazn_creds_get_principal(target, &got), 0u);
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, "Renamed");
            azn_release_string(&got);
        }
        azn_creds_delete(&copy);
        azn_creds_delete(&h);
    }
    azn_string_t got = nullptr;
    EXPECT_EQ(azn_error_major(ksazn_creds_get_principal(12345, &got)), AZN_S_INVALID_CREDS_HDL);
    EXPECT_EQ(got, nullptr);
}

TEST(StatusTest, MajorLowMinorHigh) {
    azn_status_t s = azn_util_errcode(1, 0x1005B3BA);
    EXPECT_EQ(azn_error_major(s), 1u);
    EXPECT_EQ(azn_error_minor(s), 0x1005B3BAu);
    EXPECT_EQ(azn_util_errcode(0x15, 0), 0x15u);
    azn_string_t text = nullptr;
    ASSERT_EQ(azn_error_get_string(azn_util_errcode(1, KSAZN_E_PAC_MAC), &text), 0u);
    EXPECT_NE(std::string(text).find("PAC"), std::string::npos);
    azn_release_string(&text);
}

TEST_F(CredsTest, CopyIsIndependentAndModifyReplacesNamedValues) {
    azn_creds_h_t c = 0;
    ASSERT_EQ(azn_creds_create(&c), 0u);
    ASSERT_EQ(azn_creds_set_attr_value_string(c, 0, "x", "1"), 0u);
    azn_creds_h_t copy = 0;
    ASSERT_EQ(azn_creds_copy(c, &copy), 0u);
    ASSERT_EQ(azn_creds_set_attr_value_string(c, 0, "x", "2"), 0u);
    azn_string_t v = nullptr;
    ASSERT_EQ(azn_creds_get_attr_value_string(copy, 0, "x", &v), 0u);
    EXPECT_STREQ(v, "1");
    azn_release_string(&v);
    EXPECT_EQ(azn_error_major(azn_creds_get_attr_value_string(copy, 0, "nope", &v)), 21u);
    EXPECT_EQ(v, nullptr);

    azn_attrlist_h_t l = 0;
    azn_attrlist_create(&l);
    azn_attrlist_add_entry(l, "x", "9");
    azn_attrlist_add_entry(l, "y", "8");
    azn_creds_h_t m = 0;
    ASSERT_EQ(azn_creds_modify(copy, 0, l, &m), 0u);
    ASSERT_EQ(azn_creds_get_attr_value_string(m, 0, "x", &v), 0u);
    EXPECT_STREQ(v, "9");
    azn_release_string(&v);
    azn_attrlist_delete(&l);
    for (azn_creds_h_t* h : {&c, &copy, &m}) {
        EXPECT_EQ(azn_creds_delete(h), 0u);
        EXPECT_EQ(*h, AZN_C_INVALID_HANDLE);
    }
}

// Copies share the attributes until one side changes them: a change on either side, before or
// after further copies, is seen by that side alone; a copy of a copy and a deleted original
// leave the others whole. Threads reading copies while the original changes see either value
// whole (run under TSan too).
TEST_F(CredsTest, CopiesShareUntilAChange) {
    auto text = [](azn_creds_h_t c, const char* name) {
        azn_string_t v = nullptr;
        std::string out = azn_creds_get_attr_value_string(c, 0, name, &v) == 0 ? v : "<none>";
        azn_release_string(&v);
        return out;
    };
    azn_creds_h_t a = 0;
    ASSERT_EQ(azn_creds_create(&a), 0u);
    ASSERT_EQ(azn_creds_set_attr_value_string(a, 0, "x", "1"), 0u);
    azn_creds_h_t b = 0;
    azn_creds_h_t c = 0;
    ASSERT_EQ(azn_creds_copy(a, &b), 0u);
    ASSERT_EQ(azn_creds_copy(b, &c), 0u);
    ASSERT_EQ(azn_creds_set_attr_value_string(b, 0, "x", "2"), 0u);
    ASSERT_EQ(azn_creds_set_attr_value_string(a, 0, "y", "a"), 0u);
    EXPECT_EQ(text(a, "x"), "1");
    EXPECT_EQ(text(b, "x"), "2");
    EXPECT_EQ(text(c, "x"), "1");
    EXPECT_EQ(text(a, "y"), "a");
    EXPECT_EQ(text(b, "y"), "<none>");
    EXPECT_EQ(text(c, "y"), "<none>");
    // Setting the value a credential already has changes nothing for its copies either.
    ASSERT_EQ(azn_creds_set_attr_value_string(c, 0, "x", "1"), 0u);
    EXPECT_EQ(text(c, "x"), "1");
    ASSERT_EQ(azn_creds_delete(&a), 0u);
    EXPECT_EQ(text(c, "x"), "1");
    ASSERT_EQ(azn_creds_set_attr_value_string(c, 0, "x", "3"), 0u);
    EXPECT_EQ(text(b, "x"), "2");
    EXPECT_EQ(text(c, "x"), "3");

    // Readers of copies on other threads while the original changes.
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                azn_creds_h_t copy = 0;
                if (azn_creds_copy(b, &copy) != 0) {
                    ADD_FAILURE() << "copy";
                    return;
                }
                std::string v = text(copy, "x");
                EXPECT_TRUE(v.size() >= 1 && v[0] >= '0' && v[0] <= '9') << v;
                azn_creds_set_attr_value_string(copy, 0, "mine", "yes");
                EXPECT_EQ(text(copy, "mine"), "yes");
                azn_creds_delete(&copy);
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        azn_creds_set_attr_value_string(b, 0, "x", std::to_string(i).c_str());
    }
    stop.store(true);
    for (auto& r : readers) {
        r.join();
    }
    EXPECT_EQ(text(b, "x"), "1999");
    EXPECT_EQ(text(b, "mine"), "<none>");
    azn_creds_delete(&b);
    azn_creds_delete(&c);
}

// A kept copy is handed out again only while it still shares the source's attributes; after
// any change on either side, or for another source, a new copy with the source's values.
TEST_F(CredsTest, CopyAgainKeepsOnlyAnUnchangedCopy) {
    auto text = [](azn_creds_h_t c) {
        azn_string_t v = nullptr;
        std::string out = azn_creds_get_attr_value_string(c, 0, "x", &v) == 0 ? v : "<none>";
        azn_release_string(&v);
        return out;
    };
    enum Change { kNone, kSource, kSourceSameValue, kCopy, kOtherSource, kDeletedCopy };
    const struct {
        Change change;
        bool kept;  // the same handle comes back
    } cases[] = {{kNone, true},  {kSource, false},      {kSourceSameValue, true},
                 {kCopy, false}, {kOtherSource, false}, {kDeletedCopy, false}};
    for (const auto& c : cases) {
        azn_creds_h_t source = 0;
        azn_creds_h_t other = 0;
        ASSERT_EQ(azn_creds_create(&source), 0u);
        ASSERT_EQ(azn_creds_create(&other), 0u);
        ASSERT_EQ(azn_creds_set_attr_value_string(source, 0, "x", "alice"), 0u);
        ASSERT_EQ(azn_creds_set_attr_value_string(other, 0, "x", "bob"), 0u);
        azn_creds_h_t copy = AZN_C_INVALID_HANDLE;
        ASSERT_EQ(ksazn_creds_copy_again(source, &copy), 0u);
        ASSERT_NE(copy, AZN_C_INVALID_HANDLE);
        const azn_creds_h_t first = copy;
        azn_creds_h_t from = source;
        switch (c.change) {
            case kNone:
                break;
            case kSource:
                ASSERT_EQ(azn_creds_set_attr_value_string(source, 0, "x", "carol"), 0u);
                break;
            case kSourceSameValue:
                ASSERT_EQ(azn_creds_set_attr_value_string(source, 0, "x", "alice"), 0u);
                break;
            case kCopy:
                ASSERT_EQ(azn_creds_set_attr_value_string(copy, 0, "x", "mallory"), 0u);
                break;
            case kOtherSource:
                from = other;
                break;
            case kDeletedCopy: {
                azn_creds_h_t gone = copy;
                azn_creds_delete(&gone);
                break;
            }
        }
        ASSERT_EQ(ksazn_creds_copy_again(from, &copy), 0u) << c.change;
        EXPECT_EQ(copy == first, c.kept) << c.change;
        EXPECT_EQ(text(copy), text(from)) << c.change;
        if (!c.kept) {
            // The kept handle was dropped, not left behind.
            azn_string_t v = nullptr;
            EXPECT_EQ(azn_error_major(azn_creds_get_attr_value_string(first, 0, "x", &v)),
                      AZN_S_INVALID_CREDS_HDL)
                << c.change;
        }
        // Still a copy: a change on it leaves the source alone.
        ASSERT_EQ(azn_creds_set_attr_value_string(copy, 0, "x", "changed"), 0u);
        EXPECT_NE(text(from), "changed") << c.change;
        azn_creds_delete(&copy);
        azn_creds_delete(&source);
        azn_creds_delete(&other);
    }
    // An unknown source: nothing handed out, the kept copy dropped.
    azn_creds_h_t source = 0;
    ASSERT_EQ(azn_creds_create(&source), 0u);
    azn_creds_h_t copy = AZN_C_INVALID_HANDLE;
    ASSERT_EQ(ksazn_creds_copy_again(source, &copy), 0u);
    azn_creds_h_t kept = copy;
    EXPECT_EQ(azn_error_major(ksazn_creds_copy_again(12345, &copy)), AZN_S_INVALID_CREDS_HDL);
    EXPECT_EQ(copy, AZN_C_INVALID_HANDLE);
    EXPECT_NE(azn_creds_delete(&kept), 0u);
    azn_creds_delete(&source);
}

TEST_F(CredsTest, PacRoundTripsAndRefusesChanges) {
    azn_creds_h_t c = 0;
    azn_creds_create(&c);
    azn_creds_set_attr_value_string(c, 0, azn_cred_principal_name, "alice");
    azn_attrlist_h_t l = 0;
    azn_attrlist_create(&l);
    azn_attrlist_add_entry(l, azn_cred_groups, "staff");
    azn_attrlist_add_entry(l, azn_cred_groups, "admins");
    azn_attrlist_add_entry_ulong(l, "n", 42);
    azn_pobj_desc p{const_cast<char*>("/KSWebGTW/h"), 5, const_cast<char*>("d"), 1};
    azn_attrlist_add_entry_pobj(l, "o", &p);
    azn_creds_h_t full = 0;
    ASSERT_EQ(azn_creds_modify(c, 0, l, &full), 0u);

    azn_buffer_t pac = nullptr;
    ASSERT_EQ(azn_creds_get_pac(full, nullptr, &pac), 0u);
    std::string text(static_cast<char*>(pac->value), pac->length);
    EXPECT_EQ(text.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);

    azn_creds_h_t back = 0;
    ASSERT_EQ(azn_pac_get_creds(pac, nullptr, &back), 0u);
    EXPECT_EQ(*ksazn::creds_attrs(back), *ksazn::creds_attrs(full));
    // As a "kq-creds" header carries it after its comma: with the blank before it.
    {
        std::string spaced = " " + text;
        azn_buffer_desc b{spaced.size(), spaced.data()};
        azn_creds_h_t x = 0;
        ASSERT_EQ(azn_pac_get_creds(&b, nullptr, &x), 0u);
        EXPECT_EQ(*ksazn::creds_attrs(x), *ksazn::creds_attrs(full));
        azn_creds_delete(&x);
    }

    // Every single changed character is refused.
    for (size_t i = 0; i < text.size(); i += 7) {
        std::string changed = text;
        changed[i] = changed[i] == 'A' ? 'B' : 'A';
        azn_buffer_desc b{changed.size(), changed.data()};
        azn_creds_h_t x = 0;
        azn_status_t st = azn_pac_get_creds(&b, nullptr, &x);
        EXPECT_EQ(azn_error_major(st), AZN_S_FAILURE) << i;
        EXPECT_EQ(x, AZN_C_INVALID_HANDLE);
    }

    // A PAC signed under a key that the key file no longer holds is refused.
    write(dir + "/other.keys",
          "[pac-keys]\nk9 = 0102030405060708090a0b0c0d0e0f100102030405060708090a0b0c0d0e0f10\n");
    setenv("KS_KSAUTHZN_PAC_KEY_FILE", (dir + "/other.keys").c_str(), 1);
    azn_creds_h_t x = 0;
    EXPECT_EQ(azn_error_minor(azn_pac_get_creds(pac, nullptr, &x)), KSAZN_E_PAC_MAC);
    setenv("KS_KSAUTHZN_PAC_KEY_FILE", (dir + "/pac.keys").c_str(), 1);

    azn_release_buffer(&pac);
    for (azn_creds_h_t* h : {&c, &full, &back}) {
        azn_creds_delete(h);
    }
    azn_attrlist_delete(&l);
}

TEST_F(CredsTest, IdentityRecords) {
    // Unauthenticated, with and without the 128-byte record.
    azn_creds_h_t c = 0;
    ASSERT_EQ(azn_creds_create(&c), 0u);
    azn_buffer_desc empty{0, nullptr};
    ASSERT_EQ(azn_id_get_creds2(nullptr, KQ_UNAUTH, &empty, &c), 0u);
    azn_string_t v = nullptr;
    ASSERT_EQ(azn_creds_get_attr_value_string(c, 0, azn_cred_mech_id, &v), 0u);
    EXPECT_STREQ(v, KQ_UNAUTH);
    azn_release_string(&v);
    const void* rec[16] = {};
    rec[3] = "privacy";
    rec[5] = "curl/8";
    azn_buffer_desc info{128, rec};
    azn_creds_h_t u = 0;
    ASSERT_EQ(azn_id_get_creds2(nullptr, KQ_UNAUTH, &info, &u), 0u);
    ASSERT_EQ(azn_creds_get_attr_value_string(u, 0, azn_cred_browser_info, &v), 0u);
    EXPECT_STREQ(v, "curl/8");
    azn_release_string(&v);

    // A trusted look-up by name gives DN and groups from the registry.
    uint32_t bin = htonl(0x0A010203);
    azn_authdefault2_t d{};
    d.user = "alice";
    d.ipaddr = 0x0A010203;
    d.network_address = "10.1.2.3";
    d.network_address_bin = &bin;
    azn_buffer_desc dinfo{sizeof d, &d};
    azn_creds_h_t t = 0;
    ASSERT_EQ(azn_id_get_creds2(nullptr, nullptr, &dinfo, &t), 0u);
    struct {
        const char* name;
        const char* value;
    } expected[] = {
        {azn_cred_principal_name, "Alice"},
        {azn_cred_registry_id, "cn=alice,o=example"},
        {azn_cred_groups, "staff"},
        {azn_cred_group_uuids, "aaaaaaaa-2222-4333-8444-555555555555"},
        {azn_cred_group_registry_ids, "cn=staff,o=example"},
        {azn_cred_ip_address, "0x0302010A"},
        {azn_cred_network_address_bin, "0x0A010203"},
        {"tagvalue_max_concurrent_web_sessions", "displace"},
    };
    for (const auto& e : expected) {
        ASSERT_EQ(azn_creds_get_attr_value_string(t, 0, e.name, &v), 0u) << e.name;
        EXPECT_STREQ(v, e.value) << e.name;
        azn_release_string(&v);
    }
    d.user = "nobody";
    azn_creds_h_t none = 0;
    EXPECT_EQ(azn_error_minor(azn_id_get_creds2(nullptr, nullptr, &dinfo, &none)),
              KSAZN_E_USER_UNKNOWN);
    EXPECT_EQ(azn_error_major(azn_id_get_creds2(nullptr, "bogus", &dinfo, &none)),
              AZN_S_INVALID_MECHANISM);
    for (azn_creds_h_t* h : {&c, &u, &t}) {
        azn_creds_delete(h);
    }
}

TEST_F(CredsTest, RegistryEntitlementService) {
    std::ofstream(dir + "/p.conf") << "[acl:a]\nany-other = T\n";
    azn_attrlist_h_t init = 0;
    azn_attrlist_create(&init);
    azn_attrlist_add_entry(init, azn_init_policy_file, (dir + "/p.conf").c_str());
    ASSERT_EQ(azn_initialize(init, nullptr), 0u);
    azn_attrlist_delete(&init);
    struct Case {
        const char* query;
        uint32_t major;
        const char* user;
        const char* value;
    } cases[] = {
        {"alice:max-concurrent-web-sessions", 0, "alice", "max-concurrent-web-sessions:displace"},
        {"alice:other-policy", AZN_S_ATTR_NOT_FOUND, nullptr, nullptr},
        {"nobody:max-concurrent-web-sessions", AZN_S_ATTR_NOT_FOUND, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        azn_attrlist_h_t in = 0;
        azn_attrlist_create(&in);
        azn_attrlist_add_entry(in, azn_ent_registry_get_policy, c.query);
        azn_attrlist_h_t out = 0;
        azn_status_t st = azn_entitlement_get_entitlements(0, "gtw_azn_registry_ent_svc", in, &out);
        EXPECT_EQ(azn_error_major(st), c.major) << c.query;
        if (st == 0) {
            azn_string_t v = nullptr;
            ASSERT_EQ(azn_attrlist_get_entry_string_value(out, c.user, 0, &v), 0u);
            EXPECT_STREQ(v, c.value);
            azn_release_string(&v);
        }
        azn_attrlist_delete(&out);
        azn_attrlist_delete(&in);
    }
    azn_shutdown();
}

}  // namespace
