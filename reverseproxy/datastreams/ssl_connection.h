// SSL connections of the reverse proxy over the toolkit layer (platform/trvkit): the
// process-wide SSL settings (SSLSettings, copied into SSLConnectionState's class members by
// SSLConnection::initSSL), one SSLConnectionState per SSL junction (its own environment, the
// I/O time-out and the session value that lets later connections resume the first one's
// session), SSLConnection (the duplex stream over one SSL connection: a client to a back-end
// server whose certificate is checked against the key database, the configured server DN and
// the revocation policy, or a server connection handed out by SSLFactory) and SSLIDWatcher
// (warns when a junction server renegotiates sessions too fast). A state is shared by the
// connections of its junction; a connection is used by one thread at a time and owns its
// socket and toolkit connection.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "platform/trvkit/trv_ssl.h"
#include "platform/vraudutl/trace.h"
#include "reverseproxy/datastreams/byte_stream.h"
#include "webruntime/webcore/trv_attr.h"
#include "webruntime/webcore/vrwtrace.h"

namespace kswssl {
inline constexpr uint32_t kMutexFailed = 0x38ad51c6;             // NTXKQ0454E (%d)
inline constexpr uint32_t kCancelState = 0x38ad51cf;             // NTXKQ0463E (%d)
inline constexpr uint32_t kTimeout = 0x38ad5423;                 // NTXKQ1059E
inline constexpr uint32_t kWriteFailed = 0x38ad54b0;             // NTXKQ1200E
inline constexpr uint32_t kReadFailed = 0x38ad54b1;              // NTXKQ1201E
inline constexpr uint32_t kKitCallFailed = 0x38ad54ba;           // NTXKQ1210W (call, status, text)
inline constexpr uint32_t kNoServerDN = 0x38ad54bc;              // NTXKQ1212W (server)
inline constexpr uint32_t kNoServerCert = 0x38ad54bd;            // NTXKQ1213E (server)
inline constexpr uint32_t kNoServerCertDN = 0x38ad54be;          // NTXKQ1214E (server)
inline constexpr uint32_t kDNMismatchLog = 0x38ad54bf;           // NTXKQ1215E (server)
inline constexpr uint32_t kInvalidCert = 0x38ad54c0;             // NTXKQ1216E
inline constexpr uint32_t kConnectionError = 0x38ad54c1;         // NTXKQ1217W
inline constexpr uint32_t kDNMismatch = 0x38ad54c2;              // NTXKQ1218E
inline constexpr uint32_t kRevocationUndetermined = 0x38b9a0a6;  // NTXNS0166E (server, subject)
inline constexpr uint32_t kRenegotiationRate = 0x38b9a12d;       // NTXNS0301W (peer, port, rate)
}  // namespace kswssl

// The daemon's SSL settings for junction connections. TLS 1.0 and 1.1 are off unless the
// configuration turns them on.
struct SSLSettings {
    std::string trv_key_file_;
    std::string trv_key_pwd_;
    std::string trv_key_stash_;
    int32_t trv_sslv2_timeout_ = 0;
    int32_t trv_sslv3_timeout_ = 0;
    uint32_t ioTimeout_ = 0;
    std::string trv_ldap_server_;
    int32_t trv_ldap_server_port_ = 0;
    std::string trv_ldap_user_;
    std::string trv_ldap_user_password_;
    std::string trv_ssl_pkcs11_driver_path_;
    std::string trv_ssl_pkcs11_token_label_;
    std::string trv_ssl_pkcs11_token_pwd_;
    bool trv_ssl_pkcs11_sym_cipher_ = false;
    bool trv_ssl_disable_ncipher_ = false;
    bool trv_ssl_disable_rainbow_ = false;
    bool trv_ssl_neg_delay_fix_disable_ = false;
    int32_t crl_cache_size_ = 0;
    int32_t crl_cache_lifetime_ = 0;
    bool disable_ssl_v2_ = true;
    bool disable_ssl_v3_ = true;
    bool disable_tls_v1_ = true;
    bool disable_tls_v11_ = true;
    bool disable_tls_v12_ = false;
    int32_t crypto_system_ = TRV_CRYPTO_DEFAULT;
    bool ocsp_enable_ = false;
    std::string ocsp_url_;
    bool ocsp_nonce_generation_enable_ = false;
    bool ocsp_nonce_check_enable_ = false;
    std::string ocsp_request_sigkeylabel_;
    int32_t ocsp_request_sigalg_ = 0;
    std::string ocsp_proxy_server_name_;
    uint16_t ocsp_proxy_server_port_ = 0;
    bool ocsp_retrieve_via_get_ = false;
    int32_t ocsp_max_response_size_ = 0;
    int32_t undetermined_revocation_cert_action_ = 0;  // 0 ignore, 1 log, 2 log and refuse
    bool enable_dup_ssl_dn_msgs = true;
};

class SSLConnectionState {
  public:
    SSLConnectionState();
    SSLConnectionState(const SSLConnectionState&) = delete;
    SSLConnectionState& operator=(const SSLConnectionState&) = delete;
    ~SSLConnectionState();

    static uint32_t initState(const SSLSettings& settings, const char* configFile);
    static uint32_t shutdownState();

    uint32_t getStatus() const { return status_; }
    trv_handle getEnvironment() const { return env_ != nullptr ? *env_ : nullptr; }
    const uint32_t* getIOTimeoutAddress() const { return &ioTimeout_; }
    // Seconds that reads, writes and the connect of this state's connections wait (0: none);
    // set before the first connection.
    void setIOTimeout(uint32_t seconds) { ioTimeout_ = seconds; }
    // The remembered session value, under the lock; false when none.
    bool getSessionValue(unsigned char value[16]);
    // Stores the value of a connection when none is held; false when the kit gives none.
    bool storeSessionValue(trv_handle conn);
    void forgetSessionValue();
    bool hasSessionValue();

    // Class-wide settings.
    static SSLSettings settings_;
    static VRWTRVAttrList* trvAttr_;

  private:
    uint32_t createSSLEnvironment();
    void deleteSSLEnvironment();
    uint32_t fail(const char* call, int rc);

    uint32_t status_ = 0;
    trv_handle* env_ = nullptr;
    uint32_t ioTimeout_;
    unsigned char sessionValue_[16] = {};
    bool sessionValuePresent_ = false;
    pthread_mutex_t lock_;
    bool lockMade_ = false;
};

class SSLConnection : public DuplexByteStream {
  public:
    using DuplexByteStream::doRead;
    using DuplexByteStream::doWrite;

    SSLConnection();
    SSLConnection(trv_handle* cell, uint64_t sock);
    SSLConnection(const SSLConnection&) = delete;
    SSLConnection& operator=(const SSLConnection&) = delete;
    ~SSLConnection() override;

    static uint32_t initSSL(const SSLSettings& settings, int pre610Compat, const char* configFile);
    static uint32_t shutdownSSL();
    static bool verifyKeyLabel(const char* label);
    static bool getPre610CompatMode() { return pre610CompatMode_; }

    // A new connection to addr; the server DN text goes to *serverDN (caller frees with
    // delete[]) when one is asked for.
    uint32_t openConnection(SSLConnectionState* state, const char* local, const sockaddr* addr,
                            uint32_t addrLength, const char* serverName, const char* serverDN,
                            const char* keyLabel, int certMode, char** serverDNOut);
    // Over a socket already connected, which the connection then owns.
    uint32_t openConnection(SSLConnectionState* state, uint64_t sock, const char* serverName,
                            const char* serverDN, const char* keyLabel, int certMode,
                            char** serverDNOut);

    // Before openConnection: without a server DN to compare, the server's certificate must
    // name this host (RFC 6125), else the connection is refused with kDNMismatch after
    // logging kDNMismatchLog. Empty: no host check.
    void setExpectedHostName(const char* host) { expectedHost_ = host != nullptr ? host : ""; }

    uint32_t doRead(const char** data, uint64_t* count) override;
    uint32_t doRead(char* buffer, uint64_t size, uint64_t* count) override;
    uint32_t doWrite(const char* data, uint64_t length, uint64_t* count) override;
    uint32_t closeStream() override;

    bool isReadTimedOut() const { return readTimedOut_; }
    void setReadTimedOut(bool v) { readTimedOut_ = v; }
    bool isWriteTimedOut() const { return writeTimedOut_; }
    void setWriteTimedOut(bool v) { writeTimedOut_ = v; }
    trv_handle* getTRVSSocHandle() const { return handle_; }
    uint64_t getSocket() const { return socket_; }

    static void setSnoopComp(ks_trace_component_public* snoop) { snoop_ = snoop; }
    static void setTrvTraceComp(vrwtrace_s_t* trace) { trvTrc_ = trace; }

    static bool pre610CompatMode_;
    static pthread_key_t pthreadKey_;
    static bool pthreadKeyMade_;
    static ks_trace_component_public* snoop_;
    static vrwtrace_s_t* trvTrc_;

  private:
    uint32_t openConnectionCommon(SSLConnectionState* state, uint64_t sock, const char* serverName,
                                  const char* serverDN, const char* keyLabel, int certMode,
                                  bool compat, char** serverDNOut);
    void makeCurrent();

    trv_handle* handle_ = nullptr;
    uint64_t socket_ = 0;
    bool readTimedOut_ = false;
    bool writeTimedOut_ = false;
    std::string expectedHost_;
};

class SSLFactory : public StreamFactory {
  public:
    SSLFactory(uint16_t port, int32_t backlog, const char* keyFile, const char* keyPwd,
               const char* keyLabel);
    SSLFactory(uint16_t port, const char* keyFile, const char* keyPwd, const char* keyLabel);
    SSLFactory(const SSLFactory&) = delete;
    SSLFactory& operator=(const SSLFactory&) = delete;
    ~SSLFactory() override;

    uint32_t startFactory() override;
    uint32_t nextStream(DuplexByteStream** out) override;
    uint32_t stopFactory() override;
    uint64_t getListeningSocket() const { return socket_; }

  private:
    uint64_t socket_;
    uint16_t port_;
    int32_t backlog_;
    std::string keyFile_;
    std::string keyPwd_;
    std::string keyLabel_;
    trv_handle* env_ = nullptr;
};

class SSLIDWatcher {
  public:
    SSLIDWatcher();
    SSLIDWatcher(const SSLIDWatcher&) = delete;
    SSLIDWatcher& operator=(const SSLIDWatcher&) = delete;
    virtual ~SSLIDWatcher();

    void setup(const char* peerName, uint16_t peerPort);
    void checkReneg(trv_handle conn);
    static void setMaxRenegCountPerMin(uint32_t count) { maxRenegCountPerMin_ = count; }
    // The clock the watchers read (whole seconds since the epoch); null restores the system's.
    static void setClock(int64_t (*clock)());

  protected:
    // The session id of a finished handshake.
    void checkSessionId(const char* id, int32_t length);

  private:
    const char* peerName_ = nullptr;
    uint16_t peerPort_ = 0;
    pthread_mutex_t lock_;
    std::string lastId_;
    int32_t lastIdLength_ = -1;
    uint32_t count_ = 0;
    int64_t lastTrigger_ = 0;
    int64_t nextWarning_ = 0;

    static uint32_t maxRenegCountPerMin_;
    static int64_t (*clock_)();
};
