// Socket error numbers in the numbering that callers test (connection reset is 10054), mapped
// from errno in one table, and the calling thread's last socket error.
#pragma once

extern "C" {

enum {
    KSW_SOCK_EINTR = 10004,
    KSW_SOCK_EWOULDBLOCK = 10035,
    KSW_SOCK_EAFNOSUPPORT = 10047,
    KSW_SOCK_ECONNRESET = 10054,
    KSW_SOCK_ETIMEDOUT = 10060,
    KSW_SOCK_ECONNREFUSED = 10061,
};

// The socket error number for an errno value (the errno value itself when it has none).
int ksw_sock_error_from_errno(int err);
// The errno value for a socket error number (the number itself when it has none).
int ksw_errno_from_sock_error(int code);

// The calling thread's last socket error, and setting it.
int ksw_sock_get_error();
void ksw_sock_set_error(int code);
}
