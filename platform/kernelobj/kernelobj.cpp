/*
 * Provides named mappings, mutexes and counting semaphores that separate processes share through
 * POSIX shared memory. Creating or opening one yields a ko_object that owns a descriptor and a
 * mapping of the whole object; mutexes and semaphores keep a fixed block at the start of it. The
 * creator fills the block and stores its magic last, and openers wait for that value before they
 * use the rest. Failures come back as errno values. ko_close ends one handle's use, while the name
 * stays until ko_unlink.
 */
#include "platform/kernelobj/kernelobj.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kMutexMagic = 0x4B534D58;  // set once the creator has laid the object out
constexpr uint32_t kSemMagic = 0x4B535346;
constexpr size_t kMaxPosixName = 250;
// How long a locker looks at a held mutex before it sleeps: a few of the objects' short
// critical sections, far less than a sleep and a wake-up on a busy core.
constexpr int64_t kSpinNanoseconds = 3000;

// A monotonic clock keeps the spin limit right when the wall clock is changed.
int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Tells an x86 core that it is in a spin loop, which eases the load on a sibling hardware thread;
// elsewhere it does nothing.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// This layout lies in shared memory, so every process that maps the object must be built with the
// same one. Its size is also the minimum that open_object demands.
struct MutexBlock {
    std::atomic<uint32_t> magic;
    pthread_mutex_t mutex;
};
// A new object is zero-filled by ftruncate, which is why away needs no explicit start value and
// magic cannot match early.
struct SemBlock {
    std::atomic<uint32_t> magic;
    int32_t maximum;
    pthread_mutex_t guard;  // makes the maximum check and the post one step across processes
    sem_t sem;
    std::atomic<uint32_t> away;  // waiters off their processor (ko_sem_waiter_away)
};

// Process-shared lets the mutex work from any mapping of the block. Robust makes the next locker
// get EOWNERDEAD when a holder dies, instead of waiting forever.
int init_robust_mutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    int rc = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

}  // namespace

struct ko_object {
    int fd = -1;
    void* view = nullptr;
    size_t size = 0;
    void* sync_key = nullptr;  // the object's identity for the thread sanitizer
};

// The thread sanitizer sees the order that a semaphore makes only through its address; one
// object mapped twice in a process (as tests do) has two. Posts and waits are therefore also
// announced on one address per object, derived from the object's inode.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KO_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KO_TSAN 1
#endif
#ifdef KO_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
namespace {
// Only the addresses matter; the bytes carry no data. Inode 5000 maps to slot 904. Two objects
// that fall on one slot merely show the sanitizer more ordering than there is.
char g_sync_keys[4096];
void* sync_key_of(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return nullptr;
    return &g_sync_keys[static_cast<size_t>(st.st_ino) % sizeof g_sync_keys];
}
}  // namespace
#endif

// Other bytes become "%" and two hex digits, so "a/b" gives "/ksgtw.a%2fb". Since "%" is itself
// escaped, different logical names never meet in one POSIX name. The prefix takes 7 of the 250
// characters, which leaves 243 plain or 81 escaped ones. Null is treated as the empty name.
int ko_encode_name(const char* logical, std::string* posix) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "/ksgtw.";
    for (const char* p = logical != nullptr ? logical : ""; *p != 0; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '-' || c == '_' || c == ':') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (out.size() > kMaxPosixName)
        return ENAMETOOLONG;
    *posix = out;
    return 0;
}

namespace {

int apply_security(int fd, const ko_security* security) {
    ko_security fallback;
    const ko_security& s = security != nullptr ? *security : fallback;
    // Owner and group bits only, whatever the umask made of them.
    if (fchmod(fd, s.mode & 0660) != 0)
        return errno;
    // A group of -1 means leave it as it is; the -1 passed for the user keeps the owner in either
    // case.
    if (s.group != static_cast<gid_t>(-1) && fchown(fd, static_cast<uid_t>(-1), s.group) != 0)
        return errno;
    return 0;
}

// The object of a mapped descriptor; ENOMEM (nothing taken over) when it cannot be made.
int wrap_object(int fd, void* view, size_t size, ko_object** out) {
    // On success the object owns the descriptor and the view, and ko_close releases them. On
    // failure both stay with the caller, which has to undo them.
    auto* object = new (std::nothrow) ko_object;
    if (object == nullptr)
        return ENOMEM;
    object->fd = fd;
    object->view = view;
    object->size = size;
#ifdef KO_TSAN
    object->sync_key = sync_key_of(fd);
#endif
    *out = object;
    return 0;
}

int create_object(const char* name, size_t size, const ko_security* security, ko_object** out) {
    std::string posix;
    if (int rc = ko_encode_name(name, &posix))
        return rc;
    // O_EXCL makes an existing name fail with EEXIST, which ko_mutex_create relies on to tell
    // creating from opening. The mode 0600 keeps other users out until apply_security has set the
    // wanted bits.
    int fd = shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    int rc = apply_security(fd, security);
    if (rc == 0 && ftruncate(fd, static_cast<off_t>(size)) != 0)
        rc = errno;
    void* view = MAP_FAILED;
    if (rc == 0) {
        view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED)
            rc = errno;
    }
    if (rc == 0)
        rc = wrap_object(fd, view, size, out);
    // Undoes whatever was reached. Removing the name is right here because O_EXCL has shown that
    // this call created it.
    if (rc != 0) {
        if (view != MAP_FAILED)
            munmap(view, size);
        close(fd);
        shm_unlink(posix.c_str());
    }
    return rc;
}

// Opens an object; minimum is the least size that a valid object of its kind has.
int open_object(const char* name, size_t minimum, ko_object** out) {
    std::string posix;
    if (int rc = ko_encode_name(name, &posix))
        return rc;
    int fd = shm_open(posix.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int rc = errno;
        close(fd);
        return rc;
    }
    // The size comes from the object itself, so an opener needs no knowledge of what the creator
    // asked for. Mapping a block smaller than the minimum would let later accesses run past the
    // end of the object.
    size_t size = static_cast<size_t>(st.st_size);
    if (size < minimum || size == 0) {
        close(fd);
        return EPROTO;
    }
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        int rc = errno;
        close(fd);
        return rc;
    }
    int rc = wrap_object(fd, view, size, out);
    if (rc != 0) {
        munmap(view, size);
        close(fd);
    }
    return rc;
}

// Waits (briefly) for the creator of a new object to finish laying it out.
bool wait_ready(const std::atomic<uint32_t>& magic, uint32_t expected) {
    // At most 2000 looks with 500 microseconds between them, so about one second or a little more.
    // The acquire load pairs with the creator's release store: whoever sees the magic also sees
    // the finished block.
    for (int i = 0; i < 2000; ++i) {
        if (magic.load(std::memory_order_acquire) == expected)
            return true;
        usleep(500);
    }
    return false;
}

}  // namespace

int ko_mapping_create(const char* name, size_t size, const ko_security* security,
                      ko_object** out) {
    return create_object(name, size, security, out);
}

int ko_mapping_open(const char* name, ko_object** out) {
    // A plain mapping has no header and no magic, so any size from one byte up is accepted and the
    // users must agree on readiness themselves.
    return open_object(name, 1, out);
}

void* ko_mapping_view(const ko_object* object) {
    return object != nullptr ? object->view : nullptr;
}

size_t ko_mapping_size(const ko_object* object) {
    return object != nullptr ? object->size : 0;
}

int ko_mutex_open(const char* name, ko_object** out) {
    ko_object* object = nullptr;
    if (int rc = open_object(name, sizeof(MutexBlock), &object))
        return rc;
    if (!wait_ready(static_cast<MutexBlock*>(object->view)->magic, kMutexMagic)) {
        ko_close(object);
        return EPROTO;
    }
    *out = object;
    return 0;
}

// Opens the mutex when the name already exists, in which case security is not applied. With owned
// set the call also takes the lock, and for an existing mutex that may block until its holder lets
// go.
int ko_mutex_create(const char* name, bool owned, const ko_security* security, bool* existed,
                    ko_object** out) {
    ko_object* object = nullptr;
    int rc = create_object(name, sizeof(MutexBlock), security, &object);
    if (rc == EEXIST) {
        if ((rc = ko_mutex_open(name, &object)) != 0)
            return rc;
        if (existed != nullptr)
            *existed = true;
    } else if (rc != 0) {
        return rc;
    } else {
        if (existed != nullptr)
            *existed = false;
        auto* block = static_cast<MutexBlock*>(object->view);
        rc = init_robust_mutex(&block->mutex);
        if (rc != 0) {
            ko_close(object);
            ko_unlink(name);
            return rc;
        }
        // Must stay the last step of the layout: an opener that saw the magic earlier could lock a
        // mutex that is not yet initialized.
        block->magic.store(kMutexMagic, std::memory_order_release);
    }
    if (owned) {
        rc = ko_mutex_lock(object);
        // EOWNERDEAD still means that the lock is held, so it counts as success.
        if (rc != 0 && rc != EOWNERDEAD) {
            ko_close(object);
            return rc;
        }
    }
    *out = object;
    return 0;
}

// Returns 0 or EOWNERDEAD with the mutex held. After EOWNERDEAD the previous holder died inside
// its critical section, so the caller must check the data the mutex guards and must still unlock.
int ko_mutex_lock(ko_object* mutex) {
    if (mutex == nullptr)
        return EBADF;
    auto* block = static_cast<MutexBlock*>(mutex->view);
    // The objects' critical sections are short: a holder on another core is waited for by
    // watching the mutex's word (loads, no locked instruction on the holder's line) for a
    // bounded time, with a take only when it reads free, before the thread goes to sleep.
    int rc = pthread_mutex_trylock(&block->mutex);
    if (rc == EBUSY) {
        const int* word = &block->mutex.__data.__lock;
        // No time has been taken yet; the clock is first read after 32 rounds, so a short wait
        // costs no clock call.
        int64_t start = -1;
        for (int round = 1; rc == EBUSY; ++round) {
            // A free word is only a hint, since another thread may win the take; EBUSY then keeps
            // the loop going, and any other result ends it.
            if (__atomic_load_n(word, __ATOMIC_RELAXED) == 0) {
                rc = pthread_mutex_trylock(&block->mutex);
                continue;
            }
            cpu_relax();
            // Reading the clock every 32 rounds keeps its cost small beside the watching. The
            // limit can therefore be passed by up to that many rounds.
            if (round % 32 == 0) {
                const int64_t now = monotonic_ns();
                if (start < 0)
                    start = now;
                else if (now - start > kSpinNanoseconds)
                    break;
            }
        }
    }
    if (rc == EBUSY)
        rc = pthread_mutex_lock(&block->mutex);
    // Without this call the next unlock would leave the mutex permanently unusable, and later
    // lockers would get ENOTRECOVERABLE.
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(&block->mutex);
        return EOWNERDEAD;
    }
    return rc;
}

int ko_mutex_unlock(ko_object* mutex) {
    if (mutex == nullptr)
        return EBADF;
    return pthread_mutex_unlock(&static_cast<MutexBlock*>(mutex->view)->mutex);
}

// Unlike ko_mutex_create, an existing name is an error (EEXIST) here, so a second process uses
// ko_sem_open.
int ko_sem_create(const char* name, int initial, int maximum, const ko_security* security,
                  ko_object** out) {
    if (initial < 0 || maximum < 1 || initial > maximum)
        return EINVAL;
    ko_object* object = nullptr;
    if (int rc = create_object(name, sizeof(SemBlock), security, &object))
        return rc;
    auto* block = static_cast<SemBlock*>(object->view);
    block->maximum = maximum;
    int grc = init_robust_mutex(&block->guard);
    // The second argument, 1, shares the semaphore between processes. sem_init reports through
    // errno, the mutex set-up through its return value, hence the two sources of rc.
    if (grc != 0 || sem_init(&block->sem, 1, static_cast<unsigned>(initial)) != 0) {
        int rc = grc != 0 ? grc : errno;
        ko_close(object);
        ko_unlink(name);
        return rc;
    }
    block->magic.store(kSemMagic, std::memory_order_release);
    *out = object;
    return 0;
}

int ko_sem_open(const char* name, ko_object** out) {
    ko_object* object = nullptr;
    if (int rc = open_object(name, sizeof(SemBlock), &object))
        return rc;
    if (!wait_ready(static_cast<SemBlock*>(object->view)->magic, kSemMagic)) {
        ko_close(object);
        return EPROTO;
    }
    *out = object;
    return 0;
}

// Adds all n or, when that would pass the maximum, none. With a count of 3 and a maximum of 4, n =
// 2 gives EOVERFLOW and the count stays 3.
int ko_sem_post(ko_object* sem, int n) {
    if (sem == nullptr)
        return EBADF;
    if (n < 1)
        return EINVAL;
    auto* block = static_cast<SemBlock*>(sem->view);
    int rc = pthread_mutex_lock(&block->guard);
    // A poster that died holding the guard leaves no half-written state behind, as the count lives
    // in the semaphore itself, so the work simply goes on.
    if (rc == EOWNERDEAD)
        pthread_mutex_consistent(&block->guard);
    else if (rc != 0)
        return rc;
    int value = 0;
    sem_getvalue(&block->sem, &value);
    // POSIX allows a negative value that counts the waiters; for the maximum check that is the
    // same as zero.
    if (value < 0)
        value = 0;
    rc = 0;
    // Waiters do not take the guard, but they can only lower the count after it was read, so the
    // check stays valid. The 64-bit sum cannot overflow for a large n.
    if (static_cast<int64_t>(value) + n > block->maximum) {
        rc = EOVERFLOW;
    } else {
#ifdef KO_TSAN
        if (sem->sync_key != nullptr)
            __tsan_release(sem->sync_key);
#endif
        for (int i = 0; i < n && rc == 0; ++i) {
            if (sem_post(&block->sem) != 0)
                rc = errno;
        }
    }
    pthread_mutex_unlock(&block->guard);
    return rc;
}

// The handle points into the mapping and is good only until ko_close. Waiting on it goes straight
// to the semaphore, so a successful wait is followed by ko_sem_acquired.
sem_t* ko_sem_handle(ko_object* sem) {
    return sem != nullptr ? &static_cast<SemBlock*>(sem->view)->sem : nullptr;
}

void ko_sem_acquired(ko_object* sem) {
#ifdef KO_TSAN
    if (sem != nullptr && sem->sync_key != nullptr)
        __tsan_acquire(sem->sync_key);
#else
    (void)sem;
#endif
}

// A snapshot that may be out of date on return; a null object reads as 0.
int ko_sem_value(ko_object* sem) {
    int value = 0;
    if (sem != nullptr)
        sem_getvalue(ko_sem_handle(sem), &value);
    return value;
}

// Calls come in pairs, true before false: the counter is unsigned, so an unmatched false at 0
// would wrap to 4294967295. Relaxed order is enough for the counter itself, but it orders no other
// memory.
void ko_sem_waiter_away(ko_object* sem, bool away) {
    if (sem == nullptr)
        return;
    auto& word = static_cast<SemBlock*>(sem->view)->away;
    if (away)
        word.fetch_add(1, std::memory_order_relaxed);
    else
        word.fetch_sub(1, std::memory_order_relaxed);
}

uint32_t ko_sem_waiters_away(ko_object* sem) {
    return sem != nullptr ? static_cast<SemBlock*>(sem->view)->away.load(std::memory_order_relaxed)
                          : 0;
}

// Reads the descriptor, not the name, so the answer concerns the opened object even if the name
// has since been removed or reused.
int ko_owner(const ko_object* object, uid_t* uid, mode_t* mode) {
    struct stat st;
    if (object == nullptr || object->fd < 0)
        return EBADF;
    if (fstat(object->fd, &st) != 0)
        return errno;
    *uid = st.st_uid;
    *mode = st.st_mode & 07777;
    return 0;
}

// Releases the handle only: the mutex is not unlocked and the name is not removed. Pointers from
// ko_mapping_view and ko_sem_handle are dead afterwards.
void ko_close(ko_object* object) {
    if (object == nullptr)
        return;
    if (object->view != nullptr)
        munmap(object->view, object->size);
    if (object->fd >= 0)
        close(object->fd);
    delete object;
}

// Removes the name at once, while existing mappings go on working until they are closed. A later
// create under the same name makes a separate object.
int ko_unlink(const char* name) {
    std::string posix;
    if (int rc = ko_encode_name(name, &posix))
        return rc;
    return shm_unlink(posix.c_str()) == 0 ? 0 : errno;
}
