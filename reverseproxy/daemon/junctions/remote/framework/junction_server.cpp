/*
 * Keeps the running state of one back-end server and updates it from the outcome of its exchanges.
 * Request threads enter through sendRequest, which counts the exchange, lets the subclass do it in
 * doSendRequest, turns the status into a health with newHealth and stores that in finishExchange.
 * A separate thread runs pingLoop, whose pings go through the same path, so both kinds of traffic
 * change one health value. configure should come before startHealthCheck, since the ping settings
 * and the stop time-out are read from the configuration it stores. Where locks nest, m_lock is
 * taken before m_condition, m_stateMutex or m_hostNamesMutex.
 */
#include "reverseproxy/daemon/junctions/remote/framework/junction_server.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/ksz/zstring_tokenizer.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/remote/framework/remote_junction.h"
#include "reverseproxy/datastreams/memory_streams.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "reverseproxy/utils/threads/ksthread.h"
#include "reverseproxy/utils/threads/thread_object.h"
#include "webruntime/webcore/wildmat.h"

namespace {

constexpr uint32_t kThreadCreate = 0x38ad51c2;  // NTXKQ0450E Could not create new thread (%d)
constexpr uint32_t kThreadCancel = 0x38ad51c4;  // NTXKQ0452E Could not cancel thread (%d)
constexpr uint32_t kThreadJoin = 0x38ad51c5;    // NTXKQ0453E Could not join thread (%d)

// The server whose health check runs on this thread, if any.
thread_local const JunctionServer* t_healthCheckServer KS_STARTUP_TLS = nullptr;

// A thread failure the process cannot go on from.
[[noreturn]] void thread_failure(uint32_t code, int rc) {
    JCT_LOG(VRW_SVC_FATAL, code, "%d", rc);
    std::abort();
}

// Packs both values into one word so that a single atomic store changes them together. Mode 1 with
// time 1000 gives 1000 * 256 + 1 = 256001; mode_of takes 256001 & 0xFF = 1 and throttle_time_of
// takes 256001 >> 8 = 1000. A mode above 255 would lose its upper bits, and the time has 56 bits.
uint64_t mode_word(uint32_t mode, int64_t throttledSince) {
    return (static_cast<uint64_t>(throttledSince) << 8) | (mode & 0xFFu);
}
uint32_t mode_of(uint64_t word) {
    return static_cast<uint32_t>(word & 0xFFu);
}
// The cast comes before the shift so that the sign of the time is kept.
int64_t throttle_time_of(uint64_t word) {
    return static_cast<int64_t>(word) >> 8;
}

using ReadHold = ReadHoldGuard;

// The size test comes first because strncasecmp is limited to a's length and would otherwise
// accept a mere prefix of b.
bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

}  // namespace

// The order of the tokens is kept, because newHealth stops at the first pattern that matches. "+2*
// -5*" gives the pattern "2*" as healthy and "5*" as not healthy.
bool jct_parse_response_code_rules(const char* text, std::vector<ResponseCodeRule>* rules) {
    rules->clear();
    ZStringTokenizer tokens(text);
    std::string token;
    while (tokens.nextToken(&token)) {
        // A sign alone is refused as well, since it would leave an empty pattern.
        if (token.size() < 2 || (token[0] != '+' && token[0] != '-')) {
            // Rules already read from earlier tokens are dropped too, so a caller gets the whole
            // list or none of it.
            rules->clear();
            return false;
        }
        rules->push_back({token.substr(1), token[0] != '-'});
    }
    return true;
}

// Takes only the UUID from the record; the mode and throttle time wait for configure. When the
// conversion to text fails the pointer is null, which getUUIDText turns into an empty string.
JunctionServer::JunctionServer(const JunctionServerRecord& record) : m_uuid(record.uuid) {
    uint32_t status = 0;
    ks_uuid_to_string(&m_uuid, &m_uuidText, &status);
    if (status != 0) {
        m_uuidText = nullptr;
    }
}

JunctionServer::~JunctionServer() {
    // The health-check thread works on this object through a plain pointer, so it must be joined
    // before any member is released.
    stop();
    if (m_uuidText != nullptr) {
        uint32_t status = 0;
        ks_uuid_string_free(&m_uuidText, &status);
    }
}

uint32_t JunctionServer::probe(std::string* detail) {
    if (detail != nullptr) {
        detail->clear();
    }
    return 0;
}

uint32_t JunctionServer::configure(const char*, const JunctionServerRecord& record,
                                   const JunctionConfig* config) {
    // Tested before anything is stored, so a record of another type leaves the server as it was.
    if (getType() != record.type) {
        return JCT_S_SERVER_WRONG_TYPE;
    }
    {
        std::lock_guard<std::mutex> state(m_stateMutex);
        m_modeWord.store(mode_word(record.operationalMode, record.throttledSince),
                         std::memory_order_release);
    }
    // Only the pointer is kept, and the health check reads its settings through it later, so the
    // configuration must outlive its use by this server.
    m_junctionConfig = config;
    m_configured = 1;
    const char* text = config != nullptr ? config->getString(JunctionConfig::RESPONSE_CODE_RULES)
                                         : "";
    if (!jct_parse_response_code_rules(text, &m_rules)) {
        // The administration catalogue's message of three texts goes out directly.
        vrweb_svc_log(&adm_svc_handle, __FILE__, __LINE__, "%s%s%s", WAD_S_GENERAL,
                      VRW_SVC_ERROR, JCT_S_BAD_CONFIG_ENTRY, "junction", "response-code-rules",
                      text);
        return JCT_S_CONFIG_NOT_VALID;
    }
    return 0;
}

uint32_t JunctionServer::checkCompatible(const JunctionServer& other) const {
    if (other.getType() != getType()) {
        return JCT_S_SERVER_WRONG_TYPE;
    }
    // Two entries with one UUID stand for the same server, so they are refused even when their
    // other settings differ.
    if (std::memcmp(&other.m_uuid, &m_uuid, sizeof(m_uuid)) == 0) {
        return JCT_S_SERVER_SAME_UUID;
    }
    return 0;
}

// The default for a kind without listings: the root exists and is empty, and nothing lies below
// it.
uint32_t JunctionServer::doListObjects(const char* path, std::vector<std::string>* list) {
    if (path != nullptr && std::strcmp(path, "/") == 0) {
        list->clear();
        return 0;
    }
    return JCT_S_OBJECT_MISSING;
}

JunctionServerState JunctionServer::getState(bool counts) const {
    // Read per request by the forwarding loop: atomics, no mutex (a shared line each
    // exchange would write).
    JunctionServerState s;
    // One load supplies both the mode and its throttle time. Two loads could pair a new mode with
    // the time of the old one.
    uint64_t word = m_modeWord.load(std::memory_order_acquire);
    s.mode = mode_of(word);
    s.throttledSince = throttle_time_of(word);
    s.health = m_health.load(std::memory_order_acquire);
    s.queryContentsState = m_queryContentsState.load(std::memory_order_acquire);
    if (counts) {
        s.activeRequests = m_activeRequests.read();
        s.totalRequests = m_totalRequests.read();
    }
    return s;
}

int64_t JunctionServer::setOperationalMode(uint32_t mode) {
    std::lock_guard<std::mutex> state(m_stateMutex);
    // Setting mode 1 again restarts the throttle time at the present second; the other modes clear
    // it to 0.
    int64_t since = mode == JCT_SERVER_THROTTLED ? static_cast<int64_t>(::time(nullptr)) : 0;
    m_modeWord.store(mode_word(mode, since), std::memory_order_release);
    return since;
}

// Status 0 means that a response arrived, and the rules then judge its code; other statuses are
// judged by themselves. The 0x100 bit marks an outcome that says nothing about the server: old
// health 3 gives 0x103, and finishExchange then stores nothing.
uint32_t JunctionServer::newHealth(uint32_t status, uint32_t old, const HTTPResponse* response,
                                   uint32_t* result) {
    if (status == 0) {
        bool ok = true;
        // Without rules a completed exchange counts as running whatever its code, so even a 500
        // keeps the server in use.
        if (!m_rules.empty()) {
            uint32_t code = response->getStatusCode();
            if (code > 1000) {
                *result = JCT_S_BAD_STATUS_CODE;
                return old | 0x100u;
            }
            std::string text = std::to_string(code);
            // The first match decides and a code that matches no rule is healthy. With "+2* -5*",
            // 503 passes over "2*", matches "5*" and gives not responding, while 404 matches
            // neither and gives running.
            for (const ResponseCodeRule& rule : m_rules) {
                if (wildmat(text.c_str(), rule.pattern.c_str()) != 0) {
                    ok = rule.healthy;
                    break;
                }
            }
        }
        return ok ? JCT_HEALTH_RUNNING : JCT_HEALTH_NOT_RESPONDING;
    }
    // A short body or a failed read from the client does not show that the server is down, so its
    // health stays.
    if (status == JCT_S_BODY_TOO_SHORT || status == JCT_S_CLIENT_READ) {
        return old | 0x100u;
    }
    if (status == JCT_S_NOT_RESPONDING) {
        return JCT_HEALTH_NOT_RESPONDING;
    }
    return JCT_HEALTH_ERROR;
}

uint32_t JunctionServer::sendRequest(HTTPRequest* request, HTTPResponse* response) {
    // The hold lasts for the whole exchange, so the write lock in startHealthCheck and at the end
    // of stop() waits until the exchange is over.
    ReadHold hold(m_lock);
    return sendRequestHeld(request, response);
}

uint32_t JunctionServer::sendRequestHeld(HTTPRequest* request, HTTPResponse* response) {
    m_activeRequests.add(1);
    m_totalRequests.add(1);
    // Remembered from before the exchange, so that finishExchange can tell a success that began
    // before a failure was found from one that began after it.
    const uint32_t old = m_health.load(std::memory_order_acquire);
    // The accounting balances on every way out; an exception leaves the health alone.
    uint32_t health = old | 0x100u;
    // Holds health by reference, so the destructor sees the value assigned after doSendRequest
    // rather than the initial one. It is declared after health and is therefore destroyed before
    // it.
    struct Finish {
        JunctionServer* server;
        const uint32_t& health;
        uint32_t old;
        ~Finish() { server->finishExchange(old, health); }
    } finish{this, health, old};

    if (!m_http11.load(std::memory_order_relaxed)) {
        request->setHTTPVersion("HTTP/1.0");
    }
    response->startTimer();
    uint32_t status = doSendRequest(request, response);
    // Kept apart from status because newHealth may replace it with JCT_S_BAD_STATUS_CODE, which
    // the caller then gets although the exchange itself succeeded.
    uint32_t result = status;
    health = newHealth(status, old, response, &result);
    // A health check cut short by stop() says nothing about the server.
    if (t_healthCheckServer == this && m_stopFlag.load()) {
        health = old | 0x100u;
    }
    return result;
}

void JunctionServer::finishExchange(uint32_t old, uint32_t health) {
    bool lost = false;
    bool regained = false;
    // Comes before the early returns, since each exchange that was counted in must be counted out,
    // also when the health does not change.
    m_activeRequests.add(-1);
    if ((health & 0x100u) != 0) {
        return;
    }
    // The usual exchange changes nothing: the server ran before and after it and is in
    // contact. Taken as done before any change another exchange makes meanwhile.
    if (health == JCT_HEALTH_RUNNING && old == JCT_HEALTH_RUNNING &&
        m_health.load(std::memory_order_acquire) == JCT_HEALTH_RUNNING &&
        m_inContact.load(std::memory_order_acquire)) {
        return;
    }
    {
        std::lock_guard<std::mutex> state(m_stateMutex);
        // Read again under the mutex, because other exchanges may have stored a health since this
        // one began. If A starts at 3 and B then stores 0, A's success is ignored; a later
        // exchange that starts at 0 and succeeds stores 3 and reports regained contact.
        uint32_t current = m_health;
        // A success that began before another exchange found the server not responding
        // does not undo that finding; the messages follow the stored value, so each
        // transition is reported once however many exchanges overlap.
        // Contact is lost once, when the server stops responding after it last ran, also
        // when an error came in between (a connection reset, then refused connects).
        if (!(health == JCT_HEALTH_RUNNING && current == JCT_HEALTH_NOT_RESPONDING &&
              old != JCT_HEALTH_NOT_RESPONDING)) {
            m_health = health;
            // Uses the contact flag rather than the previous health. For 3, 2, 0 the flag is still
            // set at the 0, so the loss is reported; a further 0 finds it cleared and reports
            // nothing.
            lost = m_inContact && health == JCT_HEALTH_NOT_RESPONDING;
            regained = current == JCT_HEALTH_NOT_RESPONDING && health == JCT_HEALTH_RUNNING;
            if (health == JCT_HEALTH_RUNNING) {
                m_inContact = true;
            } else if (health == JCT_HEALTH_NOT_RESPONDING) {
                m_inContact = false;
            }
        }
    }
    // Logged after the mutex is released, so that other exchanges do not wait for the log.
    if (lost) {
        JCT_LOG(VRW_SVC_WARNING, JCT_S_LOST_CONTACT, "%s", getHostName());
    } else if (regained) {
        JCT_LOG(VRW_SVC_WARNING, JCT_S_REGAINED_CONTACT, "%s", getHostName());
    }
}

uint32_t JunctionServer::fillServerRecord(JunctionServerRecord* record) {
    ReadHold hold(m_lock);
    *record = JunctionServerRecord{};
    record->uuid = m_uuid;
    record->type = getType();
    {
        std::lock_guard<std::mutex> state(m_stateMutex);
        // Read under the state mutex, so that the mode, health and query-contents state in the
        // record are not split by a change made under that mutex.
        uint64_t word = m_modeWord.load(std::memory_order_acquire);
        record->healthState = m_health;
        record->queryContentsState = m_queryContentsState;
        record->activeRequests = m_activeRequests.read();
        record->totalRequests = m_totalRequests.read();
        record->operationalMode = mode_of(word);
        record->throttledSince = throttle_time_of(word);
    }
    // Called with the read side still held but without the state mutex. The record was reset
    // first, so fields the kind does not fill keep their defaults.
    return fillRecord(record);
}

uint32_t JunctionServer::listObjects(const char* path, std::vector<std::string>* list) {
    ReadHold hold(m_lock);
    // The read side is already held here, so a kind that makes exchanges for its listing must use
    // sendRequestHeld.
    uint32_t status = doListObjects(path, list);
    // A server that could not be reached has shown nothing about its listings, so the earlier
    // query-contents state stays.
    if (status == JCT_S_NOT_RESPONDING) {
        return status;
    }
    uint32_t state = JCT_QC_FAILED;
    // A missing object or a path that is not a directory is still a proper answer, which shows
    // that the listing service works.
    if (status == 0 || status == JCT_S_OBJECT_MISSING || status == JCT_S_NOT_A_DIRECTORY) {
        state = JCT_QC_ANSWERED;
    } else if (status == JCT_S_NO_QUERY_CONTENTS) {
        state = JCT_QC_NONE;
    }
    std::lock_guard<std::mutex> guard(m_stateMutex);
    m_queryContentsState.store(state, std::memory_order_release);
    return status;
}

void JunctionServer::addHostName(const std::string& text) {
    std::lock_guard<std::mutex> guard(m_hostNamesMutex);
    for (const std::string& name : m_hostNames) {
        if (iequals(name, text)) {
            return;
        }
    }
    m_hostNames.push_back(lower(text));
}

void JunctionServer::addServerURL(const char* scheme, const char* host, uint16_t port,
                                  bool portIsDefault) {
    std::string base = std::string(scheme != nullptr ? scheme : "") + "://" +
                       (host != nullptr ? host : "");
    std::string digits = std::to_string(port);
    std::string h = host != nullptr ? host : "";
    size_t colon = h.rfind(':');
    if (portIsDefault) {
        addHostName(base);
        if (colon == std::string::npos) {
            addHostName(base + ":");
            addHostName(base + ":" + digits);
        } else if (colon + 1 == h.size()) {
            // The host ends in a colon, so base already has one and only the digits are missing:
            // "a.com:" gives "a.com:80".
            addHostName(base + digits);
        } else if (h.compare(colon + 1, std::string::npos, digits) == 0) {
            // The host already names the port.
        } else {
            // The last colon is not followed by this port, as in the bracketed IPv6 host [::1],
            // where it belongs to the address; the port is therefore added after the whole host.
            addHostName(base + ":");
            addHostName(base + ":" + digits);
        }
    } else if (colon == std::string::npos) {
        // The form without a port is left out here, because it would mean the scheme's default
        // port and so a different server.
        addHostName(base + ":" + digits);
    } else {
        addHostName(base);
    }
}

void JunctionServer::copyHostNames(std::vector<std::string>* list) const {
    ReadHold hold(m_lock);
    std::lock_guard<std::mutex> guard(m_hostNamesMutex);
    // Appends to what the list already holds, so a caller can gather the names of several servers
    // in one list.
    list->insert(list->end(), m_hostNames.begin(), m_hostNames.end());
}

bool JunctionServer::onHealthCheckThread() const {
    return t_healthCheckServer == this;
}

void JunctionServer::notePingSocket(int fd) {
    // Request threads register their sockets through PingSocket as well; those are ignored, so
    // stop() cannot break off an ordinary request.
    if (t_healthCheckServer != this) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_pingSocketMutex);
    // Stored before the stop flag is read, while stop() sets the flag before it reads the socket
    // under this mutex. Whichever comes second sees the other's value, so the socket is shut down
    // in either order.
    m_pingSocket = fd;
    // stop() may have come before the socket was known.
    if (fd >= 0 && m_stopFlag.load()) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

uint32_t JunctionServer::stopTimeout() const {
    int32_t t = -1;
    if (m_junctionConfig != nullptr) {
        t = m_junctionConfig->getInt(getType() == JCT_TYPE_SSL ? JunctionConfig::HTTPS_TIMEOUT
                                                                : JunctionConfig::HTTP_TIMEOUT);
    }
    // A time-out that is missing, zero or negative becomes 120 seconds, so that stop() has a
    // finite wait.
    return t > 0 ? static_cast<uint32_t>(t) : 120;
}

uint32_t JunctionServer::pingWaitSeconds() const {
    int32_t pingTime = vx_cfg.junction_ping_time;
    int32_t recovery = vx_cfg.junction_recovery_ping_time;
    uint32_t health = getState(false).health;
    // A server that runs or gave an error waits the ping time; one not responding or still unknown
    // waits the recovery time. With ping time 0 a running server also uses the recovery time:
    // ping() then sends nothing, but the loop soon notices a failure found by other exchanges.
    int32_t wait = (health == JCT_HEALTH_RUNNING || health == JCT_HEALTH_ERROR) && pingTime != 0
                       ? pingTime
                       : recovery;
    return wait > 0 ? static_cast<uint32_t>(wait) : 1;
}

bool JunctionServer::startHealthCheck() {
    // The write side keeps two callers from both starting a thread, and holds back the new
    // thread's first exchange until m_pingRunning is set.
    m_lock.writeLock();
    if (m_pingRunning.load()) {
        m_lock.unlock();
        return true;
    }
    // Worked out now: stop() may run from the destructor, where the kind is gone.
    m_stopTimeout = stopTimeout();
    m_condition.lock();
    // Left over from an earlier stop(), these would end the new thread at once or make the next
    // stop() believe that it had ended, so they are reset before the thread exists.
    m_stopRequested = false;
    m_stopFlag.store(false);
    m_pingEnded = false;
    m_condition.unlock();
    int rc = ksthread_create(&JunctionServer::pingThreadStart, this, &m_pingThread);
    if (rc != 0) {
        m_lock.unlock();
        JCT_LOG(VRW_SVC_FATAL, kThreadCreate, "%d", rc);
        return false;
    }
    m_pingRunning.store(true);
    m_lock.unlock();
    return true;
}

void* JunctionServer::pingThreadStart(void* server) {
    static_cast<JunctionServer*>(server)->pingLoop();
    return nullptr;
}

void JunctionServer::pingLoop() {
    // Marks this thread as the health check for notePingSocket and for the stop test in
    // sendRequestHeld.
    t_healthCheckServer = this;
    m_condition.lock();
    try {
        while (!m_stopRequested) {
            // Released during the ping so that stop() can set its flag meanwhile. It also keeps
            // the lock order, since the ping takes m_lock and stop() takes m_condition while
            // holding m_lock.
            m_condition.unlock();
            try {
                ping();
            } catch (...) {
                // The code after the handlers expects the mutex to be held on every path, so it is
                // taken again before the exception goes on.
                m_condition.lock();
                throw;
            }
            m_condition.lock();
            if (m_stopRequested) {
                break;
            }
            // Waits out the whole interval unless told to stop (a wake-up may be spurious).
            uint32_t seconds = pingWaitSeconds();
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            while (!m_stopRequested) {
                auto left = std::chrono::duration_cast<std::chrono::seconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    break;
                }
                m_condition.wait(static_cast<uint32_t>(left.count()));
            }
        }
    } catch (const std::exception&) {
        JCT_LOG(VRW_SVC_ERROR, 0x38ad50c8, "");  // An unexpected exception occurred
    } catch (...) {
        JCT_LOG(VRW_SVC_ERROR, 0x38ad50c8, "");
    }
    // Also set after an exception, so stop() does not wait in vain; the thread still has to be
    // joined by stop().
    m_pingEnded = true;
    m_condition.broadcast();
    m_condition.unlock();
    t_healthCheckServer = nullptr;
}

void JunctionServer::ping() {
    JunctionServerState state = getState(false);
    // Only offline servers are left out; a throttled one is still checked.
    if (state.mode == JCT_SERVER_OFFLINE) {
        return;
    }
    // With ping time 0 only servers that are not running are pinged, to find out when they
    // recover.
    if (state.health == JCT_HEALTH_RUNNING && vx_cfg.junction_ping_time == 0) {
        return;
    }
    HTTPRequest request;
    const char* method = m_junctionConfig != nullptr
                             ? m_junctionConfig->getString(JunctionConfig::PING_METHOD)
                             : "";
    request.setMethod(method != nullptr && *method != '\0' ? method : "HEAD");
    request.setMessageBody(new EmptyStream, 1);
    request.setHTTPVersion(m_http11.load() ? "HTTP/1.1" : "HTTP/1.0");
    const char* uri = m_junctionConfig != nullptr
                          ? m_junctionConfig->getString(JunctionConfig::PING_URI)
                          : "";
    if (uri == nullptr || *uri == '\0') {
        uri = "/";
    }
    request.getUrl().set(uri);
    request.getUrl().setRequestURI(uri);
    insertHeaderNamesHeaders(nullptr, nullptr, &request);
    HTTPResponse response;
    // Remembered before the exchange, so that only an answer to an HTTP/1.1 request can cause the
    // downgrade.
    bool http11 = m_http11.load();
    uint32_t status = sendRequest(&request, &response);
    if (http11 && status == 0 &&
        (response.getStatusCode() == 400 || response.getStatusCode() == 505)) {
        // The ping is not repeated; later exchanges use HTTP/1.0. Nothing sets the flag back, so
        // this lasts for the life of the object.
        m_http11.store(false);
    }
}

void JunctionServer::stop() {
    m_lock.readLock();
    if (!m_pingRunning.load()) {
        m_lock.readUnlock();
        return;
    }
    m_condition.lock();
    // Set together with the atomic copy: pingLoop tests this one under the condition, while
    // notePingSocket and sendRequestHeld read the copy without it.
    m_stopRequested = true;
    m_stopFlag.store(true);
    m_condition.broadcast();
    m_condition.unlock();
    // A health check blocked on its connection returns at once.
    {
        std::lock_guard<std::mutex> guard(m_pingSocketMutex);
        if (m_pingSocket >= 0) {
            ::shutdown(m_pingSocket, SHUT_RDWR);
        }
    }
    m_condition.lock();
    // The default of 120 seconds allows 240 before the thread is cancelled.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2 * m_stopTimeout);
    while (!m_pingEnded) {
        auto left = std::chrono::duration_cast<std::chrono::seconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        m_condition.wait(static_cast<uint32_t>(left.count()));
    }
    bool ended = m_pingEnded;
    m_condition.unlock();
    if (!ended) {
        // Last resort: a thread that did not end in twice the I/O time-out.
        int rc = ksthread_cancel(m_pingThread);
        if (rc != 0) {
            thread_failure(kThreadCancel, rc);
        }
    }
    // Released before writeLock below, which would otherwise wait for this thread's own hold.
    m_lock.readUnlock();
    int rc = ksthread_join(m_pingThread);
    if (rc != 0) {
        thread_failure(kThreadJoin, rc);
    }
    m_lock.writeLock();
    // Cleared only after the join, so startHealthCheck cannot overwrite m_pingThread while the old
    // thread still needs joining.
    m_pingRunning.store(false);
    m_lock.unlock();
}
