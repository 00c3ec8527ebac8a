// The administration service of the daemon without a network: what its reader refuses, the
// answers' shape as an outside XML reader sees it, and the trace-level values it takes.
#include "sessionserver/server/ksk_admin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/ksira/registry.h"

namespace fs = std::filesystem;

namespace {

// Places op and inner in the envelope without escaping, which lets a case pass raw elements; op
// must be usable as an element name.
std::string request(const std::string& op, const std::string& inner) {
    return std::string(
               "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/"
               "soap/envelope/\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
               "<e:Body><a:") +
           op + " xmlns:a=\"" + KSK_ADMIN_NAMESPACE + "\">" + inner + "</a:" + op +
           "></e:Body></e:Envelope>";
}

std::string attr(const std::string& name, const std::string& value) {
    return "<a:attributes><a:name>" + name + "</a:name><a:values>" + value +
           "</a:values></a:attributes>";
}

std::string execute(const std::string& op, const std::string& attrs) {
    return request("execute",
                   "<a:request>" + op + "</a:request><a:inAttrs>" + attrs + "</a:inAttrs>");
}

// The temporary stream closes at the end of its own statement, so the file is complete before
// xmllint reads it. On a host without xmllint the status is non-zero too, and the test fails. The
// process number in the name keeps concurrent runs apart.
bool xmllint_accepts(const std::string& doc) {
    fs::path f = fs::temp_directory_path() / ("ksk_admin_" + std::to_string(getpid()) + ".xml");
    std::ofstream(f) << doc;
    int rc = std::system(("xmllint --noout " + f.string() + " 2>/dev/null").c_str());
    fs::remove(f);
    return rc == 0;
}

// Gives each test a fresh store, a service on it and a registry file with three accounts: adm,
// with a password and its group spelled "KSV-Admin" to show that case does not count; locked, in
// the group but not usable; and bob, in no group.
class KskAdmin : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ksk_admin_reg_" + std::to_string(getpid()));
        fs::create_directories(dir_);
        std::ofstream(dir_ / "r.conf")
            << "[user:adm]\npassword = " << ksreg::hash_password("pw", 1000)
            << "\ngroup = KSV-Admin\n[user:locked]\nlocked = yes\ngroup = ksv-admin\n"
            << "[user:bob]\n[group:ksv-admin]\n";
        setenv("KS_KSIRA_REGISTRY_FILE", (dir_ / "r.conf").c_str(), 1);
        // The reset follows the change of the variable, here and in TearDown, so that no test
        // works with the registry of another.
        ksreg::reset_registry();
        store_ = ksk_memory_store(60);
        KskAdminConfig c;
        c.realm = "r1";
        // Small enough for a test to pass it with nine values.
        c.limits.maxItems = 8;
        service_ = std::make_unique<KskAdminService>(*store_, c);
    }
    void TearDown() override {
        unsetenv("KS_KSIRA_REGISTRY_FILE");
        ksreg::reset_registry();
        fs::remove_all(dir_);
    }
    const std::string admin_ = attr("UserName", "adm") + attr("Password", "pw");
    fs::path dir_;
    // Declared before service_, which keeps a reference to the store: members are destroyed in
    // reverse order, so the service goes first.
    std::unique_ptr<KskStore> store_;
    std::unique_ptr<KskAdminService> service_;
};

// The getTraceLevel request carries no log-in, yet no fault is expected: a refusal is a normal
// answer with a result code, and it has to be well-formed as well.
TEST_F(KskAdmin, AnswersAreWellFormed) {
    for (const std::string& body :
         {execute("getServerVersion", ""), execute("getClusterInfo", admin_),
          execute("generateNewKey", admin_), execute("getTraceLevel", ""),
          request("getVersion", "<a:inAttrs/>")}) {
        KskAnswer a = service_->handle(body);
        EXPECT_FALSE(a.fault) << a.body;
        EXPECT_TRUE(xmllint_accepts(a.body)) << a.body;
    }
    // Without a log-in only the version is served.
    EXPECT_NE(std::string::npos, service_->handle(execute("getTraceLevel", ""))
                                     .body.find("<ns1:result>" + std::to_string(0x38c5812f)));
}

// A client whose certificate the CAs vouch for names an administrator it has authenticated
// itself; any other client needs the administrator's password.
TEST_F(KskAdmin, CertifiedClientsNameTheAdministrator) {
    struct Case {
        std::string attrs;
        bool certified;
        bool served;
    } cases[] = {
        {attr("UserName", "adm"), true, true},
        {attr("UserName", "adm"), false, false},
        {attr("UserName", "adm") + attr("Password", "wrong"), true, false},
        {admin_, false, true},
        {attr("UserName", "bob"), true, false},     // not in the group
        {attr("UserName", "locked"), true, false},  // a locked account
        {attr("UserName", "nobody"), true, false},
        {"", true, false},
    };
    for (const Case& c : cases) {
        std::string body = service_->handle(execute("getTraceLevel", c.attrs), c.certified).body;
        // A request counts as served when the notAuthorized code is absent. The answer holds that
        // code in decimal, as 952467759.
        EXPECT_EQ(c.served, body.find("<ns1:result>" + std::to_string(0x38c5812f)) ==
                                std::string::npos)
            << c.attrs << " certified " << c.certified;
    }
}

TEST_F(KskAdmin, MalformedRequestsGetAFault) {
    std::string many;
    for (int i = 0; i < 9; ++i) {
        many += "<a:values>v</a:values>";
    }
    // Each case fails at a different check: the parser, the operation's element, the missing
    // request name, an attribute without a name, the ninth value where eight are allowed, and a
    // document type declaration ahead of a request that is otherwise good.
    const std::string cases[] = {
        "not xml",
        request("ping", ""),
        request("execute", "<a:inAttrs/>"),  // no operation name
        execute("listSessions", "<a:attributes><a:values>x</a:values></a:attributes>"),
        execute("listSessions",
                "<a:attributes><a:name>SessionDataValue</a:name>" + many + "</a:attributes>"),
        "<!DOCTYPE x [<!ENTITY e \"e\">]>" + execute("getServerVersion", ""),
    };
    for (const std::string& body : cases) {
        KskAnswer a = service_->handle(body);
        EXPECT_TRUE(a.fault) << body;
        EXPECT_EQ(500, a.status) << body;
    }
}

// "-0x1", "0xa" and "-0x80000000" are numbers outside 0 to 9, while "5 ", "" and "0x" do not parse
// at all; both kinds must give the same code.
TEST_F(KskAdmin, TraceLevels) {
    const std::pair<const char*, bool> cases[] = {
        {"0x5", true},          {"9", true},   {"0x0", true}, {"-0x1", false}, {"0xa", false},
        {"-0x80000000", false}, {"5 ", false}, {"", false},   {"0x", false},
    };
    for (const auto& [value, ok] : cases) {
        KskAnswer a = service_->handle(execute("setTraceLevel", attr("Level", value) + admin_));
        const int expect = ok ? 0x38c5812c : 0x38c58139;
        EXPECT_NE(std::string::npos, a.body.find("<ns1:result>" + std::to_string(expect)))
            << value << ": " << a.body;
    }
}

// A request that lacks a part of what it names sessions or replicas by is refused, not taken
// as naming all of them.
TEST_F(KskAdmin, IncompleteFiltersAreRefused) {
    const std::string filter = attr("SessionRealm", "r1") + attr("SessionDataClass", "c") +
                               attr("SessionDataInstance", "ksv");
    // The first case is complete and must succeed, which shows that the others fail for what they
    // lack. The last one gives two values where exactly one is taken.
    const std::pair<std::string, uint32_t> cases[] = {
        {execute("listSessions",
                 filter + attr("SessionDataValue", "*") + attr("MaxResults", "0x0")),
         0x38c5812c},
        {execute("listSessions", filter + attr("SessionDataValue", "*")), 0x38c58139},
        {execute("listSessions", filter + attr("MaxResults", "0x0")), 0x38c58139},
        {execute("terminateSessions", filter), 0x38c58139},
        {execute("refreshSessions", attr("SessionRealm", "r1") + attr("SessionDataValue", "u")),
         0x38c58139},
        {execute("getReplicaSetInfo", ""), 0x38c58139},
        {execute("getReplicaSetInfo",
                 "<a:attributes><a:name>ReplicaSet</a:name><a:values>a</a:values><a:values>b"
                 "</a:values></a:attributes>"),
         0x38c58139},
    };
    for (const auto& [body, expect] : cases) {
        std::string with = body;
        // execute writes the closing inAttrs tag even for empty attributes, so every body has a
        // place for the log-in. Without the log-in each case would end as notAuthorized before its
        // filter is read.
        with.insert(with.find("</a:inAttrs>"), admin_);
        KskAnswer a = service_->handle(with);
        EXPECT_NE(std::string::npos, a.body.find("<ns1:result>" + std::to_string(expect)))
            << body << ": " << a.body;
    }
}

}  // namespace

// A member writes a session's owner as its user-name item; the owner key of a filter finds the
// session by that owner, as an item of that very name does.
TEST_F(KskAdmin, TheOwnerKeyFindsSessionsByTheirOwner) {
    auto session = [](const std::string& user, std::vector<KskItem> data) {
        KskSession s;
        s.data = std::move(data);
        s.user = user;
        return s;
    };
    const std::string key = "com.kelvani.vr.ksv.concurrent-session-key-class";
    ASSERT_EQ(KskStoreStatus::ok,
              store_->createSession(
                  "rs1", "s-1", session("alice", {{"com.kelvani.vr.qz.user-name", "ksv", "alice"}}),
                  "", 0, nullptr));
    // s-2 has no owner and carries the key as an item, so only the item search can find it,
    // whereas s-1 is found by its owner alone.
    ASSERT_EQ(
        KskStoreStatus::ok,
        store_->createSession("rs1", "s-2", session("", {{key, "ksv", "alice"}}), "", 0, nullptr));
    ASSERT_EQ(KskStoreStatus::ok,
              store_->createSession("rs1", "s-3",
                                    session("bob", {{"com.kelvani.vr.qz.user-name", "ksv", "bob"}}),
                                    "", 0, nullptr));
    auto filter = [&](const std::string& value) {
        return attr("SessionRealm", "r1") + attr("SessionDataClass", key) +
               attr("SessionDataInstance", "ksv") + attr("SessionDataValue", value) + admin_;
    };
    // "a*" finds the same two sessions as "alice" because a listing takes patterns. "carol" shows
    // that a filter without a match still answers its counts.
    const std::pair<const char*, const char*> cases[] = {
        {"alice", "<ns1:values>2</ns1:values>"},
        {"a*", "<ns1:values>2</ns1:values>"},
        {"bob", "<ns1:values>1</ns1:values>"},
        {"carol", "<ns1:values>0</ns1:values>"},
    };
    for (const auto& [value, count] : cases) {
        KskAnswer a =
            service_->handle(execute("listSessions", filter(value) + attr("MaxResults", "0")));
        size_t at = a.body.find("NumResults");
        ASSERT_NE(std::string::npos, at) << value << ": " << a.body;
        // NumResults is 10 characters long, so the count has to start right behind the closing tag
        // of the name. The same text found further on gives another position and fails.
        EXPECT_EQ(at + 10 + std::string("</ns1:name>").size(), a.body.find(count, at))
            << value << ": " << a.body;
    }
    // Terminating by the owner ends both of alice's sessions and leaves bob's.
    KskAnswer a = service_->handle(execute("terminateSessions", filter("alice")));
    EXPECT_NE(std::string::npos, a.body.find("<ns1:result>" + std::to_string(0x38c5812c)))
        << a.body;
    // Reads the store directly, so the check does not rest on the service's own listing.
    std::vector<KskStoredSession> left;
    ASSERT_EQ(KskStoreStatus::ok, store_->listSessions(&left));
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ("s-3", left[0].id);
}
