// The registry file back end, the process's registry, password hashes, LDAP escaping and
// the encryption of stored resource-credential passwords.
#include "platform/ksira/registry.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

#include "platform/ksira/ldap_registry.h"
#include "platform/ksutil/settings.h"
#include "platform/ksz/secret.h"
#include "platform/ksutil/stanza_line.h"
#include "platform/ksutil/text_file.h"
#include "platform/ksutil/uuid.h"

namespace ksreg {

namespace {

// Two lower-case digits per byte, high half first: the byte 0x3A becomes "3a". unhex reads this
// form back.
std::string hex(const unsigned char* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}

// The output is emptied first and then grows byte by byte, so on a bad digit it is left holding
// the bytes decoded before it. Empty input succeeds with empty output.
bool unhex(std::string_view h, std::string* out) {
    if (h.size() % 2 != 0) {
        return false;
    }
    out->clear();
    for (size_t i = 0; i < h.size(); i += 2) {
        unsigned v = 0;
        // sscanf alone would take "4g" as 4, and would accept a sign or a leading blank, so both
        // characters are also checked to be hex digits.
        if (std::sscanf(std::string(h.substr(i, 2)).c_str(), "%2x", &v) != 1 ||
            !isxdigit(static_cast<unsigned char>(h[i])) ||
            !isxdigit(static_cast<unsigned char>(h[i + 1]))) {
            return false;
        }
        out->push_back(static_cast<char>(v));
    }
    return true;
}

// Wall-clock time, since the account and password expiry values in the file are compared with it.
// The lockout ends are reckoned on the same clock.
int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The sum of the PBKDF2 iterations verify_password has run, which password_hash_work reports.
// Relaxed order is enough because no other data depends on the count.
std::atomic<uint64_t> g_hash_work{0};

constexpr std::string_view kHashPrefix = "$pbkdf2-sha256$";

// The iterations of a stored hash, 0 when it is none of ours.
uint32_t hash_iterations(std::string_view stored) {
    if (stored.substr(0, kHashPrefix.size()) != kHashPrefix) {
        return 0;
    }
    stored.remove_prefix(kHashPrefix.size());
    // The count runs up to the next '$'. Without one, find gives npos and the whole rest is taken.
    const std::string digits(stored.substr(0, stored.find('$')));
    char* end = nullptr;
    const unsigned long n = std::strtoul(digits.c_str(), &end, 10);
    // The whole field must be a number from 1 to 10000000, so "600000" passes while "", "12x" and
    // "0" give 0. The ceiling is the one verify_password applies.
    return end != digits.c_str() && *end == '\0' && n > 0 && n <= 10000000
               ? static_cast<uint32_t>(n)
               : 0;
}

// A hash that no password matches (its salt and value drawn at random), of the iterations
// most of the users' hashes have: what a name without a usable hash is checked against, so
// that its check costs what a user's does.
std::string stand_in_hash(const std::unordered_map<uint32_t, size_t>& iterations) {
    uint32_t most = 100000;
    size_t count = 0;
    // A tie goes to the larger count: three users at 100000 and three at 200000 give 200000,
    // whatever order the map yields them in. With no usable hash at all the starting 100000 stays.
    for (const auto& [n, users] : iterations) {
        if (users > count || (users == count && n > most)) {
            most = n;
            count = users;
        }
    }
    unsigned char salt[16];
    unsigned char value[32];
    RAND_bytes(salt, sizeof salt);
    RAND_bytes(value, sizeof value);
    return std::string(kHashPrefix) + std::to_string(most) + "$" + hex(salt, sizeof salt) + "$" +
           hex(value, sizeof value);
}

// Serves look-ups from an in-memory table read from a stanza file. A look-up takes a shared
// pointer to the current table and works on that. A change rewrites the file under m_write_lock
// and then publishes a fresh table, so readers do not wait for file work.
class FileRegistry : public Registry {
  public:
    // Reads the file into a new table; on success the table takes the place of the one in
    // use, on failure the one in use stays.
    bool load(const std::string& path, std::string* error);

    // parse keys the table by lower-case name, so one hash probe finds the user in whatever case
    // the name is given. The record is copied out and does not depend on the table afterwards.
    uint32_t find_user(std::string_view name, User* user) override {
        // This pointer keeps the table alive while `it` points into it, even if another thread
        // publishes a new one meanwhile.
        auto t = tables();
        auto it = t->users.find(ks_lower_ascii(name));
        if (it == t->users.end()) {
            return REG_NO_SUCH_OBJECT;
        }
        *user = it->second.user;
        return REG_OK;
    }
    // Scans all users, as there is no index by DN. DNs are compared as plain text without regard
    // to case, so "cn=a, dc=x" does not match "cn=a,dc=x".
    uint32_t find_user_by_dn(std::string_view dn, User* user) override {
        auto t = tables();
        return find_by(t->users, [&](const StoredUser& u) { return same(u.user.dn, dn); },
                       [&](const StoredUser& u) { *user = u.user; });
    }
    uint32_t find_group(std::string_view name, Group* group) override {
        auto t = tables();
        auto it = t->groups.find(ks_lower_ascii(name));
        if (it == t->groups.end()) {
            return REG_NO_SUCH_OBJECT;
        }
        *group = it->second;
        return REG_OK;
    }
    uint32_t find_group_by_uuid(std::string_view uuid, Group* group) override {
        auto t = tables();
        return find_by(t->groups, [&](const Group& g) { return same(g.uuid, uuid); },
                       [&](const Group& g) { *group = g; });
    }
    uint32_t find_group_by_dn(std::string_view dn, Group* group) override {
        auto t = tables();
        return find_by(t->groups, [&](const Group& g) { return same(g.dn, dn); },
                       [&](const Group& g) { *group = g; });
    }
    Login password_login(std::string_view name, std::string_view password) override;
    // A user without a card gets the same answer as an unknown name, and neither output is touched
    // then.
    uint32_t token_card(std::string_view name, User* user, TokenCard* card) override {
        auto t = tables();
        auto it = t->users.find(ks_lower_ascii(name));
        if (it == t->users.end() || !it->second.card) {
            return REG_NO_SUCH_OBJECT;
        }
        *user = it->second.user;
        *card = *it->second.card;
        return REG_OK;
    }
    // The user part of the key ignores case but the entry name does not: user "Ann" with key
    // "r:db" looks up "ann\nr:db".
    uint32_t get_rescred(std::string_view user, std::string_view key, std::string* id,
                         std::string* password) override {
        auto t = tables();
        auto it = t->rescreds.find(ks_lower_ascii(user) + "\n" + std::string(key));
        if (it == t->rescreds.end()) {
            return REG_NO_SUCH_OBJECT;
        }
        *id = it->second.first;
        // The table holds the password in its stored form and it is decrypted on each request.
        // When that fails, `id` has already been set.
        if (!decrypt_secret(it->second.second, password)) {
            return REG_OPERATIONS_ERROR;
        }
        return REG_OK;
    }
    uint32_t has_rescreds(std::string_view user, bool* any) override {
        auto t = tables();
        // The newline ends the user's name, so that the prefix for "ann" does not also match the
        // keys of "anna". It cannot occur in a name, because the file is read line by line.
        const std::string prefix = ks_lower_ascii(user) + "\n";
        *any = false;
        for (const auto& [key, value] : t->rescreds) {
            if (key.compare(0, prefix.size(), prefix) == 0) {
                *any = true;
                break;
            }
        }
        return REG_OK;
    }
    uint32_t resource_groups(
        std::vector<std::pair<std::string, std::vector<std::string>>>* out) override {
        *out = tables()->resgroups;
        return REG_OK;
    }
    uint32_t save_group(std::string_view name, std::string_view description) override;
    // The empty list makes without_group take the group out of all users' stanzas, and the group's
    // own stanza goes as well.
    uint32_t delete_group(std::string_view name) override { return drop_group(name, false, {}); }
    uint32_t remove_group_members(std::string_view name,
                                  const std::vector<std::string>& users) override {
        // All the names are looked up before anything is written, so one unknown user leaves the
        // file as it was.
        for (const std::string& u : users) {
            User found;
            if (find_user(u, &found) != REG_OK) {
                return REG_NO_SUCH_OBJECT;
            }
        }
        // An empty list has to stop here: passed on, it would mean all users and empty the group.
        return users.empty() ? REG_OK : drop_group(name, true, users);
    }
    uint32_t create_user(std::string_view name, std::string_view dn) override;
    uint32_t add_group_members(std::string_view name,
                               const std::vector<std::string>& users) override;
    uint32_t delete_user(std::string_view name) override;
    uint32_t change_password(std::string_view name, std::string_view old_password,
                             std::string_view new_password, int* policy_error) override;
    std::string type() const override { return "Stub"; }

    // Failed logins before a name is locked out; 0 turns the counting off, as LockoutTable::fail
    // then returns at once.
    uint32_t max_failures = 0;
    int64_t lockout_seconds = 300;

  private:
    uint32_t replace_file(const std::string& text);
    // Replaces the file by what `change` makes of its text, then reads it again.
    template <class Change>
    uint32_t edit_file(Change change);
    // With keep_stanza the group itself stays and just the membership lines go. An empty `users`
    // stands for all users.
    uint32_t drop_group(std::string_view name, bool keep_stanza,
                        const std::vector<std::string>& users);
    // The hash and the card sit beside the User, not in it, so look-ups that copy the User out do
    // not hand them along.
    struct StoredUser {
        User user;
        // "!" when the file gives no password, which no password check accepts.
        std::string hash;
        std::optional<TokenCard> card;
    };
    // One reading of the file. A published table is never changed: a reload or a saved
    // group publishes a new one, and a look-up keeps the one it started with.
    struct Tables {
        // Keyed by lower-case name; the record keeps the name as the file spells it.
        std::unordered_map<std::string, StoredUser> users;
        std::string stand_in_hash;  // checked for names without a usable hash
        std::unordered_map<std::string, Group> groups;
        // Keyed by lower-case user name, a newline and the entry name such as "r:db". The value is
        // the resource id and the password as stored, still encrypted.
        std::unordered_map<std::string, std::pair<std::string, std::string>> rescreds;
        // In file order. A stanza name that appears twice gives two entries.
        std::vector<std::pair<std::string, std::vector<std::string>>> resgroups;
    };
    static bool same(const std::string& a, std::string_view b) {
        // An empty search text matches nothing; otherwise it would find the first group that has
        // no uuid or DN.
        return !b.empty() && a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
    }
    // The first entry that matches, handed to `take`.
    template <class Map, class Match, class Take>
    static uint32_t find_by(const Map& map, Match match, Take take) {
        // The map has no fixed order, so when two entries share a DN or UUID it is not determined
        // which one is found.
        for (const auto& [key, value] : map) {
            if (match(value)) {
                take(value);
                return REG_OK;
            }
        }
        return REG_NO_SUCH_OBJECT;
    }
    // The table in use: a read hold just long enough to copy the pointer.
    std::shared_ptr<const Tables> tables() const {
        std::shared_lock g(m_tables_lock);
        return m_tables;
    }
    // The old table lives on until the last look-up holding it lets go; then the shared pointer
    // frees it.
    void publish(std::shared_ptr<const Tables> t) {
        std::unique_lock g(m_tables_lock);
        m_tables = std::move(t);
    }
    static bool parse(const std::string& path, Tables* t, std::string* error);

    // Set by a successful load; the methods that change the file read and replace the file at this
    // path.
    std::string m_path;
    std::mutex m_write_lock;  // one writer at a time: a reload or a saved group
    // Mutable because tables() is const and still has to lock it. It guards the pointer, not the
    // table's contents.
    mutable std::shared_mutex m_tables_lock;
    // Starts as an empty table, so a look-up before the first load finds nothing rather than a
    // null pointer.
    std::shared_ptr<const Tables> m_tables = std::make_shared<const Tables>();
    // Kept outside the tables, so a reload of the file does not clear the failure counts or end a
    // lockout.
    LockoutTable m_lockout;
};

// The password check runs first and its result is held back. The account's state is then judged,
// and after that the result. A disabled or locked account gets that status even with the right
// password, and such an attempt adds no failure.
Login FileRegistry::password_login(std::string_view name, std::string_view password) {
    Login out;
    std::string key = ks_lower_ascii(name);
    auto t = tables();
    auto it = t->users.find(key);
    const StoredUser* u = it != t->users.end() ? &it->second : nullptr;
    // Every name costs one check of the same work, known or not, disabled, locked out or not:
    // a user's own hash, or the stand-in for a name without one (which nothing matches).
    const bool usable = u != nullptr && !password.empty() && hash_iterations(u->hash) != 0;
    // verify_password stands before `usable` on purpose: the other way round, && would skip the
    // hash work for a name without a usable hash.
    const bool matches = verify_password(password, usable ? u->hash : t->stand_in_hash) && usable;
    // An expiry of 0 means none. The end second itself already counts as expired: an account
    // expiring at 1000 is disabled when the clock reads 1000.
    if (u != nullptr && (!u->user.enabled || (u->user.account_expires != 0 &&
                                              u->user.account_expires <= now_seconds()))) {
        out.status = REG_ACCOUNT_DISABLED;
        return out;
    }
    // Either lock suffices: the `locked` entry in the file, or the one that repeated failures set
    // in memory.
    if ((u != nullptr && u->user.locked) || m_lockout.locked(key, now_seconds())) {
        out.status = REG_ACCOUNT_LOCKED;
        return out;
    }
    if (!matches) {
        // A name the registry does not know counts towards its lockout as a user's does.
        out.status = m_lockout.fail(key, max_failures, lockout_seconds, now_seconds())
                         ? REG_ACCOUNT_LOCKED
                         : REG_INVALID_CREDENTIALS;
        return out;
    }
    // A right password wipes the name's failures, so just those since the last success count
    // towards a lockout.
    m_lockout.succeed(key);
    // The user is filled in for an expired password too; change_password needs the name from it.
    out.user = u->user;
    out.status = u->user.password_expires != 0 && u->user.password_expires <= now_seconds()
                     ? REG_PASSWORD_EXPIRED
                     : REG_OK;
    return out;
}

// Stored values take one line each, so a newline in one would end its line and have the rest read
// as an entry or stanza of its own. Tabs and DEL count as controls too, while bytes from 0x80 up
// pass, which leaves UTF-8 text alone.
bool has_control(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

// The file with the group's description set: in its stanza when there is one, else in a new
// stanza at the end. Stanza names compare without regard to case, like the loader's.
// A new group's stanza also gets the UUID.
std::string with_group_description(const std::string& text, std::string_view name,
                                   std::string_view description, const std::string& new_uuid) {
    std::string out;
    std::istringstream in(text);
    std::string line;
    bool inside = false;
    bool found = false;
    bool written = false;
    auto put_description = [&] {
        out += "description = ";
        out += description;
        out += '\n';
        written = true;
    };
    while (std::getline(in, line)) {
        ks_stanza_line l = ks_parse_stanza_line(line);
        if (l.kind == ks_stanza_line_kind::stanza) {
            // The group's stanza ends here without a description line, so one is added just before
            // the next header.
            if (inside && !written) {
                put_description();
            }
            std::string_view n = l.name;
            // 6 is the length of "group:". For the name "ops" the header name must have 9
            // characters, so "group:OPS" matches and "group:ops2" does not.
            inside = n.size() == 6 + name.size() && n.substr(0, 6) == "group:" &&
                     strncasecmp(n.data() + 6, name.data(), name.size()) == 0;
            found = found || inside;
            // Reset at each header, so if the group has several stanzas, each of them gets the new
            // description. The loader merges such stanzas and the last value counts.
            written = false;
        } else if (inside && l.kind == ks_stanza_line_kind::entry && l.name == "description") {
            // The first description line is replaced where it stands and further ones in the same
            // stanza are dropped.
            if (!written) {
                put_description();
            }
            continue;
        }
        // The other lines are copied as they are, comments and blank lines included. A last line
        // without a newline gains one.
        out += line;
        out += '\n';
    }
    // The loop adds a missing description at the next header; when the group's stanza is the last
    // in the file there is none, so it is done here.
    if (inside && !written) {
        put_description();
    }
    if (!found) {
        if (!out.empty() && out.back() != '\n') {
            out += '\n';
        }
        out += "\n[group:";
        out += name;
        out += "]\nuuid = " + new_uuid + "\n";
        put_description();
    }
    return out;
}

// The file with the user's password hash replaced and its expiry dropped (a changed password
// has not expired); false when the file has no stanza of the user.
bool with_user_password(const std::string& text, std::string_view name, const std::string& hash,
                        std::string* out) {
    // The result is appended to *out, so the caller passes an empty string.
    std::istringstream in(text);
    std::string line;
    bool inside = false;
    bool found = false;
    while (std::getline(in, line)) {
        ks_stanza_line l = ks_parse_stanza_line(line);
        if (l.kind == ks_stanza_line_kind::stanza) {
            std::string_view n = l.name;
            // 5 is the length of "user:". The flag is worked out anew at each header, so lines of
            // other users' stanzas are copied unchanged.
            inside = n.size() == 5 + name.size() && n.substr(0, 5) == "user:" &&
                     strncasecmp(n.data() + 5, name.data(), name.size()) == 0;
        } else if (inside && l.kind == ks_stanza_line_kind::entry &&
                   (l.name == "password" || l.name == "password-expires")) {
            if (l.name == "password") {
                *out += "password = " + hash + "\n";
                // Set by a password line, not by the header, so a user whose stanza has no
                // password line also gives false.
                found = true;
            }
            continue;
        }
        *out += line;
        *out += '\n';
    }
    return found;
}

// The file without the group: its stanza goes (unless only members are taken out), and so
// do the "group = <name>" lines of the users named (all users when none are named).
static std::string without_group(const std::string& text, std::string_view name, bool keep_stanza,
                                 const std::vector<std::string>& users) {
    std::string out;
    std::istringstream in(text);
    std::string line;
    bool in_group = false;
    bool in_user = false;
    auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
    };
    while (std::getline(in, line)) {
        ks_stanza_line l = ks_parse_stanza_line(line);
        if (l.kind == ks_stanza_line_kind::stanza) {
            std::string_view n = l.name;
            // in_group is set before the header line itself is judged, so the header goes with the
            // rest of the stanza, up to the next header.
            in_group = !keep_stanza && n.substr(0, 6) == "group:" && same(n.substr(6), name);
            in_user = n.substr(0, 5) == "user:" &&
                      (users.empty() ||
                       std::any_of(users.begin(), users.end(),
                                   [&](const std::string& u) { return same(n.substr(5), u); }));
        }
        // Without "ops", a user's "group = Ops" line goes and "group = dev" stays. The same entry
        // name outside a chosen user's stanza is left alone.
        if (in_group || (in_user && l.kind == ks_stanza_line_kind::entry && l.name == "group" &&
                         same(ks_trim_blanks(l.value), name))) {
            continue;
        }
        out += line;
        out += '\n';
    }
    return out;
}

// Replaces the file by a new one beside it, so that readers see one or the other.
uint32_t FileRegistry::replace_file(const std::string& text) {
    // In the same directory, hence on the same file system, which rename needs to swap the files
    // in one step. The name is fixed, so callers hold m_write_lock to keep two writers off it.
    std::string tmp = m_path + ".new";
    // O_TRUNC clears what an interrupted write may have left behind. The mode is 0600 until the
    // old file's attributes are taken over.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return REG_OPERATIONS_ERROR;
    }
    // The registry keeps its mode, owner and group: a change made by root leaves it readable
    // by the server that runs as another account.
    bool ok = ks_take_replaced_file_attributes(fd, m_path.c_str(), 0600) &&
              ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even when an earlier
    // step failed. Its own failure counts as a failed write.
    ok = ::close(fd) == 0 && ok;
    // The data was synced before the rename, so the registry's name does not come to point at a
    // file whose contents are not yet on disk. On failure the old file is untouched and the new
    // one is removed.
    if (!ok || ::rename(tmp.c_str(), m_path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return REG_OPERATIONS_ERROR;
    }
    return REG_OK;
}

uint32_t FileRegistry::drop_group(std::string_view name, bool keep_stanza,
                                  const std::vector<std::string>& users) {
    // An unknown group is refused before the file is read; otherwise the file would be rewritten
    // with nothing changed.
    Group g;
    if (find_group(name, &g) != REG_OK) {
        return REG_NO_SUCH_OBJECT;
    }
    return edit_file(
        [&](const std::string& text) { return without_group(text, name, keep_stanza, users); });
}

template <class Change>
uint32_t FileRegistry::edit_file(Change change) {
    {
        // The lock ends with this block because load takes the same mutex, which one thread cannot
        // lock twice. It covers both the read and the replacement, so another writer's change
        // cannot fall between them.
        std::lock_guard lock(m_write_lock);
        std::ifstream in(m_path, std::ios::binary);
        if (!in) {
            return REG_OPERATIONS_ERROR;
        }
        std::stringstream old;
        old << in.rdbuf();
        // `change` gets the file's text as it is now, not the table, so hand edits not yet loaded
        // are kept.
        if (uint32_t st = replace_file(change(old.str())); st != REG_OK) {
            return st;
        }
    }
    std::string error;
    // The file has been replaced by now. If it does not load, the caller gets an error and
    // look-ups go on with the earlier table.
    return load(m_path, &error) ? REG_OK : REG_OPERATIONS_ERROR;
}

// Unlike FileRegistry::same, this takes two empty strings as equal.
static bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A fresh UUID in its text form; false when none can be made.
static bool new_uuid(std::string* out) {
    ks_uuid_t u;
    char* t = nullptr;
    uint32_t st = 0;
    ks_uuid_create(&u, &st);
    if (st == 0) {
        ks_uuid_to_string(&u, &t, &st);
    }
    if (st != 0 || t == nullptr) {
        return false;
    }
    *out = t;
    // The text was allocated by the UUID library, so it is copied before being handed back to be
    // freed.
    ks_uuid_string_free(&t, &st);
    return true;
}

// A name or DN that a stanza file keeps on one line and in a stanza header.
static bool storable(std::string_view text) {
    // Square brackets delimit a stanza header, and blanks at either end would not survive as part
    // of the name. "ann lee" passes; " ann" and "ann]" do not.
    return !text.empty() && !has_control(text) &&
           text.find_first_of("[]") == std::string_view::npos && ks_trim_blanks(text) == text;
}

// The new stanza has no password line, so the loader gives the user the hash "!" and the user
// cannot log in with a password yet.
uint32_t FileRegistry::create_user(std::string_view name, std::string_view dn) {
    if (!storable(name) || (!dn.empty() && !storable(dn))) {
        return REG_UNWILLING;
    }
    User u;
    // The DN search also sees the "cn=<name>" DNs the loader gives to users without one, so a
    // clash with those is refused too.
    if (find_user(name, &u) == REG_OK || (!dn.empty() && find_user_by_dn(dn, &u) == REG_OK)) {
        return REG_ALREADY_EXISTS;
    }
    std::string uuid;
    if (!new_uuid(&uuid)) {
        return REG_OPERATIONS_ERROR;
    }
    std::string stanza = "[user:" + std::string(name) + "]\n";
    // Left out when empty; the loader then derives the DN from the name.
    if (!dn.empty()) {
        stanza += "dn = " + std::string(dn) + "\n";
    }
    stanza += "uuid = " + uuid + "\n";
    return edit_file([&](std::string text) {
        // Without the newline the new header would be joined to an unfinished last line.
        if (!text.empty() && text.back() != '\n') {
            text += '\n';
        }
        return text + "\n" + stanza;
    });
}

// The file with a "group = <name>" line under each named user's header, unless the user has
// one already.
uint32_t FileRegistry::add_group_members(std::string_view name,
                                         const std::vector<std::string>& users) {
    Group g;
    if (find_group(name, &g) != REG_OK) {
        return REG_NO_SUCH_OBJECT;
    }
    // Those who still need a line. The users are all looked up here, before the file is touched,
    // so one unknown name changes nothing.
    std::vector<std::string> joining;
    for (const std::string& user : users) {
        User u;
        if (find_user(user, &u) != REG_OK) {
            return REG_NO_SUCH_OBJECT;
        }
        if (std::none_of(u.groups.begin(), u.groups.end(),
                         [&](const std::string& m) { return same_name(m, g.name); })) {
            joining.push_back(u.name);
        }
    }
    // All named users are members already, so the file is not rewritten.
    if (joining.empty()) {
        return REG_OK;
    }
    return edit_file([&](const std::string& text) {
        std::string out;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            // The line goes out before it is judged, which puts the new "group" line directly
            // below the header, inside the user's stanza.
            out += line;
            out += '\n';
            ks_stanza_line l = ks_parse_stanza_line(line);
            std::string_view n = l.name;
            // The test asks whether one of the names matches, so a user listed twice still gets a
            // single line.
            if (l.kind == ks_stanza_line_kind::stanza && n.substr(0, 5) == "user:" &&
                std::any_of(joining.begin(), joining.end(),
                            [&](const std::string& u) { return same_name(n.substr(5), u); })) {
                out += "group = " + g.name + "\n";
            }
        }
        return out;
    });
}

// The user's stanza goes, with its memberships, and so does its resource-credential stanza.
uint32_t FileRegistry::delete_user(std::string_view name) {
    User u;
    if (find_user(name, &u) != REG_OK) {
        return REG_NO_SUCH_OBJECT;
    }
    return edit_file([&](const std::string& text) {
        std::string out;
        std::istringstream in(text);
        std::string line;
        bool dropping = false;
        while (std::getline(in, line)) {
            ks_stanza_line l = ks_parse_stanza_line(line);
            if (l.kind == ks_stanza_line_kind::stanza) {
                std::string_view n = l.name;
                // 5 and 8 are the lengths of "user:" and "rescred:". Each header decides anew, so
                // dropping ends at the next stanza that is not the user's. Memberships are lines
                // in the user's own stanza, so group stanzas need no change.
                dropping = (n.substr(0, 5) == "user:" && same_name(n.substr(5), u.name)) ||
                           (n.substr(0, 8) == "rescred:" && same_name(n.substr(8), u.name));
            }
            if (!dropping) {
                out += line;
                out += '\n';
            }
        }
        return out;
    });
}

// Written through a new file that replaces the old one, so readers see one or the other.
uint32_t FileRegistry::save_group(std::string_view name, std::string_view description) {
    // The name goes into a header, so it may hold no brackets. The description is a plain value:
    // brackets are allowed and it may be empty.
    if (name.empty() || has_control(name) || name.find_first_of("[]") != std::string_view::npos ||
        has_control(description)) {
        return REG_UNWILLING;
    }
    // Held until the new table is published, so a reload cannot slip in between the file and the
    // table. This method does not go through load, which would lock the same mutex again.
    std::lock_guard g(m_write_lock);
    std::ifstream in(m_path, std::ios::binary);
    if (!in) {
        return REG_OPERATIONS_ERROR;
    }
    std::stringstream old;
    old << in.rdbuf();
    std::string key = ks_lower_ascii(name);
    // A full copy of the current table, as a published one must not change under its readers.
    auto next = std::make_shared<Tables>(*tables());
    auto known = next->groups.find(key);
    std::string uuid;
    // A known group needs no new UUID. A failure here comes before the file is touched.
    if (known == next->groups.end() && !new_uuid(&uuid)) {
        return REG_OPERATIONS_ERROR;
    }
    std::string text = with_group_description(old.str(), name, description, uuid);
    // The file goes first and the table after it, so a failed write leaves both as they were.
    if (uint32_t st = replace_file(text); st != REG_OK) {
        return st;
    }
    // For a new group this creates an empty entry, and its empty name tells it from a known one. A
    // known group keeps its spelling and UUID.
    Group& group = next->groups[key];
    if (group.name.empty()) {
        group.name = std::string(name);
        group.uuid = uuid;
    }
    group.description = std::string(description);
    publish(std::move(next));
    return REG_OK;
}

uint32_t FileRegistry::change_password(std::string_view name, std::string_view old_password,
                                       std::string_view new_password, int* policy_error) {
    *policy_error = -1;
    // Proving the old password is a full login: a wrong one counts towards the lockout, and a
    // disabled or locked account is refused.
    Login login = password_login(name, old_password);
    // An expired password still lets its owner set a new one.
    if (login.status != REG_OK && login.status != REG_PASSWORD_EXPIRED) {
        return login.status;
    }
    if (new_password.empty() || has_control(new_password)) {
        return REG_UNWILLING;
    }
    std::string text;
    {
        // As in edit_file, the lock is released at the end of the block because load takes it
        // again.
        std::lock_guard g(m_write_lock);
        std::ifstream in(m_path, std::ios::binary);
        if (!in) {
            return REG_OPERATIONS_ERROR;
        }
        std::stringstream old;
        old << in.rdbuf();
        // The name comes from the login's record, and the new hash gets its own salt from
        // hash_password.
        if (!with_user_password(old.str(), login.user.name, hash_password(new_password), &text)) {
            return REG_UNWILLING;
        }
        if (uint32_t st = replace_file(text); st != REG_OK) {
            return st;
        }
    }
    std::string error;
    // Reading the file again puts the new hash in use. If the load fails, the file has the new
    // password but the table in use still has the old one.
    return load(m_path, &error) ? REG_OK : REG_OPERATIONS_ERROR;
}

bool FileRegistry::load(const std::string& path, std::string* error) {
    // Callers must not hold this lock already. It also covers m_path, which changes together with
    // the table.
    std::lock_guard g(m_write_lock);
    auto t = std::make_shared<Tables>();
    if (!parse(path, t.get(), error)) {
        return false;
    }
    m_path = path;
    publish(std::move(t));
    return true;
}

bool FileRegistry::parse(const std::string& path, Tables* t, std::string* error) {
    std::string text;
    if (!ks_read_text_file(path, &text)) {
        *error = path + ":0: the registry file cannot be opened: " + std::strerror(errno);
        return false;
    }
    std::istringstream in(text);
    // The kind and name of the stanza being read, set at each header; the entries that follow
    // belong to it until the next one.
    enum { none, user, group, rescred, resgroup } kind = none;
    std::string current;
    std::string line;
    int lineno = 0;
    auto fail = [&](const std::string& what) {
        *error = path + ":" + std::to_string(lineno) + ": " + what;
        return false;
    };
    while (std::getline(in, line)) {
        // Skipped lines count too, so the number agrees with what an editor shows.
        ++lineno;
        ks_stanza_line l = ks_parse_stanza_line(line);
        if (l.kind == ks_stanza_line_kind::skip) {
            continue;
        }
        if (l.kind == ks_stanza_line_kind::bad_stanza || l.kind == ks_stanza_line_kind::no_equals) {
            return fail("expected 'name = value' or '[stanza]'");
        }
        std::string name(l.name);
        std::string value(l.value);
        if (l.kind == ks_stanza_line_kind::stanza) {
            // Split at the first colon: "user:ann" gives "user" and "ann", and
            // "resource-group:a:b" gives "a:b" as the name. A header without a colon leaves the
            // name empty and is refused.
            size_t colon = name.find(':');
            std::string k = name.substr(0, colon);
            current = colon == std::string::npos ? "" : name.substr(colon + 1);
            if (current.empty()) {
                return fail("stanza [" + name + "] needs a name after ':'");
            }
            if (k == "user") {
                kind = user;
                // Looking the key up creates the entry, so a name already filled in means an
                // earlier stanza. Keys are lower-case, so "Ann" and "ann" clash.
                auto& u = t->users[ks_lower_ascii(current)];
                if (!u.user.name.empty()) {
                    return fail("user '" + current + "' appears twice");
                }
                u.user.name = current;
            } else if (k == "group") {
                kind = group;
                // A group may appear twice, unlike a user: the entries merge and the later
                // spelling of the name stays.
                t->groups[ks_lower_ascii(current)].name = current;
            } else if (k == "rescred") {
                kind = rescred;
            } else if (k == "resource-group") {
                kind = resgroup;
                // Added at the header, so a group without members is listed too. Its member lines
                // go to the last element.
                t->resgroups.emplace_back(current, std::vector<std::string>{});
            } else {
                return fail("unknown stanza [" + name + "]");
            }
            continue;
        }
        if (kind == none) {
            return fail("entry before the first stanza");
        }
        if (kind == user) {
            StoredUser& u = t->users[ks_lower_ascii(current)];
            if (name == "dn") {
                u.user.dn = value;
            } else if (name == "uuid") {
                u.user.uuid = value;
            } else if (name == "domain") {
                u.user.domain = value;
            } else if (name == "password") {
                if (value.rfind("$pbkdf2-sha256$", 0) != 0) {
                    return fail("password must be a $pbkdf2-sha256$ hash, never clear text");
                }
                u.hash = value;
            } else if (name == "token-card") {
                TokenCard card;
                std::string why;
                if (!parse_token_card(value, &card, &why)) {
                    return fail("token-card: " + why);
                }
                u.card = card;
            } else if (name == "password-expires") {
                u.user.password_expires = std::strtoll(value.c_str(), nullptr, 10);
            } else if (name == "max-concurrent-web-sessions") {
                std::string v = ks_lower_ascii(value);
                char* end = nullptr;
                long n = std::strtol(v.c_str(), &end, 10);
                // A word leaves strtol at its first character, so the words are let through before
                // the number is judged. "3" passes; "", "3x" and "0" are refused.
                if (v != "unset" && v != "unlimited" && v != "displace" &&
                    (v.empty() || *end != '\0' || n < 1)) {
                    return fail("max-concurrent-web-sessions takes unset, unlimited, displace or a number");
                }
                // Kept as lower-case text under the entry's own name, not as a number.
                u.user.policies[name] = v;
            } else if (name == "tod-access") {
                ks_time_window w;
                std::string why;
                if (!ks_parse_time_window(value, &w, &why)) {
                    return fail("tod-access: " + why);
                }
                u.user.access_times = w;
            } else if (name == "account-expires") {
                u.user.account_expires = std::strtoll(value.c_str(), nullptr, 10);
            } else if (name == "enabled") {
                // Any value other than yes or true, in whatever case, turns the flag off.
                u.user.enabled = ks_lower_ascii(value) == "yes" || ks_lower_ascii(value) == "true";
            } else if (name == "locked") {
                u.user.locked = ks_lower_ascii(value) == "yes" || ks_lower_ascii(value) == "true";
            } else if (name == "group") {
                // The line may be repeated, one group on each; the groups need not have a stanza
                // of their own.
                u.user.groups.push_back(value);
            } else if (name.rfind("attr.", 0) == 0 && name.size() > 5) {
                // 5 is the length of "attr.": "attr.mail = x" adds x to the values of "mail". A
                // bare "attr." falls through to the unknown entries.
                u.user.attrs[name.substr(5)].push_back(value);
            } else {
                return fail("unknown user entry '" + name + "'");
            }
        } else if (kind == group) {
            Group& g = t->groups[ks_lower_ascii(current)];
            if (name == "dn") {
                g.dn = value;
            } else if (name == "uuid") {
                g.uuid = value;
            } else if (name == "description") {
                g.description = value;
            } else {
                return fail("unknown group entry '" + name + "'");
            }
        } else if (kind == rescred) {
            // "r:<resource> = <id> <stored password>"
            size_t sp = value.find(' ');
            // "g:" names are accepted as well as "r:", and the prefix stays part of the key that
            // get_rescred looks up.
            if ((name.rfind("r:", 0) != 0 && name.rfind("g:", 0) != 0) || sp == std::string::npos) {
                return fail("resource credential needs 'r:<resource> = <id> <password>'");
            }
            t->rescreds[ks_lower_ascii(current) + "\n" + name] = {value.substr(0, sp), value.substr(sp + 1)};
        } else if (kind == resgroup) {
            if (name != "member") {
                return fail("unknown resource-group entry '" + name + "'");
            }
            t->resgroups.back().second.push_back(value);
        }
    }
    std::unordered_map<uint32_t, size_t> iterations;
    for (auto& [n, u] : t->users) {
        if (u.user.dn.empty()) {
            u.user.dn = "cn=" + ldap_dn_escape(u.user.name);
        }
        if (u.hash.empty()) {
            u.hash = "!";  // no password: no login
        }
        if (uint32_t i = hash_iterations(u.hash); i != 0) {
            ++iterations[i];
        }
    }
    // Made anew at each load, so its cost follows the hashes now in the file.
    t->stand_in_hash = stand_in_hash(iterations);
    return true;
}

// The file's identity, to tell when it has changed.
struct FileStamp {
    // Device and inode show a file swapped in by rename, even one with the same size and time.
    dev_t dev = 0;
    ino_t ino = 0;
    // The -1 values mark a file that could not be examined, which differs from the stamp of an
    // existing file.
    off_t size = -1;
    int64_t mtime_ns = -1;
    bool operator==(const FileStamp&) const = default;
};

// A missing file gives the default stamp, so its disappearance counts as a single change and not
// as a new one at each check.
FileStamp stamp_of(const std::string& path) {
    FileStamp s;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        s.dev = st.st_dev;
        s.ino = st.st_ino;
        s.size = st.st_size;
        s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    return s;
}

// Steady time, so setting the system clock neither delays nor hastens the next check.
int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The process's registry. `current` answers look-ups without the lock until the next check
// is due: then a failed registry is made again, and a file registry's file is read again
// when it has changed. Registries that reset_registry drops are kept, never freed, so a
// pointer a caller still holds stays valid.
struct Holder {
    std::mutex lock;
    std::atomic<Registry*> current{nullptr};
    std::atomic<int64_t> next_check_ms{0};
    std::unique_ptr<Registry> registry;
    std::vector<std::unique_ptr<Registry>> retired;
    // Borrowed from `registry`, which owns it, so the two must be cleared together. Null for an
    // LDAP registry, which has no file to watch.
    FileRegistry* file = nullptr;  // the registry, when it is a file registry
    std::string path;
    FileStamp stamp;
    uint32_t status = 0;
    // False until the first attempt and after a reset; it makes the next call build the registry
    // without waiting for a check to fall due.
    bool tried = false;
    int64_t check_ms = 5000;
};

Holder& holder() {
    // Allocated once and not destroyed at exit, so threads still running then do not find it gone.
    static Holder* h = new Holder;
    return *h;
}

// A missing, unreadable or negative setting gives five seconds. "30" gives 30000, and "0" makes
// each call to registry() check.
int64_t check_interval_ms() {
    std::string v;
    if (!ks_settings_get("ksira", "check-seconds", &v)) {
        return 5000;
    }
    char* end = nullptr;
    long long n = std::strtoll(v.c_str(), &end, 10);
    return end == v.c_str() || n < 0 ? 5000 : n * 1000;
}

// Makes the registry from the settings (lock held).
void make_registry(Holder& h) {
    h.check_ms = check_interval_ms();
    std::string type = "file";
    ks_settings_get("ksira", "type", &type);
    std::string error;
    // Just "ldap" selects the directory; any other value means the file.
    if (ks_lower_ascii(type) == "ldap") {
        h.registry = make_ldap_registry(&h.status, &error);
    } else {
        h.path = registry_file_path();
        auto reg = std::make_unique<FileRegistry>();
        std::string v;
        if (ks_settings_get("ksira", "max-login-failures", &v)) {
            reg->max_failures = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
        }
        if (ks_settings_get("ksira", "lockout-seconds", &v)) {
            reg->lockout_seconds = std::strtoll(v.c_str(), nullptr, 10);
        }
        // Taken before the file is read: a change made during the load then shows up as a
        // different stamp at the next check, where a later stamp would hide it.
        h.stamp = stamp_of(h.path);
        // If the load fails, the new object is dropped and h.registry stays null, which makes
        // registry() try again at the next check.
        if (reg->load(h.path, &error)) {
            h.file = reg.get();
            h.registry = std::move(reg);
            h.status = REG_OK;
        } else {
            h.status = REG_OPERATIONS_ERROR;
        }
    }
    if (!h.registry) {
        std::fprintf(stderr, "ksira: the registry cannot be used: %s\n", error.c_str());
    }
}

// Reads a changed registry file again (lock held). A file that no longer loads leaves the
// table in use, and is reported once per change.
void reload_if_changed(Holder& h) {
    // A file the registry has replaced itself shows up here too, since the rename gives it another
    // inode, and is read once more.
    FileStamp now = stamp_of(h.path);
    if (now == h.stamp) {
        return;
    }
    // Stored before the load and whatever its result, so a file that does not load is not tried
    // and reported again until it changes.
    h.stamp = now;
    std::string error;
    if (!h.file->load(h.path, &error)) {
        std::fprintf(stderr, "ksira: the changed registry file is not used: %s\n",
                     error.c_str());
    }
}

}  // namespace

// Returns the shared registry, or null when none can be made. The caller does not own it. Most of
// the work is skipped while `current` is set and no check is due.
Registry* registry(uint32_t* status) {
    Holder& h = holder();
    int64_t now = steady_ms();
    // Pairs with the release store below, so a thread that sees the pointer also sees the finished
    // registry behind it.
    Registry* r = h.current.load(std::memory_order_acquire);
    if (r != nullptr && now < h.next_check_ms.load(std::memory_order_relaxed)) {
        if (status != nullptr) {
            *status = REG_OK;
        }
        return r;
    }
    std::lock_guard g(h.lock);
    // Asked again under the lock, because another thread may have done the check while this one
    // waited.
    if (!h.tried || now >= h.next_check_ms.load(std::memory_order_relaxed)) {
        if (!h.tried || !h.registry) {
            h.tried = true;
            make_registry(h);
        } else if (h.file != nullptr) {
            reload_if_changed(h);
        }
        // Set after a failed attempt as well, so a registry that cannot be made is tried once per
        // interval and not at each call.
        h.next_check_ms.store(now + h.check_ms, std::memory_order_relaxed);
    }
    // Null after a failure, which sends the following calls through the lock until an attempt
    // succeeds.
    h.current.store(h.registry.get(), std::memory_order_release);
    if (status != nullptr) {
        *status = h.registry ? REG_OK : (h.status != 0 ? h.status : REG_OPERATIONS_ERROR);
    }
    return h.registry.get();
}

std::string registry_file_path() {
    // The default place, used unless the registry-file setting names another.
    std::string path = ks_install_root() + "/etc/ks-registry.conf";
    ks_settings_get("ksira", "registry-file", &path);
    return path;
}

void reset_registry() {
    Holder& h = holder();
    std::lock_guard g(h.lock);
    // Cleared first, so that new calls take the locked path and wait for the reset to finish.
    h.current.store(nullptr, std::memory_order_release);
    if (h.registry) {
        h.retired.push_back(std::move(h.registry));
    }
    // It points into the registry just retired. The lockout counts went with that one too, so a
    // new file registry starts without any.
    h.file = nullptr;
    h.tried = false;
    h.status = 0;
    h.next_check_ms.store(0, std::memory_order_relaxed);
}

// Below the limit, or an entry can be given up: a name still counting, or a lock that has ended.
// The locks are ordered by end time, so looking at the first is enough. The caller holds m_lock.
bool LockoutTable::hasRoom(int64_t now) const {
    return m_entries.size() < kMaxNames || !m_counting.empty() ||
           (!m_locks.empty() && m_locks.begin()->first <= now);
}

void LockoutTable::makeRoom(int64_t now) {
    // An ended lock goes first, then the name whose last failure is longest ago. A lock still
    // running is not given up to make room.
    if (!m_locks.empty() && m_locks.begin()->first <= now) {
        drop(m_entries.find(m_locks.begin()->second));
    } else if (!m_counting.empty()) {
        drop(m_entries.find(m_counting.front()));
    }
}

void LockoutTable::drop(std::unordered_map<std::string, Entry>::iterator it) {
    if (it == m_entries.end()) {
        return;
    }
    // An entry is listed in exactly one of m_locks and m_counting, and inLocks tells which. It
    // must leave that list before it is erased, as it holds the iterator needed to do so.
    if (it->second.inLocks) {
        m_locks.erase(it->second.lock);
    } else {
        m_counting.erase(it->second.counting);
    }
    m_entries.erase(it);
}

// The entry must be in m_counting when this is called. The count goes back to 0, so after the lock
// ends the name has its full number of tries again.
void LockoutTable::lockUntil(const std::string& key, Entry& e, int64_t until) {
    m_counting.erase(e.counting);
    e.inLocks = true;
    e.failures = 0;
    e.until = until;
    e.lock = m_locks.emplace(until, key);
}

bool LockoutTable::locked(std::string_view name, int64_t now) {
    const std::string key = digest(name);
    std::lock_guard g(m_lock);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        // A name not held is taken as locked when the table is full of running locks, since its
        // failures could not be counted.
        return !hasRoom(now);
    }
    // The end itself is outside the lock: one until 1300 holds at 1299 and not at 1300.
    return it->second.until > now;
}

// Returns whether the name is now locked out. With max 3 and 300 seconds, the first two failures
// return false; a third at 1000 locks the name until 1300 and returns true.
bool LockoutTable::fail(std::string_view name, uint32_t max, int64_t seconds, int64_t now) {
    if (max == 0) {
        return false;
    }
    const std::string key = digest(name);
    std::lock_guard g(m_lock);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        if (!hasRoom(now)) {
            return true;  // every name held is locked out: this one cannot be counted
        }
        // At the limit one entry is given up first; hasRoom has just confirmed that there is one
        // to give.
        if (m_entries.size() >= kMaxNames) {
            makeRoom(now);
        }
        it = m_entries.emplace(key, Entry{}).first;
        it->second.counting = m_counting.insert(m_counting.end(), key);
    } else if (it->second.until > now) {
        return true;  // a locked-out name's attempts count for nothing until its lock ends
    } else if (it->second.inLocks) {
        // Its lock has ended: it is counted again among the names not locked out.
        m_locks.erase(it->second.lock);
        it->second.inLocks = false;
        it->second.counting = m_counting.insert(m_counting.end(), key);
    } else {
        // Moves the name to the back, which keeps the one with the oldest last failure at the
        // front for makeRoom. splice leaves the stored iterator valid.
        m_counting.splice(m_counting.end(), m_counting, it->second.counting);
    }
    Entry& e = it->second;
    if (++e.failures >= max) {
        lockUntil(key, e, now + seconds);
        return true;
    }
    return false;
}

void LockoutTable::succeed(std::string_view name) {
    const std::string key = digest(name);
    std::lock_guard g(m_lock);
    // drop accepts a name that is not held, so a login without earlier failures needs no test
    // here.
    drop(m_entries.find(key));
}

void LockoutTable::clear() {
    std::lock_guard g(m_lock);
    // All three go together, as the entries hold iterators into the other two.
    m_entries.clear();
    m_counting.clear();
    m_locks.clear();
}

size_t LockoutTable::size() {
    std::lock_guard g(m_lock);
    // Counts names whose lock has ended but which have not been dropped or counted again.
    return m_entries.size();
}

// A fixed key of 16 bytes, the first half of the SHA-256 value, so a very long name takes no more
// memory than a short one. Lower-casing first makes all spellings of a name share one count.
std::string LockoutTable::digest(std::string_view name) {
    const std::string lower = ks_lower_ascii(name);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(lower.data(), lower.size(), md, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(md), std::min(n, 16u));
}

// Gives "$pbkdf2-sha256$<iterations>$<salt>$<value>" with 32 hex digits of salt and 64 of value.
// The salt is drawn for each call, so the same password gives a different text each time.
std::string hash_password(std::string_view password, uint32_t iterations) {
    unsigned char salt[16];
    RAND_bytes(salt, sizeof salt);
    unsigned char out[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt,
                      static_cast<int>(iterations), EVP_sha256(), sizeof out, out);
    return "$pbkdf2-sha256$" + std::to_string(iterations) + "$" + hex(salt, sizeof salt) + "$" +
           hex(out, sizeof out);
}

uint64_t password_hash_work() { return g_hash_work.load(std::memory_order_relaxed); }

bool verify_password(std::string_view password, std::string_view stored) {
    constexpr std::string_view prefix = "$pbkdf2-sha256$";
    if (stored.substr(0, prefix.size()) != prefix) {
        return false;
    }
    std::string rest(stored.substr(prefix.size()));
    // In "100000$ab$cd" the separators are at 6 and 9: the count is before the first, the salt
    // "ab" between them and the value "cd" after the second.
    size_t a = rest.find('$');
    size_t b = a == std::string::npos ? a : rest.find('$', a + 1);
    if (b == std::string::npos) {
        return false;
    }
    unsigned long iterations = std::strtoul(rest.substr(0, a).c_str(), nullptr, 10);
    std::string salt;
    std::string expected;
    // 64 bytes is the size of the buffer below. An empty value is refused because a comparison of
    // no bytes would match whatever the password.
    if (iterations == 0 || iterations > 10000000 || !unhex(rest.substr(a + 1, b - a - 1), &salt) ||
        !unhex(rest.substr(b + 1), &expected) || expected.empty() || expected.size() > 64) {
        return false;
    }
    unsigned char out[64];
    // Counted just before the work is done, so refused texts add nothing.
    g_hash_work.fetch_add(iterations, std::memory_order_relaxed);
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                      static_cast<int>(expected.size()), out);
    // Takes the same time wherever the first difference lies, which memcmp does not promise.
    return CRYPTO_memcmp(out, expected.data(), expected.size()) == 0;
}

// Replaces the characters that have a meaning in a search filter by a backslash and two hex
// digits: "a*b" becomes "a\2ab". Other bytes, UTF-8 included, pass unchanged.
std::string ldap_filter_escape(std::string_view value) {
    std::string out;
    for (unsigned char c : value) {
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0) {
            // Holds the backslash, two digits and the closing zero. The loop variable is unsigned,
            // so a byte cannot print as more than two digits.
            char buf[4];
            std::snprintf(buf, sizeof buf, "\\%02x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string ldap_dn_escape(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        // '#' matters just at the start and a blank just at either end, so "Lee, Ann" becomes
        // "Lee\, Ann" with its inner blank left alone.
        bool special = c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' ||
                       c == ';' || c == '=' || (c == '#' && i == 0) ||
                       (c == ' ' && (i == 0 || i + 1 == value.size()));
        // A zero byte cannot be kept behind a backslash as a character, so it is written as its
        // hex pair.
        if (c == 0) {
            out += "\\00";
        } else if (special) {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

namespace {

bool secret_key(std::string* key) {
    std::string path;
    // The key file is read at each use and the key is not kept here. Without the rescred-key-file
    // setting both encryption and decryption fail.
    return ks_settings_get("ksira", "rescred-key-file", &path) && ks_read_secret_key_file(path, key);
}

constexpr char kSealedPrefix[] = "enc:";

}  // namespace

// Reads five blank-separated words: "totp sha1 6 30 enc:..." gives six digits and a period of 30
// seconds, "hotp sha256 8 0 enc:..." eight digits and a counter of 0. *card is written at the very
// end, so a refused text leaves it unchanged.
bool parse_token_card(std::string_view text, TokenCard* card, std::string* error) {
    std::vector<std::string_view> w = ks_split_blanks(text);
    if (w.size() != 5) {
        *error = "expected '<totp|hotp> <sha1|sha256|sha512> <digits> <period|counter> enc:<seed>'";
        return false;
    }
    TokenCard c;
    std::string kind = ks_lower_ascii(w[0]);
    if (kind != "totp" && kind != "hotp") {
        *error = "the kind must be totp or hotp";
        return false;
    }
    c.totp = kind == "totp";
    c.algorithm = ks_lower_ascii(w[1]);
    if (c.algorithm != "sha1" && c.algorithm != "sha256" && c.algorithm != "sha512") {
        *error = "the algorithm must be sha1, sha256 or sha512";
        return false;
    }
    std::string digits(w[2]);
    std::string number(w[3]);
    char* end = nullptr;
    unsigned long d = std::strtoul(digits.c_str(), &end, 10);
    if (digits.empty() || *end != '\0' || d < 6 || d > 9) {
        *error = "the digits must be 6 to 9";
        return false;
    }
    c.digits = static_cast<uint32_t>(d);
    // strtoull reports an overflow through errno and does not clear it on success, so an earlier
    // value must be removed first.
    errno = 0;
    unsigned long long n = std::strtoull(number.c_str(), &end, 10);
    // The minus sign is tested for because strtoull accepts one and wraps the value round to a
    // large number. The range applies to a period; a counter may be any number that fits.
    if (number.empty() || number[0] == '-' || *end != '\0' || errno != 0 ||
        (c.totp && (n < 1 || n > 3600))) {
        *error = c.totp ? "the period must be 1 to 3600 seconds" : "the counter must be a number";
        return false;
    }
    if (c.totp) {
        c.period = static_cast<int64_t>(n);
    } else {
        c.counter = n;
    }
    // Just the prefix is checked here. A seed that cannot be decrypted comes to light in
    // token_seed, not when the registry is loaded.
    if (w[4].rfind(kSealedPrefix, 0) != 0) {
        *error = "the seed must be sealed (enc:...), never clear text";
        return false;
    }
    c.sealed = std::string(w[4]);
    *card = std::move(c);
    return true;
}

bool token_seed(const TokenCard& card, std::string* seed) {
    // A seed that decrypts to nothing counts as a failure, since a code cannot be tied to an empty
    // key.
    return decrypt_secret(card.sealed, seed) && !seed->empty();
}

bool encrypt_secret(std::string_view clear, std::string* stored) {
    std::string key;
    // Fails, like decrypt_secret, when the key cannot be read. The result carries the prefix that
    // parse_token_card looks for.
    return secret_key(&key) && ks_seal_secret(key, clear, kSealedPrefix, stored);
}

bool decrypt_secret(std::string_view stored, std::string* clear) {
    std::string key;
    return secret_key(&key) && ks_unseal_secret(key, stored, kSealedPrefix, clear);
}

}  // namespace ksreg
