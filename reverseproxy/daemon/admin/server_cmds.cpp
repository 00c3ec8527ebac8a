#include "reverseproxy/daemon/admin/server_cmds.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "reverseproxy/daemon/admin/admin_cmd.h"
#include "reverseproxy/daemon/admin/admin_svc.h"
#include "reverseproxy/daemon/admin/cfgdb_cmds.h"
#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/datastreams/exec_stream.h"
#include "reverseproxy/utils/datastructures/expbuf.h"
#include "reverseproxy/utils/installdir/install_dir.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/ksadminapi/ksadminapi.h"
#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/marshal.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr uint32_t kRestartSubmitted = 0x38983186;   // NTXAD0390I
constexpr uint32_t kRestartNotStarted = 0x38983187;  // NTXAD0391W
constexpr uint32_t kRestartFailed = 0x389833A4;      // NTXAD0932E
constexpr uint32_t kNotInCluster = 0x389831ad;       // NTXAD0429I
constexpr uint32_t kAlreadyCurrent = 0x389831ae;     // NTXAD0430I
constexpr uint32_t kNoPassword = 0x38983194;         // NTXAD0404E
constexpr uint32_t kSyncFailed = 0x38983195;         // NTXAD0405E
constexpr uint32_t kBadServerName = 0x38983196;      // NTXAD0406E
constexpr uint32_t kSynced = 0x38983197;             // NTXAD0407I
constexpr uint32_t kNoThread = 0x38ad51c2;           // NTXIV0450E
constexpr uint32_t kCannotOpen = 0x38ad52f0;         // NTXIV0752E
constexpr char kEndOfFile[] = "Unexpected end of file";
constexpr unsigned kFetchWorkers = 6;  // "file cat" requests a sync has running at once

extern "C" char** environ;

std::mutex g_server_lock;
VxAdminServer g_server;

void log_msg(int level, uint32_t id) {
    VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, level, id, "");
}

void append_line(uint32_t id, const char* locale, expbuf* out) {
    cmd_append_msg(id, locale, out);
    cmd_append_string("\n", out);
}

// Starts the successor and waits for it: one that ends failing (its start refused, or the
// take-over not reached) leaves this daemon serving, which says so in its own log. The
// successor in the foreground is the daemon that takes over; in the background the command
// that waits for its daemon's start. The text of the command line for messages.
void start_successor(const std::vector<std::string>& args, const std::string& line,
                     const std::string& entry) {
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (name.empty() || strncmp(*e, name.c_str(), name.size()) != 0) {
            env.push_back(*e);
        }
    }
    if (!entry.empty()) {
        env.push_back(const_cast<char*>(entry.c_str()));
    }
    env.push_back(nullptr);
    // Only the standard descriptors go to the new process: an inherited listening socket or
    // PID file lock would keep the old daemon's resources alive past its end.
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
    ksw_spawnattr_init_clean_signals(&attr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &files, &attr, argv.data(), env.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) {
        VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_WARNING, kRestartNotStarted, "%s%d",
                  line.c_str(), rc);
        return;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code != 0) {
        VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_ERROR, kRestartFailed, "%s%d",
                  line.c_str(), code);
    }
}

// ---- server restart ------------------------------------------------------------------------

class ServerRestartCmd : public KSWServerCommand {
  public:
    using KSWServerCommand::KSWServerCommand;
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        if (arguments.size() == 4) {
            // The cluster form, from the master: "server restart <cluster> <version>".
            if (cluster == nullptr || arguments[2].text() != cluster->masterName()) {
                cmd_append_msg(kNotInCluster, locale, out);
                return kNotInCluster;
            }
            uint32_t version = 0;
            if (vrw_util_unmarshal_ulong(arguments[3].text().c_str(), &version) == 0) {
                if (version == cluster->configVersion()) {
                    cmd_append_msg(kAlreadyCurrent, locale, out);
                    return 0;
                }
                uint32_t status = cluster->syncWithMaster(version, false);
                if (status != 0) {
                    cmd_append_msg(status, locale, out);
                    return status;
                }
            }
            // A version that is no number restarts without a sync.
        }
        log_msg(VRW_SVC_NOTICE, kRestartSubmitted);
        cmd_append_msg(kRestartSubmitted, locale, out);
        if (restart) {
            restart();
        }
        return 0;
    }

    std::shared_ptr<const VxAdminCluster> cluster;
    std::function<void()> restart;
};

class ServerRestartCmdFactory : public CommandFactory {
  public:
    ServerRestartCmdFactory(std::shared_ptr<const VxAdminCluster> cluster,
                            std::function<void()> restart, int accessCheck)
        : m_cluster(std::move(cluster)), m_restart(std::move(restart)), m_check(accessCheck) {}
    std::unique_ptr<KSWCommand> create(const KSWCommandParser* parser, KSWTokenList arguments,
                                       KSWFoundOptionList options) override {
        auto c =
            std::make_unique<ServerRestartCmd>(parser, std::move(arguments), std::move(options));
        c->cluster = m_cluster;
        c->restart = m_restart;
        c->accessCheck = m_check;
        return c;
    }

  private:
    std::shared_ptr<const VxAdminCluster> m_cluster;
    std::function<void()> m_restart;
    int m_check;
};

// ---- server sync ---------------------------------------------------------------------------

// What a synchronisation needs, read once when the handler is built. The password stays in
// memory only; it is never written to output or logs.
struct SyncSettings {
    bool ready = false;
    std::string ownName;
    std::string user;
    std::string password;
    std::string domain;
    std::string remoteFile;  // the transfer file's name on the other server
    std::string localName;   // the name the local import reads
    std::mutex lock;         // one synchronisation at a time
};

std::string text_of(const char* text) {
    return text != nullptr ? text : "";
}

bool is_set(const char* text) {
    return text != nullptr && *text != '\0';
}

void free_lines(uint32_t count, char** lines) {
    for (uint32_t i = 0; i < count && lines != nullptr; ++i) {
        kqadmin_free(lines[i]);
    }
    kqadmin_free(lines);
}

void append_response(kqadmin_response resp, expbuf* out) {
    for (uint32_t i = 0; i < kqadmin_response_getcount(resp); ++i) {
        const char* m = kqadmin_response_getmessage(resp, i);
        cmd_append_string(m != nullptr ? m : "", out);
        cmd_append_string("\n", out);
    }
}

void read_settings(bool registryAdapter, SyncSettings* s) {
    kqadmin_context ctx = nullptr;
    kqadmin_response resp = nullptr;
    if (durivid_context_createlocal("", "", "", "local", &ctx, &resp) != KQADMIN_SUCCESS) {
        log_msg(VRW_SVC_ERROR, kNoPassword);
        for (uint32_t i = 0; i < kqadmin_response_getcount(resp); ++i) {
            printf("durivid_context_createlocal : %s\n",
                   text_of(kqadmin_response_getmessage(resp, i)).c_str());
        }
        kqadmin_free(resp);
        kqadmin_free(ctx);
        return;
    }
    kqadmin_free(resp);
    uint32_t count = 0;
    char** values = nullptr;
    int ok =
        kqadmin_cfg_getvalue(ctx, vx_config_file_path(), registryAdapter ? "kobr-registry" : "ldap",
                             "bind-pwd", &count, &values, nullptr);
    kqadmin_context_delete(ctx, nullptr);
    kqadmin_free(ctx);
    if (ok != KQADMIN_SUCCESS || count != 1) {
        free_lines(count, values);
        // Without the entry the command is simply not set up (a notice; running it answers
        // the same message); an entry that cannot be read, or two, is an error.
        log_msg(ok == KQADMIN_SUCCESS && count == 0 ? VRW_SVC_NOTICE : VRW_SVC_ERROR, kNoPassword);
        return;
    }
    s->password = values[0];
    free_lines(count, values);
    s->ownName = text_of(vx_cfg.aznapi_configuration_azn_server_name);
    s->user = text_of(vx_cfg.aznapi_configuration_ks_user_name);
    // The registry's own domain when none is configured.
    s->domain = is_set(vx_cfg.ssl_ssl_local_domain) ? vx_cfg.ssl_ssl_local_domain : "Default";
    s->remoteFile = s->ownName + ".sync";
    s->localName = s->ownName + ".lsync";
    s->ready = true;
}

// The mapped name of a transfer file: in the base when the base path is set, else in the
// transfer directory.
std::string mapped(const char* prefix, const char* base, const std::string& name) {
    return (is_set(base) ? prefix : "") + name;
}

class ServerSyncCmd : public KSWServerCommand {
  public:
    ServerSyncCmd(const KSWCommandParser* parser, KSWTokenList args, KSWFoundOptionList opts,
                  SyncSettings* settings)
        : KSWServerCommand(parser, std::move(args), std::move(opts)), m_s(settings) {}

    uint32_t execute(azn_creds_h_t creds, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        m_creds = creds;
        m_locale = locale;
        m_out = out;
        if (!m_s->ready) {
            cmd_append_msg(kNoPassword, locale, out);
            return kNoPassword;
        }
        m_remote = arguments.size() > 2 ? arguments[2].text() : "";
        if (m_remote.empty() || m_remote == m_s->ownName) {
            log_msg(VRW_SVC_ERROR, kBadServerName);
            append_line(kBadServerName, locale, out);
            return kBadServerName;
        }
        std::lock_guard<std::mutex> g(m_s->lock);
        kqadmin_response resp = nullptr;
        uint32_t status = 0;
        if (kqadmin_context_createdefault2(m_s->user.c_str(), m_s->password.c_str(),
                                           m_s->domain.c_str(), &m_ctx, &resp) != KQADMIN_SUCCESS) {
            log_msg(VRW_SVC_ERROR, kSyncFailed);
            append_line(kSyncFailed, locale, out);
            append_response(resp, out);
            kqadmin_free(m_ctx);
            m_ctx = nullptr;
            status = kSyncFailed;
        }
        kqadmin_free(resp);
        std::string jdbLocal;
        std::string cfgLocal;
        const char* jdbBase = vx_cfg.server_jctdb_base_path;
        const char* cfgBase = vx_cfg.server_cfgdb_base_path;
        if (status == 0) {
            status = transfer("jdb", "[jdb]", jdbBase, &jdbLocal);
        }
        if (status == 0) {
            status = transfer("cfgdb", "[cfgdb]", cfgBase, &cfgLocal);
        }
        if (m_ctx != nullptr) {
            for (const std::string& name : {mapped("[jdb]", jdbBase, m_s->remoteFile),
                                            mapped("[cfgdb]", cfgBase, m_s->remoteFile)}) {
                remote(("file delete " + name).c_str(), nullptr);
            }
            kqadmin_context_delete(m_ctx, nullptr);
            kqadmin_free(m_ctx);
            m_ctx = nullptr;
        }
        for (const std::string& path : {jdbLocal, cfgLocal}) {
            if (!path.empty()) {
                unlink(path.c_str());
            }
        }
        if (status == 0) {
            cmd_append_msg(kSynced, locale, out, m_remote.c_str(), m_s->ownName.c_str());
        }
        return status;
    }

  private:
    // Export on the other server, fetch, import here. *local: the fetched file (removed by
    // the caller).
    uint32_t transfer(const char* kind, const char* prefix, const char* base, std::string* local) {
        if (strcmp(kind, "jdb") == 0 && vx_cfg.server_cfgdb_archive != 0) {
            uint32_t status = archiveJunctions();
            if (status != 0) {
                return status;
            }
        }
        std::string command = std::string(kind) + " export file path=" + m_s->remoteFile;
        uint32_t status = remote(command.c_str(), nullptr);
        if (status != 0) {
            return status;
        }
        // The import reads the name the way every administration file name is mapped, so the
        // fetched file goes exactly there.
        if (cmd_resolve_file_path(mapped(prefix, base, m_s->localName).c_str(), local, false) !=
            0) {
            cmd_append_msg(kCannotOpen, m_locale, m_out, m_s->localName.c_str(), EINVAL);
            cmd_append_string("\n", m_out);
            return kSyncFailed;
        }
        status = fetch(mapped(prefix, base, m_s->remoteFile), *local);
        if (status != 0) {
            return status;
        }
        command = std::string(kind) + " import file path=" + m_s->localName;
        status = localCommand(command.c_str());
        if (status == 0) {
            unlink(local->c_str());
            local->clear();
        }
        return status;
    }

    // The junction database as it was, before the import adds to it.
    uint32_t archiveJunctions() {
        const char* base = vx_cfg.server_jctdb_base_path;
        std::string path;
        uint32_t status =
            cfgdb_archive_path(is_set(base) ? base : cfgdb_archive_dir(), "junction_", &path);
        if (status == 0) {
            jct_jdb_export(path.c_str(), &status);
        }
        if (status != 0) {
            cmd_append_msg(kCannotOpen, m_locale, m_out, path.c_str(), errno);
            cmd_append_string("\n", m_out);
            return kSyncFailed;
        }
        return 0;
    }

    // A command on the other server. With lines (collect mode) its output goes back and a
    // failure is only the status; without, a failure appends the command's lines and the
    // response's messages.
    uint32_t remote(const char* command, std::vector<std::string>* lines) {
        uint32_t count = 0;
        char** got = nullptr;
        kqadmin_response resp = nullptr;
        int ok = durivid_server_performtask(m_ctx, m_remote.c_str(), command, nullptr, nullptr,
                                            &count, &got, &resp);
        uint32_t status = ok == KQADMIN_SUCCESS ? 0 : kSyncFailed;
        if (lines != nullptr) {
            for (uint32_t i = 0; i < count; ++i) {
                lines->emplace_back(got[i] != nullptr ? got[i] : "");
            }
        } else if (status != 0) {
            log_msg(VRW_SVC_ERROR, kSyncFailed);
            append_line(kSyncFailed, m_locale, m_out);
            for (uint32_t i = 0; i < count; ++i) {
                cmd_append_string(got[i] != nullptr ? got[i] : "", m_out);
                cmd_append_string("\n", m_out);
            }
            append_response(resp, m_out);
        }
        free_lines(count, got);
        kqadmin_free(resp);
        return status;
    }

    // A command of this server through the frame's task entry; its status is the entry's or,
    // when that is 0, the command's own.
    uint32_t localCommand(const char* command) {
        azn_attrlist_h_t input = 0;
        azn_attrlist_h_t output = 0;
        azn_attrlist_create(&input);
        uint32_t status = webadmin_svc_run_task(m_creds, m_locale, command, input, &output);
        azn_string_t value = nullptr;
        if (status == 0 && output != 0 &&
            azn_attrlist_get_entry_string_value(output, "vx-admin-errcode", 0, &value) == 0 &&
            value != nullptr) {
            unsigned long code = 0;
            if (sscanf(value, "0x%lx", &code) == 1) {
                status = static_cast<uint32_t>(code);
            }
        }
        azn_release_string(&value);
        if (status != 0) {
            log_msg(VRW_SVC_ERROR, kSyncFailed);
            if (output != 0 &&
                azn_attrlist_get_entry_string_value(output, "azn_admin_svc_results", 0, &value) ==
                    0 &&
                value != nullptr) {
                cmd_append_string(value, m_out);
                cmd_append_string("\n", m_out);
            }
            azn_release_string(&value);
        }
        azn_attrlist_delete(&input);
        azn_attrlist_delete(&output);
        return status;
    }

    // Copies the other server's file into the local one, "file cat" segments fetched by a few
    // requests at a time (the other server serves each request on a thread of its own).
    uint32_t fetch(const std::string& name, const std::string& path) {
        unlink(path.c_str());
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            cmd_append_msg(kCannotOpen, m_locale, m_out, path.c_str(), errno);
            cmd_append_string("\n", m_out);
            return kSyncFailed;
        }
        auto ask = [this, &name](long long offset, std::vector<std::string>* lines) {
            std::string command = "file cat " + name + " " + std::to_string(offset) + ":d:: -encode";
            remote(command.c_str(), lines);
        };
        auto store = [fd](long long offset, const std::string& bytes) {
            size_t done = 0;
            while (done < bytes.size()) {
                ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + static_cast<long long>(done)));
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    if (n == 0) {
                        errno = EIO;
                    }
                    return false;
                }
                done += static_cast<size_t>(n);
            }
            return true;
        };
        SyncFetchResult got = server_sync_fetch(ask, store, kFetchWorkers);
        uint32_t status = 0;
        if (got.kind == SyncFetchResult::kStoreFailed) {
            cmd_append_msg(kCannotOpen, m_locale, m_out, path.c_str(), got.error);
            cmd_append_string("\n", m_out);
            status = kSyncFailed;
        } else if (got.kind != SyncFetchResult::kDone) {
            log_msg(VRW_SVC_ERROR, kSyncFailed);
            append_line(kSyncFailed, m_locale, m_out);
            for (const std::string& l : got.lines) {
                cmd_append_string((l + "\n").c_str(), m_out);
            }
            status = kSyncFailed;
        }
        if (close(fd) != 0 && status == 0) {
            status = kSyncFailed;
        }
        return status;
    }

    SyncSettings* m_s;
    kqadmin_context m_ctx = nullptr;
    azn_creds_h_t m_creds = 0;
    const char* m_locale = "C";
    expbuf* m_out = nullptr;
    std::string m_remote;
};

class ServerSyncCmdFactory : public CommandFactory {
  public:
    explicit ServerSyncCmdFactory(bool registryAdapter) { read_settings(registryAdapter, &m_s); }
    std::unique_ptr<KSWCommand> create(const KSWCommandParser* parser, KSWTokenList arguments,
                                       KSWFoundOptionList options) override {
        return std::make_unique<ServerSyncCmd>(parser, std::move(arguments), std::move(options),
                                               &m_s);
    }

  private:
    SyncSettings m_s;
};

}  // namespace

void webadmin_svc_set_server(VxAdminServer server) {
    std::lock_guard<std::mutex> g(g_server_lock);
    g_server = std::move(server);
}

void vx_admin_restart_daemon(const char* configFile, bool foreground, const std::string& entry) {
    const char* instance = vx_cfg.vexgard_config_instance_name;
    std::vector<std::string> args = {std::string(get_ksweb_install_dir()) + "bin/vexgardd",
                                     "-config", configFile != nullptr ? configFile : "", "-restart",
                                     instance != nullptr ? instance : ""};
    if (foreground) {
        args.emplace_back("-foreground");
    }
    std::string line;
    for (const std::string& a : args) {
        line += (line.empty() ? "" : " ") + (a[0] == '-' ? a : "\"" + a + "\"");
    }
    try {
        std::thread([args, line, entry] { start_successor(args, line, entry); }).detach();
    } catch (const std::system_error& e) {
        VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_ERROR, kNoThread, "%d", e.code().value());
    }
}

bool server_sync_segment(const std::vector<std::string>& lines, std::string* bytes, bool* end) {
    bytes->clear();
    *end = false;
    if (lines.size() != 1) {
        return false;
    }
    const std::string& line = lines[0];
    if (line.compare(0, 3, "d::") != 0) {
        *end = line.find(kEndOfFile) != std::string::npos;
        return *end;
    }
    const char* text = line.data() + 3;
    size_t size = line.size() - 3;
    if (size == 0) {
        *end = true;
        return true;
    }
    bytes->resize(size / 4 * 3);
    size_t length = 0;
    bool ok = base64_std_decode_exact(text, size, reinterpret_cast<unsigned char*>(bytes->data()),
                                      &length);
    bytes->resize(length);
    return ok;
}

SyncFetchResult server_sync_fetch(
    const std::function<void(long long, std::vector<std::string>*)>& ask,
    const std::function<bool(long long, const std::string&)>& store, unsigned workers) {
    SyncFetchResult result;
    std::vector<std::string> lines;
    std::string bytes;
    bool end = false;
    ask(0, &lines);
    if (!server_sync_segment(lines, &bytes, &end)) {
        result.kind = SyncFetchResult::kBadAnswer;
        result.lines = std::move(lines);
        return result;
    }
    if (end) {
        return result;  // an empty file
    }
    if (!store(0, bytes)) {
        result.kind = SyncFetchResult::kStoreFailed;
        result.error = errno;
        return result;
    }
    const auto length = static_cast<long long>(bytes.size());
    // Segment n starts at n * length. Segments are claimed in order; the first short one
    // (or end) is the last, and no segment after it may carry data.
    std::mutex lock;
    long long next = 1;
    long long last = LLONG_MAX;  // the index of the short segment or end found so far
    long long lastSize = 0;      // that segment's length
    long long highest = 0;       // the highest index that carried data
    bool failed = false;
    auto fail = [&](SyncFetchResult::Kind kind, std::vector<std::string>* answer, int error) {
        if (!failed) {
            failed = true;
            result.kind = kind;
            result.error = error;
            if (answer != nullptr) {
                result.lines = std::move(*answer);
            }
        }
    };
    auto work = [&] {
        std::vector<std::string> answer;
        std::string data;
        for (;;) {
            long long n = 0;
            {
                std::lock_guard<std::mutex> g(lock);
                if (failed || next > last || next > INT32_MAX / length) {
                    return;
                }
                n = next++;
            }
            answer.clear();
            ask(n * length, &answer);
            bool atEnd = false;
            bool usable = server_sync_segment(answer, &data, &atEnd);
            auto size = static_cast<long long>(data.size());
            {
                std::lock_guard<std::mutex> g(lock);
                if (!usable) {
                    fail(SyncFetchResult::kBadAnswer, &answer, 0);
                } else if (size > length || (size > 0 && n > last) ||
                           (size < length && highest > n)) {
                    fail(SyncFetchResult::kInconsistent, nullptr, 0);
                } else {
                    if (size < length && n < last) {
                        last = n;
                        lastSize = size;
                    }
                    if (size > 0) {
                        highest = std::max(highest, n);
                    }
                }
                if (failed) {
                    return;
                }
            }
            if (size > 0 && !store(n * length, data)) {
                int error = errno;
                std::lock_guard<std::mutex> g(lock);
                fail(SyncFetchResult::kStoreFailed, nullptr, error);
                return;
            }
        }
    };
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < workers; ++i) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer helpers: the fetch still runs on this thread
        }
    }
    work();
    for (std::thread& t : helpers) {
        t.join();
    }
    if (failed) {
        return result;
    }
    if (last == LLONG_MAX) {
        // The offsets ran past what file cat takes before the file ended.
        result.kind = SyncFetchResult::kInconsistent;
    } else if (lastSize > 0) {
        // A short segment ends the file only when nothing follows it.
        lines.clear();
        ask(last * length + lastSize, &lines);
        if (!server_sync_segment(lines, &bytes, &end)) {
            result.kind = SyncFetchResult::kBadAnswer;
            result.lines = std::move(lines);
        } else if (!end) {
            result.kind = SyncFetchResult::kInconsistent;
        }
    }
    return result;
}

void vx_admin_add_restart_parsers(CommandHandler* handler,
                                  std::shared_ptr<const VxAdminCluster> cluster,
                                  std::function<void()> restart, int accessCheck) {
    handler->addParser(std::make_unique<KSWStdCmdParser>(
        "server restart", 0x38983184, 0x38983185,
        std::make_unique<ServerRestartCmdFactory>(cluster, restart, accessCheck), false));
    // A member takes its master's restart.
    if (cluster != nullptr && cluster->isMaster && !cluster->isMaster()) {
        handler->addParser(std::make_unique<KSWStdCmdParser>(
            "server restart <cluster-name> <last-modified>", 0x38983184, 0x38983185,
            std::make_unique<ServerRestartCmdFactory>(cluster, restart, accessCheck), true));
    }
}

uint32_t registerServerCmds(CommandHandler* handler) {
    VxAdminServer server;
    {
        std::lock_guard<std::mutex> g(g_server_lock);
        server = g_server;
    }
    vx_admin_add_restart_parsers(handler, vx_admin_cluster(), server.restartDaemon, 1);
    handler->addParser(std::make_unique<KSWStdCmdParser>(
        "server sync <azn-server-name>", 0x38983192, 0x38983193,
        std::make_unique<ServerSyncCmdFactory>(server.registryAdapter), false));
    return 0;
}

uint32_t vx_admin_run_task(const VxAdminCluster& cluster, azn_creds_h_t creds, const char* locale,
                           const char* command, azn_attrlist_h_t input, azn_attrlist_h_t* output) {
    azn_attrlist_create(output);
    auto shared = std::make_shared<const VxAdminCluster>(cluster);
    CommandHandler handler;
    vx_admin_add_cluster_parsers(&handler, shared, 0);
    vx_admin_add_restart_parsers(&handler, shared, cluster.restartDaemon, 0);
    expbuf out{};
    expbuf_new(&out, 512);
    uint32_t status = handler.dispatch(command != nullptr ? command : "", creds,
                                       locale != nullptr ? locale : "C", input, &out, *output);
    char errcode[32];
    snprintf(errcode, sizeof errcode, "0x%lx", static_cast<unsigned long>(status));
    azn_attrlist_add_entry(*output, "vx-admin-errcode", errcode);
    cmd_flush_results(&out, *output);
    expbuf_free(&out);
    return 0;
}
