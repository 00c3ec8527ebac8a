// The junction files: names, listing, the six types written and read back field for field
// (and accepted by xmllint), the reader's refusals and its 512-byte passes, the 64-bit throttle
// time, owner-only files and a write that fails half-way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/database/conversion/ifile.h"
#include "reverseproxy/daemon/junctions/database/conversion/junction_db_archive.h"
#include "reverseproxy/daemon/junctions/database/conversion/junctiondb.h"
#include "reverseproxy/daemon/junctions/database/conversion/ksvxjuncent.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/utils/utils_test_util.h"
#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

using vrwebtest::TempDir;

// The returned name is heap memory that the caller frees, so it is copied into a string and
// released here. The status is not looked at: a null name comes back as "", and the test's
// comparison or file access then fails.
std::string path_of(JunctionDB& db, const char* point) {
    char* p = nullptr;
    int32_t status = 0;
    db.getFileName(point, &p, &status);
    std::string out = p != nullptr ? p : "";
    free(p);
    return out;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The reader opens every server record with an empty proxy host.
bool same_host(const char* a, const char* b) {
    // The first half demands that both are empty (null or "") or neither is. strcmp is reached
    // only with a non-empty a, and then b is known to be non-null as well.
    return (a == nullptr || *a == '\0') == (b == nullptr || *b == '\0') &&
           (a == nullptr || *a == '\0' || strcmp(a, b) == 0);
}

// Stricter than same_host: null and "" differ here, so a value that was absent and comes back as
// an empty text is reported.
bool same(const char* a, const char* b) {
    return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && strcmp(a, b) == 0);
}

// The first argument is the definition that was written, the second the one read back. Local and
// remote junctions fill different members, so the local branch returns before the remote part is
// touched.
void expect_same(const JunctionDefinition& a, const JunctionDefinition& b) {
    EXPECT_TRUE(same(a.point, b.point));
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.softLimit, b.softLimit);
    EXPECT_EQ(a.hardLimit, b.hardLimit);
    EXPECT_TRUE(same(a.partner, b.partner));
    EXPECT_TRUE(same(a.replicaSet, b.replicaSet));
    if (a.type == JCT_TYPE_LOCAL) {
        EXPECT_TRUE(same(a.local.documentRoot, b.local.documentRoot));
        EXPECT_EQ(a.local.flags, b.local.flags);
        EXPECT_TRUE(same(a.local.virtualHostName, b.local.virtualHostName));
        return;
    }
    const auto& r = a.remote;
    const auto& s = b.remote;
    EXPECT_EQ(r.flags, s.flags);
    // Compared with the definition's type rather than with r.serverType: the reader has to set
    // both from the one type in the file.
    EXPECT_EQ(s.serverType, a.type);
    EXPECT_TRUE(same(r.vyqTarget, s.vyqTarget));
    EXPECT_TRUE(same(r.mutualAuthData, s.mutualAuthData));
    EXPECT_TRUE(same(r.zorbKeyFile, s.zorbKeyFile));
    EXPECT_TRUE(same(r.zorbKeyFilePassword, s.zorbKeyFilePassword));
    EXPECT_TRUE(same(r.fssoConfigFile, s.fssoConfigFile));
    EXPECT_EQ(r.requestEncoding, s.requestEncoding);
    // An ASSERT, because the loop indexes both server arrays with the first one's count. It leaves
    // this helper only; the calling test goes on.
    ASSERT_EQ(r.serverCount, s.serverCount);
    for (int i = 0; i < r.serverCount; ++i) {
        const JunctionServerRecord& x = r.servers[i];
        const JunctionServerRecord& y = s.servers[i];
        EXPECT_EQ(memcmp(&x.uuid, &y.uuid, sizeof x.uuid), 0);
        EXPECT_EQ(x.type, y.type);
        EXPECT_TRUE(same(x.host, y.host));
        EXPECT_EQ(x.port, y.port);
        // The second server of a proxy type is written with a null proxy host and read back with
        // "", which same() would reject.
        EXPECT_TRUE(same_host(x.proxyHost, y.proxyHost)) << i;
        EXPECT_EQ(x.proxyPort, y.proxyPort);
        EXPECT_TRUE(same(x.virtualHostName, y.virtualHostName));
        EXPECT_TRUE(same(x.queryContentsURL, y.queryContentsURL));
        EXPECT_EQ(x.flags, y.flags);
        EXPECT_TRUE(same(x.serverDN, y.serverDN));
        EXPECT_TRUE(same(x.localAddress, y.localAddress));
        EXPECT_EQ(x.mutualHttpsPort, y.mutualHttpsPort);
        EXPECT_TRUE(same(x.mutualHttpsVirtualHostName, y.mutualHttpsVirtualHostName));
        EXPECT_EQ(x.operationalMode, y.operationalMode);
        EXPECT_EQ(x.throttledSince, y.throttledSince);
    }
}

// Gives the new record a fresh UUID and defaults of port 443 and mode 2, which make_definition
// overrides where a test value matters. Texts are duplicated on the heap because the definition
// owns them.
JunctionServerRecord* add_server(JunctionDefinition* d, uint32_t type, const char* host) {
    JunctionServerRecord* s = d->addServer();
    uint32_t status = 0;
    ks_uuid_create(&s->uuid, &status);
    s->type = type;
    s->host = xstrdup(host);
    s->port = 443;
    s->operationalMode = 2;
    return s;
}

// One definition per type, with the values the type carries.
void make_definition(JunctionDefinition* d, uint32_t type) {
    // Releases what the definition already holds, so that a used one can be filled again without
    // leaking its texts.
    d->free();
    d->type = type;
    // The remote point holds "&" and "<", so writing and reading it back also exercises the
    // escaping of the NAME element.
    d->point = xstrdup(type == JCT_TYPE_LOCAL ? "/" : "/app&<co>");
    d->hardLimit = 80;
    d->softLimit = 60;
    if (type == JCT_TYPE_LOCAL) {
        d->local.documentRoot = xstrdup("/srv/www");
        d->local.flags = JCT_LOCAL_TCP;
        return;
    }
    auto& r = d->remote;
    r.serverType = type;
    // Optional parts are announced by flag bits: JCT_REQUESTENCODING goes with the requestEncoding
    // value below, and the SSL and mutual branches add the bits for their key file and
    // authentication data. A value set without its bit, or the reverse, would be a different test,
    // as in WrittenLayoutAndEscapes.
    r.flags = 2 | 0x1810 | JCT_STATEFUL | JCT_SCRIPTCOOKIE | JCT_SCRIPTCOOKIETOSPEC |
              JCT_REQUESTENCODING | JCT_TRANSPARENTPATH;
    r.requestEncoding = 3;
    r.fssoConfigFile = xstrdup("/etc/fsso.conf");
    if (type == JCT_TYPE_SSL) {
        r.flags |= JCT_MUTAUTHBA | JCT_ZORBKEYFILE | JCT_ZORBVERSION2;
        // The line feed and the space inside the value check that the authentication data survives
        // the file unchanged, although the layout itself is built from lines.
        r.mutualAuthData = xstrdup("alice\nsecret pw");
        r.zorbKeyFile = xstrdup("/keys/zorb.key");
        r.zorbKeyFilePassword = xstrdup("key&pw");
    }
    if (type == JCT_TYPE_MUTUAL) {
        r.flags |= JCT_MUTAUTHCERT;
        r.mutualAuthData = xstrdup("client-label");
        r.vyqTarget = xstrdup("vyq-resource");
    }
    JunctionServerRecord* s = add_server(d, type, "server1.example");
    s->virtualHostName = xstrdup("vh.example:8443");
    s->serverDN = xstrdup("CN=server1,O=Example");
    s->queryContentsURL = xstrdup("/cgi-bin/qc");
    s->flags = 3;
    s->localAddress = xstrdup("10.0.0.9");
    s->operationalMode = 1;
    // The value is above 2147483647, the largest signed 32-bit number, so a 32-bit signed field
    // anywhere on the way would bring it back negative.
    s->throttledSince = 4102444800LL;  // 2100-01-01, past 32 bits
    if (type == JCT_TYPE_MUTUAL) {
        s->mutualHttpsPort = 9443;
        s->mutualHttpsVirtualHostName = xstrdup("secure.example");
    }
    if (type == JCT_TYPE_TCPPROXY || type == JCT_TYPE_SSLPROXY) {
        s->proxyHost = xstrdup("proxy.example");
        s->proxyPort = 3128;
    }
    // A second server with every optional text absent.
    JunctionServerRecord* t = add_server(d, type, "server2");
    // Mode 2 from add_server is kept here while the first server has mode 1, so a reader that
    // carried values over from one server to the next would be noticed.
    t->port = 80;
    if (type == JCT_TYPE_TCPPROXY || type == JCT_TYPE_SSLPROXY) {
        t->proxyPort = 8080;
    }
}

// Reads a junction file's text; the status of the read.
int32_t read_text(const std::string& text, JunctionDefinition* d) {
    // The text goes into the file that the database would use for "/x"; the NAME inside may
    // differ, as the name of the file is taken from the argument.
    TempDir dir;
    JunctionDB db(dir.path.c_str());
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before readJunction opens it.
    std::ofstream(path_of(db, "/x"), std::ios::binary) << text;
    // Starts at a value that no test expects, so a call that failed to set the status could not
    // pass for a success.
    int32_t status = -1;
    db.readJunction(d, "/x", &status);
    return status;
}

class JunctionFilesTest : public ::testing::Test {
  protected:
    // The log record is shared by the whole process; without the reset, the counts checked below
    // would include messages of earlier tests.
    void SetUp() override { jct_logged_reset(); }
};

TEST_F(JunctionFilesTest, FileNamesAreTheMime64FormOfThePoint) {
    JunctionDB db("/db");
    // The file name is the directory, the base64 of the point, and ".xml". Padding is kept: the
    // single byte of "/" gives "Lw==".
    EXPECT_EQ(path_of(db, "/"), "/db/Lw==.xml");
    EXPECT_EQ(path_of(db, "/app"), "/db/L2FwcA==.xml");
    // A point whose standard base64 holds "/" gets "-" in its file name.
    const char* point = "/?\?>";
    // The four bytes are / ? ? > and encode to "Lz8/Pg==", so the file name becomes
    // "Lz8-Pg==.xml". The backslash in the literal keeps the compiler from reading the trigraph
    // that stands for a closing brace.
    char* standard = base64_std_encode(reinterpret_cast<const unsigned char*>(point), 4);
    // Guards the test itself: with no slash in the encoding, the replacement below would do
    // nothing and prove nothing.
    ASSERT_NE(strchr(standard, '/'), nullptr);
    std::string expected = standard;
    free(standard);
    for (char& c : expected) {
        c = c == '/' ? '-' : c;
    }
    EXPECT_EQ(base_name(path_of(db, point)), expected + ".xml");
    char* back = nullptr;
    int32_t status = -1;
    // The reverse direction takes the bare file name without a directory, undoes the "-"
    // replacement and drops ".xml". The result is heap memory that the caller frees.
    JunctionDB::junctionFromFileName((expected + ".xml").c_str(), &back, &status);
    ASSERT_EQ(status, 0);
    EXPECT_STREQ(back, point);
    free(back);
    JunctionDB::junctionFromFileName(".xml", &back, &status);
    ASSERT_EQ(status, 0);  // the empty junction point
    EXPECT_STREQ(back, "");
    free(back);
}

TEST_F(JunctionFilesTest, ListingSkipsBackupsAndOtherFiles) {
    TempDir dir;
    dir.write("Lw==.xml", "<JUNCTION>\n</JUNCTION>\n");
    dir.write("Lw==.xml.bak", "old");
    dir.write("readme.txt", "hello");
    JunctionDB db(dir.path.c_str());
    int32_t status = -1;
    db.openList(&status);
    ASSERT_EQ(status, 0);
    std::vector<std::string> points;
    char* point = nullptr;
    // readNext reports the end through the status, so it runs once before the loop and again after
    // each pass. A point is used and freed only while the status is 0.
    for (db.readNext(&point, &status); status == 0; db.readNext(&point, &status)) {
        points.emplace_back(point);
        free(point);
    }
    EXPECT_EQ(status, JDB_END_OF_LIST);
    // Asking again after the end must give the same answer rather than start over or fail.
    db.readNext(&point, &status);
    EXPECT_EQ(status, JDB_END_OF_LIST);
    EXPECT_EQ(points, std::vector<std::string>{"/"});
    // One message for the backup and one for the text file: skipped files are logged, but they do
    // not end the listing.
    EXPECT_EQ(jct_logged_count(JDB_MSG_BAD_FILE), 2);
    db.closeList(&status);
    JunctionDB file(dir.write("plain", "x").c_str());
    file.openList(&status);
    EXPECT_EQ(status, JDB_NO_DIRECTORY);
}

TEST_F(JunctionFilesTest, SixTypesRoundTripFieldForField) {
    TempDir top;
    std::string db_dir = top / "jct";
    // Created with access for group and others, so that the mode check at the end can show that
    // writing a junction took that access away.
    ASSERT_EQ(mkdir(db_dir.c_str(), 0755), 0);
    JunctionDB db(db_dir.c_str());
    // The types other than local share one point, so from the second of them on the write replaces
    // an existing file. That also covers the replacing path of writeJunction.
    for (uint32_t type = 1; type <= 6; ++type) {
        SCOPED_TRACE(type);
        JunctionDefinition d;
        make_definition(&d, type);
        int32_t status = -1;
        db.writeJunction(&d, d.point, &status);
        ASSERT_EQ(status, 0);
        std::string path = path_of(db, d.point);
        // Standard error is joined to the output and the exit code printed, so the exact match
        // accepts only a run of xmllint that succeeded without a single warning.
        EXPECT_EQ(vrwebtest::run("xmllint --noout '" + path + "' 2>&1; echo rc=$?"), "rc=0\n");
        std::string text = vrwebtest::slurp(path);
        // rfind with position 0 looks at the very start only, which makes it a prefix test.
        EXPECT_EQ(text.rfind("<JUNCTION>\n\t<VERSION>7.0.0.0 (Build 121024)</VERSION>\n", 0), 0u);
        JunctionDefinition back;
        db.readJunction(&back, d.point, &status);
        ASSERT_EQ(status, 0);
        expect_same(d, back);
        // What was absent stays absent: no "null" comes back.
        if (type != JCT_TYPE_LOCAL) {
            // Index 1 is "server2", whose optional texts were never set. The file holds the word
            // "null" for them, and the reader must turn it back into a null pointer.
            const JunctionServerRecord& s = back.remote.servers[1];
            EXPECT_EQ(s.serverDN, nullptr);
            EXPECT_EQ(s.virtualHostName, nullptr);
            EXPECT_EQ(s.queryContentsURL, nullptr);
        }
        // Written again, the file is the same.
        db.writeJunction(&back, back.point, &status);
        // A comparison byte for byte also covers what expect_same lets pass, such as a proxy host
        // that was null in d and is "" in back.
        EXPECT_EQ(vrwebtest::slurp(path), text);
    }
    // Owner-only files and directory: they hold base64 passwords.
    struct stat st;
    ASSERT_EQ(stat(path_of(db, "/app&<co>").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(db_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(JunctionFilesTest, WrittenLayoutAndEscapes) {
    TempDir dir;
    JunctionDB db(dir.path.c_str());
    JunctionDefinition d;
    d.point = xstrdup("/app");
    d.type = JCT_TYPE_TCP;
    d.remote.flags = 2 | JCT_STATEFUL | JCT_CLIENTID;  // insert bit without a part
    // Added directly instead of through add_server, which would create a UUID; the expected text
    // needs the all-zero one.
    JunctionServerRecord* s = d.addServer();
    s->type = JCT_TYPE_TCP;
    s->host = xstrdup("a<b&c>d");
    s->port = 80;
    // A mode without a name of its own. It is written as "unknown" and read back as 2, so for such
    // values the round trip does not return the number that went in.
    s->operationalMode = 7;
    int32_t status = -1;
    db.writeJunction(&d, "/app", &status);
    ASSERT_EQ(status, 0);
    std::string text = vrwebtest::slurp(path_of(db, "/app"));
    // Only "<" and "&" of the host are escaped while ">" stays as it is. The expected piece runs
    // to the closing tag, so an extra element after WHENTHROTTLED would fail the test too.
    EXPECT_NE(text.find("\t<BASICAUTH>filter</BASICAUTH>\n\t<CLIENTID>\t</CLIENTID>\n"
                        "\t<STATEFUL/>\n\t<UUID>00000000-0000-0000-0000-000000000000</UUID>\n"
                        "\t<HOST>a&lt;b&amp;c>d</HOST>\n\t<PORT>80</PORT>\n"
                        "\t<VIRTHOSTNM>null</VIRTHOSTNM>\n\t<SERVERDN>null</SERVERDN>\n"
                        "\t<URLQC>null</URLQC>\n\t<OPERATIONALMODE>unknown</OPERATIONALMODE>\n"
                        "\t<WHENTHROTTLED>0</WHENTHROTTLED>\n</JUNCTION>\n"),
              std::string::npos)
        << text;
    JunctionDefinition back;
    db.readJunction(&back, "/app", &status);
    ASSERT_EQ(status, 0);
    EXPECT_STREQ(back.remote.servers[0].host, "a<b&c>d");
    EXPECT_EQ(back.remote.servers[0].operationalMode, 2u);  // unknown reads as online
}

TEST_F(JunctionFilesTest, ThrottleTimeKeepsSixtyFourBitsAndReadsOldValues) {
    // The UUID after JUCTYPE leaves the reader with a server record to hold the throttle time,
    // although its text is no real UUID and there is no HOST or PORT.
    const char* head = "<JUNCTION><NAME>/a</NAME><JUCTYPE>tcp</JUCTYPE><UUID>x</UUID>";
    struct Case {
        const char* value;
        int64_t expected;
    } cases[] = {{"4102444800", 4102444800LL}, {"-192522496", -192522496LL}, {"junk", 0}};
    for (const Case& c : cases) {
        JunctionDefinition d;
        std::string text = std::string(head) + "<WHENTHROTTLED>" + c.value +
                           "</WHENTHROTTLED></JUNCTION>";
        // An ASSERT, since after a failed read there may be no servers[0] to look at.
        ASSERT_EQ(read_text(text, &d), 0) << c.value;
        EXPECT_EQ(d.remote.servers[0].throttledSince, c.expected) << c.value;
    }
}

TEST_F(JunctionFilesTest, ReaderCases) {
    std::string filler(400, 'x');
    std::string exact512 = "<JUNCTION><NAME>/" + filler + "</NAME><JUCTYPE>tcp</JUCTYPE>";
    // The 11 is the length of "</JUNCTION>". The text before it has 446 characters (10 + 7 + 400 +
    // 7 + 22), so 55 spaces bring the total to exactly one full read of 512 bytes.
    exact512 += std::string(512 - exact512.size() - 11, ' ') + "</JUNCTION>";
    ASSERT_EQ(exact512.size(), 512u);
    struct Case {
        const char* name;
        std::string text;
        int32_t status;
        // A null pointer means that the point is not checked, as for refused files. Refusals all
        // give status 8, so the case name in the trace is what tells them apart.
        const char* point;  // the point read, "" for none
    } cases[] = {
        {"empty MINQOP has no effect", "<JUNCTION><NAME>/a</NAME><MINQOP/></JUNCTION>", 0, "/a"},
        {"MINQOP with text", "<JUNCTION><NAME>/a</NAME><MINQOP>1</MINQOP></JUNCTION>", 8, nullptr},
        {"unknown element", "<JUNCTION><NAME>/a</NAME><COLOUR>red</COLOUR></JUNCTION>", 8, nullptr},
        {"root other than JUNCTION", "<NAME>/a</NAME>", 8, nullptr},
        {"KQOBJ root", "<KQOBJ type=\"VXROUTE\"><NAME>/a</NAME></KQOBJ>", 8, nullptr},
        {"empty input", "", 8, nullptr},
        {"entity split into chunks", "<JUNCTION><NAME>a&amp;b</NAME></JUNCTION>", 0, "a&b"},
        {"value beginning with a tab is absent", "<JUNCTION><NAME>\t/a</NAME></JUNCTION>", 0, ""},
        {"local junction with HOST", "<JUNCTION><JUCTYPE>local</JUCTYPE><HOST>h</HOST></JUNCTION>",
         8, nullptr},
        {"server element before JUCTYPE", "<JUNCTION><HOST>h</HOST><JUCTYPE>tcp</JUCTYPE></JUNCTION>",
         8, nullptr},
        {"DFSLOCDIR in a remote junction",
         "<JUNCTION><JUCTYPE>tcp</JUCTYPE><DFSLOCDIR>/d</DFSLOCDIR></JUNCTION>", 8, nullptr},
        {"unknown encoding",
         "<JUNCTION><JUCTYPE>tcp</JUCTYPE><REQUESTENCODING>x</REQUESTENCODING></JUNCTION>", 8,
         nullptr},
        {"text after the root", "<JUNCTION></JUNCTION><JUNCTION></JUNCTION>", 8, nullptr},
        {"512 bytes ending in '>'", exact512, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JunctionDefinition d;
        EXPECT_EQ(read_text(c.text, &d), c.status);
        if (c.status == 0 && c.point != nullptr) {
            // A point that was never set is null and is compared as "", which is what the case
            // with the leading tab expects.
            EXPECT_STREQ(d.point != nullptr ? d.point : "", c.point);
        }
    }
}

// A handler that records what the reader hands it.
class RecordingHandler : public ifilehandle {
  public:
    // Declares the one root and the one element that the inputs of this test use, then registers
    // itself with the reader. The reader is borrowed and must outlive the handler, which the order
    // of declaration in the test ensures.
    explicit RecordingHandler(ifile* f) {
        m_file = f;
        m_rootNames = {"JUNCTION"};
        m_elementNames = {"NAME"};
        f->registerHandle(this);
    }
    void Write() override {}
    // Parse runs the whole input and calls back into characterData, so after Read returns the
    // vector is complete.
    void Read() override { m_file->Parse(); }
    void startElement(const char*, const std::vector<std::string>&) override {}
    void characterData(const std::string& text, bool) override { seen.push_back(text); }
    void endElement(const char*) override {}
    const char* rootName() const override { return "JUNCTION"; }
    std::vector<std::string> seen;
};

TEST_F(JunctionFilesTest, ChunksOfOneValueGrowAndPassesCutAfterTheLastTag) {
    TempDir dir;
    {
        ifile reader(dir.write("a", "<JUNCTION><NAME>a&amp;b</NAME></JUNCTION>").c_str(), 'r');
        RecordingHandler h(&reader);
        h.Read();
        // The entity splits the value into three calls, and each hands over the value so far, not
        // just the new piece. A handler must therefore assign the text: one that appended would
        // end up with "aa&a&b".
        EXPECT_EQ(h.seen, (std::vector<std::string>{"a", "a&", "a&b"}));
        EXPECT_EQ(reader.passes(), 1);
    }
    std::string text = "<JUNCTION><NAME>/app</NAME>";
    // The start has 27 characters and the end tag 11, so 474 line feeds fill the text up to 512
    // bytes.
    text += std::string(512 - text.size() - 11, '\n') + "</JUNCTION>";
    ifile reader(dir.write("b", text).c_str(), 'r');
    RecordingHandler h(&reader);
    h.Read();
    EXPECT_EQ(reader.passes(), 2);  // a full pass, then an empty final one
    // The line feeds between the elements are not handed to the handler, and the value is not
    // delivered again by the second pass.
    EXPECT_EQ(h.seen, std::vector<std::string>{"/app"});
}

TEST_F(JunctionFilesTest, FailedWriteKeepsThePreviousDefinition) {
    TempDir dir;
    JunctionDB db(dir.path.c_str());
    JunctionDefinition old;
    make_definition(&old, JCT_TYPE_TCP);
    int32_t status = -1;
    // The definition's own point is "/app&<co>", but the file is named after the argument "/app".
    // The NAME inside comes from the definition, which is why the comparison at the end of the
    // test still matches.
    db.writeJunction(&old, "/app", &status);
    ASSERT_EQ(status, 0);
    std::string before = vrwebtest::slurp(path_of(db, "/app"));
    // The file-size limit makes the next write fail half-way, as a full disk does.
    JunctionDefinition bigger;
    make_definition(&bigger, JCT_TYPE_MUTUAL);
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write return an error that writeJunction can handle.
    signal(SIGXFSZ, SIG_IGN);
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Half the size of the old file is less than the larger definition needs, so the write must
    // break off. Only the soft limit is lowered, because an unprivileged process could not raise
    // the hard one again.
    small.rlim_cur = before.size() / 2;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    db.writeJunction(&bigger, "/app", &status);
    // Restored before anything is checked, so that neither test output nor the child process
    // started below runs under the small limit.
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(status, JDB_UNWRITABLE);
    EXPECT_EQ(jct_logged_count(JDB_MSG_BAD_FILE), 1);
    EXPECT_EQ(vrwebtest::slurp(path_of(db, "/app")), before);
    // The -A option also lists names that begin with a dot, so a hidden temporary file would show
    // up.
    EXPECT_EQ(vrwebtest::run("ls -A '" + dir.path + "'"), "L2FwcA==.xml\n");  // no leftovers
    JunctionDefinition back;
    db.readJunction(&back, "/app", &status);
    ASSERT_EQ(status, 0);
    expect_same(old, back);
}

TEST_F(JunctionFilesTest, DeleteAndRootChecks) {
    TempDir dir;
    JunctionDB db(dir.path.c_str());
    int32_t status = -1;
    db.checkRootJunction(&status);
    EXPECT_EQ(status, JDB_NO_ROOT);
    db.deleteJunction("/nothing", &status);
    EXPECT_EQ(status, JDB_NO_FILE);
    // A missing root and a missing file are ordinary answers given through the status and must not
    // be logged as errors.
    EXPECT_TRUE(jct_logged_codes().empty());
    JunctionDefinition d;
    make_definition(&d, JCT_TYPE_LOCAL);
    db.writeJunction(&d, "/", &status);
    db.checkRootJunction(&status);
    EXPECT_EQ(status, JDB_HAS_ROOT);
    db.deleteJunction("/", &status);
    EXPECT_EQ(status, 0);
    db.readJunction(&d, "/", &status);
    EXPECT_EQ(status, JDB_NO_FILE);
}

}  // namespace

// The junction archive: export and import of every type, substitutions, header and block
// failures.
class JunctionArchiveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_version_ = vx_cfg.meta_info_version;
        // Both the header writer and the header check use this global setting, so it is fixed for
        // the test. The literal must not be written to or freed; TearDown puts the old pointer
        // back.
        vx_cfg.meta_info_version = const_cast<char*>("7.0.0.0");
        path_ = dir_.path + "/archive";
    }
    void TearDown() override { vx_cfg.meta_info_version = saved_version_; }

    // Exports one definition per type (each on its own point) and returns the archive's text.
    std::string exportAll(JunctionDefinition (&defs)[6]) {
        JunctionDbArchive archive(path_.c_str());
        EXPECT_EQ(archive.writeHeader(), 0u);
        // Indexed by type - 1. The points differ because substitutions are looked up by junction
        // point, and five junctions with the same one could not be told apart.
        const char* points[] = {"/app", "/ssl", "/", "/tproxy", "/sproxy", "/mutual"};
        for (uint32_t type = 1; type <= 6; ++type) {
            JunctionDefinition& d = defs[type - 1];
            make_definition(&d, type);
            ::free(d.point);
            d.point = xstrdup(points[type - 1]);
            // Starts at a failure value, so the check below proves that exportJunction set it.
            uint32_t status = 1;
            JunctionDbArchive::exportJunction(path_.c_str(), &d, &status);
            EXPECT_EQ(status, 0u);
        }
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Imports the archive (after the substitutions when given): the definitions read, and the
    // final status.
    uint32_t importAll(std::vector<std::string>* hosts, int* count,
                       const JunctionSubstitutions* table = nullptr,
                       std::vector<JunctionDefinition*>* keep = nullptr) {
        JunctionDbArchive archive(path_.c_str());
        uint32_t status = 0;
        // Has to come before readHeader: from here on the archive object reads from the
        // substituted copy instead of the file at its path.
        if (table != nullptr && (status = archive.applySubstitutions(*table)) != 0) {
            return status;
        }
        // Reading the header also moves the stream to the first block, where nextJunction expects
        // it. Returning early leaves *count untouched, so callers must not rely on it after a
        // header failure.
        if ((status = archive.readHeader()) != 0) {
            return status;
        }
        ArchiveIFile* reader = nullptr;
        archive.nextJunction(&reader, &status);
        *count = 0;
        JunctionDefinition d;
        // The status is tested first, so a failed nextJunction never leads to a call with its
        // reader. When importJunction returns false, status 0 means the end of the archive and
        // another value a bad block.
        while (status == 0 && archive.importJunction(reader, &d, &status)) {
            ++*count;
            if (hosts != nullptr) {
                for (int32_t i = 0; i < d.remote.serverCount; ++i) {
                    hosts->push_back(std::string(d.point) + " " + d.remote.servers[i].host);
                }
            }
            if (keep != nullptr) {
                // The definition d is filled anew for each block, so what is to be kept needs its
                // own deep copy. The caller deletes it.
                auto* copy = new JunctionDefinition;
                copy->copyFrom(d);
                keep->push_back(copy);
            }
        }
        JunctionDbArchive::freeReader(&reader);
        EXPECT_EQ(reader, nullptr);
        return status;
    }

    TempDir dir_;
    std::string path_;
    char* saved_version_ = nullptr;
};

TEST_F(JunctionArchiveTest, EveryTypeRoundTripsAndTheArchiveIsOwnerOnly) {
    JunctionDefinition defs[6];
    std::string text = exportAll(defs);
    EXPECT_EQ(text.rfind("<META-INFO>\n\t<VERSION>7.0.0.0</VERSION>\n\t<TYPE>software</TYPE>\n"
                         "</META-INFO>\n<JUNCTION>\n", 0), 0u);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<JunctionDefinition*> read;
    int count = 0;
    EXPECT_EQ(importAll(nullptr, &count, nullptr, &read), 0u);
    // Must hold before the loop indexes the vector. The blocks come back in the order of export,
    // so entry i belongs to defs[i].
    ASSERT_EQ(count, 6);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i + 1);
        expect_same(defs[i], *read[i]);
        delete read[i];
    }
    // Exporting again empties the file first: one header, one set of blocks.
    JunctionDefinition again[6];
    std::string second = exportAll(again);
    auto occurrences = [](const std::string& in, const std::string& what) {
        int n = 0;
        for (size_t at = in.find(what); at != std::string::npos; at = in.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(occurrences(second, "<META-INFO>"), 1);
    EXPECT_EQ(occurrences(second, "<JUNCTION>\n"), 6);
    // Sizes are compared and not texts, because the servers get new UUIDs on each export; these
    // differ in content but not in length.
    EXPECT_EQ(second.size(), text.size());
}

TEST_F(JunctionArchiveTest, SubstitutionsChangeOnlyTheirJunctionsExactValues) {
    JunctionDefinition defs[6];
    exportAll(defs);
    JunctionSubstitutions table;
    table["/app"]["server1.example"] = "server2.example";
    // An entry with an empty old value stands beside the real one; the import must still succeed
    // and change a single host.
    table["/app"][""] = "never";
    std::vector<std::string> hosts;
    int count = 0;
    EXPECT_EQ(importAll(&hosts, &count, &table), 0u);
    EXPECT_EQ(count, 6);
    int app1 = 0, app2 = 0, ssl1 = 0;
    for (const std::string& h : hosts) {
        // Each comparison adds 0 or 1. The junction "/app" also has a host "server2", which equals
        // neither text and so counts in neither sum.
        app1 += h == "/app server1.example";
        app2 += h == "/app server2.example";
        ssl1 += h == "/ssl server1.example";
    }
    EXPECT_EQ(app1, 0);
    EXPECT_EQ(app2, 1);
    EXPECT_EQ(ssl1, 1);  // another junction's line stays
    // The archive on disk is unchanged.
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find("server2.example"), std::string::npos);
    EXPECT_EQ(text.str().find("never"), std::string::npos);
}

TEST_F(JunctionArchiveTest, HeaderAndBlockFailures) {
    JunctionDefinition defs[6];
    std::string text = exportAll(defs);
    // The blocks without their header, so that the cases can put a different header, or none, in
    // front of the same content.
    const std::string body = text.substr(text.find("<JUNCTION>"));
    struct Case {
        const char* name;
        std::string archive;
        uint32_t status;
        int imported;
    } cases[] = {
        {"no META-INFO", body, ARCHIVE_S_BAD_VERSION, 0},
        {"another version",
         "<META-INFO>\n\t<VERSION>6.1</VERSION>\n\t<TYPE>software</TYPE>\n</META-INFO>\n" + body,
         ARCHIVE_S_BAD_VERSION, 0},
        {"another server type",
         "<META-INFO>\n\t<VERSION>7.0.0.0</VERSION>\n\t<TYPE>appliance</TYPE>\n</META-INFO>\n" + body,
         ARCHIVE_S_BAD_TYPE, 0},
        {"a header without blocks", text.substr(0, text.find("<JUNCTION>")), 0, 0},
        {"trailing blank lines", text + "\n\n  \n", 0, 6},
        {"trailing text", text + "left over\n", ARCHIVE_S_BAD_JUNCTION, 6},
        {"carriage returns", [&] {
             // Puts a carriage return before each line feed, in the header as well as in the
             // blocks, as after a transfer that converts line ends. All six junctions must still
             // be read.
             std::string crlf;
             for (char c : text) {
                 if (c == '\n') {
                     crlf += '\r';
                 }
                 crlf += c;
             }
             return crlf;
         }(),
         0, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.archive;
        int count = -1;
        EXPECT_EQ(importAll(nullptr, &count), c.status);
        // After a header failure importAll returns before it sets the count, so there is nothing
        // to compare. With trailing text the count is still 6: the blocks before the bad one have
        // already been imported.
        if (c.status != ARCHIVE_S_BAD_VERSION && c.status != ARCHIVE_S_BAD_TYPE) {
            EXPECT_EQ(count, c.imported);
        }
    }
    // The constructor copies the path and opens nothing, so the temporary string may go and the
    // missing file is first noticed by readHeader.
    JunctionDbArchive missing((dir_.path + "/none").c_str());
    EXPECT_EQ(missing.readHeader(), ARCHIVE_S_OPEN_FAILED);
}
