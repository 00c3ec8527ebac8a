// Parses each captured request head (curl and headless Chromium, 200 B to 4 KB, one with a
// 3 KB Cookie header) into one reused HTTPRequest with HTTPParser::parseRequest from a memory
// stream: request line, URL, headers, cookies and body set-up. Side by side, Debian's
// libhttp-parser reads the same heads with callbacks that copy the URL and every header name
// and value. Prints requests per second of both and their time ratio.
#include <http_parser.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/http_heads_bench_util.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/datastreams/memory_streams.h"

namespace {

struct Copied {
    std::string url;
    std::vector<std::string> names;
    std::vector<std::string> values;
    size_t count = 0;
};

int onUrl(http_parser* p, const char* at, size_t n) {
    static_cast<Copied*>(p->data)->url.append(at, n);
    return 0;
}

int onField(http_parser* p, const char* at, size_t n) {
    auto* c = static_cast<Copied*>(p->data);
    if (c->count == c->names.size()) {
        c->names.emplace_back();
        c->values.emplace_back();
    }
    c->names[c->count].assign(at, n);
    c->values[c->count].clear();
    c->count++;
    return 0;
}

int onValue(http_parser* p, const char* at, size_t n) {
    auto* c = static_cast<Copied*>(p->data);
    c->values[c->count - 1].append(at, n);
    return 0;
}

bool copyHead(const http_parser_settings& settings, Copied& copied, const std::string& head) {
    copied.url.clear();
    copied.count = 0;
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = &copied;
    size_t n = http_parser_execute(&parser, &settings, head.data(), head.size());
    return n == head.size() && HTTP_PARSER_ERRNO(&parser) == HPE_OK;
}

bool parseHead(HTTPRequest& request, const std::string& head) {
    request.clear();
    BufferInStream in(head.data(), head.size(), false);
    HTTPParser parser(32768);
    return parser.parseRequest(&in, &request, 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> heads = ksbench::requestHeads(VX_BENCH_DATA);
    if (heads.empty()) {
        return 1;
    }
    size_t smallest = heads[0].size();
    size_t largest = 0;
    for (const std::string& h : heads) {
        smallest = std::min(smallest, h.size());
        largest = std::max(largest, h.size());
    }
    std::printf("corpus: %zu request heads, %zu to %zu bytes\n", heads.size(), smallest, largest);
    http_header_tables_init();
    HTTPRequest request;
    for (const std::string& h : heads) {
        if (!parseHead(request, h)) {
            std::fprintf(stderr, "a corpus head does not parse\n");
            return 1;
        }
    }
    // Loops per round; a smaller count from the command line serves short profiling runs.
    const int kLoops = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
    long ours = 0;
    double oursMs = ksbench::bestOf([&] {
        for (int l = 0; l < kLoops; ++l) {
            for (const std::string& h : heads) {
                ours += parseHead(request, h);
            }
        }
    });
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_url = onUrl;
    settings.on_header_field = onField;
    settings.on_header_value = onValue;
    settings.on_headers_complete = [](http_parser*) { return 1; };
    Copied copied;
    long theirs = 0;
    double theirsMs = ksbench::bestOf([&] {
        for (int l = 0; l < kLoops; ++l) {
            for (const std::string& h : heads) {
                theirs += copyHead(settings, copied, h);
            }
        }
    });
    double requests = static_cast<double>(kLoops) * static_cast<double>(heads.size());
    std::printf("HTTPParser::parseRequest: %12.0f requests/s  (%ld parsed)\n",
                requests / (oursMs / 1000.0), ours / ksbench::kRounds);
    std::printf("libhttp-parser (copying): %12.0f requests/s  (%ld parsed)\n",
                requests / (theirsMs / 1000.0), theirs / ksbench::kRounds);
    std::printf("time ratio (ours / libhttp-parser): %.2f (goal: at most 1.00)\n", oursMs / theirsMs);
    return ours > 0 && theirs > 0 ? 0 : 1;
}
