// Parses a corpus of real request heads (curl and headless Chromium captures, 200 B to 4 KB)
// with GTWHTTPParser (request line and header table) and with Debian's libhttp-parser, side by
// side, and prints requests per second of both and their ratio (above 1: ours is faster).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/http_heads_bench_util.h"
#include "webplugin/core/http/http_parser.h"

int main() {
    std::vector<std::string> heads = ksbench::requestHeads(GTW_BENCH_DATA);
    if (heads.empty()) {
        return 1;
    }
    const std::string& big = heads.back();
    size_t bytes = 0;
    for (auto& h : heads) {
        bytes += h.size();
    }
    std::printf("corpus: %zu request heads, %zu bytes (%zu to %zu each)\n", heads.size(), bytes,
                heads[0].size(), big.size());

    const int kLoops = 20000;
    long ours = 0;
    double oursMs = ksbench::bestOf([&] {
        for (int l = 0; l < kLoops; ++l) {
            for (const std::string& h : heads) {
                GTWBufferCursor cursor;
                cursor.set(reinterpret_cast<const unsigned char*>(h.data()), static_cast<int32_t>(h.size()));
                GTWHTTPMethod method;
                GTWStringRefT<char> m(nullptr, &gtw_strcmp, &gtw_string_hasher);
                GTWStringRefT<char> uri = m, version = m;
                GTWHTTPHeaderTable table;
                if (GTWHTTPParser::parseRequestLine(cursor, &method, &m, &uri, &version) == 0 &&
                    GTWHTTPParser::parseHeaderSet(cursor, &table) == 0 &&
                    GTWHTTPParser::wasteTerminator(cursor)) {
                    ++ours;
                }
            }
        }
    });

    long theirs = 0;
    double theirsMs = ksbench::tokeniseBest(heads, kLoops, &theirs);
    double requests = static_cast<double>(kLoops) * static_cast<double>(heads.size());
    double oursRate = requests / (oursMs / 1000.0);
    double theirsRate = requests / (theirsMs / 1000.0);
    std::printf("GTWHTTPParser:  %12.0f requests/s  (%ld parsed)\n", oursRate, ours / ksbench::kRounds);
    std::printf("libhttp-parser: %12.0f requests/s  (%ld parsed)\n", theirsRate, theirs / ksbench::kRounds);
    std::printf("ratio (ours / libhttp-parser): %.2f\n", oursRate / theirsRate);
    return ours > 0 && theirs > 0 ? 0 : 1;
}
