// The web-request question as the in-server plug-in sends it: a GTWWebReqQuestionMarshaller
// that fills itself from one web-server transaction (its request, server and SSL session) at
// the moment the IPC client asks it to marshal, then writes its elements. Its members, the raw
// request text among them, refer to the transaction's texts, which stay put until the question
// is written (it is written as soon as it is filled) and outlive it. One question serves one
// pass of the core and is written once.
#pragma once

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
    bool m_filled = false;
};
