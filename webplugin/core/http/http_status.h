// Status codes of the HTTP, HTML and cookie helpers. Each is also the id of a row of the
// plug-in message table; the common ones (not available, no memory, access denied, invalid
// input) come from the core's status list.
#pragma once

#include <cstdint>

#include "webplugin/core/msg/status.h"

inline constexpr uint32_t GTW_S_WC_TO_MB_MSG = 0x35F0203Au;          // QLBIC0058E (logged)
inline constexpr uint32_t GTW_S_WC_TO_MB = 0x35F02039u;              // QLBIC0057E
inline constexpr uint32_t GTW_S_MB_TO_WC = 0x35F0203Bu;              // QLBIC0059E
inline constexpr uint32_t GTW_S_MB_TO_WC_MSG = 0x35F0203Cu;          // QLBIC0060E (logged)
inline constexpr uint32_t GTW_S_HTTP_METHOD_UNKNOWN = 0x35F02040u;   // QLBIC0064I
inline constexpr uint32_t GTW_S_HTTP_BAD_VERSION = 0x35F02041u;      // QLBIC0065E
inline constexpr uint32_t GTW_S_HTTP_BAD_URI = 0x35F02042u;          // QLBIC0066E
inline constexpr uint32_t GTW_S_HTTP_NO_VERSION = 0x35F02043u;       // QLBIC0067E
inline constexpr uint32_t GTW_S_HTTP_LINE_UNTERMINATED = 0x35F02044u;  // QLBIC0068E
inline constexpr uint32_t GTW_S_HTTP_HEADER_NO_COLON = 0x35F02045u;  // QLBIC0069E
inline constexpr uint32_t GTW_S_HTTP_BAD_POST_DATA = 0x35F02048u;    // QLBIC0072E
inline constexpr uint32_t GTW_S_HTTP_HEADER_UNTERMINATED = 0x35F02049u;  // QLBIC0073E
inline constexpr uint32_t GTW_S_HTTP_UNEXPECTED_END = 0x35F0204Au;   // QLBIC0074E
inline constexpr uint32_t GTW_S_COOKIE_BAD_PARAM_NAME = 0x35F0204Bu;     // QLBIC0075E
inline constexpr uint32_t GTW_S_COOKIE_BAD_PARAM_VALUE = 0x35F0204Cu;    // QLBIC0076E
inline constexpr uint32_t GTW_S_COOKIE_DOMAIN_NO_VALUE = 0x35F0204Du;    // QLBIC0077E
inline constexpr uint32_t GTW_S_COOKIE_PATH_NO_VALUE = 0x35F0204Eu;      // QLBIC0078E
inline constexpr uint32_t GTW_S_COOKIE_VERSION_NO_VALUE = 0x35F0204Fu;   // QLBIC0079E
inline constexpr uint32_t GTW_S_COOKIE_MAXAGE_NO_VALUE = 0x35F02050u;    // QLBIC0080E
inline constexpr uint32_t GTW_S_COOKIE_SECURE_VALUE = 0x35F02051u;       // QLBIC0081E
inline constexpr uint32_t GTW_S_COOKIE_COMMENT_NO_VALUE = 0x35F02052u;   // QLBIC0082E
inline constexpr uint32_t GTW_S_COOKIE_EXPIRES_NO_VALUE = 0x35F02053u;   // QLBIC0083E
inline constexpr uint32_t GTW_S_COOKIE_BAD_VERSION = 0x35F02054u;        // QLBIC0084E
inline constexpr uint32_t GTW_S_COOKIE_VERSION_EMPTY = 0x35F02055u;      // QLBIC0085E
inline constexpr uint32_t GTW_S_COOKIE_BAD_DELIMITER = 0x35F02056u;      // QLBIC0086E
inline constexpr uint32_t GTW_S_COOKIE_BAD_PATH = 0x35F02057u;           // QLBIC0087E
inline constexpr uint32_t GTW_S_HTTP_BAD_STATUS_CODE = 0x35F02058u;      // QLBIC0088E
inline constexpr uint32_t GTW_S_HTTP_NO_REASON = 0x35F0205Au;            // QLBIC0090E
inline constexpr uint32_t GTW_S_HTTP_STATUS_UNTERMINATED = 0x35F0205Bu;  // QLBIC0091E
inline constexpr uint32_t GTW_S_HTTP_BAD_REQUEST = 0x35F02101u;          // QLBIC0257E
inline constexpr uint32_t GTW_S_AUTHN_INFO_INVALID = 0x35F02184u;        // QLBIC0388E
inline constexpr uint32_t GTW_S_INTERNAL_CONFIG = 0x35F0240Bu;           // QLBIC1035E
