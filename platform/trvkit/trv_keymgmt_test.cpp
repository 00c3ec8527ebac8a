// A key database made by the key-management calls, opened by the openssl program with the
// password its stash gives.
#include "platform/trvkit/trv_keymgmt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/trvkit/trv_stash.h"
#include "platform/trvkit/trv_test_util.h"

// Runs the whole life of a database in the order the calls need: create, certificate, stash,
// close. The results are then read back with the openssl program instead of the code that wrote
// them.
TEST(KeyManagement, MadeDatabaseOpensWithItsStashAndKeepsTheLabel) {
    trvtest::TempDir dir;
    std::string kdb = dir.path("KSWebGTW.kdb");
    trvkm_keydb db = nullptr;
    ASSERT_EQ(TRVKM_Init(), TRVKM_OK);
    ASSERT_EQ(TRVKM_CreateNewKeyDbFIPS(kdb.c_str(), "k3y-pw", 0, &db), TRVKM_OK);
    // 1024 bits are asked for, as old callers do; the key has 2048.
    ASSERT_EQ(TRVKM_CreateSelfSignedCert(db, "Reverse-proxy TLS", 1, 2, 1024, "CN=web1.example",
                                         7300, 0, 1),
              TRVKM_OK);
    // The refusal comes from the label already held, before a new key is generated; the other
    // arguments are usable, so they cannot be the cause.
    EXPECT_EQ(TRVKM_CreateSelfSignedCert(db, "Reverse-proxy TLS", 1, 2, 2048, "web1", 1, 0, 1),
              TRVKM_ERR_LABEL);
    std::string key = dir.write("seal.key", std::string(64, 'c'));
    ASSERT_EQ(TRVKM_StaskKeyDbPwd(db, key.c_str()), TRVKM_OK);
    ASSERT_EQ(TRVKM_CloseKeyDb(&db), TRVKM_OK);
    // Closing clears the caller's variable, which guards against using the freed handle.
    EXPECT_EQ(db, nullptr);

    char password[TRV_STASH_MAX_PASSWORD + 1];
    ASSERT_EQ(trv_stash_read_file(dir.path("KSWebGTW.sth").c_str(), password), 0);
    EXPECT_STREQ(password, "k3y-pw");
    // The password passed here is the one read from the stash, so the database opens only if both
    // files carry the same password.
    std::string out = trvtest::run("openssl pkcs12 -in " + kdb + " -passin pass:" + password +
                                   " -nodes 2>&1 | openssl x509 -noout -subject -text 2>&1");
    EXPECT_NE(out.find("CN = web1.example"), std::string::npos) << out;
    EXPECT_NE(out.find("Public-Key: (2048 bit)"), std::string::npos) << out;
    // A second run without the x509 filter is needed, since the friendlyName is a bag attribute of
    // the PKCS#12 output and not part of the certificate.
    out = trvtest::run("openssl pkcs12 -in " + kdb + " -passin pass:" + password +
                       " -nokeys 2>&1");
    EXPECT_NE(out.find("friendlyName: Reverse-proxy TLS"), std::string::npos) << out;
    // The echo runs only when openssl succeeds, so the captured output shows whether a wrong
    // password opened the file.
    EXPECT_EQ(trvtest::run("openssl pkcs12 -in " + kdb + " -passin pass:wrong -nokeys "
                           ">/dev/null 2>&1 && echo opened"),
              "");
    // Both files must come out owner-only; the mask 0777 drops the file-type bits from st_mode
    // before the comparison.
    for (const char* name : {"KSWebGTW.kdb", "KSWebGTW.sth"}) {
        struct stat st {};
        ASSERT_EQ(stat(dir.path(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }

    // A database is never made over an existing file.
    EXPECT_EQ(TRVKM_CreateNewKeyDbFIPS(kdb.c_str(), "other", 0, &db), TRVKM_ERR_EXISTS);
    // A refused creation leaves a null handle, so there is nothing to close.
    EXPECT_EQ(db, nullptr);
}
