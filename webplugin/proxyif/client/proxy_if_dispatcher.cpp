/*
 * Carries one question at a time to the server's worker pool and turns the reply into a message
 * object for the caller. Setup builds the semaphore-set manager, then the pool on top of it, then
 * registers the error-answer factory; a failure at any step runs the same teardown as a normal
 * shutdown. An exchange acquires a worker, sends, receives and gives the worker back, and only
 * then deals with a server that has changed. One thread re-attaches while others wait, and callers
 * learn through the retry flag that they should ask again.
 */
#include "webplugin/proxyif/client/proxy_if_dispatcher.h"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "webplugin/core/file/config_file.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/msg/core/proxy_if_message.h"
#include "webplugin/proxyif/client/clnt_worker_pool.h"
#include "webplugin/proxyif/framework/request_manager.h"
#include "webplugin/proxyif/ipc/class_new.h"
#include "webplugin/proxyif/ipc/proxy_if_log.h"

namespace {

// The reader of error answers (type 0).
class GTWErrorMessageFactory : public GTWProxyIFMsgFactory {
  public:
    int getType() const override { return GTW_MSG_ERROR; }
    uint32_t createMsg(GTWProxyIFMessage** message) override {
        return gtw_class_create<GTWErrorMessage>(message);
    }
};

bool server_changed(uint32_t st) {
    return st == GTW_S_IPC_REMOVED || st == GTW_S_IPC_BAD_ID;
}

// Takes a decimal user number first and an account name second. The number 4294967295 is not
// accepted as such, because that uid value marks "use the effective user" in the settings.
uint32_t lookup_user(const char* name, uid_t* uid) {
    char* end = nullptr;
    errno = 0;
    unsigned long n = std::strtoul(name, &end, 10);
    if (*name != '\0' && *end == '\0' && errno == 0 && n < static_cast<unsigned long>(-1u)) {
        *uid = static_cast<uid_t>(n);
        return GTW_S_OK;
    }
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // An unknown account makes getpwnam_r return 0 with a null result, so both have to be checked.
    if (getpwnam_r(name, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return GTW_S_BAD_CONFIG_VALUE;
    *uid = found->pw_uid;
    return GTW_S_OK;
}

}  // namespace

uint32_t gtw_proxyif_read_client_settings(const char* configFile,
                                          GTWProxyIFClientSettings* settings) {
    struct stat st {};
    if (configFile == nullptr || stat(configFile, &st) != 0)
        return GTW_S_FILE_OPEN;
    GTWConfigFile file;
    if (file.read(configFile) != 0)
        return GTW_S_FILE_OPEN;
    // Set before the stanzas are read, so a server-user entry overrides the file's owner.
    // waitTimeout is not touched here and keeps the caller's value when the key is absent.
    settings->serverUser = st.st_uid;
    GTWList<GTWConfigFileStanza> stanzas(false);
    if (file.findStanzas("[proxy-if]", stanzas) != 0)
        return GTW_S_NO_MEMORY;
    for (auto s = stanzas.begin(); *s != nullptr; ++s) {
        for (auto e = (*s)->getEntries().begin(); *e != nullptr; ++e) {
            const char* value = (*e)->getValue().getData();
            if ((*e)->matches("wait-timeout")) {
                char* end = nullptr;
                errno = 0;
                long n = std::strtol(value, &end, 10);
                // strtol would skip leading blanks and accept a sign, hence the test on the first
                // character. "5" passes, "-3" fails on its first character, "5s" fails because end
                // stops at the s, and 0 fails the lower limit.
                if (*value < '0' || *value > '9' || *end != '\0' || errno != 0 || n < 1 ||
                    n > 86400)
                    return GTW_S_BAD_CONFIG_VALUE;
                settings->waitTimeout = static_cast<int>(n);
            } else if ((*e)->matches("server-user")) {
                if (uint32_t rc = lookup_user(value, &settings->serverUser))
                    return rc;
            }
        }
    }
    return GTW_S_OK;
}

GTWProxyIFDispatcher::~GTWProxyIFDispatcher() {
    shutdown();
}

uint32_t GTWProxyIFDispatcher::initialize(GTWLog* log, const char* id) {
    return initialize(log, id, GTWProxyIFClientSettings{});
}

uint32_t GTWProxyIFDispatcher::initialize(GTWLog* log, const char* id,
                                          const GTWProxyIFClientSettings& settings) {
    if (m_initialized)
        return GTW_S_IF_ALREADY_INIT;
    // Set ahead of the work because registerProxyMsgFactory below refuses to run without it;
    // shutdown clears it again on failure, so initialize can be called once more.
    m_initialized = true;
    GTWProxyIFLog::create(log);
    GTWSharedMemAllocator::initializeMemMgr(6, 0x35F02F85u, GTWSharedMemAllocator::getMemChunkSize());
    GTWSharedMemIterator::initializeMemMgr(6, 0x35F02F86u, GTWSharedMemIterator::getMemChunkSize());
    GTWErrorMessage::initializeMemMgr(6, 0x35F02F88u, 100);
    m_allocatorsMade = true;
    uid_t owner = settings.serverUser == static_cast<uid_t>(-1) ? geteuid() : settings.serverUser;
    uint32_t st = GTW_S_OK;
    m_semSetMgr = new (std::nothrow) GTWWinSemSetManager;
    if (m_semSetMgr == nullptr)
        st = GTW_S_NO_MEMORY;
    if (st == 0)
        st = m_semSetMgr->open(id, GTW_CHANNEL_SEM_SETS);
    if (st == 0 && (m_pool = new (std::nothrow) GTWClntWorkerPool(m_semSetMgr)) == nullptr)
        st = GTW_S_NO_MEMORY;
    if (st == 0)
        st = m_pool->initialize(id, owner, settings.waitTimeout);
    if (st == 0) {
        auto* f = new (std::nothrow) GTWErrorMessageFactory;
        st = f != nullptr ? registerProxyMsgFactory(f) : GTW_S_NO_MEMORY;
    }
    if (st != 0)
        shutdown();
    return st;
}

uint32_t GTWProxyIFDispatcher::registerProxyMsgFactory(GTWProxyIFMsgFactory* factory) {
    if (!m_initialized) {
        delete factory;
        return GTW_S_IF_NOT_INIT;
    }
    // Capacity goes 6, 11, 16 and so on. The first array is the member m_inline, which must never
    // be passed to delete[].
    if (m_count == m_capacity) {
        auto* grown = new (std::nothrow) Registered[m_capacity + 5];
        if (grown == nullptr) {
            delete factory;
            return GTW_S_NO_MEMORY;
        }
        for (int i = 0; i < m_count; ++i)
            grown[i] = m_factories[i];
        if (m_factories != m_inline)
            delete[] m_factories;
        m_factories = grown;
        m_capacity += 5;
    }
    // Duplicate types are not rejected. lookupFactory returns the first match, so a later factory
    // for the same type is owned but never used; the error factory, registered during initialize,
    // thus keeps its type.
    m_factories[m_count++] = Registered{factory->getType(), factory};
    return GTW_S_OK;
}

GTWProxyIFMsgFactory* GTWProxyIFDispatcher::lookupFactory(int type) {
    for (int i = 0; i < m_count; ++i) {
        if (m_factories[i].type == type)
            return m_factories[i].factory;
    }
    return nullptr;
}

uint32_t GTWProxyIFDispatcher::receiveResult(GTWClntWorkerPool* pool, void* buffer,
                                             GTWProxyIFMessage** answer, void* target,
                                             int answerType) {
    int type = -1;
    GTWSharedMemIterator it;  // on the stack: the answer's reading follows the wait at once
    // The setting is in seconds and the wait in milliseconds: 60 becomes 60000, and the largest
    // configured value, 86400, becomes 86400000, which still fits an int.
    uint32_t st = static_cast<GTWClntWorkerBuffer*>(buffer)->receive(pool->waitTimeout() * 1000,
                                                                      &type, it);
    if (st != 0)
        return st;
    // An error answer passes whatever type was asked for. Other mismatches are stopped before
    // unmarshal, which would otherwise be handed a target meant for another message.
    bool suits = answerType == -1 || type == answerType || type == GTW_MSG_ERROR;
    GTWProxyIFMsgFactory* factory = suits ? lookupFactory(type) : nullptr;
    GTWProxyIFMessage* message = nullptr;
    if (factory == nullptr)
        st = GTW_S_IF_NO_FACTORY;
    else
        st = factory->createMsg(&message);
    // A factory may report success yet give no message; the status then stays 0 with a null
    // answer, which fetch turns into an error.
    if (st == 0 && message != nullptr) {
        st = message->unmarshal(it, target);
        if (st != 0)
            message->deleteMe();
        else
            *answer = message;
    }
    return st;
}

uint32_t GTWProxyIFDispatcher::dispatch(GTWProxyIFMessage& question, GTWProxyIFMessage** answer,
                                        void* target, bool* retry, int answerType) {
    *retry = false;
    *answer = nullptr;
    if (!m_initialized)
        return GTW_S_IF_NOT_INIT;
    GTWClntWorkerBuffer* buffer = nullptr;
    bool reattacher = false;
    uint32_t st = m_pool->acquireWorker(&buffer);
    if (server_changed(st)) {
        reattacher = m_pool->beginReattach();
    } else if (st == 0) {
        st = buffer->send(question);
        const bool sent = st == 0;
        if (sent)
            st = receiveResult(m_pool, buffer, answer, target, answerType);
        if (st == GTW_S_IPC_TIMEOUT) {
            // The server may still answer into this buffer: it stays TAKEN until its cleaner
            // or a restart frees it, and the next client takes a late post off first.
            m_pool->abandonWorker(buffer);
        } else {
            m_pool->releaseWorker(buffer);
        }
        // A question that its ended server never took goes to the next server, when one
        // serves soon after the end; else the caller answers that none does.
        if (sent && st == GTW_S_IPC_REMOVED && m_pool->serverGone() && !m_pool->awaitServing())
            st = GTW_S_IPC_ABANDONED;
        // Runs after the worker has been released or abandoned, since re-attaching waits until no
        // thread is between acquire and release. GTW_S_IPC_ABANDONED is not a changed-server
        // status, so it skips this step.
        if (server_changed(st))
            reattacher = m_pool->beginReattach();
    }
    if (server_changed(st)) {
        uint32_t rc = reattacher ? m_pool->reattach() : m_pool->awaitReattach();
        *retry = rc == 0;
        return GTW_S_IPC_REMOVED;
    }
    // Status 0 comes back here without an answer, so callers must look at retry before they use
    // the answer.
    if (st == GTW_S_WORKER_RESET) {
        *retry = true;
        return GTW_S_OK;
    }
    return st;
}

uint32_t GTWProxyIFDispatcher::fetch(GTWProxyIFMessage& question, GTWProxyIFMessage** answer,
                                     void* target, int answerType) {
    bool retry = false;
    uint32_t st = dispatch(question, answer, target, &retry, answerType);
    // Tested before the null answer, because a reset worker gives status 0 with retry set and
    // would otherwise be reported as lack of memory.
    if (retry)
        st = GTW_S_NOT_AVAILABLE;
    else if (st == 0 && *answer == nullptr)
        st = GTW_S_NO_MEMORY;
    if (st != 0 && *answer != nullptr) {
        (*answer)->deleteMe();
        *answer = nullptr;
    }
    return st;
}

// Can be called repeatedly and after a partly failed initialize: pointers are nulled and counts
// reset. No thread may still be in dispatch, as the pool it uses is deleted here.
uint32_t GTWProxyIFDispatcher::shutdown() {
    m_initialized = false;
    for (int i = 0; i < m_count; ++i)
        delete m_factories[i].factory;
    if (m_factories != m_inline)
        delete[] m_factories;
    m_factories = m_inline;
    m_capacity = kInlineFactories;
    m_count = 0;
    // The pool goes before the semaphore-set manager it was constructed with.
    delete m_pool;
    m_pool = nullptr;
    delete m_semSetMgr;
    m_semSetMgr = nullptr;
    if (m_allocatorsMade) {
        GTWErrorMessage::shutdownMemMgr();
        GTWSharedMemIterator::shutdownMemMgr();
        GTWSharedMemAllocator::shutdownMemMgr();
        m_allocatorsMade = false;
    }
    return GTW_S_OK;
}
