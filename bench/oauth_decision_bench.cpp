// OAuth bearer-token decisions: 8 threads of the authorization runtime deciding through
// vrwoautheas, (a) with the decision cache (each thread's token answered by the token service
// once, then from the cache) and (b) with cache-size 0 (every decision one RST to the test token
// service tests/sts_peer/sts_peer.py); then wrk posting the RST the service sent, in a SOAP 1.1
// envelope, to the same peer with 8 connections for as long. Prints the three rates and the
// ratios (goals: (b) at least half of wrk's rate; (a) at least 20 times (b)).
//   oauth_decision_bench [seconds]      (default 5 per run; needs python3 and wrk)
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
#include "tests/sts_peer/sts_peer_process.h"

namespace fs = std::filesystem;

namespace {

constexpr int kThreads = 8;

bool start_runtime(const fs::path& dir, const std::string& stsUrl, int cacheSize) {
    for (const char* page : {"400.html", "401.html", "502.html"}) {
        std::ofstream(dir / page) << "<html>" << page << "</html>";
    }
    fs::path file = dir / "vexgardd.conf";
    std::ofstream(file) << "[ksauthzn]\nexternal-service = oauth " << VRWOAUTHEAS_MODULE << " "
                        << file.string() << "\n\n[oauth-eas]\ntrace-component = ksweb.sts.client\n"
                        << "realm-name = bench\nbad-request-rsp-file = " << (dir / "400.html").string()
                        << "\nunauthorized-rsp-file = " << (dir / "401.html").string()
                        << "\nbad-gateway-rsp-file = " << (dir / "502.html").string()
                        << "\ncluster-name = sts\napply-ksx-native-policy = false\n"
                        << "default-fed-id = https://sp.example.com\ndefault-mode = oauth20bearer\n"
                        << "cache-size = " << cacheSize << "\n\n[nexo-cluster:sts]\nserver = "
                        << stsUrl << "\nhandle-pool-size = 16\n";
    azn_attrlist_h_t init = AZN_C_INVALID_HANDLE;
    azn_attrlist_create(&init);
    azn_attrlist_add_entry(init, azn_init_cfg_file, file.c_str());
    azn_attrlist_add_entry(init, azn_init_policy_file, (dir / "policy.conf").c_str());
    azn_status_t st = azn_initialize(init, nullptr);
    azn_attrlist_delete(&init);
    return st == 0;
}

// Decisions per second of kThreads threads, each with its own accepted token; *refused counts
// the decisions that did not permit.
double decide_for(int seconds, long* refused) {
    std::atomic<bool> stop{false};
    std::atomic<long> permitted{0};
    std::atomic<long> other{0};
    auto worker = [&](int index) {
        azn_creds_h_t c = AZN_C_INVALID_HANDLE;
        azn_creds_create(&c);
        azn_creds_set_attr_value_string(c, 0, azn_cred_principal_name, "unauthenticated");
        azn_attrlist_h_t app = AZN_C_INVALID_HANDLE;
        azn_attrlist_create(&app);
        azn_attrlist_add_entry(app, "HTTP_REQUEST_METHOD", "GET");
        azn_attrlist_add_entry(app, "HTTP_REQUEST_SCHEME", "https");
        azn_attrlist_add_entry(app, "HTTP_REQUEST_URI", "/photos/a.jpg");
        azn_attrlist_add_entry(app, "HTTP_HOST_HDR", "app.example.com");
        azn_attrlist_add_entry(app, "HTTP_AZN_HDR",
                               ("Bearer token-" + std::to_string(index)).c_str());
        while (!stop.load(std::memory_order_relaxed)) {
            int32_t permission = 99;
            azn_attrlist_h_t info = AZN_C_INVALID_HANDLE;
            azn_status_t st = azn_decision_access_allowed_ext(c, "/Vexgard/photos/a.jpg", "r", app,
                                                              &permission, &info);
            azn_attrlist_delete(&info);
            (st == 0 && permission == AZN_C_PERMITTED ? permitted : other)++;
        }
        azn_attrlist_delete(&app);
        azn_creds_delete(&c);
    };
    std::vector<std::thread> threads;
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back(worker, i);
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    *refused = other.load();
    return permitted.load() / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    if (std::getenv("KS_SOURCE_DIR") == nullptr) {
        setenv("KS_SOURCE_DIR", KS_SOURCE_DIR_DEFAULT, 1);
    }
    char tmpl[] = "/tmp/oauth_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    fs::path dir = tmpl;
    sts_peer::Process sts(dir);
    if (!sts.start()) {
        std::fprintf(stderr, "the test token service does not start\n");
        return 1;
    }
    std::string accept = "{\"lifetime\": 3600, \"accept\": {";
    for (int i = 0; i < kThreads; ++i) {
        accept += (i ? ", " : "") + std::string("\"token-") + std::to_string(i) +
                  "\": {\"attributes\": {\"uid\": [\"user" + std::to_string(i) + "\"]}}";
    }
    sts.control(accept + "}}");
    std::ofstream(dir / "policy.conf") << "[acl:open]\nany-other = Tr\nunauthenticated = Tr\n\n"
                                          "[pop:oauth]\nexternal-service = oauth\n\n"
                                          "[object:/Vexgard]\nacl = open\npop = oauth\n";

    long refusedCached = 0;
    long refusedUncached = 0;
    if (!start_runtime(dir, sts.url(), 1000)) {
        std::fprintf(stderr, "the runtime does not start\n");
        return 1;
    }
    double cached = decide_for(seconds, &refusedCached);
    azn_shutdown();
    if (!start_runtime(dir, sts.url(), 0)) {
        std::fprintf(stderr, "the runtime does not start again\n");
        return 1;
    }
    double uncached = decide_for(seconds, &refusedUncached);
    azn_shutdown();

    // The RST the service sent, in the envelope the stub writes, posted by wrk.
    std::string rst = sts.call("/last-rst");
    std::ofstream(dir / "envelope.xml")
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?><soapenv:Envelope xmlns:soapenv="
           "\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>"
        << rst << "</soapenv:Body></soapenv:Envelope>";
    std::ofstream(dir / "post.lua")
        << "local f = io.open(\"" << (dir / "envelope.xml").string() << "\")\n"
        << "wrk.method = \"POST\"\nwrk.body = f:read(\"*a\")\nf:close()\n"
        << "wrk.headers[\"Content-Type\"] = \"text/xml; charset=utf-8\"\n"
        << "wrk.headers[\"SOAPAction\"] = \"\\\"\\\"\"\n";
    std::string cmd = "wrk -t " + std::to_string(kThreads) + " -c " + std::to_string(kThreads) +
                      " -d " + std::to_string(seconds) + "s -s " + (dir / "post.lua").string() +
                      " " + sts.url() + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
            out.append(buf, n);
        }
        pclose(p);
    }
    size_t r = out.find("Requests/sec:");
    double wrkRate = r != std::string::npos ? std::atof(out.c_str() + r + 13) : 0;
    // Answers that are no 200 do not count as the peer's rate.
    size_t bad = out.find("Non-2xx or 3xx responses:");
    long wrkBad = bad != std::string::npos ? std::atol(out.c_str() + bad + 26) : 0;
    const int validated = sts.stat("requests");
    sts.stop();
    fs::remove_all(dir);
    std::printf("vrwoautheas, %d runtime threads, cached: %.0f decisions/s (%ld refused)\n",
                kThreads, cached, refusedCached);
    std::printf("vrwoautheas, %d runtime threads, cache-size 0: %.0f decisions/s (%ld refused)\n",
                kThreads, uncached, refusedUncached);
    std::printf("wrk, %d connections, the same RST: %.0f requests/s (%ld not 200; token "
                "service: %d requests in all)\n", kThreads, wrkRate, wrkBad, validated);
    std::printf("ratio uncached/wrk: %.2f (goal: at least 0.50)\n",
                wrkRate > 0 ? uncached / wrkRate : 0.0);
    std::printf("ratio cached/uncached: %.1f (goal: at least 20)\n",
                uncached > 0 ? cached / uncached : 0.0);
    return 0;
}
