/*
 * Forwards authorization calls unchanged and writes trace lines around them, all to the first
 * runtime trace component. A wrapper writes its entry line, dumps its inputs, makes the call, then
 * traces the status and outputs and returns the status through leave. Dumping goes down in steps:
 * a credential yields an attribute list, the list yields names, and each indexed value is fetched
 * by trying one type after another. Lists, names and values fetched for a dump are released here,
 * while handles received from the caller stay the caller's.
 */
#include "webruntime/azn/azn_trace.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "webruntime/webcore/snoop.h"
#include "webruntime/webcore/vrwtrace.h"

namespace {

// Looked up again at each use instead of being kept, so a component installed later is picked up.
// Until then it may be null, which on and level_now treat as no tracing.
vrwtrace_s_t* azn() { return g_vrwrte_trace_components[0]; }

// The null test has to come first, because the level is read from the component.
bool on(uint32_t level) { return azn() != nullptr && vrwtrace_level(azn()) >= level; }

// Passing null for %s is undefined in printf-style formatting, so optional strings go through here
// before they are traced.
const char* str(const char* s) { return s != nullptr ? s : "(null)"; }

// Attribute names whose values are secrets: traced by length only.
bool secret_name(const char* name) {
    // A match anywhere in the name counts and case is ignored: "registry-Password" is caught by
    // "password", and a harmless name such as "token_count" is shortened as well.
    for (const char* word : {"password", "pwd", "secret", "token"}) {
        if (strcasestr(name, word) != nullptr) {
            return true;
        }
    }
    return false;
}

// Both arguments must be non-null, since the name is searched and the value may be measured with
// strlen; dump_value checks the value before calling.
void trace_value_text(const char* name, const char* value) {
    if (secret_name(name)) {
        VRWTRACE(azn(), 9, "Attr Name:%s , Value: (%zu bytes)\n", name, strlen(value));
    } else {
        VRWTRACE(azn(), 9, "Attr Name:%s , Value: %s\n", name, value);
    }
}

// The entry's type is found by trial: string, buffer, number, then protected object. The first
// getter that succeeds decides the format and ends the function; an entry that fits none of them
// leaves no line.
void dump_value(azn_attrlist_h_t list, const char* name, uint32_t i) {
    azn_string_t s = nullptr;
    if (azn_attrlist_get_entry_string_value(list, name, i, &s) == 0 && s != nullptr) {
        trace_value_text(name, s);
        azn_release_string(&s);
        return;
    }
    azn_buffer_t b = nullptr;
    if (azn_attrlist_get_entry_buffer_value(list, name, i, &b) == 0 && b != nullptr) {
        // Buffers do not pass through trace_value_text, so the name is tested here again before
        // any content is formatted.
        if (secret_name(name)) {
            VRWTRACE(azn(), 9, "Attr Name:%s , Value: (%zu bytes)\n", name, b->length);
        } else {
            // The dump is a new text that is released with free; str covers the case that none
            // could be built.
            char* dump = vrw_snoop_build_trace_buf(static_cast<const char*>(b->value),
                                                   static_cast<uint32_t>(b->length));
            VRWTRACE(azn(), 9, "Attr Name:%s , Value: \n%s\n", name, str(dump));
            free(dump);
        }
        azn_release_buffer(&b);
        return;
    }
    azn_ulong_t u = 0;
    // The number is written into a local variable, so this branch has nothing to release.
    if (azn_attrlist_get_entry_ulong_value(list, name, i, &u) == 0) {
        VRWTRACE(azn(), 9, "Attr Name:%s , Value: %ld\n", name, static_cast<long>(u));
        return;
    }
    azn_pobj_t p = nullptr;
    if (azn_attrlist_get_entry_pobj_value(list, name, i, &p) == 0 && p != nullptr) {
        VRWTRACE(azn(), 9,
                 "Attr Name:%s , Protected Object Path: %s, Type: %d, Description: %s, Policy "
                 "Attachable: %d\n",
                 name, str(p->name), p->type, str(p->description), p->attachable);
        azn_release_pobj(&p);
    }
}

// The trace's level, read once for a call (below 8 a wrapper traces nothing).
uint32_t level_now() {
    return azn() != nullptr ? vrwtrace_level(azn()) : 0;
}

void enter(const char* fn) { VRWTRACE(azn(), 8, "CII ENTER %s\n", fn); }

// Returns its argument so that a wrapper can trace the exit and return the status in one
// statement. The format pads to eight digits: status 5 appears as 0x00000005.
azn_status_t leave(const char* fn, azn_status_t st) {
    VRWTRACE(azn(), 8, "CII EXIT %s with status=0x%8.8lx\n", fn, static_cast<unsigned long>(st));
    return st;
}

}  // namespace

extern "C" {

void vrw_check_status(const char* function, azn_status_t status) {
    VRWTRACE(azn(), 8, "CII ENTER vrw_check_status for function %s\n", str(function));
    // Success adds nothing between the two level 8 lines. The level is tested before the text is
    // fetched, so no string is looked up and allocated for a trace that would drop it.
    if (status != 0 && on(9)) {
        uint32_t major = azn_error_major(status);
        uint32_t minor = azn_error_minor(status);
        azn_string_t text = nullptr;
        if (azn_error_get_string(status, &text) == 0 && text != nullptr) {
            VRWTRACE(azn(), 9, "%s (0x%08x/0x%08x)\n\n", text, major, minor);
            azn_release_string(&text);
        } else {
            // Without a text for the status, the major and minor codes are still traced.
            VRWTRACE(azn(), 9, "API failure (0x%08x/0x%08x)\n\n", major, minor);
        }
    }
    VRWTRACE(azn(), 8, "CII EXIT vrw_check_status for function %s\n", str(function));
}

void vrw_attrlist_dump(const char* name, azn_attrlist_h_t list) {
    VRWTRACE(azn(), 8, "CII ENTER vrw_attrlist_dump\n");
    if (on(9)) {
        VRWTRACE(azn(), 9, "Dumping attrlist: %s\n", str(name));
        azn_string_t* names = nullptr;
        azn_status_t st = azn_attrlist_get_names(list, &names);
        vrw_check_status("azn_attrlist_get_names", st);
        // The name array ends with a null pointer. A failed lookup has just been traced by
        // vrw_check_status, and the st test then skips the loop.
        for (size_t n = 0; st == 0 && names != nullptr && names[n] != nullptr; ++n) {
            uint32_t count = 0;
            if (azn_attrlist_name_get_num(list, names[n], &count) != 0) {
                // A name whose values cannot be counted is passed over; the remaining names are
                // still dumped.
                continue;
            }
            for (uint32_t i = 0; i < count; ++i) {
                dump_value(list, names[n], i);
            }
        }
        azn_release_strings(&names);
    }
    VRWTRACE(azn(), 8, "CII EXIT vrw_attrlist_dump\n");
}

void vrw_creds_dump(azn_creds_h_t creds) {
    VRWTRACE(azn(), 8, "CII ENTER vrw_creds_dump\n");
    if (on(9)) {
        azn_attrlist_h_t list = AZN_C_INVALID_HANDLE;
        azn_status_t st = azn_creds_get_attrlist_for_subject(creds, 0, &list);
        vrw_check_status("azn_creds_get_attrlist_for_subject", st);
        if (st == 0) {
            vrw_attrlist_dump("creds", list);
        }
        // The list was obtained for this dump alone, so it is deleted here whether or not the
        // lookup succeeded.
        azn_attrlist_delete(&list);
    }
    VRWTRACE(azn(), 8, "CII EXIT vrw_creds_dump\n");
}

azn_status_t vrw_azn_decision_access_allowed_ext(azn_creds_h_t creds,
                                                 const char* protected_resource,
                                                 const char* operation,
                                                 azn_attrlist_h_t app_context, int32_t* permission,
                                                 azn_attrlist_h_t* permission_info) {
    // Below level 8 the call goes straight through, without passing any trace statement.
    if (level_now() < 8) {
        return azn_decision_access_allowed_ext(creds, protected_resource, operation, app_context,
                                               permission, permission_info);
    }
    const char* fn = "vrw_azn_decision_access_allowed_ext";
    // Read once before the call, so this wrapper's input and output parts are either both run or
    // both skipped, even if the level changes meanwhile. The dump functions read the level again
    // for themselves.
    bool traced = on(9);
    enter(fn);
    if (traced) {
        vrw_creds_dump(creds);
        VRWTRACE(azn(), 9, "INPUTS - protected_resource=%s, operation=%s\n",
                 str(protected_resource), str(operation));
        if (app_context != AZN_C_INVALID_HANDLE) {
            vrw_attrlist_dump("app_context", app_context);
        }
        // permission_info serves both ways: a list the caller already holds there is dumped before
        // the call, and whatever it holds afterwards is dumped again below.
        if (permission_info != nullptr && *permission_info != AZN_C_INVALID_HANDLE) {
            vrw_attrlist_dump("permission_info", *permission_info);
        }
    }
    azn_status_t st = azn_decision_access_allowed_ext(creds, protected_resource, operation,
                                                      app_context, permission, permission_info);
    if (traced) {
        vrw_check_status("azn_decision_access_allowed_ext", st);
        // Here -1 means that the caller passed no place for the permission.
        VRWTRACE(azn(), 9, "OUTPUT - permission=%d\n", permission != nullptr ? *permission : -1);
        if (permission_info != nullptr && *permission_info != AZN_C_INVALID_HANDLE) {
            vrw_attrlist_dump("permission_info", *permission_info);
        }
    }
    return leave(fn, st);
}

azn_status_t vrw_azn_decision_access_allowed(azn_creds_h_t creds, const char* protected_resource,
                                             const char* operation, int32_t* permission) {
    const char* fn = "vrw_azn_decision_access_allowed";
    bool traced = on(9);
    // This wrapper has no early way out for low levels; below 8 the trace statements themselves
    // write nothing.
    enter(fn);
    if (traced) {
        vrw_creds_dump(creds);
        VRWTRACE(azn(), 9, "protected_resource=%s, operation=%s\n", str(protected_resource),
                 str(operation));
    }
    azn_status_t st = azn_decision_access_allowed(creds, protected_resource, operation, permission);
    if (traced) {
        vrw_check_status("azn_decision_access_allowed", st);
        VRWTRACE(azn(), 9, "OUTPUT - permission=%d\n", permission != nullptr ? *permission : -1);
    }
    return leave(fn, st);
}

azn_status_t vrw_azn_entitlement_get_entitlements(azn_creds_h_t creds,
                                                  const char* entitlements_svc_id,
                                                  azn_attrlist_h_t app_context,
                                                  azn_attrlist_h_t* entitlements) {
    if (level_now() < 8) {
        return azn_entitlement_get_entitlements(creds, entitlements_svc_id, app_context,
                                                entitlements);
    }
    const char* fn = "vrw_azn_entitlement_get_entitlements";
    bool traced = on(9);
    enter(fn);
    if (traced) {
        vrw_creds_dump(creds);
        VRWTRACE(azn(), 9, "entitlements_svc_id=%s\n", str(entitlements_svc_id));
        vrw_attrlist_dump("app_context", app_context);
    }
    azn_status_t st =
        azn_entitlement_get_entitlements(creds, entitlements_svc_id, app_context, entitlements);
    if (traced) {
        vrw_check_status("azn_entitlement_get_entitlements", st);
        // The output pointer is tested because its handle can be read only when the caller
        // supplied one.
        if (entitlements != nullptr) {
            vrw_attrlist_dump("entitlements", *entitlements);
        }
    }
    return leave(fn, st);
}

azn_status_t vrw_azn_id_get_creds2(const char* authority, const char* mechanism_id,
                                   azn_buffer_t mechanism_info, azn_creds_h_t* new_creds) {
    const char* fn = "vrw_azn_id_get_creds2";
    bool traced = on(9);
    enter(fn);
    // The authority and the mechanism are traced, but mechanism_info is passed on without any line
    // that mentions it.
    VRWTRACE(azn(), 9, "INPUT - authzn_authority=%s, mechanism_id=%s\n", str(authority),
             str(mechanism_id));
    azn_status_t st = azn_id_get_creds2(authority, mechanism_id, mechanism_info, new_creds);
    if (traced) {
        // The status is labelled with the wrapper's own name, whereas the decision wrappers use
        // the name of the azn_* call; a search through a trace has to allow for both.
        vrw_check_status("vrw_azn_id_get_creds2", st);
        if (new_creds != nullptr) {
            vrw_creds_dump(*new_creds);
        }
    }
    return leave(fn, st);
}

azn_status_t vrw_azn_initialize(azn_attrlist_h_t init_data, azn_attrlist_h_t* init_info) {
    const char* fn = "vrw_azn_initialize";
    bool traced = on(9);
    enter(fn);
    if (traced) {
        vrw_attrlist_dump("init_data", init_data);
    }
    azn_status_t st = azn_initialize(init_data, init_info);
    if (traced) {
        vrw_check_status("vrw_azn_initialize", st);
        // The caller may pass null when it wants no initialization information, and then there is
        // no list to dump.
        if (init_info != nullptr) {
            vrw_attrlist_dump("init_info", *init_info);
        }
    }
    return leave(fn, st);
}
}
