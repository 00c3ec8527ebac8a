#include "reverseproxy/utils/filesystem/ksw_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "reverseproxy/datastreams/file_streams.h"
#include "reverseproxy/utils/datastructures/tildewall.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/utf8.h"

namespace {

constexpr uint32_t kForbidden = 0x38AD50B2;
constexpr uint32_t kOpenFailed = 0x38AD52F0;
constexpr uint32_t kMkdirFailed = 0x38AD52F7;
constexpr uint32_t kInvalidPath = 0x38AD52F8;
constexpr uint32_t kNotEmpty = 0x38AD52FA;
constexpr uint32_t kDeleteFailed = 0x38AD52FB;
constexpr uint32_t kRenameFailed = 0x38AD52FC;
constexpr uint32_t kWriteFailed = 0x38AD52FE;
constexpr uint32_t kListFailed = 0x38AD52FF;
constexpr uint32_t kCopyFailed = 0x38AD5300;
constexpr uint32_t kReadFailed = 0x38AD5301;
constexpr uint32_t kCloseFailed = 0x38AD5302;
constexpr uint32_t kServerError = 0x38CF042F;
constexpr uint32_t kTreeCopyFailed = 0x389D51D6;

#define FILE_LOG(attr, id, types, ...) \
    VRW_LOG(VRW_SVC_WKQ, WKQ_S_FILE, (attr), (id), (types), ##__VA_ARGS__)

bool is_access_error(int err) {
    return err == EACCES || err == EPERM;
}

// The path in the local code page, or null when it cannot be converted without substitution.
std::unique_ptr<char, decltype(&std::free)> to_local(const char* utf8) {
    size_t n = std::strlen(utf8);
    char* local =
        n <= UINT32_MAX ? vrw_utf8_to_local_check_valid(utf8, static_cast<uint32_t>(n)) : nullptr;
    return {local, &std::free};
}

// The real path of p, or of p's parent followed by p's base name when p does not exist yet.
std::string resolved(const std::string& p) {
    char buf[PATH_MAX];
    if (realpath(p.c_str(), buf) != nullptr) {
        return buf;
    }
    size_t slash = p.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    if (realpath(parent.c_str(), buf) == nullptr) {
        return {};
    }
    std::string r = buf;
    return r == "/" ? "/" + base : r + "/" + base;
}

bool copy_link(const char* from, const char* to) {
    char target[PATH_MAX];
    ssize_t n = readlink(from, target, sizeof target - 1);
    if (n < 0) {
        return false;
    }
    target[n] = '\0';
    if (symlink(target, to) == 0) {
        return true;
    }
    struct stat st {};
    return errno == EEXIST && lstat(to, &st) == 0 && !S_ISDIR(st.st_mode) && unlink(to) == 0 &&
           symlink(target, to) == 0;
}

// Copies the tree under the local directory src into the existing directory dst.
bool copy_tree(const std::string& src, const std::string& dst, mode_t mode) {
    DIR* d = opendir(src.c_str());
    if (d == nullptr) {
        return false;
    }
    bool ok = true;
    errno = 0;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
            continue;
        }
        std::string from = src + "/" + e->d_name;
        std::string to = dst + "/" + e->d_name;
        struct stat st {};
        if (lstat(from.c_str(), &st) != 0) {
            ok = false;
        } else if (S_ISDIR(st.st_mode)) {
            struct stat existing {};
            bool have = lstat(to.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode);
            ok = (have || mkdir(to.c_str(), 0700) == 0) && copy_tree(from, to, st.st_mode) && ok;
        } else if (S_ISLNK(st.st_mode)) {
            ok = copy_link(from.c_str(), to.c_str()) && ok;
        } else if (S_ISREG(st.st_mode)) {
            // The names are local already; the file object copies with its own checks.
            std::unique_ptr<char, decltype(&std::free)> from8(
                vrw_local_to_utf8(from.c_str(), static_cast<uint32_t>(from.size())), &std::free);
            std::unique_ptr<char, decltype(&std::free)> to8(
                vrw_local_to_utf8(to.c_str(), static_cast<uint32_t>(to.size())), &std::free);
            ok = from8 != nullptr && to8 != nullptr &&
                 KSWFile(from8.get()).copyFile(to8.get()) == 0 && ok;
        }
        // Devices, pipes and sockets are not copied.
        errno = 0;
    }
    ok = ok && errno == 0;
    closedir(d);
    return chmod(dst.c_str(), mode & 07777) == 0 && ok;
}

// The status of a failed removal of shown, logged.
uint32_t delete_failure(const char* shown, int err) {
    FILE_LOG(VRW_SVC_WARNING, kDeleteFailed, "%s%d", shown, err);
    return is_access_error(err) ? kForbidden : err == EEXIST ? kNotEmpty : kDeleteFailed;
}

// The status of a directory that could not be listed.
uint32_t list_failure(const char* shown, int err) {
    if (is_access_error(err)) {
        return kForbidden;
    }
    FILE_LOG(VRW_SVC_ERROR, kListFailed, "%s%d", shown, err);
    return kServerError;
}

// Removes the entry name of the directory dir (a descriptor, or AT_FDCWD with a whole path):
// the entry as it is now, a link as a link (never followed), a directory only when empty.
// 0 when there is no such entry. shown is the UTF-8 path for messages.
uint32_t remove_entry_at(int dir, const char* name, const char* shown) {
    if (unlinkat(dir, name, 0) == 0 || errno == ENOENT) {
        return 0;
    }
    int err = errno;
    struct stat st {};
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        if (unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) {
            return 0;
        }
        err = errno;
    } else if (errno == ENOENT) {
        return 0;
    }
    return delete_failure(shown, err);
}

// The child's UTF-8 path for messages.
std::string child_shown(const std::string& shown, const char* local_name) {
    std::unique_ptr<char, decltype(&std::free)> utf8(
        vrw_local_to_utf8(local_name, static_cast<uint32_t>(std::strlen(local_name))),
        &std::free);
    return shown + "/" + (utf8 != nullptr ? utf8.get() : local_name);
}

// Removes everything in the directory open as dir, walking by descriptor: each subdirectory
// is opened beneath its parent without following a link, so a link swapped in for it during
// the walk is removed as a link and the walk never leaves the tree. Goes on past a failure;
// the first is returned.
uint32_t remove_children_at(int dir, const std::string& shown) {
    int list_fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
    if (d == nullptr) {
        int err = errno;
        if (list_fd >= 0) {
            close(list_fd);
        }
        return list_failure(shown.c_str(), err);
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
        }
        errno = 0;
    }
    int list_err = errno;
    closedir(d);
    uint32_t first = list_err != 0 ? list_failure(shown.c_str(), list_err) : 0;
    for (const std::string& name : names) {
        std::string child = child_shown(shown, name.c_str());
        uint32_t st = 0;
        struct stat info {};
        if (fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
            int sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                st = remove_children_at(sub, child);
                close(sub);
            } else if (errno != ELOOP && errno != ENOTDIR && errno != ENOENT) {
                st = list_failure(child.c_str(), errno);
            }
            // Otherwise it was replaced since: removed below as what it is now.
        }
        uint32_t removed = remove_entry_at(dir, name.c_str(), child.c_str());
        if (first == 0) {
            first = st != 0 ? st : removed;
        }
    }
    return first;
}

}  // namespace

KSWFile::KSWFile(const char* utf8_path) : m_path(utf8_path) {
    KSWFile::statSelf();
}

KSWFile::KSWFile(const char* utf8_path, const struct stat& known) : m_path(utf8_path) {
    parsePath();
    auto local = to_local(m_path.getChars());
    if (local == nullptr) {
        m_conv_error = true;
        return;
    }
    m_lc_path = local.get();
    m_stat = known;
    m_exists = true;
    m_symlink = S_ISLNK(known.st_mode);
    m_executable = S_ISREG(known.st_mode) && (known.st_mode & 0111) != 0 &&
                   access(m_lc_path.getChars(), X_OK) == 0;
}

KSWFile::KSWFile(const KSWFile& parent, const char* name) : m_path(parent.m_path) {
    m_path.append("/").append(name);
    KSWFile::statSelf();
}

void KSWFile::becomeChild(const char* name) {
    m_path.append("/").append(name);
    statSelf();
}

void KSWFile::parsePath() {
    std::string p = m_path.getChars();
    m_parent = "";
    m_base = "";
    m_ext = "";
    if (p == "..") {
        m_base = "..";
        return;
    }
    if (p.find('/') == std::string::npos) {
        m_parent = ".";
        m_base = p.c_str();
        getExt();
        return;
    }
    // A leading "//" stays and counts as two separators; later runs collapse into one.
    std::string out;
    int separators = 0;
    size_t i = 0;
    if (p.compare(0, 2, "//") == 0) {
        out = "//";
        separators = 2;
        i = 2;
        while (i < p.size() && p[i] == '/') {
            ++i;
        }
    }
    for (; i < p.size(); ++i) {
        if (p[i] == '/') {
            if (!out.empty() && out.back() == '/') {
                continue;
            }
            ++separators;
        }
        out += p[i];
    }
    if (out.size() > 1 && out.back() == '/' && out != "//") {
        out.pop_back();
        --separators;
    }
    if (out == "//") {
        m_path = out.c_str();
        m_base = "//";
        return;
    }
    if (out == "/" || out == "/.." || out == "/.") {
        m_path = out.c_str();
        m_base = "/";
        return;
    }
    if (out.compare(0, 2, "./") == 0) {
        out.erase(0, 2);
        --separators;
    }
    m_path = out.c_str();
    size_t d = out.find_last_of('/');
    if (d == std::string::npos) {
        m_parent = ".";
        m_base = out.c_str();
    } else if (d == 0) {
        m_parent = "/";
        m_base = out.c_str() + 1;
    } else if (d == 1 && out.compare(0, 2, "//") == 0) {
        m_parent = "//";
        m_base = out.c_str() + 2;
    } else {
        m_parent = out.substr(0, d).c_str();
        m_base = out.c_str() + d + 1;
        if (out.compare(0, 2, "//") == 0 && separators == 3) {
            m_share_root = true;
        }
    }
    getExt();
}

void KSWFile::getExt() {
    const char* base = m_base.getChars();
    const char* dot = std::strrchr(base, '.');
    if (dot == nullptr || dot == base || dot[1] == '\0') {
        m_ext = "";
    } else {
        m_ext = dot + 1;
    }
}

void KSWFile::statSelf() {
    m_share_root = false;
    parsePath();
    auto local = to_local(m_path.getChars());
    if (local == nullptr) {
        m_lc_path = "";
        m_exists = false;
        m_fs_error = false;
        m_share_root = false;
        m_executable = false;
        m_symlink = false;
        m_conv_error = true;
        return;
    }
    m_lc_path = local.get();
    m_conv_error = false;
    // A network share's root is examined as an ordinary path here.
    m_share_root = false;
    int rc = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        errno = 0;
        rc = lstat(m_lc_path.getChars(), &m_stat);
        if (rc == 0 || (errno != EMFILE && errno != ENFILE)) {
            break;
        }
    }
    if (rc == 0) {
        m_exists = true;
        m_fs_error = false;
        m_symlink = S_ISLNK(m_stat.st_mode);
        m_executable = S_ISREG(m_stat.st_mode) && access(m_lc_path.getChars(), X_OK) == 0;
    } else {
        int err = errno;
        m_fs_error = !(err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG);
        m_exists = false;
        m_executable = false;
        m_symlink = false;
        m_stat = {};
    }
}

bool KSWFile::isReadable() const {
    return m_exists && access(m_lc_path.getChars(), R_OK) == 0;
}

bool KSWFile::isWritable() const {
    return m_exists && access(m_lc_path.getChars(), W_OK) == 0;
}

bool KSWFile::isAlias_lcp(const char* path) {
    return tildewall_lcp(path) != 0;
}

bool KSWFile::isAlias_utf8(const char* path) {
    return tildewall_utf8(path) != 0;
}

uint32_t KSWFile::openFile(FileOutStream** out) {
    auto* s = new FileOutStream();
    uint32_t st = s->openStream(m_lc_path.getChars());
    if (st != 0) {
        delete s;
        *out = nullptr;
        return st;
    }
    *out = s;
    statSelf();
    return 0;
}

uint32_t KSWFile::openFile(FileInStream** in) const {
    auto* s = new FileInStream();
    uint32_t st = s->openStream(m_lc_path.getChars());
    if (st != 0) {
        delete s;
        *in = nullptr;
        return st;
    }
    *in = s;
    return 0;
}

uint32_t KSWFile::deleteFile() {
    // What the path names now is removed, whatever the last examination found.
    uint32_t st = remove_entry_at(AT_FDCWD, m_lc_path.getChars(), m_path.getChars());
    if (st == 0) {
        m_exists = false;
    }
    return st;
}

uint32_t KSWFile::moveFile(const char* destination) {
    if (!m_exists || isDirectory()) {
        FILE_LOG(VRW_SVC_WARNING, kInvalidPath, "%s", m_path.getChars());
        FILE_LOG(VRW_SVC_ERROR, kRenameFailed, "%s%s%d", m_path.getChars(), destination,
                 m_exists ? EISDIR : ENOENT);
        return kRenameFailed;
    }
    KSWFile dest(destination);
    if (dest.exists() && !dest.isDirectory() && unlink(dest.getLCPath().getChars()) != 0) {
        int err = errno;
        if (is_access_error(err)) {
            return kForbidden;
        }
        FILE_LOG(VRW_SVC_WARNING, kDeleteFailed, "%s%d", destination, err);
        FILE_LOG(VRW_SVC_ERROR, kRenameFailed, "%s%s%d", m_path.getChars(), destination, err);
        return kRenameFailed;
    }
    if (std::rename(m_lc_path.getChars(), dest.getLCPath().getChars()) != 0) {
        int err = errno;
        if (is_access_error(err)) {
            return kForbidden;
        }
        FILE_LOG(VRW_SVC_ERROR, kRenameFailed, "%s%s%d", m_path.getChars(), destination, err);
        return kRenameFailed;
    }
    return 0;
}

uint32_t KSWFile::copyFile(const char* destination) {
    if (!m_exists || isDirectory()) {
        FILE_LOG(VRW_SVC_WARNING, kInvalidPath, "%s", m_path.getChars());
        FILE_LOG(VRW_SVC_ERROR, kCopyFailed, "%s%s%d", m_path.getChars(), destination,
                 m_exists ? EISDIR : ENOENT);
        return kCopyFailed;
    }
    KSWFile dest(destination);
    if (uint32_t st = dest.deleteFile(); st != 0) {
        return st;
    }
    int in = open(m_lc_path.getChars(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        FILE_LOG(VRW_SVC_ERROR, kOpenFailed, "%s%d", m_path.getChars(), errno);
        return kOpenFailed;
    }
    uint32_t status = 0;
    // Created owner-only and without following a link planted at the name, then given the
    // source's permission bits.
    int out = open(dest.getLCPath().getChars(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        FILE_LOG(VRW_SVC_ERROR, kOpenFailed, "%s%d", destination, errno);
        status = kOpenFailed;
    } else {
        if (fchmod(out, m_stat.st_mode & 0777) != 0) {
            // The copy keeps the owner-only mode.
        }
        char block[65536];
        for (;;) {
            ssize_t got = read(in, block, sizeof block);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                FILE_LOG(VRW_SVC_WARNING, kReadFailed, "%s%d", m_path.getChars(), errno);
                status = kReadFailed;
                break;
            }
            if (got == 0) {
                break;
            }
            ssize_t done = 0;
            while (done < got) {
                ssize_t n = write(out, block + done, static_cast<size_t>(got - done));
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    break;
                }
                done += n;
            }
            if (done < got) {
                FILE_LOG(VRW_SVC_WARNING, kWriteFailed, "%s%d", destination, errno);
                status = kWriteFailed;
                break;
            }
        }
        if (close(out) != 0) {
            FILE_LOG(VRW_SVC_WARNING, kCloseFailed, "%s%d", destination, errno);
            unlink(dest.getLCPath().getChars());
            status = status != 0 ? status : kCloseFailed;
        }
    }
    if (close(in) != 0) {
        FILE_LOG(VRW_SVC_WARNING, kCloseFailed, "%s%d", m_path.getChars(), errno);
        status = status != 0 ? status : kCloseFailed;
    }
    return status;
}

uint32_t KSWFile::copyDirectory(const char* destination) {
    KSWFile dest(destination);
    auto fail = [&]() {
        VRWEB_LOG(vrweb_cfg_svc_handle, WCF_S_COMMON, VRW_SVC_ERROR, kTreeCopyFailed, "%s%s",
                  m_path.getChars(), destination);
        return kTreeCopyFailed;
    };
    if (!isDirectory() || dest.convError()) {
        return fail();
    }
    // A copy into the tree itself would never end.
    std::string src_real = resolved(m_lc_path.getChars());
    std::string dst_real = resolved(dest.getLCPath().getChars());
    if (src_real.empty() || dst_real.empty() || dst_real == src_real ||
        dst_real.compare(0, src_real.size() + 1, src_real + "/") == 0 || src_real == "/") {
        return fail();
    }
    if (!dest.exists() || !dest.isDirectory()) {
        if (uint32_t st = doMakeDir(destination); st != 0) {
            return st;
        }
    }
    return copy_tree(m_lc_path.getChars(), dest.getLCPath().getChars(), m_stat.st_mode) ? 0
                                                                                        : fail();
}

uint32_t KSWFile::doMakeDir(const char* utf8_dir) {
    auto local = to_local(utf8_dir);
    int err = EILSEQ;
    if (local != nullptr) {
        if (mkdir(local.get(), 0777) == 0 || errno == EEXIST) {
            return 0;
        }
        err = errno;
        if (is_access_error(err)) {
            return kForbidden;
        }
    }
    FILE_LOG(VRW_SVC_WARNING, kMkdirFailed, "%s%d", utf8_dir, err);
    return kMkdirFailed;
}

uint32_t KSWFile::makeParent() const {
    std::string parent = m_parent.getChars();
    if (m_exists || parent.empty() || parent == "." || parent == "/" || parent == "..") {
        return 0;
    }
    if (parent.size() == 1) {
        return doMakeDir(parent.c_str());
    }
    // Each prefix that ends before a later '/', then the whole parent ("//" is an ordinary
    // absolute path here).
    for (size_t slash = parent.find('/', 1); slash != std::string::npos;
         slash = parent.find('/', slash + 1)) {
        if (parent.find_first_not_of('/') >= slash) {
            continue;  // only separators so far
        }
        if (uint32_t st = doMakeDir(parent.substr(0, slash).c_str()); st != 0) {
            return st;
        }
    }
    return doMakeDir(parent.c_str());
}

uint32_t KSWFile::listChildren(VRWList<ZUTF8String>& list) const {
    DIR* d = opendir(m_lc_path.getChars());
    int err = 0;
    if (d != nullptr) {
        errno = 0;
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                size_t n = std::strlen(e->d_name);
                char* utf8 = vrw_local_to_utf8(e->d_name, static_cast<uint32_t>(n));
                list.append(new ZUTF8String(utf8 != nullptr ? utf8 : e->d_name));
                std::free(utf8);
            }
            errno = 0;
        }
        err = errno;
        if (closedir(d) != 0) {
            FILE_LOG(VRW_SVC_ERROR, kListFailed, "%s%d", m_path.getChars(), errno);
        }
    } else {
        err = errno;
    }
    if (err == 0) {
        return 0;
    }
    if (is_access_error(err)) {
        return kForbidden;
    }
    FILE_LOG(VRW_SVC_ERROR, kListFailed, "%s%d", m_path.getChars(), err);
    return kServerError;
}

uint32_t KSWFile::removeDirectory() {
    const char* lc = m_lc_path.getChars();
    int dir = open(lc, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        int err = errno;
        struct stat st {};
        if ((err == ELOOP || err == ENOTDIR) && lstat(lc, &st) == 0 && S_ISLNK(st.st_mode)) {
            return deleteFile();  // a link given as the tree: removed, not followed
        }
        return list_failure(m_path.getChars(), err);
    }
    uint32_t first = remove_children_at(dir, m_path.getChars());
    close(dir);
    uint32_t st = deleteFile();
    return first != 0 ? first : st;
}
