/*
 * Keeps a process-wide table of statistics components and runs their call-backs on command or from
 * a periodic reporter thread. A command looks its component up under the registry lock, lets go of
 * that lock, and then runs the call-back under the component's own lock, so a slow call-back does
 * not hold up the table. Reports turn the records into text lines, checking label formats before
 * they reach snprintf. The reporter goes through the same public report call, adds a time stamp to
 * the lines and writes them to the trace output or to a descriptor. A new configuration reaches
 * its thread through a generation counter and a condition variable.
 */
#include "platform/vraudutl/stats.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/vraudutl/trace_internal.h"

namespace vraudutl {

namespace {

// Shared between the registry and the calls in progress, so it outlives its removal from the map
// until the last of them lets go.
struct StatsComponent {
    ks_stats_component_t d{};
    ks_stats_reset_status_fn reset_status = nullptr;  // the short form's reset
    // Held while a call-back runs; unregistering takes it to wait for one.
    std::mutex call;
    // Cleared under the call lock on withdrawal. A caller that found the component before it left
    // the map, but got the lock later, sees false and runs nothing.
    bool alive = true;
};

struct Registry {
    // Guards the map alone and is not held while a call-back runs.
    std::mutex mu;
    std::map<const ks_trace_component_public*, std::shared_ptr<StatsComponent>> components;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed
    return *r;
}

// Atomic because reports read it without a lock, while another thread may be setting it.
std::atomic<ks_stats_label_resolver_fn> g_resolver{nullptr};

std::shared_ptr<StatsComponent> find(const ks_trace_component_public* handle) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.components.find(handle);
    return it == r.components.end() ? nullptr : it->second;
}

// The handle is checked before the table is touched. A second component on the same handle is
// refused and the first one stays, because emplace does not overwrite.
uint32_t publish(ks_trace_component_public* handle, std::shared_ptr<StatsComponent> c) {
    if (!known_handle(handle)) {
        return KS_STATS_S_BAD_HANDLE;
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    if (!r.components.emplace(handle, std::move(c)).second) {
        return KS_STATS_S_EXISTS;
    }
    return KS_STATS_S_OK;
}

// Runs fn(component) with the component's call lock held, unless it was
// withdrawn meanwhile.
template <typename Fn>
uint32_t with_component(const ks_trace_component_public* handle, Fn fn) {
    if (handle == nullptr) {
        return KS_STATS_S_BAD_HANDLE;
    }
    // The registry lock is released again inside find, so this thread never holds it while it
    // waits for the call lock.
    std::shared_ptr<StatsComponent> c = find(handle);
    if (!c) {
        return KS_STATS_S_NOT_REGISTERED;
    }
    std::lock_guard<std::mutex> g(c->call);
    if (!c->alive) {
        return KS_STATS_S_NOT_REGISTERED;
    }
    fn(*c);
    return KS_STATS_S_OK;
}

// The one conversion of a label format, when it fits the value type.
enum class Conversion { none, int_plain, int_long, int_long_long, text };

// The label is passed to snprintf with a single argument, so exactly one conversion must be
// present and must fit the value. For an integer, "%5ld%%" gives int_long: width 5, one l, then d,
// and the %% does not count. "%d of %d" gives none, and so does "%*d", whose star would take an
// argument of its own.
Conversion check_format(const char* format, uint32_t value_type) {
    Conversion found = Conversion::none;
    int count = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            continue;
        }
        ++p;
        if (*p == '%') {
            continue;
        }
        // strchr also finds the terminating zero, so without the first test a format that ends in
        // "%" would be read past its end.
        while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) {
            ++p;
        }
        while (*p >= '0' && *p <= '9') {
            ++p;
        }
        if (*p == '.') {
            ++p;
            while (*p >= '0' && *p <= '9') {
                ++p;
            }
        }
        int longs = 0;
        while (*p == 'l') {
            ++longs;
            ++p;
        }
        // Returning at the end of the text also keeps the loop's own ++p from stepping over the
        // terminator.
        if (*p == '\0' || longs > 2) {
            return Conversion::none;
        }
        ++count;
        if (std::strchr("diuxXo", *p) != nullptr) {
            found = longs == 0   ? Conversion::int_plain
                    : longs == 1 ? Conversion::int_long
                                 : Conversion::int_long_long;
        } else if (*p == 's' && longs == 0) {
            found = Conversion::text;
        } else {
            return Conversion::none;
        }
    }
    if (count != 1) {
        return Conversion::none;
    }
    // A mismatch would make snprintf take an integer for a pointer, or the reverse.
    bool is_text = found == Conversion::text;
    bool want_text = value_type == KS_STATS_VALUE_TEXT;
    return is_text == want_text ? found : Conversion::none;
}

// Makes one report line without its newline. A message id 0x1234 that has no text, with the value
// 7, becomes "msg 0x00001234 7".
std::string format_record(const ks_stats_record_t& r) {
    const char* format = nullptr;
    char fallback[32];
    if (r.kind == KS_STATS_LABEL_MSGID) {
        ks_stats_label_resolver_fn resolve = g_resolver.load();
        format = resolve != nullptr ? resolve(r.label.message_id) : nullptr;
        if (format == nullptr) {
            std::snprintf(fallback, sizeof fallback, "msg 0x%08x", r.label.message_id);
        }
    } else {
        format = r.label.format;
    }
    const char* text_value =
        r.value_type == KS_STATS_VALUE_TEXT ? (r.value.text != nullptr ? r.value.text : "") : "";
    Conversion conv = format != nullptr ? check_format(format, r.value_type) : Conversion::none;
    // A formatted line is cut at 1023 characters; the lines put together at the end of the
    // function have no such limit.
    char buf[1024];
    switch (conv) {
        case Conversion::int_plain:
            std::snprintf(buf, sizeof buf, format, r.value.integer);
            return buf;
        // The value is 32 bits wide, so it is widened to the type the length modifier makes
        // snprintf read.
        case Conversion::int_long:
            std::snprintf(buf, sizeof buf, format, static_cast<long>(r.value.integer));
            return buf;
        case Conversion::int_long_long:
            std::snprintf(buf, sizeof buf, format, static_cast<long long>(r.value.integer));
            return buf;
        case Conversion::text:
            std::snprintf(buf, sizeof buf, format, text_value);
            return buf;
        case Conversion::none:
            break;
    }
    // A label that does not fit its value is shown as it stands, then the value.
    std::string line = format != nullptr ? format : fallback;
    line += ' ';
    line += r.value_type == KS_STATS_VALUE_TEXT ? std::string(text_value)
                                                : std::to_string(r.value.integer);
    return line;
}

// The periodic report: one thread that reports the matching components every interval.
struct Reporter {
    // Taken before mu and held until an ended thread is joined, so two configurations cannot
    // interleave their stopping and starting.
    std::mutex configure;  // one configuration at a time
    std::mutex mu;         // guards what follows
    std::condition_variable wake;
    StatsReportSettings settings;
    uint64_t generation = 0;  // changes with every new configuration
    int fd = STDERR_FILENO;
    // Whether fd is to be closed when it is replaced; open_output decides it for an opened output.
    bool own_fd = false;
    bool to_trace = true;
    std::thread thread;
};

Reporter& reporter() {
    static Reporter* r = new Reporter;  // never destroyed, like the components
    return *r;
}

// An empty pattern list selects every component. Otherwise one matching pattern is enough, and a
// component without a name is left out.
bool wanted(const StatsReportSettings& s, const char* name) {
    if (s.patterns.empty()) {
        return true;
    }
    for (const std::string& p : s.patterns) {
        if (name != nullptr && pattern_matches(p, name)) {
            return true;
        }
    }
    return false;
}

// Reports every matching component, each line behind the time of the report.
std::string report_text(const StatsReportSettings& s) {
    // Collected first and reported after the lock is released, because ks_stats_report takes the
    // same non-recursive mutex. A component withdrawn in between gives an error status and is
    // skipped.
    std::vector<ks_trace_component_public*> handles;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.mu);
        for (const auto& [handle, c] : r.components) {
            if (wanted(s, handle->name)) {
                handles.push_back(const_cast<ks_trace_component_public*>(handle));
            }
        }
    }
    const std::string stamp = time_stamp();
    std::string out;
    for (ks_trace_component_public* h : handles) {
        char* text = nullptr;
        if (ks_stats_report(h, &text) != KS_STATS_S_OK || text == nullptr) {
            continue;
        }
        // Puts the stamp before every line, not just before the text: "a 1\nb 2\n" becomes two
        // stamped lines. A last line without a newline gets one.
        for (const char* line = text; *line != '\0';) {
            const char* end = std::strchr(line, '\n');
            size_t n = end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line);
            out.append(stamp).append(" ").append(line, n).append("\n");
            line += n + (end != nullptr ? 1 : 0);
        }
        std::free(text);
    }
    return out;
}

// Called with r.mu held, so a new configuration cannot close or replace the descriptor during the
// write.
void write_report(Reporter& r, const std::string& text) {
    if (r.to_trace) {
        write_trace_output(text);
        return;
    }
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(r.fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Any other error drops the rest of this report; the next period tries again.
        if (n <= 0) {
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void run_reporter() {
    Reporter& r = reporter();
    std::unique_lock<std::mutex> lk(r.mu);
    while (r.settings.interval > 0) {
        const uint64_t generation = r.generation;
        // Counted from the end of the previous report: an interval of 10 seconds and a report that
        // takes 2 give a report about every 12.
        const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(r.settings.interval);
        // Comparing generations lets a spurious wake-up go on waiting for the same due time.
        if (r.wake.wait_until(lk, due, [&] { return r.generation != generation; })) {
            continue;  // new settings: a new period, or the end
        }
        StatsReportSettings s = r.settings;
        // Call-backs may take long, and a configuration must be able to get in meanwhile. If one
        // did, the generation differs below and the text made under the old settings is dropped.
        lk.unlock();
        std::string text = report_text(s);
        lk.lock();
        if (!text.empty() && r.generation == generation) {
            write_report(r, text);
        }
    }
}

}  // namespace

void configure_stats_reporter(const StatsReportSettings& settings) {
    Reporter& r = reporter();
    std::lock_guard<std::mutex> one(r.configure);
    std::thread finished;
    {
        std::lock_guard<std::mutex> g(r.mu);
        // Equal settings suffice only if the thread's state agrees: none for interval 0, one for a
        // positive interval. Otherwise the call goes on and sets that right.
        if (settings == r.settings && (settings.interval == 0) != r.thread.joinable()) {
            return;  // unchanged: the period goes on
        }
        bool own = false;
        int fd = settings.interval > 0 && !settings.output.empty()
                     ? open_output(settings.output, &own)
                     : STDERR_FILENO;
        if (r.own_fd) {
            ::close(r.fd);
        }
        r.fd = fd;
        r.own_fd = own;
        r.to_trace = settings.output.empty();
        r.settings = settings;
        ++r.generation;
        if (settings.interval == 0 && r.thread.joinable()) {
            // Moved out so that the join can happen after mu is released: the thread needs mu to
            // see the zero interval and end, and joining under it would deadlock.
            finished = std::move(r.thread);
        } else if (settings.interval > 0 && !r.thread.joinable()) {
            // The new thread waits for mu at its start, so it begins with the settings stored
            // above.
            r.thread = std::thread(run_reporter);
        }
    }
    r.wake.notify_all();
    if (finished.joinable()) {
        // Also waits for a report that is being made, so the old thread has ended when this
        // returns.
        finished.join();
    }
}

}  // namespace vraudutl

using vraudutl::StatsComponent;

uint32_t ks_stats_register_component(ks_trace_component_public* handle,
                                     const ks_stats_component_t* descriptor) {
    if (descriptor == nullptr) {
        return KS_STATS_S_BAD_ARGUMENT;
    }
    auto c = std::make_shared<StatsComponent>();
    c->d = *descriptor;
    return vraudutl::publish(handle, std::move(c));
}

// The members not set here stay null: on and off then succeed without doing anything, and texts in
// the records are not handed back.
uint32_t ks_stats_register_component(ks_trace_component_public* handle, void* context,
                                     ks_stats_reset_status_fn reset, ks_stats_get_fn read,
                                     uint32_t counters) {
    auto c = std::make_shared<StatsComponent>();
    c->d.context = context;
    c->d.get = read;
    c->d.max_records = counters;
    c->reset_status = reset;
    return vraudutl::publish(handle, std::move(c));
}

uint32_t ks_stats_unregister_component(ks_trace_component_public* handle) {
    if (handle == nullptr) {
        return KS_STATS_S_BAD_HANDLE;
    }
    std::shared_ptr<StatsComponent> c;
    {
        vraudutl::Registry& r = vraudutl::registry();
        std::lock_guard<std::mutex> g(r.mu);
        auto it = r.components.find(handle);
        if (it == r.components.end()) {
            return KS_STATS_S_NOT_REGISTERED;
        }
        // Out of the map first, so no new call can find it; the wait for a running call-back then
        // happens without the registry lock, and other components stay usable.
        c = std::move(it->second);
        r.components.erase(it);
    }
    std::lock_guard<std::mutex> g(c->call);  // waits for a call-back that runs
    c->alive = false;
    return KS_STATS_S_OK;
}

// A component without this call-back still gives KS_STATS_S_OK.
uint32_t ks_stats_on(ks_trace_component_public* handle) {
    return vraudutl::with_component(handle, [](StatsComponent& c) {
        if (c.d.on != nullptr) {
            c.d.on(c.d.context);
        }
    });
}

uint32_t ks_stats_off(ks_trace_component_public* handle) {
    return vraudutl::with_component(handle, [](StatsComponent& c) {
        if (c.d.off != nullptr) {
            c.d.off(c.d.context);
        }
    });
}

uint32_t ks_stats_reset(ks_trace_component_public* handle) {
    return vraudutl::with_component(handle, [](StatsComponent& c) {
        if (c.d.reset != nullptr) {
            // The descriptor's reset goes first; the status that the short form's reset returns is
            // not passed on.
            c.d.reset(c.d.context);
        } else if (c.reset_status != nullptr) {
            c.reset_status(c.d.context);
        }
    });
}

// On failure *text is left as it was. A component without records gives KS_STATS_S_OK and an empty
// text, which the caller must free as well.
uint32_t ks_stats_report(ks_trace_component_public* handle, char** text) {
    if (text == nullptr) {
        return KS_STATS_S_BAD_ARGUMENT;
    }
    std::string report;
    uint32_t st = vraudutl::with_component(handle, [&](StatsComponent& c) {
        if (c.d.get == nullptr || c.d.max_records == 0) {
            return;
        }
        std::vector<ks_stats_record_t> records(c.d.max_records);
        // Fields that get leaves unset thus read as message id 0 and integer 0.
        std::memset(records.data(), 0, records.size() * sizeof(ks_stats_record_t));
        uint32_t count = 0;
        c.d.get(c.d.context, records.data(), &count);
        // Keeps the loop inside the vector. The call-back is not told the capacity, so it must
        // itself keep to the max_records it was registered with.
        if (count > c.d.max_records) {
            count = c.d.max_records;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const ks_stats_record_t& r = records[i];
            report += handle->name != nullptr ? handle->name : "-";
            report += ' ';
            report += vraudutl::format_record(r);
            report += '\n';
            // Texts go back after format_record has copied them into the line, and still under the
            // call lock, so the component cannot be withdrawn before it has them.
            if (c.d.free_text != nullptr) {
                if (r.kind == KS_STATS_LABEL_GIVEBACK && r.label.format != nullptr) {
                    c.d.free_text(c.d.context, const_cast<char*>(r.label.format));
                }
                if (r.value_type == KS_STATS_VALUE_TEXT && r.value.text != nullptr) {
                    c.d.free_text(c.d.context, r.value.text);
                }
            }
        }
    });
    if (st != KS_STATS_S_OK) {
        return st;
    }
    char* out = static_cast<char*>(std::malloc(report.size() + 1));
    if (out == nullptr) {
        return KS_STATS_S_NO_MEMORY;
    }
    std::memcpy(out, report.c_str(), report.size() + 1);
    *text = out;
    return KS_STATS_S_OK;
}

// Takes effect from the next message-id record. The text a resolver returns must stay valid until
// its line is formatted.
void ks_stats_set_label_resolver(ks_stats_label_resolver_fn resolver) {
    vraudutl::g_resolver.store(resolver);
}
