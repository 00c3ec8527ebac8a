// Per-thread saving of logged messages, printed later through the routing.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "serviceability/svc/ks_svc.h"
#include "serviceability/svc/svc_internal.h"

namespace ks_svc_internal {

namespace {

// Everything needed to write the record later. The argument list dies with the logging call, so
// the text and XML parameters are formatted up front, and strings the record only points to are
// copied.
struct SavedMessage {
    ks_svc_record rec;  // without its template
    std::string tmpl;   // kept for the identifier of XML records
    bool has_tmpl;
    std::string text;    // formatted, in the record's source code set
    std::string params;  // XML parameter lines
    std::string file;
    bool utf8;
    std::string argtypes;
};

struct SaveState {
    // Cleared by stop, while the saved messages remain printable.
    bool active = false;
    uint32_t mask = 0;
    int32_t mode = 0;
    std::vector<std::unique_ptr<SavedMessage>> saved;
};

// Each thread saves for itself, so no lock is needed; messages not printed by the time the thread
// ends are lost.
thread_local std::unique_ptr<SaveState> t_state;

}  // namespace

// Returns true when the caller should go on to write the message. False also makes emit_message
// skip the actions, so a kept fatal message does not end the process.
bool msgsave_offer(const MsgInput& in, ks_svc_record* rec) {
    SaveState* s = t_state.get();
    if (!s || !s->active)
        return true;
    // Bit n selects severity index n: mask 2 keeps only index 1. A mask of 0 keeps all severities.
    uint32_t bit = 1u << sev_index(in.attributes);
    if (s->mask != 0 && !(s->mask & bit))
        return true;
    try {
        auto m = std::make_unique<SavedMessage>();
        m->rec = *rec;
        // The template belongs to the caller, which frees it after the call.
        m->rec.format = nullptr;
        m->has_tmpl = rec->format != nullptr;
        if (rec->format)
            m->tmpl = rec->format;
        m->utf8 = in.utf8;
        m->file = rec->file ? rec->file : "?";
        m->argtypes = in.argtypes ? in.argtypes : "";
        RecordText text(in, rec);
        m->text = in.utf8 ? text.utf8() : text.local();
        m->params = text.xml_params();
        s->saved.push_back(std::move(m));
    } catch (...) {
        return true;  // not saved: written normally
    }
    return s->mode == 1;
}

}  // namespace ks_svc_internal

using namespace ks_svc_internal;

extern "C" {

error_status_t ks_svc_msgsave_start(uint32_t mask, int32_t mode, int32_t reserved) {
    if ((mode != 0 && mode != 1) || mask > 31 || reserved != 0)
        return ks_s_msg_bad_save_arg;
    if (!t_state) {
        t_state.reset(new (std::nothrow) SaveState);
        if (!t_state)
            return ks_s_msg_no_memory;
    }
    // Starting again changes mask and mode but keeps messages saved earlier.
    t_state->mask = mask;
    t_state->mode = mode;
    t_state->active = true;
    return 0;
}

void ks_svc_msgsave_stop(unsigned char discard) {
    if (!t_state)
        return;
    t_state->active = false;
    if (discard)
        t_state->saved.clear();
}

void ks_svc_msgsave_clear(int32_t thread) {
    if (thread != -1 || !t_state)
        return;
    t_state->saved.clear();
}

void ks_svc_msgsave_print(int32_t thread) {
    if (thread != -1 || !t_state)
        return;
    svc_init_once();
    for (const auto& m : t_state->saved) {
        // A copy per print, with its pointers aimed at the saved strings, so the list can be
        // printed again.
        ks_svc_record rec = m->rec;
        rec.file = m->file.c_str();
        rec.argtypes = m->argtypes.c_str();
        std::string tmpl = m->tmpl;
        rec.format = m->has_tmpl ? tmpl.data() : nullptr;
        MsgInput in{rec.handle,      m->utf8,        rec.file,          rec.line, rec.argtypes,
                    rec.table_index, rec.attributes, rec.message_index, false,    rec.format,
                    nullptr,         &m->text,       &m->params};
        int sev = sev_index(rec.attributes);
        {
            // Released before walk_and_write, which takes the same lock itself.
            LibGuard g(lib_lock());
            ensure_default_routing(sev);
        }
        walk_and_write(&g_sev_lists[sev], in, &rec);
    }
}

}  // extern "C"
