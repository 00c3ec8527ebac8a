// The proxy interface as both of its ends see it: the names of the channel's kernel objects,
// the layouts of the segments and worker buffers, the message types, the data item kinds, the
// web-request flags, the answer's response codes and commands, and the configuration kinds.
// The authorization server and the in-server plug-in compile this one header; every value in
// it binds both processes. Integers are 32 bits in host byte order.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Object names -------------------------------------------------------------------------
inline constexpr const char GTW_IPC_MEM_PREFIX[] = "Global\\KS GTW Plugins 3.9:MEM";
inline constexpr const char GTW_IPC_MGR_PREFIX[] = "KS GTW Plugins 3.9:MGR";
inline constexpr const char GTW_IPC_LCK_PREFIX[] = "Global\\KS GTW Plugins 3.9:LCK";
inline constexpr const char GTW_IPC_SEM_PREFIX[] = "Global\\KS GTW Plugins 3.9:SEM";

// Project characters of the channel's objects.
inline constexpr char GTW_PROJ_MANAGER = 'p';   // manager segment
inline constexpr char GTW_PROJ_POOL = 'q';      // pool lock and pool semaphore set
inline constexpr char GTW_PROJ_WORKERS = 'w';   // worker segment
inline constexpr char GTW_PROJ_WORKER_SEMS = 'x';  // worker semaphore set

// ---- Segments ----------------------------------------------------------------------------
struct GTWSegmentHead {
    uint32_t zero;  // 0; any other value is refused on attach
    uint32_t size;  // data size asked at creation
    uint32_t one;   // 1
};
static_assert(sizeof(GTWSegmentHead) == 12);

struct GTWSemSetRecord {
    uint32_t state;       // GTW_SEMSET_*
    uint32_t generation;  // raised each time the set is created again over a used record
    uint32_t count;       // semaphores in the set
    uint8_t project;
    uint8_t unused[3];
};
static_assert(sizeof(GTWSemSetRecord) == 16);
inline constexpr uint32_t GTW_SEMSET_FREE = 0;
inline constexpr uint32_t GTW_SEMSET_IN_USE = 1;
inline constexpr uint32_t GTW_SEMSET_REMOVED = 2;

struct GTWSemSetTable {
    uint32_t maximum;  // number of records
    uint32_t zero;
    GTWSemSetRecord records[1];  // maximum records follow
};
inline constexpr int GTW_SEMSET_TABLE_HEAD = 8;
inline constexpr int GTW_MAX_SEMS_PER_SET = 64;
inline constexpr int GTW_CHANNEL_SEM_SETS = 2;

// ---- Worker pool -------------------------------------------------------------------------
struct GTWPoolManagerInfo {
    uint32_t versionMajor;  // 1
    uint32_t versionMinor;  // 0
    char serverName[60];
    uint32_t semSetId;
    uint32_t lockNum;  // 0
    uint32_t semNum;   // 1
    uint32_t lockHeld;
    uint32_t holderProcess;
    uint32_t holderThread;
    uint32_t numWorkers;
    uint32_t workerBufSize;
};
static_assert(sizeof(GTWPoolManagerInfo) == 100);

struct GTWWorkerInfo {
    uint32_t index;
    uint32_t use;      // GTW_USE_*
    uint32_t cleaned;  // 1 when the server gave the exchange up
    uint32_t time;     // seconds since 1970; 0 when idle
    uint32_t shmId;
    uint32_t startOffset;
    uint32_t size;
    uint32_t semId;
    uint32_t reqSemNum;
    uint32_t resSemNum;
};
static_assert(sizeof(GTWWorkerInfo) == 40);

struct GTWWorkerBufferHeader {
    uint32_t owner;  // the worker's index
    uint32_t unused;
    uint32_t questionType;
    uint32_t questionLength;
    uint32_t questionOffset;
    uint32_t answerType;
    uint32_t answerLength;
    uint32_t answerOffset;
};
static_assert(sizeof(GTWWorkerBufferHeader) == 32);

// Worker states of the state list.
inline constexpr uint32_t GTW_WORKER_TAKEN = 0;
inline constexpr uint32_t GTW_WORKER_FREE = 1;
inline constexpr uint32_t GTW_WORKER_CLEANED = 2;
// Worker record use.
inline constexpr uint32_t GTW_USE_IDLE = 0;
inline constexpr uint32_t GTW_USE_TAKEN = 1;
inline constexpr uint32_t GTW_USE_PROCESSING = 2;

inline constexpr int GTW_POOL_INFO_SIZE = 100;
inline constexpr int GTW_POOL_SPARE_SIZE = 256;
inline constexpr int GTW_MAX_WORKERS = GTW_MAX_SEMS_PER_SET / 2;
// A FREE worker whose record is still in use is taken over by a client after this many seconds.
inline constexpr int64_t GTW_STALE_FREE_SECONDS = 30;

inline constexpr int32_t gtw_manager_segment_size(int32_t workers) {
    return GTW_POOL_INFO_SIZE + 4 * workers + 40 * workers + GTW_POOL_SPARE_SIZE;
}
inline constexpr int32_t gtw_worker_segment_size(int32_t workers, int32_t bufferSize) {
    return (bufferSize + 32) * workers;
}
// Offset of the question area of a buffer that starts at start.
inline constexpr uint32_t gtw_question_offset(uint32_t start) {
    return ((start + 3u) & ~3u) + 32u;
}

// ---- Messages ----------------------------------------------------------------------------
enum gtw_proxy_msg_type_e : int {
    GTW_MSG_ERROR = 0,
    GTW_MSG_WEB_REQUEST = 1,
    GTW_MSG_CONFIG_QUESTION = 2,
    GTW_MSG_WEB_TRANS_ANSWER = 3,
    GTW_MSG_CONFIG_ANSWER = 4,
    GTW_MSG_CAPTURED_RESPONSE = 5,
    GTW_MSG_URC_VERSION_QUESTION = 6,
    GTW_MSG_URC_VERSION_ANSWER = 7,
};

// The six data item kinds of a message.
enum gtw_proxy_item_kind_e : int {
    GTW_ITEM_INT,          // 4 bytes
    GTW_ITEM_STRING,       // count n = length + 1, text, zero byte, pad
    GTW_ITEM_BUFFER,       // length, bytes, pad
    GTW_ITEM_STRING_LIST,  // count, then each entry as a string item
    GTW_ITEM_NAME_VALUE,   // string item, string item
    GTW_ITEM_NAME_INT,     // string item, 4 bytes
};

// Web-request question flags.
inline constexpr uint32_t GTW_CLIENT_IP = 0x1;
inline constexpr uint32_t GTW_URI = 0x2;
inline constexpr uint32_t GTW_QUERY = 0x4;
inline constexpr uint32_t GTW_SERVER = 0x8;
inline constexpr uint32_t GTW_SSL_SESSION = 0x10;
inline constexpr uint32_t GTW_HTTP_MSG = 0x20;
inline constexpr uint32_t GTW_CONNECTION_ID = 0x40;
inline constexpr uint32_t GTW_WSA_REQUESTED = 0x80;
inline constexpr uint32_t GTW_WSA_USER = 0x100;
inline constexpr uint32_t GTW_SUB_REQUEST = 0x200;
inline constexpr uint32_t GTW_BODY_REQUESTED = 0x400;
inline constexpr uint32_t GTW_WSA_BY_REDIRECT = 0x800;
inline constexpr uint32_t GTW_STRING_FLAGS =
    GTW_CLIENT_IP | GTW_URI | GTW_QUERY | GTW_CONNECTION_ID | GTW_WSA_USER;
// Server part and certificate part flags (the same three positions).
inline constexpr uint32_t GTW_PART_ITEM1 = 0x1;
inline constexpr uint32_t GTW_PART_ITEM2 = 0x2;
inline constexpr uint32_t GTW_PART_ITEM3 = 0x4;
// SSL-session part flags.
inline constexpr uint32_t GTW_SSL_HAS_ID = 0x1;
inline constexpr uint32_t GTW_SSL_HAS_CERT = 0x2;
inline constexpr uint32_t GTW_SSL_CERT_REQUESTED = 0x4;
inline constexpr uint32_t GTW_SSL_HAS_CAN_REQUEST = 0x8;
inline constexpr uint32_t GTW_SSL_CERT_BY_REDIRECT = 0x10;

// Web-transaction answer: response codes.
enum gtw_proxy_rsp_code_e : int {
    gtw_severe_error = 0,
    gtw_continue = 1,
    gtw_continue_uninteresting = 2,
    gtw_send_rsp_to_client = 3,
    gtw_send_default_rsp_to_client = 4,
    gtw_require_more_body_data = 5,
    gtw_max_proxy_rsp_code = 6,
};

// Web-transaction answer: commands.
enum gtw_proxy_rsp_cmds_e : int {
    gtw_req_add_header = 0,
    gtw_req_set_header = 1,
    gtw_req_remove_header = 2,
    gtw_req_set_method = 3,
    gtw_req_set_uri = 4,
    gtw_req_set_version = 5,
    gtw_req_set_query = 6,
    gtw_req_set_body = 7,
    gtw_req_set_web_log_user = 8,
    gtw_req_get_body = 9,
    gtw_first_response_code = 20,
    gtw_rsp_add_header = 21,
    gtw_rsp_set_header = 22,
    gtw_rsp_remove_header = 23,
    gtw_rsp_set_response_code = 24,
    gtw_rsp_set_body = 25,
    gtw_rsp_set_body_from_file = 26,
    gtw_rsp_remove_cookie = 27,
    gtw_rsp_set_content_type = 28,
    gtw_rsp_req_client_cert = 29,
    gtw_rsp_set_keep_alive = 30,
    gtw_rsp_set_trace_level = 31,
    gtw_rsp_clear_existing_body = 32,
    gtw_rsp_req_wsa = 33,
    gtw_rsp_capture_rsp = 34,
    gtw_rsp_begin_new_rsp = 35,
    gtw_rsp_set_body_to_default = 36,
    gtw_rsp_set_response_sub_code = 37,
    gtw_rsp_urc_version = 38,
    gtw_max_proxy_rsp_cmd = 39,
};

// Configuration question kinds.
enum gtw_proxy_config_rsp_types_e : int {
    gtw_config_post_uris = 0,
    gtw_config_flags = 1,
    gtw_config_urc_info = 2,
    gtw_config_vhost_info = 3,
};

// Virtual-host flags of the configuration answer (kind 3).
inline constexpr uint32_t GTW_VHOST_CASE_INSENSITIVE = 0x1;
inline constexpr uint32_t GTW_VHOST_WIN32_FS = 0x2;
inline constexpr uint32_t GTW_VHOST_SECURE = 0x4;
inline constexpr uint32_t GTW_VHOST_UNSECURE = 0x8;
inline constexpr uint32_t GTW_VHOST_UNPROTECTED = 0x10;
