// The configuration item tables: the default instance file with its derived settings, the
// refused files and their exit statuses, protected values, the tables' queries and the
// configuration data log.
#include "reverseproxy/daemon/init/config_items.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "platform/ksutil/settings.h"
#include "platform/ksz/secret.h"
#include "reverseproxy/daemon/init/config_check.h"
#include "reverseproxy/daemon/init/config_data_log.h"
#include "reverseproxy/daemon/init/config_derived.h"
#include "reverseproxy/daemon/init/config_test_util.h"
#include "reverseproxy/daemon/init/name_value_list.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "reverseproxy/utils/utils_test_util.h"

namespace {

using vxdaemontest::install_root;
using vrwebtest::slurp;
using vrwebtest::TempDir;

// The path is put together from KS_SOURCE_DIR at compile time, so the tests read the file in the
// source tree, and an edit to that file changes what nearly every test below loads.
const std::string kDefaultFile = std::string(KS_SOURCE_DIR) + "/data/vexgardd/vexgardd.conf";

// The default instance file with some lines replaced ("[stanza] key" -> "key = value", or
// "" to drop the line), the data log moved into the directory and the server password, which
// the default leaves to each installation, set.
std::string instance_file(const TempDir& dir,
                          const std::vector<std::tuple<std::string, std::string, std::string>>&
                              changes = {}) {
    // The default is copied line by line, so the order of stanzas and entries stays as shipped. A
    // change is applied only where its line turns up: one whose stanza or key the default does not
    // hold leaves the file as it was, without any error.
    std::istringstream in(slurp(kDefaultFile));
    std::ostringstream out;
    std::string line;
    std::string stanza;
    while (std::getline(in, line)) {
        // The stanza is updated before the changes are compared, so a header line already counts
        // as part of its own stanza. For "[server]" the bracket is found at 7, and the 6
        // characters from position 1 give "server".
        if (!line.empty() && line[0] == '[') {
            stanza = line.substr(1, line.find(']') - 1);
        }
        // A line without " = " makes find return npos, and substr then takes the whole line.
        // Headers and plain comments are therefore their own key, while "#ks-user-pwd = x" gives
        // "#ks-user-pwd".
        std::string key = line.substr(0, line.find(" = "));
        bool replaced = false;
        for (const auto& [s, k, text] : changes) {
            // The "#" form lets a change set an entry that the default only carries commented out.
            // An empty k is how a case reaches the header line itself, to rename a stanza or to
            // put new entries directly below it.
            if (s == stanza && (k == key || "#" + k == key || (k.empty() && line[0] == '['))) {
                // An empty text writes nothing but still counts as a replacement below, and that
                // is what drops the original line. A text may also hold several lines, as the
                // repeated restricted-user-agent entries do.
                if (!text.empty()) {
                    out << text << "\n";
                }
                // The loop goes on after a match, so two changes for the same line are both
                // written, in the order given.
                replaced = true;
            }
        }
        // This branch comes first and does not look at replaced, so the data log goes into the
        // test's own directory whatever the changes say. The tests that read
        // config_data__default-vexgardd-host.log from dir depend on it.
        if (stanza == "logging" && key == "config-data-log") {
            out << "config-data-log = " << dir / "config_data.log" << "\n";
        } else if (stanza == "aznapi-configuration" && key == "#ks-user-pwd" && !replaced) {
            // The password is filled in only when no change has touched the entry. The "missing
            // protected" case passes an empty text for ks-user-pwd, which sets replaced, and so
            // gets a file with no password at all.
            out << "ks-user-pwd = test-server-pwd\n";
        } else if (!replaced) {
            out << line << "\n";
        }
    }
    return dir.write("vexgardd.conf", out.str());
}

TEST(ConfigItems, TableHoldsEveryRow) {
    // The exact counts are pinned, so adding or removing a table row means changing the number
    // here as well.
    EXPECT_EQ(config_main_item_count(), 497u);
    EXPECT_EQ(config_path_item_count(), 5u);
    EXPECT_TRUE(config_stanza_is_whole("interfaces"));
    EXPECT_FALSE(config_stanza_is_whole("content-mime-types"));  // its first row is deftype
    EXPECT_FALSE(config_stanza_is_whole(nullptr));
    // A 0 has two meanings: interfaces is read as a whole and is required, while server is not
    // read as a whole, so the flag of its first row is not looked at. A caller that must tell them
    // apart asks config_stanza_is_whole too.
    EXPECT_EQ(config_stanza_is_optional("user-agents"), 1);
    EXPECT_EQ(config_stanza_is_optional("interfaces"), 0);
    EXPECT_EQ(config_stanza_is_optional("server"), 0);
    EXPECT_EQ(config_item_is_optional("server", "use-select"), 1);
    // Here too 0 covers two cases: the row for http exists and is required, while "Use-Select"
    // finds no row because the comparison is exact in case.
    EXPECT_EQ(config_item_is_optional("server", "http"), 0);
    EXPECT_EQ(config_item_is_optional("server", "Use-Select"), 0);
    // This test loads no file, so run in the order of declaration it sees the value the setting
    // has before any load.
    EXPECT_EQ(vx_cfg.server_use_http_only_cookies, 1);  // session cookies are credentials
}

// This is the one test here that calls config_read_items in the test process itself; the others
// load in a child that ends afterwards. A second load in this process would meet the settings left
// by this one.
TEST(ConfigItems, DefaultFileLoadsWithDerivedSettings) {
    install_root();
    TempDir dir;
    // Most of the values are chosen because their loaded form differs from the written one: 1000
    // becomes 32768, a ping time of 0 becomes 300, example.com gains a leading dot and BadBot
    // turns into lower case. The max-size of 5000000000 does not fit in 32 bits, so a narrower
    // setting would show up in the dump.
    std::string path = instance_file(
        dir, {{"server", "max-client-read", "max-client-read = 1000"},
              {"junction", "recovery-ping-time", "recovery-ping-time = 0"},
              {"failover", "failover-cookie-domain", "failover-cookie-domain = example.com"},
              {"server", "http-method-disabled-local", "http-method-disabled-local = TRACE,PUT,TRACE"},
              {"server", "restricted-user-agent",
               "restricted-user-agent = BadBot\nrestricted-user-agent = Other"},
              {"server", "trusted-delegating-peers",
               "trusted-delegating-peers = 10.0.0.5\ntrusted-delegating-peers = ::1"},
              {"logging", "max-size", "max-size = 5000000000"},
              {"server", "disallow-tailing-spaced-usernames",
               "disallow-tailing-spaced-usernames = yes"},
              {"server", "disallow-trailing-spaced-usernames",
               "disallow-trailing-spaced-usernames = no"},
              {"interfaces", "", "[interfaces]\nsecond = network-interface = 127.0.0.1; http-port = 8080"}});
    config_read_items(path.c_str());
    // All values go into one string, so a single failed comparison shows the whole state. The
    // character pointers streamed here must not be null, and the indexed lists must hold the two
    // entries given above.
    std::ostringstream dump;
    dump << "ip=" << vx_derived.ip_support_level << " utf8=" << vx_derived.utf8_url_support
         << vx_derived.utf8_form_support << vx_derived.utf8_qstring_support
         << " crypto=" << vx_derived.base_crypto_library
         << " root=" << vx_derived.process_root_requests
         << " cookie2=" << vx_derived.tcp_session_cookie_name2 << ","
         << vx_derived.ssl_session_cookie_name2
         << " pct=" << vx_derived.server_persistent_con_timeout
         << " mcr=" << vx_cfg.server_max_client_read << " mjr=" << vx_cfg.junction_max_jct_read
         << " rbmr=" << vx_cfg.server_request_body_max_read
         << " ping=" << vx_cfg.junction_recovery_ping_time << "," << vx_cfg.junction_ping_method
         << " fcd=" << vx_cfg.failover_failover_cookie_domain
         << " jdb=" << vx_cfg.junction_junction_db << " dyn=" << vx_cfg.server_dynurl_map
         << " realm=" << vx_cfg.ba_basic_auth_realm
         << " maxsize=" << vx_cfg.logging_max_size
         << " dtsu=" << vx_cfg.server_disallow_trailing_spaced_usernames
         << " ua=" << vx_cfg.server_restricted_user_agent[0] << ","
         << vx_cfg.server_restricted_user_agent[1]
         << " tdp=" << vx_cfg.server_trusted_delegating_peers[0] << ","
         << vx_cfg.server_trusted_delegating_peers[1]
         << " fd=" << vx_cfg.server_max_file_descriptors
         << " tag=" << vx_cfg.server_tag_value_missing_attr_tag
         << " pwd=" << vx_cfg.aznapi_configuration_ks_user_pwd
         << " if=" << vx_derived.interfaces->size() << ","
         << vx_derived.interfaces->at(0)->getValue("http-port");
    // The local methods were written as TRACE,PUT,TRACE and are expected as PUT;TRACE; so the
    // repeated name appears once and the order is alphabetical, not that of the file.
    dump << " local=";
    for (const std::string& m : vx_derived.disabled_methods_local) {
        dump << m << ";";
    }
    EXPECT_EQ(dump.str(),
              "ip=3 utf8=210 crypto=548 root=2 cookie2=KS-SESSION-ID_2,KS-SSL-SESSION-ID_2 "
              "pct=5 mcr=32768 mjr=65536 rbmr=4096 ping=300,HEAD fcd=.example.com "
              "jdb=/var/lib/vexgard/default/jct dyn=/var/lib/vexgard/default/lib/dynurl.conf "
              "realm=Orvane Security Sentrix for Web maxsize=5000000000 dtsu=0 ua=badbot,other "
              "tdp=10.0.0.5,::1 fd=8192 tag=NOT_FOUND pwd=test-server-pwd if=1,8080 local=PUT;TRACE;");
    EXPECT_NE(vx_derived.canonical_host_name, nullptr);
    // Every row was filled: the whole stanzas hold their entries.
    EXPECT_EQ(vx_cfg.content_mime_types.count, 8u);
    EXPECT_STREQ(vx_cfg.content_mime_types_deftype, "text/plain");
}

// The W-level messages of a text other than the data-log notice NTXWA0342W, which every start
// gives.
std::string warnings(const std::string& log) {
    // The result is one line for each warning kept, and an empty string means that there was none,
    // which is what the caller compares against.
    std::string found;
    // A code is NTX, two capitals, four digits and the level letter, so NTXCF0525W matches and
    // NTXWA0306E does not. The tail takes the rest of the line, so the message text is kept and a
    // line gives at most one match. Being static, the expression is compiled once.
    static const std::regex kWarning("NTX[A-Z]{2}[0-9]{4}W[^\n]*");
    for (std::sregex_iterator it(log.begin(), log.end(), kWarning), end; it != end; ++it) {
        // With a start position of 0, rfind tries only the beginning of the match, so this is a
        // prefix test; a warning that merely mentions NTXWA0342W later in its text is still kept.
        if (it->str().rfind("NTXWA0342W", 0) != 0) {
            found += it->str() + "\n";
        }
    }
    return found;
}

// The shipped default and its template, through the item table: SSL v2/v3 and TLS 1.0/1.1 off
// towards clients and junctions, idle connections kept, a ping method, and no warning about any
// setting. An unset ping method (as older files have it) is HEAD without a warning; a wrong one
// still warns.
TEST(ConfigItems, ShippedDefaultIsSafeKeepsConnectionsAndLoadsWithoutWarnings) {
    install_root();
    const std::string shipped = kDefaultFile;
    const std::string tmpl = std::string(KS_SOURCE_DIR) + "/data/vexgardd/vexgardd.conf.template";
    // The two files must stay equal to the byte, so a change to one has to be made in the other
    // too.
    EXPECT_EQ(slurp(shipped), slurp(tmpl));
    // The changes are applied on top of the shipped file. The FETCH case expects both the warning
    // and, through the check shared by all three cases, the method HEAD: a wrong method is
    // reported and replaced, and the load goes on.
    struct Case {
        const char* name;
        std::vector<std::tuple<std::string, std::string, std::string>> changes;
        const char* warning;  // "" for none
    } cases[] = {
        {"shipped", {}, ""},
        {"ping-method unset", {{"junction", "ping-method", "#ping-method = "}}, ""},
        {"ping-method FETCH", {{"junction", "ping-method", "ping-method = FETCH"}}, "NTXCF0525W"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = instance_file(dir, c.changes);
        // Each load runs in a child: the settings of a load are kept for the process's life, so
        // a second load in one process would leave the first one's copies behind.
        VX_EXPECT_EXIT(
            ([&] {
                // The death test reads the child's standard error itself: the start's
                // messages go to a file instead.
                std::string err = dir / "stderr.txt";
                fflush(stderr);
                // The original standard error is kept in saved so that it can be put back. After
                // dup2, descriptor 2 refers to the file on its own, and fd can be closed.
                int saved = dup(2);
                int fd = open(err.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
                dup2(fd, 2);
                close(fd);
                // If the load refuses the file, the process ends inside this call with status 1.
                // The expected status 0 is then missed, and the messages remain in stderr.txt.
                config_read_items(path.c_str());
                // The flush has to come before descriptor 2 is put back; text still buffered would
                // otherwise go to the original standard error and be missing from the file read
                // below.
                fflush(stderr);
                dup2(saved, 2);
                close(saved);
                std::string log = slurp(err);
                std::string seen = warnings(log);
                if (*c.warning == '\0') {
                    EXPECT_EQ(seen, "") << log;
                } else {
                    EXPECT_NE(seen.find(c.warning), std::string::npos) << log;
                }
                EXPECT_STREQ(vx_cfg.junction_ping_method, "HEAD");
                // These are "disable" switches, so 1 means the protocol version is off. The item
                // name travels with the value so that a failure says which switch it was.
                const struct {
                    const char* item;
                    int32_t value;
                } off[] = {{"[ssl] disable-ssl-v2", vx_cfg.ssl_disable_ssl_v2},
                           {"[ssl] disable-ssl-v3", vx_cfg.ssl_disable_ssl_v3},
                           {"[ssl] disable-tls-v1", vx_cfg.ssl_disable_tls_v1},
                           {"[ssl] disable-tls-v11", vx_cfg.ssl_disable_tls_v11},
                           {"[junction] disable-ssl-v2", vx_cfg.junction_disable_ssl_v2},
                           {"[junction] disable-ssl-v3", vx_cfg.junction_disable_ssl_v3},
                           {"[junction] disable-tls-v1", vx_cfg.junction_disable_tls_v1},
                           {"[junction] disable-tls-v11", vx_cfg.junction_disable_tls_v11}};
                for (const auto& o : off) {
                    EXPECT_EQ(o.value, 1) << o.item;
                }
                // TLS 1.2 must stay on for both sides: with the four older versions off, setting
                // these to 1 would take away the version this test expects to be left.
                EXPECT_EQ(vx_cfg.ssl_disable_tls_v12, 0);
                EXPECT_EQ(vx_cfg.junction_disable_tls_v12, 0);
                // A bounded pool of idle connections, well inside the descriptor limit.
                EXPECT_GT(vx_cfg.server_max_idle_persistent_connections, 0);
                // The default file gives 8192 file descriptors, so the pool may hold at most 4096
                // connections.
                EXPECT_LE(vx_cfg.server_max_idle_persistent_connections,
                          vx_cfg.server_max_file_descriptors / 2);
                // A failed EXPECT in the child does not by itself fail the parent's test, so it is
                // carried out through the exit status. The 2 keeps it apart from the 1 of a
                // refused load.
                exit(testing::Test::HasFailure() ? 2 : 0);
            }()),
            testing::ExitedWithCode(0), "");
    }
}

// The message is a regular expression searched for in the child's standard error, which is why
// brackets and parentheses are escaped in the cases. It need match only a part of the output.
struct BadFile {
    const char* name;
    std::vector<std::tuple<std::string, std::string, std::string>> changes;
    const char* message;
};

// Each case starts from the default file, which loads without error, so the refusal comes from the
// change alone. Some cases need two changes because neither setting is wrong by itself: a login
// redirect page is refused only together with the HTML redirect, and a shared domain cookie
// together with dsess-enabled.
TEST(ConfigItems, RefusedFilesEndWithTheirMessage) {
    const BadFile cases[] = {
        {"switch on", {{"server", "http", "http = on"}},
         "Error in configuration file: \\[server\\] http = on"},
        {"number 12abc", {{"server", "worker-threads", "worker-threads = 12abc"}},
         "\\[server\\] worker-threads = 12abc"},
        {"missing key", {{"server", "server-root", ""}},
         "Configuration item missing \\(server, server-root\\)"},
        {"missing protected", {{"aznapi-configuration", "ks-user-pwd", ""}},
         "Configuration item missing \\(aznapi-configuration, ks-user-pwd\\)"},
        {"Generic-Only", {{"server", "ip-support-level", "ip-support-level = Generic-Only"}},
         "The value 'Generic-Only' is not a valid option for ip-support-level"},
        {"two of three PKCS#11",
         {{"ssl", "pkcs11-driver-path", "pkcs11-driver-path = /usr/lib/p11.so"},
          {"ssl", "pkcs11-token-label", "pkcs11-token-label = token"}},
         "Some PKCS#11 options are missing"},
        {"bad interface", {{"interfaces", "", "[interfaces]\nif1 = port = \"80"}},
         "entry 'if1' contains an unmatched quote"},
        {"bad utf8 mode", {{"server", "utf8-url-support-enabled", "utf8-url-support-enabled = maybe"}},
         "Error in configuration file: \\[server\\]utf8-url-support-enabled"},
        {"worker limit", {{"junction", "worker-thread-soft-limit", "worker-thread-soft-limit = 101"}},
         "\\[junction\\] worker-thread-soft-limit: Value is out of range"},
        {"login redirect with html redirect",
         {{"acnt-mgt", "enable-html-redirect", "enable-html-redirect = yes"},
          {"acnt-mgt", "login-redirect-page", "login-redirect-page = /x"}},
         "A login redirect page cannot be specified"},
        {"sign-off uri", {{"acnt-mgt", "single-signoff-uri", "single-signoff-uri = x/y"}},
         "The configured single sign-off resource is invalid"},
        {"user agents", {{"user-agents", "default", "default = Mozilla*"}},
         "will not match all user-agent strings"},
        {"shared domain cookie",
         {{"session", "shared-domain-cookie", "shared-domain-cookie = yes"},
          {"session", "dsess-enabled", "dsess-enabled = yes"}},
         "Domain cookies cannot be shared"},
        {"sni", {{"ssl", "vexgard-cert-keyfile-sni", "vexgard-cert-keyfile-sni = nocolon"}},
         "vexgard-cert-keyfile-sni = nocolon"},
        {"no token-auth", {{"token", "token-auth", ""}},
         "Configuration item missing \\(token, token-auth\\)"},
        {"bad token-auth", {{"token", "token-auth", "token-auth = sometimes"}},
         "Error in configuration file: \\[token\\]token-auth"},
        {"eai-data name case",
         {{"certificate", "eai-data", "eai-data = subjectcn:X"}},
         "\\[certificate\\]eai-data=subjectcn:X"},
        {"rsp header twice",
         {{"acnt-mgt", "http-rsp-header",
           "http-rsp-header = X-User:USERNAME\nhttp-rsp-header = X-User:ERROR_CODE"}},
         "Configuration item '\\[acnt-mgt\\]http-rsp-header' has an invalid value 'X-User:<all>'"},
        {"eai checks run for None", {{"eai", "eai-auth", "eai-auth = None"}},
         "Error in configuration file: \\[authentication-mechanisms\\]ext-auth-interface"},
    };
    install_root();
    for (const BadFile& c : cases) {
        TempDir dir;
        std::string path = instance_file(dir, c.changes);
        // Both the status and the message must match. The status alone would prove little, since
        // every refusal ends with 1 and a file refused for another reason would pass.
        VX_EXPECT_EXIT(config_read_items(path.c_str()), testing::ExitedWithCode(1), c.message)
            << c.name;
    }
}

// The check of the names against what the daemon reads: stanzas known by their form, entries
// of the session partitions, stanzas without fixed entries, misspellings that stand for a
// missing required name (errors) and the other unknown names (warnings, the file still loads).
TEST(ConfigCheck, UnknownNamesAreWarnedAndMisspeltRequiredOnesRefused) {
    // The check is called directly and returns its verdict, so these cases run in the test process
    // and need no child.
    install_root();
    // The changes alter lines inside existing stanzas, while appended goes after the last line and
    // so brings its own header. Nearness decides between warning and error: http_timeout is one
    // character away from the missing http-timeout and is refused, but timeout-http is too far off
    // and is only warned about. A pass therefore does not mean that every required entry is there.
    struct Case {
        const char* name;
        std::vector<std::tuple<std::string, std::string, std::string>> changes;
        std::string appended;
        bool passes;
        std::vector<std::string> said;  // message codes and fragments; none at all when empty
    } cases[] = {
        {"shipped", {}, "", true, {}},
        {"named stanzas of known bases",
         {},
         "[junction:/app]\nhttp-timeout = 5\n[ICAP:scan]\nURL = icap://127.0.0.1/x\n"
         "[nexosso:/app]\ntoken-type = x\n[dsess-cluster:c1]\nserver = 1\n"
         "[session-cookie-domains:vh1]\na = b\n[cfg-db-cmd:files:x]\nf = 1\n",
         true,
         {}},
        {"a named stanza of an unknown base", {}, "[junktion:/app]\nhttp-timeout = 5\n", true,
         {"NTXWA0346W", "[junktion:/app]"}},
        {"entries of the session partitions and of open or whole stanzas",
         {{"session", "timeout", "timeout = 3600\nauth-timeout = 600\nunauth-max-entries = 5"},
          {"reauthentication", "reauth-for-inactive",
           "reauth-for-inactive = no\nunauth-reauth-for-inactive = yes"},
          {"ssl", "ssl-v2-timeout", "ssl-v2-timeout = 100\nanything = 1"},
          {"compress-mime-types", "", "[compress-mime-types]\nfoo/bar = 1"}},
         "",
         true,
         {}},
        {"an unknown partition entry",
         {{"session", "timeout", "timeout = 3600\nauth-timeot = 600"}},
         "",
         true,
         {"NTXWA0347W", "'auth-timeot'", "[session]"}},
        {"a misspelt optional stanza", {{"query-contents", "", "[query-content]"}}, "", true,
         {"NTXWA0346W", "[query-content]"}},
        {"near a required stanza that is there", {}, "[servers]\nx = 1\n", true,
         {"NTXWA0346W", "[servers]"}},
        {"a misspelt optional entry", {{"server", "use-select", "use-selct = yes"}}, "", true,
         {"NTXWA0347W", "'use-selct'"}},
        {"a required entry written far from its name",
         {{"junction", "http-timeout", "timeout-http = 120"}},
         "",
         true,
         {"NTXWA0347W", "'timeout-http'"}},
        {"a stanza misspelt in case", {{"server", "", "[Server]"}}, "", false,
         {"NTXWA0348E", "[Server]", "[server] is missing"}},
        {"a short required stanza one letter off", {{"ba", "", "[bs]"}}, "", false,
         {"NTXWA0348E", "[bs]", "[ba] is missing"}},
        {"a required entry misspelt", {{"junction", "http-timeout", "http_timeout = 120"}}, "",
         false, {"NTXWA0349E", "'http_timeout'", "'http-timeout' is missing"}},
        {"a line without a separator", {{"junction", "http-timeout", "http-timeout: 120"}}, "",
         false, {"NTXKQ0197E", "http-timeout: 120 (No separator between entry name and value)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = instance_file(dir, c.changes);
        // The stream is a temporary, destroyed at the end of this statement, so the text is
        // flushed and the file closed before the check opens it.
        std::ofstream(path, std::ios::app) << c.appended;
        // The capture must be ended by GetCapturedStderr before the next round starts another,
        // since only one can be active at a time.
        testing::internal::CaptureStderr();
        const bool passed = config_check_file(path.c_str(), true);
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(passed, c.passes) << out;
        for (const std::string& word : c.said) {
            EXPECT_NE(out.find(word), std::string::npos) << word << " in\n" << out;
        }
        if (c.said.empty()) {
            // Message codes begin with NTX, so this rules out messages of every level, not only
            // warnings.
            EXPECT_EQ(out.find("NTX"), std::string::npos) << out;
        } else {
            // Whenever something is said, the output must name the file as well, so that the
            // reader knows which file is meant.
            EXPECT_NE(out.find(path), std::string::npos) << out;
        }
    }
    // A named stanza needs a known base, a colon and a name that is not empty, so "junction:"
    // fails. ICAP is known only with a name: "[ICAP:scan]" passes the check above, while a bare
    // "ICAP" does not.
    EXPECT_TRUE(config_stanza_is_known("junction:/x"));
    EXPECT_TRUE(config_stanza_is_known("token-card"));
    EXPECT_FALSE(config_stanza_is_known("junction:"));
    EXPECT_FALSE(config_stanza_is_known("ICAP"));
}

// The load must succeed here although one setting is bad: the master port 70000 lies above 65535,
// the highest TCP port. That is reported and e-community sign-on is left off, rather than the file
// being refused.
TEST(ConfigItems, AuthenticationAndHeaderSettings) {
    install_root();
    TempDir dir;
    std::string path = instance_file(
        dir, {{"token", "token-auth", "token-auth = BOTH"},
              {"forms", "forms-auth", "forms-auth = http"},
              {"e-community-sso", "e-community-sso-auth", "e-community-sso-auth = https"},
              {"e-community-sso", "master-authn-server", "master-authn-server = mas.example"},
              {"e-community-sso", "master-http-port", "master-http-port = 70000"},
              {"certificate", "eai-data", "eai-data = SubjectCN:X-Cert-CN"},
              {"acnt-mgt", "http-rsp-header",
               "http-rsp-header = X-User:USERNAME\nhttp-rsp-header = X-Groups:CREDATTR{groups}"},
              {"header-names", "", "[header-names]\nhttphdr{Accept-Language} = X-Lang\nbogus = X"}});
    VX_EXPECT_EXIT(
        [&] {
            config_read_items(path.c_str());
            const vx_derived_settings& d = vx_derived;
            // Index 0 stands for http and 1 for https: "forms-auth = http" gives 1 and 0, and
            // "token-auth = BOTH" gives 1 and 1. The order of the terms matters, since the id is
            // compared before the header pointer beside it is read. An id of 0 and a null header
            // mark the end of their lists, so the last term also shows that the "bogus" entry was
            // left out.
            bool ok = d.auth_token[0] == 1 && d.auth_token[1] == 1 && d.auth_forms[0] == 1 &&
                      d.auth_forms[1] == 0 && d.auth_ecsso[1] == 0 && d.auth_ba[1] == 1 &&
                      d.auth_offered_http == 1 && d.auth_offered_https == 1 &&
                      d.eai_cert_data[0].id == 610 &&
                      std::string(d.eai_cert_data[0].header) == "X-Cert-CN" &&
                      d.eai_cert_data[1].id == 0 && d.rsp_header_macros[1] == "X-User" &&
                      d.rsp_header_credattrs.at("X-Groups") == "groups" &&
                      d.header_names[0].kind == 4 &&
                      std::string(d.header_names[0].attribute) == "Accept-Language" &&
                      d.header_names[1].header == nullptr;
            // Only the status reaches the parent, so a 2 says that some term above was false but
            // not which one.
            exit(ok ? 0 : 2);
        }(),
        testing::ExitedWithCode(0), "Invalid master authentication server configuration");
}

TEST(ConfigItems, ObfuscatedValueReadsBackAndIsMaskedInTheDataLog) {
    install_root();
    TempDir dir;
    std::string key_file = dir.write("obf.key", std::string(64, 'a') + "\n");
    std::string settings =
        dir.write("ks-settings.conf", "[ksz]\nobfuscation-key-file = " + key_file + "\n");
    // The variable has to be set before the reload, and both come before the value is sealed, so
    // that sealing here and reading back in the child work with the same key file.
    setenv("KS_SETTINGS_FILE", settings.c_str(), 1);
    ks_settings_reload();
    std::string stored;
    // This is an ASSERT because everything after it needs the sealed text: it is written into the
    // instance file and later searched for in the log.
    ASSERT_TRUE(ks_obfuscate_value("s3cret-dummy", &stored));
    std::string path = instance_file(
        dir, {{"junction", "basicauth-dummy-passwd", "basicauth-dummy-passwd = " + stored}});
    VX_EXPECT_EXIT(
        [&] {
            config_read_items(path.c_str());
            config_data_log_write();
            // The setting must hold the clear password, since that is what the daemon works with,
            // while the log below may show neither the clear text nor the sealed form.
            bool ok = std::string(vx_cfg.junction_basicauth_dummy_passwd) == "s3cret-dummy";
            // The name is the config-data-log value with "__" and the server name put in before
            // ".log", as the FileNameIsCutInTheFileNameOnly test shows for other values.
            std::string log = slurp(dir / "config_data__default-vexgardd-host.log");
            ok = ok && log.find("basicauth-dummy-passwd = ********") != std::string::npos &&
                 log.find("s3cret") == std::string::npos && log.find(stored) == std::string::npos &&
                 log.find("ks-user-pwd = ********") != std::string::npos &&
                 log.find("[junction]") != std::string::npos;
            exit(ok ? 0 : 2);
        }(),
        testing::ExitedWithCode(0), "");
    // The variable is removed and the settings are read again, so that later tests do not depend
    // on a key file in this test's directory.
    unsetenv("KS_SETTINGS_FILE");
    ks_settings_reload();
}

// The first start after an upgrade finds the earlier release's snapshot, its secrets in clear
// and readable by everyone: it is kept as "<file>.1" masked and owner and group only, and a
// link in its place is removed, not followed.
TEST(ConfigDataLog, TheKeptSnapshotIsMaskedAndNotForTheWorld) {
    install_root();
    TempDir dir;
    const std::string path = instance_file(dir);
    // This must be exactly the name the log writer builds, or the file planted below would not be
    // taken for an earlier snapshot.
    const std::string log = dir / "config_data__default-vexgardd-host.log";
    // The secrets all contain the word "clear", so one search finds any that was left. The lines
    // also cover the forms to be understood: a value behind a "[default]" mark, and
    // "bind-pwd=clear-bind" without spaces around the sign.
    const std::string earlier =
        "Mon Jan  4 10:00:00 2027\n\n[aznapi-configuration]\n"
        "audit-session-id-key = clear-audit-key\nazn-server-name = default-vexgardd-host\n"
        "ks-user-pwd = [default] clear-pwd\n\n[ldap]\nbind-pwd=clear-bind\nport = 389\n";
    struct Case {
        const char* name;
        bool link;  // a link to a file of secrets in the log's place
    };
    for (const Case& c : {Case{"an earlier release's file", false}, Case{"a link", true}}) {
        SCOPED_TRACE(c.name);
        const std::string target = dir / "elsewhere.txt";
        // Both cases share one directory, so what the first left behind is removed; symlink would
        // fail on a name that exists. A missing file only makes unlink return an error, which does
        // not matter here.
        unlink(log.c_str());
        unlink((log + ".1").c_str());
        if (c.link) {
            std::ofstream(target) << earlier;
            ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
        } else {
            std::ofstream(log) << earlier;
            // The mode is set explicitly because the one the stream creates the file with depends
            // on the umask of whoever runs the tests.
            ASSERT_EQ(chmod(log.c_str(), 0644), 0);
        }
        VX_EXPECT_EXIT(
            [&] {
                // Under this umask a file created with 0666 would come out as 0644, so the 0640
                // expected below cannot be an effect of the environment. Being set in the child,
                // it leaves the test process alone.
                umask(022);
                config_read_items(path.c_str());
                config_data_log_write();
                struct stat st{};
                const bool kept = stat((log + ".1").c_str(), &st) == 0;
                const std::string old = slurp(log + ".1");
                // For the link nothing may be kept under ".1" and the target must be unchanged,
                // which shows that it was neither read into the copy nor written through. For the
                // plain file the entries that are not secret must survive in their old order.
                bool ok = c.link ? !kept && slurp(target) == earlier
                                 : kept && (st.st_mode & 0777) == 0640 &&
                                       old.find("clear") == std::string::npos &&
                                       old.find("audit-session-id-key = ********\n") !=
                                           std::string::npos &&
                                       old.find("ks-user-pwd = ********\n") != std::string::npos &&
                                       old.find("bind-pwd = ********\n") != std::string::npos &&
                                       old.find("azn-server-name = default-vexgardd-host\n"
                                                "ks-user-pwd") != std::string::npos &&
                                       old.find("port = 389\n") != std::string::npos;
                // The new log is checked in both cases. It holds the masked password while the
                // target still holds the old text, so after the link case the name no longer leads
                // to the target. Reusing st is fine because the mode of the kept file has been
                // compared by now.
                ok = ok && stat(log.c_str(), &st) == 0 && (st.st_mode & 0777) == 0640 &&
                     slurp(log).find("ks-user-pwd = ********") != std::string::npos;
                exit(ok ? 0 : 2);
            }(),
            testing::ExitedWithCode(0), "");
    }
}

// The configuration data log traces its steps, and the last start-up step two settings on the
// administration component at level 9.
TEST(ConfigDerived, TracesTheDataLogAndTheLastSettings) {
    install_root();
    TempDir dir;
    std::string path = instance_file(
        dir, {{"junction", "leave-dollar-off-version", "leave-dollar-off-version = yes"}});
    VX_EXPECT_EXIT(
        [&] {
            webmsg_init("vexgardd");
            error_status_t st = 0;
            // Both routes send level 9 traces to standard error, because that is the stream the
            // expected pattern is matched against. They have to be in place before the load, whose
            // steps are to be traced.
            ks_svc_debug_routing("wad:general.9:STDERR:-", &st);
            ks_svc_debug_routing("wcf:RC.9:STDERR:-", &st);
            // No data log call is made here, so the traced log_config_data steps must come out of
            // the load itself. The pattern also fixes their order: the data log first, then the
            // two settings, with leave_dollar_off_version at 1 from the change above.
            config_read_items(path.c_str());
            exit(st == 0 ? 0 : 2);
        }(),
        testing::ExitedWithCode(0),
        "Entering log_config_data\\(\\)\\.(.|\n)*Parameter passed: /(.|\n)*"
        "Entering timestamp_log\\(\\)(.|\n)*Exiting print_config_data\\(\\)(.|\n)*"
        "Exiting log_config_data\\(\\)(.|\n)*"
        "leave_dollar_off_version \\[1\\](.|\n)*disallow_trailing_spaced_usernames\\[0\\]");
}

TEST(ConfigDataLog, FileNameIsCutInTheFileNameOnly) {
    // The server name goes in before the extension of the last path component, so the dot in
    // "vx.d" is left alone. A name without an extension gets ".log", and a value of dots only or
    // an empty one comes back unchanged.
    const std::tuple<const char*, const char*> cases[] = {
        {"log/config_data.log", "log/config_data__vx-a.log"},
        {"log/cfgdata", "log/cfgdata__vx-a.log"},
        {"/var/lib/vx.d/c.log", "/var/lib/vx.d/c__vx-a.log"},
        {"...", "..."},
        {"", ""},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(config_data_log_file_name(value, "vx-a"), expected) << value;
    }
}

TEST(ConfigDataLog, MarksDefaultsAgainstTheTemplateCursor) {
    TempDir dir;
    // The two files differ on purpose. The entry q is not in the template, and z after it must
    // still be recognised as a default, so an unknown entry may not upset the place reached in the
    // template. In "y  =  5=6" only the first sign separates, which leaves the value "5=6".
    std::string templ = dir.write("t", "[a]\nx = 1\ny = 2\n[b]\nz = 3\n");
    std::string conf = dir.write("c", "# note\n[a]\nx = 1\ny  =  5=6\nq = 1\n[b]\nz = 3\n");
    nvlist t;
    nvlist c;
    // These are ASSERTs because the comparison below means nothing unless both lists were read; 0
    // is success, and the last line of the test shows 1 for a file that is not there.
    ASSERT_EQ(createNameValueList(templ.c_str(), t), 0);
    ASSERT_EQ(createNameValueList(conf.c_str(), c), 0);
    std::string out_path = dir / "out";
    FILE* f = fopen(out_path.c_str(), "w");
    print_config_data(t, c, f);
    // Closing the file flushes it; read back earlier, it could still lack the last lines.
    fclose(f);
    std::string out = slurp(out_path);
    EXPECT_NE(out.find("\n[a]\nx = [default] 1\ny = 5=6\nq = 1\n\n[b]\nz = [default] 3\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(createNameValueList((dir / "none").c_str(), c), 1);
}

// The data log masks the entries that hold a password, a key or a stash, in their own stanza
// and in a named one of its kind, and any sealed value; entries whose names only look like
// those (pages, switches) are shown.
TEST(ConfigDataLog, MasksTheSecretEntriesByTheirList) {
    // A named stanza counts with its base only across a colon: dsess-cluster:c1 is masked,
    // dsess-cluster-x is not. The "anything" entry is masked for its value alone, since its prefix
    // marks it as sealed. A new secret entry should get a row here along with its place in the
    // list.
    struct Case {
        const char* stanza;
        const char* key;
        const char* value;
        bool masked;
    } cases[] = {
        {"aznapi-configuration", "ks-user-pwd", "pw-1", true},
        {"aznapi-configuration", "audit-session-id-key", "key-1", true},
        {"junction", "basicauth-dummy-passwd", "pw-2", true},
        {"junction:/app", "jct-cert-keyfile-pwd", "pw-3", true},
        {"junction", "jct-cert-keyfile-stash", "stash-1", true},
        {"ssl", "vexgard-cert-keyfile-pwd", "pw-4", true},
        {"ssl", "vexgard-cert-keyfile-stash", "stash-2", true},
        {"ssl", "crl-ldap-user-password", "pw-5", true},
        {"ssl", "pkcs11-token-pwd", "pw-6", true},
        {"session", "shared-domain-cookie-key", "key-2", true},
        {"zorb", "keyfile-password", "pw-7", true},
        {"ldap", "bind-pwd", "pw-8", true},
        {"kobr-registry", "bind-pwd", "pw-9", true},
        {"dsess-cluster", "basic-auth-passwd", "pw-10", true},
        {"dsess-cluster:c1", "basic-auth-passwd", "pw-11", true},
        {"dsess-cluster", "ssl-keyfile-stash", "stash-3", true},
        {"nexo-cluster", "basic-auth-passwd", "pw-12", true},
        {"nexosso:/app", "sts-basic-auth-passwd", "pw-13", true},
        {"server", "anything", "{ksobf}c2VhbGVk", true},
        {"acnt-mgt", "passwd-change", "passwd_change.html", false},
        {"acnt-mgt", "passwd-warn", "passwd_warn.html", false},
        {"acnt-mgt", "enable-passwd-warn", "yes", false},
        {"session", "user-session-ids-with-expired-pwd", "no", false},
        {"failover", "send-cookies-on-cold-passwd", "no", false},
        {"e-community-sso", "disable-qvmspasswd-for-ecsso", "no", false},
        {"dsess-cluster-x", "basic-auth-passwd", "shown-1", false},
        {"dsess-cluster", "ssl-keyfile", "keys.p12", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stanza) + " " + c.key);
        // A list holds the stanza header as a pair whose name and value are both "[stanza]", and
        // the entries that follow belong to it. The template passed below is empty, so no value
        // gets the "[default]" mark.
        const nvlist config = {{std::string("[") + c.stanza + "]", std::string("[") + c.stanza + "]"},
                               {c.key, c.value}};
        char* text = nullptr;
        size_t length = 0;
        FILE* f = open_memstream(&text, &length);
        print_config_data({}, config, f);
        // The pointer and length of open_memstream are settled only by a flush or close, so the
        // text is read after this line. The buffer belongs to the caller and is freed once it has
        // been copied.
        fclose(f);
        const std::string out(text, length);
        free(text);
        // Together the two checks work in both directions: a masked entry must show the stars and
        // not its value, and any other must show its value and no stars. The value of a masked row
        // must therefore not occur in its own stanza or key.
        EXPECT_EQ(out.find(std::string(c.key) + " = ********") != std::string::npos, c.masked)
            << out;
        EXPECT_EQ(out.find(c.value) == std::string::npos, c.masked) << out;
    }
}

TEST(ConfigDerived, MethodListAndPaths) {
    std::set<std::string> methods;
    // The repeated PUT collapses because the names go into a set, which also explains the sorted
    // order in the expected result.
    config_parse_method_list("PUT,DELETE,PUT", methods);
    EXPECT_EQ(methods, (std::set<std::string>{"DELETE", "PUT"}));
}

}  // namespace
