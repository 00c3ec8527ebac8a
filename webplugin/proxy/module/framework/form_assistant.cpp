#include "webplugin/proxy/module/framework/form_assistant.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "webplugin/core/encoders/base64.h"
#include "webplugin/core/encoders/uri_encode.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/core/html/html.h"
#include "webplugin/core/http/http.h"
#include "webplugin/core/http/http_parser.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/system/install_dirs.h"
#include "webplugin/core/system/sys_error.h"
#include "webplugin/proxy/module/framework/module.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/module/session/session_data_kinds.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"

namespace {

constexpr uint32_t kLoginSuccessPage = 0x35F0205D;
constexpr uint32_t kBadRequest = 0x35F02101;
constexpr uint32_t kBadPostData = 0x35F02192;
constexpr uint32_t kBodyTooLong = 0x35F0245B;
constexpr uint32_t kFileOpenLog = 0x35F02005;
constexpr char kIgnoredURL[] = "gtw_url_to_be_ignored";
constexpr char kStateType[] = "form-assistant";

int asInt(uint32_t status) {
    return static_cast<int>(status);
}

std::string text(const GTWStringRefT<char>& r) {
    return std::string(r.getData() != nullptr ? r.getData() : "", static_cast<size_t>(r.getLen()));
}

// A posted field as received, or empty.
GTWString posted(GTWProxyTransaction* transaction, const char* name) {
    GTWString out(transaction->allocator());
    GTWNCPStringRef value;
    if (transaction->request().getPostData(GTWStringRef(name), &value) == 0)
        out.assign(value.getData(), value.getLen());
    return out;
}

bool decodeMacro(const GTWString& in, GTWString* out) {
    out->clear();
    return in.getLen() == 0 || gtw_uri_decode_macro(out, in.getData(), in.getLen());
}

// "<length>:<text>" for each part, so that no part can run into the next.
void appendPart(std::string& out, const GTWString& part) {
    out += std::to_string(part.getLen());
    out += ':';
    out.append(part.getData() != nullptr ? part.getData() : "", static_cast<size_t>(part.getLen()));
}

bool readPart(const char*& p, const char* end, GTWString* part) {
    char* colon = nullptr;
    unsigned long n = std::strtoul(p, &colon, 10);
    if (colon == nullptr || colon >= end || *colon != ':' || n > static_cast<size_t>(end - colon - 1))
        return false;
    part->assign(colon + 1, static_cast<int32_t>(n));
    p = colon + 1 + n;
    return true;
}

}  // namespace

GTWSessionData* GTWFormAssistant::KeptStateCreator::create() const {
    return new GTWStringSessionData(type(), instance());
}

GTWFormAssistant::GTWFormAssistant()
    : m_postDataFields(true, nullptr), m_optionalPostDataFields(true, nullptr) {}

GTWFormAssistant::~GTWFormAssistant() {
    if (m_stateCreator != nullptr) {
        delete m_stateCreator;
        GTWStringSessionData::shutdownMemMgr();
    }
}

int GTWFormAssistant::initialize(GTWModuleIF* module, const GTWLCPStringRef& loginPage,
                                 const GTWStringRef& postURL, GTWString* fieldNames,
                                 unsigned int requiredCount, unsigned int optionalCount) {
    GTW_ASSERT(module != nullptr && "modulePtr");
    m_postURL.assign(postURL);
    m_postURLRef = GTWStringRef(m_postURL);
    GTWConfigMgr* configMgr = module->configMgr();
    if (loginPage.getLen() > 0) {
        std::string page = text(loginPage);
        if (configMgr == nullptr)
            return asInt(GTW_S_NOT_INITIALIZED);
        int st = m_loginPage.initialize(*configMgr, module->virtualHostName().getData(),
                                        page.c_str(), true, true);
        if (st != 0)
            return st;
        if (!m_loginPage.isPageFile()) {
            m_hasURLField = false;
            m_hasBodyField = true;
            m_hasPostURLMacro = false;
        } else {
            const char* root = gtw_get_path(GTW_HTML_DIR);
            std::string path = std::string(root != nullptr ? root : "") + "C/utf-8/" + page;
            FILE* f = std::fopen(path.c_str(), "r");
            if (f == nullptr) {
                int err = errno;
                GTWString utf8;
                utf8.assignConvertedCPToUTF8(GTWLCPStringRef(path.c_str()));
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kFileOpenLog, utf8.getData(),
                            gtw_sys_error_lcp_string(err), err);
                return asInt(GTW_S_FILE_OPEN);
            }
            // Pieces of at most 255 characters, as a line reader hands them out.
            char piece[256];
            while ((!m_hasURLField || !m_hasBodyField) && std::fgets(piece, sizeof piece, f)) {
                if (std::strstr(piece, "gtw_url") != nullptr)
                    m_hasURLField = true;
                if (std::strstr(piece, "gtw_http_body") != nullptr)
                    m_hasBodyField = true;
                if (std::strstr(piece, "%POST_URL%") != nullptr)
                    m_hasPostURLMacro = true;
            }
            std::fclose(f);
        }
    }
    if (fieldNames != nullptr) {
        uint32_t st = m_charsetDecoder.initialize(configMgr, module->virtualHostName());
        if (st != 0)
            return asInt(st);
        m_postDataFields.clear();
        m_optionalPostDataFields.clear();
        for (unsigned int i = 0; i < requiredCount + optionalCount; ++i) {
            auto* name = new GTWString(fieldNames[i]);
            GTWList<GTWString>& list = i < requiredCount ? m_postDataFields : m_optionalPostDataFields;
            if (name == nullptr || list.append(name) != 0) {
                delete name;
                return asInt(GTW_S_NO_MEMORY);
            }
        }
    }
    if (m_hasBodyField) {
        GTWModule* owner = module->getModule();
        const GTWVirtualHostConfig* config = owner != nullptr ? owner->virtualHostConfig() : nullptr;
        m_maxCachedBody = config != nullptr ? config->maxCachedHTTPBody() : 0;
    }
    if (m_hasURLField && m_stateCreator == nullptr) {
        GTWString instance(module->name());
        instance.append(":");
        instance.append(m_postURL);
        GTWStringSessionData::initializeMemMgr(0, 0, 16);
        m_stateCreator = new KeptStateCreator(GTWStringRef(kStateType), GTWStringRef(instance));
        int st = module->createSessionDataKey(GTWStringRef(kStateType), GTWStringRef(instance),
                                              &m_stateKey, m_stateCreator);
        if (st != 0)
            return st;
    }
    m_ownerModule = module;
    return 0;
}

int GTWFormAssistant::shutdown() {
    m_ownerModule = nullptr;
    return 0;
}

int GTWFormAssistant::verifyRequest(GTWProxyTransaction* transaction) {
    GTW_ASSERT(m_ownerModule != nullptr && "m_ownerModule");
    GTWProxyRequest& request = transaction->request();
    GTWStringRef uri;
    if (uint32_t st = request.getURI(&uri))
        return asInt(st);
    if (uri.compare(m_postURL.getData(), m_postURL.getLen()) != 0) {
        GTWStringRef query;
        if (request.getQuery(&query) != 0 ||
            query.compare(m_postURL.getData(), m_postURL.getLen()) != 0)
            return asInt(GTW_S_NOT_AVAILABLE);
    }
    GTWHTTPMethod method;
    if (request.getMethod(&method) != 0 || method != GTW_HTTP_POST) {
        transaction->response().setCode(404);
        transaction->setAnswerCode(gtw_send_default_rsp_to_client);
    }
    return 0;
}

int GTWFormAssistant::requestBody(GTWProxyTransaction* transaction, unsigned int length) {
    GTWProxyRequest& request = transaction->request();
    if (request.hasBodyBeenRequested())
        return asInt(kBadRequest);
    request.retrieveBody(static_cast<int>(length));
    transaction->setAnswerCode(gtw_require_more_body_data);
    return asInt(GTW_S_NOT_AVAILABLE);
}

int GTWFormAssistant::retrievePostData(GTWProxyTransaction* transaction, GTWString* values) {
    GTW_ASSERT(m_ownerModule != nullptr && "m_ownerModule");
    GTW_ASSERT(m_postDataFields.entries() > 0 && "m_postDataFields.entries() > 0");
    GTWProxyRequest& request = transaction->request();
    unsigned int length = 0;
    GTWBuffer body;
    if (request.getContentLength(&length) != 0 || request.getPostData(&body) != 0)
        return asInt(kBadRequest);
    if (static_cast<unsigned int>(body.getLen()) < length)
        return requestBody(transaction, length);
    GTWStringRef charset;
    GTWNCPStringRef userAgent;
    GTWNCPStringRef rawCharset;
    if (request.getNCPHeader(GTWStringRef("Accept-Charset"), &rawCharset) == 0)
        charset = GTWStringRef(rawCharset.getData(), rawCharset.getLen());
    else
        charset = GTWStringRef("", 0);
    GTWStringRef utf8Agent;
    if (request.getUTF8Header(GTWStringRef("User-Agent"), &utf8Agent) == 0)
        userAgent = GTWNCPStringRef(utf8Agent.getData(), utf8Agent.getLen());
    else
        userAgent = GTWNCPStringRef("", 0);
    GTWCharsetDecoder::Context context;
    bool decoded = false;
    int i = 0;
    for (int list = 0; list < 2; ++list) {
        GTWList<GTWString>& fields = list == 0 ? m_postDataFields : m_optionalPostDataFields;
        for (auto it = fields.begin(); !it.atEnd(); ++it, ++i) {
            const GTWString& name = **it;
            GTWNCPStringRef raw;
            uint32_t st = request.getPostData(GTWStringRef(name), &raw);
            values[i].clear();
            if (st == 0) {
                GTWNCPStringRef bytes(raw.getData(), raw.getLen());
                uint32_t rc = decoded ? m_charsetDecoder.decode(context, bytes, values[i])
                                      : m_charsetDecoder.decode(charset, userAgent, bytes,
                                                                values[i], context);
                if (rc == 0)
                    decoded = true;
                else
                    values[i].assign(raw.getData(), raw.getLen());
            } else if (list == 1 && st == GTW_S_NOT_AVAILABLE) {
                continue;
            } else if (!request.hasBodyBeenRequested()) {
                m_ownerModule->traceMissingField(name.getData());
                return asInt(kBadPostData);
            }
        }
    }
    return 0;
}

GTWSession* GTWFormAssistant::sessionOf(GTWSessionRef* sessionRef, bool create, int* status) {
    *status = 0;
    GTWSession* session = sessionRef != nullptr ? sessionRef->getSession() : nullptr;
    if (session != nullptr || !create)
        return session;
    session = m_ownerModule->createSession();
    if (session == nullptr) {
        *status = asInt(GTW_S_NO_MEMORY);
        return nullptr;
    }
    // A new session is the transaction's alone until a session interface stores it, which
    // takes the first reference: as the authentication base hands it over, unlocked and
    // uncounted.
    if (sessionRef == nullptr || (*status = sessionRef->setSession(session)) != 0) {
        delete session;
        if (*status == 0)
            *status = asInt(GTW_S_NO_MEMORY);
        return nullptr;
    }
    return session;
}

int GTWFormAssistant::keepState(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                GTWMacro::Elements* values) {
    // The values exactly as the page's hidden fields will carry them back.
    GTWAllocator* allocator = transaction->allocator();
    KeptState state{GTWString(allocator), GTWString(allocator), GTWString(allocator),
                    GTWString(allocator)};
    if (values->url.getLen() > 0) {
        state.url.assign(values->url);
    } else if (values->utf8Url.getLen() > 0) {
        state.url.assign(values->utf8Url);
    } else {
        GTWStringRef full;
        if (uint32_t st = transaction->request().getFullURL(&full))
            return asInt(st);
        state.url.assign(full);
    }
    if (values->referer.getLen() > 0) {
        state.referer.assign(values->referer);
    } else {
        GTWStringRef header;
        if (transaction->request().getUTF8Header(GTWStringRef("Referer"), &header) == 0)
            state.referer.assign(header);
    }
    state.cookies.assign(values->cookies);
    if (values->suppressBody == 0) {
        GTWBuffer source = values->body;
        bool encoded = values->bodyIsEncoded != 0 && source.getLen() > 0;
        if (source.getLen() == 0 && transaction->request().getPostData(&source) != 0)
            source = GTWBuffer();
        if (encoded) {
            state.body.assign(reinterpret_cast<const char*>(source.getData()), source.getLen());
        } else if (source.getLen() > 0) {
            size_t room = gtw_base64_encoded_size(static_cast<size_t>(source.getLen()));
            std::vector<char> base64(room);
            if (!gtw_base64_std_encode(source.getData(), static_cast<size_t>(source.getLen()),
                                       base64.data(), room) ||
                !gtw_uri_encode_form_arg(&state.body, base64.data(), -1))
                return asInt(GTW_S_NO_MEMORY);
        }
    }
    int st = 0;
    GTWSession* session = sessionOf(sessionRef, true, &st);
    if (session == nullptr)
        return st;
    auto* data = static_cast<GTWStringSessionData*>(m_stateCreator->create());
    if (data == nullptr)
        return asInt(GTW_S_NO_MEMORY);
    std::string packed;
    appendPart(packed, state.url);
    appendPart(packed, state.referer);
    appendPart(packed, state.cookies);
    appendPart(packed, state.body);
    if (!data->set(GTWNCPStringRef(packed.data(), static_cast<int32_t>(packed.size())))) {
        delete data;
        return asInt(GTW_S_NO_MEMORY);
    }
    if ((st = session->setSessionData(m_stateKey, data, true)) != 0)
        delete data;
    return st;
}

bool GTWFormAssistant::keptState(GTWSession* session, KeptState* state) {
    if (session == nullptr || m_stateKey < 0)
        return false;
    auto* data = dynamic_cast<GTWStringSessionData*>(session->getSessionData(m_stateKey));
    if (data == nullptr || data->getString().getLen() == 0)
        return false;
    const GTWNCPString& packed = data->getString();
    const char* p = packed.getData();
    const char* end = p + packed.getLen();
    return readPart(p, end, &state->url) && readPart(p, end, &state->referer) &&
           readPart(p, end, &state->cookies) && readPart(p, end, &state->body) && p == end;
}

void GTWFormAssistant::forgetState(GTWSession* session) {
    if (session == nullptr || m_stateKey < 0)
        return;
    auto* data = dynamic_cast<GTWStringSessionData*>(session->getSessionData(m_stateKey));
    if (data != nullptr)
        data->set(GTWNCPStringRef("", 0));
}

int GTWFormAssistant::generateFormRequest(GTWProxyTransaction* transaction,
                                          GTWSessionRef* sessionRef, GTWMacro::Elements* values,
                                          bool preserveRequest) {
    GTW_ASSERT(m_ownerModule != nullptr && "m_ownerModule");
    GTW_ASSERT(m_loginPage.isInitialized() && "status != ksgtw_s_not_initialized");
    GTWAllocator* allocator = transaction->allocator();
    GTWMacro::Elements fresh(allocator, 0xFFFFFFFFu);
    if (values == nullptr)
        values = &fresh;
    GTWProxyRequest& request = transaction->request();
    GTWSession* session = sessionRef != nullptr ? sessionRef->getSession() : nullptr;
    if (session != nullptr && session->getCredential() != 0 && !session->isUnauthCred()) {
        if (values->userName.getLen() == 0)
            values->userName.assign(session->userName());
        if (values->credentials == 0)
            values->credentials = session->getCredential();
    }
    if (values->postUrl.getLen() == 0)
        values->postUrl.assign(m_postURL);

    GTWString base(allocator);  // the URL the POST URL is built on
    GTWString keptBody(allocator);
    bool keep = false;
    if (!preserveRequest) {
        if (m_hasURLField)
            values->utf8Url.assign(kIgnoredURL);
    } else if (!m_hasURLField) {
        int st = 0;
        session = sessionOf(sessionRef, true, &st);
        if (session == nullptr)
            return st;
        if (session->getPostAuthURL().getLen() == 0) {
            GTWStringRef full;
            if (uint32_t rc = request.getFullURL(&full))
                return asInt(rc);
            if ((st = session->setPostAuthURL(full)) != 0)
                return st;
        }
        base.assign(session->getPostAuthURL());
    } else {
        GTWString postedURL(allocator);
        if (!decodeMacro(posted(transaction, "gtw_url"), &postedURL))
            return asInt(GTW_S_NO_MEMORY);
        base.assign(postedURL);
        if (postedURL.getLen() == 0) {
            GTWHTTPMethod method = GTW_HTTP_UNRECOGNIZED;
            request.getMethod(&method);
            if (m_hasBodyField && method == GTW_HTTP_POST) {
                unsigned int length = 0;
                GTWBuffer body;
                if (request.getContentLength(&length) == 0 && request.getPostData(&body) == 0) {
                    if (length > m_maxCachedBody) {
                        values->suppressBody = 1;
                        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kBodyTooLong,
                                    static_cast<int>(length), static_cast<int>(m_maxCachedBody));
                    } else if (static_cast<unsigned int>(body.getLen()) < length) {
                        return requestBody(transaction, length);
                    }
                    if (values->suppressBody != 0 ||
                        static_cast<unsigned int>(body.getLen()) < length) {
                        GTWStringRef referer;
                        if (request.getUTF8Header(GTWStringRef("Referer"), &referer) == 0 &&
                            referer.getLen() > 0)
                            values->url.assign(referer);
                    }
                }
            } else if (m_hasBodyField) {
                values->suppressBody = 1;
            }
            if (session != nullptr && session->getPostAuthURL().getLen() > 0)
                values->url.assign(session->getPostAuthURL());
            keep = true;
        } else {
            // Shown again after a failed submission: the fields carry on what this server
            // kept, never what was posted.
            KeptState state{GTWString(allocator), GTWString(allocator), GTWString(allocator),
                            GTWString(allocator)};
            if (keptState(session, &state)) {
                values->url.assign(session->getPostAuthURL().getLen() > 0
                                       ? session->getPostAuthURL()
                                       : state.url);
                values->referer.assign(state.referer);
                values->cookies.assign(state.cookies);
                keptBody.assign(state.body);
                if (keptBody.getLen() == 0) {
                    values->suppressBody = 1;
                } else {
                    values->body = GTWBuffer(keptBody);
                    values->bodyIsEncoded = 1;
                }
                keep = true;
            } else {
                values->utf8Url.assign(kIgnoredURL);
                values->suppressBody = 1;
                base.clear();
            }
        }
    }
    if (keep) {
        if (int st = keepState(transaction, sessionRef, values))
            return st;
    }
    if (m_hasPostURLMacro) {
        if (base.getLen() == 0) {
            GTWStringRef full;
            if (uint32_t st = request.getFullURL(&full))
                return asInt(st);
            base.assign(full);
        }
        const char* q = static_cast<const char*>(std::memchr(base.getData(), '?', base.getLen()));
        int32_t n = q != nullptr ? static_cast<int32_t>(q - base.getData()) : base.getLen();
        values->postUrl.clear();
        if (!values->postUrl.append(base.getData(), n) || !values->postUrl.append('?') ||
            !values->postUrl.append(m_postURL))
            return asInt(GTW_S_NO_MEMORY);
    }
    return m_loginPage.constructResponse(transaction, values, false);
}

bool GTWFormAssistant::targetAllowed(GTWProxyTransaction* transaction, const GTWStringRef& url) {
    const char* u = url.getData();
    int32_t n = url.getLen();
    if (n > 0 && u[0] == '/')
        return n == 1 || (u[1] != '/' && u[1] != '\\');
    if (!GTWHTTP::isAbsoluteURL(url))
        return false;
    const char* host = static_cast<const char*>(std::memchr(u, ':', n)) + 3;
    const char* end = u + n;
    const char* hostEnd = host;
    while (hostEnd < end && *hostEnd != '/' && *hostEnd != '?' && *hostEnd != '#' &&
           *hostEnd != '\\' && *hostEnd != ':' && *hostEnd != '@')
        ++hostEnd;
    if (hostEnd < end && *hostEnd == '@')
        return false;  // credentials in front of a host
    std::string target(host, static_cast<size_t>(hostEnd - host));
    GTWStringRef name;
    GTWProxyServer* server = transaction->request().getServer();
    if (server != nullptr && server->getName(&name) == 0 &&
        strcasecmp(text(name).c_str(), target.c_str()) == 0)
        return true;
    GTWStringRef hostHeader;
    if (transaction->request().getUTF8Header(GTWStringRef("Host"), &hostHeader) == 0) {
        std::string h = text(hostHeader);
        size_t colon = h.rfind(':');
        if (colon != std::string::npos && h.find(']') == std::string::npos)
            h.resize(colon);
        return !h.empty() && strcasecmp(h.c_str(), target.c_str()) == 0;
    }
    return false;
}

int GTWFormAssistant::generatePostResponse(GTWProxyTransaction* transaction,
                                           GTWSessionRef* sessionRef) {
    GTW_ASSERT(m_ownerModule != nullptr && "m_ownerModule");
    GTWAllocator* allocator = transaction->allocator();
    GTWProxyRequest& request = transaction->request();
    GTWSession* session = sessionRef != nullptr ? sessionRef->getSession() : nullptr;
    GTWString url(allocator);
    if (!m_hasURLField) {
        if (session != nullptr)
            url.assign(session->getPostAuthURL());
    } else if (!decodeMacro(posted(transaction, "gtw_url"), &url)) {
        return asInt(GTW_S_NO_MEMORY);
    }
    if (url.getLen() == 0 || std::strcmp(url.getData(), kIgnoredURL) == 0)
        return asInt(kLoginSuccessPage);
    GTWString body = posted(transaction, "gtw_http_body");
    GTWString referer(allocator);
    GTWString cookies = posted(transaction, "gtw_cookies");
    if (!decodeMacro(posted(transaction, "gtw_referer"), &referer))
        return asInt(GTW_S_NO_MEMORY);
    GTWString unescaped(allocator);
    if (body.getLen() > 0) {
        if (int st = GTWHTML::unescape(GTWStringRef(body), &unescaped))
            return st;
    }
    // Posted state is acted on only when it is what this server sent.
    if (m_hasURLField || body.getLen() > 0 || cookies.getLen() > 0) {
        KeptState state{GTWString(allocator), GTWString(allocator), GTWString(allocator),
                        GTWString(allocator)};
        bool same = keptState(session, &state);
        // Without a referer the page shows "Unknown" in its place.
        if (same && m_hasURLField)
            same = state.url.compare(url) == 0 &&
                   (state.referer.getLen() > 0 ? state.referer.compare(referer) == 0
                                               : referer.getLen() == 0 ||
                                                     std::strcmp(referer.getData(), "Unknown") == 0);
        if (same && state.referer.getLen() == 0)
            referer.clear();
        if (same)
            same = state.cookies.compare(cookies) == 0 && state.body.compare(unescaped) == 0;
        if (!same)
            return asInt(kLoginSuccessPage);
    }
    if (!targetAllowed(transaction, GTWStringRef(url)))
        return asInt(kLoginSuccessPage);
    forgetState(session);
    if (body.getLen() == 0) {
        GTWProxyResponse& response = transaction->response();
        uint32_t st = m_hasURLField
                          ? response.generateNCPRedirect(
                                GTWNCPStringRef(url.getData(), url.getLen()), nullptr, nullptr)
                          : response.generateUTF8Redirect(GTWStringRef(url), nullptr, nullptr);
        if (st != 0)
            return asInt(st);
        transaction->setAnswerCode(gtw_send_rsp_to_client);
    } else {
        if (referer.getLen() > 0) {
            if (uint32_t st = request.setHeader(GTWStringRef("Referer"),
                                                GTWNCPStringRef(referer.getData(), referer.getLen())))
                return asInt(st);
        }
        const char* q = static_cast<const char*>(std::memchr(url.getData(), '?', url.getLen()));
        GTWStringRef query = q != nullptr ? GTWStringRef(q + 1, static_cast<int32_t>(url.getData() +
                                                                  url.getLen() - q - 1))
                                          : GTWStringRef("", 0);
        if (uint32_t st = request.setQuery(query))
            return asInt(st);
        if (cookies.getLen() > 0) {
            if (uint32_t st = request.setHeader(GTWStringRef("Cookie"),
                                                GTWNCPStringRef(cookies.getData(), cookies.getLen())))
                return asInt(st);
        }
        GTWNCPString percentDecoded(allocator);
        if (int st = GTWHTTPParser::decodeURI(GTWNCPStringRef(unescaped.getData(), unescaped.getLen()),
                                              &percentDecoded))
            return st;
        unsigned char small[1024];
        std::vector<unsigned char> large;
        unsigned char* buffer = small;
        size_t room = sizeof small;
        if (static_cast<size_t>(percentDecoded.getLen()) > room) {
            large.resize(static_cast<size_t>(percentDecoded.getLen()));
            buffer = large.data();
            room = large.size();
        }
        size_t decodedLength = 0;
        if (!gtw_base64_std_decode(percentDecoded.getData(),
                                   static_cast<size_t>(percentDecoded.getLen()), buffer, room,
                                   &decodedLength))
            return asInt(GTW_S_NO_MEMORY);
        if (uint32_t st = request.setBody(GTWBuffer(buffer, static_cast<int32_t>(decodedLength))))
            return asInt(st);
        if (uint32_t st = request.setHeader(GTWStringRef("Content-Type"),
                                            GTWNCPStringRef("application/x-www-form-urlencoded", -1)))
            return asInt(st);
    }
    if (!m_hasURLField && session != nullptr)
        session->setPostAuthURL(GTWStringRef("", 0));
    if (session != nullptr) {
        const char* u = url.getData();
        const char* end = u + url.getLen();
        const char* path = u;
        int slashes = 0;
        for (const char* p = u; p < end; ++p) {
            if (*p == '/' && ++slashes == 3) {
                path = p;
                break;
            }
        }
        if (slashes < 3)
            path = u;
        const char* cut = static_cast<const char*>(std::memchr(path, '?', end - path));
        session->setAuthnURI(GTWStringRef(path, static_cast<int32_t>((cut != nullptr ? cut : end) - path)));
    }
    return 0;
}
