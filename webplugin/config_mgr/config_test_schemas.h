// Schemas of the configuration tests, built as the server and a module build theirs.
#pragma once

#include "webplugin/config_mgr/config_mgr.h"

namespace gtwtest {

inline GTWConfigSchemaEntry* entry(const char* stanza, const char* key, bool qualified,
                                   const char* def = nullptr) {
    auto* e = new GTWConfigSchemaEntry;
    e->set(stanza, key, qualified, def);
    return e;
}

// The server's memory-debugging schema.
inline GTWConfigEntriesSchema* memDebugSchema() {
    auto* s = new GTWConfigEntriesSchema("GTWMemDebug");
    s->addEntry(entry("debug", "memory-on", false));
    s->addEntry(entry("debug", "memory-off", false));
    s->addEntry(entry("debug", "memory-stats", false, "false"));
    return s;
}

inline GTWConfigEntriesSchema* serverSchema() {
    auto* s = new GTWConfigEntriesSchema("GTWServerConfig");
    s->addEntry(entry("kswebgtw-config", "server-name", false));
    s->addEntry(entry("kswebgtw-config", "ssl-keyfile-pwd", false));
    return s;
}

// A module's schema for one virtual host.
inline GTWConfigEntriesSchema* formsSchema(const char* vhost) {
    auto* s = new GTWConfigEntriesSchema("GTWFormsModule");
    if (vhost != nullptr) {
        s->setQualifier(vhost);
    }
    s->addEntry(entry("forms-module", "login-page", true));
    s->addEntry(entry("forms-module", "form-timeout", true, "60"));
    s->addEntry(entry("forms-module", "allowed-methods", true));
    s->addEntry(entry("forms-module", "zorb-password", true));
    s->addEntry(entry("forms-module", "missing-key", true, "dflt"));
    return s;
}

template <class T>
GTWConfigStanzaSchemaT<T>* stanzaSchema(const char* name, const char* stanza, const char* vhost,
                                        bool inherit) {
    auto* s = new GTWConfigStanzaSchemaT<T>(name);
    s->setStanza(GTWStringRef(stanza, -1, true));
    if (vhost != nullptr) {
        s->setQualifier(vhost);
    }
    s->m_inherit = inherit;
    return s;
}

}  // namespace gtwtest
