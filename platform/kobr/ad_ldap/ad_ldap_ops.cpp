/*
 * Runs a single bind or search on a directory connection and turns its outcome into an adapter
 * status. Both operations pick the connection from the handle by selector, then take the blocking
 * or the asynchronous route depending on the handle's timeout. LDAP codes pass through one
 * mapping, which for a missing or an existing object also depends on the kind of object; a wait
 * that runs out bypasses it. The line and file given by the caller go into the failure traces. The
 * client table g_adldap has to be loaded before the first call, and no state is kept between
 * calls.
 */
#include "platform/kobr/ad_ldap/ad_ldap_ops.h"

#include <sys/time.h>

#include "platform/kobr/ad_ldap/ad_ldap_client.h"
#include "platform/kobr/ad_ldap/ad_ldap_trace.h"
#include "platform/kobr/ad_ldap/rspi_status.h"

// Returns string literals, which the caller must not free. An unknown status gives "" and not
// null, so the result can go straight into a "%s" trace.
const char* rspi_status_name(uint32_t status) {
    switch (status) {
        case RSPI_SUCCESS: return "RSPI_SUCCESS";
        case RSPI_NO_MEMORY: return "RSPI_NO_MEMORY";
        case RSPI_INVALID_CONFIG: return "RSPI_INVALID_CONFIG";
        case RSPI_REGISTRY_IOERROR: return "RSPI_REGISTRY_IOERROR";
        case RSPI_REGISTRY_INITERROR: return "RSPI_REGISTRY_INITERROR";
        case RSPI_REGISTRY_NOUSER: return "RSPI_REGISTRY_NOUSER";
        case RSPI_REGISTRY_NOKSUSER: return "RSPI_REGISTRY_NOKSUSER";
        case RSPI_REGISTRY_NOGROUP: return "RSPI_REGISTRY_NOGROUP";
        case RSPI_REGISTRY_NOKSGROUP: return "RSPI_REGISTRY_NOKSGROUP";
        case RSPI_RESCREDS_NOTFOUND: return "RSPI_RESCREDS_NOTFOUND";
        case RSPI_DOMAIN_NOT_FOUND: return "RSPI_DOMAIN_NOT_FOUND";
        case RSPI_INVALID_PASSWORD: return "RSPI_INVALID_PASSWORD";
        case RSPI_AUTHENTICATION_INVALID: return "RSPI_AUTHENTICATION_INVALID";
        case RSPI_INVALID_DOMAIN_FORMAT: return "RSPI_INVALID_DOMAIN_FORMAT";
        case RSPI_USER_ALREADY_EXISTS: return "RSPI_USER_ALREADY_EXISTS";
        case RSPI_GROUP_ALREADY_EXISTS: return "RSPI_GROUP_ALREADY_EXISTS";
        case RSPI_POLICY_ALREADY_EXISTS: return "RSPI_POLICY_ALREADY_EXISTS";
        case RSPI_RESCREDS_ALREADY_EXISTS: return "RSPI_RESCREDS_ALREADY_EXISTS";
        case RSPI_MULTIPLE_USERS: return "RSPI_MULTIPLE_USERS";
        case RSPI_SERVER_DOWN: return "RSPI_SERVER_DOWN";
        case RSPI_INSUFFICIENT_ACCESS: return "RSPI_INSUFFICIENT_ACCESS";
        case RSPI_HANDLE_CORRUPT: return "RSPI_HANDLE_CORRUPT";
        case RSPI_OBJECT_NOTFOUND: return "RSPI_OBJECT_NOTFOUND";
        case RSPI_LDAP_LIBRARY_ERROR: return "RSPI_LDAP_LIBRARY_ERROR";
        case RSPI_SERVER_BUSY: return "RSPI_SERVER_BUSY";
        case RSPI_SSL_REQUIRED: return "RSPI_SSL_REQUIRED";
        default: return "";
    }
}

namespace {

// For LDAP code 32, no such object. A policy gets the LDAP code itself back, so ad_ldap_map_error
// sees no change and traces no conversion. An unknown kind becomes an I/O error.
uint32_t map_no_such_object(uint32_t kind) {
    switch (kind) {
        case ADLDAP_KIND_USER: return RSPI_REGISTRY_NOUSER;
        case ADLDAP_KIND_PRODUCT_USER: return RSPI_REGISTRY_NOKSUSER;
        case ADLDAP_KIND_GROUP: return RSPI_REGISTRY_NOGROUP;
        case ADLDAP_KIND_PRODUCT_GROUP: return RSPI_REGISTRY_NOKSGROUP;
        case ADLDAP_KIND_POLICY: return 32;
        case ADLDAP_KIND_REGISTRY: return RSPI_REGISTRY_INITERROR;
        case ADLDAP_KIND_RESCREDS: return RSPI_RESCREDS_NOTFOUND;
        case ADLDAP_KIND_OTHER: return RSPI_OBJECT_NOTFOUND;
        default: return RSPI_REGISTRY_IOERROR;
    }
}

// For LDAP code 68, entry already exists. Product users and groups share the status of their plain
// kinds here, unlike in map_no_such_object, and ADLDAP_KIND_OTHER has no status of its own, so it
// ends as an I/O error.
uint32_t map_already_exists(uint32_t kind) {
    switch (kind) {
        case ADLDAP_KIND_USER:
        case ADLDAP_KIND_PRODUCT_USER: return RSPI_USER_ALREADY_EXISTS;
        case ADLDAP_KIND_GROUP:
        case ADLDAP_KIND_PRODUCT_GROUP: return RSPI_GROUP_ALREADY_EXISTS;
        case ADLDAP_KIND_POLICY: return RSPI_POLICY_ALREADY_EXISTS;
        case ADLDAP_KIND_REGISTRY: return RSPI_REGISTRY_INITERROR;
        case ADLDAP_KIND_RESCREDS: return RSPI_RESCREDS_ALREADY_EXISTS;
        default: return RSPI_REGISTRY_IOERROR;
    }
}

// Returns the handle's pointer without a null check, so the caller must have filled the connection
// it selects. The handles that the pool lends out carry only ldapConnection.
LDAP* connection(const ad_ldap_handle* handle, uint32_t selector) {
    return selector == ADLDAP_USE_GC ? handle->gcConnection : handle->ldapConnection;
}

// Keeps a null out of the "%s" arguments of the traces, where it would be undefined behaviour.
const char* err_text(int code) {
    const char* text = g_adldap.ldap_err2string(code);
    return text != nullptr ? text : "";
}

const char* or_empty(const char* text) { return text != nullptr ? text : ""; }

// The traces of a wait that ran out; the server counts as down.
uint32_t timed_out(LDAP* ld, const char* host, int line, const char* file) {
    // Starts as null so that a failed or empty query falls back on the host name in the trace. A
    // text that was returned belongs to the client library's allocator and goes back through
    // ldap_memfree, not free.
    char* text = nullptr;
    g_adldap.ldap_get_option(ld, XRM_OPT_ERROR_TEXT, &text);
    ADLDAP_TRACE(1, "ASYNC: p_ldap_result timed out for %s (%d: %s)",
                 text != nullptr && *text != '\0' ? text : or_empty(host), line, or_empty(file));
    if (text != nullptr) {
        g_adldap.ldap_memfree(text);
    }
    ADLDAP_TRACE(1, "Server down is assumed (%d: %s)", line, or_empty(file));
    return RSPI_SERVER_DOWN;
}

}  // namespace

// The two number ranges overlap: LDAP code 50 means insufficient access, while adapter status 50
// means server down. A raw LDAP code must therefore not be passed on as a status. Codes without a
// case of their own, negative ones included, end as RSPI_REGISTRY_IOERROR.
uint32_t ad_ldap_map_error(int code, uint32_t kind) {
    uint32_t status;
    switch (code) {
        case 0: status = RSPI_SUCCESS; break;
        case 32: status = map_no_such_object(kind); break;
        case 48:
        case 50: status = RSPI_INSUFFICIENT_ACCESS; break;
        case 49: status = RSPI_AUTHENTICATION_INVALID; break;
        case 51: status = RSPI_SERVER_BUSY; break;
        case 52:
        case 81:
        case 91:
        case 116: status = RSPI_SERVER_DOWN; break;
        case 68: status = map_already_exists(kind); break;
        case 90: status = RSPI_NO_MEMORY; break;
        default: status = RSPI_REGISTRY_IOERROR; break;
    }
    // Traces only a changed number, for example 81 becoming 50. The comparison is done in 64 bits
    // so that a negative code is not turned into a large unsigned value first.
    if (static_cast<int64_t>(status) != code) {
        ADLDAP_TRACE(3, "LDAP error code (%d) was converted to (%d) %s", code,
                     static_cast<int>(status), rspi_status_name(status));
    }
    return status;
}

// The host is used only to name the server in the timeout trace; the bind itself goes to the
// connection that the selector picks. *result is reset first, so in asynchronous mode a failure
// that is returned while *result is still 0 means that no answer from the server was evaluated.
uint32_t ad_ldap_bind(const ad_ldap_handle* handle, const char* bind_dn, const char* password,
                      uint32_t selector, const char* host, int line, const char* file,
                      uint32_t* result) {
    *result = RSPI_SUCCESS;
    LDAP* ld = connection(handle, selector);
    if (handle->ldapClientTimeout <= 0) {
        int code = g_adldap.ldap_simple_bind_s(ld, bind_dn, password);
        if (code == LDAP_SUCCESS) {
            return RSPI_SUCCESS;
        }
        ADLDAP_TRACE(1, "SYNC: p_ldap_simple_bind_s failed for %s (%d) -> %s (%d: %s)",
                     or_empty(bind_dn), code, err_text(code), line, or_empty(file));
        return ad_ldap_map_error(code, ADLDAP_KIND_REGISTRY);
    }
    // Here -1 means that the request was not sent, and the reason is kept in the connection, hence
    // the errno call.
    if (g_adldap.ldap_simple_bind(ld, bind_dn, password) == -1) {
        int code = g_adldap.ldap_get_errno(ld);
        ADLDAP_TRACE(1, "ASYNC: p_ldap_simple_bind failed for %s (%d) -> %s (%d: %s)",
                     or_empty(bind_dn), code, err_text(code), line, or_empty(file));
        return ad_ldap_map_error(code, ADLDAP_KIND_REGISTRY);
    }
    struct timeval wait = {handle->ldapClientTimeout, 0};
    LDAPMessage* message = nullptr;
    // Accepts an answer to any request, since the message id of the bind is not kept. The
    // connection must therefore have no other request outstanding.
    int got = g_adldap.ldap_result(ld, LDAP_RES_ANY, LDAP_MSG_ALL, &wait, &message);
    if (got == -1) {
        int code = g_adldap.ldap_get_errno(ld);
        ADLDAP_TRACE(1, "ASYNC: p_ldap_result failed for %s (%d) -> %s (%d: %s)",
                     or_empty(bind_dn), code, err_text(code), line, or_empty(file));
        return ad_ldap_map_error(code, ADLDAP_KIND_REGISTRY);
    }
    if (got == 0) {
        return timed_out(ld, host, line, file);
    }
    // The last argument, 1, frees the message together with reading its code, so nothing is left
    // to release on either path below.
    int code = g_adldap.ldap_result2error(ld, message, 1);
    if (code == LDAP_SUCCESS) {
        return RSPI_SUCCESS;
    }
    ADLDAP_TRACE(1, "ASYNC: p_ldap_result failed for %s (%d) -> %s (%d: %s)", or_empty(bind_dn),
                 code, err_text(code), line, or_empty(file));
    *result = ad_ldap_map_error(code, ADLDAP_KIND_REGISTRY);
    return *result;
}

// *message is cleared first and set only on the two success paths, so a caller can test it after a
// failure. In synchronous mode *ldap_code is not touched; a caller that reads it afterwards must
// set it beforehand.
uint32_t ad_ldap_search(const ad_ldap_handle* handle, const char* base, int scope,
                        const char* filter, char** attributes, int attributes_only,
                        uint32_t selector, LDAPMessage** message, int line, const char* file,
                        uint32_t kind, int* ldap_code) {
    *message = nullptr;
    LDAP* ld = connection(handle, selector);
    if (handle->ldapClientTimeout <= 0) {
        LDAPMessage* res = nullptr;
        int code = g_adldap.ldap_search_s(ld, base, scope, filter, attributes, attributes_only,
                                          &res);
        if (code == LDAP_SUCCESS) {
            *message = res;
            return RSPI_SUCCESS;
        }
        // A failed search may still hand back entries (a size limit); they are not kept.
        if (res != nullptr) {
            g_adldap.ldap_msgfree(res);
        }
        // Asks for the connection's own error string, which can say more than the text for the
        // code. The pointer stays null if the query yields nothing, and hr records how the query
        // itself ended.
        char* text = nullptr;
        int hr = g_adldap.ldap_get_option(ld, XRM_OPT_ERROR_STRING, &text);
        ADLDAP_TRACE(1,
                     "SYNC: ldap_search_s failed for filter %s and base %s (%d) -> %s (%d: %s) "
                     "-> errstr -> %s hr1 =%d",
                     or_empty(filter), or_empty(base), code, err_text(code), line, or_empty(file),
                     or_empty(text), hr);
        if (text != nullptr) {
            g_adldap.ldap_memfree(text);
        }
        return ad_ldap_map_error(code, kind);
    }
    *ldap_code = 0;
    // The same number of seconds goes along with the request and then bounds the wait for its
    // result.
    struct timeval wait = {handle->ldapClientTimeout, 0};
    int id = -1;
    int code = g_adldap.ldap_search_ext(ld, base, scope, filter, attributes, attributes_only,
                                        nullptr, nullptr, &wait, 0, &id);
    if (code != LDAP_SUCCESS) {
        // The call returns its error code directly, except for -1, where the real code has to be
        // fetched from the connection.
        if (code == -1) {
            code = g_adldap.ldap_get_errno(ld);
        }
        ADLDAP_TRACE(1, "ASYNC: p_ldap_search_ext failed for %s (%d) -> %s (%d: %s)",
                     or_empty(filter), code, err_text(code), line, or_empty(file));
        return ad_ldap_map_error(code, kind);
    }
    LDAPMessage* res = nullptr;
    // Waits for this search's id alone, and LDAP_MSG_ALL collects the entries and the final result
    // into one chain, so the caller receives the complete answer in a single message.
    int got = g_adldap.ldap_result(ld, id, LDAP_MSG_ALL, &wait, &res);
    if (got == -1) {
        code = g_adldap.ldap_get_errno(ld);
        ADLDAP_TRACE(1, "ASYNC: p_ldap_result failed for %s (%d) -> %s (%d: %s)", or_empty(filter),
                     code, err_text(code), line, or_empty(file));
        return ad_ldap_map_error(code, kind);
    }
    if (got == 0) {
        return timed_out(ld, handle->currentHost, line, file);
    }
    // With 0 as the last argument the message survives, unlike in ad_ldap_bind, because on success
    // it is handed to the caller.
    code = g_adldap.ldap_result2error(ld, res, 0);
    if (code == LDAP_SUCCESS) {
        *message = res;
        return RSPI_SUCCESS;
    }
    // A failed search can carry entries as well; they are freed here, which keeps the rule that a
    // non-zero status leaves nothing to free.
    g_adldap.ldap_msgfree(res);
    ADLDAP_TRACE(1, "ASYNC: p_ldap_result for %s returned %d -> %s (%d: %s)", or_empty(filter),
                 code, err_text(code), line, or_empty(file));
    *ldap_code = code;
    return ad_ldap_map_error(code, kind);
}
