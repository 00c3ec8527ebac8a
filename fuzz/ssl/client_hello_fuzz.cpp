// A server connection of the TLS toolkit reading arbitrary bytes as the client's first
// flight: the record layer, the client's hello and the choice of the version's cipher list
// (each of TLS 1.0, 1.1 and 1.2 has one of its own).
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/trvkit/trv_ssl.h"

namespace {

// The unread rest of the fuzz input. It owns nothing: data points into the fuzzer's buffer, and
// read_input moves it forward as size shrinks.
struct Input {
    const uint8_t* data;
    size_t size;
};

// Hands out the smaller of what is asked for and what is left. With 7 bytes left and reads of 5,
// the results are 5, 2 and then 0. The user data points to a place that holds an Input pointer,
// hence the cast to Input** and the extra dereference.
int read_input(int, void* buffer, int length, void* user_data) {
    auto* in = *static_cast<Input**>(user_data);
    size_t n = in->size < static_cast<size_t>(length) ? in->size : static_cast<size_t>(length);
    std::memcpy(buffer, in->data, n);
    in->data += n;
    in->size -= n;
    return static_cast<int>(n);
}

// Reports the whole length as sent, so the server's own records are dropped and a write is never
// short.
int write_nothing(int, void*, int length, void*) { return length; }

// A key database with one personal certificate "server": an EC key, self-signed.
std::string make_keydb() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fuzz.example"), -1, -1, 0);
    // Using the subject as issuer too, with the certificate's own key, makes it self-signed. The
    // signature covers the fields above, so signing has to come last.
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    PKCS12* p12 = PKCS12_create("fuzz", "server", key, cert, nullptr, 0, 0, 0, 0, 0);
    // mkstemp replaces the six X's in this array, so it must be writable, and the returned path is
    // the real file name.
    char path[] = "/tmp/trv_client_hello_fuzz_XXXXXX";
    int fd = mkstemp(path);
    FILE* f = fdopen(fd, "wb");
    i2d_PKCS12_fp(f, p12);
    std::fclose(f);
    PKCS12_free(p12);
    X509_free(cert);
    EVP_PKEY_free(key);
    return path;
}

trv_handle server_env() {
    // A local static is set up on the first call only, so key generation and the temporary file
    // cost one run, not one per input.
    static trv_handle env = [] {
        std::string kdb = make_keydb();
        trv_handle e = nullptr;
        trv_environment_open(&e);
        trv_attribute_set_enum(e, TRV_SESSION_TYPE, TRV_SERVER_SESSION);
        trv_attribute_set_buffer(e, TRV_KEYRING_FILE, kdb.c_str(), 0);
        trv_attribute_set_buffer(e, TRV_KEYRING_PW, "fuzz", 0);
        trv_attribute_set_buffer(e, TRV_KEYRING_LABEL, "server", 0);
        if (trv_environment_init(e) != 0) {
            std::abort();
        }
        // The environment was given this file by name, so it may be removed only after
        // initialization.
        unlink(kdb.c_str());
        return e;
    }();
    return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    trv_handle env = server_env();
    trv_handle conn = nullptr;
    if (trv_secure_soc_open(env, &conn) != 0) {
        return 0;
    }
    Input in{data, size};
    Input* p = &in;
    trv_io_callback io{read_input, write_nothing, nullptr, nullptr, nullptr, nullptr};
    // The value passed is the pointer p itself, sizeof p bytes of it, and not the Input. Both p
    // and in are locals that live until the connection is closed below.
    trv_attribute_set_buffer(conn, TRV_USER_DATA, reinterpret_cast<const char*>(&p), sizeof p);
    trv_attribute_set_callback(conn, TRV_IO_CALLBACK, &io);
    trv_attribute_set_numeric_value(conn, TRV_FD, 0);
    trv_attribute_set_buffer(conn, TRV_V3_CIPHER_SPECS, "ECDHE-ECDSA-AES256-SHA", 0);
    trv_attribute_set_buffer(conn, TRV_TLSV11_CIPHER_SPECS, "ECDHE-ECDSA-AES128-SHA", 0);
    trv_attribute_set_buffer(conn, TRV_TLSV12_CIPHER_SPECS, "ECDHE-ECDSA-AES256-GCM-SHA384", 0);
    // The result is ignored because arbitrary bytes are expected to fail the handshake; the
    // connection is closed either way.
    trv_secure_soc_init(conn);
    trv_secure_soc_close(&conn);
    return 0;
}
