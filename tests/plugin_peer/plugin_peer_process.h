// Test helper: runs gtw_plugin_peer (the scripted authorization server) as a child process on a
// channel of the test's own, with a script and a question log in a temporary directory; stop()
// ends it cleanly (its objects are removed), kill9() kills it where it stands.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef GTW_PLUGIN_PEER
#error "GTW_PLUGIN_PEER names the peer program"
#endif

class GTWPluginPeerProcess {
  public:
    GTWPluginPeerProcess() {
        char tmpl[] = "/tmp/gtw_peer_XXXXXX";
        const char* d = mkdtemp(tmpl);
        dir = d != nullptr ? d : "/tmp";
    }
    ~GTWPluginPeerProcess() {
        if (pid > 0)
            kill9();
        unlink(scriptPath().c_str());
        unlink(logPath().c_str());
        rmdir(dir.c_str());
    }
    std::string scriptPath() const { return dir + "/script"; }
    std::string logPath() const { return dir + "/questions"; }

    // logQuestions false: the peer keeps no question log (for timing).
    bool start(const std::string& channel, int workers, const std::string& script,
               bool logQuestions = true) {
        std::ofstream(scriptPath()) << script;
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string w = std::to_string(workers), s = scriptPath();
        std::string l = logQuestions ? logPath() : "-";
        std::vector<char*> argv = {const_cast<char*>(GTW_PLUGIN_PEER), const_cast<char*>(channel.c_str()),
                                   w.data(), s.data(), l.data(), nullptr};
        int rc = posix_spawn(&pid, GTW_PLUGIN_PEER, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        control = in[1];
        char x = 0;
        bool ok = rc == 0 && read(out[0], &x, 1) == 1 && x == 'R';
        close(out[0]);
        return ok;
    }
    void stop() {
        if (pid <= 0)
            return;
        close(control);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    void kill9() {
        if (pid <= 0)
            return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(control);
        pid = -1;
    }
    // Waits for a child that exits by itself (a "die" action).
    bool exited() {
        if (pid <= 0)
            return true;
        if (waitpid(pid, nullptr, WNOHANG) != pid)
            return false;
        close(control);
        pid = -1;
        return true;
    }
    // The questions the peer received, one line each.
    std::vector<std::string> questions() const {
        std::vector<std::string> out;
        std::ifstream in(logPath());
        std::string line;
        while (std::getline(in, line))
            out.push_back(line);
        return out;
    }
    void clearQuestions() const { std::ofstream(logPath(), std::ios::trunc); }

    pid_t pid = -1;
    int control = -1;
    std::string dir;
};
