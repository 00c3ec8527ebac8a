/*
 * Decides what the web server does with a request or response by asking the proxy interface's
 * server and turning its answer into the transaction's result. The constructor reads the local
 * virtual hosts; initialize then connects the dispatcher and fetches the configuration, and until
 * it succeeds handleReq lets through only requests of unprotected hosts. handleReq tries the host
 * list and the cache before it dispatches a question, while handleRsp dispatches at once. Answers
 * go through applyOutcome, and prepareForRetry refreshes the configuration before another round.
 * The host, post and flag tables are shared and read under their own locks.
 */
#include "webplugin/plugin/core/gtw_core.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "webplugin/core/file/paths.h"
#include "webplugin/core/file/stanza.h"
#include "webplugin/core/msg/msg_init.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/sundry/domain_names.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/msg/core/config_messages.h"
#include "webplugin/msg/plugin/plugin_web_req_question.h"
#include "webplugin/msg/plugin/web_trans_answer_unmarshaller.h"
#include "webplugin/plugin/core/transaction.h"
#include "webplugin/plugin/core/urc_client.h"
#include "webplugin/proxyif/framework/request_manager.h"
#include "webplugin/proxyif/ipc/server_record.h"

namespace {

constexpr gtw_log_levels_e kErrorLevel = static_cast<gtw_log_levels_e>(0);
constexpr uint32_t kDispatchFailedLog = 0x35F0229Bu;
constexpr uint32_t kServerErrorLog = 0x35F02281u;
constexpr uint32_t kUnknownTypeLog = 0x35F02282u;
constexpr uint32_t kAttachedLog = 0x35F02550u;             // QLBIC1360I
constexpr uint32_t kAttachedOtherRootLog = 0x35F02551u;    // QLBIC1361W

// KS_INSTALL_ROOT in the environment of the process (empty when it has none or it cannot be
// read: another user's process).
std::string installRootOf(pid_t pid) {
    // This file holds the environment the process was started with, as NAME=value entries
    // separated by NUL bytes.
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string all;
    char buffer[4096];
    // Read piece by piece until the end, because files under /proc do not tell their size
    // beforehand.
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        all.append(buffer, static_cast<size_t>(n));
    close(fd);
    static const std::string kName = "KS_INSTALL_ROOT=";
    // Compares at the start of an entry only, so a longer name that ends in KS_INSTALL_ROOT does
    // not match. With "A=1", NUL, "KS_INSTALL_ROOT=/opt/x" the first entry ends at 3, the second
    // starts at 4, and skipping the 16 characters of kName leaves "/opt/x".
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\0', at);
        // The last entry may come without its closing NUL.
        if (end == std::string::npos)
            end = all.size();
        if (all.compare(at, kName.size(), kName) == 0)
            return all.substr(at + kName.size(), end - at - kName.size());
        at = end + 1;
    }
    return "";
}

// Names the server the plug-in attached to in its log; a server of another plug-in root (two
// roots that give the same [proxy-if] id) as a warning with both roots.
void logAttached(GTWLog* log, const char* channel) {
    pid_t pid = 0;
    int error = 0;
    if (log == nullptr || channel == nullptr ||
        gtw_server_state(channel, &pid, &error) != GTWServerState::running)
        return;
    const char* mine = getenv("KS_INSTALL_ROOT");
    const std::string theirs = installRootOf(pid);
    // A warning needs both roots known and different. A root that cannot be read comes back empty
    // and gives the plain message.
    const bool other = mine != nullptr && *mine != '\0' && !theirs.empty() && theirs != mine;
    error_status_t status = 0;
    // The text serves as a format string, and the two messages take different arguments: pid and
    // channel, and for the other root also both roots. The choice here and the flog call below
    // must therefore go together.
    char* text = ks_msg_get_msg_utf8(other ? kAttachedOtherRootLog : kAttachedLog, &status);
    if (text == nullptr || status != 0) {
        free(text);
        return;
    }
    if (other)
        log->flog(GTW_LOG_WARNING, __FILE__, __LINE__, "KSWebGTW", text, static_cast<int>(pid),
                  channel, theirs.c_str(), mine);
    else
        log->flog(GTW_LOG_INFO, __FILE__, __LINE__, "KSWebGTW", text, static_cast<int>(pid),
                  channel);
    free(text);
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// The entries of a stanza in file order; empty when the stanza is absent.
Entries read_stanza(gtwStanzaFile* file, const char* name) {
    // The entries are copied out because reading another stanza moves the file's position.
    // Repeated keys are kept, which loadLocalVHosts needs for its lists of hosts.
    Entries out;
    if (!gtwStzMoveStanza(file, name) || !gtwStzMoveFirstEntry(file))
        return out;
    // The stanza ends where no key is current any more.
    while (file->stzKey != nullptr) {
        out.emplace_back(file->stzKey, file->stzValue != nullptr ? file->stzValue : "");
        if (!gtwStzMoveNextEntry(file))
            break;
    }
    return out;
}

// Any other word leaves the setting alone, so the default or the value of an earlier list stands.
void apply_switch(const std::string& value, bool* setting) {
    if (strcasecmp(value.c_str(), "yes") == 0 || strcasecmp(value.c_str(), "true") == 0)
        *setting = true;
    else if (strcasecmp(value.c_str(), "no") == 0 || strcasecmp(value.c_str(), "false") == 0)
        *setting = false;
}

// One local host: its settings from [ksweb-plugins], then from its own stanza.
GTWPluginVirtualHost* make_local_host(gtwStanzaFile* file, const Entries& common,
                                      const std::string& name, bool unprotected) {
    bool caseSensitive = false;
    bool winFS = true;
    bool http = false, https = false, protocols = false;
    // The stanza name serves as the identifier unless the host's own stanza gives an id.
    std::string id = name;
    Entries own = read_stanza(file, name.c_str());
    const Entries* lists[2] = {&common, &own};
    // The host's own entries come second and so override the common ones: case-sensitive = yes in
    // [ksweb-plugins] and no in the host's stanza gives no. The keys id and protocols count only
    // in the host's stanza.
    for (const Entries* list : lists) {
        for (const auto& [key, value] : *list) {
            if (key == "case-sensitive")
                apply_switch(value, &caseSensitive);
            else if (key == "windows-file-system")
                apply_switch(value, &winFS);
            else if (list == &own && key == "id")
                id = value;
            else if (list == &own && key == "protocols") {
                protocols = true;
                size_t at = 0;
                // The <= lets an empty last word through: in "http," the second round starts at 5,
                // the size of the string, where substr still returns an empty string.
                while (at <= value.size()) {
                    size_t comma = value.find(',', at);
                    std::string word = value.substr(at, comma == std::string::npos ? comma : comma - at);
                    // Trims blanks and tabs: " https" has b = 1 and e = 5, so the five characters
                    // "https" remain. A word of blanks alone becomes empty and matches nothing.
                    size_t b = word.find_first_not_of(" \t"), e = word.find_last_not_of(" \t");
                    word = b == std::string::npos ? "" : word.substr(b, e - b + 1);
                    if (strcasecmp(word.c_str(), "http") == 0)
                        http = true;
                    else if (strcasecmp(word.c_str(), "https") == 0)
                        https = true;
                    else if (strcasecmp(word.c_str(), "both") == 0)
                        http = https = true;
                    if (comma == std::string::npos)
                        break;
                    at = comma + 1;
                }
            }
        }
    }
    // A host with no protocols key, or with no known word in it, serves both, so a misspelt list
    // does not leave it without a protocol.
    if (!protocols || (!http && !https))
        http = https = true;
    // The case flag is the inverse of the setting. A protected host with only the defaults gets
    // GTW_PVH_CASE_INSENSITIVE, GTW_PVH_WIN32_FS, GTW_PVH_SECURE and GTW_PVH_UNSECURE.
    uint32_t flags = (caseSensitive ? 0 : GTW_PVH_CASE_INSENSITIVE) | (winFS ? GTW_PVH_WIN32_FS : 0) |
                     (https ? GTW_PVH_SECURE : 0) | (http ? GTW_PVH_UNSECURE : 0) |
                     (unprotected ? GTW_PVH_UNPROTECTED : 0);
    auto* host = new GTWPluginVirtualHost;
    // A null result tells loadLocalVHosts that this host could not be made; it reports that as
    // GTW_S_NO_MEMORY and goes on with the others.
    if (host == nullptr || host->setID(GTWStringRef(id.c_str(), static_cast<int32_t>(id.size()))) != 0) {
        delete host;
        return nullptr;
    }
    host->setFlags(flags);
    // The mark by which loadLocalVHosts later finds the hosts it has to replace.
    host->setLocal(true);
    return host;
}

}  // namespace

// The memory managers of the answer messages are set up here, before initialize can fetch any
// answer. A failure to read the local hosts does not stop construction; its status is kept in
// m_localStatus.
GTWCore::GTWCore(const char* programName, const char* configFile) {
    gtwmsg_init(programName, 1);
    GTWTraceRegistry::initialize();
    GTWWebTransAnswerUnmarshaller::initializeMemMgr(6, 0x35F02F96u, 100);
    GTWConfigAnswerUnmarshaller::initializeMemMgr(6, 0x35F02F97u, 10);
    GTWURCVersionAnswerUnmarshaller::initializeMemMgr(6, 0x35F02FA9u, 10);
    if (configFile != nullptr)
        m_configFile = configFile;
    else if (!gtw_plugin_config_path(&m_configFile))
        m_configFile.clear();
    m_localStatus = loadLocalVHosts();
}

// shutdown comes first, as it ends the cache client and the dispatcher while the memory managers
// of their answers still exist. The rest is undone in the reverse order of the constructor.
GTWCore::~GTWCore() {
    shutdown();
    GTWURCVersionAnswerUnmarshaller::shutdownMemMgr();
    GTWConfigAnswerUnmarshaller::shutdownMemMgr();
    GTWWebTransAnswerUnmarshaller::shutdownMemMgr();
    GTWTraceRegistry::shutdown();
}

// Runs in the constructor and again with each prepareForRetry. The file is read completely before
// the lock is taken, so readers of the list do not wait for the disk.
uint32_t GTWCore::loadLocalVHosts() {
    uint32_t status = 0;
    gtwStanzaFile* file = gtwStzFileOpen(m_configFile.c_str(), GTW_STZ_READ_ONLY, &status);
    // Returning here leaves the hosts of the last reading in place.
    if (file == nullptr)
        return status != 0 ? status : GTW_STZ_S_OPEN_FAILED;
    Entries common = read_stanza(file, "ksweb-plugins");
    // The names are collected first because make_local_host reads other stanzas of the same file.
    // Unprotected hosts go into the list ahead of the protected ones.
    std::vector<std::string> open, protectedHosts;
    for (const auto& [key, value] : common) {
        if (key == "unprotected-virtual-host")
            open.push_back(value);
        else if (key == "virtual-host")
            protectedHosts.push_back(value);
    }
    std::vector<GTWPluginVirtualHost*> hosts;
    for (const auto& n : open)
        hosts.push_back(make_local_host(file, common, n, true));
    for (const auto& n : protectedHosts)
        hosts.push_back(make_local_host(file, common, n, false));
    // A host need not have a stanza of its own, so GTW_STZ_S_NOT_PRESENT is no error. The status
    // belongs to the file and has to be read before the close.
    status = file->stzStatus == GTW_STZ_S_NOT_PRESENT ? 0 : file->stzStatus;
    gtwStzFileClose(file);

    if (m_vhosts.writeLock() != 0) {
        for (auto* h : hosts)
            delete h;
        return GTW_S_SYS_INVALID;
    }
    // The file's hosts replace those of its last reading.
    for (auto it = m_vhosts.begin(); !it.atEnd();) {
        // Only local hosts go; those without the mark stay. After a removal the iterator is not
        // advanced, as the loop counts on remove to leave it at the next host.
        if ((*it)->isLocal())
            delete m_vhosts.remove(it);
        else
            ++it;
    }
    for (auto* h : hosts) {
        // The list owns a host once append succeeds; until then it is deleted here. One failure
        // sets the status but does not keep the remaining hosts out.
        if (h == nullptr || m_vhosts.append(h) != 0) {
            delete h;
            status = GTW_S_NO_MEMORY;
        }
    }
    m_vhosts.unlock();
    return status;
}

// Works in steps that build on each other and undoes them on failure, so that a later call can try
// again. A log that is already set marks an earlier initialize and makes a second one fail.
uint32_t GTWCore::initialize(const char* proxyIfID, GTWLog* log) {
    if (m_log != nullptr)
        return GTW_S_ALREADY_INIT;
    m_log = log;
    GTWProxyIFClientSettings settings;
    uint32_t st = gtw_proxyif_read_client_settings(m_configFile.c_str(), &settings);
    // A configuration file that cannot be opened means default settings; other errors end the
    // call.
    if (st == GTW_S_FILE_OPEN) {
        settings = GTWProxyIFClientSettings{};
        st = 0;
    }
    if (st == 0)
        st = m_dispatcher.initialize(log, proxyIfID, settings);
    if (st != 0) {
        m_log = nullptr;
        return st;
    }
    // Undoes only the dispatcher and the log. The cache client must be deleted before this is
    // called, since it was given pointers to both.
    auto fail = [this](uint32_t code) {
        m_dispatcher.shutdown();
        m_log = nullptr;
        return code;
    };
    GTWProxyIFMsgFactory* factories[3] = {new (std::nothrow) GTWWebTransAnswerUnmarshallerFactory,
                                          new (std::nothrow) GTWConfigAnswerUnmarshallerFactory,
                                          new (std::nothrow) GTWURCVersionAnswerUnmarshallerFactory};
    for (int i = 0; i < 3; ++i) {
        if (factories[i] == nullptr) {
            for (int j = i + 1; j < 3; ++j)
                delete factories[j];
            return fail(GTW_S_NO_MEMORY);
        }
        // The dispatcher takes over each factory passed to it, even when registering fails, so
        // only the later ones are deleted here: a failure at i = 1 deletes factory 2 alone.
        if ((st = m_dispatcher.registerProxyMsgFactory(factories[i])) != 0) {
            for (int j = i + 1; j < 3; ++j)
                delete factories[j];
            return fail(st);
        }
    }
    auto emptyPosts = [this] {
        if (m_postURIs.writeLock() == 0) {
            m_postURIs.reset(GTW_CONFIG_TABLE_BUCKETS);
            m_postURIs.unlock();
        }
    };
    // Gives the table its buckets before the first fetch fills it.
    emptyPosts();
    if ((st = fetchConfig(gtw_config_post_uris)) != 0) {
        emptyPosts();
        return fail(st);
    }
    if ((st = fetchConfig(gtw_config_flags)) != 0)
        return fail(st);
    if ((st = fetchConfig(gtw_config_vhost_info)) != 0) {
        emptyPosts();
        return fail(st);
    }
    // Created before the last fetch, because fetchConfig passes the cache settings on only when
    // m_urc is set.
    m_urc = new (std::nothrow) GTWUnprotResourceCacheClient(&m_vhosts, m_log, &m_dispatcher);
    if (m_urc == nullptr) {
        emptyPosts();
        return fail(GTW_S_NO_MEMORY);
    }
    if ((st = fetchConfig(gtw_config_urc_info)) != 0) {
        delete m_urc;
        m_urc = nullptr;
        emptyPosts();
        return fail(st);
    }
    // Set last, so that handleReq and handleRsp refuse to work with a half-finished setup.
    m_initialized = true;
    logAttached(m_log, proxyIfID);
    return GTW_S_OK;
}

// Also works when initialize never ran or failed, as the destructor calls it in any case. The
// cache client goes before the dispatcher it was given. The hosts in m_vhosts stay, and clearing
// m_log allows a new initialize.
uint32_t GTWCore::shutdown() {
    delete m_urc;
    m_urc = nullptr;
    m_dispatcher.shutdown();
    if (m_postURIs.writeLock() == 0) {
        m_postURIs.reset(GTW_CONFIG_TABLE_BUCKETS);
        m_postURIs.unlock();
    }
    m_log = nullptr;
    m_initialized = false;
    return GTW_S_OK;
}

uint32_t GTWCore::fetchConfig(int kind) {
    GTWConfigQuestion question(kind);
    GTWConfigAnswerContext context;
    // The context lends the tables to the reading of the answer, which fills them; nothing is
    // copied into them afterwards.
    context.log = m_log;
    context.postURIs = &m_postURIs;
    context.configFlags = &m_configFlags;
    context.vhosts = &m_vhosts;
    GTWProxyIFMessage* answer = nullptr;
    if (uint32_t st = m_dispatcher.fetch(question, &answer, &context, GTW_MSG_CONFIG_ANSWER))
        return st;
    uint32_t st = GTW_S_OK;
    int type = answer->getType();
    // An error message or an unknown type is only logged and the call still returns GTW_S_OK. A
    // nonzero status comes from a failed fetch or from the cache client's initialize.
    if (type == GTW_MSG_ERROR) {
        gtw_plugin_log_status(m_log, static_cast<GTWErrorMessage*>(answer)->getStatus());
    } else if (type != GTW_MSG_CONFIG_ANSWER) {
        gtw_plugin_log_msg(m_log, kUnknownTypeLog, type);
    } else if (kind == gtw_config_urc_info && m_urc != nullptr) {
        st = m_urc->initialize(context.urcEnabled, context.urcMaxPollInterval);
    }
    answer->deleteMe();
    return st;
}

// The statuses are dropped: what cannot be refreshed does not stop the retry. The fetches keep the
// order of initialize, and the local hosts are read again last.
void GTWCore::prepareForRetry() {
    fetchConfig(gtw_config_post_uris);
    fetchConfig(gtw_config_flags);
    fetchConfig(gtw_config_vhost_info);
    fetchConfig(gtw_config_urc_info);
    loadLocalVHosts();
}

namespace {
// A thread's last answer of isUnprotected: the host's identifier and protocol, and the
// generation of the host list it was found in. The same host asked again while the list is
// unchanged gets the same answer without the list's lock, which all serving threads share.
// Zero-initialised (no initialiser to run per thread): no list has generation 0.
struct UnprotectedAnswer {
    uint64_t generation;
    bool secure;
    bool open;
    int32_t length;
    // Holds the bytes without a closing NUL; length says how many count.
    char id[128];
};
thread_local UnprotectedAnswer t_unprotected;
}  // namespace

// When the host cannot be determined or the list cannot be locked the answer is false, so the
// request goes on to the cache and the server instead of passing unchecked.
bool GTWCore::isUnprotected(GTWTransaction& t) {
    if (!t.hasRequest())
        return false;
    GTWRequest& req = t.request();
    GTWServer* server = req.getServer();
    GTWStringRef id;
    if (server == nullptr || server->getVHostID(&id) != 0)
        return false;
    int secure = 0;
    if (req.getSecurity(&secure) != 0)
        secure = 0;
    UnprotectedAnswer& last = t_unprotected;
    // The generation changes with the list, so an entry from an older list does not match. An
    // empty identifier skips memcmp, as its data pointer may be null.
    if (last.generation == m_vhosts.generation() && last.secure == (secure == 1) &&
        last.length == id.getLen() &&
        (id.getLen() == 0 || memcmp(last.id, id.getData(), static_cast<size_t>(id.getLen())) == 0))
        return last.open;
    GTWPluginVirtualHostKey key;
    // The protocol is part of the key, so one identifier can be open over http and protected over
    // https.
    key.initialize(id, secure == 1);
    if (m_vhosts.readLock() != 0)
        return false;
    // Taken under the read lock, so it belongs to the list that is searched. Read after the
    // unlock, it could stamp an old answer with a newer generation, and the shortcut above would
    // then believe it.
    const uint64_t generation = m_vhosts.generation();
    auto found = m_vhosts.find(key);
    // The host has to be looked at before the unlock, since loadLocalVHosts may delete it
    // afterwards.
    bool open = !found.atEnd() && (*found)->isUnprotected();
    m_vhosts.unlock();
    // An identifier of 128 bytes still fits; one of 129 is not remembered and is looked up each
    // time.
    if (id.getLen() >= 0 && static_cast<size_t>(id.getLen()) <= sizeof last.id) {
        if (id.getLen() > 0)
            memcpy(last.id, id.getData(), static_cast<size_t>(id.getLen()));
        last.length = id.getLen();
        last.secure = secure == 1;
        last.open = open;
        last.generation = generation;
    } else {
        last.length = -1;
    }
    return open;
}

void GTWCore::fail503(GTWTransaction& t) {
    if (t.hasResponse())
        t.response().setCode(503);
    t.setResult(gtw_send_default_rsp_to_client);
}

uint32_t GTWCore::handleReq(GTWTransaction* transaction) {
    GTWTransaction& t = *transaction;
    // Comes before the test of m_initialized, so unprotected hosts are served even while the proxy
    // interface is not connected.
    if (isUnprotected(t)) {
        t.setResult(gtw_continue_uninteresting);
        return GTW_S_OK;
    }
    if (!m_initialized)
        return GTW_S_NOT_INITIALIZED;

    // The cache: a renewal that asks for a retry re-fetches the configuration first.
    for (int pass = 1;; ++pass) {
        GTWURCDecision decision = gtw_urc_decision_ask;
        uint32_t st = m_urc->lookupCache(t.request(), &decision);
        if (st == 0 && decision == gtw_urc_decision_pass) {
            t.setResult(gtw_continue_uninteresting);
            return GTW_S_OK;
        }
        // Only GTW_S_NOT_AVAILABLE earns another lookup. Any other failure, like a decision other
        // than pass, leaves the loop and lets the server decide, so a cache problem alone does not
        // fail the request.
        if (st != GTW_S_NOT_AVAILABLE || pass >= kMaxPasses)
            break;
        prepareForRetry();
    }

    for (int pass = 1;; ++pass) {
        // Clears what the last round left, because shouldRetry is read again after the dispatch.
        t.setRetry(false);
        GTWPluginWebReqQuestion question(t);
        GTWProxyIFMessage* answer = nullptr;
        bool retry = false;
        uint32_t st = m_dispatcher.dispatch(question, &answer, &t, &retry, GTW_MSG_WEB_TRANS_ANSWER);
        // A retry can be asked for by the dispatcher's flag or by the transaction itself; either
        // one starts another round.
        if (!retry && !t.shouldRetry())
            return applyOutcome(t, answer, st);
        gtw_delete_msg(answer);
        if (pass >= kMaxPasses) {
            // The server keeps asking for another round: give the client 503, never loop.
            t.setRetry(false);
            // The status must not be 0 here: with a null answer applyOutcome would then set no
            // result at all. GTW_S_NOT_AVAILABLE leads to its 503 branch.
            return applyOutcome(t, nullptr, st != 0 ? st : GTW_S_NOT_AVAILABLE);
        }
        prepareForRetry();
        // The configuration is refreshed first, then the transaction is made ready to be asked
        // again. If that fails its status goes to the caller and no result is set here.
        if (uint32_t rc = t.prepareForRetry())
            return rc;
    }
}

uint32_t GTWCore::handleRsp(GTWTransaction* transaction) {
    GTWTransaction& t = *transaction;
    if (!m_initialized)
        return GTW_S_NOT_INITIALIZED;
    GTWWebRspQuestion question;
    GTWBuffer raw;
    GTWStringRef vhost, session;
    int secure = 0;
    GTWServer* server = t.request().getServer();
    // Everything the question needs is gathered first; a failing getter returns before anything is
    // dispatched or the transaction's result is changed.
    if (uint32_t st = t.response().getHTTPBuffer(&raw))
        return st;
    if (server == nullptr)
        return GTW_S_NOT_AVAILABLE;
    if (uint32_t st = server->getVHostID(&vhost))
        return st;
    if (uint32_t st = t.response().getSessionID(&session))
        return st;
    if (uint32_t st = t.request().getSecurity(&secure))
        return st;
    question.setRawResponse(raw);
    question.setVHostID(vhost);
    question.setSessionID(session);
    question.setSecurity(secure);
    // The same question is sent in each round, unlike in handleReq, which builds it anew from the
    // transaction.
    for (int pass = 1;; ++pass) {
        GTWProxyIFMessage* answer = nullptr;
        bool retry = false;
        uint32_t st = m_dispatcher.dispatch(question, &answer, &t, &retry, GTW_MSG_WEB_TRANS_ANSWER);
        if (!retry) {
            // The returned status is not passed on; a failed dispatch shows in the transaction as
            // its 503.
            applyOutcome(t, answer, st);
            return GTW_S_OK;
        }
        gtw_delete_msg(answer);
        if (pass >= kMaxPasses) {
            applyOutcome(t, nullptr, st != 0 ? st : GTW_S_NOT_AVAILABLE);
            return GTW_S_OK;
        }
        prepareForRetry();
    }
}

// Takes over the answer and releases it on every path. A status of 0 with no answer gives
// GTW_S_NO_MEMORY and leaves the result unset.
uint32_t GTWCore::applyOutcome(GTWTransaction& t, GTWProxyIFMessage* answer, uint32_t status) {
    uint32_t outcome = GTW_S_OK;
    bool applied = false;
    if (status == GTW_S_IPC_NO_ROOM) {
        // A request too large for the worker buffer is the client's: 413 when it carries a
        // body, else 431 (its head is too large); nothing is logged.
        gtw_delete_msg(answer);
        unsigned int length = 0;
        // A request with a content length of 5000 gets 413; one without a body, or whose length
        // cannot be read, gets 431.
        if (t.hasResponse())
            t.response().setCode(t.request().getContentLength(&length) == 0 && length > 0 ? 413
                                                                                         : 431);
        t.setResult(gtw_send_default_rsp_to_client);
    } else if (status != 0) {
        gtw_delete_msg(answer);
        t.logMessage(kErrorLevel, static_cast<int>(kDispatchFailedLog),
                     gtw_status_text(status).c_str(), status);
        fail503(t);
    } else if (answer != nullptr) {
        int type = answer->getType();
        if (type == GTW_MSG_ERROR) {
            uint32_t code = static_cast<GTWErrorMessage*>(answer)->getStatus();
            t.logMessage(kErrorLevel, static_cast<int>(kServerErrorLog),
                         gtw_status_text(code).c_str(), code);
            fail503(t);
        } else if (type == GTW_MSG_WEB_TRANS_ANSWER) {
            int code = static_cast<GTWWebTransAnswerUnmarshaller*>(answer)->getRspCode();
            // The code comes from a message, so its range is checked before it becomes an enum
            // value; gtw_max_proxy_rsp_code itself is already out of range.
            if (code >= 0 && code < gtw_max_proxy_rsp_code) {
                t.setResult(static_cast<gtw_proxy_rsp_code_e>(code));
                applied = true;
            } else {
                t.logMessage(kErrorLevel, static_cast<int>(kDispatchFailedLog),
                             gtw_status_text(GTW_S_BAD_CMD_INVALID).c_str(), GTW_S_BAD_CMD_INVALID);
                fail503(t);
            }
        } else {
            t.logMessage(kErrorLevel, static_cast<int>(kUnknownTypeLog), type);
            fail503(t);
        }
        answer->deleteMe();
    } else {
        outcome = GTW_S_NO_MEMORY;
    }
    // Without a usable answer from the server the response was made here, so its header and body
    // still have to be completed.
    if (!applied && t.hasResponse()) {
        t.response().finalizeHeader();
        t.response().finalizeBody();
    }
    // Done after failures too, since a version may have arrived with the transaction whatever its
    // outcome. GTW_S_NOT_AVAILABLE from the cache fetches the configuration anew; other errors are
    // only logged.
    if (const GTWEpochVersion* version = t.getURCVersion()) {
        uint32_t st = m_urc != nullptr ? m_urc->updateCache(version) : 0;
        if (st == GTW_S_NOT_AVAILABLE)
            prepareForRetry();
        else if (st != 0)
            t.logMessage(kErrorLevel, static_cast<int>(st));
    }
    return outcome;
}

uint32_t GTWCore::getMinPostData(const GTWStringRef& vhostID, const GTWStringRef& uri,
                                 const GTWStringRef& query, int* amount) {
    if (m_postURIs.readLock() != 0)
        return GTW_S_SYS_INVALID;
    uint32_t st = GTW_S_NOT_AVAILABLE;
    // The query is tried before the URI, so its entry wins. For host web1, query a=1 and URI /form
    // the keys are "web1:a=1" and then "web1:/form". With no match *amount is left untouched.
    for (const GTWStringRef* part : {&query, &uri}) {
        if (part->getLen() <= 0)
            continue;
        GTWString key;
        int32_t value = 0;
        // A key that cannot be built for lack of memory counts as not found, and the next part is
        // tried.
        if (key.append(vhostID.getData(), vhostID.getLen()) && key.append(":") &&
            key.append(part->getData(), part->getLen()) && m_postURIs.find(key, &value)) {
            *amount = value;
            st = GTW_S_OK;
            break;
        }
    }
    m_postURIs.unlock();
    return st;
}

// Returns 0 for an unknown name and for a failed lock as well as for a stored 0; callers cannot
// tell these apart.
uint32_t GTWCore::getConfigFlags(const GTWStringRef& name) {
    int32_t value = 0;
    if (m_configFlags.readLock() != 0)
        return 0;
    bool found = m_configFlags.find(name, &value);
    m_configFlags.unlock();
    return found ? static_cast<uint32_t>(value) : 0;
}
