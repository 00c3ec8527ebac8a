#include "reverseproxy/config/password.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

namespace {

TEST(GeneratePasswordTest, KeepsItsShapeAndUsesTheWholeAlphabet) {
    std::set<char> seen;
    std::set<std::size_t> lengths;
    std::set<std::string> passwords;
    for (int i = 0; i < 3000; ++i) {
        std::optional<std::string> p = vrwebcfg::generatePassword();
        ASSERT_TRUE(p.has_value());
        ASSERT_GE(p->size(), 8u);
        ASSERT_LE(p->size(), 20u);
        EXPECT_TRUE(std::islower(static_cast<unsigned char>((*p)[2]))) << *p;
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>((*p)[4]))) << *p;
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>((*p)[6]))) << *p;
        for (char c : *p) {
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << *p;
            seen.insert(c);
        }
        lengths.insert(p->size());
        passwords.insert(*p);
    }
    EXPECT_EQ(seen.size(), 62u);
    EXPECT_EQ(lengths.size(), 13u);
    EXPECT_EQ(passwords.size(), 3000u);
}

}  // namespace
