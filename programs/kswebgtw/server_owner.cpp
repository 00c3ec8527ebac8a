#include "programs/kswebgtw/server_owner.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/kernelobj/kernelobj.h"

namespace {

// One word, so that a reader never sees the PID of one owner with the start of another:
// the PID in the low half, the low 32 bits of the process's start time in the high half.
using Word = std::atomic<unsigned long long>;
static_assert(Word::is_always_lock_free);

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
    int rc = ko_mapping_create(m_name.c_str(), sizeof(Word), security, &m_record);
    if (rc == 0) {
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
    *tookOver = seen != 0;
    return 0;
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
