// HTML rewriting throughput: a 1 MB page with 2,000 absolute links over 200 back-end servers,
// each fronted by its own junction. Ours: the advanced filter in the response pipe, fed the
// page in 16 KB pieces as a back-end read gives them, over a URL map of the 200 junctions (in
// process, one thread). The peer, in the same run: nginx proxying the same page from itself
// through 200 sub_filter rules that replace the same server prefixes, fetched with wrk (one
// thread, one connection, so one nginx worker does the work). Both outputs are checked equal
// first. Prints MB/s of page text each and the ratio ours / nginx (goal: at least 1.0).
// Ours is the filter alone while nginx's figure includes its proxying and loopback traffic, so
// the ratio flatters ours: bench/vexgardd_rewrite_wrk.sh measures the same page through the
// daemon. KS_BENCH_SECONDS sets wrk's time; "--write-page FILE" writes the page and ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "reverseproxy/daemon/http/filters/framework/filter_pipe.h"
#include "reverseproxy/daemon/http/filters/modules/html/html_filter.h"
#include "reverseproxy/daemon/http/filters/modules/html/url_filter.h"
#include "reverseproxy/daemon/http/filters/modules/html/urlmap.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/junctions/framework/test_junction.h"
#include "webruntime/webcore/config_item.h"

namespace {

constexpr int kServers = 200;
constexpr int kLinks = 2000;
constexpr size_t kPageSize = 1 << 20;

// Both the links in the page and nginx's sub_filter patterns come from here, and main gives the
// junctions the same host names and port 8080. All of them must agree or the two outputs stop
// matching.
std::string server(int i) { return "http://srv" + std::to_string(i) + ".example:8080"; }

std::string make_page() {
    std::string page = "<html><head><title>links</title></head><body>\n";
    const std::string filler =
        "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
        "incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam.</p>\n";
    // With integer division this gives (1048576 - 2000) / 2000 = 523 bytes per link. Filler is
    // added in whole paragraphs, so a block can overshoot: link 0 has an 81-byte line plus three
    // paragraphs of 156 bytes, 549 in all. The page therefore ends up longer than kPageSize, and
    // main computes rates from page.size().
    const size_t per = (kPageSize - 2000) / kLinks;
    for (int i = 0; i < kLinks; ++i) {
        size_t start = page.size();
        page += "<li><a class=\"l\" href=\"" + server(i % kServers) + "/docs/page" +
                std::to_string(i) + ".html\">page " + std::to_string(i) + "</a></li>\n";
        while (page.size() - start < per) {
            page += filler;
        }
    }
    page += "</body></html>\n";
    return page;
}

// Last stage of the pipe: ctx is the string that filter_once passed to filter_pipe_init. It
// reports the full length as consumed, so no write is ever partial.
uint32_t sink(void* ctx, filter_pipe*, const char* data, uint64_t length, uint64_t* consumed,
              uint32_t* status) {
    static_cast<std::string*>(ctx)->append(data, length);
    *consumed = length;
    *status = 0;
    return 0;
}

// Runs the page once through a fresh two-stage pipe, html in front of last, and returns what
// reached sink. The last stage is initialised first because the html stage is given a pointer to
// it. Building the pipe and the response is part of each measured round.
std::string filter_once(Junction* j, const std::string& page) {
    std::string out;
    // Reserving the input size keeps most of the string's regrowth out of the measured time.
    out.reserve(page.size());
    filter_pipe last{};
    filter_pipe_init(&last, nullptr, &out, nullptr, sink, nullptr);
    filter_pipe html{};
    uint32_t st = 0;
    html2_filter_init(&html, &last, false, j, "http", "proxy.example", &st);
    HTTPResponse response;
    response.setStatusCode(200);
    // The type equals the single entry main puts in vx_cfg.filter_content_types, and the header
    // goes down the pipe before any body data.
    response.getHeaders().put("content-type", "text/html");
    filter_pipe_header(&html, &response, nullptr);
    for (size_t i = 0; i < page.size(); i += 16384) {
        filter_pipe_write(&html, page.data() + i, std::min<size_t>(16384, page.size() - i), &st);
    }
    uint32_t cs = 0;
    filter_pipe_close(&html, 0, &cs);
    return out;
}

// The port in the zeroed address stays 0, so bind lets the kernel choose a free one and
// getsockname reads it back. The result is in host byte order, ready to be printed into the nginx
// configuration and the URL.
uint16_t free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

// Returns the command's standard output only; a caller that wants error text adds 2>&1 itself. A
// failed popen gives an empty string, the same as a command that printed nothing.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // "--write-page FILE": only the page, for the benchmark through the daemon
    // (bench/vexgardd_rewrite_wrk.sh).
    if (argc == 3 && strcmp(argv[1], "--write-page") == 0) {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file. The other one-line writes below rely on this too, since their files are read
        // soon afterwards.
        std::ofstream(argv[2], std::ios::binary) << make_page();
        return 0;
    }
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/html_filter_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    const std::string dir = tmpl;
    std::ofstream(dir + "/vexgardd.conf") << "[junction]\n";
    mkdir((dir + "/jct").c_str(), 0700);
    vx_cfg.junction_ping_method = const_cast<char*>("HEAD");
    vx_set_config_file_path((dir + "/vexgardd.conf").c_str());
    // The entries hold plain pointers into these arrays and the global vx_cfg points at the
    // entries, so all of it is static. The numbers are string lengths: 1 and 4 for "a" and "href",
    // 4 and 9 for "type" and "text/html".
    static char a[] = "a", href[] = "href", type[] = "type", html[] = "text/html";
    static config_stanza_entry url[] = {{a, href, 1, 4}};
    static config_stanza_entry types[] = {{type, html, 4, 9}};
    vx_cfg.filter_url = config_stanza_entries{nullptr, 1, url, url + 1};
    vx_cfg.filter_content_types = config_stanza_entries{nullptr, 1, types, types + 1};
    url_filter_init();

    CompoundJunctionFactory factory;
    // The factory lives on main's stack while jct_set_factory registers its address globally, so
    // the registration is cleared again before main returns.
    factory.addFactory(new TestJunctionFactory({1}));
    jct_set_factory(&factory);
    auto table = std::make_unique<JunctionTable>((dir + "/jct").c_str(), false);
    table->loadFromDatabase(nullptr);
    for (int i = 0; i < kServers; ++i) {
        JunctionDefinition d;
        std::string point = "/j" + std::to_string(i);
        test_definition(&d, point.c_str(), JCT_TYPE_TCP);
        // The host is a heap string owned by the definition: the one test_definition set is freed
        // before a new heap copy takes its place.
        free(d.remote.servers[0].host);
        d.remote.servers[0].host = xstrdup(("srv" + std::to_string(i) + ".example").c_str());
        d.remote.servers[0].port = 8080;
        Junction* j = nullptr;
        if (d.createJunction(&j) != 0 || table->addJunction(j) != 0) {
            return 1;
        }
    }
    // Built once all 200 junctions are in the table. It is given a raw pointer to the table, so it
    // is destroyed before the table at the end.
    auto map = std::make_unique<URLMap>(table.get());
    Junction* current = nullptr;
    table->getJunction("/j0", &current);

    const std::string page = make_page();
    // This unmeasured run warms up the code first. The measured rounds overwrite the same string,
    // so the text compared with nginx's below comes from a measured run.
    std::string ours = filter_once(current, page);
    double ms = ksbench::bestOf([&] { ours = filter_once(current, page); }, 10);
    const double mb = static_cast<double>(page.size()) / (1024.0 * 1024.0);
    // Page megabytes divided by seconds: a best round of 10 ms on a page of 1.1 MB would give 110
    // MB/s.
    const double oursRate = mb / (ms / 1000.0);
    std::printf("page %zu bytes, %d links over %d servers\n", page.size(), kLinks, kServers);
    std::printf("ours  (advanced filter in the pipe, in process): %.1f MB/s\n", oursRate);

    int status = 0;
    // The shell succeeds only when both programs are found. Without them the in-process figure
    // still stands and the exit status stays 0.
    if (system("command -v nginx >/dev/null && command -v wrk >/dev/null") != 0) {
        std::printf("nginx or wrk missing: no ratio\n");
    } else {
        std::ofstream(dir + "/page.html", std::ios::binary) << page;
        const uint16_t origin = free_port();
        const uint16_t front = free_port();
        std::ostringstream conf;
        // With daemon and master_process off, the forked process is itself the server, so the
        // later kill and waitpid reach it. The empty Accept-Encoding keeps the origin from
        // compressing the page, which sub_filter could not search. sub_filter_once off matters
        // because each server appears in 2000 / 200 = 10 links.
        conf << "daemon off;\nmaster_process off;\nerror_log " << dir << "/error.log;\npid "
             << dir << "/nginx.pid;\nevents { worker_connections 64; }\n"
             << "http { access_log off; default_type text/html;\n"
             << "  client_body_temp_path " << dir << "; proxy_temp_path " << dir
             << "; fastcgi_temp_path " << dir << "; uwsgi_temp_path " << dir
             << "; scgi_temp_path " << dir << ";\n"
             << "  server { listen 127.0.0.1:" << origin << "; root " << dir << "; }\n"
             << "  server { listen 127.0.0.1:" << front << ";\n"
             << "    location / { proxy_pass http://127.0.0.1:" << origin << ";\n"
             << "      proxy_set_header Accept-Encoding \"\"; sub_filter_once off;\n";
        for (int i = 0; i < kServers; ++i) {
            conf << "      sub_filter '" << server(i) << "' '/j" << i << "';\n";
        }
        conf << "    } } }\n";
        std::ofstream(dir + "/nginx.conf") << conf.str();
        pid_t nginx = fork();
        if (nginx == 0) {
            execlp("nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(),
                   static_cast<char*>(nullptr));
            // Reached only if nginx cannot be executed. _exit skips the stdio flush, so output the
            // child inherited in its buffer is not printed a second time.
            _exit(127);
        }
        const std::string url = "http://127.0.0.1:" + std::to_string(front) + "/page.html";
        std::string theirs;
        // nginx needs a moment to listen, and until then curl prints nothing. The loop asks up to
        // 50 times, 100 ms apart, so it sleeps at most 5 seconds.
        for (int i = 0; i < 50 && theirs.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            theirs = run("curl -s " + url);
        }
        // A difference makes the exit status 1 but the measurement still runs. An nginx that never
        // answered also lands here, with 0 bytes.
        if (theirs != ours) {
            std::printf("outputs differ (ours %zu bytes, nginx %zu bytes)\n", ours.size(),
                        theirs.size());
            status = 1;
        }
        const char* secs = getenv("KS_BENCH_SECONDS");
        std::string wrk = run("wrk -t1 -c1 -d" + std::string(secs != nullptr ? secs : "5") +
                              "s " + url + " 2>&1");
        double requests = 0;
        const char* rps = strstr(wrk.c_str(), "Requests/sec:");
        if (rps != nullptr) {
            // 13 is the length of "Requests/sec:", and atof skips the blanks after it. If the line
            // is missing, requests stays 0 and the ratio prints as 0.00.
            requests = atof(rps + 13);
        }
        // Each request delivers one page, counted at its size before rewriting, as for our own
        // rate.
        const double nginxRate = requests * mb;
        std::printf("nginx (sub_filter, 200 rules, through its proxy): %.1f MB/s\n", nginxRate);
        std::printf("ratio ours/nginx: %.2f (goal: at least 1.0)\n",
                    nginxRate > 0 ? oursRate / nginxRate : 0.0);
        kill(nginx, SIGTERM);
        // Waiting for nginx to end reaps it and makes sure it no longer uses the directory when
        // that is removed.
        waitpid(nginx, nullptr, 0);
    }
    // Teardown runs in reverse order: the junction taken with getJunction goes back while the
    // table still exists, then the map, the table and the factory registration go.
    table->releaseJunction(current);
    map.reset();
    table.reset();
    jct_set_factory(nullptr);
    std::string rm = "rm -rf " + dir;
    if (system(rm.c_str()) != 0) {
        status = 1;
    }
    return status;
}
