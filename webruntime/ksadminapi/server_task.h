// Server tasks of the policy administration API: the registry of running servers and the
// listener through which a server runs the administration command lines that other servers
// send it (kqadmin_server_performtask is the sending side).
//
// The registry is a directory, [ksadminapi] server-dir of the settings (by default
// <install root>/var/ksadminapi/servers), readable by its owner only; each running server has
// a Unix socket "<server name>.sock" in it, readable and writable by its owner only. Both sides
// check that the peer runs as the same user (SO_PEERCRED) and the listener checks the sender's
// administrative login (user, password, domain) against the registry before running a task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ksadmin {

// The registry directory.
std::string server_dir();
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
    // Takes the server out of the registry, stops accepting, and waits for the tasks that
    // run to end. A second call does nothing.
    void stop();

    struct State;

  private:
    explicit TaskListener(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace ksadmin
