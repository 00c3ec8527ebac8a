#include "platform/kstranslog/kstranslog.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ksutil/log_escape.h"
#include "platform/ksutil/settings.h"

struct ks_trans_component_t {
    std::string name;
    int registrations = 0;
    int fd = -1;  // guarded by the registry mutex while opening and closing
};

std::atomic<int> ks_trans_switch{-1};

namespace {

struct Settings {
    bool enabled = false;
    std::string directory;
};

std::mutex g_mutex;
// Components live until the process ends, so a handle that a thread still holds stays valid.
std::map<std::string, std::unique_ptr<ks_trans_component_t>>& components() {
    static auto* table = new std::map<std::string, std::unique_ptr<ks_trans_component_t>>();
    return *table;
}

std::string g_directory;         // guarded by g_mutex

bool switch_on(const std::string& word) {
    static const char* const kOn[] = {"yes", "y", "true", "t", "enable", "1"};
    for (const char* on : kOn) {
        if (strcasecmp(word.c_str(), on) == 0) {
            return true;
        }
    }
    return false;
}

void read_settings_locked() {
    std::string value;
    bool enabled = ks_settings_get("kstranslog", "enabled", &value) && switch_on(value);
    if (!ks_settings_get("kstranslog", "directory", &g_directory)) {
        g_directory = ks_install_root() + "/log";
    }
    ks_trans_switch.store(enabled ? 1 : 0, std::memory_order_release);
}

bool enabled() {
    int on = ks_trans_switch.load(std::memory_order_acquire);
    if (on < 0) {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (ks_trans_switch.load(std::memory_order_relaxed) < 0) {
            read_settings_locked();
        }
        on = ks_trans_switch.load(std::memory_order_relaxed);
    }
    return on == 1;
}

uint64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

struct Record {
    uint64_t start = 0;
    uint32_t entries = 0;
    uint32_t dropped = 0;
    std::string events;
    std::string items;
};

}  // namespace

// One set of transactions in collection: the thread's own, or one a caller made for each of
// several requests it runs in turn on one thread.
struct ks_trans_records {
    std::unordered_map<ks_trans_component_t*, Record> table;
};

namespace {

thread_local ks_trans_records* t_records = nullptr;

std::unordered_map<ks_trans_component_t*, Record>& records() {
    if (ks_trans_records* chosen = t_records) {
        return chosen->table;
    }
    thread_local ks_trans_records own;
    return own.table;
}

Record* record_for(ks_trans_handle_t handle) {
    if (handle == nullptr || !enabled()) {
        return nullptr;
    }
    Record& r = records()[handle];
    if (r.entries >= KS_TRANS_MAX_ENTRIES) {
        r.dropped++;
        return nullptr;
    }
    r.entries++;
    return &r;
}

void append_sep(std::string& s) {
    if (!s.empty()) {
        s.push_back(',');
    }
}

void append_quoted(std::string& out, const char* text, size_t length) {
    out.push_back('"');
    ks_log_escape_append(&out, std::string_view(text, length));
    out.push_back('"');
}

int open_file_locked(ks_trans_component_t* c) {
    if (c->fd < 0) {
        std::string path = g_directory + "/" + c->name + ".translog";
        c->fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    }
    return c->fd;
}

}  // namespace

ks_trans_records* ks_trans_records_new() {
    return new ks_trans_records;
}

void ks_trans_records_delete(ks_trans_records* records) {
    if (t_records == records) {
        t_records = nullptr;
    }
    delete records;
}

void ks_trans_use_records(ks_trans_records* records) {
    t_records = records;
}

void ks_trans_reload_settings() {
    std::lock_guard<std::mutex> lock(g_mutex);
    read_settings_locked();
    for (auto& entry : components()) {
        if (entry.second->fd >= 0) {
            close(entry.second->fd);
            entry.second->fd = -1;
        }
    }
}

extern "C" {

ks_trans_handle_t ks_trans_register_component(const char* name) {
    if (name == nullptr || *name == '\0' || strchr(name, '/') != nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    auto& slot = components()[name];
    if (!slot) {
        slot = std::make_unique<ks_trans_component_t>();
        slot->name = name;
    }
    slot->registrations++;
    return slot.get();
}

void ks_trans_deregister_component(ks_trans_handle_t* handle) {
    if (handle == nullptr || *handle == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    ks_trans_component_t* c = *handle;
    if (c->registrations > 0 && --c->registrations == 0 && c->fd >= 0) {
        close(c->fd);
        c->fd = -1;
    }
    *handle = nullptr;
}

int ks_trans_component_is_enabled(ks_trans_handle_t handle) {
    return handle != nullptr && handle->registrations > 0 && enabled() ? 1 : 0;
}

void ks_trans_record_event(ks_trans_handle_t handle, uint32_t event) {
    Record* r = record_for(handle);
    if (r == nullptr) {
        return;
    }
    uint64_t now = now_us();
    if (r->events.empty() && r->items.empty()) {
        r->start = now;
    }
    append_sep(r->events);
    r->events += std::to_string(event) + "@" + std::to_string(now - r->start);
}

void ks_trans_record_data_string(ks_trans_handle_t handle, uint32_t index, const char* text,
                                 int32_t length) {
    Record* r = record_for(handle);
    if (r == nullptr) {
        return;
    }
    if (text == nullptr) {
        text = "";
        length = 0;
    }
    size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
    append_sep(r->items);
    r->items += std::to_string(index) + ":";
    append_quoted(r->items, text, n);
}

void ks_trans_record_data_number(ks_trans_handle_t handle, uint32_t index, uint64_t number) {
    Record* r = record_for(handle);
    if (r == nullptr) {
        return;
    }
    append_sep(r->items);
    r->items += std::to_string(index) + ":" + std::to_string(number);
}

void ks_trans_finalize_transaction(ks_trans_handle_t handle) {
    if (handle == nullptr) {
        return;
    }
    auto& table = records();
    auto it = table.find(handle);
    if (it == table.end()) {
        return;
    }
    Record r = std::move(it->second);
    table.erase(it);
    if (!enabled()) {
        return;
    }
    timeval tv{};
    gettimeofday(&tv, nullptr);
    char head[96];
    snprintf(head, sizeof head, "%lld.%06ld tid=%lu", static_cast<long long>(tv.tv_sec),
             static_cast<long>(tv.tv_usec), static_cast<unsigned long>(gettid()));
    std::string line = head;
    line += " events=" + r.events + " items=" + r.items;
    if (r.dropped != 0) {
        line += " dropped=" + std::to_string(r.dropped);
    }
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(g_mutex);
    int fd = open_file_locked(handle);
    if (fd >= 0) {
        // One write per line: O_APPEND keeps lines of several threads whole.
        ssize_t ignored = write(fd, line.data(), line.size());
        (void)ignored;
    }
}
}
