// The HTTPS side of the request server. VxSslInterface is an interface whose listener is a
// VxSslListener: it builds the toolkit environment of the interface at start (key database,
// protocols, client-certificate mode, I/O call-backs, session-id cache) and accepts
// connections as VxSslConnector objects, which handshake in the worker thread that serves
// them and then read and write through the toolkit. The toolkit's I/O call-backs reach their
// connector through the connection's own user data, never through thread state, so any
// thread may own or destroy a connector.
#pragma once

#include <cstdint>

#include "platform/trvkit/trv_ssl.h"
#include "reverseproxy/daemon/http/server/vx_connector.h"
#include "reverseproxy/daemon/http/server/vx_interface.h"

// Client-certificate modes of an interface: verifyClients and prompt.
struct vx_client_cert_mode {
    int verify_clients;  // 500 never, 508 optional or prompt_as_needed, 509 required
    int prompt;          // 1 for prompt_as_needed
};
// The mode of an "accept-client-certs" value (any case); false for an unknown word.
bool vx_parse_client_cert_mode(const char* text, vx_client_cert_mode* mode);
// The toolkit's reset-session-type call-back of interfaces that prompt for certificates:
// 509 (client authentication) for a session id in the certificate call-back cache, which
// it removes, else 508.
void ssl_cert_prompt_callback(int* session_type, const char* sid_text);

class VxSslInterface : public VxInterface {
  public:
    VxSslInterface(const char* name, const sockaddr* address, uint32_t length,
                   uint16_t physicalPartnerPort, uint16_t webPartnerPort, uint16_t webPort,
                   h_type_e_t webType, VxWorker* worker, const char* certLabel,
                   vx_client_cert_mode mode);
    int getPhysicalType() const override { return 2; }
    const char* getCertLabel() const { return m_certLabel.c_str(); }
    vx_client_cert_mode getClientCertMode() const { return m_mode; }
    int getVerifyClients() const { return m_mode.verify_clients; }
    bool isCertPromptAsNeeded() const { return m_mode.prompt != 0; }

  private:
    ZUTF8String m_certLabel;
    vx_client_cert_mode m_mode;
};

class VxSslListener : public VxListener {
  public:
    VxSslListener(VxWorker* worker, VxSslInterface* interface);
    ~VxSslListener() override;
    void asRootSetup() override;
    void start() override;
    void stop() override;
    void shutdown() override;
    VxConnector* createConnector(int64_t sock, const sockaddr* peer, uint32_t length) override;

    trv_handle getEnvironment() const { return m_environment; }
    int getAesSupport() const { return m_aesSupport; }
    VxSslInterface* getSslInterface() const { return m_sslInterface; }

  private:
    void buildEnvironment();
    // Ends the session cache's registration and closes the environment, as a failed start does.
    void releaseEnvironment();
    // Logs NTXKQ1219E for the step's toolkit code, releases the environment and exits.
    [[noreturn]] void fail(const char* step, int code);

    trv_handle m_environment = nullptr;
    int m_aesSupport = 541;
    int m_sidCacheRegistered = 0;
    VxSslInterface* m_sslInterface;
};

class VxSslConnector : public VxConnector {
  public:
    VxSslConnector(VxSslListener* listener, int64_t sock, const sockaddr* peer, uint32_t length);
    ~VxSslConnector() override;
    int setup(h_s_t* context) override;
    uint32_t write(h_s_t* context, const char* buffer, uint32_t length,
                   uint32_t* written) override;
    uint32_t read(h_s_t* context, char* buffer, uint32_t length, uint32_t* count) override;

    int getTrvPartnerCertInfo(trv_cert_data_elem** elements, int* count);
    int getTrvSidValue(char** buffer, int* length);
    int trvResetSession();
    bool isCertMissing() const { return m_certMissing != 0; }
    bool isRevocationReset() const { return m_revocationReset != 0; }

    // The toolkit's I/O call-backs (the connector is the connection's user data).
    static int ssl_io_read(int fd, void* buffer, int length, void* user_data);
    static int ssl_io_write(int fd, void* buffer, int length, void* user_data);

  private:
    int sslConnectionSetup(const char** step);
    int sslCipherSetup(const char* name, int cipherAttribute, int protocolAttribute,
                       int offValue);

    trv_handle m_sslHandle = nullptr;
    int32_t m_certMissing = 0;
    int32_t m_revocationReset = 0;
    // How the last socket read of the read call-back failed: the system's error number, or
    // the time-out (0 and false: it did not fail).
    int m_readErrno = 0;
    bool m_readTimedOut = false;
};

// Makes the SSL interfaces of the interface factory (installed by the daemon's start-up).
void vx_install_ssl_interfaces();
