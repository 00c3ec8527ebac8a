#include "webplugin/proxyif/ipc/server_record.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/kernelobj/kernelobj.h"
#include "webplugin/proxyif/ipc/win_ipc_helper.h"

namespace {

// One word, so that a reader never sees the PID of one owner with the start of another:
// the PID in the low half, the low 32 bits of the process's start time in the high half.
// The record holds the owner's word, then the word of the owner that serves (0 until then),
// then the owner's PID namespace: a PID means that process only to readers of the same one.
using Word = std::atomic<unsigned long long>;
static_assert(Word::is_always_lock_free);
struct Record {
    Word owner;
    Word serving;
    Word pidNamespace;
};
static_assert(sizeof(Record) == 3 * sizeof(Word));

// The calling process's PID namespace (its inode), 0 when it cannot be read.
unsigned long long pidNamespace() {
    struct stat st {};
    return stat("/proc/self/ns/pid", &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

std::string recordName(const std::string& channel) {
    return "KS GTW Plugins 3.9:SVR:" + channel + ":0000";
}

// The start time of a live process in clock ticks since boot; 0 when the process does not
// exist or has ended (a zombie counts as ended).
unsigned long long startTime(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = fopen(path, "re");
    if (f == nullptr)
        return 0;
    char line[1024];
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    line[n] = '\0';
    // The command name in parentheses may hold blanks: the fields start after the last ')'.
    char* p = strrchr(line, ')');
    if (p == nullptr)
        return 0;
    char* save = nullptr;
    char* field = strtok_r(p + 1, " ", &save);  // field 3, the state
    if (field == nullptr || *field == 'Z' || *field == 'X')
        return 0;
    for (int i = 4; i <= 22 && field != nullptr; ++i)
        field = strtok_r(nullptr, " ", &save);
    return field != nullptr ? strtoull(field, nullptr, 10) : 0;
}

unsigned long long wordOf(pid_t pid, unsigned long long start) {
    return ((start & 0xFFFFFFFFull) << 32) | static_cast<uint32_t>(pid);
}

bool lives(unsigned long long word) {
    const pid_t pid = static_cast<pid_t>(word & 0xFFFFFFFFull);
    if (pid <= 0)
        return false;
    const unsigned long long start = startTime(pid);
    return start != 0 && wordOf(pid, start) == word;
}

// Whether a process of that PID lives but its /proc entry is hidden from this user (/proc
// mounted with hidepid): whether it is the server cannot then be told.
bool hidden(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = fopen(path, "re");
    if (f != nullptr) {
        fclose(f);
        return false;
    }
    if (errno == EACCES || errno == EPERM)
        return true;
    return errno == ENOENT && (kill(pid, 0) == 0 || errno == EPERM);
}

Word* wordIn(ko_object* record) {
    return static_cast<Word*>(ko_mapping_view(record));
}

// The serving word, null in a record of an older layout (the owner's word alone).
Word* servingIn(ko_object* record) {
    if (ko_mapping_size(record) < sizeof(Record))
        return nullptr;
    return &static_cast<Record*>(ko_mapping_view(record))->serving;
}

// Whether the owner's PIDs mean the same processes here (a namespace that cannot be read on
// either side counts as the same).
bool samePidNamespace(ko_object* record) {
    const unsigned long long theirs =
        static_cast<Record*>(ko_mapping_view(record))->pidNamespace.load();
    const unsigned long long ours = pidNamespace();
    return theirs == 0 || ours == 0 || theirs == ours;
}

pid_t pidOf(unsigned long long word) {
    return static_cast<pid_t>(word & 0xFFFFFFFFull);
}

}  // namespace

GTWServerState gtw_server_state(const std::string& channel, pid_t* pid, int* error) {
    *pid = 0;
    *error = 0;
    ko_object* record = nullptr;
    if (int rc = ko_mapping_open(recordName(channel).c_str(), &record); rc != 0) {
        // Only a record that is not there says that no server runs; one this user may not
        // open (the server's, of another user) says nothing.
        if (rc == ENOENT)
            return GTWServerState::none;
        *error = rc;
        return GTWServerState::unknown;
    }
    GTWServerState state = GTWServerState::dead;
    if (ko_mapping_size(record) >= sizeof(Word)) {
        const unsigned long long word = wordIn(record)->load();
        *pid = static_cast<pid_t>(word & 0xFFFFFFFFull);
        if (lives(word)) {
            state = GTWServerState::running;
        } else if (*pid > 0 && hidden(*pid)) {
            *error = EACCES;
            state = GTWServerState::unknown;
        }
    }
    ko_close(record);
    return state;
}

GTWServerOwner::~GTWServerOwner() {
    release();
}

int GTWServerOwner::claim(const std::string& channel, const ko_security* security, pid_t* owner,
                          bool* tookOver) {
    release();
    *owner = 0;
    *tookOver = false;
    const pid_t self = getpid();
    m_word = wordOf(self, startTime(self));
    m_name = recordName(channel);
    int rc = ko_mapping_create(m_name.c_str(), sizeof(Record), security, &m_record);
    if (rc == 0) {
        static_cast<Record*>(ko_mapping_view(m_record))->pidNamespace.store(pidNamespace());
        wordIn(m_record)->store(m_word);
        return 0;
    }
    if (rc != EEXIST || (rc = ko_mapping_open(m_name.c_str(), &m_record)) != 0)
        return rc;
    if (ko_mapping_size(m_record) < sizeof(Word)) {
        ko_close(m_record);
        m_record = nullptr;
        return EINVAL;
    }
    // A record whose owner lives stays its owner's; one left by a dead owner goes to the first
    // starter that swaps its word.
    unsigned long long seen = wordIn(m_record)->load();
    for (;;) {
        if (seen != 0 && lives(seen)) {
            *owner = static_cast<pid_t>(seen & 0xFFFFFFFFull);
            ko_close(m_record);
            m_record = nullptr;
            return EBUSY;
        }
        if (wordIn(m_record)->compare_exchange_strong(seen, m_word))
            break;
    }
    if (servingIn(m_record) != nullptr)
        static_cast<Record*>(ko_mapping_view(m_record))->pidNamespace.store(pidNamespace());
    *tookOver = seen != 0;
    return 0;
}

void GTWServerOwner::markServing() {
    if (m_record == nullptr)
        return;
    if (Word* serving = servingIn(m_record))
        serving->store(m_word);
}

void GTWServerOwner::release() {
    if (m_record == nullptr)
        return;
    // A later owner (this one was taken for dead) keeps its record.
    if (wordIn(m_record)->load() == m_word)
        ko_unlink(m_name.c_str());
    ko_close(m_record);
    m_record = nullptr;
}

// ---- The plug-in's watch ----------------------------------------------------------------

GTWServerWatch::Verdict gtw_server_serving(const std::string& channel, uid_t owner,
                                           unsigned long long* word) {
    *word = 0;
    ko_object* record = nullptr;
    const std::string name = recordName(channel);
    if (ko_mapping_open(name.c_str(), &record) != 0)
        return GTWServerWatch::unknown;
    GTWServerWatch::Verdict verdict = GTWServerWatch::unknown;
    Word* serving = servingIn(record);
    if (serving != nullptr && samePidNamespace(record) &&
        (owner == static_cast<uid_t>(-1) ||
         GTWWinIPCHelper::checkTrusted(record, owner, name.c_str()) == 0)) {
        const unsigned long long seen = wordIn(record)->load();
        if (seen != 0 && lives(seen)) {
            if (serving->load() == seen) {
                *word = seen;
                verdict = GTWServerWatch::serving;
            } else {
                verdict = GTWServerWatch::notServing;
            }
        } else if (seen == 0 || !hidden(pidOf(seen))) {
            verdict = GTWServerWatch::notServing;
        }
    }
    ko_close(record);
    return verdict;
}

GTWServerWatch::~GTWServerWatch() {
    close();
}

void GTWServerWatch::close() {
    if (m_pidfd >= 0)
        ::close(m_pidfd);
    m_pidfd = -1;
    m_word = 0;
}

GTWServerWatch::Verdict GTWServerWatch::open(const std::string& channel, uid_t owner) {
    close();
    unsigned long long word = 0;
    const Verdict verdict = gtw_server_serving(channel, owner, &word);
    if (verdict != serving)
        return verdict;
    // A descriptor of the process itself: its end is seen without /proc, and a PID used again
    // later is not taken for it. It names the recorded process when that still lives after it
    // was opened.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pidOf(word), 0));
    if (fd < 0 && errno == ESRCH)
        return notServing;
    if (!lives(word)) {
        if (fd >= 0)
            ::close(fd);
        return notServing;
    }
    m_pidfd = fd;  // -1 where the system has none: ended() reads /proc then
    m_word = word;
    return serving;
}

bool GTWServerWatch::unchanged(const std::string& channel) const {
    unsigned long long word = 0;
    return gtw_server_serving(channel, static_cast<uid_t>(-1), &word) == serving &&
           word == m_word;
}

bool GTWServerWatch::ended() const {
    if (m_word == 0)
        return false;
    if (m_pidfd >= 0) {
        pollfd p{m_pidfd, POLLIN, 0};
        return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
    return !lives(m_word) && !hidden(pidOf(m_word));
}
