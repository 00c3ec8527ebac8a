/*
 * Fills small maps with instance-counting objects, so that growth, replacement and ownership show
 * up in Num::live, and then checks the loader's codes and messages.
 */
#include "platform/ksz/zhash_map.h"

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <stdlib.h>

#include <string>

#include "platform/ksz/zdl.h"

namespace {

// A counted object whose hash is deliberately poor, so that equal hashes must be told apart
// by compare().
struct Num : ZObject {
    // Instances alive now; an owning map that leaks or fails to delete leaves it above 0.
    static int live;
    int v;
    explicit Num(int x) : v(x) { ++live; }
    ~Num() override { --live; }
    uint32_t hash() const override { return static_cast<uint32_t>(v % 3); }
    int compare(const ZObject& o) const override {
        return v - static_cast<const Num&>(o).v;
    }
};
int Num::live = 0;

}  // namespace

TEST(ZHashMapTest, EqualObjectsAreHeldOnceAndOwnedObjectsFreed) {
    {
        // Goes from 2 through 5, 11 and 23 to 47 buckets on the way to 50 objects. The inner scope
        // ends the map's life before the count is checked.
        ZHashMap m(2);  // few buckets: the map grows past them
        for (int i = 0; i < 50; ++i) {
            EXPECT_TRUE(m.add(new Num(i)));
        }
        Num dup(7);
        // Refused, so dup remains a local that the map must not delete.
        EXPECT_FALSE(m.add(&dup));
        EXPECT_EQ(m.size(), 50u);
        ASSERT_NE(m.get(Num(49)), nullptr);
        EXPECT_EQ(static_cast<Num*>(m.get(Num(10)))->v, 10);
        // 50 hashes to 2 like the held 2, 5 and 8, so only compare() can tell that it is missing.
        EXPECT_EQ(m.get(Num(50)), nullptr);
        EXPECT_TRUE(m.remove(Num(10)));
        EXPECT_FALSE(m.remove(Num(10)));
        EXPECT_EQ(m.size(), 49u);
    }
    EXPECT_EQ(Num::live, 0);
}

TEST(ZHashKeyMapTest, PutReplacesTheValueAndOwnsBoth) {
    {
        ZHashKeyMap m(1);
        for (int i = 0; i < 20; ++i) {
            m.put(new Num(i), new Num(i * 10));
        }
        m.put(new Num(3), new Num(-1));  // replaces: old value and new key go
        EXPECT_EQ(m.size(), 20u);
        EXPECT_EQ(static_cast<Num*>(m.get(Num(3)))->v, -1);
        EXPECT_EQ(static_cast<Num*>(m.get(Num(19)))->v, 190);
        EXPECT_EQ(m.get(Num(20)), nullptr);
        EXPECT_TRUE(m.remove(Num(0)));
        EXPECT_FALSE(m.containsKey(Num(0)));
        // 20 pairs make 40 objects; the replacement creates two and deletes two, and removing one
        // pair leaves 38.
        EXPECT_EQ(Num::live, 38);
    }
    EXPECT_EQ(Num::live, 0);
    Num k(1), v(2);
    ZHashKeyMap borrowed(5, false);
    // Both objects live on the stack, so a non-owning map must let go of them without deleting;
    // the count stays 2.
    borrowed.put(&k, &v);
    borrowed.removeAll();
    EXPECT_EQ(Num::live, 2);
}

TEST(ZdlTest, LoadsOnlyByAbsolutePath) {
    const char* text = nullptr;
    // A bare name that dlopen would look up along its search path must be refused before it gets
    // there.
    EXPECT_EQ(zdlopen("libc.so.6"), nullptr);
    EXPECT_EQ(zdlerror(&text), ZDL_E_NOT_ABSOLUTE);
    EXPECT_EQ(zdlopen("/nonexistent/libnothing.so"), nullptr);
    EXPECT_EQ(zdlerror(&text), ZDL_E_OPEN);
    EXPECT_NE(std::string(text).find("libnothing"), std::string::npos) << text;

    // A function of libc that no sanitizer runtime intercepts names libc's own path.
    Dl_info libc{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &libc), 0);
    ASSERT_EQ(libc.dli_fname[0], '/');
    zdl_handle_t h = zdlopen(libc.dli_fname);
    ASSERT_NE(h, nullptr) << zdlerror(&text) << text;
    // The successful open has cleared the ZDL_E_OPEN left by the call before.
    EXPECT_EQ(zdlerror(nullptr), ZDL_OK);
    EXPECT_NE(zdlsym(h, "strlen"), nullptr);
    EXPECT_EQ(zdlsym(h, "no_such_symbol_here"), nullptr);
    EXPECT_EQ(zdlerror(&text), ZDL_E_SYMBOL);
    EXPECT_EQ(zdlclose(h), 0);
}
