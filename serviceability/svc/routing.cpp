// Routing specifications, route lists, log files with rotation, default
// routing, and the store of applied specifications.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "serviceability/svc/ks_svc.h"
#include "serviceability/svc/svc_internal.h"

namespace ks_svc_internal {

// Process-wide state lives until the process ends (writers may still run
// while static objects are destroyed).
ks_svc_route_list* const g_sev_lists = new ks_svc_route_list[5];
std::vector<StoredSpec>& g_store = *new std::vector<StoredSpec>;

namespace {

// Log files are kept to the end: a writer that collected one writes to it
// after leaving the library lock.
std::vector<std::unique_ptr<RouteFile>>& g_files = *new std::vector<std::unique_ptr<RouteFile>>;

bool file_exists(const std::string& p) {
    struct stat sb;
    return stat(p.c_str(), &sb) == 0;
}

// Windows-style environment references (%NAME%) in a routes text; a name
// that is not set is left as written. Results longer than 256 characters
// leave the text unexpanded.
std::string expand_env(const std::string& in) {
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
        if (in[i] == '%') {
            size_t j = in.find('%', i + 1);
            if (j != std::string::npos && j > i + 1) {
                std::string name = in.substr(i + 1, j - i - 1);
                bool ok = true;
                for (char c : name)
                    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_'))
                        ok = false;
                const char* v = ok ? getenv(name.c_str()) : nullptr;
                if (v) {
                    out += v;
                    i = j + 1;
                    continue;
                }
            }
        }
        out += in[i++];
    }
    return out.size() > 256 ? in : out;
}

// The path of a file target: "%ld" (or "%d") is the process id, "%%" a
// percent sign; any other "%" stays as written. The target is never handed
// to printf, so no other conversion can read or write memory.
std::string expand_path(const std::string& target) {
    std::string out;
    for (size_t i = 0; i < target.size(); ++i) {
        char c = target[i];
        if (c == '\\') {
            out += '/';
        } else if (c == '%' && target.compare(i, 3, "%ld") == 0) {
            out += std::to_string(getpid());
            i += 2;
        } else if (c == '%' && target.compare(i, 2, "%d") == 0) {
            out += std::to_string(getpid());
            i += 1;
        } else if (c == '%' && target.compare(i, 2, "%%") == 0) {
            out += '%';
            i += 1;
        } else {
            out += c;
        }
    }
    return out;
}

RouteFile* find_or_make_file(const std::string& path) {
    for (auto& f : g_files) {
        if (f->path != path)
            continue;
        if (!f->dead)
            return f.get();
        // A file that could not be opened is tried once more by a later
        // routing; its record is reused once no route holds it.
        if (f->users == 0) {
            f->dead = false;
            return f.get();
        }
    }
    g_files.push_back(std::make_unique<RouteFile>());
    g_files.back()->path = path;
    return g_files.back().get();
}

}  // namespace

#ifdef KS_SVC_ROTATE_AT_START
namespace {
// Per log file: the generation its next rotation moves it into (0: none chosen yet), and
// whether its route was set up before in this process.
struct RotationState {
    int next = 0;
    bool set_up = false;
};
std::mutex g_rotation_mutex;
std::map<std::string, RotationState>& rotation_states() {
    static auto* m = new std::map<std::string, RotationState>;
    return *m;
}
}  // namespace

// The first rotation of a file takes the first missing generation 1..n, or the oldest one
// when all exist; later rotations go round the generations from there.
void rotate_path(const std::string& path, int n) {
    if (n <= 0 || !file_exists(path))
        return;
    int chosen;
    {
        std::lock_guard<std::mutex> g(g_rotation_mutex);
        RotationState& st = rotation_states()[path];
        chosen = st.next;
        if (chosen == 0) {
            int oldest = 0;
            struct timespec oldest_time = {0, 0};
            for (int i = 1; i <= n && chosen == 0; ++i) {
                struct stat sb;
                if (stat((path + "." + std::to_string(i)).c_str(), &sb) != 0) {
                    chosen = i;
                } else if (oldest == 0 || sb.st_mtim.tv_sec < oldest_time.tv_sec ||
                           (sb.st_mtim.tv_sec == oldest_time.tv_sec &&
                            sb.st_mtim.tv_nsec < oldest_time.tv_nsec)) {
                    oldest = i;
                    oldest_time = sb.st_mtim;
                }
            }
            if (chosen == 0)
                chosen = oldest;
        }
        if (chosen > n)
            chosen = 1;
        st.next = chosen + 1;
    }
    std::string target = path + "." + std::to_string(chosen);
    unlink(target.c_str());
    rename(path.c_str(), target.c_str());
}

// True the first time a route sets up the file in this process.
static bool first_set_up(const std::string& path) {
    std::lock_guard<std::mutex> g(g_rotation_mutex);
    RotationState& st = rotation_states()[path];
    bool first = !st.set_up;
    st.set_up = true;
    return first;
}
#else
void rotate_path(const std::string& path, int n) {
    if (n <= 0 || !file_exists(path))
        return;
    std::string chosen;
    for (int i = 1; i <= n - 1; ++i) {
        std::string cand = path + "." + std::to_string(i);
        if (!file_exists(cand)) {
            chosen = cand;
            break;
        }
    }
    if (chosen.empty()) {
        chosen = path + ".1";
        unlink(chosen.c_str());
    }
    rename(path.c_str(), chosen.c_str());
}
#endif

// The log files' records, which live to the end of the process.
static std::vector<RouteFile*> all_files() {
    std::vector<RouteFile*> files;
    LibGuard g(lib_lock());
    for (auto& f : g_files)
        files.push_back(f.get());
    return files;
}

// Waits until every queued record of every file is written (at most about
// ten seconds per file, the longest a writer waits for a file lock).
void drain_all_files() {
    for (RouteFile* f : all_files()) {
        Guard g(f->m);
        for (int i = 0; i < 120 && (f->writing || !f->queue.empty()); ++i) {
            struct timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            ts.tv_nsec += 100000000;
            if (ts.tv_nsec >= 1000000000) {
                ts.tv_sec += 1;
                ts.tv_nsec -= 1000000000;
            }
            ++f->sleepers;
            pthread_cond_timedwait(&f->cv, f->m.native(), &ts);
            --f->sleepers;
        }
    }
}

void file_close(RouteFile* f) {
    if (f->fd >= 0)
        close(f->fd);
    f->fd = -1;
    f->written = false;
}

// Points the file's descriptor at what its path names now (a rotation renamed the file): a
// record goes whole to the old file or the new one. Writer only, or under the file's mutex with
// no writer active.
void file_reopen(RouteFile* f) {
    if (f->fd < 0)
        return;  // opened afresh by the next record anyway
    int fd = open(f->path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0)
        return;  // the records go on to the renamed file
    dup3(fd, f->fd, O_CLOEXEC);
    close(fd);
    f->written = false;
}

void file_apply_change(RouteFile* f) {
    if (f->change.reopen) {
        f->change.reopen = false;
        file_reopen(f);
    }
    if (f->change.restart) {
        f->change.restart = false;
        f->file_count = f->change.file_count;
        f->msg_limit = f->change.msg_limit;
        f->msg_counter = 0;
        file_close(f);
#ifdef KS_SVC_ROTATE_AT_START
        // Every start of the process begins a fresh file.
        if (first_set_up(f->path) && f->msg_limit > 0)
            rotate_path(f->path, f->file_count);
#else
        if (f->file_count != 0)
            rotate_path(f->path, f->file_count);
#endif
    }
    if (f->change.close) {
        f->change.close = false;
        if (f->users == 0)
            file_close(f);
    }
}

void store_spec(const std::string& text, int kind) {
    std::string key = text.substr(0, text.find(':'));
    for (StoredSpec& s : g_store) {
        if (s.text.substr(0, s.text.find(':')) == key) {
            s.text = text;
            s.kind = kind;
            return;
        }
    }
    g_store.push_back({text, kind});
}

const StoredSpec* find_stored(const std::string& key, int kind) {
    for (const StoredSpec& s : g_store)
        if (s.kind == kind && s.text.substr(0, s.text.find(':')) == key)
            return &s;
    return nullptr;
}

void close_routes(ks_svc_route_list* list) {
    for (auto it = list->routes.rbegin(); it != list->routes.rend(); ++it) {
        ks_svc_route* r = *it;
        if (r->file) {
            RouteFile* f = r->file;
            Guard g(f->m);
            if (--f->users <= 0) {
                f->users = 0;
                // With a writer active (it may be waiting for another
                // process's file lock) the writer closes the file when done.
                if (f->writing)
                    f->change.close = true;
                else
                    file_close(f);
            }
        }
        if (r->kind == kDynamic && r->dyn)
            ks__svc_dyn_route_close(r->dyn, r->dyn_ctx);
        delete r;
    }
    // Route records are read only under the library lock, which the caller
    // holds exclusively: writers copy what they need (the file, the dynamic
    // route with a print reference) before they leave it.
    list->routes.clear();
}

error_status_t apply_routes(ks_svc_route_list* list, const char* routes_text, int fallback) {
    close_routes(list);
    std::string text = expand_env(routes_text ? routes_text : "");
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t semi = text.find(';', pos);
        std::string route =
            text.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
        pos = semi == std::string::npos ? text.size() + 1 : semi + 1;
        if (route.empty())
            continue;  // runs of ";" are one separator
        size_t colon = route.find(':');
        if (colon == std::string::npos)
            return ks_s_svc_bad_routespec;
        std::string dest = route.substr(0, colon);
        std::string rest = route.substr(colon + 1);
        std::string word = dest;
        int count = 0, limit = 0;
        size_t dot = dest.find('.');
        if (dot != std::string::npos) {
            size_t dot2 = dest.find('.', dot + 1);
            if (dot2 == std::string::npos)
                return ks_s_svc_bad_routespec;
            word = dest.substr(0, dot);
            count = atoi(dest.substr(dot + 1, dot2 - dot - 1).c_str());
            limit = atoi(dest.substr(dot2 + 1).c_str());
            if (count > 99)
                count = 99;
#ifdef KS_SVC_ROTATE_AT_START
            // A route rotates only with both numbers usable.
            if (count < 0 || limit < 1)
                count = limit = 0;
#endif
            if (count < 0)
                count = 0;
            if (limit < 0)
                limit = 0;
        }
        // A file target keeps a drive letter ("C:/logs/a.log"); there is no
        // other ":" in a path here, so the next one ends the target.
        bool file_word =
            word == "FILE" || word == "TEXTFILE" || word == "UTF8FILE" || word == "XMLFILE";
        size_t from = 0;
        if (file_word && rest.size() >= 2 && isalpha(static_cast<unsigned char>(rest[0])) &&
            rest[1] == ':')
            from = 2;
        size_t end = rest.find(':', from);
        std::string target = end == std::string::npos ? rest : rest.substr(0, end);

        auto* r = new (std::nothrow) ks_svc_route;
        if (!r)
            return ks_s_svc_no_memory;
        r->kind = r->fallback = fallback;
        try {
            list->routes.push_back(r);
        } catch (...) {
            delete r;
            return ks_s_svc_no_memory;
        }
        if (word == "STDOUT") {
            r->kind = kStdout;
            r->prepared = 1;
        } else if (word == "STDERR") {
            r->kind = kStderr;
            r->prepared = 1;
        } else if (word == "XMLSTDOUT") {
            r->kind = kXmlStdout;
            r->prepared = 1;
        } else if (word == "XMLSTDERR") {
            r->kind = kXmlStderr;
            r->prepared = 1;
        } else if (word == "DISCARD") {
            r->kind = kDiscard;
            r->prepared = 1;
        } else if (word == "GOESTO") {
            r->kind = kGoesto;
            r->goesto = target;
        } else if (word == "TEXTFILE" || word == "FILE" || word == "UTF8FILE" ||
                   word == "XMLFILE") {
            std::string pattern = target;
            for (char& c : pattern)
                if (c == '\\')
                    c = '/';
            std::string path = expand_path(pattern);
            RouteFile* f = find_or_make_file(path);
            r->kind = word == "UTF8FILE" ? kUtf8File : word == "XMLFILE" ? kXmlFile : kTextFile;
            r->file = f;
            Guard g(f->m);
            if (++f->users == 1) {
                f->pattern = pattern;
                f->change.restart = true;
                f->change.close = false;
                f->change.file_count = count;
                f->change.msg_limit = limit;
                if (!f->writing)
                    file_apply_change(f);
            }
        } else {
            r->has_dyn_name = true;
            r->dyn_name = word;
            r->dyn_target = target;
            error_status_t st;
            ks__svc_dyn_route_open(word.c_str(), target.c_str(), &r->dyn, &r->dyn_ctx, &st);
            if (st == 0) {
                r->kind = kDynamic;
            } else {
                r->dyn = nullptr;
                r->prepared = 1;
            }
        }
    }
    return 0;
}

void prepare_route(ks_svc_route* r) {
    if (r->kind == kTextFile || r->kind == kUtf8File || r->kind == kXmlFile) {
        RouteFile* f = r->file;
        Guard g(f->m);
        if (!f->writing && f->fd < 0) {
            int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
            if (f->msg_limit > 0)
                flags |= O_TRUNC;
            f->fd = open(f->path.c_str(), flags, 0640);
            if (f->fd < 0) {
                // No route opens this file again; a later routing that names
                // the path makes a fresh record and tries once more.
                f->dead = true;
                r->kind = r->fallback;
            }
        }
    }
    r->prepared = 1;
}

bool routing_file_value(const std::string& name, bool severity, std::string* value) {
    const char* path = getenv("KS_SVC_ROUTING_FILE");
    if (!path || !*path)
        return false;
    NoCancel no_cancel;
    bool found = false;
    if (FILE* f = fopen(path, "r")) {
        char buf[513];
        bool skipping = false;  // the rest of an over-long line
        while (!found && fgets(buf, sizeof buf, f)) {
            size_t n = strlen(buf);
            bool whole = n > 0 && buf[n - 1] == '\n';
            bool was_skipping = skipping;
            skipping = !whole && !feof(f);
            // A line longer than 511 characters is skipped whole: its rest is not a line.
            if (was_skipping || skipping || n - (whole ? 1 : 0) > 511)
                continue;
            std::string line(buf, n - (whole ? 1 : 0));
            size_t start = line.find_first_not_of(" \t");
            if (start == std::string::npos || line[start] == '#')
                continue;
            size_t colon = line.find(':', start);
            if (colon == std::string::npos)
                continue;
            std::string key = line.substr(start, colon - start);
            std::string v = line.substr(colon + 1);
            if (key == name) {
                *value = v;
                found = true;
            } else if (key == "*") {
                // A routing starts with a route kind; debug levels end in a level digit.
                std::string field = v.substr(0, v.find(':'));
                if (!field.empty() &&
                    (isdigit(static_cast<unsigned char>(field.back())) != 0) != severity) {
                    *value = v;
                    found = true;
                }
            }
        }
        fclose(f);
    }
    return found;
}

void ensure_default_routing(int sev) {
    ks_svc_route_list* list = &g_sev_lists[sev];
    if (!list->routes.empty())
        return;
    std::string routes;
    if (const StoredSpec* s = find_stored(kSevNames[sev], 0)) {
        routes = s->text.substr(s->text.find(':') + 1);
    } else {
        std::string var = std::string("SVC_") + kSevNames[sev];
        const char* v = getenv(var.c_str());
        if (v) {
            routes = v;
            std::string prefix = std::string(kSevNames[sev]) + ":";
            if (routes.compare(0, prefix.size(), prefix) == 0)
                routes = routes.substr(prefix.size());
        } else if (!routing_file_value(kSevNames[sev], true, &routes)) {
            routes = sev <= 2 ? "STDERR:" : "DISCARD:";
        }
    }
    apply_routes(list, routes.c_str(), kDiscard);
}

ks_svc_route_list* resolve_goesto(const std::string& target) {
    for (int i = 0; i < 5; ++i) {
        if (target == kSevNames[i]) {
            ensure_default_routing(i);
            return &g_sev_lists[i];
        }
    }
    for (dce_svc_handle_t h : g_components) {
        if (target == h->name) {
            if (!h->debug_ready)
                debug_setup(h);
            return &h->debug_routes;
        }
    }
    return nullptr;
}

// Severity index meant by the text before the first ":" (empty: FATAL).
int severity_of(const std::string& key) {
    for (int i = 0; i < 5; ++i)
        if (strncmp(kSevNames[i], key.c_str(), key.size()) == 0)
            return i;
    return -1;
}

}  // namespace ks_svc_internal

using namespace ks_svc_internal;

extern "C" {

void ks_svc_reopen_files(void) {
    for (RouteFile* f : all_files()) {
        Guard g(f->m);
        // An active writer reopens the file once it is done with its records.
        if (f->writing)
            f->change.reopen = true;
        else
            file_reopen(f);
    }
}

int ks_svc_reopen_output(const char* path) {
    if (path == nullptr || *path == '\0')
        return 0;
    // One new descriptor under both streams: a write between the two dup2 calls goes whole to
    // one of the two files.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0)
        return errno;
    fflush(stdout);
    fflush(stderr);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
    return 0;
}

void ks_svc_routing(const char* spec, error_status_t* status) {
    svc_init_once();
    error_status_t st = ks_s_svc_bad_routespec;
    if (!spec) {
        if (status)
            *status = st;
        return;
    }
    std::string text;
    try {
        text = spec;
    } catch (...) {
        if (status)
            *status = ks_s_svc_no_memory;
        return;
    }
    LibGuard g(lib_lock());
    size_t c1 = text.find(':');
    if (c1 == std::string::npos || text.find(':', c1 + 1) == std::string::npos) {
        if (status)
            *status = st;
        return;
    }
    std::string key = text.substr(0, c1);
    std::string routes = text.substr(c1 + 1);
    if (key == "*") {
        for (int i = 0; i < 5; ++i)
            store_spec(std::string(kSevNames[i]) + ":" + routes, 0);
        for (int i = 0; i < 5; ++i) {
            close_routes(&g_sev_lists[i]);
            st = apply_routes(&g_sev_lists[i], routes.c_str(), kStderr);
            if (st != 0)
                break;
        }
    } else {
        int sev = severity_of(key);
        if (sev < 0) {
            if (status)
                *status = st;
            return;
        }
        store_spec(text, 0);
        close_routes(&g_sev_lists[sev]);
        st = apply_routes(&g_sev_lists[sev], routes.c_str(), kStderr);
    }
    if (status)
        *status = st;
}

void ks_svc_inq_routings(ks_svc_stringarray* result, unsigned char debug, error_status_t* status) {
    LibGuard g(lib_lock());
    std::vector<std::string> texts;
    if (debug) {
        for (const StoredSpec& s : g_store)
            if (s.kind == 1)
                texts.push_back(s.text);
    } else {
        for (int i = 0; i < 5; ++i) {
            if (const StoredSpec* s = find_stored(kSevNames[i], 0)) {
                texts.push_back(s->text);
                continue;
            }
            std::string var = std::string("SVC_") + kSevNames[i];
            const char* v = getenv(var.c_str());
            std::string routes;
            if (v)
                routes = v;
            else if (!routing_file_value(kSevNames[i], true, &routes))
                routes = i <= 2 ? "STDERR:" : "DISCARD:";
            texts.push_back(std::string(kSevNames[i]) + ":" + routes);
        }
    }
    result->count = static_cast<uint32_t>(texts.size());
    result->list = nullptr;
    if (!texts.empty()) {
        result->list = static_cast<char**>(calloc(texts.size(), sizeof(char*)));
        if (!result->list) {
            result->count = 0;
            if (status)
                *status = ks_s_svc_no_memory;
            return;
        }
        for (size_t i = 0; i < texts.size(); ++i)
            result->list[i] = strdup(texts[i].c_str());
    }
    if (status)
        *status = 0;
}

}  // extern "C"
