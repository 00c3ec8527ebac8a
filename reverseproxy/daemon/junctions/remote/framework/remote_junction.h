// A junction that mounts one or more back-end web servers at its point: the list of its
// servers, the choice of a server for each request (healthiest first, then least loaded, round
// robin on ties), and the forwarding of a request with failover to another server. Abstract:
// the web-server junction base derives from it and builds the back-end request and response;
// each kind creates its own kind of server (createServer).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "reverseproxy/daemon/credscache/vx_cookie_jar.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/daemon/junctions/remote/framework/junction_server.h"
#include "reverseproxy/daemon/junctions/remote/framework/request_info.h"
#include "webruntime/webcore/vrw_list.h"

class HTTPRequest;
class HTTPResponse;
struct h_s_t;

// Statuses of the forwarding loop.
enum : uint32_t {
    RJ_S_METHOD_DISABLED = 0x38cf0430,     // HTTP 501
    RJ_S_MOVED_PERMANENTLY = 0x38cf0420,   // HTTP 301
    RJ_S_FOUND = 0x38cf0421,               // HTTP 302
    RJ_S_SERVICE_UNAVAILABLE = 0x38cf0432, // HTTP 503
    RJ_S_ALL_OFFLINE = 0x38b9a4b0,         // NTXNS1200W, HTTP 503
    RJ_S_REPLAY_FAILED = 0x38cf04c1,       // NTXWA1217E, HTTP 500
    RJ_S_MUTUAL_AUTH_FAILED = 0x38cf0442,  // NTXWA1090I, HTTP 503
    RJ_S_BAD_PARAMETERS = 0x38cf04c0,      // NTXWA1216E
};

// One server's state as one request saw it (taken under the server's state mutex).
struct ServerSnapshot {
    JunctionServer* server = nullptr;
    uint32_t mode = JCT_SERVER_ONLINE;
    uint32_t health = JCT_HEALTH_UNKNOWN;
    uint32_t queryContentsState = JCT_QC_NEVER;
    uint32_t activeRequests = 0;
    int64_t throttledSince = 0;
    unsigned char unavailable = 0;
    int64_t sessionTime = 0;  // the requesting session's creation time, 0 without one

    // Copies the server's state and works out availability: offline, or throttled for a
    // request without a session or whose session is newer than the throttle time. The active
    // count is read only with several servers to choose from (else it stays 0).
    void take(JunctionServer* s, int64_t session, bool counts);
};

class RemoteJunction : public Junction {
  public:
    explicit RemoteJunction(const char* point);
    // Deletes every server, then the junction part.
    ~RemoteJunction() override;

    // Slots of Junction given here.
    uint32_t configure(const JunctionDefinition& definition) override;
    // The junction part, then one health-check thread per server, in list order.
    void start(JunctionTableEntry* entry) override;
    // Ends every server's health-check thread, in list order.
    void stop() override;
    bool needsContentFilter() const override { return !isVirtualHost(); }
    // The Host value sent to the first server ("" without servers).
    const char* getVirtualHostName(int index) const override;
    int64_t setServerOperationalMode(const ks_uuid_t& uuid, uint32_t mode) override;
    uint32_t doHandleRequest(h_s_t* context, void* info, void* connection, HTTPRequest* request,
                             HTTPResponse* response) override;
    uint32_t doListObjects(const char* path, std::vector<std::string>* list) override;
    void doAddServerHostNames(std::vector<std::string>* list) override;
    uint32_t fillDefinition(JunctionDefinition* definition) override;

    // Slot 19: the server request from the client request (copy, mapped request-URI, Referer,
    // version, hop headers removed, Via, protocol). The base gives no preferred server and no
    // stateful record; the web-server junction base extends it.
    virtual uint32_t buildServerRequest(h_s_t* context, HTTPRequest* request,
                                        HTTPRequest* serverRequest,
                                        JunctionServer** preferredServer,
                                        RequestInfo** statefulInfo, HTTPResponse* response);
    // Slot 20: the common clean-up of a back-end response (hop headers, Location,
    // Content-Location and Refresh remapped, "server" suppressed); clears *resend.
    virtual uint32_t processServerResponse(h_s_t* context, void* connection,
                                           RequestInfo* statefulInfo, JunctionServer* server,
                                           HTTPRequest* request, HTTPRequest* serverRequest,
                                           HTTPResponse* response, bool* resend);
    // Slot 21: a new server of the kind for the record.
    virtual JunctionServer* createServer(const JunctionServerRecord& record) = 0;
    // The names (at most kMaxDroppedCookies, null and empty ones skipped) of the client's
    // cookies that the server request's copy leaves out; their count. The base drops none.
    static constexpr size_t kMaxDroppedCookies = 6;
    virtual size_t droppedClientCookies(const char* names[kMaxDroppedCookies]) const;

    // The index of the server to use among the snapshots, count when none can be chosen.
    uint32_t chooseServer(ServerSnapshot* snapshots, uint32_t count);
    // Rewrites a Referer that names this proxy (the client's Host) into the back end's form.
    void adjustReferer(HTTPRequest* serverRequest, const char* clientHost);

    VRWList<JunctionServer>& getServers() { return m_servers; }
    const VRWList<JunctionServer>& getServers() const { return m_servers; }
    uint32_t serverCount() const { return static_cast<uint32_t>(m_servers.count()); }
    JunctionServer* firstServer() const;
    // The session cookie jar's patterns of the junction (managed-cookies-list,
    // reset-cookies-list), loaded by configure.
    const VXCookieJarPatterns& getCookiePatterns() const { return m_cookiePatterns; }

  protected:
    VRWList<JunctionServer> m_servers{true};
    VXCookieJarPatterns m_cookiePatterns;
    std::atomic<uint32_t> m_roundRobin{0};

  private:
    // The forwarding loop's rare ways, out of its line: the request's start for the
    // application response measurement, and a 401's resend (processFirst: the response is
    // not processed yet) with the back end's own challenge cookies kept.
    [[gnu::noinline, gnu::cold]] void startArmRequest(h_s_t* context, bool https,
                                                      JunctionServer* candidate,
                                                      HTTPRequest* serverRequest);
    [[gnu::noinline, gnu::cold]] uint32_t answerChallenge(
        h_s_t* context, void* connection, RequestInfo* stateful, JunctionServer* server,
        HTTPRequest* request, HTTPRequest* serverRequest, HTTPResponse* response,
        bool processFirst = true);
};

// Sets the [header-names] headers on the server request (context and clientRequest may be
// null: then only the server-name and host-name headers are set). A header whose value is
// missing is removed, so that a client's own header of that name never reaches the back end.
void insertHeaderNamesHeaders(h_s_t* context, const HTTPRequest* clientRequest,
                              HTTPRequest* serverRequest);

// The status a forwarding failure leaves the junction with (not responding becomes 503,
// the back-end certificate failures 0x38cf0442).
uint32_t rj_map_exit_status(uint32_t status);
