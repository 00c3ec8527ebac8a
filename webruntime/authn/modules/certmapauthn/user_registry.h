// The user registry look-up of a rule result "userreg base='<base>' ... '<attribute>' !<filter>":
// the one user below the base whose entry matches the filter, and the attribute of it that
// becomes the identity ("dn": the entry's DN). The LDAP registry searches through the registry
// access layer; the Active Directory registry through the directory adapter. Both keep no
// per-call state: search runs on many threads; initialize runs once before any search.
#pragma once

#include <cstdint>
#include <string>

#include "webruntime/authn/modules/certmapauthn/ldap/rspi_adapter.h"

class VRWCertUserRegistry {
  public:
    virtual ~VRWCertUserRegistry() = default;
    virtual uint32_t initialize() = 0;
    // Searches for the identity of the search text; the output may be the input text.
    virtual uint32_t search(const std::string& text, std::string* identity) = 0;

    // 0 for a well-formed search whose filter parses, CERTMAP_S_NOT_SEARCH without "userreg
    // base=", CERTMAP_E_BAD_ARGUMENT when malformed.
    uint32_t parseSearchString(const std::string& text, std::string* base, std::string* attr,
                               std::string* filter) const;
};

class VRWCertLDAPUserRegistry : public VRWCertUserRegistry {
  public:
    uint32_t initialize() override { return 0; }
    uint32_t search(const std::string& text, std::string* identity) override;
};

class VRWCertADUserRegistry : public VRWCertUserRegistry {
  public:
    // The configuration file holding [ssl] and [kobr-registry]: the one given, else the host
    // runtime's (the domain manager's), asked for at initialize.
    VRWCertADUserRegistry() = default;
    explicit VRWCertADUserRegistry(std::string config_path) : m_config(std::move(config_path)) {}
    ~VRWCertADUserRegistry() override;
    uint32_t initialize() override;
    uint32_t search(const std::string& text, std::string* identity) override;
    uint32_t loadConfig(const std::string& path, rspi_user** bind_user, std::string* adapter_config,
                        std::string* domain);

  private:
    std::string m_config;
    rspi_handle m_handle = nullptr;
};

// Whether the text is an LDAP search filter as RFC 4515 writes one (one parenthesised filter,
// values escaped); a filter that does not parse is never sent.
bool vrw_certmap_filter_parses(const std::string& filter);
