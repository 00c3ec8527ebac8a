// The junction commands' checks that need no junction table: ports, file names kept inside
// their configured base directories, the protected object of each form, and the masking of
// the secrets in a junction file.
#include "reverseproxy/daemon/admin/jct_cmds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reverseproxy/daemon/admin/cmd_test_util.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/utils/datastructures/expbuf.h"

namespace {

// The refused texts cover both ends of the range and the ways number parsing goes astray. "65617"
// is 65536 + 81, so a value cut to 16 bits would pass as port 81, and "0080" must stay decimal 80.
TEST(JunctionCommands, PortsAreDecimalNumbersFrom1To65535) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t port;
    } cases[] = {{"80", true, 80},      {"1", true, 1},       {"65535", true, 65535},
                 {"0080", true, 80},    {"0", false, 0},      {"65536", false, 0},
                 {"65617", false, 0},   {"80x", false, 0},    {"", false, 0},
                 {"+80", false, 0},     {" 80", false, 0},    {"-1", false, 0},
                 {"999999", false, 0}};
    for (const Case& c : cases) {
        uint32_t port = 0;
        EXPECT_EQ(jct_parse_port(c.text, &port), c.ok) << c.text;
        // The port is compared on success only; the 0 beside a refused text fills the column and
        // promises nothing about the output value.
        if (c.ok) {
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

// Rows with -F expect the key file's status, rows with -S that of the single-sign-on file, so a
// name refused for the wrong option fails too. The last row takes the virtual-host form through
// the same check.
TEST(JunctionCommands, FileNamesStayInTheirBaseDirectories) {
    vx_cfg.junction_zorb_base_path = const_cast<char*>("/srv/keys");
    vx_cfg.junction_fsso_base_path = const_cast<char*>("/srv/fsso");
    CommandHandler handler;
    ASSERT_EQ(registerJunctionCmds(&handler), 0u);
    struct Case {
        const char* line;
        uint32_t status;
    } cases[] = {
        {"create -t tcp -h 127.0.0.1 -A -F ../k.kdb -Z pw /z", 0x38cfc5fb},
        {"create -t tcp -h 127.0.0.1 -A -F sub/k.kdb -Z pw /z", 0x38cfc5fb},
        {"create -t tcp -h 127.0.0.1 -A -F k\\x -Z pw /z", 0x38cfc5fb},
        {"create -t tcp -h 127.0.0.1 -A -F .. -Z pw /z", 0x38cfc5fb},
        {"create -t tcp -h 127.0.0.1 -S ../f.conf /z", 0x38cfc5fc},
        {"create -t tcp -h 127.0.0.1 -S /etc/passwd /z", 0x38cfc5fc},
        {"virtualhost create -t tcp -h 127.0.0.1 -S a/b vh", 0x38cfc5fc},
    };
    for (const Case& c : cases) {
        std::string output;
        EXPECT_EQ(run(handler, c.line, &output), c.status) << c.line;
        // The failure block of "Cannot create junction", and no password in it.
        EXPECT_NE(output.find("Cannot create"), std::string::npos) << output;
        EXPECT_EQ(output.find("pw"), std::string::npos) << output;
    }
    // These settings are globals of the process and would carry over into the tests that follow.
    vx_cfg.junction_zorb_base_path = nullptr;
    vx_cfg.junction_fsso_base_path = nullptr;

    // With one directory for every local junction, -d is no option of create.
    vx_cfg.junction_local_junction_file_path = const_cast<char*>("/srv/local");
    // A fresh handler is registered after the setting changes, so its parsers are built with the
    // directory in place.
    CommandHandler fixed;
    ASSERT_EQ(registerJunctionCmds(&fixed), 0u);
    std::string output;
    EXPECT_EQ(run(fixed, "create -t local -d /etc /l", &output), 0x38983141u);
    EXPECT_NE(output.find("NTXWM1299E   Invalid flag '-d'"), std::string::npos) << output;
    vx_cfg.junction_local_junction_file_path = nullptr;
}

TEST(JunctionCommands, TheProtectedObjectOfEachForm) {
    struct Case {
        const char* line;
        const char* object;
    } cases[] = {
        {"show /app", "/app"},
        {"virtualhost show vh1", "/@vh1"},
        {"show app", "/"},
        {"virtualhost show a/b", "/"},
        {"show", "/"},
        {"create -t tcp /x/y", "/x/y"},
    };
    for (const Case& c : cases) {
        KSWTokenList arguments;
        // The object name is asked for with options already taken out: "create -t tcp /x/y" is
        // reduced to "create" and "/x/y", with "tcp" dropped by its text because it is the value
        // of -t.
        for (const KSWToken& t : tokens_of(c.line)) {
            if (t.text()[0] != '-' && t.text() != "tcp") {
                arguments.push_back(t);
            }
        }
        EXPECT_EQ(jct_cmd_object_name(arguments), c.object) << c.line;
    }
}

// Each mask is eight asterisks whatever the secret's length, as the four-character "cHc=" shows.
// ZORBKEYFILE is the beginning of ZORBKEYFILEPASSWD and must stay readable, so tags match by their
// full name. With no closing tag, everything after the opening one goes.
TEST(JunctionCommands, SecretsOfAJunctionFileAreMasked) {
    struct Case {
        const char* xml;
        const char* masked;
    } cases[] = {
        {"<JUNCTION>\n\t<MUTAUTHBAUP>dTpwdw==</MUTAUTHBAUP>\n</JUNCTION>",
         "<JUNCTION>\n\t<MUTAUTHBAUP>********</MUTAUTHBAUP>\n</JUNCTION>"},
        {"\t<ZORBKEYFILE>k.kdb</ZORBKEYFILE>\n\t<ZORBKEYFILEPASSWD>cHc=</ZORBKEYFILEPASSWD>\n",
         "\t<ZORBKEYFILE>k.kdb</ZORBKEYFILE>\n\t<ZORBKEYFILEPASSWD>********</ZORBKEYFILEPASSWD>\n"},
        {"<MUTAUTHBAUP>cut", "<MUTAUTHBAUP>"},
        {"<NAME>/a</NAME>", "<NAME>/a</NAME>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jct_mask_secrets(c.xml), c.masked) << c.xml;
    }
}

}  // namespace
