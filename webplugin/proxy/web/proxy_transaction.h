// The server-side transaction of one web-request question and the question's server,
// SSL-session and client-certificate parts. GTWProxyTransaction ties the request, the response
// and the web-transaction answer together and carries the answer code the in-server plug-in
// will act on; it owns none of them (the request handler does, on the transaction's caching
// allocator). GTWProxyServer, GTWProxySSLSession and GTWProxyCertificate are embedded in the
// request and hand out items of the question in the worker buffer, never copies.
#pragma once

#include <cstdint>

#include "webplugin/core/memory/caching_allocator.h"
#include "webplugin/msg/core/web_req_question.h"
#include "webplugin/msg/proxy/answer_marshallers.h"
#include "webplugin/plugin/core/certificate.h"
#include "webplugin/plugin/core/transaction.h"

class GTWTrace;
class GTWProxyRequest;
class GTWProxyResponse;

// Appends one command with a name-value or a string item to the answer (the request's and
// the response's setters); the answer's status.
uint32_t gtw_answer_name_value(GTWWebTransAnswerMarshaller* answer, gtw_proxy_rsp_cmds_e cmd,
                               const GTWStringRef& name, const GTWStringRefT<char>& value);
uint32_t gtw_answer_string(GTWWebTransAnswerMarshaller* answer, gtw_proxy_rsp_cmds_e cmd,
                           const GTWStringRefT<char>& text);

class GTWProxyCertificate : public GTWCertificate {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS

    explicit GTWProxyCertificate(GTWCachingAllocator* allocator = nullptr)
        : m_allocator(allocator) {}
    uint32_t initialize(const GTWWebReqCertQuestion* part) {
        m_part = part;
        return 0;
    }
    uint32_t getIssuerDN(GTWStringRef* dn) override;
    uint32_t getSubjectDN(GTWStringRef* dn) override;
    uint32_t getSerialNumber(GTWStringRef* serial) override;
    GTWCachingAllocator* allocator() const { return m_allocator; }

  private:
    const GTWWebReqCertQuestion* m_part = nullptr;
    GTWCachingAllocator* m_allocator;
};

class GTWProxyServer : public GTWServer {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS

    explicit GTWProxyServer(GTWCachingAllocator* allocator = nullptr) : m_allocator(allocator) {}
    uint32_t initialize(const GTWWebReqQuestionUnmarshaller& question) {
        m_part = &question.getServer();
        return 0;
    }
    uint32_t getVHostID(GTWStringRef* id) override;
    uint32_t getName(GTWStringRef* name) override;
    uint32_t getPort(int* port) override;
    GTWCachingAllocator* allocator() const { return m_allocator; }

  private:
    const GTWWebReqServerQuestion* m_part = nullptr;
    GTWCachingAllocator* m_allocator;
};

class GTWProxySSLSession : public GTWSSLSession {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS

    explicit GTWProxySSLSession(GTWCachingAllocator* allocator = nullptr)
        : m_certificate(allocator), m_allocator(allocator) {}
    // The copy shows its own certificate over the same question part.
    GTWProxySSLSession(const GTWProxySSLSession& other);
    GTWProxySSLSession& operator=(const GTWProxySSLSession& other);
    // The certificate is embedded: the base must not delete it.
    ~GTWProxySSLSession() override { m_clientCert = nullptr; }

    // Keeps the answer and the question's SSL part; the certificate gets its certificate
    // part and is shown (getClientCert) only when the question carries one.
    uint32_t initialize(const GTWWebReqQuestionUnmarshaller& question,
                        GTWWebTransAnswerMarshaller* answer);
    uint32_t getID(GTWBuffer* id) override;
    bool canRequestClientCert() override;
    // Appends gtw_rsp_req_client_cert (29) to the answer.
    uint32_t requestClientCert() override;
    bool requestCertByRedirect() override;
    GTWProxyCertificate* getClientCert() const {
        return m_clientCert != nullptr ? const_cast<GTWProxyCertificate*>(&m_certificate) : nullptr;
    }

  private:
    GTWProxyCertificate m_certificate;
    const GTWWebReqSSLSessQuestion* m_part = nullptr;
    GTWWebTransAnswerMarshaller* m_answer = nullptr;
    GTWCachingAllocator* m_allocator;
};

class GTWProxyTransaction : public GTWTransaction {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS

    explicit GTWProxyTransaction(GTWCachingAllocator* allocator);
    GTWProxyTransaction(const GTWProxyTransaction&) = default;
    GTWProxyTransaction& operator=(const GTWProxyTransaction&) = default;
    ~GTWProxyTransaction() override;

    // Binds the answer, the request and the response (also as the base's request and
    // response); 0x35F0200C when the trace component could not be registered.
    uint32_t initialize(GTWWebTransAnswerMarshaller* answer, GTWProxyRequest* request,
                        GTWProxyResponse* response);
    // Finalizes the request's and then the response's header and body (0x35F02001 from any
    // of them is no failure), then writes the answer code; the first failure otherwise.
    uint32_t finalize();

    // Logs nothing: a proxy transaction has no log of its own.
    uint32_t logMessage(gtw_log_levels_e, const char*) override { return GTW_S_UNSUPPORTED; }
    using GTWTransaction::logMessage;

    GTWProxyRequest& request() const;
    GTWProxyResponse& response() const;
    GTWWebTransAnswerMarshaller* getAnswerRef() { return m_answer; }
    gtw_proxy_rsp_code_e getAnswerCode() const { return m_answerCode; }
    void setAnswerCode(gtw_proxy_rsp_code_e code) { m_answerCode = code; }
    bool rspIsPending() const {
        return m_answerCode != gtw_continue && m_answerCode != gtw_continue_uninteresting;
    }
    bool isProxied() const { return m_proxied; }
    void setProxied(bool proxied) { m_proxied = proxied; }
    GTWTrace* getTrace() const { return m_trace; }
    // A number no other transaction of the process had: a later transaction may live at the
    // same address, so code that recognises its transaction again compares this.
    uint64_t serial() const { return m_serial; }

    // Resize or copy a block of the transaction's allocator, which knows each block's size.
    void* reallocate(void* block, unsigned int size);
    void* duplicate(const void* block);

    // Registers "kswebgtw.transaction" once per process.
    static void initializeTrace();

  private:
    GTWWebTransAnswerMarshaller* m_answer = nullptr;
    GTWProxyRequest* m_proxyRequest = nullptr;
    GTWProxyResponse* m_proxyResponse = nullptr;
    GTWCachingAllocator* m_cachingAllocator;
    gtw_proxy_rsp_code_e m_answerCode = gtw_continue;
    bool m_proxied = false;
    uint64_t m_serial;

    static GTWTrace* m_trace;
};
