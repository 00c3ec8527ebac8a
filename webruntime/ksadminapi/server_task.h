// Server tasks of the policy administration API: the registry of running servers and the
// listener through which a server runs the administration command lines that other servers
// send it (kqadmin_server_performtask is the sending side).
//
// The registry is a directory, [ksadminapi] server-dir of the settings (by default
// <install root>/var/ksadminapi/servers), readable by its owner only; each running server has
// a Unix socket "<server name>.sock" in it, readable and writable by its owner only. Both sides
// check that the peer runs as the same user (SO_PEERCRED) and the listener checks the sender's
// administrative login (user, password, domain) against the registry before running a task.
// A connection carries one of two requests: a task line (its lines come back), or an
// administration request (an operation, a locale, a text and input attributes; the result
// attributes come back), which the listener runs with a credential made from the checked login.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "webruntime/ksadminapi/ksadminapi.h"

namespace ksadmin {

// The registry directory.
std::string server_dir();
// Makes the registry directory (owner-only) when it is missing; false (and *error) when it
// cannot be made or others may use it.
bool make_server_dir(std::string* error);
// The names of the registered servers, sorted; false (and *error) when the directory cannot
// be read or is not owner-only.
bool server_names(std::vector<std::string>* names, std::string* error);

// The answer of a task: ok, a response code when not ok, output lines and a message.
struct TaskResult {
    bool ok = false;
    uint32_t code = 0;
    std::vector<std::string> lines;
    std::string message;
};

// Runs one command line for the authenticated user.
using TaskHandler = std::function<TaskResult(const std::string& user, const std::string& command)>;

// The operations of an administration request: run a command line, list the command
// syntaxes, list the objects below an object, describe an object.
enum class AdminOp : uint32_t { RunTask = 1, ListTasks = 2, ListObjects = 3, ShowObject = 4 };

using AdminAttrs = std::vector<std::pair<std::string, std::string>>;

// Runs one administration request for the requester's credential; text is the command line or
// the object name. The handler fills *output (an attribute list it may create) and returns the
// request's status.
using AdminHandler = std::function<uint32_t(AdminOp op, azn_creds_h_t creds, const char* locale,
                                            const char* text, azn_attrlist_h_t input,
                                            azn_attrlist_h_t* output)>;

// The answer of an administration request: the handler's status and the text values of its
// result attributes, in the list's order.
struct AdminAnswer {
    uint32_t status = 0;
    AdminAttrs results;
};

// Sends one administration request with the context's login to the named server. True when
// the server ran it (*answer filled); else false with *code (KQADMIN_E_LOGIN,
// KQADMIN_E_NO_SUCH_SERVER, KQADMIN_E_BAD_ARGUMENT, KQADMIN_E_TASK) and *error.
bool admin_request(kqadmin_context ctx, const std::string& server, AdminOp op,
                   const std::string& locale, const std::string& text, const AdminAttrs& input,
                   AdminAnswer* answer, uint32_t* code, std::string* error);

// The frame reader both kinds of request go through (for the fuzz target): the fields of one
// request out of the bytes, false for a frame cut short or over the limits.
bool parse_request_frame(const std::string& bytes, std::vector<std::string>* fields);

class TaskListener {
  public:
    ~TaskListener();
    TaskListener(const TaskListener&) = delete;
    TaskListener& operator=(const TaskListener&) = delete;

    // Registers the server and serves its tasks on a thread of its own, each connection on
    // a thread of its own; null (and *error) when the name is not valid, another running
    // server has it, or the socket cannot be made.
    static std::unique_ptr<TaskListener> start(const std::string& server, TaskHandler handler,
                                               std::string* error);
    // The same, serving administration requests too; either handler may be empty (its kind
    // of request is then refused).
    static std::unique_ptr<TaskListener> start(const std::string& server, TaskHandler tasks,
                                               AdminHandler admin, std::string* error);
    // Takes the server out of the registry, stops accepting, and waits for the tasks that
    // run to end. A second call does nothing.
    void stop();

    struct State;

  private:
    explicit TaskListener(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace ksadmin
