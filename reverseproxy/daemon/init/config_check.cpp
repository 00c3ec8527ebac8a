// The check of an instance file's stanza and entry names against what the daemon reads.
#include "reverseproxy/daemon/init/config_check.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "reverseproxy/daemon/init/config_items.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/stanza.h"

namespace {

constexpr uint32_t kStanzaErrorAt = 0x38AD50C5;   // NTXKQ0197E (file, line, text)
constexpr uint32_t kUnknownStanza = 0x38CF015A;   // NTXWA0346W (stanza, line, file)
constexpr uint32_t kUnknownEntry = 0x38CF015B;    // NTXWA0347W (entry, line, file, stanza)
constexpr uint32_t kMisspeltStanza = 0x38CF015C;  // NTXWA0348E (stanza, line, file, missing)
constexpr uint32_t kMisspeltEntry = 0x38CF015D;   // NTXWA0349E (entry, line, file, stanza, missing)
constexpr uint32_t kGivenAgain = 0x38CF0162;  // NTXWA0354W (entry, stanza, line, file, first line)

// Stanzas of the instance file that parts of the daemon and its runtime read besides the item
// tables, each with entries of its own: the single sign-on attribute lists, the P3P header,
// the configuration cluster, the session and token-service clusters, key lists, failover
// attribute rules, the registry adapters, the portal map, the authorization runtime, the
// authentication layer and the external authorization services.
constexpr const char* kOtherStanzas[] = {
    "cdsso-token-attributes",
    "cdsso-incoming-attributes",
    "ecsso-token-attributes",
    "ecsso-incoming-attributes",
    "p3p-header",
    "cluster",
    "dsess-cluster",
    "nexo-cluster",
    "plxs-cluster",
    "cdsso-peers",
    "e-community-domain-keys",
    "failover-add-attributes",
    "failover-restore-attributes",
    "ldap",
    "kobr-registry",
    "portal-map",
    "ksauthzn",
    "aznapi-admin-services",
    "token-card",
    "http-request",
    "plxs-eas",
    "oauth-eas",
    "obligations-levels-mapping",
    "obligations-urls-mapping",
    "user-attribute-definitions",
};
// Bases of stanzas that are only written with a name after a colon ("ICAP:<server>",
// "nexosso:<junction point>", the administration commands' work stanzas).
constexpr const char* kNamedBases[] = {"ICAP", "nexosso", "cfg-db-cmd", "jdb-cmd"};
// Stanzas of the tables whose entries other readers take as well, with names of their own (the
// authorization runtime, the SSL layers, the failover and single sign-on libraries, the
// session client): their entries are not checked.
constexpr const char* kOpenStanzas[] = {
    "aznapi-configuration", "ssl",         "failover", "cdsso",
    "e-community-sso",      "certificate", "dsess",    "content-mime-types",
};
// Entries of checked stanzas that are read outside the tables; required ones count as such.
constexpr struct {
    const char* stanza;
    const char* key;
    bool required;
} kOtherEntries[] = {
    {"logging", "server-log", true},
    {"server", "cfgdb-value-key-file", false},
    {"server", "max-file-cat-command-length", false},
    {"vexgard-config", "version", false},
    {"vexgard-config", "status", false},
    {"vexgard-config", "orig-version", false},
    {"vexgard-config", "kelvani_common_dir", false},
};
// The session cache's partitions: their own values of these stanzas' entries carry the
// partition's name ("auth-timeout", "unauth-reauth-for-inactive").
constexpr const char* kPartitionedStanzas[] = {"session", "reauthentication"};
constexpr const char* kPartitions[] = {"auth-", "unauth-"};

template <typename T, size_t N>
bool listed(const T (&list)[N], std::string_view name) {
    return std::any_of(std::begin(list), std::end(list), [&](const char* s) { return name == s; });
}

// What the tables and the lists above make known.
struct Names {
    std::set<std::string> stanzas;                        // every known stanza
    std::set<std::string> required;                       // stanzas with a required row
    std::map<std::string, std::set<std::string>> keys;    // entries of checked stanzas
    std::map<std::string, std::set<std::string>> needed;  // their required entries
    std::map<std::string, std::set<std::string>> single;  // entries read as one value

    Names() {
        for (const auto& [rows, count] :
             {std::pair{config_main_items(), config_main_item_count()},
              std::pair{config_path_items(), config_path_item_count()}}) {
            for (uint32_t i = 0; i < count; ++i) {
                const config_item& r = rows[i];
                stanzas.insert(r.stanza);
                if (r.optional == 0) {
                    required.insert(r.stanza);
                }
                if (r.key != nullptr && r.type != cfg_multi) {
                    single[r.stanza].insert(r.key);
                }
                if (r.key != nullptr && !listed(kOpenStanzas, r.stanza)) {
                    keys[r.stanza].insert(r.key);
                    if (r.optional == 0) {
                        needed[r.stanza].insert(r.key);
                    }
                }
            }
        }
        for (const char* s : kOtherStanzas) {
            stanzas.insert(s);
        }
        for (const auto& e : kOtherEntries) {
            keys[e.stanza].insert(e.key);
            if (e.required) {
                needed[e.stanza].insert(e.key);
                required.insert(e.stanza);
            }
        }
        // A stanza that is also read whole has no fixed entries.
        const config_item* rows = config_main_items();
        for (uint32_t i = 0; i < config_main_item_count(); ++i) {
            if (rows[i].type == cfg_stanza) {
                keys.erase(rows[i].stanza);
                needed.erase(rows[i].stanza);
            }
        }
    }

    bool knownStanza(const std::string& name) const {
        if (stanzas.count(name) != 0) {
            return true;
        }
        size_t colon = name.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == name.size()) {
            return false;
        }
        std::string base = name.substr(0, colon);
        return stanzas.count(base) != 0 || listed(kNamedBases, base);
    }

    // Whether the stanza's entries are fixed, and then whether the entry is one of them.
    bool checksEntries(const std::string& stanza) const { return keys.count(stanza) != 0; }
    // Whether a reader takes only the entry's first value (the cursor finds the first).
    bool readsOneValue(const std::string& stanza, const std::string& key) const {
        const auto it = single.find(stanza);
        return it != single.end() && it->second.count(key) != 0;
    }

    bool knownEntry(const std::string& stanza, const std::string& key) const {
        const std::set<std::string>& k = keys.at(stanza);
        if (k.count(key) != 0) {
            return true;
        }
        if (listed(kPartitionedStanzas, stanza)) {
            for (const char* p : kPartitions) {
                if (key.rfind(p, 0) == 0 && k.count(key.substr(std::strlen(p))) != 0) {
                    return true;
                }
            }
        }
        return false;
    }
};

const Names& names() {
    static const Names n;
    return n;
}

std::string lower_trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Edits (insertions, deletions, replacements, swaps of neighbours) from a to b.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The name among the candidates that the written one most likely misspells: equal but for
// case and surrounding blanks, or a few edits away (one for short names); "" when none is.
std::string misspelt(const std::string& written, const std::set<std::string>& candidates) {
    const std::string w = lower_trimmed(written);
    std::string best;
    size_t best_distance = 3;
    for (const std::string& c : candidates) {
        const size_t limit = c.size() >= 6 ? 2 : 1;
        const size_t distance = edit_distance(w, lower_trimmed(c));
        if (distance <= limit && distance < best_distance) {
            best = c;
            best_distance = distance;
        }
    }
    return best;
}

struct Written {
    uint32_t line;
    std::string stanza;
    std::string key;  // "" for a stanza
};

struct Scan {
    std::vector<Written> unknownStanzas;
    std::vector<Written> unknownEntries;
    std::vector<std::pair<Written, uint32_t>> repeated;  // a second value, the first one's line
    std::map<std::string, uint32_t> firstLine;           // entries of the current first header
    std::set<std::string> stanzas;                      // headers as written
    std::map<std::string, std::set<std::string>> keys;  // entries of a stanza's first header
    std::string current;
    bool inFirst = false;
    bool errors = false;
    const char* path = nullptr;
};

int visit(const stzLine* l, void* context) {
    auto* s = static_cast<Scan*>(context);
    const Names& n = names();
    if (l->kind == STZ_LINE_ERROR) {
        std::string text = std::string(l->text) + " (" + stzGetErrorDescription(l->error) + ")";
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_FILE, VRW_SVC_ERROR, kStanzaErrorAt, "%s%d%s", s->path,
                static_cast<int>(l->number), text.c_str());
        s->errors = true;
        s->current.clear();
        s->inFirst = false;
        return 1;
    }
    if (l->kind == STZ_LINE_STANZA) {
        s->current = l->stanza;
        s->inFirst = s->stanzas.insert(s->current).second;
        s->firstLine.clear();
        if (s->inFirst && !n.knownStanza(s->current)) {
            s->unknownStanzas.push_back({l->number, s->current, ""});
        }
        return 1;
    }
    if (!s->inFirst || l->name == nullptr) {
        return 1;
    }
    s->keys[s->current].insert(l->name);
    if (const auto [at, first] = s->firstLine.emplace(l->name, l->number);
        !first && n.readsOneValue(s->current, l->name)) {
        s->repeated.push_back({{l->number, s->current, l->name}, at->second});
    }
    if (n.checksEntries(s->current) && !n.knownEntry(s->current, l->name)) {
        s->unknownEntries.push_back({l->number, s->current, l->name});
    }
    return 1;
}

}  // namespace

bool config_stanza_is_known(const char* stanza) {
    return stanza != nullptr && names().knownStanza(stanza);
}

bool config_check_file(const char* path, bool warnings) {
    Scan s;
    s.path = path;
    int error = 0;
    if (path == nullptr || stzScanFile(path, STZ_READ, visit, &s, &error) == 0) {
        return true;  // the load reports what cannot be read
    }
    const Names& n = names();
    std::set<std::string> missing;
    for (const std::string& r : n.required) {
        if (s.stanzas.count(r) == 0) {
            missing.insert(r);
        }
    }
    for (const Written& w : s.unknownStanzas) {
        const std::string meant = misspelt(w.stanza, missing);
        if (!meant.empty()) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR, kMisspeltStanza, "%s%d%s%s",
                    w.stanza.c_str(), static_cast<int>(w.line), path, meant.c_str());
            s.errors = true;
            missing.erase(meant);
        } else if (warnings) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_WARNING, kUnknownStanza, "%s%d%s",
                    w.stanza.c_str(), static_cast<int>(w.line), path);
        }
    }
    std::map<std::string, std::set<std::string>> lacking;
    for (const auto& [stanza, needed] : n.needed) {
        if (s.stanzas.count(stanza) == 0) {
            continue;
        }
        for (const std::string& k : needed) {
            if (s.keys[stanza].count(k) == 0) {
                lacking[stanza].insert(k);
            }
        }
    }
    for (const Written& w : s.unknownEntries) {
        const std::string meant = misspelt(w.key, lacking[w.stanza]);
        if (!meant.empty()) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR, kMisspeltEntry, "%s%d%s%s%s",
                    w.key.c_str(), static_cast<int>(w.line), path, w.stanza.c_str(), meant.c_str());
            s.errors = true;
            lacking[w.stanza].erase(meant);
        } else if (warnings) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_WARNING, kUnknownEntry, "%s%d%s%s",
                    w.key.c_str(), static_cast<int>(w.line), path, w.stanza.c_str());
        }
    }
    if (warnings) {
        for (const auto& [w, first] : s.repeated) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_WARNING, kGivenAgain, "%s%s%d%s%d",
                    w.key.c_str(), w.stanza.c_str(), static_cast<int>(w.line), path,
                    static_cast<int>(first));
        }
    }
    return !s.errors;
}
