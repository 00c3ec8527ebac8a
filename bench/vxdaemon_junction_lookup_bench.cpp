// jct_find_junction + jct_release_junction against the reference, a longest-prefix search in a
// std::map under a std::shared_mutex (the same candidate prefixes, one map look-up each). Prints
// each rate, our rate over the reference's, and the 8-thread rate over the 1-thread one.
// Goals: at least the reference's rate on one thread; over 500 points, 8 threads at least 4
// times one, also while a previous generation drains.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_util.h"
#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/junctions/database/conversion/junctiondb.h"
#include "reverseproxy/daemon/junctions/framework/test_junction.h"

namespace {

// Builds a temporary junction database of 1 and then 500 points and times the same look-ups
// through the junction library and through an in-memory map holding the same points. The point
// names come from one rule, used by the database, the map and the request paths, so both sides
// search equal data. Each size is measured twice, first with one generation and then with an old
// one kept alive by a held junction. Missed goals show only in the printed figures; the exit
// status is 1 just for failed set-up steps.
constexpr int kPerThread = 400000;

struct Reference {
    std::shared_mutex mutex;
    std::map<std::string, int, std::less<>> points;
    // Tries prefixes from longest to shortest, so the first hit is the most specific point. For
    // "/app3/images/page.html" the candidates have lengths 22, 12, 5 and 1, and "/app3" matches at
    // 5. The root needs its own test because the character after it is not a slash. Starting at
    // size() + 1 and decrementing in the condition lets the unsigned k reach 0 without wrapping.
    // Returns -1 when nothing matches.
    int find(std::string_view path) {
        std::shared_lock<std::shared_mutex> lock(mutex);
        for (size_t k = path.size() + 1; k-- > 0;) {
            std::string_view prefix = path.substr(0, k);
            if (k == path.size() || path[k] == '/' || prefix == "/") {
                auto it = points.find(prefix);
                if (it != points.end()) {
                    return it->second;
                }
            }
        }
        return -1;
    }
};

// With 500 points the index runs modulo 499, giving /app0 to /app498, so each path has a point of
// its own below the root. The size of 1024 must stay a power of two, since callers wrap their
// index with & 1023.
std::vector<std::string> paths_for(int points) {
    std::vector<std::string> paths;
    for (int i = 0; i < 1024; ++i) {
        paths.push_back(points > 1 ? "/app" + std::to_string(i % (points - 1)) + "/images/page.html"
                                   : "/app/images/page.html");
    }
    return paths;
}

// Point 0 is "/" and point i is "/app" followed by i - 1, so 500 points end at /app498. Returns
// the new directory, which the caller has to remove.
std::string make_db(int points) {
    char tmpl[] = "/tmp/jct_bench_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    JunctionDB db(dir.c_str());
    for (int i = 0; i < points; ++i) {
        std::string point = i == 0 ? "/" : "/app" + std::to_string(i - 1);
        JunctionDefinition d;
        test_definition(&d, point.c_str(), JCT_TYPE_TCP);
        // Starts as a failure, so a write that leaves the status untouched is not taken for
        // success.
        int32_t status = -1;
        db.writeJunction(&d, point.c_str(), &status);
        if (status != 0) {
            fprintf(stderr, "cannot write %s\n", point.c_str());
            exit(1);
        }
    }
    return dir;
}

// The time is that of the whole run, in which each thread makes kPerThread calls: 8 threads in 100
// ms give 3,200,000 / 100 * 1000 = 32,000,000 per second.
double ops_per_second(int threads, double ms) { return threads * double(kPerThread) / ms * 1000.0; }

}  // namespace

int main() {
    char cfg_tmpl[] = "/tmp/jct_bench_cfg_XXXXXX";
    std::string cfg_dir = mkdtemp(cfg_tmpl);
    std::string cfg = cfg_dir + "/vexgardd.conf";
    std::ofstream(cfg) << "[junction]\n";
    vx_set_config_file_path(cfg.c_str());
    vx_cfg.junction_ping_method = const_cast<char*>("HEAD");
    vx_cfg.content_doc_root = cfg_dir.data();
    printf("%-34s %14s %14s %8s\n", "case", "ours ops/s", "std::map ops/s", "ratio");
    for (int points : {1, 500}) {
        std::string dir = make_db(points);
        // The setting points into dir's own buffer, so dir must stay alive and unchanged until
        // jct_mgmt_cleanup at the end of this round.
        vx_cfg.junction_junction_db = dir.data();
        jct_add_junction_factory(new TestJunctionFactory({JCT_TYPE_TCP}));
        uint32_t status = 1;
        jct_mgmt_init(&status);
        if (status != 0) {
            fprintf(stderr, "jct_mgmt_init: 0x%x\n", status);
            return 1;
        }
        Reference ref;
        for (int i = 0; i < points; ++i) {
            ref.points.emplace(i == 0 ? "/" : "/app" + std::to_string(i - 1), i);
        }
        std::vector<std::string> paths = paths_for(points);
        // Each thread walks the paths from its own place, as requests spread over junctions.
        std::atomic<int> next_offset{0};
        // A thread draws its number at its first call and then reuses it, so the shared counter is
        // not touched on each look-up. The first thread starts at 0, the second at 131, the eighth
        // at 917; a ninth gets 1048, which the mask turns into 24.
        auto offset = [&] {
            thread_local int mine = -1;
            thread_local const void* round = nullptr;
            if (round != &next_offset) {
                round = &next_offset;
                mine = next_offset.fetch_add(1) * 131;
            }
            return mine;
        };
        auto ours = [&](int i) {
            Junction* j = nullptr;
            uint32_t st = 0;
            jct_find_junction(paths[static_cast<size_t>(i + offset()) & 1023].c_str(), &j, &st);
            // The release belongs to the measured cost, and without it the look-ups would keep
            // holding junctions, upsetting the generation count checked below.
            jct_release_junction(j);
        };
        // Each thread's own sink, so that the reference writes no shared line either.
        static thread_local volatile int sink = 0;
        // The volatile sink makes the result count as used, so the compiler cannot drop the
        // search.
        auto theirs = [&](int i) {
            sink = sink + ref.find(paths[static_cast<size_t>(i + offset()) & 1023]);
        };
        if (points == 500) {
            // What the machine gives: the same hashing with no shared state at all.
            std::hash<std::string_view> h;
            auto alone = [&](int i) {
                std::string_view p = paths[static_cast<size_t>(i + offset()) & 1023];
                sink = sink + static_cast<int>(h(p) + h(p.substr(0, 6)) + h(p.substr(0, 1)));
            };
            double m1 = ksbench::threadsBestOf(1, kPerThread, alone);
            double m8 = ksbench::threadsBestOf(8, kPerThread, alone);
            // This ratio equals 8 * m1 / m8: 40 ms for one thread and 50 ms for eight give 6.40.
            // It is the yardstick for the scaling lines that follow.
            printf("%-34s %14.2f (8 threads over 1, nothing shared)\n", "  machine",
                   ops_per_second(8, m8) / ops_per_second(1, m1));
        }
        double one = 0, drain_one = 0;
        for (int draining = 0; draining < 2; ++draining) {
            Junction* held = nullptr;
            if (draining != 0) {
                // A request holds a junction over a reload: the old generation drains.
                jct_find_junction(paths[0].c_str(), &held, &status);
                jct_reload_result r;
                jct_reload(&r);
                // Two generations are expected here, the reloaded one and the one that held keeps
                // alive. Any other count would make the "draining" figures meaningless, so the run
                // stops.
                if (jct_generations(false) != 2) {
                    fprintf(stderr, "no draining generation\n");
                    return 1;
                }
            }
            // One thread must come first: its rate is stored and is the divisor for the 8-thread
            // scaling line.
            for (int threads : {1, 8}) {
                double ms_ours = ksbench::threadsBestOf(threads, kPerThread, ours);
                double ms_ref = ksbench::threadsBestOf(threads, kPerThread, theirs);
                double rate = ops_per_second(threads, ms_ours);
                double ref_rate = ops_per_second(threads, ms_ref);
                char name[64];
                snprintf(name, sizeof name, "%d point%s, %d thread%s%s", points,
                         points == 1 ? "" : "s", threads, threads == 1 ? "" : "s",
                         draining != 0 ? ", draining" : "");
                printf("%-34s %14.0f %14.0f %8.2f\n", name, rate, ref_rate, rate / ref_rate);
                if (threads == 1) {
                    (draining != 0 ? drain_one : one) = rate;
                } else {
                    printf("%-34s %14.2f (8 threads over 1)\n", "  scaling",
                           rate / (draining != 0 ? drain_one : one));
                }
            }
            // Released only after both thread counts, so that the old generation drains throughout
            // the measurement. In the first pass held is still null, so the call relies on a null
            // junction being accepted.
            jct_release_junction(held);
        }
        jct_mgmt_cleanup(&status);
        std::string rm = "rm -rf '" + dir + "'";
        if (system(rm.c_str()) != 0) {
        }
    }
    std::string rm = "rm -rf '" + cfg_dir + "'";
    if (system(rm.c_str()) != 0) {
    }
    return 0;
}
