// GTWProxyDecision: the record of one access decision: the protected object (the virtual
// host's branch and the object below it), the action, the credential and the input attributes
// asked about, and what the policy answered (permitted or not, why, and the conditions of its
// permission information). The virtual host creates, fills and destroys decisions; modules
// read them and may bypass them or ask for reauthentication. The decision owns its strings
// and both attribute lists; the credential belongs to the caller.
#pragma once

#include <cstdint>

#include "platform/ksauthzn/ksauthzn.h"
#include "webplugin/core/buffers/string.h"

class GTWVirtualHost;

class GTWProxyDecision {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS

    GTWProxyDecision(const GTWProxyDecision&) = delete;
    GTWProxyDecision& operator=(const GTWProxyDecision&) = delete;

    // Setting up. A branch or object name that is not empty must begin with "/"
    // (0x35F02035); 0x35F0200C when a copy cannot be made. The held value is then unchanged.
    uint32_t setBranch(const GTWStringRef& branch);
    uint32_t setObjectName(const GTWStringRef& name);
    uint32_t setAction(const GTWStringRef& action);
    void setCredential(azn_creds_h_t credential) { m_credential = credential; }
    azn_creds_h_t getCredential() const { return m_credential; }
    // Keeps a copy of the list (the held one is deleted) when it differs from the held one.
    void setInputAttributes(azn_attrlist_h_t attributes);
    // An empty input list when none is held.
    uint32_t createInputAttributeList();
    azn_attrlist_h_t getInputAttributes() const { return m_inputAttributes; }
    azn_attrlist_h_t getOutputAttributes() const { return m_outputAttributes; }

    // Reading the result.
    const GTWString& getBranch() const { return m_branch; }
    const GTWString& getObjectName() const { return m_objectName; }
    const GTWString& getAction() const { return m_action; }
    // The branch, a "/" unless the object name begins with one, and the object name; one
    // trailing "/" removed, "/" when empty. Built once until the branch or the object name
    // changes. 0x35F0200C when it cannot be built: never a shorter name.
    uint32_t getFullObjectName(const GTWString** name);
    int getDecision() const { return m_decision; }
    bool permitted() const { return m_decision == 0; }
    uint32_t getDecisionReason() const { return m_reason; }
    bool warning() const { return m_warning; }
    bool bypassed() const { return m_bypassed; }
    bool decided() const { return m_decided; }
    bool reauthByPolicy() const { return m_reauthByPolicy; }
    bool needsReauthentication() const { return m_needsReauth; }
    bool multiFactor() const { return m_multiFactor; }
    uint32_t qop() const { return m_qop; }
    uint32_t stepUpLevel() const { return m_stepUpLevel; }

    // Changing the result.
    // Settles the decision without the policy; a module's reauthentication request stays.
    void bypassDecision(bool permit);
    // Prepares a new decision on the same object: the permission information goes, the
    // decision and its reason stay.
    void resetDecision();
    void needsReauth() { m_needsReauth = true; }

  private:
    friend class GTWVirtualHost;
    friend struct GTWProxyDecisionTestAccess;

    explicit GTWProxyDecision(GTWAllocator* allocator);
    GTWProxyDecision(const GTWStringRef& branch, const GTWStringRef& objectName,
                     const GTWStringRef& action, azn_creds_h_t credential,
                     azn_attrlist_h_t inputAttributes, GTWAllocator* allocator, uint32_t* status);
    ~GTWProxyDecision();

    void setDecision(int decision, uint32_t reason, bool decided) {
        m_decision = decision;
        m_reason = reason;
        m_decided = decided;
    }
    void setOutputAttributes(azn_attrlist_h_t attributes);
    // Takes the list itself instead of a copy and clears the caller's handle.
    void adoptOutputAttributes(azn_attrlist_h_t* attributes);
    void setPermissionInfo(bool warning, bool reauth, bool multiFactor, uint32_t qop,
                           uint32_t stepUpLevel) {
        m_warning = warning;
        m_reauthByPolicy = reauth;
        m_multiFactor = multiFactor;
        m_qop = qop;
        m_stepUpLevel = stepUpLevel;
    }
    void init();
    // Back to no object, branch or action (as made), for a decision that was prepared for a
    // request but never set up.
    void clearTarget();
    uint32_t setPath(GTWString& field, const GTWStringRef& value);

    bool m_bypassed = false;
    GTWString m_branch;
    GTWString m_objectName;
    GTWString m_fullObjectName;
    bool m_fullNameValid = false;
    GTWString m_action;
    azn_creds_h_t m_credential = 0;
    azn_attrlist_h_t m_inputAttributes = 0;
    int m_decision = 1;
    azn_attrlist_h_t m_outputAttributes = 0;
    uint32_t m_reason = 0;
    bool m_decided = false;
    bool m_warning = false;
    bool m_reauthByPolicy = false;
    bool m_needsReauth = false;
    bool m_multiFactor = false;
    uint32_t m_qop = azn_perminfo_qop_value_none;
    uint32_t m_stepUpLevel = 0;
};
