// The server's writers of its answers, straight into the worker buffer's answer area:
// GTWWebTransAnswerMarshaller (type 3; each command is appended as it is issued),
// GTWConfigAnswerMarshaller (type 4) and GTWURCVersionAnswerMarshaller (type 7). Each writes
// into the allocator it was made with and takes its objects from its class memory manager. A
// writer whose answer area cannot hold even its head reports that from marshal and every
// later addition, and writes nothing past the area.
#pragma once

#include <pthread.h>

#include "webplugin/msg/core/config_messages.h"
#include "webplugin/msg/core/web_trans_answer.h"
#include "webplugin/urc/proxy/urc_cache_entries.h"

class GTWTrace;

class GTWWebTransAnswerMarshaller : public GTWWebTransAnswerBase,
                                    public GTWClassMemMgr<GTWWebTransAnswerMarshaller> {
  public:
    using GTWClassMemMgr<GTWWebTransAnswerMarshaller>::operator new;
    using GTWClassMemMgr<GTWWebTransAnswerMarshaller>::operator delete;

    explicit GTWWebTransAnswerMarshaller(GTWSharedMemAllocator* allocator);
    uint32_t setRspCode(gtw_proxy_rsp_code_e code);
    int getRspCode() const { return m_rspCode.get(); }
    int getNumCmds() const { return m_numCmds.get(); }
    uint32_t addCmd(gtw_proxy_rsp_cmds_e cmd, GTWProxyIFMsgData* data);
    uint32_t addRawCmd(gtw_proxy_rsp_cmds_e cmd, const GTWBuffer* raw);
    // The same as addCmd with a GTWProxyIFMsgString or a GTWProxyIFMsgNameValue of the texts,
    // byte for byte, traced alike, written without making the item.
    uint32_t addStringCmd(gtw_proxy_rsp_cmds_e cmd, const GTWStringRef& text);
    uint32_t addNameValueCmd(gtw_proxy_rsp_cmds_e cmd, const GTWStringRef& name,
                             const GTWStringRef& value);
    void reset();
    uint32_t marshal(GTWSharedMemAllocator& allocator) override;
    GTWSharedMemAllocator* allocatorRef() const { return m_memAllocator; }
    // A question that took a large share of the worker buffer leaves its answer less room: an
    // answer that then does not fit (a page that repeats a very long URL) is the request's size,
    // which the virtual host answers as the client's, and is not logged.
    void setRequestSized(bool requestSized) { m_requestSized = requestSized; }
    bool overflowedByRequest() const { return m_requestSized && m_overflowed; }
    static void initializeTrace();

    static GTWTrace* m_trace;
    static pthread_once_t m_runOnce;

  private:
    void writeHead();
    // Room for the command number and size bytes after it; null (and the head written, the
    // lack of room logged) when there is none.
    int32_t* commandRoom(gtw_proxy_rsp_cmds_e cmd, int64_t size, uint32_t* status);
    GTWSharedMemAllocator* m_memAllocator;
    GTWBuffer m_head;
    uint32_t m_headStatus = 0;
    bool m_requestSized = false;
    bool m_overflowed = false;
};

class GTWConfigAnswerMarshaller : public GTWConfigAnswerBase,
                                  public GTWClassMemMgr<GTWConfigAnswerMarshaller> {
  public:
    using GTWClassMemMgr<GTWConfigAnswerMarshaller>::operator new;
    using GTWClassMemMgr<GTWConfigAnswerMarshaller>::operator delete;

    explicit GTWConfigAnswerMarshaller(GTWSharedMemAllocator* allocator);
    uint32_t addConfigData(int kind, GTWProxyIFMsgData* data);
    uint32_t addData(GTWProxyIFMsgData* data);
    uint32_t marshal(GTWSharedMemAllocator& allocator) override;

  private:
    uint32_t failed(uint32_t status);
    GTWSharedMemAllocator* m_memAllocator;
    GTWBuffer m_head;
    uint32_t m_headStatus = 0;
};

class GTWURCVersionAnswerMarshaller : public GTWProxyIFMessage,
                                      public GTWClassMemMgr<GTWURCVersionAnswerMarshaller> {
  public:
    using GTWClassMemMgr<GTWURCVersionAnswerMarshaller>::operator new;
    using GTWClassMemMgr<GTWURCVersionAnswerMarshaller>::operator delete;

    explicit GTWURCVersionAnswerMarshaller(GTWSharedMemAllocator* allocator)
        : m_memAllocator(allocator) {}
    uint32_t unmarshal(GTWSharedMemIterator&, void*) override { return 0; }
    uint32_t marshal(GTWSharedMemAllocator& allocator) override;
    int getType() const override { return GTW_MSG_URC_VERSION_ANSWER; }
    uint32_t setData(const unsigned char version[20], GTWProxyURCDatabaseList* databases);

  private:
    GTWSharedMemAllocator* m_memAllocator;
};
