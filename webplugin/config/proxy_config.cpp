/*
 * Registers the authorization server with the policy server, builds its groups, ACLs and object
 * spaces, writes kswebgtw.conf and creates the service, or takes these back. processOptions fills
 * the members from the command line, needsInformation logs in or marks open questions, and
 * requestInformation asks them. configure and unconfigure then run their steps over the one admin
 * context that openAdminContext leaves in m_adminContext. Steps also share flags: createAcls sets
 * m_aclCreated, which configureObjectSpace reads to attach the ACL. Direct changes of the
 * configuration file go through update_conf, while the admin library is handed the file's path.
 */
#include "webplugin/config/proxy_config.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/kobr/kobr.h"
#include "platform/ksutil/settings.h"
#include "platform/ksz/secret.h"
#include "platform/ksz/zstanza_file_properties.h"
#include "platform/svcmgr/svcmgr.h"
#include "serviceability/svc/ks_svc.h"
#include "webplugin/config/config_main.h"
#include "webplugin/core/sundry/domain_names.h"
#include "webplugin/core/sundry/registry_type.h"
#include "webplugin/core/system/install_dirs.h"
#include "webplugin/core/file/paths.h"

namespace {

// Statuses and messages.
constexpr uint32_t kNotResponding = 0x35E1E0D8;
constexpr uint32_t kAdminFailed = 0x35E1E0D9;
constexpr uint32_t kNoContext = 0x35E1E196;
constexpr uint32_t kNoDomain = 0x35E1E1D0;
constexpr uint32_t kNoObfuscationKey = 0x35E1E1D1;
constexpr uint32_t kCommandFailed = 0x35E1E197;
constexpr uint32_t kBadAdminDn = 0x35E1E19D;
constexpr uint32_t kConfigFailed = 0x35E1E0F3;
constexpr uint32_t kServerFailed = 0x35E1E0F6;
constexpr uint32_t kAclsFailed = 0x35E1E0F9;
constexpr uint32_t kIpcFailed = 0x35E1E0C6;
constexpr uint32_t kServiceFailed = 0x35E1E0D3;
constexpr uint32_t kObjSpaceFailed = 0x35E1E0F7;
constexpr uint32_t kVhostsFailed = 0x35E1E0CD;
constexpr uint32_t kFileOpen = 0x35E1E0E9;
constexpr uint32_t kStanzaAccess = 0x35E1E0EA;
constexpr uint32_t kEntryAccess = 0x35E1E0EB;
constexpr uint32_t kMissingOptions = 0x35E1E0EC;
constexpr uint32_t kInternal = 0x35F0240B;
constexpr uint32_t kNoMemory = 0x35F0200C;
constexpr uint32_t kServerDescription = 0x35E1E044;
constexpr uint32_t kServiceDescription = 0x35E1E04E;
constexpr uint32_t kRootDescription = 0x35E1E09C;
constexpr uint32_t kHostDescription = 0x35E1E09B;
constexpr uint32_t kObjSpaceUnconfigFailed = 0x35E1E0F8;
constexpr uint32_t kServiceRemoveFailed = 0x35E1E0D6;
constexpr uint32_t kAclsDeleteFailed = 0x35E1E0FA;
constexpr uint32_t kUnregisterFailed = 0x35E1E0EE;
constexpr uint32_t kUnconfigFailed = 0x35E1E0F5;
constexpr uint32_t kPromptHost = 0x35E1E0B2;
constexpr uint32_t kPromptAdminId = 0x35E1E085;
constexpr uint32_t kPromptAdminPwd = 0x35E1E084;
constexpr uint32_t kPromptPort = 0x35E1E08A;
constexpr uint32_t kAskRemove = 0x35E1E0A4;
constexpr uint32_t kMissingItem = 0x35E1E1A8;
constexpr uint32_t kMissingItemStatus = 0x35E1E1A9;
constexpr uint32_t kBadRemove = 0x35E1E1AA;
constexpr uint32_t kBadRemoveStatus = 0x35E1E1AB;
constexpr uint32_t kPasswordFile = 0x35E1E1BC;
constexpr uint32_t kPasswordFileStatus = 0x35E1E1BD;
// Given to checkAdminResponse where no particular failure is to be accepted. reportAnswer also
// stays silent for an answer that carries this code.
constexpr uint32_t kNoCode = 0xFFFFFFFF;
// Lets a repeated configuration pass over a host whose object space was made earlier.
constexpr uint32_t kObjSpaceExists = KQADMIN_E_OBJSPACE_EXISTS;

constexpr char kDefaultAcl[] = "default-kswebgtw";
constexpr char kServerName[] = "KSWebGTW";
constexpr char kServerDisplayName[] = "Security Sentrix Plug-in for Web Servers";
constexpr char kAznStanza[] = "aznapi-configuration";
constexpr char kMechStanza[] = "authentication-mechanisms";
constexpr char kPluginsStanza[] = "ksweb-plugins";

// One permission of the plug-in's action group: its letter, the message id of its description and
// its type label. Case counts in the letters: "m" is an HTTP action, "M" a WebDAV one.
struct Action {
    const char* letter;
    uint32_t description;
    const char* type;
};
constexpr Action kActions[] = {
    {"r", 0x35E1E0A8, "HTTP"},   {"m", 0x35E1E0A9, "HTTP"},   {"d", 0x35E1E0AA, "HTTP"},
    {"N", 0x35E1E0AB, "WebDAV"}, {"R", 0x35E1E0AC, "WebDAV"}, {"M", 0x35E1E0AD, "WebDAV"},
    {"p", 0x35E1E0AE, "Proxy"},
};

// Callers append file names directly, as in dir_of(GTW_LOG_DIR) + "audit.log", so the directory
// must end in a slash.
std::string dir_of(int type) {
    const char* d = gtw_get_path(type);
    return d != nullptr ? d : "";
}

// A message's text, or the fallback when it cannot be formatted.
std::string message_text(uint32_t id, const char* fallback, const char* arg = nullptr) {
    char* t = arg != nullptr ? ks_sprintf_utf8(id, arg) : ks_sprintf_utf8(id);
    std::string s = t != nullptr ? t : (fallback != nullptr ? fallback : "");
    ks_free(t);
    return s;
}

// Frees a list from the admin library: first its n strings, then the array that held them. With n
// at 0 only the array pointer is passed on.
void free_texts(uint32_t n, char** texts) {
    for (uint32_t i = 0; i < n; ++i) {
        kqadmin_free(texts[i]);
    }
    kqadmin_free(texts);
}

bool equals_nocase(const std::string& a, const char* b) { return gtwcfg_equals_nocase(a, b); }

}  // namespace

// Trims blanks at both ends and folds each inner run of them into one space: "  Default \t Web
// Site " becomes "Default Web Site". A name of blanks alone gives an empty string. Configuration
// and removal both name object spaces through this function, so a change here would keep removal
// from finding spaces made before it.
std::string gtwcfg_objspace_host(const std::string& host) {
    std::string out;
    bool blank = false;
    for (char c : host) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            // The blank is only remembered, and written once another character follows, so
            // trailing blanks vanish. While out is still empty it is not remembered, which drops
            // the leading ones.
            blank = !out.empty();
            continue;
        }
        if (blank) {
            out.push_back(' ');
            blank = false;
        }
        out.push_back(c);
    }
    return out;
}

// Each of these names goes once through the system-id lookup, in place; a name that the lookup
// cannot resolve keeps its text. The server pointer is stored and not owned.
GTWProxyConfig::GTWProxyConfig(GTWWebConfig* server) : m_server(server) {
    for (std::string* name : {&m_loginID, &m_serversGroup, &m_securityGroup, &m_actionGroup,
                              &m_mpaServersGroup, &m_vexgardServersGroup,
                              &m_vexgardMpaServersGroup, &m_adminGroup}) {
        resolveSystemName(*name);
    }
}

// Deletes the admin context before freeing its handle, then wipes both passwords in place.
// OPENSSL_cleanse is needed because a plain overwrite of memory that is about to be released may
// be optimized away.
GTWProxyConfig::~GTWProxyConfig() {
    if (m_adminContext != nullptr) {
        kqadmin_context_delete(m_adminContext, nullptr);
        kqadmin_free(m_adminContext);
    }
    OPENSSL_cleanse(m_adminPwd.data(), m_adminPwd.size());
    OPENSSL_cleanse(m_keyPwd.data(), m_keyPwd.size());
}

// A null server is a programming error and ends the process. The constructor has no such check,
// which is why configure and unconfigure test m_server themselves.
uint32_t GTWProxyConfig::setServer(GTWWebConfig* server) {
    if (server == nullptr) {
        std::abort();
    }
    m_server = server;
    return 0;
}

// The lookup takes the address of a heap string, so it works on a kobr copy, and the pointer it
// leaves is freed at the end. The name changes only when the lookup returns 0; the function itself
// returns 0 either way, so callers ignore its result.
uint32_t GTWProxyConfig::resolveSystemName(std::string& name) {
    char* text = kobr_strdup(name.c_str());
    if (text != nullptr && util_resolve_systemid(&text) == 0) {
        name = text;
    }
    kobr_free(text);
    return 0;
}

// Prints the first message of a failed answer, then frees the response and sets it to null so the
// variable can serve the next call. A null response is ignored and a good one is freed silently.
// KQADMIN_E_NO_SERVER has its own message, since there the policy server did not answer and the
// command is not to blame.
void GTWProxyConfig::reportAnswer(kqadmin_response* resp, const char* command) {
    if (*resp == nullptr) {
        return;
    }
    if (!kqadmin_response_getok(*resp)) {
        uint32_t code = kqadmin_response_getcode(*resp, 0);
        if (code == KQADMIN_E_NO_SERVER) {
            m_io->message(kNotResponding);
            m_io->newLine();
        } else if (code != kNoCode) {
            const char* text = kqadmin_response_getmessage(*resp, 0);
            m_io->message(kCommandFailed, command, text != nullptr ? text : "");
        }
    }
    kqadmin_free(*resp);
    *resp = nullptr;
}

// Turns an answer into a status. A null or good answer gives 0, and so does the accepted code, but
// in that last case the response stays allocated and the caller must free it. Any other failure is
// reported and gives kAdminFailed. Wherever the response is freed here its pointer becomes null,
// so the caller's own kqadmin_free afterwards does not free it twice.
uint32_t GTWProxyConfig::checkAdminResponse(kqadmin_response* resp, const char* command,
                                            uint32_t acceptedCode) {
    if (*resp == nullptr) {
        return 0;
    }
    if (kqadmin_response_getok(*resp)) {
        kqadmin_free(*resp);
        *resp = nullptr;
        return 0;
    }
    if (kqadmin_response_getcode(*resp, 0) == acceptedCode) {
        return 0;
    }
    reportAnswer(resp, command);
    return kAdminFailed;
}

// Logs in with m_loginID and m_adminPwd, dropping the context of an earlier try first. It returns
// 0 with a context, or, when unconfiguring under force, 0 with m_forced set and no login.
// Otherwise it returns the answer's code, or kAdminFailed when that code is 0, because 0 would
// read as success.
uint32_t GTWProxyConfig::openAdminContext(bool configuring) {
    if (m_adminContext != nullptr) {
        kqadmin_context_delete(m_adminContext, nullptr);
        kqadmin_free(m_adminContext);
        m_adminContext = nullptr;
    }
    kqadmin_response resp = nullptr;
    if (kqadmin_context_create3(m_loginID.c_str(), m_adminPwd.c_str(), gtw_get_vr_domain_name(),
                                "UTF8", 0, 0, 0, 0, 0, &m_adminContext, &resp) == 1) {
        kqadmin_free(resp);
        return 0;
    }
    // Without a policy domain the login goes to none, and the answer would blame the password.
    if (std::strcmp(gtw_get_vr_domain_name(), "unknown domain") == 0) {
        const char* ks = gtw_get_ks_path();
        m_io->message(kNoDomain, (std::string(ks != nullptr ? ks : "") + "/etc/ks.conf").c_str());
    } else {
        const char* text = kqadmin_response_getmessage(resp, 0);
        m_io->message(kNoContext, text != nullptr ? text : "");
    }
    m_io->newLine();
    uint32_t code = kqadmin_response_getcode(resp, 0);
    kqadmin_free(resp);
    if (code == 0) {
        code = kAdminFailed;
    }
    // Only unconfiguration may go on without the policy server, since the service and the local
    // files can still be removed. An interactive run asks first, and a status other than 0 from
    // that question goes straight back to the caller.
    if (!configuring && code == KQADMIN_E_NO_SERVER) {
        if (GTWConfig::isInteractive()) {
            if (uint32_t st = askForce(); st != 0) {
                return st;
            }
        }
        if (GTWConfig::getForce()) {
            // With m_forced set, unconfigure does not try the login again, and needsInformation,
            // finding an id but no password, raises no new login question.
            m_forced = true;
            OPENSSL_cleanse(m_adminPwd.data(), m_adminPwd.size());
            m_adminPwd.clear();
            return 0;
        }
    }
    return code;
}

// Creates a group beside the admin group in the registry and treats one that exists as success.
// The new DN is the admin group's DN with "kq-admin" replaced by the name: "cn=kq-admin,o=org" and
// "su-admins" give "cn=su-admins,o=org". It needs an open admin context.
uint32_t GTWProxyConfig::createGroup(const char* name, const char* description) {
    std::string resolved = name;
    resolveSystemName(resolved);
    kqadmin_response resp = nullptr;
    char* adminDn = nullptr;
    if (kqadmin_group_getdn(m_adminContext, m_adminGroup.c_str(), &adminDn, &resp) != 1) {
        uint32_t st = checkAdminResponse(&resp, "kqadmin_group_get", kNoCode);
        kqadmin_free(resp);
        // checkAdminResponse returns 0 for a null answer although the call failed, so kAdminFailed
        // is returned in its place.
        return st != 0 ? st : kAdminFailed;
    }
    kqadmin_free(resp);
    std::string dn = adminDn;
    kqadmin_free(adminDn);
    // The search is case-sensitive and takes the first match. A DN without this text gives no
    // pattern for the new one, so nothing is created.
    size_t at = dn.find("kq-admin");
    if (at == std::string::npos) {
        m_io->logMessage(kBadAdminDn, dn.c_str());
        return kInternal;
    }
    // The DN takes the name as given, while the group id in the calls below is the resolved name.
    std::string newDn = dn.substr(0, at) + name + dn.substr(at + strlen("kq-admin"));
    if (kqadmin_group_create2(m_adminContext, resolved.c_str(), newDn.c_str(), name, 0, &resp) !=
        1) {
        // Reason 1 is what this code takes for "already there", as createAcls does with its
        // variable existed. Creation that ends so is followed by an import of the same DN, and
        // reason 1 from the import counts as done too.
        if (kqadmin_response_getreason(resp) != 1) {
            uint32_t st = checkAdminResponse(&resp, "kqadmin_group_create2", kNoCode);
            kqadmin_free(resp);
            return st != 0 ? st : kAdminFailed;
        }
        kqadmin_free(resp);
        resp = nullptr;
        if (kqadmin_group_import2(m_adminContext, resolved.c_str(), newDn.c_str(), 0, &resp) !=
                1 &&
            kqadmin_response_getreason(resp) != 1) {
            uint32_t st = checkAdminResponse(&resp, "kqadmin_group_import2", kNoCode);
            kqadmin_free(resp);
            return st != 0 ? st : kAdminFailed;
        }
    }
    kqadmin_free(resp);
    resp = nullptr;
    if (description != nullptr && *description != '\0') {
        // The answer is freed unread: a description that cannot be set does not fail the group. An
        // existing group gets the description as well.
        kqadmin_group_setdescription(m_adminContext, resolved.c_str(), description, &resp);
        kqadmin_free(resp);
    }
    return 0;
}

namespace {

// One change of kswebgtw.conf through the stanza-file properties: loaded, changed and stored
// through a new file renamed over it, which keeps the file's mode.
template <class Change>
uint32_t update_conf(GTWConfigIO* io, Change change) {
    // The file is read anew on each call, so a change works on what the previous step or the admin
    // library wrote there.
    std::string path = gtwcfg_conf_path();
    ZStanzaFileProperties p;
    try {
        p.load(path.c_str());
    } catch (const ZException&) {
        io->message(kFileOpen, path.c_str());
        return kMissingOptions;
    }
    // A status other than 0 from the change returns before the store, so the file on disk stays as
    // it was.
    if (uint32_t st = change(p); st != 0) {
        return st;
    }
    try {
        p.store(path.c_str());
    } catch (const ZException&) {
        io->message(kFileOpen, path.c_str());
        return kMissingOptions;
    }
    return 0;
}

}  // namespace

// The file's paths and mechanisms are written first, because the registration call receives that
// same file. The servers' container group is made before the registration, and the two Switch User
// groups after it. The first failure ends the step, and what was done until then stays.
uint32_t GTWProxyConfig::configureServer() {
    std::string logDir = dir_of(GTW_LOG_DIR);
    std::string libDir = dir_of(GTW_RUNTIME_BIN_DIR);
    uint32_t st = update_conf(m_io, [&](ZStanzaFileProperties& p) {
        // A file that has a logaudit entry gets the path in auditlog; one without it gets a logcfg
        // entry. With the log directory "/var/log/" that entry begins "audit:file
        // path=/var/log/audit.log,log_id=audit".
        if (p.getProperty(kAznStanza, "logaudit") != nullptr) {
            p.setProperty(kAznStanza, "auditlog", (logDir + "audit.log").c_str());
        } else {
            p.setProperty(kAznStanza, "logcfg",
                          ("audit:file path=" + logDir +
                           "audit.log,log_id=audit,flush=20,rollover=0,buffer_size=8192,"
                           "queue_size=48")
                              .c_str());
        }
        p.setProperty(kAznStanza, "db-file", (dir_of(GTW_DB_DIR) + "kswebgtw.db").c_str());
        // A mechanism is named only with a library that the runtime holds: one that cannot
        // be loaded stops the server at its start. Without hdrgate and ssoredeem the
        // authentication library's built-in HTTP-header and single-sign-on mechanisms serve.
        for (auto [key, base] : {std::pair{"http-request", "hdrgate"},
                                 std::pair{"cert-ssl", "certgate"},
                                 std::pair{"sso-create", "ssomint"},
                                 std::pair{"sso-consume", "ssoredeem"}}) {
            std::string library = libDir + base + ".so";
            struct stat st {};
            // stat follows links, so a link to a library counts. When the library is missing or is
            // no regular file, the key is not written and an entry the file already has for it
            // stays; the log line tells so and the step goes on.
            if (stat(library.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                p.setProperty(kMechStanza, key, library.c_str());
            } else {
                m_io->log("The runtime has no %s: [%s] %s is not written\n", library.c_str(),
                          kMechStanza, key);
            }
        }
        return 0u;
    });
    if (st != 0) {
        return st;
    }
    if ((st = createGroup("kswebgtw-servers", "Container group for all WebGTW servers.")) != 0) {
        return st;
    }
    std::string description = message_text(kServerDescription,
                                           "Sentrix Plug-In Authorization Server");
    std::string conf = gtwcfg_conf_path();
    std::string keyDir = dir_of(GTW_KEYTAB_DIR);
    // The list ends with a null pointer and points into the members' own strings, so those must
    // not change before the call returns.
    const char* groups[] = {m_securityGroup.c_str(), m_serversGroup.c_str(), nullptr};
    kqadmin_response resp = nullptr;
    // Success is read from the response and not from the call's return value.
    kqadmin_cfg_configureserver3(m_adminContext, conf.c_str(), keyDir.c_str(), kServerName,
                                 m_hostName.c_str(), 1, 0, 1, m_authPort, 1, 0, 0, 0, 2, groups,
                                 description.c_str(), &resp);
    if (checkAdminResponse(&resp, "kqadmin_cfg_configureserver3", kNoCode) != 0) {
        kqadmin_free(resp);
        return kAdminFailed;
    }
    if ((st = createGroup("su-admins",
                          "USE WITH CAUTION - Members of this group can impersonate other users "
                          "via the Switch User operation.")) != 0) {
        return st;
    }
    return createGroup("su-excluded",
                       "Members of this group cannot be impersonated using the Switch User "
                       "operation.");
}

// Creates the action group with its letters, then the default ACL with its entries, each only when
// missing. A failure that blocks the rest returns at once, while a single failed action or ACL
// entry is noted in failed and the work goes on. m_aclCreated tells configureObjectSpace that the
// ACL is new.
uint32_t GTWProxyConfig::createAcls() {
    kqadmin_response resp = nullptr;
    uint32_t n = 0;
    char** actions = nullptr;
    // The listing serves as the existence test. n stays 0 when nothing is listed, and creation is
    // then tried; a group that exists after all answers with reason 1, which passes.
    kqadmin_action_list_in_group(m_adminContext, m_actionGroup.c_str(), &n, &actions, &resp);
    free_texts(n, actions);
    kqadmin_free(resp);
    resp = nullptr;
    uint32_t failed = 0;
    if (n == 0) {
        kqadmin_action_group_create(m_adminContext, m_actionGroup.c_str(), &resp);
        if (kqadmin_response_getreason(resp) != 1 &&
            checkAdminResponse(&resp, "kqadmin_action_group_create", kNoCode) != 0) {
            kqadmin_free(resp);
            return kAdminFailed;
        }
        kqadmin_free(resp);
        resp = nullptr;
        for (const Action& a : kActions) {
            char* text = ks_sprintf_utf8(a.description);
            if (text == nullptr) {
                return kNoMemory;
            }
            kqadmin_action_create_in_group(m_adminContext, a.letter, text, a.type,
                                           m_actionGroup.c_str(), &resp);
            ks_free(text);
            // A failed action fails the step; the loop goes on so that each is reported.
            if (kqadmin_response_getreason(resp) != 1 &&
                checkAdminResponse(&resp, "kqadmin_action_create_in_group", kNoCode) != 0) {
                failed = kAdminFailed;
            }
            kqadmin_free(resp);
            resp = nullptr;
        }
    }
    // The ACL is made with its entries whenever it is missing, also when an earlier run left
    // the action group with its actions.
    kqadmin_acl_create(m_adminContext, kDefaultAcl, &resp);
    // This must be read before checkAdminResponse, which may free the response.
    bool existed = kqadmin_response_getreason(resp) == 1;
    if (!existed && checkAdminResponse(&resp, "kqadmin_acl_create", kNoCode) != 0) {
        kqadmin_free(resp);
        return kAdminFailed;
    }
    kqadmin_free(resp);
    resp = nullptr;
    // An ACL that was there keeps its entries as they are, so changes made by an administrator
    // survive a repeated configuration.
    if (!existed) {
        m_aclCreated = true;
        // With the action group KSWebGTW this gives "BRTabcdmsv[KSWebGTW]Rr". The letters after
        // the bracketed name belong to that group: here R (WebDAV) and r (HTTP) from kActions.
        const std::string admin = "BRTabcdmsv[" + m_actionGroup + "]Rr";
        const std::string other = "T[" + m_actionGroup + "]Rr";
        kqadmin_acl_setgroup(m_adminContext, kDefaultAcl, m_adminGroup.c_str(), admin.c_str(),
                             &resp);
        // Judges the answer in resp, notes a failure and leaves resp null. It has to follow each
        // call below before resp is used again.
        auto check = [&](const char* command) {
            if (checkAdminResponse(&resp, command, kNoCode) != 0) {
                failed = kAdminFailed;
            }
            kqadmin_free(resp);
            resp = nullptr;
        };
        check("kqadmin_acl_setgroup");
        kqadmin_acl_setuser(m_adminContext, kDefaultAcl, m_loginID.c_str(), admin.c_str(), &resp);
        check("kqadmin_acl_setuser");
        kqadmin_acl_setanyother(m_adminContext, kDefaultAcl, other.c_str(), &resp);
        check("kqadmin_acl_setanyother");
        // Users who are not logged in get T alone, without the R and r that any other
        // authenticated user receives above.
        kqadmin_acl_setunauth(m_adminContext, kDefaultAcl, "T", &resp);
        check("kqadmin_acl_setunauth");
        if (uint32_t st = createGroup("kswebgtw-mpa-servers",
                                      "Controls Multiplexing Proxy Agent servers");
            st != 0) {
            return st;
        }
        // The proxy servers' groups get the Proxy action p in place of R and r.
        const std::string proxy = "BRT[" + m_actionGroup + "]p";
        kqadmin_acl_setgroup(m_adminContext, kDefaultAcl, m_mpaServersGroup.c_str(),
                             proxy.c_str(), &resp);
        check("kqadmin_acl_setgroup(default-kswebgtw, kswebgtw-mpa-servers, BRT[KSWebGTW]p)");
        // These two groups are not created here. An entry is made only where the lookup finds the
        // group, under the id it returns, and a group that is not found is no failure.
        for (const std::string* g : {&m_vexgardServersGroup, &m_vexgardMpaServersGroup}) {
            char* id = nullptr;
            if (kqadmin_group_getid(m_adminContext, g->c_str(), &id, nullptr) == 1) {
                kqadmin_acl_setgroup(m_adminContext, kDefaultAcl, id, proxy.c_str(), &resp);
                check("kqadmin_acl_setgroup");
            }
            kqadmin_free(id);
        }
        char* id = nullptr;
        // This entry goes into a second ACL, default-management, which is not created here. It too
        // is added only when the group can be found.
        if (kqadmin_group_getid(m_adminContext, m_serversGroup.c_str(), &id, nullptr) == 1) {
            kqadmin_acl_setgroup(m_adminContext, "default-management", id, "TW", &resp);
            check("kqadmin_acl_setgroup");
        }
        kqadmin_free(id);
    }
    return failed;
}

// Counts the plug-in's object spaces, the root included, and tells whether the root is among them.
// "/KSWebGTW", "/KSWebGTW/www" and "/Other" give a count of 2 with rootListed true.
// removeObjectSpace needs both values to see that only the root is left. On failure they stay 0
// and false.
uint32_t GTWProxyConfig::countPluginSpaces(uint32_t* count, bool* rootListed) {
    kqadmin_response resp = nullptr;
    uint32_t n = 0;
    char** names = nullptr;
    *count = 0;
    *rootListed = false;
    if (kqadmin_objectspace_list(m_adminContext, &n, &names, &resp) != 1) {
        uint32_t st = checkAdminResponse(&resp, "kqadmin_objectspace_list", kNoCode);
        kqadmin_free(resp);
        return st != 0 ? st : kAdminFailed;
    }
    kqadmin_free(resp);
    const std::string root = GTWCFG_ROOT_OBJSPACE;
    for (uint32_t i = 0; i < n; ++i) {
        std::string name = names[i];
        // The root by its exact name, or a space below it: "/KSWebGTWx" is neither.
        if (name == root || name.rfind(root + "/", 0) == 0) {
            ++*count;
            *rootListed = *rootListed || name == root;
        }
    }
    free_texts(n, names);
    return 0;
}

// Runs on every configuration, not only the first. It makes the root space when missing, attaches
// the ACL, creates a space for each selected host and collects the document roots. These are
// written to the file in one change at the end, once all the spaces exist.
uint32_t GTWProxyConfig::configureObjectSpace() {
    std::string selected;
    if (uint32_t st = m_server->getVirtualHosts(selected, nullptr); st != 0) {
        ks_printf_utf8(st);
        return st;
    }
    uint32_t count = 0;
    bool rootListed = false;
    if (uint32_t st = countPluginSpaces(&count, &rootListed); st != 0) {
        return st;
    }
    kqadmin_response resp = nullptr;
    // The ACL is attached when either side is new: the ACL made by createAcls in this run, or the
    // root created just below. When both were there before, the attachment is left as found.
    bool attach = m_aclCreated;
    if (!rootListed) {
        std::string text = message_text(kRootDescription, nullptr);
        kqadmin_objectspace_create(m_adminContext, GTWCFG_ROOT_OBJSPACE, 0, text.c_str(), &resp);
        if (checkAdminResponse(&resp, "kqadmin_objectspace_create", kNoCode) != 0) {
            kqadmin_free(resp);
            return kAdminFailed;
        }
        attach = true;
    }
    if (attach) {
        kqadmin_protobj_attachacl(m_adminContext, GTWCFG_ROOT_OBJSPACE, kDefaultAcl, &resp);
        if (checkAdminResponse(&resp, "kqadmin_protobj_attachacl", kNoCode) != 0) {
            kqadmin_free(resp);
            return kAdminFailed;
        }
    }
    std::vector<std::pair<std::string, std::string>> roots;
    for (const std::string& item : gtwcfg_split_list(selected)) {
        std::string host = gtwcfg_objspace_host(item);
        // Without this test a blank entry would ask for a space named by the root and a bare
        // slash.
        if (host.empty()) {
            continue;
        }
        std::string name = std::string(GTWCFG_ROOT_OBJSPACE) + "/" + host;
        std::string text = message_text(kHostDescription, nullptr, host.c_str());
        kqadmin_objectspace_create(m_adminContext, name.c_str(), 0, text.c_str(), &resp);
        // A space that exists already is accepted. The check then leaves the response allocated,
        // hence the kqadmin_free that follows.
        if (checkAdminResponse(&resp, "kqadmin_objectspace_create", kObjSpaceExists) != 0) {
            kqadmin_free(resp);
            return kAdminFailed;
        }
        kqadmin_free(resp);
        resp = nullptr;
        std::string root;
        // The web server is asked with the name as it stands in the list, while the space and the
        // stanza use the folded name. A host with an empty root gets no doc-root entry.
        if (uint32_t st = m_server->getDocumentRoot(item, root); st != 0) {
            ks_printf_utf8(st);
            return st;
        }
        if (!root.empty()) {
            roots.emplace_back(host, root);
        }
    }
    // The configurator's type name is preferred; the server's own type serves while there is no
    // configurator.
    std::string type = m_server->configurator() != nullptr
                           ? m_server->configurator()->getTypeName()
                           : m_server->type();
    std::string query;
    // The query program is optional: when it cannot be told, the entry is left out and the step
    // still succeeds.
    if (m_server->getQueryContentsProgram(query) != 0) {
        query.clear();
    }
    return update_conf(m_io, [&](ZStanzaFileProperties& p) {
        for (const auto& [host, root] : roots) {
            // For a type "t" and the host "www" the stanza is "t:/KSWebGTW/www".
            std::string stanza = type + ":" + GTWCFG_ROOT_OBJSPACE + "/" + host;
            p.setProperty(stanza.c_str(), "doc-root", root.c_str());
        }
        p.setProperty(kPluginsStanza, "web-server", type.c_str());
        if (!query.empty()) {
            p.setProperty(type.c_str(), "query-contents", query.c_str());
        }
        return 0u;
    });
}

// With SSL off nothing is written, and the ldap entries of the file stay as they are. The password
// entry comes from m_keyPwdSealed, which configure fills before it runs its steps, so this step
// depends on that order.
uint32_t GTWProxyConfig::configureLdapSSL() {
    if (!m_sslEnabled) {
        return 0;
    }
    // The log line tells for each value whether an option or ldap.conf gave it. The password's
    // source is logged, but not the password itself.
    m_io->log("LDAP SSL: key file %s (%s), key label %s (%s), key password (%s), port %u (%s)\n",
              m_keyFile.c_str(), m_fromOption[0] ? "option" : "ldap.conf", m_keyLabel.c_str(),
              m_fromOption[1] ? "option" : "ldap.conf", m_fromOption[2] ? "option" : "ldap.conf",
              m_sslPort, m_fromOption[3] ? "option" : "ldap.conf");
    return update_conf(m_io, [&](ZStanzaFileProperties& p) {
        p.setProperty("ldap", "ssl-keyfile", m_keyFile.c_str());
        p.setProperty("ldap", "ssl-keyfile-dn", m_keyLabel.c_str());
        p.setProperty("ldap", "ssl-port", std::to_string(m_sslPort).c_str());
        p.setProperty("ldap", "ssl-enabled", "yes");
        p.setProperty("ldap", "ssl-keyfile-pwd", m_keyPwdSealed.c_str());
        return 0u;
    });
}

uint32_t GTWProxyConfig::configureProxyInterface() {
    return update_conf(m_io, [](ZStanzaFileProperties& p) {
        p.setProperty("proxy-if", "id", "proxy.sm");
        return 0u;
    });
}

namespace {

// Each host not yet listed as unprotected is added once, at the end of [ksweb-plugins].
void add_unprotected_hosts(ZStanzaFileProperties& p, const std::vector<std::string>& hosts) {
    for (const std::string& host : hosts) {
        // The list is read again for each host, so a name that occurs twice in hosts is still
        // added once.
        std::vector<std::string> listed =
            p.entryValues(kPluginsStanza, "unprotected-virtual-host");
        if (std::find(listed.begin(), listed.end(), host) == listed.end()) {
            p.appendValue(kPluginsStanza, "unprotected-virtual-host", host.c_str());
        }
    }
}

}  // namespace

// Names are compared and stored as the host list gives them, without the folding used for object
// spaces. unconfigureVirtualHosts does the same, so its removal matches what was written here.
uint32_t GTWProxyConfig::configureVirtualHosts() {
    if (m_server == nullptr) {
        return GTWCFG_S_NOT_INIT;
    }
    std::string selected, others;
    if (uint32_t st = m_server->getVirtualHosts(selected, &others); st != 0) {
        return st;
    }
    // A newly protected host leaves the unprotected ones and goes before the protected ones;
    // a host that is not protected is added once, at the stanza's end. Other entries keep
    // their places.
    return update_conf(m_io, [&](ZStanzaFileProperties& p) {
        p.addStanza(kPluginsStanza);
        for (const std::string& host : gtwcfg_split_list(selected)) {
            p.removeValue(kPluginsStanza, "unprotected-virtual-host", host.c_str());
            std::vector<std::string> hosts = p.entryValues(kPluginsStanza, "virtual-host");
            if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
                // Each new host goes to the front, so selecting new hosts x and then y leaves y
                // above x.
                p.insertValue(kPluginsStanza, "virtual-host", host.c_str());
            }
        }
        add_unprotected_hosts(p, gtwcfg_split_list(others));
        return 0u;
    });
}

// Moves the selected hosts from the protected to the unprotected entries. A file without the
// stanza is refused through the change's status, so it is not stored. Each host is taken off the
// protected list before it joins the other.
uint32_t GTWProxyConfig::unconfigureVirtualHosts() {
    if (m_server == nullptr) {
        return GTWCFG_S_NOT_INIT;
    }
    std::string selected;
    if (uint32_t st = m_server->getVirtualHosts(selected, nullptr); st != 0) {
        return st;
    }
    return update_conf(m_io, [&](ZStanzaFileProperties& p) {
        if (!p.hasStanza(kPluginsStanza)) {
            m_io->message(kStanzaAccess, kPluginsStanza, gtwcfg_conf_path().c_str());
            return kMissingOptions;
        }
        std::vector<std::string> hosts = gtwcfg_split_list(selected);
        for (const std::string& host : hosts) {
            p.removeValue(kPluginsStanza, "virtual-host", host.c_str());
        }
        add_unprotected_hosts(p, hosts);
        return 0u;
    });
}

namespace {

constexpr uint32_t kServiceStopFailed = 0x35E1E187;
constexpr uint32_t kServiceCreateFailed = 0x35E1E0D4;

// Stops the service and deletes it, waiting 30 times at most (waitMs each) for the stop.
uint32_t stop_and_delete(svcmgr::ServiceManager& services, int waitMs) {
    // A service that does not exist counts as deleted. It is removed only once it is seen stopped.
    // The loop sleeps at most 30 times and looks at the state once more after the last sleep: with
    // a waitMs of 1000 it gives up after about 30 seconds. A query that fails in another way is
    // simply tried again.
    for (int waits = 0;; ++waits) {
        svcmgr::State state = svcmgr::kStopped;
        int rc = services.queryState(kServerName, &state);
        if (rc == ENOENT) {
            return 0;
        }
        if (rc == 0 && state == svcmgr::kStopped) {
            return services.remove(kServerName) == 0 ? 0 : kServiceStopFailed;
        }
        // A service that still runs or starts is told to stop on each pass; one in another state,
        // such as on its way to a stop, is only waited for.
        if (rc == 0 && (state == svcmgr::kRunning || state == svcmgr::kStartPending) &&
            services.stop(kServerName) != 0) {
            return kServiceStopFailed;
        }
        if (waits == 30) {
            return kServiceStopFailed;
        }
        // usleep counts microseconds, so a waitMs of 500 becomes 500000.
        usleep(static_cast<useconds_t>(waitMs) * 1000);
    }
}

}  // namespace

// Replaces a service of the same name instead of changing it. If the old one cannot be stopped and
// deleted, the step fails before the new one is created.
uint32_t GTWProxyConfig::createService() {
    svcmgr::ServiceManager services(gtwcfg_services_dir(), "");
    // An old service of the name goes first, stopped when it runs.
    if (services.openService(kServerName) == 0) {
        if (uint32_t st = stop_and_delete(services, m_stopWaitMs); st != 0) {
            m_io->message(st);
            return st;
        }
    }
    svcmgr::ServiceConfig config;
    config.name = kServerName;
    config.displayName = kServerDisplayName;
    config.description = message_text(kServiceDescription, "");
    config.argv = {dir_of(0) + "kswebgtw"};  // the install root's bin/
    config.startType = svcmgr::kAutoStart;
    config.restartDelaysMs = {500};
    config.resetAfterS = 20;
    // The result is an errno value, which strerror turns into the reason for the log. The user
    // sees the step's message, which configure prints.
    if (int rc = services.create(config); rc != 0) {
        m_io->log("The service %s cannot be created: %s\n", kServerName, strerror(rc));
        return kServiceCreateFailed;
    }
    return 0;
}

// A service that cannot be opened leaves nothing to remove, which counts as success.
uint32_t GTWProxyConfig::removeService() {
    svcmgr::ServiceManager services(gtwcfg_services_dir(), "");
    if (services.openService(kServerName) != 0) {
        return 0;
    }
    return stop_and_delete(services, m_stopWaitMs);
}

// Runs the steps in the table's order and stops at the first failure; earlier steps are not
// undone. Steps with always at false run only on the first configuration, so a later run handles
// just the object spaces and virtual hosts. It expects an admin context opened beforehand.
uint32_t GTWProxyConfig::configure(bool firstConfiguration) {
    struct Step {
        uint32_t (GTWProxyConfig::*run)();
        bool always;
        uint32_t message;
    };
    // The order matters: createAcls must come before configureObjectSpace, which attaches the ACL
    // it makes. A message of 0 means that a failure prints only kConfigFailed.
    static constexpr Step kSteps[] = {
        {&GTWProxyConfig::configureServer, false, kServerFailed},
        {&GTWProxyConfig::configureLdapSSL, false, 0},
        {&GTWProxyConfig::createAcls, false, kAclsFailed},
        {&GTWProxyConfig::configureProxyInterface, false, kIpcFailed},
        {&GTWProxyConfig::createService, false, kServiceFailed},
        {&GTWProxyConfig::configureObjectSpace, true, kObjSpaceFailed},
        {&GTWProxyConfig::configureVirtualHosts, true, kVhostsFailed},
    };
    if (m_server == nullptr) {
        return GTWCFG_S_NOT_INIT;
    }
    // The key password and the stash of the server's keys are stored sealed under the
    // obfuscation key: without a usable one the run stops before it changes anything.
    if (firstConfiguration &&
        !ks_obfuscate_value(m_sslEnabled ? m_keyPwd : std::string(), &m_keyPwdSealed)) {
        std::string keyFile;
        // This lookup serves only the message. When no key file is set, the text names the
        // settings file where the entry belongs. With SSL on, a second message names the password
        // entry that could not be sealed.
        if (!ks_obfuscation_key_file(&keyFile)) {
            keyFile = "(no [ksz] obfuscation-key-file in " + ks_settings_file_path() + ")";
        }
        m_io->message(kNoObfuscationKey, keyFile.c_str());
        if (m_sslEnabled) {
            m_io->message(kEntryAccess, "ssl-keyfile-pwd", "ldap", gtwcfg_conf_path().c_str());
        }
        m_io->message(kConfigFailed);
        return kConfigFailed;
    }
    for (const Step& s : kSteps) {
        if (!s.always && !firstConfiguration) {
            continue;
        }
        if ((this->*s.run)() != 0) {
            if (s.message != 0) {
                m_io->message(s.message);
            }
            m_io->message(kConfigFailed);
            return kConfigFailed;
        }
    }
    return 0;
}

// Deletes the space of each selected host, then the root if nothing else is left below it. A
// failed delete is reported but does not fail the step; only a host list that cannot be read does.
uint32_t GTWProxyConfig::removeObjectSpace() {
    std::string selected;
    if (uint32_t st = m_server->getVirtualHosts(selected, nullptr); st != 0) {
        ks_printf_utf8(st);
        return st;
    }
    kqadmin_response resp = nullptr;
    for (const std::string& item : gtwcfg_split_list(selected)) {
        // Named as configuration named it.
        std::string name = std::string(GTWCFG_ROOT_OBJSPACE) + "/" + gtwcfg_objspace_host(item);
        kqadmin_objectspace_delete(m_adminContext, name.c_str(), &resp);
        reportAnswer(&resp, "kqadmin_objectspace_delete");
    }
    // The spaces are counted after the deletes. If the root and one other host's space remain, the
    // count is 2 and the root stays for that host.
    uint32_t count = 0;
    bool rootListed = false;
    if (countPluginSpaces(&count, &rootListed) == 0 && count == 1 && rootListed) {
        kqadmin_objectspace_delete(m_adminContext, GTWCFG_ROOT_OBJSPACE, &resp);
        reportAnswer(&resp, "kqadmin_objectspace_delete");
    }
    return 0;
}

// Deletes the ACL, the action group and the server groups once no object space of the plug-in is
// left. While one remains, the root included, it returns 0 and deletes nothing. So the option
// value "acls" alone keeps the ACL as long as the root exists, while "all" removes the selected
// spaces first.
uint32_t GTWProxyConfig::removeAcls() {
    uint32_t count = 0;
    bool rootListed = false;
    if (countPluginSpaces(&count, &rootListed) != 0) {
        return kUnconfigFailed;
    }
    if (count > 0) {
        return 0;
    }
    bool failed = false;
    kqadmin_response resp = nullptr;
    kqadmin_acl_delete(m_adminContext, kDefaultAcl, &resp);
    // The check stands left of the ||, so it runs even after an earlier failure; the other way
    // round, its report would be skipped. An ACL that is already gone is accepted, as is a missing
    // action group below.
    failed = checkAdminResponse(&resp, "kqadmin_acl_delete", KQADMIN_E_NO_ACL) != 0 || failed;
    kqadmin_free(resp);
    resp = nullptr;
    kqadmin_action_group_delete(m_adminContext, m_actionGroup.c_str(), &resp);
    failed = checkAdminResponse(&resp, "kqadmin_action_group_delete", KQADMIN_E_NO_ACTION_GROUP) !=
                 0 ||
             failed;
    kqadmin_free(resp);
    resp = nullptr;
    for (const std::string* g : {&m_mpaServersGroup, &m_serversGroup}) {
        // A group is deleted only when it can be read first, so one that is missing is passed over
        // without a report.
        if (kqadmin_group_get(m_adminContext, g->c_str(), nullptr) == 1) {
            kqadmin_group_delete2(m_adminContext, g->c_str(), 1, &resp);
            failed = checkAdminResponse(&resp, "kqadmin_group_delete2", kNoCode) != 0 || failed;
            kqadmin_free(resp);
            resp = nullptr;
        }
    }
    return failed ? kUnconfigFailed : 0;
}

// Takes the server's identity out of the security group, unregisters the server and deletes its
// database and key files. The files go even when unregistering fails; the result still tells of
// that failure.
uint32_t GTWProxyConfig::unconfigureServer() {
    std::string conf = gtwcfg_conf_path();
    std::string identity;
    try {
        // The identity is read first because the unregistering call below works with the same
        // file. If the file cannot be read or has no entry, the identity stays empty and the group
        // is left alone.
        ZStanzaFileProperties p(conf.c_str());
        const char* v = p.getProperty(kAznStanza, "ks-user-name");
        identity = v != nullptr ? v : "";
    } catch (const ZException&) {
    }
    kqadmin_response resp = nullptr;
    if (!identity.empty()) {
        const char* members[] = {identity.c_str(), nullptr};
        kqadmin_group_removemembers(m_adminContext, m_securityGroup.c_str(), members, &resp);
        // The answer is freed unread, so a membership that cannot be removed does not stop the
        // unregistering.
        kqadmin_free(resp);
        resp = nullptr;
    }
    uint32_t result = 0;
    kqadmin_cfg_unconfigureserver(m_adminContext, conf.c_str(), kServerName, m_hostName.c_str(),
                                  &resp);
    // A server that is not registered (a first configuration that failed before it) has
    // nothing to take back.
    if (checkAdminResponse(&resp, "kqadmin_cfg_unconfigureserver",
                           KQADMIN_E_NO_SUCH_SERVER) != 0) {
        result = kAdminFailed;
    }
    kqadmin_free(resp);
    std::string keys = dir_of(GTW_KEYTAB_DIR);
    for (const std::string& f : {dir_of(GTW_DB_DIR) + "kswebgtw.db",
                                 keys + kServerName + ".kdb", keys + kServerName + ".sth"}) {
        // The result is ignored, so a file that is already gone is no failure.
        unlink(f.c_str());
    }
    return result;
}

// Goes on after a failed part, so that as much as possible is removed, and returns kUnconfigFailed
// at the end. Unless completely is set it stops after the host parts, and the service, ACLs and
// registration stay for the remaining hosts. Spaces go before ACLs, because removeAcls does
// nothing while a space is left, and the service is stopped before its key files are deleted.
uint32_t GTWProxyConfig::unconfigure(bool completely) {
    if (m_server == nullptr) {
        return GTWCFG_S_NOT_INIT;
    }
    // unconfigureServer needs the name; getHostName prefers the one in the configuration file over
    // the machine's own.
    if (m_hostName.empty()) {
        getHostName(m_hostName);
    }
    // A login is tried here only when none was made before and the run was not forced past a
    // policy server that does not answer.
    if (m_adminContext == nullptr && !m_forced) {
        openAdminContext(false);
    }
    bool failed = false;
    if (m_removeObjSpace && removeObjectSpace() != 0) {
        m_io->message(kObjSpaceUnconfigFailed);
        failed = true;
    }
    if (unconfigureVirtualHosts() != 0) {
        m_io->message(kVhostsFailed);
        failed = true;
    }
    if (!completely) {
        return failed ? kUnconfigFailed : 0;
    }
    if (removeService() != 0) {
        m_io->message(kServiceRemoveFailed);
        failed = true;
    }
    if (m_removeAcls && removeAcls() != 0) {
        m_io->message(kAclsDeleteFailed);
        failed = true;
    }
    if (unconfigureServer() != 0) {
        m_io->message(kUnregisterFailed);
        return kUnconfigFailed;
    }
    return failed ? kUnconfigFailed : 0;
}

// Stores the password in *out only on success. A file that cannot be opened, is not regular, is
// open to others or has an empty first line gets the same message, which names the option and not
// the path.
uint32_t GTWProxyConfig::readPasswordFile(const char* option, const std::string& path,
                                          std::string* out) {
    // The value names a file that only its owner can read; its first line is the password.
    // A password given on the command line or in a response file would be seen by others.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    // fstat examines the very file that was opened, where a check by path could meet another one.
    // Mode 0600 passes, since 0600 & 077 is 0; 0640 leaves 040 and is refused.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        m_io->message(kPasswordFile, option);
        return kPasswordFileStatus;
    }
    char buf[199];
    // One read of up to 198 bytes has to hold the password. A read error gives -1, which becomes
    // an empty line and is refused below.
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    std::string line(buf, n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_cleanse(buf, sizeof buf);
    // Without a newline find returns npos, and min keeps the whole text; "abc\nxyz" is cut to
    // "abc". The loop below then strips the carriage return of a CRLF line end.
    line.resize(std::min(line.find('\n'), line.size()));
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.pop_back();
    }
    if (line.empty()) {
        m_io->message(kPasswordFile, option);
        return kPasswordFileStatus;
    }
    *out = std::move(line);
    return 0;
}

// Takes the LDAP client's SSL settings as defaults for the server. A missing file is fine, but one
// that lacks LdapSSL, or with SSL on a required entry, fails the run. Key file, label, password
// and port are stored only after all four were read and the password was unsealed.
uint32_t GTWProxyConfig::readLdapSSLSettings() {
    const char* ks = gtw_get_ks_path();
    std::string path = std::string(ks != nullptr ? ks : "") + "/etc/ldap.conf";
    struct stat st {};
    // Only a missing file passes here. Any other trouble with it goes on to the load, which
    // reports the file.
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        return 0;  // no LDAP client file: no SSL settings of its own
    }
    ZStanzaFileProperties p;
    try {
        p.load(path.c_str());
    } catch (const ZException&) {
        m_io->message(kFileOpen, path.c_str());
        return kMissingOptions;
    }
    const char* ssl = p.getProperty("ksconfig", "LdapSSL");
    if (ssl == nullptr) {
        m_io->message(kEntryAccess, "LdapSSL", "ksconfig", path.c_str());
        return kMissingOptions;
    }
    // Only the exact lower-case value "ssl" switches SSL on; with any other value the key entries
    // are not even looked at.
    m_sslEnabled = strcmp(ssl, "ssl") == 0;
    if (!m_sslEnabled) {
        return 0;
    }
    // The order of the items fixes the indexes into values: 0 key file, 1 label, 2 password, 3
    // port. Only the label may be missing, and it is then empty.
    struct Item {
        const char* stanza;
        const char* key;
        bool required;
    } items[] = {{"ksconfig", "LdapSSLKeyFile", true},
                 {"ksconfig", "LdapSSLKeyFileDn", false},
                 {"ksconfig", "LdapSSLKeyFilePwd", true},
                 {"ldap", "ssl-port", true}};
    std::string values[4];
    for (size_t i = 0; i < 4; ++i) {
        const char* v = p.getProperty(items[i].stanza, items[i].key);
        if (v == nullptr && items[i].required) {
            m_io->message(kEntryAccess, items[i].key, items[i].stanza, path.c_str());
            return kMissingOptions;
        }
        values[i] = v != nullptr ? v : "";
    }
    // The key password is read sealed or clear.
    if (ks_is_obfuscated(values[2]) && !ks_deobfuscate_value(values[2], &values[2])) {
        m_io->message(kEntryAccess, "LdapSSLKeyFilePwd", "ksconfig", path.c_str());
        return kMissingOptions;
    }
    m_keyFile = values[0];
    m_keyLabel = values[1];
    m_keyPwd = values[2];
    // Wipes the clear copy; the one kept in m_keyPwd is wiped by the destructor.
    OPENSSL_cleanse(values[2].data(), values[2].size());
    m_sslPort = static_cast<uint32_t>(std::atoi(values[3].c_str()));
    return 0;
}

// Moves the options into the members and marks each one found as validated. It must run before
// needsInformation, which treats members still empty as open questions. A password file that
// cannot be used or an unknown remove value ends it with a status.
uint32_t GTWProxyConfig::processOptions(bool configuring, bool firstConfiguration,
                                        GTWCmdLine& cmdLine) {
    m_configuring = configuring;
    // The LDAP client's settings first; options given explicitly then take their place.
    if (configuring && firstConfiguration && gtw_determine_registry_type() == 0) {
        if (uint32_t st = readLdapSSLSettings(); st != 0) {
            return st;
        }
    }
    // m_adminID is the name that the user gives and sees in the prompt; m_loginID is its resolved
    // form, with which the login is made.
    m_adminID = m_loginID;
    std::string v;
    if (gtwcfg_find_option(cmdLine, "admin_id", &v)) {
        gtwcfg_validated(cmdLine, "admin_id");
        m_adminID = v;
        m_loginID = v;
        resolveSystemName(m_loginID);
    }
    if (gtwcfg_find_option(cmdLine, "admin_pwd", &v)) {
        gtwcfg_validated(cmdLine, "admin_pwd");
        // The option's value is the path of a file, not the password itself.
        if (uint32_t st = readPasswordFile("admin_pwd", v, &m_adminPwd); st != 0) {
            return st;
        }
    }
    if (gtwcfg_find_option(cmdLine, "host", &v)) {
        gtwcfg_validated(cmdLine, "host");
        m_hostName = v;
    }
    if (gtwcfg_find_option(cmdLine, "auth_port", &v)) {
        gtwcfg_validated(cmdLine, "auth_port");
        m_authPort = static_cast<uint32_t>(std::atoi(v.c_str()));
    }
    if (gtwcfg_find_option(cmdLine, "ssl_enable", &v)) {
        gtwcfg_validated(cmdLine, "ssl_enable");
        m_sslEnabled = equals_nocase(v, "yes");
        m_sslGiven = true;
    }
    // The number is the place in m_fromOption that the log line of configureLdapSSL reads: 0 for
    // the key file, 1 for the label; the password and port below use 2 and 3.
    for (auto [name, member, at] : {std::tuple{"keyfile", &m_keyFile, 0},
                                    std::tuple{"key_label", &m_keyLabel, 1}}) {
        if (gtwcfg_find_option(cmdLine, name, &v)) {
            gtwcfg_validated(cmdLine, name);
            *member = v;
            m_fromOption[at] = true;
        }
    }
    if (gtwcfg_find_option(cmdLine, "key_pwd", &v)) {
        gtwcfg_validated(cmdLine, "key_pwd");
        if (uint32_t st = readPasswordFile("key_pwd", v, &m_keyPwd); st != 0) {
            return st;
        }
        m_fromOption[2] = true;
    }
    if (gtwcfg_find_option(cmdLine, "ssl_port", &v)) {
        gtwcfg_validated(cmdLine, "ssl_port");
        m_sslPort = static_cast<uint32_t>(std::atoi(v.c_str()));
        m_fromOption[3] = true;
    }
    // The option is only marked as validated; its value is not read here.
    if (gtwcfg_find_option(cmdLine, "iis_ext_request_uri", nullptr)) {
        gtwcfg_validated(cmdLine, "iis_ext_request_uri");
    }
    m_removeObjSpace = false;
    m_removeAcls = false;
    if (!gtwcfg_find_option(cmdLine, "remove", &v)) {
        return 0;
    }
    gtwcfg_validated(cmdLine, "remove");
    if (equals_nocase(v, "acls")) {
        m_removeAcls = true;
    } else if (equals_nocase(v, "objspace")) {
        m_removeObjSpace = true;
    } else if (equals_nocase(v, "all")) {
        m_removeObjSpace = m_removeAcls = true;
    } else if (!equals_nocase(v, "none")) {
        m_io->message(kBadRemove, v.c_str());
        return kBadRemoveStatus;
    }
    // Set for each valid value, "none" included, so needsInformation does not ask about the
    // removal again.
    m_removeGiven = true;
    return 0;
}

// Marks the questions that requestInformation has to ask and returns true when there is at least
// one. With an id and a password at hand it logs in right here, and a login that fails becomes a
// question. Once m_askAdmin is set, later calls do not try the login again.
bool GTWProxyConfig::needsInformation(bool configuring, bool firstConfiguration) {
    if (!m_askAdmin) {
        if (!GTWConfig::isInteractive() && m_adminID.empty()) {
            m_adminID = m_loginID;
        }
        if (!m_adminID.empty() && !m_adminPwd.empty()) {
            if (openAdminContext(configuring) != 0) {
                m_askAdmin = true;
            }
        } else if (m_adminID.empty() || !m_forced) {
            // A forced run with a known id does not come here, since it has given up the policy
            // server and needs no login.
            if (m_adminID.empty()) {
                m_adminID = m_loginID;
            }
            m_askAdmin = true;
        }
    }
    if (configuring && firstConfiguration) {
        if (m_hostName.empty()) {
            // The name found by getHostName is taken as it is in a run without a user; an
            // interactive run passes it to the prompt for a change.
            m_askHost = GTWConfig::isInteractive();
            getHostName(m_hostName);
        }
        if (m_authPort == 0) {
            // The default is stored at once because requestAuthPort asks nothing in a run without
            // a user, and the port then stays as set here.
            m_askPort = true;
            m_authPort = kDefaultAuthPort;
        }
    }
    if (!configuring && !m_removeGiven) {
        m_askRemove = true;
    }
    return m_askAdmin || m_askHost || m_askPort || m_askRemove;
}

// Puts the marked questions in a fixed order and walks them by index. A status of 0 goes forward
// and GTWCFG_S_BACK goes one question back: back at the port shows the login again. Back at the
// first question returns to the caller's previous page, and any other status ends the walk.
uint32_t GTWProxyConfig::requestInformation(bool, bool) {
    std::vector<uint32_t (GTWProxyConfig::*)()> questions;
    if (m_askHost) {
        questions.push_back(&GTWProxyConfig::requestHostName);
    }
    if (m_askAdmin) {
        questions.push_back(&GTWProxyConfig::requestAdminCredentials);
    }
    if (m_askPort) {
        questions.push_back(&GTWProxyConfig::requestAuthPort);
    }
    if (m_askRemove) {
        questions.push_back(&GTWProxyConfig::requestRemovePolicyData);
    }
    for (size_t i = 0; i < questions.size();) {
        // The first question offers a way back only when a page comes before this object's own.
        // The value is kept in a member because requestAdminCredentials needs it again when it
        // repeats its page.
        m_questionBack = hasPreviousPage() || i > 0;
        m_io->setPage(m_questionBack);
        uint32_t st = (this->*questions[i])();
        if (st == 0) {
            ++i;
        } else if (st == GTWCFG_S_BACK) {
            if (i == 0) {
                return GTWCFG_S_BACK;
            }
            --i;
        } else {
            return st;
        }
    }
    return 0;
}

uint32_t GTWProxyConfig::requestHostName() {
    return GTWConfig::isInteractive() ? m_io->promptString(kPromptHost, m_hostName, false) : 0;
}

uint32_t GTWProxyConfig::requestAuthPort() {
    return GTWConfig::isInteractive() ? m_io->promptNumber(kPromptPort, &m_authPort) : 0;
}

uint32_t GTWProxyConfig::requestRemovePolicyData() {
    if (!GTWConfig::isInteractive()) {
        // Without a user to agree, the object space is kept.
        m_removeObjSpace = false;
        m_removeGiven = true;
        return 0;
    }
    bool answer = false;
    if (uint32_t st = m_io->askYesNo(kAskRemove, &answer); st != 0) {
        return st;
    }
    m_removeObjSpace = answer;
    m_removeGiven = true;
    return 0;
}

// Without a user it makes a single login try, or none in a forced run. Interactively it repeats
// the prompt until the login succeeds, the user goes back or cancels, or the prompt returns
// another status.
uint32_t GTWProxyConfig::requestAdminCredentials() {
    if (!GTWConfig::isInteractive()) {
        if (m_forced) {
            return 0;
        }
        if (m_adminPwd.empty()) {
            m_io->message(kMissingItem, "admin_pwd");
            return kMissingItemStatus;
        }
        return openAdminContext(m_configuring);
    }
    for (;;) {
        // Shown again after a failed login, the question may go back as the first time.
        m_io->setPage(m_questionBack);
        std::string pwd;
        uint32_t st = m_io->promptCredentials(kPromptAdminId, kPromptAdminPwd, m_adminID, pwd);
        if (st == GTWCFG_S_BACK) {
            m_adminPwd = std::move(pwd);
        }
        if (st != 0) {
            return st;
        }
        m_adminPwd = std::move(pwd);
        // An empty id or password shows the prompt again without a login try.
        if (m_adminID.empty() || m_adminPwd.empty()) {
            continue;
        }
        m_loginID = m_adminID;
        resolveSystemName(m_loginID);
        st = openAdminContext(m_configuring);
        // Success includes a forced run without a context. The cancelled status can come from the
        // force question inside openAdminContext and must end the loop, or the login prompt would
        // appear again.
        if (st == 0 || (st == GTWCFG_S_CANCELLED)) {
            return st;
        }
        OPENSSL_cleanse(m_adminPwd.data(), m_adminPwd.size());
        m_adminPwd.clear();
    }
}

// Prefers the azn-app-host entry of the configuration file, so that unconfiguration uses the name
// recorded there. Without it, or without a readable file, it asks the resolver for the canonical
// name of this machine. name changes only on success.
uint32_t GTWProxyConfig::getHostName(std::string& name) {
    try {
        ZStanzaFileProperties p(gtwcfg_conf_path().c_str());
        const char* v = p.getProperty(kAznStanza, "azn-app-host");
        if (v != nullptr && *v != '\0') {
            name = v;
            return 0;
        }
    } catch (const ZException&) {
    }
    // The buffer is zeroed and its last byte held back, so the text is terminated even if
    // gethostname cuts a long name.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        m_io->message(0x35E1E0DC, strerror(errno), errno);
        return kNoMemory;
    }
    addrinfo hints{};
    // Asks the resolver for the canonical name, so a short name such as "web1" can come back with
    // its domain.
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc == 0 && res != nullptr && res->ai_canonname != nullptr) {
        name = res->ai_canonname;
        freeaddrinfo(res);
        return 0;
    }
    // A successful lookup may still lack a canonical name; its list has to be freed here too.
    if (res != nullptr) {
        freeaddrinfo(res);
    }
    m_io->logMessage(0x35F0242C, host, gai_strerror(rc));
    return 0x35F0242B;
}

// The caller owns the new object, which keeps a pointer to web, so web must outlive it.
std::unique_ptr<GTWConfig> gtwcfg_proxy_config(GTWWebConfig& web) {
    return std::make_unique<GTWProxyConfig>(&web);
}

std::unique_ptr<GTWConfig> gtwcfg_default_proxy_config(GTWWebConfig& web) {
    return gtwcfg_proxy_config(web);
}
