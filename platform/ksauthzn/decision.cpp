// Initialisation, access decisions, entitlements, policy queries and update callbacks.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>

#include "platform/ksauthzn/admin_service.h"
#include "platform/ksauthzn/azn_internal.h"
#include "platform/ksauthzn/external_service.h"
#include "platform/ksauthzn/policy_store.h"
#include "platform/ksauthzn/rule.h"
#include "platform/ksira/registry.h"
#include "platform/ksutil/ksutil.h"
#include "platform/ksutil/settings.h"
#include "platform/ksutil/stanza_line.h"

namespace ksazn {

namespace {

// Answers whether a credential may perform an operation on an object, and holds the start and stop
// of the runtime that such answers depend on. A decision parses the operation into letter masks,
// finds the object in the policy snapshot, then applies its ACLs, its POP and its rule, collecting
// the result in an Outcome that the exported functions turn into a permission and extra
// attributes. Initialisation is counted under the Runtime lock: the first call loads the policy
// and starts the services, and the last shutdown undoes this. Decisions test an atomic flag
// instead of taking that lock, and each thread keeps its last look-up to shorten repeated
// requests.
struct Runtime {
    std::mutex lock;
    int users = 0;
    std::set<std::string> perminfo_names;  // registered at initialisation, lower case
    std::atomic<VRAuditSink> decision_sink{nullptr};  // where audited decisions go, if anywhere
};

// Created on first use and never deleted, so code that still runs while static objects are
// destroyed at process exit finds a live lock.
Runtime& runtime() {
    static Runtime* r = new Runtime;
    return *r;
}

// Written with release order and read with acquire order, which lets a decision test it without
// the Runtime lock. It is raised once the policy store has started and lowered before that store
// is stopped.
std::atomic<bool> g_initialized{false};

// The required letters of an operation text.
struct Required {
    // One bit per letter, at the position action_bit gives. The second member pairs a letter
    // group's index with its own mask, and parse_operation keeps one pair per group.
    uint64_t primary = 0;
    std::vector<std::pair<int, uint64_t>> groups;
};

// Reads letters from left to right; a name in brackets switches the group for the letters after
// it, and nothing switches back to the primary group. So "r[ops]xy" asks for r in the primary
// group and for x and y in ops. False means the text is malformed or names a letter or group this
// policy does not define, which callers report as an invalid operation and not as a denial. *req
// may be partly filled by then.
bool parse_operation(const Snapshot& snap, std::string_view op, Required* req) {
    if (op == azn_operation_server_admin) {
        op = "s";
    }
    if (op.empty()) {
        return false;
    }
    if (op.size() == 1) {
        // One letter of the primary group, as a request's decision asks.
        int b = action_bit(op[0]);
        if (b < 0 || (snap.primary_letters & (uint64_t{1} << b)) == 0) {
            return false;
        }
        req->primary |= uint64_t{1} << b;
        return true;
    }
    // -1 stands for the primary group until the first bracket is met.
    int group = -1;
    size_t i = 0;
    while (i < op.size()) {
        if (op[i] == '[') {
            size_t close = op.find(']', i);
            if (close == std::string_view::npos) {
                return false;
            }
            group = snap.group_index(op.substr(i + 1, close - i - 1));
            if (group < 0) {
                return false;
            }
            i = close + 1;
            continue;
        }
        int b = action_bit(op[i]);
        // The same letter can be defined in one group and not in another, so the test uses the
        // mask of the group now in force.
        uint64_t defined = group < 0 ? snap.primary_letters : snap.group_letters[group];
        if (b < 0 || (defined & (uint64_t{1} << b)) == 0) {
            return false;
        }
        if (group < 0) {
            req->primary |= uint64_t{1} << b;
        } else {
            // A group named twice is merged into its first pair: "[a]x[a]y" ends as one pair for a
            // with both bits set.
            auto it = std::find_if(req->groups.begin(), req->groups.end(),
                                   [&](const auto& g) { return g.first == group; });
            if (it == req->groups.end()) {
                req->groups.emplace_back(group, uint64_t{1} << b);
            } else {
                it->second |= uint64_t{1} << b;
            }
        }
        ++i;
    }
    return true;
}

// The letters of a named group in an entry (none when the entry has no such group).
uint64_t group_letters(const Perm& p, int group) {
    // An entry's vector may be shorter than the policy's list of groups, so the index is checked
    // against the entry's own size.
    return static_cast<size_t>(group) < p.groups.size() ? p.groups[group] : 0;
}

// Whether one entry's permissions hold every required letter.
bool covers(const Perm& p, const Required& req) {
    // Comparing with the whole mask makes this "all of them", not "some of them": required 0b101
    // against an entry of 0b001 leaves 0b001, which differs, so the entry does not cover it.
    if ((p.primary & req.primary) != req.primary) {
        return false;
    }
    for (const auto& [g, bits] : req.groups) {
        if ((group_letters(p, g) & bits) != bits) {
            return false;
        }
    }
    return true;
}

// Whether the ACL grants the subject every required letter. The subject's permissions are its
// user entry, else the union of its group entries, else any-other (authenticated subjects) or
// unauthenticated; the union is taken letter group by letter group in place (no entry is
// copied: a decision asks this for every ACL above the object).
bool grants(const Acl& acl, const Subject& s, const Required& req) {
    // An unauthenticated subject is judged by the unauthenticated entry alone; without that entry
    // it is refused, even if any-other would grant the letters.
    if (!s.authenticated) {
        return acl.unauthenticated && covers(*acl.unauthenticated, req);
    }
    // A user entry is final. Letters it lacks are not looked for in the subject's groups, so an
    // entry with few letters can restrict a user whose groups hold more.
    if (auto it = acl.users.find(s.user); it != acl.users.end()) {
        return covers(it->second, req);
    }
    // Records that a group entry matched, apart from the letters found. A matching entry with no
    // letters at all still keeps the subject from falling through to any-other.
    bool any = false;
    uint64_t primary = 0;
    if (!acl.groups.empty()) {
        for (const auto& g : s.groups) {
            auto it = acl.groups.find(g);
            if (it != acl.groups.end()) {
                any = true;
                primary |= it->second.primary;
            }
        }
    }
    if (!any) {
        return acl.any_other && covers(*acl.any_other, req);
    }
    if ((primary & req.primary) != req.primary) {
        return false;
    }
    // The groups are walked again for each letter group required, a cost that requests with
    // primary letters alone do not pay. With x granted by one of the subject's entries and y by
    // another, a request for both succeeds, since the letters are joined before the comparison.
    for (const auto& [group, bits] : req.groups) {
        uint64_t letters = 0;
        for (const auto& g : s.groups) {
            auto it = acl.groups.find(g);
            if (it != acl.groups.end()) {
                letters |= group_letters(it->second, group);
            }
        }
        if ((letters & bits) != bits) {
            return false;
        }
    }
    return true;
}

// Audit event type of a decision record.
constexpr int kDecisionEvent = 109;

// Writes one record with outcome 0 for a permit and 1 for a denial. The status filled by the audit
// calls is not read, so trouble in auditing does not change the decision. The strings must stay
// valid during the call, which is why decide keeps the credential body referenced.
void audit_decision(const char* resource, const char* operation, const Subject& subject,
                    bool permitted) {
    VRAuditSink sink = runtime().decision_sink.load();
    uint32_t st = 0;
    VRAuditEvent ev = VRAuditEventStart(sink, kDecisionEvent, permitted ? 0 : 1, &st);
    VRAuditEventSetNameValue(ev, "object", resource, &st);
    VRAuditEventSetNameValue(ev, "operation", operation, &st);
    VRAuditEventSetNameValue(ev, "principal",
                             subject.authenticated ? subject.user.c_str() : KSAZN_UNAUTH_PRINCIPAL,
                             &st);
    VRAuditEventSetNameValue(ev, "decision", permitted ? "permit" : "deny", &st);
    KSLogEventCommit(&ev, &st);
}

// What decide found out, beyond the yes or no. The pop pointer refers into the policy snapshot the
// thread holds and is not owned, so it must be read before anything that may move the thread to
// another policy.
struct Outcome {
    bool permitted = false;
    uint32_t fail_reason = 0;
    int32_t stepup = 0;
    bool warning = false;
    const Pop* pop = nullptr;
    std::string rule_reason;
    std::vector<std::string> rules_adi;  // containers a failed rule asks for
    std::string pop_object;              // where a POP naming an external service is attached
};

// The ACLs attached above the object must grant "T" (when the policy defines it), the
// effective one every required letter. `exact`: the object is the one named (else the name
// is below it).
bool acl_verdict(const Snapshot& snap, const Subject& subject, const Object& node, bool exact,
                 const Required& req) {
    // For a name below the found object, that object is itself an ancestor, so the list meant for
    // its children applies. With "/a/b" the nearest object to "/a/b/c", the child list of "/a/b"
    // is used.
    const std::vector<int>& above = exact ? node.acls_above : node.child_acls_above;
    // A negative index means no ACL is in effect here, and the answer is then a refusal.
    if (node.eff_acl < 0) {
        return false;
    }
    Required traverse;
    traverse.primary = uint64_t{1} << action_bit('T');
    // A policy that does not define "T" has no traverse check at all; otherwise one ACL above that
    // withholds it is enough to refuse, whatever the effective ACL grants.
    bool has_traverse = (snap.primary_letters & traverse.primary) != 0;
    for (int a : above) {
        if (has_traverse && !grants(snap.acls[a], subject, traverse)) {
            return false;
        }
    }
    return grants(snap.acls[node.eff_acl], subject, req);
}

// The object whose attachments count for the name. Names are looked up as given; a trailing
// "/" or doubled separators are folded.
const Object& object_of(const Snapshot& snap, std::string_view name, bool* exact) {
    // Must live until the look-up is done, because name becomes a view into it. "/a//b/" is folded
    // to "/a/b", while "/" stays as it is; a name that needs no folding is not copied.
    std::string folded;
    if (name.find("//") != std::string_view::npos || (name.size() > 1 && name.back() == '/')) {
        folded.reserve(name.size());
        for (char ch : name) {
            if (ch != '/' || folded.empty() || folded.back() != '/') {
                folded.push_back(ch);
            }
        }
        if (folded.size() > 1 && folded.back() == '/') {
            folded.pop_back();
        }
        name = folded;
    }
    return snap.nearest(name, exact);
}

// *node is the object whose attachments count.
bool acl_allows(const Snapshot& snap, const Subject& subject, std::string_view name,
                const Required& req, const Object** node_out) {
    bool exact = false;
    const Object& node = object_of(snap, name, &exact);
    *node_out = &node;
    return acl_verdict(snap, subject, node, exact, req);
}

// The object found last for a name under one published policy (a thread's consecutive
// requests mostly name the same object).
struct KeptObject {
    // The version is compared together with the snapshot's address, since an address alone could
    // be reused by a later policy. The node pointer is followed only after both match, so it is
    // not read once its policy has been replaced.
    uint64_t version = 0;  // of the policy; 0 for none
    const Snapshot* snap = nullptr;
    std::string name;
    const Object* node = nullptr;
    bool exact = false;

    // Whether the kept object is the one of the name; else it is found and kept. `fold`: a
    // decision's look-up (trailing and doubled separators folded).
    bool find(const Snapshot& s, std::string_view n, bool fold) {
        // The fold choice is not part of this comparison. One KeptObject must therefore be used
        // with the same choice throughout, as the decision's and the entitlement's separate
        // instances are.
        if (s.version != 0 && version == s.version && snap == &s && name == n) {
            return true;
        }
        // Cleared before the look-up and set last, so an exception in between, for instance while
        // the name is copied, leaves nothing that a later call could take for a match. A snapshot
        // of version 0 is looked up each time and never kept.
        version = 0;
        node = fold ? &object_of(s, n, &exact) : &s.nearest(n, &exact);
        if (s.version != 0) {
            name.assign(n);
            snap = &s;
            version = s.version;
        }
        return false;
    }
};

// The thread's last decision: its object, and the ACL answer for one subject (a credential
// body's; pinned, so that its address names no other) and one set of primary letters. The
// answer is the same as long as policy, object, subject and letters are.
struct LastDecision {
    // A change of object drops the kept subject and with it the answer. A change of subject or
    // letters keeps the object and recomputes just the ACL verdict.
    KeptObject object;
    std::shared_ptr<const Subject> subject;  // null: no answer kept
    uint64_t primary = 0;
    bool allowed = false;
};

// The subject must be the one inside body: the kept answer is matched by the subject's address,
// and body is what the reference that pins it is taken from. POP and rule results are not kept
// here, as they depend on the time and on the request's context.
bool acl_allows_kept(const Snapshot& snap, const CredsBody& body, const Subject& subject,
                     const char* name, const Required& req, const Object** node_out) {
    LastDecision& last = PerThread<LastDecision>::get();
    // Kept answers are keyed by primary letters alone, so a request with letters of a named group
    // must not use them or replace them.
    if (snap.version == 0 || !req.groups.empty()) {
        return acl_allows(snap, subject, name, req, node_out);
    }
    if (!last.object.find(snap, name, true)) {
        last.subject.reset();
    }
    *node_out = last.object.node;
    if (last.subject.get() == &subject && last.primary == req.primary) {
        return last.allowed;
    }
    bool allowed = acl_verdict(snap, subject, *last.object.node, last.object.exact, req);
    // A new reference is taken just when the subject differs, which spares the count when the same
    // subject asks for other letters. The thread holds this subject until another one, or another
    // object, takes its place.
    if (last.subject.get() != &subject) {
        last.subject = subject_of(body);
    }
    last.primary = req.primary;
    last.allowed = allowed;
    return allowed;
}

// Runs the ACL, the POP and then the rule, each later check being made only while the request is
// still allowed, so fail_reason names the first check after the ACL that refused. An ACL refusal
// leaves it 0. A non-zero status means that no decision was reached and *out is not to be used; 0
// means that out->permitted holds the verdict, which may well be a denial.
azn_status_t decide(azn_creds_h_t creds, const char* resource, const char* operation,
                    azn_attrlist_h_t app_context, Outcome* out) {
    if (!g_initialized.load(std::memory_order_acquire)) {
        return status(AZN_S_API_UNINITIALIZED);
    }
    if (resource == nullptr || resource[0] != '/') {
        return status(AZN_S_INVALID_PROTECTED_RESOURCE);
    }
    if (operation == nullptr) {
        return status(AZN_S_INVALID_OPERATION);
    }
    auto c = credentials().find(creds);
    if (!c) {
        return status(AZN_S_INVALID_CREDS_HDL);
    }
    const auto& snap = thread_policy();
    if (!snap) {
        return status(AZN_S_API_UNINITIALIZED);
    }
    Required req;
    if (!parse_operation(*snap, operation, &req)) {
        return status(AZN_S_INVALID_OPERATION);
    }
    // The ACL and POP checks read the credential under its lock, which keeps its body as it
    // is; the body is referenced (a count on a body the session's copies share) only when a
    // rule or an audit record reads it after the lock.
    std::unique_lock guard(c->lock);
    // Both references point into the body held by the credential, so they hold while the lock is
    // held, or later if body below keeps a reference.
    const CredsBody& current = *c->body;
    const Subject& subject = subject_in(current);
    const Object* found = nullptr;
    bool ok = acl_allows_kept(*snap, current, subject, resource, req, &found);
    const Object& node = *found;
    std::shared_ptr<const CredsBody> body;
    // These two conditions mirror the later uses. ok can only turn false between here and the
    // rule, so a rule is not reached without body set; the audit call likewise runs only with a
    // non-zero audit level. A change to either use must be matched here, or the body could be
    // replaced while it is read.
    if ((ok && node.eff_rule >= 0) ||
        (node.eff_pop >= 0 && snap->pops[node.eff_pop].audit_level != 0)) {
        c->mark_shared();
        body = c->body;
    }
    if (node.eff_pop >= 0) {
        const Pop& pop = snap->pops[node.eff_pop];
        out->pop = &pop;
        if (!pop.external_service.empty()) {
            // The object the POP is attached to: the nearest one at or above that carries it.
            std::string_view n = node.name;
            // Drops one component per round: "/a/b/c", "/a/b", "/a", "/". It stops after "/",
            // leaving pop_object empty if no object on the way carries this POP.
            for (;;) {
                auto it = snap->objects.find(n);
                if (it != snap->objects.end() && it->second.pop == node.eff_pop) {
                    out->pop_object = it->first;
                    break;
                }
                size_t slash = n.rfind('/');
                if (n.size() <= 1 || slash == std::string_view::npos) {
                    break;
                }
                n = slash == 0 ? std::string_view("/") : n.substr(0, slash);
            }
        }
        // The time window, the addresses and the age of the login can only take a permission away;
        // a request the ACL refused is not tested further.
        if (ok && pop.tod && !ks_time_window_contains(*pop.tod, time(nullptr))) {
            ok = false;
            out->fail_reason = azn_perminfo_fail_reason_tod;
        }
        if (ok) {
            // The first rule whose masked address matches decides and ends the loop, so the order
            // of ip_rules matters. It can raise the POP's level but not lower it: auth_level 1 and
            // a matching rule of level 2 require 2, so a subject at level 1 is refused with stepup
            // 2. A subject without an IPv4 address matches no rule and is held to auth_level
            // alone.
            int32_t required = pop.auth_level;
            for (const auto& r : pop.ip_rules) {
                if (subject.ipv4 && (*subject.ipv4 & r.mask) == r.network) {
                    if (r.forbidden) {
                        ok = false;
                        out->fail_reason = KSAZN_FAIL_REASON_IP_FORBIDDEN;
                    } else {
                        required = std::max(required, r.level);
                    }
                    break;
                }
            }
            if (ok && required > subject.level) {
                ok = false;
                out->stepup = required;
                out->fail_reason = KSAZN_FAIL_REASON_INSUFFICIENT_AUTHN;
            }
        }
        // The limit itself still passes: with a maximum age of 600, a login 600 seconds old is
        // accepted and one of 601 is not. A maximum of 0 turns the check off, and a subject with
        // no recorded login time is not tested.
        if (ok && pop.reauth_max_age > 0 && subject.auth_time > 0 &&
            time(nullptr) - subject.auth_time > pop.reauth_max_age) {
            ok = false;
            out->fail_reason = KSAZN_FAIL_REASON_REAUTH;
        }
    }
    // The rule can take longer than the checks above and reads just the referenced body, so the
    // credential is not kept locked while it runs.
    guard.unlock();
    if (ok && node.eff_rule >= 0) {
        const RuleDef& rule = snap->rules[node.eff_rule];
        // The context is optional: with no valid handle the rule is evaluated with a null list.
        auto ctx = attrlists().find(app_context);
        if (!rule.rule->evaluate(body->attrs, ctx.get())) {
            ok = false;
            out->fail_reason = KSAZN_FAIL_REASON_RULE;
            out->rule_reason = rule.reason;
            out->rules_adi = rule.rule->missing_containers(body->attrs, ctx.get());
        }
    }
    // Warning mode turns any refusal above, that of the ACL included, into a permit. The reasons
    // stay in *out, but fill_perminfo leaves out those meant for denials.
    if (!ok && out->pop != nullptr && out->pop->warning_mode) {
        ok = true;
        out->warning = true;
    }
    out->permitted = ok;
    // Bit 1 asks for permits and bit 2 for denials, so level 3 records both. This runs after
    // warning mode has been applied, so a request let through by it counts as a permit.
    if (out->pop != nullptr && (out->pop->audit_level & (ok ? 1u : 2u)) != 0) {
        audit_decision(resource, operation, subject, ok);
    }
    return 0;
}

// Takes the Runtime lock, which is not recursive, so it must not be called by code that already
// holds it. Names are lowered here as they were when registered, which makes the match independent
// of case.
bool registered(std::string_view name) {
    Runtime& r = runtime();
    std::lock_guard g(r.lock);
    return r.perminfo_names.count(ks_lower_ascii(name)) != 0;
}

// Adds what applies to the list, which may be one the caller already filled. Failure reasons are
// written for denials only, while a step-up level is also written when warning mode let the
// request through.
void fill_perminfo(const Outcome& o, AttrList* l) {
    auto number = [&](const char* name, uint32_t v) {
        Value x;
        x.type = AZN_VALUE_TYPE_ULONG;
        x.number = v;
        l->set(name, std::move(x));
    };
    if (o.stepup > 0) {
        number(azn_perminfo_stepup_level, static_cast<uint32_t>(o.stepup));
    }
    if (o.fail_reason != 0 && !o.permitted) {
        number(azn_perminfo_fail_reason, o.fail_reason);
    }
    if (o.warning) {
        number(azn_perminfo_warningmode_ulong, 1);
    }
    if (!o.permitted && !o.rule_reason.empty()) {
        l->set(azn_perminfo_reason_rule_failed, Value::text(o.rule_reason));
    }
    if (!o.permitted && !o.rules_adi.empty()) {
        // The names are added one by one, so values left from an earlier decision in a reused list
        // must go first.
        l->erase(azn_perminfo_rules_adi_request);
        for (const auto& name : o.rules_adi) {
            l->add(azn_perminfo_rules_adi_request, Value::text(name));
        }
    }
    if (o.pop == nullptr) {
        return;
    }
    if (o.pop->qop) {
        number(azn_perminfo_qop_ulong, *o.pop->qop);
        if (registered(azn_perminfo_qop)) {
            // Indexed by qop itself, so the value must be 0, 1 or 2; 2 gives "privacy".
            static const char* names[] = {"none", "integrity", "privacy"};
            l->set(azn_perminfo_qop, Value::text(names[*o.pop->qop]));
        }
    }
    // Registering this one name asks for all attributes of the POP; otherwise each must have been
    // registered by its own name at initialisation.
    bool all = registered(azn_perminfo_pop_ext_attrs);
    for (const auto& [name, values] : o.pop->attrs) {
        if (all || registered(name)) {
            l->erase(name);
            for (const auto& v : values) {
                l->add_text(name, v);
            }
        }
    }
}

// Keys that are absent leave the caller's values as they were, which is how earlier settings
// survive. If a key occurs twice, the value met last stands.
void read_cfg_file(const std::string& path, std::string* policy_file, int* poll_ms) {
    for (const auto& [key, value] : cfg_stanza_entries(path, "ksauthzn")) {
        if (strcasecmp(key.c_str(), "policy-file") == 0) {
            *policy_file = value;
        } else if (strcasecmp(key.c_str(), "policy-poll-ms") == 0) {
            *poll_ms = std::atoi(value.c_str());
        }
    }
}

}  // namespace

std::string default_policy_file() {
    std::string file;
    if (ks_settings_get("ksauthzn", "policy-file", &file) && !file.empty()) {
        return file;
    }
    return ks_install_root() + "/etc/ks-policy.conf";
}

// Answers 1 for granted, 0 for refused and -1 for an operation this policy does not know. It asks
// the ACLs alone, without POP or rule. The subject is built for this call and belongs to no
// credential, so the thread's kept decision is not used.
int principal_acl_permits(const Snapshot& snap, std::string_view user,
                          const std::vector<std::string>& groups, std::string_view object,
                          std::string_view operation) {
    Required req;
    if (!parse_operation(snap, operation, &req)) {
        return -1;
    }
    Subject s;
    // The subject counts as authenticated, so any-other can apply to it but the unauthenticated
    // entry cannot. User and group names are lowered before they are compared with the ACL's
    // entries.
    s.authenticated = true;
    s.user = ks_lower_ascii(user);
    for (const std::string& g : groups) {
        s.groups.push_back(ks_lower_ascii(g));
    }
    const Object* node = nullptr;
    return acl_allows(snap, s, object, req, &node) ? 1 : 0;
}

}  // namespace ksazn

using namespace ksazn;

extern "C" {

// The first call does the work and each further one just raises the count, ignoring its init_data;
// every successful call needs its own azn_shutdown. The lock is held throughout, so a second
// caller waits until the first has finished or failed. The policy file comes from the init
// attribute, else the configuration file, else the default.
azn_status_t azn_initialize(azn_attrlist_h_t init_data, azn_attrlist_h_t* init_info) {
    Runtime& r = runtime();
    std::lock_guard g(r.lock);
    if (r.users > 0) {
        ++r.users;
        if (init_info != nullptr) {
            AttrList info;
            info.add(azn_svc_version, Value::text("ksauthzn-1"));
            info.add(azn_svc_version, Value::text("dynADI"));
            *init_info = new_attrlist(std::move(info));
        }
        return 0;
    }
    std::string policy_file = default_policy_file();
    // The interval starts at 1000, is replaced by the setting if there is one, and then by the
    // configuration file. Text that does not begin with a number gives 0 through atoi.
    int poll_ms = 1000;
    std::string value;
    if (ks_settings_get("ksauthzn", "policy-poll-ms", &value)) {
        poll_ms = std::atoi(value.c_str());
    }
    std::set<std::string> names;
    std::string cfg_file;
    if (init_data != AZN_C_INVALID_HANDLE) {
        auto l = attrlists().find(init_data);
        if (!l) {
            return status(AZN_S_INVALID_ATTRLIST_HDL);
        }
        if (const std::string* cfg = l->first_text(azn_init_cfg_file)) {
            read_cfg_file(*cfg, &policy_file, &poll_ms);
            cfg_file = *cfg;
            // The host's configuration file, for the services the runtime loads.
            MrDomainMan::hey()->setConfigFile(cfg->c_str());
        }
        if (const std::string* p = l->first_text(azn_init_policy_file)) {
            policy_file = *p;
        }
        if (const auto* values = l->find(azn_init_set_perminfo_attrs)) {
            for (const auto& v : *values) {
                names.insert(ks_lower_ascii(v.bytes));
            }
        }
    }
    // A source may name the file with an empty value, which overrides the default above; this
    // brings it back.
    if (policy_file.empty()) {
        policy_file = default_policy_file();
    }
    std::string error;
    if (!start_policy_store(policy_file, poll_ms, &error)) {
        std::fprintf(stderr, "ksauthzn: the policy cannot be read: %s\n", error.c_str());
        return failure(KSAZN_E_POLICY_FILE);
    }
    // Stored only after the policy has loaded, so an attempt that failed before this point leaves
    // the Runtime as it was.
    r.perminfo_names = std::move(names);
    if (ks_settings_get("ksauthzn", "decision-audit-sink", &value)) {
        r.decision_sink = VRAuditAttachSink2(value.c_str(), 0, 0, "UTF8", "", nullptr);
    }
    // Set before the services start, because decide refuses every request until the flag is up. If
    // a service fails to start, both are taken back below.
    r.users = 1;
    g_initialized.store(true, std::memory_order_release);
    AttrList info;
    info.set("azn_init_policy_file", Value::text(policy_file));
    info.add(azn_svc_version, Value::text("ksauthzn-1"));
    info.add(azn_svc_version, Value::text("dynADI"));
    // Created even if the caller wants no information, because the external services are handed it
    // at start; it is then either passed to the caller or deleted.
    azn_attrlist_h_t info_handle = new_attrlist(std::move(info));
    azn_status_t svc = start_external_services(external_service_lines(cfg_file), init_data,
                                               info_handle);
    if (svc == 0) {
        svc = start_admin_services(admin_service_lines(init_data, cfg_file), init_data,
                                   cfg_file);
    }
    // Takes back the start step by step and returns the service's status. The flag is lowered
    // before the policy store stops, so new decisions are turned away first, and with the count at
    // 0 the next azn_initialize starts afresh.
    if (svc != 0) {
        stop_external_services();
        azn_attrlist_delete(&info_handle);
        r.users = 0;
        g_initialized.store(false, std::memory_order_release);
        stop_policy_store();
        r.perminfo_names.clear();
        VRAuditSink sink = r.decision_sink.exchange(nullptr);
        VRAuditDetachSink(&sink, nullptr);
        return svc;
    }
    if (init_info != nullptr) {
        *init_info = info_handle;
    } else {
        azn_attrlist_delete(&info_handle);
    }
    return 0;
}

// Only the call that brings the count to 0 stops anything; with two initialisations, the first
// shutdown changes 2 to 1 and returns. The services are stopped while the policy is still up, and
// the store after the flag is down.
azn_status_t azn_shutdown(void) {
    Runtime& r = runtime();
    std::lock_guard g(r.lock);
    if (r.users == 0) {
        return status(AZN_S_API_UNINITIALIZED);
    }
    if (--r.users > 0) {
        return 0;
    }
    stop_admin_services();
    stop_external_services();
    g_initialized.store(false, std::memory_order_release);
    stop_policy_store();
    r.perminfo_names.clear();
    // Swapped for null before it is detached, so a decision that loads the sink afterwards does
    // not get the detached one.
    VRAuditSink sink = r.decision_sink.exchange(nullptr);
    VRAuditDetachSink(&sink, nullptr);
    return 0;
}

// Nothing is stored: UTF-8 is accepted and any other code set is refused.
azn_status_t azn_init_set_code_set(uint32_t code_set) {
    return code_set == azn_code_set_utf8 ? 0 : status(AZN_S_INVALID_INIT_DATA);
}

// Gives the verdict of ACL, POP and rule without a context list. An external service named by the
// POP is not asked; azn_decision_access_allowed_ext does that. *permission is written only when
// the status is 0.
azn_status_t azn_decision_access_allowed(azn_creds_h_t creds, const char* resource,
                                         const char* operation, int32_t* permission) {
    if (permission == nullptr) {
        return status(AZN_S_INVALID_OUTPUT_PARAM);
    }
    Outcome o;
    azn_status_t st = decide(creds, resource, operation, AZN_C_INVALID_HANDLE, &o);
    if (st == 0) {
        *permission = o.permitted ? AZN_C_PERMITTED : AZN_C_NOT_PERMITTED;
    }
    return st;
}

// Like the plain call, but with a context for rules, attributes that explain the result, and the
// POP's external service. *perminfo is read as well as written: a valid handle has its list filled
// in place, anything else is replaced by a new list. The caller must therefore set it before the
// call.
azn_status_t azn_decision_access_allowed_ext(azn_creds_h_t creds, const char* resource,
                                             const char* operation, azn_attrlist_h_t app_context,
                                             int32_t* permission, azn_attrlist_h_t* perminfo) {
    if (permission == nullptr) {
        return status(AZN_S_INVALID_OUTPUT_PARAM);
    }
    Outcome o;
    azn_status_t st = decide(creds, resource, operation, app_context, &o);
    if (st != 0) {
        return st;
    }
    *permission = o.permitted ? AZN_C_PERMITTED : AZN_C_NOT_PERMITTED;
    if (perminfo != nullptr) {
        std::shared_ptr<AttrList> l = attrlists().find(*perminfo);
        if (l) {
            fill_perminfo(o, l.get());
        } else {
            AttrList fresh;
            fill_perminfo(o, &fresh);
            *perminfo = new_attrlist(std::move(fresh));
        }
    }
    if (o.pop == nullptr || o.pop->external_service.empty()) {
        return 0;
    }
    // The POP delegates the decision as well: the service is asked with no lock held (it may
    // ask the runtime again), and its answer replaces the runtime's unless it is indifferent.
    // A service the POP names but the runtime did not load denies.
    std::shared_ptr<const ExternalService> svc = find_external_service(o.pop->external_service);
    if (svc == nullptr) {
        *permission = AZN_C_NOT_PERMITTED;
        return 0;
    }
    // The service is given a place for its information even if the caller passed none; whatever it
    // puts there is then deleted after the call.
    azn_attrlist_h_t own = AZN_C_INVALID_HANDLE;
    azn_attrlist_h_t* info = perminfo != nullptr ? perminfo : &own;
    // The service learns where the POP is attached through the context: added for the call
    // unless an outer call of the same decision already did (a list of our own without one).
    azn_attrlist_h_t context = app_context;
    azn_attrlist_h_t own_context = AZN_C_INVALID_HANDLE;
    bool added = false;
    if (!o.pop_object.empty()) {
        if (!attrlists().find(context)) {
            azn_attrlist_create(&own_context);
            context = own_context;
        }
        uint32_t n = 0;
        // A non-zero status here means that the context lacks the name. Only the call that added
        // the entry removes it, so a nested call leaves the entry of the outer one in place.
        if (azn_attrlist_name_get_num(context, AZN_EAS_POP_ATTACHMENT_ATTRIBUTE, &n) != 0 &&
            azn_attrlist_add_entry(context, AZN_EAS_POP_ATTACHMENT_ATTRIBUTE,
                                   o.pop_object.c_str()) == 0) {
            added = true;
        }
    }
    // Starts as the runtime's own verdict, so a service that does not touch it leaves the decision
    // unchanged.
    int32_t answer = *permission;
    azn_status_t svc_status = svc->decide(creds, resource, operation, context, &answer, info);
    // The caller's list is put back as it was. A list of our own needs no such step, since it is
    // deleted whole just below.
    if (added && context == app_context) {
        azn_attrlist_delete_entry(context, AZN_EAS_POP_ATTACHMENT_ATTRIBUTE);
    }
    azn_attrlist_delete(&own_context);
    azn_attrlist_delete(&own);
    if (svc_status != 0) {
        return svc_status;
    }
    if (answer != AZN_C_INDIFFERENT) {
        *permission = answer;
    }
    return 0;
}

// Three services share this entry point: attributes of an object or POP, one policy value of a
// registry user, and, when no service is named, the objects below a path that the credential may
// use. The result is built in a list that gets its handle at the very end, so an early return
// leaves *entitlements untouched.
azn_status_t azn_entitlement_get_entitlements(azn_creds_h_t creds, const char* service,
                                              azn_attrlist_h_t app_context,
                                              azn_attrlist_h_t* entitlements) {
    if (entitlements == nullptr) {
        return status(AZN_S_INVALID_OUTPUT_PARAM);
    }
    if (!g_initialized.load(std::memory_order_acquire)) {
        return status(AZN_S_API_UNINITIALIZED);
    }
    // The thread's reference (no count taken); a decision below may move it on, so the
    // branch that decides holds its own.
    const std::shared_ptr<const Snapshot>& snap = thread_policy();
    auto ctx = attrlists().find(app_context);
    if (!snap || !ctx) {
        return !snap ? status(AZN_S_API_UNINITIALIZED) : status(AZN_S_INVALID_ATTRLIST_HDL);
    }
    // Built in a list the thread dropped, when it has one (its room reused).
    std::shared_ptr<AttrList> out = spare_attrlist();
    auto copy_attrs = [&](const auto& attrs) {
        for (const auto& [name, values] : attrs) {
            for (const auto& v : values) {
                out->add_text(name, v);
            }
        }
    };
    if (service != nullptr && std::strcmp(service, KSAZN_ENT_EXT_ATTR) == 0) {
        const std::string* obj = ctx->first_text("OBJ");
        const std::string* pop = ctx->first_text("POP");
        // OBJ wins if both are given, and the name must begin with "/".
        const std::string* name = obj != nullptr ? obj : pop;
        if (name == nullptr || name->empty() || (*name)[0] != '/') {
            return status(AZN_S_INVALID_PROTECTED_RESOURCE);
        }
        thread_local KeptObject t_object;
        KeptObject& kept = t_object;
        // Looked up without folding, unlike a decision, so a trailing "/" is not removed here.
        kept.find(*snap, *name, false);
        const bool exact = kept.exact;
        const Object& node = *kept.node;
        // Attributes of an object are not inherited: a name that is merely below a known object
        // gives an empty list. The POP branch differs, as it uses the POP in effect, which may be
        // attached higher up.
        if (obj != nullptr) {
            if (exact) {
                copy_attrs(node.attrs);
            }
        } else {
            const std::string* must = ctx->first_text("MUST_EXIST");
            if (node.eff_pop < 0) {
                // Without a POP the result is an empty list and success, unless the caller set
                // MUST_EXIST to "1".
                if (must != nullptr && *must == "1") {
                    return failure(KSAZN_E_NO_POP);
                }
            } else {
                copy_attrs(snap->pops[node.eff_pop].attrs);
            }
        }
    } else if (service != nullptr && (strcasecmp(service, azn_ent_registry_svc) == 0 ||
                                      strcasecmp(service, KSAZN_REGISTRY_ENT_SVC_ID) == 0)) {
        const std::string* query = ctx->first_text(azn_ent_registry_get_policy);
        // The query is user, colon, policy, split at the first colon. "ann:expiry" looks up the
        // policy expiry of ann and, if its value is 30, returns the attribute "ann" with the text
        // "expiry:30". A missing colon or an empty user is refused.
        size_t colon = query != nullptr ? query->find(':') : std::string::npos;
        if (colon == std::string::npos || colon == 0) {
            return status(AZN_S_INVALID_INIT_DATA);
        }
        std::string user = query->substr(0, colon);
        std::string policy = query->substr(colon + 1);
        ksreg::Registry* reg = ksreg::registry();
        ksreg::User u;
        if (reg == nullptr) {
            return failure(KSAZN_E_REGISTRY);
        }
        if (reg->find_user(user, &u) != ksreg::REG_OK) {
            return status(AZN_S_ATTR_NOT_FOUND);
        }
        auto it = u.policies.find(policy);
        if (it == u.policies.end()) {
            return status(AZN_S_ATTR_NOT_FOUND);
        }
        out->add(user, Value::text(policy + ":" + it->second));
    } else if (service == nullptr || *service == '\0') {
        const std::string* path = ctx->first_text(azn_ent_svc_ks_pobj_path);
        const std::string* ops = ctx->first_text(azn_ent_svc_ks_pobj_reqd_ops);
        if (path == nullptr || ops == nullptr) {
            return status(AZN_S_INVALID_ENTITLEMENTS_SVC);
        }
        // The added "/" keeps siblings out: "/app" matches itself and "/app/x" but not "/apple".
        // The root is left alone, since "//" would match nothing below it.
        std::string prefix = *path == "/" ? "/" : *path + "/";
        std::vector<std::string> names;
        const std::shared_ptr<const Snapshot> held = snap;
        for (const auto& [n, o] : held->objects) {
            if (o.declared && (n == *path || n.compare(0, prefix.size(), prefix) == 0)) {
                names.push_back(n);
            }
        }
        std::sort(names.begin(), names.end());
        // Each name is decided by a separate call, which uses the policy in force at that moment
        // and so may see a newer one than the list was taken from. A failed decision ends the
        // whole query; a denial just leaves the name out.
        for (const auto& n : names) {
            int32_t perm = AZN_C_NOT_PERMITTED;
            azn_status_t st = azn_decision_access_allowed(creds, n.c_str(), ops->c_str(), &perm);
            if (st != 0) {
                return st;
            }
            if (perm == AZN_C_PERMITTED) {
                out->add(azn_ent_svc_ks_pobj_matches, Value::text(n));
            }
        }
    } else {
        return status(AZN_S_INVALID_ENTITLEMENTS_SVC);
    }
    *entitlements = attrlists().add(std::move(out));
    return 0;
}

// Lists the declared objects of a branch, by default the whole tree, in name order. The credential
// is not consulted, so the list is not narrowed to what its holder may access.
azn_status_t azn_query_policy(azn_creds_h_t, const char*, azn_attrlist_h_t query,
                              azn_attrlist_h_t* discard, azn_attrlist_h_t* results) {
    if (results == nullptr) {
        return status(AZN_S_INVALID_OUTPUT_PARAM);
    }
    if (discard != nullptr) {
        *discard = AZN_C_INVALID_HANDLE;
    }
    // This reference keeps the snapshot alive for the whole call, which the pointers collected in
    // found rely on.
    auto snap = current_policy();
    auto q = attrlists().find(query);
    if (!snap || !q) {
        return !snap ? status(AZN_S_API_UNINITIALIZED) : status(AZN_S_INVALID_ATTRLIST_HDL);
    }
    const std::string* resources = q->first_text(azn_query_resources);
    const std::string* subtree = q->first_text(azn_subtree);
    if (resources == nullptr || *resources != "1") {
        return status(AZN_S_INVALID_INIT_DATA);
    }
    std::string branch = subtree != nullptr ? *subtree : "/";
    std::string prefix = branch == "/" ? "/" : branch + "/";
    std::vector<const Object*> found;
    for (const auto& [n, o] : snap->objects) {
        if (o.declared && (n == branch || n.compare(0, prefix.size(), prefix) == 0)) {
            found.push_back(&o);
        }
    }
    std::sort(found.begin(), found.end(),
              [](const Object* a, const Object* b) { return a->name < b->name; });
    AttrList out;
    for (const Object* o : found) {
        // Each element starts with the four bytes of this number in the machine's own byte order,
        // followed by the name without a terminator. An object with both an ACL and a POP attached
        // has 3, one with a POP alone 2. Attachments inherited from above are not counted.
        uint32_t flags = (o->acl >= 0 ? 1u : 0u) | (o->pop >= 0 ? 2u : 0u);
        Value v;
        v.type = AZN_VALUE_TYPE_BUFFER;
        v.bytes.assign(reinterpret_cast<const char*>(&flags), sizeof flags);
        v.bytes += o->name;
        out.add(azn_query_policy_element, std::move(v));
    }
    *results = new_attrlist(std::move(out));
    return 0;
}

// The context pointer is kept as given and handed back at each callback, so it must stay valid
// until the registration is removed. The first two arguments are not used.
azn_status_t azn_register_for_policy_update(azn_attrlist_h_t, uint32_t, void* context,
                                            azn_policy_update_cb_t callback,
                                            azn_handle_t* handle) {
    if (handle == nullptr) {
        return status(AZN_S_INVALID_OUTPUT_PARAM);
    }
    if (callback == nullptr) {
        return status(AZN_S_INVALID_INIT_DATA);
    }
    *handle = add_policy_listener([callback, context] { callback(context); });
    return 0;
}

uint64_t ksazn_policy_generation(void) { return policy_generation(); }

// The handle is cleared even if it was unknown, so a second call with the same variable returns 0
// instead of an error.
azn_status_t azn_unregister_for_policy_update(azn_handle_t* handle) {
    if (handle == nullptr || *handle == AZN_C_INVALID_HANDLE) {
        return 0;
    }
    bool known = remove_policy_listener(*handle);
    *handle = AZN_C_INVALID_HANDLE;
    return known ? 0 : status(AZN_S_INVALID_POLICY_UPDATE_HDL);
}

}  // extern "C"
