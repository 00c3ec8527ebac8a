/*
 * Runs SSL and TLS sessions over TCP sockets through the trv_ toolkit. initSSL comes first: it
 * stores the process-wide settings and makes the thread key; each SSLConnectionState then builds a
 * client environment from those settings and lends it, with its I/O time-out and one resumption
 * value, to the connections opened on it. Reads and writes go through kitTransfer into the
 * toolkit, which calls back into timedIo; a time-out there finds its SSLConnection through the
 * thread key, so a connection makes itself current before it enters the toolkit. SSLFactory
 * accepts server sessions with an environment of its own, and SSLIDWatcher warns when a peer's
 * session ids change too fast.
 */
#include "reverseproxy/datastreams/ssl_connection.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "reverseproxy/datastreams/socket_util.h"
#include "reverseproxy/datastreams/stream_status.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/config_iface.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/sock_error.h"
#include "webruntime/webcore/timed_io.h"

// Shared by the whole process and read without a lock whenever an environment is built, so
// initState and shutdownState must not run while another thread creates a state or opens a
// connection.
SSLSettings SSLConnectionState::settings_;
VRWTRVAttrList* SSLConnectionState::trvAttr_ = nullptr;
bool SSLConnection::pre610CompatMode_ = false;
// The value is only a filler; pthreadKeyMade_ tells whether the key may be used.
pthread_key_t SSLConnection::pthreadKey_ = static_cast<pthread_key_t>(~0u);
bool SSLConnection::pthreadKeyMade_ = false;
ks_trace_component_public* SSLConnection::snoop_ = nullptr;
vrwtrace_s_t* SSLConnection::trvTrc_ = nullptr;
// 0 switches the watchers off.
uint32_t SSLIDWatcher::maxRenegCountPerMin_ = 0;
int64_t (*SSLIDWatcher::clock_)() = nullptr;

#define SSL_TRACE(level, ...) VRWTRACE(SSLConnection::trvTrc_, level, __VA_ARGS__)

namespace {

constexpr int kConnectionReset = 10054;

// Apart from logKit so that a caller with no toolkit error at hand can pass its own code and text,
// as createSSLEnvironment does when neither a password nor a stash file is set.
void logKitFailure(const char* call, int rc, const char* text) {
    VRW_LOG(VRW_SVC_WKQ, WKQ_S_SSL, VRW_SVC_WARNING, kswssl::kKitCallFailed, "%s%x%s", call,
            static_cast<unsigned>(rc), text);
}

void logKit(const char* call, int rc) {
    logKitFailure(call, rc, trv_strerror(rc));
}

// kNoServerDN is only a warning because the connection goes on after it; the other ids logged here
// go with an open that fails.
void logServer(uint32_t id, const char* server) {
    VRW_LOG(VRW_SVC_WKQ, WKQ_S_SSL, id == kswssl::kNoServerDN ? VRW_SVC_WARNING : VRW_SVC_ERROR, id,
            "%s", server != nullptr ? server : "");
}

void closeSocket(uint64_t sock) {
    if (kswSnoopNotes(SSLConnection::snoop_)) {
        ks_trace(SSLConnection::snoop_, __FILE__, __LINE__, 9, "Closing socket.");
    }
    KSWSocketUtil::close(SSLConnection::snoop_, sock);
}

// Takes the pointer by reference and clears it, so a second call does nothing. The socket is left
// to the caller, which must close it afterwards: closed earlier, its number could be given to
// another descriptor while the toolkit still uses it.
void closeHandle(trv_handle*& cell) {
    if (cell != nullptr) {
        trv_secure_soc_close(cell);
        delete cell;
        cell = nullptr;
    }
}

const char* orEmpty(const std::string& s) {
    return s.c_str();
}

// Null before initSSL has made the key, and on a thread where no connection is current.
SSLConnection* currentConnection() {
    return SSLConnection::pthreadKeyMade_
               ? static_cast<SSLConnection*>(pthread_getspecific(SSLConnection::pthreadKey_))
               : nullptr;
}

// The user data is the four bytes that openConnectionCommon attached as TRV_USER_DATA. They are
// copied out, so their alignment does not matter; without user data the result is 0, which means
// no limit.
uint32_t timeoutOf(void* userData) {
    uint32_t t = 0;
    if (userData != nullptr) {
        std::memcpy(&t, userData, sizeof t);
    }
    return t;
}

// The kit's I/O call-backs: reads and writes bounded by the state's I/O time-out; a time-out
// marks the thread's current connection. On a request fiber a wait parks the fiber: the
// connection is taken before, since other fibers of the thread make theirs current meanwhile.
int timedIo(bool write, int fd, void* buffer, int length, void* userData) {
    uint32_t seconds = timeoutOf(userData);
    ksw_timeval tv{static_cast<int32_t>(seconds), 0};
    int timedOut = 0;
    SSLConnection* c = currentConnection();
    int n = write ? ksw_timed_write(fd, static_cast<const char*>(buffer), length, KSW_IO_PARK,
                                    seconds > 0 ? &tv : nullptr, &timedOut)
                  : ksw_timed_read(fd, static_cast<char*>(buffer), length, KSW_IO_PARK,
                                   seconds > 0 ? &tv : nullptr, &timedOut);
    // Example: this fiber waits for connection 1 and parks, and another fiber makes connection 2
    // current. Without this line, a later call-back within the same toolkit call would mark
    // connection 2 as timed out.
    if (c != nullptr && currentConnection() != c) {
        pthread_setspecific(SSLConnection::pthreadKey_, c);
    }
    if (timedOut == 0) {
        return n;
    }
    // With no current connection there is nothing to mark, so the caller will see a plain failure
    // and the trace is the only record that it was a time-out.
    if (c == nullptr) {
        SSL_TRACE(1, write ? "ksw_ssl_simple_timed_write: sslConnection NULL"
                           : "ksw_ssl_simple_timed_read: sslConnection NULL");
        return -1;
    }
    // In this mode the result of the timed call goes back as it is and the connection is not
    // marked.
    if (SSLConnection::getPre610CompatMode()) {
        return n;
    }
    // The toolkit gets -1 with this error number and fails its call. The mark set next is what
    // lets doRead and doWrite report kTimeout instead of an ordinary failure.
    ksw_sock_set_error(kConnectionReset);
    if (write) {
        c->setWriteTimedOut(true);
    } else {
        c->setReadTimedOut(true);
    }
    return -1;
}

int ioRead(int fd, void* buffer, int length, void* userData) {
    return timedIo(false, fd, buffer, length, userData);
}

int ioWrite(int fd, void* buffer, int length, void* userData) {
    return timedIo(true, fd, buffer, length, userData);
}

int ioSocketOptions(int fd, int phase) {
    // TCP_NODELAY is off before the handshake, so that small handshake writes can be joined, and
    // on in the other phases, so that data goes out without delay. The result is dropped: a socket
    // that refuses the option can still carry the session.
    KSWSocketUtil::setNagle(static_cast<uint64_t>(fd), phase != TRV_SOCKOPT_BEFORE_HANDSHAKE);
    return 0;
}

// Cancellation is off around each kit read and write; a pending cancellation acts after.
class NoCancel {
  public:
    NoCancel() { ok_ = pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_) == 0; }
    bool ok() const { return ok_; }
    // There is no destructor to do this, so whoever makes a NoCancel must call restore on the way
    // out.
    bool restore() {
        int ignored = 0;
        bool restored = pthread_setcancelstate(old_, &ignored) == 0;
        // A cancellation that arrived during the transfer takes effect here, with the toolkit call
        // finished. A thread that had cancellation disabled before keeps it so and is not tested.
        if (restored && old_ == PTHREAD_CANCEL_ENABLE) {
            pthread_testcancel();
        }
        return restored;
    }

  private:
    int old_ = PTHREAD_CANCEL_ENABLE;
    bool ok_;
};

// One kit read or write with cancellation off; false (logged) when the cancellation state
// cannot be switched.
bool kitTransfer(bool write, trv_handle h, char* buffer, uint64_t length, int* n, int* rc) {
    NoCancel nc;
    if (!nc.ok()) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_SSL, VRW_SVC_ERROR, kswssl::kCancelState, "%d", errno);
        return false;
    }
    // The toolkit counts in int, so a longer request is cut: 3 GiB becomes 0x7fffffff bytes.
    // Callers must go by the returned count, not by the length they asked for.
    int len = length > 0x7fffffffULL ? 0x7fffffff : static_cast<int>(length);
    *rc = write ? trv_secure_soc_write(h, buffer, len, n) : trv_secure_soc_read(h, buffer, len, n);
    if (!nc.restore()) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_SSL, VRW_SVC_ERROR, kswssl::kCancelState, "%d", errno);
        return false;
    }
    return true;
}

// Asks the environment rather than the settings, so the trace shows the values in force after the
// configured attributes were applied. The buffers come with a length and are copied by it.
void traceEnvironment(trv_handle env) {
    char* buf = nullptr;
    int len = 0;
    std::string file = trv_attribute_get_buffer(env, TRV_KEYRING_FILE, &buf, &len) == 0
                           ? std::string(buf, static_cast<size_t>(len))
                           : std::string();
    std::string label = trv_attribute_get_buffer(env, TRV_KEYRING_LABEL, &buf, &len) == 0
                            ? std::string(buf, static_cast<size_t>(len))
                            : std::string();
    int timeout = 0;
    trv_attribute_get_numeric_value(env, TRV_V3_SESSION_TIMEOUT, &timeout);
    SSL_TRACE(9, "Key database: %s, key label: %s", file.c_str(), label.c_str());
    SSL_TRACE(9, "SSL v2: no cipher specifications will be used");
    SSL_TRACE(9, "SSL v3 and TLS session time-out: %d", timeout);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// SSLConnectionState

SSLConnectionState::SSLConnectionState() : ioTimeout_(settings_.ioTimeout_) {
    // A constructor has no result, so a failure stays in status_: check getStatus before using the
    // state. ioTimeout_ was copied from the settings, so a later initState does not change it for
    // this state.
    status_ = createSSLEnvironment();
}

SSLConnectionState::~SSLConnectionState() {
    deleteSSLEnvironment();
}

// The common way out once the environment exists. It takes the environment and the lock down
// together, which leaves the state holding nothing but its status.
uint32_t SSLConnectionState::fail(const char* call, int rc) {
    deleteSSLEnvironment();
    logKit(call, rc);
    return kswssl::kConnectionError;
}

// The order is fixed by the toolkit: open the environment, set its attributes, then initialise it.
// The first failure ends the build with everything released.
uint32_t SSLConnectionState::createSSLEnvironment() {
    SSL_TRACE(8, "CII ENTER createSSLEnvironment");
    int err = pthread_mutex_init(&lock_, nullptr);
    if (err != 0) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_SSL, VRW_SVC_ERROR, kswssl::kMutexFailed, "%d", err);
        return kswssl::kMutexFailed;
    }
    // Set only once the mutex exists, because deleteSSLEnvironment destroys the mutex on the
    // strength of this flag.
    lockMade_ = true;
    sessionValuePresent_ = false;
    std::memset(sessionValue_, 0, sizeof sessionValue_);
    env_ = new trv_handle(nullptr);
    int rc = trv_environment_open(env_);
    if (rc != 0) {
        return fail("trv_environment_open", rc);
    }
    const SSLSettings& s = settings_;
    trv_handle e = *env_;
    // These three helpers turn a toolkit result into 0 or a status. On failure, fail has already
    // closed the environment when they return, so e must not be used again; text names the call in
    // the log.
    auto buf = [&](int id, const std::string& v, const char* text) {
        int r = trv_attribute_set_buffer(e, id, v.c_str(), static_cast<int>(v.size()));
        return r == 0 ? 0u : fail(text, r);
    };
    auto num = [&](int id, int v, const char* text) {
        int r = trv_attribute_set_numeric_value(e, id, v);
        return r == 0 ? 0u : fail(text, r);
    };
    auto en = [&](int id, int v, const char* text) {
        int r = trv_attribute_set_enum(e, id, v);
        return r == 0 ? 0u : fail(text, r);
    };
    uint32_t st = 0;
// Leaves createSSLEnvironment at the first step that fails; the cleanup has been done by then.
#define STEP(x)            \
    if ((st = (x)) != 0) { \
        return st;         \
    }
    STEP(buf(TRV_KEYRING_FILE, s.trv_key_file_, "trv_attribute_set_buffer (TRV_KEYRING_FILE)"));
    // A password wins over a stash file: when both are set, the stash is ignored. With neither,
    // the key database cannot be opened, so the build stops here with a message of its own.
    if (!s.trv_key_pwd_.empty()) {
        STEP(buf(TRV_KEYRING_PW, s.trv_key_pwd_, "trv_attribute_set_buffer (TRV_KEYRING_PW)"));
    } else if (!s.trv_key_stash_.empty()) {
        STEP(buf(TRV_KEYRING_STASH_FILE, s.trv_key_stash_,
                 "trv_attribute_set_buffer (TRV_KEYRING_STASH_FILE)"));
    } else {
        deleteSSLEnvironment();
        logKitFailure("trv_attribute_set_buffer (TRV_KEYRING_STASH_FILE)", 1, "");
        return kswssl::kConnectionError;
    }
    STEP(num(TRV_V2_SIDCACHE_SIZE, 32, "trv_attribute_set_numeric_value (TRV_V2_SIDCACHE_SIZE)"));
    STEP(num(TRV_V3_SIDCACHE_SIZE, 32, "trv_attribute_set_numeric_value (TRV_V3_SIDCACHE_SIZE)"));
    STEP(num(TRV_V2_SESSION_TIMEOUT, s.trv_sslv2_timeout_,
             "trv_attribute_set_numeric_value (TRV_V2_SESSION_TIMEOUT)"));
    STEP(num(TRV_V3_SESSION_TIMEOUT, s.trv_sslv3_timeout_,
             "trv_attribute_set_numeric_value (TRV_V3_SESSION_TIMEOUT)"));
    STEP(en(TRV_PROTOCOL_SSLV2, s.disable_ssl_v2_ ? TRV_PROTOCOL_SSLV2_OFF : TRV_PROTOCOL_SSLV2_ON,
            "trv_attribute_set_enum (TRV_PROTOCOL_SSLV2)"));
    STEP(en(TRV_PROTOCOL_SSLV3, s.disable_ssl_v3_ ? TRV_PROTOCOL_SSLV3_OFF : TRV_PROTOCOL_SSLV3_ON,
            "trv_attribute_set_enum (TRV_PROTOCOL_SSLV3)"));
    STEP(en(TRV_PROTOCOL_TLSV1, s.disable_tls_v1_ ? TRV_PROTOCOL_TLSV1_OFF : TRV_PROTOCOL_TLSV1_ON,
            "trv_attribute_set_enum (TRV_PROTOCOL_TLSV1)"));
    // TLS 1.1 and 1.2 take plain 0 and 1, where the older protocols above have named constants.
    // The settings say disable, so a set flag becomes 0.
    STEP(en(TRV_PROTOCOL_TLSV11, s.disable_tls_v11_ ? 0 : 1,
            "trv_attribute_set_enum (TRV_PROTOCOL_TLSV11)"));
    STEP(en(TRV_PROTOCOL_TLSV12, s.disable_tls_v12_ ? 0 : 1,
            "trv_attribute_set_enum (TRV_PROTOCOL_TLSV12)"));
    // The port is passed on only together with a server name; alone it is ignored.
    if (!s.trv_ldap_server_.empty()) {
        STEP(
            buf(TRV_LDAP_SERVER, s.trv_ldap_server_, "trv_attribute_set_buffer (TRV_LDAP_SERVER)"));
        STEP(num(TRV_LDAP_SERVER_PORT, s.trv_ldap_server_port_,
                 "trv_attribute_set_numeric_value (TRV_LDAP_SERVER_PORT)"));
    }
    if (!s.trv_ldap_user_.empty()) {
        STEP(buf(TRV_LDAP_USER, s.trv_ldap_user_, "trv_attribute_set_buffer (TRV_LDAP_USER)"));
        STEP(buf(TRV_LDAP_USER_PW, s.trv_ldap_user_password_,
                 "trv_attribute_set_buffer (TRV_LDAP_USER_PW)"));
    }
    // From here on, a setting that is zero, false or empty is not passed on at all, which leaves
    // the toolkit's own default in place.
    if (s.crl_cache_size_ != 0) {
        STEP(num(TRV_CRL_CACHE_SIZE, s.crl_cache_size_,
                 "trv_attribute_set_numeric_value (TRV_CRL_CACHE_SIZE)"));
    }
    if (s.crl_cache_lifetime_ != 0) {
        STEP(num(TRV_CRL_CACHE_ENTRY_LIFETIME, s.crl_cache_lifetime_,
                 "trv_attribute_set_numeric_value (TRV_CRL_CACHE_ENTRY_LIFETIME)"));
    }
    if (s.trv_ssl_disable_ncipher_) {
        STEP(en(TRV_ACCELERATOR_NCIPHER_NF, TRV_ACCELERATOR_NCIPHER_NF_OFF,
                "trv_attribute_set_enum (TRV_ACCELERATOR_NCIPHER_NF)"));
    }
    if (s.trv_ssl_disable_rainbow_) {
        STEP(en(TRV_ACCELERATOR_RAINBOW_CS, TRV_ACCELERATOR_RAINBOW_CS_OFF,
                "trv_attribute_set_enum (TRV_ACCELERATOR_RAINBOW_CS)"));
    }
    // The PKCS#11 token needs driver path, label and password together. If one of them is missing,
    // the others are ignored too, along with the symmetric cipher switch.
    if (!s.trv_ssl_pkcs11_driver_path_.empty() && !s.trv_ssl_pkcs11_token_label_.empty() &&
        !s.trv_ssl_pkcs11_token_pwd_.empty()) {
        STEP(buf(TRV_PKCS11_DRIVER_PATH, s.trv_ssl_pkcs11_driver_path_,
                 "trv_attribute_set_buffer (TRV_PKCS11_DRIVER_PATH)"));
        STEP(buf(TRV_PKCS11_TOKEN_LABEL, s.trv_ssl_pkcs11_token_label_,
                 "trv_attribute_set_buffer (TRV_PKCS11_TOKEN_LABEL)"));
        STEP(buf(TRV_PKCS11_TOKEN_PWD, s.trv_ssl_pkcs11_token_pwd_,
                 "trv_attribute_set_buffer (TRV_PKCS11_TOKEN_PWD)"));
        if (s.trv_ssl_pkcs11_sym_cipher_) {
            STEP(en(TRV_PKCS11_ACCELERATOR_MODE, TRV_PKCS11_SYMMETRIC_ON,
                    "trv_attribute_set_enum (TRV_PKCS11_ACCELERATOR_MODE)"));
        }
    }
    if (s.crypto_system_ != TRV_CRYPTO_DEFAULT) {
        STEP(en(TRV_BASE_CRYPTO_LIBRARY, s.crypto_system_,
                "trv_attribute_set_enum (TRV_BASE_CRYPTO_LIBRARY)"));
    }
    // The OCSP switches are only ever turned on here: false means the attribute is left alone, not
    // that 0 is written.
    if (s.ocsp_enable_) {
        STEP(en(TRV_OCSP_ENABLE, 1, "trv_attribute_set_enum (TRV_OCSP_ENABLE)"));
    }
    if (!s.ocsp_url_.empty()) {
        STEP(buf(TRV_OCSP_URL, s.ocsp_url_, "trv_attribute_set_buffer (TRV_OCSP_URL)"));
    }
    if (s.ocsp_nonce_generation_enable_) {
        STEP(en(TRV_OCSP_NONCE_GENERATION_ENABLE, 1,
                "trv_attribute_set_enum (TRV_OCSP_NONCE_GENERATION_ENABLE)"));
    }
    if (s.ocsp_nonce_check_enable_) {
        STEP(en(TRV_OCSP_NONCE_CHECK_ENABLE, 1,
                "trv_attribute_set_enum (TRV_OCSP_NONCE_CHECK_ENABLE)"));
    }
    if (!s.ocsp_request_sigkeylabel_.empty()) {
        STEP(buf(TRV_OCSP_REQUEST_SIGKEYLABEL, s.ocsp_request_sigkeylabel_,
                 "trv_attribute_set_buffer (TRV_OCSP_REQUEST_SIGKEYLABEL)"));
    }
    if (s.ocsp_request_sigalg_ != 0) {
        STEP(num(TRV_OCSP_REQUEST_SIGALG, s.ocsp_request_sigalg_,
                 "trv_attribute_set_numeric_value (TRV_OCSP_REQUEST_SIGALG)"));
    }
    if (!s.ocsp_proxy_server_name_.empty()) {
        STEP(buf(TRV_OCSP_PROXY_SERVER_NAME, s.ocsp_proxy_server_name_,
                 "trv_attribute_set_buffer (TRV_OCSP_PROXY_SERVER_NAME)"));
    }
    if (s.ocsp_proxy_server_port_ != 0) {
        STEP(num(TRV_OCSP_PROXY_SERVER_PORT, s.ocsp_proxy_server_port_,
                 "trv_attribute_set_numeric_value (TRV_OCSP_PROXY_SERVER_PORT)"));
    }
    if (s.ocsp_retrieve_via_get_) {
        STEP(
            en(TRV_OCSP_RETRIEVE_VIA_GET, 1, "trv_attribute_set_enum (TRV_OCSP_RETRIEVE_VIA_GET)"));
    }
    if (s.ocsp_max_response_size_ != 0) {
        STEP(num(TRV_OCSP_MAX_RESPONSE_SIZE, s.ocsp_max_response_size_,
                 "trv_attribute_set_numeric_value (TRV_OCSP_MAX_RESPONSE_SIZE)"));
    }
#undef STEP
    // Comes after the settings and before the initialisation, so the configured attributes have
    // the last word while changes still count. Its status is returned unchanged, not turned into
    // kConnectionError.
    uint32_t over = VRWTRVAttr_apply(trvAttr_, e);
    if (over != 0) {
        deleteSSLEnvironment();
        return over;
    }
    rc = trv_environment_init(e);
    if (rc != 0) {
        // The environment cannot be made at all (its key database, stash or label): an error
        // that says which file and what is wrong with it.
        const std::string why = VRWTRVAttr_failure_text(rc, e);
        // The text had to be built first, since it is drawn from the environment that is closed
        // here.
        deleteSSLEnvironment();
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_SSL, VRW_SVC_ERROR, VRWTRVATTR_TOOLKIT_FAILURE, "%s%s",
                "trv_environment_init", why.c_str());
        return kswssl::kConnectionError;
    }
    traceEnvironment(e);
    SSL_TRACE(8, "CII EXIT createSSLEnvironment");
    return 0;
}

// May run more than once: a failed build calls it and the destructor calls it again, so each part
// is cleared or flagged as gone. It wipes the resumption value without taking the lock, so no
// other thread may still be using the state.
void SSLConnectionState::deleteSSLEnvironment() {
    SSL_TRACE(8, "CII ENTER deleteSSLEnvironment");
    if (env_ != nullptr) {
        trv_environment_close(env_);
        delete env_;
        env_ = nullptr;
    }
    std::memset(sessionValue_, 0, sizeof sessionValue_);
    sessionValuePresent_ = false;
    if (lockMade_) {
        pthread_mutex_destroy(&lock_);
        lockMade_ = false;
    }
    SSL_TRACE(8, "CII EXIT deleteSSLEnvironment");
}

// Hands out a copy, so the lock is not held during the handshake that uses it. When false is
// returned, value has not been written. The lockMade_ test covers a state whose build failed.
bool SSLConnectionState::getSessionValue(unsigned char value[16]) {
    if (!lockMade_) {
        return false;
    }
    pthread_mutex_lock(&lock_);
    bool present = sessionValuePresent_;
    if (present) {
        std::memcpy(value, sessionValue_, 16);
    }
    pthread_mutex_unlock(&lock_);
    return present;
}

// Only a snapshot: another thread may store or forget the value right after. storeSessionValue
// therefore looks again under the lock.
bool SSLConnectionState::hasSessionValue() {
    unsigned char v[16];
    return getSessionValue(v);
}

// The first connection to get here supplies the value; later calls keep it and return true. False
// means that the toolkit gave no value or one that is not exactly 16 bytes long. Unlike the
// functions around it, this one does not test lockMade_, so call it only on a state whose status
// is 0.
bool SSLConnectionState::storeSessionValue(trv_handle conn) {
    pthread_mutex_lock(&lock_);
    bool ok = true;
    if (!sessionValuePresent_) {
        char* buf = nullptr;
        int len = 0;
        int rc = trv_attribute_get_buffer(conn, TRV_RESUMPTION_VALUE, &buf, &len);
        if (rc != 0 || len != 16) {
            ok = false;
        } else {
            std::memcpy(sessionValue_, buf, 16);
            sessionValuePresent_ = true;
        }
    }
    pthread_mutex_unlock(&lock_);
    return ok;
}

// Makes the next connection do a full handshake. openConnectionCommon calls it when it refuses a
// certificate, so that the next attempt does not resume from the stored value.
void SSLConnectionState::forgetSessionValue() {
    if (!lockMade_) {
        return;
    }
    pthread_mutex_lock(&lock_);
    sessionValuePresent_ = false;
    std::memset(sessionValue_, 0, sizeof sessionValue_);
    pthread_mutex_unlock(&lock_);
}

uint32_t SSLConnectionState::initState(const SSLSettings& settings, const char* configFile) {
    SSL_TRACE(8, "CII ENTER initState");
    settings_ = settings;
    // Releases the list of an earlier call before a new one is read, so initState can be repeated.
    VRWTRVAttr_shutdown(&trvAttr_);
    VRWTRVAttr_ConfigSource source{&ksw_stanza_config_interface, configFile, "ssl",
                                   "jct-trv-attr-name", nullptr};
    static const uint32_t kNoneReserved[] = {VRWTRVATTR_RESERVED_END};
    uint32_t st = VRWTRVAttr_initialize(&source, kNoneReserved, &trvAttr_);
    if (st != 0) {
        return st;
    }
    // A trial environment, built from the settings and attributes just stored. Its status is the
    // result of initState, so a bad key file or attribute shows at start-up and not at the first
    // connection; the environment itself is dropped on return.
    SSLConnectionState probe;
    const SSLSettings& s = settings_;
    // Only the length of the password reaches the trace: eight characters show as ***8***.
    std::string pwd = s.trv_key_pwd_.empty()
                          ? std::string("NULL")
                          : "***" + std::to_string(s.trv_key_pwd_.size()) + "***";
    SSL_TRACE(9, "SSL Settings - \n key_file: %s, key_pwd: %s, key_stash: %s \n",
              orEmpty(s.trv_key_file_), pwd.c_str(), orEmpty(s.trv_key_stash_));
    SSL_TRACE(9, " sslv2_timeout: %d, sslv3_timeout: %d, io_timeout: %u \n", s.trv_sslv2_timeout_,
              s.trv_sslv3_timeout_, s.ioTimeout_);
    SSL_TRACE(9, " ldap_server: %s, ldap_port: %d, ldap_user: %s \n", orEmpty(s.trv_ldap_server_),
              s.trv_ldap_server_port_, orEmpty(s.trv_ldap_user_));
    SSL_TRACE(9, " pkcs11_driver: %s, pkcs11_label: %s \n", orEmpty(s.trv_ssl_pkcs11_driver_path_),
              orEmpty(s.trv_ssl_pkcs11_token_label_));
    SSL_TRACE(9,
              " disable_ncipher: %d, disable_rainbow: %d, crl_cache_size: %d, crl_lifetime: %d \n",
              s.trv_ssl_disable_ncipher_, s.trv_ssl_disable_rainbow_, s.crl_cache_size_,
              s.crl_cache_lifetime_);
    SSL_TRACE(
        9, " disable ssl_v2: %d, ssl_v3: %d, tls_v1: %d, tls_v11: %d, tls_v12: %d, crypto: %d \n",
        s.disable_ssl_v2_, s.disable_ssl_v3_, s.disable_tls_v1_, s.disable_tls_v11_,
        s.disable_tls_v12_, s.crypto_system_);
    SSL_TRACE(9, " ocsp_enable: %d, ocsp_url: %s, nonce_gen: %d, nonce_check: %d, max_resp: %d \n",
              s.ocsp_enable_, orEmpty(s.ocsp_url_), s.ocsp_nonce_generation_enable_,
              s.ocsp_nonce_check_enable_, s.ocsp_max_response_size_);
    SSL_TRACE(8, "CII EXIT initState");
    return probe.getStatus();
}

// States that already exist keep their environments; only those built afterwards see the emptied
// settings.
uint32_t SSLConnectionState::shutdownState() {
    settings_ = SSLSettings();
    settings_.trv_sslv2_timeout_ = 0;
    settings_.trv_sslv3_timeout_ = 0;
    VRWTRVAttr_shutdown(&trvAttr_);
    return 0;
}

// ---------------------------------------------------------------------------------------
// SSLConnection

SSLConnection::SSLConnection() {
    makeCurrent();
}

// Takes over both the handle cell and the socket: closeStream, which the destructor also calls,
// frees the one and closes the other.
SSLConnection::SSLConnection(trv_handle* cell, uint64_t sock) : handle_(cell), socket_(sock) {
    makeCurrent();
}

SSLConnection::~SSLConnection() {
    closeStream();
    // Without this the thread's slot would point at a dead object, and a later time-out would
    // write into it. The slot is left alone when another connection has become current.
    if (pthreadKeyMade_ && pthread_getspecific(pthreadKey_) == this) {
        pthread_setspecific(pthreadKey_, nullptr);
    }
}

// Does nothing until initSSL has made the key; until then timedIo finds no connection to mark.
void SSLConnection::makeCurrent() {
    if (pthreadKeyMade_) {
        pthread_setspecific(pthreadKey_, this);
    }
}

uint32_t SSLConnection::initSSL(const SSLSettings& settings, int pre610Compat,
                                const char* configFile) {
    pre610CompatMode_ = pre610Compat != 0;
    // The key is made once for the process and kept; calling initSSL again just replaces the mode
    // and the settings. It has no clean-up function because the slot only borrows the connection.
    if (!pthreadKeyMade_) {
        int err = pthread_key_create(&pthreadKey_, nullptr);
        if (err != 0) {
            return 0x38ad51d3;  // NTXKQ0467E
        }
        pthreadKeyMade_ = true;
    }
    return SSLConnectionState::initState(settings, configFile);
}

uint32_t SSLConnection::shutdownSSL() {
    return SSLConnectionState::shutdownState();
}

// Builds a complete temporary state for one look-up, with the key database opened anew, so this is
// a costly call. The answer holds for the settings now stored.
bool SSLConnection::verifyKeyLabel(const char* label) {
    SSLConnectionState state;
    if (state.getStatus() != 0) {
        SSL_TRACE(9, "Unable to create temporary connection state.");
        return false;
    }
    return label != nullptr &&
           trv_get_cert_by_label(state.getEnvironment(), label, nullptr, nullptr) == 0;
}

uint32_t SSLConnection::openConnection(SSLConnectionState* state, const char* local,
                                       const sockaddr* addr, uint32_t addrLength,
                                       const char* serverName, const char* serverDN,
                                       const char* keyLabel, int certMode, char** serverDNOut) {
    uint64_t sock = KSW_NO_SOCKET;
    // The state's I/O time-out also bounds the connect.
    uint32_t seconds = state != nullptr ? *state->getIOTimeoutAddress() : 0;
    // On failure no socket was handed out, so there is nothing to close. Once connected, the
    // socket belongs to openConnectionCommon, which closes it if the open fails.
    uint32_t st = KSWSocketUtil::connect(snoop_, local, addr, addrLength, &sock, seconds);
    if (st != 0) {
        SSL_TRACE(9, "SocketUtil::connect returned w/ 0x%8.8lx\n", static_cast<unsigned long>(st));
        return st;
    }
    return openConnectionCommon(state, sock, serverName, serverDN, keyLabel, certMode, false,
                                serverDNOut);
}

// Takes over a socket that is already connected and closes it on failure. The process-wide
// compatibility mode applies only on this path; the overload that connects by itself passes false.
uint32_t SSLConnection::openConnection(SSLConnectionState* state, uint64_t sock,
                                       const char* serverName, const char* serverDN,
                                       const char* keyLabel, int certMode, char** serverDNOut) {
    return openConnectionCommon(state, sock, serverName, serverDN, keyLabel, certMode,
                                pre610CompatMode_, serverDNOut);
}

// Runs in a fixed order: handle, attributes, handshake, revocation status, server identity,
// session value, and only then the change to this object. Each way out before the end closes sock,
// and the handle if it was opened. A DN returned in serverDNOut is a new[] array that the caller
// must delete[]; it is set on a DN mismatch as well, so free it whatever the status.
uint32_t SSLConnection::openConnectionCommon(SSLConnectionState* state, uint64_t sock,
                                             const char* serverName, const char* serverDN,
                                             const char* keyLabel, int certMode, bool compat,
                                             char** serverDNOut) {
    SSL_TRACE(8, "CII ENTER openConnectionCommon");
    // Needed before the handshake already, since its reads and writes go through the time-out
    // call-backs too.
    makeCurrent();
    if (serverDNOut != nullptr) {
        *serverDNOut = nullptr;
    }
    if (state->getStatus() != 0) {
        SSL_TRACE(9, "Connection state is not ok.");
        closeSocket(sock);
        return state->getStatus();
    }
    auto* cell = new trv_handle(nullptr);
    int rc = trv_secure_soc_open(state->getEnvironment(), cell);
    if (rc != 0) {
        delete cell;
        logKit("trv_secure_soc_open", rc);
        closeSocket(sock);
        return kswssl::kConnectionError;
    }
    // For failures of a toolkit call once the handle is open. The handle is closed before the
    // socket it works on.
    auto failKit = [&](const char* call, int r) {
        closeHandle(cell);
        logKit(call, r);
        closeSocket(sock);
        return kswssl::kConnectionError;
    };
    trv_handle conn = *cell;
    // In compatibility mode no call-backs are installed, so the toolkit does its own socket I/O
    // and the state's time-out does not bound it.
    if (!compat) {
        trv_io_callback io{};
        io.read = ioRead;
        io.write = ioWrite;
        // With the setting on, the toolkit gets no socket option call-back, and TCP_NODELAY stays
        // as the socket came.
        io.sockopt = SSLConnectionState::settings_.trv_ssl_neg_delay_fix_disable_ ? nullptr
                                                                                  : ioSocketOptions;
        rc = trv_attribute_set_callback(conn, TRV_IO_CALLBACK, &io);
        if (rc != 0) {
            return failKit("trv_attribute_set_callback (TRV_IO_CALLBACK)", rc);
        }
        rc = trv_attribute_set_buffer(conn, TRV_USER_DATA,
                                      reinterpret_cast<const char*>(state->getIOTimeoutAddress()),
                                      sizeof(uint32_t));
        if (rc != 0) {
            return failKit("trv_attribute_set_buffer (TRV_USER_DATA)", rc);
        }
    }
    // The label is used only with certMode 1. In another mode it is not sent, but haveLabel still
    // counts for the missing DN warning further down.
    bool haveLabel = keyLabel != nullptr && keyLabel[0] != '\0';
    if (haveLabel && certMode == 1) {
        rc = trv_attribute_set_buffer(conn, TRV_KEYRING_LABEL, keyLabel, 0);
        if (rc != 0) {
            return failKit("trv_attribute_set_buffer (TRV_KEYRING_LABEL)", rc);
        }
    }
    rc = trv_attribute_set_numeric_value(conn, TRV_FD, static_cast<int>(sock));
    if (rc != 0) {
        return failKit("trv_attribute_set_numeric_value (TRV_FD)", rc);
    }
    unsigned char value[16];
    // Offers the session kept by an earlier connection on this state, which lets the server
    // shorten the handshake. A server that declines simply does a full one.
    if (state->getSessionValue(value)) {
        rc = trv_attribute_set_buffer(conn, TRV_RESUMPTION_VALUE, reinterpret_cast<char*>(value),
                                      16);
        if (rc != 0) {
            return failKit("trv_attribute_set_buffer (TRV_RESUMPTION_VALUE)", rc);
        }
    }
    rc = trv_secure_soc_init(conn);
    if (rc != 0) {
        logKit("trv_secure_soc_init", rc);
        closeHandle(cell);
        closeSocket(sock);
        // Not left to failKit because a bad certificate has a status of its own, so callers can
        // tell it from a connection that broke. Compatibility mode reports both as
        // kConnectionError.
        return rc == TRV_ERR_BAD_CERT && !compat ? kswssl::kInvalidCert : kswssl::kConnectionError;
    }
    const SSLSettings& s = SSLConnectionState::settings_;
    // Asked only when there is a source of revocation data, either OCSP or an LDAP server, and the
    // action is above 0.
    if (s.undetermined_revocation_cert_action_ > 0 &&
        (s.ocsp_enable_ || !s.ocsp_url_.empty() || !s.trv_ldap_server_.empty())) {
        char* subject = nullptr;
        int len = 0;
        rc = trv_attribute_get_buffer(conn, TRV_UNKNOWN_REVOCATION_SUBJECT, &subject, &len);
        if (rc != 0) {
            return failKit("trv_attribute_get_buffer (TRV_UNKNOWNREVOCATIONSTATUS_SUBJECT)", rc);
        }
        if (len > 0) {
            std::string text(subject, static_cast<size_t>(len));
            VRWEB_LOG(nsupper_svc_handle, WNS_S_IO, VRW_SVC_ERROR, kswssl::kRevocationUndetermined,
                      "%s%s", serverName != nullptr ? serverName : "", text.c_str());
            // Any action above 0 logs the certificate. With 1 the connection then goes on; with 2
            // it is refused and the state's resumption value is dropped as well.
            if (s.undetermined_revocation_cert_action_ == 2) {
                state->forgetSessionValue();
                closeHandle(cell);
                closeSocket(sock);
                return kswssl::kInvalidCert;
            }
        }
    }
    // The level is tested first to spare the attribute queries when nothing would be traced.
    if (vrwtrace_level(trvTrc_) >= 9) {
        char* b = nullptr;
        int n = 0;
        std::string proto = trv_attribute_get_buffer(conn, TRV_CONNECT_SEC_TYPE, &b, &n) == 0
                                ? std::string(b, static_cast<size_t>(n))
                                : std::string();
        std::string cipher = trv_attribute_get_buffer(conn, TRV_CONNECT_CIPHER_SPEC, &b, &n) == 0
                                 ? std::string(b, static_cast<size_t>(n))
                                 : std::string();
        SSL_TRACE(9, "Connected with SSL: %s, cipher spec: %s.\n", proto.c_str(), cipher.c_str());
        // Has to come before the value is stored below; after that, even the first connection of a
        // state would be traced as offered.
        SSL_TRACE(9, "Session value %s.", state->hasSessionValue() ? "offered" : "new");
    }
    // The server's DN is checked whenever one is configured, with a key label or without.
    bool haveDN = serverDN != nullptr && serverDN[0] != '\0';
    if (haveDN) {
        trv_cert_data_elem* elems = nullptr;
        int count = 0;
        rc = trv_attribute_get_cert_info(conn, TRV_PARTNER_CERT_INFO, &elems, &count);
        if (rc != 0) {
            logServer(kswssl::kNoServerCert, serverName);
            closeHandle(cell);
            closeSocket(sock);
            return kswssl::kNoServerCert;
        }
        const trv_cert_data_elem* dn = nullptr;
        // Stops at the first subject DN among the certificate's elements.
        for (int i = 0; i < count && dn == nullptr; ++i) {
            if (elems[i].cert_data_id == TRV_CERT_SUBJECT_DN) {
                dn = &elems[i];
            }
        }
        if (dn == nullptr) {
            logServer(kswssl::kNoServerCertDN, serverName);
            closeHandle(cell);
            closeSocket(sock);
            return kswssl::kNoServerCertDN;
        }
        std::string text(dn->cert_data, static_cast<size_t>(dn->cert_data_l));
        // Filled before the comparison, so the caller can show the DN that was refused. The extra
        // byte is for the terminator.
        if (serverDNOut != nullptr) {
            *serverDNOut = new char[text.size() + 1];
            std::memcpy(*serverDNOut, text.c_str(), text.size() + 1);
        }
        // An exact comparison of the text: "CN=a,O=b" and "CN=a, O=b" do not match, so the
        // configured DN must be written just as the toolkit renders it.
        if (text != serverDN) {
            logServer(kswssl::kDNMismatchLog, serverName);
            closeHandle(cell);
            closeSocket(sock);
            return kswssl::kDNMismatch;
        }
    } else {
        // The host check applies only when no DN is configured, and only when a host name was set
        // for this connection.
        if (!expectedHost_.empty() && trv_check_partner_host(conn, expectedHost_.c_str()) != 0) {
            logServer(kswssl::kDNMismatchLog, serverName);
            closeHandle(cell);
            closeSocket(sock);
            return kswssl::kDNMismatch;
        }
        if (haveLabel && s.enable_dup_ssl_dn_msgs) {
            logServer(kswssl::kNoServerDN, serverName);
        }
    }
    // Placed after the checks so that a server refused above does not leave its session for other
    // connections to resume. If two threads get here together, the first one's value is kept and
    // the second call succeeds without storing.
    if (!state->hasSessionValue() && !state->storeSessionValue(conn)) {
        logKit("trv_attribute_get_buffer (TRV_RESUMPTION_VALUE)", TRV_ERR_INVALID_STATE);
        closeHandle(cell);
        closeSocket(sock);
        return kswssl::kConnectionError;
    }
    if (handle_ != nullptr) {
        closeHandle(handle_);
    }
    // handle_ and socket_ change only here, once nothing can fail any more. Clearing the marks
    // matters because a set mark makes doRead or doWrite give up before calling the toolkit.
    handle_ = cell;
    socket_ = sock;
    readTimedOut_ = false;
    writeTimedOut_ = false;
    SSL_TRACE(8, "CII EXIT openConnectionCommon");
    return 0;
}

// The form that returns a pointer instead of filling the caller's buffer is not offered on an SSL
// connection; the count is 0 so that nobody uses the pointer.
uint32_t SSLConnection::doRead(const char**, uint64_t* count) {
    *count = 0;
    return kswstatus::kNotSupported;
}

uint32_t SSLConnection::doRead(char* buffer, uint64_t size, uint64_t* count) {
    makeCurrent();
    *count = 0;
    // A time-out sticks: later reads fail at once and do not go back into a session that was
    // interrupted part way. A successful open clears the mark.
    if (readTimedOut_) {
        return kswssl::kTimeout;
    }
    if (handle_ == nullptr) {
        return kswssl::kReadFailed;
    }
    int n = 0;
    int rc = 0;
    if (!kitTransfer(false, *handle_, buffer, size, &n, &rc)) {
        return kswssl::kReadFailed;
    }
    // The peer has closed: this is end of input, reported as status 0 with a count of 0.
    if (rc == TRV_ERR_SOCKET_CLOSED) {
        return 0;
    }
    if (rc != 0) {
        SSL_TRACE(9, "trv_secure_soc_read: %d", rc);
        // The mark is tested again because timedIo may have set it during this very call, which is
        // how a time-out is told from another failure.
        return readTimedOut_ ? kswssl::kTimeout : kswssl::kReadFailed;
    }
    *count = static_cast<uint64_t>(n);
    if (kswSnoopData(snoop_)) {
        ks_trace(snoop_, __FILE__, __LINE__, 2, "Read %d bytes", n);
    }
    return 0;
}

uint32_t SSLConnection::doWrite(const char* data, uint64_t length, uint64_t* count) {
    makeCurrent();
    *count = 0;
    if (writeTimedOut_) {
        return kswssl::kTimeout;
    }
    // An empty write succeeds even on a closed connection, but not after a time-out, since that
    // mark is tested first.
    if (length == 0) {
        return 0;
    }
    if (handle_ == nullptr) {
        return kswssl::kWriteFailed;
    }
    if (kswSnoopData(snoop_)) {
        ks_trace(snoop_, __FILE__, __LINE__, 2, "Writing %llu bytes",
                 static_cast<unsigned long long>(length));
    }
    int n = 0;
    int rc = 0;
    // The cast is there because kitTransfer shares one buffer parameter for both directions.
    if (!kitTransfer(true, *handle_, const_cast<char*>(data), length, &n, &rc)) {
        return kswssl::kWriteFailed;
    }
    if (rc == 0) {
        SSL_TRACE(9, "Wrote %d bytes", n);
        *count = static_cast<uint64_t>(n);
        return 0;
    }
    SSL_TRACE(9, "Writing to SSL Connection Failed. %d", rc);
    return writeTimedOut_ ? kswssl::kTimeout : kswssl::kWriteFailed;
}

uint32_t SSLConnection::closeStream() {
    // handle_ tells whether the stream is open, not socket_, which is 0 after closing. A second
    // call therefore only traces.
    if (handle_ != nullptr) {
        // Ending the session may still do I/O through the call-backs, so the connection must be
        // current first.
        makeCurrent();
        closeHandle(handle_);
        // Ends the connection in both directions even if another copy of the descriptor is open
        // somewhere; close alone would only drop this one.
        shutdown(static_cast<int>(socket_), SHUT_RDWR);
        closeSocket(socket_);
        socket_ = 0;
    } else {
        SSL_TRACE(9, "Connection already closed.");
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// SSLFactory

SSLFactory::SSLFactory(uint16_t port, int32_t backlog, const char* keyFile, const char* keyPwd,
                       const char* keyLabel)
    : socket_(KSW_NO_SOCKET),
      port_(port),
      backlog_(backlog),
      keyFile_(keyFile ? keyFile : ""),
      keyPwd_(keyPwd ? keyPwd : ""),
      keyLabel_(keyLabel ? keyLabel : "") {}

SSLFactory::SSLFactory(uint16_t port, const char* keyFile, const char* keyPwd, const char* keyLabel)
    : SSLFactory(port, 1024, keyFile, keyPwd, keyLabel) {}

SSLFactory::~SSLFactory() {
    stopFactory();
}

uint32_t SSLFactory::startFactory() {
    env_ = new trv_handle(nullptr);
    int rc = trv_environment_open(env_);
    // Names the call being tried. Each step runs only while rc is 0, so on failure this is the
    // call that failed and one branch below can clean up and log for all of them.
    const char* call = "trv_environment_open";
    if (rc == 0) {
        call = "trv_attribute_set_enum (TRV_SESSION_TYPE)";
        rc = trv_attribute_set_enum(*env_, TRV_SESSION_TYPE, TRV_SERVER_SESSION);
    }
    if (rc == 0) {
        call = "trv_attribute_set_buffer (TRV_KEYRING_FILE)";
        rc = trv_attribute_set_buffer(*env_, TRV_KEYRING_FILE, keyFile_.c_str(), 0);
    }
    if (rc == 0) {
        call = "trv_attribute_set_buffer (TRV_KEYRING_PW)";
        rc = trv_attribute_set_buffer(*env_, TRV_KEYRING_PW, keyPwd_.c_str(), 0);
    }
    if (rc == 0 && !keyLabel_.empty()) {
        call = "trv_attribute_set_buffer (TRV_KEYRING_LABEL)";
        rc = trv_attribute_set_buffer(*env_, TRV_KEYRING_LABEL, keyLabel_.c_str(), 0);
    }
    if (rc == 0) {
        call = "trv_environment_init";
        rc = trv_environment_init(*env_);
    }
    if (rc != 0) {
        trv_environment_close(env_);
        delete env_;
        env_ = nullptr;
        logKit(call, rc);
        return kswssl::kConnectionError;
    }
    traceEnvironment(*env_);
    // The port is opened last, so clients can connect only once the environment is ready. If
    // listening fails, the environment stays until stopFactory or the destructor releases it.
    uint32_t st = KSWSocketUtil::listen(port_, &socket_, backlog_);
    if (st != 0) {
        SSL_TRACE(9, "KSWSocketUtil::listen returned 0x%8.8lx", static_cast<unsigned long>(st));
        socket_ = KSW_NO_SOCKET;
    }
    return st;
}

// Waits for a client and does the handshake on the calling thread. A failure here concerns that
// one client: its socket is closed, out stays null and the listening socket remains open, so the
// caller can call again. On success the caller owns the stream.
uint32_t SSLFactory::nextStream(DuplexByteStream** out) {
    *out = nullptr;
    uint64_t sock = KSW_NO_SOCKET;
    uint32_t st = KSWSocketUtil::accept(nullptr, socket_, &sock);
    if (st != 0) {
        SSL_TRACE(9, "KSWSocketUtil::accept returned 0x%8.8lx", static_cast<unsigned long>(st));
        return st;
    }
    auto* cell = new trv_handle(nullptr);
    // A factory that was not started has no environment; the null handle is passed on rather than
    // dereferenced.
    int rc = trv_secure_soc_open(env_ != nullptr ? *env_ : nullptr, cell);
    if (rc != 0) {
        delete cell;
        KSWSocketUtil::close(nullptr, sock);
        logKit("trv_secure_soc_open", rc);
        return kswssl::kConnectionError;
    }
    rc = trv_attribute_set_numeric_value(*cell, TRV_FD, static_cast<int>(sock));
    if (rc == 0) {
        rc = trv_secure_soc_init(*cell);
    }
    if (rc != 0) {
        logKit("trv_secure_soc_init", rc);
        closeHandle(cell);
        KSWSocketUtil::close(nullptr, sock);
        return kswssl::kConnectionError;
    }
    if (vrwtrace_level(SSLConnection::trvTrc_) >= 9) {
        char* b = nullptr;
        int n = 0;
        std::string proto = trv_attribute_get_buffer(*cell, TRV_CONNECT_SEC_TYPE, &b, &n) == 0
                                ? std::string(b, static_cast<size_t>(n))
                                : std::string();
        SSL_TRACE(9, "Accepted SSL connection: %s", proto.c_str());
    }
    *out = new SSLConnection(cell, sock);
    return 0;
}

// May be called repeatedly, on a factory whose start failed, and again by the destructor: what is
// gone is marked as gone.
uint32_t SSLFactory::stopFactory() {
    if (env_ != nullptr) {
        trv_environment_close(env_);
        delete env_;
        env_ = nullptr;
    }
    if (socket_ != KSW_NO_SOCKET) {
        KSWSocketUtil::close(nullptr, socket_);
        socket_ = KSW_NO_SOCKET;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// SSLIDWatcher

namespace {
int64_t systemClock() {
    return static_cast<int64_t>(::time(nullptr));
}
}  // namespace

// Replaces the clock for all watchers; null brings back the system's. The function must count in
// seconds, since its values are compared with 60.
void SSLIDWatcher::setClock(int64_t (*clock)()) {
    clock_ = clock;
}

SSLIDWatcher::SSLIDWatcher() {
    pthread_mutex_init(&lock_, nullptr);
    // Both times start at now, so the first warning needs no waiting period, only enough changes
    // within the first 60 seconds.
    lastTrigger_ = nextWarning_ = (clock_ != nullptr ? clock_ : systemClock)();
}

SSLIDWatcher::~SSLIDWatcher() {
    pthread_mutex_destroy(&lock_);
}

// Only the pointer to the name is kept, so the text must outlive the watcher.
void SSLIDWatcher::setup(const char* peerName, uint16_t peerPort) {
    peerName_ = peerName;
    peerPort_ = peerPort;
}

// Tests the limit before asking the toolkit, so a watcher that is off costs nothing here. When the
// toolkit has no session id to give, nothing is counted.
void SSLIDWatcher::checkReneg(trv_handle conn) {
    if (maxRenegCountPerMin_ == 0) {
        return;
    }
    char* id = nullptr;
    int len = 0;
    if (trv_attribute_get_buffer(conn, TRV_SID_VALUE, &id, &len) != 0) {
        return;
    }
    checkSessionId(id, len);
}

// Counts changes of the session id and triggers when they reach the limit. With a limit of 3 and
// the ids A, A, B, C, D, the first A only sets the starting point and the second changes nothing;
// B, C and D count 1, 2, 3, so D triggers and the count starts again at 0.
void SSLIDWatcher::checkSessionId(const char* id, int32_t length) {
    if (maxRenegCountPerMin_ == 0) {
        return;
    }
    bool due = false;
    uint32_t reached = 0;
    int64_t previousTrigger = 0;
    int64_t nextWarning = 0;
    pthread_mutex_lock(&lock_);
    // A negative length means that no id has been seen yet. An empty id does not equal anything,
    // so after the first id it counts as a change even when it follows another empty one.
    bool same = lastIdLength_ >= 0 && length > 0 && length == lastIdLength_ &&
                std::memcmp(lastId_.data(), id, static_cast<size_t>(length)) == 0;
    if (!same) {
        if (lastIdLength_ >= 0) {
            ++count_;
            if (count_ >= maxRenegCountPerMin_) {
                reached = count_;
                count_ = 0;
                due = true;
                previousTrigger = lastTrigger_;
                nextWarning = nextWarning_;
            }
        }
        // The id is copied because the caller's buffer need not last until the next check.
        lastId_.assign(id != nullptr ? id : "", id != nullptr && length > 0 ? length : 0);
        lastIdLength_ = length > 0 ? length : 0;
    }
    pthread_mutex_unlock(&lock_);
    if (!due) {
        return;
    }
    // The times were copied under the lock, so the clock is read without holding it.
    int64_t now = (clock_ != nullptr ? clock_ : systemClock)();
    // Warns only if the limit was reached within 60 seconds of the last trigger and the last
    // warning is at least 60 seconds old. After a warning at 100, a trigger at 130 is silent, and
    // one at 160 may warn again.
    bool warn = now >= nextWarning && now - previousTrigger <= 60;
    pthread_mutex_lock(&lock_);
    if (warn) {
        nextWarning_ = now + 60;
    }
    // Moves on with each trigger, warned or not. If the limit took 90 seconds to reach, there is
    // no warning, and the next run is measured from here.
    lastTrigger_ = now;
    pthread_mutex_unlock(&lock_);
    if (warn) {
        int64_t seconds = now - previousTrigger;
        // Scales the changes to a rate per minute: 3 changes in 20 seconds give 3 * 60 / 20 = 9.
        long rate = seconds > 0 ? static_cast<long>(reached * 60 / seconds) : 1;
        VRWEB_LOG(nsupper_svc_handle, WNS_S_IO, VRW_SVC_WARNING, kswssl::kRenegotiationRate,
                  "%s%d%ld", peerName_ != nullptr ? peerName_ : "", peerPort_, rate);
    }
}
