#include "sessionserver/admin/api/vrksv_admin_attrs.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sessionserver/core/svcutl/vrs_svc.h"

namespace {

using namespace vrksv_admin_status;

class AdminAttrs : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(1, vrsmsg_init("vrksv_admin_attrs_test", 1)); }
};

std::vector<std::string> values_of(const Attribute* a) {
    std::vector<std::string> out;
    for (int i = 0; i < a->values.m_Size; ++i) {
        out.emplace_back(a->values.m_Array[i]);
    }
    return out;
}

TEST_F(AdminAttrs, ValuesOfOneNameGoToOneAttribute) {
    VRKSVAdminInAttrList in;
    in.reset(3);
    ASSERT_EQ(0u, in.add("SessionRealm", "r"));
    for (const char* v : {"v1", "v2", "v3"}) {
        ASSERT_EQ(0u, in.add("SessionDataValue", v));
    }
    const char* more[] = {"r2", "r3"};
    ASSERT_EQ(0u, in.addValues("SessionRealm", more, 2));
    ASSERT_EQ(2, in.attributes.m_Size);
    EXPECT_STREQ("SessionRealm", in.attributes.m_Array[0]->name);
    EXPECT_EQ((std::vector<std::string>{"r", "r2", "r3"}), values_of(in.attributes.m_Array[0]));
    EXPECT_EQ((std::vector<std::string>{"v1", "v2", "v3"}), values_of(in.attributes.m_Array[1]));

    // Names compare exactly: another case is another attribute.
    ASSERT_EQ(0u, in.add("sessionrealm", "x"));
    EXPECT_EQ(3, in.attributes.m_Size);
}

TEST_F(AdminAttrs, FullListRefusesEvenAKnownName) {
    VRKSVAdminInAttrList in;
    EXPECT_EQ(noMemory, in.add("Version", "6.0.0.0"));  // no room reserved
    in.reserve(1);
    ASSERT_EQ(0u, in.add("Version", "6.0.0.0"));
    EXPECT_EQ(noMemory, in.add("Version", "again"));
    EXPECT_EQ(noMemory, in.add("UserName", "u"));
    ASSERT_EQ(1, in.attributes.m_Size);
    EXPECT_EQ((std::vector<std::string>{"6.0.0.0"}), values_of(in.attributes.m_Array[0]));

    // A reset starts empty with the new room.
    in.reset(2);
    EXPECT_EQ(0, in.attributes.m_Size);
    EXPECT_EQ(2, in.capacity());
    ASSERT_EQ(0u, in.add("UserName", "u"));
}

TEST_F(AdminAttrs, AbsentValueLeavesNothingBehind) {
    VRKSVAdminInAttrList in;
    in.reset(2);
    ASSERT_EQ(0u, in.add("SessionName", "s1"));
    const char* values[] = {"s2", nullptr};
    EXPECT_EQ(noMemory, in.addValues("SessionName", values, 2));
    EXPECT_EQ(noMemory, in.addValues("SessionRealm", values, 2));
    ASSERT_EQ(1, in.attributes.m_Size);
    EXPECT_EQ((std::vector<std::string>{"s1"}), values_of(in.attributes.m_Array[0]));
}

TEST_F(AdminAttrs, IntegersAsHexText) {
    const std::pair<int32_t, const char*> cases[] = {
        {0, "0x0"},           {255, "0xff"},          {-1, "-0x1"},
        {INT_MAX, "0x7fffffff"}, {INT_MIN, "-0x80000000"},
    };
    for (const auto& [v, text] : cases) {
        VRKSVAdminInAttrList in;
        in.reset(1);
        ASSERT_EQ(0u, in.addInt("Level", v));
        EXPECT_EQ((std::vector<std::string>{text}), values_of(in.attributes.m_Array[0])) << v;
    }
}

// An answer of lists, each a list of (name, values).
using Spec = std::vector<std::vector<std::pair<const char*, std::vector<const char*>>>>;

DSessExecuteResponse* answer(const Spec& spec) {
    auto* r = new DSessExecuteResponse();
    r->outAttrs.m_Array = static_cast<AttributeList**>(calloc(spec.size() + 1, sizeof(void*)));
    for (const auto& list : spec) {
        auto* l = new AttributeList();
        l->attributes.m_Array = static_cast<Attribute**>(calloc(list.size() + 1, sizeof(void*)));
        for (const auto& [name, values] : list) {
            auto* a = new Attribute();
            a->name = strdup(name);
            a->values.m_Array = static_cast<char**>(calloc(values.size() + 1, sizeof(char*)));
            for (const char* v : values) {
                a->values.m_Array[a->values.m_Size++] = v != nullptr ? strdup(v) : nullptr;
            }
            l->attributes.m_Array[l->attributes.m_Size++] = a;
        }
        r->outAttrs.m_Array[r->outAttrs.m_Size++] = l;
    }
    return r;
}

std::string first_value(VRKSVAdminOutAttrLists& out, VRKSVAdminSearchPos* pos = nullptr) {
    char** values = nullptr;
    int n = 0;
    out.getValues(&values, &n, pos);
    return n > 0 && values[0] != nullptr ? values[0] : "";
}

TEST_F(AdminAttrs, SearchesWalkListsOrStayInOne) {
    VRKSVAdminOutAttrLists out;
    out.setResponse(answer({
        {{"Replica", {"a"}}, {"Joined", {"1"}}},
        {{"Replica", {"b"}}},
        {{"Joined", {"3"}}, {"Replica", {"c"}}, {"Replica", {"c2"}}},
    }));
    EXPECT_EQ(3, out.getListCount());

    // Every "Replica" of the answer, in order.
    std::vector<std::string> seen;
    VRKSVAdminSearchPos pos;
    for (uint32_t st = out.find("getReplicaSetInfo", "Replica", false, true, &pos); st == 0;
         st = out.findNext(&pos)) {
        seen.push_back(first_value(out, &pos));
    }
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "c2"}), seen);

    // A search of one list after one that ended in the third list looks only there.
    VRKSVAdminSearchPos third;
    ASSERT_EQ(0u, out.find("op", "Replica", true, true, &third));
    ASSERT_EQ(0u, out.findNext(&third));
    ASSERT_EQ(0u, out.findNext(&third));
    EXPECT_EQ("c", first_value(out, &third));
    VRKSVAdminSearchPos copy = third;
    ASSERT_EQ(0u, out.find("op", "Joined", true, false, &copy));
    EXPECT_EQ("3", first_value(out, &copy));
    // In the second list there is no "Joined": a one-list search does not run on into the third.
    VRKSVAdminSearchPos second;
    ASSERT_EQ(0u, out.find("op", "Replica", true, true, &second));
    ASSERT_EQ(0u, out.findNext(&second));
    EXPECT_EQ("b", first_value(out, &second));
    copy = second;
    EXPECT_EQ(noMoreEntries, out.find("op", "Joined", true, false, &copy));

    // The built-in position; a one-list walk ends with its list.
    ASSERT_EQ(0u, out.find("op", "Replica", true, true));
    ASSERT_EQ(0u, out.find("op", "Joined", true, false));
    EXPECT_EQ("1", first_value(out));
    EXPECT_EQ(noMoreEntries, out.findNext());
}

TEST_F(AdminAttrs, MissingAttributeIsLoggedUnlessQuiet) {
    VRKSVAdminOutAttrLists out;
    out.setResponse(answer({{{"Version", {"6.0"}}}}));
    testing::internal::CaptureStderr();
    EXPECT_EQ(noMoreEntries, out.find("listSessions", "NumResults", true, true));
    std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_EQ("", quiet);
    testing::internal::CaptureStderr();
    EXPECT_EQ(incompleteData, out.find("listSessions", "NumResults", false, true));
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, logged.find("HVJSC0306E")) << logged;
    EXPECT_NE(std::string::npos, logged.find("listSessions operation")) << logged;
    EXPECT_NE(std::string::npos, logged.find("expected data: NumResults.")) << logged;
    EXPECT_EQ(noMoreEntries, out.findNext());
}

TEST_F(AdminAttrs, Conversions) {
    struct Case {
        std::vector<const char*> values;
        uint32_t intStatus;
        int32_t intValue;
        uint32_t uintStatus;
        uint32_t uintValue;
    } cases[] = {
        {{"10"}, 0, 10, 0, 10},
        {{"0x10"}, unexpectedData, 0, 0, 16},
        {{"010"}, 0, 10, 0, 8},
        {{"10 "}, unexpectedData, 0, unexpectedData, 0},
        {{"-7"}, 0, -7, unexpectedData, 0},
        {{"4294967295"}, unexpectedData, 0, 0, 4294967295u},
        {{"4294967296"}, unexpectedData, 0, unexpectedData, 0},
        {{""}, unexpectedData, 0, unexpectedData, 0},
        {{nullptr}, unexpectedData, 0, unexpectedData, 0},
        {{}, unexpectedData, 0, unexpectedData, 0},
        {{"5", "x"}, 0, 5, 0, 5},  // the first value counts
    };
    for (const Case& c : cases) {
        const std::string label = c.values.empty() || c.values[0] == nullptr
                                      ? "(none)"
                                      : std::string("\"") + c.values[0] + "\"";
        VRKSVAdminOutAttrLists out;
        out.setResponse(answer({{{"Level", c.values}}}));
        ASSERT_EQ(0u, out.find("getTraceLevel", "Level", false, true));
        int32_t i = 0;
        uint32_t u = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.intStatus, out.getInt(&i)) << label;
        EXPECT_EQ(c.uintStatus, out.getUInt(&u)) << label;
        std::string log = testing::internal::GetCapturedStderr();
        if (c.intStatus == 0) {
            EXPECT_EQ(c.intValue, i) << label;
        }
        if (c.uintStatus == 0) {
            EXPECT_EQ(c.uintValue, u) << label;
        }
        if (c.intStatus != 0 || c.uintStatus != 0) {
            EXPECT_NE(std::string::npos, log.find("HVJSC0304E")) << label << log;
            EXPECT_NE(std::string::npos, log.find("for the Level attribute")) << label << log;
        }
    }
}

}  // namespace
