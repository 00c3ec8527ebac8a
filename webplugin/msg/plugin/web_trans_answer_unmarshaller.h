// The in-server plug-in's reader of the web-transaction answer (type 3). It builds no model of
// the answer: each command is applied to the web server's transaction as it is read, the
// pieces of a new response body are collected on the way, and at the end the body lengths
// are written and headers and bodies finalised. The IPC client makes the reader through
// GTWWebTransAnswerUnmarshallerFactory and reads it with the transaction as its target; the
// caller then takes the answer's code and releases the reader. Every length comes from the
// item readers, which refuse an item that runs past its element.
#pragma once

#include "webplugin/msg/core/web_trans_answer.h"
#include "webplugin/core/memory/caching_allocator.h"

class GTWTransaction;

class GTWWebTransAnswerUnmarshaller : public GTWWebTransAnswerIter,
                                      public GTWClassMemMgr<GTWWebTransAnswerUnmarshaller> {
  public:
    using GTWClassMemMgr<GTWWebTransAnswerUnmarshaller>::operator new;
    using GTWClassMemMgr<GTWWebTransAnswerUnmarshaller>::operator delete;
    // context: the GTWTransaction* the commands apply to.
    uint32_t unmarshal(GTWSharedMemIterator& iterator, void* context) override;
    int getType() const override { return GTW_MSG_WEB_TRANS_ANSWER; }

  private:
    uint32_t apply(GTWTransaction& t, bool* stop);
};

using GTWWebTransAnswerUnmarshallerFactory = GTWClassMsgFactory<GTWWebTransAnswerUnmarshaller, GTW_MSG_WEB_TRANS_ANSWER>;

// Shared by the plug-in's readers: logs code through the transaction with the UTF-8 text of
// status and status itself, and returns status.
uint32_t gtw_plugin_log_failure(GTWTransaction& t, uint32_t code, uint32_t status);
