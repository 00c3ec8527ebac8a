#include "webplugin/core/trace/trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "webplugin/core/file/read_file_test_util.h"
#include "webplugin/core/trace/routine_trace.h"

namespace {

// The text after the fixed fields of a log line.
std::string textOf(const std::string& line) {
    size_t p = 0;
    for (int field = 0; field < 7 && p != std::string::npos; ++field) {
        p = line.find(' ', p);
        if (p == std::string::npos)
            break;
        while (p < line.size() && line[p] == ' ')
            ++p;
        if (field == 2)
            p = line.find(' ', p) + 1;  // severity words hold a blank
    }
    return p == std::string::npos ? "" : line.substr(p);
}

class TraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        GTWTraceRegistry::initialize();
        path = ::testing::TempDir() + "/gtwtrace" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
        remove(path.c_str());
        log = new GTWFileLog(path.c_str());
    }
    void TearDown() override {
        GTWTrace::setThreadIP(nullptr);
        GTWTrace::setThreadVH(nullptr);
        GTWTraceRegistry::shutdown();
        if (!attached)
            delete log;
        remove(path.c_str());
    }
    GTWTrace* component(const char* name) {
        GTWTrace* t = GTWTraceRegistry::instance()->add(name, 0, log);
        t->setLog(log, true);
        attached = true;
        return t;
    }
    std::string path;
    GTWFileLog* log;
    bool attached = false;
};

TEST_F(TraceTest, LinesCarryVirtualHostAndClientAddress) {
    GTWTrace* t = component("kswebgtw.test.prefix");
    t->setLevel(9);
    t->trace(1, "f.cpp", 10, "neither known");
    GTWTrace::setThreadIP("10.0.0.5");
    t->trace(1, "f.cpp", 11, "address only");
    GTWTrace::setThreadVH("vh1");
    t->ftrace(1, "f.cpp", 12, "both %s", "known");
    EXPECT_STREQ(GTWTrace::getThreadVH(), "vh1");
    GTWTrace::setThreadVH("");
    EXPECT_EQ(GTWTrace::getThreadVH(), nullptr);
    auto l = gtwtest::fileLines(path);
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(textOf(l[0]), "[] neither known");
    EXPECT_EQ(textOf(l[1]), "[10.0.0.5] address only");
    EXPECT_EQ(textOf(l[2]), "[vh1] [10.0.0.5] both known");
    EXPECT_NE(l[2].find(" kswebgtw.test.prefix TRACE 1 f.cpp 12 "), std::string::npos);
}

TEST_F(TraceTest, LevelGatesLines) {
    GTWTrace* t = component("kswebgtw.test.level");
    t->setLevel(3);
    EXPECT_EQ(t->getLevel(), 3u);
    for (uint32_t level = 0; level <= 5; ++level)
        t->trace(level, "f", 1, "x");
    EXPECT_EQ(gtwtest::fileLines(path).size(), 4u);
}

// The level of all components is set again whenever one may differ: a component added or set
// on its own since the last time.
TEST_F(TraceTest, LevelOfAllReachesLaterAndChangedComponents) {
    GTWTraceRegistry* r = GTWTraceRegistry::instance();
    GTWTrace* a = component("kswebgtw.test.all.a");
    r->setLevel(4);
    EXPECT_EQ(a->getLevel(), 4u);
    GTWTrace* b = r->add("kswebgtw.test.all.b", 1);
    r->setLevel(4);
    EXPECT_EQ(b->getLevel(), 4u);
    a->setLevel(2);
    r->setLevel(4);
    EXPECT_EQ(a->getLevel(), 4u);
    r->setLevel("kswebgtw.test.all.b", 6);
    r->setLevel(4);
    EXPECT_EQ(b->getLevel(), 4u);
    r->setLevel(0);
    EXPECT_EQ(a->getLevel(), 0u);
    EXPECT_EQ(b->getLevel(), 0u);
}

TEST_F(TraceTest, AddFindsTheExistingComponent) {
    GTWTrace* a = component("kswebgtw.test.same");
    GTWFileLog other;
    GTWTrace* b = GTWTraceRegistry::instance()->add("kswebgtw.test.same", 5, &other);
    EXPECT_EQ(a, b);
    EXPECT_EQ(b->getLog(), log);
    EXPECT_EQ(GTWTraceRegistry::instance()->get("kswebgtw.test.same"), a);
    EXPECT_EQ(GTWTraceRegistry::instance()->get("kswebgtw.test.sam"), nullptr);
    GTWTrace* fresh = GTWTraceRegistry::instance()->add("kswebgtw.test.vr");
    EXPECT_NE(fresh->getLog(), nullptr);  // a trace-library writer
    GTWTraceRegistry::instance()->setLevel("kswebgtw.test.same", 2);
    EXPECT_EQ(a->getLevel(), 2u);
}

TEST_F(TraceTest, RegistryIsReferenceCounted) {
    GTWTraceRegistry* r = GTWTraceRegistry::instance();
    GTWTraceRegistry::initialize();
    GTWTraceRegistry::shutdown();
    EXPECT_EQ(GTWTraceRegistry::instance(), r);
    EXPECT_NE(r, nullptr);
}

TEST_F(TraceTest, RoutineTraceIndentsNestedCalls) {
    GTWTrace* t = component("kswebgtw.test.routine");
    t->setLevel(8);
    {
        GTWDebugRoutineTrace a(t, 8, "f.cpp", 1, "outer");
        {
            GTWDebugRoutineTrace b(t, 8, "f.cpp", 2, "middle");
            { GTWDebugRoutineTrace c(t, 8, "inner"); }
        }
    }
    auto l = gtwtest::fileLines(path);
    ASSERT_EQ(l.size(), 6u);
    const char* expect[] = {"[] API ENTRY: outer",         "[] API ENTRY:     middle",
                            "[] API ENTRY:         inner", "[] API EXIT:          inner",
                            "[] API EXIT:      middle",    "[] API EXIT:  outer"};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(textOf(l[i]), expect[i]) << l[i];
    EXPECT_NE(l[2].find(" <unknown> 0 "), std::string::npos);
}

TEST_F(TraceTest, RoutineMadeWhileOffWritesOnlyItsExit) {
    GTWTrace* t = component("kswebgtw.test.offon");
    t->setLevel(0);
    {
        GTWDebugRoutineTrace a(t, 8, "quiet");
        EXPECT_EQ(a.nestingLevel(), 0);
        t->setLevel(9);
    }
    {
        GTWDebugRoutineTrace b(t, 8, "loud");
        EXPECT_EQ(b.nestingLevel(), 1);
    }
    auto l = gtwtest::fileLines(path);
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(textOf(l[0]), "[] API EXIT:  quiet");
    GTWDebugRoutineTrace probe(nullptr, 1, "none");
    EXPECT_EQ(probe.nestingLevel(), 0);
    probe.decrementNestingLevel();
    EXPECT_EQ(probe.nestingLevel(), 0);
}

TEST_F(TraceTest, OneShotLines) {
    GTWTrace* t = component("kswebgtw.test.oneshot");
    t->setLevel(4);
    GTWDebugTrace(t, 4, "x.cpp", 5, "value %d", 7);
    GTWDebugTrace(t, 5, "too deep %s", "x");
    GTWDebugTrace(nullptr, 1, "no component");
    auto l = gtwtest::fileLines(path);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(textOf(l[0]), "[] value 7");
}

// Eight threads serving different hosts write through one file log; every line is whole and
// carries its own thread's host.
TEST_F(TraceTest, ThreadsKeepTheirOwnDetails) {
    GTWTrace* t = component("kswebgtw.test.threads");
    t->setLevel(9);
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) {
        ts.emplace_back([t, i] {
            std::string vh = "vh" + std::to_string(i);
            GTWTrace::setThreadVH(vh.c_str());
            GTWTrace::setThreadIP(("10.0.0." + std::to_string(i)).c_str());
            for (int k = 0; k < 200; ++k)
                t->ftrace(2, "t.cpp", k, "from %d", i);
        });
    }
    for (auto& th : ts)
        th.join();
    auto l = gtwtest::fileLines(path);
    ASSERT_EQ(l.size(), 1600u);
    for (auto& line : l) {
        std::string text = textOf(line);
        int i = text[3] - '0';
        EXPECT_EQ(text, "[vh" + std::to_string(i) + "] [10.0.0." + std::to_string(i) + "] from " +
                            std::to_string(i));
    }
}

}  // namespace
