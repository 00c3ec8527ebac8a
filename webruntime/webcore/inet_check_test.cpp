/*
 * Runs the address, host name and port checks over tables of good and bad text, and the resolver
 * over local names, an IPv6 literal and an empty name. IPv4 rows are also compared with inet_pton,
 * so a wrong expectation in the table shows up too. The resolver tests use the machine's own
 * lookup setup, and those that succeed free what they were given.
 */
#include "webruntime/webcore/inet_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The ok value serves both as the expected result of isIpAddress2 and, for IPv4 rows, of
// inet_pton, which also returns 1 or 0 for such text.
struct AddrCase {
    int family;
    const char* text;
    int ok;
};

// Each IPv4 row is checked against inet_pton as well: both agree on dotted quads.
const AddrCase kAddrs[] = {
    {2, "10.0.0.1", 1},
    {2, "10.0.0", 0},
    {2, "10..0.1", 0},
    {2, "1000.0.0.1", 0},
    {2, "1.2.3.4.5", 0},
    {2, "999.999.999.999", 0},  // segments above 255 are not addresses
    {2, "255.255.255.255", 1},
    {2, "256.0.0.1", 0},
    {2, "1.2.3.", 0},
    {2, "a.b.c.d", 0},
    {2, "", 0},
    {23, "::", 1},
    {23, "::1", 1},
    {23, "1::", 1},
    {23, "fe80::1", 1},
    {23, "FE80::ABCD:1", 1},
    {23, "::ffff:10.1.2.3", 1},
    {23, "::ffff:10.1.2.300", 0},
    {23, "1:2:3:4:5:6:7", 0},
    {23, "1::2::3", 0},
    {23, ":::", 0},
    {23, "1:2:3:4:5:6:7:8", 1},
    {23, "1:2:3:4:5:6:7:8:9", 0},
    {23, "12345::1", 0},
    {23, "g::1", 0},
    {4, "10.0.0.1", 0},
    {2, nullptr, 0},
    {23, nullptr, 0},
};

}  // namespace

TEST(InetCheck, AddressTable) {
    for (const AddrCase& c : kAddrs) {
        EXPECT_EQ(isIpAddress2(c.family, c.text), c.ok)
            << c.family << " " << (c.text != nullptr ? c.text : "(null)");
        // Null rows are left out because inet_pton reads the string it is given.
        if (c.family == 2 && c.text != nullptr) {
            in_addr a;
            EXPECT_EQ(inet_pton(AF_INET, c.text, &a), c.ok) << c.text;
        }
    }
    // One character over the IPv6 limit of 64.
    std::string long6(65, '1');
    EXPECT_EQ(isIpAddress2(23, long6.c_str()), 0);
}

TEST(InetCheck, HostNamesAndPorts) {
    EXPECT_EQ(isHostName("host-1.example_2"), 1);
    EXPECT_EQ(isHostName("a%20b"), 1);
    EXPECT_EQ(isHostName("a%2"), 0);
    EXPECT_EQ(isHostName("a%zz"), 0);
    EXPECT_EQ(isHostName("a b"), 0);
    // The bytes 0xc3 and 0xa9 lie outside ASCII, so they pass only when percent-encoded.
    EXPECT_EQ(isHostName("caf\xc3\xa9"), 0);
    EXPECT_EQ(isHostName(""), 0);
    EXPECT_EQ(isHostName(nullptr), 0);
    // Both sides of the length limit: 255 is the longest name accepted.
    EXPECT_EQ(isHostName(std::string(255, 'a').c_str()), 1);
    EXPECT_EQ(isHostName(std::string(256, 'a').c_str()), 0);
    // Every byte between two letters: only ASCII letters, digits and "-._~!$&'()*+,;=" pass.
    for (int c = 1; c < 256; ++c) {
        // The loop starts at 1 because a zero byte would end the name, and strchr would match it
        // as the terminator. A '%' is expected to fail as well, since only one character follows
        // it here.
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                           (c >= 'A' && c <= 'Z') ||
                           (c < 128 && strchr("-._~!$&'()*+,;=", c) != nullptr);
        const char name[] = {'a', static_cast<char>(c), 'b', '\0'};
        EXPECT_EQ(isHostName(name), plain ? 1 : 0) << "byte " << c;
    }
    // The length forms look at the first len bytes only, whatever follows them.
    struct Prefix {
        const char* text;
        size_t len;
        int host;  // isHostNameLength
        int port;  // isPortLength
    } prefixes[] = {
        {"ab:80", 2, 1, 0},  {"a%2:x", 3, 0, 0}, {"a%20:", 4, 1, 0},
        {"80/x", 2, 1, 1},   {"655350", 5, 1, 1}, {"99999", 5, 1, 0},
        {"8a", 1, 1, 1},     {"x", 0, 0, 0},
    };
    // The cut can change the answer: "655350" read to 5 bytes is port 65535, and "8a" read to 1
    // byte is port 8. Cutting "a%2:x" at 3 leaves an incomplete escape, which is refused.
    for (const Prefix& p : prefixes) {
        EXPECT_EQ(isHostNameLength(p.text, p.len), p.host) << p.text << " " << p.len;
        EXPECT_EQ(isPortLength(p.text, p.len), p.port) << p.text << " " << p.len;
    }
    for (const char* ok : {"1", "80", "65535"}) {
        EXPECT_EQ(isPort(ok), 1) << ok;
    }
    // The rows break different rules: below 1, above 65535, a letter, six digits, no digits and a
    // sign.
    for (const char* bad : {"0", "65536", "080a", "123456", "", "-1"}) {
        EXPECT_EQ(isPort(bad), 0) << bad;
    }
    EXPECT_EQ(isPort(nullptr), 0);
}

TEST(InetResolve, LocalNamesResolveWithoutReverseLookup) {
    char* canon = nullptr;
    sockaddr* addr = nullptr;
    uint32_t len = 0;
    uint32_t status = 1;
    vrwinet_gethostbyname2("localhost", &canon, &addr, &len, &status);
    ASSERT_EQ(status, 0u);
    EXPECT_STREQ(canon, "localhost");
    ASSERT_NE(addr, nullptr);
    // Either family may come first, depending on the machine. The length test below holds for
    // both, as sockaddr_in6 is larger than sockaddr_in.
    EXPECT_TRUE(addr->sa_family == AF_INET || addr->sa_family == AF_INET6);
    EXPECT_GE(len, sizeof(sockaddr_in));
    free(canon);
    free(addr);

    // Null addr and len ask for the name alone. The text has no colon, so it comes from
    // getaddrinfo and the flags are not used.
    vrwinet_gethostbyname3("127.0.0.1", &canon, nullptr, nullptr, 0, &status);
    ASSERT_EQ(status, 0u);
    EXPECT_STREQ(canon, "127.0.0.1");
    free(canon);
}

// An IPv6 literal takes its name from the reverse lookup, with the caller's flags translated
// (numeric host: no name service is asked).
TEST(InetResolve, Ipv6LiteralUsesTheReverseLookup) {
    char* canon = nullptr;
    sockaddr* addr = nullptr;
    uint32_t len = 0;
    uint32_t status = 1;
    vrwinet_gethostbyname3("::1", &canon, &addr, &len, KSW_NI_NUMERICHOST, &status);
    ASSERT_EQ(status, 0u);
    EXPECT_STREQ(canon, "::1");
    ASSERT_NE(addr, nullptr);
    EXPECT_EQ(addr->sa_family, AF_INET6);
    // The length shows that the whole IPv6 address was copied, not just a generic sockaddr.
    EXPECT_EQ(len, sizeof(sockaddr_in6));
    free(canon);
    free(addr);
}

TEST(InetResolve, FailureGivesStatusAndNulls) {
    // The outputs start with values a failure must overwrite, so the checks below prove that they
    // were cleared.
    char* canon = reinterpret_cast<char*>(1);
    sockaddr* addr = reinterpret_cast<sockaddr*>(1);
    uint32_t len = 7;
    uint32_t status = 0;
    // The failure is logged to stderr, so capturing must begin before the call.
    testing::internal::CaptureStderr();
    vrwinet_gethostbyname2("", &canon, &addr, &len, &status);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0x38ad5427u);
    EXPECT_EQ(canon, nullptr);
    EXPECT_EQ(addr, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_NE(err.find("NTXKQ1062E   Unable to resolve IP address for hostname ''"),
              std::string::npos)
        << err;
}
