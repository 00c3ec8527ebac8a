#include "platform/trvkit/trv_ssl.h"

#include <openssl/ssl.h>

#include <new>
#include <string>

struct trv_handle_s {
    SSL_CTX* ctx = nullptr;
    bool initialised = false;
    // TLS 1.0, 1.1, 1.2, 1.3 switched on.
    bool protocol_on[4] = {true, true, true, true};
};

namespace {

constexpr int kVersions[4] = {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION};

// The context's version range: from the lowest to the highest protocol switched on (a
// protocol switched off between two that are on cannot be left out of a range).
int apply_protocols(trv_handle h) {
    int lo = -1;
    int hi = -1;
    for (int i = 0; i < 4; ++i) {
        if (h->protocol_on[i]) {
            lo = lo < 0 ? i : lo;
            hi = i;
        }
    }
    if (lo < 0) {
        return TRV_OK;  // refused at trv_environment_init
    }
    if (SSL_CTX_set_min_proto_version(h->ctx, kVersions[lo]) != 1 ||
        SSL_CTX_set_max_proto_version(h->ctx, kVersions[hi]) != 1) {
        return TRV_ERR_ATTRIBUTE_INVALID_ENUMERATION;
    }
    return TRV_OK;
}

int set_protocol(trv_handle h, int index, int value, int on, int off) {
    if (value != on && value != off) {
        return TRV_ERR_ATTRIBUTE_INVALID_ENUMERATION;
    }
    h->protocol_on[index] = value == on;
    return apply_protocols(h);
}

}  // namespace

extern "C" {

int trv_environment_open(trv_handle* env) {
    if (env == nullptr) {
        return TRV_INVALID_HANDLE;
    }
    *env = nullptr;
    auto* h = new (std::nothrow) trv_handle_s;
    if (h == nullptr) {
        return TRV_INSUFFICIENT_STORAGE;
    }
    h->ctx = SSL_CTX_new(TLS_method());
    if (h->ctx == nullptr) {
        delete h;
        return TRV_INSUFFICIENT_STORAGE;
    }
    if (apply_protocols(h) != TRV_OK) {
        SSL_CTX_free(h->ctx);
        delete h;
        return TRV_ERR_INIT_FAILED;
    }
    *env = h;
    return TRV_OK;
}

int trv_environment_init(trv_handle env) {
    if (env == nullptr) {
        return TRV_INVALID_HANDLE;
    }
    bool any = false;
    for (bool on : env->protocol_on) {
        any = any || on;
    }
    if (!any) {
        return TRV_ERR_INIT_FAILED;
    }
    env->initialised = true;
    return TRV_OK;
}

int trv_environment_close(trv_handle* env) {
    if (env == nullptr) {
        return TRV_INVALID_HANDLE;
    }
    if (*env != nullptr) {
        SSL_CTX_free((*env)->ctx);
        delete *env;
        *env = nullptr;
    }
    return TRV_OK;
}

int trv_attribute_set_enum(trv_handle h, int attribute, int value) {
    if (h == nullptr) {
        return TRV_INVALID_HANDLE;
    }
    switch (attribute) {
        case TRV_PROTOCOL_SSLV2:  // not offered by the library: accepted and ignored
            return value == TRV_PROTOCOL_SSLV2_ON || value == TRV_PROTOCOL_SSLV2_OFF
                       ? TRV_OK
                       : TRV_ERR_ATTRIBUTE_INVALID_ENUMERATION;
        case TRV_PROTOCOL_SSLV3:
            return value == TRV_PROTOCOL_SSLV3_ON || value == TRV_PROTOCOL_SSLV3_OFF
                       ? TRV_OK
                       : TRV_ERR_ATTRIBUTE_INVALID_ENUMERATION;
        case TRV_PROTOCOL_TLSV1:
            return set_protocol(h, 0, value, TRV_PROTOCOL_TLSV1_ON, TRV_PROTOCOL_TLSV1_OFF);
        case TRV_PROTOCOL_TLSV11:
            return set_protocol(h, 1, value, 1, 0);
        case TRV_PROTOCOL_TLSV12:
            return set_protocol(h, 2, value, 1, 0);
        case TRV_PROTOCOL_TLSV13:
            return set_protocol(h, 3, value, 1, 0);
        default:
            return TRV_ERR_ATTRIBUTE_INVALID_ID;
    }
}

int trv_attribute_set_buffer(trv_handle h, int attribute, const char* buffer, int length) {
    if (h == nullptr) {
        return TRV_INVALID_HANDLE;
    }
    if (buffer == nullptr || length < 0) {
        return TRV_ERR_ATTRIBUTE_INVALID_LENGTH;
    }
    std::string text(buffer, static_cast<size_t>(length));
    if (text.find('\0') != std::string::npos) {
        return TRV_ERR_ATTRIBUTE_INVALID_BUFFER;
    }
    switch (attribute) {
        case TRV_V2_CIPHER_SPECS:
        case TRV_V3_CIPHER_SPECS:
            return SSL_CTX_set_cipher_list(h->ctx, text.c_str()) == 1
                       ? TRV_OK
                       : TRV_ERR_ATTRIBUTE_INVALID_BUFFER;
        case TRV_TLSV13_CIPHER_SPECS:
            return SSL_CTX_set_ciphersuites(h->ctx, text.c_str()) == 1
                       ? TRV_OK
                       : TRV_ERR_ATTRIBUTE_INVALID_BUFFER;
        default:
            return TRV_ERR_ATTRIBUTE_INVALID_ID;
    }
}

int trv_attribute_set_numeric_value(trv_handle h, int attribute, int value) {
    if (h == nullptr) {
        return TRV_INVALID_HANDLE;
    }
    switch (attribute) {
        case TRV_V2_SESSION_TIMEOUT:
        case TRV_V3_SESSION_TIMEOUT:
            if (value < 0) {
                return TRV_ERR_ATTRIBUTE_INVALID_NUMERIC_VALUE;
            }
            SSL_CTX_set_timeout(h->ctx, value);
            return TRV_OK;
        default:
            return TRV_ERR_ATTRIBUTE_INVALID_ID;
    }
}

const char* trv_strerror(int rc) {
    switch (rc) {
        case TRV_OK: return "No error";
        case TRV_INVALID_HANDLE: return "The handle is not valid";
        case TRV_ERR_ATTRIBUTE_INVALID_ID: return "The attribute identifier is not valid";
        case TRV_ERR_ATTRIBUTE_INVALID_ENUMERATION: return "The enumeration value is not valid for the attribute";
        case TRV_ERR_ATTRIBUTE_INVALID_LENGTH: return "The buffer length is not valid";
        case TRV_ERR_ATTRIBUTE_INVALID_NUMERIC_VALUE: return "The numeric value is not valid for the attribute";
        case TRV_ERR_ATTRIBUTE_INVALID_BUFFER: return "The buffer value is not valid for the attribute";
        case TRV_ERR_INVALID_STATE: return "The handle is in the wrong state for the operation";
        case TRV_INSUFFICIENT_STORAGE: return "Insufficient storage is available";
        case TRV_ERR_INIT_FAILED: return "The environment could not be initialised: no protocol is enabled";
        case TRV_ERR_BAD_CERT: return "The certificate is not valid";
        case TRV_ERR_SOCKET_CLOSED: return "The peer closed the connection";
        case TRV_ATTRIBUTE_INVALID_OPTION: return "The option is not available";
        default: return "Unknown error";
    }
}

struct ssl_ctx_st* trv_environment_ssl_ctx(trv_handle env) {
    return env != nullptr ? env->ctx : nullptr;
}

}  // extern "C"
