/*
 * Runs command lines and administration requests of one process inside another on the same host,
 * over Unix sockets kept in one private directory. A sender goes through connect_server, which
 * checks the name, the directory and the peer's user before the login is sent, then writes one
 * frame and waits for one frame back. On the other side TaskListener::start binds the socket, and
 * an accept thread gives each connection a detached thread, where serve checks peer, frame and
 * login, calls the handler and answers. The connection set under State's lock lets stop wait for
 * those threads before State is freed.
 */
#include "webruntime/ksadminapi/server_task.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "webruntime/ksadminapi/admin_objects.h"
#include "webruntime/ksadminapi/ksmgrapi.h"
#include "platform/ksutil/settings.h"

namespace ksadmin {
namespace {

// Frames: a message is a 4-byte count of fields, then each field as a 4-byte length and its
// bytes (big-endian numbers). Task requests are the magic, user, password, domain and command;
// their answers the magic, "1" or "0", the code in decimal, the message and the output lines.
// Administration requests are their magic, user, password, domain, the operation and the
// status in decimal, the locale, the text and the input attributes as name and value fields;
// their answers the magic, "1" or "0", the code, the message, the handler's status in decimal
// and the result attributes as name and value fields.
constexpr const char* kMagic = "KQTASK1";
constexpr const char* kAdminMagic = "KQADM1";
constexpr uint32_t kMaxInputAttrs = 256;
// The seven fixed fields of an administration request plus a name and a value per attribute: 7 + 2
// * 256 = 519. A task request has five fields, so one limit serves both kinds.
constexpr uint32_t kMaxRequestFields = 7 + 2 * kMaxInputAttrs;
constexpr uint32_t kMaxRequestField = 64 * 1024;
// Counts the bytes of the fields without their 4-byte lengths. Sixteen fields of 64 KiB just reach
// it; one more byte is refused.
constexpr size_t kMaxRequestBytes = 1u << 20;
constexpr uint32_t kMaxAnswerFields = 1u << 20;
constexpr uint32_t kMaxAnswerField = 1u << 20;
constexpr size_t kMaxAnswerBytes = 16u << 20;
constexpr int kRequestSeconds = 30;

// Sends or receives all of the bytes; false when the peer closed, failed or timed out.
template <typename Chunk>
bool move_all(int fd, char* p, size_t size, Chunk chunk) {
    // A call may move fewer bytes than asked, so the loop goes on from where it stopped: with 4 of
    // 10 bytes moved, the next call gets p + 4 and size 6.
    while (size > 0) {
        ssize_t n = chunk(fd, p, size);
        // A signal that interrupts the call has moved nothing, so it is tried again; a timeout
        // also gives -1, but with another errno, and ends the transfer below.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE; without it SIGPIPE would by default
// end the whole process. The const_cast only fits the shared signature, as send does not write
// through p.
bool write_all(int fd, const void* data, size_t size) {
    return move_all(fd, const_cast<char*>(static_cast<const char*>(data)), size,
                    [](int f, char* p, size_t n) { return send(f, p, n, MSG_NOSIGNAL); });
}

bool read_all(int fd, void* data, size_t size) {
    return move_all(fd, static_cast<char*>(data), size,
                    [](int f, char* p, size_t n) { return recv(f, p, n, 0); });
}

// The frame is built whole and goes out through one write_all. The single field "ab" becomes 0 0 0
// 1, 0 0 0 2, 'a', 'b'. No limit is applied here; the reader applies its own.
bool write_fields(int fd, const std::vector<std::string>& fields) {
    std::string out;
    uint32_t n = htonl(static_cast<uint32_t>(fields.size()));
    out.append(reinterpret_cast<const char*>(&n), 4);
    for (const std::string& f : fields) {
        uint32_t len = htonl(static_cast<uint32_t>(f.size()));
        out.append(reinterpret_cast<const char*>(&len), 4);
        out += f;
    }
    return write_all(fd, out.data(), out.size());
}

// Reads one frame through read (which fills its buffer or fails); the counts are checked
// before anything is allocated for them.
template <typename Read>
bool read_frame(Read read, uint32_t max_fields, uint32_t max_field, size_t max_total,
                std::vector<std::string>* fields) {
    uint32_t n = 0;
    if (!read(&n, 4) || (n = ntohl(n)) > max_fields) {
        return false;
    }
    size_t total = 0;
    fields->clear();
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t len = 0;
        // len is held to max_field first and the loop ends at the first sum above max_total, so
        // total cannot wrap. After a false return *fields keeps what was read so far; serve uses
        // that only to choose the form of its refusal.
        if (!read(&len, 4) || (len = ntohl(len)) > max_field || (total += len) > max_total) {
            return false;
        }
        std::string f(len, '\0');
        if (len > 0 && !read(f.data(), len)) {
            return false;
        }
        fields->push_back(std::move(f));
    }
    return true;
}

bool read_fields(int fd, uint32_t max_fields, uint32_t max_field, size_t max_total,
                 std::vector<std::string>* fields) {
    return read_frame([fd](void* p, size_t n) { return read_all(fd, p, n); }, max_fields,
                      max_field, max_total, fields);
}

bool read_request(int fd, std::vector<std::string>* fields) {
    return read_fields(fd, kMaxRequestFields, kMaxRequestField, kMaxRequestBytes, fields);
}

// The limit holds for each single recv or send, not for a whole frame. When it runs out the call
// returns -1 and move_all reports failure. A time of 0 would mean no limit, so callers must pass
// at least 1.
void set_timeout(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The user the peer of the connection runs as; false when it cannot be told.
bool peer_user(int fd, uid_t* uid) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
        return false;
    }
    *uid = cred.uid;
    return true;
}

// A directory owned by this user that nobody else may use; made (owner-only) when missing
// and create is set. Root, which administers servers that left root for an account of their
// own, may use one owned by another user (*owner tells which) that it does not make.
bool private_dir(const std::string& dir, bool create, std::string* error,
                 uid_t* owner = nullptr) {
    if (create) {
        // Makes each level in turn. For "/var/ks/servers" the parts are "/var", "/var/ks" and
        // then, with pos at npos, the whole path, after which the loop ends.
        for (size_t pos = 1; pos != std::string::npos; ) {
            pos = dir.find('/', pos + 1);
            std::string part = dir.substr(0, pos);
            // EEXIST only says that the name is taken, perhaps by something other than a
            // directory; the lstat below judges the last level.
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                *error = "Cannot make the server directory " + part + ": " + strerror(errno);
                return false;
            }
        }
    }
    struct stat st{};
    // lstat does not follow a link in the last part of the path, so a symbolic link fails the
    // S_ISDIR test even when it points to a proper directory.
    if (lstat(dir.c_str(), &st) != 0) {
        *error = "Cannot use the server directory " + dir + ": " + strerror(errno);
        return false;
    }
    const bool owned = st.st_uid == geteuid() || (geteuid() == 0 && !create);
    // One permission bit for group or others is enough to refuse: 0750 & 077 is 050, while 0700 &
    // 077 is 0.
    if (!S_ISDIR(st.st_mode) || !owned || (st.st_mode & 077) != 0) {
        *error = "The server directory " + dir + " is not a directory for its owner only";
        return false;
    }
    if (owner != nullptr) {
        *owner = st.st_uid;
    }
    return true;
}

// The name becomes a single file name in the registry, so separators and the dot names, which
// would lead out of it, are refused. The cast matters where char is signed: bytes from 0x80 up
// would be negative there and count as control characters.
bool valid_name(const std::string& name) {
    return !name.empty() && name.size() <= 64 && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string::npos &&
           std::none_of(name.begin(), name.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

std::string socket_path(const std::string& server) { return server_dir() + "/" + server + ".sock"; }

// The path must fit with its closing NUL. With the 108 bytes sun_path has on Linux, 107 characters
// pass and 108 fail, so a long registry directory can rule out a name that valid_name accepts.
bool fill_address(const std::string& path, sockaddr_un* addr) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) {
        return false;
    }
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A connection to the named server's socket, or -1 (and *error, *code).
int connect_server(const std::string& server, std::string* error, uint32_t* code) {
    *code = KQADMIN_E_NO_SUCH_SERVER;
    sockaddr_un addr{};
    if (!valid_name(server) || !fill_address(socket_path(server), &addr)) {
        *error = "The server name '" + server + "' is not valid";
        *code = KQADMIN_E_BAD_ARGUMENT;
        return -1;
    }
    std::string dir = server_dir();
    struct stat st{};
    // A missing directory gets a more helpful message than private_dir's general one. In both
    // cases *code keeps the no-such-server value set at the top.
    if (lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
        *error = "No server is registered: the server directory " + dir +
                 " does not exist (KS_INSTALL_ROOT names the servers' install root)";
        return -1;
    }
    uid_t owner = 0;
    if (!private_dir(dir, false, error, &owner)) {
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("Cannot make a socket: ") + strerror(errno);
        *code = KQADMIN_E_TASK;
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved at once, because building the messages and closing the socket may change errno.
        int failure = errno;
        // A server that stopped has taken its socket away; one that was killed left it.
        if (failure == ENOENT) {
            *error = "No server '" + server + "' is running: its socket " + server +
                     ".sock is not in the server directory";
        } else if (failure == ECONNREFUSED) {
            *error = "The server '" + server +
                     "' is not running: it ended without taking its socket out of the server "
                     "directory";
        } else {
            *error = "The server '" + server + "' does not answer: " + strerror(failure);
        }
        close(fd);
        return -1;
    }
    // The server runs as this user, or (asked by root) as the user whose directory it is in.
    uid_t peer = 0;
    // This comes before the caller writes anything, so the password goes only to a process of an
    // expected user. For callers other than root, owner equals geteuid(), since private_dir has
    // refused everything else.
    if (!peer_user(fd, &peer) || (peer != geteuid() && peer != owner)) {
        *error = "The server '" + server + "' runs as another user";
        *code = KQADMIN_E_TASK;
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string server_dir() {
    std::string dir = ks_install_root() + "/var/ksadminapi/servers";
    ks_settings_get("ksadminapi", "server-dir", &dir);
    // With a slash at the end, lstat would follow a symbolic link and private_dir would not notice
    // it. The size test keeps "/" itself from becoming empty.
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    return dir;
}

bool make_server_dir(std::string* error) { return private_dir(server_dir(), true, error); }

// Reads file names and connects to nothing, so a server that was killed and left its socket behind
// is still listed.
bool server_names(std::vector<std::string>* names, std::string* error) {
    names->clear();
    std::string dir = server_dir();
    if (!private_dir(dir, false, error)) {
        return false;
    }
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        *error = "Cannot read the server directory " + dir + ": " + strerror(errno);
        return false;
    }
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // "web.sock" gives "web"; a bare ".sock" is passed over, as it would give an empty name.
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0) {
            names->push_back(name.substr(0, name.size() - 5));
        }
    }
    closedir(d);
    std::sort(names->begin(), names->end());
    return true;
}

// Shared by the accept thread and the connection threads, which hold plain pointers to it, so it
// must outlive them. The handlers, path and descriptors are set before the accept thread starts
// and stay unchanged while it runs; lock guards connections.
struct TaskListener::State {
    std::string path;
    TaskHandler handler;
    AdminHandler admin;
    int listen_fd = -1;
    // A pipe: stop writes a byte to wake[1], and the poll in acceptLoop, which has no timeout,
    // sees it on wake[0].
    int wake[2] = {-1, -1};
    // Identifies the socket file that start bound, which the path alone cannot do once another
    // server has bound the same name.
    ino_t inode = 0;
    std::thread acceptor;
    std::mutex lock;
    std::condition_variable idle;
    // Descriptors accepted and not yet closed. Removal and close happen under one hold of the
    // lock, so stop cannot shut down a number that has since been reused for something else.
    std::set<int> connections;
    bool stopped = false;

    void serve(int fd);
    std::vector<std::string> serveAdmin(const std::string& user,
                                        const std::vector<std::string>& request);
    void acceptLoop();
};

namespace {

// The text values of every attribute of the list, in the list's order.
void attrs_of(azn_attrlist_h_t list, AdminAttrs* out) {
    azn_string_t* names = nullptr;
    if (list == 0 || azn_attrlist_get_names(list, &names) != 0 || names == nullptr) {
        return;
    }
    for (azn_string_t* name = names; *name != nullptr; ++name) {
        uint32_t count = 0;
        azn_attrlist_name_get_num(list, *name, &count);
        for (uint32_t i = 0; i < count; ++i) {
            azn_string_t value = nullptr;
            if (azn_attrlist_get_entry_string_value(list, *name, i, &value) == 0 &&
                value != nullptr) {
                out->emplace_back(*name, value);
            }
            azn_release_string(&value);
        }
    }
    azn_release_strings(&names);
}

bool valid_op(uint32_t op) { return op >= 1 && op <= 4; }

}  // namespace

// Runs an administration request for the checked login: the answer fields after the magic.
std::vector<std::string> TaskListener::State::serveAdmin(const std::string& user,
                                                         const std::vector<std::string>& request) {
    char* end = nullptr;
    unsigned long op = strtoul(request[4].c_str(), &end, 10);
    // strtoul stops quietly at the first character that is not a digit: "2x" gives 2 with end at
    // the 'x', so the end pointer has to be checked as well.
    if (request[4].empty() || *end != '\0' || !valid_op(static_cast<uint32_t>(op))) {
        // A refusal has three fields; serve adds a status of "0" to bring it to the length that
        // admin_request expects.
        return {"0", std::to_string(KQADMIN_E_BAD_ARGUMENT), "The operation is not valid"};
    }
    azn_creds_h_t creds = 0;
    // Only the name is filled in, because serve has already checked the password. The record
    // points into user, which must stay alive until the call returns.
    azn_authdefault2_t record{};
    record.user = user.c_str();
    azn_buffer_desc info{sizeof record, &record};
    if (azn_id_get_creds2(nullptr, nullptr, &info, &creds) != 0) {
        return {"0", std::to_string(KQADMIN_E_LOGIN), "No credential for the user"};
    }
    azn_attrlist_h_t input = 0;
    azn_attrlist_h_t output = 0;
    azn_attrlist_create(&input);
    // Fields 0 to 6 are fixed and the pairs follow. serve lets only odd sizes through, so no name
    // lacks its value: 11 fields give pairs at 7 and 9.
    for (size_t i = 7; i + 1 < request.size(); i += 2) {
        azn_attrlist_add_entry(input, request[i].c_str(), request[i + 1].c_str());
    }
    uint32_t status = admin(static_cast<AdminOp>(op), creds, request[5].c_str(),
                            request[6].c_str(), input, &output);
    // The attributes are copied into strings of our own before the lists are deleted.
    AdminAttrs results;
    attrs_of(output, &results);
    azn_attrlist_delete(&input);
    azn_attrlist_delete(&output);
    azn_creds_delete(&creds);
    // "1" says that the handler ran, not that it was content: its own status, whatever it is,
    // travels as the fourth field.
    std::vector<std::string> answer = {"1", "0", "", std::to_string(status)};
    for (auto& [name, value] : results) {
        answer.push_back(std::move(name));
        answer.push_back(std::move(value));
    }
    return answer;
}

void TaskListener::State::serve(int fd) {
    set_timeout(fd, kRequestSeconds);
    std::vector<std::string> request;
    TaskResult result;
    std::vector<std::string> adminAnswer;
    bool isAdmin = false;
    uid_t peer = 0;
    // Settled before a byte of the request is read, so the kind of request is unknown and the
    // refusal takes the task form.
    if (!peer_user(fd, &peer) || (peer != geteuid() && peer != 0)) {
        result.code = KQADMIN_E_LOGIN;
        result.message = "Tasks are taken only from the server's own user and root";
    } else if (!read_request(fd, &request) || request.empty() ||
               !(request[0] == kMagic ? request.size() == 5 && handler
                                      : request[0] == kAdminMagic && request.size() >= 7 &&
                                            request.size() % 2 == 1 && admin)) {
        // The request may be cut short, of the wrong length or of a kind without a handler. If its
        // first field arrived, that still decides which form of answer the sender gets.
        isAdmin = !request.empty() && request[0] == kAdminMagic;
        result.code = KQADMIN_E_BAD_ARGUMENT;
        result.message = "The task request is not valid";
    } else {
        isAdmin = request[0] == kAdminMagic;
        kqadmin_context ctx = nullptr;
        if (kqadmin_context_createdefault2(request[1].c_str(), request[2].c_str(),
                                           request[3].c_str(), &ctx, nullptr) != KQADMIN_SUCCESS) {
            result.code = KQADMIN_E_LOGIN;
            result.message = "The user name or password is not valid";
        } else {
            // Copied before the context that holds it is deleted. The handlers get this name from
            // the checked context, not the field of the request.
            std::string user = *ctx->user;
            kqadmin_context_delete(ctx, nullptr);
            kqadmin_free(ctx);
            if (isAdmin) {
                adminAnswer = serveAdmin(user, request);
            } else {
                result = handler(user, request[4]);
            }
        }
        // Reached after a refused login too, once nothing needs the password any more; it
        // overwrites the copy held in the request.
        std::fill(request[2].begin(), request[2].end(), '\0');
    }
    std::vector<std::string> answer;
    if (isAdmin) {
        // Empty means that serveAdmin did not run, so the refusal comes from result. With the
        // magic both refusals have 1 + 4 = 5 fields, the shortest answer admin_request takes.
        if (adminAnswer.empty()) {
            adminAnswer = {"0", std::to_string(result.code), result.message, "0"};
        } else if (adminAnswer.size() == 3) {
            adminAnswer.push_back("0");
        }
        answer.push_back(kAdminMagic);
        answer.insert(answer.end(), adminAnswer.begin(), adminAnswer.end());
    } else {
        answer = {kMagic, result.ok ? "1" : "0", std::to_string(result.code), result.message};
        answer.insert(answer.end(), result.lines.begin(), result.lines.end());
    }
    write_fields(fd, answer);
    // The answer went out before the lock was taken, so a slow reader does not hold up other
    // connections. Notifying under the lock keeps stop from returning, and State from being freed,
    // while idle is still in use.
    std::lock_guard<std::mutex> g(lock);
    connections.erase(fd);
    close(fd);
    idle.notify_all();
}

void TaskListener::State::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Looked at before the listening socket, so a stop wins over a connection that arrives at
        // the same moment.
        if (fds[1].revents != 0) {
            return;
        }
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::lock_guard<std::mutex> g(lock);
        // Entered before the thread exists, so serve finds it to erase and stop knows to wait for
        // it. If the thread cannot be started, no serve will clean up, and the handler below does
        // so.
        connections.insert(fd);
        try {
            std::thread([this, fd] { serve(fd); }).detach();
        } catch (const std::system_error&) {
            connections.erase(fd);
            close(fd);
        }
    }
}

TaskListener::TaskListener(std::unique_ptr<State> state) : m_state(std::move(state)) {}

// Blocks as stop does, until running tasks have ended.
TaskListener::~TaskListener() { stop(); }

std::unique_ptr<TaskListener> TaskListener::start(const std::string& server, TaskHandler handler,
                                                  std::string* error) {
    // The empty AdminHandler makes serve refuse administration requests as not valid.
    return start(server, std::move(handler), AdminHandler(), error);
}

std::unique_ptr<TaskListener> TaskListener::start(const std::string& server, TaskHandler handler,
                                                  AdminHandler admin, std::string* error) {
    sockaddr_un addr{};
    std::string path = socket_path(server);
    if (!valid_name(server) || !fill_address(path, &addr)) {
        *error = "The server name '" + server + "' is not valid";
        return nullptr;
    }
    if (!private_dir(server_dir(), true, error)) {
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->path = path;
    state->handler = std::move(handler);
    state->admin = std::move(admin);
    // A socket left by a server that ended is taken over; one that answers is in use.
    uint32_t code = 0;
    // Failure is the hoped-for result here, yet it leaves its text in *error. Callers must judge
    // start by the returned pointer and not by that text.
    int probe = connect_server(server, error, &code);
    if (probe >= 0) {
        close(probe);
        *error = "A running server is registered as '" + server + "'";
        return nullptr;
    }
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct stat st{};
    // The mode is set before listen, so nobody can connect while the file still has the
    // permissions bind gave it. The inode is read from the same path for stop to compare later.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(path.c_str(), 0600) != 0 || lstat(path.c_str(), &st) != 0 || listen(fd, 16) != 0 ||
        pipe2(state->wake, O_CLOEXEC) != 0) {
        *error = "Cannot listen on " + path + ": " + strerror(errno);
        if (fd >= 0) {
            close(fd);
            unlink(path.c_str());
        }
        return nullptr;
    }
    state->listen_fd = fd;
    state->inode = st.st_ino;
    // The thread gets the address of the State itself, which stays the same when the unique_ptr is
    // moved into the listener.
    State* s = state.get();
    state->acceptor = std::thread([s] { s->acceptLoop(); });
    return std::unique_ptr<TaskListener>(new TaskListener(std::move(state)));
}

void TaskListener::stop() {
    State& s = *m_state;
    // The flag is not under the lock, so calls must not overlap between threads. A handler must
    // not call stop either: its own connection stays in the set until it returns, and the wait
    // would never end.
    if (s.stopped) {
        return;
    }
    s.stopped = true;
    // Only this server's own socket leaves the registry (a newer server may have taken the name).
    struct stat st{};
    if (lstat(s.path.c_str(), &st) == 0 && st.st_ino == s.inode) {
        unlink(s.path.c_str());
    }
    char byte = 1;
    (void)!write(s.wake[1], &byte, 1);
    // After the join nothing adds to connections and nothing polls listen_fd, so it can be closed
    // and the set can only shrink.
    s.acceptor.join();
    close(s.listen_fd);
    std::unique_lock<std::mutex> g(s.lock);
    // Requests still being read end now; tasks that run finish and answer.
    for (int fd : s.connections) {
        // Only the reading half is shut: a waiting recv returns 0 and serve gives up on the
        // request, while the sending half still carries answers.
        shutdown(fd, SHUT_RD);
    }
    s.idle.wait(g, [&s] { return s.connections.empty(); });
    close(s.wake[0]);
    close(s.wake[1]);
}

}  // namespace ksadmin

extern "C" int kqadmin_server_performtask(kqadmin_context ctx, const char* server,
                                          const char* command, const char*, const char*,
                                          uint32_t* count, char*** lines, kqadmin_response* resp) {
    // Cleared ahead of every check, so a caller finds no stale count or pointer after an early
    // failure.
    if (count != nullptr) {
        *count = 0;
    }
    if (lines != nullptr) {
        *lines = nullptr;
    }
    if (ctx == nullptr || !ctx->open || ctx->user == nullptr) {
        return kqadmin_answer(resp, KQADMIN_FAILURE, KQADMIN_E_NO_CONTEXT,
                              "A login context is needed");
    }
    // An array without a count would be of no use to the caller. Both may be null, and the output
    // lines are then dropped.
    if (server == nullptr || command == nullptr || (lines != nullptr && count == nullptr)) {
        return kqadmin_answer(resp, KQADMIN_FAILURE, KQADMIN_E_BAD_ARGUMENT, "Missing argument");
    }
    std::string error;
    uint32_t code = 0;
    int fd = ksadmin::connect_server(server, &error, &code);
    if (fd < 0) {
        return kqadmin_answer(resp, KQADMIN_FAILURE, code, error.c_str());
    }
    std::string seconds = "600";
    ks_settings_get("ksadminapi", "task-timeout", &seconds);
    // The listener sends nothing until its handler is done, so this wait has to cover the whole
    // run of the task. Text that atoi reads as 0 gives 1 second, since 0 would switch the limit
    // off.
    ksadmin::set_timeout(fd, std::max(1, atoi(seconds.c_str())));
    std::vector<std::string> answer;
    bool got = ksadmin::write_fields(fd, {ksadmin::kMagic, *ctx->user, *ctx->password,
                                          *ctx->domain, command}) &&
               ksadmin::read_fields(fd, ksadmin::kMaxAnswerFields, ksadmin::kMaxAnswerField,
                                    ksadmin::kMaxAnswerBytes, &answer) &&
               answer.size() >= 4 && answer[0] == ksadmin::kMagic;
    close(fd);
    if (!got) {
        std::string text = std::string("The server '") + server + "' gave no valid answer";
        return kqadmin_answer(resp, KQADMIN_FAILURE, KQADMIN_E_TASK, text.c_str());
    }
    // Fields 0 to 3 are magic, result, code and message, so an answer of 6 fields carries 2 lines.
    // This stands before the test of the result so that a failed task hands over its output as
    // well.
    if (lines != nullptr && answer.size() > 4) {
        size_t n = answer.size() - 4;
        auto** array = static_cast<char**>(kqadmin_block_alloc(n * sizeof(char*)));
        if (array == nullptr) {
            return kqadmin_answer(resp, KQADMIN_FAILURE, KQADMIN_E_TASK, "No memory");
        }
        for (size_t i = 0; i < n; ++i) {
            array[i] = kqadmin_block_strdup(answer[i + 4].c_str());
        }
        *lines = array;
        *count = static_cast<uint32_t>(n);
    }
    if (answer[1] != "1") {
        // A failure that comes with code 0 is reported as KQADMIN_E_TASK, so that it cannot look
        // like no error.
        uint32_t failure = static_cast<uint32_t>(strtoul(answer[2].c_str(), nullptr, 10));
        return kqadmin_answer(resp, KQADMIN_FAILURE, failure != 0 ? failure : KQADMIN_E_TASK,
                              answer[3].c_str());
    }
    return kqadmin_answer(resp, KQADMIN_SUCCESS);
}

namespace ksadmin {

bool parse_request_frame(const std::string& bytes, std::vector<std::string>* fields) {
    size_t at = 0;
    auto read = [&bytes, &at](void* p, size_t n) {
        // at never passes the size, so the subtraction cannot wrap.
        if (bytes.size() - at < n) {
            return false;
        }
        memcpy(p, bytes.data() + at, n);
        at += n;
        return true;
    };
    // Applies the shape rules of serve, without asking which handlers are set, and adds two: no
    // bytes may follow the frame, and the operation must be in range.
    return read_frame(read, kMaxRequestFields, kMaxRequestField, kMaxRequestBytes, fields) &&
           at == bytes.size() && !fields->empty() &&
           ((*fields)[0] == kMagic ? fields->size() == 5
                                   : (*fields)[0] == kAdminMagic && fields->size() >= 7 &&
                                         fields->size() % 2 == 1 &&
                                         valid_op(static_cast<uint32_t>(
                                             strtoul((*fields)[4].c_str(), nullptr, 10))));
}

bool admin_request(kqadmin_context ctx, const std::string& server, AdminOp op,
                   const std::string& locale, const std::string& text, const AdminAttrs& input,
                   AdminAnswer* answer, uint32_t* code, std::string* error) {
    if (ctx == nullptr || !ctx->open || ctx->user == nullptr) {
        *code = KQADMIN_E_NO_CONTEXT;
        *error = "A login context is needed";
        return false;
    }
    // The listener's limit of 519 fields has room for exactly this many pairs; checking here gives
    // the caller a clear reason before connecting.
    if (input.size() > kMaxInputAttrs) {
        *code = KQADMIN_E_BAD_ARGUMENT;
        *error = "Too many input attributes";
        return false;
    }
    int fd = connect_server(server, error, code);
    if (fd < 0) {
        return false;
    }
    std::string seconds = "600";
    ks_settings_get("ksadminapi", "task-timeout", &seconds);
    set_timeout(fd, std::max(1, atoi(seconds.c_str())));
    std::vector<std::string> request = {kAdminMagic, *ctx->user, *ctx->password, *ctx->domain,
                                        std::to_string(static_cast<uint32_t>(op)), locale, text};
    for (const auto& [name, value] : input) {
        request.push_back(name);
        request.push_back(value);
    }
    std::vector<std::string> got;
    // Five fixed fields and then pairs make each valid length odd: two result attributes give 9
    // fields.
    bool ok = write_fields(fd, request) &&
              read_fields(fd, kMaxAnswerFields, kMaxAnswerField, kMaxAnswerBytes, &got) &&
              got.size() >= 5 && got.size() % 2 == 1 && got[0] == kAdminMagic;
    // Done whether or not the exchange worked, before either return below.
    std::fill(request[2].begin(), request[2].end(), '\0');
    close(fd);
    if (!ok) {
        *code = KQADMIN_E_TASK;
        *error = "The server '" + server + "' gave no valid answer";
        return false;
    }
    // This tells whether the handler ran. A request that ran but went badly still returns true,
    // with the outcome in answer->status. *answer is left untouched when false is returned.
    if (got[1] != "1") {
        uint32_t failure = static_cast<uint32_t>(strtoul(got[2].c_str(), nullptr, 10));
        *code = failure != 0 ? failure : KQADMIN_E_TASK;
        *error = got[3];
        return false;
    }
    answer->status = static_cast<uint32_t>(strtoul(got[4].c_str(), nullptr, 10));
    answer->results.clear();
    for (size_t i = 5; i + 1 < got.size(); i += 2) {
        answer->results.emplace_back(std::move(got[i]), std::move(got[i + 1]));
    }
    return true;
}

}  // namespace ksadmin

// Same call under a second name; the two reserved arguments are passed on but not used there.
extern "C" int durivid_server_performtask(kqadmin_context ctx, const char* server,
                                          const char* command, const char* reserved1,
                                          const char* reserved2, uint32_t* count, char*** lines,
                                          kqadmin_response* resp) {
    return kqadmin_server_performtask(ctx, server, command, reserved1, reserved2, count, lines,
                                      resp);
}

void commandProtocol::serverList(kqadmin_context ctx, KQCmdResponse& response) {
    // Only an open context is asked for; no server is contacted and the login is not checked again
    // here.
    if (ctx == nullptr || !ctx->open) {
        response.setFailure(KQCMD_E_SERVER_LIST, "The context is not open");
        return;
    }
    std::vector<std::string> names;
    std::string error;
    if (!ksadmin::server_names(&names, &error)) {
        response.setFailure(KQCMD_E_SERVER_LIST, error);
        return;
    }
    response.setServers(std::move(names));
}
