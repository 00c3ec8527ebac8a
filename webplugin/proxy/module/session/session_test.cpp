/*
 * Checks session ids, time-outs, credentials, the end-of-session audit record, the session table
 * and GTWSessionRef with GoogleTest. Each test takes its sessions from a SessionHost, which can
 * also set the test clock and the audit sink, and deletes them itself. The lock tests compare
 * reference counts before and after each step and use second threads, because the holder of a
 * session lock can take it again. They lower the process-wide lock time-out to 0 and must put it
 * back to 30 for the tests that follow. Two tests run outside programs, uuidparse and openssl, as
 * independent judges of the results.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/ksutil/uuid.h"
#include "platform/vraudutl/session_ref.h"
#include "webplugin/core/encoders/base64.h"
#include "webplugin/proxy/module/session/session_test_util.h"

// Gives the tests the reference count, which shows whether each lock(true), look-up or
// GTWSessionRef was matched by exactly one release.
class GTWSessionTestAccess {
  public:
    static int refs(GTWSession* s) { return s->getRefCnt(); }
};

namespace {

GTWStringRef R(const char* t) {
    return GTWStringRef(t, -1, true);
}

// Copies by length, so the result stays valid after the session that supplied the id is deleted.
std::string S(const GTWStringRef& r) {
    return std::string(r.getData(), static_cast<size_t>(r.getLen()));
}

azn_creds_h_t user(const char* name) {
    azn_creds_h_t c = 0;
    azn_creds_create(&c);
    azn_creds_set_attr_value_string(c, 0, azn_cred_principal_name, name);
    return c;
}

TEST(SessionIds, RandomDistinctAndOfTheIdAlphabet) {
    SessionHost host;
    constexpr int kThreads = 8, kEach = 1250;
    std::vector<std::vector<std::string>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread writes only to its own vector ids[t], so no lock is needed; t is captured by
        // value because the loop goes on changing it.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                GTWSession* s = host.make();
                GTWStringRef id;
                if (s->getSessionID(id) == 0)
                    ids[t].push_back(S(id));
                delete s;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    std::set<std::string> all;
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
    for (auto& v : ids)
        for (auto& id : v) {
            ASSERT_EQ(id.size(), 24u);
            EXPECT_EQ(id.substr(22), "==");
            // The padding sign is not in the alphabet, so the first foreign character must be the
            // "=" at index 22.
            EXPECT_EQ(id.find_first_not_of(alphabet), 22u) << id;
            all.insert(id);
        }
    // The set drops duplicates and a failed getSessionID adds nothing, so the full 8 * 1250 =
    // 10000 proves that every call succeeded with an id of its own.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(GTWSession::tableEntries(), 0u);

    // Decoded ids are UUIDs that uuidparse calls random.
    char path[] = "/tmp/gtw_session_ids_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        // The stream lives in its own block so that it is flushed and closed before uuidparse
        // reads the file.
        std::ofstream f(path);
        int n = 0;
        for (const std::string& id : all) {
            if (n++ == 200)
                break;
            // 24 characters decode to at most 18 bytes; the two padding signs bring that down to
            // the 16 of a UUID.
            unsigned char bytes[18];
            size_t len = 0;
            ASSERT_TRUE(gtw_base64_uri_decode(id.data(), id.size(), bytes, sizeof bytes, &len));
            ASSERT_EQ(len, 16u);
            ks_uuid_t u;
            memcpy(&u, bytes, 16);
            char* text = nullptr;
            uint32_t st = 0;
            ks_uuid_to_string(&u, &text, &st);
            ASSERT_EQ(st, 0u);
            f << text << "\n";
            ks_uuid_string_free(&text, &st);
        }
    }
    // With -n and -o TYPE the tool prints just the type, without a heading, so each id yields one
    // line to compare.
    std::string cmd = std::string("uuidparse -n -o TYPE < ") + path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[64];
    int lines = 0;
    while (fgets(line, sizeof line, p) != nullptr) {
        EXPECT_EQ(std::string(line), "random\n");
        ++lines;
    }
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(lines, 200);
    unlink(path);
}

TEST(Session, TimeOutsOnTheTestClock) {
    SessionHost host(5000);
    GTWSession* s = host.make();
    EXPECT_EQ(s->getExpirationTime(), 0);
    EXPECT_TRUE(s->isInitialAuthentication());
    s->setLifetimeTimeout(100);
    // The first lifetime time-out counts from the clock at that moment: 5000 + 100 = 5100.
    EXPECT_EQ(s->getLifetimeExpirationTime(), 5100);
    host.clock.setTestTime(5050);
    s->setLifetimeTimeout(300);  // counted from the first lifetime time-out
    EXPECT_EQ(s->getLifetimeExpirationTime(), 5100);
    s->setIdleTimeout(10);
    // No idle expiration was set before, so this one starts at once: 5050 + 10 = 5060.
    EXPECT_EQ(s->getExpirationTime(), 5060);
    s->setIdleTimeout(20);  // the expiration stays until the next lock or reset
    EXPECT_EQ(s->getExpirationTime(), 5060);
    ASSERT_EQ(s->lock(true), 0);
    EXPECT_EQ(s->getExpirationTime(), 5070);
    ASSERT_EQ(s->unlock(), 0);
    // The grace extends at most once and never shortens.
    s->setReauthGrace(200);
    // The grace counts from now, 5050 + 200 = 5250, which is later than 5100 and so replaces it.
    EXPECT_EQ(s->getLifetimeExpirationTime(), 5250);
    host.clock.setTestTime(5200);
    s->setReauthGrace(500);
    // A second grace would give 5200 + 500 = 5700, but the one extension is already used.
    EXPECT_EQ(s->getLifetimeExpirationTime(), 5250);
    delete s;
}

TEST(Session, ReauthenticationWithAnotherPrincipalIsRefused) {
    SessionHost host;
    GTWSession* s = host.make();
    ASSERT_EQ(s->setCredential(user("alice"), false, false), 0);
    EXPECT_EQ(S(s->userName()), "alice");
    s->setReauthenticating(true);
    azn_creds_h_t held = s->getCredential();
    // While reauthenticating, another principal is refused and the session keeps the credential
    // handle it had.
    EXPECT_EQ(s->setCredential(user("bob"), false, false), 0x35F02183);
    EXPECT_EQ(s->getCredential(), held);
    // The principals are compared without regard to case, and the session goes on reporting the
    // first spelling.
    EXPECT_EQ(s->setCredential(user("ALICE"), false, false), 0);
    EXPECT_EQ(S(s->userName()), "alice");
    // The same handle again changes nothing but the flags and the attribute caches.
    s->setReauthenticating(false);
    s->commitChange(nullptr, true);
    EXPECT_EQ(s->setCredential(held, false, false), 0);
    EXPECT_FALSE(s->getHasUpdatedCredential());
    delete s;
}

TEST(Session, QopAndUserNameAttributes) {
    SessionHost host;
    GTWSession* s = host.make();
    EXPECT_EQ(S(s->userName()), "Unauthenticated");
    azn_creds_h_t c = user("Carol");
    azn_creds_set_attr_value_string(c, 0, azn_cred_qop_info, "Privacy");
    s->setCredential(c, false, false);
    // The value is matched by exact case: "Privacy" is not recognized and gives 0xFFFFFFFF.
    EXPECT_EQ(s->qop(), 0xFFFFFFFFul);
    // This changes the credential behind the session's back, so the cached attributes are out of
    // date until setCredential runs again, even with the same handle.
    azn_creds_set_attr_value_string(c, 0, azn_cred_qop_info, "privacy");
    s->setCredential(c, false, false);  // resets the caches
    EXPECT_EQ(s->qop(), static_cast<unsigned long>(azn_perminfo_qop_value_privacy));
    GTWStringRef lower;
    ASSERT_EQ(s->lcUserName(lower), 0);
    EXPECT_EQ(S(lower), "carol");
    GTWString copy;
    ASSERT_EQ(s->copyUserName(&copy), 0);
    EXPECT_EQ(std::string(copy.getData()), "Carol");
    delete s;
}

// Returns an empty string if the command cannot be started and ignores its exit status; the caller
// notices a failure when it compares the output.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr)
            out += buf;
        pclose(p);
    }
    return out;
}

// The value of the item "vrtrc sessionid" of a record line.
std::string sessionItem(const std::string& line) {
    const std::string item = "{\"name\":\"vrtrc sessionid\",\"value\":\"";
    size_t at = line.find(item);
    if (at == std::string::npos)
        return "<none>";
    at += item.size();
    return line.substr(at, line.find('"', at) - at);
}

// The end-of-session record: its items in order, the session id only as its keyed digest
// (HMAC-SHA-256 of the annotated id, first 8 bytes in hex, as openssl gives it under a
// configured key; under the process's own key without one), one per session.
TEST(Session, EndOfSessionAuditRecord) {
    char dir[] = "/tmp/gtw_session_audit_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/end.log";
    // The variable names the sink's output file and has to be set before the sink is attached.
    setenv("KS_AUDIT_SINKS_GTW_TEST_END", file.c_str(), 1);
    uint32_t st = 0;
    VRAuditSink sink = VRAuditAttachSink2("gtw_test_end", 0, 0, "UTF8", "vh", &st);
    ASSERT_NE(sink, nullptr);
    // One round runs with a configured key and one without. The cast gives both list elements the
    // same type, which the deduction of the list needs.
    for (const char* key : {"end-key-1", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(key != nullptr ? key : "no key");
        VRAuditSetSessionKey(key);
        SessionHost host(7000, sink);
        std::vector<std::string> ids;
        std::vector<std::string> refs;
        for (const char* name : {"dave", "erin"}) {
            GTWSession* s = host.make();
            s->setCredential(user(name), false, false);
            s->setAuthType(GTW_AUTHN_FM);
            s->setTerminateReason(GTWSession::sessionDisplaced);
            GTWStringRef id;
            // For each session ids receives the annotated id and then the plain one, so ids[0] is
            // the annotated id of the first session.
            ASSERT_EQ(s->getAnnotatedSessionID(id), 0);
            ids.push_back(S(id));
            ASSERT_EQ(s->getSessionID(id), 0);
            ids.push_back(S(id));
            // Read before the delete, which ends the session and causes its record to be written.
            refs.push_back(s->auditSessionRef());
            delete s;
        }
        std::ifstream in(file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        ASSERT_GE(lines.size(), 2u);
        // The file keeps growing, so the second round reads four lines and keeps the last two. The
        // check above makes sure that end() - 2 is a valid position.
        lines.erase(lines.begin(), lines.end() - 2);  // this round's records
        for (size_t i = 0; i < 2; ++i) {
            const std::string& line = lines[i];
            for (const std::string& id : ids)
                EXPECT_EQ(line.find(id), std::string::npos) << id << " in " << line;
            EXPECT_EQ(sessionItem(line), refs[i]) << line;
            EXPECT_EQ(refs[i].size(), 16u);
            EXPECT_EQ(refs[i].find_first_not_of("0123456789abcdef"), std::string::npos) << refs[i];
            // Each search starts where the previous item was found, so an item in the wrong order
            // is reported as missing.
            size_t p = 0;
            for (const std::string& item :
                 {std::string("\"vrtrc resource\",\"value\":\"3\""),
                  std::string("\"vrtrc status\",\"value\":0"),
                  std::string("\"vrtrc logintime\",\"value\":7000"),
                  "\"vrtrc sessionid\",\"value\":\"" + refs[i] + "\"",
                  std::string("\"vrtrc termreason\",\"value\":\"sessionDisplaced\""),
                  std::string("\"vrtrc authntype\",\"value\":\"formsPassword\"")}) {
                size_t at = line.find(item, p);
                ASSERT_NE(at, std::string::npos) << item << " in " << line;
                p = at;
            }
            EXPECT_NE(line.find("\"type\":103"), std::string::npos) << line;
        }
        EXPECT_NE(refs[0], refs[1]);
        // Only a configured key can be given to openssl; the process's own key is not known here.
        if (key != nullptr) {
            // printf adds no newline, which would change the digest. With -r the digest comes
            // first in the output, so its first 16 characters are the first 8 bytes in hex.
            std::string mac = run("printf %s '" + ids[0] + "' | openssl dgst -sha256 -r -hmac " + key);
            EXPECT_EQ(refs[0], mac.substr(0, 16)) << mac;
        }
    }
    VRAuditDetachSink(&sink, &st);
    unsetenv("KS_AUDIT_SINKS_GTW_TEST_END");
    std::filesystem::remove_all(dir);
}

TEST(SessionTable, LocateWaitsOnlyUpToTheLockLimit) {
    SessionHost host;
    GTWSession* s = host.make();
    GTWStringRef id;
    ASSERT_EQ(s->getSessionID(id), 0);
    std::string idText = S(id);
    GTWSession* found = nullptr;
    ASSERT_EQ(GTWSession::locateSession(R(idText.c_str()), &found), 0);
    EXPECT_EQ(found, s);
    EXPECT_EQ(GTWSessionTestAccess::refs(s), 1);
    GTWSession::kSessionLockTimeout = 0;  // lowered: the wait ends at once
    std::thread other([&] {
        // Starts as a non-null pointer to show that a failed look-up clears the result.
        GTWSession* f = reinterpret_cast<GTWSession*>(1);
        EXPECT_EQ(GTWSession::locateSession(R(idText.c_str()), &f), 0x35F02180);
        EXPECT_EQ(f, nullptr);
        // lock reports the time-out under its own code, while locateSession turns the same failure
        // into "not found".
        EXPECT_EQ(s->lock(true), 0x35F02149);
    });
    other.join();
    GTWSession::kSessionLockTimeout = 30;
    // Both failed attempts of the other thread gave back their references, so only the first
    // look-up's is left.
    EXPECT_EQ(GTWSessionTestAccess::refs(s), 1);
    ASSERT_EQ(s->unlock(), 0);
    EXPECT_EQ(GTWSessionTestAccess::refs(s), 0);
    found = reinterpret_cast<GTWSession*>(1);
    // The session is still filed, so this look-up really searches the table; after the delete
    // below, the count of 0 answers without a search.
    EXPECT_EQ(GTWSession::locateSession(R("AAAAAAAAAAAAAAAAAAAAAA=="), &found), 0x35F02180);
    EXPECT_EQ(found, nullptr);
    delete s;
    EXPECT_EQ(GTWSession::locateSession(R(idText.c_str()), &found), 0x35F02180);
}

// A thread that takes its session twice (two references) keeps it locked until it has let go
// of both: another thread's look-up does not get in between.
TEST(SessionTable, EachLockOfTheHolderNeedsItsUnlock) {
    SessionHost host;
    GTWSession* s = host.make();
    GTWStringRef id;
    ASSERT_EQ(s->getSessionID(id), 0);
    const std::string idText = S(id);
    // Joins the thread before it returns, so rc is final by then. A successful look-up is unlocked
    // at once and leaves the count unchanged.
    auto otherLocates = [&] {
        int rc = -1;
        std::thread([&] {
            GTWSession* f = nullptr;
            rc = GTWSession::locateSession(R(idText.c_str()), &f);
            if (rc == 0)
                f->unlock();
        }).join();
        return rc;
    };
    ASSERT_EQ(s->lock(true), 0);
    GTWSession* found = nullptr;
    ASSERT_EQ(GTWSession::locateSession(R(idText.c_str()), &found), 0);
    EXPECT_EQ(GTWSessionTestAccess::refs(s), 2);
    // With no waiting time, the other thread's attempt fails at once while the session is locked
    // but still succeeds when it is free.
    GTWSession::kSessionLockTimeout = 0;
    ASSERT_EQ(s->unlock(), 0);
    EXPECT_EQ(GTWSessionTestAccess::refs(s), 1);
    EXPECT_TRUE(s->isLockedByMe());
    EXPECT_EQ(otherLocates(), 0x35F02180);
    ASSERT_EQ(s->unlock(), 0);
    EXPECT_EQ(GTWSessionTestAccess::refs(s), 0);
    EXPECT_EQ(otherLocates(), 0);
    GTWSession::kSessionLockTimeout = 30;
    EXPECT_EQ(GTWSessionTestAccess::refs(s), 0);
    delete s;
}

TEST(SessionTable, CloneWithSwappedIdsKeepsBothFiled) {
    SessionHost host;
    GTWSession* a = host.make();
    GTWSession* b = host.make();
    GTWStringRef id;
    ASSERT_EQ(a->getSessionID(id), 0);
    std::string idText = S(id);
    ASSERT_EQ(a->clone(b, true, true), 0);
    // b now carries the id and is found by it; a has none and is not filed.
    GTWSession* found = nullptr;
    ASSERT_EQ(GTWSession::locateSession(R(idText.c_str()), &found), 0);
    EXPECT_EQ(found, b);
    found->unlock();
    EXPECT_EQ(GTWSession::tableEntries(), 1u);
    // Session a gave its id away and is no longer filed, so its deletion must leave b's entry
    // alone.
    delete a;
    EXPECT_EQ(GTWSession::tableEntries(), 1u);
    ASSERT_EQ(GTWSession::locateSession(R(idText.c_str()), &found), 0);
    EXPECT_EQ(found, b);
    found->unlock();
    delete b;
    EXPECT_EQ(GTWSession::tableEntries(), 0u);
}

TEST(SessionTable, IterationAndSessionRefs) {
    SessionHost host;
    GTWSession* first = nullptr;
    EXPECT_EQ(GTWSession::getFirstSession(&first, false), 0x35F02002);
    // Needed although nothing was found, because getFirstSession returned with both locks held.
    EXPECT_EQ(GTWSession::iteratorDone(), 0);
    GTWSession* a = host.make();
    GTWSession* b = host.make();
    GTWStringRef id;
    // Asking for the id is what files the session, so the walk below finds both.
    a->getSessionID(id);
    b->getSessionID(id);
    int n = 0;
    GTWSession* s = nullptr;
    for (int rc = GTWSession::getFirstSession(&s, false); rc == 0; rc = GTWSession::getNextSession(&s)) {
        GTWString name;
        EXPECT_EQ(s->copyUserName(&name), 0);
        EXPECT_EQ(std::string(name.getData()), "Unauthenticated");
        ++n;
    }
    // Ends the walk before the deletes, which need the table's write lock to unfile the sessions.
    GTWSession::iteratorDone();
    EXPECT_EQ(n, 2);
    {
        GTWSessionRef ref;
        ASSERT_EQ(a->lock(true), 0);
        ref.setSession(a);
        // Setting the same session again must neither unlock it nor count it again: the one
        // reference from lock(true) remains.
        ref.setSession(a);
        EXPECT_EQ(GTWSessionTestAccess::refs(a), 1);
        ASSERT_EQ(b->lock(true), 0);
        ref.setSession(b);
        // Taking b made the reference unlock a; leaving the block then unlocks b.
        EXPECT_EQ(GTWSessionTestAccess::refs(a), 0);
    }
    EXPECT_EQ(GTWSessionTestAccess::refs(b), 0);
    delete a;
    delete b;
}

// A session reference holds one reference of its session: handing it on (a move) leaves the
// source empty, so the session is let go once, by the last holder.
static_assert(!std::is_copy_constructible_v<GTWSessionRef> && !std::is_copy_assignable_v<GTWSessionRef>);
// Moves that cannot throw let a container such as std::vector relocate its elements without risk
// of losing one halfway.
static_assert(std::is_nothrow_move_constructible_v<GTWSessionRef> &&
              std::is_nothrow_move_assignable_v<GTWSessionRef>);
TEST(SessionTable, AMovedRefReleasesItsSessionOnce) {
    SessionHost host;
    GTWSession* a = host.make();
    GTWSession* b = host.make();
    // One reference more than the refs below take: a second release would show as a missing one.
    ASSERT_EQ(a->lock(true), 0);
    ASSERT_EQ(b->lock(true), 0);
    {
        GTWSessionRef ref;
        ASSERT_EQ(a->lock(true), 0);
        ref.setSession(a);
        {
            GTWSessionRef moved(std::move(ref));
            EXPECT_EQ(moved.getSession(), a);
            EXPECT_EQ(ref.getSession(), nullptr);
            // One reference is the spare taken at the start, the other passed from ref to moved
            // without a new lock.
            EXPECT_EQ(GTWSessionTestAccess::refs(a), 2);
        }
        // Only moved has released its reference; ref is empty and can take a session again.
        EXPECT_EQ(GTWSessionTestAccess::refs(a), 1);

        ASSERT_EQ(a->lock(true), 0);
        ref.setSession(a);
        GTWSessionRef target;
        ASSERT_EQ(b->lock(true), 0);
        target.setSession(b);
        target = std::move(ref);
        EXPECT_EQ(target.getSession(), a);
        EXPECT_EQ(ref.getSession(), nullptr);
        // The assignment released target's own reference to b, 2 to 1, and took over the one to a
        // without changing its count of 2.
        EXPECT_EQ(GTWSessionTestAccess::refs(b), 1);
        EXPECT_EQ(GTWSessionTestAccess::refs(a), 2);
    }
    // Leaving the block ran two destructors, but only target still held a, so its count fell by
    // one, from 2 to 1.
    EXPECT_EQ(GTWSessionTestAccess::refs(a), 1);
    EXPECT_EQ(GTWSessionTestAccess::refs(b), 1);
    ASSERT_EQ(a->unlock(), 0);
    ASSERT_EQ(b->unlock(), 0);
    delete a;
    delete b;
}

}  // namespace
