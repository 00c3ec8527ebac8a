#include "reverseproxy/daemon/junctions/local/framework/local_files.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/datastreams/file_streams.h"
#include "reverseproxy/datastreams/memory_streams.h"
#include "reverseproxy/utils/threads/thread_object.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

// The file or directory at root + path, or "" when there is none or it lies outside root;
// *directory says which.
std::string local_entry(const char* root, const std::string& path, bool* directory) {
    *directory = false;
    if (root == nullptr || *root == '\0' || path.find('\0') != std::string::npos) {
        return {};
    }
    char real_root[PATH_MAX];
    char real_file[PATH_MAX];
    std::string joined = std::string(root) + "/" + path;
    if (realpath(root, real_root) == nullptr || realpath(joined.c_str(), real_file) == nullptr) {
        return {};
    }
    size_t n = strlen(real_root);
    if (strncmp(real_file, real_root, n) != 0 || (real_file[n] != '/' && real_file[n] != '\0')) {
        return {};
    }
    struct stat st {};
    if (stat(real_file, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        return {};
    }
    *directory = S_ISDIR(st.st_mode);
    return real_file;
}

// The regular file at root + path, or "" when it is not one or lies outside root.
std::string regular_file(const char* root, const std::string& path) {
    bool directory = false;
    std::string file = local_entry(root, path, &directory);
    return directory ? std::string() : file;
}

// The thread's descriptor of the root directory, opened again when the root changes and at
// most a second after the last opening, so that a replaced directory is seen. *identity (when
// given) is the directory's device and inode as of that opening.
int root_directory(const char* root, const struct stat** identity = nullptr) {
    struct cached_root {
        std::string path;
        int fd = -1;
        time_t opened = 0;
        struct stat st {};
        ~cached_root() {
            if (fd >= 0) {
                close(fd);
            }
        }
    };
    thread_local cached_root cached_of_thread KS_STARTUP_TLS;
    cached_root& cached = *thread_object(&cached_of_thread);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    if (cached.fd < 0 || cached.opened != now.tv_sec || strcmp(cached.path.c_str(), root) != 0) {
        if (cached.fd >= 0) {
            close(cached.fd);
        }
        cached.fd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
        cached.path = root;
        cached.opened = now.tv_sec;
        cached.st = {};
        if (identity != nullptr && cached.fd >= 0 && fstat(cached.fd, &cached.st) != 0) {
            cached.st = {};
        }
    } else if (identity != nullptr && cached.st.st_ino == 0 && cached.fd >= 0 &&
               fstat(cached.fd, &cached.st) != 0) {
        cached.st = {};
    }
    if (identity != nullptr) {
        *identity = &cached.st;
    }
    return cached.fd;
}

// Changes to the kept files and the directories on their paths, as the kernel reports them
// (inotify): a change is queued on the instance before the call that made it returns, so a
// look at the queue after it sees it. Every report ends all watched entries at once (the
// generation moves on) and each is looked at by its path again, and watched anew, on its next
// use. A generation's watches stay good while the queue stays empty: a watch the kernel drops
// (its inode gone, its file system unmounted) queues a report too.
class file_watch {
  public:
    uint64_t generation() const { return generation_.load(std::memory_order_seq_cst); }

    // Whether nothing has been reported since the last look; a report is taken off the queue
    // (and ends the generation) here. Only asked once a file has been watched.
    bool quiet() {
        int queued = 0;
        if (ioctl(fd_.load(std::memory_order_relaxed), FIONREAD, &queued) != 0) {
            return false;
        }
        if (queued == 0) {
            return true;
        }
        drain();
        return false;
    }

    // Watches the entries a kept file's path passes: the root directory (its descriptor root),
    // each directory below it and the file, none of them followed as a link. Returns false
    // when one is not there as a directory (or file) or cannot be watched.
    // Called with the mutex held.
    bool watch_path(int root, const char* relative, std::vector<int>* descriptors) {
        descriptors->clear();
        if (fd_.load(std::memory_order_relaxed) < 0) {
            // The instance is made at the first watch, so that a process serving no file
            // holds none; without one, nothing is watched.
            if (failed_) {
                return false;
            }
            int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (fd < 0) {
                failed_ = true;
                return false;
            }
            fd_.store(fd, std::memory_order_relaxed);
        }
        const int fd = fd_.load(std::memory_order_relaxed);
        constexpr uint32_t kDirectory = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                        IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                        IN_DONT_FOLLOW | IN_ONLYDIR;
        constexpr uint32_t kFile =
            IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
        std::string name = "/proc/self/fd/" + std::to_string(root);
        // The root through its descriptor (a magic link, followed whatever the flags).
        int wd = inotify_add_watch(fd, name.c_str(), kDirectory & ~IN_DONT_FOLLOW);
        if (wd < 0) {
            return false;
        }
        descriptors->push_back(wd);
        const char* part = relative;
        while (*part != '\0') {
            const char* end = strchrnul(part, '/');
            size_t length = static_cast<size_t>(end - part);
            if (length == 0 || (length == 1 && part[0] == '.') ||
                (length == 2 && part[0] == '.' && part[1] == '.')) {
                return false;
            }
            name.push_back('/');
            name.append(part, length);
            bool last = *end == '\0';
            wd = inotify_add_watch(fd, name.c_str(), last ? kFile : kDirectory);
            if (wd < 0) {
                return false;
            }
            descriptors->push_back(wd);
            part = last ? end : end + 1;
        }
        return true;
    }

    void unwatch(const std::vector<int>& descriptors) {
        for (int wd : descriptors) {
            inotify_rm_watch(fd_.load(std::memory_order_relaxed), wd);
        }
    }

    std::mutex& mutex() { return mutex_; }

    // Ends the generation (with the mutex held): every file's look at its path is made again.
    uint64_t next_generation() { return generation_.fetch_add(1, std::memory_order_seq_cst) + 1; }

  private:
    void drain() {
        std::lock_guard<std::mutex> lock(mutex_);
        // The generation ends before the queue empties: whoever finds the queue empty after
        // this has taken a report off it reads the new generation.
        generation_.fetch_add(1, std::memory_order_seq_cst);
        alignas(inotify_event) char buffer[4096];
        while (read(fd_.load(std::memory_order_relaxed), buffer, sizeof buffer) > 0) {
        }
    }

    // Set once, under the mutex, before any file's generation is recorded.
    std::atomic<int> fd_{-1};
    bool failed_ = false;
    std::atomic<uint64_t> generation_{1};
    std::mutex mutex_;
};

// Never destroyed: worker threads may still look files up while the process exits.
file_watch& g_file_watch = *new file_watch;

// File systems whose changes all pass through this kernel, so that it reports them.
bool reports_changes(int fd) {
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

// Files up to this size are read whole into the thread's body buffer.
constexpr off_t kBufferedFile = 64 * 1024;

// A small file held open for all the worker threads, keyed by root and path. The descriptor
// is closed when the last holder lets go: a thread reading it keeps the entry alive after
// the table has dropped it.
//
// Once the file has not changed for kSettledFile seconds its bytes are kept too, read once
// and never changed after (bytes_state kBytesReady). Any write or truncation sets the file's
// change time to the present, so a file whose change time lies that far back and still
// matches shows no change since its bytes were read.
struct kept_file {
    static constexpr int kNoBytes = 0, kBytesReading = 1, kBytesReady = 2, kBytesNever = 3;
    std::string root;
    std::string path;
    size_t hash = 0;
    int fd = -1;
    struct stat st {};
    std::atomic<time_t> used{0};
    std::atomic<int> bytes_state{kNoBytes};
    std::atomic<bool> in_table{false};  // set and cleared under the table's mutex
    std::string bytes;                  // written once, by the thread that set kBytesReading
    // Watched by g_file_watch (its changes reported): the generation in which the path was
    // last looked at and found to name this file unchanged, and the second of that look (a
    // change the kernel does not report, such as a mount on the path, is seen a second
    // later at most, as a replaced root directory is); 0: not watched.
    std::atomic<uint64_t> checked_generation{0};
    std::atomic<time_t> checked_second{0};
    // Set under g_file_watch's mutex: the watches of the path's entries, the generation in
    // which they were made, the root directory they were made from, and whether the file can
    // be watched at all.
    std::vector<int> watches;
    uint64_t watch_generation = 0;
    std::atomic<dev_t> root_dev{0};
    std::atomic<ino_t> root_ino{0};
    bool watchable = true;
    bool is(size_t key_hash, const char* key_root, const std::string& key_path) const {
        return hash == key_hash && path == key_path && root == key_root;
    }
    ~kept_file() {
        if (!watches.empty()) {
            g_file_watch.unwatch(watches);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
};
using kept_file_ref = std::shared_ptr<kept_file>;

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
           a.st_mode == b.st_mode;
}

// The process's open small files, shared by the worker threads. At most kMaxKeptFiles
// descriptors: they count against the process's descriptor limit, which is sized for
// connections. An entry left unused for kKeptFileIdle seconds is closed at a later look-up
// (swept at most once a second), so that a removed file's space is not held for long.
class kept_files {
  public:
    static constexpr size_t kMaxKeptFiles = 64;
    static constexpr time_t kKeptFileIdle = 10;

    // The entry of root and path; *hash is the path's hash when the table had to be scanned
    // for it (*hashed set), for a later insert.
    kept_file_ref find(const char* root, const std::string& path, time_t now, size_t* hash,
                       bool* hashed, kept_file_ref* held = nullptr) {
        if (swept_.load(std::memory_order_relaxed) != now) {
            sweep(now);
        }
        // The entry the caller holds already (from the look at its path): taken over without
        // another reference.
        if (held != nullptr && *held != nullptr) {
            kept_file_ref file = std::move(*held);
            if (file->in_table.load(std::memory_order_relaxed) && file->path == path &&
                file->root == root) {
                return file;
            }
        }
        std::weak_ptr<kept_file>& last = thread_last();
        if (kept_file_ref file = last.lock()) {
            if (file->in_table.load(std::memory_order_relaxed) && file->path == path &&
                file->root == root) {
                return file;
            }
        }
        *hash = std::hash<std::string>{}(path);
        *hashed = true;
        // The slot of the thread's last find is looked at first: a thread mostly asks for
        // the same few files, and the scan passes every empty slot.
        static constinit thread_local size_t last_slot KS_STARTUP_TLS = 0;
        size_t& hint = *thread_object(&last_slot);
        kept_file_ref found;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (slots_[hint] != nullptr && slots_[hint]->is(*hash, root, path)) {
                found = slots_[hint];
            } else {
                for (size_t i = 0; i < kMaxKeptFiles; ++i) {
                    if (slots_[i] != nullptr && slots_[i]->is(*hash, root, path)) {
                        hint = i;
                        found = slots_[i];
                        break;
                    }
                }
            }
        }
        if (found != nullptr) {
            last = found;
        }
        return found;
    }

    // The thread's last entry when it is still in the table and its path below the root is
    // `relative` (its leading slashes left out).
    static kept_file_ref last(const char* root, const char* relative) {
        kept_file_ref file = thread_last().lock();
        if (file == nullptr || !file->in_table.load(std::memory_order_relaxed)) {
            return nullptr;
        }
        const char* own = file->path.c_str();
        while (*own == '/') {
            ++own;
        }
        if (strcmp(own, relative) != 0 || file->root != root) {
            return nullptr;
        }
        return file;
    }

    // Drops `file` from the table unless another thread has replaced it meanwhile.
    void remove(const kept_file* file) {
        kept_file_ref dropped;  // closed after the unlock
        std::lock_guard<std::mutex> lock(mutex_);
        for (kept_file_ref& slot : slots_) {
            if (slot.get() == file) {
                slot->in_table.store(false, std::memory_order_relaxed);
                dropped = std::move(slot);
                return;
            }
        }
    }

    // Puts `file` in place of an entry of the same key, else of a free or the least recently
    // used one.
    void insert(const kept_file_ref& file) {
        kept_file_ref replaced;  // closed after the unlock
        std::lock_guard<std::mutex> lock(mutex_);
        kept_file_ref* target = nullptr;
        for (kept_file_ref& slot : slots_) {
            if (slot == nullptr) {
                if (target == nullptr || *target != nullptr) {
                    target = &slot;
                }
                continue;
            }
            if (slot->is(file->hash, file->root.c_str(), file->path)) {
                target = &slot;
                break;
            }
            if (target == nullptr || (*target != nullptr &&
                                      slot->used.load(std::memory_order_relaxed) <
                                          (*target)->used.load(std::memory_order_relaxed))) {
                target = &slot;
            }
        }
        replaced = std::move(*target);
        if (replaced != nullptr) {
            replaced->in_table.store(false, std::memory_order_relaxed);
        }
        file->in_table.store(true, std::memory_order_relaxed);
        *target = file;
    }

  private:
    // The thread's last entry found: a thread mostly asks for the same file again, found so
    // without the path's hash or the mutex. Only a weak reference is kept, so that a dropped
    // entry's descriptor still closes.
    static std::weak_ptr<kept_file>& thread_last() {
        thread_local std::weak_ptr<kept_file> last_of_thread KS_STARTUP_TLS;
        return *thread_object(&last_of_thread);
    }

    // Drops the entries idle too long, once a second.
    void sweep(time_t now) {
        kept_file_ref idle[kMaxKeptFiles];  // closed after the unlock
        std::lock_guard<std::mutex> lock(mutex_);
        if (swept_.load(std::memory_order_relaxed) == now) {
            return;
        }
        swept_.store(now, std::memory_order_relaxed);
        for (size_t i = 0; i < kMaxKeptFiles; ++i) {
            if (slots_[i] != nullptr &&
                now - slots_[i]->used.load(std::memory_order_relaxed) > kKeptFileIdle) {
                slots_[i]->in_table.store(false, std::memory_order_relaxed);
                idle[i] = std::move(slots_[i]);
            }
        }
    }

    std::mutex mutex_;
    std::atomic<time_t> swept_{0};
    kept_file_ref slots_[kMaxKeptFiles];
};

// Never destroyed: worker threads may still look files up while the process exits.
kept_files& g_kept_files = *new kept_files;

// Watches the entries of a kept file's path from the thread's root directory dir (of status
// root), unless they are watched from that directory in the present generation already. The
// generation, which a look at the path after this call may record as the file's, or 0 when the
// file is not watched (its file system's changes not all reported, a link or a "." or ".."
// on its path, no watch to be had).
uint64_t watch_kept(kept_file& file, int dir, const char* relative, const struct stat& root) {
    std::lock_guard<std::mutex> lock(g_file_watch.mutex());
    uint64_t generation = g_file_watch.generation();
    if (!file.watchable || root.st_ino == 0) {
        return 0;
    }
    if (file.watch_generation == generation &&
        file.root_dev.load(std::memory_order_relaxed) == root.st_dev &&
        file.root_ino.load(std::memory_order_relaxed) == root.st_ino) {
        return generation;
    }
    if (file.watch_generation == 0 && !reports_changes(file.fd)) {
        file.watchable = false;
        return 0;
    }
    if (file.watch_generation != 0 &&
        (file.root_dev.load(std::memory_order_relaxed) != root.st_dev ||
         file.root_ino.load(std::memory_order_relaxed) != root.st_ino)) {
        // Watched from another root directory (a thread still on a replaced one, or already
        // on its replacement): a look recorded from that one ends with its generation.
        generation = g_file_watch.next_generation();
    }
    std::vector<int> before = std::move(file.watches);
    bool watched = g_file_watch.watch_path(dir, relative, &file.watches);
    // Watches of entries no longer on the path go (a kept file sharing one is watched anew
    // after the kernel's report of its end).
    std::vector<int> gone;
    for (int wd : before) {
        if (std::find(file.watches.begin(), file.watches.end(), wd) == file.watches.end()) {
            gone.push_back(wd);
        }
    }
    g_file_watch.unwatch(gone);
    if (!watched) {
        // The watches made stay until the entry goes: others' may be among them.
        file.watchable = false;
        return 0;
    }
    file.watch_generation = generation;
    file.root_dev.store(root.st_dev, std::memory_order_relaxed);
    file.root_ino.store(root.st_ino, std::memory_order_relaxed);
    return generation;
}

// Opens the regular file at root + path for reading (*size its length), or -1 when it is not
// one or lies outside root. The kernel resolves the path beneath the root in one call; a path
// it will not take that way (an absolute symbolic link, an old kernel) goes through
// regular_file's resolution.
//
// With kept given, a small file's descriptor may come from (and go into) the process's table
// of open files: *kept then holds it, and the caller reads it while holding *kept and must not
// close it. A kept descriptor is used only while the path still names the same file, unchanged
// (device, inode, size, mode, modification and change times as when it was opened), so a file
// replaced, changed or removed is served as it is now; the path's resolution beneath the root
// was checked when it was opened. *missing (when given) says that the kernel found nothing of
// that name beneath the root, so that no directory need be looked for either.
//
// known (when given) is the status the caller found for the path a moment ago, without
// following a last link, of a regular file: a kept file that matches it is taken without
// another look at the path.
int open_regular_file(const char* root, const std::string& path, off_t* size,
                      kept_file_ref* kept = nullptr, bool* missing = nullptr,
                      struct stat* status = nullptr, const struct stat* known = nullptr,
                      kept_file_ref* hint = nullptr) {
    if (missing != nullptr) {
        *missing = false;
    }
    if (kept != nullptr) {
        kept->reset();
    }
    if (root == nullptr || *root == '\0' || path.find('\0') != std::string::npos) {
        return -1;
    }
    int fd = -1;
    int error = ENOSYS;
    int dir = root_directory(root);
    timespec now{};
    size_t hash = 0;
    bool hashed = false;
    if (kept != nullptr) {
        clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    }
    if (dir >= 0) {
        size_t skip = path.find_first_not_of('/');
        const char* relative = skip == std::string::npos ? "." : path.c_str() + skip;
        if (kept != nullptr) {
            if (kept_file_ref file = g_kept_files.find(root, path, now.tv_sec, &hash, &hashed, hint)) {
                struct stat looked {};
                const struct stat* st = &looked;
                if (known != nullptr && S_ISREG(known->st_mode)) {
                    st = known;
                } else if (fstatat(dir, relative, &looked, 0) != 0) {
                    looked.st_mode = 0;
                }
                if (S_ISREG(st->st_mode) && same_file(*st, file->st)) {
                    if (file->used.load(std::memory_order_relaxed) != now.tv_sec) {
                        file->used.store(now.tv_sec, std::memory_order_relaxed);
                    }
                    *size = st->st_size;
                    if (status != nullptr) {
                        *status = *st;
                    }
                    *kept = std::move(file);
                    return (*kept)->fd;
                }
                g_kept_files.remove(file.get());
            }
        }
        open_how how{};
        how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        fd = static_cast<int>(syscall(SYS_openat2, dir, relative, &how, sizeof how));
        error = errno;
        if (fd < 0 && missing != nullptr) {
            // Nothing of that name beneath the root: no file and no directory either.
            *missing = error == ENOENT || error == ENOTDIR;
        }
    }
    if (fd < 0 && (error == EXDEV || error == ENOSYS)) {
        std::string file = regular_file(root, path);
        fd = file.empty() ? -1 : open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    *size = st.st_size;
    if (status != nullptr) {
        *status = st;
    }
    if (fd >= 0 && kept != nullptr && dir >= 0 && st.st_size <= kBufferedFile) {
        if (!hashed) {
            hash = std::hash<std::string>{}(path);
        }
        auto file = std::make_shared<kept_file>();
        file->root = root;
        file->path = path;
        file->hash = hash;
        file->fd = fd;
        file->st = st;
        file->used.store(now.tv_sec, std::memory_order_relaxed);
        g_kept_files.insert(file);
        *kept = std::move(file);
    }
    return fd;
}

// The thread's body buffer, at least size bytes long. It (and the stream over it) holds the
// body of the one response a worker thread builds at a time.
char* thread_body_buffer(off_t size) {
    thread_local std::string buffer KS_STARTUP_TLS;
    if (buffer.size() < static_cast<size_t>(size)) {
        buffer.resize(static_cast<size_t>(size));
    }
    return buffer.data();
}

// Reads up to size bytes of fd into the thread's body buffer; the bytes read, or -1 on an
// error.
ssize_t read_into_thread_buffer(int fd, off_t size, const char** data) {
    char* buffer = thread_body_buffer(size);
    off_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, buffer + got, static_cast<size_t>(size - got), got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += n;
    }
    *data = buffer;
    return got;
}

// Seconds since the last change of a file whose bytes the kept-file table keeps: enough for
// the coarsest file time stamps (2 s) to have moved on.
constexpr time_t kSettledFile = 3;

// The bytes of the kept file (its size as kept and checked by the caller), into the thread's
// body buffer: from memory once kept, else read from its descriptor, and kept when the file
// has settled and is still the same after the read.
ssize_t read_kept_file(kept_file& file, const char** data) {
    const off_t size = file.st.st_size;
    if (file.bytes_state.load(std::memory_order_acquire) == kept_file::kBytesReady) {
        char* buffer = thread_body_buffer(size);
        memcpy(buffer, file.bytes.data(), file.bytes.size());
        *data = buffer;
        return static_cast<ssize_t>(file.bytes.size());
    }
    ssize_t got = read_into_thread_buffer(file.fd, size, data);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (got != size || now.tv_sec - file.st.st_ctim.tv_sec < kSettledFile) {
        return got;
    }
    int state = kept_file::kNoBytes;
    if (!file.bytes_state.compare_exchange_strong(state, kept_file::kBytesReading,
                                                      std::memory_order_relaxed)) {
        return got;
    }
    struct stat st {};
    if (fstat(file.fd, &st) == 0 && same_file(st, file.st)) {
        file.bytes.assign(*data, static_cast<size_t>(got));
        file.bytes_state.store(kept_file::kBytesReady, std::memory_order_release);
    } else {
        file.bytes_state.store(kept_file::kBytesNever, std::memory_order_relaxed);
    }
    return got;
}

// Answers with the open file; false when there is none or it cannot be read. A small file is
// read at once (a kept one maybe from its kept bytes) and closed unless kept: the body and its
// Content-Length are the bytes read, so a file that changes meanwhile still gets a body of the
// length announced. A larger one streams from the descriptor (the body stream owns it).
bool answer_file(HTTPResponse* response, int fd, off_t size, kept_file* kept = nullptr) {
    if (fd < 0) {
        return false;
    }
    if (size <= kBufferedFile) {
        const char* data = nullptr;
        ssize_t got = kept != nullptr ? read_kept_file(*kept, &data)
                                      : read_into_thread_buffer(fd, size, &data);
        if (kept == nullptr) {
            close(fd);
        }
        if (got < 0) {
            return false;
        }
        // The thread's body stream over the buffer, built again in place: the response
        // before on this thread has let go of it (its messages are cleared at request end).
        thread_local BufferInStream body KS_STARTUP_TLS(nullptr, 0, false);
        std::destroy_at(&body);
        std::construct_at(&body, data, static_cast<uint64_t>(got), false);
        response->setMessageBody(&body, 0);
        size = got;
    } else {
        auto* in = new FileInStream;
        in->setFD(fd);
        response->setMessageBody(in, 1);
    }
    response->setStatusCode(200);
    response->setStatusMsg("OK");
    char length[24];
    auto written = std::to_chars(length, length + sizeof length, static_cast<uint64_t>(size));
    response->getHeaders().put(HTTP_HDR_CONTENT_LENGTH, length,
                               static_cast<size_t>(written.ptr - length));
    return true;
}

}  // namespace

int local_stat_beneath(const char* root, const std::string& path, struct stat* st) {
    if (root == nullptr || *root == '\0' || path.find('\0') != std::string::npos) {
        return EINVAL;
    }
    int dir = root_directory(root);
    if (dir < 0) {
        return errno != 0 ? errno : EIO;
    }
    size_t skip = path.find_first_not_of('/');
    const char* relative = skip == std::string::npos ? "." : path.c_str() + skip;
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, dir, relative, &how, sizeof how));
    if (fd < 0) {
        int error = errno;
        if (error == ENOTDIR) {
            return ENOENT;
        }
        if (error == ENOSYS || error == EXDEV) {
            // No openat2, or an absolute link: the resolved path must lie beneath the
            // resolved root.
            bool directory = false;
            std::string entry = local_entry(root, path, &directory);
            if (entry.empty()) {
                return ENOENT;
            }
            return stat(entry.c_str(), st) == 0 ? 0 : errno;
        }
        return error;
    }
    int rc = fstat(fd, st) == 0 ? 0 : errno;
    if (rc == 0 && S_ISLNK(st->st_mode)) {
        // The last component is a link: what it names, if that stays beneath the root.
        close(fd);
        how.flags = O_PATH | O_CLOEXEC;
        fd = static_cast<int>(syscall(SYS_openat2, dir, relative, &how, sizeof how));
        if (fd < 0) {
            int error = errno;
            if (error == EXDEV) {
                bool directory = false;
                std::string entry = local_entry(root, path, &directory);
                return entry.empty() ? ENOENT : (stat(entry.c_str(), st) == 0 ? 0 : errno);
            }
            return error == ENOTDIR || error == ENOENT ? ENOENT : error;
        }
        rc = fstat(fd, st) == 0 ? 0 : errno;
    }
    close(fd);
    return rc;
}

int local_lstat_at_root(const char* root, const std::string& path, struct stat* st) {
    if (path.find('\0') != std::string::npos) {
        return EINVAL;
    }
    return local_lstat_at_root(root, path.c_str(), st);
}

int local_lstat_at_root(const char* root, const char* path, struct stat* st,
                        std::shared_ptr<void>* hold) {
    if (root == nullptr || *root == '\0' || path == nullptr) {
        return EINVAL;
    }
    const struct stat* identity = nullptr;
    int dir = root_directory(root, &identity);
    if (dir < 0) {
        return EIO;
    }
    while (*path == '/') {
        ++path;
    }
    const char* relative = *path == '\0' ? "." : path;
    // A kept file whose path was looked at in this second, with nothing reported since, is
    // still what the path names (as a look at the path now would find it).
    kept_file_ref file = kept_files::last(root, relative);
    timespec now{};
    if (file != nullptr) {
        clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        uint64_t checked = file->checked_generation.load(std::memory_order_acquire);
        if (checked != 0 && file->checked_second.load(std::memory_order_relaxed) == now.tv_sec &&
            file->root_dev.load(std::memory_order_relaxed) == identity->st_dev &&
            file->root_ino.load(std::memory_order_relaxed) == identity->st_ino &&
            g_file_watch.quiet() && g_file_watch.generation() == checked) {
            *st = file->st;
            if (hold != nullptr) {
                *hold = std::move(file);
            }
            return 0;
        }
    }
    uint64_t generation = file != nullptr ? watch_kept(*file, dir, relative, *identity) : 0;
    if (fstatat(dir, relative, st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    if (generation != 0 && S_ISREG(st->st_mode) && same_file(*st, file->st)) {
        file->checked_second.store(now.tv_sec, std::memory_order_relaxed);
        file->checked_generation.store(generation, std::memory_order_release);
    }
    if (hold != nullptr && file != nullptr) {
        *hold = std::move(file);
    }
    return 0;
}

LocalFileAnswer local_serve_file(const char* root, const std::string& path, HTTPResponse* response,
                                 struct stat* st, const struct stat* known,
                                 std::shared_ptr<void>* hold) {
    off_t size = 0;
    kept_file_ref kept;
    bool missing = false;
    struct stat status {};
    kept_file_ref hint =
        hold != nullptr ? std::static_pointer_cast<kept_file>(std::move(*hold)) : nullptr;
    int fd = open_regular_file(root, path, &size, &kept, &missing, &status, known, &hint);
    if (fd < 0) {
        return missing ? LocalFileAnswer::kMissing : LocalFileAnswer::kNotRegular;
    }
    if (st != nullptr) {
        *st = status;
    }
    return answer_file(response, fd, size, kept.get()) ? LocalFileAnswer::kServed
                                                       : LocalFileAnswer::kFailed;
}

bool local_answer_file(const char* root, const std::string& path, HTTPResponse* response) {
    off_t size = 0;
    int fd = open_regular_file(root, path, &size);
    return answer_file(response, fd, size);
}
