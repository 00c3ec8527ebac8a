// Status codes of the plug-in side that the core runtime returns or logs. Every code is also the
// id of a row of the plug-in message table (msg_tables.h); 0 is success.
#pragma once

#include <cstdint>

inline constexpr uint32_t GTW_S_OK = 0;
inline constexpr uint32_t GTW_S_NOT_SUPPORTED = 0x35F02001u;     // QLBIC0001E
inline constexpr uint32_t GTW_S_NOT_AVAILABLE = 0x35F02002u;     // QLBIC0002E
inline constexpr uint32_t GTW_S_FILE_OPEN = 0x35F02004u;         // QLBIC0004E
inline constexpr uint32_t GTW_S_NO_MEMORY = 0x35F0200Cu;         // QLBIC0012E
inline constexpr uint32_t GTW_S_ALLOC_NOT_EMPTY = 0x35F0200Du;   // QLBIC0013E
inline constexpr uint32_t GTW_S_ALREADY_INIT = 0x35F0200Fu;      // QLBIC0015E
inline constexpr uint32_t GTW_S_NO_RESOURCE = 0x35F02033u;       // QLBIC0051E
inline constexpr uint32_t GTW_S_ACCESS_DENIED = 0x35F02034u;     // QLBIC0052E
inline constexpr uint32_t GTW_S_SYS_INVALID = 0x35F02035u;       // QLBIC0053E
inline constexpr uint32_t GTW_S_SYS_FAILED = 0x35F02036u;        // QLBIC0054E
inline constexpr uint32_t GTW_S_SYS_ROUTINE = 0x35F02037u;       // QLBIC0055E
inline constexpr uint32_t GTW_S_SYS_ROUTINE_CODE = 0x35F02038u;  // QLBIC0056E
inline constexpr uint32_t GTW_S_NO_ERROR_TEXT = 0x35F0203Du;     // QLBIC0061E
inline constexpr uint32_t GTW_S_EOF = 0x35F0203Eu;
inline constexpr uint32_t GTW_S_BAD_SCHEMA = 0x35F020DAu;            // QLBIC0218E
inline constexpr uint32_t GTW_S_BAD_CONFIG_VALUE_LOG = 0x35F020DBu;  // QLBIC0219E
inline constexpr uint32_t GTW_S_BAD_CONFIG_VALUE = 0x35F020DCu;      // QLBIC0220E
inline constexpr uint32_t GTW_S_THREAD_INIT = 0x35F02140u;           // QLBIC0320E
inline constexpr uint32_t GTW_S_THREAD_INIT_SYS = 0x35F02141u;       // QLBIC0321E
inline constexpr uint32_t GTW_S_MUTEX_LOCK = 0x35F02142u;            // QLBIC0322E
inline constexpr uint32_t GTW_S_COND_WAIT = 0x35F02148u;             // QLBIC0328E
inline constexpr uint32_t GTW_S_COND_TIMEOUT = 0x35F02149u;          // QLBIC0329I
inline constexpr uint32_t GTW_S_NO_SYMBOL = 0x35F0218Cu;             // QLBIC0396E
inline constexpr uint32_t GTW_S_MODULE_OPEN = 0x35F021BBu;           // QLBIC0443E
inline constexpr uint32_t GTW_S_SYSTEM_API = 0x35F021C0u;            // QLBIC0448E
inline constexpr uint32_t GTW_S_PM_SHUTDOWN = 0x35F021C5u;           // QLBIC0453I
inline constexpr uint32_t GTW_S_PM_ABNORMAL = 0x35F021C7u;           // QLBIC0455E
inline constexpr uint32_t GTW_S_PM_CLEAN = 0x35F021C8u;              // QLBIC0456I
inline constexpr uint32_t GTW_S_PM_NOT_STARTED = 0x35F021CAu;        // QLBIC0458E
inline constexpr uint32_t GTW_S_CHILD_START = 0x35F021CFu;           // QLBIC0463E
inline constexpr uint32_t GTW_S_CHILD_START_SYS = 0x35F021D0u;       // QLBIC0464E
inline constexpr uint32_t GTW_S_PM_TOO_RAPID = 0x35F021D8u;          // QLBIC0472W
inline constexpr uint32_t GTW_S_PM_STDOUT = 0x35F021DEu;             // QLBIC0478E
inline constexpr uint32_t GTW_S_SESSION_NOT_ENDED = 0x35F0254Fu;     // QLBIC1359E
inline constexpr uint32_t GTW_S_PM_STDERR = 0x35F021DFu;             // QLBIC0479E
inline constexpr uint32_t GTW_S_PM_STARTING = 0x35F021E5u;           // QLBIC0485I
inline constexpr uint32_t GTW_S_PM_RESTARTING = 0x35F021E6u;         // QLBIC0486I
inline constexpr uint32_t GTW_S_EXIT_CODE = 0x35F023C3u;             // QLBIC0963E
inline constexpr uint32_t GTW_S_CHARSET_DECODE = 0x35F023CEu;
inline constexpr uint32_t GTW_S_NEVER_LOGGED = 0x35F023D8u;
inline constexpr uint32_t GTW_S_NO_MAPPING = 0x35F023EEu;       // QLBIC1006E
inline constexpr uint32_t GTW_S_NO_MAPPING_CODE = 0x35F023EFu;  // QLBIC1007E
inline constexpr uint32_t GTW_S_HPT_NOT_STARTED = 0x35F024C0u;  // QLBIC1216W
inline constexpr uint32_t GTW_S_HPT_NOT_STOPPED = 0x35F024C1u;  // QLBIC1217W
inline constexpr uint32_t GTW_S_HPT_STARTED = 0x35F024C2u;      // QLBIC1218W
inline constexpr uint32_t GTW_S_HPT_STOPPED = 0x35F024C3u;      // QLBIC1219W

// Allocator type names (message texts) used by the memory debugging of the allocators.
inline constexpr uint32_t GTW_MEM_PROXY_REQUEST = 0x35F02F80u;
inline constexpr uint32_t GTW_MEM_PROXY_RESPONSE = 0x35F02F9Fu;
inline constexpr uint32_t GTW_MEM_DEBUG_ENABLED = 0x35F02F9Au;
inline constexpr uint32_t GTW_MEM_DEBUG_TYPE = 0x35F02F9Bu;
inline constexpr uint32_t GTW_MEM_STATS_ENABLED = 0x35F02F9Cu;

// Proxy interface: channel, worker pool, request manager and messages.
inline constexpr uint32_t GTW_S_BAD_CMD_UNSUPPORTED = 0x35F02019u;  // QLBIC0025E
inline constexpr uint32_t GTW_S_BAD_CMD_INVALID = 0x35F0201Au;      // QLBIC0026E
inline constexpr uint32_t GTW_S_NOT_INITIALIZED = 0x35F02010u;      // QLBIC0016E
inline constexpr uint32_t GTW_S_IF_NOT_INIT = 0x35F02200u;          // QLBIC0512E
inline constexpr uint32_t GTW_S_IF_NO_FACTORY = 0x35F02201u;        // QLBIC0513E
inline constexpr uint32_t GTW_S_IF_BAD_BUFFER = 0x35F02202u;        // QLBIC0514E
inline constexpr uint32_t GTW_S_IF_BAD_PARAM = 0x35F02203u;         // QLBIC0515E
inline constexpr uint32_t GTW_S_IF_ALREADY_INIT = 0x35F02204u;      // QLBIC0516E
inline constexpr uint32_t GTW_S_IF_UNMARSHAL = 0x35F02205u;         // QLBIC0517E
inline constexpr uint32_t GTW_S_IF_NO_HANDLER = 0x35F02206u;        // QLBIC0518E
inline constexpr uint32_t GTW_S_IF_NO_ELEMENTS = 0x35F02207u;       // QLBIC0519E
inline constexpr uint32_t GTW_S_IPC_EXISTS = 0x35F02209u;           // QLBIC0521E
inline constexpr uint32_t GTW_S_IPC_REMOVED = 0x35F0220Au;          // QLBIC0522E
inline constexpr uint32_t GTW_S_IPC_NO_SEGMENT = 0x35F0220Bu;       // QLBIC0523E
inline constexpr uint32_t GTW_S_IPC_NO_MEMORY = 0x35F0220Cu;        // QLBIC0524E
inline constexpr uint32_t GTW_S_IPC_LIMIT = 0x35F0220Du;            // QLBIC0525E
inline constexpr uint32_t GTW_S_IPC_WOULD_BLOCK = 0x35F0220Eu;      // QLBIC0526E
inline constexpr uint32_t GTW_S_IPC_INTERRUPTED = 0x35F0220Fu;      // QLBIC0527E
inline constexpr uint32_t GTW_S_IPC_BAD_ID = 0x35F02210u;           // QLBIC0528E
inline constexpr uint32_t GTW_S_IPC_INTERNAL = 0x35F02211u;         // QLBIC0529E
inline constexpr uint32_t GTW_S_IPC_TIMEOUT = 0x35F02212u;          // QLBIC0530E
inline constexpr uint32_t GTW_S_IPC_ABANDONED = 0x35F02213u;        // QLBIC0531E
inline constexpr uint32_t GTW_S_IPC_INCOMPATIBLE = 0x35F02214u;     // QLBIC0532E
inline constexpr uint32_t GTW_S_IPC_TOO_MANY_POSTS = 0x35F02216u;   // QLBIC0534E
inline constexpr uint32_t GTW_S_IPC_RECONFIGURED = 0x35F02218u;     // QLBIC0536E
inline constexpr uint32_t GTW_S_POOL_DETACH_MGR = 0x35F02219u;      // QLBIC0537E
inline constexpr uint32_t GTW_S_POOL_DETACH_WORKER = 0x35F0221Au;   // QLBIC0538E
inline constexpr uint32_t GTW_S_WORKER_ERROR_LIMIT = 0x35F0221Bu;   // QLBIC0539E
inline constexpr uint32_t GTW_S_WORKER_RECOVERY_FAILED = 0x35F0221Cu;  // QLBIC0540E
inline constexpr uint32_t GTW_S_WORKER_ENDED = 0x35F0221Du;         // QLBIC0541E
inline constexpr uint32_t GTW_S_WORKER_RECOVERED = 0x35F0221Eu;     // QLBIC0542W
inline constexpr uint32_t GTW_S_WORKER_RESET = 0x35F0221Fu;         // QLBIC0543W
inline constexpr uint32_t GTW_S_IPC_NO_ROOM = 0x35F02220u;          // QLBIC0544E
inline constexpr uint32_t GTW_S_NO_MSG_STRING = 0x35F02280u;        // QLBIC0640E
inline constexpr uint32_t GTW_S_URC_BAD_ACTIONS = 0x35F02481u;      // QLBIC1153E
inline constexpr uint32_t GTW_S_URC_NO_ROOM = 0x35F02483u;          // QLBIC1155E
