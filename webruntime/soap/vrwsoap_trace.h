// Trace object of the SOAP layer and its users: a named trace component of the runtime
// ("ksweb.dsess.client" and the like), traced at levels 1 (least) to 9 (most). Lines go to the
// runtime's serviceability component that owns the name. A process may also install a sink that
// receives every line at every level (used by tests and diagnostics).
#pragma once

#include <atomic>
#include <cstdint>

class VRWSOAPTrace {
  public:
    using Sink = void (*)(int level, const char* text);

    VRWSOAPTrace() = default;
    VRWSOAPTrace(const VRWSOAPTrace&) = delete;
    VRWSOAPTrace& operator=(const VRWSOAPTrace&) = delete;
    ~VRWSOAPTrace() = default;

    // 0, or 0x38a0a12c when no runtime component has that name.
    uint32_t initialize(const char* component);
    bool enabled(int level) const;
    void trace(int level, const char* file, int line, const char* format, ...) const
        __attribute__((format(printf, 5, 6)));

    static void setSink(Sink sink);
    // Makes a service's own serviceability component (its handle variable and sub-component
    // table, both living as long as the process) known to initialize beside the runtime's.
    static void addComponent(void* const* handle, const void* table);

  private:
    // Set by initialize, read by every trace line: a service may start again while threads of
    // its own (monitors) trace.
    std::atomic<void* const*> handle_{nullptr};  // the runtime's component handle variable
    std::atomic<uint32_t> subcomponent_{0};
};

#define VRWSOAP_TRACE(t, level, ...)                                  \
    do {                                                              \
        const VRWSOAPTrace* vrwsoap_t_ = (t);                         \
        if (vrwsoap_t_ != nullptr && vrwsoap_t_->enabled(level)) {    \
            vrwsoap_t_->trace((level), __FILE__, __LINE__, __VA_ARGS__); \
        }                                                             \
    } while (0)
