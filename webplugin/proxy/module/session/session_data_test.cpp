/*
 * Checks session data from the named-value set up to whole sessions. The first tests use the set
 * and the key manager alone; the SessionDataTest fixture then adds two module kinds to a host,
 * marshals sessions into a set and unmarshals sets into other sessions. The remaining tests cover
 * the built-in kinds, the acceptance of a credential only from a verifying PAC, and the lifetime
 * of a data object's names. Statuses are compared as raw numbers: 0x35F02002 means absent,
 * 0x38CFC19C malformed, and 0x35F02035 is the refusal seen for bad keys, lists and values.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/proxy/module/session/session_data_strings.h"
#include "webplugin/proxy/module/session/session_test_util.h"

namespace {

// The reference does not own its text, so the argument has to outlive each use of the result. The
// length of -1 stands for text that ends at its terminator.
GTWStringRef R(const char* t) {
    return GTWStringRef(t, -1, true);
}

// Copies by length, so the result stays usable after the referenced text has gone.
std::string S(const GTWStringRef& r) {
    return std::string(r.getData(), static_cast<size_t>(r.getLen()));
}

// Returns a marker for a missing entry so that it can be told from one that is present but empty,
// which gives "".
std::string text(const GTWSessionDataStrings& set, const char* name, const char* qualifier) {
    GTWStringRef q = R(qualifier), v;
    return set.getString(R(name), &v, &q) == 0 ? S(v) : std::string("<absent>");
}

// Covers the stored text forms, the narrowing of numbers and what a failed read leaves behind.
// Texts such as "0x10001" are added as strings to feed the parsers input that the typed adders
// would not produce in that form.
TEST(SessionDataStrings, ValueFormsAndLookups) {
    GTWSessionDataStrings set;
    set.setDefaults(R("session"), 2);
    EXPECT_EQ(set.addNumber(R("neg"), -1), 0);
    EXPECT_EQ(set.addString(R("u32"), R("0xffffffff")), 0);
    EXPECT_EQ(set.addString(R("wide"), R("0x10001")), 0);
    EXPECT_EQ(set.addString(R("upper"), R("TRUE")), 0);
    EXPECT_EQ(set.addBool(R("f"), false), 0);
    EXPECT_EQ(set.addString(R("empty"), R("")), 0);
    const unsigned char two[] = {0x00, 0x01};
    EXPECT_EQ(set.addBase64String(R("bytes"), GTWBuffer(two, 2)), 0);
    EXPECT_EQ(set.addString(R("dup"), R("a")), 0);
    EXPECT_EQ(set.addString(R("dup"), R("b")), 0);

    EXPECT_EQ(text(set, "neg", "session"), "-0x1");
    unsigned int u = 0;
    EXPECT_EQ(set.getNumber(R("u32"), &u), 0);
    EXPECT_EQ(u, 4294967295u);
    unsigned short us = 0;
    // 0x10001 is 65537; cut to 16 bits it leaves 1, with a success status.
    EXPECT_EQ(set.getNumber(R("wide"), &us), 0);
    EXPECT_EQ(us, 1);
    bool b = true;
    // Boolean text is matched by case, so "TRUE" is malformed. b starts as true so that the next
    // check can show it was not written.
    EXPECT_EQ(set.getBool(R("upper"), &b), 0x38CFC19C);
    EXPECT_TRUE(b);  // untouched
    EXPECT_EQ(set.getBool(R("f"), &b), 0);
    EXPECT_FALSE(b);
    EXPECT_EQ(text(set, "empty", "session"), "");
    GTWBinaryString bytes;
    EXPECT_EQ(set.getBase64String(R("bytes"), &bytes), 0);
    ASSERT_EQ(bytes.getLen(), 2);
    EXPECT_EQ(bytes.getData()[0], 0);
    EXPECT_EQ(bytes.getData()[1], 1);
    EXPECT_EQ(text(set, "dup", "session"), "b");
    int dups = 0;
    for (auto it = set.begin(); !it.atEnd(); ++it)
        dups += S(it.key()->name()) == "dup";
    EXPECT_EQ(dups, 2);
    // Eight names were added, one of them twice. Both "dup" entries count, although a look-up
    // reaches only the later one.
    EXPECT_EQ(set.entries(), 9);
    // The default qualifier was "session": another qualifier does not find it.
    EXPECT_EQ(text(set, "dup", "ksv"), "<absent>");
    EXPECT_EQ(set.getNumber(R("missing"), &u), 0x35F02002);
    set.reset();
    EXPECT_EQ(set.entries(), 0);
}

TEST(SessionDataKeyManager, NumbersAndConflicts) {
    // The manager needs creators here only to tell one from another, so create can return null.
    struct Nothing : GTWSessionDataCreator {
        Nothing() : GTWSessionDataCreator(R("t"), R("i")) {}
        GTWSessionData* create() const override { return nullptr; }
    } c1, c2;
    GTWSessionDataKeyManager keys;
    ASSERT_EQ(keys.initialize(nullptr), 0);
    EXPECT_EQ(keys.registerKey(R("session"), R("session"), 1, &c1), 0);
    // Registering number 1 by hand moves the next free number past it, which is why createKey then
    // hands out 2.
    EXPECT_EQ(keys.nextKey(), 2);
    int k = -1;
    EXPECT_EQ(keys.createKey(R("a"), R("b"), &k, &c1), 0);
    EXPECT_EQ(k, 2);
    EXPECT_EQ(keys.registerKey(R("new"), R("x"), 0, &c1), 0x35F02035);
    // Asking again for the same pair with the same creator returns the existing number and uses up
    // no new one. With another creator the request is refused and k keeps its value.
    EXPECT_EQ(keys.createKey(R("a"), R("b"), &k, &c1), 0);
    EXPECT_EQ(k, 2);
    EXPECT_EQ(keys.createKey(R("a"), R("b"), &k, &c2), 0x35F02035);
    EXPECT_EQ(k, 2);
    EXPECT_EQ(keys.createKey(R("A"), R("b"), &k, &c1), 0);  // case matters
    EXPECT_EQ(k, 3);
    // The pointer starts as a non-null dummy so that the check below proves the failing call
    // cleared it. It must not be dereferenced.
    GTWSessionData* d = reinterpret_cast<GTWSessionData*>(1);
    EXPECT_EQ(keys.createSessionData(R("none"), R("x"), &d, &k), 0x35F02035);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(keys.shutdown(), 0);
}

// A module's own kind: one number, replicated at priority 1.
class CounterData : public GTWSessionData {
  public:
    // These names must match those given to the creator and to createKey, since a received list
    // finds the kind by the type and instance pair.
    CounterData() : GTWSessionData(R("counter"), R("module")) {}
    ReplicationPriority getReplicationPriority() const override { return GTW_REPL_POLICY0_LOW; }
    int getData(GTWSessionDataStrings& set) const override {
        return set.addNumber(R("com.example.counter"), value);
    }
    int setData(const GTWSessionDataStrings& set) override {
        // An absent number counts as success and leaves value unchanged, so a set that does not
        // carry the counter is accepted. Malformed text is still reported.
        int st = set.getNumber(R("com.example.counter"), &value);
        return st == 0x35F02002 ? 0 : st;
    }
    int clone(GTWSessionData* target) const override {
        // The cast is unchecked: the caller must pass a target of this same kind.
        static_cast<CounterData*>(target)->value = value;
        return 0;
    }
    int value = 0;
};

struct CounterCreator : GTWSessionDataCreator {
    CounterCreator() : GTWSessionDataCreator(R("counter"), R("module")) {}
    GTWSessionData* create() const override { return new CounterData(); }
};

class SessionDataTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The allocator behind the text kind is shared by the whole class, while SetUp runs for
        // each test. The static initializer makes the set-up happen once per process.
        static bool once = [] {
            GTWStringSessionData::initializeMemMgr(0, 0, 4);
            return true;
        }();
        (void)once;
        ASSERT_EQ(host.keys.createKey(R("counter"), R("module"), &counterKey, &counterCreator), 0);
        // Registered without a creator on purpose: objects of this kind can be put into a session
        // but cannot be rebuilt from a received set.
        ASSERT_EQ(host.keys.createKey(R("text"), R("module"), &textKey, nullptr), 0);
    }
    // Declared before host so that it is destroyed after it; the host's key manager is given this
    // object's address.
    CounterCreator counterCreator;
    SessionHost host;
    int counterKey = -1;
    int textKey = -1;
};

// Fills one session, writes it out in full and reads it into a second one, checking the text form
// on the way.
TEST_F(SessionDataTest, ReplicationFormRoundTripsIntoAFreshSession) {
    GTWSession* a = host.make();
    a->setAuthModuleID(7);
    a->setPostAuthURL(R("/after"));
    a->setIsNotProxy();
    a->setJustAuthenticated(true);
    a->setAuthType(GTW_AUTHN_FM);
    auto* counter = new CounterData();
    counter->value = -5;
    a->setSessionData(counterKey, counter, true);
    auto* note = new GTWStringSessionData(R("text"), R("module"));
    note->set(R("not replicated"));
    a->setSessionData(textKey, note, true);
    GTWStringRef id;
    ASSERT_EQ(a->getSessionID(id), 0);

    GTWSessionDataStrings out;
    // The second argument asks for everything, not only for changes; the next test passes false to
    // get the changes.
    ASSERT_EQ(a->sessionDataObjects()->marshal(&out, true), 0);
    EXPECT_EQ(text(out, "com.kelvani.vr.webgtw.session.is-proxy", "session"), "no");
    EXPECT_EQ(text(out, "com.kelvani.vr.ksv.session-index", "ksv"), S(id));
    EXPECT_EQ(text(out, "com.example.counter", "module"), "-0x5");
    // The string kind is listed but writes nothing.
    GTWBinaryString list;
    GTWStringRef sq = R("session");
    ASSERT_EQ(out.getBase64String(R(GTWSessionDataMgr::m_sessionListName), &list, &sq), 0);
    std::string listText(reinterpret_cast<const char*>(list.getData()),
                         static_cast<size_t>(list.getLen()));
    // The list has one line per object, type and instance parted by a tab, in key order: the
    // built-in kinds 0, 1 and 2, then the two module kinds. The closing zero byte is part of the
    // encoded value, so it is added to the expected text.
    EXPECT_EQ(listText, std::string("qz\tksv\nsession\tsession\ntrans\tsession\ncounter\tmodule\n"
                                    "text\tmodule\n") + '\0');
    for (auto it = out.begin(); !it.atEnd(); ++it) {
        // Priority belongs to the entry and not to the object: two values of the same session kind
        // go out with 4 and 3.
        if (S(it.key()->name()) == "com.kelvani.vr.webgtw.session.just-authenticated") {
            EXPECT_EQ(it.value()->priority(), 4);
        }
        if (S(it.key()->name()) == "com.kelvani.vr.webgtw.session.auth-module-id") {
            EXPECT_EQ(it.value()->priority(), 3);
        }
    }

    GTWSession* b = host.make();
    ASSERT_EQ(b->sessionDataObjects()->unmarshal(&out), 0);
    EXPECT_EQ(b->getAuthModuleID(), 7u);
    EXPECT_EQ(std::string(b->getPostAuthURL().getData()), "/after");
    EXPECT_EQ(b->isProxy(), gtw_session_not_proxy);
    EXPECT_TRUE(b->justAuthenticated());
    EXPECT_EQ(b->getAuthType(), GTW_AUTHN_FM);
    // The second session was never given a counter. The object comes from CounterCreator, found
    // through the list, and setData then fills in -5.
    auto* rebuilt = static_cast<CounterData*>(b->getSessionData(counterKey));
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->value, -5);
    // A kind registered without a creator is skipped.
    EXPECT_EQ(b->getSessionData(textKey), nullptr);
    delete a;
    delete b;
}

TEST_F(SessionDataTest, ChangesAndDeletionMarkers) {
    GTWSession* s = host.make();
    // Committing first clears the changes that a new session starts with, so the changes-only form
    // is empty.
    s->commitChange(nullptr, true);
    GTWSessionDataStrings none;
    ASSERT_EQ(s->sessionDataObjects()->marshal(&none, false), 0);
    EXPECT_EQ(none.entries(), 0);

    auto* counter = new CounterData();
    s->setSessionData(counterKey, counter, true);
    // The counter has to be committed before it is removed, so that its removal is a change of its
    // own.
    s->commitChange(nullptr, true);
    s->setSessionData(counterKey, nullptr, true);
    EXPECT_EQ(s->getSessionData(counterKey), nullptr);
    EXPECT_TRUE(s->hasChanged());
    GTWSessionDataStrings deleted;
    ASSERT_EQ(s->sessionDataObjects()->marshal(&deleted, false), 0);
    // The removed counter leaves one entry under its own name with empty text, which marks the
    // deletion.
    ASSERT_EQ(deleted.entries(), 1);
    EXPECT_EQ(text(deleted, "com.example.counter", "module"), "");
    delete s;
}

// The first list names a pair that was not registered, and the second has a line without a tab. In
// both cases the list is refused as a whole and its own message is logged.
TEST_F(SessionDataTest, ReceivedListsThatAreRefused) {
    struct Case {
        std::string list;
        int status;
        uint32_t message;
    } cases[] = {
        {std::string("nobody\tknows\n") + '\0', 0x35F02035, 0x35F02420},  // QLBIC1056E
        {std::string("typeonly\n") + '\0', 0x35F02035, 0x35F0242A},       // QLBIC1066E
    };
    for (const Case& c : cases) {
        GTWMsgCapture capture;
        GTWSession* s = host.make();
        GTWSessionDataStrings in;
        in.setDefaults(R("session"), 2);
        in.addBase64String(R(GTWSessionDataMgr::m_sessionListName),
                           GTWBuffer(c.list.data(), static_cast<int32_t>(c.list.size())));
        in.setDefaults(R("session"), 3);
        // A valid number sent along with the bad list. It must not reach the session, whose module
        // id stays 0, which shows that the list is checked before any object takes its data.
        in.addNumber(R("com.kelvani.vr.webgtw.session.auth-module-id"), 9u);
        EXPECT_EQ(s->sessionDataObjects()->unmarshal(&in), c.status) << c.list;
        EXPECT_TRUE((capture.count(c.message) > 0)) << c.list;
        EXPECT_EQ(s->getAuthModuleID(), 0u) << "no setData ran";
        delete s;
    }
}

TEST_F(SessionDataTest, KindCases) {
    struct Case {
        const char* name;
        const char* qualifier;
        const char* value;
        int status;
    } cases[] = {
        {"com.kelvani.vr.webgtw.session.is-proxy", "session", "unknown", 0},
        {"com.kelvani.vr.webgtw.session.is-proxy", "session", "Yes", 0x35F02035},
        {"com.kelvani.vr.webgtw.session.is-secondary", "session", "TRUE", 0x38CFC19C},
    };
    for (const Case& c : cases) {
        GTWSessionAuthData data;
        // Starts from a value other than unknown, so the check for "unknown" cannot pass merely on
        // the default.
        data.m_proxy = gtw_session_proxy;
        GTWSessionDataStrings in;
        in.setDefaults(R(c.qualifier), 3);
        in.addString(R(c.name), R(c.value));
        in.setDefaults(R(c.qualifier), 0);
        EXPECT_EQ(data.setData(in), c.status) << c.name << "=" << c.value;
        if (c.status == 0) {
            EXPECT_EQ(data.m_proxy, gtw_session_proxy_unknown);
        }
    }
    // The text authentication type when no number came: known, and unknown (QLBIC1151E).
    for (const char* mech : {"formsPassword", "bogus"}) {
        GTWMsgCapture capture;
        GTWSessionCredData cred;
        // The type and the expiry are given values beforehand to show what setData touches: an
        // unknown mechanism name resets the type to 0, while an expiry missing from the set stays
        // at 42.
        cred.setAuthType(GTW_AUTHN_BA);
        cred.setLifetimeExpiration(42);
        GTWSessionDataStrings in;
        in.setDefaults(R("ksv"), 3);
        in.addString(R("com.kelvani.vr.qz.auth-type"), R(mech));
        bool known = std::string(mech) != "bogus";
        EXPECT_EQ(cred.setData(in), known ? 0 : 0x35F02035) << mech;
        EXPECT_EQ(static_cast<uint32_t>(cred.authType()),
                  known ? static_cast<uint32_t>(gtw_authn_map_authn_type(R(mech))) : 0u)
            << mech;
        EXPECT_EQ(cred.lifetimeExpiration(), 42) << "no expiry received";
        EXPECT_EQ((capture.count(0x35F0247F) > 0), !known);
    }
    // A transaction object's can-be-terminated is not cloned.
    GTWSessionTransData from, to;
    // Both fields are moved off their defaults in the source; only the level arrives, and the
    // target keeps its default of true.
    from.m_canBeTerminated = false;
    from.m_mfaLevel = 3;
    EXPECT_EQ(from.clone(&to), 0);
    EXPECT_TRUE(to.m_canBeTerminated);
    EXPECT_EQ(to.m_mfaLevel, 3u);
}

// Packs a credential into a set, reads it into a second object, then repeats the read with one
// character altered.
TEST(SessionCredData, OnlyAVerifyingPacBecomesTheCredential) {
    // mkdtemp replaces the trailing X characters in place, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/gtw_session_pac_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The key file and its directory go, and the setting with them, also when an assertion
    // ends the test early.
    struct KeyDir {
        std::string path;
        ~KeyDir() {
            unsetenv("KS_KSAUTHZN_PAC_KEY_FILE");
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } keyDir{dir};
    std::string keys = std::string(dir) + "/pac.keys";
    std::ofstream(keys) << "[pac-keys]\nk1 = 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n";
    // The setting has to be in place before getData below, which produces the PAC.
    setenv("KS_KSAUTHZN_PAC_KEY_FILE", keys.c_str(), 1);

    azn_creds_h_t alice = 0;
    ASSERT_EQ(azn_creds_create(&alice), 0u);
    azn_creds_set_attr_value_string(alice, 0, azn_cred_principal_name, "alice");
    azn_creds_set_attr_value_string(alice, 0, azn_cred_mech_id, "KQ_LDAP");
    GTWSessionCredData sent;
    // Being authenticated, the credential now belongs to sent even though it is not marked owned,
    // so the test must not delete it itself.
    sent.setCredentials(alice, false, false);
    GTWSessionDataStrings form;
    form.setDefaults(R("ksv"), 3);
    ASSERT_EQ(sent.getData(form), 0);
    GTWStringRef ksv = R("ksv"), pac;
    ASSERT_EQ(form.getString(R("com.kelvani.vr.qz.credential"), &pac, &ksv), 0);
    // pac is only a view into form; the copy is what gets searched for and altered later.
    std::string good = S(pac);
    {
        // The trace text shows the PAC by its length only.
        GTWSessionDataMgr mgr(nullptr, nullptr, nullptr);
        mgr.addDataObj(0, &sent, false);
        GTWString trace;
        ASSERT_EQ(mgr.constructTraceString(&trace), 0);
        std::string t(trace.getData());
        EXPECT_EQ(t.find(good), std::string::npos);
        EXPECT_NE(t.find("com.kelvani.vr.qz.credential = <" + std::to_string(good.size()) +
                         " characters>"),
                  std::string::npos)
            << t;
    }

    GTWSessionCredData received;
    ASSERT_EQ(received.setData(form), 0);
    ASSERT_NE(received.credential(), 0u);
    EXPECT_FALSE(received.unauthenticated());
    azn_string_t name = nullptr;
    ASSERT_EQ(azn_creds_get_attr_value_string(received.credential(), 0, azn_cred_principal_name,
                                              &name), 0u);
    EXPECT_STREQ(name, "alice");
    azn_release_string(&name);

    std::string bad = good;
    // Swaps in a different letter whichever one stands there: 'A' becomes 'B' and anything else
    // becomes 'A'. The length stays the same, so the refusal does not come from a shortened text.
    bad[bad.size() / 2] = bad[bad.size() / 2] == 'A' ? 'B' : 'A';
    GTWSessionDataStrings tampered;
    tampered.setDefaults(R("ksv"), 3);
    tampered.addString(R("com.kelvani.vr.qz.credential"), GTWStringRef(bad.data(), static_cast<int32_t>(bad.size())));
    azn_creds_h_t held = received.credential();
    EXPECT_NE(received.setData(tampered), 0);
    // The same handle is still held, so the refused PAC neither replaced nor cleared the
    // credential.
    EXPECT_EQ(received.credential(), held);
}

// A data object keeps its own copy of its names: a module hands it its interface's name, which
// may end before the sessions that carry the object; a copy of the object keeps a copy too.
TEST(SessionData, NamesOutliveTheirSource) {
    // Four ways for an object to get its names: from plain references, from string objects, by
    // copy construction and by assignment.
    enum class From { kRefs, kStrings, kCopyOfRefs, kAssignedFromStrings };
    for (From from : {From::kRefs, From::kStrings, From::kCopyOfRefs, From::kAssignedFromStrings}) {
        SCOPED_TRACE(static_cast<int>(from));
        std::string type = "type-of-a-module-kind";
        std::string instance = "module-interface-name";
        auto* typeText = new GTWString();
        auto* instanceText = new GTWString();
        ASSERT_TRUE(typeText->assign(type.c_str()));
        ASSERT_TRUE(instanceText->assign(instance.c_str()));
        std::unique_ptr<GTWSessionData> data;
        switch (from) {
        case From::kRefs:
            data = std::make_unique<GTWSessionData>(R(type.c_str()), R(instance.c_str()));
            break;
        case From::kStrings:
            data = std::make_unique<GTWSessionData>(*typeText, *instanceText);
            break;
        case From::kCopyOfRefs: {
            // The source object is destroyed at the end of this block, so the copy cannot lean on
            // its names.
            auto first = std::make_unique<GTWSessionData>(R(type.c_str()), R(instance.c_str()));
            data = std::make_unique<GTWSessionData>(*first);
            break;
        }
        case From::kAssignedFromStrings: {
            GTWSessionData first(*typeText, *instanceText);
            // Starts with other names, so the assignment has to replace existing copies and not
            // just fill empty ones.
            data = std::make_unique<GTWSessionData>(R("other"), R("names"));
            *data = first;
            break;
        }
        }
        // Overwrites the characters in place and keeps the length, so an object still pointing at
        // this text would show a row of x instead of its type. The string objects are overwritten
        // and then deleted for the same reason.
        std::fill(type.begin(), type.end(), 'x');
        std::fill(instance.begin(), instance.end(), 'y');
        ASSERT_TRUE(typeText->assign("xxxxxxxxxxxxxxxxxxxxx"));
        ASSERT_TRUE(instanceText->assign("yyyyyyyyyyyyyyyyyyyyy"));
        delete typeText;
        delete instanceText;
        EXPECT_EQ(S(data->type()), "type-of-a-module-kind");
        EXPECT_EQ(S(data->instance()), "module-interface-name");
        EXPECT_TRUE(data->matchType(R("type-of-a-module-kind"), R("module-interface-name")));
    }
}

}  // namespace
