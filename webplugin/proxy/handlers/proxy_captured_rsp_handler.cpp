/*
 * Handles a question that carries a back-end response: it finds the virtual host the response
 * belongs to and lets that host process it into an answer. handleRequest drives the work on a
 * borrowed allocator, traces the response with cookie and registered header values masked, and
 * settles the answer at the end. The set of registered header names is shared by the whole process
 * and guarded by a mutex. initialize has to run before handleRequest, since it fills the allocator
 * pool.
 */
#include "webplugin/proxy/handlers/proxy_captured_rsp_handler.h"

#include "webplugin/proxy/handlers/answer_outcome.h"

#include <cctype>
#include <mutex>
#include <set>
#include <string>

#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/msg/core/config_messages.h"
#include "webplugin/msg/proxy/answer_marshallers.h"
#include "webplugin/proxy/vhost/virtual_host_list.h"
#include "webplugin/proxy/web/proxy_captured_response.h"
#include "webplugin/proxy/web/proxy_const_request.h"
#include "webplugin/proxy/web/proxy_transaction.h"

namespace {

constexpr int32_t kPoolName = 0x35F02F9F;
constexpr uint32_t kMsgUnmatched = 0x35F0212Eu;   // QLBIC0302W

// Blanks before the colon are cut, so "Set-Cookie : a=b" is still recognised as set-cookie.
std::string lowerName(const std::string& line, size_t colon) {
    std::string name;
    // The cast to unsigned char matters because tolower is undefined for negative values, which
    // bytes above 127 can be.
    for (char c : line.substr(0, colon))
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.pop_back();
    return name;
}

std::mutex g_secretLock;
// Callers must hold g_secretLock while they use the returned set. It is allocated once and not
// deleted, so it stays usable while static objects are destroyed at exit.
std::set<std::string>& secretHeaders() {
    static auto* names = new std::set<std::string>;
    return *names;
}

bool isSecretHeader(const std::string& lower) {
    std::lock_guard<std::mutex> hold(g_secretLock);
    return secretHeaders().count(lower) != 0;
}

}  // namespace

// Stored in lower case to match what lowerName yields. Blanks are not trimmed here, so pass the
// bare name without colon or spaces. Adding a name twice has no effect.
void gtw_captured_rsp_add_secret_header(const std::string& name) {
    std::string lower;
    for (char c : name)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::lock_guard<std::mutex> hold(g_secretLock);
    secretHeaders().insert(lower);
}

// Copies the header block line by line and replaces only the values to hide; line ends and the
// spelling of names are kept. With x-key registered, "X-Key: abcd" becomes "X-Key: <4 bytes>",
// while a set-cookie value becomes three stars whatever its length.
std::string gtw_mask_set_cookie_values(const std::string& raw) {
    std::string out;
    size_t pos = 0;
    bool statusLine = true;
    while (pos < raw.size()) {
        // The end lies one past the newline, so each line keeps its terminator; a last line
        // without one runs to the end of the text.
        size_t end = raw.find('\n', pos);
        end = end == std::string::npos ? raw.size() : end + 1;
        std::string line = raw.substr(pos, end - pos);
        if (line == "\r\n" || line == "\n")
            return out + raw.substr(pos);  // the body follows the empty line
        const size_t colon = line.find(':');
        // The first line is the status line and is copied as it is, even if its reason text holds
        // a colon.
        const std::string name =
            !statusLine && colon != std::string::npos ? lowerName(line, colon) : std::string();
        if (!name.empty() && (name == "set-cookie" || isSecretHeader(name))) {
            const bool crlf = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0;
            const bool lf = !crlf && !line.empty() && line.back() == '\n';
            size_t start = colon + 1;
            while (start < line.size() && (line[start] == ' ' || line[start] == '\t'))
                ++start;
            // This inner end is an offset within the line, before its terminator. For "X-Key:
            // abcd" with CRLF, start is 7 and end is 11, which gives 4 bytes.
            const size_t end = line.size() - (crlf ? 2 : lf ? 1 : 0);
            const size_t value = end > start ? end - start : 0;
            line = line.substr(0, colon + 1) +
                   (name == "set-cookie" ? std::string(" ***")
                                         : " <" + std::to_string(value) + " bytes>") +
                   (crlf ? "\r\n" : lf ? "\n" : "");
        }
        out += line;
        statusLine = false;
        // Here end is the outer one again, the start of the next line in raw.
        pos = end;
    }
    return out;
}

// The base class goes first and its failure stops the rest. The returned status is that of the
// pool; tracing is optional and does not affect it.
uint32_t GTWProxyCapturedRspHandler::initialize(int allocatorCount, GTWVirtualHostList* hosts,
                                                GTWProxyIFMsgFactory* factory) {
    if (uint32_t st = GTWProxyIFRequestHandler::initialize(factory); st != 0)
        return st;
    m_hosts = hosts;
    const uint32_t st =
        m_pool.initialize(kPoolName, static_cast<uint32_t>(allocatorCount), 10, 100, 0);
    if (GTWTraceRegistry* registry = GTWTraceRegistry::instance())
        m_trace = registry->add("kswebgtw.response");
    return st;
}

void GTWProxyCapturedRspHandler::traceResponse(GTWProxyTransaction* transaction,
                                               const GTWStringRef& vhostID) {
    // Checked first so that the response is not copied and masked when nobody is tracing.
    if (m_trace == nullptr || !m_trace->enabled(2))
        return;
    // The cast relies on handleRequest having set up the transaction with a
    // GTWProxyCapturedResponse.
    auto& response = static_cast<GTWProxyCapturedResponse&>(transaction->response());
    const std::string id = vhostID.getLen() > 0 ? gtw_std_string(vhostID) : "<no vhost id>";
    GTWStringRef sessionRef;
    response.getSessionID(&sessionRef);
    const std::string session =
        sessionRef.getLen() > 0 ? gtw_std_string(sessionRef) : "<no session id>";
    int code = 0;
    response.getCode(&code);
    GTWBuffer raw;
    response.getHTTPBuffer(&raw);
    // Cookies the back end sets are credentials: the trace never shows their values.
    std::string text = raw.getLen() > 0
                           ? gtw_mask_set_cookie_values(std::string(
                                 reinterpret_cast<const char*>(raw.getData()),
                                 static_cast<size_t>(raw.getLen())))
                           : "<empty body>";
    GTW_TRACE(m_trace, 2, "Handling response: [%.*s] %.*s %d\n%.*s", static_cast<int>(id.size()),
              id.data(), static_cast<int>(session.size()), session.data(), code,
              static_cast<int>(text.size()), text.data());
}

uint32_t GTWProxyCapturedRspHandler::handleRequest(GTWProxyIFMessage& question,
                                                   GTWProxyIFMessage** answerOut,
                                                   GTWSharedMemAllocator& memory) {
    GTWCachingAllocator* allocator = nullptr;
    GTWWebTransAnswerMarshaller* answer = nullptr;
    // On failure nothing was kept, so returning without destroy is right here; after this point
    // the code must run through to destroy.
    uint32_t status = gtw_open_answer(m_pool, memory, &allocator, &answer);
    if (status != 0)
        return status;
    auto* transaction = new (allocator) GTWProxyTransaction(allocator);
    auto* response = new (allocator) GTWProxyCapturedResponse(allocator);
    auto* request = new (allocator) GTWProxyConstRequest(allocator);
    // The allocator goes back last, because the three objects were created with it.
    auto destroy = [&] {
        delete request;
        delete response;
        delete transaction;
        m_pool.returnAllocator(allocator);
    };

    auto& rspQuestion = static_cast<GTWWebRspQuestion&>(question);
    GTWStringRef vhostID;
    int secure = 0;
    status = rspQuestion.getVHostID(&vhostID);
    if (status == 0)
        status = rspQuestion.getSecurity(&secure);
    // Each step runs only while status is 0, so the first failure falls through to the settling
    // below and keeps its own code.
    if (status == 0)
        status = response->initialize(&rspQuestion, answer);
    if (status == 0) {
        request->initialize(secure);
        status = transaction->initialize(answer, request, response);
    }
    // Traced before the host is looked up, so responses that match no host show up as well.
    if (status == 0)
        traceResponse(transaction, vhostID);

    if (status == 0) {
        GTWVirtualHost* host = nullptr;
        // Without a host list, host stays null and the response is treated as unmatched.
        if (m_hosts != nullptr) {
            GTWVirtualHostKey key(allocator);
            // Any non-zero flag is a secure connection, as for web requests.
            status = static_cast<uint32_t>(key.set(vhostID, secure != 0));
            // A key that cannot be built is a failure, not a missing host: it skips the warning
            // and is settled as a 500.
            if (status == 0) {
                auto it = m_hosts->find(key);
                if (!it.atEnd())
                    host = *it;
            }
        }
        if (status == 0) {
            // A host marked unprotected is handled like an unknown one: a warning is logged and
            // the answer tells the caller to carry on.
            if (host != nullptr && !host->unprotected()) {
                status = static_cast<uint32_t>(host->handleResponse(transaction));
            } else {
                GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_WARNING, kMsgUnmatched,
                            gtw_std_string(vhostID).c_str());
                status = answer->setRspCode(gtw_continue_uninteresting);
            }
        }
    }

    // The answer was made in memory, not with the pool's allocator, so it can be handed out and
    // outlive destroy.
    status = gtw_settle_answer(status, answer, answerOut);
    destroy();
    // A transaction failure that was turned into a 500 answer has status 0 by now, so this logs
    // only when no answer could be handed out.
    if (status != 0)
        gtw_log_not_handled(status);
    return status;
}
