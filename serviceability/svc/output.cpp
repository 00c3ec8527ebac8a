// Message output through the routing.
//
// The library lock is held only while the route lists are walked and the
// destinations collected; message lookup, formatting and the writes happen
// outside it. Each log file has its own mutex for its counter, rotation and
// the write itself, and every record goes out in one write() on an O_APPEND
// descriptor, so busy threads only meet on the file they share.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "serviceability/svc/ks_svc.h"
#include "serviceability/svc/svc_internal.h"

namespace ks_svc_internal {

namespace {

std::atomic<ks_svc_exit_hook_t> g_exit_hook{nullptr};
std::atomic<int> g_exit_status{1};

struct Target {
    int kind;
    int fallback;
    RouteFile* file;
    ks_svc_dyn_route* dyn;
    void* ctx;
};

// Adds the destination of a prepared route; a dynamic one only when its
// print begins.
void add_target(const ks_svc_route* r, std::vector<Target>* out) {
    if (r->kind == kDynamic) {
        if (r->dyn && dyn_print_begin(r->dyn))
            out->push_back({kDynamic, r->fallback, nullptr, r->dyn, r->dyn_ctx});
        return;
    }
    out->push_back({r->kind, r->fallback, r->file, nullptr, nullptr});
}

bool was_visited(const std::vector<ks_svc_route_list*>& visited, const ks_svc_route_list* list) {
    for (ks_svc_route_list* v : visited)
        if (v == list)
            return true;
    return false;
}

void collect(ks_svc_route_list* list, std::vector<Target>* out,
             std::vector<ks_svc_route_list*>* visited) {
    visited->push_back(list);
    for (ks_svc_route* r : list->routes) {
        prepare_route(r);
        switch (r->kind) {
            case kDiscard:
                break;
            case kGoesto: {
                ks_svc_route_list* next = resolve_goesto(r->goesto);
                bool seen = was_visited(*visited, next);
                // A chain that leads back to a list already walked ends here.
                if (next && !next->routes.empty() && !seen)
                    collect(next, out, visited);
                return;
            }
            default:
                add_target(r, out);
                break;
        }
    }
}

// The same walk under the shared library lock: it succeeds only when no
// route needs preparing and no list needs building; otherwise it undoes what
// it began and the caller walks again under the exclusive lock.
bool collect_fast(ks_svc_route_list* list, std::vector<Target>* out,
                  std::vector<ks_svc_route_list*>* visited) {
    visited->push_back(list);
    for (ks_svc_route* r : list->routes) {
        if (!r->prepared)
            return false;
        switch (r->kind) {
            case kDiscard:
                break;
            case kGoesto: {
                ks_svc_route_list* next = nullptr;
                bool known = false;
                for (int i = 0; i < 5; ++i) {
                    if (r->goesto == kSevNames[i]) {
                        if (g_sev_lists[i].routes.empty())
                            return false;
                        next = &g_sev_lists[i];
                        known = true;
                    }
                }
                if (!known)
                    return false;
                bool seen = was_visited(*visited, next);
                if (!seen)
                    return collect_fast(next, out, visited);
                return true;
            }
            default:
                add_target(r, out);
                break;
        }
    }
    return true;
}

void undo_targets(std::vector<Target>* targets) {
    for (const Target& t : *targets)
        if (t.kind == kDynamic)
            dyn_print_end(t.dyn);
    targets->clear();
}

// One record to a log file under an exclusive lock on the file; another
// process holding the lock is waited for (1 s, 10 tries) with no library
// lock held.
bool locked_write(int fd, const std::string& s) {
    NoCancel nc;
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    bool locked = false;
    for (int tries = 0; tries < 10; ++tries) {
        if (fcntl(fd, F_SETLK, &fl) == 0) {
            locked = true;
            break;
        }
        if (errno != EACCES && errno != EAGAIN)
            break;  // not lockable: write anyway
        if (tries < 9)
            sleep(1);
    }
    bool ok = write_all(fd, s);
    if (locked) {
        fl.l_type = F_UNLCK;
        fcntl(fd, F_SETLK, &fl);
    }
    return ok;
}

void write_std(int fd, const std::string& s) {
    if (fd == 1)
        fflush(stdout);
    if (fd == 2)
        fflush(stderr);
    NoCancel nc;
    write_all(fd, s);
}

void write_fallback(int fallback, RecordText& text) {
    if (fallback == kStderr)
        write_std(2, text.text_record(false, false));
    if (fallback == kStdout)
        write_std(1, text.text_record(false, false));
}

// Opens the file when needed (writer only). False when it cannot be opened.
bool ensure_open(RouteFile* f, bool may_open) {
    if (f->fd >= 0)
        return true;
    if (!may_open)
        return false;
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    if (f->msg_limit > 0)
        flags |= O_TRUNC;
    f->fd = open(f->path.c_str(), flags, 0640);
    return f->fd >= 0;
}

// Marks a record done. A record nobody waits for is the writer's: it goes to
// its fallback when it was not written, and is freed here.
void finish(PendingRecord* p, bool ok) {
    if (p->waited) {
        p->state.store(ok ? 1 : 2, std::memory_order_release);
        return;
    }
    if (!ok) {
        if (p->fallback == kStderr)
            write_std(2, p->text);
        else if (p->fallback == kStdout)
            write_std(1, p->text);
    }
    delete p;
}

// Writes a batch of queued records (writer only, file mutex not held).
// may_open: the file still has users and has not failed to open (read under
// the file mutex when the batch was taken).
void write_batch(RouteFile* f, const std::vector<PendingRecord*>& batch, bool may_open) {
    std::string run;
    std::vector<PendingRecord*> in_run;
    auto flush = [&] {
        if (in_run.empty())
            return;
        bool ok = f->fd >= 0 && locked_write(f->fd, run);
        if (ok)
            f->written = true;
        for (PendingRecord* p : in_run)
            finish(p, ok);
        if (!ok && f->msg_limit > 0)
            f->msg_counter -= static_cast<int>(in_run.size());
        if (f->msg_counter < 0)
            f->msg_counter = 0;
        run.clear();
        in_run.clear();
    };
    for (PendingRecord* p : batch) {
        if (f->msg_limit > 0 && ++f->msg_counter > f->msg_limit) {
            flush();
            f->msg_counter = 1;
            if (f->fd >= 0 && f->written) {
                close(f->fd);
                f->fd = -1;
                f->written = false;
                rotate_path(f->path, f->file_count);
            }
        }
        if (!ensure_open(f, may_open)) {
            finish(p, false);
            if (f->msg_limit > 0)
                --f->msg_counter;
            continue;
        }
        run += p->text;
        in_run.push_back(p);
        if (run.size() >= 64 * 1024)
            flush();
    }
    flush();
}

constexpr size_t kMaxQueued = 4096;

void write_file(const Target& t, RecordText& text, bool sync) {
    auto* mine = new PendingRecord;
    mine->text = t.kind == kXmlFile    ? text.xml_record()
                 : t.kind == kUtf8File ? text.text_record(true, true)
                                       : text.text_record(true, false);
    mine->fallback = t.fallback;
    RouteFile* f = t.file;
    f->m.lock();
    mine->waited = sync || f->queue.size() >= kMaxQueued;
    bool waited = mine->waited;
    f->queue.push_back(mine);
    if (!f->writing) {
        f->writing = true;
        std::vector<PendingRecord*> batch;
        while (!f->queue.empty()) {
            batch.clear();
            batch.swap(f->queue);
            bool may_open = f->users > 0 && !f->dead;
            f->m.unlock();
            write_batch(f, batch, may_open);
            f->m.lock();
            if (f->sleepers > 0)
                pthread_cond_broadcast(&f->cv);
        }
        f->writing = false;
        file_apply_change(f);
        if (f->sleepers > 0)
            pthread_cond_broadcast(&f->cv);
    } else if (waited) {
        ++f->sleepers;
        while (mine->state.load(std::memory_order_acquire) == 0)
            pthread_cond_wait(&f->cv, f->m.native());
        --f->sleepers;
    }
    f->m.unlock();
    if (waited) {
        // A record that did not go out is not counted and goes to the fallback.
        if (mine->state.load() != 1)
            write_fallback(t.fallback, text);
        delete mine;
    }
}

void print2(ks_svc_dyn_route* r, void* ctx, ks_svc_record* rec, ...) {
    va_list ap;
    va_start(ap, rec);
    dyn_call_print(r, ctx, rec, ap);
    va_end(ap);
}

// Ends the prints begun for dynamic targets that were not reached, also when
// a callback throws.
struct DynEnds {
    const std::vector<Target>& targets;
    size_t next = 0;  // targets before this one are done
    ~DynEnds() {
        for (size_t i = next; i < targets.size(); ++i)
            if (targets[i].kind == kDynamic)
                dyn_print_end(targets[i].dyn);
    }
};

void write_targets(const std::vector<Target>& targets, const MsgInput& in, ks_svc_record* rec,
                   RecordText& text) {
    DynEnds ends{targets};
    // Records that end the process are on disk before it ends.
    bool sync =
        (in.attributes & (svc_c_action_abort | svc_c_action_exit_bad | svc_c_action_exit_ok)) != 0;
    for (; ends.next < targets.size(); ++ends.next) {
        const Target& t = targets[ends.next];
        switch (t.kind) {
            case kTextFile:
            case kUtf8File:
            case kXmlFile:
                write_file(t, text, sync);
                break;
            case kStdout:
                write_std(1, text.text_record(false, false));
                break;
            case kStderr:
                write_std(2, text.text_record(false, false));
                break;
            case kXmlStdout:
                rec->xml = 1;
                write_std(1, text.xml_record());
                rec->xml = 0;
                break;
            case kXmlStderr:
                rec->xml = 1;
                write_std(2, text.xml_record());
                rec->xml = 0;
                break;
            case kDynamic: {
                if (in.utf8 && !in.ready && in.ap && rec->format) {
                    va_list cp;
                    va_copy(cp, *in.ap);
                    dyn_call_print(t.dyn, t.ctx, rec, cp);
                    va_end(cp);
                } else {
                    std::string u = text.utf8();
                    char* saved = rec->format;
                    char pct[] = "%s";
                    rec->format = pct;
                    struct Restore {
                        ks_svc_record* rec;
                        char* saved;
                        ~Restore() { rec->format = saved; }
                    } restore{rec, saved};
                    print2(t.dyn, t.ctx, rec, u.c_str());
                }
                ++ends.next;  // ended here, also when print threw
                dyn_print_end(t.dyn);
                --ends.next;
                break;
            }
            default:
                break;
        }
    }
}

// A record asked for at ERROR whose message is a warning or a notice by the letter of its
// identifier ("NTXNS1052W   ...") goes out at the severity that letter says: the callers of a
// component often log all of its messages through one ERROR call.
uint32_t severity_of_letter(const char* tmpl, uint32_t attributes) {
    if ((attributes & svc_c_sev_mask) != svc_c_sev_error || tmpl == nullptr)
        return attributes;
    for (int i = 0; i < 9; ++i) {
        char c = tmpl[i];
        if (i < 5 ? (c < 'A' || c > 'Z') : (c < '0' || c > '9'))
            return attributes;
    }
    if (tmpl[9] == '\0' || strchr("EWIN", tmpl[9]) == nullptr ||
        (tmpl[10] != '\0' && tmpl[10] != ' '))
        return attributes;
    uint32_t sev = tmpl[9] == 'W'                     ? svc_c_sev_warning
                   : tmpl[9] == 'I' || tmpl[9] == 'N' ? svc_c_sev_notice
                                                      : svc_c_sev_error;
    return (attributes & ~svc_c_sev_mask) | sev;
}

void run_actions(uint32_t attributes) {
    if (!(attributes & (svc_c_action_abort | svc_c_action_exit_bad | svc_c_action_exit_ok)))
        return;
    ks_svc_exit_hook_t hook = g_exit_hook.load();
    if (attributes & svc_c_action_abort) {
        if (hook) {
            hook(0);
            return;
        }
        abort();
    }
    if (attributes & svc_c_action_exit_bad) {
        if (hook) {
            hook(g_exit_status.load());
            return;
        }
        exit(g_exit_status.load());
    }
    if (hook) {
        hook(0);
        return;
    }
    exit(0);
}

}  // namespace

void walk_and_write(ks_svc_route_list* list, const MsgInput& in, ks_svc_record* rec) {
    std::vector<Target> targets;
    std::vector<ks_svc_route_list*> visited;
    {
        LibGuard g(lib_lock());
        collect(list, &targets, &visited);
    }
    RecordText text(in, rec);
    write_targets(targets, in, rec, text);
}

// Collects the targets of a severity or debug list: the list that fast picks
// under the shared lock (null: none ready), else the one pick chooses under
// the exclusive lock. False, with nothing collected, when fast clears its flag
// or pick returns null: the record is not to be written.
template <typename Fast, typename Pick>
bool collect_picked(Fast fast, Pick pick, std::vector<Target>* targets) {
    std::vector<ks_svc_route_list*> visited;
    bool done = false;
    {
        RwLock& l = lib_lock();
        l.lock_shared();
        bool go_on = true;
        ks_svc_route_list* list = fast(&go_on);
        if (!go_on) {
            l.unlock_shared();
            return false;
        }
        if (list) {
            done = collect_fast(list, targets, &visited);
            if (!done)
                undo_targets(targets);
        }
        l.unlock_shared();
    }
    if (!done) {
        visited.clear();
        LibGuard g(lib_lock());
        ks_svc_route_list* list = pick();
        if (!list)
            return false;
        collect(list, targets, &visited);
    }
    return true;
}

// Collects as collect_picked does and writes the record; *ok false when it
// was not written.
template <typename Fast, typename Pick>
void walk_picked(Fast fast, Pick pick, const MsgInput& in, ks_svc_record* rec, bool* ok) {
    std::vector<Target> targets;
    if (!collect_picked(fast, pick, &targets)) {
        *ok = false;
        return;
    }
    RecordText text(in, rec);
    write_targets(targets, in, rec, text);
}

using HeapText = std::unique_ptr<char, decltype(&free)>;

void emit_message(MsgInput& in) {
    constexpr uint32_t kActions = svc_c_action_abort | svc_c_action_exit_bad | svc_c_action_exit_ok;
    // Without a component there is nothing to route through, but a record
    // that ends the process still goes to standard error and its actions run.
    if (!in.h && !(in.attributes & kActions))
        return;
    svc_init_once();
    HeapText tmpl(message_template(in.id, in.utf8), &free);
    in.tmpl = tmpl.get();
    in.attributes = severity_of_letter(in.tmpl, in.attributes);
    ks_svc_record rec;
    fill_record(&rec, in);
    HeapText format(rec.format, &free);
    if (!in.h) {
        {
            NoCancel nc;
            RecordText text(in, &rec);
            write_std(2, text.text_record(false, false));
        }
        // The process may end in run_actions: nothing of this record is left
        // allocated when it does.
        format.reset();
        tmpl.reset();
        run_actions(in.attributes);
        return;
    }
    bool act = true;
    {
        NoCancel nc;
        ks_svc_filter_proc_t filter = in.h->filter.load();
        if (filter) {
            va_list cp;
            va_copy(cp, *in.ap);
            unsigned char keep = filter(&rec, cp);
            va_end(cp);
            if (!keep)
                act = false;
        }
        if (act && !(in.attributes & svc_c_action_noroute)) {
            bool ok = true;
            if (in.attributes & svc_c_debug_mask) {
                walk_picked(
                    [&](bool*) -> ks_svc_route_list* {
                        return in.h->debug_ready ? &in.h->debug_routes : nullptr;
                    },
                    [&]() -> ks_svc_route_list* {
                        if (!in.h->debug_ready && !debug_setup(in.h))
                            return nullptr;
                        return &in.h->debug_routes;
                    },
                    in, &rec, &ok);
                if (!ok)
                    act = false;
            } else if (!msgsave_offer(in, &rec)) {
                act = false;
            } else {
                int sev = sev_index(in.attributes);
                walk_picked(
                    [&](bool*) -> ks_svc_route_list* {
                        return g_sev_lists[sev].routes.empty() ? nullptr : &g_sev_lists[sev];
                    },
                    [&]() -> ks_svc_route_list* {
                        ensure_default_routing(sev);
                        return &g_sev_lists[sev];
                    },
                    in, &rec, &ok);
            }
        }
        if (act && (in.attributes & svc_c_action_also_stderr)) {
            RecordText text(in, &rec);
            write_std(2, text.text_record(false, false));
        }
    }
    format.reset();
    tmpl.reset();
    if (act)
        run_actions(in.attributes);
}

void emit_debug(MsgInput& in) {
    if (!in.h)
        return;
    svc_init_once();
    NoCancel nc;
    ks_svc_record rec;
    std::vector<Target> targets;
    auto level_ok = [&] {
        uint32_t cur = 0;
        ks_svc_subcomponent* t = in.h->table;
        if (t && in.table_index >= 0) {
            bool valid = true;
            for (int i = 0; i <= in.table_index; ++i)
                if (!t[i].sc_name)
                    valid = false;
            if (valid)
                cur = t[in.table_index].sc_attributes & svc_c_debug_mask;
        }
        return cur != 0 && cur >= (in.attributes & 0xFFu);
    };
    bool collected = collect_picked(
        [&](bool* go_on) -> ks_svc_route_list* {
            if (!in.h->debug_ready)
                return nullptr;
            if (!level_ok()) {
                *go_on = false;
                return nullptr;
            }
            return &in.h->debug_routes;
        },
        [&]() -> ks_svc_route_list* {
            if (!in.h->debug_ready && !debug_setup(in.h))
                return nullptr;
            if (!level_ok())
                return nullptr;
            return &in.h->debug_routes;
        },
        &targets);
    if (!collected)
        return;
    fill_record(&rec, in);
    HeapText format(rec.format, &free);
    RecordText text(in, &rec);
    write_targets(targets, in, &rec, text);
}

}  // namespace ks_svc_internal

using namespace ks_svc_internal;

extern "C" {

void ks_svc_set_exit_hook(ks_svc_exit_hook_t hook) {
    g_exit_hook.store(hook);
}

ks_svc_exit_hook_t ks_svc_get_exit_hook(void) {
    return g_exit_hook.load();
}

int ks_svc_set_exit_status(int status) {
    return g_exit_status.exchange(status);
}

int ks_svc_exit_status(void) {
    return g_exit_status.load();
}

void ks_svc_vprintf_withfile(dce_svc_handle_t h, const char* file, int line, const char* argtypes,
                             int table_index, uint32_t attributes, uint32_t message_index,
                             va_list args) {
    va_list cp;
    va_copy(cp, args);
    MsgInput in{h,     false,   file, line,    argtypes, table_index, attributes, message_index,
                false, nullptr, &cp,  nullptr, nullptr};
    emit_message(in);
    va_end(cp);
}

void ks_svc_printf_withfile(dce_svc_handle_t h, const char* file, int line, const char* argtypes,
                            int table_index, uint32_t attributes, uint32_t message_index, ...) {
    va_list ap;
    va_start(ap, message_index);
    ks_svc_vprintf_withfile(h, file, line, argtypes, table_index, attributes, message_index, ap);
    va_end(ap);
}

void ks_svc_vprintf_cs_withfile(dce_svc_handle_t h, const char* cs, const char* file, int line,
                                const char* argtypes, int table_index, uint32_t attributes,
                                uint32_t message_index, va_list args) {
    va_list cp;
    va_copy(cp, args);
    MsgInput in{h,           cs != nullptr, file,          line,  argtypes,
                table_index, attributes,    message_index, false, nullptr,
                &cp,         nullptr,       nullptr};
    emit_message(in);
    va_end(cp);
}

void ks_svc_printf_cs_withfile(dce_svc_handle_t h, const char* cs, const char* file, int line,
                               const char* argtypes, int table_index, uint32_t attributes,
                               uint32_t message_index, ...) {
    va_list ap;
    va_start(ap, message_index);
    ks_svc_vprintf_cs_withfile(h, cs, file, line, argtypes, table_index, attributes, message_index,
                               ap);
    va_end(ap);
}

}  // extern "C"
