// Audit sinks and events: one JSON line per committed event in its sink's file; log agents
// and pools: the committed bytes of log events in the agents' files.
#include "platform/vraudutl/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <cerrno>

#include "platform/ksutil/settings.h"

namespace {

// One file per sink name, shared by every attachment of the name.
// One sink file. Committers append their lines to `queued` under the lock; the first of them
// becomes the writer and writes the queue out, without the lock, until it is empty, so
// concurrent committers share one write and never wait for the disk while holding the lock.
struct SinkFile {
    std::mutex lock;
    std::string name;
    std::string path;
    int fd = -1;
    std::string queued;
    std::string writing;  // the writer's batch, swapped with queued
    bool writer = false;
    ~SinkFile() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

struct Registry {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<SinkFile>> files;
    std::string qualifier;
    int attached = 0;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

void set(uint32_t* status, uint32_t v) {
    if (status != nullptr) {
        *status = v;
    }
}

// A JSON string literal of the bytes.
void json_string(std::string& out, const std::string& s) {
    out.push_back('"');
    for (size_t i = 0; i < s.size(); ++i) {
        // Printable ASCII other than the quote and the backslash goes over as one run.
        size_t plain = i;
        while (plain < s.size() && s[plain] >= 0x20 && s[plain] < 0x7F && s[plain] != '"' &&
               s[plain] != '\\') {
            ++plain;
        }
        if (plain > i) {
            out.append(s, i, plain - i);
            i = plain - 1;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        char buf[8];
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // A well-formed UTF-8 sequence is copied; any other byte is written as a code point.
            size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
            bool ok = n != 0 && i + n <= s.size();
            for (size_t k = 1; ok && k < n; ++k) {
                ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
            }
            if (ok && n == 3) {
                unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
                ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
            } else if (ok && n == 4) {
                unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
                ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
            }
            if (ok) {
                out.append(s, i, n);
                i += n - 1;
            } else {
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            }
        }
    }
    out.push_back('"');
}

std::string vformat(const char* format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) {
        return {};
    }
    std::string s(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(s.data(), s.size(), format, ap);
    s.resize(static_cast<size_t>(n));
    return s;
}

}  // namespace

struct kslog_pool;

struct vraudit_sink_s {
    std::shared_ptr<SinkFile> file;
    std::string instance;
    int audit_class = 0;
    std::shared_ptr<kslog_pool> pool;  // a log sink: events go to the pool's agents
};

struct vraudit_event_s {
    std::shared_ptr<kslog_pool> pool;
    std::string data;  // a log event's bytes
    std::shared_ptr<SinkFile> file;
    std::string instance;
    int type = 0;
    int outcome = 0;
    std::time_t time = 0;
    std::string items;  // JSON members of the items array, in call order
};

namespace {

void add_item(VRAuditEvent ev, const char* name, const std::string& json_value) {
    if (!ev->items.empty()) {
        ev->items.push_back(',');
    }
    ev->items += "{\"name\":";
    json_string(ev->items, name != nullptr ? name : "");
    ev->items += ",\"value\":";
    ev->items += json_value;
    ev->items.push_back('}');
}

// Writes all of data to fd (short writes and interruptions go on); false on a failure.
bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string quoted(const std::string& s) {
    std::string out;
    json_string(out, s);
    return out;
}

VRAuditSink attach(const char* name, int audit_class, const char* instance, uint32_t* status) {
    if (name == nullptr || *name == '\0') {
        set(status, VRAUDIT_E_BAD_ARGUMENT);
        return nullptr;
    }
    std::string path;
    if (!ks_settings_get("audit-sinks", name, &path) || path.empty()) {
        set(status, VRAUDIT_E_NO_SINK);
        return nullptr;
    }
    Registry& r = registry();
    std::lock_guard g(r.lock);
    auto& f = r.files[std::string(name) + "\n" + path];
    if (!f) {
        f = std::make_shared<SinkFile>();
        f->name = name;
        f->path = path;
    }
    auto* s = new (std::nothrow) vraudit_sink_s{f, instance != nullptr ? instance : "", audit_class, nullptr};
    if (s == nullptr) {
        set(status, VRAUDIT_E_NO_MEMORY);
        return nullptr;
    }
    ++r.attached;
    set(status, VRAUDIT_S_OK);
    return s;
}

// A new event on the sink, or null (no sink, or no memory) with the status set.
vraudit_event_s* new_event(VRAuditSink sink, uint32_t* status) {
    if (sink == nullptr) {
        set(status, VRAUDIT_E_NO_SINK);
        return nullptr;
    }
    auto* ev = new (std::nothrow) vraudit_event_s;
    set(status, ev == nullptr ? VRAUDIT_E_NO_MEMORY : VRAUDIT_S_OK);
    return ev;
}

VRAuditEvent start(VRAuditSink sink, int type, int outcome, uint32_t* status) {
    vraudit_event_s* ev = new_event(sink, status);
    if (ev == nullptr) {
        return nullptr;
    }
    ev->file = sink->file;
    ev->instance = sink->instance;
    ev->type = type;
    ev->outcome = outcome;
    ev->time = std::time(nullptr);
    set(status, VRAUDIT_S_OK);
    return ev;
}

void add_text(VRAuditEvent ev, uint32_t* status, const char* format, va_list ap) {
    if (ev == nullptr || format == nullptr) {
        set(status, ev == nullptr ? VRAUDIT_S_OK : VRAUDIT_E_BAD_ARGUMENT);
        return;
    }
    std::string text = vformat(format, ap);
    add_item(ev, "text", quoted(text));
    set(status, VRAUDIT_S_OK);
}

}  // namespace

// ---- log agents and pools ----

struct kslog_agent_s {
    std::string name;
    std::string path;
    int flush_seconds = 20;
    int64_t rollover = 0;
    size_t capacity = 8192 * 48;  // bytes the queue holds
    size_t buffer_size = 8192;
    int fd = -1;
    int64_t file_size = 0;
    std::mutex lock;
    std::condition_variable work;   // the writer: data, flush or stop
    std::condition_variable room;   // producers: the queue has room
    std::condition_variable done;   // flushers: a write finished
    std::string pending;            // queued bytes
    std::string writing;            // the writer's buffer, swapped with pending
    uint64_t queued_total = 0;      // bytes ever queued
    uint64_t written_total = 0;     // bytes ever handed to the file
    bool stop = false;
    bool flush = false;  // a flusher waits for the queue to be written
    std::thread writer;
};

struct kslog_pool {
    std::mutex lock;
    std::vector<kslog_agent_s*> agents;
};

namespace {

struct LogRegistry {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<kslog_pool>> pools;
};

LogRegistry& log_registry() {
    static LogRegistry* r = new LogRegistry;
    return *r;
}

std::shared_ptr<kslog_pool> find_pool(const char* name, bool create) {
    LogRegistry& r = log_registry();
    std::lock_guard g(r.lock);
    auto it = r.pools.find(name);
    if (it != r.pools.end()) {
        return it->second;
    }
    if (!create) {
        return nullptr;
    }
    auto pool = std::make_shared<kslog_pool>();
    r.pools[name] = pool;
    return pool;
}

bool open_log(kslog_agent_s* a) {
    a->fd = open(a->path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (a->fd < 0) {
        return false;
    }
    struct stat st {};
    a->file_size = fstat(a->fd, &st) == 0 ? st.st_size : 0;
    return true;
}

void roll_over(kslog_agent_s* a) {
    char when[32];
    std::time_t now = std::time(nullptr);
    struct tm t {};
    gmtime_r(&now, &t);
    std::strftime(when, sizeof when, "%Y-%m-%d-%H-%M-%S", &t);
    close(a->fd);
    a->fd = -1;
    std::string moved = a->path + "." + when;
    // Two rollovers within a second keep both files.
    struct stat st {};
    for (int n = 1; stat(moved.c_str(), &st) == 0; ++n) {
        moved = a->path + "." + when + "." + std::to_string(n);
    }
    rename(a->path.c_str(), moved.c_str());
    open_log(a);
}

void write_out(kslog_agent_s* a, const std::string& data) {
    if (data.empty()) {
        return;
    }
    if (a->rollover > 0 && a->file_size > 0 &&
        a->file_size + static_cast<int64_t>(data.size()) > a->rollover) {
        roll_over(a);
    }
    if (a->fd < 0 && !open_log(a)) {
        return;
    }
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(a->fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    a->file_size += static_cast<int64_t>(done);
}

void agent_writer(kslog_agent_s* a) {
    std::unique_lock<std::mutex> lock(a->lock);
    for (;;) {
        a->work.wait_for(lock, std::chrono::seconds(a->flush_seconds > 0 ? a->flush_seconds : 1),
                         [a] {
            return a->stop || a->flush || a->pending.size() >= a->buffer_size;
        });
        a->flush = false;
        if (a->pending.empty()) {
            a->done.notify_all();
            if (a->stop) {
                return;
            }
            continue;
        }
        a->writing.swap(a->pending);
        uint64_t taken = a->writing.size();
        a->room.notify_all();
        lock.unlock();
        write_out(a, a->writing);
        a->writing.clear();
        lock.lock();
        a->written_total += taken;
        a->done.notify_all();
    }
}

void agent_enqueue(kslog_agent_s* a, const char* data, size_t length) {
    std::unique_lock<std::mutex> lock(a->lock);
    // A producer waits while the queue is full; an event larger than the queue goes alone.
    a->room.wait(lock, [a, length] {
        return a->stop || a->pending.empty() || a->pending.size() + length <= a->capacity;
    });
    a->pending.append(data, length);
    a->queued_total += length;
    if (a->pending.size() >= a->buffer_size) {
        a->work.notify_one();
    }
}

void kslog_publish(kslog_pool& pool, const char* data, size_t length) {
    std::lock_guard g(pool.lock);
    for (kslog_agent_s* a : pool.agents) {
        agent_enqueue(a, data, length);
    }
}

// The value of key in a "name=value,name=value" text (the first word may precede it).
std::string config_value(const std::string& config, const char* key) {
    std::string k = std::string(key) + "=";
    size_t at = 0;
    while ((at = config.find(k, at)) != std::string::npos) {
        if (at == 0 || config[at - 1] == ',' || config[at - 1] == ' ') {
            size_t start = at + k.size();
            size_t end = config.find(',', start);
            return config.substr(start, end == std::string::npos ? std::string::npos : end - start);
        }
        at += k.size();
    }
    return {};
}

int64_t config_number(const std::string& config, const char* key, int64_t fallback) {
    std::string v = config_value(config, key);
    if (v.empty()) {
        return fallback;
    }
    char* end = nullptr;
    long long n = std::strtoll(v.c_str(), &end, 10);
    return end != nullptr && *end == '\0' && n >= 0 ? n : fallback;
}

}  // namespace

extern "C" {

VRAuditSink VRAuditAttachSink2(const char* name, int, int, const char*, const char* instance,
                               uint32_t* status) {
    return attach(name, 0, instance, status);
}

VRAuditSink VRAuditAttachSink3(const char*, const char* name, int audit_class, const char*,
                               const char* instance, uint32_t* status) {
    return attach(name, audit_class, instance, status);
}

void VRAuditDetachSink(VRAuditSink* sink, uint32_t* status) {
    if (sink == nullptr || *sink == nullptr) {
        set(status, VRAUDIT_S_OK);
        return;
    }
    {
        Registry& r = registry();
        std::lock_guard g(r.lock);
        --r.attached;
    }
    delete *sink;
    *sink = nullptr;
    set(status, VRAUDIT_S_OK);
}

void VRAuditSetAppQualifier(const char* qualifier) {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    r.qualifier = qualifier != nullptr ? qualifier : "";
}

int VRAuditEventCheck(int, int) {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    return r.attached > 0 ? 1 : 0;
}

VRAuditEvent VRAuditEventStart(VRAuditSink sink, int type, int outcome, uint32_t* status) {
    return start(sink, type, outcome, status);
}

VRAuditEvent KSAuditEventStart(VRAuditSink sink, int action, int outcome, uint32_t* status) {
    return start(sink, action, outcome, status);
}

void VRAuditEventSetNameValue(VRAuditEvent ev, const char* name, const char* value,
                              uint32_t* status) {
    if (ev != nullptr) {
        add_item(ev, name, value != nullptr ? quoted(value) : "null");
    }
    set(status, VRAUDIT_S_OK);
}

void VRAuditEventSetNameVal(VRAuditEvent ev, const char* name, int64_t value, uint32_t* status) {
    if (ev != nullptr) {
        add_item(ev, name, std::to_string(value));
    }
    set(status, VRAUDIT_S_OK);
}

void VRAuditAddResourceAccessHTTPURL(VRAuditEvent ev, const char* url, const char* method,
                                     int status_code, int, int, uint32_t* status) {
    if (ev != nullptr) {
        add_item(ev, "url", quoted(url != nullptr ? url : ""));
        add_item(ev, "method", quoted(method != nullptr ? method : ""));
        add_item(ev, "status", std::to_string(status_code));
    }
    set(status, VRAUDIT_S_OK);
}

void VRAuditEventAddText(VRAuditEvent ev, uint32_t* status, uint32_t, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    add_text(ev, status, format, ap);
    va_end(ap);
}

void KSAuditEventAddText(VRAuditEvent ev, uint32_t* status, uint32_t, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    add_text(ev, status, format, ap);
    va_end(ap);
}

void KSAuditEventAddCommon(VRAuditEvent ev, const ks_audit_common_fields_t* f, uint32_t* status) {
    if (ev == nullptr || f == nullptr) {
        set(status, ev == nullptr ? VRAUDIT_S_OK : VRAUDIT_E_BAD_ARGUMENT);
        return;
    }
    std::string v = "{";
    auto member = [&v](const char* name, const std::string& json) {
        if (v.size() > 1) {
            v.push_back(',');
        }
        v += quoted(name) + ":" + json;
    };
    if (f->kind != 0) {
        member("kind", std::to_string(f->kind));
    }
    if (f->client != nullptr) {
        member("client", quoted(f->client));
    }
    if (f->status != 0) {
        member("status", std::to_string(f->status));
    }
    if (f->resource != nullptr) {
        member("resource", quoted(f->resource));
    }
    v.push_back('}');
    add_item(ev, "common", v);
    set(status, VRAUDIT_S_OK);
}

void VRAuditEventAddPerfInfo(VRAuditEvent ev, const char* name, const char* description,
                             uint64_t count, const char* units, int64_t v1, int64_t v2, int64_t v3,
                             const char* kind, uint32_t* status) {
    if (ev != nullptr) {
        std::string v = "{\"description\":" + quoted(description != nullptr ? description : "") +
                        ",\"count\":" + std::to_string(count) +
                        ",\"units\":" + quoted(units != nullptr ? units : "") +
                        ",\"values\":[" + std::to_string(v1) + "," + std::to_string(v2) + "," +
                        std::to_string(v3) + "],\"kind\":" + quoted(kind != nullptr ? kind : "") +
                        "}";
        add_item(ev, name, v);
    }
    set(status, VRAUDIT_S_OK);
}

void KSLogEventCommit(VRAuditEvent* event, uint32_t* status) {
    if (event == nullptr || *event == nullptr) {
        set(status, VRAUDIT_S_OK);
        return;
    }
    std::unique_ptr<vraudit_event_s> ev(*event);
    *event = nullptr;
    if (ev->pool) {
        kslog_publish(*ev->pool, ev->data.data(), ev->data.size());
        set(status, VRAUDIT_S_OK);
        return;
    }
    std::string qualifier;
    {
        Registry& r = registry();
        std::lock_guard g(r.lock);
        qualifier = r.qualifier;
    }
    char when[32];
    struct tm t {};
    gmtime_r(&ev->time, &t);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &t);
    std::string line;
    line.reserve(ev->items.size() + qualifier.size() + ev->instance.size() +
                 ev->file->name.size() + 128);
    line += "{\"time\":\"";
    line += when;
    line += "\",\"qualifier\":";
    json_string(line, qualifier);
    line += ",\"instance\":";
    json_string(line, ev->instance);
    line += ",\"sink\":";
    json_string(line, ev->file->name);
    line += ",\"type\":";
    line += std::to_string(ev->type);
    line += ",\"outcome\":";
    line += std::to_string(ev->outcome);
    line += ",\"items\":[";
    line += ev->items;
    line += "]}\n";
    SinkFile& f = *ev->file;
    std::unique_lock g(f.lock);
    if (f.fd < 0) {
        f.fd = open(f.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    if (f.fd < 0) {
        set(status, VRAUDIT_E_WRITE);
        return;
    }
    f.queued += line;
    if (f.writer) {
        // The committer writing now takes this line in its next batch, in commit order.
        set(status, VRAUDIT_S_OK);
        return;
    }
    f.writer = true;
    bool written = true;
    while (!f.queued.empty()) {
        f.writing.swap(f.queued);
        g.unlock();
        written = write_all(f.fd, f.writing) && written;
        f.writing.clear();
        g.lock();
    }
    f.writer = false;
    set(status, written ? VRAUDIT_S_OK : VRAUDIT_E_WRITE);
}

void KSLogEventDiscard(VRAuditEvent* event, uint32_t* status) {
    if (event != nullptr) {
        delete *event;
        *event = nullptr;
    }
    set(status, VRAUDIT_S_OK);
}

KSLogAgent KSLogConfigureAgent(const char* name, const char* config, uint32_t* status) {
    if (name == nullptr || config == nullptr) {
        set(status, VRAUDIT_E_BAD_ARGUMENT);
        return nullptr;
    }
    std::string text = config;
    std::string path = config_value(text, "path");
    if (path.empty()) {
        set(status, VRAUDIT_E_BAD_ARGUMENT);
        return nullptr;
    }
    auto agent = std::make_unique<kslog_agent_s>();
    agent->name = name;
    agent->path = path;
    agent->flush_seconds = static_cast<int>(config_number(text, "flush", 20));
    agent->rollover = config_number(text, "rollover", 0);
    int64_t buffer = config_number(text, "buffer_size", 8192);
    int64_t queue = config_number(text, "queue_size", 48);
    agent->buffer_size = static_cast<size_t>(buffer > 0 ? buffer : 8192);
    agent->capacity = agent->buffer_size * static_cast<size_t>(queue > 0 ? queue : 48);
    agent->pending.reserve(agent->buffer_size);
    agent->writing.reserve(agent->buffer_size);
    if (!open_log(agent.get())) {
        set(status, VRAUDIT_E_WRITE);
        return nullptr;
    }
    kslog_agent_s* a = agent.release();
    a->writer = std::thread(agent_writer, a);
    std::shared_ptr<kslog_pool> pool = find_pool(name, true);
    {
        std::lock_guard g(pool->lock);
        pool->agents.push_back(a);
    }
    set(status, VRAUDIT_S_OK);
    return a;
}

void KSLogFlushAgent(KSLogAgent a) {
    if (a == nullptr) {
        return;
    }
    std::unique_lock<std::mutex> lock(a->lock);
    uint64_t target = a->queued_total;
    a->flush = true;
    a->work.notify_one();
    a->done.wait(lock, [a, target] { return a->written_total >= target; });
}

void KSLogDestroyAgent(KSLogAgent* agent, uint32_t* status) {
    if (agent == nullptr || *agent == nullptr) {
        set(status, VRAUDIT_S_OK);
        return;
    }
    kslog_agent_s* a = *agent;
    *agent = nullptr;
    if (std::shared_ptr<kslog_pool> pool = find_pool(a->name.c_str(), false)) {
        std::lock_guard g(pool->lock);
        auto& v = pool->agents;
        v.erase(std::remove(v.begin(), v.end(), a), v.end());
    }
    {
        std::lock_guard g(a->lock);
        a->stop = true;
        a->work.notify_one();
        a->room.notify_all();
    }
    a->writer.join();
    if (a->fd >= 0) {
        close(a->fd);
    }
    delete a;
    set(status, VRAUDIT_S_OK);
}

int KSLogPoolHasObservers(const char* name) {
    if (name == nullptr) {
        return 0;
    }
    std::shared_ptr<kslog_pool> pool = find_pool(name, false);
    if (!pool) {
        return 0;
    }
    std::lock_guard g(pool->lock);
    return pool->agents.empty() ? 0 : 1;
}

VRAuditSink KSLogAttachSink(const char* name, uint32_t* status) {
    if (KSLogPoolHasObservers(name) == 0) {
        set(status, VRAUDIT_E_NO_SINK);
        return nullptr;
    }
    auto* s = new (std::nothrow) vraudit_sink_s;
    if (s == nullptr) {
        set(status, VRAUDIT_E_NO_MEMORY);
        return nullptr;
    }
    s->pool = find_pool(name, false);
    set(status, VRAUDIT_S_OK);
    return s;
}

void KSLogDetachSink(VRAuditSink* sink, uint32_t* status) {
    if (sink != nullptr) {
        delete *sink;
        *sink = nullptr;
    }
    set(status, VRAUDIT_S_OK);
}

VRAuditEvent KSLogEventStart(VRAuditSink sink, uint32_t* status) {
    vraudit_event_s* ev = new_event(sink != nullptr && sink->pool ? sink : nullptr, status);
    if (ev != nullptr) {
        ev->pool = sink->pool;
    }
    return ev;
}

void KSLogEventAddData(VRAuditEvent ev, const char* data, uint64_t length, uint32_t* status) {
    if (ev != nullptr && data != nullptr) {
        ev->data.append(data, static_cast<size_t>(length));
    }
    set(status, VRAUDIT_S_OK);
}

void KSLogPublish(VRAuditSink sink, const char* data, uint64_t length, uint32_t* status) {
    if (sink == nullptr || !sink->pool) {
        set(status, VRAUDIT_E_NO_SINK);
        return;
    }
    if (data != nullptr) {
        kslog_publish(*sink->pool, data, static_cast<size_t>(length));
    }
    set(status, VRAUDIT_S_OK);
}

void KSLogEvent(const char* name, const char* format, ...) {
    std::shared_ptr<kslog_pool> pool = name != nullptr ? find_pool(name, false) : nullptr;
    if (!pool || format == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    kslog_publish(*pool, text.data(), text.size());
}
}  // extern "C"
