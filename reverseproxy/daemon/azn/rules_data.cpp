/*
 * Collects facts about an HTTP request and puts them as entries into an attribute list for an
 * authorization decision. Three kinds of data are supplied: the attributes configured in the
 * vxadi_entries list, the request's full URL when dynamic ADI is switched on, and the containers a
 * previous decision asked for through its permission info. Container values are wrapped in an XML
 * element of the container's name, with the value escaped unless it passes a check as a harmless
 * element. Results travel through a status, where zero means nothing went wrong, and some nonzero
 * codes report an outcome and not an error. Apart from an atomic switch and a URL buffer per
 * thread, the code keeps no state between requests.
 */
#include "reverseproxy/daemon/azn/rules_data.h"

#include <expat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/daemon/http/protocol/http_post_args_set.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/decision_info.h"
#include "reverseproxy/daemon/userinfo/client_ident.h"
#include "reverseproxy/datastreams/memory_streams.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "reverseproxy/utils/threads/thread_object.h"

namespace {

constexpr int kWnsAuthn = 6;
constexpr char kHeaderPrefix[] = "VRVX_hd_";
constexpr char kQueryPrefix[] = "VRVX_qs_";
constexpr char kPostPrefix[] = "VRVX_pb_";
// Each of the three prefixes above is exactly this long, and the code takes the field name from
// container + kPrefixLength. A prefix of another length would shift every name.
constexpr size_t kPrefixLength = 8;

// Written by isDynADILoaded and vxaznrule_set_dynadi, read by request threads without a lock.
std::atomic<bool> g_dynadi{false};

void log_wns(unsigned long id, uint32_t attr) {
    VRWEB_LOG(nsupper_svc_handle, kWnsAuthn, attr, static_cast<uint32_t>(id), "");
}

void log_azn_failure(const char* call, azn_status_t st) {
    VRWEB_LOG(nsupper_svc_handle, kWnsAuthn, VRW_SVC_ERROR, static_cast<uint32_t>(VX_ADI_AZN_FAILED),
              "%s%lx", call, static_cast<unsigned long>(st));
}

// Leaves an existing list alone, so entries from several callers gather in one list. On failure
// the handle is set back to invalid, so a later call tries again.
bool create_if_needed(azn_attrlist_h_t* list) {
    if (*list != AZN_C_INVALID_HANDLE) {
        return true;
    }
    azn_status_t st = azn_attrlist_create(list);
    if (st != 0) {
        log_azn_failure("azn_attrlist_create", st);
        *list = AZN_C_INVALID_HANDLE;
        return false;
    }
    return true;
}

// "application/json" alone or followed by ";" and parameters (case-sensitive).
bool is_json(const char* type) {
    // The sizeof includes the literal's NUL, so one is taken off. The character after the match is
    // then checked, which keeps out longer types such as application/jsonp.
    constexpr size_t n = sizeof "application/json" - 1;
    return type != nullptr && std::strncmp(type, "application/json", n) == 0 &&
           (type[n] == '\0' || type[n] == ';');
}

// Form arguments of text[0, length) into a new set; null with *status on a parse failure.
HTTPPostArgsSet* parse_args(const char* text, size_t length, uint32_t mode, uint8_t partial,
                            unsigned long* status) {
    // The set is held by a unique_ptr until parsing succeeds, so a failed parse leaks nothing. On
    // success ownership passes to the caller, and *status is left untouched.
    auto set = std::make_unique<HTTPPostArgsSet>(1, 1);
    BufferInStream in(text, length, false);
    HTTPParser parser(static_cast<uint64_t>(length) + 1);
    uint32_t s = parser.parsePostArgsSet(
        &in, mode, partial, static_cast<uint8_t>(vx_cfg.server_azn_rule_allow_malformed_args != 0),
        set.get());
    if (s != 0) {
        *status = s;
        return nullptr;
    }
    return set.release();
}

// One configured POST field's value; the body is read once per call.
struct PostFields {
    // Only the pointer is kept: the request must outlive this object.
    explicit PostFields(HTTPRequest* r) : request(r) {}
    HTTPRequest* request;
    // Set before the body is looked at, so a failure is remembered too. Later fields then find
    // usable still false and give up without a second try.
    bool read = false;
    bool usable = false;
    JSONOBJECT* json = nullptr;
    std::unique_ptr<HTTPPostArgsSet> form;

    ~PostFields() { freeJSONObject(json); }

    bool value(const std::string& name, std::string* out) {
        if (!read) {
            read = true;
            const char* data = nullptr;
            uint64_t length = 0;
            bool complete = false;
            // The complete flag is not looked at afterwards: when only part of a body is at hand,
            // fields are searched for in that part.
            if (request->getRealMessageBody().peekDechunkedBody(&data, &length, &complete) != 0) {
                return false;
            }
            usable = true;
            if (is_json(request->getHeaders().get(HTTP_HDR_CONTENT_TYPE))) {
                // If the text yields no JSON object, json stays null and form was never filled, so
                // each field is reported as absent. JSON is not retried as form data.
                json = parseJSONData(data != nullptr ? data : "", static_cast<size_t>(length));
            } else {
                unsigned long s = 0;
                form.reset(parse_args(data != nullptr ? data : "", static_cast<size_t>(length),
                                      static_cast<uint32_t>(vx_derived.utf8_qstring_support), 1,
                                      &s));
            }
        }
        if (!usable) {
            return false;
        }
        if (json != nullptr) {
            // A plain name is a member of the top level; a path as the JSON reader writes it
            // (/"user"/"groups"/2) is taken as it stands.
            const std::string path = !name.empty() && name[0] == '/' ? name : "/\"" + name + "\"";
            char* text = findNodeString(path.c_str(), json);
            if (text == nullptr) {
                return false;
            }
            out->assign(text);
            freeNodeString(&text);
            return true;
        }
        // Only the first value of a repeated form field is used, unlike add_arg_values, which adds
        // each of them.
        const char* v = form != nullptr ? form->get(name.c_str(), 0) : nullptr;
        if (v == nullptr) {
            return false;
        }
        out->assign(v);
        return true;
    }
};

// Whether text is exactly one well-formed element without a DTD in which no element is named
// "VRVX_...": only then can it stand unquoted without forging another container.
struct XmlCheck {
    bool ok = true;
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
    // Called by expat for each start tag at any depth, so a forbidden name nested deep inside the
    // value is caught as well. The parse goes on; the verdict is read from ok at the end.
    if (std::strncmp(name, "VRVX_", 5) == 0) {
        static_cast<XmlCheck*>(data)->ok = false;
    }
}

void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    // Without a document type declaration a value cannot define entities of its own.
    static_cast<XmlCheck*>(data)->ok = false;
}

bool single_safe_element(const char* text, size_t length) {
    // Text with leading blanks is turned away by the first-character test. The upper bound is
    // there because XML_Parse takes its length as an int.
    if (length == 0 || text[0] != '<' || length > static_cast<size_t>(INT32_MAX)) {
        return false;
    }
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) {
        return false;
    }
    XmlCheck check;
    XML_SetUserData(parser, &check);
    XML_SetStartElementHandler(parser, on_start);
    XML_SetStartDoctypeDeclHandler(parser, on_doctype);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // The final 1 marks this as the whole document, so expat also reports an unclosed element or a
    // second root as an error. Without it, a truncated element would pass as good so far.
    bool good = XML_Parse(parser, text, static_cast<int>(length), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return good && check.ok;
}

void add_arg_values(const char* container, HTTPPostArgsSet* set, const char* name,
                    azn_attrlist_h_t appContext, unsigned long* status) {
    // A missing set and a name without values are treated alike: the rule's data cannot be
    // supplied, and the status says so.
    const int32_t n = set != nullptr ? set->getNumValues(name) : 0;
    if (n <= 0) {
        log_wns(VX_ADI_INSUFFICIENT_DATA, VRW_SVC_NOTICE_VERBOSE);
        *status = VX_ADI_INSUFFICIENT_DATA;
        return;
    }
    // A repeated argument gives one entry per value under the same container name: id=1&id=2 adds
    // two. The first failure to add ends the loop, and entries added before it stay.
    for (int32_t i = 0; i < n && *status == 0; ++i) {
        ZUTF8String* v = set->getZString(name, i);
        if (v != nullptr) {
            vxaznrule_add_entry(container, v->c_str(), v->length(), appContext, status);
        }
    }
}

// Serves one body container. The first named field parses the body into *postArgs, and later ones
// reuse that set, so the method, type and size checks run only until a set exists. The caller owns
// the set.
void add_postbody(const char* container, HTTPRequest* request, HTTPPostArgsSet** postArgs,
                  azn_attrlist_h_t appContext, unsigned long* status) {
    const char* name = container + kPrefixLength;
    const bool whole = std::strcmp(name, "*") == 0;
    // The name * asks for the entire body as one value. It needs the raw text and not the parsed
    // set, so the body is fetched even when *postArgs is filled.
    if (whole || *postArgs == nullptr) {
        const char* type = request->getHeaders().get(HTTP_HDR_CONTENT_TYPE);
        // The type is compared in full: a charset parameter after it makes the body count as
        // unavailable.
        if (std::strcmp(request->getMethod().c_str(), "POST") != 0 || type == nullptr ||
            std::strcmp(type, "application/x-www-form-urlencoded") != 0) {
            log_wns(VX_ADI_INSUFFICIENT_DATA, VRW_SVC_NOTICE_VERBOSE);
            *status = VX_ADI_INSUFFICIENT_DATA;
            return;
        }
        const char* data = nullptr;
        uint64_t length = 0;
        bool complete = false;
        uint32_t s = request->getRealMessageBody().peekDechunkedBody(&data, &length, &complete);
        if (s != 0) {
            *status = s;
            return;
        }
        // An incomplete body is normally an error, since a rule would judge only its beginning.
        // With large posts allowed, the part at hand is used.
        if (!complete && vx_cfg.server_azn_rule_allow_large_posts == 0) {
            log_wns(VX_ADI_POST_TOO_LARGE, VRW_SVC_WARNING);
            *status = VX_ADI_POST_TOO_LARGE;
            return;
        }
        if (data == nullptr) {
            data = "";
        }
        size_t used = static_cast<size_t>(length);
        // In this mode the data ends at the first NUL, CR or LF: of the bytes a=1, LF, b=2 only
        // the 3 bytes a=1 are used.
        if (vx_cfg.server_azn_rule_allow_malformed_args != 0) {
            for (size_t i = 0; i < used; ++i) {
                if (data[i] == '\0' || data[i] == '\r' || data[i] == '\n') {
                    used = i;
                    break;
                }
            }
        }
        if (whole) {
            vxaznrule_add_entry(container, data, used, appContext, status);
            return;
        }
        *postArgs = parse_args(data, used, static_cast<uint32_t>(vx_derived.utf8_qstring_support),
                               1, status);
        // parse_args has already set *status, and *postArgs stays null.
        if (*postArgs == nullptr) {
            return;
        }
    }
    add_arg_values(container, *postArgs, name, appContext, status);
}

}  // namespace

// Covers the five characters XML predefines entities for, so the result can stand as element
// content or inside an attribute value. Input is read once, byte by byte, and an ampersand that
// already begins an entity is escaped again: the reader gets back exactly the text that was passed
// in. The reserve is a lower bound, as each replacement is longer than its character.
std::string vxaznrule_xml_escape(const char* value, size_t length) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        switch (value[i]) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&apos;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += value[i];
        }
    }
    return out;
}

std::string vxaznrule_entry_text(const char* container, const char* value, size_t length) {
    // The cheap tests come first, so the XML parser runs only when the setting allows it and the
    // value starts like an element. A value that passes is returned bare, without the container
    // element; anything else is wrapped and escaped.
    if (vx_cfg.server_azn_rule_allow_unquoted_xml != 0 && length > 0 && value[0] == '<' &&
        single_safe_element(value, length)) {
        return std::string(value, length);
    }
    std::string out = "<";
    out += container;
    out += '>';
    out += vxaznrule_xml_escape(value, length);
    out += "</";
    out += container;
    out += '>';
    return out;
}

void vxaznrule_add_entry(const char* container, const char* value, size_t length,
                         azn_attrlist_h_t appContext, unsigned long* status) {
    // The container name is used twice: as the attribute's name in the list and, for wrapped
    // values, as the element's name. *status is written only on failure, so callers set it to 0
    // beforehand.
    const std::string text = vxaznrule_entry_text(container, value, length);
    azn_status_t st = azn_attrlist_add_entry(appContext, container, text.c_str());
    if (st != 0) {
        log_azn_failure("azn_attrlist_add_entry", st);
        *status = VX_ADI_AZN_FAILED;
    }
}

// Picks the source by the first 8 characters and the field by the rest: VRVX_qs_id is the query
// argument id. queryArgs and postArgs are caches filled on first use and shared between calls for
// one request; the caller starts them as null and deletes them. A container with no known prefix
// is passed over with status 0.
void vxaznrule_add_container(const char* container, HTTPRequest* request,
                             HTTPPostArgsSet** queryArgs, HTTPPostArgsSet** postArgs,
                             azn_attrlist_h_t appContext, unsigned long* status) {
    *status = 0;
    // Guards the pointer arithmetic below: for a shorter name, container + 8 would point past its
    // NUL.
    if (std::strlen(container) < kPrefixLength) {
        return;
    }
    const char* name = container + kPrefixLength;
    if (std::strncmp(container, kHeaderPrefix, kPrefixLength) == 0) {
        // A header that is present but empty still gives an entry; only an absent one is
        // insufficient data.
        const char* value = request->getHeaders().get(name);
        if (value == nullptr) {
            log_wns(VX_ADI_INSUFFICIENT_DATA, VRW_SVC_NOTICE_VERBOSE);
            *status = VX_ADI_INSUFFICIENT_DATA;
            return;
        }
        vxaznrule_add_entry(container, value, std::strlen(value), appContext, status);
    } else if (std::strncmp(container, kQueryPrefix, kPrefixLength) == 0) {
        if (*queryArgs == nullptr) {
            const ZUTF8String& raw = request->getUrl().getRawQuery();
            *queryArgs = parse_args(raw.c_str(), raw.length(),
                                    static_cast<uint32_t>(vx_derived.utf8_qstring_support), 0,
                                    status);
            // A failed parse leaves the cache null with *status set by parse_args, so there is
            // nothing to look up.
            if (*queryArgs == nullptr) {
                return;
            }
        }
        add_arg_values(container, *queryArgs, name, appContext, status);
    } else if (std::strncmp(container, kPostPrefix, kPrefixLength) == 0) {
        // The name is not passed on, because add_postbody derives it from the container again to
        // recognise the * form.
        add_postbody(container, request, postArgs, appContext, status);
    }
}

// Walks the configured entries and adds each value the request can supply. A missing source is
// skipped and not reported, unlike a container requested by a rule. Values go in as plain text,
// with no XML element around them. The list is created only when the first value turns up, so
// *appContext may still be invalid after a return of 0.
unsigned long vxadi_add_request_attributes(HTTPRequest* request, h_s_t* context,
                                           azn_attrlist_h_t* appContext) {
    const vxadi_entry_t* list = vxadi_entries();
    if (list == nullptr) {
        return 0;
    }
    // One object for the whole walk: several POST_DATA entries share a single read of the body,
    // and without such an entry the body is not touched.
    PostFields post(request);
    const bool isPost = std::strcmp(request->getMethod().c_str(), "POST") == 0;
    for (const vxadi_entry_t* e = list; e != nullptr; e = e->next) {
        std::string value;
        bool have = false;
        switch (e->kind) {
            case VXADI_METHOD:
                value = request->getMethod().c_str();
                have = true;
                break;
            case VXADI_URI:
                value = request->getUrl().getURI().c_str();
                have = true;
                break;
            case VXADI_SCHEME:
                // Any client type other than plain HTTP counts as https; without a context the
                // answer is http.
                value = context != nullptr && context->client_ident.type != CLIENT_IDENT_HTTP
                            ? "https"
                            : "http";
                have = true;
                break;
            case VXADI_CLIENT_IP:
                if (context != nullptr && context->client_ident.peer_address != nullptr) {
                    value = context->client_ident.peer_address;
                    have = true;
                }
                break;
            case VXADI_HEADER:
                if (const char* h = request->getHeaders().get(e->source.c_str())) {
                    value = h;
                    have = true;
                }
                break;
            case VXADI_COOKIE:
                if (Cookie* c = request->getCookies().getByName(e->source.c_str())) {
                    value = c->value.c_str();
                    have = true;
                }
                break;
            case VXADI_POST_DATA:
                // The method test comes first, so the body of a PUT, for instance, is never read
                // here.
                have = isPost && post.value(e->source, &value);
                break;
            default:
                break;
        }
        if (!have) {
            continue;
        }
        if (!create_if_needed(appContext)) {
            return VX_ADI_AZN_FAILED;
        }
        azn_status_t st = azn_attrlist_add_entry(*appContext, e->attribute.c_str(), value.c_str());
        if (st != 0) {
            log_azn_failure("azn_attrlist_add_entry", st);
            // The walk stops here, and entries already added remain in the caller's list.
            return VX_ADI_AZN_FAILED;
        }
    }
    return 0;
}

// Looks through all values of the service version attribute for one equal to dynADI. It can only
// turn the switch on: when no value matches, the earlier setting stands.
void isDynADILoaded(azn_attrlist_h_t initInfo) {
    uint32_t n = 0;
    if (initInfo == AZN_C_INVALID_HANDLE ||
        azn_attrlist_name_get_num(initInfo, azn_svc_version, &n) != 0) {
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        azn_string_t v = nullptr;
        if (azn_attrlist_get_entry_string_value(initInfo, azn_svc_version, i, &v) == 0 &&
            v != nullptr && std::strcmp(v, "dynADI") == 0) {
            g_dynadi.store(true, std::memory_order_release);
        }
        azn_release_string(&v);
    }
}

void vxaznrule_set_dynadi(bool on) { g_dynadi.store(on, std::memory_order_release); }

bool vxaznrule_dynadi_on() {
    return g_dynadi.load(std::memory_order_acquire);
}

namespace {

// A thread's text buffer: its room kept for the next request's text.
struct url_text {
    std::unique_ptr<char[]> data;
    size_t room = 0;    // the bytes data holds
    size_t length = 0;  // the text's, without its NUL
};

// The request's full URL in the thread's buffer (one a request), NUL-terminated; null when no
// host name can be had.
const url_text* target_url(client_ident_t* clientIdentity, HTTPRequest* request) {
    // Each thread has its own buffer, so no lock is needed. The returned text holds only until the
    // same thread calls target_url again, so callers pass it on at once.
    thread_local url_text url_of_thread KS_STARTUP_TLS;
    url_text& url = *thread_object(&url_of_thread);
    const bool http = clientIdentity != nullptr && clientIdentity->type == CLIENT_IDENT_HTTP;
    const char* host = request->getHeaders().get(HTTP_HDR_HOST);
    char machine[256];  // filled only when neither names a host
    // The host is sought in the Host header, then in the configured name, then from the machine.
    // An empty string counts as missing at each stage.
    if (host == nullptr || *host == '\0') {
        host = vx_cfg.server_web_host_name;
    }
    if ((host == nullptr || *host == '\0') && gethostname(machine, sizeof machine - 1) == 0) {
        // gethostname need not terminate a name it had to cut, so the last byte is set by hand.
        machine[sizeof machine - 1] = '\0';
        host = machine;
    }
    if (host == nullptr || *host == '\0') {
        log_wns(VX_ADI_NO_TARGET_URL, VRW_SVC_ERROR);
        return nullptr;
    }
    // The pieces copied into the buffer, sized once for them all.
    const size_t scheme = http ? 7 : 8;
    const size_t host_length = strlen(host);
    const ZUTF8String& path = request->getUrl().getRawPath();
    const ZUTF8String* query =
        request->getUrl().getHasQuery() ? &request->getUrl().getRawQuery() : nullptr;
    // Worked example: http, host h, path /a and query b=1 give 7 + 1 + 2 + (1 + 3) = 14. A URL
    // that ends in a bare question mark has a query of length 0 and still counts 1 for the mark.
    const size_t length =
        scheme + host_length + path.length() + (query != nullptr ? 1 + query->length() : 0);
    // Equality must grow the buffer too, because the NUL needs one byte beyond length.
    if (length >= url.room) {
        // Doubling keeps slowly growing URLs from allocating each time: with 41 bytes of room, a
        // text of 50 gets max(51, 82) = 82. The old content is dropped, as the text is written
        // anew on each call.
        const size_t room = std::max(length + 1, 2 * url.room);
        url.data = std::make_unique_for_overwrite<char[]>(room);
        url.room = room;
    }
    char* to = url.data.get();
    // Eight bytes either way ("http://" with its NUL): the host follows over the NUL. The
    // buffer holds at least the scheme and one byte of host.
    memcpy(to, http ? "http://" : "https://", 8);
    to += scheme;
    memcpy(to, host, host_length);
    to += host_length;
    // The raw path and query hold no NUL (the request line refuses control bytes).
    memcpy(to, path.c_str(), path.length());
    to += path.length();
    if (query != nullptr) {
        *to++ = '?';
        memcpy(to, query->c_str(), query->length());
        to += query->length();
    }
    *to = '\0';
    url.length = length;
    return &url;
}

}  // namespace

// Adds the URL to a list that may already hold other entries, creating the list if need be. When
// dynamic ADI is off, it does nothing and reports 0.
void vxaznrule_add_target_url(client_ident_t* clientIdentity, HTTPRequest* request,
                              azn_attrlist_h_t* appContext, unsigned long* status) {
    *status = 0;
    if (!g_dynadi.load(std::memory_order_acquire)) {
        return;
    }
    // Noted before creation, since afterwards a new list can't be told from one passed in. On
    // failure only a list made here is deleted; a caller's own list keeps its entries.
    const bool created = *appContext == AZN_C_INVALID_HANDLE;
    if (!create_if_needed(appContext)) {
        *status = VX_ADI_AZN_FAILED;
        return;
    }
    const url_text* url = target_url(clientIdentity, request);
    if (url == nullptr) {
        *status = VX_ADI_NO_TARGET_URL;
    } else {
        azn_status_t st =
            azn_attrlist_add_entry(*appContext, azn_dynadi_target_url, url->data.get());
        if (st != 0) {
            log_azn_failure("azn_attrlist_add_entry", st);
            *status = VX_ADI_AZN_FAILED;
        }
    }
    if (*status != 0 && created) {
        azn_attrlist_delete(appContext);
        *appContext = AZN_C_INVALID_HANDLE;
    }
}

// For a list reused from request to request: it must be valid already, and its old entries are
// removed in every case, so that no URL of an earlier request takes part in this decision.
void vxaznrule_set_target_url(client_ident_t* clientIdentity, HTTPRequest* request,
                              azn_attrlist_h_t appContext, unsigned long* status) {
    *status = 0;
    // Switched off still means clearing; only the adding of the URL is left out.
    if (!g_dynadi.load(std::memory_order_acquire)) {
        azn_status_t st = ksazn_attrlist_clear(appContext);
        if (st != 0) {
            log_azn_failure("ksazn_attrlist_clear", st);
            *status = VX_ADI_AZN_FAILED;
        }
        return;
    }
    const url_text* url = target_url(clientIdentity, request);
    // Without a URL the list is emptied all the same (it holds nothing of an earlier request).
    azn_status_t st = url != nullptr ? ksazn_attrlist_clear_and_add(appContext,
                                                                    azn_dynadi_target_url,
                                                                    url->data.get(), url->length)
                                     : ksazn_attrlist_clear(appContext);
    // A failed list operation takes precedence over a missing URL in the reported status.
    if (st != 0) {
        log_azn_failure(url != nullptr ? "ksazn_attrlist_clear_and_add" : "ksazn_attrlist_clear",
                        st);
        *status = VX_ADI_AZN_FAILED;
    } else if (url == nullptr) {
        *status = VX_ADI_NO_TARGET_URL;
    }
}

// Answers what an earlier decision asked for in permInfo. Status 0 means nothing was asked for,
// VX_ADI_REDIRECT that the client is to be sent elsewhere, and VX_ADI_RULE_DATA_ADDED that every
// container was handled. Other values are failures, after which the list may hold some of the
// entries.
void vxaznrule_add_rules_data(h_s_t* context, HTTPRequest* request, azn_attrlist_h_t permInfo,
                              azn_attrlist_h_t* appContext, unsigned long* status) {
    *status = 0;
    if (permInfo == AZN_C_INVALID_HANDLE) {
        return;
    }
    azn_string_t redirect = nullptr;
    if (azn_attrlist_get_entry_string_value(permInfo, azn_perminfo_dynadi_redirect_url, 0,
                                            &redirect) == 0 &&
        redirect != nullptr) {
        // The redirect status is returned even without a context, but then there is no place to
        // keep the URL.
        if (context != nullptr) {
            context->adi_redirect_url = halloc_strdup(context, redirect);
        }
        azn_release_string(&redirect);
        *status = VX_ADI_REDIRECT;
        return;
    }
    azn_release_string(&redirect);
    uint32_t n = 0;
    // Checked before the list is created, so a decision that names no containers leaves
    // *appContext as it was.
    if (azn_attrlist_name_get_num(permInfo, azn_perminfo_rules_adi_request, &n) != 0 || n == 0) {
        return;
    }
    if (!create_if_needed(appContext)) {
        *status = VX_ADI_AZN_FAILED;
        return;
    }
    // Shared by all containers of this call, so ten query arguments cost one parse of the query
    // string.
    HTTPPostArgsSet* queryArgs = nullptr;
    HTTPPostArgsSet* postArgs = nullptr;
    // Ends at the first container that fails. The test matters because vxaznrule_add_container
    // sets *status to 0 on entry, and a further round would wipe out the error.
    for (uint32_t i = 0; i < n && *status == 0; ++i) {
        azn_string_t name = nullptr;
        if (azn_attrlist_get_entry_string_value(permInfo, azn_perminfo_rules_adi_request, i,
                                                &name) == 0 &&
            name != nullptr) {
            vxaznrule_add_container(name, request, &queryArgs, &postArgs, *appContext, status);
        }
        azn_release_string(&name);
    }
    // Reached on success and failure alike, since the loop has no early return. Either pointer may
    // still be null, which delete accepts.
    delete queryArgs;
    delete postArgs;
    if (*status == 0) {
        *status = VX_ADI_RULE_DATA_ADDED;
    }
}
