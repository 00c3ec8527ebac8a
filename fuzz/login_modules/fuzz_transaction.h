// A proxy transaction over one raw HTTP request, as the authorization server makes it from the
// plug-in's question (the question written and read back through a local region), for the
// targets that feed requests to the module libraries.
#pragma once

#include <cstdint>
#include <string>

#include "webplugin/core/memory/caching_allocator.h"
#include "webplugin/core/memory/shared_mem.h"
#include "webplugin/msg/core/web_req_question.h"
#include "webplugin/msg/proxy/answer_marshallers.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"

class FuzzTransaction {
  public:
    // Builds the transaction of the request text for the URI from 127.0.0.1; false when any
    // step refuses the input (the target then drops it).
    bool build(const std::string& raw, const char* uri) {
        const int32_t room = static_cast<int32_t>(raw.size()) * 2 + 4096;
        if (m_questionMem.create(nullptr, 0, room) != 0 ||
            m_answerMem.create(nullptr, 0, 65536) != 0 ||
            m_questionWriter.initialize(&m_questionMem, 0, room) != 0 ||
            m_answerWriter.initialize(&m_answerMem, 0, 65536) != 0)
            return false;
        {
            GTWWebReqQuestionMarshaller q;
            q.setHTTPBuffer(GTWBuffer(raw.data(), static_cast<int32_t>(raw.size())));
            q.setURI(GTWStringRef(uri));
            q.setClientIPAddress(GTWStringRef("127.0.0.1"));
            if (q.marshal(m_questionWriter) != 0)
                return false;
        }
        return m_reader.initialize(m_questionWriter) == 0 &&
               m_question.GTWWebReqQuestionUnmarshaller::unmarshal(m_reader, nullptr) == 0 &&
               m_allocator.initialize(GTW_MEM_PROXY_REQUEST, 0, nullptr, 4, 4096) == 0 &&
               m_request.initialize(m_question, &m_answer) == 0 &&
               m_response.initialize(&m_answer, false) == 0 &&
               m_transaction.initialize(&m_answer, &m_request, &m_response) == 0;
    }
    GTWProxyTransaction& transaction() { return m_transaction; }

  private:
    GTWLocalMem m_questionMem, m_answerMem;
    GTWSharedMemAllocator m_questionWriter, m_answerWriter;
    GTWSharedMemIterator m_reader;
    GTWWebReqQuestionUnmarshaller m_question;
    GTWCachingAllocator m_allocator;
    GTWWebTransAnswerMarshaller m_answer{&m_answerWriter};
    GTWProxyRequest m_request{&m_allocator};
    GTWProxyResponse m_response{&m_allocator};
    GTWProxyTransaction m_transaction{&m_allocator};
};
