/*
 * Keeps one record per component name, gives it a level from the settings and writes the trace
 * lines that pass that level. One Library object holds the state: lifecycle covers start, stop and
 * registration, mu covers components and settings, out_mu covers the descriptor, and they are
 * taken in that order. The first init or registration starts the library, the last shutdown stops
 * it, and only another init starts it again. On SIGHUP the handler puts a byte in a pipe, and a
 * watcher thread reads it and reloads. Tracing itself takes only out_mu, for the write.
 */
#include "platform/vraudutl/trace.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>

#include "platform/ksutil/ksutil.h"
#include "platform/ksutil/log_escape.h"
#include "platform/ksutil/text_file.h"
#include "platform/vraudutl/trace_internal.h"
#include "platform/vraudutl/trace_settings.h"

namespace vraudutl {

namespace {

constexpr size_t kMaxMessage = 1 << 20;  // longer texts are cut
constexpr size_t kMaxSettingsFile = 1 << 20;

// kIdle and kShutDown differ for registration: an idle library is started by it, one that was shut
// down answers KS_TRACE_S_PENDING.
enum State : int { kIdle, kRunning, kShutDown };

// Callers hold the address of pub and pub.name points into name, so a Component must never be
// moved or freed. Unregistering only clears the flag.
struct Component {
    ks_trace_component_public pub{};
    std::string name;
    bool registered = true;
};

// SIGHUP reaches the watcher thread through this pipe; it stays open for the
// life of the process so that the handler never writes to a reused descriptor.
int g_hup_read_fd = -1;
int g_hup_write_fd = -1;
// The action found before ours was installed; on_sighup passes the signal on to it and remove_hup
// puts it back.
struct sigaction g_previous_hup;

// Runs in signal context, so it does no more than write one byte and keep errno unchanged for the
// interrupted code. The pipe does not block: if it is full the byte is dropped, which loses
// nothing, as the waiting bytes already cause a reload.
extern "C" void on_sighup(int sig, siginfo_t* info, void* context) {
    int saved = errno;
    if (g_hup_write_fd >= 0) {
        char c = 'h';
        ssize_t n = write(g_hup_write_fd, &c, 1);
        (void)n;
    }
    errno = saved;
    // The flag tells which member of the handler union is valid. SIG_DFL and SIG_IGN are not
    // functions and are not called, so while ours is installed a SIGHUP does not end a program
    // that had the default action.
    if ((g_previous_hup.sa_flags & SA_SIGINFO) != 0) {
        if (g_previous_hup.sa_sigaction != nullptr) {
            g_previous_hup.sa_sigaction(sig, info, context);
        }
    } else if (g_previous_hup.sa_handler != SIG_DFL && g_previous_hup.sa_handler != SIG_IGN) {
        g_previous_hup.sa_handler(sig);
    }
}

class Library {
  public:
    // Serialises start and stop (and thereby the watcher thread's life).
    std::mutex lifecycle;
    // Guards the components, the settings and the output's identity.
    std::mutex mu;
    std::atomic<int> state{kIdle};
    // Counts ks_trace_init calls only. A start caused by a registration is not counted, so a
    // shutdown without an init does nothing.
    int explicit_inits = 0;
    // Read by ks_vtrace without a lock. It points into program_names, whose elements stay in
    // place, so a thread that loaded the old pointer can still use it after a change of name.
    std::atomic<const std::string*> program{nullptr};
    std::set<std::string> program_names;  // interned; never shrinks
    std::map<std::string, std::unique_ptr<Component>, std::less<>> components;
    // Lets a record from a caller be checked by address alone, before anything is read through it.
    std::unordered_set<const ks_trace_component_public*> handles;
    TraceSettings settings;

    // Output; lines are written under out_mu with one write each.
    std::mutex out_mu;
    int out_fd = STDERR_FILENO;
    bool own_fd = false;

    bool hup_installed = false;
    bool watcher_running = false;
    pthread_t watcher{};

    // Both with lifecycle held.
    void start(const char* program_name);
    void stop();

    void reload();  // with neither mutex held
    void set_program(const char* name);

  private:
    void load_settings_locked();
    void apply_settings_locked();
    void open_output_locked();
    void install_hup();
    void remove_hup();
    void start_watcher();
};

// Callers hold mutexes of this object and pointers into it from several threads, so the one
// instance is reached only through here.
Library& lib() {
    static Library* l = new Library;  // never destroyed: threads may trace until exit
    return *l;
}

// Goes straight to standard error and takes no lock, so it can be called while mu is held and when
// the trace output itself is the problem.
void report_problem(const std::string& text) {
    std::string line = "vraudutl: " + text + "\n";
    ssize_t n = write(STDERR_FILENO, line.data(), line.size());
    (void)n;
}

// An empty KS_TRACE_SETTINGS counts as unset. ks_get_path hands over a string that is released
// with free; null from it gives an empty path, which means no file.
std::string settings_path() {
    const char* env = std::getenv("KS_TRACE_SETTINGS");
    if (env != nullptr && *env != '\0') {
        return env;
    }
    std::unique_ptr<char, decltype(&free)> p(ks_get_path("etc/ks-trace.conf"), &free);
    return p ? std::string(p.get()) : std::string();
}

// The caller holds mu, which guards the set. A null or empty name falls back to the process's own
// short name.
void Library::set_program(const char* name) {
    std::string n = (name != nullptr && *name != '\0') ? name : program_invocation_short_name;
    auto it = program_names.insert(n).first;
    program.store(&*it);
}

// Starts from empty settings, so entries removed from the file are gone after a reload. The
// environment is read after the file, and KS_TRACE_OUTPUT replaces the output the file names. A
// file that cannot be used still leaves the environment in force.
void Library::load_settings_locked() {
    TraceSettings s;
    std::string path = settings_path();
    std::string text;
    // A missing file means no rules; one that cannot be read otherwise is said.
    if (!path.empty() && ks_read_text_file(path, &text)) {
        if (text.size() <= kMaxSettingsFile) {
            parse_settings_text(text, path, &s);
        } else {
            report_problem("trace settings: " + path + " cannot be read: it is larger than " +
                           std::to_string(kMaxSettingsFile) + " bytes");
        }
    } else if (!path.empty() && errno != ENOENT) {
        report_problem("trace settings: " + path + " cannot be read: " + strerror(errno));
    }
    if (const char* env = std::getenv("KS_TRACE_LEVELS"); env != nullptr) {
        parse_levels_env(env, &s);
    }
    if (const char* env = std::getenv("KS_TRACE_OUTPUT"); env != nullptr && *env != '\0') {
        s.output = env;
    }
    for (const std::string& p : s.problems) {
        report_problem("trace settings: unusable entry at " + p);
    }
    s.problems.clear();
    settings = std::move(s);
}

void Library::apply_settings_locked() {
    for (auto& [name, c] : components) {
        // A component that no rule matches keeps its present level, including one set by
        // ks_trace_set_level; a matching rule overwrites that level at every reload.
        if (auto level = level_for(settings, name)) {
            c->pub.level.store(*level);
        }
    }
}

// The new output is opened before out_mu is taken, so tracing threads do not wait for the open.
// The swap happens under out_mu, so no thread writes to a closed descriptor. As the path is opened
// anew each time, a reload after a log file was renamed goes on in a fresh file.
void Library::open_output_locked() {
    bool own = false;
    int fd = open_output(settings.output, &own);
    std::lock_guard<std::mutex> out(out_mu);
    // own_fd is false for standard output and standard error, which must stay open for the
    // program.
    if (own_fd) {
        close(out_fd);
    }
    out_fd = fd;
    own_fd = own;
}

void Library::install_hup() {
    if (hup_installed) {
        return;
    }
    const char* off = std::getenv("KS_TRACE_NO_SIGHUP");
    // Unset, empty and "0" all leave the handler on; other values turn it off, and then no watcher
    // starts either.
    if (off != nullptr && *off != '\0' && std::strcmp(off, "0") != 0) {
        return;
    }
    if (g_hup_read_fd < 0) {
        int fds[2];
        // Made once and kept over stop and start. Both ends must be non-blocking: the handler may
        // not wait on a full pipe, and the loops that drain it end when read finds nothing more.
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            report_problem(std::string("no SIGHUP watcher: ") + std::strerror(errno));
            return;
        }
        g_hup_read_fd = fds[0];
        g_hup_write_fd = fds[1];
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_sighup;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    // The previous action is stored before ours can run, so the handler never
    // reads it half written.
    struct sigaction previous;
    if (sigaction(SIGHUP, nullptr, &previous) != 0) {
        report_problem(std::string("no SIGHUP handler: ") + std::strerror(errno));
        return;
    }
    // If ours is still in place, the stored action is kept; storing our own would make on_sighup
    // call itself without end.
    if ((previous.sa_flags & SA_SIGINFO) == 0 || previous.sa_sigaction != on_sighup) {
        g_previous_hup = previous;
    }
    if (sigaction(SIGHUP, &sa, nullptr) != 0) {
        report_problem(std::string("no SIGHUP handler: ") + std::strerror(errno));
        return;
    }
    hup_installed = true;
}

// Gives SIGHUP back to what the program had, unless someone replaced ours.
void Library::remove_hup() {
    if (!hup_installed) {
        return;
    }
    struct sigaction current;
    // A handler installed after ours is left alone, since restoring the old action would remove
    // it. It may still call ours, which works because the pipe stays open.
    if (sigaction(SIGHUP, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
        current.sa_sigaction == on_sighup) {
        sigaction(SIGHUP, &g_previous_hup, nullptr);
    }
    hup_installed = false;
}

extern "C" void* watch_hup(void*) {
    sigset_t all;
    sigfillset(&all);
    // With all signals blocked here, the program's own handlers run on its other threads and not
    // on this one.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
        struct pollfd p = {g_hup_read_fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return nullptr;
        }
        char buf[64];
        bool hup = false;
        bool quit = false;
        ssize_t n;
        // Drains the pipe, so several signals in a row cost one reload. A 'q' wins over any 'h'
        // read with it: "hhq" ends the thread without a reload.
        while ((n = read(g_hup_read_fd, buf, sizeof buf)) > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                hup = hup || buf[i] == 'h';
                quit = quit || buf[i] == 'q';
            }
        }
        if (quit) {
            return nullptr;
        }
        if (hup) {
            lib().reload();
        }
    }
}

void Library::start_watcher() {
    if (!hup_installed || watcher_running) {
        return;
    }
    // Old wake-ups belong to no one now.
    char buf[64];
    while (read(g_hup_read_fd, buf, sizeof buf) > 0) {
    }
    if (pthread_create(&watcher, nullptr, watch_hup, nullptr) == 0) {
        watcher_running = true;
    } else {
        report_problem("no SIGHUP watcher thread");
    }
}

// The watcher starts after the state is kRunning, because a reload returns at once in any other
// state. The statistics settings are copied under mu and handed over after it is released, as the
// reporter must not be configured with mu held.
void Library::start(const char* program_name) {
    StatsReportSettings stats;
    {
        std::lock_guard<std::mutex> l(mu);
        set_program(program_name);
        load_settings_locked();
        apply_settings_locked();
        open_output_locked();
        install_hup();
        state.store(kRunning);
        stats = settings.stats;
    }
    start_watcher();
    configure_stats_reporter(stats);
}

void Library::stop() {
    configure_stats_reporter({});
    if (watcher_running) {
        char c = 'q';
        ssize_t n;
        do {
            n = write(g_hup_write_fd, &c, 1);
        } while (n < 0 && errno == EINTR);
        // Joined before mu is taken: the watcher may be inside reload, which needs mu, and waiting
        // for it with mu held would never end.
        pthread_join(watcher, nullptr);
        watcher_running = false;
    }
    std::lock_guard<std::mutex> l(mu);
    remove_hup();
    // A thread that passed the state check in ks_vtrace just before this can still write; it then
    // finds either the old descriptor or standard error, never a closed one.
    state.store(kShutDown);
    std::lock_guard<std::mutex> out(out_mu);
    if (own_fd) {
        close(out_fd);
    }
    out_fd = STDERR_FILENO;
    own_fd = false;
}

void Library::reload() {
    StatsReportSettings stats;
    {
        std::lock_guard<std::mutex> l(mu);
        // Before the start and after the shutdown there is nothing to refresh, and reopening the
        // output then would leave a file open in a stopped library.
        if (state.load() != kRunning) {
            return;
        }
        load_settings_locked();
        apply_settings_locked();
        open_output_locked();
        stats = settings.stats;
    }
    configure_stats_reporter(stats);
}

// Appends text with control characters (except tab), and each byte of a character that ends or
// reorders a line for a reader that knows Unicode (platform/ksutil/log_escape.h), as escapes.
void append_escaped(std::string* out, std::string_view text) {
    // Only line ends at the very end are dropped; those inside are escaped. "a\nb\n" becomes a, a
    // backslash, n, b.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    size_t breaker = 0;  // bytes of such a character still to escape
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // 0xC2 is the lowest byte that can begin a multi-byte UTF-8 character, so plain ASCII
        // skips the check. While breaker is above 0 the following bytes belong to a character
        // already found and are not tested again.
        if (breaker == 0 && c >= 0xC2) {
            breaker = ks_utf8_line_breaker(text.data() + i, text.size() - i);
        }
        if (c == '\n') {
            out->append("\\n");
        } else if (c == '\r') {
            out->append("\\r");
        } else if ((c < 0x20 && c != '\t') || c == 0x7F || breaker != 0) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out->append(esc);
            // Control characters also come here with breaker at 0, where subtracting would wrap
            // the unsigned count and escape the rest of the text.
            breaker -= breaker != 0 ? 1 : 0;
        } else {
            out->push_back(text[i]);
        }
    }
}

// Goes on after a short or interrupted write. On another error the rest is dropped, since tracing
// has no way to tell its caller.
void write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

}  // namespace

int open_output(const std::string& o, bool* own) {
    *own = false;
    if (o == "stdout") {
        return STDOUT_FILENO;
    }
    if (o.empty() || o == "stderr") {
        return STDERR_FILENO;
    }
    std::string path = o;
    if (path[0] != '/') {
        std::unique_ptr<char, decltype(&free)> p(ks_get_path(path.c_str()), &free);
        path = p ? std::string(p.get()) : std::string();
    }
    // O_APPEND puts each write at the current end of the file, also when other processes write to
    // it; a new file is open to its owner only.
    int f = path.empty() ? -1 : open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (f < 0) {
        report_problem("output " + o + " cannot be opened: " + std::strerror(errno) +
                       "; writing to standard error");
        return STDERR_FILENO;
    }
    *own = true;
    return f;
}

void write_trace_output(std::string_view text) {
    Library& l = lib();
    // The same lock as in ks_vtrace, so a statistics report and trace lines do not mix within a
    // line.
    std::lock_guard<std::mutex> g(l.out_mu);
    write_all(l.out_fd, text.data(), text.size());
}

std::string time_stamp() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm tm;
    gmtime_r(&now.tv_sec, &tm);
    char stamp[40];
    size_t sl = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    // Nanoseconds are cut to milliseconds and padded: 7654321 ns gives ".007Z".
    std::snprintf(stamp + sl, sizeof stamp - sl, ".%03ldZ", now.tv_nsec / 1000000L);
    return stamp;
}

// The pointer is looked up and never followed, so it may be null or point anywhere. Records of
// unregistered components still count as known.
bool known_handle(const ks_trace_component_public* record) {
    Library& l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    return record != nullptr && l.handles.count(record) != 0;
}

}  // namespace vraudutl

using vraudutl::lib;
using vraudutl::Library;

uint32_t ks_trace_init(const char* program_name) {
    Library& l = lib();
    std::lock_guard<std::mutex> lc(l.lifecycle);
    ++l.explicit_inits;
    if (l.state.load() != vraudutl::kRunning) {
        // If a registration has already started the library, this call only adds to the count and
        // may replace the program name.
        l.start(program_name);
    } else if (program_name != nullptr && *program_name != '\0') {
        std::lock_guard<std::mutex> g(l.mu);
        l.set_program(program_name);
    }
    return KS_TRACE_S_OK;
}

uint32_t ks_trace_shutdown() {
    Library& l = lib();
    std::lock_guard<std::mutex> lc(l.lifecycle);
    // The first test keeps surplus shutdowns from taking the count below zero; nested ones only
    // count down until it reaches 0.
    if (l.explicit_inits > 0 && --l.explicit_inits == 0 && l.state.load() == vraudutl::kRunning) {
        l.stop();
    }
    return KS_TRACE_S_OK;
}

uint32_t ks_trace_register_component(const char* name, ks_trace_component_public** record) {
    if (record == nullptr) {
        return KS_TRACE_S_BAD_ARGUMENT;
    }
    *record = nullptr;
    if (name == nullptr || !vraudutl::valid_component_name(name)) {
        return KS_TRACE_S_BAD_NAME;
    }
    Library& l = lib();
    std::lock_guard<std::mutex> lc(l.lifecycle);
    int state = l.state.load();
    if (state == vraudutl::kShutDown) {
        return KS_TRACE_S_PENDING;
    }
    // lifecycle is held from the state check on, so two first registrations cannot both start the
    // library.
    if (state == vraudutl::kIdle) {
        l.start(nullptr);
    }
    std::lock_guard<std::mutex> g(l.mu);
    auto it = l.components.find(std::string_view(name));
    if (it == l.components.end()) {
        auto c = std::make_unique<vraudutl::Component>();
        c->name = name;
        // The pointer stays valid because the Component is on the heap: moving the unique_ptr into
        // the map does not move the string.
        c->pub.name = c->name.c_str();
        c->pub.level.store(vraudutl::level_for(l.settings, c->name).value_or(0));
        l.handles.insert(&c->pub);
        it = l.components.emplace(c->name, std::move(c)).first;
    }
    // For a known name this only makes it visible again; record and level stay as they were.
    it->second->registered = true;
    *record = &it->second->pub;
    return KS_TRACE_S_OK;
}

uint32_t ks_trace_get_handle(const char* name, ks_trace_component_public** record) {
    if (record == nullptr) {
        return KS_TRACE_S_BAD_ARGUMENT;
    }
    *record = nullptr;
    if (name == nullptr) {
        return KS_TRACE_S_NOT_FOUND;
    }
    Library& l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    auto it = l.components.find(std::string_view(name));
    // An unregistered component is still in the map, so the flag decides. This call does not start
    // an idle library.
    if (it == l.components.end() || !it->second->registered) {
        return KS_TRACE_S_NOT_FOUND;
    }
    *record = &it->second->pub;
    return KS_TRACE_S_OK;
}

uint32_t ks_trace_unregister_component(ks_trace_component_public* record) {
    Library& l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    if (record == nullptr || l.handles.count(record) == 0) {
        return KS_TRACE_S_BAD_HANDLE;
    }
    // The lookup cannot miss, since a known handle has a map entry and entries are never erased.
    l.components.find(std::string_view(record->name))->second->registered = false;
    return KS_TRACE_S_OK;
}

uint32_t ks_trace_set_level(ks_trace_component_public* record, uint32_t level) {
    if (!vraudutl::known_handle(record)) {
        return KS_TRACE_S_BAD_HANDLE;
    }
    record->level.store(level);
    return KS_TRACE_S_OK;
}

uint32_t ks_trace_set_level_with_agent(ks_trace_component_public* record, uint32_t level,
                                       uint32_t) {
    return ks_trace_set_level(record, level);
}

void ks_trace(ks_trace_component_public* record, const char* file, int line, uint32_t level,
              const char* format, ...) {
    va_list args;
    va_start(args, format);
    ks_vtrace(record, file, line, level, format, args);
    va_end(args);
}

void ks_vtrace(ks_trace_component_public* record, const char* file, int line, uint32_t level,
               const char* format, va_list args) {
    if (record == nullptr || format == nullptr) {
        return;
    }
    uint32_t current = record->level.load();
    // At level 3, calls with 1 to 3 pass and 4 is dropped. Level 0 is off even for a call with
    // level 0, which the comparison alone would let through.
    if (current == 0 || level > current) {
        return;
    }
    Library& l = lib();
    if (l.state.load() == vraudutl::kShutDown) {
        return;
    }
    // The caller's text.
    char small[1024];
    std::string big;
    va_list again;
    // The first vsnprintf uses up args, so a second pass over a long text needs its own copy.
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    std::string_view text;
    if (n < 0) {
        text = "(unformattable trace text)";
    } else if (static_cast<size_t>(n) < sizeof small) {
        text = std::string_view(small, static_cast<size_t>(n));
    } else {
        size_t len = std::min(static_cast<size_t>(n), vraudutl::kMaxMessage);
        // One byte more for the zero that vsnprintf writes; the resize below takes it off again.
        big.resize(len + 1);
        std::vsnprintf(big.data(), big.size(), format, again);
        big.resize(len);
        text = big;
    }
    va_end(again);

    // The line: time, program[pid:tid], component, level, file:line, text.
    const std::string stamp = vraudutl::time_stamp();
    const std::string* program = l.program.load();
    char head[256];
    std::snprintf(head, sizeof head, "%s %s[%d:%ld] ", stamp.c_str(),
                  program != nullptr ? program->c_str() : "-", static_cast<int>(getpid()),
                  static_cast<long>(syscall(SYS_gettid)));
    std::string out;
    out.reserve(std::strlen(head) + text.size() + 128);
    out.append(head);
    // Name and file are escaped like the text, so that no part given by a caller can break the
    // line.
    vraudutl::append_escaped(&out, record->name != nullptr ? record->name : "-");
    out.append(" ").append(std::to_string(level)).append(" ");
    vraudutl::append_escaped(&out, file != nullptr ? file : "-");
    out.append(":").append(std::to_string(line)).append(" ");
    vraudutl::append_escaped(&out, text);
    out.push_back('\n');

    // Taken only once the line is complete, so formatting does not hold up other threads.
    std::lock_guard<std::mutex> g(l.out_mu);
    vraudutl::write_all(l.out_fd, out.data(), out.size());
}

uint32_t ks_trace_reload() {
    lib().reload();
    return KS_TRACE_S_OK;
}
