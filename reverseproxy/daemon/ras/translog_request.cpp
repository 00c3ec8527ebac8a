// The transaction log's end-of-request record (the handle and events are in translog.cpp).
#include "platform/ksauthzn/ksauthzn.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_connector.h"
#include "reverseproxy/daemon/ras/translog.h"

void translog_finalize_request(h_s_t* context, HTTPResponse* response, HTTPRequest* request) {
    ks_trans_handle_t h = g_translog_handle.load(std::memory_order_acquire);
    if (h == nullptr || response == nullptr || request == nullptr || context == nullptr ||
        ks_trans_component_is_enabled(h) == 0) {
        return;
    }
    const char* host = request->getHeaders().get("host");
    // A request without a Host header gets no item 0, whereas the port falls back to 0 when there
    // is no connector.
    if (host != nullptr) {
        ks_trans_record_data_string(h, 0, host, -1);
    }
    ks_trans_record_data_number(h, 1, context->connector != nullptr ? context->connector->getPort() : 0);
    ks_trans_record_data_number(h, 2, static_cast<uint64_t>(context->request_count));
    ks_trans_record_data_number(h, 3, response->getStatusCode());
    ks_trans_record_data_number(h, 4, context->response_bytes);
    ks_trans_record_data_number(h, 5, static_cast<uint64_t>(context->client_ident.type));
    // The session's credentials win over the request's own when both are present.
    azn_creds_h_t creds = context->client_ident.session_creds != AZN_C_INVALID_HANDLE
                              ? context->client_ident.session_creds
                              : context->client_ident.creds;
    // Starts as null so that the release below is handed a defined value even when the attribute
    // is never asked for.
    azn_string_t principal = nullptr;
    // No credentials, a failed lookup and a missing name all end as "unauthenticated", so item 6
    // is recorded in every case.
    if (creds == AZN_C_INVALID_HANDLE ||
        azn_creds_get_attr_value_string(creds, 0, azn_cred_principal_name, &principal) != 0 ||
        principal == nullptr) {
        ks_trans_record_data_string(h, 6, "unauthenticated", -1);
    } else {
        ks_trans_record_data_string(h, 6, principal, -1);
    }
    // Released only after the name has been recorded, since the record call reads this string.
    azn_release_string(&principal);
    // Web type 2 is logged as HTTPS; other types, and a missing connector, as HTTP.
    bool ssl = context->connector != nullptr && context->connector->getWebType() == 2;
    ks_trans_record_data_string(h, 7, ssl ? "HTTPS" : "HTTP", -1);
    ks_trans_finalize_transaction(h);
}
