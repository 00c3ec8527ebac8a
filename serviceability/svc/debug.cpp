// Debug levels, component debug specifications and debug output.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "serviceability/svc/ks_svc.h"
#include "serviceability/svc/svc_internal.h"

namespace ks_svc_internal {

void emit_debug(MsgInput& in);

namespace {

dce_svc_handle_t find_component(const std::string& name) {
    for (dce_svc_handle_t h : g_components)
        if (name == h->name)
            return h;
    return nullptr;
}

void set_level(dce_svc_handle_t h, ks_svc_subcomponent* e, uint32_t level, bool cb) {
    // Trace calls read the word without the library lock.
    __atomic_store_n(&e->sc_attributes, level | (e->sc_attributes & 0xF0u), __ATOMIC_RELAXED);
    if (cb)
        call_level_callbacks(h->name, e->sc_name, e->sc_descr_msgid, level);
}

// Applies "item,item,..." where an item is name.level or *.level.
error_status_t apply_levels(dce_svc_handle_t h, const std::string& levels, bool cb) {
    size_t pos = 0;
    while (pos <= levels.size()) {
        size_t comma = levels.find(',', pos);
        std::string item =
            levels.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? levels.size() + 1 : comma + 1;
        if (item.empty())
            break;  // an empty item ends the list
        size_t dot = item.rfind('.');
        if (dot == std::string::npos || dot + 1 >= item.size() ||
            !isdigit(static_cast<unsigned char>(item[dot + 1])))
            return ks_s_svc_bad_routespec;
        long v = strtol(item.c_str() + dot + 1, nullptr, 10);
        if (v < 0 || v > 9)
            return ks_s_svc_bad_routespec;
        std::string name = item.substr(0, dot);
        if (!h->table)
            return ks_s_svc_bad_routespec;
        if (name == "*") {
            for (ks_svc_subcomponent* e = h->table; e->sc_name; ++e)
                set_level(h, e, static_cast<uint32_t>(v), cb);
        } else {
            ks_svc_subcomponent* e = h->table;
            while (e->sc_name && name != e->sc_name)
                ++e;
            if (!e->sc_name)
                return ks_s_svc_bad_routespec;
            set_level(h, e, static_cast<uint32_t>(v), cb);
        }
    }
    return 0;
}

// Checks "component:rest", keeps it for components registered later and,
// under the library lock, lets apply act on the named component (null when
// none is registered) with the text and the place of its first colon.
template <typename Apply>
void apply_spec(const char* spec, error_status_t* status, Apply apply) {
    svc_init_once();
    if (!spec) {
        if (status)
            *status = ks_s_svc_bad_routespec;
        return;
    }
    std::string text = spec;
    size_t c1 = text.find(':');
    if (c1 == std::string::npos) {
        if (status)
            *status = ks_s_svc_bad_routespec;
        return;
    }
    LibGuard g(lib_lock());
    store_spec(text, 1);
    error_status_t st = apply(find_component(text.substr(0, c1)), text, c1);
    if (status)
        *status = st;
}

void set_levels(const char* spec, error_status_t* status, bool cb) {
    apply_spec(spec, status,
               [cb](dce_svc_handle_t h, const std::string& text, size_t c1) -> error_status_t {
                   return h ? apply_levels(h, text.substr(c1 + 1), cb) : 0;
               });
}

void debug_routing(const char* spec, error_status_t* status, bool cb) {
    apply_spec(spec, status,
               [cb](dce_svc_handle_t h, const std::string& text, size_t c1) -> error_status_t {
                   error_status_t st = 0;
                   size_t c2 = text.find(':', c1 + 1);
                   if (h && c2 != std::string::npos) {
                       st = apply_levels(h, text.substr(c1 + 1, c2 - c1 - 1), cb);
                       if (st == 0 && c2 + 1 < text.size()) {
                           close_routes(&h->debug_routes);
                           st = apply_routes(&h->debug_routes, text.c_str() + c2 + 1, kDiscard);
                           __atomic_store_n(&h->debug_ready, 1, __ATOMIC_RELEASE);
                       }
                   }
                   return st;
               });
}

void debug_out(dce_svc_handle_t h, const char* file, int line, int idx, uint32_t level, bool utf8,
               const char* format, va_list ap) {
    va_list cp;
    va_copy(cp, ap);
    MsgInput in{h, utf8, file, line, "?", idx, level, 0, true, format, &cp, nullptr, nullptr};
    emit_debug(in);
    va_end(cp);
}

// The component's levels and debug routes from the stored specification, SVC_<NAME>_DBG or
// the routing file (library lock held).
bool setup_levels_and_routes(dce_svc_handle_t h) {
    close_routes(&h->debug_routes);
    std::string rest;
    if (const StoredSpec* s = find_stored(h->name, 1)) {
        rest = s->text.substr(s->text.find(':') + 1);
    } else {
        std::string var = std::string("SVC_") + h->name + "_DBG";
        for (char& c : var)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        const char* v = getenv(var.c_str());
        size_t n = strlen(h->name);
        if (v) {
            if (strlen(v) < n || !strnieq(v, h->name, n))
                return true;
            rest = v + n;
            if (!rest.empty())
                rest.erase(0, 1);
        } else if (!routing_file_value(h->name, false, &rest)) {
            return true;
        }
    }
    size_t c = rest.find(':');
    // A stored levels-only text (from ks_svc_debug_set_levels) has no routes
    // part: the component keeps its levels and has no debug routes.
    if (c == std::string::npos)
        return true;
    if (apply_levels(h, rest.substr(0, c), true) != 0)
        return false;
    return apply_routes(&h->debug_routes, rest.c_str() + c + 1, kStderr) == 0;
}

}  // namespace

bool debug_setup(dce_svc_handle_t h) {
    if (!component_registered(h) && !register_locked(h))
        return false;
    // Readers take the levels without the lock once debug_ready is set, so it is set only
    // when the levels from the settings are in place; it is set on failure too, so that
    // set-up runs once.
    if (h->debug_setting_up)
        return true;
    h->debug_setting_up = 1;
    bool ok = setup_levels_and_routes(h);
    h->debug_setting_up = 0;
    __atomic_store_n(&h->debug_ready, 1, __ATOMIC_RELEASE);
    return ok;
}

}  // namespace ks_svc_internal

using namespace ks_svc_internal;

extern "C" {

void ks_svc_debug_set_levels(const char* spec, error_status_t* status) {
    set_levels(spec, status, true);
}
void ks_svc_debug_set_levels_nocb(const char* spec, error_status_t* status) {
    set_levels(spec, status, false);
}
void ks_svc_debug_routing(const char* spec, error_status_t* status) {
    debug_routing(spec, status, true);
}
void ks_svc_debug_routing_nocb(const char* spec, error_status_t* status) {
    debug_routing(spec, status, false);
}

uint32_t ks_svc__debug_fillin2(dce_svc_handle_t h, int table_index) {
    if (!h)
        return 0;
    auto level = [h, table_index]() -> uint32_t {
        if (!h->table || table_index < 0)
            return 0;
        // The entries before table_named all have names; one past them is asked for only
        // when every entry up to it has one.
        if (table_index >= h->table_named)
            for (int i = 0; i <= table_index; ++i)
                if (!h->table[i].sc_name)
                    return 0;
        return __atomic_load_n(&h->table[table_index].sc_attributes, __ATOMIC_RELAXED) &
               svc_c_debug_mask;
    };
    // Asked on every trace call: a set-up component's level is one word, read without the
    // library lock (the table's entries stay in place; a level changes in one store). A
    // component is set up only after the library's start-up.
    if (__atomic_load_n(&h->debug_ready, __ATOMIC_ACQUIRE) != 0)
        return level();
    svc_init_once();
    LibGuard g(lib_lock());
    if (!h->debug_ready && !debug_setup(h))
        return 0;
    return level();
}

void ks_svc__debug_withfile(dce_svc_handle_t h, const char* file, int line, int table_index,
                            uint32_t level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    debug_out(h, file, line, table_index, level, false, format, ap);
    va_end(ap);
}

void ks_svc__debug_utf8_withfile(dce_svc_handle_t h, const char* file, int line, int table_index,
                                 uint32_t level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    debug_out(h, file, line, table_index, level, true, format, ap);
    va_end(ap);
}

void ks_svc__debug(dce_svc_handle_t h, int table_index, uint32_t level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    debug_out(h, "?", 0, table_index, level, false, format, ap);
    va_end(ap);
}

void ks_svc__debug_utf8(dce_svc_handle_t h, int table_index, uint32_t level, const char* format,
                        ...) {
    va_list ap;
    va_start(ap, format);
    debug_out(h, "?", 0, table_index, level, true, format, ap);
    va_end(ap);
}

void ks_svc__vdebug(dce_svc_handle_t h, int table_index, uint32_t level, const char* format,
                    va_list args) {
    debug_out(h, "?", 0, table_index, level, false, format, args);
}

}  // extern "C"
