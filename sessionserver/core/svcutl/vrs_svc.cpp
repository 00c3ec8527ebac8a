// The parts of vrdsess-core's serviceability build that differ from the shared library's: the
// three-field sub-component tables and 32-bit message tables (turned into the library's own
// records), the session management server's three components and the message start-up.
#include "sessionserver/core/svcutl/vrs_svc.h"

#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>
#include <string>

#include "serviceability/nqs/nqs.h"
#include "serviceability/svc/ks_svc.h"
#include "serviceability/svc/svc_internal.h"
#include "sessionserver/core/vrs_util.h"

extern "C" {

// Adapts this library's compact tables to the record layouts of the shared serviceability code and
// brings up the message system from them. Start-up goes through vrsmsg_init, which walks
// kComponents, a list tying each component's handle, sub-component table and message table
// together. The process-wide handles are the shared state: a handle that is still null means "not
// registered yet", and both registration paths skip one that is set. The number decoding at the
// end uses none of this state, so it works before start-up.
vrs_svc_handle_t vrksv_client_svc_handle = nullptr;
vrs_svc_handle_t vrksv_deploy_svc_handle = nullptr;
vrs_svc_handle_t vrksv_if_svc_handle = nullptr;

// Row order matters, not the message numbers: the VRKSV_SVC_ indexes select rows, so "admin" is 1
// and "azn-svc" 2 although their description numbers run the other way.
vrs_svc_subcomponent vrksv_client_svc_table[] = {{"core", "ksksv.core", 0x38C52FD2},
                                                 {"admin", "ksksv.admin", 0x38C52FD4},
                                                 {"azn-svc", "ksksv.azn-svc", 0x38C52FD3},
                                                 {nullptr, nullptr, 0}};
vrs_svc_subcomponent vrksv_deploy_svc_table[] = {{"deploy", "ksweb.ksv.deploy", 0x38C53FD2},
                                                 {"config", "ksweb.ksv.config", 0x38C53FD3},
                                                 {"usage", "ksweb.ksv.usage", 0x38C53FD4},
                                                 {"questions", "ksweb.ksv.questions", 0x38C53FD5},
                                                 {"ksvconfig", "ksweb.ksv.ksvconfig", 0x38C53FD6},
                                                 {"ksvcars", "ksweb.ksv.ksvcars", 0x38C53FD7},
                                                 {nullptr, nullptr, 0}};
vrs_svc_subcomponent vrksv_if_svc_table[] = {{"keys", "ksksv.keys", 0x38C58FD2},
                                             {"interface", "ksksv.interface", 0x38C58FD3},
                                             {nullptr, nullptr, 0}};

// vrs_svc.h declares only the other two message tables, so this one is declared here for
// kComponents.
extern const vrs_msg_table_entry vrksv_if_svc_g_table[];
extern const uint32_t vrksv_if_svc_g_table_size;

}  // extern "C"

namespace {

// The library's table for a three-field one: the level word added, kept for the component's
// life (the library keeps the levels in it).
ks_svc_subcomponent* full_table(const vrs_svc_subcomponent* table) {
    size_t n = 0;
    while (table[n].sc_name != nullptr)
        ++n;
    auto* full = new (std::nothrow) ks_svc_subcomponent[n + 1];
    if (full == nullptr)
        return nullptr;
    // The bound is inclusive so that the terminating record is copied too: the "wsi" table has two
    // names and gives three records.
    for (size_t i = 0; i <= n; ++i)
        full[i] = {table[i].sc_name, table[i].sc_descr, table[i].sc_descr_msgid, 0};
    return full;
}

// Handle and count are held as addresses: registration writes through the first, and the second
// lets kComponents be initialised without reading a size defined in another source file.
struct Component {
    vrs_svc_handle_t* handle;
    vrs_svc_subcomponent* table;
    const char* name;
    const vrs_msg_table_entry* messages;
    const uint32_t* count;
};

const Component kComponents[] = {
    {&vrksv_client_svc_handle, vrksv_client_svc_table, "wsc", vrksv_client_svc_g_table,
     &vrksv_client_svc_g_table_size},
    {&vrksv_deploy_svc_handle, vrksv_deploy_svc_table, "wsd", vrksv_deploy_svc_g_table,
     &vrksv_deploy_svc_g_table_size},
    {&vrksv_if_svc_handle, vrksv_if_svc_table, "wsi", vrksv_if_svc_g_table,
     &vrksv_if_svc_g_table_size},
};

// The three-letter component of a number: bits 12 to 27 as three base-40 digits.
void component_code(uint32_t number, char out[4]) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz_0123456789-+@";
    // For 0x38C520AA this is 0x8C52, or 35922: 35922 / 1600 = 22 (w), 35922 / 40 = 898 and 898 %
    // 40 = 18 (s), 35922 % 40 = 2 (c).
    uint32_t c = (number >> 12) & 0xFFFF;
    // The remainder matters here too: values from 64000 up give a quotient of 40, which would pick
    // the string's terminator.
    out[0] = kLetters[(c / 1600) % 40];
    out[1] = kLetters[(c / 40) % 40];
    out[2] = kLetters[c % 40];
    out[3] = '\0';
}

std::mutex g_init_mutex;
bool g_initialised = false;

// Puts the catalogue directory in front of the catalogue search path unless it is on it.
bool set_nlspath() {
    const char* slot = vrs_get_path(6);
    if (slot == nullptr)
        return false;
    std::string dir = slot;
    // Trailing slashes go because the templates below add their own; a lone "/" is kept.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    const char* old = getenv("NLSPATH");
    std::string path = old ? old : "";
    if (path.find(dir) != std::string::npos)
        return true;
    // The old path stays last, so its catalogues are still searched after the two forms, with and
    // without ".cat", in this directory.
    std::string value = dir + "/%L/%N;" + dir + "/%L/%N.cat;" + path;
    return setenv("NLSPATH", value.c_str(), 1) == 0;
}

}  // namespace

extern "C" {

vrs_svc_handle_t vrs_svc_register(const vrs_svc_subcomponent* table, const char* component,
                                  uint32_t* status) {
    // A null table is handed on as null, which keeps it distinct from a failed allocation.
    ks_svc_subcomponent* full = table ? full_table(table) : nullptr;
    if (table != nullptr && full == nullptr) {
        if (status)
            *status = VRS_S_SVC_NO_MEMORY;
        return nullptr;
    }
    uint32_t st = 0;
    vrs_svc_handle_t h = ks_svc_register(full, component, &st);
    // Only a failed registration gives the copy back; after success the library goes on using it.
    if (h == nullptr)
        delete[] full;
    if (status)
        *status = st;
    return h;
}

void vrs_msg_define_msg_table(const vrs_msg_table_entry* table, uint32_t count, uint32_t* status) {
    // A count of zero still allocates one record. Only the text pointers are copied, so the texts
    // must outlive the table.
    auto* records = new (std::nothrow) ks_msg_table_entry[count ? count : 1];
    if (records == nullptr) {
        if (status)
            *status = VRS_S_MSG_NO_MEMORY;
        return;
    }
    for (uint32_t i = 0; i < count; ++i)
        records[i] = {table[i].message, table[i].text};
    uint32_t st = 0;
    ks_msg_define_msg_table(records, count, &st);
    if (st != 0)
        delete[] records;
    if (status)
        *status = st;
}

// Handles set before a failure stay set, so a later call resumes at the component that failed.
void vrsmsg_register_components(int mode, uint32_t* status) {
    uint32_t st = 0;
    for (const Component& c : kComponents) {
        if (*c.handle != nullptr)
            continue;
        if (mode == VRSMSG_REGISTER_NOLOCK) {
            ks_svc_subcomponent* full = full_table(c.table);
            vrs_svc_handle_t h =
                full ? vrsi_svc_internal::register_unlocked(full, c.name) : nullptr;
            if (h == nullptr) {
                delete[] full;
                // The unlocked call reports no status here, so any null handle is given as lack of
                // memory.
                st = VRS_S_SVC_NO_MEMORY;
            }
            *c.handle = h;
        } else {
            *c.handle = vrs_svc_register(c.table, c.name, &st);
        }
        if (st != 0)
            break;
    }
    if (status)
        *status = st;
}

int vrsmsg_init(const char* program, int utf8) {
    // The mutex is not recursive: nothing run during start-up may call vrsmsg_init again.
    std::lock_guard<std::mutex> g(g_init_mutex);
    if (g_initialised)
        return 1;
    uint32_t st = 0;
    // A failure here is not final: the status is reset below, and the loop over the tables
    // registers whatever still has no handle.
    vrsmsg_register_components(0, &st);
    setlocale(LC_ALL, "");
    if (!set_nlspath())
        fputs("Cannot initialize NLSPATH.", stderr);
    const char* nqsdir = nqs_get_dir();
    // A directory already set wins; path 7 is only the fallback.
    if ((nqsdir == nullptr || *nqsdir == '\0') && vrs_get_path(7) != nullptr)
        nqs_set_dir(vrs_get_path(7));
    // At most 31 characters of the name are kept, and a null program gives an empty name.
    std::string name = program ? std::string(program).substr(0, 31) : std::string();
    st = 0;
    vrs_svc_set_progname(name.c_str(), &st);
    if (st != 0) {
        fprintf(stderr, "Cannot initialize DCE servicibility messages(status 0x%8lx)\n",
                static_cast<unsigned long>(st));
        return 0;
    }
    // The tables are defined once; a component registered by the first step keeps its handle,
    // so that no name is registered twice.
    for (const Component& c : kComponents) {
        vrs_msg_define_msg_table(c.messages, *c.count, &st);
        if (st == 0 && *c.handle == nullptr)
            *c.handle = vrs_svc_register(c.table, c.name, &st);
        if (st != 0) {
            fprintf(stderr, "Cannot initialize servicibility messages(status 0x%8x)\n",
                    static_cast<unsigned>(st));
            return 0;
        }
    }
    nqs_cs_t cs = utf8 ? nqs_cs_new("UTF8") : vrssvc_get_local_code_page();
    if (cs != nullptr)
        nqs_set_def_cs(cs);
    // Set only after every step that can return 0, so a failed start-up can be tried again.
    g_initialised = true;
    return 1;
}

int vrsmsg_identifier(uint32_t number, char* out, size_t size) {
    char code[4];
    component_code(number, code);
    const char* letters = nullptr;
    // The letters cover bits 12 to 27 only, so the top four bits are checked separately.
    if ((number >> 28) == 3) {
        if (strcmp(code, "wsc") == 0)
            letters = "SC";
        else if (strcmp(code, "wsd") == 0)
            letters = "SD";
        else if (strcmp(code, "wsi") == 0)
            letters = "SI";
    }
    // Ten bytes hold "HVJ", two letters, four digits and the terminator; the low 12 bits reach at
    // most 4095, so four digits always suffice.
    if (letters == nullptr || out == nullptr || size < 10)
        return 0;
    snprintf(out, size, "HVJ%s%04u", letters, static_cast<unsigned>(number & 0xFFF));
    return 1;
}

}  // extern "C"
