// Components, sub-component tables, registry callbacks, filters, severity
// names and the program name.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cassert>
#include <string>
#include <vector>

#include "serviceability/svc/ks_svc.h"
#include "serviceability/svc/svc_internal.h"

using namespace ks_svc_internal;

extern "C" {
dce_svc_handle_t ks_gtw_svc_handle = nullptr;
dce_svc_handle_t ks_gtw_config_svc_handle = nullptr;
// If a table pointer is still null when ks_svc_init runs, that component is skipped without an
// error.
ks_svc_subcomponent* ks_gtw_svc_table_ptr = nullptr;
ks_svc_subcomponent* ks_gtw_config_svc_table_ptr = nullptr;
}

namespace ks_svc_internal {

// Indexed by sev_index, so the order must follow severity values 1 to 5.
const char* const kSevNames[5] = {"FATAL", "ERROR", "WARNING", "NOTICE", "NOTICE_VERBOSE"};
// Allocated once and never destroyed, so the list can still be used while static objects are being
// torn down. Order is registration order.
std::vector<dce_svc_handle_t>& g_components = *new std::vector<dce_svc_handle_t>;

namespace {

// A null member is skipped when events are reported, but it still counts when
// ks_svc_unregister_callbacks looks for a match.
struct CallbackTriple {
    ks_svc_comp_cb_t reg;
    ks_svc_comp_cb_t unreg;
    ks_svc_level_cb_t level;
};
std::vector<CallbackTriple>& g_callbacks = *new std::vector<CallbackTriple>;
char g_progname[32];

// The callback array handed to registered and unregistered callbacks.
void* callback_array() {
    // Points into the vector's own storage, so a callback must not keep it: adding or removing a
    // triple can make it stale.
    return g_callbacks.data();
}

// Builds a handle without listing it. The name is copied, with null turned into an empty string,
// but the table is only referenced and must outlive the handle.
dce_svc_handle_t make_handle(ks_svc_subcomponent* table, const char* component) {
    auto* h = new (std::nothrow) dce_svc_handle_s_t;
    if (!h)
        return nullptr;
    h->name = strdup(component ? component : "");
    if (!h->name) {
        delete h;
        return nullptr;
    }
    h->table = table;
    // Holds only while the head sits at the very start of the handle, which lets one address serve
    // as both types.
    assert(static_cast<ks_svc_handle_head*>(h) == reinterpret_cast<ks_svc_handle_head*>(h));
    if (table)
        while (table[h->table_named].sc_name)
            ++h->table_named;
    return h;
}

// Returns the earliest registered match. Duplicate names are not refused, so a later component of
// the same name stays hidden until the first is unregistered. The caller must keep g_components
// from changing.
dce_svc_handle_t find_component(const char* name) {
    for (dce_svc_handle_t h : g_components)
        if (strcmp(h->name, name) == 0)
            return h;
    return nullptr;
}

}  // namespace

RwLock& lib_lock() {
    static RwLock* m = new RwLock;
    return *m;
}

// Masked bits of 0x20 give 2 and so index 1, ERROR. Values outside 1 to 5 fall back to index 0,
// FATAL, which keeps the result within kSevNames.
int sev_index(uint32_t attributes) {
    unsigned s = (attributes & svc_c_sev_mask) >> 4;
    if (s < 1 || s > 5)
        return 0;
    return static_cast<int>(s) - 1;
}

// Compares addresses only and never reads through h.
bool component_registered(dce_svc_handle_t h) {
    return std::find(g_components.begin(), g_components.end(), h) != g_components.end();
}

// Lists the handle and tells the registered callbacks; a handle already listed returns true
// without a second notice. On false the handle still belongs to the caller, who must free it.
bool register_locked(dce_svc_handle_t h) {
    if (h->registered && component_registered(h))
        return true;
    try {
        g_components.push_back(h);
    } catch (...) {
        return false;
    }
    h->registered = 1;
    // A callback that adds or removes a triple would invalidate this loop.
    for (const CallbackTriple& t : g_callbacks)
        if (t.reg)
            t.reg(h->name, h->table, callback_array());
    return true;
}

// Takes no lock and skips svc_init_once, so the caller must rule out concurrent use of the lists.
dce_svc_handle_t register_unlocked(ks_svc_subcomponent* table, const char* component) {
    dce_svc_handle_t h = make_handle(table, component);
    if (!h)
        return nullptr;
    if (!register_locked(h)) {
        free(h->name);
        delete h;
        return nullptr;
    }
    return h;
}

// Takes no lock itself, so g_callbacks must stay unchanged while it runs.
void call_level_callbacks(const char* comp, const char* sub, uint32_t descr_id, uint32_t level) {
    for (const CallbackTriple& t : g_callbacks)
        if (t.level)
            t.level(comp, sub, descr_id, level);
}

}  // namespace ks_svc_internal

extern "C" {

dce_svc_handle_t ks_svc_register(ks_svc_subcomponent* table, const char* component,
                                 error_status_t* status) {
    svc_init_once();
    dce_svc_handle_t h = make_handle(table, component);
    if (!h) {
        if (status)
            *status = ks_s_svc_no_memory;
        return nullptr;
    }
    LibGuard g(lib_lock());
    if (!register_locked(h)) {
        free(h->name);
        delete h;
        if (status)
            *status = ks_s_svc_no_memory;
        return nullptr;
    }
    if (status)
        *status = 0;
    return h;
}

// Null is accepted and reports success. A handle missing from the list still has its routes closed
// and is freed, but no callback hears of it.
void ks_svc_unregister(dce_svc_handle_t h, error_status_t* status) {
    if (status)
        *status = 0;
    if (!h)
        return;
    {
        LibGuard g(lib_lock());
        close_routes(&h->debug_routes);
        auto it = std::find(g_components.begin(), g_components.end(), h);
        if (it != g_components.end()) {
            // Runs before the erase and the free, so callbacks still get a valid name and table.
            for (const CallbackTriple& t : g_callbacks)
                if (t.unreg)
                    t.unreg(h->name, h->table, callback_array());
            g_components.erase(it);
        }
    }
    free(h->name);
    delete h;
}

// Can be called again: a slot that is already filled is left alone. If the first registration
// fails, the second is not tried and the failure is reported.
void ks_svc_init(uint32_t mode, error_status_t* status) {
    error_status_t st = 0;
    auto reg = [&](dce_svc_handle_t* slot, ks_svc_subcomponent* table, const char* name) {
        if (*slot || !table)
            return;
        if (mode == KS_SVC_INIT_NOLOCK) {
            dce_svc_handle_t h = register_unlocked(table, name);
            if (!h) {
                st = ks_s_svc_no_memory;
                return;
            }
            *slot = h;
        } else {
            *slot = ks_svc_register(table, name, &st);
        }
    };
    reg(&ks_gtw_svc_handle, ks_gtw_svc_table_ptr, "pic");
    if (st == 0)
        reg(&ks_gtw_config_svc_handle, ks_gtw_config_svc_table_ptr, "pco");
    if (status)
        *status = st;
}

// Components registered earlier are not reported to the new callbacks. Adding the same triple
// twice makes it run twice.
void ks_svc_register_callbacks(ks_svc_comp_cb_t reg, ks_svc_comp_cb_t unreg,
                               ks_svc_level_cb_t level, error_status_t* status) {
    LibGuard g(lib_lock());
    try {
        g_callbacks.push_back({reg, unreg, level});
    } catch (...) {
        if (status)
            *status = ks_s_svc_no_memory;
        return;
    }
    if (status)
        *status = 0;
}

void ks_svc_unregister_callbacks(ks_svc_comp_cb_t reg, ks_svc_comp_cb_t unreg,
                                 ks_svc_level_cb_t level, error_status_t* status) {
    LibGuard g(lib_lock());
    for (auto it = g_callbacks.begin(); it != g_callbacks.end(); ++it) {
        // All three pointers must match, and one call removes one entry, so a triple added twice
        // needs two calls.
        if (it->reg == reg && it->unreg == unreg && it->level == level) {
            g_callbacks.erase(it);
            if (status)
                *status = 0;
            return;
        }
    }
    if (status)
        *status = ks_s_svc_no_callbacks;
}

void ks_svc_inq_components(ks_svc_stringarray* result, error_status_t* status) {
    LibGuard g(lib_lock());
    result->count = static_cast<uint32_t>(g_components.size());
    result->list = nullptr;
    if (!g_components.empty()) {
        // The caller frees this array but not the strings, which belong to the handles and vanish
        // when those are unregistered.
        result->list = static_cast<char**>(calloc(g_components.size(), sizeof(char*)));
        if (!result->list) {
            result->count = 0;
            if (status)
                *status = ks_s_svc_no_memory;
            return;
        }
        for (size_t i = 0; i < g_components.size(); ++i)
            result->list[i] = g_components[i]->name;
    }
    if (status)
        *status = 0;
}

// Two named entries before the null name give a count of 2, and a null table gives 0. When the
// component is not found, result is left untouched.
void ks_svc_inq_table(const char* component, ks_svc_subcomparray* result, error_status_t* status) {
    LibGuard g(lib_lock());
    dce_svc_handle_t h = component ? find_component(component) : nullptr;
    if (!h) {
        if (status)
            *status = ks_s_svc_not_found;
        return;
    }
    uint32_t n = 0;
    if (h->table)
        while (h->table[n].sc_name)
            ++n;
    result->count = n;
    result->table = h->table;
    if (status)
        *status = 0;
}

// A null handle is ignored and still reports success. Storing a null control makes ks_svc_filter
// answer ks_s_svc_no_filter.
void ks_svc_define_filter(dce_svc_handle_t h, ks_svc_filter_proc_t filter,
                          ks_svc_filter_ctl_proc_t control, error_status_t* status) {
    if (h) {
        h->filter.store(filter);
        h->filter_ctl.store(control);
    }
    if (status)
        *status = 0;
}

void ks_svc_filter(const char* component, uint32_t arg1, void* arg2, error_status_t* status) {
    ks_svc_filter_ctl_proc_t ctl = nullptr;
    {
        LibGuard g(lib_lock());
        dce_svc_handle_t h = component ? find_component(component) : nullptr;
        if (!h) {
            if (status)
                *status = ks_s_svc_not_found;
            return;
        }
        // Copied out so that the control routine runs after lib_lock is released and does not hold
        // up other users of the lock.
        ctl = h->filter_ctl.load();
    }
    if (!ctl) {
        if (status)
            *status = ks_s_svc_no_filter;
        return;
    }
    // Cleared before the call so that a status written by the control routine survives.
    if (status)
        *status = 0;
    ctl(arg1, arg2, status);
}

void ks_svc_set_progname(const char* name, error_status_t* status) {
    LibGuard g(lib_lock());
    // The first non-empty name wins and later ones are ignored, still with status 0. A
    // 40-character name keeps its first 31 characters.
    if (g_progname[0] == '\0' && name) {
        strncpy(g_progname, name, 31);
        g_progname[31] = '\0';
    }
    if (status)
        *status = 0;
}

// Returns the shared static buffer, which is empty until a name is set; callers must not free it.
const char* ks_svc_get_progname(void) {
    return g_progname;
}

const char* ks_svc_inq_sev_name(uint32_t attributes) {
    static const char* const kDebug[16] = {
        "DEBUG0", "DEBUG1", "DEBUG2",  "DEBUG3",  "DEBUG4",  "DEBUG5",  "DEBUG6",  "DEBUG7",
        "DEBUG8", "DEBUG9", "DEBUG10", "DEBUG11", "DEBUG12", "DEBUG13", "DEBUG14", "DEBUG15"};
    // Debug bits take precedence over severity: level 3 gives DEBUG3, while level 0 falls through
    // to the severity name.
    if (attributes & svc_c_debug_mask)
        return kDebug[attributes & svc_c_debug_mask];
    return kSevNames[sev_index(attributes)];
}

}  // extern "C"
