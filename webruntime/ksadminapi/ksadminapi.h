// Policy administration API layer: administration contexts, responses, and configuration
// values read from stanza files. Every call that takes an out response fills one (when the
// pointer is given); callers free every object the API hands out with kqadmin_free.
#pragma once

#include <cstdint>

extern "C" {

typedef struct kqadmin_context_s* kqadmin_context;
typedef struct kqadmin_response_s* kqadmin_response;

// Results of the calls: 1 success, 0 failure.
enum : int { KQADMIN_FAILURE = 0, KQADMIN_SUCCESS = 1 };

// Response codes of this layer.
enum : uint32_t {
    KQADMIN_E_BAD_ARGUMENT = 0x1354A401,
    KQADMIN_E_NO_CONTEXT = 0x1354A402,
    KQADMIN_E_FILE = 0x1354A403,
    KQADMIN_E_DEOBFUSCATE = 0x1354A404,  // an obfuscated value that the key does not open
    KQADMIN_E_LOGIN = 0x1354A405,        // the user name or password is not valid
    KQADMIN_E_NOT_PERMITTED = 0x1354A406,
    KQADMIN_E_NO_GROUP = 0x1354A407,
    KQADMIN_E_REGISTRY = 0x1354A408,  // the registry refused or could not store the change
    KQADMIN_E_POLICY = 0x1354A409,    // the policy cannot be read, or lacks the action
    KQADMIN_E_TASK = 0x1354A40A,       // the server task failed, or its server did not answer
    KQADMIN_E_NO_SUCH_SERVER = 0x1354A40B,  // no server of that name is registered
    KQADMIN_E_NO_OBJECT = 0x1354A40C,  // no protected object or object space of that name
    KQADMIN_E_EXISTS = 0x1354A40D,     // the object exists already (reason 1)
    KQADMIN_E_NO_USER = 0x1354A40E,    // no user of that name
    KQADMIN_E_NO_SERVER = 0x1354A426,  // the registry cannot be reached
    KQADMIN_E_OBJSPACE_EXISTS = 0x1005B1CC,  // the object space exists already (reason 1)
    KQADMIN_E_NO_ACL = 0x1005B1C8,           // no ACL of that name
    KQADMIN_E_NO_ACTION_GROUP = 0x1005B1D5,  // no action group of that name
};

typedef struct kqadmin_access_outdata_s* kqadmin_accessOutdata;

// A context on the local machine, which needs no login; user, password and domain are
// ignored (callers pass empty texts) and the name is "local".
int kqadmin_context_createlocal(const char* user, const char* password, const char* domain,
                                const char* name, kqadmin_context* ctx, kqadmin_response* resp);
int durivid_context_createlocal(const char* user, const char* password, const char* domain,
                                const char* name, kqadmin_context* ctx, kqadmin_response* resp);
// A context for a user of the registry (platform/ksira) after a password login; the domain
// must be the user's ("Default" unless the registry says otherwise). A refused login answers
// KQADMIN_E_LOGIN without telling whether the user exists.
int kqadmin_context_createdefault2(const char* user, const char* password, const char* domain,
                                   kqadmin_context* ctx, kqadmin_response* resp);
// The same login for a caller that names the code set of its texts ("UTF8", the only one
// taken) and passes five reserved numbers (0).
int kqadmin_context_create3(const char* user, const char* password, const char* domain,
                            const char* codeset, int reserved1, int reserved2, int reserved3,
                            int reserved4, int reserved5, kqadmin_context* ctx,
                            kqadmin_response* resp);
// Ends a context; the object itself is then freed with kqadmin_free.
int kqadmin_context_delete(kqadmin_context ctx, kqadmin_response* resp);

// Every value of the key in the stanza of the configuration file, in file order (repeated
// keys give several). *values is an array of *count texts; free each and the array with
// kqadmin_free. A missing stanza or key, or a key without a value, gives success with a
// count of 0. A value stored obfuscated ("{ksobf}", platform/ksz/secret.h) comes back as
// its plain text; one that the configured key does not open fails the call.
int kqadmin_cfg_getvalue(kqadmin_context ctx, const char* file, const char* stanza, const char* key,
                         uint32_t* count, char*** values, kqadmin_response* resp);
int durivid_cfg_getvalue(kqadmin_context ctx, const char* file, const char* stanza, const char* key,
                         uint32_t* count, char*** values, kqadmin_response* resp);

// Whether the context's user may perform the actions on the protected object, by the ACLs of
// the policy store (platform/ksauthzn, the file [ksauthzn] policy-file names). *out is freed
// with kqadmin_free. Needs a login context.
int kqadmin_protobj_access(kqadmin_context ctx, const char* object, const char* actions,
                           kqadmin_accessOutdata* out, kqadmin_response* resp);
// 1 when the access is not permitted, 0 when it is.
int kqadmin_accessOutdata_getAccessResult(kqadmin_accessOutdata out);

// Registry groups. Changing one needs a login context whose user has "m" on
// "/Management/Groups". kqadmin_group_get answers 1 when the group exists (else 0 and
// KQADMIN_E_NO_GROUP); _getdn and _getid hand out its DN and the name by which ACLs name it
// (free with kqadmin_free). kqadmin_group_create2 adds it: in a directory registry an entry at
// dn, in the file registry cn=<name> (cn is not used); a group that exists already answers 0
// with reason 1 and stays as it is. _import2 makes an existing registry group known: one of
// that name answers reason 1, none KQADMIN_E_NO_GROUP. kqadmin_group_setdescription sets the
// description of an existing group; _removemember(s) take users (by name; the list ends with
// a null) out of it; _delete2 with from_registry 1 deletes it from the registry (0 leaves it:
// the policy server keeps no other record). A registry that cannot be reached answers
// KQADMIN_E_NO_SERVER.
int kqadmin_group_get(kqadmin_context ctx, const char* name, kqadmin_response* resp);
int kqadmin_group_getdn(kqadmin_context ctx, const char* name, char** dn, kqadmin_response* resp);
int kqadmin_group_getid(kqadmin_context ctx, const char* name, char** id, kqadmin_response* resp);
int kqadmin_group_create2(kqadmin_context ctx, const char* name, const char* dn, const char* cn,
                          int flags, kqadmin_response* resp);
int kqadmin_group_import2(kqadmin_context ctx, const char* name, const char* dn, int flags,
                          kqadmin_response* resp);
int kqadmin_group_setdescription(kqadmin_context ctx, const char* name, const char* description,
                                 kqadmin_response* resp);
int kqadmin_group_removemember(kqadmin_context ctx, const char* name, const char* member,
                               kqadmin_response* resp);
int kqadmin_group_removemembers(kqadmin_context ctx, const char* name,
                                const char* const* members, kqadmin_response* resp);
int kqadmin_group_delete2(kqadmin_context ctx, const char* name, int from_registry,
                          kqadmin_response* resp);
// Deletes a registry user: needs a login context whose user has "m" on "/Management/Users".
// With from_registry 0 nothing is removed (the policy server keeps no user record beside the
// registry's entry); with 1 the user's entry goes, with its resource credentials. A user that
// does not exist answers KQADMIN_E_NO_USER.
int kqadmin_user_delete2(kqadmin_context ctx, const char* name, int from_registry,
                         kqadmin_response* resp);

// The policy store's objects, in the file [ksauthzn] policy-file names (format in
// platform/ksauthzn/README.md). Every change needs a login context whose user has "m" on
// "/Management/ACL" (ACLs and actions) or "/Management/Object" (object spaces and protected
// objects); it is made under an exclusive lock beside the file, checked by reading the changed
// policy back (a change that would leave it unreadable, such as deleting an ACL that an
// object still names, is refused with KQADMIN_E_POLICY) and stored by one atomic replace.
// Creating what exists answers 0 with reason 1 and leaves it as it is. Names holding control
// characters or any of "=[]#;", and permissions or descriptions holding control characters or
// '#', are refused (KQADMIN_E_BAD_ARGUMENT).
//
// ACLs. A missing ACL answers KQADMIN_E_NO_ACL. Permissions are texts of action letters of
// the primary group and "[group]letters" parts ("BRTabcdmsv[KSWebGTW]Rr"); an entry set again
// is replaced. Users and groups are named as the registry names them (any case).
int kqadmin_acl_create(kqadmin_context ctx, const char* acl, kqadmin_response* resp);
int kqadmin_acl_delete(kqadmin_context ctx, const char* acl, kqadmin_response* resp);
int kqadmin_acl_setdescription(kqadmin_context ctx, const char* acl, const char* description,
                               kqadmin_response* resp);
int kqadmin_acl_setgroup(kqadmin_context ctx, const char* acl, const char* group,
                         const char* permissions, kqadmin_response* resp);
int kqadmin_acl_setuser(kqadmin_context ctx, const char* acl, const char* user,
                        const char* permissions, kqadmin_response* resp);
int kqadmin_acl_setanyother(kqadmin_context ctx, const char* acl, const char* permissions,
                            kqadmin_response* resp);
int kqadmin_acl_setunauth(kqadmin_context ctx, const char* acl, const char* permissions,
                          kqadmin_response* resp);

// Action groups and their actions (one letter each, with a description and a type). A missing
// group answers KQADMIN_E_NO_ACTION_GROUP; "primary" names no group here. The list gives the
// group's letters, each a text of its own, in the order they were created.
int kqadmin_action_group_create(kqadmin_context ctx, const char* group, kqadmin_response* resp);
int kqadmin_action_group_delete(kqadmin_context ctx, const char* group, kqadmin_response* resp);
int kqadmin_action_list_in_group(kqadmin_context ctx, const char* group, uint32_t* count,
                                 char*** actions, kqadmin_response* resp);
int kqadmin_action_create_in_group(kqadmin_context ctx, const char* action,
                                   const char* description, const char* type, const char* group,
                                   kqadmin_response* resp);

// Object spaces: roots of protected objects ("/KSWebGTW"). A name is absolute, without empty
// segments or a trailing "/". Creating one that exists answers KQADMIN_E_OBJSPACE_EXISTS with
// reason 1; deleting one removes it and every object below it (KQADMIN_E_NO_OBJECT when it
// is no object space). The list gives the names, sorted.
int kqadmin_objectspace_create(kqadmin_context ctx, const char* name, int type,
                               const char* description, kqadmin_response* resp);
int kqadmin_objectspace_delete(kqadmin_context ctx, const char* name, kqadmin_response* resp);
int kqadmin_objectspace_list(kqadmin_context ctx, uint32_t* count, char*** names,
                             kqadmin_response* resp);
// Protected objects. Attaching an ACL to an object that is not declared declares it.
int kqadmin_protobj_create(kqadmin_context ctx, const char* name, int type,
                           const char* description, kqadmin_response* resp);
int kqadmin_protobj_delete(kqadmin_context ctx, const char* name, kqadmin_response* resp);
int kqadmin_protobj_attachacl(kqadmin_context ctx, const char* object, const char* acl,
                              kqadmin_response* resp);

// Registers the server on the host with the policy server, for a login context whose user
// has "m" on "/Management/Server": a record in the server registry directory (server-dir,
// see server_task.h: host, identity "<server>/<host>", the port, the groups, the key files,
// the description), the key database <keydir>/<server>.kdb with a self-signed certificate
// labelled with the server's name under a new random password, and its stash
// <keydir>/<server>.sth; the identity as a registry user with no password (in the container
// of the first group's entry in a directory), a member of each of the groups (a missing
// group answers KQADMIN_E_NO_GROUP, a user of that name that exists already
// KQADMIN_E_EXISTS); the identity, host and key files go into the configuration file conf
// ([aznapi-configuration] ks-user-name and azn-app-host, [ssl] ssl-keyfile, -stash and
// -label). The flags and
// numbers beside the port are not used (callers pass 1, 0, 1 before it and 1, 0, 0, 0, 2
// after it); groups ends with a null. A server registered on the host already answers
// KQADMIN_E_EXISTS with reason 1 and nothing changes; a failure leaves no file behind.
int kqadmin_cfg_configureserver3(kqadmin_context ctx, const char* conf, const char* keydir,
                                 const char* server, const char* host, int flag1, int flag2,
                                 int flag3, uint32_t port, int flag4, int flag5, int flag6,
                                 int flag7, int flag8, const char* const* groups,
                                 const char* description, kqadmin_response* resp);
// The same registration for a server that also gets a password of its own: the password
// (1 to 255 characters, never logged) is stored in conf sealed under the settings'
// obfuscation key as [aznapi-configuration] ks-user-pwd, so that the server can read it
// unattended. The group list holds group_count names (a null ends it sooner). The flags and
// numbers beside the port and the last one are not used (callers pass 1 before the password,
// 1 after it, and 1, 183, 7200, 0 after the port, 1 last). Without a usable obfuscation key
// nothing is made (KQADMIN_E_FILE).
int kqadmin_cfg_configureserver4(kqadmin_context ctx, const char* conf, const char* keydir,
                                 const char* server, const char* host, int flag1,
                                 const char* password, int flag3, uint32_t port, int flag4,
                                 int flag5, int flag6, int flag7, int group_count,
                                 const char* const* groups, const char* description,
                                 kqadmin_response* resp, int flag9);
// Takes the server's identity out of its groups and the registry, then removes the server's
// record (KQADMIN_E_NO_SUCH_SERVER when there is none); when the registry cannot be changed
// the record stays. The caller removes the key files.
int kqadmin_cfg_unconfigureserver(kqadmin_context ctx, const char* conf, const char* server,
                                  const char* host, kqadmin_response* resp);

// Runs the administration command line on the named server (one registered in the server
// registry, see server_task.h) as the context's user, whose password the server checks again.
// Needs a login context. The two reserved arguments are not used (callers pass null).
// *lines (when given, with count) receives the command's output lines, also when the task
// failed; free each and the array with kqadmin_free. 1 when the task ran and succeeded.
int kqadmin_server_performtask(kqadmin_context ctx, const char* server, const char* command,
                               const char* reserved1, const char* reserved2, uint32_t* count,
                               char*** lines, kqadmin_response* resp);
int durivid_server_performtask(kqadmin_context ctx, const char* server, const char* command,
                               const char* reserved1, const char* reserved2, uint32_t* count,
                               char*** lines, kqadmin_response* resp);

// Responses.
int kqadmin_response_getok(kqadmin_response resp);
uint32_t kqadmin_response_getcount(kqadmin_response resp);
uint32_t kqadmin_response_getcode(kqadmin_response resp, uint32_t index);
const char* kqadmin_response_getmessage(kqadmin_response resp, uint32_t index);
int kqadmin_response_getreason(kqadmin_response resp);

// Frees any object the API handed out (context, response, value array, value text); null
// is ignored.
void kqadmin_free(void* object);
}
