// The web-request question handler: one transaction per question, the virtual host that
// serves it, the pass-through answer, request tracing and unmatched-request warnings.
#include "webplugin/proxy/handlers/proxy_request_handler.h"

#include "webplugin/proxy/handlers/answer_outcome.h"

#include <new>
#include <string>

#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/http/http.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/msg/core/web_req_question.h"
#include "webplugin/msg/proxy/answer_marshallers.h"
#include "webplugin/proxy/vhost/virtual_host_list.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"
#include "webplugin/urc/proxy/unprot_resource_cache.h"

namespace {

// Each question passes through two layers: handleRequest borrows an allocator and opens the
// answer, and handleWebRequest builds the request, response and transaction, picks the virtual
// host and settles the answer. One status runs through the steps: once it is nonzero the remaining
// set-up and the host are skipped, while the trace-level command and the settling still happen.
// The members set by initialize are read without a lock, so initialize has to finish before the
// first question arrives. The unmatched records change while requests run, and m_unmatchedLock
// guards them.
constexpr uint32_t kNotAvailable = 0x35F02002u;
constexpr int32_t kPoolName = 0x35F02F80;
constexpr uint32_t kMsgUnmatched = 0x35F0212Fu;   // QLBIC0303W
constexpr int64_t kWarningInterval = 30;

// Header values that are credentials: traced as "***".
const char* const kSecretHeaders[] = {"authorization", "proxy-authorization", "cookie"};

// The raw request text with the values of credential headers replaced by "***".
std::string maskSecrets(const std::string& raw) {
    // Works line by line and keeps the line endings, so text without credential headers comes out
    // byte for byte as it went in.
    std::string out;
    size_t pos = 0;
    bool first = true;
    while (pos < raw.size()) {
        size_t end = raw.find('\n', pos);
        end = end == std::string::npos ? raw.size() : end + 1;
        std::string line = raw.substr(pos, end - pos);
        const size_t colon = line.find(':');
        // The request line is left out because the colon of an absolute URL in it would be taken
        // for the end of a header name.
        if (!first && colon != std::string::npos) {
            std::string name;
            // Header names are case-insensitive, so the name is lowered to meet the lower-case
            // table. The cast to unsigned char keeps std::tolower defined for bytes above 127.
            for (char c : line.substr(0, colon))
                name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
                name.pop_back();
            for (const char* secret : kSecretHeaders)
                if (name == secret) {
                    const bool crlf = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0;
                    // The line keeps its name and its own ending: "Cookie: a=b" with CRLF becomes
                    // "Cookie: ***" with CRLF, a bare LF stays a bare LF, and a last line without
                    // an ending gets none.
                    line = line.substr(0, colon + 1) + " ***" + (crlf ? "\r\n" : end <= raw.size() && line.back() == '\n' ? "\n" : "");
                    break;
                }
        }
        if (line == "\r\n" || line == "\n") {
            // The body after the header block is never a header.
            out += line + raw.substr(end);
            return out;
        }
        out += line;
        first = false;
        pos = end;
    }
    return out;
}

}  // namespace

// Tells equal from unequal and gives no order: a difference yields 1 whichever side is greater, so
// records can be searched with it but not sorted. One id on HTTP and on HTTPS makes two different
// keys.
int UnmatchedVHKey::compare(const UnmatchedVHRecord& record) const {
    return record.protocol == m_protocol && gtw_std_string(record.serverID) == gtw_std_string(m_id)
               ? 0
               : 1;
}

GTWProxyRequestHandler::~GTWProxyRequestHandler() = default;

uint32_t GTWProxyRequestHandler::initialize(int allocatorCount, GTWVirtualHostList* hosts,
                                            GTWUnprotResourceCacheManager* cacheMgr,
                                            GTWProxyIFMsgFactory* factory) {
    if (uint32_t st = GTWProxyIFRequestHandler::initialize(factory); st != 0)
        return st;
    m_hosts = hosts;
    m_cacheMgr = cacheMgr;
    // The pool's status is held back until the traces are registered, so a failed pool does not
    // leave the trace pointers unset. Without a registry they stay null, which traceRequest checks
    // for.
    const uint32_t st =
        m_pool.initialize(kPoolName, static_cast<uint32_t>(allocatorCount), 10, 100, 0);
    if (GTWTraceRegistry* registry = GTWTraceRegistry::instance()) {
        m_pluginTrace = registry->add("kswebgtw.plugin");
        m_requestTrace = registry->add("kswebgtw.request");
    }
    return st;
}

uint32_t GTWProxyRequestHandler::handleRequest(GTWProxyIFMessage& question,
                                               GTWProxyIFMessage** answerOut,
                                               GTWSharedMemAllocator& memory) {
    GTWCachingAllocator* allocator = nullptr;
    GTWWebTransAnswerMarshaller* answer = nullptr;
    uint32_t status = gtw_open_answer(m_pool, memory, &allocator, &answer);
    if (status != 0)
        return status;
    status = handleWebRequest(question, answer, allocator, answerOut);
    // The transaction, request and response are locals of handleWebRequest and are destroyed by
    // now. Returning the allocator any earlier would take it from under them.
    m_pool.returnAllocator(allocator);
    if (status != 0)
        gtw_log_not_handled(status);
    return status;
}

// The request's objects live on the worker's stack (about 8 KB; their parts take the request's
// allocator): a request allocates none of them.
uint32_t GTWProxyRequestHandler::handleWebRequest(GTWProxyIFMessage& question,
                                                  GTWWebTransAnswerMarshaller* answer,
                                                  GTWCachingAllocator* allocator,
                                                  GTWProxyIFMessage** answerOut) {
    GTWProxyTransaction transactionObject(allocator);
    GTWProxyRequest requestObject(allocator);
    GTWProxyResponse responseObject(allocator);
    GTWProxyTransaction* transaction = &transactionObject;
    GTWProxyRequest* request = &requestObject;
    GTWProxyResponse* response = &responseObject;

    // The cast is unchecked, so this handler must be given web-request questions alone.
    auto& webQuestion = static_cast<GTWWebReqQuestionUnmarshaller&>(question);
    uint32_t status = request->initialize(webQuestion, answer);
    // A request of a quarter of the worker buffer or more leaves its answer the rest.
    GTWBuffer raw;
    // Three times the request against the region is the quarter rule when the region is what the
    // request left over: 25 of 100 bytes leave 75, and 25 * 3 >= 75 holds. The 64-bit product
    // cannot overflow for a 32-bit length.
    if (status == 0 && request->getHTTPBuffer(&raw) == 0 && answer->allocatorRef() != nullptr)
        answer->setRequestSized(int64_t(raw.getLen()) * 3 >= answer->allocatorRef()->regionSize());
    GTWHTTPMethod method = GTW_HTTP_UNRECOGNIZED;
    if (status == 0)
        status = request->getMethod(&method);
    // The response has to know whether it answers a HEAD request, so the method is read first.
    if (status == 0)
        status = response->initialize(answer, method == GTW_HTTP_HEAD);
    if (status == 0)
        status = transaction->initialize(answer, request, response);

    // The trace texts are taken terminated where they stand (the request's copy of the
    // address, the host's name): no copy of either per request.
    GTWStringRef clientIP;
    const char* ip = nullptr;
    if (request->getClientIP(clientIP) == 0 && clientIP.getLen() > 0)
        ip = clientIP.getNullTermData();
    // Set even when there is no address, since the worker thread may still carry the one of its
    // previous request.
    GTWTrace::setThreadIP(ip);

    GTWVirtualHost* host = nullptr;
    if (status == 0 && m_hosts != nullptr) {
        GTWVirtualHostKey key(allocator);
        status = static_cast<uint32_t>(key.setFromRequest(*request));
        if (status == 0) {
            // A key that matches nothing leaves the status 0 and the host null, which is the
            // unmatched case below. A key that cannot be built is a failure and reaches neither
            // branch.
            auto it = m_hosts->find(key);
            if (!it.atEnd()) {
                host = *it;
                GTWStringRef vhName = host->getName();
                GTWTrace::setThreadVH(vhName.getNullTermData());
            }
        }
    }
    // Runs after the thread's address and host name are set, so that the trace lines carry both,
    // and before the status check, so that failed requests are traced too.
    traceRequest(transaction);

    if (status == 0) {
        // No host and an unprotected host get the same answer, but just the former is recorded as
        // unmatched. A null m_hosts also ends up there.
        if (host != nullptr && !host->unprotected()) {
            status = static_cast<uint32_t>(host->handleRequest(transaction));
        } else {
            if (host == nullptr)
                recordUnmatched(transaction);
            status = answer->setRspCode(gtw_continue_uninteresting);
        }
    }

    // The thread goes on to other requests, whose trace lines must not bear this host's name.
    GTWTrace::setThreadVH(nullptr);
    GTWProxyIFMsgInt level(static_cast<int32_t>(gtw_trace_level(m_pluginTrace)));
    answer->addCmd(gtw_rsp_set_trace_level, &level);
    // A recent enough master version goes with the answer: a plug-in whose copy differs asks
    // for the cache at once instead of at its next poll.
    if (m_cacheMgr != nullptr && m_cacheMgr->checkCacheAge()) {
        // The bytes and the message around them end with this block, so addCmd must be done with
        // them when it returns.
        unsigned char bytes[GTW_EPOCH_VERSION_BUFLEN];
        m_cacheMgr->getCache()->copyVersion(bytes);
        GTWProxyIFMsgBuffer version;
        version.set(GTWBuffer(bytes, GTW_EPOCH_VERSION_BUFLEN));
        answer->addCmd(gtw_rsp_urc_version, &version);
    }

    return gtw_settle_answer(status, answer, answerOut);
}

void GTWProxyRequestHandler::recordUnmatched(GTWProxyTransaction* transaction) {
    GTWProxyRequest& request = transaction->request();
    int secure = 0;
    request.getSecurity(&secure);
    GTWStringRef id;
    if (GTWServer* server = request.getServer(); server != nullptr)
        server->getVHostID(&id);
    GTWStringRef url;
    // The texts are built before the lock is taken, which keeps the time other workers wait on it
    // short.
    const std::string urlText = request.getFullURL(&url) == 0 ? gtw_std_string(url) : "";
    const int32_t protocol = secure != 0 ? 1 : 0;

    std::lock_guard<std::mutex> g(m_unmatchedLock);
    // The key holds a reference to id, so id must outlive the search.
    UnmatchedVHKey key(id, protocol);
    auto it = m_unmatched.find(key);
    UnmatchedVHRecord* record = it.atEnd() ? nullptr : *it;
    if (record == nullptr) {
        // If memory runs out or the append below fails, the warning is dropped and the request
        // still passes through.
        record = new (std::nothrow) UnmatchedVHRecord;
        if (record == nullptr)
            return;
        record->serverID.assign(id);
        record->protocol = protocol;
        if (m_unmatched.append(record) != 0) {
            // The list did not take the record, so it is still this method's to free.
            delete record;
            return;
        }
    }
    ++record->count;
    const int64_t now = m_clock();
    // A new record's lastWarning is 0, so with a clock of seconds since 1970 the first request
    // warns at once with a count of 1. Later ones are counted silently until 30 seconds have
    // passed, and the next warning reports them together with the request that triggers it.
    if (now - record->lastWarning >= kWarningInterval) {
        GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_WARNING, kMsgUnmatched, record->count,
                    gtw_std_string(record->serverID).c_str(), protocol != 0 ? "https" : "http",
                    urlText.c_str());
        record->count = 0;
        record->lastWarning = now;
    }
}

void GTWProxyRequestHandler::traceRequest(GTWProxyTransaction* transaction) {
    if (m_requestTrace == nullptr || !m_requestTrace->enabled(2))
        return;
    GTWProxyRequest& request = transaction->request();
    GTWStringRef url;
    std::string u = request.getFullURL(&url) == 0 ? gtw_std_string(url) : std::string();
    if (u.empty())
        u = "<no url>";
    // Drops the query, so "/index?x=1" is traced as "/index". Without a question mark find gives
    // npos and the text stays whole.
    u = u.substr(0, u.find('?'));
    GTWHTTPMethod method = GTW_HTTP_UNRECOGNIZED;
    std::string m = "<no method>";
    if (request.getMethod(&method) == 0) {
        GTWStringRef name;
        GTWHTTP::getMethodName(method, &name);
        m = gtw_std_string(name);
    }
    GTW_TRACE(m_requestTrace, 2, "Handling request: %.*s %.*s", static_cast<int>(m.size()),
              m.data(), static_cast<int>(u.size()), u.data());
    if (!m_requestTrace->enabled(9))
        return;
    GTWBuffer buffer;
    uint32_t st = 0;
    if (method == GTW_HTTP_POST) {
        st = request.getHTTPHeader(&buffer);
        if (st == kNotAvailable)
            st = request.getHTTPBuffer(&buffer);
        GTW_TRACE(m_requestTrace, 9, "Note: POST data has not been displayed for security reasons.");
    } else {
        st = request.getHTTPBuffer(&buffer);
    }
    if (st != 0) {
        GTW_TRACE(m_requestTrace, 9, "Couldn't get HTTP request buffer: 0x%X: %s", st,
                  gtw_status_text(st).c_str());
        return;
    }
    // Credentials in the request never reach the trace.
    const std::string shown = maskSecrets(std::string(
        reinterpret_cast<const char*>(buffer.getData()), static_cast<size_t>(buffer.getLen())));
    // The byte count is that of the buffer as received, so it can differ from the length of the
    // masked text printed after it.
    GTW_TRACE(m_requestTrace, 9, "HTTP request buffer [%u bytes]:\n%.*s\n",
              static_cast<unsigned int>(buffer.getLen()), static_cast<int>(shown.size()),
              shown.data());
}
