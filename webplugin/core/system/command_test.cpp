#include "webplugin/core/system/command.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "webplugin/core/msg/status.h"

namespace {

std::string readAll(FILE* f) {
    std::string s;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    return s;
}

TEST(Popen, ReadModeCarriesBothStreamsAndTheExitCode) {
    uint32_t status = 1;
    FILE* f = gtw_popen("echo out; echo err >&2; exit 3", "r", &status);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(readAll(f), "out\nerr\n");
    EXPECT_EQ(gtw_pclose(f), 3);
}

TEST(Popen, WriteModeFeedsTheCommand) {
    std::string file = ::testing::TempDir() + "/popen_w_" + std::to_string(getpid());
    FILE* f = gtw_popen(("cat > '" + file + "'").c_str(), "w", nullptr);
    ASSERT_NE(f, nullptr);
    fputs("hello\n", f);
    EXPECT_EQ(gtw_pclose(f), 0);
    FILE* r = fopen(file.c_str(), "r");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(readAll(r), "hello\n");
    fclose(r);
    remove(file.c_str());
}

TEST(Popen, BadArgumentsAndForeignStreams) {
    for (const char* mode : {"x", "", "a"}) {
        uint32_t status = 0;
        errno = 0;
        EXPECT_EQ(gtw_popen("true", mode, &status), nullptr);
        EXPECT_EQ(status, GTW_S_SYS_INVALID);
        EXPECT_EQ(errno, EINVAL);
    }
    uint32_t status = 0;
    EXPECT_EQ(gtw_popen("", "r", &status), nullptr);
    EXPECT_EQ(status, GTW_S_SYS_INVALID);
    FILE* foreign = tmpfile();
    errno = 0;
    EXPECT_EQ(gtw_pclose(foreign), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(fputs("still open", foreign) >= 0, true);
    fclose(foreign);
    EXPECT_EQ(gtw_pclose(nullptr), -1);
}

TEST(Popen, SeveralPipesAtOnce) {
    FILE* a = gtw_popen("echo a", "r", nullptr);
    FILE* b = gtw_popen("echo b; exit 7", "r", nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(readAll(b), "b\n");
    EXPECT_EQ(gtw_pclose(b), 7);
    EXPECT_EQ(readAll(a), "a\n");
    EXPECT_EQ(gtw_pclose(a), 0);
}

TEST(PopenArgv, ArgumentsReachTheProgramUnchangedAndNothingElse) {
    // A descriptor of the caller that is inherited by plain forks.
    FILE* open = tmpfile();
    ASSERT_NE(open, nullptr);
    const int fd = fileno(open);
    ASSERT_EQ(fcntl(fd, F_SETFD, 0), 0);
    const std::string probe = "printf '[%s]' \"$@\"; [ -e /proc/self/fd/" + std::to_string(fd) +
                              " ] && echo ' inherited'; exit 4";
    const char* argv[] = {"/bin/sh", "-c", probe.c_str(), "sh", "$(touch x); y", "a  b", nullptr};
    uint32_t status = 1;
    FILE* f = gtw_popen_argv(argv, 10, &status);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(readAll(f), "[$(touch x); y][a  b]");
    EXPECT_EQ(gtw_pclose(f), 4);
    fclose(open);

    const char* relative[] = {"sh", nullptr};
    EXPECT_EQ(gtw_popen_argv(relative, 10, &status), nullptr);
    EXPECT_EQ(status, GTW_S_SYS_INVALID);
}

TEST(PopenArgv, TheTimeLimitEndsTheCommandAndItsChildren) {
    const char* argv[] = {"/bin/sh", "-c", "sleep 600 & sleep 600; echo never", nullptr};
    uint32_t status = 1;
    const auto start = std::chrono::steady_clock::now();
    FILE* f = gtw_popen_argv(argv, 1, &status);
    ASSERT_NE(f, nullptr);
    // End of file comes once the whole group is gone (the background child held the pipe).
    EXPECT_EQ(readAll(f), "");
    EXPECT_EQ(gtw_pclose(f), 128 + 9);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(System, ReturnsTheExitCode) {
    EXPECT_EQ(gtw_system("exit 0"), 0);
    EXPECT_EQ(gtw_system("exit 42"), 42);
    EXPECT_EQ(gtw_system(nullptr), -1);
}

int cmpInt(const void* a, const void* b) {
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

TEST(Queue, SearchKeepsOrderAndFindsEqualItems) {
    int v[] = {3, 1, 2};
    int three = 3;
    gtw_q_node* q = nullptr;
    for (int& x : v)
        EXPECT_EQ(gtw_q_search(&x, &q, cmpInt), &x);
    EXPECT_EQ(gtw_q_search(&three, &q, cmpInt), &v[0]);
    std::vector<int> order;
    gtw_q_walk(
        q,
        [](void* item, void* arg, int*) {
            static_cast<std::vector<int>*>(arg)->push_back(*static_cast<int*>(item));
            return 0;
        },
        &order);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(gtw_q_walk(
                  q,
                  [](void* item, void*, int* result) {
                      *result = *static_cast<int*>(item) * 10;
                      return *static_cast<int*>(item) == 2 ? 1 : 0;
                  },
                  nullptr),
              20);
    int four = 4;
    EXPECT_EQ(gtw_q_find(&three, q, cmpInt), &v[0]);
    EXPECT_EQ(gtw_q_find(&four, q, cmpInt), nullptr);
    EXPECT_EQ(gtw_q_delete(&four, &q, cmpInt), nullptr);
    EXPECT_EQ(*static_cast<int*>(gtw_q_delete(nullptr, &q, cmpInt)), 1);
    EXPECT_EQ(gtw_q_delete(&three, &q, cmpInt), &v[0]);
    EXPECT_NE(q, nullptr);
    EXPECT_EQ(*static_cast<int*>(gtw_q_delete(nullptr, &q, cmpInt)), 2);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(gtw_q_delete(nullptr, &q, cmpInt), nullptr);
}

}  // namespace
