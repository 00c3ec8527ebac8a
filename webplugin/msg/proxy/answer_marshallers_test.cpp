/*
 * Compares what the three answer writers leave in a small shared memory area, element by element,
 * with the expected bytes. Commands are issued first, marshal then settles the head, and the area
 * is read back as a list of elements. Other cases shrink the area until a write fails, or capture
 * the trace to see what it leaves out. The class memory managers are shared by the suite, while
 * areas and writers belong to one test.
 */
#include "webplugin/msg/proxy/answer_marshallers.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/msg/core/msg_test_util.h"

namespace {

// Keeps the traced lines so that a test can search the whole trace after the writer is done.
class TraceCapture : public GTWLog {
  public:
    std::vector<std::string> lines;

  protected:
    void logImpl(int, const char*, int, const char*, const GTWStringRefT<char>& text) override {
        // The text comes as a pointer and a length, so it is copied by its length and not up to a
        // terminator.
        lines.emplace_back(text.getData(), static_cast<size_t>(text.getLen()));
    }
};

// Starts the class memory managers once, before the first writer is made, and shuts them down in
// reverse order after the last test.
class AnswerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        GTWWebTransAnswerMarshaller::initializeMemMgr(6, 0x35F02F90u, 10);
        GTWConfigAnswerMarshaller::initializeMemMgr(6, 0x35F02F91u, 10);
        GTWURCVersionAnswerMarshaller::initializeMemMgr(6, 0x35F02F92u, 10);
    }
    static void TearDownTestSuite() {
        GTWURCVersionAnswerMarshaller::shutdownMemMgr();
        GTWConfigAnswerMarshaller::shutdownMemMgr();
        GTWWebTransAnswerMarshaller::shutdownMemMgr();
    }
};

TEST_F(AnswerTest, WebTransactionCommandsByteForByte) {
    GTWMsgTestArea area;
    GTWWebTransAnswerMarshaller a(&area.writer);
    // With no command yet, marshal still succeeds and leaves one element, the head: two zero
    // words, the response code and the number of commands.
    ASSERT_EQ(a.marshal(area.writer), 0u);
    EXPECT_EQ(area.elements(), (std::vector<std::string>{W(0) + W(0)}));

    // A null item is allowed for a command without arguments: its element is the command number
    // alone, the single word 30 below.
    ASSERT_EQ(a.addCmd(gtw_rsp_set_keep_alive, nullptr), 0u);
    GTWProxyIFMsgInt code(500);
    ASSERT_EQ(a.addCmd(gtw_rsp_set_response_code, &code), 0u);
    GTWProxyIFMsgNameValue header;
    header.set(GTWStringRef("A"), GTWStringRef("b"));
    ASSERT_EQ(a.addCmd(gtw_req_add_header, &header), 0u);
    GTWBuffer five("12345", 5);
    ASSERT_EQ(a.addRawCmd(gtw_rsp_set_body, &five), 0u);
    // The code is set after four commands were written, yet it must show in the first element. The
    // head already in place is updated and no second one is appended, so there are 5 elements and
    // not 6.
    a.setRspCode(gtw_continue);
    ASSERT_EQ(a.marshal(area.writer), 0u);
    auto el = area.elements();
    ASSERT_EQ(el.size(), 5u);
    EXPECT_EQ(el[0], W(1) + W(4));
    EXPECT_EQ(el[1], W(30));
    EXPECT_EQ(el[2], W(24) + W(500));
    // The 20 bytes are 4 for the command number and 8 for each text: a length word of 2, which
    // counts the terminator, then the letter, the terminator and 2 bytes of padding.
    EXPECT_EQ(el[3].size(), 20u);
    EXPECT_EQ(el[3].substr(0, 10), W(0) + W(2) + "A" + std::string(1, '\0'));
    // A raw command gets no length word and no padding: 4 bytes of number, then the 5 bytes as
    // given.
    EXPECT_EQ(el[4], W(25) + "12345");

    GTWWebTransAnswerIter it;
    ASSERT_EQ(it.unmarshal(area.reader(), nullptr), 0u);
    EXPECT_EQ(it.getNumCmds(), 4);
    int n = 0;
    // Only the header command's data is read here, so reaching 4 also shows that next steps over
    // data that was not unmarshalled.
    while (it.next()) {
        if (it.getCmdID() == gtw_req_add_header) {
            GTWProxyIFMsgNameValue back;
            ASSERT_EQ(it.getCmdData(&back), 0u);
            EXPECT_STREQ(back.getValue().getData(), "b");
        }
        ++n;
    }
    EXPECT_EQ(n, 4);

    // reset drops the four commands and the count starts again, but the first word of the new head
    // is still the 1 set before it.
    a.reset();
    ASSERT_EQ(a.addCmd(gtw_rsp_set_keep_alive, nullptr), 0u);
    ASSERT_EQ(a.marshal(area.writer), 0u);
    EXPECT_EQ(area.elements(), (std::vector<std::string>{W(1) + W(1), W(30)}));
}

// The text commands written directly are the items' commands byte for byte, every padding
// length, and a command without room empties the answer as an item's does.
TEST_F(AnswerTest, DirectTextCommandsAreTheirItemsCommands) {
    const struct {
        const char* name;
        const char* value;
    } cases[] = {{"", ""},        {"A", "b"},           {"ab", "cde"},
                 {"abc", "1234"}, {"kq-user", "alice"}, {"kq-groups", "\"g1\",\"g2\""}};
    // With their terminators the first four names take 1, 2, 3 and 4 bytes, which need 3, 2, 1 and
    // 0 bytes of padding to fill a word.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        GTWMsgTestArea byItem, direct;
        GTWWebTransAnswerMarshaller a(&byItem.writer), b(&direct.writer);
        GTWProxyIFMsgNameValue pair;
        pair.set(GTWStringRef(c.name), GTWStringRef(c.value));
        GTWProxyIFMsgString text;
        text.set(GTWStringRef(c.value));
        ASSERT_EQ(a.addCmd(gtw_req_set_header, &pair), 0u);
        ASSERT_EQ(a.addCmd(gtw_req_remove_header, &text), 0u);
        ASSERT_EQ(
            b.addNameValueCmd(gtw_req_set_header, GTWStringRef(c.name), GTWStringRef(c.value)), 0u);
        ASSERT_EQ(b.addStringCmd(gtw_req_remove_header, GTWStringRef(c.value)), 0u);
        ASSERT_EQ(a.marshal(byItem.writer), 0u);
        ASSERT_EQ(b.marshal(direct.writer), 0u);
        EXPECT_EQ(direct.elements(), byItem.elements());
    }

    GTWMsgTestArea area(64);
    GTWMsgCapture messages;
    GTWWebTransAnswerMarshaller a(&area.writer);
    GTWProxyIFMsgInt code(200);
    ASSERT_EQ(a.addCmd(gtw_rsp_set_response_code, &code), 0u);
    const std::string big(60, 'x');
    EXPECT_EQ(a.addNameValueCmd(gtw_rsp_set_header, GTWStringRef("X"), GTWStringRef(big.c_str())),
              GTW_S_NO_MEMORY);
    // This fails even though the answer was just emptied: the 60 characters, the command number
    // and the length word alone need 68 bytes of the 64. Each failure logs its own message, hence
    // the count of 2.
    EXPECT_EQ(a.addStringCmd(gtw_req_remove_header, GTWStringRef(big.c_str())), GTW_S_NO_MEMORY);
    EXPECT_EQ(messages.count(GTW_S_IPC_NO_ROOM), 2u);
    ASSERT_EQ(a.addCmd(gtw_rsp_set_keep_alive, nullptr), 0u);
    ASSERT_EQ(a.marshal(area.writer), 0u);
    EXPECT_EQ(area.elements(), (std::vector<std::string>{W(0) + W(1), W(30)}));
}

// A full answer area: the failing command empties the answer to a valid bare head.
TEST_F(AnswerTest, FullAreaKeepsAValidHead) {
    GTWMsgTestArea area(64);
    GTWMsgCapture messages;
    GTWWebTransAnswerMarshaller a(&area.writer);
    GTWProxyIFMsgInt code(200);
    ASSERT_EQ(a.addCmd(gtw_rsp_set_response_code, &code), 0u);
    GTWBuffer big(std::string(40, 'x').c_str(), 40);
    GTWProxyIFMsgBuffer body;
    body.set(big);
    EXPECT_EQ(a.addCmd(gtw_rsp_set_body, &body), GTW_S_NO_MEMORY);
    EXPECT_EQ(messages.count(GTW_S_IPC_NO_ROOM), 1u);
    EXPECT_EQ(a.addRawCmd(gtw_rsp_set_body, &big), GTW_S_NO_MEMORY);
    ASSERT_EQ(a.addCmd(gtw_rsp_set_keep_alive, nullptr), 0u);
    ASSERT_EQ(a.marshal(area.writer), 0u);
    // The count is 1 and the response code command is gone: a caller that goes on after a failure
    // ends up with an answer holding only what it added later.
    EXPECT_EQ(area.elements(), (std::vector<std::string>{W(0) + W(1), W(30)}));

    // An area that cannot hold even the head: reported, nothing written past it.
    GTWMsgTestArea tiny(12);
    GTWSharedMemAllocator edge;
    ASSERT_EQ(edge.initialize(&tiny.mem, 4, 8), 0u);
    GTWWebTransAnswerMarshaller none(&edge);
    // Without a head even a command that carries no data is refused, and marshal returns the same
    // status, so a caller that missed the first failure still meets it at the end.
    EXPECT_EQ(none.addCmd(gtw_rsp_set_keep_alive, nullptr), GTW_S_NO_MEMORY);
    EXPECT_EQ(none.marshal(edge), GTW_S_NO_MEMORY);
    GTWConfigAnswerMarshaller cnone(&edge);
    GTWProxyIFMsgInt one(1);
    EXPECT_EQ(cnone.addConfigData(gtw_config_flags, &one), GTW_S_NO_MEMORY);
    EXPECT_EQ(cnone.marshal(edge), GTW_S_NO_MEMORY);
}

TEST_F(AnswerTest, TraceHidesBodiesAndCredentials) {
    GTWWebTransAnswerMarshaller::initializeTrace();
    GTWTrace* t = GTWWebTransAnswerMarshaller::m_trace;
    auto* log = new TraceCapture;
    t->setLog(log, true);
    t->setLevel(5);
    GTWMsgTestArea area;
    GTWWebTransAnswerMarshaller a(&area.writer);
    GTWProxyIFMsgBuffer body;
    body.set(GTWBuffer("secret-body", -1));
    a.addCmd(gtw_req_set_body, &body);
    GTWBuffer raw("secret-raw", -1);
    a.addRawCmd(gtw_req_set_body, &raw);
    // A submitted form's query: its length only.
    GTWProxyIFMsgString query;
    // The text has 18 bytes, 6 for the user field, 1 for the separator and 11 for the password
    // field, which is the number the trace must show.
    query.set(GTWStringRef("user=a&pass=secret"));
    a.addCmd(gtw_req_set_query, &query);
    // The lower-case spelling checks that the case of a name does not matter. Set-Cookie, the one
    // name starting with S, goes out as a response header, so both directions are covered.
    const char* names[] = {"Authorization", "proxy-authorization", "Cookie", "Set-Cookie",
                           "KQ-Creds"};
    for (const char* n : names) {
        GTWProxyIFMsgNameValue h;
        h.set(GTWStringRef(n), GTWStringRef("secret-value"));
        a.addCmd(n[0] == 'S' ? gtw_rsp_add_header : gtw_req_set_header, &h);
    }
    // An ordinary header must still show its value; otherwise a trace with nothing in it would
    // pass the search for the secret.
    GTWProxyIFMsgNameValue host;
    host.set(GTWStringRef("Host"), GTWStringRef("x"));
    a.addCmd(gtw_req_set_header, &host);
    t->setLevel(0);
    std::string all;
    for (auto& l : log->lines)
        all += l + "\n";
    EXPECT_EQ(all.find("secret"), std::string::npos) << all;
    EXPECT_NE(all.find("cmd(gtw_req_set_body): <data not displayed for security reasons>"),
              std::string::npos);
    EXPECT_NE(all.find("raw cmd(gtw_req_set_body): <data not displayed for security reasons>"),
              std::string::npos);
    EXPECT_NE(all.find("Name: Host - Value: x"), std::string::npos);
    EXPECT_NE(all.find("cmd(gtw_req_set_query): <query of 18 bytes>"), std::string::npos) << all;
    EXPECT_NE(all.find("New Request"), std::string::npos);
}

TEST_F(AnswerTest, ConfigurationAnswerByteForByte) {
    GTWMsgTestArea area;
    GTWConfigAnswerMarshaller a(&area.writer);
    GTWProxyIFMsgInt off(0);
    ASSERT_EQ(a.addConfigData(gtw_config_urc_info, &off), 0u);
    ASSERT_EQ(a.marshal(area.writer), 0u);
    // The head here is a single word, the number of items; the item follows as its kind, 2, and
    // its value, 0.
    EXPECT_EQ(area.elements(), (std::vector<std::string>{W(1), W(2) + W(0)}));

    GTWMsgTestArea small(40);
    GTWMsgCapture messages;
    GTWConfigAnswerMarshaller b(&small.writer);
    GTWProxyIFMsgNameInt uri;
    // The URI has 37 characters, so with the words for its kind and its integer it needs at least
    // 45 bytes of the 40.
    uri.set(GTWStringRef("vh:/a/very/long/uri/that/does/not/fit"), 4);
    EXPECT_EQ(b.addConfigData(gtw_config_post_uris, &uri), GTW_S_NO_MEMORY);
    EXPECT_EQ(messages.count(GTW_S_IPC_NO_ROOM), 1u);
}

TEST_F(AnswerTest, CacheVersionAnswerByteForByte) {
    unsigned char version[20];
    for (int i = 0; i < 20; ++i)
        version[i] = static_cast<unsigned char>(i);
    {
        GTWMsgTestArea area;
        GTWURCVersionAnswerMarshaller a(&area.writer);
        // A null list is allowed and leaves the version alone in the answer. setData writes it at
        // once, with no call of marshal.
        ASSERT_EQ(a.setData(version, nullptr), 0u);
        auto el = area.elements();
        ASSERT_EQ(el.size(), 1u);
        EXPECT_EQ(el[0], W(20) + std::string(reinterpret_cast<char*>(version), 20));
    }
    GTWProxyURCDatabaseList dbs;
    auto* db = new GTWProxyURCDatabaseEntry;
    db->key.assign("vh");
    db->branches = new GTWList<GTWProxyURCBranchEntry>;
    auto* b = new GTWProxyURCBranchEntry;
    b->branch.assign("/pub");
    b->permission.assign("*");
    db->branches->append(b);
    dbs.append(db);
    auto* empty = new GTWProxyURCDatabaseEntry;
    empty->key.assign("other");
    empty->branches = new GTWList<GTWProxyURCBranchEntry>;
    dbs.append(empty);
    GTWMsgTestArea area;
    GTWURCVersionAnswerMarshaller a(&area.writer);
    ASSERT_EQ(a.setData(version, &dbs), 0u);
    auto el = area.elements();
    // The six elements are the version, then key, branch count and one branch for the first
    // database, then key and a zero count for the second. The length word 3 of the first key
    // counts its terminator.
    ASSERT_EQ(el.size(), 6u);
    EXPECT_EQ(el[1].substr(0, 7), W(3) + "vh" + std::string(1, '\0'));
    EXPECT_EQ(el[2], W(1));
    EXPECT_EQ(el[5], W(0));
    GTWMsgTestArea small(60);
    GTWMsgCapture messages;
    GTWURCVersionAnswerMarshaller s(&small.writer);
    EXPECT_EQ(s.setData(version, &dbs), GTW_S_NO_MEMORY);
    // After a failure nothing stays, not even the version, so a reader cannot take part of the
    // list for the whole.
    EXPECT_EQ(small.writer.getLength(), 0);
    EXPECT_EQ(messages.count(GTW_S_IPC_NO_ROOM), 1u);
}

}  // namespace
