// Stand-ins for start-up steps of subsystems not built yet. Junctions (subsystem 19): the
// directory client of the global sign-on store (KSWLDAPClient). Content filtering (subsystem
// 20): the document cache (objcache_init). Each reports success, or what a test steered it
// to; the real subsystems replace them.
#pragma once

#include <cstdint>
#include <string>

class KSWLDAPClient {
  public:
    // Reads the [ldap] settings of the global sign-on store: status 0.
    void init(const char* configFile, uint32_t* status);
    bool initialised() const { return m_initialised; }

  private:
    bool m_initialised = false;
};

// The document caches of [content-cache]: status 0 unless a test steered it.
void objcache_init(void** cache, uint32_t* status);
void objcache_steer(uint32_t status);
