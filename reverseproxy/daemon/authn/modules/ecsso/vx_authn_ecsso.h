// E-community single sign-on configuration: the handles of the cross-domain authentication
// service that create (on the master) or consume tokens, the key names under which token keys
// are filed, and one handle and key name per domain of [e-community-domains] for virtual
// hosts with their own domain. Built once at start, read by the workers without a lock.
#pragma once

#include <cstdint>
#include <string>

class VxAuthnEcsso {
  public:
    // Stores the configuration file (the source of the cross-domain service's settings) and
    // empties the domain map.
    static void initialize(const char* configFile);
    // Configures the server's own handle and each [e-community-domains] domain; on any
    // failure e-community single sign-on is switched off for both protocols (NTXWA1994E) and
    // false comes back with *status set when a status is known.
    static bool setupConfigHandles(uint32_t* status);

    // 1 when this server is the master authentication server for host and port.
    static int isMas(const char* host, uint16_t port);
    // The handle of the host's configured domain, or null. The host itself is never looked
    // up: for app.dept.corp the candidates are .dept.corp and .corp.
    static void* getConfigHandle(const char* host);
    // 1 with the host's domain and key name (new malloc'd texts; either output may be null).
    static int getCookieDomainAndKeyName(const char* host, char** domain, char** keyName);
    static void* getTraditionalConfigHandle();
    static const char* getTraditionalKeyName();
    // True with the first of prefix ":" S in the key table, S from host through its suffixes
    // with the first label removed (with a null prefix S alone); *keyName malloc'd.
    static bool getEcCookieKeyName(const char* prefix, const char* host, char** keyName);

    // The longest suffix of the cookie domain (without its leading ".") that the key table
    // holds; empty when none.
    static std::string traditionalKeyNameFor(const char* cookieDomain);
    // The configuration file given to initialize.
    static const std::string& configFile();
};
