#include "webplugin/msg/proxy/answer_marshallers.h"

#include <strings.h>

#include <cstring>

#include "webplugin/core/encoders/uri_encode.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/trace/trace.h"

namespace {

constexpr uint32_t kProxyIfSub = 8;
const char kHidden[] = "<data not displayed for security reasons>";

void log_no_room() {
    GTW_MSG_LOG(kProxyIfSub, GTW_SEV_ERROR, GTW_S_IPC_NO_ROOM);
}

// Header commands whose values carry credentials or sessions (kq-creds: an encoded
// credential): their values are not traced.
bool secret_header(gtw_proxy_rsp_cmds_e cmd, GTWProxyIFMsgData* data) {
    if (cmd != gtw_req_add_header && cmd != gtw_req_set_header && cmd != gtw_rsp_add_header &&
        cmd != gtw_rsp_set_header)
        return false;
    auto* nv = dynamic_cast<GTWProxyIFMsgNameValue*>(data);
    if (nv == nullptr)
        return false;
    static const char* const kNames[] = {"Authorization", "Proxy-Authorization", "Cookie",
                                         "Set-Cookie", "kq-creds"};
    const GTWStringRef& name = nv->getName();
    for (const char* n : kNames) {
        if (static_cast<int32_t>(strlen(n)) == name.getLen() &&
            strncasecmp(n, name.getData(), strlen(n)) == 0)
            return true;
    }
    return false;
}

}  // namespace

// ---- Web-transaction answer ----------------------------------------------------------------

GTWTrace* GTWWebTransAnswerMarshaller::m_trace = nullptr;
pthread_once_t GTWWebTransAnswerMarshaller::m_runOnce = PTHREAD_ONCE_INIT;

void GTWWebTransAnswerMarshaller::initializeTrace() {
    pthread_once(&m_runOnce, [] {
        GTWTraceRegistry::initialize();
        GTWTraceRegistry* r = GTWTraceRegistry::instance();
        m_trace = r != nullptr ? r->add("kswebgtw.proxy-cmd", 0, nullptr) : nullptr;
        GTW_ASSERT(m_trace);
    });
}

GTWWebTransAnswerMarshaller::GTWWebTransAnswerMarshaller(GTWSharedMemAllocator* allocator)
    : m_memAllocator(allocator) {
    initializeTrace();
    writeHead();
    if (m_trace->enabled(5))
        m_trace->trace(5, __FILE__, __LINE__,
                       "=============== New Request ==========================");
}

void GTWWebTransAnswerMarshaller::writeHead() {
    m_memAllocator->reset();
    void* head = nullptr;
    m_headStatus = m_memAllocator->allocate(8, &head);
    m_head.set(static_cast<const unsigned char*>(head), head != nullptr ? 8 : 0);
    m_numCmds.set(0);
}

void GTWWebTransAnswerMarshaller::reset() {
    writeHead();
}

uint32_t GTWWebTransAnswerMarshaller::setRspCode(gtw_proxy_rsp_code_e code) {
    if (m_trace->enabled(4)) {
        GTWStringRef name;
        getRspCodeName(code, &name);
        m_trace->ftrace(4, __FILE__, __LINE__, "response code: %s", name.getData());
    }
    m_rspCode.set(code);
    return 0;
}

namespace {

// One trace line of a command: its name and what is shown of its data.
void trace_command(GTWTrace* trace, bool raw, gtw_proxy_rsp_cmds_e cmd, const char* shown) {
    GTWStringRef name;
    GTWWebTransAnswerBase::getCmdName(cmd, &name);
    if (raw)
        trace->ftrace(5, __FILE__, __LINE__, "raw cmd(%s): %s", name.getData(), shown);
    else
        trace->ftrace(5, __FILE__, __LINE__, "cmd(%s): %s", name.getData(), shown);
}

// What the trace shows of a command's item: never a body, nor the value of a header that
// carries credentials or sessions.
const char* shown_item(gtw_proxy_rsp_cmds_e cmd, GTWProxyIFMsgData* data, GTWString& text) {
    if (data == nullptr)
        return "<no data>";
    if (cmd == gtw_req_set_body)
        return kHidden;
    if (cmd == gtw_req_set_query) {
        // A query built by a module may carry a form's password: its length only.
        if (data->toString(text) != 0)
            return kHidden;
        const int32_t n = text.getLen();
        text.clear();
        return text.append("<query of ") && text.appendNumber(static_cast<uint32_t>(n), 10, 0) &&
                       text.append(" bytes>")
                   ? text.getData()
                   : kHidden;
    }
    if (secret_header(cmd, data)) {
        GTWProxyIFMsgString item;
        item.set(static_cast<GTWProxyIFMsgNameValue*>(data)->getName());
        GTWString n;
        item.toString(n);
        text.clear();
        return text.append("Name: ") && text.append(n.getData(), n.getLen()) &&
                       text.append(" - Value: ") && text.append(kHidden)
                   ? text.getData()
                   : kHidden;
    }
    return data->toString(text) == 0 ? text.getData() : "";
}

const char* shown_raw(gtw_proxy_rsp_cmds_e cmd, const GTWBuffer* raw, GTWString& text) {
    if (raw == nullptr)
        return "<no data>";
    if (cmd == gtw_req_set_body || cmd == gtw_req_set_query)
        return kHidden;
    return gtw_uri_encode_ascii(&text, reinterpret_cast<const char*>(raw->getData()), raw->getLen())
               ? text.getData()
               : "";
}

}  // namespace

uint32_t GTWWebTransAnswerMarshaller::addCmd(gtw_proxy_rsp_cmds_e cmd, GTWProxyIFMsgData* data) {
    if (m_headStatus != 0)
        return m_headStatus;
    if (m_trace->enabled(5)) {
        GTWString text;
        trace_command(m_trace, false, cmd, shown_item(cmd, data, text));
    }
    int32_t size = data != nullptr ? data->marshal(nullptr, 0) : 0;
    uint32_t st = 0;
    int32_t* room = commandRoom(cmd, size, &st);
    if (room == nullptr)
        return st;
    if (data != nullptr)
        data->marshal(room, size);
    m_numCmds.increment();
    return 0;
}

int32_t* GTWWebTransAnswerMarshaller::commandRoom(gtw_proxy_rsp_cmds_e cmd, int64_t size,
                                                  uint32_t* status) {
    void* element = nullptr;
    *status = m_memAllocator->allocate(static_cast<int32_t>(4 + size), &element);
    if (*status != 0) {
        const bool overflow = m_memAllocator->refusedForRoom();
        writeHead();
        m_overflowed = m_overflowed || overflow;
        if (!overflow || !m_requestSized)
            log_no_room();
        return nullptr;
    }
    auto* words = static_cast<int32_t*>(element);
    int32_t number = cmd;
    memcpy(words, &number, 4);
    return words + 1;
}

uint32_t GTWWebTransAnswerMarshaller::addStringCmd(gtw_proxy_rsp_cmds_e cmd,
                                                   const GTWStringRef& text) {
    const int64_t size = gtw_string_item_length(text.getLen());
    if (m_headStatus != 0 || m_trace->enabled(5) || size > INT32_MAX - 4) {
        GTWProxyIFMsgString item;
        item.set(text);
        return addCmd(cmd, &item);
    }
    uint32_t st = 0;
    int32_t* dest = commandRoom(cmd, size, &st);
    if (dest == nullptr)
        return st;
    gtw_write_string_item(dest, text);
    m_numCmds.increment();
    return 0;
}

uint32_t GTWWebTransAnswerMarshaller::addNameValueCmd(gtw_proxy_rsp_cmds_e cmd,
                                                      const GTWStringRef& name,
                                                      const GTWStringRef& value) {
    const int64_t size =
        gtw_string_item_length(name.getLen()) + gtw_string_item_length(value.getLen());
    if (m_headStatus != 0 || m_trace->enabled(5) || size > INT32_MAX - 4) {
        GTWProxyIFMsgNameValue item;
        item.set(name, value);
        return addCmd(cmd, &item);
    }
    uint32_t st = 0;
    int32_t* dest = commandRoom(cmd, size, &st);
    if (dest == nullptr)
        return st;
    const int32_t at = gtw_write_string_item(dest, name);
    gtw_write_string_item(dest + at / 4, value);
    m_numCmds.increment();
    return 0;
}

uint32_t GTWWebTransAnswerMarshaller::addRawCmd(gtw_proxy_rsp_cmds_e cmd, const GTWBuffer* raw) {
    if (m_headStatus != 0)
        return m_headStatus;
    if (m_trace->enabled(5)) {
        GTWString text;
        trace_command(m_trace, true, cmd, shown_raw(cmd, raw, text));
    }
    int32_t length = raw != nullptr ? raw->getLen() : 0;
    void* element = nullptr;
    if (uint32_t st = m_memAllocator->allocate(4 + length, &element))
        return st;
    int32_t number = cmd;
    memcpy(element, &number, 4);
    if (length > 0)
        memcpy(static_cast<char*>(element) + 4, raw->getData(), static_cast<size_t>(length));
    m_numCmds.increment();
    return 0;
}

uint32_t GTWWebTransAnswerMarshaller::marshal(GTWSharedMemAllocator& allocator) {
    GTW_ASSERT(m_memAllocator == &allocator);
    if (m_headStatus != 0)
        return m_headStatus;
    auto* head = reinterpret_cast<int32_t*>(const_cast<unsigned char*>(m_head.getData()));
    m_rspCode.marshal(head, 4);
    m_numCmds.marshal(head + 1, 4);
    return 0;
}

// ---- Configuration answer ------------------------------------------------------------------

GTWConfigAnswerMarshaller::GTWConfigAnswerMarshaller(GTWSharedMemAllocator* allocator)
    : m_memAllocator(allocator) {
    void* head = nullptr;
    m_headStatus = m_memAllocator->allocate(4, &head);
    m_head.set(static_cast<const unsigned char*>(head), head != nullptr ? 4 : 0);
}

uint32_t GTWConfigAnswerMarshaller::failed(uint32_t status) {
    m_memAllocator->reset();
    log_no_room();
    return status;
}

uint32_t GTWConfigAnswerMarshaller::addConfigData(int kind, GTWProxyIFMsgData* data) {
    if (m_headStatus != 0)
        return m_headStatus;
    int32_t size = 4 + (data != nullptr ? data->marshal(nullptr, 0) : 0);
    void* element = nullptr;
    if (uint32_t st = m_memAllocator->allocate(size, &element))
        return failed(st);
    auto* words = static_cast<int32_t*>(element);
    memcpy(words, &kind, 4);
    if (data != nullptr)
        data->marshal(words + 1, size - 4);
    m_count.increment();
    return 0;
}

uint32_t GTWConfigAnswerMarshaller::addData(GTWProxyIFMsgData* data) {
    GTW_ASSERT(data);
    if (m_headStatus != 0)
        return m_headStatus;
    if (uint32_t st = gtw_msg_write_item(*m_memAllocator, *data))
        return failed(st);
    return 0;
}

uint32_t GTWConfigAnswerMarshaller::marshal(GTWSharedMemAllocator& allocator) {
    GTW_ASSERT(m_memAllocator == &allocator);
    if (m_headStatus != 0)
        return m_headStatus;
    m_count.marshal(reinterpret_cast<int32_t*>(const_cast<unsigned char*>(m_head.getData())), 4);
    return 0;
}

// ---- Cache-version answer ------------------------------------------------------------------

uint32_t GTWURCVersionAnswerMarshaller::setData(const unsigned char version[20],
                                                GTWProxyURCDatabaseList* databases) {
    GTWProxyIFMsgBuffer v;
    v.set(GTWBuffer(version, 20));
    if (uint32_t st = gtw_msg_write_item(*m_memAllocator, v)) {
        log_no_room();
        return st;
    }
    if (databases == nullptr)
        return 0;
    uint32_t st = 0;
    for (auto it = databases->begin(); st == 0 && !it.atEnd(); ++it) {
        GTWProxyURCDatabaseEntry* db = *it;
        GTWList<GTWProxyURCBranchEntry>* bdb = db->branches;
        GTW_ASSERT(bdb);
        GTWProxyIFMsgString key;
        key.set(GTWStringRef(db->key));
        GTWProxyIFMsgInt count(static_cast<int32_t>(bdb->entries()));
        st = gtw_msg_write_item(*m_memAllocator, key);
        if (st == 0)
            st = gtw_msg_write_item(*m_memAllocator, count);
        for (auto b = bdb->begin(); st == 0 && !b.atEnd(); ++b) {
            GTWProxyIFMsgNameValue nv;
            nv.set(GTWStringRef((*b)->branch), GTWStringRef((*b)->permission));
            st = gtw_msg_write_item(*m_memAllocator, nv);
        }
    }
    if (st != 0) {
        m_memAllocator->reset();
        log_no_room();
        return st;
    }
    return 0;
}

uint32_t GTWURCVersionAnswerMarshaller::marshal(GTWSharedMemAllocator& allocator) {
    GTW_ASSERT(m_memAllocator == &allocator);
    return 0;
}
