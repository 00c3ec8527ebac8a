// Checks of numeric addresses, host names and ports, and host name resolution.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// Address families as callers pass them: 2 IPv4, 23 IPv6.
enum { KSW_AF_INET = 2, KSW_AF_INET6 = 23 };
// Name-lookup flags as callers pass them (translated for getnameinfo).
enum {
    KSW_NI_NOFQDN = 0x01,
    KSW_NI_NUMERICHOST = 0x02,
    KSW_NI_NAMEREQD = 0x04,
    KSW_NI_NUMERICSERV = 0x08,
    KSW_NI_DGRAM = 0x10
};

// 1 when the text is a well-formed numeric address of the family (IPv4 segments 0 to 255);
// a null text is not well-formed.
int isIpAddress2(int family, const char* text);
int isHostName(const char* text);
// isHostName of the text's first len bytes (the text goes on beyond them, or ends there).
int isHostNameLength(const char* text, size_t len);
int isPort(const char* text);
// isPort of the text's first len bytes.
int isPortLength(const char* text, size_t len);

// Resolves a host name: *canon a new text (xmalloc), *addr (when addr and len are given) a
// copy of the first socket address (malloc); the caller frees both. *status 0 or 0x38ad5427.
void vrwinet_gethostbyname2(const char* host, char** canon, sockaddr** addr, uint32_t* len,
                            uint32_t* status);
void vrwinet_gethostbyname3(const char* host, char** canon, sockaddr** addr, uint32_t* len,
                            int flags, uint32_t* status);
}
