// Risk-based decisions: 8 threads of the authorization runtime deciding through plxseas
// against the test decision point (tests/plxs_peer/plxs_pdp.py), then wrk posting the XACML
// envelope that the service sent to the same peer with 8 connections for as long. Prints both
// rates and their ratio (goal: the service reaches at least half of wrk's rate; the peer is the
// bottleneck of both, so the ratio shows what the service adds per decision).
//   plxs_decision_bench [seconds]      (default 5; needs python3 and wrk)
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "tests/plxs_peer/plxs_pdp_process.h"

namespace fs = std::filesystem;

// Creates a temporary directory, starts the peer and then the runtime, and lets worker threads
// count permitted and refused decisions until a stop flag ends them. The wrk run has to come
// second, because its request body is cut out of the last request the peer recorded. The peer
// starts before the configuration is written, since its URL goes into that file. On the way out
// the runtime shuts down while the peer is still up, and the directory goes last.
int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    if (std::getenv("KS_SOURCE_DIR") == nullptr) {
        setenv("KS_SOURCE_DIR", KS_SOURCE_DIR_DEFAULT, 1);
    }
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/plxs_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    fs::path dir = tmpl;
    plxs_peer::Process pdp(dir);
    if (!pdp.start()) {
        std::fprintf(stderr, "the test decision point does not start\n");
        return 1;
    }
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before the runtime is given its path. The name plxs must match the external-service entry in
    // vexgardd.conf.
    std::ofstream(dir / "policy.conf") << "[acl:open]\nany-other = Tr\nunauthenticated = Tr\n\n"
                                          "[pop:risk]\nexternal-service = plxs\n\n"
                                          "[object:/Vexgard]\nacl = open\npop = risk\n";
    // The names tie the stanzas together: cluster-name = pdp selects [plxs-cluster:pdp], and the
    // keys under [azn-decision-info] are the attribute names that the workers put in their lists.
    // The pool of 16 handles is twice the number of workers.
    std::ofstream(dir / "vexgardd.conf")
        << "[ksauthzn]\nexternal-service = plxs " << PLXSEAS_MODULE << "\n\n"
        << "[plxs-eas]\ntrace-component = ksweb.plxs\ncluster-name = pdp\n"
        << "apply-ksx-native-policy = false\ncontext-id = context-server-name\n\n"
        << "[plxs-cluster:pdp]\nserver = " << pdp.url() << "\nhandle-pool-size = 16\n\n"
        << "[vexgard-config]\nversion = 7.0\n\n[server]\nserver-name = web1\n\n"
        << "[azn-decision-info]\nHTTP_REQUEST_URI = uri\nHTTP_REQUEST_METHOD = method\n";
    azn_attrlist_h_t init = AZN_C_INVALID_HANDLE;
    azn_attrlist_create(&init);
    azn_attrlist_add_entry(init, azn_init_cfg_file, (dir / "vexgardd.conf").c_str());
    azn_attrlist_add_entry(init, azn_init_policy_file, (dir / "policy.conf").c_str());
    if (azn_initialize(init, nullptr) != 0) {
        std::fprintf(stderr, "the runtime does not start\n");
        return 1;
    }
    azn_attrlist_delete(&init);
    // Set before the first worker runs, so that the whole measurement sees the same answer.
    pdp.control(R"({"decision":"Permit","obligation":null})");

    constexpr int kThreads = 8;
    std::atomic<bool> stop{false};
    std::atomic<long> decisions{0};
    std::atomic<long> refused{0};
    // Each worker builds its own credentials and attribute list, so no handle is shared between
    // threads. Only the flag and the two counters are.
    auto worker = [&] {
        azn_creds_h_t c = AZN_C_INVALID_HANDLE;
        azn_creds_create(&c);
        azn_creds_set_attr_value_string(c, 0, azn_cred_principal_name, "alice");
        azn_creds_set_attr_value_string(c, 0, KSAZN_AUTHENTICATION_LEVEL, "1");
        azn_creds_set_attr_value_string(c, 0, azn_cred_network_address_str, "10.1.2.3");
        azn_attrlist_h_t app = AZN_C_INVALID_HANDLE;
        azn_attrlist_create(&app);
        azn_attrlist_add_entry(app, "HTTP_REQUEST_URI", "/app/page.html");
        azn_attrlist_add_entry(app, "HTTP_REQUEST_METHOD", "GET");
        while (!stop.load(std::memory_order_relaxed)) {
            // Reset on every round, so that an earlier answer cannot be counted again.
            int32_t permission = 1;
            azn_attrlist_h_t info = AZN_C_INVALID_HANDLE;
            azn_status_t st = azn_decision_access_allowed_ext(c, "/Vexgard/web1/app/page.html",
                                                              "r", app, &permission, &info);
            azn_attrlist_delete(&info);
            (st == 0 && permission == AZN_C_PERMITTED ? decisions : refused)++;
        }
        azn_attrlist_delete(&app);
        azn_creds_delete(&c);
    };
    std::vector<std::thread> threads;
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back(worker);
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    // Taken after the joins, so decisions that finish after the flag is set are in both the count
    // and the time: 40,000 decisions in 5.01 s give 7,984 per second.
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    double serviceRate = decisions.load() / elapsed;

    // The envelope the service sent, posted by wrk.
    std::string last = pdp.last();
    size_t at = last.find("\"body\": \"");
    std::string body;
    // The marker is 9 characters long, so i starts on the first character of the value. Without a
    // marker the test on at stops the loop at once and the body stays empty.
    for (size_t i = at + 9; at != std::string::npos && i < last.size() && last[i] != '"'; ++i) {
        // An escaped quote is taken here and so does not end the value: a\"b\n becomes a"b and a
        // newline.
        if (last[i] == '\\' && i + 1 < last.size()) {
            ++i;
            body += last[i] == 'n' ? '\n' : last[i];
        } else {
            body += last[i];
        }
    }
    std::ofstream(dir / "envelope.xml") << body;
    // Two levels of escaping apply: Lua receives "\"x\"", so the SOAPAction value is x with its
    // quotes.
    std::ofstream(dir / "post.lua")
        << "local f = io.open(\"" << (dir / "envelope.xml").string() << "\")\n"
        << "wrk.method = \"POST\"\nwrk.body = f:read(\"*a\")\nf:close()\n"
        << "wrk.headers[\"Content-Type\"] = \"text/xml; charset=utf-8\"\n"
        << "wrk.headers[\"SOAPAction\"] = \"\\\"x\\\"\"\n";
    std::string cmd = "wrk -t " + std::to_string(kThreads) + " -c " + std::to_string(kThreads) +
                      " -d " + std::to_string(seconds) + "s -s " + (dir / "post.lua").string() +
                      " " + pdp.url() + " 2>&1";
    std::string out;
    // If popen fails, the output stays empty and the rate below becomes 0.
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
            out.append(buf, n);
        }
        pclose(p);
    }
    size_t r = out.find("Requests/sec:");
    // 13 is the length of "Requests/sec:", and atof skips the blanks after it. A rate of 0 makes
    // the printed ratio 0.00 instead of dividing by zero.
    double wrkRate = r != std::string::npos ? std::atof(out.c_str() + r + 13) : 0;
    azn_shutdown();
    pdp.stop();
    fs::remove_all(dir);
    std::printf("plxseas, %d runtime threads: %.0f decisions/s (%ld refused)\n", kThreads,
                serviceRate, refused.load());
    std::printf("wrk, %d connections, the same envelope: %.0f requests/s\n", kThreads, wrkRate);
    std::printf("ratio plxseas/wrk: %.2f (goal: at least 0.50)\n",
                wrkRate > 0 ? serviceRate / wrkRate : 0.0);
    return 0;
}
