// ARM instrumentation of the daemon: the process-wide ARM state (the library loaded at
// start-up, its ten functions, the application and the six registered transaction kinds) and
// the per-request record VxArm through which the request road, authentication, junctions and
// the ICAP client start and stop their transactions, nested under the request's web
// transaction by correlators. The process state is written only by init and cleanup on the
// start-up thread; the report switch is changed by "arm on"/"arm off" while workers read it.
// A VxArm belongs to the one worker thread that serves its request.
#pragma once

#include <cstdint>

#include "platform/arm4/arm4.h"

struct VxArm {
    uint8_t has_arrival;
    arm_arrival_time_t arrival;
    uint8_t web_active;
    arm_tran_start_handle_t web_handle;
    arm_correlator_t web_correlator;
    uint8_t jct_active;
    arm_tran_start_handle_t jct_handle;
    arm_correlator_t jct_correlator;
    uint8_t icap_active;
    arm_tran_start_handle_t icap_handle;
    arm_correlator_t icap_correlator;
    arm_arrival_time_t auth_arrival;
    uint8_t has_auth_arrival;

    // A record as new for the next request: only the flags are cleared, since every other
    // field is read only while a flag says it was written (the record is 1.6 KB).
    static void clear(VxArm* record) {
        record->has_arrival = 0;
        record->web_active = 0;
        record->jct_active = 0;
        record->icap_active = 0;
        record->has_auth_arrival = 0;
    }

    // Start-up: loads the library and registers the application when [arm] enables it.
    static void init();
    // Shutdown: stops and unregisters the application; the library stays loaded.
    static void cleanup();

    static bool getArrivalTime(arm_arrival_time_t* time);
    static void setArrivalTime(VxArm* record, bool taken, arm_arrival_time_t time);
    static bool hasArrivalTime(const VxArm* record);

    // correlator: the request's [arm] correlator-header value, or null.
    static void startWebRequest(VxArm* record, bool https, const char* host, const char* path,
                                const char* correlator);
    static void startEmptyRequest(VxArm* record);
    static bool isWebRequestActive(const VxArm* record);
    static void stopWebRequest(VxArm* record);

    static void getAuthArrivalTime(VxArm* record);
    static void startAuthenticate(VxArm* record, bool authenticated, bool https,
                                  const char* user, const char* host, const char* path);

    static void startJunctionRequest(VxArm* record, const char* junction, bool https, bool local,
                                     const char* user, const char* server, const char* uri);
    static bool isJunctionRequestActive(const VxArm* record);
    static void stopJunctionRequest(VxArm* record, arm_tran_status_t status);
    // The junction transaction's correlator as upper-case hex digits (xmalloc; the caller
    // frees it), or null.
    static char* getJunctionCorrelator(const VxArm* record);

    static void startICAPRequest(VxArm* record, const char* resource, const char* method,
                                 const char* uri);
    static void stopICAPRequest(VxArm* record, arm_tran_status_t status);

    // "arm on" / "arm off": 0 or the refusal's status.
    static uint32_t on();
    static uint32_t off();
};

// Decodes a correlator header value (two hex digits per byte, high nibble first) into a
// zero-filled correlator; false for any other character, an odd count, fewer than 4 digits
// or more than the correlator holds.
bool arm_correlator_decode(const char* text, arm_correlator_t* out);

// Statuses of VxArm::on and VxArm::off.
inline constexpr uint32_t VX_ARM_ALREADY_ON = 0x38b9a555;   // NTXNS1365W
inline constexpr uint32_t VX_ARM_ALREADY_OFF = 0x38b9a556;  // NTXNS1366W
inline constexpr uint32_t VX_ARM_DISABLED = 0x38b9a558;     // NTXNS1368W
