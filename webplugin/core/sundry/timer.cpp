#include "webplugin/core/sundry/timer.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "webplugin/core/file/paths.h"
#include "webplugin/core/msg/status.h"

uint64_t GTWHighPrecisionTimer::getTime() {
    // Milliseconds of the wall clock since 1601, as the system time in 100 ns units / 10,000.
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    constexpr uint64_t k1601To1970 = 11644473600ull;
    return (static_cast<uint64_t>(ts.tv_sec) + k1601To1970) * 1000 +
           static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint32_t GTWHighPrecisionTimer::start() {
    if (m_started)
        return GTW_S_HPT_STARTED;
    m_start = getTime();
    m_started = true;
    return GTW_S_OK;
}

uint32_t GTWHighPrecisionTimer::stop() {
    if (!m_started)
        return GTW_S_HPT_NOT_STARTED;
    if (m_stopped)
        return GTW_S_HPT_STOPPED;
    m_stop = getTime();
    m_stopped = true;
    return GTW_S_OK;
}

uint32_t GTWHighPrecisionTimer::getElapsedTime(uint64_t& milliseconds) {
    milliseconds = 0;
    if (!m_started)
        return GTW_S_HPT_NOT_STARTED;
    if (!m_stopped)
        return GTW_S_HPT_NOT_STOPPED;
    milliseconds = m_stop - m_start;
    return GTW_S_OK;
}

uint32_t GTWHighPrecisionTimer::getFormattedTime(GTWString& out) {
    uint64_t ms = 0;
    uint32_t st = getElapsedTime(ms);
    if (st != 0)
        return st;
    return formatTime(ms, out);
}

uint32_t GTWHighPrecisionTimer::getFormattedTime(uint64_t milliseconds, GTWString& out) {
    return formatTime(milliseconds, out);
}

uint32_t GTWHighPrecisionTimer::formatTime(uint64_t milliseconds, GTWString& out) {
    // Durations beyond what 32 bits of milliseconds hold keep counting in hours rather than
    // turning negative.
    uint64_t s = milliseconds / 1000, ms = milliseconds % 1000;
    uint64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
    char buf[64];
    int n = 0;
    if (h > 0)
        n += snprintf(buf + n, sizeof buf - n, "%llu:", static_cast<unsigned long long>(h));
    if (m > 0 || h >= 1) {
        n += snprintf(buf + n, sizeof buf - n, "%02llu:", static_cast<unsigned long long>(m));
    }
    snprintf(buf + n, sizeof buf - n, "%02llu.%03llu", static_cast<unsigned long long>(sec),
             static_cast<unsigned long long>(ms));
    out.append(buf);
    return GTW_S_OK;
}

GTWEpochVersion::GTWEpochVersion() : m_uuid{}, m_counter(0) {}

uint32_t GTWEpochVersion::newEpoch() {
    ks_uuid_t u;
    uint32_t st = 0;
    ks_uuid_create(&u, &st);
    if (st != 0)
        return st;
    m_uuid = u;
    m_counter = 0;
    return GTW_S_OK;
}

GTWEpochVersion& GTWEpochVersion::operator++() {
    ++m_counter;
    return *this;
}

GTWEpochVersion GTWEpochVersion::operator++(int) {
    GTWEpochVersion old = *this;
    ++m_counter;
    return old;
}

bool GTWEpochVersion::operator==(const GTWEpochVersion& o) const {
    return m_counter == o.m_counter && memcmp(&m_uuid, &o.m_uuid, sizeof m_uuid) == 0;
}

void GTWEpochVersion::set(const unsigned char bytes[GTW_EPOCH_VERSION_BUFLEN]) {
    memcpy(&m_uuid, bytes, sizeof m_uuid);
    memcpy(&m_counter, bytes + sizeof m_uuid, sizeof m_counter);
}

void GTWEpochVersion::get(unsigned char bytes[GTW_EPOCH_VERSION_BUFLEN]) const {
    memcpy(bytes, &m_uuid, sizeof m_uuid);
    memcpy(bytes + sizeof m_uuid, &m_counter, sizeof m_counter);
}

uint32_t GTWEpochVersion::get(GTWString& text) const {
    char buf[64];
    int ret = snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x:%08d",
                       m_uuid.time_low, m_uuid.time_mid, m_uuid.time_hi_and_version,
                       m_uuid.clock_seq_hi_and_reserved, m_uuid.clock_seq_low, m_uuid.node[0],
                       m_uuid.node[1], m_uuid.node[2], m_uuid.node[3], m_uuid.node[4],
                       m_uuid.node[5], m_counter);
    if (ret == -1)
        gtw_assert_fail(__FILE__, __LINE__, "ret != -1");
    text.clear();
    return text.append(buf, ret) ? GTW_S_OK : GTW_S_NO_MEMORY;
}

bool gtw_obj_get_parent(GTWString& name) {
    int32_t len = name.getLen();
    if (len < 0)
        gtw_assert_fail(__FILE__, __LINE__, "idx >= 0");
    const char* d = name.getData();
    if (len == 0 || d[0] != '/' || (len == 1))
        return false;
    int32_t idx = len - 2;
    while (idx > 0 && d[idx] != '/')
        --idx;
    // idx is now the last separator before the final character, or 0 (the leading "/").
    name.setLength(idx > 0 ? idx : 1);
    return true;
}
