// The record of which process serves a channel: a small named mapping beside the channel's
// objects that holds the server's PID and its start time (from /proc, so that a PID used again
// by another process does not count as the server). The server claims it before it sets the
// channel up and removes it when it stops; a killed server leaves it behind, and the next
// start finds its owner gone and takes it over. kswebgtw -status reads it.
#pragma once

#include <sys/types.h>

#include <string>

struct ko_object;
struct ko_security;

enum class GTWServerState {
    none,     // no record: no server has the channel
    running,  // the recorded process lives
    dead,     // a record whose process has ended without removing it
    unknown,  // the caller may not see the record or the recorded process (another user's)
};

// What the record of channel says; *pid gets the recorded PID (0 when there is none). With
// unknown, *error gets the reason (EACCES when the record or the process is hidden from the
// caller).
GTWServerState gtw_server_state(const std::string& channel, pid_t* pid, int* error);

class GTWServerOwner {
  public:
    GTWServerOwner() = default;
    ~GTWServerOwner();
    GTWServerOwner(const GTWServerOwner&) = delete;
    GTWServerOwner& operator=(const GTWServerOwner&) = delete;

    // Records this process as the channel's server. EBUSY with *owner set when a live process
    // holds the record; *tookOver tells that the record of a dead server was taken over.
    int claim(const std::string& channel, const ko_security* security, pid_t* owner,
              bool* tookOver);
    // Removes the record when this process still holds it.
    void release();

  private:
    ko_object* m_record = nullptr;
    std::string m_name;
    unsigned long long m_word = 0;
};
