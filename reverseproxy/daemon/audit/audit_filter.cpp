/*
 * Decides which finished requests get an HTTP audit record and writes those records.
 * log_filter_init turns two configuration stanzas into lookup tables, which
 * log_filter_check_values consults for each response. The request-log form of
 * httplog_audit_request packs its arguments into httplog_audit_data and passes them to the other
 * form, which tests switch, indication and filter before it builds a VXAuditHttpRequest. That
 * record must be started, given its user, resource and optional details, and committed, in that
 * order. The tables are shared globals without a lock, so they must not be rebuilt while requests
 * are being checked.
 */
#include "reverseproxy/daemon/audit/audit_filter.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ksz/zhash_map.h"
#include "reverseproxy/daemon/audit/vx_audit.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/utils/datastructures/hash_table.h"
#include "webruntime/webcore/config_item.h"

int httplog_http_audit_on = 0;
int httplog_extended_audit = 0;

namespace {

mimetable* g_mime = nullptr;
ZHashKeyMap* g_status = nullptr;

// The choices are stored as pointer-sized numbers in the MIME table and inside VXPtrHolder objects
// in the status map. Neither is 0, so a stored choice differs from a null pointer.
constexpr uintptr_t kWanted = 1;
constexpr uintptr_t kUnwanted = 2;

}  // namespace

void log_filter_init() {
    // Clearing first lets the function be called again without leaking the earlier tables.
    log_filter_cleanup();
    const config_stanza_table& mime = vx_cfg.audit_mime_types;
    g_mime = mimetable_new(mime.count);
    for (uint32_t i = 0; i < mime.count; ++i) {
        const config_stanza_entry& e = mime.entries[i];
        unsigned long st = 0;
        uintptr_t v = config_item_parse_bool(e.value) ? kWanted : kUnwanted;
        mimetable_put(g_mime, e.name, reinterpret_cast<void*>(v), &st);
        if (st != 0) {
            // The table has logged the entry.
            std::exit(1);
        }
    }
    const config_stanza_table& codes = vx_cfg.audit_response_codes;
    // The extra one keeps the size above zero when the stanza is empty.
    g_status = new ZHashKeyMap(codes.count + 1, true);
    for (uint32_t i = 0; i < codes.count; ++i) {
        const config_stanza_entry& e = codes.entries[i];
        // The leading digits count: "404" gives 404, and a name without digits gives 0.
        uint64_t code = std::strtoul(e.name, nullptr, 10);
        g_status->put(new VXPtrHolder(code),
                      new VXPtrHolder(config_item_parse_bool(e.value) ? kWanted : kUnwanted));
    }
}

void log_filter_cleanup() {
    if (g_mime != nullptr) {
        mimetable_delete(g_mime, nullptr);
        g_mime = nullptr;
    }
    delete g_status;
    g_status = nullptr;
}

bool log_filter_check_values(const char* content_type, int32_t response_status) {
    // Each table can only reject. An empty stanza skips its test, a value without an entry passes,
    // and a response needs to pass both: a wanted text/html with an unwanted 404 is still refused.
    if (g_mime != nullptr && vx_cfg.audit_mime_types.count > 0) {
        // A response without the header is looked up under this name, so a configuration entry of
        // the same name decides about it.
        std::string type = "unknown/unknown";
        if (content_type != nullptr) {
            // The first token: up to a parameter, blank or comma.
            const char* p = content_type;
            while (*p == ' ' || *p == '\t') {
                ++p;
            }
            // "text/html; charset=UTF-8" is cut to "text/html" before the lookup.
            size_t n = std::strcspn(p, " \t;,");
            type.assign(p, n);
        }
        unsigned long st = 0;
        void* v = mimetable_get(g_mime, type.c_str(), &st);
        if (st == 0 && reinterpret_cast<uintptr_t>(v) == kUnwanted) {
            return false;
        }
    }
    if (g_status != nullptr && vx_cfg.audit_response_codes.count > 0) {
        auto* v = static_cast<VXPtrHolder*>(
            g_status->get(VXPtrHolder(static_cast<uint64_t>(response_status))));
        if (v != nullptr && v->value() == kUnwanted) {
            return false;
        }
    }
    return true;
}

void httplog_audit_request(h_s_t* context, const httplog_audit_data& d) {
    // The switch is tested first, so with auditing off no table is searched.
    if (httplog_http_audit_on == 0 || d.audit_indication != 1 ||
        !log_filter_check_values(d.content_type, d.response_status)) {
        return;
    }
    VXAuditHttpRequest audit(d.status, d.response_status, context);
    // 0 means that no event was opened, and the setters below need one.
    if (audit.startEvent(nullptr) == 0) {
        return;
    }
    // This must come before addDetails, which copies the credential that setUserInfo keeps in the
    // record.
    audit.setUserInfo(context != nullptr ? context->client_ident.creds : AZN_C_INVALID_HANDLE,
                      context, nullptr, nullptr);
    const char* name =
        d.absolute_url != nullptr && *d.absolute_url != '\0' ? d.absolute_url : d.uri;
    audit.setResource(context, d.method, d.response_status, name);
    if (httplog_extended_audit != 0) {
        audit.addDetails(d.client_address, d.uri,
                         d.request_text != nullptr && *d.request_text != '\0' ? d.request_text
                                                                              : nullptr,
                         d.referer, d.agent, context != nullptr ? context->response_bytes : 0);
    }
    audit.commit();
}

bool log_filter_check(const HTTPResponse* response) {
    return log_filter_check_values(response->getHeaders().get(HTTP_HDR_CONTENT_TYPE),
                                   static_cast<int32_t>(response->getStatusCode()));
}

void httplog_audit_request(h_s_t* context, const HTTPRequest* request,
                           const HTTPResponse* response, uint32_t audit_indication,
                           uint32_t status, const char* absolute_url, const char* client_address,
                           const char* uri, const char* request_text, const char* referer,
                           const char* agent) {
    // The structure borrows the caller's pointers for the length of the call and owns none of
    // them.
    httplog_audit_data d{};
    d.method = request->getMethod().c_str();
    d.response_status = static_cast<int32_t>(response->getStatusCode());
    d.content_type = response->getHeaders().get(HTTP_HDR_CONTENT_TYPE);
    d.audit_indication = audit_indication;
    d.status = status;
    d.absolute_url = absolute_url;
    d.client_address = client_address;
    d.uri = uri;
    d.request_text = request_text;
    d.referer = referer;
    d.agent = agent;
    httplog_audit_request(context, d);
}
