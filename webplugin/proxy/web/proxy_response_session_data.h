// GTWProxyResponseSessionData: what a capturing transaction leaves in the user's session for
// its second phase, when the back end's response comes back: a copy of the first phase's
// web-request question and the response commands of its answer, under the transaction's
// capture key. The second phase restores the question into its request and replays the
// commands into its answer. A session holds the saved responses of its capturing transactions
// in one chain (the first filed in the session, owning the rest), so that transactions of one
// session that capture at the same time keep their own. The object owns the question copy and
// the command copies; it is never replicated to other servers.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/buffer.h"
#include "webplugin/core/list/list.h"
#include "webplugin/core/memory/shared_mem.h"
#include "webplugin/proxy/module/session/session_data.h"

class GTWProxyTransaction;
class GTWSharedMemIterator;
class GTWWebReqQuestionUnmarshaller;

class GTWProxyResponseSessionData : public GTWSessionData {
  public:
    // One saved response command; data is a heap copy of its raw item, empty once replayed.
    class RspCmd {
      public:
        GTW_ALLOCATOR_AWARE_OPERATORS
        RspCmd(int id, unsigned char* copy, int32_t length) : cmd(id), data(copy, length) {}
        RspCmd(const RspCmd&) = delete;
        RspCmd& operator=(const RspCmd&) = delete;
        ~RspCmd() { release(); }
        void release();

        int cmd;
        GTWBuffer data;
    };

    // The session-data kind and owner under which the virtual host files it.
    static const char* const kType;
    static const char* const kInstance;

    explicit GTWProxyResponseSessionData(GTWAllocator* allocator);
    GTWProxyResponseSessionData(const GTWProxyResponseSessionData&) = delete;
    GTWProxyResponseSessionData& operator=(const GTWProxyResponseSessionData&) = delete;
    ~GTWProxyResponseSessionData() override;

    // Not supported: a saved response stays on the server that made it.
    int import(const GTWSessionData*) override;
    int clone(GTWSessionData*) const override;

    // Saved responses a session keeps at most: a newer one lets the oldest go (a captured
    // response that never came back).
    static constexpr int kMaxSaved = 16;

    // Copies the finalised transaction's question, its response commands (all but the
    // request commands and the capture command) and its capture key.
    int saveResponse(GTWProxyTransaction* transaction);
    const GTWString& captureKey() const { return m_captureKey; }
    // The chain starting at head with data added at its end; beyond kMaxSaved the oldest
    // goes (deleted). The chain's new head.
    static GTWProxyResponseSessionData* add(GTWProxyResponseSessionData* head,
                                            GTWProxyResponseSessionData* data);
    // Takes the saved response of the capture key (of its transaction's number) out of the
    // chain starting at *head (null when none has it); *head becomes the head of what is left.
    static GTWProxyResponseSessionData* take(GTWProxyResponseSessionData** head,
                                             const GTWStringRef& key);
    // Binds the transaction's request to the saved question (through the caller's iterator and
    // reader, which must live as long as the request) and appends the saved commands to its
    // answer; a restored HEAD request keeps the response's body setters silent.
    int restoreResponse(GTWProxyTransaction* transaction, GTWSharedMemIterator* iterator,
                        GTWWebReqQuestionUnmarshaller* question);

    const GTWList<RspCmd>& commands() const { return m_commands; }

  private:
    GTWLocalMem m_memory;
    GTWString m_captureKey;
    GTWProxyResponseSessionData* m_next = nullptr;  // owned
    int32_t m_questionStart = 0;
    int32_t m_questionEnd = 0;
    GTWList<RspCmd> m_commands;
};
