// Dynamic routes: named callback sets that receive records in place of a
// file or a standard stream, and may be removed while other threads write.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "serviceability/svc/ks_svc.h"
#include "serviceability/svc/svc_internal.h"

// One registered callback set. The counters and flags change only under the dynamic-route lock.
// The registration holds one reference, and each successful open and each dyn_print_begin adds
// another; the block is freed when the last is dropped. The callbacks themselves run without that
// lock.
struct ks_svc_dyn_route {
    char* name;  // in the same block
    void* context;
    ks_svc_dyn_open_t open;
    ks_svc_dyn_print_t print;
    ks_svc_dyn_close_t close;
    uint32_t references;
    int removing;
    int opening;
    int closing;
    int printing;
};

namespace ks_svc_internal {

namespace {

// One mutex and one condition variable serve every route, so a wake-up may concern another route
// and each waiter has to test its own condition again in a loop.
struct DynState {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    std::vector<ks_svc_dyn_route*> routes;
};

// Allocated once and never deleted, so threads still writing during process exit do not meet a
// destroyed mutex or list.
DynState& ds() {
    static DynState* s = new DynState;
    return *s;
}

// Scoped hold on the dynamic-route lock. Code that also needs the library lock takes that one
// first or releases this one before, and must keep to that order to avoid a deadlock. wait()
// requires ok().
class DynLock {
  public:
    DynLock() : ok_(pthread_mutex_lock(&ds().m) == 0) {}
    ~DynLock() {
        if (ok_)
            pthread_mutex_unlock(&ds().m);
    }
    bool ok() const { return ok_; }
    void wait() { pthread_cond_wait(&ds().cv, &ds().m); }

  private:
    bool ok_;
};

// Needs the dynamic-route lock; the pointer stays valid after unlocking only if a reference or one
// of the in-progress marks is taken first.
ks_svc_dyn_route* find(const char* name) {
    for (ks_svc_dyn_route* r : ds().routes)
        if (strcmp(r->name, name) == 0)
            return r;
    return nullptr;
}

// Caller holds the dynamic-route lock.
void drop_ref(ks_svc_dyn_route* r) {
    if (r->references > 0 && --r->references == 0)
        free(r);
}

void wake() {
    pthread_cond_broadcast(&ds().cv);
}

// Walks all lists of the library (library lock held).
template <typename F>
void for_each_route(F f) {
    // The flag passed to f tells severity routes (true) from component debug routes (false), which
    // fall back differently when a dynamic route goes away.
    for (int i = 0; i < 5; ++i)
        for (ks_svc_route* r : g_sev_lists[i].routes)
            f(r, true);
    for (dce_svc_handle_t h : g_components)
        for (ks_svc_route* r : h->debug_routes.routes)
            f(r, false);
}

}  // namespace

// A true result must be matched by one dyn_print_end. False means the route is being removed or
// the lock failed, and then nothing was counted.
bool dyn_print_begin(ks_svc_dyn_route* r) {
    DynLock l;
    if (!l.ok() || r->removing)
        return false;
    ++r->printing;
    ++r->references;  // keeps the block while the writer is outside the library lock
    return true;
}

// The reference goes last because dropping it may free r. A remover woken here cannot proceed
// until the lock is released at the end of the scope.
void dyn_print_end(ks_svc_dyn_route* r) {
    DynLock l;
    --r->printing;
    wake();
    drop_ref(r);
}

// Does no counting of its own, so the call belongs between dyn_print_begin and dyn_print_end. The
// argument list is handed over uncopied and is used up afterwards.
void dyn_call_print(ks_svc_dyn_route* r, void* ctx, ks_svc_record* rec, va_list ap) {
    if (r->print)
        r->print(r->context, ctx, rec, ap);
}

// Retries routes that name this callback set but are not dynamic yet. A refused open leaves the
// route's kind as it was, so a later registration can try again. Needs the library lock.
void dyn_open_waiting(const char* name) {
    for_each_route([&](ks_svc_route* r, bool) {
        if (r->has_dyn_name && r->kind != kDynamic && r->dyn_name == name) {
            error_status_t st;
            ks__svc_dyn_route_open(name, r->dyn_target.c_str(), &r->dyn, &r->dyn_ctx, &st);
            if (st == 0)
                r->kind = kDynamic;
            else
                r->dyn = nullptr;
        }
    });
}

// Releases each route's reference before clearing its pointers. Severity routes fall back to
// stderr so that messages still appear, while debug routes are discarded.
void dyn_close_opened(const char* name) {
    for_each_route([&](ks_svc_route* r, bool severity) {
        if (r->kind == kDynamic && r->dyn && r->dyn_name == name) {
            ks__svc_dyn_route_close(r->dyn, r->dyn_ctx);
            r->dyn = nullptr;
            r->dyn_ctx = nullptr;
            r->kind = severity ? kStderr : kDiscard;
        }
    });
}

}  // namespace ks_svc_internal

using namespace ks_svc_internal;

extern "C" {

void ks_svc_add_route(const char* name, void* context, ks_svc_dyn_open_t open,
                      ks_svc_dyn_print_t print, ks_svc_dyn_close_t close, error_status_t* status) {
    error_status_t st = 0;
    size_t n = strlen(name ? name : "");
    // A single block holds the struct, the name and its terminator, so one free releases all of
    // it; calloc starts the counters and flags at zero.
    auto* r = static_cast<ks_svc_dyn_route*>(calloc(1, sizeof(ks_svc_dyn_route) + n + 1));
    if (!r) {
        st = ks_s_svc_no_memory;
    } else {
        r->name = reinterpret_cast<char*>(r + 1);
        memcpy(r->name, name ? name : "", n + 1);
        r->context = context;
        r->open = open;
        r->print = print;
        r->close = close;
        r->references = 1;
        DynLock l;
        if (!l.ok()) {
            free(r);
            st = ks_s_svc_lock_failed;
        } else if (find(r->name)) {
            free(r);  // the first registration stays
        } else {
            try {
                ds().routes.push_back(r);
            } catch (...) {
                free(r);
                st = ks_s_svc_no_memory;
            }
        }
    }
    {
        // The dynamic-route lock is already released here, since opening takes it again under the
        // library lock. This pass also runs after a duplicate name, and then uses the first
        // registration.
        LibGuard g(lib_lock());
        dyn_open_waiting(name ? name : "");
    }
    if (status)
        *status = st;
}

void ks_svc_remove_route(const char* name, error_status_t* status) {
    error_status_t st = ks_s_svc_bad_routespec;
    ks_svc_dyn_route* r = nullptr;
    bool call_close = false;
    {
        DynLock l;
        if (!l.ok()) {
            if (status)
                *status = ks_s_svc_lock_failed;
            return;
        }
        r = find(name ? name : "");
        if (r) {
            st = 0;
            if (!r->removing) {
                // From here on new prints and opens are refused, so the work in progress can only
                // drain. Calling this from the route's own open or print callback would wait for
                // itself.
                r->removing = 1;
                // pthread_cond_wait is a cancellation point; a thread ending in it would leave the
                // route marked as removing but still listed.
                NoCancel nc;
                while (r->opening || r->closing || r->printing)
                    l.wait();
                auto& v = ds().routes;
                v.erase(std::find(v.begin(), v.end(), r));
                // More than the registration's own reference means somebody still has the route
                // open, so the close callback is due.
                call_close = r->references > 1;
            } else {
                // Another thread is already removing this route; this call reports success without
                // waiting for it.
                r = nullptr;
            }
        }
    }
    if (r) {
        if (call_close && r->close) {
            error_status_t cst = 0;
            r->close(r->name, r->context, nullptr, &cst);
        }
        // Copied because drop_ref may free the block that holds the name. With two routes open the
        // count is 3: this drop leaves 2, and dyn_close_opened releases those, the last one
        // freeing the block.
        std::string nm = r->name;
        {
            DynLock l;
            drop_ref(r);
        }
        LibGuard g(lib_lock());
        dyn_close_opened(nm.c_str());
    }
    if (status)
        *status = st;
}

// On success the slot owns one reference, given back through ks__svc_dyn_route_close. On failure
// neither the slot nor the context is written. status must not be null, but open_context may be.
void ks__svc_dyn_route_open(const char* name, const char* target, ks_svc_dyn_route** slot,
                            void** open_context, error_status_t* status) {
    ks_svc_dyn_route* r;
    {
        DynLock l;
        if (!l.ok()) {
            *status = ks_s_svc_lock_failed;
            return;
        }
        r = find(name);
        if (!r) {
            *status = ks_s_svc_bad_routespec;
            return;
        }
        while (r->opening)
            l.wait();
        if (r->removing) {
            *status = ks_s_svc_route_refused;
            return;
        }
        ++r->references;
        // Keeps other opens and a removal waiting while the callback runs outside the lock.
        r->opening = 1;
    }
    uint32_t accept = 0;
    void* ctx = nullptr;
    try {
        if (r->open)
            r->open(r->name, target, r->context, &ctx, &accept);
    } catch (...) {
        // Without this clean-up an exception from the callback would leave opening set, and later
        // opens and removals would wait forever.
        DynLock l;
        r->opening = 0;
        wake();
        drop_ref(r);
        throw;
    }
    DynLock l;
    r->opening = 0;
    wake();
    // The callback decides through accept; if it leaves the value at 0, the reference is returned
    // and the open counts as refused.
    if (accept) {
        *slot = r;
        if (open_context)
            *open_context = ctx;
        *status = 0;
    } else {
        drop_ref(r);
        *status = ks_s_svc_route_refused;
    }
}

void ks__svc_dyn_route_print(ks_svc_dyn_route* r, void* open_context, ks_svc_record* rec,
                             va_list args) {
    {
        DynLock l;
        if (!l.ok() || r->removing)
            return;
        // Counts the print but takes no reference: the caller's open one must last, and removal
        // waits for the count to reach zero.
        ++r->printing;
    }
    // The destructor lowers the count even when the callback throws, so a waiting remover is not
    // left stuck.
    struct End {
        ks_svc_dyn_route* r;
        ~End() {
            DynLock l;
            --r->printing;
            wake();
        }
    } end{r};
    va_list cp;
    va_copy(cp, args);
    if (r->print)
        r->print(r->context, open_context, rec, cp);
    va_end(cp);
}

void ks__svc_dyn_route_print2(ks_svc_dyn_route* r, void* open_context, ks_svc_record* rec, ...) {
    va_list ap;
    va_start(ap, rec);
    ks__svc_dyn_route_print(r, open_context, rec, ap);
    va_end(ap);
}

void ks__svc_dyn_route_close(ks_svc_dyn_route* r, void* open_context) {
    {
        DynLock l;
        if (!l.ok())
            return;
        // The remover calls the close callback itself, once and with a null open context, so only
        // the reference is dropped here.
        if (r->removing) {
            drop_ref(r);
            return;
        }
        // A count of 1 is the registration alone, so there is no open left to close.
        if (r->references <= 1)
            return;
        NoCancel nc;
        while (r->closing || r->printing)
            l.wait();
        r->closing = 1;
    }
    struct End {
        ks_svc_dyn_route* r;
        // Runs after the callback, also on an exception. The flag is cleared before the reference
        // is dropped because r may be gone afterwards.
        ~End() {
            DynLock l;
            r->closing = 0;
            drop_ref(r);
            wake();
        }
    } end{r};
    error_status_t st = 0;
    if (r->close)
        r->close(r->name, r->context, open_context, &st);
}

}  // extern "C"
