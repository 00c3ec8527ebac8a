// Parses a corpus of real request heads (curl and headless Chromium captures, 200 B to 4 KB)
// with GTWHTTPParser (request line and header table) and with Debian's libhttp-parser, side by
// side, and prints requests per second of both and their ratio (above 1: ours is faster).
#include <http_parser.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "webplugin/core/http/http_parser.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What a request handler keeps of a head: the line's parts and every header by reference.
struct Seen {
    const char* text[64];
    size_t length[64];
    int count;
};

int onPart(http_parser* p, const char* at, size_t length) {
    auto* seen = static_cast<Seen*>(p->data);
    if (seen->count < 64) {
        seen->text[seen->count] = at;
        seen->length[seen->count] = length;
        ++seen->count;
    }
    return 0;
}

int onHeadersComplete(http_parser*) {
    return 1;  // the head only; the body is not parsed
}

}  // namespace

int main() {
    std::string dir = GTW_BENCH_DATA;
    std::vector<std::string> heads;
    for (const char* name : {"curl_get_cookie_auth.txt", "curl_post_form.txt", "chromium_navigate.txt",
                             "chromium_cookie.txt", "chromium_favicon.txt"}) {
        std::string head = readFile(dir + "/" + name);
        size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) {
            std::fprintf(stderr, "no request head in %s\n", name);
            return 1;
        }
        heads.push_back(head.substr(0, end + 4));
    }
    // A signed-in browser carries many cookies: the Chromium navigation with a 3 KB Cookie
    // header brings the corpus up to 4 KB.
    std::string cookies = "Cookie: ";
    for (int i = 0; cookies.size() < 3000; ++i) {
        cookies += (i ? "; " : "") + std::string("c") + std::to_string(i) + "=" + std::string(40, 'a' + i % 26);
    }
    std::string big = heads[2];
    big.insert(big.size() - 2, cookies + "\r\n");
    heads.push_back(big);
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

    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_url = onPart;
    settings.on_header_field = onPart;
    settings.on_header_value = onPart;
    settings.on_headers_complete = onHeadersComplete;
    long theirs = 0;
    double theirsMs = ksbench::bestOf([&] {
        for (int l = 0; l < kLoops; ++l) {
            for (const std::string& h : heads) {
                Seen seen;
                seen.count = 0;
                http_parser parser;
                http_parser_init(&parser, HTTP_REQUEST);
                parser.data = &seen;
                size_t n = http_parser_execute(&parser, &settings, h.data(), h.size());
                if (n == h.size() || HTTP_PARSER_ERRNO(&parser) == HPE_CB_headers_complete ||
                    parser.http_errno == HPE_OK) {
                    ++theirs;
                }
            }
        }
    });
    double requests = static_cast<double>(kLoops) * static_cast<double>(heads.size());
    double oursRate = requests / (oursMs / 1000.0);
    double theirsRate = requests / (theirsMs / 1000.0);
    std::printf("GTWHTTPParser:  %12.0f requests/s  (%ld parsed)\n", oursRate, ours / ksbench::kRounds);
    std::printf("libhttp-parser: %12.0f requests/s  (%ld parsed)\n", theirsRate, theirs / ksbench::kRounds);
    std::printf("ratio (ours / libhttp-parser): %.2f\n", oursRate / theirsRate);
    return ours > 0 && theirs > 0 ? 0 : 1;
}
