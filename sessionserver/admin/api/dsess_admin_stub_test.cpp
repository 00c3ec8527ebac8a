/*
 * Tests the static writers and readers of DSessAdmin on XML text, with no server involved.
 * Requests are compared with the exact expected XML, and one is also wrapped by envelope and
 * parsed by xmllint. Answers go the other way: read wraps a body, lets VRWSOAPStub::readAnswer
 * parse it and passes the return element to readResponse. Structures that were read or made here
 * are released through the dsess_admin_free_* functions.
 */
#include "sessionserver/admin/api/dsess_admin_stub.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The envelope VRWSOAPStub sends around the parameters.
std::string envelope(const std::string& op, const std::string& params) {
    // params goes in as it stands, so it must already be escaped XML. Its ns1 prefix is declared
    // on the operation element here.
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                       "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"") +
           VRWSOAP_ENV_NS + "\" xmlns:xsi=\"" + VRWSOAP_XSI_NS + "\"><SOAP-ENV:Body><ns1:" + op +
           " xmlns:ns1=\"" + DSESS_ADMIN_NAMESPACE + "\">" + params + "</ns1:" + op +
           "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Allocates with new, strdup and calloc to match what dsess_admin_free_attribute releases.
Attribute* make(const char* name, std::initializer_list<const char*> values) {
    auto* a = new Attribute();
    a->name = strdup(name);
    a->values.m_Array = static_cast<char**>(calloc(values.size(), sizeof(char*)));
    for (const char* v : values) {
        a->values.m_Array[a->values.m_Size++] = strdup(v);
    }
    return a;
}

TEST(DSessAdminStub, RequestKeepsOrderAndWritesNullAttributesNil) {
    AttributeList list;
    Attribute* slots[3] = {make("Version", {"6.0.0.0"}), nullptr,
                           make("SessionDataValue", {"a<b", "c"})};
    list.attributes.m_Array = slots;
    list.attributes.m_Size = 3;
    VRWSOAPWriter w;
    DSessAdmin::writeExecute(w, "listSessions", &list);
    // The list and its slots array are on the stack, so dsess_admin_free_list must not be used and
    // the attributes are freed one by one. The XML is compared afterwards, so the writer must not
    // depend on their texts.
    dsess_admin_free_attribute(slots[0]);
    dsess_admin_free_attribute(slots[2]);
    EXPECT_EQ(
        "<ns1:request>listSessions</ns1:request><ns1:inAttrs>"
        "<ns1:attributes><ns1:name>Version</ns1:name><ns1:values>6.0.0.0</ns1:values>"
        "</ns1:attributes><ns1:attributes xsi:nil=\"true\"/>"
        "<ns1:attributes><ns1:name>SessionDataValue</ns1:name><ns1:values>a&lt;b</ns1:values>"
        "<ns1:values>c</ns1:values></ns1:attributes></ns1:inAttrs>",
        w.xml());

    // The whole request is well-formed XML by an outside reader.
    auto file = std::filesystem::temp_directory_path() /
                ("dsess_admin_" + std::to_string(getpid()) + ".xml");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // xmllint opens it. The process id in its name keeps parallel runs apart.
    std::ofstream(file) << envelope("execute", w.xml());
    // popen captures standard output alone; 2>&1 adds the parser's messages, which are shown if
    // the check fails.
    std::string cmd = "xmllint --noout " + file.string() + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    char buf[512];
    std::string out;
    // Reads to the end before pclose, so xmllint is not cut off while still writing.
    while (fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
    }
    // A missing xmllint fails here too, since the shell then exits with a nonzero status.
    EXPECT_EQ(0, pclose(p)) << out;
    std::filesystem::remove(file);
}

TEST(DSessAdminStub, NullListIsNil) {
    VRWSOAPWriter w;
    DSessAdmin::writeExecute(w, "getTraceLevel", nullptr);
    EXPECT_EQ("<ns1:request>getTraceLevel</ns1:request><ns1:inAttrs xsi:nil=\"true\"/>", w.xml());
}

// Reads an answer body as execute does: null when there is no usable answer.
DSessExecuteResponse* read(const std::string& body) {
    // Points into doc, which is destroyed on return; the structure handed back must stand on its
    // own.
    const VRWSOAPNode* response = nullptr;
    std::string why;
    auto doc = VRWSOAPStub::readAnswer(200, envelope("executeResponse", body),
                                       DSESS_ADMIN_NAMESPACE, "execute", &response, &why);
    if (doc == nullptr || response == nullptr) {
        return nullptr;
    }
    return DSessAdmin::readResponse(response->child("executeReturn"));
}

TEST(DSessAdminStub, AnswersAsTheyAreRead) {
    const std::string kv = "<ns1:attributes><ns1:name>KeyId</ns1:name>"
                           "<ns1:values>k1</ns1:values><ns1:values>k2</ns1:values>"
                           "</ns1:attributes>";
    // One answer body with the list count and result it must give. In the first case the empty
    // outAttrs counts as well, so lists is 2.
    struct Case {
        const char* what;
        std::string body;
        int lists;  // -1: no answer
        int result;
    } cases[] = {
        {"lists and result",
         "<ns1:executeReturn><ns1:outAttrs>" + kv + "</ns1:outAttrs><ns1:outAttrs/>"
         "<ns1:result>953516335</ns1:result></ns1:executeReturn>",
         2, 953516335},
        {"no lists", "<ns1:executeReturn><ns1:result>-5</ns1:result></ns1:executeReturn>", 0, -5},
        {"no result", "<ns1:executeReturn><ns1:outAttrs/></ns1:executeReturn>", 1, 0},
        // Lists of another namespace are not the answer's.
        {"foreign lists",
         "<ns1:executeReturn><outAttrs xmlns=\"urn:other\"/><ns1:result>1</ns1:result>"
         "</ns1:executeReturn>",
         0, 1},
        {"nil return", "<ns1:executeReturn xsi:nil=\"true\"/>", -1, 0},
        {"no return", "", -1, 0},
    };
    for (const Case& c : cases) {
        DSessExecuteResponse* r = read(c.body);
        if (c.lists < 0) {
            EXPECT_EQ(nullptr, r) << c.what;
            // Normally r is null here, which the function accepts; an unexpected answer is still
            // freed after the failed check.
            dsess_admin_free_response(r);
            continue;
        }
        // ASSERT rather than EXPECT, because the lines below read through r.
        ASSERT_NE(nullptr, r) << c.what;
        EXPECT_EQ(c.lists, r->outAttrs.m_Size) << c.what;
        EXPECT_EQ(c.result, r->result) << c.what;
        dsess_admin_free_response(r);
    }

    // A nil attribute after a full one must keep its slot: size 2 with null at index 1.
    DSessExecuteResponse* r = read("<ns1:executeReturn><ns1:outAttrs>" + kv +
                                   "<ns1:attributes xsi:nil=\"true\"/></ns1:outAttrs>"
                                   "</ns1:executeReturn>");
    ASSERT_NE(nullptr, r);
    ASSERT_EQ(1, r->outAttrs.m_Size);
    const AttributeList* l = r->outAttrs.m_Array[0];
    ASSERT_EQ(2, l->attributes.m_Size);
    EXPECT_EQ(nullptr, l->attributes.m_Array[1]);
    const Attribute* a = l->attributes.m_Array[0];
    EXPECT_STREQ("KeyId", a->name);
    ASSERT_EQ(2, a->values.m_Size);
    EXPECT_STREQ("k1", a->values.m_Array[0]);
    EXPECT_STREQ("k2", a->values.m_Array[1]);
    // This also runs the free functions over a list with a null entry.
    dsess_admin_free_response(r);
}

}  // namespace
