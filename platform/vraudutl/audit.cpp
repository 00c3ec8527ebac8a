// Audit sinks and events: one JSON line per committed event in its sink's file.
#include "platform/vraudutl/audit.h"

#include <fcntl.h>
#include <unistd.h>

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

struct vraudit_sink_s {
    std::shared_ptr<SinkFile> file;
    std::string instance;
    int audit_class = 0;
};

struct vraudit_event_s {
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
    auto* s = new (std::nothrow) vraudit_sink_s{f, instance != nullptr ? instance : "", audit_class};
    if (s == nullptr) {
        set(status, VRAUDIT_E_NO_MEMORY);
        return nullptr;
    }
    ++r.attached;
    set(status, VRAUDIT_S_OK);
    return s;
}

VRAuditEvent start(VRAuditSink sink, int type, int outcome, uint32_t* status) {
    if (sink == nullptr) {
        set(status, VRAUDIT_E_NO_SINK);
        return nullptr;
    }
    auto* ev = new (std::nothrow) vraudit_event_s;
    if (ev == nullptr) {
        set(status, VRAUDIT_E_NO_MEMORY);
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

}  // extern "C"
