// The policy store of the authorization layer: the protected object space with its ACLs,
// POPs, rules and extended attributes, read from one stanza file (format in README.md) into an
// immutable snapshot. Decisions read the current snapshot; a watcher swaps in a new one
// when the file changes and then runs the policy-update callbacks on its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ksutil/time_window.h"

namespace ksazn {

class Rule;

// Action letters a-z and A-Z as bits 0-51; -1 for any other byte.
inline int action_bit(char c) {
    if (c >= 'a' && c <= 'z') {
        return c - 'a';
    }
    if (c >= 'A' && c <= 'Z') {
        return 26 + (c - 'A');
    }
    return -1;
}

// Permissions of one ACL entry: the letters of the primary group and of each named group
// (indexed as Snapshot::groups).
struct Perm {
    uint64_t primary = 0;
    std::vector<uint64_t> groups;
};

struct Acl {
    std::string name;
    std::string description;
    std::unordered_map<std::string, Perm> users;   // lower-case names
    std::unordered_map<std::string, Perm> groups;  // lower-case names
    std::optional<Perm> any_other;
    std::optional<Perm> unauthenticated;
};

struct IpRule {
    uint32_t network = 0;  // host byte order
    uint32_t mask = 0;
    bool forbidden = false;
    int32_t level = 0;
};

struct Pop {
    std::string name;
    bool warning_mode = false;
    std::optional<uint32_t> qop;  // 0 none, 1 integrity, 2 privacy
    uint32_t audit_level = 0;     // bits: 1 permit, 2 deny, 4 admin
    int32_t auth_level = 0;       // required authentication level, any address
    std::vector<IpRule> ip_rules; // first match counts
    std::optional<ks_time_window> tod;
    int64_t reauth_max_age = 0;   // seconds; 0 = no limit
    std::string external_service; // name of the external service that decides too, or empty
    std::vector<std::pair<std::string, std::vector<std::string>>> attrs;
};

struct RuleDef {
    std::string name;
    std::shared_ptr<const Rule> rule;
    std::string reason;  // handed out as azn_perminfo_reason_rule_failed when the rule fails
};

struct Object {
    std::string name;
    int32_t type = 0;
    std::string description;
    bool attachable = true;
    bool object_space = false;  // the root of an object space (administration only)
    bool declared = false;
    int acl = -1;  // attached here; indexes into Snapshot::acls / pops
    int pop = -1;
    int rule = -1;
    std::vector<std::pair<std::string, std::vector<std::string>>> attrs;
    // Derived: effective ACL and POP (nearest ancestor-or-self), the ACLs attached strictly
    // above, and what an undeclared child inherits.
    int eff_acl = -1;
    int eff_pop = -1;
    int eff_rule = -1;
    std::vector<int> acls_above;
    std::vector<int> child_acls_above;
};

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Snapshot {
    uint64_t version = 0;
    std::string file;
    std::vector<std::string> groups;  // action group names, as written
    std::vector<uint64_t> group_letters;
    uint64_t primary_letters = 0;
    std::vector<Acl> acls;
    std::vector<Pop> pops;
    std::vector<RuleDef> rules;
    std::unordered_map<std::string, Object, StringHash, std::equal_to<>> objects;

    // The declared object at or nearest above the name ("/" always exists).
    const Object& nearest(std::string_view name, bool* exact) const;
    int group_index(std::string_view name) const;
};

// Reads a policy file. On failure *error names the file and line and says what is wrong.
std::shared_ptr<const Snapshot> read_policy_file(const std::string& path, std::string* error);
// The same over a text (the fuzz target and tests); `path` only names it in errors.
std::shared_ptr<const Snapshot> read_policy_text(std::string_view text, const std::string& path,
                                                 std::string* error);

// A thread's T, made on the thread's first use and deleted when the thread ends. A use reads
// one trivially destructible thread-local pointer: a thread-local with a destructor costs a
// guard check and the variable's own look-up on every use in a library that may be loaded by
// dlopen (no initial-exec storage).
template <class T>
class PerThread {
  public:
    static T& get() {
        T* p = slot();
        return p != nullptr ? *p : make();
    }

  private:
    static T*& slot() {
        static thread_local T* p = nullptr;
        return p;
    }
    [[gnu::noinline]] static T& make() {
        struct Owner {
            std::unique_ptr<T> object;
            ~Owner() { slot() = nullptr; }
        };
        thread_local Owner owner;
        owner.object = std::make_unique<T>();
        slot() = owner.object.get();
        return *owner.object;
    }
};

// The process's current snapshot (null before the store is started).
std::shared_ptr<const Snapshot> current_policy();
// The same, the calling thread's own reference: valid until the thread asks again.
const std::shared_ptr<const Snapshot>& thread_policy();

// Starts the store on the file: reads it (false and *error when it cannot be read) and
// starts the watcher, which polls the file every `poll_ms` milliseconds.
bool start_policy_store(const std::string& path, int poll_ms, std::string* error);
void stop_policy_store();

// The policy file that the settings name ([ksauthzn] policy-file), else
// <install root>/etc/ks-policy.conf.
std::string default_policy_file();

// The ACL part of a decision for an authenticated user and its groups: whether the ACLs grant
// the operation on the object (every ACL above it "T", the effective one every letter).
// 1 permitted, 0 not, -1 for an operation that the policy does not define.
int principal_acl_permits(const Snapshot& snap, std::string_view user,
                          const std::vector<std::string>& groups, std::string_view object,
                          std::string_view operation);

// Changes with every snapshot published (and when the store stops).
uint64_t policy_generation();

// Update callbacks (run on the watcher thread after each reload).
uint64_t add_policy_listener(std::function<void()> callback);
bool remove_policy_listener(uint64_t id);

}  // namespace ksazn
