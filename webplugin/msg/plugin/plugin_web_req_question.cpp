#include "webplugin/msg/plugin/plugin_web_req_question.h"

#include "webplugin/core/msg/status.h"
#include "webplugin/msg/plugin/web_trans_answer_unmarshaller.h"
#include "webplugin/plugin/core/transaction.h"

namespace {
constexpr uint32_t kRawLog = 0x35F02283u;
constexpr uint32_t kClientIPLog = 0x35F02284u;
constexpr uint32_t kURILog = 0x35F02285u;
constexpr uint32_t kSecurityLog = 0x35F02286u;
constexpr uint32_t kSSLLog = 0x35F02287u;
}  // namespace

uint32_t GTWPluginWebReqQuestion::marshal(GTWSharedMemAllocator& allocator) {
    if (uint32_t st = fill())
        return st;
    return GTWWebReqQuestionMarshaller::marshal(allocator);
}

uint32_t GTWPluginWebReqQuestion::fill() {
    if (m_filled)
        return GTW_S_OK;
    GTWTransaction& t = m_transaction;
    GTWRequest& req = t.request();

    // The raw request text is written from the request's own buffer, without a copy: the
    // question is written as soon as it is filled, before anything can change the request.
    GTWBuffer raw;
    if (uint32_t st = req.getHTTPBuffer(&raw))
        return gtw_plugin_log_failure(t, kRawLog, st);
    if (raw.getLen() < 0)
        return gtw_plugin_log_failure(t, kRawLog, GTW_S_SYS_INVALID);
    setHTTPBuffer(raw);

    GTWStringRef text;
    if (uint32_t st = req.getClientIP(text))
        return gtw_plugin_log_failure(t, kClientIPLog, st);
    setClientIPAddress(text);
    if (uint32_t st = req.getURI(&text))
        return gtw_plugin_log_failure(t, kURILog, st);
    setURI(text);
    if (req.getQuery(&text) == 0)
        setQuery(text);
    if (req.getConnectionID(&text) == 0)
        setConnectionID(text);
    setFlag(GTW_BODY_REQUESTED, req.hasBodyBeenRequested());
    bool wsa = false;
    if (req.getWSARequested(wsa) == 0)
        setFlag(GTW_WSA_REQUESTED, wsa);
    if (req.getWSAUser(&text) == 0)
        setWSAUser(text);
    setFlag(GTW_WSA_BY_REDIRECT, req.requestWSAByRedirect());
    setFlag(GTW_SUB_REQUEST, req.isSubRequest());

    if (GTWServer* server = req.getServer()) {
        int port = 0;
        if (server->getVHostID(&text) == 0) {
            getServer().setVHostID(text);
            setServerPresent();
        }
        if (server->getName(&text) == 0) {
            getServer().setName(text);
            setServerPresent();
        }
        if (server->getPort(&port) == 0) {
            getServer().setPort(port);
            setServerPresent();
        }
    }

    int secure = 0;
    if (uint32_t st = req.getSecurity(&secure))
        return gtw_plugin_log_failure(t, kSecurityLog, st);
    if (secure != 0) {
        GTWSSLSession* session = req.getSSLSession();
        if (session == nullptr) {
            gtw_plugin_log_failure(t, kSSLLog, GTW_S_NOT_AVAILABLE);
            return GTW_S_NOT_AVAILABLE;
        }
        GTWWebReqSSLSessQuestion& ssl = getSSLSession();
        GTWBuffer id;
        if (session->getID(&id) == 0)
            ssl.setID(id);
        ssl.setCanRequestClientCert(session->canRequestClientCert());
        if (GTWCertificate* cert = session->getClientCert()) {
            GTWWebReqCertQuestion& part = ssl.getCertificate();
            if (cert->getIssuerDN(&text) == 0)
                part.setIssuerDN(text);
            if (cert->getSubjectDN(&text) == 0)
                part.setSubjectDN(text);
            if (cert->getSerialNumber(&text) == 0)
                part.setSerialNumber(text);
            ssl.setFlag(GTW_SSL_HAS_CERT, true);
        }
        ssl.setFlag(GTW_SSL_CERT_REQUESTED, session->clientCertRequested());
        ssl.setFlag(GTW_SSL_CERT_BY_REDIRECT, session->requestCertByRedirect());
        setSSLSessionPresent();
    }
    m_filled = true;
    return GTW_S_OK;
}
