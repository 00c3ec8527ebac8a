// kswebgtw: the authorization server of the in-server plug-in. With -foreground it sets up
// messages, the module framework and the virtual hosts of kswebgtw.conf, then serves the
// plug-in's questions through the proxy interface's worker threads until SIGTERM or SIGINT, at
// which it stops the workers and removes the channel's worker segments and semaphores. The
// channel's semaphore-set registry (one segment and its lock) stays: a plug-in still attached
// learns from its generation words that the server has restarted. SIGUSR1 reopens its logs,
// SIGHUP re-reads the trace settings, SIGUSR2 changes nothing. Without an option it is the
// watching parent: it sends its output to msg__kswebgtw.log in the log directory, runs itself
// with -foreground as a child, restarts the child whenever it ends (but not one that refused
// kswebgtw.conf or was refused because another server serves the channel: the watcher then
// ends with the child's status), passes SIGHUP and SIGUSR1 on to it (reopening its log at
// SIGUSR1), and at SIGTERM or SIGINT interrupts the child and exits once it has ended; a
// watcher killed outright takes its child with it, so that the watcher started again serves
// the channel. Run by a service manager (NOTIFY_SOCKET set, inherited by the child), the
// serving process reports READY=1 once its workers answer and STOPPING=1 when it is asked to
// stop. Before anything reads kswebgtw.conf, the file of an older release is brought to the
// current one; a failed upgrade ends the start with its message.
// Exit status of a start (either form): 0 after a clean stop; 1 when kswebgtw.conf is refused
// (it cannot be read, its upgrade fails, or a value, an entry or a declaration of it is
// refused: a restart cannot mend it); 2 when a live server holds the channel; 3 when the start
// fails otherwise (a module library that cannot be loaded, a system resource: a later start
// may succeed); 64 for a usage error.
//
// A server records itself as the channel's owner (server_record.h) before it sets the channel
// up: a second server for a channel whose owner lives does not start, and the start after a
// killed server takes the record over and removes the semaphores that server left. Once its
// workers answer it marks the record serving: the plug-in attaches only then, and watches the
// process to tell its end from a slow answer.
//   -status   whether a server runs on the configured channel: exit 0 when one does, 3 when
//             none does, 1 when a killed server's record is left, 4 when this user cannot
//             tell (kswebgtw.conf, the server's record or its process is not readable)
//   -version  the program's version
//   -upgrade  brings kswebgtw.conf to the current release (exit 0 when it is current)
//
// Administration: once the hosts are set up the task and object-space managers take them, and
// the server serves administration requests (ksadmin's "server task", "server listtasks",
// "object list" and "object show") and the task lines of other servers under its
// azn-server-name through the administration API's listener, which runs each with the checked
// requester's credential (and locale). Without an azn-server-name it serves none.
//
// [proxy-if] keys of kswebgtw.conf read here:
//   id                channel name shared with the plug-in ("proxy.sm")
//   workers           worker threads and buffers (16)
//   buffer-size       bytes of each worker buffer (16384)
//   cleaner-interval  seconds between scans for stuck exchanges (60)
//   cleaner-max-age   seconds after which an exchange counts as stuck (600)
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/kernelobj/kernelobj.h"
#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "platform/ksauthzn/ksauthzn.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/file/stanza.h"
#include "webplugin/core/msg/msg_init.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/domain_names.h"
#include "serviceability/base/gtw_printf.h"
#include "serviceability/svc/ks_svc.h"
#include "webplugin/core/system/install_dirs.h"
#include "webplugin/core/system/process_mgr.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/admin/task_handler.h"
#include "webplugin/proxy/adminobj/objectspace_mgr.h"
#include "webplugin/msg/core/config_messages.h"
#include "webplugin/msg/core/web_req_question.h"
#include "webplugin/msg/proxy/answer_marshallers.h"
#include "webplugin/proxy/handlers/proxy_captured_rsp_handler.h"
#include "webplugin/proxy/handlers/proxy_config_request_handler.h"
#include "webplugin/proxy/handlers/proxy_request_handler.h"
#include "webplugin/proxy/module/mgr/module_mgr.h"
#include "webplugin/proxy/stats/stats_mgr.h"
#include "webplugin/proxy/vhost/virtual_host_list.h"
#include "webplugin/proxyif/framework/request_manager.h"
#include "webplugin/proxyif/ipc/server_record.h"
#include "webplugin/upgrade/upgrade_mgr.h"
#include "webplugin/urc/proxy/unprot_resource_cache.h"
#include "webruntime/ksadminapi/server_task.h"

namespace {

constexpr uint32_t kUsage = 0x35F0201Bu;
constexpr char kVersion[] = "7.0.0.1 (130130a)";

struct ProxyIFSettings {
    std::string id = "proxy.sm";
    long workers = 16;
    long bufferSize = 16384;
    long cleanerInterval = 60;
    long cleanerMaxAge = 600;
};

// A positive whole number, else false (the caller reports the key).
bool parsePositive(const char* text, long* out) {
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || v <= 0)
        return false;
    *out = v;
    return true;
}

bool readProxyIFSettings(const std::string& file, ProxyIFSettings* s) {
    uint32_t status = 0;
    gtwStanzaFile* f = gtwStzFileOpen(file.c_str(), GTW_STZ_READ_ONLY, &status);
    if (f == nullptr) {
        fprintf(stderr, "kswebgtw: cannot open %s (%#x)\n", file.c_str(), status);
        return false;
    }
    bool ok = true;
    if (gtwStzMoveEntry(f, "proxy-if", "id") && f->stzValue != nullptr && *f->stzValue)
        s->id = f->stzValue;
    struct {
        const char* key;
        long* value;
    } numbers[] = {{"workers", &s->workers},
                   {"buffer-size", &s->bufferSize},
                   {"cleaner-interval", &s->cleanerInterval},
                   {"cleaner-max-age", &s->cleanerMaxAge}};
    for (auto& n : numbers) {
        if (gtwStzMoveEntry(f, "proxy-if", n.key) && f->stzValue != nullptr &&
            !parsePositive(f->stzValue, n.value)) {
            fprintf(stderr, "kswebgtw: [proxy-if] %s = %s is not a positive number\n", n.key,
                    f->stzValue);
            ok = false;
        }
    }
    gtwStzFileClose(f);
    return ok;
}

// Tells the service manager that started the server a state line ("READY=1"); nothing without
// NOTIFY_SOCKET.
void tellServiceManager(const char* state) {
    const char* path = getenv("NOTIFY_SOCKET");
    if (path == nullptr || (path[0] != '/' && path[0] != '@'))
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = strlen(path);
    if (length >= sizeof address.sun_path)
        return;
    memcpy(address.sun_path, path, length);
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    (void)sendto(fd, state, strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
    close(fd);
}

// On standard error for a usage error, on standard output when asked for with -help.
void usage(FILE* out) {
    char* text = gtwmsg_utf8_locale_sprintf(kUsage, "C");
    fputs(text != nullptr ? text
                          : "Usage:\n    kswebgtw [-foreground] [-upgrade] [-status] [-version]\n",
          out);
    if (text != nullptr)
        gtwmsg_free(text);
}

// Exit statuses of a start (the header comment says which failure ends with which).
constexpr int kExitRefused = 1;
constexpr int kChannelTaken = 2;
constexpr int kExitFailed = 3;
constexpr int kExitUsage = 64;

// The statuses with which a step of the start refuses what kswebgtw.conf says: a value, an
// entry it lacks, a module it names without a library, hosts it declares ambiguously, a
// host's [http-method-perms] that is missing, lacks its default or names a permission string
// that is not one.
bool refusesTheFile(uint32_t status) {
    constexpr uint32_t kEntryRequired = 0x35F020D3u;         // QLBIC0211E
    constexpr uint32_t kModuleWithoutLibrary = 0x35F020D6u;  // QLBIC0214E
    constexpr uint32_t kAmbiguousHosts = 0x35F0212Du;        // QLBIC0301E
    constexpr uint32_t kMethodPermsRefused = 0x35F02444u;    // QLBIC1092E
    constexpr uint32_t kMethodPermsInvalid = 0x35F02445u;    // QLBIC1093E
    for (uint32_t refusal :
         {GTW_S_BAD_CONFIG_VALUE_LOG, GTW_S_BAD_CONFIG_VALUE, GTWCFG_S_VALUE_INVALID,
          GTWCFG_S_FILE_INVALID, kEntryRequired, kModuleWithoutLibrary, kAmbiguousHosts,
          kMethodPermsRefused, kMethodPermsInvalid}) {
        if (status == refusal)
            return true;
    }
    return false;
}

// A failed step of the start, said; its exit status.
int fail(const char* step, uint32_t status) {
    fprintf(stderr, "kswebgtw: %s failed: %#x\n", step, status);
    return refusesTheFile(status) ? kExitRefused : kExitFailed;
}

// A failed step that reads kswebgtw.conf itself: whatever the status, the file is refused.
int refuse(const char* step, uint32_t status) {
    fail(step, status);
    return kExitRefused;
}

// Names the watching parent's process in the environment of the server it starts.
constexpr char kWatcherVariable[] = "KSWEBGTW_WATCHER";

int channelTaken(FILE* out, pid_t running, const std::string& channel) {
    fprintf(out, "kswebgtw: the server with PID %d already serves %s\n", static_cast<int>(running),
            channel.c_str());
    return kChannelTaken;
}

// The log of the watching parent, which its server's output goes to as well.
std::string watcherLog() {
    const char* logDir = gtw_get_path(GTW_LOG_DIR);
    return std::string(logDir != nullptr ? logDir : "") + "msg__kswebgtw.log";
}

// Log rotation (SIGUSR1): the message routes' files and, when output is given, standard
// output and error opened afresh by their paths.
void reopenLogs(const std::string& output) {
    ks_svc_reopen_files();
    if (!output.empty()) {
        if (int error = ks_svc_reopen_output(output.c_str()); error != 0)
            fprintf(stderr, "kswebgtw: cannot open %s again: %s\n", output.c_str(), strerror(error));
    }
}

// A server started by the watching parent ends when the watcher's thread that started it ends
// (the main thread, which also restarts the child): killed outright, the watcher would
// otherwise leave its server holding the channel, and the watcher started again by the
// service manager could not serve it. False when the watcher has ended already; *watcher
// gets the watcher's PID (0 when no watcher started this server).
bool endWithWatcher(pid_t* watching) {
    *watching = 0;
    const char* text = getenv(kWatcherVariable);
    if (text == nullptr) {
        return true;
    }
    pid_t watcher = static_cast<pid_t>(atol(text));
    unsetenv(kWatcherVariable);
    if (watcher <= 0 || getppid() != watcher) {
        return true;  // not started by a watcher
    }
    *watching = watcher;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    return getppid() == watcher;
}

bool configuration(std::string* file, ProxyIFSettings* settings);

// The watching parent: the server runs as its child, restarted when it ends, unless it refused
// kswebgtw.conf or was refused because another server serves the channel (the watcher then
// ends with the child's status, said where it was started). One thread takes the signals
// (blocked in every thread): SIGTERM and SIGINT stop both, SIGHUP goes on to the server,
// SIGUSR1 reopens the log and goes on to the server, which reopens it too, SIGUSR2 changes
// nothing.
int watch(const sigset_t& signals) {
    const std::string log = watcherLog();
    // Where the watcher was started from: a refused server is told there too.
    const int started = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return fail("finding the program", 0);
    self[n] = '\0';
    GTWProcessMgr manager;
    if (uint32_t st = manager.daemonize(log.c_str(), nullptr))
        return fail("opening the log", st);
    manager.setFinalExits({kExitRefused, kChannelTaken});
    const char* const args[] = {"kswebgtw", "-foreground", nullptr};
    // The child, in a process group of its own, learns who watches it (see endWithWatcher).
    setenv(kWatcherVariable, std::to_string(getpid()).c_str(), 1);
    if (uint32_t st = manager.runChild(self, args, log.c_str(),
                                       GTWProcessMgr::RESTART | GTWProcessMgr::REPORT))
        return fail("starting the server", st);
    std::thread signalThread([&] {
        for (;;) {
            int signal = 0;
            if (sigwait(&signals, &signal) != 0)
                continue;
            if (signal == SIGTERM || signal == SIGINT)
                break;
            if (signal == SIGUSR2)
                continue;
            if (signal == SIGUSR1)
                reopenLogs(log);
            const GTWProcessMgr::gtw_child_data* child = manager.children();
            pid_t pid = child != nullptr ? manager.childPid(child) : 0;
            if (pid > 0)
                kill(pid, signal);
        }
        manager.shutdown(true);
    });
    manager.monitorChildren();
    const int final = manager.endedByFinalExit();
    // Ended by a refused server: the signal thread is stopped as a stop signal would.
    if (final != 0)
        kill(getpid(), SIGTERM);
    signalThread.join();
    if (final != 0) {
        std::string file;
        ProxyIFSettings settings;
        pid_t running = 0;
        int error = 0;
        FILE* out = started >= 0 ? fdopen(started, "w") : nullptr;
        if (out != nullptr && final == kChannelTaken && configuration(&file, &settings) &&
            gtw_server_state(settings.id, &running, &error) == GTWServerState::running)
            channelTaken(out, running, settings.id);
        else if (out != nullptr && final == kExitRefused && gtw_plugin_config_path(&file))
            fprintf(out, "kswebgtw: the server refused %s (the reasons are in %s)\n", file.c_str(),
                    log.c_str());
        if (out != nullptr)
            fclose(out);
        return final;
    }
    if (started >= 0)
        close(started);
    // The interrupted child removes its objects before it ends.
    if (const GTWProcessMgr::gtw_child_data* child = manager.children()) {
        pid_t pid = manager.childPid(child);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
    return 0;
}

bool configuration(std::string* file, ProxyIFSettings* settings) {
    if (!gtw_plugin_config_path(file)) {
        fail("locating kswebgtw.conf", 0);
        return false;
    }
    return readProxyIFSettings(*file, settings);
}

// Exit codes of -status.
constexpr int kStatusRunning = 0;
constexpr int kStatusDead = 1;
constexpr int kStatusNotRunning = 3;
constexpr int kStatusUnknown = 4;

int status() {
    std::string file;
    ProxyIFSettings settings;
    if (!configuration(&file, &settings))
        return kStatusUnknown;
    pid_t pid = 0;
    int error = 0;
    switch (gtw_server_state(settings.id, &pid, &error)) {
        case GTWServerState::unknown:
            printf("kswebgtw: cannot tell whether a server runs on %s: %s (run -status as the "
                   "server's user)\n",
                   settings.id.c_str(), strerror(error));
            return kStatusUnknown;
        case GTWServerState::running:
            printf("kswebgtw is running on %s (PID %d)\n", settings.id.c_str(), static_cast<int>(pid));
            return kStatusRunning;
        case GTWServerState::dead:
            printf("kswebgtw is not running on %s: the server with PID %d ended without stopping\n",
                   settings.id.c_str(), static_cast<int>(pid));
            return kStatusDead;
        case GTWServerState::none:
            break;
    }
    printf("kswebgtw is not running on %s\n", settings.id.c_str());
    return kStatusNotRunning;
}

// Brings kswebgtw.conf to the current release; false with the failure reported (the file is
// left at its old release, so the next start repeats the upgrade).
bool upgradeConfiguration(std::string* file) {
    if (!gtw_plugin_config_path(file)) {
        fail("locating kswebgtw.conf", 0);
        return false;
    }
    GTWUpgradeMgr upgrader;
    if (uint32_t st = upgrader.performUpgrade(GTWString(file->c_str()))) {
        char text[512] = "";
        int rc = 0;
        ks_error_inq_text_utf8_n(st, text, sizeof text, &rc);
        fprintf(stderr, "kswebgtw: the upgrade of %s failed: %s (%#x)\n", file->c_str(), text, st);
        return false;
    }
    return true;
}

int upgrade() {
    std::string file;
    if (!upgradeConfiguration(&file))
        return kExitRefused;
    printf("kswebgtw: %s is current (release %s)\n", file.c_str(), GTWUpgradeMgr::kCurrentRelease);
    return 0;
}

// The answer of the task or object-space manager as the listener carries it (text values
// only): the replies and task usages as they are, each protected object as its name, type,
// description and attachable flag (0 or 1) separated by tabs, as ksadmin reads them, the
// numeric status attribute as "0x%x".
uint32_t answerAsText(azn_attrlist_h_t from, azn_attrlist_h_t to) {
    for (const char* name : {azn_admin_svc_results, azn_admin_svc_task}) {
        uint32_t count = 0;
        azn_attrlist_name_get_num(from, name, &count);
        for (uint32_t i = 0; i < count; ++i) {
            azn_string_t value = nullptr;
            if (azn_attrlist_get_entry_string_value(from, name, i, &value) == 0) {
                azn_status_t st = azn_attrlist_add_entry(to, name, value);
                azn_release_string(&value);
                if (st != 0)
                    return 0x35F0200Cu;
            }
        }
    }
    uint32_t objects = 0;
    azn_attrlist_name_get_num(from, azn_admin_svc_pobj, &objects);
    for (uint32_t i = 0; i < objects; ++i) {
        azn_pobj_t object = nullptr;
        if (azn_attrlist_get_entry_pobj_value(from, azn_admin_svc_pobj, i, &object) != 0)
            continue;
        std::string line = std::string(object->name) + "\t" + std::to_string(object->type) +
                           "\t" + (object->description != nullptr ? object->description : "") +
                           "\t" + std::to_string(object->attachable);
        azn_release_pobj(&object);
        if (azn_attrlist_add_entry(to, azn_admin_svc_pobj, line.c_str()) != 0)
            return 0x35F0200Cu;
    }
    azn_ulong_t code = 0;
    if (azn_attrlist_get_entry_ulong_value(from, GTW_ADMIN_ERRCODE, 0, &code) == 0) {
        char text[16];
        snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(code));
        if (azn_attrlist_add_entry(to, GTW_ADMIN_ERRCODE, text) != 0)
            return 0x35F0200Cu;
    }
    return 0;
}

// An administration request of the listener, answered by the exports of the task manager.
uint32_t administer(ksadmin::AdminOp op, azn_creds_h_t creds, const char* locale,
                    const char* text, azn_attrlist_h_t input, azn_attrlist_h_t* output) {
    azn_attrlist_h_t answer = 0;
    if (azn_attrlist_create(&answer) != 0 || azn_attrlist_create(output) != 0) {
        azn_attrlist_delete(&answer);
        return 0x35F0200Cu;
    }
    uint32_t st = azn_util_errcode(73, 0);
    switch (op) {
        case ksadmin::AdminOp::RunTask:
            st = gtw_admin_perform_task(creds, locale, text, input, answer);
            break;
        case ksadmin::AdminOp::ListTasks:
            st = gtw_admin_list_tasks(creds, locale, input, answer);
            break;
        case ksadmin::AdminOp::ListObjects:
            st = gtw_objectspace_admin_objectlist(creds, locale, text, input, answer);
            break;
        case ksadmin::AdminOp::ShowObject:
            st = gtw_objectspace_admin_object(creds, locale, text, input, answer);
            break;
    }
    uint32_t copied = answerAsText(answer, *output);
    azn_attrlist_delete(&answer);
    return st != 0 ? st : copied;
}

// A task line another server sends (kqadmin_server_performtask): the command run with the
// credential of the checked sender; its reply lines, and its status when it failed.
ksadmin::TaskResult runTaskLine(const std::string& user, const std::string& command) {
    ksadmin::TaskResult result;
    azn_authdefault2_t record{};
    record.user = user.c_str();
    azn_buffer_desc info{sizeof record, &record};
    azn_creds_h_t creds = 0;
    azn_attrlist_h_t output = 0;
    uint32_t code = azn_id_get_creds2(nullptr, nullptr, &info, &creds);
    if (code == 0 && (code = azn_attrlist_create(&output)) == 0)
        code = gtw_admin_perform_task(creds, "C", command.c_str(), 0, output);
    azn_ulong_t taskStatus = 0;
    if (code == 0 && azn_attrlist_get_entry_ulong_value(output, GTW_ADMIN_ERRCODE, 0, &taskStatus) == 0)
        code = taskStatus;
    uint32_t count = 0;
    azn_attrlist_name_get_num(output, azn_admin_svc_results, &count);
    for (uint32_t i = 0; i < count; ++i) {
        azn_string_t text = nullptr;
        if (azn_attrlist_get_entry_string_value(output, azn_admin_svc_results, i, &text) != 0)
            continue;
        std::string all = text;
        azn_release_string(&text);
        for (size_t start = 0; start < all.size();) {
            size_t end = all.find('\n', start);
            result.lines.push_back(all.substr(start, end - start));
            start = end == std::string::npos ? all.size() : end + 1;
        }
    }
    azn_attrlist_delete(&output);
    azn_creds_delete(&creds);
    result.ok = code == 0;
    result.code = code;
    if (!result.ok) {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%x", code);
        result.message = !result.lines.empty() ? result.lines[0]
                                               : std::string("The task failed with the status ") + hex;
    }
    return result;
}

// Starts serving administration requests under the azn-server-name; null (reported) without
// a name or when the listener cannot start: the server then runs without administration.
std::unique_ptr<ksadmin::TaskListener> startAdministration() {
    const char* name = gtw_get_azn_server_name();
    if (name == nullptr || *name == '\0') {
        fprintf(stderr, "kswebgtw: no azn-server-name: no administration requests are served\n");
        return nullptr;
    }
    std::string error;
    auto listener = ksadmin::TaskListener::start(name, &runTaskLine, &administer, &error);
    if (listener == nullptr)
        fprintf(stderr, "kswebgtw: administration requests are not served: %s\n", error.c_str());
    return listener;
}

}  // namespace

int main(int argc, char** argv) {
    gtwmsg_init(argv[0], 1);
    bool foreground = false, upgrading = false, asking = false, versioning = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-foreground") == 0) {
            foreground = true;
        } else if (strcmp(argv[i], "-upgrade") == 0) {
            upgrading = true;
        } else if (strcmp(argv[i], "-status") == 0) {
            asking = true;
        } else if (strcmp(argv[i], "-version") == 0) {
            versioning = true;
        } else if (strcmp(argv[i], "-help") == 0 || strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return kExitUsage;
        }
    }
    if (versioning) {
        printf("kswebgtw %s\n", kVersion);
        return 0;
    }
    if (asking)
        return status();
    if (upgrading)
        return upgrade();
    // The configuration is brought to the current release before anything reads it.
    {
        std::string file;
        if (!upgradeConfiguration(&file))
            return kExitRefused;
    }
    // SIGTERM, SIGINT, SIGUSR1 and SIGUSR2 (and the watcher's SIGHUP) are taken by one thread
    // with sigwait: the others inherit the mask. The server ignores SIGHUP until the trace
    // library takes it (GTWTraceRegistry), and again once it has let go.
    sigset_t signals;
    sigemptyset(&signals);
    for (int taken : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2})
        sigaddset(&signals, taken);
    if (!foreground)
        sigaddset(&signals, SIGHUP);
    else
        signal(SIGHUP, SIG_IGN);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (!foreground)
        return watch(signals);
    pid_t watcher = 0;
    if (!endWithWatcher(&watcher))
        return kExitFailed;

    std::string file;
    ProxyIFSettings settings;
    if (!configuration(&file, &settings))
        return kExitRefused;

    // The channel's objects are the owner's alone.
    static ko_security ownerOnly{0600, static_cast<gid_t>(-1)};
    GTWServerOwner owner;
    pid_t running = 0;
    bool tookOver = false;
    if (int rc = owner.claim(settings.id, &ownerOnly, &running, &tookOver); rc == EBUSY) {
        return channelTaken(stderr, running, settings.id);
    } else if (rc != 0) {
        return fail("recording the server", static_cast<uint32_t>(rc));
    }
    if (tookOver)
        printf("kswebgtw: the last server of %s ended without stopping; its objects are reclaimed\n",
               settings.id.c_str());

    azn_initialize(AZN_C_INVALID_HANDLE, nullptr);
    // The authentication mechanisms' settings ([authentication-mechanisms], [token-card],
    // [http-request]) are stanzas of kswebgtw.conf.
    if (uint32_t authn = 0; kqauthn_init(file.c_str(), &authn) != 0) {
        // An entry no start can take refuses the file; an add-on library that cannot be loaded
        // now does not.
        return authn == KQAUTHN_E_BAD_ARGUMENT
                   ? refuse("the authentication mechanisms of kswebgtw.conf", authn)
                   : fail("the authentication mechanisms of kswebgtw.conf", authn);
    }
    GTWTraceRegistry::initialize();
    if (int st = GTWModuleMgr::initializeCommon())
        return fail("module framework", static_cast<uint32_t>(st));

    GTWConfigMgr config;
    if (uint32_t st = config.initialize(file.c_str()))
        return refuse("reading kswebgtw.conf", st);
    // The hosts' modules hold objects of the framework's allocators: they end before it.
    auto hosts = std::make_unique<GTWVirtualHostList>();
    if (int st = hosts->initialize(config))
        return fail("virtual hosts", static_cast<uint32_t>(st));
    // The statistics components, registered with the trace library's statistics service
    // (their labels are catalogue messages): one per protected host at the host's position,
    // which the host takes up when it is finalised. Those the "stats" values name count from
    // now on.
    GTWStatsMgr* stats = GTWStatsMgr::create();
    ks_stats_set_label_resolver(&gtwmsg_builtin_text);
    if (uint32_t st = stats->initialize(config, hosts.get()))
        return fail("statistics", st);
    if (int st = hosts->finalize())
        return fail("virtual hosts", static_cast<uint32_t>(st));
    stats->finalize();
    // The tasks take the hosts and the configuration (the session commands read a setting).
    if (uint32_t st = GTWAdminTaskManager::init(hosts.get(), &config))
        return fail("the administration tasks", st);
    // The object space: hosts whose configuration it cannot read are logged and left out.
    GTWObjectspaceTaskManager::init(hosts.get(), &config);

    // The unprotected-resource cache: its settings, then its manager (a new version epoch),
    // which the web-request handler asks and whose cache the version questions read.
    static GTWProxyUnprotResourceCacheConfig cacheConfig;
    if (uint32_t st = cacheConfig.initialize(&config))
        return fail("the unprotected-resource cache settings", st);
    auto urcManager = std::make_unique<GTWUnprotResourceCacheManager>(hosts.get(), &cacheConfig);
    if (uint32_t st = urcManager->initialize())
        return fail("the unprotected-resource cache", st);
    GTWWebTransAnswerMarshaller::initializeMemMgr(6, 0x35F02F90u, 100);
    GTWConfigAnswerMarshaller::initializeMemMgr(6, 0x35F02F91u, 100);
    GTWURCVersionAnswerMarshaller::initializeMemMgr(6, 0x35F02F92u, 100);
    GTWWebReqQuestionUnmarshaller::initializeMemMgr(6, 0x35F02F93u, 100);

    auto* webRequests = new GTWProxyRequestHandler;
    if (uint32_t st = webRequests->initialize(static_cast<int>(settings.workers), hosts.get(),
                                              urcManager.get(), new GTWWebReqQuestionFactory)) {
        delete webRequests;
        return fail("web-request handler", st);
    }

    GTWProxyIFRequestManager manager;
    manager.setSecurityDescriptor(&ownerOnly);
    std::string channel = settings.id;
    uint32_t st = manager.initialize(channel.data(), static_cast<int>(settings.workers),
                                     static_cast<int>(settings.bufferSize),
                                     settings.cleanerInterval, settings.cleanerMaxAge);
    if (st != 0) {
        delete webRequests;
        return fail("proxy interface", st);
    }
    if ((st = manager.registerMsgHandler(GTW_MSG_WEB_REQUEST, webRequests)) != 0) {
        delete webRequests;
        manager.shutdown();
        return fail("registering the web-request handler", st);
    }
    auto* capturedResponses = new GTWProxyCapturedRspHandler;
    auto* configQuestions = new GTWProxyConfigRequestHandler;
    auto* versionQuestions = new GTWProxyURCVersionRequestHandler;
    if ((st = capturedResponses->initialize(static_cast<int>(settings.workers), hosts.get(),
                                            new GTWWebRspQuestionFactory)) != 0 ||
        (st = configQuestions->initialize(0, new GTWConfigQuestionFactory, hosts.get(),
                                          &cacheConfig)) != 0 ||
        (st = versionQuestions->initialize(0, urcManager->getCache(),
                                           new GTWURCVersionQuestionFactory)) != 0) {
        delete capturedResponses;
        delete configQuestions;
        delete versionQuestions;
        manager.shutdown();
        return fail("question handlers", st);
    }
    if ((st = manager.registerMsgHandler(GTW_MSG_CAPTURED_RESPONSE, capturedResponses)) != 0 ||
        (st = manager.registerMsgHandler(GTW_MSG_CONFIG_QUESTION, configQuestions)) != 0 ||
        (st = manager.registerMsgHandler(GTW_MSG_URC_VERSION_QUESTION, versionQuestions)) != 0) {
        manager.shutdown();
        return fail("registering the question handlers", st);
    }
    // Registers for policy updates and builds the first cache; a failed build leaves the
    // cache empty, so the plug-in asks about every resource until a policy update builds it.
    if ((st = urcManager->finalize()) != 0) {
        manager.shutdown();
        return fail("the unprotected-resource cache", st);
    }
    if ((st = manager.startWorkers()) != 0) {
        manager.shutdown();
        return fail("starting the workers", st);
    }
    std::unique_ptr<ksadmin::TaskListener> administration = startAdministration();
    owner.markServing();
    printf("kswebgtw: serving on %s with %ld workers\n", channel.c_str(), settings.workers);
    fflush(stdout);
    tellServiceManager("READY=1");

    // SIGUSR1 reopens the logs: the message routes' files and, under a watcher, its log, which
    // standard output and error go to; one not from the watcher goes on to it, which reopens
    // the log for itself (and hands it back). SIGUSR2 changes nothing.
    for (int taken = 0; taken != SIGTERM && taken != SIGINT;) {
        siginfo_t info{};
        taken = sigwaitinfo(&signals, &info);
        if (taken != SIGUSR1)
            continue;
        reopenLogs(watcher != 0 ? watcherLog() : std::string());
        if (watcher != 0 && info.si_pid != watcher)
            kill(watcher, SIGUSR1);
    }
    tellServiceManager("STOPPING=1");
    // No administration request runs once the listener has stopped.
    if (administration != nullptr)
        administration->stop();
    administration.reset();
    GTWObjectspaceTaskManager::shutdown();
    GTWAdminTaskManager::shutdown();
    st = manager.shutdown();
    urcManager->shutdown();
    urcManager.reset();
    stats->shutdown();
    hosts.reset();
    GTWModuleMgr::shutdownCommon();
    GTWTraceRegistry::shutdown();
    azn_shutdown();
    return st == 0 ? 0 : fail("stopping the proxy interface", st);
}
