/*
 * Opens and closes the answer of a proxy question. A handler calls gtw_open_answer first, runs its
 * transaction, and passes the resulting status to gtw_settle_answer, which either hands the answer
 * out or deletes it. The borrowed allocator is not touched by settling, so the handler still has
 * to return it.
 */
#include "webplugin/proxy/handlers/answer_outcome.h"

#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/memory/caching_allocator.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/msg/proxy/answer_marshallers.h"
#include "webplugin/proxyif/ipc/class_new.h"

namespace {

constexpr uint32_t kNoMemory = 0x35F0200Cu;
constexpr uint32_t kMsgFailed = 0x35F02118u;      // QLBIC0280E
constexpr uint32_t kMsgNotHandled = 0x35F0211Au;  // QLBIC0282E

}  // namespace

uint32_t gtw_open_answer(GTWCachingAllocatorPool& pool, GTWSharedMemAllocator& memory,
                         GTWCachingAllocator** allocator, GTWWebTransAnswerMarshaller** answer) {
    *answer = nullptr;
    *allocator = pool.getAllocator();
    if (*allocator == nullptr) {
        gtw_log_not_handled(kNoMemory);
        return kNoMemory;
    }
    GTW_ASSERT(GTWWebTransAnswerMarshaller::m_allocator != nullptr);
    *answer = gtw_class_new<GTWWebTransAnswerMarshaller>(&memory);
    if (*answer == nullptr) {
        // The caller gets no allocator on failure, so the borrowed one goes back to the pool here.
        pool.returnAllocator(*allocator);
        *allocator = nullptr;
        gtw_log_not_handled(kNoMemory);
        return kNoMemory;
    }
    return 0;
}

void gtw_log_not_handled(uint32_t status) {
    GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kMsgNotHandled, gtw_status_text(status).c_str(),
                status);
}

// The returned status can differ from the one passed in: a failed transaction whose 500 answer
// could be made ends as 0. answerOut is written only in that case or on plain success, so the
// caller must not touch answer afterwards.
uint32_t gtw_settle_answer(uint32_t status, GTWWebTransAnswerMarshaller* answer,
                           GTWProxyIFMessage** answerOut) {
    if (status != 0) {
        GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kMsgFailed, gtw_status_text(status).c_str(),
                    status);
        GTWProxyIFMsgInt code(500);
        status = answer->addCmd(gtw_rsp_set_response_code, &code);
        if (status != 0) {
            gtw_log_not_handled(status);
            // The status of this call replaces the earlier one and alone decides below between
            // handing out and deleting.
            status = answer->setRspCode(gtw_severe_error);
        }
    }
    if (status != 0)
        answer->deleteMe();
    else
        *answerOut = answer;
    return status;
}
