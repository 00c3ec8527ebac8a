/*
 * Tells from /proc which sockets hold a port and whether they all belong to one process. The
 * kernel's TCP tables give each listening socket's address, port and inode, and the links in a
 * process's fd directory give the inodes it has open; the inode is what joins the two. The set of
 * inodes can also be written as text and read back. Nothing is kept between calls, so an answer
 * describes only the moment at which /proc was read.
 */
#include "reverseproxy/daemon/http/server/port_holder.h"

#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// A listening socket of /proc/net/tcp or tcp6: its address as the kernel prints it (the
// 32-bit words of the address, each in the machine's order), its port and its inode.
struct Listening {
    bool v6;
    uint32_t words[4];
    uint16_t port;
    uint64_t inode;
};

// The tables print the state as two hex digits and it is compared as text, so it must stay in
// upper case: 0A is 10, TCP_LISTEN.
constexpr char kListen[] = "0A";

std::vector<Listening> listening_sockets() {
    std::vector<Listening> found;
    for (bool v6 : {false, true}) {
        std::ifstream table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // the header
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            uint64_t inode = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
                  uid >> timeout >> inode) ||
                state != kListen) {
                continue;
            }
            size_t colon = local.find(':');
            size_t digits = v6 ? 32 : 8;
            if (colon != digits) {
                continue;
            }
            Listening l{v6, {}, static_cast<uint16_t>(strtoul(local.c_str() + colon + 1, nullptr, 16)),
                        inode};
            for (size_t w = 0; w < digits / 8; ++w) {
                l.words[w] = static_cast<uint32_t>(strtoul(local.substr(w * 8, 8).c_str(), nullptr, 16));
            }
            found.push_back(l);
        }
    }
    return found;
}

bool is_any(const Listening& l) {
    return l.words[0] == 0 && (!l.v6 || (l.words[1] == 0 && l.words[2] == 0 && l.words[3] == 0));
}

// Whether a socket bound there keeps the address from being bound (its IPv6 sockets are
// bound for IPv6 only).
bool conflicts(const Listening& l, const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(address);
        if (l.port != ntohs(a->sin_port)) {
            return false;
        }
        const uint32_t ours = a->sin_addr.s_addr;
        if (!l.v6) {
            return l.words[0] == ours || l.words[0] == 0 || ours == 0;
        }
        // An IPv6 wildcard that takes IPv4 too, or the IPv4-mapped address.
        in6_addr mapped{};
        mapped.s6_addr[10] = mapped.s6_addr[11] = 0xff;
        memcpy(&mapped.s6_addr[12], &ours, sizeof ours);
        uint32_t words[4];
        memcpy(words, &mapped, sizeof words);
        return is_any(l) || memcmp(words, l.words, sizeof words) == 0;
    }
    if (address->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
        if (!l.v6 || l.port != ntohs(a->sin6_port)) {
            return false;
        }
        uint32_t words[4];
        memcpy(words, &a->sin6_addr, sizeof words);
        const bool any = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0;
        return any || is_any(l) || memcmp(words, l.words, sizeof words) == 0;
    }
    return false;
}

}  // namespace

bool vx_process_socket_inodes(pid_t pid, std::set<uint64_t>* inodes) {
    inodes->clear();
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return false;
    }
    while (dirent* e = readdir(d)) {
        char target[64];
        // Entries that are no links, such as . and .., fail here and are passed over. A target cut
        // at 63 bytes does no harm, as socket:[inode] takes at most 29.
        ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
        if (n <= 0) {
            continue;
        }
        target[n] = '\0';
        unsigned long long inode = 0;
        if (sscanf(target, "socket:[%llu]", &inode) == 1) {
            inodes->insert(inode);
        }
    }
    closedir(d);
    return true;
}

bool vx_port_held_only_by(const sockaddr* address, const std::set<uint64_t>& inodes) {
    bool held = false;
    for (const Listening& l : listening_sockets()) {
        if (conflicts(l, address)) {
            // One foreign socket settles the answer, even when other sockets on the port are in
            // the set. With no conflicting socket held stays false, so a free port does not count
            // as held.
            if (inodes.count(l.inode) == 0) {
                return false;
            }
            held = true;
        }
    }
    return held;
}

std::string vx_listening_text(pid_t pid, const std::set<uint64_t>& inodes) {
    std::string text = std::to_string(pid);
    for (uint64_t inode : inodes) {
        text += " " + std::to_string(inode);
    }
    return text;
}

bool vx_read_listening_text(const char* text, pid_t pid, std::set<uint64_t>* inodes) {
    inodes->clear();
    if (text == nullptr) {
        return false;
    }
    std::istringstream in(text);
    long named = 0;
    if (!(in >> named) || named != pid) {
        return false;
    }
    uint64_t inode = 0;
    while (in >> inode) {
        inodes->insert(inode);
    }
    // Reading stops at the end of the text or at the first word that is no number, and only the
    // end sets eof: "12 34" passes, "12 34 ;" does not, though 34 is then already in the set.
    return in.eof();
}
