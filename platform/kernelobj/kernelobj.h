// Named kernel objects layer: named shared mappings, mutexes and semaphores that several
// processes of one host open by name, over POSIX shared memory.
//
// A logical name (any text) is encoded into one legal POSIX shared-memory name. Each object is
// one shared-memory object: a mapping is its bytes; a mutex holds a process-shared robust
// mutex; a semaphore holds a process-shared semaphore and its maximum count. The creator sets
// the access mode and group (owner-only 0600 when none is given; never world-accessible) and
// unlinks the name when the object is removed; openers only map it. Results are errno values.
#pragma once

#include <semaphore.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Access of the objects a creator makes: the permission bits (only owner and group bits are
// kept) and a group (-1: the creator's).
struct ko_security {
    mode_t mode = 0600;
    gid_t group = static_cast<gid_t>(-1);
};

struct ko_object;

// The POSIX name of a logical name; ENAMETOOLONG when it cannot be held.
int ko_encode_name(const char* logical, std::string* posix);

// Mappings. Create fails with EEXIST when the name exists; open with ENOENT when it does not.
int ko_mapping_create(const char* name, size_t size, const ko_security* security,
                      ko_object** out);
int ko_mapping_open(const char* name, ko_object** out);
void* ko_mapping_view(const ko_object* object);
size_t ko_mapping_size(const ko_object* object);

// Mutexes. Create opens the existing mutex when there is one (*existed tells) and, with
// owned, takes it before returning. Lock gives EOWNERDEAD when the previous holder ended
// without releasing it: the mutex is then made consistent and the caller holds it.
int ko_mutex_create(const char* name, bool owned, const ko_security* security, bool* existed,
                    ko_object** out);
int ko_mutex_open(const char* name, ko_object** out);
int ko_mutex_lock(ko_object* mutex);
int ko_mutex_unlock(ko_object* mutex);

// Semaphores with a maximum count. Create fails with EEXIST when the name exists. Post raises
// the count by n, or gives EOVERFLOW and changes nothing when that would pass the maximum; the
// check and the post are one step under the semaphore's own process-shared robust lock.
int ko_sem_create(const char* name, int initial, int maximum, const ko_security* security,
                  ko_object** out);
int ko_sem_open(const char* name, ko_object** out);
int ko_sem_post(ko_object* sem, int n);
sem_t* ko_sem_handle(ko_object* sem);
// Tells the thread sanitizer (when built with it) that a unit of the semaphore was taken
// through its handle, so that what its poster wrote counts as seen; otherwise nothing.
void ko_sem_acquired(ko_object* sem);
int ko_sem_value(ko_object* sem);
// A word in the semaphore's shared block that its waiters raise while they are off their
// processor (yielding it or asleep) and lower when they run again: another process that will
// be answered by that waiter learns whether it is running. A hint only; nothing of the
// semaphore's own counting depends on it.
void ko_sem_waiter_away(ko_object* sem, bool away);
// The number of the semaphore's waiters that are off their processor now.
uint32_t ko_sem_waiters_away(ko_object* sem);

// The owner and permission bits of an object this process holds; an errno value on failure.
int ko_owner(const ko_object* object, uid_t* uid, mode_t* mode);

// Closes this process's view of any object (null: nothing). The object lives on until its
// name is unlinked and the last view is closed.
void ko_close(ko_object* object);
// Removes the name; ENOENT when it does not exist.
int ko_unlink(const char* name);
