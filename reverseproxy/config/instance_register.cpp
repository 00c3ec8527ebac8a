/*
 * Logs the administrator in to the policy server, registers an instance's server there, and
 * creates or removes the policy objects that go with it. cfgWebServer runs the whole registration:
 * login, a drawn password, the server registration, then vxazn_config under the same context. The
 * policy steps depend on their order, since the ACL is attached to an object space that must
 * already exist. Set-up stops at the first refusal but accepts objects that exist already, so a
 * repeated run gets through; vxazn_unconfig instead goes on past failures. A context from
 * adminLogin or runLogin belongs to the caller, who ends it with adminLogout.
 */
#include "reverseproxy/config/instance_register.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/kobr/kobr.h"
#include "reverseproxy/config/password.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"

namespace vrwebcfg {

namespace {

// The low twelve bits of each id, read in decimal, give the number in its message code: 0x1D8 is
// 472, 0x200 is 512.
constexpr uint32_t kNoPassword = 0x389D51D8;           // NTXCF0472E
constexpr uint32_t kNotRemovedFromGroup = 0x389D51F2;  // NTXCF0498E
constexpr uint32_t kObjspaceNotMade = 0x389D51F3;      // NTXCF0499E
constexpr uint32_t kAclNotMade = 0x389D51F4;           // NTXCF0500E
constexpr uint32_t kGroupEntry = 0x389D51F6;           // NTXCF0502E
constexpr uint32_t kUserEntry = 0x389D51F7;            // NTXCF0503E
constexpr uint32_t kAnyOtherEntry = 0x389D51F8;        // NTXCF0504E
constexpr uint32_t kUnauthEntry = 0x389D51F9;          // NTXCF0505E
constexpr uint32_t kNotAttached = 0x389D51FA;          // NTXCF0506E
constexpr uint32_t kObjectNotMade = 0x389D51FB;        // NTXCF0507E
constexpr uint32_t kObjectNotDeleted = 0x389D51FC;     // NTXCF0508E
constexpr uint32_t kGroupNotFetched = 0x389D51FD;      // NTXCF0509E
constexpr uint32_t kGroupNotMade = 0x389D51FE;         // NTXCF0510E
constexpr uint32_t kNoDescription = 0x389D51FF;        // NTXCF0511E
constexpr uint32_t kNoGroupDn = 0x389D5200;            // NTXCF0512E

// `types` holds one "%s" for each argument that follows, so the two must change together.
#define WCF_ERROR(id, types, ...) \
    VRWEB_LOG(vrweb_cfg_svc_handle, WCF_S_COMMON, VRW_SVC_ERROR, (id), (types), ##__VA_ARGS__)

constexpr char kObjectSpace[] = "/Vexgard";
constexpr char kAcl[] = "default-vexgard";
constexpr char kServersGroup[] = "vexgard-servers";
constexpr char kDnGroup[] = "kqacld-servers";
// Registration and removal both walk this list, so a server is taken out of the same groups it was
// put in. cfgWebServer indexes exactly three entries and passes that count on; a change of length
// has to be made there too.
const char* const kServerGroups[] = {"securitygroup", kServersGroup, "divarud-servers"};

// One call's response, freed when it goes.
struct Answer {
    kqadmin_response resp = nullptr;
    Answer() = default;
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer() { kqadmin_free(resp); }
    // Frees the previous response before handing out the slot, so one Answer can serve a row of
    // calls. Text pointers taken from the earlier response die here, which is why message()
    // returns a copy.
    kqadmin_response* out() {
        kqadmin_free(resp);
        resp = nullptr;
        return &resp;
    }
    // Empty both when no response came back and when the response carries no text.
    std::string message() const {
        const char* m = resp != nullptr ? kqadmin_response_getmessage(resp, 0) : nullptr;
        return m != nullptr ? m : "";
    }
    // A creation refused because the object exists already.
    bool exists() const { return resp != nullptr && kqadmin_response_getreason(resp) == 1; }
};

// The name as the user registry names it (unchanged when it does not know it).
std::string resolved(const std::string& name) {
    // The call gets the address of the pointer and may change it, so the text is read and freed
    // through `text` afterwards, not through the original string.
    char* text = kobr_strdup(name.c_str());
    std::string out = name;
    if (text != nullptr && util_resolve_systemid(&text) == 0)
        out = text;
    kobr_free(text);
    return out;
}

bool activeDirectory(const CfgValues& v) {
    return v.registryType == "active_directory_ldap" || v.registryType == "active_directory";
}

// The ACL's description and entries, then its attachment to the object space; 0 at the first
// refused entry (routed). An ACL that existed keeps its entries but is attached all the same,
// so that an object space made anew is never left without it.
int setUpAcl(kqadmin_context ctx, const CfgValues& v, bool existed) {
    Answer a;
    if (!existed) {
        kqadmin_acl_setdescription(ctx, kAcl, "Default Vexgard ACL", a.out());
        struct GroupEntry {
            const char* acl;
            const char* group;
            const char* actions;
        };
        std::vector<GroupEntry> groups = {{kAcl, "kq-admin", "TcmdbvarxlsBR"},
                                          {kAcl, kServersGroup, "Tgmdbrxls"}};
        // Active Directory registries need one entry more, and it goes to another ACL,
        // "default-management"; this is why each entry carries its own ACL name.
        if (activeDirectory(v))
            groups.push_back({"default-management", kServersGroup, "TW"});
        for (const GroupEntry& g : groups) {
            // Entries are set under the registry's own name for the group, and the error message
            // shows that same name.
            const std::string group = resolved(g.group);
            if (kqadmin_acl_setgroup(ctx, g.acl, group.c_str(), g.actions, a.out()) != 1) {
                WCF_ERROR(kGroupEntry, "%s%s%s", group.c_str(), g.acl, a.message().c_str());
                return 0;
            }
        }
        const std::string user = resolved(v.adminId);
        if (kqadmin_acl_setuser(ctx, kAcl, user.c_str(), "TcmdbBRvarxls", a.out()) != 1) {
            WCF_ERROR(kUserEntry, "%s%s%s", user.c_str(), kAcl, a.message().c_str());
            return 0;
        }
        if (kqadmin_acl_setanyother(ctx, kAcl, "rTx", a.out()) != 1) {
            WCF_ERROR(kAnyOtherEntry, "%s%s", kAcl, a.message().c_str());
            return 0;
        }
        if (kqadmin_acl_setunauth(ctx, kAcl, "T", a.out()) != 1) {
            WCF_ERROR(kUnauthEntry, "%s%s%s", kAcl, "T", a.message().c_str());
            return 0;
        }
    }
    // Reached for new and existing ACLs alike. The caller has made sure by now that both the
    // object space and the ACL exist.
    if (kqadmin_protobj_attachacl(ctx, kObjectSpace, kAcl, a.out()) != 1) {
        WCF_ERROR(kNotAttached, "%s%s%s", kAcl, kObjectSpace, a.message().c_str());
        return 0;
    }
    return 1;
}

// The group, when the registry lacks it: placed beside "kqacld-servers" in the directory, with
// its description. 0 on failure (routed).
int ensureGroup(kqadmin_context ctx, const char* name, const char* description) {
    const std::string group = resolved(name);
    Answer a;
    // A group that is found is left as it is, its description included.
    if (kqadmin_group_get(ctx, group.c_str(), a.out()) == 1)
        return 1;
    char* dnText = nullptr;
    const std::string dnGroup = resolved(kDnGroup);
    // The DN of a group known to be in the directory serves as the pattern for the new one, so the
    // new group lands in the same container and no suffix has to be configured.
    if (kqadmin_group_getdn(ctx, dnGroup.c_str(), &dnText, a.out()) != 1) {
        WCF_ERROR(kGroupNotFetched, "%s%s", dnGroup.c_str(), a.message().c_str());
        WCF_ERROR(kNoGroupDn, "%s%s", group.c_str(), a.message().c_str());
        kqadmin_free(dnText);
        return 0;
    }
    std::string dn = dnText != nullptr ? dnText : "";
    kqadmin_free(dnText);
    // With `name` "su-admins", "cn=kqacld-servers,o=acme" gives at = 3; the 14 characters of the
    // group name are cut out (sizeof counts the terminating null, hence the - 1) and the result is
    // "cn=su-admins,o=acme". The match is case-sensitive, and a DN without that text yields an
    // empty string.
    std::size_t at = dn.find(kDnGroup);
    dn = at == std::string::npos ? std::string()
                                 : dn.substr(0, at) + name + dn.substr(at + sizeof kDnGroup - 1);
    // The group may exist by now although the lookup did not return it; that answer is accepted
    // and the description is set all the same.
    if (kqadmin_group_create2(ctx, group.c_str(), dn.c_str(), name, 0, a.out()) != 1 &&
        !a.exists()) {
        WCF_ERROR(kGroupNotMade, "%s%s", group.c_str(), a.message().c_str());
        return 0;
    }
    if (kqadmin_group_setdescription(ctx, group.c_str(), description, a.out()) != 1) {
        WCF_ERROR(kNoDescription, "%s%s%s", group.c_str(), description, a.message().c_str());
        return 0;
    }
    return 1;
}

}  // namespace

// For instance "default" this gives "default-vexgardd", or plain "vexgardd" when the flag is
// false.
std::string policyServerName(const CfgValues& v, bool instanceServerName) {
    return instanceServerName ? v.instance + "-vexgardd" : "vexgardd";
}

std::string policyServerObject(const CfgValues& v, bool instanceServerName) {
    // Host "web1" and instance "default" give "/Vexgard/web1-default"; without the instance name
    // it is "/Vexgard/web1".
    return std::string(kObjectSpace) + "/" + v.hostName +
           (instanceServerName ? "-" + v.instance : "");
}

kqadmin_context adminLogin(const CfgValues& v, std::string* message) {
    kqadmin_context ctx = nullptr;
    Answer a;
    int ok = kqadmin_context_createdefault2(v.adminId.c_str(), v.adminPwd.c_str(), v.domain.c_str(),
                                            &ctx, a.out());
    // The return value alone is not enough: the response must also report success and a context
    // must have been made.
    if (ok == 1 && a.resp != nullptr && kqadmin_response_getok(a.resp) != 0 && ctx != nullptr)
        return ctx;
    *message = a.message();
    // A failed login may still have left a context behind; it is ended here, and a null one is
    // passed over.
    adminLogout(ctx);
    return nullptr;
}

kqadmin_context runLogin(WebConfigIO& io, const CfgValues& v) {
    std::string message;
    kqadmin_context ctx = adminLogin(v, &message);
    if (ctx == nullptr) {
        // A login that brought no answer is a failure too, and said so.
        if (message.empty())
            message = "kqadmin_context_createdefault2: no response";
        io.showText(message);
        io.trace("%s", message.c_str());
    }
    return ctx;
}

void adminLogout(kqadmin_context ctx) {
    if (ctx == nullptr)
        return;
    kqadmin_context_delete(ctx, nullptr);
    kqadmin_free(ctx);
}

bool cfgWebServer(WebConfigIO& io, const CfgValues& v) {
    io.trace("%s", "cfgWebServer()");
    char* end = nullptr;
    unsigned long port = std::strtoul(v.listenPort.c_str(), &end, 10);
    kqadmin_context ctx = runLogin(io, v);
    if (ctx == nullptr)
        return false;
    // Drawn only after the login has succeeded. From here on, each way out has to end the context.
    std::optional<std::string> password = generatePassword();
    if (!password) {
        io.showAndLogMessage(kNoPassword);
        adminLogout(ctx);
        return false;
    }
    std::vector<std::string> groups;
    for (const char* g : kServerGroups)
        groups.push_back(resolved(g));
    // The array borrows the strings' buffers, so it is built once `groups` is complete (a later
    // push_back could move them), and `groups` must outlive the call below.
    const char* groupList[] = {groups[0].c_str(), groups[1].c_str(), groups[2].c_str(), nullptr};
    const std::string description = "Security Sentrix Vexgard-" + v.instance + " Server";
    const std::string conf = Layout{v.installDir, v.instance}.confFile();
    const std::string keytab = Layout{v.installDir, v.instance}.keytabDir();
    Answer a;
    int ok = kqadmin_cfg_configureserver4(ctx, conf.c_str(), keytab.c_str(),
                                          policyServerName(v).c_str(), v.hostName.c_str(), 1,
                                          password->c_str(), 1, static_cast<uint32_t>(port), 1, 183,
                                          7200, 0, 3, groupList, description.c_str(), a.out(), 1);
    // Wiped as soon as the call is over, before its outcome is looked at, so success and failure
    // both leave no copy in this buffer.
    OPENSSL_cleanse(password->data(), password->size());
    bool done = false;
    // Only an answer of success counts: a refusal, or no response at all, fails the step.
    if (ok != 0 || (a.resp != nullptr && kqadmin_response_getok(a.resp) != 0)) {
        // The registration alone does not make the step succeed; the policy objects must be in
        // place too. If they fail, the server stays registered.
        done = vxazn_config(ctx, io, v) == 1;
    } else {
        std::string message =
            a.resp != nullptr ? a.message() : "kqadmin_cfg_configureserver4: no response";
        io.showText(message);
        io.trace("%s", message.c_str());
    }
    adminLogout(ctx);
    return done;
}

int vxazn_config(kqadmin_context ctx, WebConfigIO& io, const CfgValues& v) {
    io.trace("%s", "vxazn_config()");
    Answer a;
    // The object space is shared by the instances, so finding it already there is the normal case
    // from the second one on.
    if (kqadmin_objectspace_create(ctx, kObjectSpace, 10, "Vexgard Objectspace", a.out()) != 1 &&
        !a.exists()) {
        WCF_ERROR(kObjspaceNotMade, "%s%s", kObjectSpace, a.message().c_str());
        return 0;
    }
    bool existed = false;
    if (kqadmin_acl_create(ctx, kAcl, a.out()) != 1) {
        if (!a.exists()) {
            WCF_ERROR(kAclNotMade, "%s%s", kAcl, a.message().c_str());
            return 0;
        }
        // Tells setUpAcl to leave the entries alone, which keeps changes an administrator has made
        // to them.
        existed = true;
    }
    if (setUpAcl(ctx, v, existed) != 1)
        return 0;
    const std::string object = policyServerObject(v);
    if (kqadmin_protobj_create(ctx, object.c_str(), 5, "Vexgard Server Object", a.out()) != 1 &&
        !a.exists()) {
        WCF_ERROR(kObjectNotMade, "%s%s", object.c_str(), a.message().c_str());
        return 0;
    }
    if (ensureGroup(ctx, "su-admins",
                    "USE WITH CAUTION - Members of this group can impersonate other users via "
                    "the Switch User operation.") != 1) {
        return 0;
    }
    return ensureGroup(ctx, "su-excluded",
                       "Members of this group cannot be impersonated using the Switch User "
                       "operation.");
}

int vxazn_unconfig(kqadmin_context ctx, WebConfigIO& io, const CfgValues& v,
                   bool instanceServerName) {
    io.trace("%s", "vxazn_unconfig()");
    // The member name joins server and host, as in "default-vexgardd/web1", or
    // "default-vexgardd-web1" for "active_directory_ldap". "active_directory" takes the slash, so
    // activeDirectory() cannot stand in for this test.
    const char* separator = v.registryType == "active_directory_ldap" ? "-" : "/";
    const std::string member =
        resolved(policyServerName(v, instanceServerName) + separator + v.hostName);
    Answer a;
    for (const char* g : kServerGroups) {
        const std::string group = resolved(g);
        if (kqadmin_group_removemember(ctx, group.c_str(), member.c_str(), a.out()) != 1) {
            WCF_ERROR(kNotRemovedFromGroup, "%s%s%s", member.c_str(), group.c_str(),
                      a.message().c_str());
        }
    }
    // The flag must be the one used for the member name above, so that both name the same server.
    const std::string object = policyServerObject(v, instanceServerName);
    if (kqadmin_protobj_delete(ctx, object.c_str(), a.out()) != 1)
        WCF_ERROR(kObjectNotDeleted, "%s%s", object.c_str(), a.message().c_str());
    return 1;
}

}  // namespace vrwebcfg
