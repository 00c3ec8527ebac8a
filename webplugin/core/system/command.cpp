#include "webplugin/core/system/command.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/system/sys_error.h"

extern char** environ;

namespace {

// Kills a command's process group once its time is up, unless told first that it ended.
struct Deadline {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::thread watcher;
};

struct OpenPipe {
    OpenPipe* next;
    OpenPipe* prev;
    FILE* stream;
    pid_t pid;
    Deadline* deadline;  // argv form only
};

std::mutex g_pipesLock;
OpenPipe g_pipes = {&g_pipes, &g_pipes, nullptr, 0, nullptr};

// Spawns "/bin/sh -c command" with the file actions; the error number on failure.
int spawnShell(const char* command, posix_spawn_file_actions_t* actions, pid_t* pid) {
    char sh[] = "/bin/sh";
    char dashC[] = "-c";
    char* argv[] = {sh, dashC, const_cast<char*>(command), nullptr};
    return posix_spawn(pid, "/bin/sh", actions, nullptr, argv, environ);
}

int waitExit(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (WIFEXITED(st)) {
        return WEXITSTATUS(st);
    }
    if (WIFSIGNALED(st)) {
        return 128 + WTERMSIG(st);
    }
    return -1;
}

bool fdValid(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Puts an open pipe's record at the end of the list that gtw_pclose finds it in.
void remember(OpenPipe* rec) {
    std::lock_guard<std::mutex> guard(g_pipesLock);
    rec->prev = g_pipes.prev;
    rec->next = &g_pipes;
    g_pipes.prev->next = rec;
    g_pipes.prev = rec;
}

}  // namespace

FILE* gtw_popen(const char* command, const char* mode, uint32_t* status) {
    uint32_t dummy;
    if (status == nullptr) {
        status = &dummy;
    }
    if (command == nullptr || *command == '\0' || mode == nullptr ||
        (mode[0] != 'r' && mode[0] != 'w')) {
        errno = EINVAL;
        *status = GTW_S_SYS_INVALID;
        return nullptr;
    }
    bool reading = mode[0] == 'r';
    auto* rec = static_cast<OpenPipe*>(calloc(1, sizeof(OpenPipe)));
    if (rec == nullptr) {
        errno = ENOMEM;
        *status = GTW_S_NO_MEMORY;
        return nullptr;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        int err = errno;
        free(rec);
        *status = gtw_sys_status(err);
        errno = err;
        return nullptr;
    }
    int mine = reading ? fds[0] : fds[1];
    int theirs = reading ? fds[1] : fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (reading) {
        if (!fdValid(0)) {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_adddup2(&actions, theirs, 1);
        posix_spawn_file_actions_adddup2(&actions, theirs, 2);
    } else {
        posix_spawn_file_actions_adddup2(&actions, theirs, 0);
        if (!fdValid(1)) {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        } else {
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        }
    }
    pid_t pid = 0;
    int err = spawnShell(command, &actions, &pid);
    posix_spawn_file_actions_destroy(&actions);
    close(theirs);
    FILE* stream = nullptr;
    if (err == 0) {
        stream = fdopen(mine, reading ? "r" : "a");
        if (stream == nullptr) {
            err = errno;
        }
    }
    if (stream == nullptr) {
        close(mine);
        if (err == 0) {
            err = EIO;
        }
        if (pid > 0) {
            waitExit(pid);
        }
        free(rec);
        *status = gtw_sys_status(err);
        errno = err;
        return nullptr;
    }
    rec->stream = stream;
    rec->pid = pid;
    remember(rec);
    *status = GTW_S_OK;
    return stream;
}

FILE* gtw_popen_argv(const char* const* argv, int seconds, uint32_t* status) {
    uint32_t dummy;
    if (status == nullptr) {
        status = &dummy;
    }
    if (argv == nullptr || argv[0] == nullptr || argv[0][0] != '/' || seconds <= 0) {
        errno = EINVAL;
        *status = GTW_S_SYS_INVALID;
        return nullptr;
    }
    auto* rec = static_cast<OpenPipe*>(calloc(1, sizeof(OpenPipe)));
    auto* deadline = new (std::nothrow) Deadline;
    int fds[2];
    if (rec == nullptr || deadline == nullptr) {
        free(rec);
        delete deadline;
        errno = ENOMEM;
        *status = GTW_S_NO_MEMORY;
        return nullptr;
    }
    if (pipe2(fds, O_CLOEXEC) != 0) {
        int err = errno;
        free(rec);
        delete deadline;
        *status = gtw_sys_status(err);
        errno = err;
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    int err = posix_spawn(&pid, argv[0], &actions, &attributes, const_cast<char* const*>(argv),
                          environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    FILE* stream = err == 0 ? fdopen(fds[0], "r") : nullptr;
    if (stream == nullptr) {
        if (err == 0) {
            err = errno != 0 ? errno : EIO;
            kill(-pid, SIGKILL);
            waitExit(pid);
        }
        close(fds[0]);
        free(rec);
        delete deadline;
        *status = gtw_sys_status(err);
        errno = err;
        return nullptr;
    }
    try {
        deadline->watcher = std::thread([deadline, pid, seconds] {
            std::unique_lock<std::mutex> g(deadline->lock);
            if (!deadline->ended.wait_for(g, std::chrono::seconds(seconds),
                                          [deadline] { return deadline->done; })) {
                kill(-pid, SIGKILL);
            }
        });
    } catch (const std::system_error&) {
        kill(-pid, SIGKILL);
        fclose(stream);
        waitExit(pid);
        free(rec);
        delete deadline;
        errno = EAGAIN;
        *status = gtw_sys_status(EAGAIN);
        return nullptr;
    }
    rec->stream = stream;
    rec->pid = pid;
    rec->deadline = deadline;
    remember(rec);
    *status = GTW_S_OK;
    return stream;
}

FILE* gtw_popen_wrapper(const char* command, const char* mode) {
    uint32_t status;
    return gtw_popen(command, mode, &status);
}

int gtw_pclose(FILE* stream) {
    if (stream == nullptr) {
        errno = EINVAL;
        return -1;
    }
    OpenPipe* rec = nullptr;
    {
        // The record leaves the list before the wait, so that a slow command does not hold up
        // every other pipe of the process.
        std::lock_guard<std::mutex> guard(g_pipesLock);
        for (OpenPipe* p = g_pipes.next; p != &g_pipes; p = p->next) {
            if (p->stream == stream) {
                rec = p;
                break;
            }
        }
        if (rec != nullptr) {
            rec->prev->next = rec->next;
            rec->next->prev = rec->prev;
        }
    }
    if (rec == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Closing our end first lets a writer see end of file and a reader see a broken pipe.
    fclose(stream);
    if (Deadline* deadline = rec->deadline) {
        // The deadline stays armed until the command has ended; it is told before the command
        // is reaped, so that it never signals a group whose number was given to another.
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(rec->pid), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
        {
            std::lock_guard<std::mutex> g(deadline->lock);
            deadline->done = true;
        }
        deadline->ended.notify_all();
        deadline->watcher.join();
        delete deadline;
    }
    int code = waitExit(rec->pid);
    free(rec);
    if (code < 0) {
        errno = EINVAL;
    }
    return code;
}

int gtw_system(const char* command) {
    if (command == nullptr || *command == '\0') {
        errno = EINVAL;
        return -1;
    }
    pid_t pid = 0;
    int err = spawnShell(command, nullptr, &pid);
    if (err != 0) {
        GTW_MSG_LOG(GTW_SVC_PROCESS_MGR, GTW_SEV_ERROR, GTW_S_CHILD_START_SYS, command,
                    gtw_sys_error_utf8_string(err), err);
        return -1;
    }
    int code = waitExit(pid);
    if (code < 0) {
        int e = errno;
        GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, GTW_S_EXIT_CODE, gtw_sys_error_utf8_string(e),
                    e);
    }
    return code;
}

namespace {
// The first queued node for which compare gives 0 or less, or the head; cmp receives that result.
gtw_q_node* walkTo(const void* item, gtw_q_node* head, gtw_q_compare_fn compare, int* cmp) {
    *cmp = 1;
    for (gtw_q_node* n = head->next; n != head; n = n->next) {
        *cmp = compare(item, n->item);
        if (*cmp <= 0) {
            return n;
        }
    }
    return head;
}
}  // namespace

void* gtw_q_search(void* item, gtw_q_node** queue, gtw_q_compare_fn compare) {
    if (item == nullptr || queue == nullptr) {
        return nullptr;
    }
    bool madeHead = false;
    if (*queue == nullptr) {
        auto* head = static_cast<gtw_q_node*>(malloc(sizeof(gtw_q_node)));
        if (head == nullptr) {
            return nullptr;
        }
        head->next = head->prev = head;
        head->item = nullptr;
        *queue = head;
        madeHead = true;
    }
    int cmp;
    gtw_q_node* at = walkTo(item, *queue, compare, &cmp);
    if (at != *queue && cmp == 0) {
        return at->item;
    }
    auto* node = static_cast<gtw_q_node*>(malloc(sizeof(gtw_q_node)));
    if (node == nullptr) {
        if (madeHead) {
            free(*queue);
            *queue = nullptr;
        }
        return nullptr;
    }
    node->item = item;
    node->next = at;
    node->prev = at->prev;
    at->prev->next = node;
    at->prev = node;
    return item;
}

void* gtw_q_find(const void* item, gtw_q_node* queue, gtw_q_compare_fn compare) {
    if (item == nullptr || queue == nullptr) {
        return nullptr;
    }
    int cmp;
    gtw_q_node* at = walkTo(item, queue, compare, &cmp);
    return at != queue && cmp == 0 ? at->item : nullptr;
}

int gtw_q_walk(gtw_q_node* queue, gtw_q_visit_fn visit, void* argument) {
    if (queue == nullptr) {
        return 0;
    }
    for (gtw_q_node* n = queue->next; n != queue; n = n->next) {
        int result = 0;
        if (visit(n->item, argument, &result) != 0) {
            return result;
        }
    }
    return 0;
}

void* gtw_q_delete(const void* item, gtw_q_node** queue, gtw_q_compare_fn compare) {
    if (queue == nullptr || *queue == nullptr || (*queue)->next == *queue) {
        return nullptr;
    }
    gtw_q_node* head = *queue;
    gtw_q_node* at = head->next;
    if (item != nullptr) {
        int cmp;
        at = walkTo(item, head, compare, &cmp);
        if (at == head || cmp != 0) {
            return nullptr;
        }
    }
    at->prev->next = at->next;
    at->next->prev = at->prev;
    void* removed = at->item;
    free(at);
    if (head->next == head) {
        free(head);
        *queue = nullptr;
    }
    return removed;
}
