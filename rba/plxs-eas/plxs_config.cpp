// Configuration of the risk-based service: the [plxs-eas] keys that the module's start reads,
// the start and shutdown of the SOAP cluster and the four mapping stanzas of PLXSConfig.
#include <cstdlib>
#include <cstring>

#include "rba/plxs-eas/plxs_eas.h"
#include "webruntime/webcore/config_iface.h"
#include "webruntime/webcore/marshal.h"

namespace {

// The release function is paired with the loader here, and the other two hooks stay null. The
// table has static storage, so the pointer that initialize puts in the cluster's configuration
// outlives that call.
const ksw_config_interface_s kClusterConfigOps = {vrw_soap_load_entry_unsealed,
                                                  ksw_release_entry_data, nullptr, nullptr};

// The values of a key, or false when it has none.
bool load_values(const char* file, const char* stanza, const char* key,
                 std::vector<std::string>* values) {
    // Cleared first, so a reused vector never shows the values of an earlier key.
    values->clear();
    char** list = nullptr;
    bool found = ksw_load_entry(file, stanza, nullptr, key, &list, 0);
    // The list ends at a null pointer, and its texts are copied into strings because the list is
    // released below.
    if (found && list != nullptr) {
        for (char** v = list; *v != nullptr; ++v) {
            values->emplace_back(*v);
        }
    }
    ksw_release_entry_data(list);
    // A key that is found but carries no values counts as absent, so a required one then stops the
    // start.
    return !values->empty();
}

}  // namespace

// ---- PLXSModule ---------------------------------------------------------------------------

PLXSModule::PLXSModule() = default;

// Safe to follow an explicit shutdown, because shutdown clears what it has released.
PLXSModule::~PLXSModule() { shutdown(); }

// Returns 0 on success, else the status of the step that failed, after printing a message for it.
// The settings are read and checked before the cluster manager is touched, so a bad entry needs no
// undoing.
uint32_t PLXSModule::initialize(const char* file) {
    // A set cluster_ marks a finished start. A second call is then a no-op and does not read the
    // file again; new settings take effect only after a shutdown.
    if (cluster_ != nullptr) {
        return 0;
    }
    struct Key {
        const char* stanza;
        const char* key;
        bool required;
        std::string value;
        bool present = false;
    };
    // The code below picks entries by position, keys[0] to keys[7], so a new key belongs at the
    // end, or the indexes must be changed with it.
    Key keys[] = {
        {PLXS_STANZA, "cluster-name", true, {}},
        {PLXS_STANZA, "apply-ksx-native-policy", true, {}},
        {PLXS_STANZA, "context-id", false, {}},
        {PLXS_STANZA, "use_real_client_ip", false, {}},
        {PLXS_STANZA, "provide_700_attribute_ids", false, {}},
        {"vexgard-config", "version", true, {}},
        {"server", "server-name", true, {}},
        {"aznapi-configuration", "special-eas", false, {}},
    };
    for (Key& k : keys) {
        std::vector<std::string> values;
        if (load_values(file, k.stanza, k.key, &values)) {
            for (const std::string& v : values) {
                PLXS_TRACE(9, "%s = %s", k.key, v.c_str());
            }
            // Just the first value counts when a key appears several times; the others are only
            // traced.
            k.value = values.front();
            k.present = true;
        } else if (k.required) {
            PLXS_TRACE(1,
                       "A required configuration entry, %s, under the %s stanza is missing from "
                       "the configuration file",
                       k.key, k.stanza);
            plxs_print_message(PLXS_MSG_ENTRY_MISSING, k.key, k.stanza);
            return PLXS_S_ENTRY_MISSING;
        }
    }
    const std::string& clusterName = keys[0].value;
    contextId_ = keys[2].value;
    serverVersion_ = keys[5].value;
    serverName_ = keys[6].value;
    // An absent context-id and an empty one are treated alike: findPolicyID then reports that none
    // was set.
    contextIdSet_ = !contextId_.empty();
    PLXS_TRACE(9, "Stanza");
    PLXS_TRACE(9, "%s", PLXS_STANZA);
    for (const Key& k : keys) {
        PLXS_TRACE(9, "\t%20s: %s", k.key, k.value.c_str());
    }
    int flag = 0;
    // This flag is required, so a text that does not convert stops the start. The two optional
    // flags below behave differently.
    uint32_t st = vrw_util_unmarshal_bool(keys[1].value.c_str(), &flag);
    if (st != 0) {
        PLXS_TRACE(1, "Error determining whether KSX policy needs to be applied: 0x%x.", st);
        plxs_print_message(PLXS_MSG_NATIVE_POLICY, st);
        return st;
    }
    applyNativePolicy_ = flag != 0 ? 1 : 0;
    // When the key is absent, empty or does not convert, the member keeps the value it had, which
    // for a new module is 1 here and 0 for provideOldIds_. No message is printed.
    if (!keys[3].value.empty() && vrw_util_unmarshal_bool(keys[3].value.c_str(), &flag) == 0) {
        useRealClientIP_ = flag != 0 ? 1 : 0;
    }
    if (!keys[4].value.empty() && vrw_util_unmarshal_bool(keys[4].value.c_str(), &flag) == 0) {
        provideOldIds_ = flag != 0 ? 1 : 0;
    }
    // Only the presence of a value matters; findPolicyID uses it to decide whether an inherited
    // POP can be expected.
    specialEasConfigured_ = !keys[7].value.empty();
    // The module passes itself as the service factory, so the manager gets its stubs, calls and
    // clusters from the PLXSServiceFactory overrides. The module must outlive the manager's use of
    // it.
    st = clusterMgr_.initialize(this, &plxs_trace());
    if (st != 0) {
        PLXS_TRACE(1,
                   "Initialization of cluster manager failed with a status of 0x%x. Did you "
                   "include the correct configuration entries?",
                   st);
        plxs_print_message(PLXS_MSG_CLUSTER_MGR, st);
        return st;
    }
    vrw_soap_config_interface_t config{&kClusterConfigOps, file, PLXS_STANZA, nullptr};
    st = clusterMgr_.addCluster(clusterName.c_str(), true, &config, &cluster_);
    if (st != 0) {
        PLXS_TRACE(1, "Failed to add cluster to cluster manager: 0x%x", st);
        plxs_print_message(PLXS_MSG_ADD_CLUSTER, st);
        // The manager has already started at this point, so it is stopped here. With cluster_ null
        // again, initialize can be retried and shutdown will not stop the manager a second time.
        clusterMgr_.shutdown();
        cluster_ = nullptr;
        return st;
    }
    return 0;
}

uint32_t PLXSModule::shutdown() {
    // Tied to cluster_, so the manager is stopped once for each successful start, however often
    // shutdown runs.
    if (cluster_ != nullptr) {
        clusterMgr_.shutdown();
        cluster_ = nullptr;
    }
    // Released with free, so a body stored here must come from malloc or its relatives. Clearing
    // the pointer makes a repeat harmless, since free accepts null.
    free(responseBodies_[0]);
    responseBodies_[0] = nullptr;
    return 0;
}

// ---- PLXSConfig ---------------------------------------------------------------------------

PLXSConfig::PLXSConfig(const char* file) {
    // One vector serves all four stanzas; loadStanza empties it before each use. Every stanza is
    // optional: a missing one leaves its maps empty and the next is still read.
    std::vector<std::pair<std::string, std::string>> entries;
    try {
        loadStanza(file, "azn-decision-info", &entries);
        for (const auto& [k, v] : entries) {
            PLXS_TRACE(9, "Found app_context_data key [%s] and header name [%s]", k.c_str(),
                       v.c_str());
            // The same pair is stored in both directions. emplace keeps the first entry for a
            // repeated key, so when two keys name one header, getAppContextKey finds the earlier
            // one.
            headerNames_.emplace(k, v);
            appContextKeys_.emplace(v, k);
        }
    } catch (const StanzaMissingException&) {
    }
    try {
        loadStanza(file, "obligations-levels-mapping", &entries);
        for (const auto& [k, v] : entries) {
            PLXS_TRACE(9, "Found obligation [%s] and level [%s]", k.c_str(), v.c_str());
            // A failed conversion throws ParseException, which the handler below does not catch,
            // so it ends the construction.
            uint32_t level = plxs_strtoul(v.c_str());
            levels_.emplace(k, level);
            // With entries a = 2 and b = 2, levels_ knows both, but obligations_ keeps only a for
            // level 2.
            obligations_.emplace(level, k);
        }
    } catch (const StanzaMissingException&) {
    }
    try {
        loadStanza(file, "obligations-urls-mapping", &entries);
        for (const auto& [k, v] : entries) {
            PLXS_TRACE(9, "Found obligation_urls_mapping entry, key [%s] URL [%s]", k.c_str(),
                       v.c_str());
            obligationUrls_.emplace(k, v);
        }
    } catch (const StanzaMissingException&) {
    }
    try {
        loadStanza(file, "user-attribute-definitions", &entries);
        for (const auto& [k, v] : entries) {
            PLXS_TRACE(9, "Found user attribute entry, name [%s] value [%s]", k.c_str(),
                       v.c_str());
            attrDefs_.emplace(k, v);
        }
    } catch (const StanzaMissingException&) {
    }
}

// Turns a stanza into name and value pairs in file interface order. A stanza that is there but has
// no entries gives an empty vector, while a missing one throws StanzaMissingException after
// tracing and printing.
void PLXSConfig::loadStanza(const char* file, const char* stanza,
                            std::vector<std::pair<std::string, std::string>>* entries) {
    entries->clear();
    ksw_config_pair* pairs = nullptr;
    if (!ksw_load_stanza(file, stanza, nullptr, &pairs) || pairs == nullptr) {
        std::string text = std::string("Coudn't find stanza named: ") + stanza + " in file " +
                           (file != nullptr ? file : "");
        PLXS_TRACE(1, "%s", text.c_str());
        plxs_print_message(PLXS_MSG_STANZA_MISSING, stanza, file != nullptr ? file : "");
        throw StanzaMissingException(text);
    }
    // The array ends at the entry whose name is null. A name without a value is kept with an empty
    // text.
    for (ksw_config_pair* p = pairs; p->name != nullptr; ++p) {
        entries->emplace_back(p->name, p->value != nullptr ? p->value : "");
    }
    ksw_release_stanza_data(pairs);
}

std::string PLXSConfig::getHeaderName(const std::string& key) const {
    auto it = headerNames_.find(key);
    if (it == headerNames_.end()) {
        std::string text = "Header key name missing for app_context_data key: " + key;
        PLXS_TRACE(1, "%s", text.c_str());
        plxs_print_message(PLXS_MSG_HEADER_MISSING, key.c_str());
        throw HeaderNameMissingException(text);
    }
    return it->second;
}

// Returns 0 with the key filled in, or 1 with *key untouched. A miss is an ordinary result here,
// unlike in getHeaderName, which throws.
int PLXSConfig::getAppContextKey(const std::string& header, std::string* key) const {
    auto it = appContextKeys_.find(header);
    if (it == appContextKeys_.end()) {
        return 1;
    }
    *key = it->second;
    return 0;
}

// Throws instead of returning a default, because 0 would pass as a level that any user satisfies;
// authorize turns the exception into a denial.
uint32_t PLXSConfig::getAuthenticationLevel(const std::string& obligation) const {
    auto it = levels_.find(obligation);
    if (it == levels_.end()) {
        std::string text = "Authentication level missing for obligation: " + obligation;
        PLXS_TRACE(1, "%s", text.c_str());
        plxs_print_message(PLXS_MSG_LEVEL_MISSING, obligation.c_str());
        throw AuthenticationLevelMissingException(text);
    }
    return it->second;
}

std::string PLXSConfig::getObligation(uint32_t level) const {
    auto it = obligations_.find(level);
    if (it == obligations_.end()) {
        std::string text = "Obligation missing for authentication level: " +
                           std::to_string(level) + "This is not a problem";
        // Traced at level 9 and not printed, since a level without an obligation is an expected
        // case; the caller still has to handle the exception.
        PLXS_TRACE(9, "%s", text.c_str());
        throw ObligationMissingException(text);
    }
    return it->second;
}

// Returns 1 and leaves *url alone when the obligation has no URL; authorize then goes on to
// compare authentication levels.
int PLXSConfig::getObligationURL(const std::string& obligation, std::string* url) const {
    auto it = obligationUrls_.find(obligation);
    if (it == obligationUrls_.end()) {
        return 1;
    }
    *url = it->second;
    return 0;
}

// The stanza holds flat names, so the property is part of the key: for the id "dept" this looks up
// "dept.datatype", and getAttrCategory looks up "dept.category". Returns 1 with *out untouched
// when there is none.
int PLXSConfig::getAttrDataType(const std::string& id, std::string* out) const {
    auto it = attrDefs_.find(id + ".datatype");
    if (it == attrDefs_.end()) {
        return 1;
    }
    *out = it->second;
    return 0;
}

int PLXSConfig::getAttrCategory(const std::string& id, std::string* out) const {
    auto it = attrDefs_.find(id + ".category");
    if (it == attrDefs_.end()) {
        return 1;
    }
    *out = it->second;
    return 0;
}
