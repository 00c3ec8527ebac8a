/*
 * Carries one request from the connection to its log line. call_start picks the message objects,
 * serve_request puts a buffered stream over the connector, and handle_call parses, checks,
 * processes in up to two passes and sends the response. The log line follows, and call_end_cleanup
 * comes last because it frees the arena that holds the context's texts. A response status of 0
 * means no answer was made, so send_response and the log are skipped. internal_call_start is a
 * second way in, for the server's own calls: it drives the junction stage directly and ends in the
 * same cleanup.
 */
#include "reverseproxy/daemon/authn/modules/ecsso/vx_authn_ecsso.h"
#include "reverseproxy/daemon/http/server/request_road.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vraudutl/trace.h"
#include "reverseproxy/daemon/audit/vx_audit.h"
#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_creds.h"
#include "reverseproxy/daemon/authn/framework/authn_flow.h"
#include "reverseproxy/daemon/authn/framework/authn_request_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_session_lookup.h"
#include "reverseproxy/daemon/authn/framework/request_checks.h"
#include "reverseproxy/daemon/templates/custom_redirect.h"
#include "reverseproxy/daemon/templates/error_pages.h"
#include "reverseproxy/session/vx_session_log.h"
#include "reverseproxy/daemon/http/filters/framework/client_connection.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/daemon/http/protocol/http_writer.h"
#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/response_writer.h"
#include "reverseproxy/daemon/http/server/server_stats.h"
#include "reverseproxy/daemon/http/server/vx_connector.h"
#include "reverseproxy/daemon/http/server/vx_host.h"
#include "reverseproxy/daemon/http/server/vx_interface.h"
#include "reverseproxy/daemon/http/server/vx_null_connector.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/daemon/junctions/framework/junction_dispatch.h"
#include "reverseproxy/daemon/ras/httplog.h"
#include "reverseproxy/daemon/ras/translog.h"
#include "reverseproxy/daemon/ras/vx_arm.h"
#include "reverseproxy/daemon/ras/vx_module_mgr.h"
#include "reverseproxy/daemon/ssl/vx_ssl.h"
#include "reverseproxy/datastreams/buffered_duplex_stream.h"
#include "reverseproxy/datastreams/memory_streams.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "reverseproxy/utils/threads/request_local.h"
#include "reverseproxy/utils/threads/thread_object.h"
#include "webruntime/cdsso/cdsso.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/utf8.h"
#include "webruntime/webcore/vrwtrace.h"

// May be null, and handle_call tests for that before both of its calls. A non-zero result of
// doRequest skips the checks and the processing; the result of doResponse replaces the request's
// status.
VxModuleMgr* vx_request_module = nullptr;
// Used in place of a virtual host's name when check_and_process asks whether this server is the
// e-community master; while it is null, a request without a virtual host leaves ecsso_master at 0.
const char* vx_host_name = nullptr;
const char* vx_domain_name = nullptr;
// Null means that add_response_cookies adds no P3P header.
char* vx_p3p_header_value = nullptr;

namespace {

constexpr uint32_t kIllegalUrl = 0x38CF045B;        // NTXWA1115E
constexpr uint32_t kNoMemory = 0x38CF0096;          // NTXWA0150E
constexpr uint32_t kBadGateway = 0x38CF0431;        // HTTP 502
constexpr uint32_t kSsoUnavailable = 0x38B9A432;    // NTXNS1074E
constexpr uint32_t kSsoNotResponding = 0x38B9A433;  // NTXNS1075E
constexpr uint32_t kSsoStatus = 0x38B9A434;         // NTXNS1076E
constexpr uint32_t kCertRequired = 0x13212079;      // the certificate failure page's code
constexpr uint32_t kCertFailurePage = 13;           // management page "failed_cert"

// The duplex stream over the context's connector.
class ClientStream : public DuplexByteStream {
  public:
    using DuplexByteStream::doRead;
    using DuplexByteStream::doWrite;
    explicit ClientStream(h_s_t* context) : m_context(context) {}
    // The form that would lend out a pointer is refused with a fixed status and leaves both
    // outputs untouched; reads go through the copying form below.
    uint32_t doRead(const char**, uint64_t*) override { return 0x38CFC1AD; }
    uint32_t doRead(char* buffer, uint64_t size, uint64_t* count) override {
        uint32_t got = 0;
        // The connector counts in 32 bits, so a larger size is cut to UINT32_MAX instead of
        // wrapping to a small number. The caller learns from count how much really came, and count
        // is set on failure too.
        uint32_t status = m_context->connector->read(
            m_context, buffer, static_cast<uint32_t>(size > UINT32_MAX ? UINT32_MAX : size), &got);
        *count = got;
        return status;
    }
    uint32_t doWrite(const char* data, uint64_t length, uint64_t* count) override {
        uint32_t written = 0;
        uint32_t status = m_context->connector->write(
            m_context, data, static_cast<uint32_t>(length > UINT32_MAX ? UINT32_MAX : length),
            &written);
        *count = written;
        return status;
    }

  private:
    h_s_t* m_context;
};

ks_trace_component_public* debug_trace() {
    // Registered once, on first use. If that fails the pointer stays null for the life of the
    // process and trace_debug drops its messages.
    static ks_trace_component_public* record = [] {
        ks_trace_component_public* r = nullptr;
        return ks_trace_register_component("ksweb.debug", &r) == 0 ? r : nullptr;
    }();
    return record;
}

void trace_debug(const char* format, uint32_t value = 0) {
    ks_trace_component_public* c = debug_trace();
    // The level is tested before ks_trace is called, so a disabled trace costs one relaxed load.
    // The value is widened to unsigned long to match the %08lx in the formats.
    if (c != nullptr && c->level.load(std::memory_order_relaxed) >= 1) {
        ks_trace(c, __FILE__, __LINE__, 1, format, static_cast<unsigned long>(value));
    }
}

// Reads a body to its end; false when it could not be read to its end.
bool discard_body(HTTPRequest* request) {
    char buffer[4096];
    for (;;) {
        uint64_t count = 0;
        if (request->getMessageBody().doRead(buffer, sizeof buffer, &count) != 0) {
            return false;
        }
        // A successful read of zero bytes is the end of the body; an error before that leaves an
        // unknown rest on the connection, which handle_call answers by closing.
        if (count == 0) {
            return true;
        }
    }
}

void close_after(h_s_t* context) {
    context->flags &= ~HST_KEEP_ALIVE;
}

}  // namespace

namespace {

// The request and response objects of a worker's request fiber (request_local), cleared after
// each request: the storage their headers, cookies and URL grew is kept for the next request.
// With them the buffers of the client stream, which only the outermost request uses.
struct RoadMessages {
    HTTPRequest request;
    HTTPResponse response;
    // True while the outermost request of this thread is being served. A call_start that finds it
    // set must not touch the other members, since their contents are still in use further up the
    // stack.
    bool busy = false;
    std::vector<char> read_buffer;
    std::vector<char> write_buffer;
};

// Everything a request set is dropped; the objects are as new (version HTTP/1.1, no
// statistics record) and hold no body stream.
void clear_messages(HTTPRequest* request, HTTPResponse* response) {
    response->setStats(nullptr);
    response->clear();
    response->setHTTPVersion("HTTP/1.1");
    request->clear();
    request->setHTTPVersion("HTTP/1.1");
}

// The audit records of the thread's requests: built again in place at every request end, so
// that each request starts with fresh ones and none is allocated.
struct RoadAudit {
    VXAuditAuthn authn;
    VXAuditHttpReqData request;
};
RoadAudit& thread_audit() {
    return request_local<RoadAudit>();
}

template <class T>
void release_record(T** record, T* thread_own) {
    // A nested request has its records on the heap and they are deleted; the outermost request
    // points at the thread's record, which is no heap object and so is destroyed and built again
    // in the same place. A null record takes the delete branch, where it does nothing.
    if (*record == thread_own) {
        std::destroy_at(thread_own);
        std::construct_at(thread_own);
    } else {
        delete *record;
    }
    *record = nullptr;
}

// The request's user agent as the context keeps it: an arena copy, or "None" without one.
char* user_agent_of(h_s_t* context, const HTTPRequest* request) {
    const char* agent = request->getHeaders().get(HTTP_HDR_USER_AGENT);
    // The constant is cast only to fit the field's type: the text may be a literal, so nobody may
    // write through user_agent.
    return agent != nullptr ? halloc_strdup(context, agent) : const_cast<char*>("None");
}

// own: the thread's messages and buffers for the outermost request, null for a nested one.
void serve_request(h_s_t* context, HTTPRequest& request, HTTPResponse& response, RoadMessages* own);

}  // namespace

void call_start(h_s_t* context) {
    RoadMessages& messages = request_local<RoadMessages>();
    if (messages.busy) {
        // A request served from within another on this thread gets objects of its own.
        HTTPRequest request;
        HTTPResponse response;
        serve_request(context, request, response, nullptr);
        return;
    }
    messages.busy = true;
    serve_request(context, messages.request, messages.response, &messages);
    // Cleared only after serve_request has returned, since the log line and the cleanup in it
    // still read both objects. busy is dropped last, when the objects are ready for the next
    // request.
    clear_messages(&messages.request, &messages.response);
    messages.busy = false;
}

namespace {

void serve_request(h_s_t* context, HTTPRequest& request, HTTPResponse& response,
                   RoadMessages* own) {
    const bool nested = own == nullptr;
    uint32_t audit_indication = 1;
    uint32_t status = 0;
    // Declared before the stream that holds its address, so that it is destroyed after it.
    ClientStream inner(context);
    // A setting of zero or below falls back to 4096 bytes, so the stream never gets an empty
    // buffer.
    uint64_t size = vx_cfg.server_io_buffer_size > 0
                        ? static_cast<uint64_t>(vx_cfg.server_io_buffer_size)
                        : 4096;
    BufferedDuplexStream stream(&inner, size, size, false);
    if (!nested) {
        // The stream works in the thread's two buffers; only the outermost request has them.
        if (own->read_buffer.size() < size) {
            // Both buffers grow together, so testing the read buffer's size is enough. They must
            // not be resized after this point, because the stream keeps their raw addresses until
            // the request is over.
            own->read_buffer.resize(size);
            own->write_buffer.resize(size);
        }
        stream.lendBuffers(own->read_buffer.data(), own->write_buffer.data());
    }
    vrwtrace_set_thread_ip(context->connector->getAddrString());
    if (nested) {
        // The thread's records belong to the outer request that is still running, so a nested one
        // allocates its own; with nothrow the pointers can be null when memory is short.
        context->authn_audit = new (std::nothrow) VXAuditAuthn;
        context->audit_request = new (std::nothrow) VXAuditHttpReqData;
    } else {
        RoadAudit& audit = thread_audit();
        context->authn_audit = &audit.authn;
        context->audit_request = &audit.request;
    }
    context->client_stream = &stream;
    handle_call(context, &request, &response, &audit_indication, &status);
    if (response.getStatusCode() != 0) {
        // Two handles can carry the user, the request's credential and the session's; only when
        // both are invalid does the request count as having no user.
        bool no_user = context->client_ident.creds == AZN_C_INVALID_HANDLE &&
                       context->client_ident.session_creds == AZN_C_INVALID_HANDLE;
        if (no_user && vx_cfg.logging_log_invalid_requests) {
            // A request refused before authentication is logged as the unauthenticated user,
            // with its own agent (one refused before the request checks has not noted it yet).
            if (context->user_agent == nullptr) {
                context->user_agent = user_agent_of(context, &request);
            }
            // When the unauthenticated credential is set, no_user turns false and the line is
            // written for that user; if it cannot be set the log is told that there is no user.
            no_user = !use_unauth_cred(context);
        }
        httplog_log_request(context, &request, &response, audit_indication, status, no_user);
    }
    // The log line above reads the user name and agent from the arena, which this call frees. The
    // stream is a local of this function, so the context's pointer to it is cleared before
    // returning.
    call_end_cleanup(context, &response, &request);
    context->client_stream = nullptr;
    vrwtrace_set_thread_ip("");
}

}  // namespace

// Ends the context's part of a request; the context itself stays in use. response and request are
// null when an internal call ends, and the records may be either the thread's own or heap ones.
void call_end_cleanup(h_s_t* context, HTTPResponse* response, HTTPRequest* request) {
    delete context->virtual_host;
    context->virtual_host = nullptr;
    RoadAudit& own = thread_audit();
    release_record(&context->authn_audit, &own.authn);
    release_record(&context->audit_request, &own.request);
    translog_event(15);
    translog_finalize_request(context, response, request);
    context->junction_session.reset();
    context->pop_attrs.clear();
    if (context->user_session_id != nullptr) {
        azn_release_string(&context->user_session_id);
        context->user_session_id = nullptr;
    }
    // Every arena text of the context ends here, so whatever reads those texts, such as the
    // transaction log above, has to come earlier.
    halloc_free_all(context);
    // HST_CLOSE_AFTER_ENTRY (0x2) is not in the mask 0x31, so a wish to close made during the
    // request lives on only as the cleared HST_KEEP_ALIVE: flags 0x62 become 0x20, without the
    // keep-alive bit.
    context->flags &= HST_KEPT_AT_REQUEST_END;
}

void handle_call(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                 uint32_t* audit_indication, uint32_t* status) {
    uint64_t limit = vx_cfg.server_max_client_read > 0
                         ? static_cast<uint64_t>(vx_cfg.server_max_client_read)
                         : 32768;
    HTTPParser parser(limit);
    // The response-processing state of the request and of its second pass.
    ClientConnection holders[2];
    // Points at the state of the pass that ran last; sending, the module's doResponse and the
    // audit indication at the end all go by it.
    ClientConnection* holder = &holders[0];
    for (ClientConnection& h : holders) {
        h.setSSL(context->connector->getWebType() == 2);
    }
    int physical_type = context->connector->getPhysicalType();
    vx_stats_timer timer{0, 0};
    *status = 0;
    if (get_time_info(&context->request_start) != 0) {
        *status = VX_CLOCK_FAILED;
        http_error(context, request, response, *status);
    } else {
        translog_event(2);
        uint32_t parsed = parser.parseRequest(context->client_stream, request, 0);
        if (parsed != 0) {
            // Nothing was consumed, so the client closed or timed out before sending a request. No
            // page is made, the response status stays 0, and so neither an answer nor a log line
            // follows.
            if (parsed == VX_HTTP_BAD_REQUEST_LINE && parser.consumed == 0) {
                trace_debug("IO error during request parsing");
                *status = VX_REQUEST_NOT_READ;
                // Only the keep-alive flag is dropped: the response is empty, and the connection
                // simply ends after this entry.
                close_after(context);
            } else if (parser.consumed >= parser.maxChars) {
                // The head reached the parser's limit before it was complete. This too is left
                // unanswered; with a limit of 32768 it is the case once 32768 characters are
                // consumed.
                trace_debug("Request too large during request parsing.");
                *status = VX_REQUEST_NOT_READ;
                close_after(context);
            } else {
                trace_debug("Request parsing error: 0x%08lx\n", parsed);
                *status = parsed;
                http_error(context, request, response, parsed);
                // What follows a refused head has no known boundary.
                close_after(context);
            }
            // The ARM record is opened only when an arrival time was noted; a request that could
            // not be parsed is counted as an empty one, since there is no host or URI to name.
            if (context->arm != nullptr && VxArm::hasArrivalTime(context->arm)) {
                VxArm::startEmptyRequest(context->arm);
            }
        } else {
            vx_server_timer_start(physical_type, &timer, 1);
            vx_server_count_request(physical_type);
            if (context->arm != nullptr && VxArm::hasArrivalTime(context->arm)) {
                // The client's correlator header is looked at only when accepting correlators is
                // switched on and a header name is configured; otherwise null is passed.
                const char* correlator = vx_cfg.arm_accept_correlators != 0 &&
                                                 vx_cfg.arm_correlator_header != nullptr
                                             ? request->getHeaders().get(vx_cfg.arm_correlator_header)
                                             : nullptr;
                VxArm::startWebRequest(context->arm, context->connector->getWebType() == 2,
                                       request->getHeaders().get(HTTP_HDR_HOST),
                                       request->getUrl().getRequestURI().c_str(), correlator);
            }
            translog_event(3);
            request->setProtocol(context->client_ident.protocol == 2 ? HTTPRequest::https
                                                                     : HTTPRequest::http);
            uint32_t module = vx_request_module != nullptr
                                  ? vx_request_module->doRequest(context, request, response,
                                                                 holder)
                                  : 0;
            if (module != 0) {
                *status = module;
            } else {
                // The first pass can set retry to ask for a second, which gets the unused holder
                // and a cleared response but the same parsed request. Whatever the second pass
                // leaves in retry, there is no third.
                uint32_t retry = 0;
                check_and_process(context, request, response, holder, status, &retry);
                if (retry != 0) {
                    holder = &holders[1];
                    response->clear();
                    check_and_process(context, request, response, holder, status, &retry);
                }
            }
        }
    }
    if (response->getStatusCode() != 0) {
        uint32_t sent = 0;
        send_response(context, request, response, holder, &sent);
        // An earlier failure is kept: the result of sending counts only when the request had no
        // error until then.
        if (sent != 0 && *status == 0) {
            *status = sent;
        }
    }
    if (context->arm != nullptr && VxArm::isJunctionRequestActive(context->arm)) {
        VxArm::stopJunctionRequest(context->arm, ARM_STATUS_GOOD);
    }
    if (vx_request_module != nullptr) {
        *status = vx_request_module->doResponse(context, request, response, holder);
    }
    // Flushed before the rest of the body is read, so that the client has its answer while the
    // server may still be waiting for the remaining body bytes.
    context->client_stream->flushOutput();
    vx_server_timer_stop(physical_type, &timer, 1);
    // With keep-alive the next head is parsed from where this body ends, so an unread rest would
    // be taken for a request. The flag is cleared afterwards because its work is done for this
    // request.
    if ((context->flags & HST_READ_BODY) != 0) {
        if (!discard_body(request)) {
            // A body not read to its end leaves no known boundary for a next request.
            close_after(context);
            context->flags |= HST_CLOSE_AFTER_ENTRY;
        }
        context->flags &= ~HST_READ_BODY;
    }
    bool closing = (context->flags & HST_CLOSE_AFTER_ENTRY) != 0 ||
                   (context->flags & HST_KEEP_ALIVE) == 0;
    uint8_t known = 0;
    request->getContentLength(known);
    // Closing a TCP socket with input still unread can reset the connection and lose the response
    // on its way. The connector is marked for draining only for a POST with a known Content-Length
    // from an MSIE client on a connection about to close.
    if (closing && (context->flags & HST_MSIE) != 0 && known != 0 &&
        strcmp(request->getMethod().c_str(), "POST") == 0) {
        context->connector->setNeedsDraining();
    }
    *audit_indication = (holder->getPopFlags() & POP_NO_AUDIT) != 0 ? 0 : 1;
}

// Whether text begins with prefix (not empty), in any case. ASCII letters are folded here;
// a byte beyond ASCII on either side leaves the comparison to strncasecmp.
bool road_prefix_nocase(const char* text, const char* prefix) {
    // An unset or empty setting matches nothing; without this test an empty prefix would match
    // every URI and turn each request into a management request.
    if (prefix == nullptr || *prefix == '\0') {
        return false;
    }
    // The unsigned subtraction makes one comparison do for both ends of the range: 'Q' gives 16
    // and is folded to 'q', while '/' wraps round to 238 and stays as it is.
    auto fold = [](unsigned char c) {
        return static_cast<unsigned char>(c - 'A') < 26
                   ? static_cast<unsigned char>(c + ('a' - 'A'))
                   : c;
    };
    for (size_t i = 0; prefix[i] != '\0'; ++i) {
        const auto p = static_cast<unsigned char>(prefix[i]);
        const auto t = static_cast<unsigned char>(text[i]);
        if (p >= 0x80 || t >= 0x80) {
            // The comparison starts again from the first byte, so the whole prefix is judged by
            // one rule and not half by each.
            return strncasecmp(text, prefix, strlen(prefix)) == 0;
        }
        if (fold(p) != fold(t)) {
            return false;  // a shorter text stops here, at its end
        }
    }
    return true;
}

uint32_t check_and_process(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                           ClientConnection* holder, uint32_t* status, uint32_t* retry) {
    // Sets the status, puts the error page into the response and returns the same status, so a
    // check can end the request with one return. The page is sent later, by handle_call.
    auto refuse = [&](uint32_t s) {
        *status = s;
        http_error(context, request, response, s);
        return s;
    };
    unsigned long check = 0;
    // Comes before the virtual host lookup, which works from this request.
    if (vx_cfg.server_reject_invalid_host_header != 0 && verifyHostHeader(request, &check) != 0) {
        return refuse(static_cast<uint32_t>(check));
    }
    // On a second pass the first pass's host is still here; it is owned by the context and would
    // leak if it were only overwritten.
    delete context->virtual_host;
    context->virtual_host = jct_find_virtual_host(context->connector, request);
    // Worked out again on each pass, with the port that fits the connection: the HTTPS port for
    // web type 2, the HTTP port otherwise. Without a virtual host, the interface's web port is
    // used with the server's own name.
    context->ecsso_master = 0;
    if (vx_cfg.e_community_sso_is_master_authn_server != 0) {
        if (context->virtual_host != nullptr) {
            VxHost* host = context->virtual_host;
            context->ecsso_master = VxAuthnEcsso::isMas(
                host->getHostname(),
                context->connector->getWebType() == 2 ? host->getHttpsPort() : host->getHttpPort());
        } else if (vx_host_name != nullptr && context->connector->getInterface() != nullptr) {
            context->ecsso_master = VxAuthnEcsso::isMas(
                vx_host_name, context->connector->getInterface()->getWebPort());
        }
    }
    // Only a second pass arrives with retry set.
    if (*retry != 0) {
        request->removeAcceptRanges(1);
    }
    if (vx_cfg.session_resend_vexgard_cookies != 0) {
        read_resend_cookies(context, request);
    }
    context->user_agent = user_agent_of(context, request);
    // user_agent is never null here, as a missing header gives "None". The flag outlives the
    // request on a kept connection, since it is part of HST_KEPT_AT_REQUEST_END.
    if (strstr(context->user_agent, "MSIE") != nullptr) {
        context->flags |= HST_MSIE;
    }
    if (verifyUserAgent(context, request, &check) != 0 ||
        verifyVersion(context, request, &check) != 0) {
        return refuse(static_cast<uint32_t>(check));
    }
    // verifyMethod reports here that the method carries no body, and copeWithPipelining needs that
    // to tell early bytes of a body from a following request.
    uint32_t no_body = 0;
    if (verifyMethod(context, request, &no_body, &check) != 0) {
        return refuse(static_cast<uint32_t>(check));
    }
    const char* method = request->getMethod().c_str();
    copeWithPipelining(context, request, no_body, status);
    if (*status != 0) {
        return refuse(*status);
    }
    if (vx_cfg.server_reject_request_transfer_encodings != 0) {
        const char* te = request->getHeaders().get(HTTP_HDR_TRANSFER_ENCODING);
        // Absent, empty, "identity" and "chunked" pass in any case; the whole value is compared,
        // so a list such as "gzip, chunked" is refused.
        if (te != nullptr && *te != '\0' && strcasecmp(te, "identity") != 0 &&
            strcasecmp(te, "chunked") != 0) {
            return refuse(VX_BAD_TRANSFER_ENCODING);
        }
    }
    check_illegal_url(context, request, status);
    if (*status != 0) {
        return refuse(*status);
    }
    // Management requests are recognised on the decoded URI, so an escaped prefix counts too.
    const char* uri = request->getUrl().getRequestURI().c_str();
    // These are prefix tests, so "/QVMSx" matches "/qvms" as well. The switch-user setting is
    // compared from the second character of the URI, which means it is held without its leading
    // slash; the test for an empty URI keeps uri + 1 inside the text.
    if (road_prefix_nocase(uri, "/qvms") ||
        (*uri != '\0' && road_prefix_nocase(uri + 1, vx_cfg.acnt_mgt_switch_user)) ||
        road_prefix_nocase(uri, vx_cfg.e_community_sso_vf_url)) {
        context->management_request = 1;
    }
    if (context->management_request != 0 && strcmp(method, "POST") == 0) {
        if (readPostArgs(context, request, &check) != 0) {
            // After a failed read it is not known how much of the body is left, so the connection
            // cannot serve another request.
            close_after(context);
            context->flags |= HST_CLOSE_AFTER_ENTRY;
            return refuse(static_cast<uint32_t>(check));
        }
    }
    // A required client certificate that was not sent, or a certificate whose revocation
    // could not be determined: the certificate failure page, and the connection ends.
    if (context->connector->getPhysicalType() == 2) {
        auto* ssl = dynamic_cast<VxSslConnector*>(context->connector);
        if (ssl != nullptr &&
            ((ssl->isCertMissing() &&
              static_cast<VxSslInterface*>(ssl->getInterface())->getVerifyClients() == 509) ||
             ssl->isRevocationReset())) {
            close_after(context);
            write_template_file(context, request, response, nullptr, kCertFailurePage,
                                kCertRequired, nullptr);
            // Returns 0 and leaves status alone: the failure page is already in the response and
            // goes out like any other answer, but authAndProcess is not reached.
            return 0;
        }
    }
    return authAndProcess(context, request, response, holder, retry, status);
}

void copeWithPipelining(h_s_t* context, HTTPRequest*, uint32_t noBody, uint32_t* status) {
    // With a body expected, the bytes that follow the head belong to it and prove nothing, so the
    // test is made only for requests without one.
    if ((vx_cfg.session_error_on_pipelined_request == 0 &&
         vx_cfg.server_cope_with_pipelined_request == 0) ||
        noBody == 0) {
        return;
    }
    char ahead[32];
    uint64_t count = 0;
    // Looks at no more than 32 bytes that have already arrived; a following request that is still
    // on its way goes unnoticed.
    context->client_stream->getBufferedData(ahead, sizeof ahead, &count);
    bool more = false;
    for (uint64_t i = 0; i < count && !more; ++i) {
        // Blanks and line ends after a request do not count as another one: a stray "\r\n" passes,
        // "\r\nGET" is detected.
        more = ahead[i] != ' ' && ahead[i] != '\t' && ahead[i] != '\r' && ahead[i] != '\n';
    }
    if (!more) {
        return;
    }
    trace_debug("Pipelining detected");
    // The error setting wins when both are on. With the other one alone the request is served and
    // the connection closed after it, so the bytes already sent ahead are not answered.
    if (vx_cfg.session_error_on_pipelined_request != 0) {
        *status = VX_HTTP_BAD_REQUEST;
    } else {
        close_after(context);
    }
}

void check_illegal_url(h_s_t* context, HTTPRequest* request, uint32_t* status) {
    const config_stanza_table& table = vx_cfg.illegal_url_substrings;
    const char* uri = request->getUrl().getRequestURI().c_str();
    // The thread's lower-case copy of the URI; an ASCII URI is folded here, others as UTF-8.
    thread_local std::string lowered_of_thread KS_STARTUP_TLS;
    std::string& lowered = *thread_object(&lowered_of_thread);
    // The string keeps its storage from one request to the next, so folding a URI seldom
    // allocates.
    lowered.clear();
    const size_t length = table.count != 0 ? strlen(uri) : 0;
    // An entry beginning with an ASCII byte other than a letter can only be found where the
    // URI has that byte (folding to lower case makes no such byte of another one): without
    // it the entry is passed over, and the URI is folded only for an entry left to look for.
    auto may_hold = [&](const config_stanza_entry& entry) {
        // An empty entry is passed over, because a search for an empty text succeeds in any URI
        // and would refuse every request.
        if (entry.value_length == 0) {
            return false;
        }
        const auto first = static_cast<unsigned char>(entry.value[0]);
        // Setting bit 0x20 maps 'A' to 'a', so one range test covers both cases. An entry such as
        // "<script" is thus skipped at the cost of one memchr when the URI has no '<'.
        const bool letter = static_cast<unsigned char>((first | 0x20) - 'a') < 26;
        return first >= 0x80 || letter || memchr(uri, first, length) != nullptr;
    };
    bool candidates = false;
    for (uint32_t i = 0; i < table.count && !candidates; ++i) {
        candidates = may_hold(table.entries[i]);
    }
    if (candidates) {
        lowered.resize(length);
        char* out = lowered.data();
        unsigned char seen = 0;  // every byte or-ed: bit 7 for a non-ASCII URI
        for (size_t i = 0; i < length; ++i) {
            unsigned char b = static_cast<unsigned char>(uri[i]);
            seen |= b;
            out[i] =
                static_cast<char>(static_cast<unsigned char>(b - 'A') < 26 ? b + ('a' - 'A') : b);
        }
        if ((seen & 0x80) != 0) {
            char* folded = vrw_utf8_strtolower(uri);
            // If the UTF-8 folding fails, the search goes on with the URI as it came, so the check
            // is still made for entries that match without folding.
            lowered = folded != nullptr ? folded : uri;
            free(folded);
        }
    }
    for (uint32_t i = 0; i < table.count && *status == 0; ++i) {
        const config_stanza_entry& entry = table.entries[i];
        // The entry's own text is not folded here, so it has to be held in lower case to be found.
        // The first hit sets the status, which ends the loop.
        if (candidates && may_hold(entry) && lowered.find(entry.value) != std::string::npos) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_NOTICE_VERBOSE, kIllegalUrl, "");
            *status = VX_HTTP_BAD_REQUEST;
        }
    }
    // Case plays no part in "/@".
    if (*status == 0 && vx_cfg.junction_block_vhj_prot_obj_in_uri != 0 &&
        context->virtual_host == nullptr && strncmp(uri, "/@", 2) == 0) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_NOTICE_VERBOSE, kIllegalUrl, "");
        *status = VX_HTTP_BAD_REQUEST;
    }
    if (*status != 0) {
        // The error page and the request log name the unauthenticated user.
        use_unauth_cred(context);
    }
}

void read_resend_cookies(h_s_t* context, HTTPRequest* request) {
    // One session cookie name serves both protocols when the same session is used for them;
    // otherwise web type 1 takes the TCP name and the rest take the SSL name.
    const char* session_name = vx_cfg.session_use_same_session != 0 ||
                                       context->connector->getWebType() == 1
                                   ? vx_cfg.session_tcp_session_cookie_name
                                   : vx_cfg.session_ssl_session_cookie_name;
    struct {
        const char* name;
        char** field;
    } const wanted[] = {{"KS-ID", &context->ks_id},
                        {"KS-ECC", &context->ks_ecc},
                        {session_name, &context->session_cookie}};
    for (const auto& w : wanted) {
        // An unset name, a missing cookie or an empty value leaves the field as it was. A value
        // found is copied to the arena, so it does not depend on the request's cookie set.
        Cookie* cookie = w.name != nullptr ? request->getCookies().getByName(w.name) : nullptr;
        if (cookie != nullptr && cookie->value.length() != 0) {
            *w.field = halloc_strdup(context, cookie->value.c_str());
        }
    }
}

namespace {

// A response cookie "name=value; Path=/", secure and HTTP-only as asked, with the domain when
// one is given; put into the response's cookies in place of one of the same name. A made
// cookie's texts are empty: the name, value and path are appended to them, not assigned.
void put_cookie(HTTPResponse* response, std::string_view name, const char* value, bool secure,
                const char* domain) {
    Cookie* cookie = Cookie::make();
    if (cookie == nullptr) {
        // Without memory the cookie is left out and the response goes on without it.
        return;
    }
    cookie->name.append(name.data(), name.size());
    cookie->value.append(value, strlen(value));
    cookie->path.append("/", 1);
    cookie->secure = secure ? 1 : 0;
    cookie->httpOnly = vx_cfg.server_use_http_only_cookies != 0 ? 1 : 0;
    // With no domain attribute a browser returns the cookie only to the host that set it.
    if (domain != nullptr && *domain != '\0') {
        cookie->domain = domain;
    }
    uint8_t replaced = 0;
    response->getCookies().put(cookie, CookieSet::replaceByName, &replaced);
}

// Both callers pass the negated result as the secure flag. A cookie goes without "secure" only on
// a plain connection whose setting is "http" or "both"; with the setting "https", or over SSL, it
// is marked secure.
bool http_allowed(h_s_t* context, const char* setting) {
    return context->connector->getWebType() == 1 && setting != nullptr &&
           (strcasecmp(setting, "http") == 0 || strcasecmp(setting, "both") == 0);
}

}  // namespace

void add_response_cookies(h_s_t* context, HTTPResponse* response, uint32_t* status) {
    *status = 0;
    Cookie* session = makeSessionCookie(context);
    if (session != nullptr) {
        uint8_t replaced = 0;
        response->getCookies().put(session, CookieSet::replaceByName, &replaced);
    }
    if (context->ks_id != nullptr) {
        const char* domain = nullptr;
        if (vx_cfg.failover_enable_failover_cookie_for_domain != 0) {
            // The virtual host's domain comes first, then the configured failover domain if it is
            // not empty, then vx_domain_name. A virtual host without a domain does not fall
            // through to the other two.
            domain = context->virtual_host != nullptr ? context->virtual_host->getDomainName()
                     : vx_cfg.failover_failover_cookie_domain != nullptr &&
                             *vx_cfg.failover_failover_cookie_domain != '\0'
                         ? vx_cfg.failover_failover_cookie_domain
                         : vx_domain_name;
        }
        put_cookie(response, "KS-ID", context->ks_id,
                   !http_allowed(context, vx_cfg.failover_failover_auth), domain);
    }
    const char* ecsso = vx_cfg.e_community_sso_e_community_sso_auth;
    if (context->ks_ecc != nullptr && ecsso != nullptr && strcasecmp(ecsso, "none") != 0) {
        char* vh_domain = nullptr;
        const char* domain = nullptr;
        if (context->virtual_host != nullptr) {
            // A name this call stores in vh_domain is owned here and is freed only after
            // put_cookie has used it; when the call finds nothing, domain stays null and the
            // cookie is limited to the host.
            if (VxAuthnEcsso::getCookieDomainAndKeyName(context->virtual_host->getHostname(),
                                                        &vh_domain, nullptr) != 0) {
                domain = vh_domain;
            }
        } else {
            domain = cdsso_get_ec_cookie_domain();
        }
        put_cookie(response, "KS-ECC", context->ks_ecc, !http_allowed(context, ecsso), domain);
        free(vh_domain);
    }
    // With preserve-p3p-policy on, a header that is already in the response stays; otherwise the
    // configured value is put in.
    if (vx_p3p_header_value != nullptr &&
        (vx_cfg.server_preserve_p3p_policy == 0 || response->getHeaders().get(HTTP_HDR_P3P) == nullptr)) {
        response->getHeaders().put(HTTP_HDR_P3P, vx_p3p_header_value);
    }
    if (vx_cfg.server_cope_with_pipelined_request != 0 &&
        ((context->flags & HST_CLOSE_AFTER_ENTRY) != 0 || (context->flags & HST_KEEP_ALIVE) == 0 ||
         context->connector->hasIoError())) {
        // Tells the client that the connection ends, so that it can send anything it had sent
        // ahead again on a new one.
        response->getHeaders().put(HTTP_HDR_CONNECTION, "close");
    }
}

void send_response(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                   ClientConnection* connection, uint32_t* status) {
    add_response_cookies(context, response, status);
    if (*status != 0) {
        return;
    }
    const char* temp_name = vx_cfg.session_temp_session_cookie_name;
    if (temp_name != nullptr && *temp_name != '\0' && response->getCookies().getByName(temp_name) == nullptr) {
        Cookie* temp = request->getCookies().getByName(temp_name);
        // The client still holds a temporary session cookie that the cache no longer knows, so it
        // is told to drop it. If the response already sets a cookie of that name, the test above
        // skips this, or the clearing one would undo the new one.
        if (temp != nullptr &&
            authn_cache_temp_session_cache()->checkCookie(temp->value.c_str()) == VXSES_NOT_FOUND) {
            Cookie* clear = Cookie::make();
            if (clear != nullptr) {
                clear->name = temp_name;
                clear->path = "/";
                // The clearing cookie takes its secure mark from the client's protocol, and path
                // "/" so that it names the cookie kept for the whole site.
                clear->secure = getClientProtocol(context) == VX_KEY_SSL_COOKIE ? 1 : 0;
                clear->httpOnly = vx_cfg.server_use_http_only_cookies != 0 ? 1 : 0;
                clear->makeClearCookie();
                uint8_t replaced = 0;
                response->getCookies().put(clear, CookieSet::appendAlways, &replaced);
            }
        }
    }
    // A response to HEAD, and a 1xx, 204, 205 or 304, ends with its head: a body written after
    // it would be read by the client as the next response.
    if (responseHasBody(request, response) == 0) {
        response->clearMessageBody();
    }
    // The pipe's chunking element decides keep-alive or close and the framing.
    uint64_t sent = 0;
    bool refused = false;
    *status = write_response_pipe(context, request, response, connection, &sent, &refused);
    if (refused) {
        // A head the pipe cannot frame for this client (an invalid content-length, codings an
        // HTTP/1.0 client cannot read) reached nobody: the client gets the bad-gateway page.
        HTTPHeaderSet& headers = response->getHeaders();
        // These three describe the body that was refused. Left in place they would mislabel the
        // error page and could make the second write fail in the same way.
        headers.remove("content-length");
        headers.remove("transfer-encoding");
        headers.remove("content-encoding");
        http_error(context, request, response, kBadGateway);
        if (responseHasBody(request, response) == 0) {
            response->clearMessageBody();
        }
        // The result is not stored, so status keeps what the refused write returned, while sent
        // now counts the bytes of the error page.
        write_response_pipe(context, request, response, connection, &sent, &refused);
    }
    // The body bytes that went to the client, not what a Content-Length promised.
    context->response_bytes = sent > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sent);
}

namespace {

// The end of an internal call: the end-of-request steps, the cookie jar's reference dropped,
// the entry's connection closed.
void internal_call_end(h_s_t* context) {
    // There are no messages to hand over, as an internal call makes one pair per URL and they are
    // gone by now.
    call_end_cleanup(context, nullptr, nullptr);
    context->cookie_jar.reset();
    // Set after the cleanup, which would mask this flag out again.
    context->flags |= HST_CLOSE_AFTER_ENTRY;
    context->flags &= ~HST_KEEP_ALIVE;
}

}  // namespace

void internal_call_start(h_s_t* context) {
    // Only the null connector carries the user, credential, cookies and URI of an internal call;
    // with another connector nothing is done and nothing needs releasing.
    auto* call = dynamic_cast<VxNullConnector*>(context->connector);
    if (call == nullptr) {
        return;
    }
    context->flags &= ~HST_KEEP_ALIVE;
    // The messages below name the user, so each early end has to log first and only then call
    // internal_call_end, which frees this copy.
    context->user_name = halloc_strdup(context, call->getUserName());
    if (context->user_name == nullptr) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_FATAL | VRW_SVC_ACTION_EXIT_ERROR, kNoMemory,
                "");
        exit(1);
    }
    uint32_t st = 0;
    // takeCredential hands the credential over to the client identity, so it can be taken from the
    // connector once only.
    client_ident_set_creds(&context->client_ident, call->takeCredential(), context->user_name,
                           &st);
    context->cookie_jar.assign(call->getCookieJar().get());
    const char* const one[] = {call->getUri(), nullptr};
    const char* const* urls = one;
    // A call without a URI goes through the configured single sign-off URIs one after the other;
    // with none configured the list holds just its closing null and the loop does not run.
    if (*call->getUri() == '\0') {
        static const char* const none[] = {nullptr};
        urls = vx_cfg.acnt_mgt_single_signoff_uri != nullptr ? vx_cfg.acnt_mgt_single_signoff_uri
                                                             : none;
    }
    // Both names are tried, since the jar may hold the session under either of them; one that is
    // unset or not in the jar adds no cookie.
    const char* const cookie_names[] = {vx_cfg.session_tcp_session_cookie_name,
                                        vx_cfg.session_ssl_session_cookie_name};
    for (const char* const* url = urls; *url != nullptr; ++url) {
        HTTPRequest request;
        HTTPResponse response;
        Junction* junction = nullptr;
        // A URI that cannot be parsed leaves junction null and so ends in the same message as one
        // without a junction.
        if (request.getUrl().set(*url) == 0) {
            request.setMethod("GET");
            request.clearMessageBody();
            for (const char* name : cookie_names) {
                std::string value;
                if (name != nullptr && context->cookie_jar.getCookieValue(name, &value)) {
                    std::string pair = std::string(name) + "=" + value;
                    addCookieToSet(request.getCookies(), pair.c_str(), pair.size());
                }
            }
            // Without a virtual host here the junction is looked up by the path alone, and
            // process_junction sees none either.
            delete context->virtual_host;
            context->virtual_host = nullptr;
            context->flags |= HST_INTERNAL;
            uint32_t found = 0;
            jct_find_junction(request.getUrl().getPath().c_str(), &junction, &found);
        }
        if (junction == nullptr) {
            VRWEB_LOG(nsupper_svc_handle, WNS_S_GENERAL, VRW_SVC_ERROR, kSsoUnavailable, "%s",
                      context->user_name);
            internal_call_end(context);
            // One URI without a junction ends the whole call, so later entries of the list are not
            // tried. An error answer further down is only logged, and the loop goes on.
            return;
        }
        uint32_t type = junction->getJunctionType();
        bool ssl = type == JCT_TYPE_SSL || type == JCT_TYPE_SSLPROXY;
        // The connector reports the type that fits the junction, 2 for SSL and 1 for TCP, so code
        // that asks for the web type agrees with the protocol set on the request.
        call->setType(ssl ? 2 : 1);
        request.setProtocol(ssl ? HTTPRequest::https : HTTPRequest::http);
        ClientConnection holder;
        holder.setJunction(junction, false);
        uint32_t st = 0;
        process_junction(context, &request, &response, &holder, nullptr, &st);
        jct_release_junction(junction);
        uint32_t code = response.getStatusCode();
        // A failure that made no response is turned into the HTTP status its page would have had,
        // so it is logged as a bad status and not as silence. JCT_S_RESPONSE_GENERATED is no
        // failure and is left out.
        if (code == 0 && st != 0 && st != JCT_S_RESPONSE_GENERATED) {
            // The status of the page the junction stage's failure would get.
            code = static_cast<uint32_t>(http_error_status(st));
        }
        // Neither a response nor a failure status came back. Of the codes that did come, only 200
        // counts as success, so a redirect such as 302 is logged as an error too.
        if (code == 0) {
            VRWEB_LOG(nsupper_svc_handle, WNS_S_GENERAL, VRW_SVC_ERROR, kSsoNotResponding, "%s%s",
                      *url, context->user_name);
        } else if (code != 200) {
            VRWEB_LOG(nsupper_svc_handle, WNS_S_GENERAL, VRW_SVC_ERROR, kSsoStatus, "%s%s%d", *url,
                      context->user_name, static_cast<int>(code));
        }
    }
    internal_call_end(context);
}
