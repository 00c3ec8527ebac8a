// The handlers of releases 6.0 and 6.1: modules in new roles, new [ksweb-plugins] settings, the
// session cookie settings, the session-id attribute from the tag/value prefix, response pages
// chosen by status code, and the distributed-session client's settings in cluster stanzas.
#include <cstring>
#include <string>
#include <vector>

#include "platform/ksz/zstanza_file_properties.h"
#include "webplugin/core/file/config_log.h"
#include "webplugin/upgrade/handlers.h"
#include "webplugin/upgrade/stanza_handle.h"

namespace {

bool olderThan(const GTWString& release, const char* than) {
    return gtw_compare_release(release.getData(), than) < 0;
}

}  // namespace

GTW_UPGRADE_HANDLER(WebLogUserUpgradeHandler)

uint32_t GTWWebLogUserUpgradeHandler::upgrade(const GTWString& release, const GTWString& configFile,
                                              const GTWString&) {
    if (!olderThan(release, "6.0")) {
        return 0;
    }
    // The last argument is true, so the module changes roles: where a stanza has a post-authzn
    // entry naming the module's identifier, that entry is deleted and a transaction entry with the
    // same identifier is added. A module that [modules] does not list is no error and changes
    // nothing.
    return convertModuleType(configFile, GTWString("ksgtw-web-log-module"), "post-authzn",
                             "transaction", true);
}

GTW_UPGRADE_HANDLER(IPV6UpgradeHandler)

uint32_t GTWIPV6UpgradeHandler::upgrade(const GTWString& release, const GTWString& configFile,
                                        const GTWString&) {
    if (!olderThan(release, "6.0")) {
        return 0;
    }
    // The two calls open and close the file separately, so a failure of the second leaves the
    // first setting written. Repeating the handler then gives the same result, because an existing
    // entry is changed and not added again.
    if (uint32_t st = updateStanza(configFile, "ksweb-plugins", "ipv6-support", "false")) {
        return st;
    }
    return updateStanza(configFile, "ksweb-plugins", "compat-ipv4-support", "true");
}

GTW_UPGRADE_HANDLER(LateLockoutNotificationUpgradeHandler)

uint32_t GTWLateLockoutNotificationUpgradeHandler::upgrade(const GTWString& release,
                                                           const GTWString& configFile,
                                                           const GTWString&) {
    if (!olderThan(release, "6.0")) {
        return 0;
    }
    // The global stanza gets the entry even when it lacked the key. A virtual host's stanza is
    // changed only where it already holds the key.
    if (uint32_t st =
            updateStanza(configFile, "ksweb-plugins", "late-lockout-notification", "true")) {
        return st;
    }
    return updateStanza(configFile, "ksweb-plugins", "terminate-on-reauth-lockout", "false");
}

GTW_UPGRADE_HANDLER(HTTPHdrSessionUpgradeHandler)

uint32_t GTWHTTPHdrSessionUpgradeHandler::upgrade(const GTWString& release,
                                                  const GTWString& configFile, const GTWString&) {
    if (!olderThan(release, "6.0")) {
        return 0;
    }
    // A module's settings stand in a stanza named after its identifier in [modules], not after its
    // library. With hdr = ksgtw-httphdr-module the entry goes into [hdr], and into [hdr:V] only
    // where that stanza already holds the key.
    return updateModule(configFile, "ksgtw-httphdr-module", "mpa-sessions-only", "false");
}

GTW_UPGRADE_HANDLER(eCSSOUnauthDataUpgradeHandler)

uint32_t GTWeCSSOUnauthDataUpgradeHandler::upgrade(const GTWString& release,
                                                   const GTWString& configFile, const GTWString&) {
    if (!olderThan(release, "6.0")) {
        return 0;
    }
    return updateModule(configFile, "ksgtw-ecsso-module", "store-slave-request", "true");
}

GTW_UPGRADE_HANDLER(ExtAuthIntUpgradeHandler)

uint32_t GTWExtAuthIntUpgradeHandler::upgrade(const GTWString& release, const GTWString& configFile,
                                              const GTWString&) {
    if (!olderThan(release, "6.0")) {
        return 0;
    }
    // The last argument is false, so the pre-authzn entry stays and the module gets a post-authzn
    // entry beside it.
    return convertModuleType(configFile, GTWString("ksgtw-ext-auth-int-module"), "pre-authzn",
                             "post-authzn", false);
}

GTW_UPGRADE_HANDLER(ManagedCookieUpgradeHandler)

uint32_t GTWManagedCookieUpgradeHandler::upgrade(const GTWString& release,
                                                 const GTWString& configFile, const GTWString&) {
    if (!olderThan(release, "6.0")) {
        return 0;
    }
    GTWUpgradeStanzaFile f;
    if (uint32_t st = f.open(configFile.getData(), GTW_STZ_UPDATE)) {
        return st;
    }
    // The value is carried over only when it is not empty and [ksweb-plugins] already has the
    // entry; the one in [sessions] is left in place.
    if (gtwStzMoveEntry(f, "sessions", "resend-kswebgtw-cookies") && *f.value() != '\0') {
        // The value is copied because value() points into the handle, which the next move
        // repositions.
        std::string c = f.value();
        if (gtwStzMoveEntry(f, "ksweb-plugins", "resend-kswebgtw-cookies")) {
            gtwStzChangeValue(f, c.c_str());
            if (f->stzStatus != 0) {
                return f->stzStatus;
            }
        }
    }
    // The stanza names are collected before anything changes, since deleting and inserting entries
    // moves the same handle that the walk depends on.
    std::vector<std::string> names;
    gtwStzMoveFirstStanza(f);
    while (f->stzStatus == 0 && f->stzStanza != nullptr) {
        names.emplace_back(f->stzStanza);
        if (!gtwStzMoveNextStanza(f)) {
            break;
        }
    }
    // In each stanza the use-same-session entry becomes use-same-cookie with the same value. A
    // second run no longer finds the old key and skips the stanza.
    for (const std::string& n : names) {
        if (!gtwStzMoveEntry(f, n.c_str(), "use-same-session")) {
            continue;
        }
        std::string w = f.value();
        // The new entry goes into the handle's current stanza, so the handle is put back on the
        // stanza after the deletion. A failed step that leaves the status at 0 must still be
        // reported, hence the fallback code.
        if (!gtwStzDeleteCurrentEntry(f) || !gtwStzMoveStanza(f, n.c_str())) {
            return f->stzStatus != 0 ? f->stzStatus : GTWUPG_S_MISSING;
        }
        gtw_upgrade_set_entry(f, "use-same-cookie", w.c_str());
        if (f->stzStatus != 0) {
            return f->stzStatus;
        }
    }
    return 0;
}

GTW_UPGRADE_HANDLER(SessionIDCredAttrUpgradeHandler)

uint32_t GTWSessionIDCredAttrUpgradeHandler::upgrade(const GTWString& release,
                                                     const GTWString& configFile,
                                                     const GTWString&) {
    if (!olderThan(release, "6.0")) {
        return 0;
    }
    std::string global;
    GTWUpgradeValues perHost;
    // This call reads through a handle of its own, closed on return, before the handle below opens
    // the file for update. For [ksweb-plugins] the per-host prefix comes from [V] itself, while
    // the result is written to [sessions:V].
    if (uint32_t st = getConfigValues(configFile, "ksweb-plugins", "tag-value-prefix", &global,
                                      &perHost)) {
        return st;
    }
    GTWUpgradeStanzaFile f;
    if (uint32_t st = f.open(configFile.getData(), GTW_STZ_UPDATE)) {
        return st;
    }
    auto set = [&](const std::string& stanza, const std::string& value) -> uint32_t {
        // A missing stanza is created first, because an entry can only be set in a current stanza.
        // addStanza leaves the handle on the new one.
        if (!gtwStzMoveStanza(f, stanza.c_str())) {
            f.addStanza(stanza.c_str());
        }
        if (f->stzStatus == 0) {
            gtw_upgrade_set_entry(f, "session-id-cred-attribute", value.c_str());
        }
        return f->stzStatus;
    };
    // Without a global prefix the string is empty and the attribute is plain user_session_id,
    // which is written as well.
    std::string a = global + "user_session_id";
    if (uint32_t st = set("sessions", a)) {
        return st;
    }
    for (const auto& [host, prefix] : perHost) {
        std::string b = prefix + "user_session_id";
        // A host gets its own entry only when its name differs from the global one. With the
        // global prefix p_ and the hosts a = p_ and b = q_, [sessions] gets p_user_session_id,
        // [sessions:b] gets q_user_session_id, and a gets nothing.
        if (b != a) {
            if (uint32_t st = set("sessions:" + host, b)) {
                return st;
            }
        }
    }
    return 0;
}

// ---- Error pages ----

namespace {

// Each row names an entry of [proxy] or [proxy:V] and the key it takes in [error-pages] or
// [error-pages:V]. The new keys must stay distinct, since setting a key that exists overwrites its
// value and one page would be lost.
const struct {
    const char* oldKey;
    const char* newKey;
} kPageKeys[] = {{"error-page", "default"},
                 {"acct-locked-page", "0x35F02188"},
                 {"retry-limit-reached-page", "0x35F021BE"},
                 {"login-success", "0x35F0205D"},
                 {"brand-new-entry", "0x38C58130"}};

// Callers return this result directly, so a failed write of the pages ends the handler with this
// code and not with the handle's own status.
uint32_t pagesFailed(const GTWString& configFile) {
    gtw_upgrade_log(GTWUPG_S_OPEN, "QLBCO0233E   The file %s could not be opened.",
                    configFile.getData());
    return GTWUPG_S_MISSING;
}

}  // namespace

GTW_UPGRADE_HANDLER(ErrorPageMapUpgradeHandler)

uint32_t GTWErrorPageMapUpgradeHandler::upgrade(const GTWString& release,
                                                const GTWString& configFile, const GTWString&) {
    if (!olderThan(release, "6.0")) {
        return 0;
    }
    // The empty name at index 0 stands for the global stanzas and the hosts follow it. The later
    // loop over the hosts starts at 1 and relies on that order.
    std::vector<std::string> levels{""};
    {
        // This block ends the handle's life before the properties object below reads the file and
        // perhaps stores it, so the two never have the file in hand together.
        GTWUpgradeStanzaFile f;
        if (uint32_t st = f.open(configFile.getData(), GTW_STZ_UPDATE, true)) {
            return st;
        }
        std::vector<std::string> hosts;
        if (listVirtualHosts(f, true, &hosts) != 0) {
            return GTWUPG_S_MISSING;
        }
        levels.insert(levels.end(), hosts.begin(), hosts.end());
        auto name = [](const char* base, const std::string& level) {
            return level.empty() ? std::string(base) : std::string(base) + ":" + level;
        };
        // The old entries move to the new stanzas; each old entry goes once its new one is
        // written.
        for (const std::string& level : levels) {
            std::string oldStanza = name("proxy", level), newStanza = name("error-pages", level);
            for (const auto& k : kPageKeys) {
                // An entry that is absent is skipped, so a run that stopped halfway can be
                // repeated and picks up only what is left.
                if (!gtwStzMoveEntry(f, oldStanza.c_str(), k.oldKey)) {
                    continue;
                }
                std::string page = f.value();
                // On the first page of a level this creates the stanza; for later pages it only
                // moves the handle there.
                f.addStanza(newStanza.c_str());
                if (f->stzStatus == 0) {
                    gtw_upgrade_set_entry(f, k.newKey, page.c_str());
                }
                if (f->stzStatus != 0) {
                    return pagesFailed(configFile);
                }
                // The handle now stands in the new stanza, so the old entry is named in full for
                // the deletion.
                if (!gtwStzDeleteEntry(f, oldStanza.c_str(), k.oldKey)) {
                    return pagesFailed(configFile);
                }
            }
        }
        // The global pages reach every virtual host's page stanza that lacks them.
        for (const auto& k : kPageKeys) {
            if (!gtwStzMoveEntry(f, "error-pages", k.newKey) || *f.value() == '\0') {
                continue;
            }
            std::string page = f.value();
            for (size_t i = 1; i < levels.size(); ++i) {
                std::string s = name("error-pages", levels[i]);
                if (!gtwStzMoveStanza(f, s.c_str()) || gtwStzMoveEntryInStanza(f, k.newKey)) {
                    continue;
                }
                gtw_upgrade_set_entry(f, k.newKey, page.c_str());
                if (f->stzStatus != 0) {
                    return pagesFailed(configFile);
                }
            }
        }
    }
    // A [proxy] stanza is removed once nothing is left in it; other settings keep it.
    try {
        ZStanzaFileProperties_7_0_0 props(configFile.getData());
        bool changed = false;
        for (const std::string& level : levels) {
            std::string s = level.empty() ? std::string("proxy") : "proxy:" + level;
            if (props.hasStanza(s.c_str()) && props.entryNames(s.c_str()).empty()) {
                props.deleteStanza(s.c_str());
                changed = true;
            }
        }
        // The file is stored only when a stanza was removed, so otherwise this step leaves it as
        // the handle wrote it.
        if (changed) {
            props.store(configFile.getData());
        }
    } catch (const ZException_7_0_0&) {
        gtwcfg_log(GTWCFG_LOG_PLUGIN, GTWCFG_SUB_COMMON, GTWCFG_SEV_ERROR, 0x35F023F7,
                   "QLBIC1015E   Could not open file %s: error: %s (error code: %#x).",
                   configFile.getData(), "unknown", GTWUPG_S_FILE_OPEN);
        return GTWUPG_S_FILE_OPEN;
    }
    return 0;
}

// ---- Distributed-session clusters ----

namespace {

// Each row is handled on its own: read from [dsess] and [dsess:V], written under the new key, then
// deleted under the old one. Values of a host go to [dsess-cluster:V] whatever globalCluster says.
// So a global ssl-keyfile lands in [dsess-cluster:dsess] and a global dsess-timeout style key
// marked true lands in [dsess-cluster].
const struct {
    const char* oldKey;
    const char* newKey;
    bool globalCluster;  // global values go to [dsess-cluster], else [dsess-cluster:dsess]
    // True keeps each value as an entry of its own: two dsess-url entries become two server
    // entries. False leaves one entry for the key.
    bool several;
} kClusterKeys[] = {{"ssl-fips-enabled", "ssl-fips-enabled", true, false},
                    {"dsess-ksv-ssl-valid-server-dn", "ssl-valid-server-dn", true, true},
                    {"ssl-keyfile-label", "ssl-keyfile-label", false, false},
                    {"ssl-keyfile-stash", "ssl-keyfile-stash", false, false},
                    {"ssl-keyfile", "ssl-keyfile", false, false},
                    {"dsess-ksv-handle-pool-size", "handle-pool-size", true, false},
                    {"dsess-ksv-timeout", "timeout", true, false},
                    {"dsess-response-by", "response-by", true, false},
                    {"dsess-url", "server", true, true}};

}  // namespace

GTW_UPGRADE_HANDLER(DSessClusterUpgradeHandler)

namespace {

// Writes the values into the cluster stanza of C (or into [dsess-cluster]); the session
// stanza is linked to C when the cluster stanza is made. A value already written (by an
// earlier run that stopped later) is not written again.
uint32_t moveToCluster(const GTWString& configFile, const char* key, bool globalTarget,
                       bool several, const std::vector<std::string>& values,
                       const std::string& host, const std::string& cluster) {
    GTWUpgradeStanzaFile f;
    if (uint32_t st = f.open(configFile.getData(), GTW_STZ_UPDATE)) {
        return st;
    }
    std::string clusterStanza = "dsess-cluster:" + cluster;
    std::string sessionStanza = host.empty() ? std::string("dsess") : "dsess:" + host;
    // The cluster stanza is made even when the values themselves go to [dsess-cluster]. The link
    // is written only at that moment, so the later keys find the stanza and leave
    // dsess-cluster-name alone.
    if (!gtwStzMoveStanza(f, clusterStanza.c_str())) {
        if (f->stzStatus != 0) {
            return f->stzStatus;
        }
        f.addStanza(clusterStanza.c_str());
        if (f->stzStatus != 0) {
            return f->stzStatus;
        }
        if (gtwStzMoveStanza(f, sessionStanza.c_str())) {
            gtw_upgrade_set_entry(f, "dsess-cluster-name", cluster.c_str());
            if (f->stzStatus != 0) {
                return f->stzStatus;
            }
        }
    }
    // This may point into clusterStanza, which therefore must not change before the loop below is
    // done.
    const char* target = globalTarget ? "dsess-cluster" : clusterStanza.c_str();
    if (!gtwStzMoveStanza(f, target)) {
        // A file that still lacks [dsess-cluster] gets it, so that no value is lost.
        f.addStanza(target);
        if (f->stzStatus != 0) {
            return f->stzStatus;
        }
    }
    for (const std::string& v : values) {
        if (several) {
            bool present = false;
            // The search stops at the first equal value. Comparison is exact, so two spellings of
            // one value count as different and both are kept.
            if (gtwStzMoveEntry(f, target, key)) {
                do {
                    present = v == f.value();
                } while (!present && gtwStzIterateEntryInStanza(f, key));
            }
            if (present) {
                continue;
            }
            // The search may have left the handle elsewhere, and the append works on the current
            // stanza.
            gtwStzMoveStanza(f, target);
            gtw_upgrade_append_entry(f, key, v.c_str());
        } else {
            gtwStzMoveStanza(f, target);
            gtw_upgrade_set_entry(f, key, v.c_str());
        }
        if (f->stzStatus != 0) {
            return f->stzStatus;
        }
    }
    return 0;
}

}  // namespace

uint32_t GTWDSessClusterUpgradeHandler::upgrade(const GTWString& release,
                                                const GTWString& configFile, const GTWString&) {
    if (!olderThan(release, "6.1")) {
        return 0;
    }
    // Each helper opens and closes the file itself, so handles do not overlap. If a run stops
    // between writing and deleting, the old entries are still there and the next run repeats the
    // key without doubling its values.
    for (const auto& k : kClusterKeys) {
        std::vector<std::string> global;
        GTWUpgradeMultiValues perHost;
        if (uint32_t st = getConfigMultiValues(configFile, "dsess", k.oldKey, &global, &perHost)) {
            return st;
        }
        // Without global values no cluster stanza is made for the global level.
        if (!global.empty()) {
            if (uint32_t st = moveToCluster(configFile, k.newKey, k.globalCluster, k.several,
                                            global, "", "dsess")) {
                return st;
            }
        }
        // The host's name serves as the cluster's name too, so [dsess:a] is linked to
        // [dsess-cluster:a].
        for (const auto& [host, values] : perHost) {
            if (uint32_t st =
                    moveToCluster(configFile, k.newKey, false, k.several, values, host, host)) {
                return st;
            }
        }
        // The old entries go only once every value has its new place.
        if (uint32_t st = deleteConfigEntry(configFile, "dsess", k.oldKey)) {
            return st;
        }
    }
    return 0;
}
