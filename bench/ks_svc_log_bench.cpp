// Catalogue messages per second into one text log file: eight threads writing
// 100,000 messages each against one thread doing the same 800,000 messages.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "serviceability/svc/ks_svc.h"

namespace {

// The message comes from the benchmark's catalogue; the built-in table is
// there only for a run without it.
constexpr uint32_t kMsg = 0x3084A001;
const ks_msg_table_entry kTable[] = {
    {kMsg, "KSBNC0001W   Value %d for %s is out of range."},
};

ks_svc_subcomponent g_table[] = {
    {"Common", "general", 0, 0}, {"Worker", "workers", 0, 0}, {nullptr, nullptr, 0, 0}};

dce_svc_handle_t g_h;

void work(int n, int id) {
    for (int i = 0; i < n; ++i)
        ks_svc_printf_withfile(g_h, __FILE__, __LINE__, "%d%s", 1, 0x30, kMsg, i,
                               id & 1 ? "odd worker" : "even worker");
}

double run(int threads, int per_thread, const std::string& path) {
    unlink(path.c_str());
    error_status_t st;
    const char* route = getenv("KS_SVC_BENCH_ROUTE");  // another destination, for comparison
    std::string spec = route ? std::string("WARNING:") + route : "WARNING:TEXTFILE:" + path + ":-";
    ks_svc_routing(spec.c_str(), &st);
    if (st != 0) {
        fprintf(stderr, "routing failed: 0x%08x\n", st);
        exit(1);
    }
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back(work, per_thread, t);
    for (auto& t : ts)
        t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ks_svc_routing("WARNING:DISCARD:-", &st);
    if (!route) {
        // Every record is in the file, one line each.
        FILE* f = fopen(path.c_str(), "r");
        long lines = 0;
        for (int c; f && (c = getc(f)) != EOF;)
            lines += c == '\n';
        if (f)
            fclose(f);
        if (lines != static_cast<long>(threads) * per_thread) {
            fprintf(stderr, "expected %d lines, found %ld\n", threads * per_thread, lines);
            exit(1);
        }
    }
    return static_cast<double>(threads) * per_thread / secs;
}

}  // namespace

int main(int argc, char** argv) {
    int per_thread = argc > 1 ? atoi(argv[1]) : 100000;
    const int kThreads = 8;
    setenv("NLSPATH", KS_SVC_BENCH_CATS "/%L/%N", 1);
    setenv("LC_ALL", "C", 1);
    error_status_t st;
    ks_msg_define_msg_table(kTable, 1, &st);
    char* probe = ks_msg_get_locale_cat_msg(kMsg, nullptr, nullptr, 0, &st);
    printf("message text from the %s\n", probe ? "catalogue" : "built-in table");
    free(probe);
    g_h = ks_svc_register(g_table, "bnc", &st);
    char dir[] = "/tmp/ks_svc_log_bench_XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    std::string path = std::string(dir) + "/bench.log";
    run(1, 2000, path);  // warm up: catalogue look-ups, file creation
    double one = run(1, per_thread * kThreads, path);
    double eight = run(kThreads, per_thread, path);
    printf("one thread:    %10.0f msgs/s (%d messages)\n", one, per_thread * kThreads);
    printf("eight threads: %10.0f msgs/s (%d x %d messages)\n", eight, kThreads, per_thread);
    printf("ratio eight/one: %.2f (goal >= 1.00)\n", eight / one);
    unlink(path.c_str());
    rmdir(dir);
    return 0;
}
