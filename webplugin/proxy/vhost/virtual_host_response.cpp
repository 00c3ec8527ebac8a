// The virtual host's side of a captured back-end response: the capturing transaction's
// question and response commands are kept in the user's session, and when the plug-in sends
// the captured response they are taken out of the session (a saved response serves one
// captured response only), restored into the new transaction and the response modules run.
#include <new>
#include <string>

#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/macro/macro_elements.h"
#include "webplugin/core/memory/shared_mem.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/msg/core/web_req_question.h"
#include "webplugin/proxy/module/mgr/module_mgr.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/vhost/virtual_host.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_response_session_data.h"
#include "webplugin/proxy/web/proxy_transaction.h"

namespace {

constexpr int kNotMine = 0x35F02002;
constexpr int kNoMemory = 0x35F0200C;
constexpr int kLoginSuccess = 0x35F0205D;
constexpr int kMalformed = 0x35F02101;
constexpr int kNoSession = 0x35F02180;
constexpr int kNoSessionData = 0x35F02417;
constexpr uint32_t kMsgProcessing = 0x35F02117u;  // QLBIC0279E
constexpr uint32_t kMsgNoResponse = 0x35F02119u;  // QLBIC0281E
constexpr uint32_t kMsgFinalize = 0x35F0211Bu;    // QLBIC0283E

}  // namespace

// Files the chain of saved responses that starts at head as the session's (none when null);
// the object filed before lives on in the chain or has been taken out of it.
int GTWVirtualHost::fileSavedResponses(GTWSession* session, GTWProxyResponseSessionData* head) {
    GTWSessionData* filed = session->getSessionData(m_sessionDataKey);
    if (filed == head)
        return 0;
    if (filed != nullptr)
        session->setSessionData(m_sessionDataKey, filed, false);
    return session->setSessionData(m_sessionDataKey, head, head != nullptr);
}

int GTWVirtualHost::recordCapture(GTWProxyTransaction* transaction, GTWSession* session) {
    auto* data = new (m_moduleMgr->sessionAllocator())
        GTWProxyResponseSessionData(m_moduleMgr->sessionAllocator());
    if (data == nullptr)
        return kNoMemory;
    int status = data->saveResponse(transaction);
    if (status == 0 && session == nullptr)
        status = kNoSession;
    if (status != 0) {
        delete data;
        return status;
    }
    // Beside the saved responses of the session's other capturing transactions.
    auto* head = dynamic_cast<GTWProxyResponseSessionData*>(
        session->getSessionData(m_sessionDataKey));
    return fileSavedResponses(session, GTWProxyResponseSessionData::add(head, data));
}

int GTWVirtualHost::handleResponse(GTWProxyTransaction* transaction) {
    if (m_moduleMgr == nullptr)
        return kNotMine;
    const std::string name = gtw_std_string(m_config.name());
    GTWSessionRef sessionRef;
    int status = m_moduleMgr->getSession(transaction, &sessionRef);
    // No session module knowing the session is a vanished session.
    if (status == kNotMine || status == kNoSession)
        status = 0;
    GTWSession* session = sessionRef.getSession();

    // The transaction's saved response (the one of its capture key) leaves the session before
    // it is replayed: a second captured response for it finds nothing rather than a replay
    // without data.
    GTWProxyResponseSessionData* saved = nullptr;
    if (status == 0 && session != nullptr) {
        auto* head = dynamic_cast<GTWProxyResponseSessionData*>(
            session->getSessionData(m_sessionDataKey));
        saved = GTWProxyResponseSessionData::take(
            &head, GTWStringRef(transaction->response().captureKey()));
        if (saved != nullptr)
            fileSavedResponses(session, head);
    }
    if (status == 0 && saved == nullptr)
        status = kNoSessionData;

    GTWSharedMemIterator iterator;
    GTWWebReqQuestionUnmarshaller question;
    if (status == 0)
        status = saved->restoreResponse(transaction, &iterator, &question);

    if (status != 0) {
        GTWMacro::Elements values(transaction->allocator(), static_cast<uint32_t>(status));
        for (GTWString* text : {&values.referer, &values.cookies, &values.hostName,
                                &values.portString, &values.url, &values.postUrl})
            text->assign("unavailable");
        if (m_errorPages.constructResponse(static_cast<unsigned int>(status), transaction,
                                           &values, true) != 0 ||
            setFailureStatus(transaction, static_cast<uint32_t>(status)) != 0)
            transaction->response().setCode(500);
        if (session != nullptr && session->stored())
            session->commitChange(transaction, false);
        if (saved != nullptr)
            saved->deleteMe();
        sessionRef.releaseSession();
        return status;
    }
    // The restored request refers into the saved question until the transaction ends.
    status = m_moduleMgr->handleResponse(transaction, &sessionRef);
    if (m_moduleMgr->shouldStoreSession(transaction, &sessionRef))
        if (int r = m_moduleMgr->storeSession(transaction, &sessionRef); r != 0)
            status = r;

    if (status == kLoginSuccess) {
        status = m_errorPages.constructResponse(kLoginSuccess, transaction, &sessionRef, false,
                                                0xFFFFFFFFu);
    } else if (status == kMalformed) {
        status = static_cast<int>(transaction->response().setCode(400));
        if (status == 0)
            transaction->setAnswerCode(gtw_send_default_rsp_to_client);
    }
    if (status != 0) {
        const std::string text = gtw_status_text(static_cast<uint32_t>(status));
        GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kMsgProcessing, name.c_str(), "", text.c_str(),
                    status);
        session = sessionRef.getSession();
        GTWStringRef user;
        if (session != nullptr)
            user = session->userName();
        const int page = buildErrorPage(transaction, static_cast<uint32_t>(status),
                                        session != nullptr ? &user : nullptr);
        if (page != 0) {
            GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kMsgNoResponse, name.c_str(), "",
                        gtw_status_text(static_cast<uint32_t>(page)).c_str(), page);
            transaction->setAnswerCode(gtw_severe_error);
        }
        status = 0;
    }
    session = sessionRef.getSession();
    if (session != nullptr && session->stored())
        session->commitChange(transaction, false);
    status = static_cast<int>(transaction->finalize());
    if (status != 0) {
        GTWStringRef uri;
        transaction->request().getURI(&uri);
        GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kMsgFinalize, name.c_str(),
                    gtw_std_string(uri).c_str(),
                    gtw_status_text(static_cast<uint32_t>(status)).c_str(), status);
    }
    saved->deleteMe();
    sessionRef.releaseSession();
    return status;
}
