// Access decisions against std::unordered_map look-ups of the precomputed answers: a policy
// of 10,000 objects, 1,000 ACLs and 100 groups, 1,000,000 decisions on 8 threads (each with
// its own credential). Prints decisions per second of both and the ratio (ours / map time;
// the goal is at most 10 and at least 10^6 decisions a second).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/bench_util.h"
#include "platform/ksauthzn/ksauthzn.h"

namespace {

constexpr int kObjects = 10000;
constexpr int kAcls = 1000;
constexpr int kGroups = 100;
constexpr int kThreads = 8;
constexpr int kDecisions = 1000000;

struct Query {
    std::string object;
    std::string op;
};

std::string writePolicy() {
    char tmpl[] = "/tmp/ksauthzn_bench_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string path = dir + "/policy.conf";
    std::ofstream out(path);
    out << "[action-groups]\nKSWebGTW = rmdNRMp\n";
    for (int a = 0; a < kAcls; ++a) {
        out << "[acl:acl" << a << "]\n";
        out << "user:user" << a % 50 << " = Tr[KSWebGTW]rm\n";
        for (int g = 0; g < 5; ++g) {
            out << "group:group" << (a * 7 + g) % kGroups << " = Trx\n";
        }
        out << "any-other = T\nunauthenticated = T\n";
    }
    out << "[object:/KSWebGTW]\nacl = acl0\n";
    for (int o = 0; o < kObjects; ++o) {
        out << "[object:/KSWebGTW/host" << o % 10 << "/dir" << o / 10 % 100 << "/obj" << o << "]\n";
        out << "acl = acl" << (o * 31) % kAcls << "\n";
    }
    return path;
}

volatile long g_sink;

}  // namespace

int main() {
    std::string path = writePolicy();
    azn_attrlist_h_t init = 0;
    azn_attrlist_create(&init);
    azn_attrlist_add_entry(init, azn_init_policy_file, path.c_str());
    if (azn_initialize(init, nullptr) != 0) {
        std::fprintf(stderr, "policy not read\n");
        return 1;
    }
    azn_attrlist_delete(&init);

    std::vector<azn_creds_h_t> creds(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        azn_creds_create(&creds[t]);
        std::string user = "user" + std::to_string(t * 3);
        azn_creds_set_attr_value_string(creds[t], 0, azn_cred_principal_name, user.c_str());
    }
    for (int t = 0; t < kThreads; ++t) {
        azn_attrlist_h_t l = 0;
        azn_attrlist_create(&l);
        for (int g = 0; g < 3; ++g) {
            azn_attrlist_add_entry(l, azn_cred_groups, ("group" + std::to_string(t * 11 + g)).c_str());
        }
        azn_creds_h_t m = 0;
        azn_creds_modify(creds[t], 0, l, &m);
        azn_creds_delete(&creds[t]);
        creds[t] = m;
        azn_attrlist_delete(&l);
    }
    static const char* ops[] = {"r", "Tr", "x", "[KSWebGTW]m"};
    std::vector<Query> queries;
    for (int i = 0; i < 4096; ++i) {
        int o = (i * 2654435761u) % kObjects;
        queries.push_back({"/KSWebGTW/host" + std::to_string(o % 10) + "/dir" +
                               std::to_string(o / 10 % 100) + "/obj" + std::to_string(o),
                           ops[i % 4]});
    }
    // The precomputed answers, keyed by thread, object and operation.
    std::vector<std::unordered_map<std::string, int32_t>> answers(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        for (const auto& q : queries) {
            int32_t p = 0;
            azn_decision_access_allowed(creds[t], q.object.c_str(), q.op.c_str(), &p);
            answers[t][q.object + "\n" + q.op] = p;
        }
    }

    auto run = [&](auto&& one) {
        return ksbench::bestOf(
            [&] {
                std::vector<std::thread> threads;
                for (int t = 0; t < kThreads; ++t) {
                    threads.emplace_back([&, t] {
                        long permitted = 0;
                        for (int i = 0; i < kDecisions / kThreads; ++i) {
                            permitted += one(t, queries[(i * 7 + t) % queries.size()]);
                        }
                        g_sink = g_sink + permitted;
                    });
                }
                for (auto& th : threads) {
                    th.join();
                }
            },
            5);
    };
    double ours = run([&](int t, const Query& q) {
        int32_t p = 1;
        azn_decision_access_allowed(creds[t], q.object.c_str(), q.op.c_str(), &p);
        return p == AZN_C_PERMITTED ? 1 : 0;
    });
    double map = run([&](int t, const Query& q) {
        std::string key;
        key.reserve(q.object.size() + q.op.size() + 1);
        key.append(q.object).push_back('\n');
        key.append(q.op);
        return answers[t].find(key)->second == AZN_C_PERMITTED ? 1 : 0;
    });
    std::printf("decisions: %.0f/s  unordered_map: %.0f/s  ratio (ours/map time): %.2f\n",
                kDecisions / (ours / 1000.0), kDecisions / (map / 1000.0), ours / map);
    for (auto& c : creds) {
        azn_creds_delete(&c);
    }
    azn_shutdown();
    return 0;
}
