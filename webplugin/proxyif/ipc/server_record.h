// The record of which process serves a channel: a small named mapping beside the channel's
// objects that holds the server's PID and its start time (from /proc, so that a PID used again
// by another process does not count as the server), and a second word that the server sets to
// the same value once its channel is up and its workers answer, and its PID namespace (a
// reader in another one learns nothing from the PID). The server claims it before it
// sets the channel up and removes it when it stops; a killed server leaves it behind, and the
// next start finds its owner gone and takes it over. kswebgtw -status reads it; the plug-in
// reads it to attach only to a server that serves and watches that process (GTWServerWatch),
// so that it tells a server that ended from a slow or stopped one.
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
    // Marks the record's owner as serving: its channel objects are made and answered.
    void markServing();
    // Removes the record when this process still holds it.
    void release();

  private:
    ko_object* m_record = nullptr;
    std::string m_name;
    unsigned long long m_word = 0;
};

// The plug-in's view of the server it attached to: the process it watches and whether that
// process has ended. A process that is stopped or busy lives; only its end counts.
class GTWServerWatch {
  public:
    enum Verdict {
        serving,     // a live owner that has marked itself serving: it is watched now
        notServing,  // no live owner, or one still setting its channel up
        unknown,     // no record to go by (none, another user's, an older layout, an owner in
                     // another PID namespace): not watched
    };
    GTWServerWatch() = default;
    ~GTWServerWatch();
    GTWServerWatch(const GTWServerWatch&) = delete;
    GTWServerWatch& operator=(const GTWServerWatch&) = delete;

    // Reads the record of channel; with serving, the owner is watched from then on (a watch
    // made before is dropped in every case). owner, when not -1, is the user the record must
    // belong to (a record of anyone else, or writable by others, gives unknown).
    Verdict open(const std::string& channel, uid_t owner);
    // Whether the record still names the watched process as serving (a start or a takeover
    // since open changes it).
    bool unchanged(const std::string& channel) const;
    // Whether the watched process has ended; false when nothing is watched.
    bool ended() const;
    bool watching() const { return m_word != 0; }
    void close();

  private:
    unsigned long long m_word = 0;  // the watched owner's record word, 0: none
    int m_pidfd = -1;               // the watched process, when the system gives one
};

// What the record of channel says about serving, without watching: serving when a live owner
// has marked itself serving (*word gets its record word, which tells one server from the next).
GTWServerWatch::Verdict gtw_server_serving(const std::string& channel, uid_t owner,
                                           unsigned long long* word);
