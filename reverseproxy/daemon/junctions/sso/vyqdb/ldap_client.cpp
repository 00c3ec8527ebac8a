// The directory settings of the global sign-on store (see the header).
#include "reverseproxy/daemon/junctions/sso/vyqdb/ldap_client.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/ksira/ksira.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "webruntime/webcore/config_item.h"

namespace {

std::atomic<KSWLDAPClient*> g_client{nullptr};

void free_secret(char** text) {
    if (*text != nullptr) {
        explicit_bzero(*text, std::strlen(*text));
        std::free(*text);
        *text = nullptr;
    }
}

// The directory layer reports a server's state as one text.
void layer_logger(const char* text) { ldap_client_logger(0, text); }

}  // namespace

void ldap_client_logger(int flag, const char* text) {
    JCT_LOG(VRW_SVC_WARNING, flag == 0 ? LDAPC_MSG_SERVER_FAILED : LDAPC_MSG_SERVER_RECOVERED,
            "%s", text != nullptr ? text : "");
}

KSWLDAPClient::~KSWLDAPClient() {
    m_enabled = false;
    std::free(m_bindDn);
    m_bindDn = nullptr;
    free_secret(&m_bindPwd);
    KSWLDAPClient* self = this;
    g_client.compare_exchange_strong(self, nullptr);
}

KSWLDAPClient* KSWLDAPClient::instance() { return g_client.load(); }

void KSWLDAPClient::init(const char* configFile, uint32_t* status) {
    *status = 0;
    m_enabled = false;
    std::free(m_bindDn);
    m_bindDn = nullptr;
    free_secret(&m_bindPwd);
    g_client.store(this);

    char* serverConfig = nullptr;
    bool noUserPolicy = false;
    bool sameSuffix = false;
    config_item items[] = {
        {CONFIG_ITEM_STRING_OR_NULL, "ldap", "ldap-server-config", &serverConfig, 1, 1},
        {CONFIG_ITEM_STRING_OR_NULL, "ldap", "bind-dn", &m_bindDn, 1, 1},
        {CONFIG_ITEM_STRING_OR_NULL, "ldap", "bind-pwd", &m_bindPwd, 1, 1},
        {CONFIG_ITEM_BOOL, "ldap", "default-policy-override-support", &noUserPolicy, 1, 1},
        {CONFIG_ITEM_BOOL, "ldap", "user-and-group-in-same-suffix", &sameSuffix, 1, 1},
    };
    if (configFile == nullptr || !config_item_load(configFile, items, 5)) {
        std::free(serverConfig);
        *status = LDAPC_S_CONFIG_LOAD;
        return;
    }
    bool enabled = false;
    if (serverConfig != nullptr) {
        config_item server[] = {{CONFIG_ITEM_BOOL, "ldap", "enabled", &enabled, 1, 1}};
        bool loaded = config_item_load(serverConfig, server, 1);
        std::free(serverConfig);
        if (!loaded) {
            *status = LDAPC_S_CONFIG_LOAD;
            return;
        }
    }
    if (!enabled) {
        return;
    }
    for (const auto& [value, key] : {std::pair{m_bindDn, "bind-dn"}, {m_bindPwd, "bind-pwd"}}) {
        if (value == nullptr || *value == '\0') {
            JCT_LOG(VRW_SVC_ERROR, LDAPC_MSG_MISSING_SETTING, "%s%s%s", configFile, "ldap", key);
            *status = LDAPC_S_MISSING_SETTING;
            return;
        }
    }
    if (noUserPolicy) {
        ira_enable_no_user_policy(1);
    }
    if (sameSuffix) {
        ira_enable_usergroup_same_suffix(1);
    }
    ira_handle_register_logger_fn(layer_logger);
    m_enabled = true;
}
