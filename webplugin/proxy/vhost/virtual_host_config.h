// GTWVirtualHostConfig: the settings of one virtual host of the authorization server, read
// once from the configuration by initialize and only read afterwards (by the virtual host,
// its module manager and modules, the server-side response for the P3P header and the
// configuration question handler). Every virtual host embeds and owns one.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/string.h"

class GTWConfigMgr;

class GTWVirtualHostConfig {
  public:
    GTWVirtualHostConfig() { m_P3PHeaderValue.set(m_P3PHeaderText); }
    GTWVirtualHostConfig(const GTWVirtualHostConfig& other) { *this = other; }
    GTWVirtualHostConfig& operator=(const GTWVirtualHostConfig& other) {
        if (this == &other)
            return *this;
        m_name.assign(other.m_name);
        m_utf8Name.assign(other.m_utf8Name);
        m_branch.assign(other.m_branch);
        m_id.assign(other.m_id);
        m_index = other.m_index;
        m_caseSensitive = other.m_caseSensitive;
        m_windowsFileSystem = other.m_windowsFileSystem;
        m_http = other.m_http;
        m_https = other.m_https;
        m_unprotected = other.m_unprotected;
        m_mpaEnabled = other.m_mpaEnabled;
        m_mpaProtectedObject.assign(other.m_mpaProtectedObject);
        m_logoutURI.assign(other.m_logoutURI);
        m_reauthLifetimeReset = other.m_reauthLifetimeReset;
        m_reauthGracePeriod = other.m_reauthGracePeriod;
        m_P3PHeaderText.assign(other.m_P3PHeaderText);
        m_P3PHeaderValue.set(m_P3PHeaderText);
        m_tagValuePrefix.assign(other.m_tagValuePrefix);
        m_popEnabled = other.m_popEnabled;
        m_addSessionIDToCred = other.m_addSessionIDToCred;
        m_sessionIDCredAttr.assign(other.m_sessionIDCredAttr);
        m_passThruAuthnError = other.m_passThruAuthnError;
        m_ipv6Support = other.m_ipv6Support;
        m_compatIpv4Support = other.m_compatIpv4Support;
        m_lateLockoutNotification = other.m_lateLockoutNotification;
        m_terminateOnLockout = other.m_terminateOnLockout;
        m_maxCachedHTTPBody = other.m_maxCachedHTTPBody;
        return *this;
    }
    virtual ~GTWVirtualHostConfig() = default;

    // Reads the host's settings (its own stanza over "ksweb-plugins"); once per object.
    int initialize(const GTWStringRef& name, bool unprotected, GTWConfigMgr& configMgr,
                   int index);

    const GTWString& name() const { return m_name; }
    const GTWString& utf8Name() const { return m_utf8Name; }
    const GTWString& branch() const { return m_branch; }
    const GTWString& id() const { return m_id; }
    int32_t index() const { return m_index; }
    bool http() const { return m_http; }
    bool https() const { return m_https; }
    bool unprotected() const { return m_unprotected; }
    bool caseSensitive() const { return m_caseSensitive; }
    bool windowsFileSystem() const { return m_windowsFileSystem; }
    bool mpaEnabled() const { return m_mpaEnabled; }
    const GTWString& mpaProtectedObject() const { return m_mpaProtectedObject; }
    const GTWString& logoutURI() const { return m_logoutURI; }
    bool reauthLifetimeReset() const { return m_reauthLifetimeReset; }
    int32_t reauthGracePeriod() const { return m_reauthGracePeriod; }
    const GTWStringRef& P3PHeaderValue() const { return m_P3PHeaderValue; }
    const GTWString& tagValuePrefix() const { return m_tagValuePrefix; }
    bool popEnabled() const { return m_popEnabled; }
    bool addSessionIDToCred() const { return m_addSessionIDToCred; }
    const GTWString& sessionIDCredAttr() const { return m_sessionIDCredAttr; }
    bool passThruAuthnError() const { return m_passThruAuthnError; }
    bool ipv6Support() const { return m_ipv6Support; }
    bool compatIpv4Support() const { return m_compatIpv4Support; }
    bool lateLockoutNotification() const { return m_lateLockoutNotification; }
    bool terminateOnLockout() const { return m_terminateOnLockout; }
    uint32_t maxCachedHTTPBody() const { return m_maxCachedHTTPBody; }

  protected:
    GTWString m_name;
    GTWString m_utf8Name;
    GTWString m_branch;
    GTWString m_id;
    int32_t m_index = 0;
    bool m_caseSensitive = false;
    bool m_windowsFileSystem = false;
    bool m_http = false;
    bool m_https = false;
    bool m_unprotected = false;
    bool m_mpaEnabled = false;
    GTWString m_mpaProtectedObject;
    GTWString m_logoutURI;
    bool m_reauthLifetimeReset = false;
    int32_t m_reauthGracePeriod = 0;
    GTWString m_P3PHeaderText;
    GTWStringRef m_P3PHeaderValue;
    GTWString m_tagValuePrefix;
    bool m_popEnabled = false;
    bool m_addSessionIDToCred = false;
    GTWString m_sessionIDCredAttr;
    bool m_passThruAuthnError = false;
    bool m_ipv6Support = false;
    bool m_compatIpv4Support = false;
    bool m_lateLockoutNotification = false;
    bool m_terminateOnLockout = false;
    uint32_t m_maxCachedHTTPBody = 0;
};
