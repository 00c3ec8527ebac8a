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


// Closes a descriptor when it goes.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) {
            close(fd);
        }
    }
    bool ok() const { return fd >= 0; }
};

// Opens the directory that holds a parsed path and gives the entry's local name in it; -1
// (errno set) when it cannot be opened. The directory itself is named by the caller, so a
// link on the way to it is followed; the entry is then used relative to it.
int open_parent(const KSWFile& f, std::string* local_base) {
    auto base = to_local(f.getBaseName().getChars());
    const char* parent = f.getParentDir().getChars();
    auto local_parent = to_local(*parent != '\0' ? parent : ".");
    if (base == nullptr || local_parent == nullptr) {
        errno = EILSEQ;
        return -1;
    }
    *local_base = base.get();
    return open(local_parent.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Opens a regular file beneath dir for reading: a link is not followed and a pipe or device
// is not opened for a read that could wait; -1 with errno (ELOOP, EINVAL for another kind)
// otherwise.
int open_regular_at(int dir, const char* name) {
    int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        close(fd);
        errno = err;
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

// Copies the open file in to the new entry name of the directory dir: whatever the name
// holds is removed first (a link as a link, an empty directory), the copy is created
// owner-only and exclusively (nothing planted meanwhile is written through) and then given
// mode. shown_from and shown_to are the UTF-8 paths for messages.
uint32_t copy_into(int in, const char* shown_from, int dir, const char* name, const char* shown_to,
                   mode_t mode);

// Copies the link name of from into the directory to (replacing a link or file there).
bool copy_link_at(int from, const char* name, int to) {
    char target[PATH_MAX];
    ssize_t n = readlinkat(from, name, target, sizeof target - 1);
    if (n < 0) {
        return false;
    }
    target[n] = '\0';
    if (symlinkat(target, to, name) == 0) {
        return true;
    }
    struct stat st {};
    return errno == EEXIST && fstatat(to, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           !S_ISDIR(st.st_mode) && unlinkat(to, name, 0) == 0 && symlinkat(target, to, name) == 0;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the directory open as dir is the directory src or lies beneath it: its parents are
// walked by descriptor up to the root.
bool within(int dir, const struct stat& src) {
    int fd = dup(dir);
    for (int depth = 0; fd >= 0 && depth < 4096; ++depth) {
        struct stat here {};
        if (fstat(fd, &here) != 0) {
            break;
        }
        if (same_file(here, src)) {
            close(fd);
            return true;
        }
        int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat above {};
        close(fd);
        fd = -1;
        if (up < 0 || fstat(up, &above) != 0 || same_file(above, here)) {
            if (up >= 0) {
                close(up);
            }
            return false;  // the root
        }
        fd = up;
    }
    if (fd >= 0) {
        close(fd);
    }
    return true;  // not known to be outside: refused
}

// Copies the tree under the directory open as src into the directory open as dst, walking
// by descriptor: each entry is examined and opened beneath its parent without following a
// link, so an entry swapped for a link during the walk is not followed out of the tree.
// Links are copied as links; devices, pipes and sockets are not copied. mode goes to dst.
bool copy_tree_at(int src, int dst, const std::string& shown_src, const std::string& shown_dst,
                  mode_t mode) {
    int list_fd = openat(src, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
    if (d == nullptr) {
        if (list_fd >= 0) {
            close(list_fd);
        }
        return false;
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
        }
        errno = 0;
    }
    bool ok = errno == 0;
    closedir(d);
    for (const std::string& n : names) {
        const char* name = n.c_str();
        std::string from = child_shown(shown_src, name);
        std::string to = child_shown(shown_dst, name);
        struct stat st {};
        if (fstatat(src, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
        } else if (S_ISDIR(st.st_mode)) {
            Fd sub(openat(src, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat now {};
            if (!sub.ok() || fstat(sub.fd, &now) != 0 || !same_file(now, st)) {
                ok = false;  // replaced since it was examined
                continue;
            }
            if (mkdirat(dst, name, 0700) != 0 && errno != EEXIST) {
                ok = false;
                continue;
            }
            Fd out(openat(dst, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            ok = out.ok() && copy_tree_at(sub.fd, out.fd, from, to, st.st_mode) && ok;
        } else if (S_ISLNK(st.st_mode)) {
            ok = copy_link_at(src, name, dst) && ok;
        } else if (S_ISREG(st.st_mode)) {
            Fd in(open_regular_at(src, name));
            if (!in.ok()) {
                FILE_LOG(VRW_SVC_ERROR, kOpenFailed, "%s%d", from.c_str(), errno);
                ok = false;
                continue;
            }
            ok = copy_into(in.fd, from.c_str(), dst, name, to.c_str(), st.st_mode) == 0 && ok;
        }
    }
    return fchmod(dst, mode & 07777) == 0 && ok;
}

uint32_t copy_into(int in, const char* shown_from, int dir, const char* name, const char* shown_to,
                   mode_t mode) {
    if (uint32_t st = remove_entry_at(dir, name, shown_to); st != 0) {
        return st;
    }
    int out = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        FILE_LOG(VRW_SVC_ERROR, kOpenFailed, "%s%d", shown_to, errno);
        return kOpenFailed;
    }
    if (fchmod(out, mode & 0777) != 0) {
        // The copy keeps the owner-only mode.
    }
    uint32_t status = 0;
    char block[65536];
    for (;;) {
        ssize_t got = read(in, block, sizeof block);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            FILE_LOG(VRW_SVC_WARNING, kReadFailed, "%s%d", shown_from, errno);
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
            FILE_LOG(VRW_SVC_WARNING, kWriteFailed, "%s%d", shown_to, errno);
            status = kWriteFailed;
            break;
        }
    }
    if (close(out) != 0) {
        FILE_LOG(VRW_SVC_WARNING, kCloseFailed, "%s%d", shown_to, errno);
        unlinkat(dir, name, 0);
        status = status != 0 ? status : kCloseFailed;
    }
    return status;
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
    auto refuse = [&](int err) {
        FILE_LOG(VRW_SVC_WARNING, kInvalidPath, "%s", m_path.getChars());
        FILE_LOG(VRW_SVC_ERROR, kRenameFailed, "%s%s%d", m_path.getChars(), destination, err);
        return kRenameFailed;
    };
    auto failed = [&](int err) {
        if (is_access_error(err)) {
            return kForbidden;
        }
        FILE_LOG(VRW_SVC_ERROR, kRenameFailed, "%s%s%d", m_path.getChars(), destination, err);
        return kRenameFailed;
    };
    if (!m_exists || isDirectory()) {
        return refuse(m_exists ? EISDIR : ENOENT);
    }
    // Both names are used beneath their directories, held open, and the source is examined
    // again there: what it is when it moves decides, not the examination made earlier. The
    // rename replaces a file (or link) at the destination in one step, so a failed move
    // leaves the destination as it was.
    KSWFile dest(destination);
    std::string from;
    std::string to;
    Fd from_dir(open_parent(*this, &from));
    if (!from_dir.ok()) {
        return failed(errno);
    }
    Fd to_dir(open_parent(dest, &to));
    if (!to_dir.ok()) {
        return failed(errno);
    }
    struct stat now {};
    if (fstatat(from_dir.fd, from.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? refuse(ENOENT) : failed(errno);
    }
    if (S_ISDIR(now.st_mode)) {
        return refuse(EISDIR);
    }
    if (renameat(from_dir.fd, from.c_str(), to_dir.fd, to.c_str()) != 0) {
        return failed(errno);
    }
    m_exists = false;
    return 0;
}

uint32_t KSWFile::copyFile(const char* destination) {
    auto invalid = [&](int err) {
        FILE_LOG(VRW_SVC_WARNING, kInvalidPath, "%s", m_path.getChars());
        FILE_LOG(VRW_SVC_ERROR, kCopyFailed, "%s%s%d", m_path.getChars(), destination, err);
        return kCopyFailed;
    };
    if (!m_exists || isDirectory()) {
        return invalid(m_exists ? EISDIR : ENOENT);
    }
    // The source is opened without following a link and must be a regular file now.
    Fd in(open_regular_at(AT_FDCWD, m_lc_path.getChars()));
    if (!in.ok()) {
        int err = errno;
        if (err == EISDIR || err == EINVAL) {
            return invalid(err);
        }
        FILE_LOG(VRW_SVC_ERROR, kOpenFailed, "%s%d", m_path.getChars(), err);
        return kOpenFailed;
    }
    struct stat st {};
    if (fstat(in.fd, &st) != 0) {
        return invalid(errno);
    }
    KSWFile dest(destination);
    std::string name;
    Fd dir(open_parent(dest, &name));
    if (!dir.ok()) {
        FILE_LOG(VRW_SVC_ERROR, kOpenFailed, "%s%d", destination, errno);
        return kOpenFailed;
    }
    return copy_into(in.fd, m_path.getChars(), dir.fd, name.c_str(), destination, st.st_mode);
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
    Fd src(open(m_lc_path.getChars(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat src_st {};
    if (!src.ok() || fstat(src.fd, &src_st) != 0) {
        return fail();
    }
    // A copy into the tree itself would never end: the destination (or, when it is still to
    // be made, its parent) is refused when it is the source or beneath it.
    Fd dst(open(dest.getLCPath().getChars(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dst.ok()) {
        if (errno != ENOENT) {
            return fail();
        }
        std::string name;
        Fd parent(open_parent(dest, &name));
        if (!parent.ok() || within(parent.fd, src_st)) {
            return fail();
        }
        if (mkdirat(parent.fd, name.c_str(), 0777) != 0 && errno != EEXIST) {
            int err = errno;
            if (is_access_error(err)) {
                return kForbidden;
            }
            FILE_LOG(VRW_SVC_WARNING, kMkdirFailed, "%s%d", destination, err);
            return kMkdirFailed;
        }
        dst.fd = openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (!dst.ok()) {
            return fail();
        }
    }
    if (within(dst.fd, src_st)) {
        return fail();
    }
    return copy_tree_at(src.fd, dst.fd, m_path.getChars(), destination, src_st.st_mode) ? 0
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
