// Trace components of the plug-in side and the process-wide registry that shares one component
// per name. Every line carries, in front of the caller's text, the virtual host and the client
// address of the request that the calling thread serves: "[vh1] [10.0.0.5] text".
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>

#include "platform/vraudutl/trace.h"
#include "serviceability/svc/ks_svc.h"
#include "webplugin/core/buffers/string.h"
#include "webplugin/core/list/list.h"
#include "webplugin/core/trace/log.h"

class GTWTraceRegistry;

class GTWTrace {
  public:
    virtual ~GTWTrace();
    GTWTrace(const GTWTrace&) = delete;
    GTWTrace& operator=(const GTWTrace&) = delete;

    void setLevel(uint32_t level);
    uint32_t getLevel();
    // Replaces the log; a log the component owned is deleted.
    void setLog(GTWLog* log, bool owns);
    GTWLog* getLog() const { return m_log; }
    const char* getComponent() const { return m_component ? m_component : ""; }

    // Writes one line at the level when the component is enabled at it; a negative length
    // takes the text up to its NUL.
    void trace(uint32_t level, const char* file, int line, const char* text, int32_t length = -1);
    void trace(uint32_t level, const char* file, int line, const GTWStringRef& text);
    void ftrace(uint32_t level, const char* file, int line, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    void vftrace(uint32_t level, const char* file, int line, const char* format, va_list args);
    bool enabled(uint32_t level);

    // The calling thread's client address and virtual host; null or empty clears them.
    static void setThreadIP(const char* address);
    static const char* getThreadIP();
    static void setThreadVH(const char* virtualHost);
    static const char* getThreadVH();
    static void shutdown();

  private:
    friend class GTWTraceRegistry;
    GTWTrace(uint32_t level, const char* component, GTWLog* log);
    ks_trace_component_public* getHandle();
    void registerName();
    // setLevel without telling the registry (its own setLevel of all components).
    void applyLevel(uint32_t level);

    GTWLog* m_log;
    bool m_ownsLog = false;
    char* m_component;
    ks_trace_component_public* m_record = nullptr;
    bool m_pending = true;
};

// Null-safe forms, for callers that may hold no component.
inline uint32_t gtw_trace_level(GTWTrace* t) {
    return t ? t->getLevel() : 0;
}

// Finds components by their name.
struct GTWTraceKey {
    const char* name;
    int32_t length;
    int compare(const GTWTrace& t) const;
};

class GTWTraceRegistry {
  public:
    virtual ~GTWTraceRegistry();

    // Reference-counted start and end of the process's registry.
    static void initialize();
    static void shutdown();
    static GTWTraceRegistry* instance();

    // The component of the name, made with the level and log when there is none yet (the log
    // and level are then not applied); without a log it gets a GTWVRTraceLog of its name.
    GTWTrace* add(const char* name, uint32_t level = 0, GTWLog* log = nullptr);
    GTWTrace* add(const GTWStringRef& name, uint32_t level = 0, GTWLog* log = nullptr);
    GTWTrace* get(const char* name);
    // Unlinks the component; whoever holds it keeps it.
    void remove(const char* name);
    void remove(const GTWStringRef& name);
    void setLevel(uint32_t level);
    void setLevel(const char* name, uint32_t level);
    // Makes the components of the handle's sub-components, writing through the serviceability
    // debug output.
    void registerSvc(dce_svc_handle_t handle);
    void registerSvc(dce_svc_handle_t handle, ks_svc_subcomponent* table);

  private:
    GTWTraceRegistry();
    GTWSearchableList<GTWTrace, GTWTraceKey> m_components;
    std::mutex m_mutex;
    // The level every component has had since the last setLevel of all (-1: not known), and
    // the count of levels set one by one then: the server sends its level with every
    // answer, mostly the same one.
    std::atomic<int64_t> m_uniformLevel{-1};
    std::atomic<uint64_t> m_uniformSince{0};
};

#define GTW_TRACE(t, level, ...)                                   \
    do {                                                           \
        if ((t) != nullptr && (t)->enabled(level)) {               \
            (t)->ftrace((level), __FILE__, __LINE__, __VA_ARGS__); \
        }                                                          \
    } while (0)
