// The request-head corpus of the HTTP benchmarks and the reference tokeniser's set-up: the
// captured curl and headless Chromium heads, plus the Chromium navigation with a 3 KB Cookie
// header (a signed-in browser's many cookies), and libhttp-parser callbacks that keep every
// part of a head by reference, as a request handler would.
#pragma once

#include <http_parser.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace ksbench {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The heads of the corpus in dir, the big-cookie head last; empty when a file holds no head.
inline std::vector<std::string> requestHeads(const std::string& dir) {
    std::vector<std::string> heads;
    for (const char* name : {"curl_get_cookie_auth.txt", "curl_post_form.txt", "chromium_navigate.txt",
                             "chromium_cookie.txt", "chromium_favicon.txt"}) {
        std::string head = readFile(dir + "/" + name);
        size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) {
            std::fprintf(stderr, "no request head in %s\n", name);
            return {};
        }
        heads.push_back(head.substr(0, end + 4));
    }
    std::string cookies = "Cookie: ";
    for (int i = 0; cookies.size() < 3000; ++i) {
        cookies += (i ? "; " : "") + std::string("c") + std::to_string(i) + "=" + std::string(40, 'a' + i % 26);
    }
    std::string big = heads[2];
    big.insert(big.size() - 2, cookies + "\r\n");
    heads.push_back(big);
    return heads;
}

// What the reference keeps of a head: the URL and every header name and value by reference.
struct Seen {
    const char* text[128];
    size_t length[128];
    int count;
};

inline int onPart(http_parser* p, const char* at, size_t length) {
    auto* seen = static_cast<Seen*>(p->data);
    if (seen->count < 128) {
        seen->text[seen->count] = at;
        seen->length[seen->count] = length;
        ++seen->count;
    }
    return 0;
}

inline http_parser_settings headSettings() {
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_url = onPart;
    settings.on_header_field = onPart;
    settings.on_header_value = onPart;
    settings.on_headers_complete = [](http_parser*) { return 1; };  // the head only
    return settings;
}

// Tokenises one head; true when the whole head was read.
inline bool tokenise(const http_parser_settings& settings, const std::string& head) {
    Seen seen;
    seen.count = 0;
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = &seen;
    size_t n = http_parser_execute(&parser, &settings, head.data(), head.size());
    return n == head.size() || HTTP_PARSER_ERRNO(&parser) == HPE_CB_headers_complete ||
           parser.http_errno == HPE_OK;
}

// The best time in milliseconds of libhttp-parser tokenising every head loops times (as
// bestOf), with the heads read in all rounds added to *parsed.
template <class Heads>
double tokeniseBest(const Heads& heads, int loops, long* parsed, int rounds = kRounds) {
    http_parser_settings settings = headSettings();
    return bestOf([&] {
        for (int l = 0; l < loops; ++l) {
            for (const std::string& h : heads) {
                *parsed += tokenise(settings, h);
            }
        }
    }, rounds);
}

}  // namespace ksbench
