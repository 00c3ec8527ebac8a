#include "webplugin/core/system/iis_utils.h"

#include <acl/libacl.h>
#include <errno.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "webplugin/core/buffers/converter.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/system/install_dirs.h"
#include "webplugin/core/system/sys_error.h"

namespace {

constexpr uint32_t kNoData = 0x35F02002;
constexpr uint32_t kNoMemory = 0x35F0200C;
constexpr uint32_t kNoObject = 0x35F02032;
constexpr uint32_t kSystemFailed = 0x35F02036;

const GTWSysWStringRef kVirtualDirClass(u"IIsWebVirtualDir");
const GTWSysWStringRef kPath(u"Path");
const GTWSysWStringRef kDirBrowseFlags(u"DirBrowseFlags");
const GTWSysWStringRef kAccessFlags(u"AccessFlags");
const GTWSysWStringRef kAccessSSLFlags(u"AccessSSLFlags");
const GTWSysWStringRef kAuthFlags(u"AuthFlags");
const GTWSysWStringRef kContentIndexed(u"ContentIndexed");

enum class Kind { kExtension, kCertificate, kServerAuth };

uint32_t virtual_dir(GTWADObject* parent, const GTWSysWStringRef& name, bool create, bool update,
                     GTWADObject** out, Kind kind) {
    const char* lib = gtw_get_long_path(GTW_PLUGIN_LIB_DIR);
    GTWSysWString path;
    if (gtw_lc_mb_to_wchar_t_conv.append(path, lib != nullptr ? lib : "", -1) != 0)
        return kNoMemory;

    GTWADObject* dir = nullptr;
    uint32_t st = parent->getChild(name, dir);
    bool existing = st == 0;
    if (st == kNoObject) {
        if (!create)
            return kNoObject;
        st = parent->createChild(kVirtualDirClass, name, dir);
        if (st != 0)
            return st;
    } else if (st != 0) {
        return st;
    } else if (!update) {
        *out = dir;
        return 0;
    }

    std::unique_ptr<GTWADObject> held(dir);
    uint32_t auth = kind == Kind::kExtension ? 7u : kind == Kind::kCertificate ? 1u : 6u;
    if (kind == Kind::kServerAuth && existing) {
        uint32_t current = 0;
        auth = dir->getProperty(kAuthFlags, current) == 0 ? (current & ~1u) : 6u;
    }
    st = dir->setProperty(kPath, path);
    if (st == 0)
        st = dir->setProperty(kDirBrowseFlags, 0u, 4);
    if (st == 0)
        st = dir->setProperty(kAccessFlags, 516u, 4);
    if (st == 0 && kind == Kind::kCertificate)
        st = dir->setProperty(kAccessSSLFlags, 40u, 4);
    if (st == 0)
        st = dir->setProperty(kAuthFlags, auth, 4);
    if (st == 0)
        st = dir->setProperty(kContentIndexed, false);
    // A directory whose properties do not reach the metabase is not handed out as made.
    if (st == 0)
        st = dir->commit();
    if (st != 0)
        return st;
    *out = held.release();
    return 0;
}

void log_system_failure(const char* routine, int code) {
    GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, 0x35F02037, routine, gtw_sys_error_utf8_string(code), code);
}

// Adds perms to the entry of tag (and qualifier, for named entries), making it when missing.
bool merge_entry(acl_t* acl, acl_tag_t tag, id_t qualifier, acl_perm_t perms) {
    acl_entry_t entry = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(*acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t t;
        if (acl_get_tag_type(entry, &t) != 0 || t != tag)
            continue;
        if (tag == ACL_USER || tag == ACL_GROUP) {
            void* q = acl_get_qualifier(entry);
            const bool same = q != nullptr && *static_cast<id_t*>(q) == qualifier;
            acl_free(q);
            if (!same)
                continue;
        }
        acl_permset_t set;
        return acl_get_permset(entry, &set) == 0 && acl_add_perm(set, perms) == 0 && acl_set_permset(entry, set) == 0;
    }
    if (acl_create_entry(acl, &entry) != 0 || acl_set_tag_type(entry, tag) != 0)
        return false;
    if ((tag == ACL_USER || tag == ACL_GROUP) && acl_set_qualifier(entry, &qualifier) != 0)
        return false;
    acl_permset_t set;
    return acl_get_permset(entry, &set) == 0 && acl_clear_perms(set) == 0 && acl_add_perm(set, perms) == 0 &&
           acl_set_permset(entry, set) == 0;
}

}  // namespace

uint32_t gtw_iis_get_ext_req_uri(GTWADObject* parent, const GTWSysWStringRef& name, bool create,
                                 bool update, GTWADObject** out) {
    return virtual_dir(parent, name, create, update, out, Kind::kExtension);
}

uint32_t gtw_iis_get_cert_req_uri(GTWADObject* parent, const GTWSysWStringRef& name, bool create,
                                  bool update, GTWADObject** out) {
    return virtual_dir(parent, name, create, update, out, Kind::kCertificate);
}

uint32_t gtw_iis_get_wsa_req_uri(GTWADObject* parent, const GTWSysWStringRef& name, bool create,
                                 bool update, GTWADObject** out) {
    return virtual_dir(parent, name, create, update, out, Kind::kServerAuth);
}

uint32_t gtw_iis_lookup_accounts(const char* name, std::vector<uid_t>* uids) {
    uids->clear();
    const char* slash = strrchr(name, '\\');
    const char* account = slash != nullptr ? slash + 1 : name;
    if (strcasecmp(account, "IIS_IUSRS") != 0 && strcasecmp(account, "IIS_WPG") != 0)
        return kNoData;
    uint32_t st = 0;
    GTWADObject pools(u"IIS://LocalHost/W3SVC/AppPools", st);
    if (st == kNoObject)
        return kNoData;
    if (st != 0)
        return st;
    st = pools.begin();
    GTWADObject* pool = nullptr;
    while (st == 0 && pools.next(pool, st)) {
        std::unique_ptr<GTWADObject> held(pool);
        GTWSysWString identity;
        if (pool->getProperty(GTWSysWStringRef(u"WAMUserName"), identity) != 0 || identity.getLen() == 0)
            continue;
        GTWLCPString user;
        if (gtw_lc_wchar_t_to_mb_conv.append(user, identity) != 0)
            return kNoMemory;
        struct passwd pw {};
        struct passwd* found = nullptr;
        char buffer[4096];
        const int e = getpwnam_r(user.getData(), &pw, buffer, sizeof buffer, &found);
        if (e != 0 && e != ENOENT && e != ESRCH) {
            log_system_failure("LookupAccountName", e);
            return kSystemFailed;
        }
        if (found == nullptr)
            continue;
        bool seen = false;
        for (uid_t u : *uids)
            seen = seen || u == pw.pw_uid;
        if (!seen)
            uids->push_back(pw.pw_uid);
    }
    if (st != 0)
        return st;
    return uids->empty() ? kNoData : 0;
}

uint32_t gtw_build_iis_acl(acl_t existing, acl_t* newList, GTWIISSecurityDescriptor** descriptor) {
    DWORD major = 0, minor = 0;
    adsi_windows_version(&major, &minor);
    std::vector<uid_t> workers;
    uint32_t st = 0;
    if (major > 5 || (major == 5 && minor >= 2)) {
        if (major == 5) {
            char computer[16] = {0};
            if (gethostname(computer, sizeof computer - 1) != 0) {
                log_system_failure("GetComputerName", errno);
                return kSystemFailed;
            }
            st = gtw_iis_lookup_accounts((std::string(computer) + "\\IIS_WPG").c_str(), &workers);
            // Without the worker group the service accounts and the IWAM account would follow;
            // they have no accounts here, and a missing IWAM account is no error.
            if (st == kNoData)
                st = 0;
        } else {
            st = gtw_iis_lookup_accounts("IIS_IUSRS", &workers);
        }
        if (st != 0)
            return st;
    }

    acl_t acl = existing != nullptr ? acl_dup(existing) : acl_init(8);
    if (acl == nullptr) {
        log_system_failure("SetEntriesInAcl", errno);
        return errno == ENOMEM ? kNoMemory : kSystemFailed;
    }
    const acl_perm_t all = ACL_READ | ACL_WRITE | ACL_EXECUTE;
    // The owner, the system and the administrators: the directory's owner, root and root's
    // group. The workers read, write and search; the sticky bit keeps others' files theirs.
    bool ok = merge_entry(&acl, ACL_USER_OBJ, 0, all) && merge_entry(&acl, ACL_USER, 0, all) &&
              merge_entry(&acl, ACL_GROUP, 0, all);
    for (uid_t w : workers)
        ok = ok && merge_entry(&acl, ACL_USER, w, all);
    // A list must hold the owning group and others; a new list gives them nothing.
    ok = ok && merge_entry(&acl, ACL_GROUP_OBJ, 0, 0) && merge_entry(&acl, ACL_OTHER, 0, 0);
    ok = ok && acl_calc_mask(&acl) == 0 && acl_valid(acl) == 0;
    if (!ok) {
        log_system_failure("SetEntriesInAcl", errno != 0 ? errno : EINVAL);
        acl_free(acl);
        return kSystemFailed;
    }
    if (descriptor != nullptr) {
        auto* d = new (std::nothrow) GTWIISSecurityDescriptor;
        if (d == nullptr) {
            acl_free(acl);
            return kNoMemory;
        }
        d->dacl = acl;
        *descriptor = d;
    }
    if (newList != nullptr)
        *newList = acl;
    else if (descriptor == nullptr)
        acl_free(acl);
    return 0;
}

uint32_t gtw_set_iis_security(const char* directory, const GTWIISSecurityDescriptor& descriptor) {
    if (acl_set_file(directory, ACL_TYPE_ACCESS, descriptor.dacl) != 0) {
        log_system_failure("SetSecurityDescriptorDacl", errno);
        return kSystemFailed;
    }
    struct stat st {};
    if (stat(directory, &st) != 0 || chmod(directory, (st.st_mode & 07777) | descriptor.addMode) != 0) {
        log_system_failure("SetSecurityDescriptorDacl", errno);
        return kSystemFailed;
    }
    return 0;
}
