#include "webplugin/proxy/web/proxy_transaction.h"

#include <pthread.h>

#include <atomic>

#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/memory/block_allocator.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"

uint32_t gtw_answer_name_value(GTWWebTransAnswerMarshaller* answer, gtw_proxy_rsp_cmds_e cmd,
                               const GTWStringRef& name, const GTWStringRefT<char>& value) {
    GTW_ASSERT(answer);
    return answer->addNameValueCmd(cmd, name, GTWStringRef(value));
}

uint32_t gtw_answer_string(GTWWebTransAnswerMarshaller* answer, gtw_proxy_rsp_cmds_e cmd,
                           const GTWStringRefT<char>& text) {
    GTW_ASSERT(answer);
    return answer->addStringCmd(cmd, GTWStringRef(text));
}

// ---- Certificate, server, SSL session --------------------------------------------------------

uint32_t GTWProxyCertificate::getIssuerDN(GTWStringRef* dn) {
    return m_part != nullptr ? m_part->getIssuerDN(dn) : GTW_S_NOT_AVAILABLE;
}
uint32_t GTWProxyCertificate::getSubjectDN(GTWStringRef* dn) {
    return m_part != nullptr ? m_part->getSubjectDN(dn) : GTW_S_NOT_AVAILABLE;
}
uint32_t GTWProxyCertificate::getSerialNumber(GTWStringRef* serial) {
    return m_part != nullptr ? m_part->getSerialNumber(serial) : GTW_S_NOT_AVAILABLE;
}

uint32_t GTWProxyServer::getVHostID(GTWStringRef* id) {
    return m_part != nullptr ? m_part->getVHostID(id) : GTW_S_NOT_AVAILABLE;
}
uint32_t GTWProxyServer::getName(GTWStringRef* name) {
    return m_part != nullptr ? m_part->getName(name) : GTW_S_NOT_AVAILABLE;
}
uint32_t GTWProxyServer::getPort(int* port) {
    return m_part != nullptr ? m_part->getPort(port) : GTW_S_NOT_AVAILABLE;
}

GTWProxySSLSession::GTWProxySSLSession(const GTWProxySSLSession& other)
    : GTWSSLSession(), m_certificate(other.m_certificate), m_allocator(other.m_allocator) {
    *this = other;
}

GTWProxySSLSession& GTWProxySSLSession::operator=(const GTWProxySSLSession& other) {
    if (this == &other)
        return *this;
    m_certificate = other.m_certificate;
    m_part = other.m_part;
    m_answer = other.m_answer;
    m_allocator = other.m_allocator;
    m_certRequested = other.m_certRequested;
    m_clientCert = other.m_clientCert != nullptr ? &m_certificate : nullptr;
    return *this;
}

uint32_t GTWProxySSLSession::initialize(const GTWWebReqQuestionUnmarshaller& question,
                                        GTWWebTransAnswerMarshaller* answer) {
    m_answer = answer;
    m_part = &question.getSSLSession();
    m_clientCert = m_part->hasClientCert() ? &m_certificate : nullptr;
    return m_certificate.initialize(&m_part->getCertificate());
}

uint32_t GTWProxySSLSession::getID(GTWBuffer* id) {
    return m_part != nullptr ? m_part->getID(id) : GTW_S_NOT_AVAILABLE;
}

bool GTWProxySSLSession::canRequestClientCert() {
    return m_part == nullptr || m_part->canRequestClientCert();
}

uint32_t GTWProxySSLSession::requestClientCert() {
    GTW_ASSERT(m_answer);
    return m_answer->addCmd(gtw_rsp_req_client_cert, nullptr);
}

bool GTWProxySSLSession::requestCertByRedirect() {
    return m_part != nullptr && m_part->requestCertByRedirect();
}

// ---- Transaction --------------------------------------------------------------------------

GTWTrace* GTWProxyTransaction::m_trace = nullptr;

void GTWProxyTransaction::initializeTrace() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        GTWTraceRegistry::initialize();
        GTWTraceRegistry* registry = GTWTraceRegistry::instance();
        m_trace = registry != nullptr ? registry->add("kswebgtw.transaction", 0, nullptr) : nullptr;
    });
}

namespace {
std::atomic<uint64_t> g_nextSerial{1};
}  // namespace

GTWProxyTransaction::GTWProxyTransaction(GTWCachingAllocator* allocator)
    : GTWTransaction(allocator),
      m_cachingAllocator(allocator),
      m_serial(g_nextSerial.fetch_add(1, std::memory_order_relaxed)) {
    initializeTrace();
}

GTWProxyTransaction::~GTWProxyTransaction() {
    m_answer = nullptr;
    m_proxyRequest = nullptr;
    m_proxyResponse = nullptr;
    m_request = nullptr;
    m_response = nullptr;
}

uint32_t GTWProxyTransaction::initialize(GTWWebTransAnswerMarshaller* answer,
                                         GTWProxyRequest* request, GTWProxyResponse* response) {
    GTW_ASSERT(request);
    GTW_ASSERT(response);
    m_answer = answer;
    m_proxyRequest = request;
    m_proxyResponse = response;
    if (m_trace == nullptr)
        return GTW_S_NO_MEMORY;
    m_request = request;
    m_response = response;
    return 0;
}

GTWProxyRequest& GTWProxyTransaction::request() const {
    GTW_ASSERT(m_proxyRequest);
    return *m_proxyRequest;
}

GTWProxyResponse& GTWProxyTransaction::response() const {
    GTW_ASSERT(m_proxyResponse);
    return *m_proxyResponse;
}

uint32_t GTWProxyTransaction::finalize() {
    GTWMessage* parts[2] = {m_proxyRequest, m_proxyResponse};
    for (GTWMessage* part : parts) {
        GTW_ASSERT(part);
        uint32_t st = part->finalizeHeader();
        if (st != 0 && st != GTW_S_NOT_SUPPORTED)
            return st;
        st = part->finalizeBody();
        if (st != 0 && st != GTW_S_NOT_SUPPORTED)
            return st;
    }
    GTW_ASSERT(m_answer);
    return m_answer->setRspCode(m_answerCode);
}

void* GTWProxyTransaction::reallocate(void* block, unsigned int size) {
    return m_cachingAllocator->reallocate(block, size);
}

void* GTWProxyTransaction::duplicate(const void* block) {
    if (block == nullptr)
        return nullptr;
    return m_cachingAllocator->duplicate(block, gtw_alloc_size(block));
}
