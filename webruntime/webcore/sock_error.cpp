/*
 * Translates between errno values and the 10000-based socket error numbers by searching one table
 * in either direction, and keeps a last error per thread. The translation does not touch the
 * stored error; callers set and read it themselves.
 */
#include "webruntime/webcore/sock_error.h"

#include <cerrno>

namespace {

struct Pair {
    int err;
    int code;
};

// The one table. EPIPE (the peer has gone) reads as a reset connection.
constexpr Pair kTable[] = {
    {EINTR, 10004},           {EBADF, 10009},        {EACCES, 10013},
    {EFAULT, 10014},          {EINVAL, 10022},       {EMFILE, 10024},
    {EWOULDBLOCK, 10035},     {EINPROGRESS, 10036},  {EALREADY, 10037},
    {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},      {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},        {ENETUNREACH, 10051},  {ENETRESET, 10052},
    {ECONNABORTED, 10053},    {ECONNRESET, 10054},   {ENOBUFS, 10055},
    {EISCONN, 10056},         {ENOTCONN, 10057},     {ESHUTDOWN, 10058},
    {ETOOMANYREFS, 10059},    {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061},
    {ELOOP, 10062},           {ENAMETOOLONG, 10063}, {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},    {ENOTEMPTY, 10066},    {EUSERS, 10068},
    {EDQUOT, 10069},          {ESTALE, 10070},       {EREMOTE, 10071},
    {EPIPE, 10054},
};

// Starts at 0 in each thread, and one thread's error does not show in another.
thread_local int t_last_error = 0;

}  // namespace

extern "C" int ksw_sock_error_from_errno(int err) {
    for (const Pair& p : kTable) {
        if (p.err == err) {
            return p.code;
        }
    }
    // Values without a row pass through unchanged, so 0 stays 0.
    return err;
}

// The first row wins. 10054 appears twice, for ECONNRESET and EPIPE; ECONNRESET must stay ahead so
// that the number maps back to it.
extern "C" int ksw_errno_from_sock_error(int code) {
    for (const Pair& p : kTable) {
        if (p.code == code) {
            return p.err;
        }
    }
    return code;
}

extern "C" int ksw_sock_get_error() {
    return t_last_error;
}

extern "C" void ksw_sock_set_error(int code) {
    t_last_error = code;
}
