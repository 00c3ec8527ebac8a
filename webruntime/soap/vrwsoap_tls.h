// TLS for the SOAP layer's https:// members, over the toolkit layer (platform/trvkit). The
// stub's secure settings name a key database (PKCS#12, opened by its stash file), an optional
// client certificate label, an optional server DN and the FIPS switch; one client environment
// is made per distinct set of settings (DN included) and shared by every connection that uses
// it. A connection handshakes over its socket with the caller's time-out on each transfer,
// verifies the server's chain against the key database's trusted certificates and that the
// certificate names the URL's host (DNS name or address) and, when server DNs are set,
// compares the server certificate's subject (RFC 2253 text) with them.
//
// Ownership: environments are held by shared pointers (stubs and connections); the process
// keeps only weak references, so an environment goes with the last stub that used it. A
// VRWSOAPTlsSession belongs to its connection and is used by one thread at a time, except
// that the socket may be shut down from another thread to abort it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct trv_handle_s;

struct VRWSOAPTlsSettings {
    std::string keyFile;        // ssl-keyfile
    std::string stashFile;      // ssl-keyfile-stash
    std::string keyLabel;       // ssl-keyfile-label: the client certificate presented
    std::string validServerDN;  // ssl-valid-server-dn: empty accepts any DN the chain vouches for
    // Further accepted DNs (a caller's list); with validServerDN empty and no list entry, any
    // DN the chain vouches for is accepted.
    std::vector<std::string> validServerDNs;
    bool fips = false;          // ssl-fips-enabled

    // Reads the secure settings of a stub: either one text of "key=value;" pairs (what the
    // cluster hands over, keys as above) in setting 0, or the positional form (key file, stash
    // file, label in settings 0-2, the FIPS flag "true"/"false" in setting 6). Null entries
    // are unset. False with a reason for an unknown key or a pair without "=".
    static bool fromSecureSettings(const char* const settings[8], VRWSOAPTlsSettings* out,
                                   std::string* error);
    std::string cacheKey() const;
};

// An initialised client environment of the toolkit layer.
class VRWSOAPTlsEnvironment {
  public:
    // The shared environment of these settings, made when none is alive; null with a reason
    // when the key database cannot be opened or the settings cannot be honoured.
    static std::shared_ptr<VRWSOAPTlsEnvironment> get(const VRWSOAPTlsSettings& settings,
                                                      std::string* error);
    ~VRWSOAPTlsEnvironment();
    VRWSOAPTlsEnvironment(const VRWSOAPTlsEnvironment&) = delete;
    VRWSOAPTlsEnvironment& operator=(const VRWSOAPTlsEnvironment&) = delete;
    const VRWSOAPTlsSettings& settings() const { return settings_; }

  private:
    friend class VRWSOAPTlsSession;
    explicit VRWSOAPTlsEnvironment(VRWSOAPTlsSettings settings) : settings_(std::move(settings)) {}
    VRWSOAPTlsSettings settings_;
    trv_handle_s* env_ = nullptr;
};

// One TLS connection over a connected socket (the socket stays the caller's).
class VRWSOAPTlsSession {
  public:
    VRWSOAPTlsSession() = default;
    ~VRWSOAPTlsSession() { close(); }
    VRWSOAPTlsSession(const VRWSOAPTlsSession&) = delete;
    VRWSOAPTlsSession& operator=(const VRWSOAPTlsSession&) = delete;

    // Handshakes as a client of host (sent as the server name unless it is an address); each
    // transfer waits at most timeout seconds (0: no limit). False with a reason, the session
    // closed, when the handshake fails, the server's certificate is refused or its DN differs.
    bool open(std::shared_ptr<VRWSOAPTlsEnvironment> env, int fd, const std::string& host,
              int timeout, std::string* error);
    bool isOpen() const { return conn_ != nullptr; }
    // Bytes moved (> 0); 0 when the peer closed the connection (read); -1 on failure, with
    // *timedOut telling whether the time-out ended it.
    int read(char* buffer, int size, int timeout, bool* timedOut);
    int write(const char* data, int length, int timeout, bool* timedOut);
    // Sends the closing alert (when the connection is up) and frees the connection.
    void close();

    // The state the read and write call-backs reach through the connection's user data.
    struct Io {
        int fd = -1;
        int timeout = 0;
        bool timedOut = false;
    };

  private:
    std::shared_ptr<VRWSOAPTlsEnvironment> env_;
    trv_handle_s* conn_ = nullptr;
    std::unique_ptr<Io> io_;
};
