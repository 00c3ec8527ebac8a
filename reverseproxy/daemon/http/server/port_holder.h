// Which process listens on a port: a restart binds the ports that the daemon it replaces
// does not hold before it tells that daemon to stop, and the ports that daemon holds once it
// has ended. A port that another process holds stops the restart while the running daemon
// still serves.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>

// The inodes of the sockets the process has open (its /proc/<pid>/fd). False when they cannot
// be read: the process is another user's, or it left root and may no longer be looked into.
bool vx_process_socket_inodes(pid_t pid, std::set<uint64_t>* inodes);

// Whether a TCP socket listens where binding the address fails for (the address itself, or a
// wildcard address on its port), and every such socket is one of the inodes.
bool vx_port_held_only_by(const sockaddr* address, const std::set<uint64_t>& inodes);

// The process's listening sockets as a text for the environment of the successor it starts
// ("<pid> <inode> ..."), and that text read back: false unless it is well formed and names
// the process.
std::string vx_listening_text(pid_t pid, const std::set<uint64_t>& inodes);
bool vx_read_listening_text(const char* text, pid_t pid, std::set<uint64_t>* inodes);

// The environment entry that carries the text from a daemon to the successor it starts.
inline constexpr char VX_LISTENING_VARIABLE[] = "VEXGARDD_LISTENING";
