// The request logs: the request log in the custom format of [logging] request-log-format, the
// referer log and the agent log, written at the end of every request through the log agents
// "http.clf", "http.ref" and "http.agent" of the audit core, and the start of the request's
// HTTP audit record. The log state is set once by httplog_init before workers start and only
// read afterwards; each worker expands its own lines into a buffer of its own.
#pragma once

#include <cstdint>
#include <string>

struct h_s_t;
class HTTPRequest;
class HTTPResponse;

// Log state bits.
enum : uint32_t {
    HTTPLOG_HTTP_AUDIT = 0x1,
    HTTPLOG_REQUESTS = 0x2,
    HTTPLOG_REFERERS = 0x4,
    HTTPLOG_AGENTS = 0x8,
};
extern uint32_t httplog_state;

void httplog_init();
void log_cleanup();
// For log rotation (SIGUSR1): each request log writes what it has queued to the file it has
// open, then opens its path afresh. Safe beside httplog_init and log_cleanup.
void httplog_reopen();

// Writes the request's lines and hands it to the HTTP audit. status 0x38CF041A ("OK", a
// login page during authentication) counts as 0. With no_user nothing is logged but an
// unsuccessful HTTP audit event.
void httplog_log_request(h_s_t* context, const HTTPRequest* request,
                         const HTTPResponse* response, uint32_t audit_indication,
                         uint32_t status, bool no_user);

// Expands the format for one request into line (replaced; ends with CR LF). Logged values are
// escaped as every log escapes a client's text (platform/ksutil/log_escape.h), so a value cannot
// start or reorder a line of its own. A target that did not decode is written as received by
// every directive that shows the target. Request, response and context may be null.
void httplog_format_line(const char* format, h_s_t* context, const HTTPRequest* request,
                         const HTTPResponse* response, std::string* line);
