#include "reverseproxy/config/ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A listener on 127.0.0.1 at a port of the system's choice.
struct Listener {
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port = ntohs(a.sin_port);
        }
    }
    ~Listener() { close(fd); }
    int fd = -1;
    unsigned port = 0;
};

TEST(PortsTest, APortTakenOnOneAddressIsInUseForEveryAddress) {
    Listener taken;
    ASSERT_NE(taken.port, 0u);
    struct Case {
        const char* host;
        bool inUse;
    } cases[] = {{"", true}, {"127.0.0.1", true}, {"no-such-host.invalid", true}};
    for (const Case& c : cases)
        EXPECT_EQ(vrwebcfg::isPortInUse(taken.port, c.host), c.inUse) << c.host;

    // The proposal passes over the taken port.
    unsigned next = vrwebcfg::firstFreePort(taken.port, "");
    EXPECT_GT(next, taken.port);
    EXPECT_FALSE(vrwebcfg::isPortInUse(next, "127.0.0.1"));
}

TEST(PortsTest, TheSearchStaysInThePortRange) {
    EXPECT_EQ(vrwebcfg::firstFreePort(65536, ""), 0u);
    EXPECT_EQ(vrwebcfg::firstFreePort(70000, ""), 0u);
    unsigned p = vrwebcfg::firstFreePort(65535, "127.0.0.1");
    EXPECT_TRUE(p == 65535 || p == 0);
}

TEST(PortsTest, OnlyAnAddressOfThisHostIsLocal) {
    struct Case {
        const char* address;
        bool local;
    } cases[] = {
        {"127.0.0.1", true}, {"192.0.2.1", false}, {"", false}, {"not an address!", false}};
    for (const Case& c : cases)
        EXPECT_EQ(vrwebcfg::isLocalAddress(c.address), c.local) << c.address;
}

}  // namespace
