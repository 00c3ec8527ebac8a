/*
 * Checks the dump layout, the masking and the trace blocks through the public snoop functions. The
 * first two tests work on plain memory; the last uses real sockets and a registered trace
 * component, reading the output from captured stderr.
 */
#include "webruntime/webcore/snoop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

// Copies the returned text into a string and frees it, so the tests using it need no cleanup of
// their own.
std::string dump(const std::string& data) {
    char* t = vrw_snoop_build_trace_buf(data.data(), data.size());
    std::string r = t;
    free(t);
    return r;
}

}  // namespace

TEST(SnoopDump, RowLayout) {
    // The hex half is 40 characters wide: 32 digits and 8 group spaces. "6162 0a" uses 7, leaving
    // 33, then come 7 spaces, the 3 characters and 13 more to fill 16.
    std::string expected = "0x0000   6162 0a" + std::string(33, ' ') + std::string(7, ' ') + "ab." +
                           std::string(13, ' ') + "\n";
    EXPECT_EQ(dump("ab\n"), expected);
    std::string row = dump(std::string("\xe9 ~\x7f", 4));
    // A row ends with 16 characters and a newline, so the character half starts 17 from the end.
    // The high byte, the space and 0x7f show as dots, and only '~' prints.
    EXPECT_EQ(row.substr(row.size() - 17, 4), "..~.");
    // One byte more than a row holds forces a second row, whose offset is 16, or 0x0010.
    std::string two = dump(std::string(17, 'x'));
    EXPECT_EQ(two.substr(0, 9), "0x0000   ");
    size_t nl = two.find('\n');
    EXPECT_EQ(two.substr(nl + 1, 9), "0x0010   ");
    EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 2);
    EXPECT_EQ(dump(""), "");
    char* t = vrw_snoop_build_trace_buf("abc", 0xFFFFFFFFu);
    EXPECT_EQ(std::string(t).substr(0, 16), "0x0000   6162 63");
    free(t);
    // Null data gives an empty dump even though the length says 5.
    t = vrw_snoop_build_trace_buf(nullptr, 5);
    EXPECT_STREQ(t, "");
    free(t);
}

// The request mixes values that must vanish with neighbours that must survive, such as "name=x"
// right behind a masked field, which shows where masking stops.
TEST(SnoopDump, SecretsAreMaskedKeepingTheLength) {
    std::string req =
        "GET /x?user=bob&password=hunter2 HTTP/1.1\r\n"
        "Host: a\r\n"
        "authorization: Basic Ym9iOmh1bnRlcjI=\r\n"
        "Cookie: KS-ID=abc; other=1\r\n"
        "Set-Cookie : s=1\r\n"
        "X-Cookie: visible\r\n\r\n"
        "pwd=secret&name=x";
    std::string masked = req;
    vrw_snoop_mask(masked.data(), masked.size());
    EXPECT_EQ(masked.size(), req.size());
    EXPECT_EQ(masked.find("hunter2"), std::string::npos);
    EXPECT_EQ(masked.find("Ym9i"), std::string::npos);
    EXPECT_EQ(masked.find("KS-ID=abc"), std::string::npos);
    EXPECT_EQ(masked.find("s=1"), std::string::npos);
    EXPECT_EQ(masked.find("secret"), std::string::npos);
    // Seven stars for the seven letters of the value: masking replaces bytes and never removes
    // them.
    EXPECT_NE(masked.find("user=bob&password=*******"), std::string::npos);
    EXPECT_NE(masked.find("Host: a\r\n"), std::string::npos);
    EXPECT_NE(masked.find("X-Cookie: visible"), std::string::npos);
    EXPECT_NE(masked.find("name=x"), std::string::npos);
    std::string d = dump(req);
    EXPECT_EQ(d.find("hunter2"), std::string::npos);
    std::string text;
    vrw_snoop_build_trace_buf(req.data(), req.size(), &text, 0, "request");
    // With sock 0 there is no header block, so the text starts directly with the label.
    EXPECT_EQ(text.rfind("request:", 0), 0u);
    EXPECT_EQ(text.find("Ym9i"), std::string::npos);
}

TEST(SnoopTrace, BlocksGoToTheComponentOnlyWhenItIsOn) {
    ks_trace_component_public* comp = nullptr;
    ASSERT_EQ(ks_trace_register_component("ksweb.test.snoop", &comp), 0u);
    int fds[2];
    // AF_UNIX sockets have no address text, so these blocks print empty ends without an error.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ks_trace_set_level(comp, 0);
    testing::internal::CaptureStderr();
    // Both quiet cases are covered: a component at level 0 and a null component.
    vrw_snoop_real_recv(comp, fds[0], "abc", 3);
    vrw_snoop_real_note(nullptr, fds[0], "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    ks_trace_set_level(comp, 1);
    testing::internal::CaptureStderr();
    vrw_snoop_real_send(comp, fds[0], "Cookie: KS-ID=s3cr3t\r\n", 22);
    vrw_snoop_real_note(comp, fds[0], "closing %d after %s", 7, "password=abc");
    // This socket is never connected, so getpeername() fails and the block must carry the error
    // text in place of the remote end.
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    vrw_snoop_real_note(comp, tcp, "not connected");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // The address comes from the argument, not the socket, and 111 is printed as given.
    vrw_snoop_real_connect(comp, tcp, reinterpret_cast<sockaddr*>(&a), 111);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Sending 22 bytes"), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
    EXPECT_NE(out.find("closing 7 after password=***"), std::string::npos) << out;
    EXPECT_NE(out.find("<error getting peer name for " + std::to_string(tcp) + ": "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("; failed connecting to 127.0.0.1:8080; error 111"), std::string::npos)
        << out;
    EXPECT_NE(out.find("----------------------------------------"), std::string::npos);
    close(tcp);
    close(fds[0]);
    close(fds[1]);
}
