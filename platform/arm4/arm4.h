// Application response measurement (ARM 4.0 C binding) as this system calls it: the types of
// the ten functions that the daemon resolves by name in a library loaded at run time, and
// the sub-buffers it passes. The recording library beside this header (libarm4.so) writes
// every call to a file; an agent that measures response times may take its place. Every
// function answers 0 or a positive value on success and a negative one on failure.
#pragma once

#include <cstdint>

extern "C" {

typedef int32_t arm_int32_t;
typedef int64_t arm_int64_t;
typedef arm_int32_t arm_error_t;
typedef arm_int32_t arm_tran_status_t;  // ARM_STATUS_GOOD, ARM_STATUS_FAILED
typedef arm_int32_t arm_charset_t;      // IANA character set number (106 UTF-8)
typedef arm_int64_t arm_app_start_handle_t;
typedef arm_int64_t arm_tran_start_handle_t;
typedef arm_int64_t arm_arrival_time_t;
typedef arm_int32_t arm_correlator_length_t;

inline constexpr arm_tran_status_t ARM_STATUS_GOOD = 0;
inline constexpr arm_tran_status_t ARM_STATUS_FAILED = 2;
inline constexpr arm_charset_t ARM_CHARSET_UTF8 = 106;
inline constexpr int ARM_CORR_MAX_LENGTH = 512;
inline constexpr int ARM_MSG_BUFFER_LENGTH = 256;

// A 16-byte application or transaction id.
typedef struct arm_id {
    uint8_t bytes[16];
} arm_id_t;

// A correlator: its first two bytes hold its whole length, high byte first.
typedef struct arm_correlator {
    uint8_t opaque[ARM_CORR_MAX_LENGTH];
} arm_correlator_t;

// Sub-buffer formats.
inline constexpr arm_int32_t ARM_SUBBUFFER_USER = 3;
inline constexpr arm_int32_t ARM_SUBBUFFER_ARRIVAL_TIME = 4;
inline constexpr arm_int32_t ARM_SUBBUFFER_TRAN_IDENTITY = 104;
inline constexpr arm_int32_t ARM_SUBBUFFER_TRAN_CONTEXT = 105;

typedef struct arm_subbuffer {
    arm_int32_t format;
} arm_subbuffer_t;

// A set of sub-buffers, each starting with its header.
typedef struct arm_buffer4 {
    arm_int32_t count;
    arm_subbuffer_t** subbuffer_array;
} arm_buffer4_t;

// Registration: the names of the transaction's identity properties.
typedef struct arm_subbuffer_tran_identity {
    arm_subbuffer_t header;
    arm_int32_t identity_property_count;
    const char* const* identity_property_names;
    arm_int32_t context_name_count;
    const char* const* context_names;
    const char* uri;
} arm_subbuffer_tran_identity_t;

// Start: the values of the identity properties, in registration order, and a URI.
typedef struct arm_subbuffer_tran_context {
    arm_subbuffer_t header;
    arm_int32_t context_value_count;
    const char* const* context_values;
    const char* uri;
} arm_subbuffer_tran_context_t;

typedef struct arm_subbuffer_arrival_time {
    arm_subbuffer_t header;
    arm_arrival_time_t arrival_time;
} arm_subbuffer_arrival_time_t;

typedef struct arm_subbuffer_user {
    arm_subbuffer_t header;
    const char* name;
    arm_int32_t id_valid;
    arm_id_t id;
} arm_subbuffer_user_t;

// The ten functions, as resolved by name.
typedef arm_error_t (*arm_register_application_fn)(const char* app_name,
                                                   const arm_id_t* input_app_id,
                                                   arm_int32_t flags,
                                                   const arm_buffer4_t* buffer4,
                                                   arm_id_t* output_app_id);
typedef arm_error_t (*arm_destroy_application_fn)(const arm_id_t* app_id, arm_int32_t flags,
                                                  const arm_buffer4_t* buffer4);
typedef arm_error_t (*arm_register_transaction_fn)(const arm_id_t* app_id, const char* tran_name,
                                                   const arm_id_t* input_tran_id,
                                                   arm_int32_t flags,
                                                   const arm_buffer4_t* buffer4,
                                                   arm_id_t* output_tran_id);
typedef arm_error_t (*arm_start_application_fn)(const arm_id_t* app_id, const char* app_group,
                                                const char* app_instance, arm_int32_t flags,
                                                const arm_buffer4_t* buffer4,
                                                arm_app_start_handle_t* app_handle);
typedef arm_error_t (*arm_stop_application_fn)(arm_app_start_handle_t app_handle,
                                               arm_int32_t flags, const arm_buffer4_t* buffer4);
typedef arm_error_t (*arm_start_transaction_fn)(arm_app_start_handle_t app_handle,
                                                const arm_id_t* tran_id,
                                                const arm_correlator_t* parent_correlator,
                                                arm_int32_t flags,
                                                const arm_buffer4_t* buffer4,
                                                arm_tran_start_handle_t* tran_handle,
                                                arm_correlator_t* current_correlator);
typedef arm_error_t (*arm_stop_transaction_fn)(arm_tran_start_handle_t tran_handle,
                                               arm_tran_status_t status, arm_int32_t flags,
                                               const arm_buffer4_t* buffer4);
typedef arm_error_t (*arm_get_arrival_time_fn)(arm_arrival_time_t* arrival_time);
// Writes at most ARM_MSG_BUFFER_LENGTH bytes, the terminator included.
typedef arm_error_t (*arm_get_error_message_fn)(arm_charset_t charset, arm_error_t code,
                                                char* message);
typedef arm_error_t (*arm_get_correlator_length_fn)(const arm_correlator_t* correlator,
                                                    arm_correlator_length_t* length);
}
