// HTTPUrl::set (canonicalise the target, decode path and query, keep both forms) against
// libcurl's URL API (curl_url_set of the URL, curl_url_get of path and query with
// CURLU_URLDECODE) over the request targets of captured curl and Chromium heads and a few
// targets with escapes and dot segments. Prints both times, the ratio and the heap
// allocations per set after warm-up.
#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "reverseproxy/daemon/http/urls/http_url.h"

namespace {

// Counts heap allocations by replacing the program's plain operator new, then times the two URL
// parsers over one list of targets. A single HTTPUrl object is reused throughout, so its first
// pass lets the buffers grow, the second pass is counted and checked for refusals, and only then
// does timing start. Memory that libcurl takes straight from malloc does not enter the count. The
// counter needs no ordering, only a correct total.
std::atomic<long> g_allocations{0};

std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const char* name : {"curl_get_cookie_auth.txt", "curl_post_form.txt",
                             "chromium_navigate.txt", "chromium_cookie.txt",
                             "chromium_favicon.txt"}) {
        std::ifstream in(std::string(VX_BENCH_DATA) + "/" + name, std::ios::binary);
        std::string line;
        std::getline(in, line);
        // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are at
        // 3 and 6, so two characters are taken from position 4. A file that cannot be opened
        // leaves the line empty and ends in the same error as a line with fewer than two spaces.
        size_t a = line.find(' ');
        size_t b = line.rfind(' ');
        if (a == std::string::npos || b <= a) {
            std::fprintf(stderr, "no request line in %s\n", name);
            std::exit(1);
        }
        out.push_back(line.substr(a + 1, b - a - 1));
    }
    for (const char* t : {"/app/static/js/main.3f2a1b9c.chunk.js",
                          "/search?q=caf%C3%A9+cr%C3%A8me&lang=fr&page=2",
                          "/a/b/../c/./d/index.html?x=%41&y=%2F&z=1",
                          "/wiki/%E6%97%A5%E6%9C%AC%E8%AA%9E?action=edit&section=3"}) {
        out.emplace_back(t);
    }
    return out;
}

}  // namespace

void* operator new(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory here, so a request for
    // zero bytes asks for one.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// Must stay paired with the operator new above, whose memory comes from malloc.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

int main() {
    const std::vector<std::string> list = targets();
    constexpr int kPasses = 20000;
    HTTPUrl url;
    size_t sink = 0;
    for (const std::string& t : list) {  // warm-up: the buffers reach their sizes
        url.set(t.c_str(), t.size());
    }
    long before = g_allocations.load();
    for (const std::string& t : list) {
        if (url.set(t.c_str(), t.size()) != 0) {
            std::fprintf(stderr, "refused: %s\n", t.c_str());
            return 1;
        }
    }
    // Total for one pass over the list, divided by its length only when printed: 9 allocations
    // over the 9 targets would show as 1.00.
    long per_set = g_allocations.load() - before;
    double ours = ksbench::bestOf([&] {
        for (int i = 0; i < kPasses; ++i) {
            for (const std::string& t : list) {
                url.set(t.c_str(), t.size());
                sink += url.getPath().length() + url.getQuery().length();
            }
        }
    });

    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::vector<std::string> full;
    for (const std::string& t : list) {
        // The set call parses an absolute URL, so scheme and host are put in front here, outside
        // the timed loop.
        full.push_back("http://127.0.0.1" + t);
    }
    CURLU* h = curl_url();
    double theirs = ksbench::bestOf([&] {
        for (int i = 0; i < kPasses; ++i) {
            for (const std::string& u : full) {
                curl_url_set(h, CURLUPART_URL, u.c_str(), 0);
                char* path = nullptr;
                char* query = nullptr;
                curl_url_get(h, CURLUPART_PATH, &path, CURLU_URLDECODE);
                // A target without a query gives an error code here, which is an expected result
                // and counts as length 0.
                if (curl_url_get(h, CURLUPART_QUERY, &query, CURLU_URLDECODE) != CURLUE_OK) {
                    query = nullptr;
                }
                sink += (path != nullptr ? strlen(path) : 0) + (query != nullptr ? strlen(query) : 0);
                // curl_url_get hands over newly allocated strings, so each round has to free both.
                curl_free(path);
                curl_free(query);
            }
        }
    });
    curl_url_cleanup(h);
    curl_global_cleanup();

    const double n = static_cast<double>(kPasses) * static_cast<double>(list.size());
    // The times are in milliseconds, hence the factor 1e6: 18 ms over 20000 * 9 = 180000 calls is
    // 100 ns.
    std::printf("HTTPUrl::set:            %8.1f ns per target\n", ours * 1e6 / n);
    std::printf("libcurl URL API:         %8.1f ns per target\n", theirs * 1e6 / n);
    std::printf("ratio ours/libcurl:      %8.2f (goal: at most 1.00)\n", ours / theirs);
    std::printf("allocations per set:     %8.2f (after warm-up; goal 0)\n",
                static_cast<double>(per_set) / static_cast<double>(list.size()));
    // Returning a value that depends on sink keeps both timed loops from being optimised away.
    return sink == 0 ? 1 : 0;
}
