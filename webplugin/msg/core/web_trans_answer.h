// The web-transaction answer (type 3): the server's response code and an ordered list of
// commands that the plug-in applies to the web server's request or response. Elements: the
// head (response code, number of commands), then one element per command (its number, then
// its data item or raw bytes). GTWWebTransAnswerBase holds the head; GTWWebTransAnswerIter
// reads an answer back command by command. The writer is GTWWebTransAnswerMarshaller
// (webplugin/msg/proxy).
#pragma once

#include "webplugin/core/buffers/buffer.h"
#include "webplugin/msg/core/proxy_if_message.h"

class GTWWebTransAnswerBase : public GTWProxyIFMessage {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS
    uint32_t unmarshal(GTWSharedMemIterator&, void*) override { return 0; }
    uint32_t marshal(GTWSharedMemAllocator&) override { return 0; }
    int getType() const override { return GTW_MSG_WEB_TRANS_ANSWER; }

    // The name texts of the commands and codes; a number out of range is an assertion failure.
    static uint32_t getCmdName(int cmdID, GTWStringRef* name);
    static uint32_t getRspCodeName(int code, GTWStringRef* name);

  protected:
    GTWProxyIFMsgInt m_rspCode;
    GTWProxyIFMsgInt m_numCmds;
};

class GTWWebTransAnswerIter : public GTWWebTransAnswerBase {
  public:
    uint32_t unmarshal(GTWSharedMemIterator& iterator, void* context) override;
    uint32_t marshal(GTWSharedMemAllocator&) override { return 0x35F02001u; }
    int getRspCode() const { return m_rspCode.get(); }
    int getNumCmds() const { return m_numCmds.get(); }
    bool next();
    int getCmdID() const { return m_cmdID.get(); }
    // Reads the current data into the item; 0x35F02205 when it does not fit the command.
    uint32_t getCmdData(GTWProxyIFMsgData* item);
    uint32_t getRawCmdData(GTWBuffer* raw);

  private:
    GTWSharedMemIterator* m_iterator = nullptr;
    GTWProxyIFMsgInt m_cmdID;
    GTWBuffer m_cmdData;
};
