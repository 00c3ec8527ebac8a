// GTWExtAuthIntPostAuthznModule: the responses of the trigger pages are captured for the
// response interface; the browser's marked return after a POST login gets the saved method
// and body back. No request reaches the application with a header of the module's own names:
// an application that echoes request headers could otherwise be fed an identity.
#include <string>

#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/modules/ext-auth-int/ext_auth_int_module.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"

namespace {

constexpr int kNotMine = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr int kNoMemory = static_cast<int>(GTW_S_NO_MEMORY);
constexpr int kInvalid = static_cast<int>(GTW_S_SYS_INVALID);

}  // namespace

int GTWExtAuthIntPostAuthznModule::initialize() {
    m_module = dynamic_cast<GTWExtAuthIntModule*>(getModule());
    if (m_module == nullptr)
        return kNotMine;
    if (int st = m_triggers.load(this, "GTWExtAuthIntPostAuthznModule"); st != 0)
        return st;
    std::string names[kEaiHeaderCount];
    if (int st = gtw_eai_load_header_names(this, "GTWExtAuthIntPostAuthznModule", false, names);
        st != 0)
        return st;
    m_headerNames.assign(names, names + kEaiHeaderCount);
    return 0;
}

int GTWExtAuthIntPostAuthznModule::handlePostAuthzn(GTWProxyTransaction* transaction,
                                                    GTWSessionRef* sessionRef,
                                                    GTWProxyDecision*) {
    if (m_module == nullptr || transaction == nullptr || sessionRef == nullptr)
        return kInvalid;
    GTWProxyRequest& request = transaction->request();
    for (const std::string& header : m_headerNames) {
        if (header.empty())
            continue;
        const GTWStringRef name(header.c_str(), static_cast<int32_t>(header.size()), true);
        GTWStringRef ignored;
        if (request.getUTF8Header(name, &ignored) == 0) {
            GTW_TRACE(trace(), 3, "ExtAuthIntPostAuthzn: removing the request header %s",
                      header.c_str());
            if (uint32_t st = request.removeHeader(name); st != 0)
                return static_cast<int>(st);
        }
    }

    GTWStringRef urlRef;
    if (uint32_t st = request.getFullURL(&urlRef); st != 0)
        return static_cast<int>(st);
    const std::string url = gtw_std_string(urlRef);
    GTW_TRACE(trace(), 7, "ExtAuthIntPostAuthzn: comparing URI %s with the triggers: %s",
              url.c_str(), m_triggers.joined().c_str());
    if (const std::string* pattern = m_triggers.match(url); pattern != nullptr) {
        GTW_TRACE(trace(), 2, "ExtAuthIntPostAuthzn: matching URI found (%s)", pattern->c_str());
        GTWSession* session = sessionRef->getSession();
        if (session == nullptr) {
            session = createSession();
            if (session == nullptr)
                return kNoMemory;
            if (sessionRef->setSession(session) != 0) {
                session->deleteMe();
                return kNoMemory;
            }
        }
        GTWStringRef id;
        if (int st = session->getSessionID(id); st != 0)
            return st;
        GTW_TRACE(trace(), 3, "ExtAuthIntPostAuthzn: capturing response for session: %s",
                  gtw_std_string(id).c_str());
        return static_cast<int>(transaction->response().captureResponse(id));
    }

    GTWSession* session = sessionRef->getSession();
    GTWExtAuthIntData* data = m_module->data(session);
    if (data == nullptr)
        return kNotMine;
    bool completed = false;
    const int st = data->completeRequest(transaction, GTWExtAuthIntData::kPostAuthzn, &completed);
    if (completed)
        session->setSessionData(m_module->sessionDataKey(), nullptr, true);
    return st;
}
