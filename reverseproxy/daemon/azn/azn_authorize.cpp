/*
 * Decides whether a request may reach an object and what the rest of the daemon has to do about
 * the answer. authorizeRequest picks the object name, collects context attributes and calls
 * check_object_access, which normalises the name through VXObjName, asks the policy library and
 * applies the returned permission information. A refusal that asks for more rule data is tried
 * once more; after that the result becomes a status, headers, a ready response or a demand to log
 * in again. Two attribute lists and the last object name are kept per thread, and a busy flag
 * makes nested decisions use lists of their own.
 */
#include "reverseproxy/daemon/azn/azn_authorize.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_prompts.h"
#include "reverseproxy/daemon/authn/framework/authn_request_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_request_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_session_lookup.h"
#include "reverseproxy/daemon/azn/dynurl.h"
#include "reverseproxy/daemon/azn/rules_data.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/daemon/http/icap/icap_server.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/decision_info.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/daemon/ras/stats/vx_stats.h"
#include "reverseproxy/daemon/userinfo/client_ident.h"
#include "reverseproxy/datastreams/memory_streams.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "reverseproxy/utils/threads/thread_object.h"
#include "webruntime/azn/azn_trace.h"
#include "webruntime/webcore/vrwtrace.h"

namespace {

constexpr int kWnsAuthn = 6;  // the "authn" sub-component of the "wns" catalogue
constexpr unsigned long kNoMemory = 0x38cf0096;
constexpr const char kAznError[] = "azn-error-encountered";

// The "ksweb.wns.authn" trace handle.
vrwtrace_s_t* azn_trace() { return vrweb_wns_trace<kWnsAuthn>(); }

// A line at the level the function read once (the entry and exit of every decision).
#define AZN_TRACE_AT(current, level, ...)                                        \
    do {                                                                         \
        if ((current) >= static_cast<uint32_t>(level)) {                         \
            vrwrealtrace(azn_trace(), __FILE__, __LINE__, (level), __VA_ARGS__); \
        }                                                                        \
    } while (0)

void log_wns(unsigned long id, uint32_t attr) {
    VRWEB_LOG(nsupper_svc_handle, kWnsAuthn, attr, static_cast<uint32_t>(id), "");
}

// Counts one finished decision; check_object_access calls it once on its way out, for objects and
// actions it refuses itself as well.
void count(bool permitted) {
    if (_vx_stats_authz_enabled.load(std::memory_order_relaxed) != 0) {
        if (permitted) {
            vx_stats_authz_pass();
        } else {
            vx_stats_authz_fail();
        }
    }
}

const char* action_letter(uint32_t action) {
    switch (action) {
        case VX_AZN_ACTION_READ: return "r";
        case VX_AZN_ACTION_MODIFY: return "m";
        case VX_AZN_ACTION_EXECUTE: return "x";
        case VX_AZN_ACTION_LIST: return "l";
        case VX_AZN_ACTION_DELETE: return "d";
        case VX_AZN_ACTION_CONTROL: return "c";
        case VX_AZN_ACTION_SERVER: return "s";
        // Null makes check_object_access refuse the request as an invalid action before the policy
        // library is asked.
        default: return nullptr;
    }
}

// The first value of a text attribute (a new text the caller releases), or null.
azn_string_t text_value(azn_attrlist_h_t list, const char* name, uint32_t index = 0) {
    azn_string_t v = nullptr;
    if (azn_attrlist_get_entry_string_value(list, name, index, &v) != 0) {
        // v may have been touched by a failed call, so it is released here and the caller sees
        // plain null.
        azn_release_string(&v);
        return nullptr;
    }
    return v;
}

bool text_is(azn_attrlist_h_t list, const char* name, const char* a, const char* b = nullptr) {
    azn_string_t v = text_value(list, name);
    // Looks at the first value only and ignores case; an absent attribute matches nothing.
    bool match = v != nullptr && (strcasecmp(v, a) == 0 || (b != nullptr && strcasecmp(v, b) == 0));
    azn_release_string(&v);
    return match;
}

bool present(azn_attrlist_h_t list, const char* name) {
    uint32_t n = 0;
    return azn_attrlist_name_get_num(list, name, &n) == 0 && n > 0;
}

// An unsigned attribute given as a number or as a decimal text.
bool ulong_value(azn_attrlist_h_t list, const char* name, unsigned long* out) {
    azn_ulong_t n = 0;
    if (azn_attrlist_get_entry_ulong_value(list, name, 0, &n) == 0) {
        *out = n;
        return true;
    }
    azn_string_t v = text_value(list, name);
    bool ok = false;
    // strtoul would also take leading blanks and a sign, so the first character must be a digit.
    // "401" gives 401, while "-1", " 5" and "40x" are refused and leave *out as it was.
    if (v != nullptr && isdigit(static_cast<unsigned char>(*v)) != 0) {
        char* end = nullptr;
        unsigned long parsed = strtoul(v, &end, 10);
        ok = end != nullptr && *end == '\0';
        if (ok) {
            *out = parsed;
        }
    }
    azn_release_string(&v);
    return ok;
}

uint32_t count_values(azn_attrlist_h_t list, const char* name) {
    uint32_t n = 0;
    return azn_attrlist_name_get_num(list, name, &n) == 0 ? n : 0;
}

// Sets each "name:value" of the attribute as a header of the message.
unsigned long set_headers_from(azn_attrlist_h_t permInfo, const char* attribute,
                               HTTPHeaderSet& headers) {
    uint32_t n = count_values(permInfo, attribute);
    for (uint32_t i = 0; i < n; ++i) {
        azn_string_t v = text_value(permInfo, attribute, i);
        const char* colon = v != nullptr ? strchr(v, ':') : nullptr;
        // The first value without a colon ends the work with an error; headers set from the values
        // before it stay in the message.
        if (colon == nullptr) {
            azn_release_string(&v);
            log_wns(VX_AZN_BAD_DECISION_HEADER, VRW_SVC_ERROR);
            return VX_AZN_BAD_DECISION_HEADER;
        }
        // "X-Level: 2" is split into the name "X-Level" and the value "2"; blanks and tabs after
        // the colon are skipped, those at the end are kept.
        std::string name(static_cast<const char*>(v), colon);
        const char* value = colon + 1;
        while (*value == ' ' || *value == '\t') {
            ++value;
        }
        headers.put(name.c_str(), value);
        azn_release_string(&v);
    }
    return 0;
}

void free_array(char*** array) {
    if (*array != nullptr) {
        // Relies on a null after the last entry, which load gets by allocating one slot more than
        // it fills.
        for (char** p = *array; *p != nullptr; ++p) {
            free(*p);
        }
        free(*array);
        *array = nullptr;
    }
}

// The pair's two slots may be null; the array ends after them.
void free_pair(char*** pair) {
    if (*pair != nullptr) {
        // Both slots are freed by index because free_array would stop at the first null: with only
        // a "Response=" rule, slot 0 is null and slot 1 would be lost.
        free((*pair)[0]);
        free((*pair)[1]);
        free(*pair);
        *pair = nullptr;
    }
}

// The thread's two decision lists (context and permission information), made once and
// cleared for each request: a list made and deleted per request costs two writes of the
// policy library's handle table and its entries' allocations.
struct ThreadLists {
    // Once made, these handles belong to the thread and not to a decision, which is why drop_list
    // compares with them before it deletes.
    azn_attrlist_h_t app = AZN_C_INVALID_HANDLE;
    azn_attrlist_h_t perm = AZN_C_INVALID_HANDLE;
    bool busy = false;        // held by a decision of the thread (a nested one makes its own lists)
    bool perm_empty = false;  // perm is known to be empty (valid handle)
    ~ThreadLists() {
        azn_attrlist_delete(&app);
        azn_attrlist_delete(&perm);
    }
};
// (A function's own thread_local: its guard lies in the same initial-exec storage.)
ThreadLists& thread_lists() {
    thread_local ThreadLists lists KS_STARTUP_TLS;
    return *thread_object(&lists);
}

// Gives the thread's lists back at the end of the decision that holds them.
struct ListsHold {
    // Stays null in a nested decision, so its end does not clear the flag the outer decision still
    // relies on. Being a destructor's work, the release also covers the early returns of
    // authorizeRequest.
    ThreadLists* lists = nullptr;
    ~ListsHold() {
        if (lists != nullptr) {
            lists->busy = false;
        }
    }
};

// The kept list cleared (made on first use): its handle, or AZN_C_INVALID_HANDLE when none
// can be had.
azn_attrlist_h_t cleared_list(azn_attrlist_h_t* kept) {
    // A list that cannot be cleared is not reused, since values of an earlier request could then
    // take part in this decision.
    if (*kept != AZN_C_INVALID_HANDLE && ksazn_attrlist_clear(*kept) == 0) {
        return *kept;
    }
    *kept = AZN_C_INVALID_HANDLE;
    if (azn_attrlist_create(kept) != 0) {
        *kept = AZN_C_INVALID_HANDLE;
    }
    return *kept;
}

// Deletes a list of the decision unless it is the thread's kept one.
void drop_list(azn_attrlist_h_t* list, azn_attrlist_h_t kept) {
    // An invalid kept handle means the decision made its own list, and that one is deleted. A kept
    // list survives for the thread's next request; the caller's handle is reset in both cases.
    if (*list != kept) {
        azn_attrlist_delete(list);
    }
    *list = AZN_C_INVALID_HANDLE;
}

// A permission information list for the decision: the kept one cleared, or a new one.
bool fresh_perminfo(azn_attrlist_h_t* list, azn_attrlist_h_t kept) {
    if (kept != AZN_C_INVALID_HANDLE && ksazn_attrlist_clear(kept) == 0) {
        *list = kept;
        return true;
    }
    return azn_attrlist_create(list) == 0;
}

uint32_t count_names(azn_attrlist_h_t list) {
    uint32_t n = 0;
    // An unknown count is not 0, so the callers' tests for "no names" fail and they look the
    // attributes up one by one.
    return ksazn_attrlist_count_names(list, &n) == 0 ? n : ~uint32_t{0};
}

bool is_dot_segment(const std::string& name, size_t start, size_t end) {
    // Only exactly one or two dots count; "..." is an ordinary name.
    size_t n = end - start;
    return (n == 1 && name[start] == '.') ||
           (n == 2 && name[start] == '.' && name[start + 1] == '.');
}

}  // namespace

// ---- VXPOPAttrs ----

void VXPOPAttrs::clear() {
    free_array(&icap_servers);
    free_pair(&transformation_rules);
}

char** VXPOPAttrs::get(int index) const {
    return index == 0 ? icap_servers : index == 1 ? transformation_rules : nullptr;
}

// Kind 0 loads the ICAP names, kind 1 the transformation rules; other kinds do nothing. When the
// attribute has no values, what was loaded before stays in place. A value that cannot be read does
// not stop the loop, and the result is the status of the last value read.
unsigned long VXPOPAttrs::load(azn_attrlist_h_t permInfo, int kind) {
    azn_status_t last = 0;
    if (kind == 0) {
        uint32_t n = count_values(permInfo, "ICAP");
        if (n == 0) {
            return 0;
        }
        // calloc leaves the extra slot null, and that null is the end mark free_array looks for.
        char** list = static_cast<char**>(calloc(n + 1, sizeof(char*)));
        if (list == nullptr) {
            return kNoMemory;
        }
        for (uint32_t i = 0; i < n; ++i) {
            azn_string_t v = nullptr;
            last = azn_attrlist_get_entry_string_value(permInfo, "ICAP", i, &v);
            // A value that cannot be read is replaced by a marker text, so the list keeps its n
            // entries and no null cuts it short.
            list[i] = strdup(last == 0 && v != nullptr ? v : kAznError);
            azn_release_string(&v);
            if (list[i] == nullptr) {
                free_array(&list);
                return kNoMemory;
            }
        }
        // The old list goes only now that the new one is complete, so running out of memory above
        // leaves the old one usable.
        free_array(&icap_servers);
        icap_servers = list;
    } else if (kind == 1) {
        uint32_t n = count_values(permInfo, "HTTPTransformation");
        if (n == 0) {
            return 0;
        }
        // Slot 0 for the request rule, slot 1 for the response rule and a null at the end.
        char** pair = static_cast<char**>(calloc(3, sizeof(char*)));
        if (pair == nullptr) {
            return kNoMemory;
        }
        for (uint32_t i = 0; i < n; ++i) {
            azn_string_t v = nullptr;
            last = azn_attrlist_get_entry_string_value(permInfo, "HTTPTransformation", i, &v);
            if (last == 0 && v != nullptr) {
                // "Response=b" goes to slot 1 with its prefix still on. The first value of each
                // kind wins; later ones and values with neither prefix are passed over.
                int slot = strncmp(v, "Request=", 8) == 0    ? 0
                           : strncmp(v, "Response=", 9) == 0 ? 1
                                                             : -1;
                if (slot >= 0 && pair[slot] == nullptr) {
                    pair[slot] = strdup(v);
                }
            }
            azn_release_string(&v);
        }
        free_pair(&transformation_rules);
        transformation_rules = pair;
    }
    return static_cast<unsigned long>(last);
}

// ---- VXObjName ----

namespace {

// Bytes copied as they are, in runs: ASCII other than "/", blanks, CR and LF.
bool plain_name_byte(unsigned char c) {
    // The null byte is left out so that a run stops at the end of the text without a check of its
    // own.
    return c != '\0' && c < 0x80 && c != '/' && c != ' ' && c != '\t' && c != '\n' && c != '\r';
}

}  // namespace

// Turns a path into the one spelling the policy is asked about, or leaves the name empty and
// invalid. "/a /b/" becomes "/a/b": the blank before a slash and the slash at the end go, and a
// tab becomes a blank. A doubled slash, a line break or a path that does not start with "/" is
// refused.
VXObjName& VXObjName::operator=(const char* path) {
    // Built in place (the name's buffer is kept from one assignment to the next); path must not
    // point into this name.
    std::string& out = m_name;
    out.clear();
    m_valid = false;
    if (path == nullptr || *path != '/') {
        return *this;
    }
    out.push_back('/');
    // Starts as true because the leading slash is already written, so "//a" is refused just like
    // "/a//b".
    bool afterSlash = true;
    bool lastSpace = false;
    for (const char* p = path + 1; *p != '\0';) {
        if (plain_name_byte(static_cast<unsigned char>(*p))) {
            const char* run = p;
            do {
                ++p;
            } while (plain_name_byte(static_cast<unsigned char>(*p)));
            out.append(run, static_cast<size_t>(p - run));
            afterSlash = false;
            lastSpace = false;
            continue;
        }
        // Multi-byte characters are copied whole, so that none of their bytes is taken for a slash
        // or a blank. The width depends on the process locale.
        int width = static_cast<unsigned char>(*p) < 0x80 ? 1 : mblen(p, MB_CUR_MAX);
        if (width > 1) {
            out.append(p, static_cast<size_t>(width));
            p += width;
            afterSlash = false;
            lastSpace = false;
            continue;
        }
        char c = *p++;
        if (c == '\n' || c == '\r') {
            // Clearing the text and returning leaves m_valid false, as set at the start; the
            // refusals below work the same way.
            out.clear();
            return *this;
        }
        if (c == '/') {
            if (afterSlash) {
                out.clear();
                return *this;
            }
            if (lastSpace) {
                // Removes the blank just written, so that "/a /b" and "/a/b" name the same object.
                out.pop_back();
            }
            out.push_back('/');
            afterSlash = true;
            lastSpace = false;
        } else if (c == ' ' || c == '\t') {
            // Blanks straight after a slash are dropped, so "/ a" becomes "/a".
            if (!afterSlash) {
                out.push_back(' ');
                lastSpace = true;
            }
        } else {
            // Reached by bytes from 0x80 up that form no multi-byte character in the current
            // locale; they are copied as they are.
            out.push_back(c);
            afterSlash = false;
            lastSpace = false;
        }
    }
    // "/a/" becomes "/a", while a lone "/" stays.
    if (out.size() > 1 && out.back() == '/') {
        out.pop_back();
    }
    // "." and ".." would name another object than the one the policy sees: refused.
    for (size_t start = 1; start <= out.size();) {
        size_t end = out.find('/', start);
        if (end == std::string::npos) {
            end = out.size();
        }
        if (is_dot_segment(out, start, end)) {
            out.clear();
            return *this;
        }
        start = end + 1;
    }
    m_valid = true;
    return *this;
}

void VXObjName::append(const char* component) {
    const char* c = component != nullptr ? component : "";
    if (*c == '/') {
        ++c;
    }
    // The joined text in the thread's buffer, then normalised into this name's own.
    thread_local std::string joined KS_STARTUP_TLS;
    // Joined outside m_name because the assignment below clears that string before it reads its
    // source. "/a" with "/b" gives "/a/b"; a null component leaves "/a" as it was, since the slash
    // at the end is trimmed again.
    joined.assign(m_name);
    if (joined != "/") {
        joined.push_back('/');
    }
    joined += c;
    *this = joined.c_str();
}

// ---- decisions ----

namespace {

// evaluatePermInfo with the list's number of names known (~0 when unknown).
int evaluate_perminfo(azn_attrlist_h_t permInfo, uint32_t names, client_ident_t* clientIdentity,
                      unsigned long* status, uint32_t* stepUpLevel, uint32_t* popFlags) {
    *status = 0;
    // Most objects carry no attributes: one look at the list instead of one per attribute.
    if (names == 0) {
        return 0;
    }
    azn_ulong_t qop = 0;
    // Without an identity the level is 0, so a demand above 0 refuses the request.
    int32_t level = clientIdentity != nullptr ? clientIdentity->protocol : 0;
    // A demand of 5 against a level of 1 is refused. This comes first, so a connection that is too
    // weak is reported before any step-up.
    if (azn_attrlist_get_entry_ulong_value(permInfo, azn_perminfo_qop_ulong, 0, &qop) == 0 &&
        level < static_cast<int32_t>(qop)) {
        *status = VX_AZN_QOP_TOO_LOW;
        return 1;
    }
    azn_ulong_t stepUp = 0;
    // A caller that passes no stepUpLevel skips this check. Both refusals return before the flags
    // are read, so *popFlags gains nothing from them.
    if (stepUpLevel != nullptr &&
        azn_attrlist_get_entry_ulong_value(permInfo, azn_perminfo_stepup_level, 0, &stepUp) == 0 &&
        stepUp != 0) {
        *status = VX_AZN_STEPUP_REQUIRED;
        *stepUpLevel = stepUp;
        return 1;
    }
    // The flags found are added to *popFlags, not assigned, so the caller has to start it at 0 as
    // check_object_access does.
    if (popFlags != nullptr) {
        uint32_t f = 0;
        if (text_is(permInfo, "document-cache-control", "no-cache")) f |= VX_POP_NO_CACHE;
        if (text_is(permInfo, "document-cache-control", "public")) f |= VX_POP_PUBLIC_CACHE;
        if (present(permInfo, "reauth")) f |= VX_POP_REAUTH;
        if (text_is(permInfo, "document-compression", "no")) f |= VX_POP_NO_COMPRESSION;
        if (text_is(permInfo, "response-buffer-control", "bypass", "streaming")) {
            f |= VX_POP_RESPONSE_STREAMING;
        }
        if (text_is(permInfo, "audithttp", "no")) f |= VX_POP_FLAG_NO_HTTP_AUDIT;
        if (present(permInfo, "preserve-inactivity-time")) f |= VX_POP_PRESERVE_INACTIVITY;
        if (text_is(permInfo, "request-buffer-control", "bypass", "streaming")) {
            f |= VX_POP_REQUEST_STREAMING;
        }
        *popFlags |= f;
    }
    return 0;
}

// checkObjectAccess; *permNames receives the number of names of the permission information
// after the decision (~0 when unknown).
bool check_object_access(client_ident_t* clientIdentity, const char* path, uint32_t action,
                         uint32_t* stepUpLevel, uint32_t* popFlags, azn_attrlist_h_t appContext,
                         azn_attrlist_h_t permInfo, azn_string_t* reasonRuleFailed,
                         int passRuleReason, unsigned long* status, azn_status_t* aznStatus,
                         uint32_t* permNames) {
    *permNames = ~uint32_t{0};
    *status = 0;
    if (popFlags != nullptr) {
        *popFlags = 0;
    }
    // A null path is refused with status 0 and without being counted.
    if (path == nullptr) {
        return false;
    }
    // Together with the slash dropped further down, "./a", "/a" and "//a" all lead to the path
    // "a". It has to be relative, because the text in front of it already ends in a slash.
    if (strncmp(path, "./", 2) == 0) {
        path += 2;
    } else if (*path == '.' || *path == '/') {
        path += 1;
    }
    const char* server = vx_cfg.server_server_name != nullptr ? vx_cfg.server_server_name : "";
    // The object's text in the thread's buffer; its name is made again only when the text
    // differs from the thread's last (the name depends on nothing else).
    // The text is "/Vexgard/<server>/" and the path: the same server and path as the last
    // time are found by comparing the two, without making the text.
    struct last_object {
        std::string text;
        std::string previous;
        std::string server;  // the server name previous was made with
        size_t prefix = 0;   // the length of previous before the path
        VXObjName name;
    };
    thread_local last_object last_of_thread KS_STARTUP_TLS;
    last_object& last = *thread_object(&last_of_thread);
    if (path[0] == '/' && path[1] != '\0') {
        ++path;
    }
    // With server "web1" and path "a" the text is "/Vexgard/web1/a" and the prefix 14, so the path
    // compares from offset 14. The empty check covers the thread's first decision, when there is
    // no text yet.
    if (last.previous.empty() || strcmp(path, last.previous.c_str() + last.prefix) != 0 ||
        strcmp(server, last.server.c_str()) != 0) {
        std::string& text = last.text;
        text.assign("/Vexgard/");
        text += server;
        // An empty server name leaves the slash of "/Vexgard/" at the end; a second one would make
        // VXObjName refuse the object.
        if (text.back() != '/') {
            text.push_back('/');
        }
        const size_t prefix = text.size();
        text += path;
        // The same text can come from another split, such as server "a" with path "b/c" and server
        // "a/b" with path "c". The name then still holds, and only the server and prefix below
        // need renewing.
        if (text != last.previous) {
            last.name = text.c_str();
            last.previous = text;
        }
        last.server.assign(server);
        last.prefix = prefix;
    }
    const VXObjName& name = last.name;
    if (!name.isValid()) {
        *status = VX_AZN_INVALID_OBJECT;
        count(false);
        return false;
    }
    azn_attrlist_h_t own = AZN_C_INVALID_HANDLE;
    azn_attrlist_h_t list = permInfo;
    // Without a list from the caller a private one is used, because step-up, protection level and
    // flags are read from it after the decision. It has to be deleted on the returns below.
    if (list == AZN_C_INVALID_HANDLE) {
        if (azn_attrlist_create(&own) != 0) {
            count(false);
            return false;
        }
        list = own;
    }
    const char* letter = action_letter(action);
    if (letter == nullptr) {
        *status = VX_AZN_INVALID_ACTION;
        count(false);
        azn_attrlist_delete(&own);
        return false;
    }
    azn_creds_h_t creds = clientIdentity != nullptr ? clientIdentity->creds : AZN_C_INVALID_HANDLE;
    // Starts as not permitted, so a failed call that leaves it alone cannot grant access; the
    // status is checked as well.
    int32_t permission = AZN_C_NOT_PERMITTED;
    azn_status_t st = vrw_azn_decision_access_allowed_ext(creds, name.getText(), letter,
                                                          appContext, &permission, &list);
    if (aznStatus != nullptr) {
        *aznStatus = st;
    }
    bool permitted = st == 0 && permission == AZN_C_PERMITTED;
    // Counted once after the decision has filled the list, then used for the evaluation here and
    // handed to authorizeRequest to save it needless look-ups.
    const uint32_t names = count_names(list);
    *permNames = names;
    bool passed = false;
    // The rule's reason is fetched only for callers that supplied both their own list and a place
    // for the text, which they then have to release.
    if (!permitted && permInfo != AZN_C_INVALID_HANDLE && reasonRuleFailed != nullptr) {
        *reasonRuleFailed = text_value(list, azn_perminfo_reason_rule_failed);
        // With passRuleReason set, a refusal that carries a rule's reason goes on as if granted
        // and still has to pass evaluate_perminfo below.
        passed = *reasonRuleFailed != nullptr && passRuleReason != 0;
    }
    if (!permitted && !passed) {
        unsigned long reason = 0;
        if (vx_cfg.acnt_mgt_client_notify_tod != 0 &&
            ulong_value(list, azn_perminfo_fail_reason, &reason) &&
            reason == azn_perminfo_fail_reason_tod) {
            *status = VX_AZN_TIME_OF_DAY;
        }
        // The result is ignored because the request is refused anyway; the call is made for its
        // status, level and flags. It starts by setting the status to 0, so it must not run once
        // time of day has been recorded.
        if (vx_cfg.step_up_show_all_auth_prompts == 0 && *status == 0) {
            evaluate_perminfo(list, names, clientIdentity, status, stepUpLevel, popFlags);
        }
    } else {
        permitted =
            evaluate_perminfo(list, names, clientIdentity, status, stepUpLevel, popFlags) == 0;
    }
    azn_attrlist_delete(&own);
    // Counted after the permission information has been applied, so a grant that fails on step-up
    // or protection level counts as a failure.
    count(permitted);
    return permitted;
}

}  // namespace

int evaluatePermInfo(azn_attrlist_h_t permInfo, client_ident_t* clientIdentity,
                     unsigned long* status, uint32_t* stepUpLevel, uint32_t* popFlags) {
    // Since flags are added and not assigned, callers of this entry point must set *popFlags to 0
    // beforehand.
    return evaluate_perminfo(permInfo, count_names(permInfo), clientIdentity, status, stepUpLevel,
                             popFlags);
}

bool checkObjectAccess(client_ident_t* clientIdentity, const char* path, uint32_t action,
                       uint32_t* stepUpLevel, uint32_t* popFlags, azn_attrlist_h_t appContext,
                       azn_attrlist_h_t permInfo, azn_string_t* reasonRuleFailed,
                       int passRuleReason, unsigned long* status, azn_status_t* aznStatus) {
    uint32_t names = 0;
    return check_object_access(clientIdentity, path, action, stepUpLevel, popFlags, appContext,
                               permInfo, reasonRuleFailed, passRuleReason, status, aznStatus,
                               &names);
}

void setRuleFailureHeader(HTTPRequest* request, const char* reason) {
    request->getHeaders().put("VR_AZN_FAILURE", reason);
    log_wns(VX_AZN_RULE_REASON_PASSED, VRW_SVC_NOTICE_VERBOSE);
}

unsigned long addDecisionRequestHeaders(azn_attrlist_h_t permInfo, HTTPRequest* request) {
    return set_headers_from(permInfo, "HTTP_REQUEST_HEADERS", request->getHeaders());
}

unsigned long buildDecisionResponse(azn_attrlist_h_t permInfo, h_s_t* context,
                                    HTTPRequest* request, HTTPResponse* response) {
    unsigned long code = 0;
    // Without a numeric response code the policy asks for no response of its own, and 0 tells the
    // caller to keep its status.
    if (!ulong_value(permInfo, "HTTP_RESPONSE_CODE", &code)) {
        return 0;
    }
    response->setStatusCode(static_cast<uint32_t>(code));
    unsigned long st = set_headers_from(permInfo, "HTTP_RESPONSE_HEADERS", response->getHeaders());
    if (st != 0) {
        return st;
    }
    azn_string_t body = text_value(permInfo, "HTTP_RESPONSE_BODY");
    size_t length = body != nullptr ? strlen(body) : 0;
    // One byte more than the body, so an absent body still gets a real buffer and a terminated
    // empty text.
    char* owned = static_cast<char*>(malloc(length + 1));
    if (owned == nullptr) {
        azn_release_string(&body);
        return kNoMemory;
    }
    if (length > 0) {
        memcpy(owned, body, length);
    }
    owned[length] = '\0';
    azn_release_string(&body);
    response->setMessageBody(new BufferInStream(owned, length, true), 1);
    response->getHeaders().put("content-length", static_cast<uint32_t>(length));

    unsigned long save = 0;
    // Only the exact value 1 asks for the request to be kept; otherwise the response is finished
    // here.
    if (!ulong_value(permInfo, "SAVE_POST_AUTH_REQ", &save) || save != 1) {
        return VX_AZN_RESPONSE_GENERATED;
    }
    // Keep the request on the session for its replay after the login.
    uint32_t keyTypes = getSessionKeyTypes(context);
    VXCacheKey* key = nullptr;
    VXCredsCacheEntry* entry = nullptr;
    unsigned long s = 0;
    getSessionKey(context, request, keyTypes, &key, &s);
    if (key != nullptr) {
        entry = authn_cache_find_entry(*key, VXCache::NoExtend, &s);
    }
    // A browser without a session gets a new entry to hold the request, and the session cookie is
    // set so that its next request finds that entry.
    if (entry == nullptr) {
        s = create_session_entry(context, keyTypes, &key, &entry);
        if (s != 0) {
            authn_cache_free_key(&key);
            return s;
        }
        set_session_cookie_from_key(context, key);
    }
    if (entry != nullptr) {
        set_last_url(context, request, entry, request->getUrl().getRawRequestURI().c_str(), true);
        cacheRequest(context, entry, request, 0);
        // Gives back the entry, whether found or newly created. It must come after the URL and the
        // request have been stored on it.
        authn_cache_unlock_entry(entry, nullptr, &s);
    }
    authn_cache_free_key(&key);
    return VX_AZN_RESPONSE_GENERATED;
}

bool authorizeRequest(h_s_t* context, client_ident_t* clientIdentity, Junction* junction,
                      HTTPRequest* request, HTTPResponse* response, void* /*junctionRequest*/,
                      const char* objectName, uint32_t action, uint32_t* stepUpLevel,
                      uint32_t* popFlags, unsigned long* status) {
    // Read once so that the entry and exit lines agree even if the level is changed while the
    // decision runs.
    const uint32_t trace_level = vrwtrace_level(azn_trace());
    AZN_TRACE_AT(trace_level, 6, "CEI ENTER %s\n", "authorizeRequest");
    *status = 0;
    *stepUpLevel = 0;
    *popFlags = 0;
    const bool ruleReasonOption = junction != nullptr && (junction->getFlags() & JCT_RULEREASON) != 0;
    std::string mapped;
    const char* object = objectName;
    // Without a junction, or with an empty table, the request body and query need not be prepared
    // at all.
    if (junction != nullptr && dynurl_has_entries()) {
        char* matchText = nullptr;
        char* postData = nullptr;
        uint32_t postLength = 0;
        prepareForDynurl(context, junction, request, &matchText, &postData, &postLength, status);
        if (*status != 0) {
            free(matchText);
            free(postData);
            return false;
        }
        char* found = nullptr;
        unsigned long s = 0;
        if (dynurl_map(request->getMethod().c_str(), matchText, postData, postLength, &found, &s) &&
            found != nullptr) {
            // Copied so that found can be freed below; object then points into mapped, which lives
            // until the function returns. When nothing matches, the caller's objectName is used.
            mapped = found;
            object = mapped.c_str();
        }
        free(found);
        free(matchText);
        free(postData);
    }
    // The thread's kept lists, unless an outer decision of the thread holds them. The context
    // list is taken only when something may be added to it: without, the decision gets none.
    ThreadLists& lists = thread_lists();
    ListsHold hold;
    // A decision started while another one of this thread is running finds busy set, takes no kept
    // list and makes its own.
    if (!lists.busy) {
        lists.busy = true;
        hold.lists = &lists;
    }
    const bool dynadi = vxaznrule_dynadi_on();
    azn_attrlist_h_t keptApp = AZN_C_INVALID_HANDLE;
    if (hold.lists != nullptr && dynadi) {
        // The target URL replaces what the kept list held, in one call.
        if (lists.app == AZN_C_INVALID_HANDLE && azn_attrlist_create(&lists.app) != 0) {
            lists.app = AZN_C_INVALID_HANDLE;
        }
        keptApp = lists.app;
    } else if (hold.lists != nullptr && vxadi_entries() != nullptr) {
        keptApp = cleared_list(&lists.app);
    }
    azn_attrlist_h_t appContext = keptApp;
    if (keptApp != AZN_C_INVALID_HANDLE && dynadi) {
        // The set call replaces the old contents, which is why the kept list was not cleared in
        // this case. In the other case the list may still be an invalid handle, so its address is
        // passed.
        vxaznrule_set_target_url(clientIdentity, request, keptApp, status);
    } else {
        vxaznrule_add_target_url(clientIdentity, request, &appContext, status);
    }
    if (*status == 0) {
        *status = vxadi_add_request_attributes(request, context, &appContext);
    }
    if (*status != 0) {
        drop_list(&appContext, keptApp);
        return false;
    }
    if (appContext == keptApp && !dynadi && count_names(appContext) == 0) {
        appContext = AZN_C_INVALID_HANDLE;  // nothing was added
    }
    azn_attrlist_h_t permInfo = AZN_C_INVALID_HANDLE;
    if (hold.lists != nullptr) {
        // The kept list left empty by the last decision needs no clearing.
        if (lists.perm_empty || cleared_list(&lists.perm) != AZN_C_INVALID_HANDLE) {
            permInfo = lists.perm;
        }
        // Cleared before the decision runs, so that a return on the way cannot leave the next
        // request believing that a filled list is empty.
        lists.perm_empty = false;
    }
    if (permInfo == AZN_C_INVALID_HANDLE && azn_attrlist_create(&permInfo) != 0) {
        drop_list(&appContext, keptApp);
        return false;
    }
    // Tells the later drop_list calls which handle to spare. It is invalid when this decision had
    // to make its own list, and that one is then deleted.
    const azn_attrlist_h_t ownPerm = hold.lists != nullptr ? lists.perm : AZN_C_INVALID_HANDLE;
    azn_string_t reason = nullptr;
    azn_status_t aznStatus = 0;
    uint32_t permNames = 0;
    bool permitted = check_object_access(clientIdentity, object, action, stepUpLevel, popFlags,
                                         appContext, permInfo, &reason, ruleReasonOption ? 1 : 0,
                                         status, &aznStatus, &permNames);
    if (!permitted) {
        unsigned long s = 0;
        // Runs after a refusal because the rules name the data they lack in permInfo. Data found
        // goes into appContext, and the status then asks for the second round.
        vxaznrule_add_rules_data(context, request, permInfo, &appContext, &s);
        if (s != 0) {
            *status = s;
        }
        // Not a loop: a second demand for data falls to the default branch of the switch below and
        // becomes a plain refusal, so a request costs two decisions at most.
        if (*status == VX_AZN_MORE_RULE_DATA) {
            // Once more with the rule data added; it is not asked for a second time.
            azn_release_string(&reason);
            if (!fresh_perminfo(&permInfo, ownPerm)) {
                drop_list(&appContext, keptApp);
                return false;
            }
            permitted = check_object_access(clientIdentity, object, action, stepUpLevel, popFlags,
                                            appContext, permInfo, &reason, ruleReasonOption ? 1 : 0,
                                            status, &aznStatus, &permNames);
        }
    }
    drop_list(&appContext, keptApp);
    if (permitted) {
        // A rule's reason together with a grant means the refusal was passed on: the junction gets
        // the reason as a header and judges for itself.
        if (reason != nullptr && ruleReasonOption) {
            setRuleFailureHeader(request, reason);
            *status = VX_AZN_RULE_REASON_PASSED;
        }
        // An empty permission information sets no header.
        unsigned long s = permNames != 0 ? addDecisionRequestHeaders(permInfo, request) : 0;
        if (s != 0) {
            *status = s;
        }
    } else {
        if (reason != nullptr && !ruleReasonOption) {
            // Copied into the context's memory because reason is released before this function
            // returns.
            context->failure_reason = halloc_strdup(context, reason);
        }
        switch (*status) {
            case VX_AZN_QOP_TOO_LOW:
                *status = VX_AZN_PRIVACY_REQUIRED;
                break;
            case VX_AZN_STEPUP_REQUIRED: {
                int levels = authn_levels().count;
                // Levels count from 0, the value that asks for no step-up. With three levels
                // configured, 1 and 2 can be asked for; 0 and 3 are reported as a bad level.
                if (*stepUpLevel == 0 || static_cast<long>(*stepUpLevel) >= levels) {
                    *status = VX_AZN_BAD_STEPUP_LEVEL;
                }
                break;
            }
            case VX_AZN_ADI_REDIRECT:
            case VX_AZN_TIME_OF_DAY:
                break;
            // Whatever else went wrong, an invalid object or a status still at 0 included, reaches
            // the client as forbidden.
            default:
                *status = VX_AZN_FORBIDDEN;
                break;
        }
        // Comes after the switch so that a response supplied by the policy, or an error in
        // building it, replaces the status chosen there.
        if (response != nullptr && permNames != 0) {
            unsigned long s = buildDecisionResponse(permInfo, context, request, response);
            if (s != 0) {
                *status = s;
            }
        }
    }
    // Once the policy has supplied a full response, it is not turned into a step-up or a new
    // login.
    if (*status != VX_AZN_RESPONSE_GENERATED) {
        if (!permitted && *status == VX_AZN_STEPUP_REQUIRED) {
            context->authn_level = static_cast<uint16_t>(*stepUpLevel);
            // The level is recorded first, then a user who has not logged in at all is refused,
            // since there is no login to step up from.
            if (context->user_name != nullptr && strcmp(context->user_name, "unauthenticated") == 0) {
                *status = VX_AZN_FORBIDDEN;
            }
        }
        // A refusal turns into a new login only when the policy gave the lack of one as its
        // reason, either in the minor error code or in the failure reason.
        if (!permitted && (*popFlags & VX_POP_REAUTH) != 0 &&
                   (context->reauthentication == 0 ||
                    vx_cfg.reauthentication_reauth_at_any_level != 0)) {
            unsigned long failReason = 0;
            if (azn_error_minor(aznStatus) == VX_AZN_MINOR_AUTHN_INSUFFICIENT ||
                (ulong_value(permInfo, azn_perminfo_fail_reason, &failReason) &&
                 failReason == VX_AZN_FAIL_REASON_REAUTH)) {
                *status = VX_AZN_REAUTH_REQUIRED;
            }
        } else if (permitted && (*popFlags & VX_POP_REAUTH) != 0 && context->reauthenticated == 0) {
            *status = VX_AZN_REAUTH_REQUIRED;
            // A grant is withdrawn until the user has logged in again; the reauthenticated mark in
            // the context lets the repeated request through.
            permitted = false;
        }
    }
    azn_release_string(&reason);
    // The ICAP server names matter only when some ICAP server is configured.
    if (icap_server_count() > 0 && permNames != 0) {
        // Loaded for grants and refusals alike, and before permInfo is dropped below, because the
        // values are copied out of that list.
        context->pop_attrs.load(permInfo, 0);
    }
    if (vx_cfg.http_transformations.count > 0 && permNames != 0) {
        context->pop_attrs.load(permInfo, 1);
    }
    if (hold.lists != nullptr && permInfo == lists.perm) {
        // Only a count of exactly 0 saves the next decision the clearing; an unknown count is
        // stored as false and the list is cleared then.
        lists.perm_empty = permNames == 0;  // the decision added nothing, and nothing since
    }
    drop_list(&permInfo, ownPerm);
    AZN_TRACE_AT(trace_level, 6, "CEI EXIT %s with status=0x%8.8lx\n", "authorizeRequest", *status);
    return permitted;
}
