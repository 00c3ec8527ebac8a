// GTWCore: the web-server-independent heart of the in-server plug-in. A web-server adapter
// makes one per process, initialises it with the proxy-interface id and its log, and hands it
// each request wrapped in a GTWTransaction. The core lets unprotected virtual hosts and
// resources pass (result 2), asks the authorization server about everything else through its
// IPC client and applies the answer to the transaction; with no answer the response gets
// status 503 (result 4). At set-up, and after the server has restarted, it fetches the
// post-URI table, the configuration flags, the virtual hosts and the cache settings from the
// server, and reads the local virtual hosts of kswebgtw.conf (stanza [ksweb-plugins]:
// virtual-host, unprotected-virtual-host, case-sensitive, windows-file-system; one stanza per
// host: case-sensitive, windows-file-system, protocols, id). The core owns the dispatcher,
// the tables, the virtual-host list and the cache client; the adapter owns the log and the
// transactions. Every request thread may enter at once.
#pragma once

#include <cstdint>
#include <string>

#include "webplugin/core/buffers/string_ref.h"
#include "webplugin/msg/plugin/config_answer_unmarshaller.h"
#include "webplugin/plugin/core/plugin_vhost.h"
#include "webplugin/proxyif/client/proxy_if_dispatcher.h"

class GTWLog;
class GTWProxyIFMessage;
class GTWTransaction;
class GTWUnprotResourceCacheClient;

class GTWCore {
  public:
    // configFile: the configuration file to read; null for kswebgtw.conf in the
    // installation's etc directory.
    explicit GTWCore(const char* programName, const char* configFile = nullptr);
    virtual ~GTWCore();
    GTWCore(const GTWCore&) = delete;
    GTWCore& operator=(const GTWCore&) = delete;

    uint32_t initialize(const char* proxyIfID, GTWLog* log);
    uint32_t shutdown();
    uint32_t handleReq(GTWTransaction* transaction);
    uint32_t handleRsp(GTWTransaction* transaction);
    uint32_t getMinPostData(const GTWStringRef& vhostID, const GTWStringRef& uri,
                            const GTWStringRef& query, int* amount);
    uint32_t getConfigFlags(const GTWStringRef& name);
    uint32_t postProcess(GTWTransaction*) { return 0x35F02001u; }

    // For tests and the adapter's diagnostics.
    GTWPluginVirtualHostList& virtualHosts() { return m_vhosts; }
    GTWUnprotResourceCacheClient* urcClient() const { return m_urc; }
    GTWProxyIFDispatcher& dispatcher() { return m_dispatcher; }
    bool isInitialized() const { return m_initialized; }
    // The last result of reading the local configuration file.
    uint32_t localConfigStatus() const { return m_localStatus; }

    // Longest run of exchanges for one request (re-attaches, body and certificate rounds).
    static constexpr int kMaxPasses = 8;

  private:
    uint32_t loadLocalVHosts();
    uint32_t fetchConfig(int kind);
    void prepareForRetry();
    uint32_t applyOutcome(GTWTransaction& t, GTWProxyIFMessage* answer, uint32_t status);
    bool isUnprotected(GTWTransaction& t);
    void fail503(GTWTransaction& t);

    GTWLog* m_log = nullptr;
    GTWProxyIFDispatcher m_dispatcher;
    GTWPluginConfigTable m_postURIs;
    GTWPluginConfigTable m_configFlags;
    GTWPluginVirtualHostList m_vhosts;
    GTWUnprotResourceCacheClient* m_urc = nullptr;
    bool m_initialized = false;
    std::string m_configFile;
    uint32_t m_localStatus = 0;
};
