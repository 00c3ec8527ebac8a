/*
 * Registers the library's three message catalogues once per process and turns message codes into
 * text on standard error or into log records. Set-up derives the environment and routing path from
 * the instance directory, then fills in one handle per catalogue. Logging goes through such a
 * handle once it is set, and until then falls back to the built-in tables, which are also searched
 * when a progress line gets no localized text.
 */
#include "reverseproxy/utils/installdir/vrweb_msg.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "reverseproxy/utils/installdir/install_dir.h"
#include "webruntime/dsess/client/vr_dsess.h"
#include "webruntime/webcore/envtools.h"
#include "webruntime/webmsg/webmsg.h"

extern "C" {

dce_svc_handle_t nsupper_svc_handle = nullptr;
dce_svc_handle_t adm_svc_handle = nullptr;
dce_svc_handle_t vrweb_cfg_svc_handle = nullptr;

// Row positions in this and the next two tables must agree with the sub-component enum in
// vrweb_msg.h: WNS_S_HTTP is 4, so "http" has to stay the fifth row. A null row closes each table.
ks_svc_subcomponent nsupper_svc_table[] = {
    {"general", "ksweb.wns.general", 0x38B9A708, 16},
    {"io", "ksweb.wns.io", 0x38B9A709, 16},
    {"mimetype", "ksweb.wns.mimetype", 0x38B9A70A, 16},
    {"compress", "ksweb.wns.compress", 0x38B9A70B, 0},
    {"http", "ksweb.wns.http", 0x38B9A70C, 16},
    {"templates", "ksweb.wns.templates", 0x38B9A70D, 0},
    {"authn", "ksweb.wns.authn", 0x38B9A70E, 0},
    {"session", "ksweb.wns.session", 0x38B9A70F, 0},
    {"httperrs", "ksweb.wns.httperrs", 0x38B9A710, 16},
    {"arm", "ksweb.wns.arm", 0x38B9A711, 16},
    {"interface", "ksweb.wns.interface", 0x38B9A712, 16},
    {nullptr, nullptr, 0, 0},
};

ks_svc_subcomponent adm_svc_table[] = {
    {"general", "ksweb.adm.general", 0x38983096, 16},
    {"config", "ksweb.adm.config", 0x38983097, 0},
    {"upgrade", "ksweb.adm.upgrade", 0x38983098, 16},
    {"junction", "ksweb.adm.junction", 0x38983099, 16},
    {"arm", "ksweb.adm.arm", 0x3898309A, 16},
    {"waf", "ksweb.waf", 0x3898309B, 0},
    {nullptr, nullptr, 0, 0},
};

ks_svc_subcomponent vrweb_cfg_svc_table[] = {
    {"Common", "vrweb.config", 0x389D5708, 16},
    {"RC", "vrweb.config.rc", 0x389D5709, 16},
    {"Request", "vrweb.config.request", 0x389D570A, 16},
    {"Error", "vrweb.config.error", 0x389D570B, 16},
    {"GUI", "vrweb.config.gui", 0x389D570C, 16},
    {"Usage", "vrweb.config.usage", 0x389D570D, 16},
    {nullptr, nullptr, 0, 0},
};

}  // extern "C"

namespace {

bool g_msg_set_up = false;

// Ties a catalogue name to its tables and handle. The handle is held by address so that
// registration can store into the exported variable.
struct Catalogue {
    const char* name;
    ks_svc_subcomponent* table;
    const ks_msg_table_entry* rows;
    const uint32_t* count;
    dce_svc_handle_t* handle;
};

const Catalogue kCatalogues[] = {
    {"wns", nsupper_svc_table, nsupper_svc_g_table, &nsupper_svc_g_table_size, &nsupper_svc_handle},
    {"wad", adm_svc_table, adm_svc_g_table, &adm_svc_g_table_size, &adm_svc_handle},
    {"wcf", vrweb_cfg_svc_table, vrweb_cfg_svc_g_table, &vrweb_cfg_svc_g_table_size,
     &vrweb_cfg_svc_handle},
};

}  // namespace

extern "C" int webmsg_init(const char* program_name) {
    // Called once from the main thread at start-up, before other threads run.
    if (g_msg_set_up) {
        return 1;
    }
    // Set before the work begins, so a nested call would return 1 at once instead of starting
    // over.
    g_msg_set_up = true;
    // Ends the process when no install directory can be found, so nothing below sees a null
    // pointer.
    std::string dir = get_ksweb_instance_dir();
    envtools_putenv("KSWEBDIR", dir.c_str());
    std::string base = dir;
    // Avoids a double slash: "/opt/x/" gives "/opt/x/etc/routing". The size test keeps a lone "/"
    // from being emptied.
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    std::string routing = base + "/etc/routing";
    kswrte_msg_init(program_name, routing.c_str());
    vr_dsess_initialize_msg();
    webmsg_add_nlspath_dir(dir.c_str());
    for (const Catalogue& c : kCatalogues) {
        error_status_t st = 0;
        webmsg_init_catalog(c.name, c.table, c.rows, *c.count, c.handle, &st);
        if (st != 0) {
            // The registration routine has logged the failure.
            std::exit(1);
        }
    }
    return 1;
}

// Searches the three tables in turn, then the runtime's own texts. The binary search needs each
// table's rows in ascending order of their codes, compared as unsigned values.
extern "C" const char* vrweb_builtin_msg_text(uint32_t msgid) {
    for (const Catalogue& c : kCatalogues) {
        const ks_msg_table_entry* end = c.rows + *c.count;
        const ks_msg_table_entry* it =
            std::lower_bound(c.rows, end, msgid, [](const ks_msg_table_entry& r, uint32_t id) {
                return static_cast<uint32_t>(r.message) < id;
            });
        // lower_bound gives the first row not below msgid: the end for a code above the last row,
        // or the next higher row for a code in a gap. Both cases must be ruled out before the text
        // is used.
        if (it != end && static_cast<uint32_t>(it->message) == msgid) {
            return it->text;
        }
    }
    return vrw_builtin_msg_text(msgid);
}

extern "C" void vrweb_svc_log(dce_svc_handle_t* handle, const char* file, int line,
                              const char* argtypes, int sub, uint32_t attr, uint32_t msgid, ...) {
    va_list ap;
    va_start(ap, msgid);
    // The handle is passed by address and read at each call, so a call site starts using the
    // catalogue as soon as it is registered. Only one branch consumes ap.
    if (*handle != nullptr) {
        ks_svc_vprintf_withfile(*handle, file, line, argtypes, sub, attr, msgid, ap);
    } else if (const char* text = vrweb_builtin_msg_text(msgid)) {
        // The built-in text is itself the format string, so the arguments must fit its
        // conversions.
        std::vfprintf(stderr, text, ap);
        std::fputc('\n', stderr);
    } else {
        std::fprintf(stderr, "Unknown message 0x%8.8x\n", msgid);
    }
    std::fflush(stderr);
    va_end(ap);
}

extern "C" void vrweb_print_msg_line(uint32_t msgid, ...) {
    va_list ap;
    va_start(ap, msgid);
    // Before the set-up the catalogues are not registered: the built-in text serves.
    char* text = nullptr;
    if (g_msg_set_up) {
        va_list copy;
        // Formatting uses up an argument list, so it works on a copy and ap stays unread for the
        // fallback below.
        va_copy(copy, ap);
        text = webmsg_oslocale_vsprintf(nullptr, msgid, copy);
        va_end(copy);
    }
    if (text != nullptr) {
        std::fprintf(stderr, "%s\n", text);
        // The formatted text is a heap string that this function owns.
        std::free(text);
    } else if (const char* fmt = vrweb_builtin_msg_text(msgid)) {
        std::vfprintf(stderr, fmt, ap);
        std::fputc('\n', stderr);
    }
    std::fflush(stderr);
    va_end(ap);
}
