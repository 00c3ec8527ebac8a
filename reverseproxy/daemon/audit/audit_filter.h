// The HTTP audit step at the end of a request and its filter tables: the MIME table of
// [audit-mime-types] and the status map of [audit-response-codes], built once at start-up
// (log_filter_init) and only read afterwards by every worker.
#pragma once

#include <cstdint>

#include "platform/ksz/ksz.h"

struct h_s_t;
class HTTPRequest;
class HTTPResponse;

// An object holding one 64-bit value, the status map's keys and values.
class VXPtrHolder : public ZObject {
  public:
    explicit VXPtrHolder(uint64_t value) : m_value(value) {}
    uint32_t hash() const override { return static_cast<uint32_t>(m_value); }
    int compare(const ZObject& other) const override {
        return static_cast<int32_t>(static_cast<uint32_t>(m_value) -
                                    static_cast<uint32_t>(
                                        static_cast<const VXPtrHolder&>(other).m_value));
    }
    ZObject* clone() const override { return new VXPtrHolder(m_value); }
    uint64_t value() const { return m_value; }

  private:
    uint64_t m_value;
};

// Builds both tables from the settings; a bad MIME entry ends the process with status 1.
void log_filter_init();
// Frees both tables.
void log_filter_cleanup();
// False when the tables reject the response's content type (its first token; null: none) or
// its status code.
bool log_filter_check_values(const char* content_type, int32_t response_status);
bool log_filter_check(const HTTPResponse* response);

// The values of one request that the HTTP audit records.
struct httplog_audit_data {
    const char* method;        // the request method
    int32_t response_status;   // the response's status code
    const char* content_type;  // the response's content-type header, or null
    uint32_t audit_indication; // 0 when the object's "audithttp" is "no"
    uint32_t status;           // the request's status code
    const char* absolute_url;
    const char* client_address;
    const char* uri;           // the decoded request URI
    const char* request_text;
    const char* referer;
    const char* agent;
};

// The HTTP audit switches, written by the request-log set-up (httplog_init) before workers start
// and cleared by its clean-up: whether an attached HTTP sink takes events, and whether the
// HTTP audit pools have observers (extended records with the request's details).
extern int httplog_http_audit_on;
extern int httplog_extended_audit;

// Writes the HTTP audit record of one request when auditing is wanted, the indication is 1
// and the filter passes the response.
void httplog_audit_request(h_s_t* context, const httplog_audit_data& data);
// The same for a request and its response as the request log holds them.
void httplog_audit_request(h_s_t* context, const HTTPRequest* request,
                           const HTTPResponse* response, uint32_t audit_indication,
                           uint32_t status, const char* absolute_url, const char* client_address,
                           const char* uri, const char* request_text, const char* referer,
                           const char* agent);
