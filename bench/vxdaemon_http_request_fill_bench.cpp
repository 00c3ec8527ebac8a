// Fills one reused HTTPRequest from the split fields of each captured request head (curl and
// headless Chromium, one with a 3 KB Cookie header): method and version, HTTPUrl::set on the
// target, every header put by name, each Cookie value parsed into the cookie set, then clear.
// Side by side, Debian's libhttp-parser tokenises the same heads. Prints requests per second of
// both, their time ratio, and the heap allocations per request after warm-up.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/http_heads_bench_util.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}

void* operator new(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

struct Field {
    std::string name;
    std::string value;
};

struct SplitHead {
    std::string method;
    std::string target;
    std::string version;
    std::vector<Field> headers;
};

// The fields of a head as the request-line and header parser hands them over.
SplitHead split(const std::string& head) {
    SplitHead s;
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    size_t a = line.find(' ');
    size_t b = line.rfind(' ');
    s.method = line.substr(0, a);
    s.target = line.substr(a + 1, b - a - 1);
    s.version = line.substr(b + 1);
    size_t pos = eol + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == pos || end == std::string::npos) {
            break;
        }
        std::string h = head.substr(pos, end - pos);
        size_t colon = h.find(':');
        size_t v = h.find_first_not_of(" \t", colon + 1);
        s.headers.push_back({h.substr(0, colon), v == std::string::npos ? "" : h.substr(v)});
        pos = end + 2;
    }
    return s;
}

bool fill(HTTPRequest& r, const SplitHead& s) {
    r.setMethod(s.method.data(), s.method.size());
    r.setHTTPVersion(s.version.c_str());
    if (r.getUrl().set(s.target.data(), s.target.size()) != 0) {
        return false;
    }
    HTTPHeaderSet& h = r.getHeaders();
    for (const Field& f : s.headers) {
        uint32_t index = HTTPHeaderSet::getHeaderIndex(f.name.data(), f.name.size());
        if (index == HTTP_HDR_COOKIE) {
            addCookieToSet(r.getCookies(), f.value.data(), f.value.size());
        } else if (index != 0) {
            h.append(index, f.value.data(), f.value.size(), 0);
        } else {
            h.appendOther(f.name.data(), f.name.size(), f.value.data(), f.value.size());
        }
    }
    bool ok = h.get(HTTP_HDR_HOST) != nullptr;
    r.clear();
    return ok;
}

}  // namespace

int main() {
    std::vector<std::string> heads = ksbench::requestHeads(VX_BENCH_DATA);
    if (heads.empty()) {
        return 1;
    }
    std::vector<SplitHead> split_heads;
    size_t cookies = 0;
    for (const std::string& h : heads) {
        split_heads.push_back(split(h));
        for (const Field& f : split_heads.back().headers) {
            cookies += f.name == "Cookie" ? 1 : 0;
        }
    }
    std::printf("corpus: %zu request heads, %zu with cookies\n", heads.size(), cookies);
    http_header_tables_init();

    HTTPRequest request;
    for (int warm = 0; warm < 3; ++warm) {
        for (const SplitHead& s : split_heads) {
            fill(request, s);
        }
    }
    // Many short rounds of both, alternating: a change in the machine's load meets both alike,
    // and the best round of each is one that no other process interrupted.
    const int kLoops = 1000;
    const int kRounds = 200;
    uint64_t allocations = 0;
    long ours = 0;
    long theirs = 0;
    double oursMs = 1e99;
    double theirsMs = 1e99;
    for (int round = 0; round < kRounds; ++round) {
        uint64_t before = g_allocations.load();
        oursMs = std::min(oursMs, ksbench::bestOf([&] {
            for (int l = 0; l < kLoops; ++l) {
                for (const SplitHead& s : split_heads) {
                    ours += fill(request, s);
                }
            }
        }, 1));
        allocations += g_allocations.load() - before;
        theirsMs = std::min(theirsMs, ksbench::tokeniseBest(heads, kLoops, &theirs, 1));
    }
    double requests = static_cast<double>(kLoops) * static_cast<double>(heads.size());
    double filled = requests * kRounds;
    std::printf("HTTPRequest fill:  %12.0f requests/s  (%ld filled)\n", requests / (oursMs / 1000.0),
                ours / kRounds);
    std::printf("libhttp-parser:    %12.0f requests/s  (%ld parsed)\n", requests / (theirsMs / 1000.0),
                theirs / kRounds);
    std::printf("time ratio (ours / libhttp-parser): %.2f (goal: at most 0.50)\n", oursMs / theirsMs);
    std::printf("allocations per request after warm-up: %.4f (goal: 0)\n",
                static_cast<double>(allocations) / filled);
    return ours > 0 && theirs > 0 ? 0 : 1;
}
