// The LDAP back end of the registry.
#include "platform/ksira/ldap_registry.h"

#include <ldap.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "platform/ksutil/settings.h"

namespace ksreg {

namespace {

class LdapRegistry : public Registry {
  public:
    LdapRegistry(std::string uri, std::string suffix, std::string bind_dn, std::string bind_pwd)
        : m_uri(std::move(uri)),
          m_suffix(std::move(suffix)),
          m_bind_dn(std::move(bind_dn)),
          m_bind_pwd(std::move(bind_pwd)) {}
    ~LdapRegistry() override {
        if (m_ld != nullptr) {
            ldap_unbind_ext_s(m_ld, nullptr, nullptr);
        }
    }

    uint32_t connect() {
        std::lock_guard g(m_lock);
        return connect_locked();
    }

    uint32_t find_user(std::string_view name, User* user) override {
        std::string filter = "(&(objectClass=person)(|(uid=" + ldap_filter_escape(name) +
                             ")(cn=" + ldap_filter_escape(name) + ")))";
        return search_user(m_suffix, LDAP_SCOPE_SUBTREE, filter, user);
    }
    uint32_t find_user_by_dn(std::string_view dn, User* user) override {
        return search_user(std::string(dn), LDAP_SCOPE_BASE, "(objectClass=person)", user);
    }
    uint32_t find_group(std::string_view name, Group* group) override {
        return search_group(m_suffix, LDAP_SCOPE_SUBTREE,
                            "(&(objectClass=groupOfNames)(cn=" + ldap_filter_escape(name) + "))",
                            group);
    }
    uint32_t find_group_by_uuid(std::string_view uuid, Group* group) override {
        return search_group(
            m_suffix, LDAP_SCOPE_SUBTREE,
            "(&(objectClass=groupOfNames)(entryUUID=" + ldap_filter_escape(uuid) + "))", group);
    }
    uint32_t find_group_by_dn(std::string_view dn, Group* group) override {
        return search_group(std::string(dn), LDAP_SCOPE_BASE, "(objectClass=groupOfNames)", group);
    }
    Login password_login(std::string_view name, std::string_view password) override;
    // A resource credential is an applicationProcess entry below the user's entry: cn is the
    // key ("r:<resource>" or "g:<resource group>"), description "<id> enc:<sealed password>".
    uint32_t get_rescred(std::string_view user, std::string_view key, std::string* id,
                         std::string* password) override {
        User u;
        if (uint32_t st = find_user(user, &u); st != REG_OK) {
            return st;
        }
        std::vector<std::string> found;
        uint32_t st =
            search_values(u.dn, LDAP_SCOPE_ONELEVEL,
                          "(&(objectClass=applicationProcess)(cn=" + ldap_filter_escape(key) + "))",
                          "description", &found, nullptr);
        if (st != REG_OK) {
            return st;
        }
        if (found.size() != 1) {
            return REG_NO_SUCH_OBJECT;
        }
        size_t sp = found[0].find(' ');
        if (sp == std::string::npos) {
            return REG_OPERATIONS_ERROR;
        }
        *id = found[0].substr(0, sp);
        return decrypt_secret(std::string_view(found[0]).substr(sp + 1), password)
                   ? REG_OK
                   : REG_OPERATIONS_ERROR;
    }
    uint32_t has_rescreds(std::string_view user, bool* any) override {
        *any = false;
        User u;
        if (uint32_t st = find_user(user, &u); st != REG_OK) {
            return st;
        }
        std::vector<std::string> found;
        uint32_t st = search_values(u.dn, LDAP_SCOPE_ONELEVEL,
                                    "(&(objectClass=applicationProcess)(|(cn=r:*)(cn=g:*)))",
                                    "cn", &found, nullptr);
        *any = st == REG_OK && !found.empty();
        return st == REG_NO_SUCH_OBJECT ? REG_OK : st;
    }
    // A token card is the applicationProcess entry "cn=token-card" below the user's entry,
    // its description the card's text (see TokenCard).
    uint32_t token_card(std::string_view name, User* user, TokenCard* card) override {
        if (uint32_t st = find_user(name, user); st != REG_OK) {
            return st;
        }
        std::vector<std::string> found;
        uint32_t st = search_values(user->dn, LDAP_SCOPE_ONELEVEL,
                                    "(&(objectClass=applicationProcess)(cn=token-card))",
                                    "description", &found, nullptr);
        if (st != REG_OK) {
            return st;
        }
        if (found.size() != 1) {
            return REG_NO_SUCH_OBJECT;
        }
        std::string why;
        if (!parse_token_card(found[0], card, &why)) {
            std::fprintf(stderr, "ksira: the token card of %s is not used: %s\n", user->dn.c_str(),
                         why.c_str());
            return REG_NO_SUCH_OBJECT;
        }
        return REG_OK;
    }
    // A resource group is an applicationProcess entry with ou "resource-group": cn is its name,
    // each description value one member resource.
    uint32_t resource_groups(
        std::vector<std::pair<std::string, std::vector<std::string>>>* out) override {
        out->clear();
        std::vector<std::string> unused;
        return search_values(m_suffix, LDAP_SCOPE_SUBTREE,
                             "(&(objectClass=applicationProcess)(ou=resource-group))",
                             "description", &unused, out);
    }
    // Sets the description of an existing group (a new one needs its DN: create_group).
    uint32_t save_group(std::string_view name, std::string_view description) override {
        Group g;
        if (uint32_t st = find_group(name, &g); st != REG_OK) {
            return st == REG_NO_SUCH_OBJECT ? REG_UNWILLING : st;
        }
        std::string d(description);
        char attr[] = "description";
        char* vals[] = {d.data(), nullptr};
        LDAPMod mod{LDAP_MOD_REPLACE, attr, {vals}};
        LDAPMod* mods[] = {&mod, nullptr};
        return write(
            [&](LDAP* ld) { return ldap_modify_ext_s(ld, g.dn.c_str(), mods, nullptr, nullptr); });
    }
    // A groupOfNames must have a member: a new group lists its own DN, which is no user.
    uint32_t create_group(std::string_view name, std::string_view dn,
                          std::string_view description) override {
        if (name.empty() || dn.empty()) {
            return REG_UNWILLING;
        }
        Group g;
        if (uint32_t st = find_group(name, &g); st != REG_NO_SUCH_OBJECT) {
            return st == REG_OK ? REG_ALREADY_EXISTS : st;
        }
        std::string n(name), d(dn), text(description);
        char oc[] = "objectClass", cn[] = "cn", member[] = "member", desc[] = "description";
        char gon[] = "groupOfNames";
        char* oc_vals[] = {gon, nullptr};
        char* cn_vals[] = {n.data(), nullptr};
        char* member_vals[] = {d.data(), nullptr};
        char* desc_vals[] = {text.data(), nullptr};
        LDAPMod m_oc{LDAP_MOD_ADD, oc, {oc_vals}};
        LDAPMod m_cn{LDAP_MOD_ADD, cn, {cn_vals}};
        LDAPMod m_member{LDAP_MOD_ADD, member, {member_vals}};
        LDAPMod m_desc{LDAP_MOD_ADD, desc, {desc_vals}};
        LDAPMod* mods[] = {&m_oc, &m_cn, &m_member, text.empty() ? nullptr : &m_desc, nullptr};
        uint32_t st =
            write([&](LDAP* ld) { return ldap_add_ext_s(ld, d.c_str(), mods, nullptr, nullptr); });
        return st == LDAP_ALREADY_EXISTS ? REG_ALREADY_EXISTS : st;
    }
    // A person needs a surname: the name stands for it. No userPassword is written.
    uint32_t create_user(std::string_view name, std::string_view dn) override {
        if (name.empty() || dn.empty()) {
            return REG_UNWILLING;
        }
        User u;
        if (uint32_t st = find_user(name, &u); st != REG_NO_SUCH_OBJECT) {
            return st == REG_OK ? REG_ALREADY_EXISTS : st;
        }
        std::string n(name), d(dn);
        char oc[] = "objectClass", cn[] = "cn", sn[] = "sn", person[] = "person";
        char* oc_vals[] = {person, nullptr};
        char* name_vals[] = {n.data(), nullptr};
        LDAPMod m_oc{LDAP_MOD_ADD, oc, {oc_vals}};
        LDAPMod m_cn{LDAP_MOD_ADD, cn, {name_vals}};
        LDAPMod m_sn{LDAP_MOD_ADD, sn, {name_vals}};
        LDAPMod* mods[] = {&m_oc, &m_cn, &m_sn, nullptr};
        uint32_t st =
            write([&](LDAP* ld) { return ldap_add_ext_s(ld, d.c_str(), mods, nullptr, nullptr); });
        return st == LDAP_ALREADY_EXISTS ? REG_ALREADY_EXISTS : st;
    }
    uint32_t add_group_members(std::string_view name,
                               const std::vector<std::string>& users) override {
        return change_members(name, users, LDAP_MOD_ADD, LDAP_TYPE_OR_VALUE_EXISTS);
    }
    uint32_t delete_group(std::string_view name) override {
        Group g;
        if (uint32_t st = find_group(name, &g); st != REG_OK) {
            return st;
        }
        return write(
            [&](LDAP* ld) { return ldap_delete_ext_s(ld, g.dn.c_str(), nullptr, nullptr); });
    }
    uint32_t delete_user(std::string_view name) override {
        User u;
        if (uint32_t st = find_user(name, &u); st != REG_OK) {
            return st;
        }
        return write([&](LDAP* ld) {
            // The entries below the user first: a directory deletes leaves only.
            char no_attrs[] = "1.1";
            char* attrs[] = {no_attrs, nullptr};
            LDAPMessage* res = nullptr;
            int rc = ldap_search_ext_s(ld, u.dn.c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=*)",
                                       attrs, 0, nullptr, nullptr, nullptr, 0, &res);
            if (rc != LDAP_SUCCESS) {
                ldap_msgfree(res);
                return rc;
            }
            std::vector<std::string> children;
            for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr;
                 e = ldap_next_entry(ld, e)) {
                if (char* dn = ldap_get_dn(ld, e); dn != nullptr) {
                    children.emplace_back(dn);
                    ldap_memfree(dn);
                }
            }
            ldap_msgfree(res);
            for (const std::string& child : children) {
                rc = ldap_delete_ext_s(ld, child.c_str(), nullptr, nullptr);
                if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT) {
                    return rc;
                }
            }
            return ldap_delete_ext_s(ld, u.dn.c_str(), nullptr, nullptr);
        });
    }
    uint32_t remove_group_members(std::string_view name,
                                  const std::vector<std::string>& users) override {
        return change_members(name, users, LDAP_MOD_DELETE, LDAP_NO_SUCH_ATTRIBUTE);
    }
    // Adds or deletes the users' DNs as member values of the group; `passed` is the answer
    // that means the change was made already (a member already, or not one).
    uint32_t change_members(std::string_view name, const std::vector<std::string>& users,
                            int op, int passed) {
        Group g;
        if (uint32_t st = find_group(name, &g); st != REG_OK) {
            return st;
        }
        for (const std::string& user : users) {
            User u;
            if (uint32_t st = find_user(user, &u); st != REG_OK) {
                return st;
            }
            char attr[] = "member";
            char* vals[] = {u.dn.data(), nullptr};
            LDAPMod mod{op, attr, {vals}};
            LDAPMod* mods[] = {&mod, nullptr};
            uint32_t st = write([&](LDAP* ld) {
                return ldap_modify_ext_s(ld, g.dn.c_str(), mods, nullptr, nullptr);
            });
            if (st != REG_OK && st != static_cast<uint32_t>(passed)) {
                return st;
            }
        }
        return REG_OK;
    }
    uint32_t change_password(std::string_view name, std::string_view old_password,
                             std::string_view new_password, int* policy_error) override;
    uint32_t search(std::string_view base, int scope, std::string_view filter,
                    const std::vector<std::string>& attrs, int limit,
                    std::vector<Entry>* out) override;
    std::string type() const override { return "Stub"; }
    // A base search of the root entry, over a new connection when the old one broke.
    uint32_t probe() override {
        std::lock_guard g(m_lock);
        LDAPMessage* res = nullptr;
        char none[] = "1.1";
        char* attrs[] = {none, nullptr};
        int rc = search("", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, &res);
        if (res != nullptr) {
            ldap_msgfree(res);
        }
        return rc == LDAP_SUCCESS ? REG_OK : static_cast<uint32_t>(rc < 0 ? REG_SERVER_DOWN : rc);
    }
    uint64_t connection_generation() const override { return m_generation.load(); }

  private:
    uint32_t connect_locked() {
        if (m_ld != nullptr) {
            return REG_OK;
        }
        int rc = ldap_initialize(&m_ld, m_uri.c_str());
        if (rc != LDAP_SUCCESS) {
            m_ld = nullptr;
            return REG_SERVER_DOWN;
        }
        int version = LDAP_VERSION3;
        ldap_set_option(m_ld, LDAP_OPT_PROTOCOL_VERSION, &version);
        timeval tv{5, 0};
        ldap_set_option(m_ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
        berval cred{static_cast<ber_len_t>(m_bind_pwd.size()), m_bind_pwd.data()};
        rc = ldap_sasl_bind_s(m_ld, m_bind_dn.empty() ? nullptr : m_bind_dn.c_str(),
                              LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
        if (rc != LDAP_SUCCESS) {
            ldap_unbind_ext_s(m_ld, nullptr, nullptr);
            m_ld = nullptr;
            return static_cast<uint32_t>(rc < 0 ? REG_SERVER_DOWN : rc);
        }
        ++m_generation;
        return REG_OK;
    }

    // One change with a reconnect when the connection broke: 0 or the directory's code.
    template <class Op>
    uint32_t write(Op op) {
        std::lock_guard g(m_lock);
        for (int attempt = 0; attempt < 2; ++attempt) {
            uint32_t st = connect_locked();
            if (st != REG_OK) {
                return st;
            }
            int rc = op(m_ld);
            if (rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR) {
                ldap_unbind_ext_s(m_ld, nullptr, nullptr);
                m_ld = nullptr;
                continue;
            }
            return static_cast<uint32_t>(rc < 0 ? REG_SERVER_DOWN : rc);
        }
        return REG_SERVER_DOWN;
    }

    // One search with a reconnect when the connection broke.
    int search(const std::string& base, int scope, const std::string& filter, char** attrs,
               LDAPMessage** res, int limit = 2) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            uint32_t st = connect_locked();
            if (st != REG_OK) {
                return static_cast<int>(st);
            }
            timeval tv{10, 0};
            int rc = ldap_search_ext_s(m_ld, base.c_str(), scope, filter.c_str(), attrs, 0, nullptr,
                                       nullptr, &tv, limit, res);
            if (rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR) {
                if (*res != nullptr) {
                    ldap_msgfree(*res);
                    *res = nullptr;
                }
                ldap_unbind_ext_s(m_ld, nullptr, nullptr);
                m_ld = nullptr;
                continue;
            }
            return rc;
        }
        return LDAP_SERVER_DOWN;
    }

    static std::vector<std::string> values(LDAP* ld, LDAPMessage* e, const char* attr) {
        std::vector<std::string> out;
        berval** v = ldap_get_values_len(ld, e, attr);
        if (v != nullptr) {
            for (int i = 0; v[i] != nullptr; ++i) {
                out.emplace_back(v[i]->bv_val, v[i]->bv_len);
            }
            ldap_value_free_len(v);
        }
        return out;
    }

    uint32_t search_user(const std::string& base, int scope, const std::string& filter,
                         User* user) {
        std::lock_guard g(m_lock);
        LDAPMessage* res = nullptr;
        char star[] = "*";
        char plus[] = "+";
        char* attrs[] = {star, plus, nullptr};
        int rc = search(base, scope, filter, attrs, &res);
        uint32_t st = REG_NO_SUCH_OBJECT;
        if (rc == LDAP_SUCCESS && ldap_count_entries(m_ld, res) == 1) {
            LDAPMessage* e = ldap_first_entry(m_ld, res);
            char* dn = ldap_get_dn(m_ld, e);
            user->dn = dn != nullptr ? dn : "";
            ldap_memfree(dn);
            auto uid = values(m_ld, e, "uid");
            auto cn = values(m_ld, e, "cn");
            user->name = !uid.empty() ? uid[0] : (!cn.empty() ? cn[0] : "");
            auto uuid = values(m_ld, e, "entryUUID");
            user->uuid = uuid.empty() ? "" : uuid[0];
            user->locked = !values(m_ld, e, "pwdAccountLockedTime").empty();
            BerElement* ber = nullptr;
            for (char* a = ldap_first_attribute(m_ld, e, &ber); a != nullptr;
                 a = ldap_next_attribute(m_ld, e, ber)) {
                if (std::string_view(a) != "userPassword") {
                    user->attrs[a] = values(m_ld, e, a);
                }
                ldap_memfree(a);
            }
            ber_free(ber, 0);
            st = REG_OK;
        } else if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT) {
            st = static_cast<uint32_t>(rc < 0 ? REG_SERVER_DOWN : rc);
        }
        if (res != nullptr) {
            ldap_msgfree(res);
        }
        if (st == REG_OK) {
            // Groups that list the user as a member.
            LDAPMessage* gres = nullptr;
            char cn[] = "cn";
            char* gattrs[] = {cn, nullptr};
            std::string gf =
                "(&(objectClass=groupOfNames)(member=" + ldap_filter_escape(user->dn) + "))";
            // Every group: no size limit (a user is often in more than two).
            if (search(m_suffix, LDAP_SCOPE_SUBTREE, gf, gattrs, &gres, 0) == LDAP_SUCCESS) {
                for (LDAPMessage* e = ldap_first_entry(m_ld, gres); e != nullptr;
                     e = ldap_next_entry(m_ld, e)) {
                    auto names = values(m_ld, e, "cn");
                    if (!names.empty()) {
                        user->groups.push_back(names[0]);
                    }
                }
            }
            if (gres != nullptr) {
                ldap_msgfree(gres);
            }
        }
        return st;
    }

    uint32_t search_group(const std::string& base, int scope, const std::string& filter,
                          Group* group) {
        std::lock_guard g(m_lock);
        LDAPMessage* res = nullptr;
        char cn[] = "cn";
        char uuid[] = "entryUUID";
        char desc[] = "description";
        char* attrs[] = {cn, uuid, desc, nullptr};
        int rc = search(base, scope, filter, attrs, &res);
        uint32_t st = REG_NO_SUCH_OBJECT;
        if (rc == LDAP_SUCCESS && ldap_count_entries(m_ld, res) == 1) {
            LDAPMessage* e = ldap_first_entry(m_ld, res);
            char* dn = ldap_get_dn(m_ld, e);
            group->dn = dn != nullptr ? dn : "";
            ldap_memfree(dn);
            auto n = values(m_ld, e, "cn");
            auto u = values(m_ld, e, "entryUUID");
            auto d = values(m_ld, e, "description");
            group->name = n.empty() ? "" : n[0];
            group->uuid = u.empty() ? "" : u[0];
            group->description = d.empty() ? "" : d[0];
            st = REG_OK;
        } else if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT) {
            st = static_cast<uint32_t>(rc < 0 ? REG_SERVER_DOWN : rc);
        }
        if (res != nullptr) {
            ldap_msgfree(res);
        }
        return st;
    }

    // The values of one attribute of every entry found: all of them into values, and, when
    // groups is given, one (cn, values) pair per entry.
    uint32_t search_values(const std::string& base, int scope, const std::string& filter,
                           const char* attr, std::vector<std::string>* values_out,
                           std::vector<std::pair<std::string, std::vector<std::string>>>* groups) {
        std::lock_guard g(m_lock);
        LDAPMessage* res = nullptr;
        char cn[] = "cn";
        std::string a = attr;
        char* attrs[] = {cn, a.data(), nullptr};
        int rc = search(base, scope, filter, attrs, &res);
        uint32_t st = REG_OK;
        if (rc == LDAP_SUCCESS) {
            for (LDAPMessage* e = ldap_first_entry(m_ld, res); e != nullptr;
                 e = ldap_next_entry(m_ld, e)) {
                auto v = values(m_ld, e, attr);
                values_out->insert(values_out->end(), v.begin(), v.end());
                if (groups != nullptr) {
                    auto n = values(m_ld, e, "cn");
                    groups->emplace_back(n.empty() ? "" : n[0], std::move(v));
                }
            }
        } else if (rc != LDAP_NO_SUCH_OBJECT) {
            st = static_cast<uint32_t>(rc < 0 ? REG_SERVER_DOWN : rc);
        }
        if (res != nullptr) {
            ldap_msgfree(res);
        }
        return st;
    }

    std::mutex m_lock;
    LDAP* m_ld = nullptr;
    std::atomic<uint64_t> m_generation{0};  // connections made so far
    std::string m_uri;
    std::string m_suffix;
    std::string m_bind_dn;
    std::string m_bind_pwd;
};

uint32_t LdapRegistry::search(std::string_view base, int scope, std::string_view filter,
                              const std::vector<std::string>& attrs, int limit,
                              std::vector<Entry>* out) {
    out->clear();
    std::lock_guard g(m_lock);
    std::vector<std::string> names = attrs;
    std::vector<char*> list;
    for (auto& n : names) {
        list.push_back(n.data());
    }
    char none[] = "1.1";
    if (list.empty()) {
        list.push_back(none);
    }
    list.push_back(nullptr);
    LDAPMessage* res = nullptr;
    int rc = search(std::string(base), scope, std::string(filter), list.data(), &res,
                    limit > 0 ? limit : 0);
    uint32_t st = REG_OK;
    if (rc == LDAP_SUCCESS || rc == LDAP_SIZELIMIT_EXCEEDED) {
        for (LDAPMessage* e = ldap_first_entry(m_ld, res); e != nullptr;
             e = ldap_next_entry(m_ld, e)) {
            Entry entry;
            char* dn = ldap_get_dn(m_ld, e);
            entry.dn = dn != nullptr ? dn : "";
            ldap_memfree(dn);
            for (const auto& n : attrs) {
                auto v = values(m_ld, e, n.c_str());
                if (!v.empty()) {
                    entry.attrs.emplace_back(n, std::move(v));
                }
            }
            out->push_back(std::move(entry));
        }
    } else if (rc == LDAP_FILTER_ERROR) {
        st = REG_FILTER_ERROR;
    } else {
        st = static_cast<uint32_t>(rc < 0 ? REG_SERVER_DOWN : rc);
    }
    if (res != nullptr) {
        ldap_msgfree(res);
    }
    return st;
}

Login LdapRegistry::password_login(std::string_view name, std::string_view password) {
    Login out;
    if (password.empty()) {
        // An empty password would be an anonymous bind, which always succeeds.
        out.status = REG_INVALID_CREDENTIALS;
        return out;
    }
    User user;
    uint32_t st = find_user(name, &user);
    if (st == REG_NO_SUCH_OBJECT) {
        out.status = REG_INVALID_CREDENTIALS;
        return out;
    }
    if (st != REG_OK) {
        out.status = st;
        return out;
    }
    LDAP* ld = nullptr;
    if (ldap_initialize(&ld, m_uri.c_str()) != LDAP_SUCCESS) {
        out.status = REG_SERVER_DOWN;
        return out;
    }
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    LDAPControl* ppolicy = nullptr;
    ldap_create_passwordpolicy_control(ld, &ppolicy);
    LDAPControl* ctrls[] = {ppolicy, nullptr};
    std::string pw(password);
    berval cred{static_cast<ber_len_t>(pw.size()), pw.data()};
    int msgid = 0;
    int rc = ldap_sasl_bind(ld, user.dn.c_str(), LDAP_SASL_SIMPLE, &cred, ctrls, nullptr, &msgid);
    LDAPMessage* res = nullptr;
    LDAPControl** rctrls = nullptr;
    int err = rc;
    if (rc == LDAP_SUCCESS) {
        timeval tv{10, 0};
        if (ldap_result(ld, msgid, LDAP_MSG_ALL, &tv, &res) > 0) {
            ldap_parse_result(ld, res, &err, nullptr, nullptr, nullptr, &rctrls, 1);
        } else {
            err = LDAP_SERVER_DOWN;
        }
    }
    LDAPPasswordPolicyError pperr = PP_noError;
    bool expiring = false;
    if (rctrls != nullptr) {
        if (LDAPControl* c =
                ldap_control_find(LDAP_CONTROL_PASSWORDPOLICYRESPONSE, rctrls, nullptr)) {
            ber_int_t expire = -1;
            ber_int_t grace = -1;
            ldap_parse_passwordpolicy_control(ld, c, &expire, &grace, &pperr);
            expiring = grace >= 0;
        }
        ldap_controls_free(rctrls);
    }
    if (ppolicy != nullptr) {
        ldap_control_free(ppolicy);
    }
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    if (pperr == PP_passwordExpired || (err == LDAP_SUCCESS && expiring)) {
        out.status = REG_PASSWORD_EXPIRED;
        out.user = user;
    } else if (pperr == PP_accountLocked || (err != LDAP_SUCCESS && user.locked)) {
        out.status = REG_ACCOUNT_LOCKED;
    } else if (err == LDAP_SUCCESS) {
        out.status = REG_OK;
        out.user = user;
    } else if (err < 0 || err == LDAP_SERVER_DOWN) {
        out.status = REG_SERVER_DOWN;
    } else {
        out.status = REG_INVALID_CREDENTIALS;
    }
    return out;
}

// The result code and password-policy error of an operation's answer.
int answer_of(LDAP* ld, int msgid, LDAPPasswordPolicyError* pperr) {
    LDAPMessage* res = nullptr;
    LDAPControl** rctrls = nullptr;
    int err = LDAP_SERVER_DOWN;
    timeval tv{10, 0};
    if (ldap_result(ld, msgid, LDAP_MSG_ALL, &tv, &res) > 0) {
        ldap_parse_result(ld, res, &err, nullptr, nullptr, nullptr, &rctrls, 1);
    }
    *pperr = PP_noError;
    if (rctrls != nullptr) {
        if (LDAPControl* c =
                ldap_control_find(LDAP_CONTROL_PASSWORDPOLICYRESPONSE, rctrls, nullptr)) {
            ber_int_t expire = -1;
            ber_int_t grace = -1;
            ldap_parse_passwordpolicy_control(ld, c, &expire, &grace, pperr);
        }
        ldap_controls_free(rctrls);
    }
    return err;
}

// The user binds with the old password and changes it with the Password Modify operation
// (RFC 3062), under the password policy. A password that has expired cannot bind; the policy's
// answer to the bind has then proven the old password, and the service's connection changes it.
uint32_t LdapRegistry::change_password(std::string_view name, std::string_view old_password,
                                       std::string_view new_password, int* policy_error) {
    *policy_error = -1;
    if (old_password.empty()) {
        return REG_INVALID_CREDENTIALS;  // an empty password would bind anonymously
    }
    if (new_password.empty()) {
        return REG_UNWILLING;
    }
    User user;
    uint32_t st = find_user(name, &user);
    if (st != REG_OK) {
        return st == REG_NO_SUCH_OBJECT ? REG_INVALID_CREDENTIALS : st;
    }
    LDAP* ld = nullptr;
    if (ldap_initialize(&ld, m_uri.c_str()) != LDAP_SUCCESS) {
        return REG_SERVER_DOWN;
    }
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    LDAPControl* ppolicy = nullptr;
    ldap_create_passwordpolicy_control(ld, &ppolicy);
    LDAPControl* ctrls[] = {ppolicy, nullptr};
    std::string oldpw(old_password);
    std::string newpw(new_password);
    std::string dn = user.dn;
    berval oldb{static_cast<ber_len_t>(oldpw.size()), oldpw.data()};
    berval newb{static_cast<ber_len_t>(newpw.size()), newpw.data()};
    berval id{static_cast<ber_len_t>(dn.size()), dn.data()};
    int msgid = 0;
    LDAPPasswordPolicyError pperr = PP_noError;
    int err = ldap_sasl_bind(ld, dn.c_str(), LDAP_SASL_SIMPLE, &oldb, ctrls, nullptr, &msgid);
    if (err == LDAP_SUCCESS) {
        err = answer_of(ld, msgid, &pperr);
    }
    const bool expired = pperr == PP_passwordExpired;
    uint32_t out = REG_OK;
    if (err != LDAP_SUCCESS && !expired) {
        out = pperr == PP_accountLocked || user.locked ? REG_ACCOUNT_LOCKED
              : err < 0 || err == LDAP_SERVER_DOWN     ? REG_SERVER_DOWN
                                                       : REG_INVALID_CREDENTIALS;
    } else {
        std::unique_lock g(m_lock, std::defer_lock);
        LDAP* use = ld;
        if (expired) {
            g.lock();
            st = connect_locked();
            use = st == REG_OK ? m_ld : nullptr;
        }
        if (use == nullptr) {
            out = st;
        } else {
            err = ldap_passwd(use, &id, expired ? nullptr : &oldb, &newb, ctrls, nullptr, &msgid);
            if (err == LDAP_SUCCESS) {
                err = answer_of(use, msgid, &pperr);
            }
            if (err == LDAP_SUCCESS) {
                out = REG_OK;
            } else if (err == LDAP_CONSTRAINT_VIOLATION) {
                out = REG_CONSTRAINT_VIOLATION;
                *policy_error = pperr != PP_noError ? static_cast<int>(pperr) : -1;
            } else if (err == LDAP_INVALID_CREDENTIALS) {
                out = REG_INVALID_CREDENTIALS;
            } else if (err < 0 || err == LDAP_SERVER_DOWN) {
                out = REG_SERVER_DOWN;
            } else {
                out = REG_UNWILLING;
            }
        }
    }
    if (ppolicy != nullptr) {
        ldap_control_free(ppolicy);
    }
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return out;
}

}  // namespace

std::unique_ptr<Registry> make_ldap_registry(uint32_t* status, std::string* error) {
    std::string uri;
    std::string suffix;
    std::string bind_dn;
    std::string pwd_file;
    ks_settings_get("ksira", "ldap-uri", &uri);
    ks_settings_get("ksira", "ldap-suffix", &suffix);
    ks_settings_get("ksira", "ldap-bind-dn", &bind_dn);
    std::string pwd;
    if (ks_settings_get("ksira", "ldap-bind-pwd-file", &pwd_file)) {
        std::ifstream in(pwd_file);
        std::getline(in, pwd);
    }
    if (uri.empty() || suffix.empty()) {
        *error = "[ksira] ldap-uri and ldap-suffix must be set";
        *status = REG_OPERATIONS_ERROR;
        return nullptr;
    }
    auto reg = std::make_unique<LdapRegistry>(uri, suffix, bind_dn, pwd);
    *status = reg->connect();
    if (*status != REG_OK) {
        *error = "cannot bind to " + uri + " (status " + std::to_string(*status) + ")";
        return nullptr;
    }
    return reg;
}

}  // namespace ksreg
