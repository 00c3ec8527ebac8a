// The authentication interface of the e-community library, on a member that is not the master:
// it sends a browser without a session to the vouching server, and signs the user on with the
// vouch-for token that comes back (in the query, or posted as a form).
//
// The vouched-for host ("KS-VFHOST" or the Referer) is client input: it is handed on for the
// record only. The consuming mechanism accepts a token only when it verifies under this
// server's domain key, names this e-community, is younger than "vf-token-lifetime" and was not
// consumed here before.
#include <cstring>
#include <string>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "webruntime/ropq/ropq.h"
#include "webplugin/core/buffers/buffer.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/http/http_hdr_name.h"
#include "webplugin/core/http/http_parser.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/proxy/module/modules/ecsso/ecsso_module.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"

namespace {

constexpr int kNotSupported = static_cast<int>(GTW_S_NOT_SUPPORTED);
// Used in two ways: a method returns it to decline a request, and getECCookie returns it when
// there is no cookie to use. That is why the cookie callers keep it out of the error log.
constexpr int kNotMine = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr int kNoMemory = static_cast<int>(GTW_S_NO_MEMORY);
constexpr int kAuthnFailed = 0x35F02183;
constexpr int kLocked = 0x35F02188;
constexpr int kBadPost = 0x35F02192;
constexpr int kNotConfigured = 0x13212076;
constexpr int kConsumeMissing = 0x35F022F5;
constexpr int kBodyLimit = 8000;

// Copies the bytes, so the result outlives the request or token it came from. A null data pointer
// is replaced by "" because std::string must not be built from null.
std::string str(const GTWStringRefT<char>& s) {
    return std::string(s.getData() != nullptr ? s.getData() : "", static_cast<size_t>(s.getLen()));
}
// The result only borrows the characters: it is valid while s lives and is not changed.
GTWStringRef ref(const GTWString& s) {
    return GTWStringRef(s.getData() != nullptr ? s.getData() : "", s.getLen());
}

void logStatus(const GTWeCSSOModule& m, uint32_t msg, uint32_t st) {
    GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, msg, m.vhostText(), m.moduleText(),
                gtw_status_text(st).c_str(), st);
}
void logCookieUnread(const GTWeCSSOModule& m, int st) {
    GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, 0x35F02304u, m.vhostText(), m.moduleText(),
                GTW_ECSSO_COOKIE, gtw_status_text(static_cast<uint32_t>(st)).c_str(),
                static_cast<uint32_t>(st));
}

// The query rebuilt from the table's arguments, as "name=value" pairs joined by "&".
bool joinArguments(GTWArgTable& table, GTWString* out) {
    const GTWStringRef* key = nullptr;
    const GTWString* value = nullptr;
    bool ok = true;
    bool first = true;
    // The first append that fails ends the loop and leaves *out partly filled, so *out may be used
    // only when the result is true. Arguments a=1 and b=2 give "a=1&b=2"; a table without
    // arguments adds nothing and still succeeds.
    for (auto it = table.iterate(); ok && it.next(key, value);) {
        ok = (first || out->append(gtw_str_ampersand)) && out->append(*key) &&
             out->append(gtw_str_equals) && out->append(*value);
        first = false;
    }
    return ok;
}

}  // namespace

// Has to succeed before a request is handled: generateAuthRequest, authenticate and
// markVouchForError use m_module without testing it.
int GTWeCSSOAuthModule::initialize() {
    m_module = dynamic_cast<GTWeCSSOModule*>(getModule());
    if (m_module == nullptr)
        return kNotMine;
    return static_cast<int>(m_decoder.initialize(configMgr(), virtualHostName()));
}

int GTWeCSSOAuthModule::finalize() {
    if (m_module == nullptr)
        return kNotMine;
    // The master consumes no vouch-for tokens, so it needs neither a handle nor the base class's
    // finalize.
    if (m_module->m_isMasterAuthnServer)
        return 0;
    int st = m_module->configure(gtw_ecsso_consume_config);
    // The general "not configured" status is replaced by one that belongs to the consuming side;
    // other failures pass through unchanged.
    if (st == kNotConfigured)
        return kConsumeMissing;
    if (st != 0)
        return st;
    // configure() has just set m_consumeConfig, so the handle can be passed on only now, and it
    // has to be in place before the base class finalizes.
    setConfigHandle(m_module->m_consumeConfig);
    return GTWKQAuthModule::finalize();
}

// Chooses the vouching server, from the cookie or else from the configuration, and lets
// sendVouchForRequest prepare the redirect. With m_storeSlaveRequest it then notes the attempt in
// the session, creating the session when there is none.
int GTWeCSSOAuthModule::generateAuthRequest(GTWProxyTransaction* transaction,
                                            GTWSessionRef* sessionRef, int) {
    GTWeCSSOModule& m = *m_module;
    if (m.m_isMasterAuthnServer)
        return kNotMine;
    GTWSession* session = sessionRef->getSession();
    auto* data = session != nullptr ? dynamic_cast<GTWeCSSOSessionData*>(
                                          session->getSessionData(m.m_sessionDataKey))
                                    : nullptr;
    // The mark is set at the end of this method once a redirect has been prepared. When multiple
    // requests are not allowed, it keeps the same session from being redirected a second time.
    if (data != nullptr && data->triedVouchFor && !m.m_allowMultipleAuthRequests)
        return kNotMine;

    GTWProxyRequest& request = transaction->request();
    int secure = 0;
    if (uint32_t st = request.getSecurity(&secure); st != 0) {
        logStatus(m, 0x35F02300u, st);
        return kNotMine;
    }

    // The server the cookie names, or the configured master.
    cdsso_ecc_t* token = nullptr;
    // A token that is returned belongs to this method and is freed below, which is why its fields
    // are copied into strings.
    const int cst = m.getECCookie(transaction, &token);
    std::string host;
    std::string port;
    std::string path;
    if (cst == 0 && token != nullptr) {
        host = token->issuer != nullptr ? token->issuer : "";
        path = token->vouchForUrl != nullptr ? token->vouchForUrl : "";
        // setECCookie stores the port only under the scheme of the request it answered. A cookie
        // made over HTTPS has no "ks-ecc-http", so a plain request then takes the count of 0 and
        // port 80.
        const cdsso_usr_attr_t* attr =
            ropq_find_attr(token->attributes, secure ? "ks-ecc-https" : "ks-ecc-http");
        // A single value is taken as the port, no value falls back to the scheme's default, and
        // with several values the port text stays empty.
        const uint64_t count = attr != nullptr ? ropq_get_num_attr_values(attr) : 0;
        if (count == 0)
            port = secure ? "443" : "80";
        else if (count == 1)
            port = ropq_get_attr_value(attr, 0) != nullptr ? ropq_get_attr_value(attr, 0) : "";
    } else {
        // A browser without a usable cookie is the ordinary case and is not logged.
        if (cst != kNotMine)
            logCookieUnread(m, cst);
        host = str(ref(m.m_masterAuthnServer));
        port = str(ref(secure ? m.m_masterHTTPSPort : m.m_masterHTTPPort));
        path = str(ref(m.m_vfURL));
    }
    int result = m.sendVouchForRequest(
        transaction, GTWStringRef(host.c_str(), static_cast<int32_t>(host.size())),
        GTWStringRef(port.c_str(), static_cast<int32_t>(port.size())),
        GTWStringRef(path.c_str(), static_cast<int32_t>(path.size())));
    // Freed before the result is tested so that both outcomes release it; host, port and path are
    // copies and do not depend on it.
    cdsso_ecc_free(&token);
    if (result != 0) {
        logStatus(m, 0x35F022E1u, static_cast<uint32_t>(result));
        return result;
    }
    // The response already holds the 302 and its Location header; this code asks for it to be sent
    // to the client.
    transaction->setAnswerCode(gtw_send_rsp_to_client);

    if (m.m_storeSlaveRequest) {
        bool made = false;
        if (data == nullptr && m.m_ecssoCreator != nullptr) {
            // The static_cast holds because initialize() of the module gives m_ecssoCreator only
            // the creator of this very class.
            data = static_cast<GTWeCSSOSessionData*>(m.m_ecssoCreator->create());
            // Remembers that the object was made here, so that it is deleted here if it never gets
            // into a session.
            made = data != nullptr;
        }
        if (data != nullptr) {
            // Clearing gotVouchForError matters as much as setting the mark: authenticate declines
            // while the error is set, so a token brought back after this redirect would never be
            // looked at.
            data->triedVouchFor = true;
            data->gotVouchForError = false;
            data->changed();
            bool createdSession = false;
            if (session == nullptr) {
                session = createSession();
                if (session == nullptr) {
                    if (made)
                        data->deleteMe();
                    return kNoMemory;
                }
                createdSession = true;
            }
            // The data goes in before a new session is attached to sessionRef. If either step
            // fails, the new session can still be deleted without sessionRef pointing to it.
            int st = session->setSessionData(m.m_sessionDataKey, data, true);
            if (st == 0 && createdSession)
                st = sessionRef->setSession(session);
            if (st != 0) {
                if (createdSession)
                    delete session;
                else if (made)
                    data->deleteMe();
                return st;
            }
        }
    }
    return 0;
}

// Records a refused token in the session, so that authenticate declines later requests of that
// session until generateAuthRequest starts a new exchange. Creates the session and its data when
// they do not exist yet.
int GTWeCSSOAuthModule::markVouchForError(GTWSessionRef* sessionRef) {
    GTWeCSSOModule& m = *m_module;
    GTWSession* session = sessionRef->getSession();
    bool createdSession = false;
    if (session == nullptr) {
        session = createSession();
        if (session == nullptr)
            return kNoMemory;
        // Here the session is attached before its data is stored, the reverse of
        // generateAuthRequest. A failure further down therefore deletes only the data object and
        // leaves the session with sessionRef.
        if (int st = sessionRef->setSession(session); st != 0) {
            delete session;
            return kNoMemory;
        }
        createdSession = true;
    }
    auto* data = dynamic_cast<GTWeCSSOSessionData*>(session->getSessionData(m.m_sessionDataKey));
    if (data == nullptr) {
        data = m.m_ecssoCreator != nullptr
                   ? static_cast<GTWeCSSOSessionData*>(m.m_ecssoCreator->create())
                   : nullptr;
        if (data == nullptr)
            return kNoMemory;
        data->gotVouchForError = true;
        if (int st = session->setSessionData(m.m_sessionDataKey, data, true); st != 0) {
            data->deleteMe();
            return st;
        }
    } else {
        data->gotVouchForError = true;
        // The object is already in the session and was edited in place, so the change is reported
        // through changed() instead of a new setSessionData.
        data->changed();
    }
    (void)createdSession;
    return 0;
}

// Takes the token and the vouching host from a posted form or from the query, has the consuming
// mechanism check the token, and then strips the exchange's arguments from the request. Requests
// without a token are declined before any sign-on is tried.
int GTWeCSSOAuthModule::authenticate(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                     int) {
    GTWSession* session = sessionRef->getSession();
    if (session != nullptr && session->reauthenticating())
        return kNotSupported;
    GTWeCSSOModule& m = *m_module;
    if (m.m_isMasterAuthnServer)
        return kNotMine;
    GTWProxyRequest& request = transaction->request();
    GTWAllocator* allocator = transaction->allocator();

    // A token was refused earlier in this session, and the mark stays until a new redirect is
    // prepared.
    if (m.m_storeSlaveRequest && session != nullptr) {
        auto* data =
            dynamic_cast<GTWeCSSOSessionData*>(session->getSessionData(m.m_sessionDataKey));
        if (data != nullptr && data->gotVouchForError)
            return kNotMine;
    }

    cdsso_ecc_t* cookie = nullptr;
    const int cst = m.getECCookie(transaction, &cookie);
    // The cookie is read only to learn whether a usable one exists: after a successful sign-on a
    // new one is set only if there was none. The token itself is not needed and is freed at once.
    const bool hadCookie = cst == 0;
    if (cst != 0 && cst != kNotMine)
        logCookieUnread(m, cst);
    cdsso_ecc_free(&cookie);

    GTWArgTable* table = nullptr;
    if (uint32_t st = request.getQuery(&table); st != 0)
        return static_cast<int>(st);
    if (table == nullptr)
        return kNotMine;

    GTWStringRef probe;
    // The marker argument stands in the query while the token and host are fields of the body, so
    // the form is recognised before the body has been read.
    const bool posted = m.m_formRedirectsEnabled &&
                        table->find(GTWStringRef(GTW_ECSSO_POST_ARG), probe) == 0;
    GTWString argumentText(allocator);
    GTWString host(allocator);
    std::string hostText;
    if (posted) {
        // The marker on anything but a POST is no form of this exchange, and the request is
        // declined.
        GTWHTTPMethod method = GTW_HTTP_UNRECOGNIZED;
        if (request.getMethod(&method) != 0 || method != GTW_HTTP_POST)
            return kNotMine;
        GTWNCPStringRef field;
        if (request.getPostData(GTWStringRef(GTW_ECSSO_VFHOST_ARG), &field) != 0) {
            GTWBuffer body;
            // The field can be missing for two reasons. If there is no body yet and its retrieval
            // can be started, the answer code asks for more data and the method declines for now.
            // If a body is there without the field, or cannot be retrieved, the post is bad.
            const bool noBody = request.getPostData(&body) != 0 || body.getLen() == 0;
            if (noBody && request.retrieveBody(kBodyLimit) == 0) {
                transaction->setAnswerCode(gtw_require_more_body_data);
                return kNotMine;
            }
            traceMissingField(GTW_ECSSO_VFHOST_ARG);
            return kBadPost;
        }
        GTWStringRef acceptCharset;
        request.getUTF8Header(GTWStringRef("Accept-Charset"), &acceptCharset);
        GTWCharsetDecoder::Context context;
        const GTWStringRef raw(field.getData(), field.getLen());
        // Text that cannot be decoded is taken over byte for byte, so a failure here means only
        // that the copy could not be made.
        if (m_decoder.decode(acceptCharset, request.userAgent(), raw, host, context) != 0 &&
            !host.assign(field.getData(), field.getLen()))
            return kNoMemory;
        if (m.m_vfArgument.getLen() > 0) {
            GTWNCPStringRef tokenField;
            // Only the presence of the field is checked; the token itself is later cut out of
            // argumentText.
            if (request.getPostData(ref(m.m_vfArgument), &tokenField) != 0) {
                const std::string argName = str(ref(m.m_vfArgument));
                traceMissingField(argName.c_str());
                return kBadPost;
            }
        }
        GTWBuffer body;
        // The decoded body becomes the argument text, in the same "name=value" form that the query
        // has in the other branch.
        if (uint32_t st = request.getPostData(&body); st != 0)
            return static_cast<int>(st);
        GTWNCPString decoded(allocator);
        if (int st = GTWHTTPParser::decodeURI(
                GTWStringRef(reinterpret_cast<const char*>(body.getData()), body.getLen()),
                &decoded);
            st != 0)
            return st;
        if (!argumentText.assign(decoded.getData(), decoded.getLen()))
            return kNoMemory;
    } else {
        if (m.m_vfArgument.getLen() > 0) {
            GTWStringRef token;
            // Without the token argument the method ends here with getQueryArg's own status,
            // before the host or the Referer is considered.
            if (uint32_t st = request.getQueryArg(ref(m.m_vfArgument), &token); st != 0)
                return static_cast<int>(st);
        }
        if (GTWStringRef vfhost; table->find(GTWStringRef(GTW_ECSSO_VFHOST_ARG), vfhost) == 0) {
            if (!host.assign(vfhost))
                return kNoMemory;
            // Taken out of the table so that the query rebuilt from it at the end no longer
            // carries the host argument.
            table->removeAll(GTWStringRef(GTW_ECSSO_VFHOST_ARG));
        } else {
            GTWNCPStringRef referer;
            const uint32_t rst = request.getNCPHeader(gtw_hdr_referer, &referer);
            if (rst == 0) {
                GTWStringRef acceptCharset;
                request.getUTF8Header(GTWStringRef("Accept-Charset"), &acceptCharset);
                GTWCharsetDecoder::Context context;
                GTWString decoded(allocator);
                const GTWStringRef raw(referer.getData(), referer.getLen());
                if (m_decoder.decode(acceptCharset, request.userAgent(), raw, decoded, context) !=
                        0 &&
                    !decoded.assign(referer.getData(), referer.getLen()))
                    return kNoMemory;
                GTWBufferCursor cursor;
                cursor.set(GTWBuffer(decoded));
                GTWStringRef parts[5];
                if (int st = GTWHTTPParser::parseHTTPURL(cursor, &parts[0], &parts[1], &parts[2],
                                                         &parts[3], &parts[4]);
                    st != 0)
                    return st;
                // parseHTTPURL fills scheme, host, port, path and query in this order, so parts[1]
                // is the host. A Referer without one is relative to this server, whose name is
                // then used.
                if (parts[1].getLen() > 0) {
                    if (!host.assign(parts[1]))
                        return kNoMemory;
                } else {
                    GTWStringRef serverName;
                    GTWProxyServer* server = request.getServer();
                    const uint32_t sst =
                        server != nullptr ? server->getName(&serverName) : GTW_S_NOT_AVAILABLE;
                    if (sst != 0) {
                        logStatus(m, 0x35F02301u, sst);
                        return static_cast<int>(sst);
                    }
                    if (!host.assign(serverName))
                        return kNoMemory;
                }
            } else if (rst != GTW_S_NOT_AVAILABLE) {
                // A request without a Referer is accepted and leaves the host empty; other header
                // failures end the method.
                return static_cast<int>(rst);
            }
        }
        GTWStringRef query;
        if (uint32_t st = request.getQuery(&query); st != 0)
            return static_cast<int>(st);
        if (!argumentText.assign(query))
            return kNoMemory;
    }
    // A named copy, because the record passed to the mechanism points into it until doAuthenticate
    // returns.
    hostText = str(ref(host));

    // The token is opened with the key of this server's own domain.
    GTWStringRef serverName;
    GTWProxyServer* server = request.getServer();
    std::string own;
    if (server != nullptr && server->getName(&serverName) == 0)
        own = str(serverName);
    void* handle = m.handleFor(gtw_ecsso_consume_config, own.c_str());
    // When no domain key matches the server's name, the handle of the first configured domain is
    // tried.
    if (handle == nullptr)
        handle = m.m_consumeConfig;

    // The mechanism opens the token argument itself: "name=value" out of the argument text.
    const std::string argument = gtw_ecsso_token_argument(
        str(ref(argumentText)), m.m_vfArgument.getLen() > 0 ? str(ref(m.m_vfArgument)) : "KS-VF");
    // Also empty when the argument is present without a value, as in "KS-VF=".
    if (argument.empty())
        return kNotMine;
    // The record holds bare pointers into argument and hostText, and an unknown vouching host is
    // passed as null, not as an empty string.
    kqauthn_sso_data_t data{2, 0, argument.c_str(), hostText.empty() ? nullptr : hostText.c_str()};
    kqauthn_authn_info info{};
    info.config = handle;
    info.domain = own.empty() ? nullptr : own.c_str();
    int result = doAuthenticate(transaction, sessionRef, GTW_AUTHN_EC, nullptr, &data, &info,
                                nullptr, nullptr, true);
    // A token that fails and a locked account are both turned into "not mine". Other failures,
    // such as lack of memory, reach the caller as they are and leave the query untouched.
    const bool refused = result == kAuthnFailed || result == kLocked;
    if (refused) {
        result = kNotMine;
        if (m.m_storeSlaveRequest) {
            if (int st = markVouchForError(sessionRef); st != 0)
                result = st;
        }
    }
    // The user is signed on already, so a cookie that cannot be set is logged and does not undo
    // the result.
    if (result == 0 && !hadCookie) {
        if (int st = m.setECCookie(transaction); st != 0)
            logStatus(m, 0x35F022E0u, static_cast<uint32_t>(st));
    }

    // The token and its markers do not reach the application.
    if (result == 0 || refused) {
        if (posted)
            table->removeAll(GTWStringRef(GTW_ECSSO_POST_ARG));
        if (m.m_vfArgument.getLen() > 0)
            table->removeAll(ref(m.m_vfArgument));
        GTWString rebuilt(allocator);
        if (!joinArguments(*table, &rebuilt)) {
            // After a refusal the result stays as decided above; a failed rewrite changes it only
            // when the sign-on had succeeded.
            if (result == 0)
                result = kNoMemory;
        } else {
            const uint32_t st = request.setQuery(ref(rebuilt));
            if (result == 0)
                result = static_cast<int>(st);
        }
        // The POST served only to carry the token, so after a successful sign-on the request goes
        // on as a GET. A refused one keeps its method.
        if (posted && result == 0)
            result = static_cast<int>(request.setMethod(GTW_HTTP_GET));
    }
    return result;
}
