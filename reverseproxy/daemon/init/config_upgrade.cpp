// Configuration upgrade steps.
#include "reverseproxy/daemon/init/config_upgrade.h"

#include <strings.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/ksz/secret.h"
#include "reverseproxy/daemon/init/config_items.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"

namespace {

constexpr uint32_t kNoGroups = 0x389D5203;  // NTXCF0515E

using Props = ZStanzaFileProperties;

std::string value_of(const Props& p, const char* stanza, const char* key, const char* fallback) {
    const char* v = p.getProperty(stanza, key);
    return v != nullptr ? v : fallback;
}

bool switch_on(const Props& p, const char* stanza, const char* key) {
    const char* v = p.getProperty(stanza, key);
    return v != nullptr && (strcasecmp(v, "yes") == 0 || strcasecmp(v, "true") == 0);
}

// A step: a release bound and an edit.
class Step : public KSVXUpgradeModule {
  public:
    using Edit = void (*)(const char* path, int32_t v, Props& old, Props& tmpl, Props& config);
    Step(bool (*runs)(int32_t v, const Props& old), Edit edit) : runs_(runs), edit_(edit) {}
    void apply(const char* path, int32_t v, Props& old, Props& tmpl, Props& config,
               uint32_t& status) override {
        status = 0;
        if (runs_(v, old)) {
            edit_(path, v, old, tmpl, config);
        }
    }

  private:
    bool (*runs_)(int32_t, const Props&);
    Edit edit_;
};

// 2. The template's stanzas and entries that the file lacks; optional ones stay commented out.
void standard_migration(const char*, int32_t, Props&, Props& tmpl, Props& config) {
    for (const std::string& stanza : tmpl.keyNames()) {
        const char* s = stanza.c_str();
        if (config_stanza_is_whole(s)) {
            if (config.hasStanza(s)) {
                continue;
            }
            if (config_stanza_is_optional(s) != 0) {
                config.addComment("# Optional stanza added by upgrade");
                config.addComment(("# [" + stanza + "]").c_str());
                continue;
            }
            config.addStanza(s);
            for (const std::string& key : tmpl.entryNames(s)) {
                for (const std::string& v : tmpl.entryValues(s, key.c_str())) {
                    config.addValue(s, key.c_str(), v.c_str());
                }
            }
            continue;
        }
        config.addStanza(s);
        for (const std::string& key : tmpl.entryNames(s)) {
            if (config.hasEntry(s, key.c_str())) {
                continue;
            }
            std::vector<std::string> values = tmpl.entryValues(s, key.c_str());
            if (config_item_is_optional(s, key.c_str()) != 0) {
                config.addStanzaComment(s, "# Optional entry added by upgrade");
                for (const std::string& v : values) {
                    config.addStanzaComment(s, ("# " + key + " = " + v).c_str());
                }
                continue;
            }
            if (values.empty() || (values.size() == 1 && values[0].empty())) {
                config.addValue(s, key.c_str(), " ");
                continue;
            }
            for (const std::string& v : values) {
                config.addValue(s, key.c_str(), v.c_str());
            }
        }
    }
}

void failover_attributes(const char*, int32_t, Props& old, Props&, Props& config) {
    for (const std::string& key : old.entryNames("failover-attributes")) {
        std::vector<std::string> values = old.entryValues("failover-attributes", key.c_str());
        if (!values.empty()) {
            config.setProperty("failover-add-attributes", values[0].c_str(), "add");
        }
    }
    config.deleteStanza("failover-attributes");
}

void cdsso_create(const char*, int32_t, Props& old, Props&, Props& config) {
    config.setProperty("cdsso", "cdsso-create", old.getProperty("cdsso", "cdsso-auth"));
}

void ks_home(const char*, int32_t, Props&, Props&, Props& config) {
    config.addValue("cgi-environment-variables", "ENV", "KS_HOME");
}

// 7. The switch-user groups need a default administration context, which this system's policy
// administration API does not offer: the administrator is told to create them, and the upgrade
// goes on without asking for a password.
void su_groups(const char*, int32_t, Props&, Props&, Props&) {
    VRWEB_LOG(vrweb_cfg_svc_handle, WCF_S_COMMON, VRW_SVC_ERROR, kNoGroups, "");
}

// 8. The old directory bind password becomes the server identity's password, stored in the
// obfuscated form of protected values, never as clear text.
void ks_user_pwd(const char*, int32_t, Props& old, Props&, Props& config) {
    std::string clear = value_of(old, "ldap", "bind-pwd", "");
    std::string stored;
    if (ks_is_obfuscated(clear)) {
        stored = clear;
    } else if (!ks_obfuscate_value(clear, &stored)) {
        config.removeEntry("aznapi-configuration", "ks-user-pwd");
        return;  // no obfuscation key: the load reports the missing value
    }
    config.setProperty("aznapi-configuration", "ks-user-pwd", stored.c_str());
}

void utf8(const char*, int32_t, Props&, Props&, Props& config) {
    config.setProperty("cdsso", "use-utf8", "no");
    config.setProperty("e-community-sso", "use-utf8", "no");
    config.setProperty("failover", "use-utf8", "no");
    config.setProperty("server", "utf8-form-support-enabled", "auto");
}

std::string instance_name(const Props& old) {
    const char* root = old.getProperty("server", "server-root");
    if (root == nullptr) {
        return "";
    }
    std::string r = root;
    size_t at = r.find("www-");
    return at == std::string::npos ? "default" : r.substr(at + 4);
}

void inst_name(const char*, int32_t, Props& old, Props&, Props& config) {
    config.setProperty("vexgard-config", "instance-name", instance_name(old).c_str());
}

void suppress_server(const char*, int32_t, Props& old, Props&, Props& config) {
    config.setProperty("server", "suppress-backend-server-identity",
                       old.getProperty("server", "suppress-server-identity"));
}

void jct_domain_cookies(const char*, int32_t, Props& old, Props&, Props& config) {
    const std::pair<const char*, const char*> keys[] = {
        {"allow-backend-domain-cookies", "no"},
        {"validate-backend-domain-cookies", "yes"},
        {"support-virtual-host-domain-cookies", "yes"}};
    for (const auto& [key, fallback] : keys) {
        config.setProperty("junction", key, value_of(old, "session", key, fallback).c_str());
        config.removeEntry("session", key);
    }
}

void ipv6(const char*, int32_t, Props&, Props&, Props& config) {
    config.setProperty("server", "ipv6-support", "no");
    config.setProperty("server", "ip-support-level", "displaced-only");
}

void late_lockout(const char*, int32_t, Props&, Props&, Props& config) {
    config.setProperty("server", "late-lockout-notification", "yes");
}

void reject_te(const char*, int32_t, Props&, Props&, Props& config) {
    config.setProperty("server", "reject-request-transfer-encodings", "no");
}

void qvmsout(const char*, int32_t, Props&, Props&, Props& config) {
    config.setProperty("acnt-mgt", "use-filename-for-qvmslogout", "yes");
}

// 20. The distributed-session settings move into the cluster stanza.
void dsess_cluster(const char*, int32_t, Props& old, Props&, Props& config) {
    config.setProperty("dsess", "dsess-cluster-name", "dsess");
    config.addEntryComment("dsess", "dsess-cluster-name",
                           "# The name of the KSV cluster to which this KSV server belongs.");
    const char* c = "dsess-cluster:dsess";
    std::string url = value_of(old, "dsess", "dsess-url", "");
    if (!url.empty()) {
        config.setProperty(c, "server", url.c_str());
    }
    config.setProperty(c, "response-by", value_of(old, "dsess", "dsess-response-by", "").c_str());
    config.setProperty(c, "handle-pool-size",
                       value_of(old, "dsess", "dsess-ksv-handle-pool-size", "").c_str());
    config.setProperty(c, "timeout", value_of(old, "dsess", "dsess-ksv-timeout", "").c_str());
    config.setProperty(c, "handle-idle-timeout",
                       value_of(config, "dsess-cluster", "handle-idle-timeout", "").c_str());
    const std::pair<const char*, const char*> optional[] = {
        {"ssl-keyfile", "ssl-keyfile"},
        {"ssl-keyfile-stash", "ssl-keyfile-stash"},
        {"ssl-keyfile-label", "ssl-keyfile-label"},
        {"ssl-fips-enabled", "ssl-fips-enabled"},
        {"ssl-valid-server-dn", "dsess-ksv-ssl-valid-server-dn"}};
    for (const auto& [key, from] : optional) {
        std::string v = value_of(old, "dsess", from, "");
        if (!v.empty()) {
            config.setProperty(c, key, v.c_str());
        }
    }
    config.addEntryComment("dsess-cluster", "response-by",
                           "# server = 9,https://ksv.example.com/DSess/services/DSess");
    config.addEntryComment("dsess-cluster", "response-by", "# ");
    config.setProperty("dsess-cluster", "DUMMY", "DUMMY");
    for (const char* line : {"# ssl-keyfile =", "# ssl-keyfile-stash =", "# ssl-keyfile-label =",
                             "# ssl-valid-server-dn =", "# ssl-fips-enabled ="}) {
        config.addEntryComment("dsess-cluster", "DUMMY", line);
    }
    config.removeEntry("dsess-cluster", "DUMMY");
    for (const char* key : {"dsess-url", "dsess-response-by", "dsess-ksv-handle-pool-size",
                            "dsess-ksv-timeout", "ssl-keyfile", "ssl-keyfile-stash",
                            "ssl-keyfile-label", "ssl-fips-enabled",
                            "dsess-ksv-ssl-valid-server-dn"}) {
        config.removeEntry("dsess", key);
    }
}

// 21. The request-log format from the old switches.
void custom_http_log(const char*, int32_t, Props& old, Props&, Props& config) {
    bool a = switch_on(old, "logging", "absolute-uri-in-request-log");
    bool h = switch_on(old, "logging", "host-header-in-request-log");
    std::string format = std::string(h ? "%v " : "") + "%h %l %u %t \"" + (a ? "%R" : "%r") +
                         "\" %s %b";
    config.setProperty("logging", "request-log-format", format.c_str());
}

void cfg_status(const char*, int32_t v, Props&, Props&, Props& config) {
    if (v < 510) {
        config.setProperty("vexgard-config", "status", "config");
    }
    char text[32];
    snprintf(text, sizeof(text), "%d.%d.%d", v / 100, v % 100 / 10, v % 10);
    config.setProperty("vexgard-config", "orig-version", text);
}

std::string without_trace(const std::string& list) {
    std::string out;
    size_t start = 0;
    while (true) {
        size_t comma = list.find(',', start);
        std::string piece = list.substr(start, comma == std::string::npos ? comma : comma - start);
        if (piece != "TRACE") {
            out += (out.empty() ? "" : ",") + piece;
        }
        if (comma == std::string::npos) {
            return out;
        }
        start = comma + 1;
    }
}

// 23. TRACE stays enabled where it was.
void disable_methods(const char*, int32_t, Props& old, Props& tmpl, Props& config) {
    const std::pair<const char*, const char*> sides[] = {
        {"http-method-trace-enabled", "http-method-disabled-local"},
        {"http-method-trace-enabled-remote", "http-method-disabled-remote"}};
    for (const auto& [switch_key, list_key] : sides) {
        if (switch_on(old, "server", switch_key)) {
            config.setProperty("server", list_key,
                               without_trace(value_of(tmpl, "server", list_key, "")).c_str());
        }
    }
}

}  // namespace

void config_register_upgrades(KSVXUpgradeManager& manager) {
    auto add = [&](bool (*runs)(int32_t, const Props&), Step::Edit edit) {
        manager.addModule(new Step(runs, edit));
    };
    // 1 (the registry adapter is the stub kind here: nothing to open) and 2.
    add([](int32_t, const Props&) { return true; }, standard_migration);
    add([](int32_t v, const Props&) { return v < 510; }, failover_attributes);
    add([](int32_t v, const Props& old) { return v < 510 && old.hasEntry("cdsso", "cdsso-auth"); },
        cdsso_create);
    add([](int32_t v, const Props&) { return v < 510; }, ks_home);
    add([](int32_t v, const Props&) { return v < 390; }, su_groups);
    add([](int32_t v, const Props&) { return v < 390; }, ks_user_pwd);
    add([](int32_t v, const Props&) { return v < 510; }, utf8);
    add([](int32_t v, const Props&) { return v < 600; }, inst_name);
    add([](int32_t v, const Props& old) {
            return v < 600 && !old.hasEntry("server", "suppress-backend-server-identity") &&
                   old.hasEntry("server", "suppress-server-identity");
        },
        suppress_server);
    add([](int32_t v, const Props&) { return v < 600; }, jct_domain_cookies);
    add([](int32_t v, const Props&) { return v < 600; }, ipv6);
    add([](int32_t v, const Props&) { return v < 600; }, late_lockout);
    add([](int32_t v, const Props&) { return v < 600; }, reject_te);
    add([](int32_t v, const Props& old) {
            return v < 600 && !old.hasEntry("acnt-mgt", "use-filename-for-qvmslogout");
        },
        qvmsout);
    add([](int32_t v, const Props&) { return v == 600; }, dsess_cluster);
    add([](int32_t v, const Props&) { return v < 611; }, custom_http_log);
    add([](int32_t, const Props&) { return true; }, cfg_status);
    add([](int32_t v, const Props&) { return v <= 611; }, disable_methods);
}
