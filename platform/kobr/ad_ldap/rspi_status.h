// Statuses of the directory adapter (rspi_*), and their names as traces write them. Both the
// adapter and its callers (the certificate-mapping add-on) use these numbers.
#pragma once

#include <cstdint>

inline constexpr uint32_t RSPI_SUCCESS = 0;
inline constexpr uint32_t RSPI_NO_MEMORY = 3;
inline constexpr uint32_t RSPI_INVALID_CONFIG = 4;
inline constexpr uint32_t RSPI_REGISTRY_IOERROR = 6;
inline constexpr uint32_t RSPI_REGISTRY_INITERROR = 8;
inline constexpr uint32_t RSPI_REGISTRY_NOUSER = 10;
inline constexpr uint32_t RSPI_REGISTRY_NOKSUSER = 11;
inline constexpr uint32_t RSPI_REGISTRY_NOGROUP = 12;
inline constexpr uint32_t RSPI_REGISTRY_NOKSGROUP = 13;
inline constexpr uint32_t RSPI_RESCREDS_NOTFOUND = 17;
inline constexpr uint32_t RSPI_DOMAIN_NOT_FOUND = 19;
inline constexpr uint32_t RSPI_INVALID_PASSWORD = 22;
inline constexpr uint32_t RSPI_AUTHENTICATION_INVALID = 23;
inline constexpr uint32_t RSPI_INVALID_DOMAIN_FORMAT = 36;
inline constexpr uint32_t RSPI_USER_ALREADY_EXISTS = 40;
inline constexpr uint32_t RSPI_GROUP_ALREADY_EXISTS = 41;
inline constexpr uint32_t RSPI_POLICY_ALREADY_EXISTS = 42;
inline constexpr uint32_t RSPI_RESCREDS_ALREADY_EXISTS = 45;
inline constexpr uint32_t RSPI_MULTIPLE_USERS = 46;
inline constexpr uint32_t RSPI_SERVER_DOWN = 50;
inline constexpr uint32_t RSPI_INSUFFICIENT_ACCESS = 51;
inline constexpr uint32_t RSPI_HANDLE_CORRUPT = 61;
inline constexpr uint32_t RSPI_OBJECT_NOTFOUND = 62;
inline constexpr uint32_t RSPI_LDAP_LIBRARY_ERROR = 66;
inline constexpr uint32_t RSPI_SERVER_BUSY = 69;
inline constexpr uint32_t RSPI_SSL_REQUIRED = 71;

// The name of a status ("RSPI_SERVER_DOWN"); "" for a number without one.
const char* rspi_status_name(uint32_t status);
