// The ICAP server table as the instance file fills it: the stanzas' keys and their refusals,
// the URL forms, name look-up and replacement.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "reverseproxy/daemon/http/icap/icap_server.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"

namespace {

// Puts one case's text into a uniquely named temporary file that lives as long as the object, so
// the object must stay in scope until load() has returned.
class ConfigFile {
  public:
    explicit ConfigFile(const std::string& text) {
        char name[] = "/tmp/icap_table_test.XXXXXX";
        // mkstemp writes the chosen name over the X's in place, so name has to be a writable
        // array, and path_ may be copied only after the call.
        int fd = mkstemp(name);
        path_ = name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // it, so the text is in the file before the constructor returns. The descriptor from
        // mkstemp is not used for writing.
        std::ofstream(path_) << text;
        close(fd);
    }
    ~ConfigFile() { unlink(path_.c_str()); }
    const char* path() const { return path_.c_str(); }

  private:
    std::string path_;
};

TEST(ICAPServerTable, LoadsStanzasAndRefusesBadOnes) {
    struct Case {
        const char* name;
        std::string file;
        uint32_t status;
        // Where it is set, exactly one such message is expected, so a load that reports the same
        // fault twice fails the case as well.
        uint32_t logged;       // a message the load logs (0: none asked)
        const char* server;    // a server that must exist after a good load
        const char* host;
        const char* port;
        uint32_t transaction;
    } cases[] = {
        {"no port: 1344",
         "[server]\nx = 1\n[ICAP:scan]\nURL = icap://127.0.0.1/echo\ntransaction = req\n"
         "timeout = 10\n",
         0, 0, "scan", "127.0.0.1", "1344", ICAPServer::kReqmod},
        {"a port of its own, RESPMOD",
         "[ICAP:out]\ntimeout = 5\ntransaction = rsp\nURL = icap://localhost:11344/svc/x\n", 0, 0,
         "out", "localhost", "11344", ICAPServer::kRespmod},
        {"other stanzas and a lower-case prefix are not servers",
         "[icap:low]\nURL = nothing\n[ICAPX]\nURL = x\n[ICAP:a]\nURL = icap://h.invalid/s\n"
         "transaction = req\ntimeout = 1\n",
         0, 0, "a", "h.invalid", "1344", ICAPServer::kReqmod},
        {"a letter in the port",
         "[ICAP:a]\nURL = icap://h:13x4/s\ntransaction = req\ntimeout = 1\n", ICAP_S_INVALID_URL,
         ICAP_S_INVALID_URL, nullptr, nullptr, nullptr, 0},
        {"no slash after the host",
         "[ICAP:a]\nURL = icap://h:1344\ntransaction = req\ntimeout = 1\n", ICAP_S_INVALID_URL,
         ICAP_S_INVALID_URL, nullptr, nullptr, nullptr, 0},
        {"another scheme", "[ICAP:a]\nURL = http://h/s\ntransaction = req\ntimeout = 1\n",
         ICAP_S_INVALID_URL, ICAP_S_INVALID_URL, nullptr, nullptr, nullptr, 0},
        {"no timeout", "[ICAP:a]\nURL = icap://h/s\ntransaction = req\n", ICAP_S_LOAD_FAILED,
         ICAP_S_ITEM_MISSING_MSG, nullptr, nullptr, nullptr, 0},
        {"no URL", "[ICAP:a]\ntransaction = req\ntimeout = 1\n", ICAP_S_LOAD_FAILED,
         ICAP_S_ITEM_MISSING_MSG, nullptr, nullptr, nullptr, 0},
        {"transaction in capitals", "[ICAP:a]\nURL = icap://h/s\ntransaction = REQ\ntimeout = 1\n",
         ICAP_S_INVALID_VALUE, ICAP_S_INVALID_VALUE, nullptr, nullptr, nullptr, 0},
        {"timeout with a unit", "[ICAP:a]\nURL = icap://h/s\ntransaction = rsp\ntimeout = 10s\n",
         ICAP_S_INVALID_VALUE, ICAP_S_INVALID_VALUE, nullptr, nullptr, nullptr, 0},
        {"negative timeout", "[ICAP:a]\nURL = icap://h/s\ntransaction = rsp\ntimeout = -1\n",
         ICAP_S_INVALID_VALUE, ICAP_S_INVALID_VALUE, nullptr, nullptr, nullptr, 0},
    };
    // Each case gets a fresh file, a fresh table and zeroed message counts, so that servers or
    // messages of an earlier case cannot satisfy a later one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigFile file(c.file);
        ICAPServerTable table;
        jct_logged_reset();
        EXPECT_EQ(c.status, table.load(file.path()));
        if (c.logged != 0) {
            EXPECT_EQ(1, jct_logged_count(c.logged));
        }
        // Refusal cases stop here: their host and port are null and there is nothing to look up.
        if (c.server == nullptr) {
            continue;
        }
        const ICAPServer* s = table.find(c.server);
        // This has to be ASSERT, since the lines below dereference s.
        ASSERT_NE(nullptr, s);
        // In the case with [icap:low] and [ICAPX] stanzas, a count of 1 shows that these were
        // passed over, although their URLs would have been refused in a server's stanza.
        EXPECT_EQ(1u, table.count());
        EXPECT_EQ(c.server, s->getName());
        EXPECT_EQ(c.host, s->getHost());
        EXPECT_EQ(c.port, s->getPort());
        EXPECT_EQ(c.transaction, s->getTransaction());
    }
}

TEST(ICAPServerTable, MissingFileIsReported) {
    ICAPServerTable table;
    jct_logged_reset();
    EXPECT_EQ(ICAP_S_OPEN_FAILED, table.load("/nonexistent/dir/vexgardd.conf"));
    EXPECT_EQ(1, jct_logged_count(ICAP_S_OPEN_FAILED));
}

TEST(ICAPServerTable, UnresolvableHostIsLoggedAndLoadGoesOn) {
    // The top-level domain "invalid" is reserved and does not resolve, so the test does not depend
    // on the network it runs in.
    ConfigFile file("[ICAP:far]\nURL = icap://no-such-host.invalid:1344/s\ntransaction = req\n"
                    "timeout = 1\n");
    ICAPServerTable table;
    jct_logged_reset();
    // An unresolvable host is no load error: the status is 0 and the server stays in the table,
    // marked as not resolved.
    EXPECT_EQ(0u, table.load(file.path()));
    EXPECT_EQ(1, jct_logged_count(ICAP_S_HOST_INFO_MSG));
    ASSERT_NE(nullptr, table.find("far"));
    EXPECT_FALSE(table.find("far")->isResolved());
    // The exchange tries again and fails with the resolver's status.
    bool responded = true;
    // The null arguments are enough here because the call is expected to end at name resolution,
    // before there is anything to send.
    EXPECT_EQ(ICAP_S_UNKNOWN_HOST, table.find("far")->reqmod(nullptr, nullptr, nullptr, &responded));
    // The flag was set to true beforehand, so false proves that the call writes it on failure too.
    EXPECT_FALSE(responded);
}

TEST(ICAPServerTable, NamesAreExactAndPutReplaces) {
    ICAPServerTable table;
    // Names that share a bucket (h modulo 148) and names that differ in case only.
    for (const char* name : {"a", "A", "scan", "Scan", "scan2", "b"}) {
        auto* s = new ICAPServer();
        ASSERT_EQ(0u, s->init(name, "icap://127.0.0.1/x", ICAPServer::kReqmod, 1));
        // put() hands the server over to the table, so the test does not delete it.
        table.put(name, s);
    }
    EXPECT_EQ(6u, table.count());
    for (const char* name : {"a", "A", "scan", "Scan", "scan2", "b"}) {
        ASSERT_NE(nullptr, table.find(name)) << name;
        EXPECT_EQ(name, table.find(name)->getName());
    }
    // "sca" is a prefix of "scan": the look-up has to compare whole names.
    EXPECT_EQ(nullptr, table.find("sca"));
    EXPECT_EQ(nullptr, table.find(""));
    auto* replacement = new ICAPServer();
    ASSERT_EQ(0u, replacement->init("scan", "icap://127.0.0.1:2/y", ICAPServer::kRespmod, 1));
    table.put("scan", replacement);  // the old server is deleted (the leak check sees it)
    // Still six: the second "scan" took the place of the first and was not added beside it.
    EXPECT_EQ(6u, table.count());
    EXPECT_EQ(replacement, table.find("scan"));
}

TEST(ICAPServer, OtherKindOfTransactionDoesNothing) {
    ICAPServer reqmodOnly;
    ASSERT_EQ(0u, reqmodOnly.init("r", "icap://127.0.0.1:1/x", ICAPServer::kReqmod, 1));
    bool responded = true;
    // Port 1 refuses connections: reaching the network would fail.
    EXPECT_EQ(0u, reqmodOnly.respmod(nullptr, nullptr, nullptr, &responded));
    // responded started as true, so the skipped call must have cleared it; together with status 0
    // this means "nothing done, no error".
    EXPECT_FALSE(responded);
    ICAPServer respmodOnly;
    ASSERT_EQ(0u, respmodOnly.init("s", "icap://127.0.0.1:1/x", ICAPServer::kRespmod, 1));
    EXPECT_EQ(0u, respmodOnly.reqmod(nullptr, nullptr, nullptr, &responded));
}

}  // namespace
