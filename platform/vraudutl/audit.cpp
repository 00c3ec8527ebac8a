// Audit sinks and events: one JSON line per committed event in its sink's file; log agents
// and pools: the committed bytes of log events in the agents' files.
#include "platform/vraudutl/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/ksutil/log_escape.h"
#include "platform/ksutil/settings.h"

namespace {

// A deferred file's writer waits this long after the first line of a batch for more lines,
// unless a flusher waits.
constexpr auto kDeferLinger = std::chrono::milliseconds(1);
// Committers to a deferred file wait while this many of its lines are not written.
constexpr uint64_t kDeferLimit = 16384;
// Lanes of a deferred file: a committer queues in the lane of its thread number.
constexpr unsigned int kLanes = 16;
// Finished events a thread keeps for its next ones, and the buffer size beyond which one is
// freed rather than kept.
constexpr size_t kSpareEvents = 4;
constexpr size_t kSpareCapacity = 64 * 1024;

// Lines of a deferred file that one lane holds, each with its ticket, in ticket order.
struct Lane {
    struct Line {
        uint64_t ticket;
        size_t length;
    };
    alignas(64) std::mutex lock;
    std::string data;
    std::vector<Line> lines;
};

// One sink file, shared by every attachment of its name and kept for the life of the process.
// Written at once (the default), committers append their whole lines to `queued` under the
// lock, and the first committer that finds no write in progress writes the queue out, without
// the lock, until it is empty: concurrent committers share one write and never wait for the
// disk while holding the lock. Deferred, a committer draws a ticket, the place of its line in
// the file, and queues the line in its lane, both under the lane's lock; the file's writer
// thread gathers the lanes' lines below the tickets drawn so far and writes them in ticket
// order, one write a batch, while the committers go on.
struct SinkFile {
    std::mutex lock;
    std::string name;
    std::string path;
    int fd = -1;
    std::string queued;
    std::string writing;        // the batch being written, swapped with queued
    bool writer = false;        // a write is in progress
    bool flush = false;         // a flusher waits for the deferred lines
    uint64_t queued_total = 0;  // bytes ever queued at once
    uint64_t written_total = 0; // bytes ever taken by a write at once
    std::condition_variable work;  // the writer thread: lines, a flush
    std::condition_variable done;  // flushers and waiting committers: a write ended
    // Deferred writing.
    std::atomic<bool> deferred{false};
    std::unique_ptr<Lane[]> lanes;
    std::atomic<uint64_t> tickets{0};  // tickets drawn
    std::atomic<uint64_t> written{0};  // every line below this ticket was written
    std::atomic<bool> idle{false};     // the writer thread waits for a first line
    std::atomic<bool> failed{false};   // a write failed since a commit last reported one
    std::thread thread;
};

unsigned int thread_number() {
    static std::atomic<unsigned int> threads{0};
    thread_local const unsigned int number = threads.fetch_add(1, std::memory_order_relaxed);
    return number;
}

struct Registry {
    std::mutex lock;
    std::map<std::string, std::unique_ptr<SinkFile>> files;  // never shrinks
    std::string qualifier = "\"\"";                          // as a JSON string
    std::atomic<uint64_t> qualifier_version{0};
    std::atomic<int> attached{0};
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

// Appends a JSON string literal of the bytes.
void json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (size_t i = 0; i < s.size(); ++i) {
        // Printable ASCII other than the quote and the backslash goes over as one run.
        size_t plain = i;
        while (plain < s.size() && s[plain] >= 0x20 && s[plain] < 0x7F && s[plain] != '"' &&
               s[plain] != '\\') {
            ++plain;
        }
        if (plain > i) {
            out.append(s.data() + i, plain - i);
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
            // A well-formed UTF-8 sequence is copied, except a character that ends or reorders
            // a line for a reader that knows Unicode, written as its escape; any other byte is
            // written as a code point.
            size_t n = ks_utf8_sequence_length(s.data() + i, s.size() - i);
            if (n != 0 && ks_utf8_line_breaker(s.data() + i, n) != 0) {
                const auto* u = reinterpret_cast<const unsigned char*>(s.data() + i);
                unsigned code = n == 2 ? (u[0] & 0x1Fu) << 6 | (u[1] & 0x3Fu)
                                       : (u[0] & 0x0Fu) << 12 | (u[1] & 0x3Fu) << 6 | (u[2] & 0x3Fu);
                std::snprintf(buf, sizeof buf, "\\u%04x", code);
                out += buf;
                i += n - 1;
            } else if (n != 0) {
                out.append(s.data() + i, n);
                i += n - 1;
            } else {
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            }
        }
    }
    out.push_back('"');
}

void json_string(std::string& out, const char* s) {
    json_string(out, std::string_view(s != nullptr ? s : ""));
}

template <class N>
void append_number(std::string& out, N value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<size_t>(r.ptr - buf));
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
    SinkFile* file = nullptr;
    std::string head;  // ,"instance":...,"sink":... of its events
    int audit_class = 0;
    std::shared_ptr<kslog_pool> pool;  // a log sink: events go to the pool's agents
};

struct vraudit_event_s {
    std::shared_ptr<kslog_pool> pool;
    std::string data;  // a log event's bytes
    SinkFile* file = nullptr;
    std::time_t time = 0;
    std::string head;   // ,"instance":...,"sink":...,"type":N,"outcome":N
    std::string items;  // JSON members of the items array, in call order
};

namespace {

// What a thread keeps between its events: finished events for reuse, the last qualifier and
// time texts, the line it builds.
struct ThreadState {
    std::vector<vraudit_event_s*> spare;
    uint64_t qualifier_version = ~uint64_t{0};
    std::string qualifier;
    std::time_t when = -1;
    char when_text[32] = {};
    std::string line;
    ThreadState() { spare.reserve(kSpareEvents); }
    ~ThreadState();
};

thread_local bool t_state_gone = false;

ThreadState::~ThreadState() {
    for (vraudit_event_s* ev : spare) {
        delete ev;
    }
    t_state_gone = true;
}

ThreadState* thread_state() {
    if (t_state_gone) {
        return nullptr;
    }
    thread_local ThreadState state;
    return &state;
}

// A new event on the sink, or null (no sink, or no memory) with the status set.
vraudit_event_s* new_event(VRAuditSink sink, uint32_t* status) {
    if (sink == nullptr) {
        set(status, VRAUDIT_E_NO_SINK);
        return nullptr;
    }
    vraudit_event_s* ev = nullptr;
    ThreadState* ts = thread_state();
    if (ts != nullptr && !ts->spare.empty()) {
        ev = ts->spare.back();
        ts->spare.pop_back();
    } else {
        ev = new (std::nothrow) vraudit_event_s;
    }
    set(status, ev == nullptr ? VRAUDIT_E_NO_MEMORY : VRAUDIT_S_OK);
    return ev;
}

// Frees a finished event, or keeps it, emptied, for the thread's next one.
void release(vraudit_event_s* ev) {
    ThreadState* ts = thread_state();
    if (ts == nullptr || ts->spare.size() >= kSpareEvents || ev->items.capacity() > kSpareCapacity ||
        ev->data.capacity() > kSpareCapacity) {
        delete ev;
        return;
    }
    ev->pool.reset();
    ev->data.clear();
    ev->file = nullptr;
    ev->head.clear();
    ev->items.clear();
    ts->spare.push_back(ev);
}

void begin_item(VRAuditEvent ev, const char* name) {
    if (!ev->items.empty()) {
        ev->items.push_back(',');
    }
    ev->items += "{\"name\":";
    json_string(ev->items, name);
    ev->items += ",\"value\":";
}

void end_item(VRAuditEvent ev) { ev->items.push_back('}'); }

void text_item(VRAuditEvent ev, const char* name, std::string_view value) {
    begin_item(ev, name);
    json_string(ev->items, value);
    end_item(ev);
}

template <class N>
void number_item(VRAuditEvent ev, const char* name, N value) {
    begin_item(ev, name);
    append_number(ev->items, value);
    end_item(ev);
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
    auto* s = new (std::nothrow) vraudit_sink_s;
    if (s == nullptr) {
        set(status, VRAUDIT_E_NO_MEMORY);
        return nullptr;
    }
    s->audit_class = audit_class;
    s->head = ",\"instance\":";
    json_string(s->head, instance);
    s->head += ",\"sink\":";
    json_string(s->head, name);
    Registry& r = registry();
    std::lock_guard g(r.lock);
    auto& f = r.files[std::string(name) + "\n" + path];
    if (!f) {
        f = std::make_unique<SinkFile>();
        f->name = name;
        f->path = path;
    }
    s->file = f.get();
    r.attached.fetch_add(1, std::memory_order_relaxed);
    set(status, VRAUDIT_S_OK);
    return s;
}

VRAuditEvent start(VRAuditSink sink, int type, int outcome, uint32_t* status) {
    if (sink != nullptr && sink->file == nullptr) {
        sink = nullptr;  // a log sink takes log events only
    }
    vraudit_event_s* ev = new_event(sink, status);
    if (ev == nullptr) {
        return nullptr;
    }
    ev->file = sink->file;
    ev->head = sink->head;
    ev->head += ",\"type\":";
    append_number(ev->head, type);
    ev->head += ",\"outcome\":";
    append_number(ev->head, outcome);
    ev->time = std::time(nullptr);
    set(status, VRAUDIT_S_OK);
    return ev;
}

void add_text(VRAuditEvent ev, uint32_t* status, const char* format, va_list ap) {
    if (ev == nullptr || format == nullptr) {
        set(status, ev == nullptr ? VRAUDIT_S_OK : VRAUDIT_E_BAD_ARGUMENT);
        return;
    }
    char buf[512];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(buf, sizeof buf, format, copy);
    va_end(copy);
    if (n < 0) {
        text_item(ev, "text", std::string_view());
    } else if (static_cast<size_t>(n) < sizeof buf) {
        text_item(ev, "text", std::string_view(buf, static_cast<size_t>(n)));
    } else {
        text_item(ev, "text", vformat(format, ap));
    }
    set(status, VRAUDIT_S_OK);
}

// The file writes the queue out itself: the first committer to find no write in progress
// writes until the queue is empty; false when one of its writes failed.
bool write_queue(SinkFile& f, std::unique_lock<std::mutex>& g) {
    f.writer = true;
    bool written = true;
    while (!f.queued.empty()) {
        f.writing.swap(f.queued);
        g.unlock();
        written = write_all(f.fd, f.writing) && written;
        g.lock();
        f.written_total += f.writing.size();
        f.writing.clear();
    }
    f.writer = false;
    f.done.notify_all();
    if (f.deferred.load()) {
        f.work.notify_one();
    }
    return written;
}

// Takes the lines below the limit out of the lane: their data and their tickets and lengths.
void take_lines(Lane& lane, uint64_t limit, std::string& data, std::vector<Lane::Line>& lines) {
    data.clear();
    lines.clear();
    std::lock_guard l(lane.lock);
    if (lane.lines.empty()) {
        return;
    }
    if (lane.lines.back().ticket < limit) {
        data.swap(lane.data);
        lines.swap(lane.lines);
        return;
    }
    // Lines drawn after the limit stay for the next batch.
    size_t n = 0;
    size_t bytes = 0;
    while (n < lane.lines.size() && lane.lines[n].ticket < limit) {
        bytes += lane.lines[n++].length;
    }
    data.assign(lane.data, 0, bytes);
    lane.data.erase(0, bytes);
    lines.assign(lane.lines.begin(), lane.lines.begin() + static_cast<std::ptrdiff_t>(n));
    lane.lines.erase(lane.lines.begin(), lane.lines.begin() + static_cast<std::ptrdiff_t>(n));
}

// The writer thread of a deferred file.
void deferred_writer(SinkFile* f) {
    struct Place {
        uint64_t ticket;
        unsigned int lane;
        size_t offset;
        size_t length;
    };
    std::vector<std::string> data(kLanes);
    std::vector<std::vector<Lane::Line>> lines(kLanes);
    std::vector<Place> order;
    std::string out;
    std::unique_lock g(f->lock);
    for (;;) {
        f->idle.store(true);
        f->work.wait(g, [f] { return !f->writer && f->tickets.load() > f->written.load(); });
        f->idle.store(false);
        if (!f->flush) {
            f->work.wait_for(g, kDeferLinger, [f] { return f->flush; });
        }
        f->flush = false;
        f->writer = true;
        // Every ticket below the limit was drawn, and its line queued, under its lane's lock:
        // taking each lane's lock after reading the limit finds all of them.
        const uint64_t limit = f->tickets.load();
        g.unlock();
        order.clear();
        for (unsigned int i = 0; i < kLanes; ++i) {
            take_lines(f->lanes[i], limit, data[i], lines[i]);
            size_t offset = 0;
            for (const Lane::Line& line : lines[i]) {
                order.push_back({line.ticket, i, offset, line.length});
                offset += line.length;
            }
        }
        std::sort(order.begin(), order.end(),
                  [](const Place& a, const Place& b) { return a.ticket < b.ticket; });
        out.clear();
        for (const Place& p : order) {
            out.append(data[p.lane], p.offset, p.length);
        }
        const bool ok = write_all(f->fd, out);
        if (out.capacity() > 16 * kSpareCapacity) {
            std::string().swap(out);
        }
        g.lock();
        if (!ok) {
            f->failed.store(true);
        }
        f->written.store(limit);
        f->writer = false;
        f->done.notify_all();
    }
}

// Queues a whole line of a deferred file in the lane of the thread.
uint32_t defer_line(SinkFile& f, const std::string& line) {
    if (f.tickets.load(std::memory_order_relaxed) - f.written.load(std::memory_order_relaxed) >=
        kDeferLimit) {
        std::unique_lock g(f.lock);
        f.done.wait(g, [&f] { return f.tickets.load() - f.written.load() < kDeferLimit; });
    }
    Lane& lane = f.lanes[thread_number() % kLanes];
    {
        std::lock_guard l(lane.lock);
        const uint64_t ticket = f.tickets.fetch_add(1);
        lane.data += line;
        lane.lines.push_back({ticket, line.size()});
    }
    if (f.idle.load()) {
        // Taking the lock orders this notice after the writer's test of the tickets.
        { std::lock_guard g(f.lock); }
        f.work.notify_one();
    }
    if (f.failed.load(std::memory_order_relaxed) && f.failed.exchange(false)) {
        return VRAUDIT_E_WRITE;
    }
    return VRAUDIT_S_OK;
}

// Appends a whole line to the file's queue and writes it or leaves it to the writer.
uint32_t commit_line(SinkFile& f, const std::string& line) {
    if (f.deferred.load(std::memory_order_acquire)) {
        return defer_line(f, line);
    }
    std::unique_lock g(f.lock);
    if (f.fd < 0) {
        f.fd = open(f.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    if (f.fd < 0) {
        return VRAUDIT_E_WRITE;
    }
    f.queued += line;
    f.queued_total += line.size();
    if (f.writer) {
        // The committer writing now takes this line in its next batch, in commit order.
        return VRAUDIT_S_OK;
    }
    return write_queue(f, g) ? VRAUDIT_S_OK : VRAUDIT_E_WRITE;
}

// Waits until everything committed to the file so far has been written.
void flush_file(SinkFile& f) {
    std::unique_lock g(f.lock);
    const uint64_t bytes = f.queued_total;
    const uint64_t tickets = f.tickets.load();
    auto written = [&f, bytes, tickets] {
        return f.written_total >= bytes && f.written.load() >= tickets;
    };
    if (written()) {
        return;
    }
    f.flush = true;
    f.work.notify_one();
    f.done.wait(g, written);
}

void flush_deferred_files() {
    std::vector<SinkFile*> files;
    {
        Registry& r = registry();
        std::lock_guard g(r.lock);
        for (auto& [key, f] : r.files) {
            files.push_back(f.get());
        }
    }
    for (SinkFile* f : files) {
        if (f->deferred.load()) {
            flush_file(*f);
        }
    }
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
    bool reopen = false;       // the file is to be opened afresh after what is queued
    uint64_t reopened = 0;     // times the writer did so
    bool writer_gone = false;  // the writer has ended: late lines are written by their publisher
    std::thread writer;
    ~kslog_agent_s() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// A pool's agents change only as agents are configured and destroyed; each change bumps the
// version, under the lock. Publishers keep their thread's copy of the list (holding the
// agents) and take the lock only when the version has moved.
struct kslog_pool {
    std::mutex lock;
    std::vector<std::shared_ptr<kslog_agent_s>> agents;
    std::atomic<uint64_t> version{1};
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

// Closes the file and opens the path again (the writer only).
void reopen_log(kslog_agent_s* a) {
    if (a->fd >= 0) {
        close(a->fd);
        a->fd = -1;
    }
    open_log(a);
}

void agent_writer(kslog_agent_s* a) {
    std::unique_lock<std::mutex> lock(a->lock);
    for (;;) {
        a->work.wait_for(lock, std::chrono::seconds(a->flush_seconds > 0 ? a->flush_seconds : 1),
                         [a] {
            return a->stop || a->flush || a->reopen || a->pending.size() >= a->buffer_size;
        });
        a->flush = false;
        // A reopen asked for takes effect after the lines queued until now.
        bool reopen = a->reopen;
        a->reopen = false;
        if (a->pending.empty()) {
            if (reopen) {
                lock.unlock();
                reopen_log(a);
                lock.lock();
                ++a->reopened;
            }
            a->done.notify_all();
            if (a->stop) {
                a->writer_gone = true;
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
        if (reopen) {
            reopen_log(a);
        }
        lock.lock();
        a->written_total += taken;
        a->reopened += reopen ? 1 : 0;
        a->done.notify_all();
    }
}

void agent_enqueue(kslog_agent_s* a, const char* data, size_t length) {
    std::unique_lock<std::mutex> lock(a->lock);
    // A publisher whose copy of the pool's list still held the agent when it was destroyed
    // writes its line itself, in order with any other late line, so that none is lost.
    if (a->writer_gone) {
        write_out(a, std::string(data, length));
        a->queued_total += length;
        a->written_total += length;
        return;
    }
    // A producer waits while the queue is full; an event larger than the queue goes alone.
    a->room.wait(lock, [a, length] {
        return a->stop || a->pending.empty() || a->pending.size() + length <= a->capacity;
    });
    bool was_short = a->pending.size() < a->buffer_size;
    a->pending.append(data, length);
    a->queued_total += length;
    // The writer is woken once, when the queue first fills a buffer (a waiting writer has
    // seen it short), and after the unlock, so that it does not wake to wait on the lock.
    bool wake = was_short && a->pending.size() >= a->buffer_size;
    lock.unlock();
    if (wake) {
        a->work.notify_one();
    }
}

// A thread's copy of a pool's agents, as of a version of the list. An agent destroyed
// meanwhile stays allocated while a copy holds it, and takes no more lines.
struct pool_view {
    const kslog_pool* pool;
    uint64_t version;
    std::vector<std::shared_ptr<kslog_agent_s>> agents;
};

// The thread's views, reached through a plain thread-local pointer: one look-up of the
// thread's storage a line, where a thread-local with a destructor costs a guard's look-up as
// well (the library may be loaded by dlopen: no initial-exec storage).
thread_local std::vector<pool_view>* t_views = nullptr;

[[gnu::noinline]] std::vector<pool_view>& make_thread_views() {
    struct Owner {
        std::vector<pool_view> views;
        ~Owner() { t_views = nullptr; }
    };
    thread_local Owner owner;
    t_views = &owner.views;
    return owner.views;
}

void kslog_publish(kslog_pool& pool, const char* data, size_t length) {
    // Pools live as long as the process.
    std::vector<pool_view>& views = t_views != nullptr ? *t_views : make_thread_views();
    pool_view* view = nullptr;
    for (pool_view& v : views) {
        if (v.pool == &pool) {
            view = &v;
            break;
        }
    }
    if (view == nullptr) {
        view = &views.emplace_back(pool_view{&pool, 0, {}});
    }
    if (pool.version.load(std::memory_order_acquire) != view->version) {
        std::lock_guard g(pool.lock);
        view->agents = pool.agents;
        view->version = pool.version.load(std::memory_order_relaxed);
    }
    for (const std::shared_ptr<kslog_agent_s>& a : view->agents) {
        agent_enqueue(a.get(), data, length);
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
    if (SinkFile* f = (*sink)->file) {
        registry().attached.fetch_sub(1, std::memory_order_relaxed);
        flush_file(*f);
    }
    delete *sink;
    *sink = nullptr;
    set(status, VRAUDIT_S_OK);
}

void VRAuditSinkSetDeferred(VRAuditSink sink, uint32_t* status) {
    if (sink == nullptr || sink->file == nullptr) {
        set(status, VRAUDIT_E_BAD_ARGUMENT);
        return;
    }
    SinkFile& f = *sink->file;
    {
        std::lock_guard g(f.lock);
        if (!f.deferred.load()) {
            // The writer thread writes without opening: a file that cannot be opened stays
            // written at once, where each commit reports it.
            if (f.fd < 0) {
                f.fd = open(f.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            }
            if (f.fd < 0) {
                set(status, VRAUDIT_E_WRITE);
                return;
            }
            auto lanes = std::unique_ptr<Lane[]>(new (std::nothrow) Lane[kLanes]);
            if (!lanes) {
                set(status, VRAUDIT_E_NO_MEMORY);
                return;
            }
            f.lanes = std::move(lanes);
            try {
                f.thread = std::thread(deferred_writer, &f);
            } catch (const std::system_error&) {
                f.lanes.reset();
                set(status, VRAUDIT_E_NO_MEMORY);
                return;
            }
            f.deferred.store(true, std::memory_order_release);
        }
    }
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(flush_deferred_files); });
    set(status, VRAUDIT_S_OK);
}

void VRAuditFlush(void) { flush_deferred_files(); }

void VRAuditSetAppQualifier(const char* qualifier) {
    Registry& r = registry();
    std::string q;
    json_string(q, qualifier);
    std::lock_guard g(r.lock);
    r.qualifier = std::move(q);
    r.qualifier_version.fetch_add(1, std::memory_order_release);
}

int VRAuditEventCheck(int, int) {
    return registry().attached.load(std::memory_order_relaxed) > 0 ? 1 : 0;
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
        begin_item(ev, name);
        if (value != nullptr) {
            json_string(ev->items, value);
        } else {
            ev->items += "null";
        }
        end_item(ev);
    }
    set(status, VRAUDIT_S_OK);
}

void VRAuditEventSetNameVal(VRAuditEvent ev, const char* name, int64_t value, uint32_t* status) {
    if (ev != nullptr) {
        number_item(ev, name, value);
    }
    set(status, VRAUDIT_S_OK);
}

void VRAuditAddResourceAccessHTTPURL(VRAuditEvent ev, const char* url, const char* method,
                                     int status_code, int, int, uint32_t* status) {
    if (ev != nullptr) {
        text_item(ev, "url", url != nullptr ? url : "");
        text_item(ev, "method", method != nullptr ? method : "");
        number_item(ev, "status", status_code);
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
    begin_item(ev, "common");
    std::string& v = ev->items;
    v.push_back('{');
    bool first = true;
    auto member = [&v, &first](const char* name) {
        if (!first) {
            v.push_back(',');
        }
        first = false;
        json_string(v, name);
        v.push_back(':');
    };
    if (f->kind != 0) {
        member("kind");
        append_number(v, f->kind);
    }
    if (f->client != nullptr) {
        member("client");
        json_string(v, f->client);
    }
    if (f->status != 0) {
        member("status");
        append_number(v, f->status);
    }
    if (f->resource != nullptr) {
        member("resource");
        json_string(v, f->resource);
    }
    v.push_back('}');
    end_item(ev);
    set(status, VRAUDIT_S_OK);
}

void VRAuditEventAddPerfInfo(VRAuditEvent ev, const char* name, const char* description,
                             uint64_t count, const char* units, int64_t v1, int64_t v2, int64_t v3,
                             const char* kind, uint32_t* status) {
    if (ev != nullptr) {
        begin_item(ev, name);
        std::string& v = ev->items;
        v += "{\"description\":";
        json_string(v, description);
        v += ",\"count\":";
        append_number(v, count);
        v += ",\"units\":";
        json_string(v, units);
        v += ",\"values\":[";
        append_number(v, v1);
        v.push_back(',');
        append_number(v, v2);
        v.push_back(',');
        append_number(v, v3);
        v += "],\"kind\":";
        json_string(v, kind);
        v.push_back('}');
        end_item(ev);
    }
    set(status, VRAUDIT_S_OK);
}

void KSLogEventCommit(VRAuditEvent* event, uint32_t* status) {
    if (event == nullptr || *event == nullptr) {
        set(status, VRAUDIT_S_OK);
        return;
    }
    vraudit_event_s* ev = *event;
    *event = nullptr;
    if (ev->pool) {
        kslog_publish(*ev->pool, ev->data.data(), ev->data.size());
        release(ev);
        set(status, VRAUDIT_S_OK);
        return;
    }
    ThreadState* ts = thread_state();
    std::optional<ThreadState> gone;  // the thread is ending: a state of this call only
    ThreadState& s = ts != nullptr ? *ts : gone.emplace();
    Registry& r = registry();
    if (r.qualifier_version.load(std::memory_order_acquire) != s.qualifier_version) {
        std::lock_guard g(r.lock);
        s.qualifier = r.qualifier;
        s.qualifier_version = r.qualifier_version.load(std::memory_order_relaxed);
    }
    if (ev->time != s.when) {
        struct tm t {};
        gmtime_r(&ev->time, &t);
        std::strftime(s.when_text, sizeof s.when_text, "%Y-%m-%dT%H:%M:%SZ", &t);
        s.when = ev->time;
    }
    std::string& line = s.line;
    line.clear();
    line += "{\"time\":\"";
    line += s.when_text;
    line += "\",\"qualifier\":";
    line += s.qualifier;
    line += ev->head;
    line += ",\"items\":[";
    line += ev->items;
    line += "]}\n";
    set(status, commit_line(*ev->file, line));
    if (line.capacity() > kSpareCapacity) {
        std::string().swap(line);
    }
    release(ev);
}

void KSLogEventDiscard(VRAuditEvent* event, uint32_t* status) {
    if (event != nullptr && *event != nullptr) {
        release(*event);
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
    std::shared_ptr<kslog_agent_s> a(agent.release());
    a->writer = std::thread(agent_writer, a.get());
    std::shared_ptr<kslog_pool> pool = find_pool(name, true);
    {
        std::lock_guard g(pool->lock);
        pool->agents.push_back(a);
        pool->version.fetch_add(1, std::memory_order_release);
    }
    set(status, VRAUDIT_S_OK);
    return a.get();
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

void KSLogReopenAgent(KSLogAgent a) {
    if (a == nullptr) {
        return;
    }
    std::unique_lock<std::mutex> lock(a->lock);
    if (a->writer_gone) {
        return;
    }
    uint64_t target = a->reopened + 1;
    a->reopen = true;
    a->work.notify_one();
    a->done.wait(lock, [a, target] { return a->reopened >= target || a->writer_gone; });
}

void KSLogDestroyAgent(KSLogAgent* agent, uint32_t* status) {
    if (agent == nullptr || *agent == nullptr) {
        set(status, VRAUDIT_S_OK);
        return;
    }
    kslog_agent_s* a = *agent;
    *agent = nullptr;
    // Publishers' copies of the list may hold the agent a while after this: it is freed with
    // the last of them, stopped and closed here.
    std::shared_ptr<kslog_agent_s> held;
    if (std::shared_ptr<kslog_pool> pool = find_pool(a->name.c_str(), false)) {
        std::lock_guard g(pool->lock);
        auto& v = pool->agents;
        auto it = std::find_if(v.begin(), v.end(), [a](const auto& p) { return p.get() == a; });
        if (it != v.end()) {
            held = std::move(*it);
            v.erase(it);
            pool->version.fetch_add(1, std::memory_order_release);
        }
    }
    if (held == nullptr) {
        set(status, VRAUDIT_S_OK);  // not a configured agent
        return;
    }
    {
        std::lock_guard g(a->lock);
        a->stop = true;
        a->work.notify_one();
        a->room.notify_all();
    }
    a->writer.join();
    {
        // A late line opens the file again; the agent closes it when freed.
        std::lock_guard g(a->lock);
        if (a->fd >= 0) {
            close(a->fd);
            a->fd = -1;
        }
    }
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

VRAuditEvent VRLogEventStart(VRAuditSink sink, uint32_t* status) {
    return KSLogEventStart(sink, status);
}

void VRLogEventAddText(VRAuditEvent ev, const char* text, uint64_t length, uint32_t* status) {
    KSLogEventAddData(ev, text, length, status);
}

void VRLogEventCommit(VRAuditEvent* ev, int, uint32_t* status) { KSLogEventCommit(ev, status); }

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
