/* The process-wide table of named token keys. Callers fill it at start-up (key files named in
 * a configuration stanza, or key bytes) before tokens flow, and the token coders look keys up
 * by name afterwards; the table has no lock. Names compare byte for byte; the first entry of
 * a name wins. The header serves C callers too. */
#pragma once

#include <stdint.h>

#include "webruntime/webcore/config_iface.h"

#ifdef __cplusplus
#include <vector>

#include "platform/ksz/ksz.h"
#include "webruntime/cdsso/cdsso_key.h"

class CDSSOKeyTableEntry : public ZObject {
  public:
    CDSSOKeyTableEntry(const char* name, CDSSOKey* key) : name(name), key(key) {}
    ZUTF8String name;
    CDSSOKey* key;  // not released with the entry
};

class CDSSOKeyTable {
  public:
    static CDSSOKeyTable& instance();
    void addKey(const char* name, CDSSOKey* key);
    CDSSOKeyTableEntry* findEntry(const char* name) const;
    void removeKey(const char* name);
    CDSSOKey* getKey(const char* name) const;

  private:
    CDSSOKeyTable() { m_entries.reserve(20); }
    std::vector<CDSSOKeyTableEntry*> m_entries;
    std::vector<CDSSOKey*> m_removed;  // kept: a coder may still hold one
};

extern "C" {
#endif

/* 0, or 11 when the key file cannot be read (not a regular file, writable by group or
 * others, empty, or a key shorter than 24 bytes). */
uint32_t cdsso_keytab_add_file(const char* name, const char* path);
/* Adds a key made of the given malloc block, which the table takes over; 0. */
uint32_t cdsso_keytab_add_buffer(const char* name, unsigned char* key, uint32_t length);
/* 0 when a key of the name is held, else 1. */
uint32_t cdsso_keytab_search(const char* name);
uint32_t cdsso_keytab_remove(const char* name);
/* Loads the key files of stanza "<prefix>-domain-keys" (or "e-community-domain-keys", or
 * "cdsso-peers"): entry name = key name (with "<keyPrefix>:" before it), value = key file.
 * The status of the last entry read; 2 when no key was loaded. */
uint32_t cdsso_keytab_configure(const ksw_config_interface_s* config, const char* source,
                                const char* stanzaPrefix, const char* qualifier,
                                const char* keyPrefix, int ecommunity);

#ifdef __cplusplus
}
#endif
