// GTWProxyIFDispatcher: the in-server plug-in's client of the proxy interface. It sends one
// question to the authorization server through a worker of the server's pool and returns the
// answer object, made by the factory registered for the answer's type and already read
// (unmarshal with the caller's target). When the server has restarted, one thread re-attaches
// for the whole process and the callers are told to retry. The dispatcher owns its worker
// pool, its semaphore-set manager and the registered factories; the caller owns each answer.
//
// Settings of kswebgtw.conf, stanza [proxy-if]:
//   wait-timeout = seconds   longest wait for a free worker or for an answer (default 60, above
//                            the server's cleaner age); a request that reaches it gets no answer
//   server-user = account    who must own the server's IPC objects (default: the owner of the
//                            configuration file); objects of anyone else, or writable by
//                            others, are refused
#pragma once

#include <sys/types.h>

#include <cstdint>

class GTWLog;
class GTWProxyIFMessage;
class GTWProxyIFMsgFactory;
class GTWClntWorkerPool;
class GTWWinSemSetManager;

struct GTWProxyIFClientSettings {
    int waitTimeout = 60;  // seconds
    uid_t serverUser = static_cast<uid_t>(-1);  // -1: this process's effective user
};

// Reads [proxy-if] wait-timeout and server-user of a configuration file into settings
// (defaults for absent keys; server-user defaults to the file's owner). 0x35F02004 when the
// file cannot be read, 0x35F020DC for a bad value.
uint32_t gtw_proxyif_read_client_settings(const char* configFile,
                                          GTWProxyIFClientSettings* settings);

class GTWProxyIFDispatcher {
  public:
    GTWProxyIFDispatcher() = default;
    GTWProxyIFDispatcher(const GTWProxyIFDispatcher&) = delete;
    GTWProxyIFDispatcher& operator=(const GTWProxyIFDispatcher&) = delete;
    virtual ~GTWProxyIFDispatcher();

    uint32_t initialize(GTWLog* log, const char* id);
    uint32_t initialize(GTWLog* log, const char* id, const GTWProxyIFClientSettings& settings);
    // The dispatcher owns the factory from then on (also when this fails).
    uint32_t registerProxyMsgFactory(GTWProxyIFMsgFactory* factory);
    // One exchange. *retry (required) is set when the caller should ask again: the server's
    // objects were replaced and re-attached (status 0x35F0220A), the server ended before it
    // took the question and the next one serves (0x35F0220A), or the server reset the worker
    // (status 0). A wait that reached the time-out gives 0x35F02212 and no answer; a server
    // that ended while it held the question, or before it took it with no next server within
    // the restart bound, gives 0x35F02213 and no answer, within about a second of its end.
    // answerType, when not -1, is the one answer type (besides the error message) that the
    // target suits: an answer of another type is not read (0x35F02201).
    uint32_t dispatch(GTWProxyIFMessage& question, GTWProxyIFMessage** answer, void* target,
                      bool* retry, int answerType = -1);
    // dispatch for callers that only want an answer: a retry asked for gives 0x35F02002 and
    // no answer, a missing answer 0x35F0200C.
    uint32_t fetch(GTWProxyIFMessage& question, GTWProxyIFMessage** answer, void* target,
                   int answerType);
    uint32_t shutdown();

    bool initialized() const { return m_initialized; }
    // For tests: the worker pool (null before initialize).
    GTWClntWorkerPool* pool() const { return m_pool; }

  private:
    uint32_t receiveResult(GTWClntWorkerPool* pool, void* buffer, GTWProxyIFMessage** answer,
                           void* target, int answerType);
    GTWProxyIFMsgFactory* lookupFactory(int type);

    // A registered factory with its answer type, asked once at registration: the look-up of
    // every answer compares the types where they stand, without calling into each factory
    // (after the wait for the answer, every object touched is a cache miss).
    struct Registered {
        int type;
        GTWProxyIFMsgFactory* factory;
    };
    static constexpr int kInlineFactories = 6;

    bool m_initialized = false;
    bool m_allocatorsMade = false;
    int m_count = 0;
    int m_capacity = kInlineFactories;
    Registered* m_factories = m_inline;
    GTWClntWorkerPool* m_pool = nullptr;
    GTWWinSemSetManager* m_semSetMgr = nullptr;
    Registered m_inline[kInlineFactories] = {};
};
