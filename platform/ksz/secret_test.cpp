#include "platform/ksz/secret.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

TEST(SealedSecret, RoundTripAndTamper) {
    std::string key(32, 'k');
    std::string sealed;
    ASSERT_TRUE(ks_seal_secret(key, "bind password", "{x}", &sealed));
    EXPECT_EQ(sealed.rfind("{x}", 0), 0u);
    EXPECT_EQ(sealed.find("bind"), std::string::npos);
    std::string clear;
    ASSERT_TRUE(ks_unseal_secret(key, sealed, "{x}", &clear));
    EXPECT_EQ(clear, "bind password");
    std::string other(32, 'o');
    // Unsealing must fail under another key, after a changed character, without the prefix, and
    // with nothing behind the prefix.
    EXPECT_FALSE(ks_unseal_secret(other, sealed, "{x}", &clear));
    std::string changed = sealed;
    // Picks a character that surely differs: 'A' becomes 'B' and anything else 'A'. Index 10 lies
    // behind the 3-character prefix.
    changed[10] = changed[10] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(ks_unseal_secret(key, changed, "{x}", &clear));
    EXPECT_FALSE(ks_unseal_secret(key, sealed.substr(3), "{x}", &clear));
    EXPECT_FALSE(ks_unseal_secret(key, "{x}", "{x}", &clear));
}

TEST(SealedSecret, ObfuscatedValuesUseTheSettingsKey) {
    char tmpl[] = "/tmp/ksz_secret_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    unsetenv("KS_KSZ_OBFUSCATION_KEY_FILE");
    std::string stored;
    EXPECT_FALSE(ks_obfuscate_value("pw", &stored));
    // The blank before the digits and the newline after them must not spoil the key.
    std::ofstream(dir + "/key") << " 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n";
    setenv("KS_KSZ_OBFUSCATION_KEY_FILE", (dir + "/key").c_str(), 1);
    ASSERT_TRUE(ks_obfuscate_value("pw", &stored));
    EXPECT_TRUE(ks_is_obfuscated(stored));
    std::string clear;
    ASSERT_TRUE(ks_deobfuscate_value(stored, &clear));
    EXPECT_EQ(clear, "pw");
    // Four digits are too few for a key.
    std::ofstream(dir + "/bad") << "1234\n";
    std::string key;
    EXPECT_FALSE(ks_read_secret_key_file(dir + "/bad", &key));
    unsetenv("KS_KSZ_OBFUSCATION_KEY_FILE");
    std::filesystem::remove_all(dir);
}
