#include "webplugin/proxy/web/proxy_response_session_data.h"

#include <cstdlib>
#include <cstring>

#include "webplugin/core/msg/status.h"
#include "webplugin/msg/core/web_req_question.h"
#include "webplugin/msg/core/web_trans_answer.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"

const char* const GTWProxyResponseSessionData::kType = "response";
const char* const GTWProxyResponseSessionData::kInstance = "rh";

void GTWProxyResponseSessionData::RspCmd::release() {
    std::free(const_cast<unsigned char*>(data.getData()));
    data = GTWBuffer();
}

GTWProxyResponseSessionData::GTWProxyResponseSessionData(GTWAllocator* allocator)
    : GTWSessionData(GTWStringRef(kType), GTWStringRef(kInstance)),
      m_memory(allocator),
      m_captureKey(allocator),
      m_commands(true, allocator) {}

GTWProxyResponseSessionData::~GTWProxyResponseSessionData() {
    // The rest of the chain, one by one rather than by recursion.
    while (m_next != nullptr) {
        GTWProxyResponseSessionData* next = m_next;
        m_next = next->m_next;
        next->m_next = nullptr;
        next->deleteMe();
    }
    m_commands.clear();
    m_memory.destroy();
}

GTWProxyResponseSessionData* GTWProxyResponseSessionData::add(GTWProxyResponseSessionData* head,
                                                              GTWProxyResponseSessionData* data) {
    data->m_next = nullptr;
    if (head == nullptr)
        return data;
    int count = 1;
    GTWProxyResponseSessionData* last = head;
    for (; last->m_next != nullptr; last = last->m_next)
        ++count;
    last->m_next = data;
    if (count + 1 <= kMaxSaved)
        return head;
    GTWProxyResponseSessionData* rest = head->m_next;
    head->m_next = nullptr;
    head->deleteMe();
    return rest;
}

GTWProxyResponseSessionData* GTWProxyResponseSessionData::take(GTWProxyResponseSessionData** head,
                                                               const GTWStringRef& key) {
    // The transaction's number tells the session's saved responses apart.
    const GTWStringRef wanted = GTWProxyResponse::captureNumber(key);
    if (wanted.getLen() == 0)
        return nullptr;
    for (GTWProxyResponseSessionData** link = head; *link != nullptr; link = &(*link)->m_next) {
        GTWProxyResponseSessionData* d = *link;
        const GTWStringRef own = GTWProxyResponse::captureNumber(GTWStringRef(d->m_captureKey));
        if (own.getLen() == wanted.getLen() &&
            std::memcmp(own.getData(), wanted.getData(), static_cast<size_t>(wanted.getLen())) ==
                0) {
            *link = d->m_next;
            d->m_next = nullptr;
            return d;
        }
    }
    return nullptr;
}

int GTWProxyResponseSessionData::import(const GTWSessionData*) {
    return static_cast<int>(GTW_S_NOT_SUPPORTED);
}

int GTWProxyResponseSessionData::clone(GTWSessionData*) const {
    return static_cast<int>(GTW_S_NOT_SUPPORTED);
}

int GTWProxyResponseSessionData::saveResponse(GTWProxyTransaction* transaction) {
    if (!m_captureKey.assign(GTWStringRef(transaction->response().captureKey())))
        return static_cast<int>(GTW_S_NO_MEMORY);
    GTWProxyRequest& request = transaction->request();
    int32_t end = 0;
    int32_t start = 0;
    if (uint32_t st = request.copyRawRequest(nullptr, &end, &start))
        return static_cast<int>(st);
    if (uint32_t st = m_memory.create(nullptr, 0, end))
        return static_cast<int>(st);
    if (uint32_t st = request.copyRawRequest(&m_memory, &end, &start))
        return static_cast<int>(st);
    m_questionStart = start;
    m_questionEnd = end;

    GTWWebTransAnswerMarshaller* answer = transaction->getAnswerRef();
    if (answer == nullptr || answer->allocatorRef() == nullptr)
        return static_cast<int>(GTW_S_NOT_AVAILABLE);
    GTWSharedMemIterator iterator;
    if (uint32_t st = iterator.initialize(*answer->allocatorRef()))
        return static_cast<int>(st);
    GTWWebTransAnswerIter reader;
    if (uint32_t st = reader.unmarshal(iterator, nullptr))
        return static_cast<int>(st);
    while (reader.next()) {
        const int id = reader.getCmdID();
        if (id < gtw_rsp_add_header || id == gtw_rsp_capture_rsp)
            continue;
        GTWBuffer raw;
        reader.getRawCmdData(&raw);
        const size_t n = static_cast<size_t>(raw.getLen());
        auto* copy = static_cast<unsigned char*>(std::malloc(n > 0 ? n : 1));
        if (copy == nullptr)
            return static_cast<int>(GTW_S_NO_MEMORY);
        if (n > 0)
            std::memcpy(copy, raw.getData(), n);
        auto* entry = new (m_commands.getAllocator()) RspCmd(id, copy, raw.getLen());
        if (entry == nullptr) {
            std::free(copy);
            return static_cast<int>(GTW_S_NO_MEMORY);
        }
        if (m_commands.append(entry) != 0) {
            delete entry;
            return static_cast<int>(GTW_S_NO_MEMORY);
        }
    }
    return 0;
}

int GTWProxyResponseSessionData::restoreResponse(GTWProxyTransaction* transaction,
                                                 GTWSharedMemIterator* iterator,
                                                 GTWWebReqQuestionUnmarshaller* question) {
    if (uint32_t st = iterator->initialize(&m_memory, m_questionStart,
                                           m_questionEnd - m_questionStart))
        return static_cast<int>(st);
    if (uint32_t st = question->unmarshal(*iterator, nullptr))
        return static_cast<int>(st);
    GTWWebTransAnswerMarshaller* answer = transaction->getAnswerRef();
    GTWProxyRequest& request = transaction->request();
    if (uint32_t st = request.initialize(*question, answer))
        return static_cast<int>(st);
    for (auto it = m_commands.begin(); *it != nullptr; ++it) {
        RspCmd* cmd = *it;
        const GTWBuffer raw = cmd->data;
        uint32_t st = answer->addRawCmd(static_cast<gtw_proxy_rsp_cmds_e>(cmd->cmd), &raw);
        cmd->release();
        if (st != 0)
            return static_cast<int>(st);
    }
    GTWHTTPMethod method = GTW_HTTP_UNRECOGNIZED;
    if (request.getMethod(&method) == 0 && method == GTW_HTTP_HEAD)
        transaction->response().setIsHeadRequest(true);
    return 0;
}
