/*
 * Keeps named trace components, each tied to a level record of the trace library and to a log, in
 * a registry that is created and destroyed by reference count. A trace call tests the record's
 * level, puts the thread's virtual host and address in front of the text and passes the line to
 * the component's log. Levels are set for one component or for all, with a shortcut when all are
 * known to have the level already. The registry's mutex guards the component list, while a
 * separate lock guards the creation and end of the registry itself.
 */
#include "webplugin/core/trace/trace.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "webplugin/core/msg/msg_tables.h"
#include "serviceability/base/gtw_printf.h"

// The web security runtime's thread address, where the program carries that runtime; the
// in-server plug-in does not.
extern "C" void vrwtrace_set_thread_ip(const char* address) __attribute__((weak));

namespace {

// The status on which registerName keeps the component pending and tries again at the next use.
constexpr uint32_t kTracePending = 0x308FA001u;

struct Details {
    GTWString ip;
    GTWString vh;
};

// Per thread and made on first use, so setting and reading the prefix needs no lock.
thread_local std::unique_ptr<Details> t_details;

Details* details() {
    if (!t_details)
        t_details.reset(new (std::nothrow) Details);
    // Null when the allocation failed; the callers check for it and go on without the details.
    return t_details.get();
}

void setText(GTWString& s, const char* text) {
    s.clear();
    // If the append fails the string is emptied, so that no part of a name shows up in trace
    // lines.
    if (text != nullptr && *text != '\0' && !s.append(text))
        s.clear();
}

const char* textOrNull(const GTWString& s) {
    return s.getLen() > 0 ? s.getData() : nullptr;
}

// Changed under the lock; read without it by instance(), which every answer of the plug-in
// side and many trace checks call.
std::mutex g_registryLock;
std::atomic<GTWTraceRegistry*> g_registry{nullptr};
// Read and changed only under g_registryLock.
uint32_t g_references = 0;

}  // namespace

GTWTrace::GTWTrace(uint32_t, const char* component, GTWLog* log)
    : m_log(log), m_component(component ? strdup(component) : nullptr) {
    registerName();
}

GTWTrace::~GTWTrace() {
    if (m_ownsLog)
        delete m_log;
    free(m_component);
}

void GTWTrace::registerName() {
    // Once registration is settled this returns at once, which keeps the repeated calls from
    // getHandle cheap.
    if (!m_pending || m_component == nullptr)
        return;
    ks_trace_component_public* rec = nullptr;
    uint32_t st = ks_trace_register_component(m_component, &rec);
    if (st == kTracePending) {
        m_record = nullptr;
        return;
    }
    // Any status but the pending one ends the attempts, and the record is whatever the library put
    // in rec, possibly null.
    m_record = rec;
    m_pending = false;
}

ks_trace_component_public* GTWTrace::getHandle() {
    registerName();
    return m_record;
}

namespace {
// Levels set on one component: the registry's knowledge of a level shared by all is void once
// this has moved.
std::atomic<uint64_t> g_singleLevelChanges{0};
}  // namespace

void GTWTrace::setLevel(uint32_t level) {
    // Counted here and not in applyLevel: the registry's own pass calls applyLevel, and counting
    // there would void the uniform level it is about to record.
    g_singleLevelChanges.fetch_add(1, std::memory_order_acq_rel);
    applyLevel(level);
}

void GTWTrace::applyLevel(uint32_t level) {
    if (getHandle() != nullptr)
        ks_trace_set_level(m_record, level);
}

uint32_t GTWTrace::getLevel() {
    ks_trace_component_public* r = getHandle();
    return r ? r->level.load() : 0;
}

void GTWTrace::setLog(GTWLog* log, bool owns) {
    // Setting the same log again must not delete it; only the ownership flag changes then.
    if (m_ownsLog && m_log != log)
        delete m_log;
    m_log = log;
    m_ownsLog = owns;
}

bool GTWTrace::enabled(uint32_t level) {
    ks_trace_component_public* r = getHandle();
    // Without a record nothing is enabled, not even level 0. The comparison is signed, so a record
    // level with the top bit set counts as negative and shuts level 0 off too.
    return r != nullptr && static_cast<int32_t>(r->level.load()) >= static_cast<int32_t>(level);
}

void GTWTrace::trace(uint32_t level, const char* file, int line, const char* text, int32_t length) {
    if (m_log == nullptr || !enabled(level))
        return;
    if (text == nullptr)
        text = "";
    if (length < 0)
        length = static_cast<int32_t>(strlen(text));
    Details* d = details();
    const char* vh = d ? textOrNull(d->vh) : nullptr;
    const char* ip = d ? textOrNull(d->ip) : nullptr;
    std::string line_text;
    // The host part is left out when unset, but the address brackets are printed regardless: host
    // a without an address gives "[a] [] text", and neither gives "[] text".
    if (vh) {
        line_text += "[";
        line_text += vh;
        line_text += "] ";
    }
    line_text += "[";
    if (ip)
        line_text += ip;
    line_text += "] ";
    line_text.append(text, static_cast<size_t>(length));
    // Level 3 becomes severity 6, which a trace log turns back into level 3.
    m_log->log(GTW_LOG_TRACE0 + static_cast<int>(level), file, line, getComponent(),
               line_text.data(), static_cast<int32_t>(line_text.size()));
}

void GTWTrace::trace(uint32_t level, const char* file, int line, const GTWStringRef& text) {
    trace(level, file, line, text.getData(), text.getLen());
}

void GTWTrace::vftrace(uint32_t level, const char* file, int line, const char* format,
                       va_list args) {
    // Tested before formatting, so a disabled trace costs no allocation; trace tests again for its
    // other callers.
    if (!enabled(level))
        return;
    char* text = nullptr;
    int32_t n = gtw_vasprintf(&text, format, args);
    if (n < 0 || text == nullptr)
        return;
    trace(level, file, line, text, n);
    gtw_asprintf_free(text);
}

void GTWTrace::ftrace(uint32_t level, const char* file, int line, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vftrace(level, file, line, format, ap);
    va_end(ap);
}

void GTWTrace::setThreadIP(const char* address) {
    // A weak symbol that nothing defines has a null address, so the call is made only where the
    // runtime is linked in.
    if (vrwtrace_set_thread_ip != nullptr)
        vrwtrace_set_thread_ip(address);
    if (Details* d = details())
        setText(d->ip, address);
}

const char* GTWTrace::getThreadIP() {
    Details* d = details();
    // The pointer is into the thread's own string and must not be used after the next setThreadIP
    // or shutdown on this thread.
    return d ? textOrNull(d->ip) : nullptr;
}

void GTWTrace::setThreadVH(const char* virtualHost) {
    if (Details* d = details())
        setText(d->vh, virtualHost);
}

const char* GTWTrace::getThreadVH() {
    Details* d = details();
    return d ? textOrNull(d->vh) : nullptr;
}

void GTWTrace::shutdown() {
    // Frees the details of the calling thread only; a later use on it makes new ones.
    t_details.reset();
}

int GTWTraceKey::compare(const GTWTrace& t) const {
    const char* c = t.getComponent();
    size_t n = strlen(c);
    if (n != static_cast<size_t>(length))
        return 1;
    // The result says equal or not and gives no order, so the key suits a search for a match, not
    // sorting.
    return memcmp(c, name, n) == 0 ? 0 : 1;
}

GTWTraceRegistry::GTWTraceRegistry() : m_components(true, nullptr) {
    ks_trace_init("kswebgtw");
}

GTWTraceRegistry::~GTWTraceRegistry() {
    ks_trace_shutdown();
}

void GTWTraceRegistry::initialize() {
    std::lock_guard<std::mutex> g(g_registryLock);
    if (g_references == 0 && g_registry.load() == nullptr) {
        // Built completely before it is published: the release store below pairs with the acquire
        // load in instance(), so a reader that sees the pointer also sees the components
        // registered here.
        auto* made = new (std::nothrow) GTWTraceRegistry;
        if (made != nullptr && gtwmsg_pic_handle != nullptr) {
            made->registerSvc(gtwmsg_pic_handle);
        }
        g_registry.store(made, std::memory_order_release);
    }
    // Counted only when a registry exists; after a failed allocation the next initialize tries
    // again.
    if (g_registry.load() != nullptr)
        ++g_references;
}

void GTWTraceRegistry::shutdown() {
    std::lock_guard<std::mutex> g(g_registryLock);
    if (g_references > 0)
        --g_references;
    if (g_references == 0 && g_registry.load() != nullptr) {
        // Taken out of the global pointer before the delete, so that instance() answers null from
        // here on. After two initialize calls it takes the second shutdown to get here.
        GTWTraceRegistry* gone = g_registry.exchange(nullptr);
        delete gone;
    }
}

GTWTraceRegistry* GTWTraceRegistry::instance() {
    return g_registry.load(std::memory_order_acquire);
}

GTWTrace* GTWTraceRegistry::add(const char* name, uint32_t level, GTWLog* log) {
    if (name == nullptr)
        return nullptr;
    auto* fresh = new (std::nothrow) GTWTrace(level, name, log);
    if (fresh == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> g(m_mutex);
    GTWTraceKey key{name, static_cast<int32_t>(strlen(name))};
    auto it = m_components.find(key);
    GTWTrace* t;
    if (!it.atEnd()) {
        // The name is already there: the existing component is returned, and the level and log of
        // this call do not replace its own.
        delete fresh;
        t = *it;
    } else {
        if (m_components.append(fresh) != 0) {
            delete fresh;
            return nullptr;
        }
        t = fresh;
        // The new component may have another level than the rest. As -1 equals no unsigned level,
        // the next setLevel for all runs in full.
        m_uniformLevel.store(-1, std::memory_order_release);
    }
    if (t->getLog() == nullptr)
        t->setLog(new (std::nothrow) GTWVRTraceLog(name), true);
    return t;
}

GTWTrace* GTWTraceRegistry::add(const GTWStringRef& name, uint32_t level, GTWLog* log) {
    std::string n(name.getData(), static_cast<size_t>(name.getLen()));
    return add(n.c_str(), level, log);
}

GTWTrace* GTWTraceRegistry::get(const char* name) {
    std::lock_guard<std::mutex> g(m_mutex);
    // The name must not be null, since strlen reads it.
    auto it = m_components.find(GTWTraceKey{name, static_cast<int32_t>(strlen(name))});
    return it.atEnd() ? nullptr : *it;
}

void GTWTraceRegistry::remove(const char* name) {
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_components.find(GTWTraceKey{name, static_cast<int32_t>(strlen(name))});
    if (!it.atEnd())
        m_components.remove(it);
}

void GTWTraceRegistry::remove(const GTWStringRef& name) {
    std::string n(name.getData(), static_cast<size_t>(name.getLen()));
    remove(n.c_str());
}

void GTWTraceRegistry::setLevel(uint32_t level) {
    // Every answer of the server brings its level: when all components have it already,
    // nothing is done; otherwise a component that has it is left alone (setting it would
    // look its record up again).
    if (m_uniformLevel.load(std::memory_order_acquire) == static_cast<int64_t>(level) &&
        m_uniformSince.load(std::memory_order_acquire) ==
            g_singleLevelChanges.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> g(m_mutex);
    // Read before the pass: a single change counted while it runs makes this number stale, and the
    // next call does not take the shortcut.
    const uint64_t since = g_singleLevelChanges.load(std::memory_order_acquire);
    bool uniform = true;
    for (auto it = m_components.begin(); !it.atEnd(); ++it) {
        if ((*it)->getLevel() != level)
            (*it)->applyLevel(level);
        // A component whose record is not registered yet takes no level: ask again later.
        uniform = uniform && (*it)->getHandle() != nullptr;
    }
    // Stored before the level, because the check at the top loads the level first; a reader that
    // sees the new level then also sees this count or a later one.
    m_uniformSince.store(since, std::memory_order_release);
    m_uniformLevel.store(uniform ? static_cast<int64_t>(level) : -1, std::memory_order_release);
}

void GTWTraceRegistry::setLevel(const char* name, uint32_t level) {
    std::lock_guard<std::mutex> g(m_mutex);
    // Voids the shortcut first: after level 3 for all and 5 for one, asking for 3 again has to
    // walk the list.
    m_uniformLevel.store(-1, std::memory_order_release);
    auto it = m_components.find(GTWTraceKey{name, static_cast<int32_t>(strlen(name))});
    if (!it.atEnd())
        (*it)->setLevel(level);
}

void GTWTraceRegistry::registerSvc(dce_svc_handle_t handle) {
    registerSvc(handle, handle == gtwmsg_pco_handle ? gtw_pco_svc_table : gtw_pic_svc_table);
}

void GTWTraceRegistry::registerSvc(dce_svc_handle_t handle, ks_svc_subcomponent* table) {
    // The table ends at an entry without a name. The index is also the sub-component number the
    // serviceability calls expect, so skipped entries must still count.
    for (int i = 0; table[i].sc_name != nullptr; ++i) {
        error_status_t st = 0;
        char* name = ks_msg_get_msg_utf8(table[i].sc_descr_msgid, &st);
        if (name == nullptr || st != 0) {
            ks_free(name);
            continue;
        }
        // The sub-component's current debug level, read by table index.
        uint32_t level = ks_svc__debug_fillin2(handle, i);
        GTWTrace* t = add(name, level, nullptr);
        // Given no log, a new component has received a GTWVRTraceLog from add; this call replaces
        // it and, as it was owned, deletes it. A line must then pass both GTWTrace::enabled and
        // the debug level test in GTWSvcLog.
        if (t != nullptr)
            t->setLog(new (std::nothrow) GTWSvcLog(handle, i), true);
        // The component holds its own copy of the name, so the message text can be released here.
        ks_free(name);
    }
}
