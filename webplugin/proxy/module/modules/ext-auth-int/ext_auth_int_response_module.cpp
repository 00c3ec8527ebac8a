// GTWExtAuthIntResponseModule: the captured response of a trigger page. Its authentication
// headers (a PAC, or a user with level, quality of protection and extended attributes) become
// a credential kept in the session data, and the browser is redirected with the application's
// cookies; a response without them passes through, less the server-task header, after the
// task it names (ending a session) is done.
#include <strings.h>

#include <new>
#include <string>
#include <vector>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/config_mgr/config_stanza_schema.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_util.h"
#include "webplugin/core/sundry/domain_names.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/handlers/proxy_captured_rsp_handler.h"
#include "webplugin/proxy/module/modules/ext-auth-int/ext_auth_int_module.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"

namespace {

constexpr int kNotMine = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr int kNoMemory = static_cast<int>(GTW_S_NO_MEMORY);
constexpr int kInvalid = static_cast<int>(GTW_S_SYS_INVALID);
constexpr int kNoSession = 0x35F02180;          // QLBIC0384E
constexpr int kLoginSuccessPage = 0x35F0205D;   // QLBIC0093I
constexpr uint32_t kDefaulted = 0x35F020DDu;    // QLBIC0221W
constexpr uint32_t kXattrMissing = 0x35F02416u; // QLBIC1046W
constexpr uint32_t kNoAddress = 0x35F0242Du;    // QLBIC1069E
constexpr uint32_t kBadLevel = 0x35F0242Fu;     // QLBIC1071W

std::string text(const GTWStringRefT<char>& ref) {
    return ref.getLen() > 0 ? std::string(ref.getData(), static_cast<size_t>(ref.getLen()))
                            : std::string();
}

GTWStringRef sref(const std::string& s) {
    return GTWStringRef(s.c_str(), static_cast<int32_t>(s.size()), true);
}

// A header value as the trace may show it: a PAC is a bearer credential, only its length.
std::string traced(int index, const std::string& value) {
    if (index == kEaiPAC)
        return "<" + std::to_string(value.size()) + " bytes>";
    return value;
}

}  // namespace

int gtw_eai_load_header_names(GTWModuleIF* module, const char* schemaName, bool warn,
                              std::string* names) {
    GTWConfigMgr* config = module->configMgr();
    if (config == nullptr)
        return kNotMine;
    const std::string stanza = gtw_std_string(module->name());
    const std::string vhost = gtw_std_string(module->virtualHostName());
    auto* schema = new (std::nothrow) GTWConfigEntriesSchema(schemaName);
    if (schema == nullptr)
        return kNoMemory;
    uint32_t st = 0;
    for (int i = 0; i < kEaiHeaderCount && st == 0; ++i)
        st = schema->addEntry(stanza.c_str(), gtw_eai_header_keys[i], true,
                              gtw_eai_header_defaults[i]);
    if (st == 0)
        st = schema->setQualifier(vhost.c_str());
    int id = -1;
    if (st == 0)
        st = config->registerSchema(schema, &id, false);
    if (st != 0) {
        delete schema;
        return static_cast<int>(st);
    }
    for (int i = 0; i < kEaiHeaderCount; ++i) {
        GTWConfigString value;
        st = schema->loadData(&value, i);
        if (st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
            return static_cast<int>(st);
        const bool defaulted = !value.dataIsSet() || value.isDefault();
        names[i] = value.dataIsSet() ? gtw_std_string(value.getValue())
                                     : std::string(gtw_eai_header_defaults[i]);
        if (defaulted && warn)
            GTW_MSG_LOG(GTW_SVC_CONFIG_MGR, GTW_SEV_WARNING, kDefaulted, gtw_eai_header_keys[i],
                        stanza.c_str(), gtw_std_string(config->getFileName()).c_str(),
                        names[i].c_str());
    }
    return 0;
}

int GTWExtAuthIntResponseModule::initialize() {
    m_module = dynamic_cast<GTWExtAuthIntModule*>(getModule());
    if (m_module == nullptr || configMgr() == nullptr)
        return kNotMine;
    const GTWVirtualHostConfig* vhost = m_module->virtualHostConfig();
    if (int st = m_statusMap.initialize(vhost != nullptr && vhost->passThruAuthnError()); st != 0)
        return st;
    if (int st = m_triggers.load(this, "GTWExtAuthIntResponseModule"); st != 0)
        return st;

    const std::string stanza = gtw_std_string(name());
    auto* schema = new (std::nothrow) GTWConfigEntriesSchema("GTWExtAuthIntResponseModule");
    if (schema == nullptr)
        return kNoMemory;
    uint32_t st = schema->addEntry(stanza.c_str(), "use-redirect-url-first", true, "false");
    if (st == 0)
        st = schema->setQualifier(gtw_std_string(virtualHostName()).c_str());
    int id = -1;
    if (st == 0)
        st = configMgr()->registerSchema(schema, &id, false);
    if (st != 0) {
        delete schema;
        return static_cast<int>(st);
    }
    GTWConfigBoolean first;
    st = schema->loadData(&first, 0);
    if (st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
        return static_cast<int>(st);
    m_useRedirectURLFirst = first.dataIsSet() && first.getValue();
    if (int rc = gtw_eai_load_header_names(this, "GTWExtAuthIntResponseModule", true,
                                           m_headerNames);
        rc != 0)
        return rc;
    // The captured-response trace shows the PAC header's length, never the PAC.
    if (!m_headerNames[kEaiPAC].empty())
        gtw_captured_rsp_add_secret_header(m_headerNames[kEaiPAC]);
    return 0;
}

int GTWExtAuthIntResponseModule::finalize() {
    kqpam_mech_t mech = nullptr;
    uint32_t status = 0;
    const uint32_t st = kqpam_mech_select("ext-auth-interface", &mech, &status);
    if (st == 0 && status == 0)
        return 0;
    return m_statusMap.mapStatus(st, status != 0 ? status : st);
}

int GTWExtAuthIntResponseModule::authenticateUser(GTWProxyTransaction* transaction,
                                                  const std::string* headers,
                                                  const std::string& clientIP,
                                                  const std::string& browser,
                                                  azn_creds_h_t* credential) {
    GTWProxyResponse& response = transaction->response();
    std::vector<std::string> names;
    std::vector<std::string> values;
    if (!headers[kEaiExtAttrList].empty()) {
        for (std::string& attr : gtw_eai_split_attr_list(headers[kEaiExtAttrList])) {
            GTWStringRef value;
            if (response.getUTF8Header(sref(attr), &value) != 0) {
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kXattrMissing, attr.c_str());
                continue;
            }
            GTW_TRACE(trace(), 3, "ExtAuthIntResponse: adding the following ext attr: %s - %s",
                      attr.c_str(), text(value).c_str());
            names.push_back(std::move(attr));
            values.push_back(text(value));
        }
    }
    std::vector<kqauthn_name_value_t> pairs(names.size());
    for (size_t i = 0; i < names.size(); ++i)
        pairs[i] = {names[i].c_str(), values[i].c_str()};
    const kqauthn_name_value_t* first = pairs.empty() ? nullptr : pairs.data();

    const std::string& user = headers[kEaiUserID];
    kqauthn_eai_data_t data{user.c_str(), pairs.size(), pairs.empty() ? nullptr : &first};
    kqauthn_authn_info info{};
    const GTWVirtualHostConfig* vhost = m_module->virtualHostConfig();
    uint32_t address = 0;
    if (gtw_authn_add_ipaddr_fields(sref(clientIP), &info, &address,
                                    vhost != nullptr && vhost->ipv6Support(),
                                    vhost != nullptr && vhost->compatIpv4Support()) != 0)
        GTW_MSG_LOG(GTW_SVC_CONFIG_MGR, GTW_SEV_ERROR, kNoAddress);
    info.data = &data;
    info.qop = headers[kEaiQoP].empty() ? "None" : headers[kEaiQoP].c_str();
    info.browser_info = browser.empty() ? "None" : browser.c_str();
    info.domain = gtw_get_vr_domain_name();
    info.user = user.c_str();

    uint32_t major = 0;
    uint32_t minor = 0;
    kqauthn_authenticate2("ext-auth-interface", &info, credential, &major, &minor);
    if (int st = m_statusMap.mapStatus(major, minor); st != 0) {
        if (*credential != AZN_C_INVALID_HANDLE)
            azn_creds_delete(credential);
        return st;
    }

    const std::string& level = headers[kEaiAuthLevel];
    if (!level.empty()) {
        if (gtw_eai_leading_number(level) >= 1) {
            const azn_status_t ast =
                azn_creds_set_attr_value_string(*credential, 0, "AUTHENTICATION_LEVEL",
                                                level.c_str());
            if (ast != 0) {
                azn_creds_delete(credential);
                return gtw_map_azn_status(ast);
            }
            return 0;
        }
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kBadLevel, level.c_str());
        // The runtime issued a credential for this attempt: it must not outlive the failure.
        azn_creds_delete(credential);
        return kInvalid;
    }
    return 0;
}

int GTWExtAuthIntResponseModule::performServerTask(const std::string& task,
                                                   GTWSession* current) {
    std::string raw;
    if (task.empty() || !gtw_eai_session_to_terminate(task, &raw))
        return 0;
    std::string id;
    if (int st = gtw_eai_decode(raw, &id); st != 0)
        return st;
    GTW_TRACE(trace(), 3, "ExtAuthIntResponse: terminating the session: %s", id.c_str());
    // The request's own session is locked by this thread already.
    GTWStringRef currentId;
    if (current != nullptr && current->getSessionID(currentId) == 0 && text(currentId) == id) {
        if (current->terminated())
            return kNoSession;
        current->terminate(true);
        return 0;
    }
    GTWSession* session = nullptr;
    const int st = GTWSession::locateSession(sref(id), &session);
    if (st != 0 || session == nullptr)
        return st != 0 ? st : kNoSession;
    if (session->terminated()) {
        session->unlock();
        return kNoSession;
    }
    session->terminate(true);
    session->unlock();
    return 0;
}

int GTWExtAuthIntResponseModule::passThrough(GTWProxyTransaction* transaction,
                                             const std::string& task, GTWSession* current) {
    if (int st = performServerTask(task, current); st != 0)
        return st;
    GTWProxyResponse& response = transaction->response();
    int code = 0;
    if (uint32_t st = response.getCode(&code); st != 0)
        return static_cast<int>(st);
    if (uint32_t st = response.setCode(code); st != 0)
        return static_cast<int>(st);
    const std::string& taskHeader = m_headerNames[kEaiServerTask];
    GTWHTTPHeaderTable* headers = nullptr;
    if (response.getHeaderSet(&headers) == 0 && headers != nullptr) {
        auto it = headers->iterate();
        const GTWHTTPHdrNameRef* key = nullptr;
        const GTWNCPStringRef* value = nullptr;
        while (it.next(key, value)) {
            if (static_cast<size_t>(key->getLen()) == taskHeader.size() &&
                strncasecmp(key->getData(), taskHeader.data(), taskHeader.size()) == 0)
                continue;
            if (uint32_t st = response.addHeader(GTWStringRef(key->getData(), key->getLen()),
                                                 *value);
                st != 0)
                return static_cast<int>(st);
        }
    }
    GTWBuffer body;
    if (response.getBody(&body) == 0 && body.getLen() > 0) {
        if (uint32_t st = response.setBody(body); st != 0)
            return static_cast<int>(st);
    }
    transaction->setAnswerCode(gtw_send_rsp_to_client);
    return 0;
}

int GTWExtAuthIntResponseModule::handleResponse(GTWProxyTransaction* transaction,
                                                GTWSessionRef* sessionRef) {
    if (m_module == nullptr || transaction == nullptr || sessionRef == nullptr)
        return kInvalid;
    GTWProxyRequest& request = transaction->request();
    GTWProxyResponse& response = transaction->response();
    GTWStringRef urlRef;
    if (uint32_t st = request.getFullURL(&urlRef); st != 0)
        return static_cast<int>(st);
    const std::string* pattern = m_triggers.match(text(urlRef));
    if (pattern == nullptr)
        return kNotMine;
    GTWSession* session = sessionRef->getSession();
    if (session == nullptr)
        return kNoSession;
    GTWStringRef sessionId;
    session->getSessionID(sessionId);
    GTW_TRACE(trace(), 2, "ExtAuthIntResponse: matching URI found for session: %s (%s)",
              text(sessionId).c_str(), pattern->c_str());

    std::string headers[kEaiHeaderCount];
    for (int i = 0; i < kEaiHeaderCount; ++i) {
        if (m_headerNames[i].empty())
            continue;
        GTWStringRef value;
        if (response.getUTF8Header(sref(m_headerNames[i]), &value) != 0 || value.getLen() == 0)
            continue;
        if (int st = gtw_eai_decode(std::string_view(value.getData(),
                                                     static_cast<size_t>(value.getLen())),
                                    &headers[i]);
            st != 0)
            return st;
        GTW_TRACE(trace(), 3, "ExtAuthIntResponse: header %s = %s", m_headerNames[i].c_str(),
                  traced(i, headers[i]).c_str());
    }
    GTWStringRef ipRef;
    request.getClientIP(ipRef);
    const std::string clientIP = text(ipRef);
    const GTWNCPStringRef agent = request.userAgent();
    std::string browser(agent.getData() != nullptr ? agent.getData() : "",
                        static_cast<size_t>(agent.getLen()));
    GTW_TRACE(trace(), 4, "ExtAuthIntResponse: client IP : %s", clientIP.c_str());
    GTW_TRACE(trace(), 4, "ExtAuthIntResponse: browser info: %s", browser.c_str());

    azn_creds_h_t credential = AZN_C_INVALID_HANDLE;
    int status = 0;
    std::string principal;
    if (!headers[kEaiPAC].empty()) {
        GTW_TRACE(trace(), 3, "ExtAuthIntResponse: authenticating using the PAC");
        // The PAC counts only when its MAC verifies under the PAC keys.
        azn_buffer_desc buffer{headers[kEaiPAC].size(), headers[kEaiPAC].data()};
        const azn_status_t ast = azn_pac_get_creds(
            &buffer, headers[kEaiPACService].empty() ? nullptr : headers[kEaiPACService].c_str(),
            &credential);
        status = gtw_map_azn_status(ast);
        principal = "unknown";
    } else if (!headers[kEaiUserID].empty()) {
        GTW_TRACE(trace(), 3, "ExtAuthIntResponse: authenticating using user information");
        status = authenticateUser(transaction, headers, clientIP, browser, &credential);
        principal = headers[kEaiUserID];
    } else {
        return passThrough(transaction, headers[kEaiServerTask], session);
    }
    if (status != 0 && credential != AZN_C_INVALID_HANDLE)
        azn_creds_delete(&credential);
    if (GTWAuthModule* auth = m_module->getInterfaces().auth; auth != nullptr)
        auth->audit(GTW_AUTHN_FI, status, session, principal.c_str(),
                    status == 0 ? credential : AZN_C_INVALID_HANDLE, sref(clientIP));
    if (status != 0)
        return status;
    struct Owner {
        azn_creds_h_t& handle;
        ~Owner() {
            if (handle != AZN_C_INVALID_HANDLE)
                azn_creds_delete(&handle);
        }
    } owner{credential};

    azn_string_t who = nullptr;
    if (azn_creds_get_attr_value_string(credential, 0, azn_cred_principal_name, &who) == 0 &&
        who != nullptr) {
        GTW_TRACE(trace(), 4, "ExtAuthIntResponse: authenticated user: %s", who);
        azn_release_string(&who);
    }

    GTWExtAuthIntData* data = m_module->data(session);
    const std::string& redirect = headers[kEaiRedirectURL];
    int outcome = 0;
    if (data != nullptr && (!m_useRedirectURLFirst || redirect.empty())) {
        bool completed = false;
        if (int st = data->completeRequest(transaction, GTWExtAuthIntData::kResponse, &completed);
            st != 0)
            return st;
    } else if (!redirect.empty()) {
        if (uint32_t st = response.generateUTF8Redirect(sref(redirect), nullptr, nullptr);
            st != 0)
            return static_cast<int>(st);
    } else {
        outcome = kLoginSuccessPage;
    }

    GTWStringRef cookie;
    for (uint32_t st = response.getUTF8Header(GTWStringRef("Set-Cookie"), &cookie); st == 0;
         st = response.getNextUTF8Header(&cookie))
        response.addHeader(GTWStringRef("Set-Cookie"), cookie);

    if (data == nullptr) {
        data = m_module->newData();
        if (data == nullptr)
            return kNoMemory;
        if (int st = session->setSessionData(m_module->sessionDataKey(), data, true); st != 0) {
            data->deleteMe();
            return st;
        }
    }
    data->setCredential(credential);
    if (outcome == kLoginSuccessPage)
        return outcome;
    transaction->setAnswerCode(gtw_send_rsp_to_client);
    return 0;
}
