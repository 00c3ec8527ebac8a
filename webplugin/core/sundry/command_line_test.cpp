#include "webplugin/core/sundry/command_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "webplugin/core/file/test_util.h"

using gtwtest::TempDir;

namespace {

std::string str(const GTWLCPStringRef& r) {
    return std::string(r.getData(), r.getLen());
}
std::string str(const GTWStringRef& r) {
    return std::string(r.getData(), r.getLen());
}

// Options (or duplicates) as "name=value" sorted, with their origin when they have one.
template <class Table>
std::multiset<std::pair<std::string, std::string>> listOf(Table& t) {
    std::multiset<std::pair<std::string, std::string>> out;
    for (auto it = t.begin(); !it.atEnd(); ++it) {
        std::string v(it.value()->value.getData(), it.value()->value.getLen());
        if (it.value()->rspFile.getLen() > 0) {
            v += std::string(" from ") + it.value()->rspFile.getData() + " [" +
                 it.value()->rspStanza.getData() + "]";
        }
        out.emplace(std::string(it.key()->getData(), it.key()->getLen()), v);
    }
    return out;
}

using MM = std::multiset<std::pair<std::string, std::string>>;

struct Case {
    std::vector<const char*> args;
    const char* cmd;  // null: none
    MM options;
    MM duplicates;
};

TEST(GTWCmdLine, ArgumentVectors) {
    const Case cases[] = {
        {{"prog", "-a", "-b", "x", "y", "-c"}, "prog", {{"a", ""}, {"b", "x"}, {"c", ""}}, {}},
        {{"-a", "1"}, nullptr, {{"a", "1"}}, {}},
        {{"p", "-a", "1", "-a", "1"}, "p", {{"a", "1"}}, {}},
        {{"p", "-a", "1", "-a", "2"}, "p", {{"a", "1"}}, {{"a", "2"}}},
        {{"p", "-a", "1", "-a", "2", "-a", "3"}, "p", {{"a", "1"}}, {{"a", "2"}, {"a", "3"}}},
        {{"p", "-a", "-5"}, "p", {{"a", ""}, {"5", ""}}, {}},
        {{"p", "--a"}, "p", {{"-a", ""}}, {}},
        {{"p", "-k=v"}, "p", {{"k=v", ""}}, {}},
    };
    for (const auto& c : cases) {
        GTWCmdLine cl;
        ASSERT_EQ(cl.initialize(static_cast<int>(c.args.size()), c.args.data()), 0u);
        GTWLCPStringRef name;
        if (c.cmd != nullptr) {
            ASSERT_EQ(cl.getCmdName(name), 0u);
            EXPECT_EQ(str(name), c.cmd);
        } else {
            EXPECT_EQ(cl.getCmdName(name), GTWCMD_S_NOT_AVAILABLE);
        }
        EXPECT_EQ(listOf(cl.invalidOptions()), c.options) << c.args[1];
        EXPECT_EQ(listOf(cl.duplicateOptions()), c.duplicates) << c.args[1];
        EXPECT_EQ(listOf(cl.duplicateOptionsUTF8()), c.duplicates) << c.args[1];
        EXPECT_EQ(cl.getNumOptions(), c.options.size());
    }
}

TEST(GTWCmdLine, StatesAndValidation) {
    GTWCmdLine cl;
    GTWLCPStringRef v;
    EXPECT_EQ(cl.findOption(GTWLCPString("a"), v), GTWCMD_S_NOT_INIT);
    EXPECT_EQ(cl.getNumOptions(), GTWCMD_S_NOT_INIT);
    EXPECT_EQ(cl.loadRspFile(GTWLCPStringRef("x"), GTWLCPStringRef("y")), GTWCMD_S_NOT_INIT);
    ASSERT_EQ(cl.initialize(0, nullptr), 0u);
    EXPECT_EQ(cl.initialize(0, nullptr), GTWCMD_S_ALREADY_INIT);
    EXPECT_EQ(cl.getNumOptions(), 0u);

    GTWCmdLine c2;
    const char* args[] = {"prog", "-known", "1", "-unknown", "-utf", "caf\xc3\xa9"};
    ASSERT_EQ(c2.initialize(6, args), 0u);
    ASSERT_EQ(c2.findOption(GTWLCPString("known"), v), 0u);
    EXPECT_EQ(str(v), "1");
    c2.validated(GTWLCPString("known"));
    GTWStringRef u;
    ASSERT_EQ(c2.findOption(GTWString("utf"), u), 0u);
    EXPECT_EQ(str(u), "caf\xc3\xa9");
    c2.validated(GTWString("utf"));
    c2.validated(GTWString("never-given"));
    ASSERT_EQ(c2.findOption(GTWLCPString("unknown"), v), 0u);  // found, not validated
    EXPECT_EQ(listOf(c2.invalidOptions()), (MM{{"unknown", ""}}));
    EXPECT_EQ(listOf(c2.invalidOptionsUTF8()), (MM{{"unknown", ""}}));
    c2.validated(GTWLCPString("unknown"));
    EXPECT_EQ(c2.invalidOptions().entries(), 1u);  // built once
    EXPECT_EQ(c2.findOption(GTWLCPString("absent"), v), GTWCMD_S_NOT_AVAILABLE);
}

TEST(GTWCmdLine, ResponseFiles) {
    TempDir dir;
    std::string rsp = dir.write("answers.rsp",
                                "[other]\na = 9\n[ksgtwcfg]\na = 1\nb = 2\nnew\t=\nc = x\nc = y\n");
    chmod(rsp.c_str(), 0444);  // a response file that may only be read
    const char* args[] = {"prog", "-a", "1", "-b", "3", "-rspfile", rsp.c_str()};
    GTWCmdLine cl;
    ASSERT_EQ(cl.initialize(7, args), 0u);
    GTWLCPStringRef file;
    ASSERT_EQ(cl.findOption(GTWLCPString("rspfile"), file), 0u);
    ASSERT_EQ(cl.loadRspFile(file, GTWLCPStringRef("ksgtwcfg")), 0u);
    EXPECT_EQ(listOf(cl.invalidOptions()), (MM{{"a", "1"},
                                               {"b", "3"},
                                               {"rspfile", rsp},
                                               {"new", " from " + rsp + " [ksgtwcfg]"},
                                               {"c", "x from " + rsp + " [ksgtwcfg]"}}));
    EXPECT_EQ(listOf(cl.duplicateOptionsUTF8()),
              (MM{{"b", "2 from " + rsp + " [ksgtwcfg]"}, {"c", "y from " + rsp + " [ksgtwcfg]"}}));
    EXPECT_EQ(cl.loadRspFile(GTWStringRef(rsp.c_str()), GTWStringRef("missing")), 0u);
    EXPECT_EQ(cl.getNumOptions(), 5u);
    EXPECT_EQ(cl.loadRspFile(GTWLCPStringRef("/nonexistent.rsp"), GTWLCPStringRef("ksgtwcfg")),
              0x35F020C0u);
}

// A response file that its reader may not write is read all the same.
TEST(GTWCmdLine, ReadOnlyResponseFile) {
    TempDir dir;
    chmod(dir.path.c_str(), 0755);
    std::string rsp = dir.write("answers.rsp", "[ksgtwcfg]\nhost = example\n");
    chmod(rsp.c_str(), 0444);
    EXPECT_EXIT(
        {
            bool ok = gtwtest::dropPrivileges() && access(rsp.c_str(), W_OK) != 0;
            const char* args[] = {"prog"};
            GTWCmdLine cl;
            GTWLCPStringRef v;
            ok = ok && cl.initialize(1, args) == 0 &&
                 cl.loadRspFile(GTWLCPStringRef(rsp.c_str()), GTWLCPStringRef("ksgtwcfg")) == 0 &&
                 cl.findOption(GTWLCPString("host"), v) == 0 && str(v) == "example";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
