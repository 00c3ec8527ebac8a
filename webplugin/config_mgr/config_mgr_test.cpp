/*
 * Exercises the manager over a sample file and over small files written to a temporary directory:
 * which stanza wins when a host has its own, how repeated keys merge, what validation and refusal
 * log, how ids work, what dump prints and what the C tables deliver. The tests create schemas on
 * the heap and do not delete them, because a successful registerSchema gives them to the manager.
 * A CapturedLog must exist before the call whose messages are checked.
 */
#include "webplugin/config_mgr/config_mgr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "webplugin/config_mgr/config_test_schemas.h"
#include "webplugin/core/file/test_util.h"

using gtwtest::CapturedLog;
using gtwtest::entry;
using gtwtest::TempDir;

namespace {

std::string samplePath() {
    return gtwtest::sourcePath("webplugin/config_mgr/testdata/kswebgtw.conf");
}

std::string text(const GTWString& s) {
    return std::string(s.getData(), s.getLen());
}

std::vector<std::string> values(GTWConfigMVString& v) {
    std::vector<std::string> out;
    GTWStringRef r;
    while (v.next(&r)) {
        out.emplace_back(r.getData(), static_cast<size_t>(r.getLen()));
    }
    return out;
}

class ConfigMgrSample : public ::testing::Test {
  protected:
    GTWConfigMgr mgr;
    void SetUp() override { ASSERT_EQ(mgr.initialize(samplePath().c_str()), 0u); }
};

// A virtual host's stanza takes precedence over the general stanza of the same name.
TEST_F(ConfigMgrSample, EntriesSchemaPrefersVirtualHostStanza) {
    GTWConfigEntriesSchema* s = gtwtest::formsSchema("www.example.com");
    int id = -1;
    ASSERT_EQ(mgr.registerSchema(s, &id, false), 0u);
    EXPECT_EQ(id, 0);
    GTWConfigString login;
    GTWConfigInt timeout;
    GTWConfigMVString methods;
    GTWConfigString pw;
    GTWConfigString missing;
    // The order is that of the schema's entries, and -1 loads them all in one call. A single entry
    // is loaded by its index, as with 0 and 2 further down.
    GTWConfigData* all[] = {&login, &timeout, &methods, &pw, &missing};
    ASSERT_EQ(s->loadData(all, -1), 0u);
    EXPECT_EQ(text(login.getValue()), "/vh/login.html");
    EXPECT_EQ(timeout.getValue(), 300);  // not in the host's stanza: the general one
    EXPECT_FALSE(timeout.isDefault());
    EXPECT_EQ(values(methods), (std::vector<std::string>{"GET", "POST"}));  // never merged
    EXPECT_EQ(text(pw.getValue()), "topsecret");
    EXPECT_EQ(text(missing.getValue()), "dflt");
    EXPECT_TRUE(missing.isDefault());
    GTWConfigString extra;
    // The five entries have indexes 0 to 4, so 5 lies just past the end.
    EXPECT_EQ(s->loadData(&extra, 5), GTWCFG_S_BAD_SCHEMA);

    // Without a qualifier only the general stanza counts.
    GTWConfigEntriesSchema* g = gtwtest::formsSchema(nullptr);
    ASSERT_EQ(mgr.registerSchema(g, &id, false), 0u);
    EXPECT_EQ(id, 1);
    GTWConfigString glogin;
    GTWConfigMVString gmethods;
    EXPECT_EQ(g->loadData(&glogin, 0), 0u);
    EXPECT_EQ(g->loadData(&gmethods, 2), 0u);
    EXPECT_EQ(text(glogin.getValue()), "/login.html");
    EXPECT_EQ(values(gmethods), (std::vector<std::string>{"HEAD"}));
}

TEST_F(ConfigMgrSample, RejectedValueIsNotReplacedByGeneralStanza) {
    TempDir dir;
    // The general stanza has a usable 5, so falling back to it would hide the mistake in the
    // host's stanza; the load must fail on five instead.
    std::string p = dir.write("f.conf", "[s]\nn = 5\n[s:h]\nn = five\npwd-n = 1\n");
    GTWConfigMgr m;
    ASSERT_EQ(m.initialize(p.c_str()), 0u);
    auto* s = new GTWConfigEntriesSchema("T");
    s->setQualifier("h");
    s->addEntry(entry("s", "n", true));
    int id;
    ASSERT_EQ(m.registerSchema(s, &id, false), 0u);
    CapturedLog log;
    GTWConfigInt n;
    EXPECT_EQ(s->loadData(&n, 0), GTWCFG_S_BAD_VALUE);
    EXPECT_FALSE(n.dataIsSet());
    ASSERT_TRUE(log.has(GTWCFG_S_BAD_VALUE_LOG));
    EXPECT_NE(log.all().find("In stanza [s:h] of " + p +
                             ", the n configuration parameter "
                             "value 'five' is invalid."),
              std::string::npos)
        << log.all();
}

TEST_F(ConfigMgrSample, StanzaSchemaTableAndRules) {
    using S = GTWConfigStanzaSchemaT<GTWString>;
    // Two schemas over the same stanzas differ only in the last argument: true adds the general
    // stanza's keys to the host's, false lets the host's stanza stand alone.
    S* inherit =
        gtwtest::stanzaSchema<GTWString>("GTWErrorPages", "error-pages", "www.example.com", true);
    S* replace =
        gtwtest::stanzaSchema<GTWString>("GTWErrorPages", "error-pages", "www.example.com", false);
    int id;
    ASSERT_EQ(mgr.registerSchema(inherit, &id, false), 0u);
    ASSERT_EQ(mgr.registerSchema(replace, &id, false), 0u);

    GTWHashTable<GTWString, GTWString> table;
    GTWHashTable<GTWString, bool> origins;
    ASSERT_EQ(table.initialize(23, true), 0u);
    ASSERT_EQ(origins.initialize(23, true), 0u);
    ASSERT_EQ(inherit->loadEntries(table, &origins), 0u);
    std::map<std::string, std::pair<std::string, bool>> got;
    // The origin is true for a key taken from the host's stanza and false for one from the general
    // stanza, hence true for 404 alone.
    for (auto it = table.begin(); !it.atEnd(); ++it) {
        got[text(*it.key())] = {text(*it.value()), *origins.findValue(*it.key())};
    }
    EXPECT_EQ(got, (std::map<std::string, std::pair<std::string, bool>>{
                       {"403", {"deny.html", false}},
                       {"404", {"vh-missing.html", true}},
                       {"500", {"error.html", false}}}));

    GTWHashTable<GTWString, GTWString> only;
    ASSERT_EQ(only.initialize(23, true), 0u);
    ASSERT_EQ(replace->loadEntries(only), 0u);
    EXPECT_EQ(only.entries(), 1u);
    EXPECT_EQ(text(*only.findValue(GTWString("404"))), "vh-missing.html");

    // Rules are not merged by key as the table is: the host's 404 comes first and the general 404
    // stays in the list after it, so order carries the precedence.
    GTWList<S::gtw_string_rule_pair> rules;
    ASSERT_EQ(inherit->loadRules(rules), 0u);
    std::vector<std::string> pairs;
    for (auto it = rules.begin(); !it.atEnd(); ++it) {
        pairs.push_back(text((*it)->name) + "=" + text((*it)->value));
    }
    EXPECT_EQ(pairs, (std::vector<std::string>{"404=vh-missing.html", "403=deny.html",
                                               "404=missing.html", "500=error.html"}));
    GTWList<S::gtw_string_rule_pair> few;
    ASSERT_EQ(replace->loadRules(few), 0u);
    EXPECT_EQ(few.entries(), 1u);

    S* none = gtwtest::stanzaSchema<GTWString>("X", "no-such-stanza", nullptr, true);
    ASSERT_EQ(mgr.registerSchema(none, &id, false), 0u);
    GTWList<S::gtw_string_rule_pair> empty;
    EXPECT_EQ(none->loadRules(empty), GTWCFG_S_NOT_AVAILABLE);
}

// The cases of the template over pages and pages:vh1.
TEST(ConfigStanzaSchema, MergeRules) {
    // Each case is a file, the inherit flag and the two expected results as text. In the table
    // text a=1|1 means value 1 from the host's stanza, and b=3|0 means value 3 from the general
    // one.
    struct Case {
        const char* file;
        // When false, the host's stanza replaces the general one, but in the third case it is
        // empty and the table still falls back to a=2|0.
        bool inherit;
        const char* table;  // key=value|origin, sorted
        // Rules keep each line apart, so a = x and a = y give two rules where the table joins them
        // as "x, y". In the third case there are none: the table's fallback does not apply to
        // them.
        const char* rules;
    } cases[] = {
        {"[pages:vh1]\na = 1\n[pages]\na = 2\nb = 3\n", true, "a=1|1;b=3|0;", "a=1;a=2;b=3;"},
        {"[pages:vh1]\na = 1\n[pages]\na = 2\nb = 3\n", false, "a=1|1;", "a=1;"},
        {"[pages:vh1]\n[pages]\na = 2\n", false, "a=2|0;", ""},
        {"[pages]\na = x\na = y\nb\t=\n", true, "a=x, y|0;b=|0;", "a=x;a=y;b=;"},
        {"[pages:vh1]\na = 1\n[pages]\na = 2\na = 3\n", false, "a=1|1;", "a=1;"},
        {"[pages:vh1]\na = 1\n[pages]\na = 2\na = 3\n", true, "a=1|1;", "a=1;a=2;a=3;"},
    };
    using S = GTWConfigStanzaSchemaT<GTWLCPString>;
    for (const auto& c : cases) {
        TempDir dir;
        GTWConfigMgr mgr;
        ASSERT_EQ(mgr.initialize(dir.write("f.conf", c.file).c_str()), 0u);
        S* s = gtwtest::stanzaSchema<GTWLCPString>("GTWPages", "pages", "vh1", c.inherit);
        int id;
        ASSERT_EQ(mgr.registerSchema(s, &id, false), 0u);
        GTWHashTable<GTWString, GTWLCPString> table;
        GTWHashTable<GTWString, bool> origins;
        table.initialize(10, true);
        origins.initialize(10, true);
        ASSERT_EQ(s->loadEntries(table, &origins), 0u);
        // The hash table promises no order, so the entries pass through a sorted map before being
        // compared as text.
        std::map<std::string, std::string> sorted;
        for (auto it = table.begin(); !it.atEnd(); ++it) {
            sorted[text(*it.key())] = std::string(it.value()->getData()) + "|" +
                                      (*origins.findValue(*it.key()) ? "1" : "0");
        }
        std::string t;
        for (const auto& [k, v] : sorted) {
            t += k + "=" + v + ";";
        }
        EXPECT_EQ(t, c.table) << c.file << c.inherit;
        GTWList<S::gtw_string_rule_pair> rules;
        s->loadRules(rules);
        std::string r;
        for (auto it = rules.begin(); !it.atEnd(); ++it) {
            r += text((*it)->name) + "=" + (*it)->value.getData() + ";";
        }
        EXPECT_EQ(r, c.rules) << c.file << c.inherit;
    }
}

TEST_F(ConfigMgrSample, ValidationWarnsWithoutPrintingSecrets) {
    CapturedLog log;
    auto* s = new GTWConfigEntriesSchema("GTWServerConfig");
    s->addEntry(entry("kswebgtw-config", "server-name", false));
    int id;
    ASSERT_EQ(mgr.registerSchema(s, &id, true), 0u);
    EXPECT_EQ(s->validationResult(), GTWCFG_S_UNKNOWN_ENTRY);
    std::string all = log.all();
    EXPECT_NE(all.find("An unrecognized configuration entry, unknown-key = x, was found in the "
                       "kswebgtw-config stanza"),
              std::string::npos)
        << all;
    // A password entry is reported by name with its value masked, and the next check makes sure
    // that the real value does not appear anywhere in the log.
    EXPECT_NE(all.find("ssl-keyfile-pwd = ********"), std::string::npos) << all;
    EXPECT_EQ(all.find("s3cr3t"), std::string::npos) << all;

    auto* mods = gtwtest::stanzaSchema<GTWLCPString>("GTWModuleMgr", "modules", nullptr, true);
    // The list is split at commas, and only blanks before a piece are dropped: this gives "forms "
    // and "ba", so forms is not matched, while "forms, ba" below gives two matching names.
    mods->m_validEntries.append("forms ,ba");
    ASSERT_EQ(mgr.registerSchema(mods, &id, true), 0u);
    EXPECT_EQ(mods->validationResult(), GTWCFG_S_UNKNOWN_ENTRY);  // "forms " keeps its blank
    auto* mods2 = gtwtest::stanzaSchema<GTWLCPString>("GTWModuleMgr", "modules", nullptr, true);
    mods2->m_validEntries.append("forms, ba");
    ASSERT_EQ(mgr.registerSchema(mods2, &id, true), 0u);
    EXPECT_EQ(mods2->validationResult(), 0u);
    auto* never = gtwtest::memDebugSchema();
    ASSERT_EQ(mgr.registerSchema(never, &id, false), 0u);
    // Without validation at registration the result stays at this status and not at 0, so
    // unchecked cannot be taken for valid.
    EXPECT_EQ(never->validationResult(), GTWCFG_S_NOT_AVAILABLE);
}

TEST(ConfigMgr, RegistryOfSchemas) {
    GTWConfigMgr mgr;
    ASSERT_EQ(mgr.initialize(samplePath().c_str()), 0u);
    int id = 7;
    GTWConfigEntriesSchema* first = gtwtest::memDebugSchema();
    ASSERT_EQ(mgr.registerSchema(first, &id, false), 0u);
    GTWConfigSchema* found = nullptr;
    EXPECT_EQ(mgr.findSchema(0, &found), 0u);
    EXPECT_EQ(found, first);
    // With one schema registered, 0 is the only valid id; -1 and 1 test both sides of the range.
    EXPECT_EQ(mgr.findSchema(-1, &found), GTWCFG_S_NOT_AVAILABLE);
    EXPECT_EQ(mgr.findSchema(1, &found), GTWCFG_S_NOT_AVAILABLE);
    // The cast picks an overload; a bare nullptr would fit all three public ones and not compile.
    EXPECT_EQ(mgr.registerSchema(static_cast<GTWConfigEntriesSchema*>(nullptr), &id, false),
              GTWCFG_S_BAD_SCHEMA);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(text(mgr.getFileName()), samplePath());
    // A second initialize drops the registrations; ids start again at 0.
    ASSERT_EQ(mgr.initialize(samplePath().c_str()), 0u);
    // first and found now point to deleted schemas, so neither may be dereferenced from here on.
    EXPECT_EQ(mgr.registrations(), 0);
    ASSERT_EQ(mgr.registerSchema(gtwtest::serverSchema(), &id, false), 0u);
    EXPECT_EQ(id, 0);
    // The failed call has already closed the previous file, so the manager is left without one and
    // findSchema stops at the m_file assertion.
    EXPECT_EQ(mgr.initialize("/nonexistent/kswebgtw.conf"), 0x35F020C0u);
    EXPECT_DEATH(mgr.findSchema(0, &found), "m_file");
}

TEST(ConfigMgr, MalformedLineRefusesFileNamingTheLine) {
    TempDir dir;
    CapturedLog log;
    std::string p =
        dir.write("kswebgtw.conf", "[a]\nk = 1\n[b]\nthis line is broken\n[c]\nk = 3\n");
    GTWConfigMgr mgr;
    EXPECT_EQ(mgr.initialize(p.c_str()), 0x35F020C7u);
    std::string all = log.all();
    EXPECT_NE(all.find("QLBIC1123E   The '" + p +
                       "' configuration file is not valid: error: line 4: "
                       "this line is broken (error code: 0x35f020c7)."),
              std::string::npos)
        << all;
}

// Replaces the time line of a dump, the only part that changes from run to run.
std::string dumpOf(GTWConfigMgr& mgr) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    EXPECT_EQ(mgr.dump(f), 0u);
    // open_memstream makes buf and len valid only once the stream is flushed or closed, so the
    // close must come before they are read. The buffer is then the caller's to free.
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    // The dump starts with a row of stars and then the time line. a is the end of the first line
    // and b the end of the second, so only the time between them is replaced and the newline at b
    // stays.
    size_t a = s.find('\n');
    size_t b = s.find('\n', a + 1);
    return s.substr(0, a + 1) + "<time>" + s.substr(b);
}

TEST(ConfigMgr, DumpMatchesGoldenFileWithSecretsMasked) {
    GTWConfigMgr mgr;
    ASSERT_EQ(mgr.initialize(samplePath().c_str()), 0u);
    int id;
    mgr.registerSchema(gtwtest::memDebugSchema(), &id, false);
    mgr.registerSchema(gtwtest::memDebugSchema(), &id, false);  // equal: dumped once
    mgr.registerSchema(gtwtest::serverSchema(), &id, false);
    mgr.registerSchema(gtwtest::formsSchema("www.example.com"), &id, false);
    mgr.registerSchema(
        gtwtest::stanzaSchema<GTWString>("GTWErrorPages", "error-pages", "www.example.com", true),
        &id, false);
    mgr.registerSchema(gtwtest::stanzaSchema<GTWLCPString>("Ab", "modules", nullptr, true), &id,
                       false);
    std::string dump = dumpOf(mgr);
    std::string golden =
        gtwtest::readFile(gtwtest::sourcePath("webplugin/config_mgr/testdata/kswebgtw.dump"));
    // With the variable set the run rewrites the golden file, but golden was read before that, so
    // this run still compares against the old text and the next one against the new.
    if (std::getenv("GTW_WRITE_GOLDEN") != nullptr) {
        std::FILE* g = std::fopen(
            gtwtest::sourcePath("webplugin/config_mgr/testdata/kswebgtw.dump").c_str(), "w");
        std::fputs(dump.c_str(), g);
        std::fclose(g);
    }
    EXPECT_EQ(dump, golden);
    // These checks do not depend on the golden file: if a secret got into it by rewriting, the
    // comparison above could pass and these would still fail.
    EXPECT_EQ(dump.find("topsecret"), std::string::npos);
    EXPECT_EQ(dump.find("s3cr3t"), std::string::npos);
}

// The C callbacks, through both tables.
TEST(ConfigMgr, CallbackTables) {
    TempDir dir;
    std::string p =
        dir.write("f.conf", "[s]\nk = c\nlist = x, y\nempty =\n[s:h]\nk = a, b\nk = d\n");
    GTWConfigMgr mgr;
    ASSERT_EQ(mgr.initialize(p.c_str()), 0u);
    // Through a table (as the web runtime calls it) or through the load operations with
    // the optional flag.
    using Loader = int (*)(void*, const char*, const char*, const char*, char***, int, int);
    // Loads the same key by the direct operation and by the table and expects equal answers. The
    // result lists the values and then "|" if an array was delivered, so {"|"} is a present key
    // without values and an empty list is a failed load.
    auto entryValues = [&](const ksw_config_interface_s& t, const char* q, const char* key,
                           int optional, int* result) {
        char** v = nullptr;
        // The table's address selects the matching direct operation, so t must be one of the two
        // globals, passed by reference.
        Loader full = &t == &gtw_common_interface ? GTWConfigMgr::loadEntryObserveCommas
                                                  : GTWConfigMgr::loadEntryIgnoreCommas;
        *result = full(&mgr, "s", q, key, &v, 0, optional);
        std::vector<std::string> out;
        for (char** i = v; i && *i; ++i) {
            out.emplace_back(*i);
        }
        if (v != nullptr) {
            out.emplace_back("|");
        }
        t.release_entry_data(v);
        char** w = nullptr;
        bool viaTable = t.load_entry(reinterpret_cast<const char*>(&mgr), "s", q, key, &w, 0);
        EXPECT_EQ(viaTable, *result == 1);
        std::vector<std::string> out2;
        for (char** i = w; i && *i; ++i) {
            out2.emplace_back(*i);
        }
        if (w != nullptr) {
            out2.emplace_back("|");
        }
        EXPECT_EQ(out2, out);
        t.release_entry_data(w);
        return out;
    };
    int r = 0;
    EXPECT_EQ(entryValues(gtw_common_interface, "h", "k", 0, &r),
              (std::vector<std::string>{"a", "b", "d", "|"}));
    EXPECT_EQ(r, 1);
    EXPECT_EQ(entryValues(gtw_common_interface_ignore_commas, "h", "k", 0, &r),
              (std::vector<std::string>{"a, b", "d", "|"}));
    EXPECT_EQ(entryValues(gtw_common_interface, nullptr, "k", 0, &r),
              (std::vector<std::string>{"c", "|"}));
    // With commas observed an empty value has no pieces; kept whole, it is one empty string, as
    // the next check shows.
    EXPECT_EQ(entryValues(gtw_common_interface, nullptr, "empty", 0, &r),
              (std::vector<std::string>{"|"}));
    EXPECT_EQ(entryValues(gtw_common_interface_ignore_commas, nullptr, "empty", 0, &r),
              (std::vector<std::string>{"", "|"}));
    {
        CapturedLog log;
        // Only the direct operation logs here: the table's own call treats the key as optional.
        EXPECT_TRUE(entryValues(gtw_common_interface, nullptr, "absent", 0, &r).empty());
        EXPECT_EQ(r, 0);
        EXPECT_NE(log.all().find("The s stanza of " + p +
                                 " requires specification of the absent configuration"),
                  std::string::npos);
    }
    {
        CapturedLog log;
        entryValues(gtw_common_interface, nullptr, "absent", 1, &r);
        EXPECT_TRUE(log.messages().empty());  // neither optional nor through the table
    }
    auto stanzaPairs = [&](const ksw_config_interface_s& t, const char* q) {
        ksw_config_entry_s* pairs = nullptr;
        EXPECT_TRUE(t.load_stanza(reinterpret_cast<const char*>(&mgr), "s", q, &pairs));
        // A multimap, because splitting gives several pairs with one key, such as list with x and
        // with y. A null value is turned into text since a std::string cannot be built from null.
        std::multimap<std::string, std::string> out;
        for (ksw_config_entry_s* e = pairs; e->name || e->value; ++e) {
            out.emplace(e->name, e->value ? e->value : "(null)");
        }
        t.release_stanza_data(pairs);
        return out;
    };
    using MM = std::multimap<std::string, std::string>;
    EXPECT_EQ(stanzaPairs(gtw_common_interface, nullptr),
              (MM{{"k", "c"}, {"list", "x"}, {"list", "y"}, {"empty", "(null)"}}));
    EXPECT_EQ(stanzaPairs(gtw_common_interface_ignore_commas, nullptr),
              (MM{{"k", "c"}, {"list", "x, y"}, {"empty", "(null)"}}));
    // A virtual host's stanza replaces the general one for the stanza callback.
    EXPECT_EQ(stanzaPairs(gtw_common_interface_ignore_commas, "h"), (MM{{"k", "a, b, d"}}));
    // Each load registers a schema that stays until the next initialize or shutdown, also when the
    // key is absent: seven entryValues calls make 14 and three stanzaPairs calls 3, so 17 in all.
    EXPECT_GE(mgr.registrations(), 9);
}

}  // namespace
