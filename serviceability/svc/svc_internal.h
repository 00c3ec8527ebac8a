// Internal state shared by the parts of the serviceability library.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "serviceability/svc/ks_svc.h"

namespace ks_svc_internal {

// ---------------------------------------------------------------------------
// Locks. Taken through the plug-in core's mutex wrappers, which treat a
// failing mutex as an assertion failure.
class Mutex {
  public:
    Mutex() { pthread_mutex_init(&m_, nullptr); }
    ~Mutex() = default;  // never destroyed: lives to process end
    void lock();
    void unlock();
    pthread_mutex_t* native() { return &m_; }

  private:
    pthread_mutex_t m_;
};
using Guard = std::lock_guard<Mutex>;

// The library lock: exclusive for changes, shared for writers whose route
// lists need no preparation.
class RwLock {
  public:
    RwLock() { pthread_rwlock_init(&l_, nullptr); }
    void lock() { pthread_rwlock_wrlock(&l_); }
    void unlock() { pthread_rwlock_unlock(&l_); }
    void lock_shared() { pthread_rwlock_rdlock(&l_); }
    void unlock_shared() { pthread_rwlock_unlock(&l_); }

  private:
    pthread_rwlock_t l_;
};
using LibGuard = std::lock_guard<RwLock>;

// Holds thread cancellation off for its scope, restoring the old state.
class NoCancel {
  public:
    NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~NoCancel() {
        int ignored;
        pthread_setcancelstate(old_, &ignored);
    }

  private:
    int old_;
};

// ---------------------------------------------------------------------------
// Text services: formatting, code-set conversion, catalogues.

// Formats fmt with ap (not consumed: the caller's list is copied). utf8 names
// the code set of the template and its string arguments. With escape_strings each "%s"
// argument is written escaped (platform/ksutil/log_escape.h), so that a text a client sent
// stays one field of the record. False: bad format.
bool vformat(std::string* out, bool utf8, const char* fmt, va_list ap, bool escape_strings = false);
// Local code set <-> UTF-8.
std::string local_to_utf8(const std::string& s);
std::string utf8_to_local(const std::string& s);
bool local_is_utf8();
// A code set of that name can be made; UTF-8 text converted into it.
bool codeset_known(const char* name);
bool utf8_to_codeset(const char* name, const std::string& in, std::string* out);
// Name of the process locale, or empty.
std::string process_locale_name();

// Catalogue access (file name, fallback flags, locale name or null).
void* cat_open(const char* file, int flags, const char* locale, int* err);
// Text of set 1, number n in the given code set (utf8) or the process default.
const char* cat_gets(void* cat, int n, const char* def, bool utf8, std::string* storage);
void cat_close(void* cat);
std::string cat_search_path();
std::string text_dir();

// Case-insensitive comparison of n bytes.
bool strnieq(const char* a, const char* b, size_t n);

// ---------------------------------------------------------------------------
// Routes.

enum RouteKind {
    kTextFile = 2,
    kDiscard = 3,
    kStdout = 4,
    kStderr = 5,
    kGoesto = 6,
    kDynamic = 7,
    kUtf8File = 8,
    kXmlFile = 9,
    kXmlStdout = 10,
    kXmlStderr = 11,
};

// A record waiting to be written to a log file.
struct PendingRecord {
    std::string text;
    int fallback = 0;           // route kind for a record that cannot be written
    bool waited = false;        // the logging thread waits for it and frees it
    std::atomic<int> state{0};  // 0 queued, 1 written, 2 not written
};

// One log file. Records are written by one thread at a time: whoever finds
// no writer active becomes the writer and writes every queued record, as
// runs of whole records, one write() per run, until the queue is empty.
// Others queue their record and go on; they wait for it only when it carries
// an exit or abort action or when the queue is long. The fields below the
// mutex belong to that writer while writing is set; anyone else changes them only under the mutex
// with no writer active.
struct RouteFile {
    RouteFile() { pthread_cond_init(&cv, nullptr); }
    std::string path;
    std::string pattern;
    Mutex m;
    pthread_cond_t cv;
    bool writing = false;
    int sleepers = 0;
    std::vector<PendingRecord*> queue;
    int fd = -1;
    int users = 0;
    int file_count = 0;
    int msg_limit = 0;
    int msg_counter = 0;
    bool written = false;  // a record went into the current file
    bool dead = false;     // could not be opened: no route opens it again
    // Changes made by the routing while a writer was active; the writer
    // applies them when it is done (file_apply_change).
    struct {
        bool restart = false;  // new only user: settings, counter, rotation
        bool close = false;    // last user gone
        bool reopen = false;   // log rotation: the path opened afresh
        int file_count = 0;
        int msg_limit = 0;
    } change;
};

// Under the file mutex with no writer active.
void file_close(RouteFile* f);
void file_apply_change(RouteFile* f);
void rotate_path(const std::string& path, int n);
void drain_all_files();

struct ks_svc_route {
    int kind = kDiscard;
    int fallback = kDiscard;
    int prepared = 0;
    RouteFile* file = nullptr;
    std::string goesto;
    ks_svc_dyn_route* dyn = nullptr;
    void* dyn_ctx = nullptr;
    bool has_dyn_name = false;
    std::string dyn_name;
    std::string dyn_target;
};

}  // namespace ks_svc_internal

struct ks_svc_route_list {
    std::vector<ks_svc_internal::ks_svc_route*> routes;
};

// The head comes first (the handle's address is its head's: ks_svc_debug_level reads it).
struct dce_svc_handle_s_t : ks_svc_handle_head {
    dce_svc_handle_s_t() : ks_svc_handle_head{nullptr, nullptr, 0, 0} {}
    unsigned char debug_setting_up = 0;  // debug_setup is running (a GOESTO back to it)
    unsigned char allocated = 1;
    unsigned char registered = 0;
    ks_svc_route_list debug_routes;
    std::atomic<ks_svc_filter_proc_t> filter{nullptr};
    std::atomic<ks_svc_filter_ctl_proc_t> filter_ctl{nullptr};
};

namespace ks_svc_internal {

// The library lock: components, routes, levels, the store, the program name.
RwLock& lib_lock();
void svc_init_once();

extern ks_svc_route_list* const g_sev_lists;  // five, never destroyed
extern std::vector<dce_svc_handle_t>& g_components;
extern int g_svc_brief;

struct StoredSpec {
    std::string text;
    int kind;  // 0 severity routing, 1 component debug specification
};
extern std::vector<StoredSpec>& g_store;
void store_spec(const std::string& text, int kind);
const StoredSpec* find_stored(const std::string& key, int kind);

// Severity index 0-4 of an attribute word (FATAL when out of range).
int sev_index(uint32_t attributes);
extern const char* const kSevNames[5];

// Route list operations (library lock held).
error_status_t apply_routes(ks_svc_route_list* list, const char* routes, int fallback);
void close_routes(ks_svc_route_list* list);
void ensure_default_routing(int sev);
// The value of the routing file (KS_SVC_ROUTING_FILE) for a severity or component name:
// the first line "name:value", or a "*:value" line whose value fits the kind of name. False
// when there is no file or no fitting line.
bool routing_file_value(const std::string& name, bool severity, std::string* value);
// Target of a GOESTO route, or null.
ks_svc_route_list* resolve_goesto(const std::string& target);
// Debug set-up of a component; false when it failed or was not possible.
bool debug_setup(dce_svc_handle_t h);
// Opens a file route's stream when needed; falls back on failure.
void prepare_route(ks_svc_route* r);

// Level-changed callbacks (library lock held).
void call_level_callbacks(const char* comp, const char* sub, uint32_t descr_id, uint32_t level);
bool component_registered(dce_svc_handle_t h);
bool register_locked(dce_svc_handle_t h);
// A new component registered by a caller that holds the library lock; null when memory runs out.
dce_svc_handle_t register_unlocked(ks_svc_subcomponent* table, const char* component);

// Dynamic-route helpers for writers: begin returns false when the route is
// being removed; end must follow a true begin.
bool dyn_print_begin(ks_svc_dyn_route* r);
void dyn_print_end(ks_svc_dyn_route* r);
void dyn_call_print(ks_svc_dyn_route* r, void* ctx, ks_svc_record* rec, va_list ap);
// Opens every waiting route of name in all lists (library lock held).
void dyn_open_waiting(const char* name);
// Closes every opened route of name in all lists (library lock held).
void dyn_close_opened(const char* name);

// ---------------------------------------------------------------------------
// Record building and writing.

struct MsgInput {
    dce_svc_handle_t h;
    bool utf8;
    const char* file;
    int line;
    const char* argtypes;
    int table_index;
    uint32_t attributes;
    uint32_t id;
    bool debug;
    const char* tmpl;  // template (message text or debug format); null: none
    va_list* ap;
    // Saved messages: the text (in the source code set) and the XML
    // parameter lines are ready; the template keeps the identifier.
    const std::string* ready;
    const std::string* ready_params;
};

// Formatted pieces of one record, made lazily.
class RecordText {
  public:
    RecordText(const MsgInput& in, ks_svc_record* rec) : in_(in), rec_(rec) {}
    // Message text formatted in the local code set / in UTF-8.
    const std::string& local();
    const std::string& utf8();
    // Text record with the separator (blank or newline).
    std::string text_record(bool file_sep, bool as_utf8);
    std::string xml_record();
    // XML parameter lines of the template and its arguments.
    std::string xml_params();

  private:
    bool format_in(bool utf8, std::string* out);
    std::string header(char sep, bool as_utf8);
    const MsgInput& in_;
    ks_svc_record* rec_;
    bool have_local_ = false, have_utf8_ = false;
    std::string local_, utf8_;
};

void fill_record(ks_svc_record* rec, const MsgInput& in);
void walk_and_write(ks_svc_route_list* list, const MsgInput& in, ks_svc_record* rec);
// Writes the whole text to fd in one call (retrying partial writes).
bool write_all(int fd, const std::string& s);

// Message saving (called outside the library lock): true when the message
// is routed on, false when it is kept only.
bool msgsave_offer(const MsgInput& in, ks_svc_record* rec);

// Message lookups used by output (heap texts, caller frees).
char* message_template(uint32_t id, bool utf8);

// Catalogue file name parts.
std::string catalogue_name_for_xml(uint32_t id);

}  // namespace ks_svc_internal
