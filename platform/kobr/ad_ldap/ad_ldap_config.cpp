/*
 * Reads the adapter's stanza file into an ad_ldap_config and brings the file itself up to date on
 * the way. ad_ldap_read_config opens the file, refuses one that holds passwords and is readable by
 * others, and has read_keys fill a local config through a Reader, which notes every edit made to
 * the properties. The file is written back only when read_keys succeeded and something changed,
 * and the caller's config is replaced only on success. The order inside read_keys matters: SSL
 * use, the domain mode and the primary domain are settled first because later keys are judged by
 * them.
 */
#include "platform/kobr/ad_ldap/ad_ldap_config.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <new>

#include "platform/kobr/ad_ldap/ad_ldap_trace.h"
#include "platform/ksutil/ksutil.h"
#include "platform/ksz/secret.h"
#include "platform/ksz/zstanza_file_properties.h"

namespace {

// These lists are written into the administrator's file as they stand, above the key they explain,
// so an edit here changes what later upgrades write. This one is added when an old primary-domain
// value is rewritten.
const std::initializer_list<const char*> kPrimaryDomainComments = {
    "# ", "#** IMPORTANT NOTE: ", "#     Starting KSX version 6.0 the new separator",
    "#     \"|\" is used as separator for the syntax of the primary-domain ",
    "#     entry instead of \":\" because of the IPv6 support. "};
const std::initializer_list<const char*> kDomainComments = {
    "# ", "#** IMPORTANT NOTE: ", "#     Starting KSX version 6.0 the new separator",
    "#     \"|\" is used as separator for the syntax of the domain entry ",
    "#     instead of \":\" because of the IPv6 support. "};
const std::initializer_list<const char*> kDynamicGroupsComments = {
    "# Dynamic Group support.  Default is \"no\" for not enabled",
    "# Change the value to \"yes\" to enable dynamic group support in KSX.",
    "# NOTE: Before changing this value to \"yes\". It's necessary to make",
    "# sure that KSX Policy server also has the dynamic group support enabled.",
    "# On the other hand, it's optional for the blade server to disable this",
    "# option while it's enabled in KSX Policy server.  The blade will not",
    "# benefit from the dynamic group support. "};
// Written as comment lines: each carries the comment mark, or the file would not read again.
const std::initializer_list<const char*> kChangePwdComments = {
    "# Change password using LDAP APIs.  This allows a user change password",
    "# request to be done using LDAP APIs directly instead of using the Policy Server",
    "# administration option  to set the password.  Using the LDAP change password",
    "# API allows the Active Directory server to enforce its password policy.",
    "# yes - change password request using LDAP APIs",
    "# no - change password request using the Policy Server", "# default value = no"};
// The range and default told here belong with the clamp and the "16" in read_keys; change them
// together.
const std::initializer_list<const char*> kMaxConnectionsComments = {
    "# The following parameter specifies the number of concurrent",
    "# connections with each Microsoft Active Directory domain.",
    "# The valid range is 2 - 16.  The default is 16."};
const std::initializer_list<const char*> kEmailComments = {
    "# E-mail/alternate format UPN support for user ID.  This support ensures that",
    "# Orvane Kelvani Sentrix works with Microsoft Active Directory registry when",
    "# the userPrincipalName attribute of Active Directory user object is required",
    "# to have non-default value. E-mail address is an example of non-default value.",
    "# Default value is \"no\" for not enabled.    To enable this support, change",
    "# the default value to \"yes\".",
    "# WARNING: In order to fully enable this support, it must be enabled in all",
    "# Orvane Kelvani Sentrix run time configured environment.",
    "# If this property is enabled manually using Kelvani ksadmin utility, the property",
    "# for ad-gc-server and ad-gc-port also need to be modified accordingly."};
const std::initializer_list<const char*> kGcServerComments = {
    "# Active Directory (AD) hostname for the Global Catalog Server.  This value is",
    "# in affective when the e-mail format UPN support is enabled. ",
    "# Of all other things, this server also contains partial user object cache which",
    "# hold Global Catalog searchable user attributes for quick search.  It is used",
    "# along with the GC port when search is performed via LDAP APIs.", "# Syntax",
    "# ad-gc-server = gc1.example.com", "# ad-gc-server = gc2.example.com"};
// The two ports named here are the ones read_keys sets, 3268 without SSL and 3269 with it.
const std::initializer_list<const char*> kGcPortComments = {
    "# AD Global Catalog port use when e-mail format UPN support is enabled.",
    "# This port is used along with the global catalog server hostname to search",
    "# for user object in Active Directory to find the actual AD domain of a user.",
    "# Defauft value is set to Microsoft defined port for global catalog which is",
    "# either 3268 or 3269 for non-SSL/SSL respectively."};
const std::initializer_list<const char*> kReturnRegistryIdComments = {
    "# Indicate whether the KOBR registry to return the Sentrix user",
    "# identity as it is stored in the registry or the value entered by the user.",
    "# Value:", "#   yes - return the user identity as it is stored in the registry",
    "#   no  - return the entered value", "# Default value: no "};
// Any letter case will do, but nothing else counts: "1" and "on" are not yes.
bool is_yes(const std::string& v) {
    return strcasecmp(v.c_str(), "yes") == 0 || strcasecmp(v.c_str(), "true") == 0;
}
// Not the opposite of is_yes: a value such as "maybe" is neither, which lets read_keys reject it
// for multi-domain and usessl.
bool is_no(const std::string& v) {
    return strcasecmp(v.c_str(), "no") == 0 || strcasecmp(v.c_str(), "false") == 0;
}

// Gives read_keys and parse_domains access to the one stanza and remembers whether they edited it.
// Edits stay in memory until ad_ldap_read_config stores the file, so each method that edits must
// set m_changed or its work would be lost.
class Reader {
  public:
    explicit Reader(ZStanzaFileProperties* props) : m_props(props) {}

    bool exists(const char* key) const { return m_props->hasEntry(ADLDAP_STANZA, key); }
    // The value, "" when the key is absent.
    std::string text(const char* key) const {
        const char* v = m_props->getProperty(ADLDAP_STANZA, key);
        return v != nullptr ? v : "";
    }
    // An absent key and an unknown word both read as off, without an error.
    bool flag(const char* key) const { return is_yes(text(key)); }

    // Sets the key, its comment lines ahead of it when asked for.
    void set(const char* key, const std::string& value,
             const std::initializer_list<const char*>* comments) {
        m_props->setProperty(ADLDAP_STANZA, key, value.c_str());
        if (comments != nullptr) {
            comment(key, *comments);
        }
        m_changed = true;
    }
    void comment(const char* key, const std::initializer_list<const char*>& lines) {
        for (const char* line : lines) {
            m_props->addEntryComment(ADLDAP_STANZA, key, line);
        }
        m_changed = true;
    }
    // A missing key written with its default and comments; true when it was missing.
    bool default_for(const char* key, const char* value,
                     const std::initializer_list<const char*>& comments) {
        // A key that is present is left alone whatever its value, so the administrator's choice
        // survives and a file already brought up to date is not changed again.
        if (exists(key)) {
            return false;
        }
        set(key, value, &comments);
        return true;
    }

    // For keys that may stand several times in the stanza, such as domain or ad-gc-server.
    std::vector<std::string> values(const char* key) const {
        return m_props->entryValues(ADLDAP_STANZA, key);
    }
    // Drops the whole entry before adding the list back in its order, so the caller must pass all
    // values, unchanged ones included.
    void replace_values(const char* key, const std::vector<std::string>& values) {
        m_props->removeEntry(ADLDAP_STANZA, key);
        for (const auto& v : values) {
            m_props->addValue(ADLDAP_STANZA, key, v.c_str());
        }
        m_changed = true;
    }
    bool changed() const { return m_changed; }

  private:
    // Borrowed: the properties must outlive the reader.
    ZStanzaFileProperties* m_props;
    // Once set it stays set, even if a later edit puts the old value back.
    bool m_changed = false;
};

// A password of the file: sealed, or in clear (then said once). False when a sealed value
// does not open.
bool read_secret(const std::string& path, const char* key, const std::string& stored,
                 std::string* clear) {
    // The stored text itself tells whether it is sealed. One that does not open is an error and is
    // never taken as a clear password.
    if (ks_is_obfuscated(stored)) {
        if (!ks_deobfuscate_value(stored, clear)) {
            ADLDAP_TRACE(1, "The %s value of %s does not unseal", key, path.c_str());
            return false;
        }
        return true;
    }
    // A clear password still works. The warning names the key and the file but not the value.
    adldap_warning("%s of %s is stored unsealed", key, path.c_str());
    *clear = stored;
    return true;
}

uint32_t parse_domains(Reader* r, const char* key,
                       const std::initializer_list<const char*>& comments,
                       std::vector<ad_domain_entry>* out) {
    // First upgrades values still written with the old separator, then parses them all. Works on a
    // copy, since the entry is removed when the values are replaced.
    std::vector<std::string> values = r->values(key);
    bool rewritten = false;
    for (auto& v : values) {
        // One upgraded value is enough to write back the whole list, as values are replaced per
        // key: with two values of which one is old, both are written again in their order.
        if (!v.empty() && ad_ldap_upgrade_domain_value(&v)) {
            rewritten = true;
        }
    }
    if (rewritten) {
        // So far this changes only the properties in memory; if a value turns out invalid below,
        // the file keeps its old text.
        r->replace_values(key, values);
        r->comment(key, comments);
    }
    for (const auto& v : values) {
        if (v.empty()) {
            // A key with only empty values adds nothing and so counts as no domain at all.
            continue;
        }
        ad_domain_entry entry;
        if (uint32_t st = ad_ldap_parse_domain_entry(v, &entry); st != RSPI_SUCCESS) {
            ADLDAP_TRACE(1, "Invalid AD domain value %s (0x%X)", v.c_str(), st);
            // The first bad value ends the reading. Entries already added stay in the list, which
            // is dropped with the rest of the local config.
            return st;
        }
        // Appends and never clears, so the primary domain and the other domains can be collected
        // into one list by two calls.
        out->push_back(std::move(entry));
    }
    return RSPI_SUCCESS;
}

uint32_t read_keys(const std::string& path, Reader* r, const std::string& caller_bind_id,
                   const std::string& caller_bind_pwd, ad_ldap_config* c) {
    std::string v = r->text("enabled");
    // An absent or empty key counts as enabled; any word other than yes or true gives the same
    // status as a broken file.
    if (!v.empty() && !is_yes(v)) {
        ADLDAP_TRACE(1, "Not enabled (enabled=%s)!", v.c_str());
        return RSPI_INVALID_CONFIG;
    }
    v = r->text("multi-domain");
    // yes, true and admd select mode 2. An empty value, no or false leaves the field as it was,
    // and other words are refused. Below, 0 is handled as a single domain and 2 as several.
    if (is_yes(v) || strcasecmp(v.c_str(), "admd") == 0) {
        c->multiDomain = 2;
    } else if (!v.empty() && !is_no(v)) {
        ADLDAP_TRACE(1, "Multi-domain (%s) invalid!", v.c_str());
        return RSPI_INVALID_CONFIG;
    }
    v = r->text("usessl");
    if (is_yes(v)) {
        // Settled early, as the password change check and the global catalog port below depend on
        // it.
        c->pool.useSSL = true;
    } else if (!v.empty() && !is_no(v)) {
        ADLDAP_TRACE(1, "usessl (%s) invalid!", v.c_str());
        return RSPI_INVALID_CONFIG;
    }

    ad_ldap_ssl_flags flags;
    flags.sslv3 = r->flag("ssl-v3-enable");
    flags.tls10 = r->flag("tls-v10-enable");
    flags.tls11 = r->flag("tls-v11-enable");
    flags.tls12 = r->flag("tls-v12-enable");
    c->pool.sslCipherSpecs = r->text("ssl-tls-cipher-specs");
    c->pool.tls12CipherSpecs = r->text("tls-v12-cipher-specs");
    // No compliance mode set counts as "none", as for the SSL client itself.
    const char* mode = getCompliance();
    // The cipher texts are read before this call because it gets them by pointer, along with the
    // protocols, and may change them.
    ad_ldap_configure_protocols(mode != nullptr ? mode : "none", flags, &c->pool.sslProtocols,
                                &c->hasProtocols, &c->pool.sslCipherSpecs,
                                &c->pool.tls12CipherSpecs);

    c->pool.sslKeyFile = r->text("ssl-keyfile");
    c->sslKeyFileLabel = r->text("ssl-keyfile-label");
    // An absent key file password is accepted here; only a sealed one that does not open is an
    // error. The password change option below is stricter.
    if (std::string s = r->text("ssl-keyfile-pwd");
        !s.empty() && !read_secret(path, "ssl-keyfile-pwd", s, &c->pool.sslKeyFilePwd)) {
        return RSPI_INVALID_CONFIG;
    }
    // The caller's id and password count only as a pair. With just one of them given both come
    // from the file, so an id is never joined with a password from the other source.
    if (!caller_bind_id.empty() && !caller_bind_pwd.empty()) {
        c->bindId = caller_bind_id;
        c->bindPwd = caller_bind_pwd;
    } else {
        c->bindId = r->text("bind-id");
        if (std::string s = r->text("bind-pwd");
            !s.empty() && !read_secret(path, "bind-pwd", s, &c->bindPwd)) {
            return RSPI_INVALID_CONFIG;
        }
    }
    // Read for a single domain only and turned into DNs at the very end, since that needs the DN
    // of the root domain.
    std::string dnforks = c->multiDomain == 0 ? r->text("dnforks") : "";

    // The primary domain is parsed first so that it lands at index 0, where the root is taken from
    // below.
    if (uint32_t st = parse_domains(r, "primary-domain", kPrimaryDomainComments, &c->domains);
        st != RSPI_SUCCESS) {
        return st;
    }
    // Must be taken between the two calls: once the other domains are added, a list with entries
    // no longer tells whether a primary one was given.
    bool has_primary = !c->domains.empty();
    if (uint32_t st = parse_domains(r, "domain", kDomainComments, &c->domains);
        st != RSPI_SUCCESS) {
        return st;
    }

    // atoi gives 0 for a missing value or one that is no number.
    c->pool.ldapClientTimeout = std::atoi(r->text("ldap-client-timeout").c_str());
    // A missing key is written with its default first, so the flag read right after sees what the
    // file will hold.
    r->default_for("dynamic-groups-enabled", "no", kDynamicGroupsComments);
    c->dynamicGroupsEnabled = r->flag("dynamic-groups-enabled");
    r->default_for("change-pwd-using-ldap-api", "no", kChangePwdComments);
    c->changePwdUsingLdapApi = r->flag("change-pwd-using-ldap-api");
    // Changing a password over LDAP needs SSL, a key file and its password together; one missing
    // fails the whole read, and no key added so far reaches the file.
    if (c->changePwdUsingLdapApi &&
        (!c->pool.useSSL || c->pool.sslKeyFile.empty() || c->pool.sslKeyFilePwd.empty())) {
        ADLDAP_TRACE(1,
                     "SSL is required when the change user password using LDAP API option is "
                     "enabled.  Error returned 0x%X",
                     RSPI_SSL_REQUIRED);
        return RSPI_SSL_REQUIRED;
    }
    if (!r->default_for("max-connections-per-ad-domain", "16", kMaxConnectionsComments)) {
        // Out-of-range values are pulled in, not refused: "1" gives 2, "abc" reads as 0 and gives
        // 2, and anything above ADLDAP_MAX_SLOTS gives that limit.
        int n = std::atoi(r->text("max-connections-per-ad-domain").c_str());
        c->pool.maxConnections = n < 2 ? 2 : n > ADLDAP_MAX_SLOTS ? ADLDAP_MAX_SLOTS : n;
    } else {
        // The key was missing and has just been written as "16"; keep that text and the constant
        // in step, or this read and the next could differ.
        c->pool.maxConnections = ADLDAP_MAX_SLOTS;
    }
    // Only when the main key was missing are the two global catalog keys added along with it. It
    // then reads "no", so the block below is skipped on this run.
    if (r->default_for("use-email-as-user-id", "no", kEmailComments)) {
        r->default_for("ad-gc-server", "", kGcServerComments);
        r->default_for("ad-gc-port", c->pool.useSSL ? "3269" : "3268", kGcPortComments);
    }
    c->useEmailAsUserId = r->flag("use-email-as-user-id");
    if (c->useEmailAsUserId) {
        // A missing key and one with only empty values get separate trace lines, but the same
        // message and status.
        if (!r->exists("ad-gc-server")) {
            ADLDAP_TRACE(1, "gc server property is missing from the conf file.  GC server is "
                            "required if email support is enabled");
            adldap_message(ADLDAP_MSG_NO_GC_SERVER, "%s", path.c_str());
            return RSPI_INVALID_CONFIG;
        }
        for (const auto& s : r->values("ad-gc-server")) {
            if (!s.empty()) {
                // Joins the servers with a bar and none at the front: gc1.example.com and
                // gc2.example.com give "gc1.example.com|gc2.example.com".
                c->gcServerList += (c->gcServerList.empty() ? "" : "|") + s;
            }
        }
        ADLDAP_TRACE(6, "GC list %s", c->gcServerList.c_str());
        if (c->gcServerList.empty()) {
            ADLDAP_TRACE(1, "gc server property's value is empty.  GC server is required if "
                            "email support is enabled");
            adldap_message(ADLDAP_MSG_NO_GC_SERVER, "%s", path.c_str());
            return RSPI_INVALID_CONFIG;
        }
        // The port follows from SSL alone, and the file is made to agree: with SSL on, a stored
        // 3268 is replaced by 3269. Its comments are left out of that correction, as the key is
        // already there.
        c->gcPort = c->pool.useSSL ? 3269 : 3268;
        std::string port = std::to_string(c->gcPort);
        if (!r->default_for("ad-gc-port", port.c_str(), kGcPortComments) &&
            r->text("ad-gc-port") != port) {
            r->set("ad-gc-port", port, nullptr);
        }
        // Either key is enough, and both are ignored while e-mail ids are off.
        c->useAltUpn = r->flag("use-alt-upn-for-user-import") ||
                       r->flag("authenticate-with-alt-upn-and-sam");
    }
    r->default_for("kobr-return-registry-id", "no", kReturnRegistryIdComments);
    v = r->text("kobr-return-registry-id");
    c->returnRegistryId = !v.empty() && v[0] != '<' && is_yes(v);
    c->deleteStaleUsers = r->flag("delete-stale-users");

    // The checks of the whole.
    if (c->domains.empty()) {
        ADLDAP_TRACE(1, "DC list missing from config file");
        return RSPI_INVALID_CONFIG;
    }
    // Compares each pair once, ignoring case. Primary and other domains share the list, so one
    // named under both keys is a duplicate too.
    for (size_t i = 0; i < c->domains.size(); ++i) {
        for (size_t j = i + 1; j < c->domains.size(); ++j) {
            if (strcasecmp(c->domains[i].dottedName.c_str(),
                           c->domains[j].dottedName.c_str()) == 0) {
                ADLDAP_TRACE(1,
                             "There are more that one entry of %s in the domain list.  The "
                             "registry config file contains duplicate Active Directory "
                             "domain information.",
                             c->domains[i].dottedName.c_str());
                return RSPI_INVALID_CONFIG;
            }
        }
    }
    if (c->multiDomain == 0 && c->domains.size() > 1) {
        ADLDAP_TRACE(1, "Single Domain does not support multiple DC list entries!");
        return RSPI_INVALID_CONFIG;
    }
    // Several domains need an explicit primary-domain; for a single one a plain domain entry will
    // do and becomes the root.
    if (c->multiDomain == 2 && !has_primary) {
        ADLDAP_TRACE(1, "Root domain controller data is required!");
        return RSPI_INVALID_CONFIG;
    }
    // Index 0 is the primary domain or, for a single domain without one, its only entry.
    c->root = 0;
    // Tested here and not where it is read, so the rule is the same for ids from the caller and
    // from the file.
    if (c->bindId.empty()) {
        ADLDAP_TRACE(1, "Bind ID is required!");
        return RSPI_INVALID_CONFIG;
    }
    if (c->bindPwd.empty()) {
        ADLDAP_TRACE(1, "Bind password is required!");
        return RSPI_INVALID_CONFIG;
    }
    const std::string& root_dn = c->domains[c->root].dn;
    // With several domains the text is empty, as it was never read.
    if (uint32_t st = ad_ldap_relative_dnforks(dnforks, root_dn, &c->dnForKS);
        st != RSPI_SUCCESS) {
        return st;
    }
    return RSPI_SUCCESS;
}

}  // namespace

uint32_t ad_ldap_read_config(const std::string& path, const std::string& management_domain,
                             const std::string& caller_bind_id,
                             const std::string& caller_bind_pwd, ad_ldap_config* config) {
    std::string file = path;
    if (file.empty()) {
        // The path from ks_get_path is released with free once it has been copied, also on the
        // early return.
        std::unique_ptr<char, decltype(&free)> p(ks_get_path(ADLDAP_DEFAULT_CONFIG), &free);
        if (p == nullptr) {
            return RSPI_INVALID_CONFIG;
        }
        file = p.get();
    }
    ADLDAP_TRACE(6, "looking for conf file = %s\n", file.c_str());
    // Everything is gathered in this local, so a failure leaves the caller's config as it was.
    ad_ldap_config c;
    uint32_t status = RSPI_SUCCESS;
    try {
        ZStanzaFileProperties props(file.c_str());
        // The permission check applies only when the file has one of the two password keys. A file
        // that cannot be examined is refused like one that others may read; group read access is
        // accepted. No password has been copied to the local config yet, so returning directly
        // skips no clearing.
        if (props.hasEntry(ADLDAP_STANZA, "bind-pwd") ||
            props.hasEntry(ADLDAP_STANZA, "ssl-keyfile-pwd")) {
            struct stat st {};
            if (stat(file.c_str(), &st) != 0 || (st.st_mode & S_IROTH) != 0) {
                adldap_warning("%s holds a password and may be read by others: refused",
                               file.c_str());
                return RSPI_INVALID_CONFIG;
            }
        }
        Reader reader(&props);
        status = read_keys(file, &reader, caller_bind_id, caller_bind_pwd, &c);
        // After a failure the edits are dropped, and a file that needed none is not rewritten.
        // Storing happens inside the try, so an exception it raises that is caught below turns the
        // whole read into a failure.
        if (status == RSPI_SUCCESS && reader.changed()) {
            props.store(file.c_str());
        }
    } catch (const ZInvalidDataException& e) {
        ADLDAP_TRACE(9, "%s Exception caught. \n", "ZException");
        ADLDAP_TRACE(1, "TRY failed: line %d: %s", e.getLineNumber(), e.getText());
        status = RSPI_INVALID_CONFIG;
    } catch (const ZException& e) {
        ADLDAP_TRACE(9, "%s Exception caught. \n", "ZException");
        ADLDAP_TRACE(1, "TRY failed: %s:%d", e.getSourceFile(), e.getSourceLine());
        status = RSPI_INVALID_CONFIG;
    } catch (const std::bad_alloc&) {
        status = RSPI_NO_MEMORY;
    }
    if (status == RSPI_SUCCESS) {
        // Derived last, as the bind DN draws on the DNs that read_keys has just settled. A
        // management domain of Default gives cn=Default.
        c.domainCN = "cn=" + management_domain;
        c.bindDN = ad_ldap_bind_dn(c.bindId, management_domain, c.dnForKS,
                                   c.domains[c.root].dn);
        *config = std::move(c);
    } else {
        // Passwords read before the failure are wiped before the local config goes away.
        // explicit_bzero is used because the compiler could drop a plain memset on memory about to
        // be released.
        explicit_bzero(c.bindPwd.data(), c.bindPwd.size());
        explicit_bzero(c.pool.sslKeyFilePwd.data(), c.pool.sslKeyFilePwd.size());
    }
    ADLDAP_TRACE(6, "status:  0x%8.8lx\n", static_cast<unsigned long>(status));
    return status;
}
