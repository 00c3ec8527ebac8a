// The smaller IIS adapters of a plug-in transaction and the tables under them: the server
// (virtual host, host name and port of a request), the site map from IIS site names to
// configured virtual hosts (reloaded when kswebgtw.conf changes), the SSL session and client
// certificate, the per-request allocator over IIS request memory, and the header-name tables
// of the HTTP Server API's known headers. The factory owns the site map; a request owns the
// rest, and everything it allocates lives in IIS request memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/iis7/native_module.h"
#include "webplugin/core/http/http_hdr_name.h"
#include "webplugin/core/trace/log.h"
#include "webplugin/plugin/core/transaction.h"

class GTWConfigMgr;

// The module's log file: a GTWFileLog with no operations of its own.
class GTWIIS7Logger : public GTWFileLog {};

// Writes the catalogue text of the message, formatted with the arguments, to the log at the
// severity with the component "KSWebGTW". A message without text is replaced by 0x35F02280
// naming it; when that is missing too nothing is written.
void gtw_iis7_log_msg(GTWLog* log, int severity, const char* file, int line, uint32_t message,
                      ...);
#define GTW_IIS7_LOG(log, severity, ...) gtw_iis7_log_msg(log, severity, __FILE__, __LINE__, __VA_ARGS__)

// Wide text to UTF-8 and back (the system's wide units are UTF-16).
bool gtw_iis7_to_utf8(const gtw_syswchar_t* text, int32_t units, GTWString* out);
bool gtw_iis7_to_wide(const char* text, int32_t length, GTWSysWString* out);

// The names of an unprotected-virtual-host value: comma-separated, blanks trimmed.
std::vector<std::string> gtw_iis7_split_hosts(const std::string& value);

// Header names of the known request headers (41) and response headers (30) in identifier order.
extern const GTWHTTPHdrNameRef* const gtw_iis7_request_header_names[HttpHeaderRequestMaximum];
extern const GTWHTTPHdrNameRef* const gtw_iis7_response_header_names[HttpHeaderResponseMaximum];

// A header of an IIS request or response by name: the value refers to IIS's text;
// 0x35F02002 when absent.
template <class IIS>
uint32_t gtw_iis7_get_header(IIS* iis, const GTWStringRef& name, GTWAllocator* allocator,
                             GTWStringRefT<char>* value) {
    if (iis == nullptr)
        return GTW_S_UNAVAILABLE;
    GTWString n(name, allocator);
    USHORT length = 0;
    PCSTR v = iis->GetHeader(n.getData(), &length);
    if (v == nullptr)
        return GTW_S_UNAVAILABLE;
    value->set(v, length);
    return 0;
}

// Sets (replace) or adds a header of an IIS request or response. A value longer than a
// 16-bit count is refused (0x35F02035) rather than cut.
// The IIS result as a plug-in status.
uint32_t gtw_iis7_status_from_hresult(HRESULT hr);

// Room in the request's memory for a header value of length bytes and its terminator. A value
// longer than a 16-bit count is refused (0x35F02035); 0x35F0200C when out of memory.
uint32_t gtw_iis7_header_memory(IHttpContext* context, int length, char** value);

template <class IIS>
uint32_t gtw_iis7_set_header(IIS* iis, const GTWStringRef& name, const GTWStringRefT<char>& value,
                             BOOL replace, GTWAllocator* allocator) {
    if (iis == nullptr)
        return GTW_S_UNAVAILABLE;
    if (value.getLen() > 0xFFFF)
        return 0x35F02035u;
    // The value goes with its length; the name must end in a NUL, which the texts of the
    // server's answer have where they stand: only a name without one is copied.
    const int32_t length = value.getLen();
    const char* text = value.getData() != nullptr ? value.getData() : "";
    if (name.isTerminated() && name.getData() != nullptr)
        return gtw_iis7_status_from_hresult(
            iis->SetHeader(name.getData(), text, static_cast<USHORT>(length), replace));
    GTWString n(name, allocator);
    return gtw_iis7_status_from_hresult(
        iis->SetHeader(n.getData(), text, static_cast<USHORT>(length), replace));
}

// Calls put(text, length) for the header lines of an HTTP Server API record: the unknown
// headers in order, then each known header with a value, in identifier order, under its
// name from the table; each as "name: value" CRLF.
template <class Put, size_t N>
void gtw_iis7_put_headers(USHORT unknownCount, const HTTP_UNKNOWN_HEADER* unknown,
                          const HTTP_KNOWN_HEADER (&known)[N],
                          const GTWHTTPHdrNameRef* const (&names)[N], Put&& put) {
    for (USHORT i = 0; i < unknownCount; ++i) {
        put(unknown[i].pName, unknown[i].NameLength);
        put(": ", 2);
        put(unknown[i].pRawValue, unknown[i].RawValueLength);
        put("\r\n", 2);
    }
    for (size_t i = 0; i < N; ++i) {
        if (known[i].pRawValue == nullptr || known[i].RawValueLength == 0)
            continue;
        put(names[i]->getData(), names[i]->getLen());
        put(": ", 2);
        put(known[i].pRawValue, known[i].RawValueLength);
        put("\r\n", 2);
    }
}

class GTWIIS7Allocator : public GTWAllocator {
  public:
    ~GTWIIS7Allocator() override = default;
    void setContext(IHttpContext* context) { m_context = context; }
    void* do_allocate(uint64_t size) override;
    void do_deallocate(void*) override {}
    void* do_reallocate(void* block, uint64_t oldSize, uint64_t newSize) override;

  private:
    IHttpContext* m_context = nullptr;
};

class GTWIIS7SiteMap {
  public:
    GTWIIS7SiteMap() = default;
    ~GTWIIS7SiteMap();
    GTWIIS7SiteMap(const GTWIIS7SiteMap&) = delete;
    GTWIIS7SiteMap& operator=(const GTWIIS7SiteMap&) = delete;

    uint32_t initialize(GTWConfigMgr* config, GTWIIS7Logger* log);
    bool isInitialized() const { return m_log != nullptr; }
    // The configured virtual host of the site, spelled as in the file.
    uint32_t lookup(const gtw_syswchar_t* siteName, GTWString* id);

  private:
    uint32_t lookupSlowly(const gtw_syswchar_t* siteName, GTWString* id);
    uint32_t load();
    uint32_t fileTime(time_t* out);
    bool find(const std::string& key, GTWString* id);

    std::string m_fileName;
    GTWIIS7Logger* m_log = nullptr;
    std::shared_mutex m_lock;
    std::unordered_map<std::string, std::string> m_sites;  // folded name -> name
    time_t m_loaded = 0;
    // Moves on at every load: a thread's last answer (the site of its connection, asked again
    // at each request) stands only while the map it came from does.
    const uint64_t m_instance = s_instances.fetch_add(1, std::memory_order_relaxed) + 1;
    std::atomic<uint64_t> m_generation{0};
    static inline std::atomic<uint64_t> s_instances{0};
};

class GTWIIS7Server : public GTWServer {
  public:
    GTWIIS7Server(GTWIIS7Logger*, GTWIIS7SiteMap* siteMap, GTWAllocator* allocator)
        : m_siteMap(siteMap), m_allocator(allocator), m_vhostID(allocator),
          m_name(allocator) {}
    void setContext(IHttpContext* context) { m_context = context; }
    uint32_t getVHostID(GTWStringRef* id) override;
    uint32_t getName(GTWStringRef* name) override;
    uint32_t getPort(int* port) override;

  private:
    uint32_t parseHost();

    GTWIIS7SiteMap* m_siteMap;
    GTWAllocator* m_allocator;
    IHttpContext* m_context = nullptr;
    GTWString m_vhostID;
    GTWString m_name;
    int m_port = 0;
};

// Splits a Host value into a name (host name, IPv4 address or bracketed IPv6 address) and a
// port (1-65535; absent: defaultPort). 0x35F02002 for anything else.
uint32_t gtw_iis7_parse_host(const GTWStringRefT<char>& host, int defaultPort, GTWString* name,
                             int* port);

class GTWIIS7Certificate : public GTWCertificate {
  public:
    GTWIIS7Certificate(GTWIIS7Logger* log, GTWAllocator* allocator);
    ~GTWIIS7Certificate() override;
    uint32_t getIssuerDN(GTWStringRef* name) override;
    uint32_t getSubjectDN(GTWStringRef* name) override;
    uint32_t getSerialNumber(GTWStringRef* name) override;
    uint32_t set(const unsigned char* der, uint32_t length);

  private:
    void release();
    char* m_issuer = nullptr;
    char* m_subject = nullptr;
    char* m_serial = nullptr;
    GTWAllocator* m_allocator;
    GTWIIS7Logger* m_log;
};

class GTWIIS7SSLSession : public GTWSSLSession {
  public:
    GTWIIS7SSLSession(GTWIIS7Logger* log, GTWAllocator* allocator)
        : m_certificate(log, allocator) {}
    ~GTWIIS7SSLSession() override { m_clientCert = nullptr; }
    void setContext(IHttpContext* context) { m_context = context; }
    uint32_t getID(GTWBuffer*) override { return GTW_S_UNSUPPORTED; }
    uint32_t requestClientCert() override;

  private:
    IHttpContext* m_context = nullptr;
    GTWIIS7Certificate m_certificate;
};
