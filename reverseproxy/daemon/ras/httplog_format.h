// The check of the custom request-log format ([logging] request-log-format) at configuration
// load. The format's expansion per request is in httplog.h.
#pragma once

// Returns only when the format is valid; the first fault is logged (NTXCF0524E for a bad
// braced parameter, NTXCF0523E for an unknown directive), then the entry's line of the
// configuration file at path, and ends the process with status 1.
void httplog_check_format(const char* format, const char* path = nullptr);

// 0 when valid; otherwise the fault's message code, with the directive ("%" and its letter)
// in directive for NTXCF0523E.
unsigned httplog_format_fault(const char* format, char directive[3]);

// Directive letters the format accepts, plain and after a braced parameter.
inline constexpr char HTTPLOG_PLAIN_LETTERS[] = "aAbBdFhHjlmpqQrRstTuUvzZ";
inline constexpr char HTTPLOG_PARAM_LETTERS[] = "CeEiot";
