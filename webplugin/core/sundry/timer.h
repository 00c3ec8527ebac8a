// High-precision timer (one interval in milliseconds), epoch version stamps, and the parent of
// an object name.
#pragma once

#include <cstdint>

#include "platform/ksutil/uuid.h"
#include "webplugin/core/buffers/string.h"

class GTWHighPrecisionTimer {
  public:
    GTWHighPrecisionTimer() = default;
    // 0x35F024C2 when already started.
    uint32_t start();
    // 0x35F024C0 when not started, 0x35F024C3 when already stopped.
    uint32_t stop();
    // Stop minus start; 0x35F024C0 / 0x35F024C1 when not started / not stopped (and 0).
    uint32_t getElapsedTime(uint64_t& milliseconds);
    // Appends the elapsed time as [H:][MM:]SS.mmm.
    uint32_t getFormattedTime(GTWString& out);
    static uint32_t getFormattedTime(uint64_t milliseconds, GTWString& out);

  private:
    static uint64_t getTime();
    static uint32_t formatTime(uint64_t milliseconds, GTWString& out);
    uint64_t m_start = 0;
    uint64_t m_stop = 0;
    bool m_started = false;
    bool m_stopped = false;
};

inline constexpr int GTW_EPOCH_VERSION_BUFLEN = 20;

// One state of a versioned data set: a UUID that is new whenever the set is rebuilt and a
// counter of changes within it. 20 bytes, in memory order.
class GTWEpochVersion {
  public:
    GTWEpochVersion();
    GTWEpochVersion(const GTWEpochVersion&) = default;
    GTWEpochVersion& operator=(const GTWEpochVersion&) = default;

    // A new UUID and a counter of 0; the UUID library's status on failure.
    uint32_t newEpoch();
    GTWEpochVersion& operator++();
    GTWEpochVersion operator++(int);
    bool operator==(const GTWEpochVersion& o) const;
    bool operator!=(const GTWEpochVersion& o) const { return !(*this == o); }
    void set(const unsigned char bytes[GTW_EPOCH_VERSION_BUFLEN]);
    void get(unsigned char bytes[GTW_EPOCH_VERSION_BUFLEN]) const;
    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx:nnnnnnnn"; 0x35F0200C when no memory.
    uint32_t get(GTWString& text) const;
    int32_t counter() const { return m_counter; }

  private:
    ks_uuid_t m_uuid;
    int32_t m_counter;
};
static_assert(sizeof(GTWEpochVersion) == GTW_EPOCH_VERSION_BUFLEN);

// Cuts a "/"-separated object name back to its parent in place: "/a/b" and "/a/b/" give "/a",
// "/a" gives "/". False, unchanged, for "", "/" and names not starting with "/".
bool gtw_obj_get_parent(GTWString& name);
