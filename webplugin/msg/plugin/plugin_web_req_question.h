// The web-request question as the in-server plug-in sends it: a GTWWebReqQuestionMarshaller
// that fills itself from one web-server transaction (its request, server and SSL session) at
// the moment the IPC client asks it to marshal, then writes its elements. It keeps its own
// copy of the raw request text for the exchange; every other member refers to the
// transaction's texts, which outlive the question. One question serves one pass of the core.
#pragma once

#include <memory>

#include "webplugin/msg/core/web_req_question.h"

class GTWTransaction;

class GTWPluginWebReqQuestion : public GTWWebReqQuestionMarshaller {
  public:
    explicit GTWPluginWebReqQuestion(GTWTransaction& transaction) : m_transaction(transaction) {}
    // Fills the question (once) and writes it; the first error of either.
    uint32_t marshal(GTWSharedMemAllocator& allocator) override;
    uint32_t unmarshal(GTWSharedMemIterator&, void*) override { return 0x35F02001u; }
    uint32_t fill();

  private:
    GTWTransaction& m_transaction;
    std::unique_ptr<unsigned char[]> m_rawCopy;
    bool m_filled = false;
};
