// Test helpers of the server-side transaction objects: a web-request question written by the
// proxy interface's own marshaller into a process-memory segment and read back, an answer in
// a segment of its own, the request, response and transaction on one caching allocator, and
// the answer's commands read back with the answer iterator.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "webplugin/core/msg/status.h"
#include "webplugin/msg/core/msg_test_util.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"

namespace gtw_web_test {

inline std::string str(const GTWStringRefT<char>& r) {
    return std::string(r.getData(), static_cast<size_t>(r.getLen()));
}
inline std::string str(const GTWBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.getData()), static_cast<size_t>(b.getLen()));
}

// One answer command as read back: its number and its data's texts (name and value, the
// string, the bytes or the number).
struct Cmd {
    int id;
    std::string a;
    std::string b;
    bool operator==(const Cmd& o) const { return id == o.id && a == o.a && b == o.b; }
};
inline std::ostream& operator<<(std::ostream& os, const Cmd& c) {
    return os << "{" << c.id << ", \"" << c.a << "\", \"" << c.b << "\"}";
}

// Splits the request target of a raw request into the URI and query items the plug-in sends.
inline void uriAndQuery(const std::string& raw, std::string* uri, std::string* query) {
    size_t sp = raw.find(' ');
    size_t sp2 = raw.find(' ', sp + 1);
    std::string target = raw.substr(sp + 1, sp2 - sp - 1);
    size_t q = target.find('?');
    *uri = target.substr(0, q);
    *query = q == std::string::npos ? std::string() : target.substr(q + 1);
}

// Writes the web-request question of a raw request (client 10.0.0.1, server www.example.com
// port 80 with site id "site1", then setup's changes) into area and reads it back into question.
inline void buildQuestion(const std::string& raw,
                          const std::function<void(GTWWebReqQuestionMarshaller&)>& setup,
                          GTWMsgTestArea& area, GTWWebReqQuestionUnmarshaller& question,
                          std::string* uri, std::string* query) {
    GTWWebReqQuestionMarshaller q;
    q.setHTTPBuffer(GTWBuffer(raw.data(), static_cast<int32_t>(raw.size())));
    uriAndQuery(raw, uri, query);
    q.setURI(GTWStringRef(uri->c_str()));
    if (!query->empty())
        q.setQuery(GTWStringRef(query->c_str()));
    q.setClientIPAddress(GTWStringRef("10.0.0.1"));
    q.setServerPresent();
    q.getServer().setName(GTWStringRef("www.example.com"));
    q.getServer().setPort(80);
    q.getServer().setVHostID(GTWStringRef("site1"));
    if (setup)
        setup(q);
    EXPECT_EQ(q.marshal(area.writer), 0u);
    EXPECT_EQ(question.GTWWebReqQuestionUnmarshaller::unmarshal(area.reader(), nullptr), 0u);
}

// The code and commands of an answer written into area, as the plug-in would read them.
inline std::vector<Cmd> answerCommands(GTWWebTransAnswerMarshaller* answer, GTWMsgTestArea& area,
                                       int* code = nullptr) {
    EXPECT_EQ(answer->marshal(area.writer), 0u);
    GTWWebTransAnswerIter it;
    EXPECT_EQ(it.unmarshal(area.reader(), nullptr), 0u);
    if (code != nullptr)
        *code = it.getRspCode();
    std::vector<Cmd> out;
    while (it.next()) {
        Cmd c{it.getCmdID(), "", ""};
        switch (c.id) {
            case gtw_req_add_header:
            case gtw_req_set_header:
            case gtw_rsp_add_header:
            case gtw_rsp_set_header: {
                GTWProxyIFMsgNameValue item;
                EXPECT_EQ(it.getCmdData(&item), 0u);
                c.a = str(item.getName());
                c.b = str(item.getValue());
                break;
            }
            case gtw_req_get_body:
            case gtw_rsp_set_response_code:
            case gtw_rsp_set_response_sub_code: {
                GTWProxyIFMsgInt item;
                EXPECT_EQ(it.getCmdData(&item), 0u);
                c.a = std::to_string(item.get());
                break;
            }
            case gtw_req_set_body:
            case gtw_rsp_set_body: {
                GTWProxyIFMsgBuffer item;
                EXPECT_EQ(it.getCmdData(&item), 0u);
                c.a = str(item.get());
                break;
            }
            case gtw_req_set_web_log_user: {
                GTWProxyIFMsgStringList item;
                EXPECT_EQ(it.getCmdData(&item), 0u);
                for (const GTWStringRef* s = item.next(); s != nullptr; s = item.next())
                    c.a += str(*s) + "|";
                break;
            }
            case gtw_req_remove_header:
            case gtw_req_set_method:
            case gtw_req_set_uri:
            case gtw_req_set_version:
            case gtw_req_set_query:
            case gtw_rsp_set_body_from_file:
            case gtw_rsp_set_content_type:
            case gtw_rsp_capture_rsp: {
                GTWProxyIFMsgString item;
                EXPECT_EQ(it.getCmdData(&item), 0u);
                c.a = str(item.get());
                break;
            }
            default:
                break;
        }
        out.push_back(c);
    }
    return out;
}

struct Txn {
    using Setup = std::function<void(GTWWebReqQuestionMarshaller&)>;

    explicit Txn(const std::string& rawRequest, const Setup& setup = Setup(),
                 bool headRequest = false)
        : raw(rawRequest), questionArea(1 << 16), answerArea(1 << 16) {
        GTWWebTransAnswerMarshaller::initializeMemMgr(6, 0x35F02F90u, 10);
        EXPECT_EQ(allocator.initialize(GTW_MEM_PROXY_REQUEST, 0, nullptr, 4, 4096), 0u);
        buildQuestion(raw, setup, questionArea, question, &uri, &query);
        answer = std::make_unique<GTWWebTransAnswerMarshaller>(&answerArea.writer);
        request = std::make_unique<GTWProxyRequest>(&allocator);
        response = std::make_unique<GTWProxyResponse>(&allocator);
        transaction = std::make_unique<GTWProxyTransaction>(&allocator);
        EXPECT_EQ(request->initialize(question, answer.get()), 0u);
        EXPECT_EQ(response->initialize(answer.get(), headRequest), 0u);
        EXPECT_EQ(transaction->initialize(answer.get(), request.get(), response.get()), 0u);
    }
    ~Txn() {
        transaction.reset();
        response.reset();
        request.reset();
        answer.reset();
        GTWWebTransAnswerMarshaller::shutdownMemMgr();
    }

    // The answer's code and commands as the plug-in would read them.
    std::vector<Cmd> commands(int* code = nullptr) { return answerCommands(answer.get(), answerArea, code); }

    std::string raw;
    std::string uri;
    std::string query;
    GTWMsgTestArea questionArea;
    GTWMsgTestArea answerArea;
    GTWCachingAllocator allocator;
    GTWWebReqQuestionUnmarshaller question;
    std::unique_ptr<GTWWebTransAnswerMarshaller> answer;
    std::unique_ptr<GTWProxyRequest> request;
    std::unique_ptr<GTWProxyResponse> response;
    std::unique_ptr<GTWProxyTransaction> transaction;
};

}  // namespace gtw_web_test
