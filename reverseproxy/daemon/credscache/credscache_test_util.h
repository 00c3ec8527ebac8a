// Test fixture of the session-state tests: a PAC key file for the credentials' PAC items and
// the authentication method names, set up once per test suite.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "reverseproxy/daemon/authn/framework/authn_method_names.h"

namespace credscachetest {

class PacKeyTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/vx_credscache_XXXXXX";
        dir() = mkdtemp(tmpl);
        std::ofstream(dir() + "/pac.keys")
            << "[pac-keys]\nk1 = 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n";
        setenv("KS_KSAUTHZN_PAC_KEY_FILE", (dir() + "/pac.keys").c_str(), 1);
        unsigned long st = 0;
        authn_method_names_init(&st);
    }
    static void TearDownTestSuite() {
        unlink((dir() + "/pac.keys").c_str());
        rmdir(dir().c_str());
    }
    static std::string& dir() {
        static std::string d;
        return d;
    }
};

}  // namespace credscachetest
