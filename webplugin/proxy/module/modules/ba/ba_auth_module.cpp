// GTWBAAuthModule: Basic logins from the request's Authorization header and the 401 challenge.
#include <cstring>
#include <string>

#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/http/auth_hdr.h"
#include "webplugin/core/http/http_chars.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/modules/ba/ba_module.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"

namespace {

constexpr int kNotMine = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr int kNotSupported = static_cast<int>(GTW_S_NOT_SUPPORTED);
constexpr int kChallengeSet = 0x35F0205C;
constexpr int kAuthnFailed = 0x35F02183;
constexpr int kAlreadyInRequest = 0x35F02185;
constexpr int kPasswordExpired = 0x35F02187;
constexpr const char kAuthorization[] = "Authorization";

// A copy whose bytes are wiped when it goes.
struct SecretText {
    std::string text;
    ~SecretText() {
        if (!text.empty())
            explicit_bzero(text.data(), text.size());
    }
};

}  // namespace

GTWBAAuthModule::GTWBAAuthModule() : GTWKQAuthModule("password", true) {}

bool GTWBAAuthModule::buildChallenge(const GTWStringRef& realm, GTWString* out) {
    const char* text = realm.getData();
    const int32_t length = realm.getLen();
    bool token = length > 0;
    for (int32_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
        if (!gtw_http::kToken[c])
            token = false;
    }
    out->clear();
    if (!out->append("basic realm="))
        return false;
    if (token)
        return out->append(text, length);
    if (!out->append("\""))
        return false;
    for (int32_t i = 0; i < length; ++i) {
        if ((text[i] == '"' || text[i] == '\\') && !out->append("\\"))
            return false;
        if (!out->append(text + i, 1))
            return false;
    }
    return out->append("\"");
}

int GTWBAAuthModule::initialize() {
    m_baModule = dynamic_cast<GTWBAModule*>(getModule());
    GTWConfigMgr* config = configMgr();
    if (m_baModule == nullptr || config == nullptr)
        return static_cast<int>(GTW_S_NOT_AVAILABLE);
    const std::string module = gtw_std_string(name());
    const std::string vhost = gtw_std_string(virtualHostName());

    auto* schema = new (std::nothrow) GTWConfigEntriesSchema("GTWBAAuthModule");
    if (schema == nullptr)
        return static_cast<int>(GTW_S_NO_MEMORY);
    uint32_t st = schema->addEntry(module.c_str(), "basic-auth-realm", true, vhost.c_str());
    if (st == 0)
        st = schema->setQualifier(vhost.c_str());
    int id = -1;
    if (st == 0)
        st = config->registerSchema(schema, &id, false);
    if (st != 0) {
        delete schema;
        return static_cast<int>(st);
    }
    GTWConfigString realm;
    if ((st = schema->loadData(&realm, 0)) != 0)
        return static_cast<int>(st);
    if (!buildChallenge(realm.getValue(), &m_challenge)) {
        std::string shown = gtw_std_string(realm.getValue());
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < 0x20)
                c = '?';
        GTW_MSG_LOG(GTW_SVC_CONFIG_MGR, GTW_SEV_ERROR, GTW_S_BAD_CONFIG_VALUE_LOG, module.c_str(),
                    gtw_std_string(config->getFileName()).c_str(), "basic-auth-realm",
                    shown.c_str());
        return static_cast<int>(GTW_S_BAD_CONFIG_VALUE);
    }
    if (int rc = GTWBAData::initializeAllocator(); rc != 0)
        return rc;
    if ((st = m_decoder.initialize(config, virtualHostName())) != 0)
        return static_cast<int>(st);
    return m_responder.initialize(*config, virtualHostName());
}

int GTWBAAuthModule::generateAuthReq(GTWProxyTransaction* transaction, int status) {
    if (status == 0x132120CA)
        status = 0x132120C8;
    if (status != 0)
        m_responder.sendMsg(transaction, status);
    GTWProxyResponse& response = transaction->response();
    if (uint32_t st = response.addHeader(GTWStringRef("WWW-Authenticate"), m_challenge); st != 0)
        return static_cast<int>(st);
    if (uint32_t st = response.setCode(401); st != 0)
        return static_cast<int>(st);
    GTW_TRACE(trace(), 7, "GTWBAAuthModule::generateAuthReq - new req generated");
    transaction->setAnswerCode(gtw_send_default_rsp_to_client);
    return kChallengeSet;
}

int GTWBAAuthModule::generateAuthRequest(GTWProxyTransaction* transaction,
                                         GTWSessionRef* sessionRef, int reauth) {
    return generateHTTPAuthRequest(transaction, sessionRef, reauth);
}

int GTWBAAuthModule::generateHTTPAuthRequest(GTWProxyTransaction* transaction,
                                             GTWSessionRef* sessionRef, int reauth) {
    GTWSession* session = sessionRef != nullptr ? sessionRef->getSession() : nullptr;
    if (reauth != 0 || (session != nullptr && session->reauthenticating())) {
        GTW_TRACE(trace(), 1,
                  "GTWBAAuthModule::generateHTTPAuthRequest - module is not supported for "
                  "reauthentication");
        return kNotSupported;
    }
    GTWStringRef header;
    uint32_t st = transaction->request().getUTF8Header(GTWStringRef(kAuthorization), &header);
    if (st == GTW_S_NOT_AVAILABLE)
        return generateAuthReq(transaction, 0);
    if (st != 0)
        return static_cast<int>(st);
    GTWHTTPAuthHdr parsed;
    const int parsedStatus = parsed.set(header);
    if (parsedStatus == 0)
        return kAlreadyInRequest;
    if (parsedStatus == kNotMine)
        return generateAuthReq(transaction, 0);
    return parsedStatus;
}

int GTWBAAuthModule::authenticate(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                  int) {
    GTWSession* session = sessionRef->getSession();
    if (session != nullptr && session->reauthenticating()) {
        GTW_TRACE(trace(), 1,
                  "GTWBAAuthModule::authenticate - module is not supported for reauthentication");
        return kNotSupported;
    }
    // An expired password is not tried again while the session carries the mark.
    if (session != nullptr && session->getPasswordExpired())
        return kNotMine;
    GTWProxyRequest& request = transaction->request();
    GTWStringRef header;
    if (uint32_t st = request.getUTF8Header(GTWStringRef(kAuthorization), &header); st != 0)
        return kNotMine;
    GTWHTTPAuthHdr parsed;
    if (int st = parsed.set(header); st != 0) {
        if (st == kNotMine)
            return kNotMine;
        traceBadAuthHeader();
        return st;
    }
    GTWStringRef rawUser;
    GTWStringRef rawPassword;
    parsed.getUserName(&rawUser);
    parsed.getPassword(&rawPassword);

    int result = kAuthnFailed;
    unsigned long serviceStatus = 0;
    if (rawPassword.getLen() > 0) {
        GTWStringRef acceptCharset;
        GTWNCPStringRef userAgent;
        request.getUTF8Header(GTWStringRef("Accept-Charset"), &acceptCharset);
        request.getNCPHeader(GTWStringRef("User-Agent"), &userAgent);
        GTWCharsetDecoder::Context context;
        GTWString decodedUser(transaction->allocator());
        GTWString decodedPassword(transaction->allocator());
        SecretText password;
        std::string user;
        if (m_decoder.decode(acceptCharset, userAgent, rawUser, decodedUser, context) == 0) {
            user = gtw_std_string(decodedUser);
            if (m_decoder.decode(context, rawPassword, decodedPassword) == 0)
                password.text = gtw_std_string(decodedPassword);
            else
                password.text = gtw_std_string(rawPassword);
        } else {
            if (gtw_trace_level(trace()) > 1)
                GTW_TRACE(trace(), 2, "Failed to decode the username (%s)",
                          gtw_std_string(rawUser).c_str());
            user = gtw_std_string(rawUser);
            password.text = gtw_std_string(rawPassword);
        }
        if (decodedPassword.getLen() > 0)
            explicit_bzero(decodedPassword.getData(), static_cast<size_t>(decodedPassword.getLen()));
        GTW_TRACE(trace(), 5, "GTWBAAuthModule::authenticating user - %s", user.c_str());
        kqauthn_password_data_t data{user.c_str(), password.text.c_str()};
        result = doAuthenticate(transaction, sessionRef, GTW_AUTHN_BA, user.c_str(), &data,
                                nullptr, &serviceStatus, nullptr, true);
    }

    if (result == 0 || result == kPasswordExpired) {
        session = sessionRef->getSession();
        if (session == nullptr)
            return result;
        session->setNoLogout(true);
        if (result == kPasswordExpired) {
            GTWStringRef url;
            if (request.getFullURL(&url) == 0)
                session->setPostAuthURL(url);
            session->setPasswordExpired(true);
        }
        auto* data = static_cast<GTWBAData*>(m_baModule->baDataCreator()->create());
        if (data != nullptr) {
            if (data->setHeader(header)) {
                GTW_TRACE(trace(), 2, "Recording BA header as authenticated");
                if (session->setSessionData(m_baModule->baDataKey(), data, true) != 0)
                    data->deleteMe();
            } else {
                data->deleteMe();
            }
        }
        return result;
    }
    if (result == kAuthnFailed) {
        const int st = generateAuthReq(transaction, static_cast<int>(serviceStatus));
        return st == kChallengeSet ? kAuthnFailed : st;
    }
    return result;
}
