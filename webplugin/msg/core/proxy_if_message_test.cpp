#include "webplugin/msg/core/proxy_if_message.h"

#include <gtest/gtest.h>

#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/timer.h"
#include "webplugin/msg/core/config_messages.h"
#include "webplugin/msg/core/msg_test_util.h"
#include "webplugin/msg/core/web_req_question.h"
#include "webplugin/msg/core/web_trans_answer.h"

namespace {

// Encoded lengths of the items, and the bytes that reading takes back.
TEST(MsgItems, EncodedLengths) {
    GTWProxyIFMsgString empty, three, four;
    three.set(GTWStringRef("abc"));
    four.set(GTWStringRef("abcd"));
    GTWProxyIFMsgBuffer none, five;
    five.set(GTWBuffer("12345", 5));
    GTWProxyIFMsgStringList list(0);
    GTWProxyIFMsgNameInt ni;
    ni.set(GTWStringRef("n"), 7);
    struct {
        GTWProxyIFMsgData* item;
        int32_t length;
    } cases[] = {{&empty, 8}, {&three, 8}, {&four, 12}, {&none, 4}, {&five, 12}, {&list, 4},
                 {&ni, 12}};
    for (auto& c : cases) {
        EXPECT_EQ(c.item->marshal(nullptr, 0), c.length);
        alignas(4) char out[32];
        EXPECT_EQ(c.item->marshal(reinterpret_cast<int32_t*>(out), c.length), c.length);
        EXPECT_EQ(c.item->unmarshal(reinterpret_cast<int32_t*>(out), c.length), c.length);
    }
    alignas(4) char out[16];
    GTWProxyIFMsgString fresh;
    fresh.set(GTWStringRef("abcd"));
    fresh.marshal(reinterpret_cast<int32_t*>(out), 12);
    EXPECT_EQ(std::string(out, 9), W(5) + S("abcd\0", 5));
}

TEST(MsgItems, StringReadingRules) {
    alignas(4) char in[16];
    int32_t zero = 0;
    memcpy(in, &zero, 4);
    GTWProxyIFMsgString s;
    EXPECT_EQ(s.unmarshal(reinterpret_cast<int32_t*>(in), 16), 4);
    EXPECT_EQ(s.get().getLen(), 0);
    int32_t three = 3;
    memcpy(in, &three, 4);
    memcpy(in + 4, "xyz", 3);
    EXPECT_EQ(s.unmarshal(reinterpret_cast<int32_t*>(in), 16), 8);
    EXPECT_EQ(std::string(s.get().getData(), s.get().getLen()), "xyz");
    EXPECT_FALSE(s.get().isTerminated());
    // Counts that run past the element are refused.
    int32_t big = 100;
    memcpy(in, &big, 4);
    EXPECT_EQ(s.unmarshal(reinterpret_cast<int32_t*>(in), 16), -1);
    int32_t huge = -2;
    memcpy(in, &huge, 4);
    EXPECT_EQ(s.unmarshal(reinterpret_cast<int32_t*>(in), 16), -1);
    GTWProxyIFMsgBuffer b;
    EXPECT_EQ(b.unmarshal(reinterpret_cast<int32_t*>(in), 16), -1);
    GTWProxyIFMsgStringList l;
    EXPECT_EQ(l.unmarshal(reinterpret_cast<int32_t*>(in), 16), -1);
    EXPECT_EQ(l.count(), 0u);
    GTWProxyIFMsgNameValue nv;
    memcpy(in, &three, 4);
    EXPECT_EQ(nv.unmarshal(reinterpret_cast<int32_t*>(in), 8), -1);  // no room for the value
}

TEST(MsgItems, ListGrowsAndTraces) {
    GTWProxyIFMsgStringList list(0);
    const char* texts[] = {"a", "b", "c", "d", "e", "f"};
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(list.add(GTWStringRef(texts[i])), 0u);
    EXPECT_FALSE(list.onHeap());
    ASSERT_EQ(list.add(GTWStringRef(texts[5])), 0u);
    EXPECT_TRUE(list.onHeap());
    EXPECT_EQ(list.capacity(), 15u);
    GTWProxyIFMsgStringList two;
    two.add(GTWStringRef("a"));
    two.add(GTWStringRef("b"));
    GTWString out;
    ASSERT_EQ(two.toString(out), 0u);
    EXPECT_STREQ(out.getData(), "[0] a [1] b ");
    EXPECT_STREQ(two.next()->getData(), "a");

    GTWProxyIFMsgInt minus(-5);
    ASSERT_EQ(minus.toString(out), 0u);
    EXPECT_STREQ(out.getData(), "-5");
    GTWProxyIFMsgNameValue nv;
    nv.set(GTWStringRef("Host"), GTWStringRef("x"));
    ASSERT_EQ(nv.toString(out), 0u);
    EXPECT_STREQ(out.getData(), "Name: Host - Value: x");
}

// The web-request question's layout, written and read back.
TEST(WebReqQuestion, LayoutAndReading) {
    {
        GTWMsgTestArea area;
        GTWWebReqQuestionMarshaller q;
        ASSERT_EQ(q.marshal(area.writer), 0u);
        EXPECT_EQ(area.elements(), std::vector<std::string>{W(0)});
        GTWWebReqQuestionUnmarshaller r;
        ASSERT_EQ(r.GTWWebReqQuestionUnmarshaller::unmarshal(area.reader(), nullptr), 0u);
        GTWStringRef s;
        EXPECT_EQ(r.getURI(&s), GTW_S_NOT_AVAILABLE);
        EXPECT_FALSE(r.isSecure());
        EXPECT_EQ(r.getHTTPParser().getLen(), 0);
    }
    {
        GTWMsgTestArea area;
        GTWWebReqQuestionMarshaller q;
        q.setClientIPAddress(GTWStringRef("1.2.3.4"));
        q.setWSAUser(GTWStringRef("bob"));
        ASSERT_EQ(q.marshal(area.writer), 0u);
        EXPECT_EQ(area.elements(),
                  (std::vector<std::string>{W(0x101), W(8) + S("1.2.3.4\0", 8) + W(4) + S("bob\0", 4)}));
    }
    {
        GTWMsgTestArea area;
        GTWWebReqQuestionMarshaller q;
        q.setHTTPBuffer(GTWBuffer("", 0));
        q.setURI(GTWStringRef("/a"));
        q.setServerPresent();
        q.getServer().setPort(443);
        q.setSSLSessionPresent();
        q.getSSLSession().setCanRequestClientCert(false);
        q.getSSLSession().setFlag(GTW_SSL_HAS_CERT, true);
        q.getSSLSession().getCertificate().setSubjectDN(GTWStringRef("cn=x"));
        ASSERT_EQ(q.marshal(area.writer), 0u);
        auto el = area.elements();
        ASSERT_EQ(el.size(), 5u);
        EXPECT_EQ(el[1], "");
        EXPECT_EQ(el[3], W(4) + W(443));
        GTWWebReqQuestionUnmarshaller r;
        ASSERT_EQ(r.GTWWebReqQuestionUnmarshaller::unmarshal(area.reader(), nullptr), 0u);
        GTWStringRef s;
        ASSERT_EQ(r.getURI(&s), 0u);
        EXPECT_STREQ(s.getData(), "/a");
        int port = 0;
        EXPECT_EQ(r.getServer().getPort(&port), 0u);
        EXPECT_EQ(port, 443);
        EXPECT_EQ(r.getServer().getName(&s), GTW_S_NOT_AVAILABLE);
        EXPECT_TRUE(r.isSecure());
        EXPECT_FALSE(r.getSSLSession().canRequestClientCert());
        ASSERT_EQ(r.getSSLSession().getCertificate().getSubjectDN(&s), 0u);
        EXPECT_STREQ(s.getData(), "cn=x");
    }
}

// A question the factory makes takes the block of the thread's last one and starts empty: a
// request without query, server or SSL parts reads none of the previous request's.
TEST(WebReqQuestion, AFactoryQuestionSeesNothingOfThePreviousOne) {
    ASSERT_EQ(GTWWebReqQuestionUnmarshaller::initializeMemMgr(6, 0x35F02F83u, 10), 0u);
    GTWWebReqQuestionFactory factory;
    void* first = nullptr;
    {
        GTWMsgTestArea area;
        GTWWebReqQuestionMarshaller q;
        q.setHTTPBuffer(GTWBuffer("GET /a?b HTTP/1.1\r\n\r\n", -1));
        q.setClientIPAddress(GTWStringRef("1.2.3.4"));
        q.setURI(GTWStringRef("/a"));
        q.setQuery(GTWStringRef("b"));
        q.setWSAUser(GTWStringRef("bob"));
        q.setServerPresent();
        q.getServer().setPort(443);
        q.setSSLSessionPresent();
        q.getSSLSession().getCertificate().setSubjectDN(GTWStringRef("cn=x"));
        ASSERT_EQ(q.marshal(area.writer), 0u);
        GTWProxyIFMessage* m = nullptr;
        ASSERT_EQ(factory.createMsg(&m), 0u);
        first = m;
        ASSERT_EQ(m->unmarshal(area.reader(), nullptr), 0u);
        auto* r = static_cast<GTWWebReqQuestionUnmarshaller*>(m);
        GTWStringRef s;
        ASSERT_EQ(r->getQuery(&s), 0u);
        EXPECT_TRUE(r->isSecure());
        gtw_delete_msg(m);
    }
    {
        GTWMsgTestArea area;
        GTWWebReqQuestionMarshaller q;
        ASSERT_EQ(q.marshal(area.writer), 0u);
        GTWProxyIFMessage* m = nullptr;
        ASSERT_EQ(factory.createMsg(&m), 0u);
        EXPECT_EQ(static_cast<void*>(m), first);  // the same block: the case that matters
        ASSERT_EQ(m->unmarshal(area.reader(), nullptr), 0u);
        auto* r = static_cast<GTWWebReqQuestionUnmarshaller*>(m);
        GTWStringRef s;
        EXPECT_EQ(r->getURI(&s), GTW_S_NOT_AVAILABLE);
        EXPECT_EQ(r->getQuery(&s), GTW_S_NOT_AVAILABLE);
        EXPECT_EQ(r->getClientIPAddress(&s), GTW_S_NOT_AVAILABLE);
        EXPECT_EQ(r->getWSAUser(&s), GTW_S_NOT_AVAILABLE);
        int port = 0;
        EXPECT_EQ(r->getServer().getPort(&port), GTW_S_NOT_AVAILABLE);
        EXPECT_EQ(r->getSSLSession().getCertificate().getSubjectDN(&s), GTW_S_NOT_AVAILABLE);
        EXPECT_FALSE(r->isSecure());
        EXPECT_EQ(r->getHTTPParser().getLen(), 0);
        EXPECT_EQ(r->getFlags(), 0u);
        gtw_delete_msg(m);
    }
    GTWWebReqQuestionUnmarshaller::shutdownMemMgr();
}

// Flags that announce what the buffer does not hold, and counts that run past their element.
TEST(WebReqQuestion, MalformedQuestionsAreRefused) {
    GTWMsgTestArea area;
    GTWProxyIFMsgInt flags(GTW_URI | GTW_SERVER);
    ASSERT_EQ(gtw_msg_write_item(area.writer, flags), 0u);
    GTWWebReqQuestionUnmarshaller r;
    EXPECT_EQ(r.GTWWebReqQuestionUnmarshaller::unmarshal(area.reader(), nullptr),
              GTW_S_IF_NO_ELEMENTS);
    void* p = nullptr;
    ASSERT_EQ(area.writer.allocate(8, &p), 0u);
    int32_t words[2] = {1000, 0};
    memcpy(p, words, 8);
    GTWWebReqQuestionUnmarshaller r2;
    EXPECT_EQ(r2.GTWWebReqQuestionUnmarshaller::unmarshal(area.reader(), nullptr),
              GTW_S_IF_UNMARSHAL);
}

TEST(WebTransAnswer, NamesAndReader) {
    GTWStringRef name;
    GTWWebTransAnswerBase::getCmdName(gtw_rsp_urc_version, &name);
    EXPECT_STREQ(name.getData(), "gtw_rsp_urc_version");
    GTWWebTransAnswerBase::getCmdName(15, &name);
    EXPECT_STREQ(name.getData(), "unassigned");
    GTWWebTransAnswerBase::getRspCodeName(gtw_require_more_body_data, &name);
    EXPECT_STREQ(name.getData(), "gtw_require_more_body_data");

    GTWMsgTestArea area;
    GTWWebTransAnswerIter none;
    EXPECT_EQ(none.unmarshal(area.reader(), nullptr), GTW_S_IF_NO_ELEMENTS);
    void* p = nullptr;
    ASSERT_EQ(area.writer.allocate(8, &p), 0u);
    int32_t head[2] = {1, 1};
    memcpy(p, head, 8);
    ASSERT_EQ(area.writer.allocate(9, &p), 0u);
    memcpy(p, "\x07\0\0\0abcde", 9);
    GTWWebTransAnswerIter it;
    ASSERT_EQ(it.unmarshal(area.reader(), nullptr), 0u);
    EXPECT_EQ(it.getRspCode(), 1);
    EXPECT_EQ(it.getNumCmds(), 1);
    ASSERT_TRUE(it.next());
    EXPECT_EQ(it.getCmdID(), 7);
    GTWBuffer raw;
    it.getRawCmdData(&raw);
    EXPECT_EQ(raw.getLen(), 5);
    GTWProxyIFMsgNameValue nv;
    EXPECT_EQ(it.getCmdData(&nv), GTW_S_IF_UNMARSHAL);
    EXPECT_FALSE(it.next());
}

TEST(SmallQuestions, LayoutsRoundTrip) {
    GTWMsgTestArea area;
    GTWConfigQuestion q(gtw_config_vhost_info);
    ASSERT_EQ(q.marshal(area.writer), 0u);
    EXPECT_EQ(area.elements(), std::vector<std::string>{W(3)});
    GTWConfigQuestion back;
    ASSERT_EQ(back.unmarshal(area.reader(), nullptr), 0u);
    EXPECT_EQ(back.getKind(), 3);

    area.writer.reset();
    GTWWebRspQuestion rsp;
    rsp.setRawResponse(GTWBuffer("HTTP/1.1 200 OK\r\n\r\n", -1));
    rsp.setVHostID(GTWStringRef("vh"));
    rsp.setSecurity(0);
    ASSERT_EQ(rsp.marshal(area.writer), 0u);
    auto el = area.elements();
    ASSERT_EQ(el.size(), 4u);
    EXPECT_EQ(el[2].size(), 8u);
    EXPECT_EQ(el[2].substr(0, 5), W(1) + S("\0", 1));
    EXPECT_EQ(el[3], W(0));
    GTWWebRspQuestion rback;
    ASSERT_EQ(rback.unmarshal(area.reader(), nullptr), 0u);
    GTWStringRef sid;
    EXPECT_EQ(rback.getSessionID(&sid), 0u);
    EXPECT_EQ(sid.getLen(), 0);

    area.writer.reset();
    unsigned char version[20] = {1, 2, 3};
    GTWURCVersionQuestion v;
    v.setVersion(version, 19);
    ASSERT_EQ(v.marshal(area.writer), 0u);
    GTWURCVersionQuestion vback;
    ASSERT_EQ(vback.unmarshal(area.reader(), nullptr), 0u);
    GTWEpochVersion epoch;
    EXPECT_EQ(vback.getVersion(&epoch), GTW_S_SYS_INVALID);
    EXPECT_EQ(GTWWebReqQuestionBase().marshal(area.writer), GTW_S_NOT_SUPPORTED);
}

}  // namespace
