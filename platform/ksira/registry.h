// The user registry behind the registry calls (ira_*, kobr_*, Vyq_*, util_*) and the
// authentication and authorization layers: users, groups and resource credentials, from
// the local registry file (default) or an LDAP directory. One registry per process, chosen
// by the settings ([ksira] in the settings file, see README.md).
//
// Statuses are LDAP result codes where one fits: 0 success, 32 no such entry, 49 invalid
// credentials, 81 server down; and for logins 222 account disabled, 223 password expired,
// 232 account locked.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ksutil/time_window.h"

namespace ksreg {

inline constexpr uint32_t REG_OK = 0;
inline constexpr uint32_t REG_OPERATIONS_ERROR = 1;
inline constexpr uint32_t REG_CONSTRAINT_VIOLATION = 19;  // the password policy refused it
inline constexpr uint32_t REG_NO_SUCH_OBJECT = 32;
inline constexpr uint32_t REG_INVALID_CREDENTIALS = 49;
inline constexpr uint32_t REG_UNWILLING = 53;
inline constexpr uint32_t REG_ALREADY_EXISTS = 68;
inline constexpr uint32_t REG_SERVER_DOWN = 81;
inline constexpr uint32_t REG_FILTER_ERROR = 87;
inline constexpr uint32_t REG_NO_MEMORY = 90;
inline constexpr uint32_t REG_ACCOUNT_DISABLED = 222;
inline constexpr uint32_t REG_PASSWORD_EXPIRED = 223;
inline constexpr uint32_t REG_ACCOUNT_LOCKED = 232;

struct User {
    std::string name;
    std::string dn;
    std::string uuid;
    std::string domain = "Default";
    bool enabled = true;
    bool locked = false;
    int64_t password_expires = 0;  // seconds since 1970; 0 = never
    int64_t account_expires = 0;   // after it the account counts as disabled; 0 = never
    std::optional<ks_time_window> access_times;  // when the user may log in; none = any time
    std::vector<std::string> groups;  // group names
    std::map<std::string, std::vector<std::string>> attrs;  // registry attributes
    // Per-user policies by name: "max-concurrent-web-sessions" = unset, unlimited,
    // displace or a number.
    std::map<std::string, std::string> policies;
};

struct Group {
    std::string name;
    std::string dn;
    std::string uuid;
    std::string description;
};

// A user's token card, as the registry keeps it: "<totp|hotp> <sha1|sha256|sha512> <digits>
// <period seconds (totp) | first counter (hotp)> enc:<sealed seed>", the seed's bytes sealed
// like a resource-credential password.
struct TokenCard {
    bool totp = true;
    std::string algorithm = "sha1";
    uint32_t digits = 6;
    int64_t period = 30;   // TOTP step length in seconds
    uint64_t counter = 0;  // HOTP: the counter of the card's first passcode
    std::string sealed;    // the sealed seed as stored (it names the card)
};
// Reads the stored text of a token card; false (and why, never the seed) for a malformed one.
bool parse_token_card(std::string_view text, TokenCard* card, std::string* error);

// A password login's outcome: the status and, for 0 and 223 (expired), the user.
struct Login {
    uint32_t status = REG_INVALID_CREDENTIALS;
    User user;
};

class Registry {
  public:
    virtual ~Registry() = default;
    virtual uint32_t find_user(std::string_view name, User* user) = 0;
    virtual uint32_t find_user_by_dn(std::string_view dn, User* user) = 0;
    virtual uint32_t find_group(std::string_view name, Group* group) = 0;
    virtual uint32_t find_group_by_uuid(std::string_view uuid, Group* group) = 0;
    virtual uint32_t find_group_by_dn(std::string_view dn, Group* group) = 0;
    // Checks the password and the account state. An unknown user gives 49, like a wrong
    // password, so that a login does not tell which names exist.
    virtual Login password_login(std::string_view name, std::string_view password) = 0;
    // The user and the user's token card: 0, 32 when there is no such user or the user has
    // no card, 81 when the registry cannot be reached.
    virtual uint32_t token_card(std::string_view name, User* user, TokenCard* card) {
        (void)name;
        (void)user;
        (void)card;
        return REG_NO_SUCH_OBJECT;
    }
    // A resource credential of the user under "r:<resource>" or "g:<group>": id and
    // password in clear. 32 when there is none.
    virtual uint32_t get_rescred(std::string_view user, std::string_view key, std::string* id,
                                 std::string* password) = 0;
    // Whether the user has any resource credential: 0 (and *any), 81 when the registry cannot
    // be reached.
    virtual uint32_t has_rescreds(std::string_view user, bool* any) {
        (void)user;
        *any = false;
        return REG_OK;
    }
    // Resource groups: name → member resource names.
    virtual uint32_t resource_groups(std::vector<std::pair<std::string, std::vector<std::string>>>* out) = 0;
    // Adds the group, or sets the description of the group of that name: 0, or 53 when the
    // registry takes no changes or a text holds a control character, 1 when it cannot be
    // written.
    virtual uint32_t save_group(std::string_view name, std::string_view description) = 0;
    // Makes a new group: in a directory a groupOfNames entry at `dn` (its cn the name); the
    // file registry names it cn=<name> whatever dn says. 0, 68 when a group of that name (or
    // an entry at that DN) exists, 53 for a text with a control character or a registry that
    // takes no changes, 81, or the directory's refusal.
    virtual uint32_t create_group(std::string_view name, std::string_view dn,
                                  std::string_view description) {
        (void)dn;
        Group g;
        if (find_group(name, &g) == REG_OK) {
            return REG_ALREADY_EXISTS;
        }
        return save_group(name, description);
    }
    // Deletes the group (and, in the file registry, the users' memberships): 0, 32 when there
    // is none, 53 when the registry takes no changes, 81.
    virtual uint32_t delete_group(std::string_view name) {
        (void)name;
        return REG_UNWILLING;
    }
    // Deletes the user's entry with the entries below it (its resource credentials): 0, 32
    // when there is no such user, 53 when the registry takes no changes, 81.
    virtual uint32_t delete_user(std::string_view name) {
        (void)name;
        return REG_UNWILLING;
    }
    // Makes a user with no password (it cannot log in with one): in a directory a person
    // entry at `dn` (its cn and sn the name); the file registry keeps dn, or cn=<name> when
    // dn is empty. 0, 68 when a user of that name (or an entry at that DN) exists, 53 for a
    // name with a control character or a registry that takes no changes, 81, or the
    // directory's refusal.
    virtual uint32_t create_user(std::string_view name, std::string_view dn) {
        (void)name;
        (void)dn;
        return REG_UNWILLING;
    }
    // Puts the users (by name) into the group; members already are passed over. 0, 32 for no
    // such group or user, 53, 81.
    virtual uint32_t add_group_members(std::string_view name,
                                       const std::vector<std::string>& users) {
        (void)name;
        (void)users;
        return REG_UNWILLING;
    }
    // Takes the users (by name) out of the group; users that are not members are passed
    // over. 0, 32 for no such group or user, 53, 81.
    virtual uint32_t remove_group_members(std::string_view name,
                                          const std::vector<std::string>& users) {
        (void)name;
        (void)users;
        return REG_UNWILLING;
    }
    // Changes the user's password when the old one is right (an expired old one too): 0, 49
    // for a wrong old password or an unknown user, 222 or 232 for a disabled or locked account,
    // 53 for an empty new password or a registry that takes no changes, 19 when the password
    // policy refuses the new one (*policy_error: the policy's reason, -1 when it gave none),
    // 81 when the registry cannot be reached, 1 when it cannot be written.
    virtual uint32_t change_password(std::string_view name, std::string_view old_password,
                                     std::string_view new_password, int* policy_error) {
        (void)name;
        (void)old_password;
        (void)new_password;
        *policy_error = -1;
        return REG_UNWILLING;
    }
    // A search with an LDAP filter the caller built (values escaped): the DN and the named
    // attributes of at most `limit` entries (0: any number). 0, 32 for a base that does not
    // exist, 87 for a filter that does not parse, 53 when the registry cannot search (the
    // file registry), 81.
    struct Entry {
        std::string dn;
        std::vector<std::pair<std::string, std::vector<std::string>>> attrs;
    };
    virtual uint32_t search(std::string_view base, int scope, std::string_view filter,
                            const std::vector<std::string>& attrs, int limit,
                            std::vector<Entry>* out) {
        (void)base;
        (void)scope;
        (void)filter;
        (void)attrs;
        (void)limit;
        out->clear();
        return REG_UNWILLING;
    }
    virtual std::string type() const = 0;
    // Whether the registry answers now: 0, or 81 when it cannot be reached. A directory
    // registry connects (again) when it has no working connection.
    virtual uint32_t probe() { return REG_OK; }
    // Changes whenever the registry's connection to its server is made anew (a directory
    // that restarted): handles opened before then are stale.
    virtual uint64_t connection_generation() const { return 0; }
};

// The process's registry, made on first use from the settings; null (and *status) when
// none is configured or the configured one cannot be opened. A registry that could not be
// made is tried again at the next check ([ksira] check-seconds, default 5), not sooner; a
// file registry's file is looked at on the same period and read again when it has changed.
// The pointer stays valid for the life of the process.
Registry* registry(uint32_t* status = nullptr);
// Drops the process's registry so that the next registry() reads the settings again
// (tests, changed settings). The dropped registry is kept, unused, so that pointers to it
// stay valid.
void reset_registry();
// The file of a file registry, as the settings name it: [ksira] registry-file, else
// <install root>/etc/ks-registry.conf.
std::string registry_file_path();

// Failed logins per login name, for a lockout policy: names a registry does not know are
// counted and locked out as users' names are, so that a lockout tells nothing of which names
// exist. Names compare without regard to case and are kept as digests (every name costs the
// same). The table holds at most kMaxNames, and a locked-out name stays locked out until its
// lock time ends, whatever else fails. A new name's failure, when the table is full, makes
// room by a name whose lock has ended, else by the name not locked out whose last failure is
// the oldest: a flood of other names cannot reset a name's count while it fails more recently
// than the flood's oldest. When every name held is locked out, a name the table does not hold
// is locked out too (locked() answers true, fail() counts nothing) until a lock ends: its
// failures could not be counted, so its attempts are not let through. Times are seconds since
// 1970.
class LockoutTable {
  public:
    static constexpr size_t kMaxNames = 65536;

    // True when the name is locked out at now.
    bool locked(std::string_view name, int64_t now);
    // Counts a failure (none while the name is locked out); true when the name is locked out
    // after it (for seconds when this failure locked it). max 0: never.
    bool fail(std::string_view name, uint32_t max, int64_t seconds, int64_t now);
    void succeed(std::string_view name);
    void clear();
    size_t size();

  private:
    static std::string digest(std::string_view name);
    struct Entry {
        uint32_t failures = 0;
        int64_t until = 0;  // locked out while now is before it
        bool inLocks = false;  // in m_locks (its lock may have ended), else in m_counting
        std::list<std::string>::iterator counting;
        std::multimap<int64_t, std::string>::iterator lock;
    };
    // Whether a name the table does not hold can be taken at now (lock held).
    bool hasRoom(int64_t now) const;
    // Drops one name for a new one: one whose lock has ended (it holds no count), else the
    // least recent failure of those not locked out (lock held; hasRoom true).
    void makeRoom(int64_t now);
    void lockUntil(const std::string& key, Entry& e, int64_t until);
    void drop(std::unordered_map<std::string, Entry>::iterator it);

    std::mutex m_lock;
    std::unordered_map<std::string, Entry> m_entries;
    // Names not locked out, the least recent failure first; names locked out (whose lock may
    // have ended, their count 0 since it began) by the end of their lock.
    std::list<std::string> m_counting;
    std::multimap<int64_t, std::string> m_locks;
};

// Password hashes: "$pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>".
std::string hash_password(std::string_view password, uint32_t iterations = 100000);
bool verify_password(std::string_view password, std::string_view stored);
// The hash iterations that verify_password has computed in this process so far.
uint64_t password_hash_work();

// RFC 4515 filter value and RFC 4514 attribute value escaping.
std::string ldap_filter_escape(std::string_view value);
std::string ldap_dn_escape(std::string_view value);

// Resource-credential passwords are stored as "enc:" + base64(iv | ciphertext | tag),
// AES-256-GCM under the key file that [ksira] rescred-key-file names (64 hex digits).
bool encrypt_secret(std::string_view clear, std::string* stored);
bool decrypt_secret(std::string_view stored, std::string* clear);
// The seed of a token card in clear (for the passcode check only; clear it after use).
bool token_seed(const TokenCard& card, std::string* seed);

}  // namespace ksreg
