// libxrmldap.so over libldap: the extension calls, and ldap_set_option/ldap_get_option with this
// library's option numbers. Every other name of the interface is libldap's, found through this
// library's dependency. The library's own names carry the version XRMLDAP_1 (xrmldap.map), so
// libldap's references to its own ldap_set_option never bind here; the wrappers reach libldap's
// through RTLD_NEXT.
#include "platform/xrmldap/xrmldap.h"

#include <dlfcn.h>
#include <gnutls/gnutls.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/trvkit/trv_stash.h"
#include "platform/xrmldap/cipher_list.h"

namespace {

using option_fn = int (*)(LDAP*, int, const void*);
using get_option_fn = int (*)(LDAP*, int, void*);

// The next definition after this library is looked up because a plain call to ldap_set_option here
// would reach the wrapper below and recurse. The static is filled on the first call, under the
// language's own locking, and keeps a null result too.
option_fn real_set_option() {
    static option_fn fn = reinterpret_cast<option_fn>(dlsym(RTLD_NEXT, "ldap_set_option"));
    return fn;
}

get_option_fn real_get_option() {
    static get_option_fn fn =
        reinterpret_cast<get_option_fn>(dlsym(RTLD_NEXT, "ldap_get_option"));
    return fn;
}

// The inner path to libldap for the code in this file; a null ld addresses the process-wide
// defaults. A failed lookup becomes LDAP_LOCAL_ERROR instead of a call through a null pointer.
int set_native(LDAP* ld, int option, const void* value) {
    option_fn fn = real_set_option();
    return fn != nullptr ? fn(ld, option, value) : LDAP_LOCAL_ERROR;
}

// The value's type depends on the option: for string options libldap hands back an allocated copy,
// which the callers here release with ldap_memfree.
int get_native(LDAP* ld, int option, void* value) {
    get_option_fn fn = real_get_option();
    return fn != nullptr ? fn(ld, option, value) : LDAP_LOCAL_ERROR;
}

// A connection starts with the process's TLS context but none of its settings; before the
// connection gets a context of its own, it takes the process's trusted certificates, check and
// cipher suite.
void inherit_tls_settings(LDAP* ld) {
    // These two are strings, so a null result tells that the connection has no value of its own
    // and may take the process's.
    for (int option : {LDAP_OPT_X_TLS_CACERTFILE, LDAP_OPT_X_TLS_CIPHER_SUITE}) {
        char* mine = nullptr;
        get_native(ld, option, &mine);
        // A value already set on the connection wins; the copy was fetched just for this test.
        if (mine != nullptr) {
            ldap_memfree(mine);
            continue;
        }
        char* global = nullptr;
        if (get_native(nullptr, option, &global) == LDAP_SUCCESS && global != nullptr) {
            set_native(ld, option, global);
            ldap_memfree(global);
        }
    }
    int require = 0;
    if (get_native(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &require) == LDAP_SUCCESS) {
        set_native(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
    }
}

// The TLS context of a connection is made again after a TLS option changed on it.
int set_tls(LDAP* ld, int option, const void* value) {
    // Inheriting comes before the new value is written, so that the process's cipher suite cannot
    // replace the one being set. With a null ld the process itself is changed and there is nothing
    // to inherit.
    if (ld != nullptr) {
        inherit_tls_settings(ld);
    }
    int rc = set_native(ld, option, value);
    if (rc == LDAP_SUCCESS) {
        // Zero asks libldap for a client context. The option is already stored at this point, so a
        // failure here is returned with the new value still in place.
        int server = 0;
        rc = set_native(ld, LDAP_OPT_X_TLS_NEWCTX, &server);
    }
    return rc;
}

// The lowest protocol of a list such as "TLSV12,TLSV13", "TLSv1.2 TLSv1.3" or, as the
// directory adapter writes it, "SSLV3,TLS10,TLS11,TLS12".
int lowest_protocol(const char* list, int* minimum) {
    // The values grow with the protocol version, which is what lets the loop find the lowest one
    // by comparing integers. Several spellings share a value, and case is ignored.
    static const struct {
        const char* name;
        int value;
    } kProtocols[] = {
        {"TLSV13", LDAP_OPT_X_TLS_PROTOCOL_TLS1_3}, {"TLSV1.3", LDAP_OPT_X_TLS_PROTOCOL_TLS1_3},
        {"TLSV12", LDAP_OPT_X_TLS_PROTOCOL_TLS1_2}, {"TLSV1.2", LDAP_OPT_X_TLS_PROTOCOL_TLS1_2},
        {"TLSV11", LDAP_OPT_X_TLS_PROTOCOL_TLS1_1}, {"TLSV1.1", LDAP_OPT_X_TLS_PROTOCOL_TLS1_1},
        {"TLSV10", LDAP_OPT_X_TLS_PROTOCOL_TLS1_0}, {"TLSV1", LDAP_OPT_X_TLS_PROTOCOL_TLS1_0},
        {"TLS13", LDAP_OPT_X_TLS_PROTOCOL_TLS1_3},  {"TLS12", LDAP_OPT_X_TLS_PROTOCOL_TLS1_2},
        {"TLS11", LDAP_OPT_X_TLS_PROTOCOL_TLS1_1},  {"TLS10", LDAP_OPT_X_TLS_PROTOCOL_TLS1_0},
        {"SSLV3", LDAP_OPT_X_TLS_PROTOCOL_SSL3},
    };
    // Tells whether *minimum holds a value yet; until then it must not be compared.
    // "SSLV3,TLS10,TLS11,TLS12" ends with SSL 3 and "TLSV12,TLSV13" with TLS 1.2, whatever the
    // order of the words.
    int found = 0;
    std::string text = list != nullptr ? list : "";
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of(", ", at);
        std::string word = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        // Two separators in a row, as in "TLS12, TLS13", give an empty word between them, which is
        // skipped.
        if (word.empty()) {
            continue;
        }
        bool known = false;
        for (const auto& p : kProtocols) {
            if (strcasecmp(word.c_str(), p.name) == 0) {
                known = true;
                if (found == 0 || p.value < *minimum) {
                    *minimum = p.value;
                }
                found = 1;
                break;
            }
        }
        // One unknown word refuses the whole list. *minimum may have been written by an earlier
        // word, so callers may use it after LDAP_SUCCESS alone.
        if (!known) {
            return LDAP_PARAM_ERROR;
        }
    }
    // A null list, an empty one or one of separators alone names no protocol and is an error, not
    // a default.
    return found != 0 ? LDAP_SUCCESS : LDAP_PARAM_ERROR;
}

// Held by ldap_ssl_client_init from start to end, so it covers g_ssl_ready and the writing of the
// trust file.
[[maybe_unused]] std::mutex g_ssl_lock;
// Set as the last step of a successful ldap_ssl_client_init; after a failure it stays false and
// the call may be repeated.
[[maybe_unused]] bool g_ssl_ready = false;
// Kept outside write_trust_file because the exit handler takes no arguments and needs the path.
std::string g_trust_dir;

[[maybe_unused]] void remove_trust_dir() {
    if (!g_trust_dir.empty()) {
        // The file goes first, since rmdir removes an empty directory and no other.
        unlink((g_trust_dir + "/trusted.pem").c_str());
        rmdir(g_trust_dir.c_str());
    }
}

// The certificates of the key database as one PEM file in a private directory, removed when
// the process ends.
[[maybe_unused]] int write_trust_file(const char* keyring, const char* password, std::string* path) {
    // The key database is read as a DER-encoded PKCS#12 file. One that cannot be opened or decoded
    // gives LDAP_PARAM_ERROR, while a password that does not open it gives
    // LDAP_INVALID_CREDENTIALS below.
    FILE* in = std::fopen(keyring, "rb");
    if (in == nullptr) {
        return LDAP_PARAM_ERROR;
    }
    PKCS12* p12 = d2i_PKCS12_fp(in, nullptr);
    std::fclose(in);
    if (p12 == nullptr) {
        return LDAP_PARAM_ERROR;
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    // Must start as null: PKCS12_parse appends to a stack it is given and makes a new one for
    // null.
    STACK_OF(X509)* chain = nullptr;
    int ok = PKCS12_parse(p12, password, &key, &cert, &chain);
    PKCS12_free(p12);
    if (ok != 1) {
        return LDAP_INVALID_CREDENTIALS;
    }
    // The private key has no use here; the file written below holds certificates alone.
    EVP_PKEY_free(key);
    // mkdtemp replaces the six X's in place, so this has to be a writable array, and creates the
    // directory with access for its owner alone.
    char dir[] = "/tmp/xrmldap-XXXXXX";
    // Stays the result when the directory or the file cannot be created.
    int rc = LDAP_LOCAL_ERROR;
    if (mkdtemp(dir) != nullptr) {
        g_trust_dir = dir;
        // Registered as soon as the directory exists, so that it is also removed when a later step
        // fails.
        std::atexit(remove_trust_dir);
        *path = g_trust_dir + "/trusted.pem";
        FILE* out = std::fopen(path->c_str(), "w");
        int count = 0;
        if (out != nullptr) {
            // cert is the certificate that belongs to the private key and is null in a database
            // without one; its certificates then all come in the chain.
            if (cert != nullptr && PEM_write_X509(out, cert) == 1) {
                ++count;
            }
            for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
                if (PEM_write_X509(out, sk_X509_value(chain, i)) == 1) {
                    ++count;
                }
            }
            // fclose is checked because buffered data may first fail to reach the disk there. A
            // file without a single certificate counts as a failure, since nothing could be
            // verified against it.
            rc = std::fclose(out) == 0 && count > 0 ? LDAP_SUCCESS : LDAP_LOCAL_ERROR;
        }
    }
    X509_free(cert);
    sk_X509_pop_free(chain, X509_free);
    return rc;
}

// The stash file's path: the key database's with its extension replaced. "/etc/ldap/key.kdb" gives
// "/etc/ldap/key.sth". A dot before the last slash belongs to a directory, so "/etc/a.b/key" gives
// "/etc/a.b/key.sth".
[[maybe_unused]] std::string stash_beside(const std::string& keyring) {
    size_t slash = keyring.rfind('/');
    size_t dot = keyring.rfind('.');
    std::string base =
        dot != std::string::npos && (slash == std::string::npos || dot > slash)
            ? keyring.substr(0, dot)
            : keyring;
    return base + ".sth";
}

// The priority the process's SSL policy set (Suite B, signature algorithms), empty without one.
std::string g_priority;

// The string is remembered after libldap has taken it, and set_ciphers then uses it as the base of
// later cipher lists; a list set earlier is not rebuilt. No entry is made in lists_by_priority, as
// there are no named suites to check against.
int set_priority(const std::string& priority) {
    int rc = set_native(nullptr, LDAP_OPT_X_TLS_CIPHER_SUITE, priority.c_str());
    if (rc == LDAP_SUCCESS) {
        g_priority = priority;
    }
    return rc;
}

// The cipher lists set so far by their priority strings (first offers and second tries): a
// connection's handshake finds its list by the priority it was given (its own, or the
// process's it took over). Lists are kept until the process ends, so a session may point at
// its list (gnutls_session_set_ptr, which libldap leaves to its callers).
std::mutex g_lists_lock;
// Callers hold g_lists_lock. The map is allocated and not deleted, so that its lists outlive the
// static destructors and the plain pointers kept in sessions and in t_refused remain valid.
std::map<std::string, std::shared_ptr<const CipherList>>& lists_by_priority() {
    static auto* lists = new std::map<std::string, std::shared_ptr<const CipherList>>;
    return *lists;
}

// The list whose suite this thread's last handshake refused, and whether the operation is on
// its second try (libldap makes its connections in the caller's thread).
thread_local const CipherList* t_refused = nullptr;
// Affects just the message of check_chosen_suite. The limit of one more try comes from
// with_suite_retry, which runs the operation at most twice.
thread_local bool t_retrying = false;

// At the server's Finished, the suite in force: a TLS 1.2 (or older) suite that the
// connection's list does not name ends the handshake before any data goes over it (the
// priority also admits the combinations of the named suites' parts); TLS 1.3 suites follow
// the protocol versions.
int check_chosen_suite(gnutls_session_t session, unsigned, unsigned, unsigned incoming,
                       const gnutls_datum_t*) {
    // The pointer that on_tls_connect stored in the session. Returning 0 from this hook lets the
    // handshake go on; a negative value ends it.
    const auto* list = static_cast<const CipherList*>(gnutls_session_get_ptr(session));
    // The hook is also called for the client's own Finished, with incoming 0; that one is passed
    // over.
    if (!incoming || list == nullptr)
        return 0;
    if (gnutls_protocol_get_version(session) == GNUTLS_TLS1_3)
        return 0;
    // The three parts identify the suite up to TLS 1.2. With the list "2F3D", a server may pick
    // RSA with AES-256-CBC and SHA1, the cipher of 3D and the MAC of 2F; no entry has all three,
    // so it is refused.
    const gnutls_kx_algorithm_t kx = gnutls_kx_get(session);
    const gnutls_cipher_algorithm_t cipher = gnutls_cipher_get(session);
    const gnutls_mac_algorithm_t mac = gnutls_mac_get(session);
    if (cipher_list_admits(*list, gnutls_kx_get_name(kx), gnutls_cipher_get_name(cipher),
                           gnutls_mac_get_name(mac)))
        return 0;
    // GnuTLS may have no name for the combination, hence the "?" in the message.
    const char* suite = gnutls_cipher_suite_get_name(kx, cipher, mac);
    const bool again = !t_retrying && !list->retry.empty();
    std::fprintf(stderr, "libxrmldap: the server chose the cipher suite %s, which the cipher "
                 "specification does not name%s\n", suite != nullptr ? suite : "?",
                 again ? "; trying once more, offering TLS 1.2 with the named suites alone" : "");
    // Carries the cause past libldap to with_suite_retry, which could not tell a refused suite
    // from another connection failure by the return code.
    t_refused = list;
    return GNUTLS_E_UNKNOWN_CIPHER_SUITE;
}

// libldap's call before a connection's handshake (ssl: its GnuTLS session record, whose first
// member is the session): with a cipher list of ours, the chosen suite is checked.
void on_tls_connect(LDAP* ld, void* ssl, void*, void*) {
    // The priority string in force is the key to the list. A string that set_ciphers did not
    // register, such as one from set_priority, is normally not found, and the session then goes on
    // without the check.
    char* priority = nullptr;
    if (ssl == nullptr || get_native(ld, LDAP_OPT_X_TLS_CIPHER_SUITE, &priority) != LDAP_SUCCESS ||
        priority == nullptr)
        return;
    std::shared_ptr<const CipherList> list;
    {
        // The lock covers the lookup and the copy of the shared pointer, because set_ciphers may
        // be inserting from another thread.
        std::lock_guard<std::mutex> lock(g_lists_lock);
        auto found = lists_by_priority().find(priority);
        if (found != lists_by_priority().end())
            list = found->second;
    }
    ldap_memfree(priority);
    if (list == nullptr)
        return;
    gnutls_session_t session = *static_cast<gnutls_session_t*>(ssl);
    // The session gets a plain pointer that outlives the local shared_ptr: the map keeps its own
    // reference, and its entries are neither removed nor replaced. The const_cast is there for
    // GnuTLS's signature; the hook just reads the list.
    gnutls_session_set_ptr(session, const_cast<CipherList*>(list.get()));
    // The post hook runs once the Finished message has been processed, when the version and the
    // suite are settled.
    gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_FINISHED, GNUTLS_HOOK_POST,
                                       check_chosen_suite);
}

// An operation that may open the connection (failed: fails(rc)). When its handshake ended on
// a suite the list does not name, chosen from the combinations that the first offer admits
// besides the named suites, the connection is tried once more with the list's second offer.
template <typename Op, typename Fails>
int with_suite_retry(LDAP* ld, Op op, Fails fails) {
    // Cleared first, so that a refusal left on this thread by an earlier call is not taken for one
    // of this operation.
    t_refused = nullptr;
    int rc = op();
    const CipherList* refused = t_refused;
    t_refused = nullptr;
    // A second try needs all of these: a failed operation, a refused suite as its mark, a second
    // offer that differs from the first, and a connection to put it on.
    if (!fails(rc) || refused == nullptr || refused->retry.empty() || ld == nullptr)
        return rc;
    // The second offer replaces the connection's cipher suite for good, so later reconnects use it
    // too. If it cannot be set, the first try's result is returned.
    if (set_tls(ld, LDAP_OPT_X_TLS_CIPHER_SUITE, refused->retry.c_str()) != LDAP_SUCCESS)
        return rc;
    t_retrying = true;
    // The operation may therefore run twice with the same arguments: op must be repeatable, and
    // what it captures by reference must still be alive. A second refusal is returned as it is.
    rc = op();
    t_retrying = false;
    t_refused = nullptr;
    return rc;
}

// For calls that return a status. ldap_search_ext belongs here as well, since it delivers its
// message id through a pointer.
bool failed_status(int rc) { return rc != LDAP_SUCCESS; }
// For calls that return the message id itself, where a positive number is a success.
bool failed_msgid(int msgid) { return msgid < 0; }

// A cipher specification for the process (ld null) or a connection, translated; one that
// cannot be mapped, or names a refused suite, is refused, the reason on standard error and in
// the connection's error text.
int set_ciphers(LDAP* ld, const void* value) {
    CipherList list;
    std::string why;
    // The base is whatever priority the process has at this moment, so Suite B or signature
    // algorithms have to be set before the ciphers to take part in them.
    if (!cipher_priority(static_cast<const char*>(value), g_priority, &list, &why)) {
        why = "libxrmldap: " + why;
        std::fprintf(stderr, "%s\n", why.c_str());
        if (ld != nullptr) {
            // Stored as the diagnostic message, so that a caller reads it back with
            // XRM_OPT_ERROR_TEXT or XRM_OPT_ERROR_STRING.
            set_native(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, why.c_str());
        }
        return LDAP_PARAM_ERROR;
    }
    if (!list.warning.empty())
        std::fprintf(stderr, "libxrmldap: %s\n", list.warning.c_str());
    {
        // The list is registered before the option is set below; otherwise a handshake could run
        // with the new priority, find no list and skip the check. An entry that exists is kept,
        // because sessions may point at it.
        std::lock_guard<std::mutex> lock(g_lists_lock);
        auto& known = lists_by_priority()[list.priority];
        if (known == nullptr)
            known = std::make_shared<const CipherList>(list);
        // The second offer's string leads to the same list, so a connection on its second try is
        // held to the same named suites.
        if (!list.retry.empty()) {
            auto& second = lists_by_priority()[list.retry];
            if (second == nullptr)
                second = known;
        }
    }
    static std::once_flag hooked;
    // Once is enough, as the callback is set for the process and looks up each connection's list
    // itself. It waits for the first cipher specification because without one there is nothing to
    // check.
    std::call_once(hooked, [] {
        set_native(nullptr, LDAP_OPT_X_TLS_CONNECT_CB,
                   reinterpret_cast<const void*>(&on_tls_connect));
    });
    // Goes through set_tls because an existing TLS context would keep the old suites.
    return set_tls(ld, LDAP_OPT_X_TLS_CIPHER_SUITE, list.priority.c_str());
}

// libldap gives its client-side failures negative codes (-1 server down ... -17); this library
// reports them as 81 to 97.
constexpr int XRM_LOCAL_ERROR = 82;

// 80 - code maps -1 to 81 and -17 to 97. Zero, the server's positive results and anything below
// -17 pass unchanged.
int xrm_code(int code) { return code < 0 && code >= -17 ? 80 - code : code; }

// The inverse of xrm_code: 81 becomes -1 and 97 becomes -17; other codes pass unchanged.
int native_code(int code) { return code >= 81 && code <= 97 ? 80 - code : code; }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int ldap_set_option(LDAP* ld, int option,
                                                            const void* value) {
    // This library's option numbers are translated here; any other number goes to libldap
    // untouched.
    switch (option) {
        case XRM_OPT_TIMEOUT: {
            if (value == nullptr) {
                return LDAP_PARAM_ERROR;
            }
            // 0 or less: no time-out (libldap's -1; a zero one would fail every operation).
            int seconds = *static_cast<const int*>(value);
            // 30 becomes {30, 0}, while 0 and -5 both become {-1, 0}.
            struct timeval tv = {seconds > 0 ? seconds : -1, 0};
            int rc = set_native(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
            // One number sets both the limit for connecting and the one for waiting on results. If
            // the second call fails, the first limit remains set.
            return rc != LDAP_SUCCESS ? rc : set_native(ld, LDAP_OPT_TIMEOUT, &tv);
        }
        case XRM_OPT_REFERRALS:
            return set_native(ld, LDAP_OPT_REFERRALS, value);
        case XRM_OPT_PROTOCOL_VERSION:
            return set_native(ld, LDAP_OPT_PROTOCOL_VERSION, value);
        case XRM_OPT_SSL_CIPHER:
        case XRM_OPT_SSL_CIPHER_EX:
            return set_ciphers(ld, value);
        case XRM_OPT_SSL_SECURITY_PROTOCOL: {
            int minimum = 0;
            int rc = lowest_protocol(static_cast<const char*>(value), &minimum);
            // Just the lowest version of the list is applied, as a minimum; versions above it are
            // not limited here.
            return rc != LDAP_SUCCESS ? rc : set_tls(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &minimum);
        }
        case XRM_OPT_ERROR_TEXT:
        case XRM_OPT_ERROR_STRING:
            // The error text can be read through ldap_get_option but not set by callers.
            return LDAP_PARAM_ERROR;
        default:
            return set_native(ld, option, value);
    }
}

__attribute__((visibility("default"))) int ldap_get_option(LDAP* ld, int option, void* value) {
    switch (option) {
        case XRM_OPT_TIMEOUT: {
            // libldap returns an allocated timeval, or null when no time-out was set. Null and the
            // stored -1 both read back as 0, matching what ldap_set_option takes for no time-out.
            // With a null value the result code is all the caller gets.
            struct timeval* tv = nullptr;
            int rc = get_native(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
            if (rc == LDAP_SUCCESS && value != nullptr) {
                *static_cast<int*>(value) =
                    tv != nullptr && tv->tv_sec > 0 ? static_cast<int>(tv->tv_sec) : 0;
            }
            ldap_memfree(tv);
            return rc;
        }
        case XRM_OPT_REFERRALS:
            return get_native(ld, LDAP_OPT_REFERRALS, value);
        case XRM_OPT_PROTOCOL_VERSION:
            return get_native(ld, LDAP_OPT_PROTOCOL_VERSION, value);
        case XRM_OPT_ERROR_TEXT:
        case XRM_OPT_ERROR_STRING:
            return get_native(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, value);
        case XRM_OPT_SSL_CIPHER:
        case XRM_OPT_SSL_CIPHER_EX:
            // Returns the translated priority string, not the codes that were set; after a second
            // try it is the second offer's.
            return get_native(ld, LDAP_OPT_X_TLS_CIPHER_SUITE, value);
        default:
            return get_native(ld, option, value);
    }
}

__attribute__((visibility("default"))) int ldap_get_errno(LDAP* ld) {
    // Stays the result for a null connection, which the caller sees as 89 after xrm_code. A failed
    // query gives 82.
    int code = LDAP_PARAM_ERROR;
    if (ld != nullptr && get_native(ld, LDAP_OPT_RESULT_CODE, &code) != LDAP_SUCCESS) {
        code = LDAP_LOCAL_ERROR;
    }
    return xrm_code(code);
}

__attribute__((visibility("default"))) char* ldap_err2string(int code) {
    using fn_t = char* (*)(int);
    static fn_t fn = reinterpret_cast<fn_t>(dlsym(RTLD_NEXT, "ldap_err2string"));
    // Callers pass this library's codes, so 81 is turned back into -1 before libldap looks up its
    // text. The string belongs to libldap and must not be freed.
    return fn != nullptr ? fn(native_code(code)) : nullptr;
}

__attribute__((visibility("default"))) int ldap_simple_bind_s(LDAP* ld, const char* dn,
                                                              const char* password) {
    using fn_t = int (*)(LDAP*, const char*, const char*);
    static fn_t fn = reinterpret_cast<fn_t>(dlsym(RTLD_NEXT, "ldap_simple_bind_s"));
    // The retry judges libldap's own code, and the translation follows once, on the final result.
    return fn != nullptr
               ? xrm_code(with_suite_retry(ld, [&] { return fn(ld, dn, password); }, failed_status))
               : XRM_LOCAL_ERROR;
}

__attribute__((visibility("default"))) int ldap_simple_bind(LDAP* ld, const char* dn,
                                                            const char* password) {
    using fn_t = int (*)(LDAP*, const char*, const char*);
    static fn_t fn = reinterpret_cast<fn_t>(dlsym(RTLD_NEXT, "ldap_simple_bind"));
    // Not passed through xrm_code: a failure of -1 would become 81, which a caller would take for
    // a message id.
    return fn != nullptr ? with_suite_retry(ld, [&] { return fn(ld, dn, password); }, failed_msgid)
                         : -1;
}

__attribute__((visibility("default"))) int ldap_search_s(LDAP* ld, const char* base, int scope,
                                                         const char* filter, char** attrs,
                                                         int attrsonly, LDAPMessage** res) {
    using fn_t = int (*)(LDAP*, const char*, int, const char*, char**, int, LDAPMessage**);
    static fn_t fn = reinterpret_cast<fn_t>(dlsym(RTLD_NEXT, "ldap_search_s"));
    // A search may be the first operation on a connection and so open it, which is why it gets the
    // same retry as a bind.
    return fn != nullptr ? xrm_code(with_suite_retry(
                               ld, [&] { return fn(ld, base, scope, filter, attrs, attrsonly, res); },
                               failed_status))
                         : XRM_LOCAL_ERROR;
}

__attribute__((visibility("default"))) int ldap_search_ext(LDAP* ld, const char* base, int scope,
                                                           const char* filter, char** attrs,
                                                           int attrsonly, LDAPControl** server,
                                                           LDAPControl** client,
                                                           struct timeval* timeout,
                                                           int sizelimit, int* msgid) {
    using fn_t = int (*)(LDAP*, const char*, int, const char*, char**, int, LDAPControl**,
                         LDAPControl**, struct timeval*, int, int*);
    static fn_t fn = reinterpret_cast<fn_t>(dlsym(RTLD_NEXT, "ldap_search_ext"));
    return fn != nullptr ? xrm_code(with_suite_retry(
                               ld,
                               [&] {
                                   return fn(ld, base, scope, filter, attrs, attrsonly, server,
                                             client, timeout, sizelimit, msgid);
                               },
                               failed_status))
                         : XRM_LOCAL_ERROR;
}

__attribute__((visibility("default"))) int ldap_result2error(LDAP* ld, LDAPMessage* res,
                                                             int freeit) {
    using fn_t = int (*)(LDAP*, LDAPMessage*, int);
    static fn_t fn = reinterpret_cast<fn_t>(dlsym(RTLD_NEXT, "ldap_result2error"));
    // There is no retry here, since the result has already arrived and no connection is opened to
    // read its code.
    return fn != nullptr ? xrm_code(fn(ld, res, freeit)) : XRM_LOCAL_ERROR;
}

__attribute__((visibility("default"))) int ldap_get_lderrno(LDAP* ld, char** matched,
                                                            char** text) {
    // Both texts are reported as absent. The pointers are cleared even when the call goes on to
    // return an error, so a caller can test or free them without having set them first.
    if (matched != nullptr) {
        *matched = nullptr;
    }
    if (text != nullptr) {
        *text = nullptr;
    }
    return ldap_get_errno(ld);
}

__attribute__((visibility("default"))) LDAP* ldap_ssl_init(const char* host, int port,
                                                           const char*) {
    // These characters would end the host part of the URI built below or start another part of it,
    // so such a name is refused instead of being escaped.
    if (host == nullptr || *host == '\0' || strpbrk(host, "/?#@ ") != nullptr) {
        return nullptr;
    }
    std::string uri = std::string("ldaps://") + host;
    if (strchr(host, ':') == nullptr) {
        uri += ":" + std::to_string(port > 0 ? port : 636);
    }
    LDAP* ld = nullptr;
    // This creates the handle without connecting; the handshake comes with the first operation,
    // which leaves room to set ciphers and protocols in between.
    if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS) {
        return nullptr;
    }
    return ld;
}

#ifndef XRMLDAP_WITHOUT_CLIENT_INIT
__attribute__((visibility("default"))) int ldap_ssl_client_init(const char* keyring,
                                                                const char* keyring_pw, int,
                                                                int* reason) {
    // A second thread waits here until the first has finished, and then finds the library
    // initialised instead of writing another trust file.
    std::lock_guard<std::mutex> hold(g_ssl_lock);
    if (reason != nullptr) {
        *reason = 0;
    }
    if (g_ssl_ready) {
        return XRM_SSL_ALREADY_INITIALIZED;
    }
    // Of the reason codes, 1 stands for a missing key database name, 2 for a stash file that could
    // not be read and 3 for a failure in the trust file or in setting the options.
    if (keyring == nullptr || *keyring == '\0') {
        if (reason != nullptr) {
            *reason = 1;
        }
        return LDAP_PARAM_ERROR;
    }
    char stashed[TRV_STASH_MAX_PASSWORD + 1] = {0};
    const char* password = keyring_pw;
    // A null or empty password means that it is to be read from the stash file next to the key
    // database.
    if (password == nullptr || *password == '\0') {
        if (trv_stash_read_file(stash_beside(keyring).c_str(), stashed) != 0) {
            if (reason != nullptr) {
                *reason = 2;
            }
            return LDAP_PARAM_ERROR;
        }
        password = stashed;
    }
    std::string trust;
    int rc = write_trust_file(keyring, password, &trust);
    // Wiped on success and failure alike, as soon as the password has been used; unlike memset,
    // explicit_bzero is not dropped by the compiler.
    explicit_bzero(stashed, sizeof stashed);
    if (rc == LDAP_SUCCESS) {
        int demand = LDAP_OPT_X_TLS_DEMAND;
        // Set for the process, where inherit_tls_settings picks up both values for connections
        // that get a context of their own.
        rc = set_native(nullptr, LDAP_OPT_X_TLS_CACERTFILE, trust.c_str());
        if (rc == LDAP_SUCCESS) {
            rc = set_native(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
        }
    }
    if (rc != LDAP_SUCCESS) {
        if (reason != nullptr) {
            *reason = 3;
        }
        return rc;
    }
    g_ssl_ready = true;
    return LDAP_SUCCESS;
}
#endif

__attribute__((visibility("default"))) int ldap_ssl_set_fips_mode_np(int on) {
    return on == 0 || on == 1 ? LDAP_SUCCESS : LDAP_PARAM_ERROR;
}

__attribute__((visibility("default"))) int ldap_ssl_set_suiteb_mode(const char* mode) {
    // The modes are compared as exact strings; null or another value is refused and leaves the
    // current priority alone.
    if (mode != nullptr && strcmp(mode, "128") == 0) {
        return set_priority("SUITEB128");
    }
    if (mode != nullptr && strcmp(mode, "192") == 0) {
        return set_priority("SUITEB192");
    }
    return LDAP_PARAM_ERROR;
}

#ifndef XRMLDAP_WITHOUT_SIGALG
__attribute__((visibility("default"))) int ldap_ssl_set_extn_sigalg(const char* list) {
    static const char kPrefix[] = "TRV_TLS_SIGALG_";
    // All signature algorithms are taken out first and the named ones added back.
    // "TRV_TLS_SIGALG_RSA_WITH_SHA256" gives "NORMAL:-SIGN-ALL:+SIGN-RSA-SHA256".
    std::string priority = "NORMAL:-SIGN-ALL";
    std::string text = list != nullptr ? list : "";
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(',', at);
        // Blanks are not trimmed, and an empty name between two commas fails the prefix test
        // below. A comma at the very end is accepted, because the loop stops there.
        std::string name = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        // RSA_WITH_SHA256 -> SIGN-RSA-SHA256, ECDSA_WITH_SHA384 -> SIGN-ECDSA-SHA384.
        size_t with = name.find("_WITH_");
        if (name.rfind(kPrefix, 0) != 0 || with == std::string::npos) {
            return LDAP_PARAM_ERROR;
        }
        // The prefix has 15 characters, so "_WITH_" at 18 leaves the 3 of "RSA". When "WITH_"
        // directly follows the prefix, it is found at 14 and the count wraps to npos; the kind is
        // then the whole rest, which the next test refuses.
        std::string kind = name.substr(sizeof kPrefix - 1, with - (sizeof kPrefix - 1));
        std::string hash = name.substr(with + 6);
        if ((kind != "RSA" && kind != "ECDSA") || hash.rfind("SHA", 0) != 0) {
            return LDAP_PARAM_ERROR;
        }
        priority += ":+SIGN-" + kind + "-" + hash;
    }
    // A string no longer than the base means that the list was null or empty; it is refused, since
    // it would leave no signature algorithm at all. The process's priority changes here alone,
    // after the whole list has been accepted.
    return priority.size() > sizeof "NORMAL:-SIGN-ALL" - 1 ? set_priority(priority)
                                                            : LDAP_PARAM_ERROR;
}
#endif

// The list is cleared before the refusal, so a caller that passes it on to ldap_server_free_list
// hands over null.
__attribute__((visibility("default"))) int ldap_server_locate(const char*, void** list) {
    if (list != nullptr) {
        *list = nullptr;
    }
    return LDAP_NOT_SUPPORTED;
}

// Has nothing to release, because ldap_server_locate returns no list.
__attribute__((visibility("default"))) void ldap_server_free_list(void*) {}

// The copy comes from ber_memalloc, so the caller releases it with ldap_memfree. *out is cleared
// before the input is looked at and stays null on a failure.
static int copy_text(const char* in, unsigned long length, char** out) {
    if (out == nullptr) {
        return LDAP_PARAM_ERROR;
    }
    *out = nullptr;
    if (in == nullptr) {
        return LDAP_PARAM_ERROR;
    }
    // A length of 0 means that the text ends with a NUL; otherwise exactly that many bytes are
    // copied and the input needs no terminator.
    size_t n = length != 0 ? length : strlen(in);
    char* copy = static_cast<char*>(ber_memalloc(n + 1));
    if (copy == nullptr) {
        return LDAP_NO_MEMORY;
    }
    memcpy(copy, in, n);
    copy[n] = '\0';
    *out = copy;
    return LDAP_SUCCESS;
}

// Local text is taken to be UTF-8 already, so both directions copy the bytes unchanged and reject
// none as invalid.
__attribute__((visibility("default"))) int ldap_xlate_local_to_utf8(const char* in,
                                                                    unsigned long length,
                                                                    char** out) {
    return copy_text(in, length, out);
}

__attribute__((visibility("default"))) int ldap_xlate_utf8_to_local(const char* in,
                                                                    unsigned long length,
                                                                    char** out) {
    return copy_text(in, length, out);
}

__attribute__((visibility("default"))) char* ldap_get_locale(void) {
    // An array and not a literal, because the interface returns a plain char*. It is static
    // storage, which the caller must not free.
    static char locale[] = "C";
    return locale;
}

__attribute__((visibility("default"))) int ldap_set_locale(const char*) { return LDAP_SUCCESS; }

__attribute__((visibility("default"))) void ldap_ber_free(BerElement* ber, int freebuf) {
    ber_free(ber, freebuf);
}

__attribute__((visibility("default"))) int ldap_count_attributes(LDAP* ld, LDAPMessage* entry) {
    // -1 marks a bad argument and so differs from 0, an entry without attributes.
    if (ld == nullptr || entry == nullptr) {
        return -1;
    }
    int count = 0;
    BerElement* ber = nullptr;
    // The first call allocates ber as the cursor that the next calls advance; each name returned
    // is a copy to be freed.
    for (char* a = ldap_first_attribute(ld, entry, &ber); a != nullptr;
         a = ldap_next_attribute(ld, entry, ber)) {
        ++count;
        ldap_memfree(a);
    }
    // With 0 the cursor alone is freed, because the buffer it reads belongs to the entry, which
    // the caller still holds.
    ber_free(ber, 0);
    return count;
}
}
