// Snoop trace of socket traffic: blocks naming the thread, the socket and both ends of the
// connection, followed by a message or a hex and character dump, written to a trace
// component at level 1. Authorization headers, cookies and password fields are masked.
#pragma once

#include <sys/socket.h>

#include <cstdarg>
#include <cstdint>
#include <string>

#include "platform/vraudutl/trace.h"

extern "C" {
void vrw_snoop_real_connect(ks_trace_component_public* comp, int sock, const sockaddr* addr,
                            int error);
void vrw_snoop_real_note(ks_trace_component_public* comp, int sock, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void vrw_snoop_real_recv(ks_trace_component_public* comp, int sock, const char* data,
                         uint32_t length);
void vrw_snoop_real_send(ks_trace_component_public* comp, int sock, const char* data,
                         uint32_t length);
// The hex dump alone as a new text (xmalloc); a length of all bits set means the length of
// the zero-terminated data.
char* vrw_snoop_build_trace_buf(const char* data, uint32_t length);
}

// Appends to text: a header when sock is non-zero, a "label:length bytes" line when the label
// is given, then the hex dump.
void vrw_snoop_build_trace_buf(const char* data, uint32_t length, std::string* text, int sock,
                               const char* label);

// Masks, in place, the values of Authorization, Proxy-Authorization, Cookie and Set-Cookie
// header lines and of password fields ("password=...", "pwd=..."), keeping the length.
void vrw_snoop_mask(char* data, size_t length);
