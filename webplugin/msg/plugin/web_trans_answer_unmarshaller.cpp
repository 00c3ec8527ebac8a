#include "webplugin/msg/plugin/web_trans_answer_unmarshaller.h"

#include <sys/stat.h>

#include <cstdio>
#include <new>
#include <string>

#include "webplugin/core/list/list.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/plugin/core/transaction.h"
#include "webplugin/proxyif/ipc/class_new.h"

namespace {

// Errors of answer application go to the web server's log at its most severe level.
constexpr gtw_log_levels_e kErrorLevel = static_cast<gtw_log_levels_e>(0);
constexpr uint32_t kBadTransactionLog = 0x35F02289u;
constexpr uint32_t kBadTransaction = 0x35F02018u;
constexpr uint32_t kUnsupportedCmdLog = 0x35F02295u;
constexpr uint32_t kInvalidCmdLog = 0x35F02296u;
constexpr uint32_t kTransitional = 0x35F02007u;
constexpr uint32_t kRequiresContinue = 0x35F022B4u;
constexpr int kInlinePieces = 20;

// The working state of one answer.
struct AnswerState {
    GTWBuffer pieces[kInlinePieces];
    GTWList<GTWBuffer> overflow{true};
    int32_t count = 0;
    uint32_t total = 0;
    std::string bodyFile;
    uint32_t bodyFileSize = 0;
    bool hasBodyFile = false;
    GTWBuffer requestBody;
    bool hasRequestBody = false;
    bool bodyPending = false;

    uint32_t addPiece(const GTWBuffer& piece) {
        if (count < kInlinePieces) {
            pieces[count].set(piece);
        } else {
            auto* b = new (std::nothrow) GTWBuffer(piece);
            if (b == nullptr || overflow.append(b) != 0)
                return GTW_S_NO_MEMORY;
        }
        ++count;
        total += static_cast<uint32_t>(piece.getLen());
        return GTW_S_OK;
    }
    // Forgets the pieces; a body file stays, and so does its length.
    void clearPieces() {
        overflow.clear();
        count = 0;
        total = hasBodyFile ? bodyFileSize : 0;
    }
};

uint32_t decimal_header(GTWMessage& m, uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "%u", value);
    return m.setHeader("Content-Length", text);
}

}  // namespace

uint32_t gtw_plugin_log_failure(GTWTransaction& t, uint32_t code, uint32_t status) {
    t.logMessage(kErrorLevel, static_cast<int>(code), gtw_status_text(status).c_str(), status);
    return status;
}

uint32_t GTWWebTransAnswerUnmarshaller::unmarshal(GTWSharedMemIterator& iterator, void* context) {
    if (uint32_t st = GTWWebTransAnswerIter::unmarshal(iterator, context))
        return st;
    auto* t = static_cast<GTWTransaction*>(context);
    if (t == nullptr)
        return kBadTransaction;
    if (!t->hasRequest() || !t->hasResponse()) {
        t->logMessage(kErrorLevel, static_cast<int>(kBadTransactionLog));
        return kBadTransaction;
    }
    bool stop = false;
    return apply(*t, &stop);
}

uint32_t GTWWebTransAnswerUnmarshaller::apply(GTWTransaction& t, bool* stop) {
    GTWRequest& req = t.request();
    GTWResponse& rsp = t.response();
    AnswerState s;
    auto fail = [&t](uint32_t code, uint32_t st) { return gtw_plugin_log_failure(t, code, st); };

    while (!*stop && next()) {
        const int cmd = getCmdID();
        uint32_t st = 0;
        switch (cmd) {
            case gtw_req_add_header:
            case gtw_req_set_header:
            case gtw_rsp_add_header:
            case gtw_rsp_set_header: {
                static const uint32_t kCodes[] = {0x35F0228Cu, 0x35F0228Bu, 0x35F02290u,
                                                  0x35F0228Fu};
                uint32_t code = kCodes[cmd < 20 ? cmd : cmd - 19];
                GTWProxyIFMsgNameValue nv;
                if ((st = getCmdData(&nv)) == 0) {
                    GTWMessage& m = cmd < 20 ? static_cast<GTWMessage&>(req) : rsp;
                    st = (cmd == gtw_req_add_header || cmd == gtw_rsp_add_header)
                             ? m.addHeader(nv.getName(), nv.getValue())
                             : m.setHeader(nv.getName(), nv.getValue());
                }
                if (st != 0)
                    return fail(code, st);
                break;
            }
            case gtw_req_remove_header:
            case gtw_req_set_method:
            case gtw_req_set_uri:
            case gtw_req_set_version:
            case gtw_req_set_query:
            case gtw_rsp_set_content_type:
            case gtw_rsp_capture_rsp: {
                GTWProxyIFMsgString item;
                uint32_t code = 0;
                if ((st = getCmdData(&item)) == 0) {
                    const GTWStringRef& v = item.get();
                    switch (cmd) {
                        case gtw_req_remove_header: st = req.removeHeader(v); break;
                        case gtw_req_set_method: st = req.setMethod(v); break;
                        case gtw_req_set_uri: st = req.setURI(v); break;
                        case gtw_req_set_version: st = req.setVersion(v); break;
                        case gtw_req_set_query: st = req.setQuery(v); break;
                        case gtw_rsp_set_content_type: st = rsp.setContentType(v); break;
                        default: {
                            GTWStringRef vhost, uri;
                            int secure = 0;
                            GTWServer* server = req.getServer();
                            st = server != nullptr ? server->getVHostID(&vhost) : GTW_S_NOT_AVAILABLE;
                            if (st == 0)
                                st = req.getURI(&uri);
                            if (st == 0)
                                st = req.getSecurity(&secure);
                            if (st == 0)
                                st = rsp.setCaptureRsp(v, vhost, uri, secure);
                        }
                    }
                }
                switch (cmd) {
                    case gtw_req_remove_header: code = 0x35F0228Bu; break;
                    case gtw_req_set_method: code = 0x35F022A7u; break;
                    case gtw_req_set_uri: code = 0x35F0228Du; break;
                    case gtw_req_set_version: code = 0x35F022A8u; break;
                    case gtw_req_set_query: code = 0x35F0228Eu; break;
                    case gtw_rsp_set_content_type: code = 0x35F02292u; break;
                    default: code = 0x35F022A0u;
                }
                if (st != 0)
                    return fail(code, st);
                break;
            }
            case gtw_req_set_body: {
                GTWProxyIFMsgBuffer item;
                if ((st = getCmdData(&item)) != 0)
                    return fail(0x35F0229Fu, st);
                s.requestBody.set(item.get());
                s.hasRequestBody = true;
                break;
            }
            case gtw_req_set_web_log_user: {
                GTWProxyIFMsgStringList list;
                if ((st = getCmdData(&list)) == 0 && list.count() != 3)
                    st = GTW_S_BAD_CMD_INVALID;
                if (st == 0) {
                    const GTWStringRef* a = list.next();
                    const GTWStringRef* b = list.next();
                    const GTWStringRef* c = list.next();
                    st = req.setWebLogUser(*a, *b, *c);
                }
                if (st != 0)
                    return fail(0x35F022A6u, st);
                break;
            }
            case gtw_req_get_body: {
                GTWProxyIFMsgInt amount;
                if ((st = getCmdData(&amount)) == 0)
                    st = req.retrieveBody(amount.get());
                if (st == 0) {
                    req.setBodyHasBeenRequested();
                    t.setRetry(true);
                } else if (st == GTW_S_NOT_AVAILABLE) {
                    // The body is still arriving: the web server calls again with more of it.
                    req.setBodyHasBeenRequested();
                    m_rspCode.set(gtw_require_more_body_data);
                    s.bodyPending = true;
                } else {
                    return fail(0x35F022B3u, st);
                }
                break;
            }
            case gtw_rsp_remove_header:
            case gtw_rsp_remove_cookie:
                t.logMessage(kErrorLevel, static_cast<int>(kUnsupportedCmdLog), cmd);
                return GTW_S_BAD_CMD_UNSUPPORTED;
            case gtw_rsp_set_response_code:
            case gtw_rsp_set_trace_level:
            case gtw_rsp_set_response_sub_code: {
                GTWProxyIFMsgInt item;
                uint32_t code = cmd == gtw_rsp_set_response_code  ? 0x35F02293u
                                : cmd == gtw_rsp_set_trace_level ? 0x35F0229Eu
                                                                 : 0x35F022B0u;
                if ((st = getCmdData(&item)) == 0) {
                    if (cmd == gtw_rsp_set_response_code) {
                        st = rsp.setCode(item.get());
                    } else if (cmd == gtw_rsp_set_response_sub_code) {
                        st = rsp.setSubCode(item.get());
                    } else {
                        GTWTraceRegistry* r = GTWTraceRegistry::instance();
                        if (r == nullptr)
                            st = GTW_S_NOT_INITIALIZED;
                        else if (item.get() < 0)
                            st = GTW_S_SYS_INVALID;
                        else
                            r->setLevel(static_cast<uint32_t>(item.get()));
                    }
                }
                if (st != 0)
                    return fail(code, st);
                break;
            }
            case gtw_rsp_set_body: {
                GTWProxyIFMsgBuffer item;
                if ((st = getCmdData(&item)) == 0)
                    st = s.addPiece(item.get());
                if (st != 0)
                    return fail(0x35F02291u, st);
                break;
            }
            case gtw_rsp_set_body_from_file: {
                if (s.hasBodyFile) {
                    t.logMessage(kErrorLevel, "Can only set the body from one file!");
                    break;
                }
                GTWProxyIFMsgString item;
                if ((st = getCmdData(&item)) == 0) {
                    // The header states the length of what is sent: the file's, not its name's.
                    s.bodyFile.assign(item.get().getData(), static_cast<size_t>(item.get().getLen()));
                    struct stat fs {};
                    if (s.bodyFile.empty() || stat(s.bodyFile.c_str(), &fs) != 0 ||
                        !S_ISREG(fs.st_mode))
                        st = GTW_S_FILE_OPEN;
                    else if (static_cast<uint64_t>(fs.st_size) + s.total > UINT32_MAX)
                        st = GTW_S_SYS_INVALID;
                    else
                        s.bodyFileSize = static_cast<uint32_t>(fs.st_size);
                }
                if (st != 0)
                    return fail(0x35F02291u, st);
                s.hasBodyFile = true;
                s.total += s.bodyFileSize;
                break;
            }
            case gtw_rsp_req_client_cert: {
                GTWSSLSession* session = req.getSSLSession();
                st = session != nullptr ? session->requestClientCert() : GTW_S_NOT_SUPPORTED;
                if (st == 0 || st == GTW_S_NOT_AVAILABLE) {
                    session->setClientCertRequested(true);
                    t.setRetry(true);
                } else if (st == kRequiresContinue) {
                    m_rspCode.set(gtw_continue);
                } else if (st != kTransitional) {
                    gtw_plugin_log_failure(t, 0x35F02294u, st);
                    m_rspCode.set(gtw_severe_error);
                    if (uint32_t rc = rsp.setCode(500))
                        return fail(0x35F02293u, rc);
                    return GTW_S_OK;
                }
                break;
            }
            case gtw_rsp_set_keep_alive:
                if ((st = rsp.setKeepAlive()) != 0)
                    return fail(0x35F0228Fu, st);
                break;
            case gtw_rsp_clear_existing_body:
                s.clearPieces();
                break;
            case gtw_rsp_req_wsa:
                st = req.requestWSA();
                if (st == 0 || st == GTW_S_NOT_AVAILABLE)
                    t.setRetry(true);
                else if (st == kRequiresContinue)
                    m_rspCode.set(gtw_continue);
                else if (st != kTransitional)
                    return fail(0x35F0238Au, st);
                break;
            case gtw_rsp_begin_new_rsp:
                if ((st = rsp.beginNew()) != 0)
                    return fail(0x35F022A9u, st);
                break;
            case gtw_rsp_set_body_to_default:
                if ((st = rsp.setBodyToDefault()) != 0)
                    return fail(0x35F022AAu, st);
                break;
            case gtw_rsp_urc_version: {
                GTWProxyIFMsgBuffer item;
                if ((st = getCmdData(&item)) == 0 && item.get().getLen() != GTW_EPOCH_VERSION_BUFLEN)
                    st = GTW_S_IF_UNMARSHAL;
                if (st != 0)
                    return fail(0x35F02485u, st);
                t.setURCVersion(item.get().getData());
                break;
            }
            default:
                t.logMessage(kErrorLevel, static_cast<int>(kInvalidCmdLog), cmd);
                return GTW_S_BAD_CMD_INVALID;
        }
    }

    if (t.shouldRetry() || s.bodyPending)
        return GTW_S_OK;
    uint32_t st = 0;
    if ((s.count > 0 || s.hasBodyFile) && (st = decimal_header(rsp, s.total)) != 0)
        return fail(0x35F0228Fu, st);
    if (s.hasRequestBody &&
        (st = decimal_header(req, static_cast<uint32_t>(s.requestBody.getLen()))) != 0)
        return fail(0x35F0228Bu, st);
    req.finalizeHeader();
    rsp.finalizeHeader();
    if (s.hasRequestBody && (st = req.setBody(s.requestBody)) != 0)
        return fail(0x35F0229Fu, st);
    for (int32_t i = 0; i < s.count && i < kInlinePieces; ++i) {
        if ((st = rsp.setBody(s.pieces[i])) != 0)
            return fail(0x35F02291u, st);
    }
    for (auto it = s.overflow.begin(); !it.atEnd(); ++it) {
        if ((st = rsp.setBody(**it)) != 0)
            return fail(0x35F02291u, st);
    }
    if (s.hasBodyFile && (st = rsp.setBody(s.bodyFile.c_str())) != 0)
        return fail(0x35F02291u, st);
    req.finalizeBody();
    rsp.finalizeBody();
    return GTW_S_OK;
}
