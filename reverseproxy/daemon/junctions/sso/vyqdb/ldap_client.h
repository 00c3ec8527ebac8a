// The directory settings of the global sign-on store: whether the store is used and the
// identity the daemon binds with ([ldap] of the instance file; "enabled" of the directory
// server's own file that "ldap-server-config" names). The daemon object owns the one client.
#pragma once

#include <cstdint>

enum : uint32_t {
    LDAPC_S_CONFIG_LOAD = 0x38ad50a6,       // NTXKQ0166E
    LDAPC_S_MISSING_SETTING = 0x38ad50b4,   // NTXKQ0180E
    LDAPC_MSG_MISSING_SETTING = 0x38ad50b5, // NTXKQ0181E (file, stanza, key)
    LDAPC_MSG_SERVER_FAILED = 0x38ad50c0,   // NTXKQ0192W
    LDAPC_MSG_SERVER_RECOVERED = 0x38ad50c1,  // NTXKQ0193W
};

class KSWLDAPClient {
  public:
    KSWLDAPClient() = default;
    KSWLDAPClient(const KSWLDAPClient&) = delete;
    KSWLDAPClient& operator=(const KSWLDAPClient&) = delete;
    virtual ~KSWLDAPClient();

    // Reads the settings of the instance file; an enabled store needs "bind-dn" and
    // "bind-pwd". Applies the directory options and installs the directory's logger. The
    // client becomes the process's client (instance()). Without "ldap-server-config" the
    // store is not used.
    void init(const char* configFile, uint32_t* status);
    bool enabled() const { return m_enabled; }
    const char* bindDn() const { return m_bindDn; }

    // The client the daemon initialised last, or null.
    static KSWLDAPClient* instance();

  private:
    bool m_enabled = false;
    char* m_bindDn = nullptr;
    char* m_bindPwd = nullptr;
};

// The directory layer's logger: flag 0 reports the server in text as failed (NTXKQ0192W),
// any other flag as recovered (NTXKQ0193W).
void ldap_client_logger(int flag, const char* text);
