/*
 * Checks the statistics calls against components whose call-backs count how often they run and
 * note the context they receive. The first tests register through a full descriptor or the short
 * form and compare the report text line by line; one holds a report open in a second thread to see
 * that unregistering waits, and the last drives the periodic reporter through a settings file. The
 * library is shared by the whole process, so each test uses component names of its own. Contexts
 * live on the test's stack, which is why a registered component is unregistered before its test
 * returns.
 */
#include "platform/vraudutl/stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "tests/fixtures/process_util.h"

namespace {

// A component whose call-backs record what the library did with it.
struct Counters {
    int on = 0;
    int off = 0;
    int reset = 0;
    int gets = 0;
    int frees = 0;
    void* last_context = nullptr;
    // Value of the first record; reset_cb sets it to 0, so a report after a reset differs from one
    // before it.
    int32_t pass = 12;
    // These two flags pass between the test thread and the reporting thread and so are atomic; in
    // the threaded test the plain counters are read only after the threads are joined.
    std::atomic<bool> in_get{false};
    std::atomic<bool> slow{false};
};

void on_cb(void* c) {
    static_cast<Counters*>(c)->on++;
    static_cast<Counters*>(c)->last_context = c;
}
void off_cb(void* c) {
    static_cast<Counters*>(c)->off++;
}
void reset_cb(void* c) {
    static_cast<Counters*>(c)->reset++;
    static_cast<Counters*>(c)->pass = 0;
}
// Gets back what get_cb made with strdup, hence std::free; the count lets a test see that both
// strings came back.
void free_cb(void* c, void* text) {
    static_cast<Counters*>(c)->frees++;
    std::free(text);
}
void get_cb(void* c, ks_stats_record_t* records, uint32_t* count) {
    auto* k = static_cast<Counters*>(c);
    k->gets++;
    k->last_context = c;
    // Set before the loop, so a test that sees in_get knows the call-back is running and stays
    // there until slow is cleared.
    k->in_get = true;
    while (k->slow) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    records[0].kind = KS_STATS_LABEL_FORMAT;
    records[0].label.format = "pass\t : %ld";
    records[0].value_type = KS_STATS_VALUE_INT;
    records[0].value.integer = k->pass;
    // Label and value are both heap copies here, so one report leads to two calls of free_cb.
    records[1].kind = KS_STATS_LABEL_GIVEBACK;
    records[1].label.format = strdup("%s");
    records[1].value_type = KS_STATS_VALUE_TEXT;
    records[1].value.text = strdup("max\t : 0.250");
    records[2].kind = KS_STATS_LABEL_MSGID;
    records[2].label.message_id = 0x35F02500;
    records[2].value_type = KS_STATS_VALUE_INT;
    records[2].value.integer = -3;
    records[3].kind = KS_STATS_LABEL_FORMAT;
    records[3].label.format = "two %d %d";  // does not fit one value
    records[3].value_type = KS_STATS_VALUE_INT;
    records[3].value.integer = 5;
    *count = 4;
    k->in_get = false;
}

ks_trace_component_public* component(const char* name) {
    ks_trace_component_public* r = nullptr;
    EXPECT_EQ(0u, ks_trace_register_component(name, &r));
    return r;
}

// The text starts as null, so a refused report gives an empty string, and freeing null does
// nothing.
std::string report(ks_trace_component_public* h, uint32_t expect_status = 0) {
    char* text = nullptr;
    EXPECT_EQ(expect_status, ks_stats_report(h, &text));
    std::string s = text != nullptr ? text : "";
    std::free(text);
    return s;
}

TEST(Stats, CallBacksAreCalledWithTheComponent) {
    Counters k;
    ks_trace_component_public* h = component("st.desc");
    // Room for 8 records is announced while get_cb fills 4; the report must follow the count that
    // the call-back stores.
    ks_stats_component_t d{&k, on_cb, off_cb, reset_cb, get_cb, 8, free_cb};
    ASSERT_EQ(0u, ks_stats_register_component(h, &d));
    // Unlike ks_trace_register_component, which gives 0 for a repeated name, a second statistics
    // registration is refused.
    EXPECT_EQ(KS_STATS_S_EXISTS, ks_stats_register_component(h, &d));

    EXPECT_EQ(0u, ks_stats_on(h));
    EXPECT_EQ(1, k.on);
    EXPECT_EQ(&k, k.last_context);
    EXPECT_EQ(0u, ks_stats_off(h));
    EXPECT_EQ(1, k.off);

    std::string r = report(h);
    EXPECT_EQ(1, k.gets);
    EXPECT_EQ(&k, k.last_context);
    EXPECT_EQ(2, k.frees);  // the give-back format and the text value
    // Each line is the component name, then the label with its value. Without a resolver the
    // message id is printed in hexadecimal, and a format that does not take exactly one value is
    // copied as it stands with the value after it.
    EXPECT_EQ(
        "st.desc pass\t : 12\n"
        "st.desc max\t : 0.250\n"
        "st.desc msg 0x35f02500 -3\n"
        "st.desc two %d %d 5\n",
        r);

    EXPECT_EQ(0u, ks_stats_reset(h));
    EXPECT_EQ(1, k.reset);
    EXPECT_NE(std::string::npos, report(h).find("pass\t : 0\n"));

    // With a resolver the message id becomes its format text.
    ks_stats_set_label_resolver([](uint32_t id) -> const char* {
        return id == 0x35F02500 ? "kswebgtw.stats.authn_pass:\t %ld" : nullptr;
    });
    EXPECT_NE(std::string::npos, report(h).find("st.desc kswebgtw.stats.authn_pass:\t -3\n"));
    // The resolver is set without a handle, so it is cleared here to keep it from changing the
    // reports of later tests.
    ks_stats_set_label_resolver(nullptr);

    EXPECT_EQ(0u, ks_stats_unregister_component(h));
    int gets = k.gets;
    EXPECT_EQ(KS_STATS_S_NOT_REGISTERED, ks_stats_on(h));
    report(h, KS_STATS_S_NOT_REGISTERED);
    EXPECT_EQ(gets, k.gets);  // nothing is called after unregistering
    EXPECT_EQ(KS_STATS_S_NOT_REGISTERED, ks_stats_unregister_component(h));
}

// The short form: context, reset with a status, read call-back, counter count.
struct Alloc {
    uint32_t allocated = 7;
    void* seen = nullptr;
};
uint32_t alloc_reset(void* c) {
    static_cast<Alloc*>(c)->allocated = 0;
    return 0;
}
void alloc_read(void* c, ks_stats_record_t* r, uint32_t* count) {
    auto* a = static_cast<Alloc*>(c);
    a->seen = c;
    // value_type is left untouched here, and the expected report still shows the integer.
    r[0].kind = KS_STATS_LABEL_FORMAT;
    r[0].label.format = "blocks allocated:   %ld";
    r[0].value.integer = static_cast<int32_t>(a->allocated);
    *count = 12;  // claims more than it filled: only what fits the array is read
}

TEST(Stats, ShortFormRegistration) {
    Alloc a;
    ks_trace_component_public* h = component("st.short");
    // Only 1 counter is announced while alloc_read claims 12, so exactly one line may appear.
    ASSERT_EQ(0u, ks_stats_register_component(h, &a, alloc_reset, alloc_read, 1));
    EXPECT_EQ("st.short blocks allocated:   7\n", report(h));
    EXPECT_EQ(&a, a.seen);
    EXPECT_EQ(0u, ks_stats_reset(h));
    EXPECT_EQ("st.short blocks allocated:   0\n", report(h));
    EXPECT_EQ(0u, ks_stats_on(h));  // no on call-back: nothing to do
    EXPECT_EQ(0u, ks_stats_unregister_component(h));
}

TEST(Stats, UnregisterWaitsForARunningCallBack) {
    Counters k;
    k.slow = true;
    ks_trace_component_public* h = component("st.wait");
    ks_stats_component_t d{&k, nullptr, nullptr, nullptr, get_cb, 4, free_cb};
    ASSERT_EQ(0u, ks_stats_register_component(h, &d));
    std::thread reporter([h] { report(h); });
    // Waits until the report is inside get_cb; otherwise the removal could come first and the
    // report would be refused.
    while (!k.in_get) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<bool> unregistered{false};
    std::thread remover([&] {
        EXPECT_EQ(0u, ks_stats_unregister_component(h));
        unregistered = true;
    });
    // Gives the remover time to return too early. On a slow machine the check can miss such an
    // error but cannot fail wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(unregistered.load());  // still inside get
    // Must come before the joins: the reporter cannot leave get_cb while slow is set, and the
    // remover waits for it.
    k.slow = false;
    reporter.join();
    remover.join();
    EXPECT_TRUE(unregistered.load());
    EXPECT_EQ(1, k.gets);
}

TEST(Stats, BadArguments) {
    ks_trace_component_public foreign{};
    ks_stats_component_t d{};
    EXPECT_EQ(KS_STATS_S_BAD_HANDLE, ks_stats_register_component(&foreign, &d));
    EXPECT_EQ(KS_STATS_S_BAD_HANDLE, ks_stats_register_component(nullptr, &d));
    // The handle is valid, so the null descriptor is the only thing to refuse.
    EXPECT_EQ(KS_STATS_S_BAD_ARGUMENT, ks_stats_register_component(component("st.bad"), nullptr));
    EXPECT_EQ(KS_STATS_S_BAD_HANDLE, ks_stats_unregister_component(nullptr));
    EXPECT_EQ(KS_STATS_S_BAD_ARGUMENT, ks_stats_report(component("st.bad"), nullptr));
}

}  // namespace

namespace {

// The context is an atomic because the library's reporter reads it while the test thread may store
// to it.
void one_counter(void* c, ks_stats_record_t* records, uint32_t* count) {
    records[0].kind = KS_STATS_LABEL_FORMAT;
    records[0].label.format = "hits : %d";
    records[0].value_type = KS_STATS_VALUE_INT;
    records[0].value.integer = static_cast<std::atomic<int32_t>*>(c)->load();
    *count = 1;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The settings' [stats] stanza makes the library report the components it names on its own,
// every interval, into the file it names; settings without it stop the reports.
TEST(StatsReporter, ReportsTheNamedComponentsEveryInterval) {
    char tmpl[] = "/tmp/vraudutl_stats_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string settings = dir + "/trace.conf";
    std::string log = dir + "/stats.log";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the library reads it.
    std::ofstream(settings) << "[stats]\nreport-interval = 1\nreport = rep.shown.*\noutput = "
                            << log << "\n";
    setenv("KS_TRACE_SETTINGS", settings.c_str(), 1);
    std::atomic<int32_t> hits{7};
    ks_trace_component_public* shown = nullptr;
    ks_trace_component_public* hidden = nullptr;
    ASSERT_EQ(0u, ks_trace_register_component("rep.shown.a", &shown));
    ASSERT_EQ(0u, ks_trace_register_component("rep.hidden", &hidden));
    for (ks_trace_component_public* h : {shown, hidden}) {
        ASSERT_EQ(0u, ks_stats_register_component(h, &hits, nullptr, one_counter, 1));
    }
    // Needed when an earlier test already started the library, since registration then does not
    // read the settings.
    ks_trace_reload();
    std::string text;
    // Waits at most 200 * 50 ms = 10 s; at one report a second, two should arrive well before
    // that.
    for (int i = 0; i < 200 && count_of(text, "rep.shown.a hits : ") < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        text = kstest::slurp(log);
    }
    // The Z ends the UTC time stamp in front of the component name.
    EXPECT_GE(count_of(text, "Z rep.shown.a hits : 7\n"), 2u) << text;
    EXPECT_EQ(count_of(text, "rep.hidden"), 0u) << text;

    std::ofstream(settings, std::ios::trunc) << "[levels]\n* = 0\n";
    ks_trace_reload();  // returns once the reporter has stopped
    size_t after = kstest::slurp(log).size();
    hits = 8;
    ks_trace_reload();
    EXPECT_EQ(kstest::slurp(log).size(), after);
    for (ks_trace_component_public* h : {shown, hidden}) {
        EXPECT_EQ(0u, ks_stats_unregister_component(h));
    }
    // Puts the process back on its usual settings before the directory is removed.
    unsetenv("KS_TRACE_SETTINGS");
    ks_trace_reload();
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
