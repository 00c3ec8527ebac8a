// Stand-ins for the authentication and authorization code of the daemon (subsystem 18),
// whose issue deletes this file: the protected object's POP name lists, protected-object
// names and the object access decision.
// Each does the least the callers here need.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"

struct client_ident_t;

// The protected object's ICAP server names and transformation rule names: null-terminated
// arrays of malloc'd texts, or null. A plain record, so that a zeroed one is empty.
struct VXPOPAttrs {
    char** icap_servers;
    char** transformation_rules;
    // Frees both lists.
    void clear();
};

// A protected-object name: "/" followed by components, none empty, without control
// characters; built from a text or from components appended one by one.
class VXObjName {
  public:
    VXObjName() = default;
    explicit VXObjName(const char* text);
    void append(const char* component);
    bool isValid() const;
    const char* getText() const { return m_text.c_str(); }

  private:
    std::string m_text;
    bool m_bad = false;
};

// Policy flag of checkObjectAccess: the object's POP has "audithttp" = "no" (any case).
inline constexpr uint32_t VX_POP_FLAG_NO_HTTP_AUDIT = 0x20;

// The access decision of the identity's request credential on the object (its path without
// the leading "/") for the action bits (bit n asks for the n-th letter of the primary action
// group "TrmxldcsbvagWBRNMp"); true when allowed. pop_flags (may be null) receives the
// object's policy flags. Status: 0, VX_AZN_INSUFFICIENT_QOP when the object's POP asks for
// privacy and the client did not come over HTTPS, or the authorization library's status.
bool checkObjectAccess(client_ident_t* identity, const char* object, uint32_t action_bits,
                       uint32_t* pop_flags, uint32_t* status);
