// Reading the policy file, the snapshot and the watcher that reloads it.
#include "platform/ksauthzn/policy_store.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/ksauthzn/rule.h"
#include "platform/ksutil/stanza_line.h"
#include "platform/ksutil/text_file.h"

namespace ksazn {

namespace {

// The letters the policy uses when [action-groups] does not name the primary group.
constexpr char kDefaultPrimary[] = "TrmxldcsbvagWBRNMp";

// Ignores case. An unknown word returns false and leaves *out alone, so the caller's default stays
// in place.
bool parse_bool(std::string_view v, bool* out) {
    std::string l = ks_lower_ascii(v);
    if (l == "yes" || l == "true" || l == "1" || l == "on") {
        *out = true;
        return true;
    }
    if (l == "no" || l == "false" || l == "0" || l == "off") {
        *out = false;
        return true;
    }
    return false;
}

// Takes a decimal number only if the whole text is used and the value lies within lo and hi, both
// included: for 0 to 32, "32" passes while "33" and "8x" fail.
bool parse_int(std::string_view v, int64_t lo, int64_t hi, int64_t* out) {
    std::string s(v);
    if (s.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtoll reports an overflow through errno but does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    long long x = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || x < lo || x > hi) {
        return false;
    }
    *out = x;
    return true;
}

// Sets one bit per action letter, with action_bit giving the position; a repeated letter changes
// nothing. An empty text gives mask 0 and true, so callers that need at least one letter test the
// mask.
bool letters_mask(std::string_view letters, uint64_t* mask) {
    *mask = 0;
    for (char c : letters) {
        int b = action_bit(c);
        if (b < 0) {
            return false;
        }
        *mask |= uint64_t{1} << b;
    }
    return true;
}

// A normalised absolute object name: no empty segments, no trailing "/".
bool normalise_object(std::string_view in, std::string* out) {
    if (in.empty() || in[0] != '/') {
        return false;
    }
    // Each round skips a run of slashes and copies one segment with a single slash before it:
    // "//a//b/" becomes "/a/b". Segments are copied as they are, with no special meaning for "."
    // or "..".
    out->clear();
    size_t i = 0;
    while (i < in.size()) {
        while (i < in.size() && in[i] == '/') {
            ++i;
        }
        size_t j = i;
        while (j < in.size() && in[j] != '/') {
            ++j;
        }
        if (j > i) {
            out->push_back('/');
            out->append(in.substr(i, j - i));
        }
        i = j;
    }
    // Only slashes were given, so no segment was copied: this is the root.
    if (out->empty()) {
        *out = "/";
    }
    return true;
}

// Gives "/a" for "/a/b" and "/" for "/a". The root is its own parent, so loops that climb must
// stop at "/" themselves. The result is a view into the argument or a literal, so the argument
// must outlive it.
std::string_view parent_of(std::string_view name) {
    size_t p = name.rfind('/');
    return p == 0 || p == std::string_view::npos ? std::string_view("/") : name.substr(0, p);
}

// Turns one policy text into one Snapshot. read gathers the stanzas and hands each to a build
// method, which checks it and adds the result to m_snap. A method that returns false has left its
// message in m_error through fail, and read then gives up the whole text, so a policy is taken
// completely or not at all.
class PolicyReader {
  public:
    PolicyReader(std::string path) : m_path(std::move(path)) {}

    std::shared_ptr<const Snapshot> read(std::string_view text, std::string* error);

  private:
    // A stanza as it was read, not yet interpreted. The line numbers are kept, for the header and
    // for each entry, so that errors found later still point to the right place.
    struct Pending {
        int line;
        std::string stanza;
        std::vector<std::tuple<int, std::string, std::string>> entries;
    };

    // Returns false so that callers can report and leave in one statement. A later call overwrites
    // the message, which is why read stops, or tests ok first, after a failure.
    bool fail(int line, const std::string& what) {
        std::ostringstream o;
        o << m_path << ":" << line << ": " << what;
        m_error = o.str();
        return false;
    }
    bool parse_perm(int line, std::string_view text, Perm* perm);
    bool build_groups(const Pending* p);
    bool check_action_info(const Pending& p, std::string_view group);
    bool build_acl(const Pending& p, std::string_view name);
    bool build_pop(const Pending& p, std::string_view name);
    bool build_object(const Pending& p, std::string_view name);
    bool build_rule(const Pending& p, std::string_view name);
    bool parse_tod(int line, std::string_view v, Pop* pop);
    bool parse_ip(int line, std::string_view v, Pop* pop);

    std::string m_path;
    std::string m_error;
    std::shared_ptr<Snapshot> m_snap;
    // The maps lead from a name to its position in the snapshot's vectors. Objects store these
    // positions, so the vectors may only grow at the end while the text is being read.
    std::map<std::string, int> m_acl_index;
    std::map<std::string, int> m_pop_index;
    std::map<std::string, int> m_rule_index;
};

// Reads letters such as "Tr[grp]ab": T and r go to the primary group, a and b to grp. A bracket
// holds until the next one, and nothing switches back, so primary letters must come before the
// first bracket. A letter that its group does not define is an error.
bool PolicyReader::parse_perm(int line, std::string_view text, Perm* perm) {
    perm->primary = 0;
    // One mask per named group, at the same positions as in the snapshot. build_groups must
    // therefore have run before any permissions are read.
    perm->groups.assign(m_snap->groups.size(), 0);
    size_t i = 0;
    int group = -1;  // -1: the primary group
    while (i < text.size()) {
        char c = text[i];
        if (c == '[') {
            size_t close = text.find(']', i);
            if (close == std::string_view::npos) {
                return fail(line, "'[' without ']' in permissions '" + std::string(text) + "'");
            }
            std::string_view g = text.substr(i + 1, close - i - 1);
            group = m_snap->group_index(g);
            if (group < 0) {
                return fail(line, "unknown action group '" + std::string(g) + "'");
            }
            i = close + 1;
            continue;
        }
        int b = action_bit(c);
        uint64_t defined = group < 0 ? m_snap->primary_letters : m_snap->group_letters[group];
        if (b < 0 || (defined & (uint64_t{1} << b)) == 0) {
            return fail(line, std::string("unknown action '") + c + "' in permissions '" +
                                  std::string(text) + "'");
        }
        (group < 0 ? perm->primary : perm->groups[group]) |= uint64_t{1} << b;
        ++i;
    }
    return true;
}

// Starts from the default primary letters, which also stand when the stanza is missing (p is null)
// or has no "primary" entry. An entry of that name replaces the defaults and does not add to them.
bool PolicyReader::build_groups(const Pending* p) {
    m_snap->primary_letters = 0;
    letters_mask(kDefaultPrimary, &m_snap->primary_letters);
    if (p == nullptr) {
        return true;
    }
    for (const auto& [line, key, value] : p->entries) {
        uint64_t mask = 0;
        // A named group may be empty (made before its actions); the primary one may not.
        if (!letters_mask(value, &mask) || (mask == 0 && key == "primary")) {
            return fail(line, "action group '" + key + "' needs letters a-z or A-Z");
        }
        if (key == "primary") {
            m_snap->primary_letters = mask;
        } else if (m_snap->group_index(key) >= 0) {
            return fail(line, "action group '" + key + "' is defined twice");
        } else {
            // groups and group_letters grow together: a position from group_index is used in both,
            // and in Perm::groups.
            m_snap->groups.push_back(key);
            m_snap->group_letters.push_back(mask);
        }
    }
    return true;
}

// The administration's record of a group's actions, "<letter> = <type> <description>": not
// used by decisions, but every letter must be one of the group's.
bool PolicyReader::check_action_info(const Pending& p, std::string_view group) {
    int g = m_snap->group_index(group);
    if (g < 0) {
        return fail(p.line, "unknown action group '" + std::string(group) + "'");
    }
    for (const auto& [line, key, value] : p.entries) {
        // The key must be exactly one letter. A longer key gets -1 and takes the same error path
        // as a letter that the group lacks.
        int b = key.size() == 1 ? action_bit(key[0]) : -1;
        if (b < 0 || (m_snap->group_letters[g] & (uint64_t{1} << b)) == 0) {
            return fail(line, "'" + key + "' is no action of the group '" + std::string(group) +
                                  "'");
        }
    }
    return true;
}

// Except for the description, each entry's value is read as permissions before its key is looked
// at, so in an entry wrong on both counts the permissions are reported.
bool PolicyReader::build_acl(const Pending& p, std::string_view name) {
    Acl acl;
    acl.name = name;
    for (const auto& [line, key, value] : p.entries) {
        Perm perm;
        if (key == "description") {
            acl.description = value;
            continue;
        }
        if (!parse_perm(line, value, &perm)) {
            return false;
        }
        // User and group names are stored in lower case, so lookups must lower theirs too. Names
        // that differ only in case are one entry, and the last one wins. A bare "user:" without a
        // name falls through to the unknown entry.
        if (key.rfind("user:", 0) == 0 && key.size() > 5) {
            acl.users[ks_lower_ascii(key.substr(5))] = std::move(perm);
        } else if (key.rfind("group:", 0) == 0 && key.size() > 6) {
            acl.groups[ks_lower_ascii(key.substr(6))] = std::move(perm);
        } else if (key == "any-other") {
            acl.any_other = std::move(perm);
        } else if (key == "unauthenticated") {
            acl.unauthenticated = std::move(perm);
        } else {
            return fail(line, "unknown ACL entry '" + key + "'");
        }
    }
    // Noted before the push, while size() is still the position that the new ACL will get.
    m_acl_index[acl.name] = static_cast<int>(m_snap->acls.size());
    m_snap->acls.push_back(std::move(acl));
    return true;
}

// The window is parsed into a local, so the POP changes only on success. The parser's own message
// is passed on with the entry's name before it.
bool PolicyReader::parse_tod(int line, std::string_view v, Pop* pop) {
    ks_time_window w;
    std::string error;
    if (!ks_parse_time_window(v, &w, &error)) {
        return fail(line, "tod-access: " + error);
    }
    pop->tod = w;
    return true;
}

bool PolicyReader::parse_ip(int line, std::string_view v, Pop* pop) {
    // "<a.b.c.d>/<bits> <level>|forbidden"
    auto w = ks_split_blanks(v);
    if (w.size() != 2) {
        return fail(line, "ip-auth needs a network and a level or 'forbidden'");
    }
    std::string net(w[0]);
    // An address without a slash means that one host.
    int bits = 32;
    if (size_t slash = net.find('/'); slash != std::string::npos) {
        int64_t b = 0;
        if (!parse_int(std::string_view(net).substr(slash + 1), 0, 32, &b)) {
            return fail(line, "bad prefix length in ip-auth");
        }
        bits = static_cast<int>(b);
        net.resize(slash);
    }
    in_addr a{};
    if (inet_pton(AF_INET, net.c_str(), &a) != 1) {
        return fail(line, "bad IPv4 network '" + net + "' in ip-auth");
    }
    IpRule r;
    // Zero bits is a case of its own, because shifting a 32-bit value by 32 is undefined in C++.
    // For 8 bits the shift is 24 and the mask 0xFF000000.
    r.mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    r.network = ntohl(a.s_addr) & r.mask;
    if (ks_lower_ascii(w[1]) == "forbidden") {
        r.forbidden = true;
    } else {
        int64_t level = 0;
        if (!parse_int(w[1], 0, 1000000, &level)) {
            return fail(line, "ip-auth level must be a number or 'forbidden'");
        }
        r.level = static_cast<int32_t>(level);
    }
    // The rules keep the order of the file.
    pop->ip_rules.push_back(r);
    return true;
}

// Entries with the same name gather their values under one attribute in file order; the names
// stand in the order of first appearance.
void add_attr(std::vector<std::pair<std::string, std::vector<std::string>>>& attrs,
              const std::string& name, const std::string& value) {
    for (auto& a : attrs) {
        if (a.first == name) {
            a.second.push_back(value);
            return;
        }
    }
    attrs.emplace_back(name, std::vector<std::string>{value});
}

// Fills a local POP and adds it to the snapshot only after the last entry has passed. A
// single-valued entry that is repeated takes the last value, while ip-auth, audit-level and attr.
// entries add up.
bool PolicyReader::build_pop(const Pending& p, std::string_view name) {
    Pop pop;
    pop.name = name;
    for (const auto& [line, key, value] : p.entries) {
        int64_t n = 0;
        if (key == "warning-mode") {
            if (!parse_bool(value, &pop.warning_mode)) {
                return fail(line, "warning-mode must be yes or no");
            }
        } else if (key == "qop") {
            std::string q = ks_lower_ascii(value);
            if (q == "none") {
                pop.qop = 0;
            } else if (q == "integrity") {
                pop.qop = 1;
            } else if (q == "privacy") {
                pop.qop = 2;
            } else {
                return fail(line, "qop must be none, integrity or privacy");
            }
        } else if (key == "audit-level") {
            // Each item of the comma list adds its bits: "permit,deny" gives 1 | 2 = 3, and "all"
            // gives 7. "none" adds nothing and does not clear what other items have set.
            std::stringstream ss(ks_lower_ascii(value));
            std::string item;
            while (std::getline(ss, item, ',')) {
                if (item == "permit") {
                    pop.audit_level |= 1;
                } else if (item == "deny") {
                    pop.audit_level |= 2;
                } else if (item == "admin") {
                    pop.audit_level |= 4;
                } else if (item == "all") {
                    pop.audit_level |= 7;
                } else if (item != "none") {
                    return fail(line, "audit-level takes none, permit, deny, admin or all");
                }
            }
        } else if (key == "auth-level") {
            if (!parse_int(value, 0, 1000000, &n)) {
                return fail(line, "auth-level must be a number");
            }
            pop.auth_level = static_cast<int32_t>(n);
        } else if (key == "ip-auth") {
            if (!parse_ip(line, value, &pop)) {
                return false;
            }
        } else if (key == "tod-access") {
            if (!parse_tod(line, value, &pop)) {
                return false;
            }
        } else if (key == "reauth-max-age") {
            if (!parse_int(value, 0, INT32_MAX, &n)) {
                return fail(line, "reauth-max-age must be a number of seconds");
            }
            pop.reauth_max_age = n;
        } else if (key == "external-service") {
            if (value.empty()) {
                return fail(line, "external-service needs the name of a service");
            }
            pop.external_service = value;
        } else if (key.rfind("attr.", 0) == 0 && key.size() > 5) {
            add_attr(pop.attrs, key.substr(5), value);
        } else {
            return fail(line, "unknown POP entry '" + key + "'");
        }
    }
    m_pop_index[pop.name] = static_cast<int>(m_snap->pops.size());
    m_snap->pops.push_back(std::move(pop));
    return true;
}

bool PolicyReader::build_rule(const Pending& p, std::string_view name) {
    RuleDef r;
    r.name = name;
    // Errors from the rule's text are reported at the "rule" entry; without such an entry the line
    // of the stanza stands in, so the message still has a place.
    int rule_line = p.line;
    std::string text;
    for (const auto& [line, key, value] : p.entries) {
        if (key == "rule") {
            text = value;
            rule_line = line;
        } else if (key == "reason") {
            r.reason = value;
        } else {
            return fail(line, "unknown rule entry '" + key + "'");
        }
    }
    std::string error;
    r.rule = Rule::parse(text, &error);
    if (!r.rule) {
        return fail(rule_line, "rule '" + r.name + "': " + error);
    }
    m_rule_index[r.name] = static_cast<int>(m_snap->rules.size());
    m_snap->rules.push_back(std::move(r));
    return true;
}

// Needs the ACL, POP and rule maps complete, since names are resolved to positions at once; read
// therefore runs it in a second pass.
bool PolicyReader::build_object(const Pending& p, std::string_view raw) {
    std::string name;
    if (!normalise_object(raw, &name)) {
        return fail(p.line, "object name '" + std::string(raw) + "' does not start with '/'");
    }
    // Looked up after normalising, so "/a/" and "/a" count as the same object.
    if (auto it = m_snap->objects.find(name); it != m_snap->objects.end() && it->second.declared) {
        return fail(p.line, "object '" + name + "' is declared twice");
    }
    Object o;
    o.name = name;
    o.declared = true;
    for (const auto& [line, key, value] : p.entries) {
        int64_t n = 0;
        if (key == "type") {
            if (!parse_int(value, 0, INT32_MAX, &n)) {
                return fail(line, "type must be a number");
            }
            o.type = static_cast<int32_t>(n);
        } else if (key == "description") {
            o.description = value;
        } else if (key == "attachable") {
            if (!parse_bool(value, &o.attachable)) {
                return fail(line, "attachable must be yes or no");
            }
        } else if (key == "object-space") {
            if (!parse_bool(value, &o.object_space)) {
                return fail(line, "object-space must be yes or no");
            }
        } else if (key == "acl") {
            auto it = m_acl_index.find(value);
            if (it == m_acl_index.end()) {
                return fail(line, "unknown ACL '" + value + "'");
            }
            o.acl = it->second;
        } else if (key == "pop") {
            auto it = m_pop_index.find(value);
            if (it == m_pop_index.end()) {
                return fail(line, "unknown POP '" + value + "'");
            }
            o.pop = it->second;
        } else if (key == "rule") {
            auto it = m_rule_index.find(value);
            if (it == m_rule_index.end()) {
                return fail(line, "unknown rule '" + value + "'");
            }
            o.rule = it->second;
        } else if (key.rfind("attr.", 0) == 0 && key.size() > 5) {
            add_attr(o.attrs, key.substr(5), value);
        } else {
            return fail(line, "unknown object entry '" + key + "'");
        }
    }
    // Tested after the last entry, because "attachable" may stand below the attachments it
    // forbids. Inherited ones are not concerned: they are worked out later and do not pass through
    // here.
    if ((o.acl >= 0 || o.pop >= 0 || o.rule >= 0) && !o.attachable) {
        return fail(p.line, "object '" + name + "' is not attachable");
    }
    m_snap->objects[name] = std::move(o);
    return true;
}

// Works in stages that build on each other: split into stanzas, action groups, definitions,
// objects, missing ancestors, effective attachments. On failure *error holds the message and the
// result is null; on success *error is left alone.
std::shared_ptr<const Snapshot> PolicyReader::read(std::string_view text, std::string* error) {
    m_snap = std::make_shared<Snapshot>();
    m_snap->file = m_path;
    // Gather the stanzas first: ACLs and POPs may follow the objects that name them.
    std::vector<Pending> stanzas;
    int lineno = 0;
    size_t pos = 0;
    bool ok = true;
    while (ok && pos <= text.size()) {
        size_t eol = text.find('\n', pos);
        std::string_view line = text.substr(pos, eol == std::string_view::npos ? text.size() - pos
                                                                               : eol - pos);
        // Without another newline the position moves past the end, which ends the loop. For "a\nb"
        // it goes from 0 to 2 to 4, and 4 is beyond the size of 3.
        pos = eol == std::string_view::npos ? text.size() + 1 : eol + 1;
        ++lineno;
        ks_stanza_line l = ks_parse_stanza_line(line);
        switch (l.kind) {
            case ks_stanza_line_kind::skip:
                break;
            case ks_stanza_line_kind::stanza:
                stanzas.push_back({lineno, std::string(l.name), {}});
                break;
            case ks_stanza_line_kind::entry:
                if (stanzas.empty()) {
                    ok = fail(lineno, "entry before the first stanza");
                } else if (l.name.empty()) {
                    ok = fail(lineno, "entry without a name");
                } else {
                    stanzas.back().entries.emplace_back(lineno, std::string(l.name),
                                                        std::string(l.value));
                }
                break;
            case ks_stanza_line_kind::bad_stanza:
                ok = fail(lineno, "'[' without ']'");
                break;
            case ks_stanza_line_kind::no_equals:
                ok = fail(lineno, "expected 'name = value' or '[stanza]'");
                break;
        }
    }
    // Points into stanzas, which no longer grows from here on; a push_back would leave the pointer
    // dangling.
    const Pending* groups = nullptr;
    for (const auto& s : stanzas) {
        if (s.stanza == "action-groups") {
            if (groups != nullptr) {
                // The test of ok keeps the first error: fail is not called again once something
                // has gone wrong.
                ok = ok && fail(s.line, "[action-groups] appears twice");
            }
            groups = &s;
        }
    }
    // Comes before the other stanzas wherever it stands in the file, because permissions and
    // action-info are checked against the groups.
    ok = ok && build_groups(groups);
    auto split = [](const std::string& stanza, std::string_view kind, std::string_view* rest) {
        // Needs at least one character after the colon, so "[acl:]" matches no kind and ends up as
        // an unknown stanza. The rest is a view into the stanza's name, which lives in stanzas.
        if (stanza.size() > kind.size() + 1 && stanza.compare(0, kind.size(), kind) == 0 &&
            stanza[kind.size()] == ':') {
            *rest = std::string_view(stanza).substr(kind.size() + 1);
            return true;
        }
        return false;
    };
    // The first pass builds everything that objects refer to and rejects unknown stanzas; the
    // second builds only the objects. The order within the file therefore does not matter.
    for (int pass = 0; ok && pass < 2; ++pass) {
        for (const auto& s : stanzas) {
            std::string_view rest;
            if (!ok) {
                break;
            }
            if (pass == 0 && split(s.stanza, "acl", &rest)) {
                ok = m_acl_index.count(std::string(rest)) == 0
                         ? build_acl(s, rest)
                         : fail(s.line, "ACL '" + std::string(rest) + "' is defined twice");
            } else if (pass == 0 && split(s.stanza, "pop", &rest)) {
                ok = m_pop_index.count(std::string(rest)) == 0
                         ? build_pop(s, rest)
                         : fail(s.line, "POP '" + std::string(rest) + "' is defined twice");
            } else if (pass == 0 && split(s.stanza, "rule", &rest)) {
                ok = m_rule_index.count(std::string(rest)) == 0
                         ? build_rule(s, rest)
                         : fail(s.line, "rule '" + std::string(rest) + "' is defined twice");
            } else if (pass == 0 && split(s.stanza, "action-info", &rest)) {
                ok = check_action_info(s, rest);
            } else if (pass == 1 && split(s.stanza, "object", &rest)) {
                ok = build_object(s, rest);
            } else if (pass == 0 && s.stanza != "action-groups" && !split(s.stanza, "acl", &rest) &&
                       !split(s.stanza, "pop", &rest) && !split(s.stanza, "rule", &rest) &&
                       !split(s.stanza, "object", &rest) &&
                       !split(s.stanza, "action-info", &rest)) {
                ok = fail(s.line, "unknown stanza [" + s.stanza + "]");
            }
        }
    }
    if (!ok) {
        *error = m_error;
        return nullptr;
    }
    // Every ancestor of a declared object exists, and "/" always does.
    std::vector<std::string> names;
    // The names are copied first, since the loop below inserts into the map that is being walked
    // here.
    for (const auto& [n, o] : m_snap->objects) {
        names.push_back(n);
    }
    m_snap->objects.try_emplace("/").first->second.name = "/";
    for (const auto& n : names) {
        // For "/a/b/c" this adds "/a/b" and "/a". The climb may end at the first object that
        // exists: it is either declared, and then gets its own turn, or was added by an earlier
        // climb that went on to the top. Added objects keep declared as the type sets it, and have
        // no attachments of their own.
        for (std::string_view p = parent_of(n); ; p = parent_of(p)) {
            auto [it, fresh] = m_snap->objects.try_emplace(std::string(p));
            if (fresh) {
                it->second.name = std::string(p);
            }
            if (p == "/" || !fresh) {
                break;
            }
        }
    }
    // Derive the effective attachments top down (shorter names first).
    std::vector<Object*> order;
    for (auto& [n, o] : m_snap->objects) {
        order.push_back(&o);
    }
    // Sorts by depth, not by length: "/" counts as 0, "/a" as 1, "/a/b" as 2. The one slash of the
    // root has to be taken off, or it would tie with its children and might come after them.
    // Objects of equal depth do not depend on each other, so their order is free.
    std::sort(order.begin(), order.end(), [](const Object* a, const Object* b) {
        return std::count(a->name.begin(), a->name.end(), '/') + (a->name == "/" ? -1 : 0) <
               std::count(b->name.begin(), b->name.end(), '/') + (b->name == "/" ? -1 : 0);
    });
    for (Object* o : order) {
        // The parent exists thanks to the loop that filled in ancestors, and its values are final
        // because it is less deep. ACL, POP and rule are inherited separately: a POP of the
        // object's own replaces the inherited POP and leaves the inherited ACL in force.
        if (o->name != "/") {
            const Object& parent = m_snap->objects.find(parent_of(o->name))->second;
            o->eff_acl = parent.eff_acl;
            o->eff_pop = parent.eff_pop;
            o->eff_rule = parent.eff_rule;
            o->acls_above = parent.child_acls_above;
        }
        if (o->acl >= 0) {
            o->eff_acl = o->acl;
        }
        if (o->pop >= 0) {
            o->eff_pop = o->pop;
        }
        if (o->rule >= 0) {
            o->eff_rule = o->rule;
        }
        // acls_above holds the ACLs attached to ancestors, child_acls_above the same plus the
        // object's own. With ACL 0 on "/" and ACL 1 on "/a", "/a" gets {0} and passes {0, 1} down
        // to "/a/b". An ACL attached more than once on the way is listed once.
        o->child_acls_above = o->acls_above;
        if (o->acl >= 0 &&
            std::find(o->child_acls_above.begin(), o->child_acls_above.end(), o->acl) ==
                o->child_acls_above.end()) {
            o->child_acls_above.push_back(o->acl);
        }
    }
    return m_snap;
}

// ---- the store --------------------------------------------------------------------------

struct FileStamp {
    time_t mtime = 0;
    long nsec = 0;
    // Stays -1 when the file cannot be examined, a size no real file has, so a file that vanishes
    // or comes back counts as a change.
    off_t size = -1;
    // Notices a file that was replaced by another with the same time and size.
    ino_t ino = 0;
    bool operator==(const FileStamp&) const = default;
};

// Gives the default stamp when stat fails. That is no error here: the watcher sees a difference,
// and the read that follows reports the trouble.
FileStamp stamp_of(const std::string& path) {
    struct stat st {};
    FileStamp f;
    if (stat(path.c_str(), &st) == 0) {
        f.mtime = st.st_mtim.tv_sec;
        f.nsec = st.st_mtim.tv_nsec;
        f.size = st.st_size;
        f.ino = st.st_ino;
    }
    return f;
}

// The state shared by the watcher, the deciding threads and the start and stop calls. All of it is
// used under lock, except generation, which is also read without it as a cheap sign that the
// snapshot has changed. The snapshot is null before the first start and after a stop.
struct Store {
    std::mutex lock;
    std::condition_variable wake;
    std::shared_ptr<const Snapshot> snapshot;
    std::atomic<uint64_t> generation{0};
    std::string path;
    int poll_ms = 1000;
    bool running = false;
    std::thread watcher;
    // Called by the watcher after a reload; neither start nor stop calls them.
    std::map<uint64_t, std::function<void()>> listeners;
    uint64_t next_listener = 1;
    uint64_t version = 0;
    FileStamp seen;  // the file as it was when last read
};

Store& store() {
    static Store* s = new Store;  // outlives every thread that may still decide
    return *s;
}

// The caller holds the lock. The version is written before the snapshot is shared, as nobody may
// change it once other threads can see it. The generation goes up last, so whoever sees the new
// number finds the new snapshot under the lock.
void publish(Store& s, std::shared_ptr<Snapshot> snap) {
    snap->version = ++s.version;
    s.snapshot = std::move(snap);
    s.generation.fetch_add(1, std::memory_order_release);
}

// The body of the watcher thread. It holds the lock except while it sleeps, reads the file or
// calls listeners, and it leaves when running is cleared.
void watch() {
    Store& s = store();
    std::unique_lock g(s.lock);
    while (s.running) {
        // A stop wakes it before the time is up, hence the second look at running. A wakeup
        // without cause only means that the file is examined earlier.
        s.wake.wait_for(g, std::chrono::milliseconds(s.poll_ms));
        if (!s.running) {
            break;
        }
        FileStamp now = stamp_of(s.path);
        if (now == s.seen) {
            continue;
        }
        // Noted before the read and regardless of its outcome: a broken file is reported once and
        // not at each poll, and a change made during the read shows up as a new stamp in the next
        // round.
        s.seen = now;
        std::string path = s.path;
        // Reading and parsing may take long; without the lock, threads can go on fetching the
        // current snapshot meanwhile.
        g.unlock();
        std::string error;
        auto snap = read_policy_file(path, &error);
        g.lock();
        if (!snap) {
            // Keep deciding on the policy that was read last.
            std::fprintf(stderr, "ksauthzn: policy not reloaded: %s\n", error.c_str());
            continue;
        }
        publish(s, std::const_pointer_cast<Snapshot>(snap));
        // A copy, called without the lock, so a callback may add or remove listeners or ask for
        // the policy. It runs on the watcher thread and must not start or stop the store, since
        // both join that thread.
        auto listeners = s.listeners;
        g.unlock();
        for (auto& [id, cb] : listeners) {
            cb();
        }
        g.lock();
    }
}

}  // namespace

const Object& Snapshot::nearest(std::string_view name, bool* exact) const {
    auto it = objects.find(name);
    *exact = it != objects.end();
    // Climbs from the name to its closest ancestor in the snapshot: with only "/a" present,
    // "/a/b/c" gives "/a" and *exact is false. The loop ends because read puts "/" into every
    // snapshot it returns. The name should be normalised, as "/a/" does not match "/a" exactly.
    while (it == objects.end()) {
        name = parent_of(name);
        it = objects.find(name);
    }
    return it->second;
}

// The position is valid for groups, group_letters and Perm::groups alike; -1 means that there is
// no such group. The primary group is not in the list, as build_groups keeps it apart.
int Snapshot::group_index(std::string_view name) const {
    for (size_t i = 0; i < groups.size(); ++i) {
        if (groups[i] == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// A reader serves for one text only, since its maps and snapshot fill up as it reads. The path is
// not opened here; it goes into the messages and into the snapshot's file field.
std::shared_ptr<const Snapshot> read_policy_text(std::string_view text, const std::string& path,
                                                 std::string* error) {
    return PolicyReader(path).read(text, error);
}

std::shared_ptr<const Snapshot> read_policy_file(const std::string& path, std::string* error) {
    std::string text;
    if (!ks_read_text_file(path, &text)) {
        *error = path + ":0: the policy file cannot be opened: " + std::strerror(errno);
        return nullptr;
    }
    return read_policy_text(text, path, error);
}

// Returns a copy that keeps the snapshot alive for as long as the caller holds it, unlike the
// reference that thread_policy gives out.
std::shared_ptr<const Snapshot> current_policy() { return thread_policy(); }

namespace {

struct KeptPolicy {
    std::shared_ptr<const Snapshot> snapshot;
    // A value the counter does not start with, so the first call on each thread goes to the store.
    uint64_t generation = ~uint64_t{0};
};

}  // namespace

const std::shared_ptr<const Snapshot>& thread_policy() {
    // Each thread keeps the snapshot it last used and fetches a new one only after a swap,
    // so decisions on many threads share no written memory (not even the snapshot's count).
    KeptPolicy& kept = PerThread<KeptPolicy>::get();
    Store& s = store();
    uint64_t gen = s.generation.load(std::memory_order_acquire);
    // A kept snapshot lives until its thread calls again, even after a reload, so an idle thread
    // holds the old policy in memory. The reference returned is to the thread's own slot, and the
    // next call may replace what it points to.
    if (gen != kept.generation) {
        std::lock_guard g(s.lock);
        kept.snapshot = s.snapshot;
        // Loaded again under the lock, where writers also change it, so number and snapshot belong
        // together even if a swap came in after the first load.
        kept.generation = s.generation.load(std::memory_order_relaxed);
    }
    return kept.snapshot;
}

bool start_policy_store(const std::string& path, int poll_ms, std::string* error) {
    // Taken before the read, so that a change made while it reads is seen by the watcher.
    FileStamp stamp = stamp_of(path);
    // Read before anything is touched: if the new file is bad, a store that is already running
    // goes on with its old policy and watcher.
    auto snap = read_policy_file(path, error);
    if (!snap) {
        return false;
    }
    Store& s = store();
    std::thread old;
    {
        std::lock_guard g(s.lock);
        if (s.running) {
            s.running = false;
            s.wake.notify_all();
            old = std::move(s.watcher);
        }
    }
    if (old.joinable()) {
        // Joined without the lock, because the old watcher needs it to wake up and leave. Once it
        // has ended, it cannot publish the old file over the new one.
        old.join();
    }
    std::lock_guard g(s.lock);
    s.path = path;
    s.seen = stamp;
    s.poll_ms = poll_ms > 0 ? poll_ms : 1000;
    publish(s, std::const_pointer_cast<Snapshot>(snap));
    // Set before the thread starts, or the watcher would find running false and return at once. It
    // waits for the lock held here and so sees path, stamp and interval complete.
    s.running = true;
    s.watcher = std::thread(watch);
    return true;
}

// Does nothing harmful when no watcher runs: the moved thread is then not joinable. Listeners and
// the version counter are kept, so a later start goes on counting.
void stop_policy_store() {
    Store& s = store();
    std::thread t;
    {
        std::lock_guard g(s.lock);
        s.running = false;
        s.wake.notify_all();
        t = std::move(s.watcher);
    }
    if (t.joinable()) {
        t.join();
    }
    std::lock_guard g(s.lock);
    // Cleared only after the join, since a watcher in the middle of a reload may still publish a
    // snapshot.
    s.snapshot.reset();
    // Makes each thread drop its kept snapshot at its next call; thread_policy then returns a null
    // pointer until the store is started again.
    s.generation.fetch_add(1, std::memory_order_release);
}

// Changes with each published policy and with a stop, so callers can tell by comparing numbers
// whether something they derived from the policy is out of date.
uint64_t policy_generation() { return store().generation.load(std::memory_order_acquire); }

// Ids start at 1 and are not used twice, so 0 can stand for no listener. The callback is kept
// until it is removed, even across a stop and a new start.
uint64_t add_policy_listener(std::function<void()> callback) {
    Store& s = store();
    std::lock_guard g(s.lock);
    uint64_t id = s.next_listener++;
    s.listeners.emplace(id, std::move(callback));
    return id;
}

// False means that the id is unknown or already removed. It does not wait for a round of calls in
// progress: the watcher works on a copy, so the callback may run once more after this returns, and
// what it uses must live that long.
bool remove_policy_listener(uint64_t id) {
    Store& s = store();
    std::lock_guard g(s.lock);
    return s.listeners.erase(id) != 0;
}

}  // namespace ksazn
