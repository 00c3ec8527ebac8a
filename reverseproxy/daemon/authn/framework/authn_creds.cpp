/*
 * Turns login evidence into credentials by packing it into the record a mechanism expects and
 * calling the authentication library through authenticate(). PACs are the exception: get_EAI_cred
 * and get_delegate_cred hand them to azn_pac_get_creds directly. Afterwards dropOnFailure and
 * setAuthnLevel settle whether a credential survives and which level it carries. get_cert_eai_cred
 * builds on two others, borrowing an identity from get_unauth_cred for an internal request and
 * passing the answer to get_EAI_cred. State that outlives a call is the process-wide placeholder
 * password and, per thread, the unauthenticated credential with its record of attributes already
 * set.
 */
#include "reverseproxy/daemon/authn/framework/authn_creds.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "platform/trvkit/trv_ssl.h"
#include "reverseproxy/daemon/authn/framework/authn_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_request_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_trace.h"
#include "reverseproxy/daemon/authn/modules/eai/authn_eai.h"
#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_worker.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/name_value_list.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "reverseproxy/utils/threads/thread_object.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr unsigned long kNoMemory = 0x38cf0096;        // NTXWA0150E
constexpr uint32_t kCertEaiFailedMsg = 0x38b9a384;     // NTXNS0900E
constexpr uint32_t kNoEaiDataMsg = 0x38b9a385;         // NTXNS0901E
constexpr uint32_t kZorbExpiredMsg = 0x38cf07b9;       // NTXWA1977W
constexpr uint32_t kHeaderAuthFailedMsg = 0x38cf0465;  // NTXWA1125W
constexpr uint32_t kIpAuthFailedMsg = 0x38cf0466;      // NTXWA1126W
constexpr uint32_t kEaiUserChangedMsg = 0x389831c0;    // NTXAD0448E
constexpr uint32_t kCertDer = 600;                     // the DER certificate body
constexpr size_t kPlaceholderLength = 34;

// Made once by authn_creds_init; read-only afterwards.
std::string g_placeholder;
std::once_flag g_placeholderOnce;

// "certificate" record: buffer length; buffer (4-byte big-endian body length, DER body).
struct certificate_data {
    // Counts the whole buffer, so it is the body length plus the 4 prefix bytes.
    uint64_t length;
    const unsigned char* buffer;
};
// "ssl" record: item count; the SSL toolkit's items.
struct ssl_data {
    uint64_t count;
    const trv_cert_data_elem* items;
};
// "zorb" record.
struct zorb_data {
    uint64_t reserved0;
    uint64_t reserved1;
    const unsigned char* token;
    uint64_t length;
    // Both strings come back from the mechanism on the heap, and get_zorb_cred releases them with
    // free() once its log line has been written.
    char* user;    // out, heap
    char* domain;  // out, heap
    uint64_t reserved2;
    int64_t expiry;  // out, seconds since the epoch
    uint64_t reserved3;
};
using name_value_pair = kqauthn_name_value_t;
// "ext-auth-interface" record: user identity; attribute count; pointer to the pairs' pointer.
struct eai_data {
    const char* user;
    uint64_t count;
    const name_value_pair* const* pairs;
};

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Common path to the library: client details are filled in first, then the mechanism's record and
// any existing credential are attached. The record is passed by pointer, so it and everything it
// points to must stay alive until this returns. Some mechanisms also write results back into the
// record, as "zorb" does with user, domain and expiry.
azn_creds_h_t authenticate(h_s_t* context, const char* mechanism, const void* data,
                           azn_creds_h_t existing, const char* user, unsigned long* status) {
    kqauthn_info_t info;
    fillAuthnClientInfo(context, &info);
    info.data = data;
    info.existing_creds = existing;
    // With a null user the field keeps whatever fillAuthnClientInfo left there; only the external
    // authentication path passes a name.
    if (user != nullptr) {
        info.user = user;
    }
    // Starting from the invalid handle lets callers recognise a call that produced nothing, since
    // they compare against this value.
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    uint32_t st = 0;
    authn_authenticate3(mechanism, &info, &creds, nullptr, &st);
    *status = st;
    return creds;
}

// A non-zero status comes without a credential.
azn_creds_h_t dropOnFailure(azn_creds_h_t creds, unsigned long status) {
    if (status != 0 && creds != AZN_C_INVALID_HANDLE) {
        azn_creds_delete(&creds);
    }
    return status != 0 ? AZN_C_INVALID_HANDLE : creds;
}

const char* requestUrl(HTTPRequest* request) {
    return request != nullptr ? request->getUrl().getRequestURI().c_str() : "";
}

// The mere presence of a "cert-cdas" entry, in upper or lower case, selects legacy mode; its value
// is not looked at. A null table or a null entry name counts as no match.
bool legacyCertificateMode() {
    const config_stanza_table& table = vx_cfg.authentication_mechanisms;
    for (uint32_t i = 0; table.entries != nullptr && i < table.count; ++i) {
        if (table.entries[i].name != nullptr &&
            strcasecmp(table.entries[i].name, "cert-cdas") == 0) {
            return true;
        }
    }
    return false;
}

// The authentication library leaves a credential's level to its caller: a credential made by
// a mechanism of the [authentication-levels] table gets that entry's level (the last entry of
// the name, as the recorded levels count), so that decisions can ask for a level.
void setAuthnLevel(azn_creds_h_t creds, const char* mechanism, const char* alias = nullptr) {
    if (creds == AZN_C_INVALID_HANDLE) {
        return;
    }
    int level = -1;
    for (int i = 0; i < authn_levels().count; ++i) {
        const char* name = authn_level_name(i);
        if (name != nullptr &&
            (strcmp(name, mechanism) == 0 || (alias != nullptr && strcmp(name, alias) == 0))) {
            level = i;
        }
    }
    if (level >= 0) {
        azn_creds_set_attr_value_string(creds, 0, "AUTHENTICATION_LEVEL",
                                        std::to_string(level).c_str());
    }
}

void setAttr(azn_creds_h_t creds, const char* name, const char* value, unsigned long* status) {
    *status = azn_creds_set_attr_value_string(creds, 0, name, value);
}

// The connection's attributes of the thread's unauthenticated credential as last set: a value
// the credential holds already is not set again. Only get_unauth_cred sets these attributes
// on that credential, which lives as long as its thread.
enum : size_t { kQop, kBrowser, kIpAddress, kIpFamily, kAddressBin, kAddressStr, kKeptAttrs };
struct kept_attributes {
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    // A slot's value counts only while its known flag is true; after a failed or null set the text
    // may be stale.
    bool known[kKeptAttrs] = {};
    std::string value[kKeptAttrs];
    // Stays true until the record is reset for another credential, because IPv4 attributes cannot
    // be removed once set.
    bool v4Address = false;  // an IPv4 client's address was set on the credential
};

// The browser value the thread's credential starts with (vx_worker.cpp), which a request
// without a User-Agent gets back: never an earlier request's.
constexpr const char* kUnauthBrowser = "unauth_browser_info";

// Skips the library call when the credential already holds the value: three requests in a row with
// the same browser text cause one set. The cache is valid for one handle only, so a different
// handle clears the known flags first.
void setKeptAttr(kept_attributes& kept, azn_creds_h_t creds, size_t slot, const char* name,
                 const char* value, unsigned long* status) {
    if (kept.creds != creds) {
        kept.creds = creds;
        for (bool& known : kept.known) {
            known = false;
        }
        kept.v4Address = false;
    }
    // A null value never matches the cache, so it goes through to setAttr and leaves the slot
    // unknown.
    if (value != nullptr && kept.known[slot] && kept.value[slot] == value) {
        *status = 0;
        return;
    }
    setAttr(creds, name, value, status);
    // Only a successful set is remembered, so a failed one is tried again on the next request.
    kept.known[slot] = *status == 0 && value != nullptr;
    if (kept.known[slot]) {
        kept.value[slot] = value;
    }
}

// "0x" and the value in eight lower-case hexadecimal digits, terminated (11 bytes).
void hex_word(uint32_t value, char* text) {
    static const char kHex[] = "0123456789abcdef";
    text[0] = '0';
    text[1] = 'x';
    for (int i = 0; i < 8; ++i) {
        text[2 + i] = kHex[(value >> (28 - 4 * i)) & 0xF];
    }
    text[10] = '\0';
}

}  // namespace

unsigned long authn_creds_init() {
    unsigned long status = 0;
    // The lambda returns normally even when getrandom falls short, so call_once counts it as done
    // and the random bytes are not drawn again.
    std::call_once(g_placeholderOnce, [&status] {
        // Four words of random upper-case letters joined by "_": 8 + 1 + 8 + 1 + 8 + 1 + 7.
        unsigned char random[kPlaceholderLength];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            status = kNoMemory;
            return;
        }
        std::string text;
        for (size_t i = 0; i < kPlaceholderLength; ++i) {
            // Positions 8, 17 and 26 become separators and their random bytes go unused. Elsewhere
            // the remainder by 26 picks the letter: byte 27 gives 1, hence 'B'.
            text.push_back(i == 8 || i == 17 || i == 26 ? '_'
                                                        : static_cast<char>('A' + random[i] % 26));
        }
        g_placeholder = text;
    });
    // Calls after the first skip the lambda and have status 0, so the length check is what tells
    // them that the first attempt failed and left the placeholder empty.
    if (status == 0 && g_placeholder.size() != kPlaceholderLength) {
        status = kNoMemory;
    }
    return status;
}

azn_creds_h_t get_user_pwd_cred(h_s_t* context, const char* user, const char* nextTokenUser,
                                const char* password, uint32_t authType, azn_creds_h_t existing,
                                unsigned long* status) {
    AuthnCallTrace trace("get_user_pwd_cred", status);
    *status = 0;
    bool token = authType == VX_AM_TOKEN;
    // A missing and an empty password are treated alike. Unless empty form fields are allowed, the
    // login is refused here without reaching the library.
    if (password == nullptr || *password == '\0') {
        if (vx_cfg.forms_allow_empty_form_fields == 0) {
            *status = AUTHN_LOGIN_FAILED;
            return AZN_C_INVALID_HANDLE;
        }
        if (!token) {
            // Covers a process in which the placeholder has not been made yet. The pointer taken
            // below stays valid because the string is not changed after its creation.
            if (g_placeholder.empty() && authn_creds_init() != 0) {
                *status = kNoMemory;
                return AZN_C_INVALID_HANDLE;
            }
            password = g_placeholder.c_str();
        } else {
            // Token logins get an empty passcode, not the placeholder; this also replaces a null
            // pointer before it goes into the record.
            password = "";
        }
    }
    // The test for an empty name must come before the index, since strlen(user) - 1 would wrap
    // round for "". Only the last character matters: "anna " is refused while "anna b" passes.
    if (vx_cfg.server_disallow_trailing_spaced_usernames != 0 && user != nullptr && *user != '\0' &&
        isSpace(user[strlen(user) - 1])) {
        *status = AUTHN_INVALID_USER;
        return AZN_C_INVALID_HANDLE;
    }
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    if (token) {
        kqauthn_token_data_t data{user, nextTokenUser, password};
        creds = authenticate(context, "token-card", &data, existing, nullptr, status);
    } else {
        kqauthn_password_data_t data{user, password};
        creds = authenticate(context, "password", &data, existing, nullptr, status);
    }
    // An expired password still returns a credential, so that one needs its level as well.
    if (*status == 0 || *status == AUTHN_PASSWORD_EXPIRED) {
        setAuthnLevel(creds, token ? "token-card" : "password");
    }
    if (*status == 0) {
        get_pwd_expire_time(context, creds);
    }
    // Must come before dropOnFailure, which would delete the credential because the status is not
    // zero.
    if (*status == AUTHN_PASSWORD_EXPIRED) {
        return creds;
    }
    return dropOnFailure(creds, *status);
}

// Leaves context->password_expiry untouched when the warning is off, the handle is invalid or the
// attribute is missing. The attribute is read as a decimal number of digits, and its string
// belongs to the library's allocator, hence azn_release_string.
void get_pwd_expire_time(h_s_t* context, azn_creds_h_t creds) {
    if (vx_cfg.acnt_mgt_enable_passwd_warn == 0 || creds == AZN_C_INVALID_HANDLE) {
        return;
    }
    azn_string_t value = nullptr;
    if (azn_creds_get_attr_value_string(creds, 0, "REGISTRY_PASSWORD_EXPIRE_TIME", &value) == 0 &&
        value != nullptr) {
        context->password_expiry = static_cast<int32_t>(strtol(value, nullptr, 10));
        azn_release_string(&value);
    }
}

azn_creds_h_t get_cert_cred(h_s_t* context, azn_creds_h_t existing, trv_cert_data_elem* items,
                            int count, unsigned long* status) {
    AuthnCallTrace trace("get_cert_cred", status);
    *status = 0;
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    if (legacyCertificateMode()) {
        std::vector<unsigned char> buffer;
        for (int i = 0; items != nullptr && i < count; ++i) {
            if (items[i].cert_data_id == static_cast<int>(kCertDer) && items[i].cert_data_l >= 0) {
                auto length = static_cast<uint32_t>(items[i].cert_data_l);
                // The length goes in front with its highest byte first. A 500-byte body (0x1F4)
                // gives 00 00 01 F4 followed by the body, and a record length of 504.
                buffer = {static_cast<unsigned char>(length >> 24),
                          static_cast<unsigned char>(length >> 16),
                          static_cast<unsigned char>(length >> 8),
                          static_cast<unsigned char>(length)};
                buffer.insert(buffer.end(), items[i].cert_data, items[i].cert_data + length);
                // The first matching item wins. Without one the buffer stays empty, and the
                // mechanism is still called, with length 0 and a null pointer.
                break;
            }
        }
        certificate_data data{buffer.size(), buffer.empty() ? nullptr : buffer.data()};
        creds = authenticate(context, "certificate", &data, existing, nullptr, status);
    } else {
        ssl_data data{count > 0 ? static_cast<uint64_t>(count) : 0, items};
        creds = authenticate(context, "ssl", &data, existing, nullptr, status);
    }
    creds = dropOnFailure(creds, *status);
    // Runs after dropOnFailure, so a failed login arrives as the invalid handle and is ignored. In
    // both certificate modes a table entry named "ssl" or "certificate" sets the level.
    setAuthnLevel(creds, "ssl", "certificate");
    return creds;
}

// Sends a made-up GET to the configured URI with the certificate's fields as headers and the
// client's own cookies, then builds the credential from the data that comes back. The client's
// real request is not altered.
azn_creds_h_t get_cert_eai_cred(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                                azn_creds_h_t existing, trv_cert_data_elem* items, int count,
                                unsigned long* status) {
    AuthnCallTrace trace("get_cert_eai_cred", status);
    *status = 0;
    HTTPRequest eaiRequest;
    HTTPResponse eaiResponse;
    eaiRequest.setMethod("GET");
    eaiRequest.getUrl().set(vx_cfg.certificate_eai_uri != nullptr ? vx_cfg.certificate_eai_uri
                                                                  : "/");
    if (request != nullptr) {
        eaiRequest.getCookies().copyFrom(&request->getCookies());
    }
    for (const auto* d = vx_derived.eai_cert_data; d != nullptr && d->header != nullptr; ++d) {
        // A header is sent even when the certificate lacks the field, so the application sees
        // "Unknown" and not a missing header.
        const char* value = "Unknown";
        std::string copy;
        for (int i = 0; items != nullptr && i < count; ++i) {
            if (static_cast<uint32_t>(items[i].cert_data_id) == d->id &&
                items[i].cert_data != nullptr) {
                // The value ends at the first zero byte or at the item's length, whichever comes
                // first: an item of length 5 holding "abc", a zero and one more byte yields "abc".
                copy.assign(items[i].cert_data,
                            strnlen(items[i].cert_data, static_cast<size_t>(items[i].cert_data_l)));
                value = copy.c_str();
                break;
            }
        }
        eaiRequest.getHeaders().put(d->header, value);
    }
    // Marks the context for the duration of the internal request only. Every way out after this
    // point has to clear the flag again, as the early return below and the line after the request
    // do.
    context->flags |= HST_INTERNAL;
    context->eai_trigger = 1;
    bool lent = false;
    // The internal request needs some identity on the context. If the client has none, an
    // unauthenticated one is set, and lent records that it must be taken off again; an identity
    // the client already had is left in place.
    if (context->client_ident.creds == AZN_C_INVALID_HANDLE) {
        azn_creds_h_t unauth = get_unauth_cred(context, status);
        if (*status != 0) {
            context->flags &= ~HST_INTERNAL;
            return AZN_C_INVALID_HANDLE;
        }
        uint32_t st = 0;
        client_ident_set_creds(&context->client_ident, unauth, "unauthenticated", &st);
        lent = true;
    }
    NameValueList* eai = nullptr;
    unsigned long jst = 0;
    eai_process_cert_request(context, &eaiRequest, &eaiResponse, &eai, &jst);
    // Takes ownership before the first return that follows, so the list is released on every path.
    // The raw pointer eai stays usable until the function ends.
    std::unique_ptr<NameValueList> owned(eai);
    context->flags &= ~HST_INTERNAL;
    if (lent) {
        uint32_t st = 0;
        client_ident_set_creds(&context->client_ident, AZN_C_INVALID_HANDLE, nullptr, &st);
    }
    // The detailed status goes to the log only; the caller sees the general AUTHN_CERT_EAI_FAILED,
    // the same as when the answer carried no data.
    if (jst != 0) {
        VRWEB_LOG(nsupper_svc_handle, WNS_S_GENERAL, VRW_SVC_ERROR, kCertEaiFailedMsg, "%s%lx",
                  "process_junction", jst);
        *status = AUTHN_CERT_EAI_FAILED;
        return AZN_C_INVALID_HANDLE;
    }
    if (eai == nullptr || eai->size() == 0) {
        VRWEB_LOG(nsupper_svc_handle, WNS_S_GENERAL, VRW_SVC_ERROR, kNoEaiDataMsg, "");
        *status = AUTHN_CERT_EAI_FAILED;
        return AZN_C_INVALID_HANDLE;
    }
    azn_creds_h_t creds = get_EAI_cred(context, existing, eai, status);
    // Both checks are needed, because get_EAI_cred can return the invalid handle with status 0
    // when the data names no user.
    if (*status != 0 || creds == AZN_C_INVALID_HANDLE) {
        return AZN_C_INVALID_HANDLE;
    }
    if (response != nullptr) {
        CookieSetIterator it(&eaiResponse.getCookies());
        while (it.moveNext() != 0) {
            // Cookies are moved, not copied: each is taken out of the local answer before it is
            // put into the client's response, where it replaces one of the same name. This happens
            // only once a credential exists, so a failed login hands over no cookies.
            Cookie* cookie = it.removeCurrent();
            response->getCookies().put(cookie, CookieSet::replaceByName, nullptr);
        }
    }
    const char* redirect = eai->getValue("eai_redir_url");
    if (redirect != nullptr) {
        // The text lies in the list that is freed on return, so the context needs its own copy.
        context->eai_redirect_url = halloc_strdup(context, redirect);
    }
    return creds;
}

azn_creds_h_t get_zorb_cred(h_s_t* context, azn_creds_h_t existing, const unsigned char* token,
                            uint32_t length, std::optional<int64_t>* lifetime,
                            unsigned long* status) {
    AuthnCallTrace trace("get_zorb_cred", status);
    *status = 0;
    // Zeroing the record matters beyond the reserved fields: if the mechanism fails without
    // filling user and domain, the free() calls at the end receive null, which is harmless.
    zorb_data data{};
    data.token = token;
    data.length = length;
    azn_creds_h_t creds = authenticate(context, "zorb", &data, existing, nullptr, status);
    creds = dropOnFailure(creds, *status);
    if (creds != AZN_C_INVALID_HANDLE) {
        // A token is refused once its expiry lies before the current second. With expiry 1000 it
        // is still accepted at 1000 and refused at 1001. *lifetime is written only for an accepted
        // token and otherwise keeps its old content.
        if (data.expiry < static_cast<int64_t>(time(nullptr))) {
            azn_creds_delete(&creds);
            VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_WARNING, kZorbExpiredMsg, "%s%s%s",
                    vx_cfg.zorb_cookie_name != nullptr ? vx_cfg.zorb_cookie_name : "",
                    data.user != nullptr ? data.user : "",
                    data.domain != nullptr ? data.domain : "");
            *status = AUTHN_ZORB_EXPIRED;
        } else if (lifetime != nullptr) {
            *lifetime = data.expiry;
        }
    }
    free(data.user);
    free(data.domain);
    return creds;
}

azn_creds_h_t get_HTTPHeader_cred(h_s_t* context, HTTPRequest* request, const char* name,
                                  const char* value, unsigned long* status) {
    AuthnCallTrace trace("get_HTTPHeader_cred", status);
    *status = 0;
    const name_value_pair pairs[] = {{"Request-URI", requestUrl(request)},
                                     {name != nullptr ? name : "", value != nullptr ? value : ""}};
    // The leading 2 must equal the number of pairs in the array above.
    kqauthn_http_request_data_t data{2, 0, pairs};
    azn_creds_h_t creds =
        authenticate(context, "http-request", &data, AZN_C_INVALID_HANDLE, nullptr, status);
    if (*status != 0) {
        // Logs the header's name but not its value, which is the client's identity evidence.
        VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_WARNING, kHeaderAuthFailedMsg, "%s",
                name != nullptr ? name : "");
    }
    return dropOnFailure(creds, *status);
}

azn_creds_h_t get_IP_cred(h_s_t* context, HTTPRequest* request, unsigned long* status) {
    AuthnCallTrace trace("get_IP_cred", status);
    *status = 0;
    const name_value_pair pairs[] = {{"Request-URI", requestUrl(request)}};
    kqauthn_http_request_data_t data{1, 0, pairs};
    kqauthn_info_t info;
    // Filled a second time only to have the client address at hand for the warning, since
    // authenticate() keeps its own record to itself.
    fillAuthnClientInfo(context, &info);
    azn_creds_h_t creds =
        authenticate(context, "http-request", &data, AZN_C_INVALID_HANDLE, nullptr, status);
    if (*status == AUTHN_IP_NOT_ACCEPTED) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_WARNING, kIpAuthFailedMsg, "%s",
                info.address != nullptr ? info.address : "(null)");
    }
    return dropOnFailure(creds, *status);
}

// Returns the invalid handle with status 0 when the list is null or has neither a PAC nor a user
// id, so callers must test the handle as well as the status.
azn_creds_h_t get_EAI_cred(h_s_t* context, azn_creds_h_t existing, const NameValueList* eai,
                           unsigned long* status) {
    AuthnCallTrace trace("get_EAI_cred", status);
    *status = 0;
    if (eai == nullptr) {
        return AZN_C_INVALID_HANDLE;
    }
    const char* pac = eai->getValue("eai_pac");
    // A PAC takes precedence: when one is present, the list's user id, attributes and level are
    // not read.
    if (pac != nullptr) {
        azn_buffer_desc buffer{strlen(pac), const_cast<char*>(pac)};
        azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
        azn_status_t st = azn_pac_get_creds(&buffer, eai->getValue("eai_pac_svc"), &creds);
        if (st != 0) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, AUTHN_EAI_PAC_REJECTED, "%x%x",
                    azn_error_major(st), azn_error_minor(st));
            *status = AUTHN_EAI_PAC_REJECTED;
            return AZN_C_INVALID_HANDLE;
        }
        return creds;
    }
    const char* user = eai->getValue("eai_user_id");
    if (user == nullptr) {
        return AZN_C_INVALID_HANDLE;
    }
    std::vector<name_value_pair> pairs;
    const char* countText = eai->getValue("eai_attr_count");
    long wanted = countText != nullptr ? strtol(countText, nullptr, 10) : 0;
    constexpr char kPrefix[] = "eai_xattr_";
    // eai_attr_count is an upper limit and the list order decides: with a count of 2 and three
    // eai_xattr_ entries the first two are taken. A missing, zero or negative count takes none.
    for (size_t i = 0; wanted > 0 && i < eai->size() && static_cast<long>(pairs.size()) < wanted;
         ++i) {
        const NameValue* nv = eai->at(i);
        const char* name = nv->getName().c_str();
        if (strncmp(name, kPrefix, sizeof kPrefix - 1) == 0) {
            // Strips the prefix, so "eai_xattr_dept" becomes "dept". Both pointers lead into the
            // list's own strings, which must therefore outlive the authenticate() call.
            pairs.push_back({name + sizeof kPrefix - 1, nv->getValue().c_str()});
        }
    }
    const char* level = eai->getValue("eai_auth_level");
    if (level != nullptr) {
        long n = strtol(level, nullptr, 10);
        // Checked before the library is called, so a bad level costs no login. With three
        // configured levels, 0 to 2 are accepted and 3 is refused.
        if (n < 0 || n >= authn_levels().count) {
            *status = AUTHN_BAD_AUTHN_LEVEL;
            return AZN_C_INVALID_HANDLE;
        }
    }
    const name_value_pair* first = pairs.empty() ? nullptr : pairs.data();
    eai_data data{user, pairs.size(), &first};
    azn_creds_h_t creds =
        authenticate(context, "ext-auth-interface", &data, existing, user, status);
    creds = dropOnFailure(creds, *status);
    if (creds == AZN_C_INVALID_HANDLE) {
        return creds;
    }
    if (level != nullptr) {
        azn_creds_set_attr_value_string(creds, 0, "AUTHENTICATION_LEVEL", level);
    }
    if (existing != AZN_C_INVALID_HANDLE && vx_cfg.eai_eai_verify_user_identity != 0) {
        char* now = get_user_name(creds);
        char* before = get_user_name(existing);
        // Moving from "unauthenticated" to any named user is allowed; otherwise the name must stay
        // exactly the same, including case. A name that cannot be read counts as a change.
        bool same = now != nullptr && before != nullptr &&
                    (strcmp(now, before) == 0 || strcmp(before, "unauthenticated") == 0);
        if (!same) {
            VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_ERROR, kEaiUserChangedMsg, "%s%s",
                      now != nullptr ? now : "", before != nullptr ? before : "");
            azn_creds_delete(&creds);
            *status = AUTHN_EAI_USER_CHANGED;
        }
        free(now);
        free(before);
    }
    return creds;
}

azn_creds_h_t get_unauth_cred(h_s_t* context, unsigned long* status) {
    AuthnCallTrace trace("get_unauth_cred", status, 8);
    *status = 0;
    azn_creds_h_t own = vx_thread_unauth_cred();
    // Without a thread credential the library makes a fresh one, and none of the connection
    // attributes below are added to it.
    if (own == AZN_C_INVALID_HANDLE) {
        return authenticate(context, "unauthenticated", nullptr, AZN_C_INVALID_HANDLE, nullptr,
                            status);
    }
    // The thread's own credential is changed in place (only its thread uses it), then copied.
    VxConnector* c = context != nullptr ? context->connector : nullptr;
    if (c != nullptr) {
        thread_local kept_attributes kept_of_thread KS_STARTUP_TLS;
        kept_attributes& kept = *thread_object(&kept_of_thread);
        const bool v4 = c->getAddrFamily() == AF_INET;
        // The agent text "None" is treated like a missing one, so both get the default browser
        // value.
        const bool agent =
            context->user_agent != nullptr && strcmp(context->user_agent, "None") != 0;
        const char* browser = agent ? context->user_agent : kUnauthBrowser;
        // Must come before any attribute is set. It applies when, say, an IPv6 client follows an
        // IPv4 client on the same thread, and it leaves the thread's credential unchanged.
        if (!v4 && kept.creds == own && kept.v4Address) {
            // The IPv4 attributes of an earlier client cannot be taken off the thread's
            // credential: this client gets a credential of its own, with the same browser
            // value as the thread's would give it.
            azn_creds_h_t made = authenticate(context, "unauthenticated", nullptr,
                                              AZN_C_INVALID_HANDLE, nullptr, status);
            if (made != AZN_C_INVALID_HANDLE) {
                azn_creds_set_attr_value_string(made, 0, azn_cred_browser_info, browser);
            }
            return made;
        }
        setKeptAttr(kept, own, kQop, azn_cred_qop_info, c->getQop(), status);
        setKeptAttr(kept, own, kBrowser, azn_cred_browser_info, browser, status);
        const int32_t level = vx_derived.ip_support_level;
        char text[16];
        // The two low bits of the level are independent: bit 1 adds the single IPv4 address
        // attribute, bit 2 the family, binary and text attributes. An IPv4 client at level 3 gets
        // both sets.
        if ((level & 1) != 0 && v4) {
            // Here the address goes through htonl, while the binary attribute below uses it as it
            // is. On a little-endian host the two texts therefore have opposite byte order:
            // 0x0100007f is written here as 0x7f000001.
            hex_word(htonl(c->getAddr()), text);
            setKeptAttr(kept, own, kIpAddress, azn_cred_ip_address, text, status);
            kept.v4Address = true;
        }
        if ((level & 2) != 0) {
            if (c->getAddrFamily() == AF_INET6) {
                setKeptAttr(kept, own, kIpFamily, azn_cred_ip_family, azn_cred_af_inet6, status);
            } else {
                // A client that is neither IPv4 nor IPv6 is recorded as family inet with the
                // address 0x00000000.
                hex_word(v4 ? c->getAddr() : 0u, text);
                setKeptAttr(kept, own, kAddressBin, azn_cred_network_address_bin, text, status);
                setKeptAttr(kept, own, kIpFamily, azn_cred_ip_family, azn_cred_af_inet, status);
                kept.v4Address = kept.v4Address || v4;
            }
            setKeptAttr(kept, own, kAddressStr, azn_cred_network_address_str,
                        c->getAddrString() != nullptr ? c->getAddrString() : "", status);
        }
    }
    azn_creds_h_t copy = AZN_C_INVALID_HANDLE;
    azn_status_t st = azn_creds_copy(own, &copy);
    if (st != 0) {
        *status = st;
        return AZN_C_INVALID_HANDLE;
    }
    return copy;
}

bool use_unauth_cred(h_s_t* context) {
    // Tested first because get_unauth_cred would otherwise ask the library for a new credential,
    // whereas this function is meant to report false.
    if (vx_thread_unauth_cred() == AZN_C_INVALID_HANDLE) {
        return false;
    }
    unsigned long st = 0;
    azn_creds_h_t creds = get_unauth_cred(context, &st);
    if (creds == AZN_C_INVALID_HANDLE) {
        return false;
    }
    uint32_t set = 0;
    client_ident_set_creds(&context->client_ident, creds, "unauthenticated", &set);
    return set == 0;
}

azn_creds_h_t get_delegate_cred(h_s_t* /*context*/, HTTPRequest* request) {
    AuthnCallTrace trace("get_delegate_cred", nullptr, 8);
    const char* header = request != nullptr ? request->getHeaders().get("kq-creds") : nullptr;
    // Splits at the first comma only, so "a,b,c" passes "b,c" on as the PAC. A missing header or a
    // missing comma ends in the invalid handle without a call to the runtime.
    const char* comma = header != nullptr ? strchr(header, ',') : nullptr;
    if (comma == nullptr) {
        return AZN_C_INVALID_HANDLE;
    }
    // azn_pac_get_creds refuses a PAC whose MAC does not verify under a configured key.
    azn_buffer_desc pac{strlen(comma + 1), const_cast<char*>(comma + 1)};
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    // There is no status parameter, so the caller learns of a rejected PAC only through the
    // invalid handle.
    if (azn_pac_get_creds(&pac, nullptr, &creds) != 0) {
        return AZN_C_INVALID_HANDLE;
    }
    return creds;
}
