// The dynamic-URL module's matching against glibc's fnmatch on the same ASCII patterns, side by
// side: 100,000 request texts (path and query) through 1,000 mappings, first match wins, and
// patterns that backtrack ("*a*a*a*" and "*a*a*a*b") on a 4 KB URL. Prints texts per second of
// both and the ratios (above 1: ours is faster); both must find the same mappings.
#include <fnmatch.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "webplugin/proxy/module/modules/dynurl/dynurl_match.h"

namespace {

int fnmatchFirst(const std::vector<std::string>& patterns, const std::string& text) {
    for (size_t i = 0; i < patterns.size(); ++i)
        if (fnmatch(patterns[i].c_str(), text.c_str(), 0) == 0)
            return static_cast<int>(i);
    return -1;
}

}  // namespace

int main() {
    std::vector<std::string> patterns;
    std::vector<std::u16string> patterns16;
    for (int i = 0; i < 1000; ++i) {
        patterns.push_back("/cgi-bin/app" + std::to_string(i) + "?dept=*&region=[a-m]*");
        std::u16string p;
        gtw_dynurl_utf16(patterns.back(), &p);
        patterns16.push_back(p);
    }
    std::vector<std::string> paths, queries;
    for (int i = 0; i < 100000; ++i) {
        // Four of five map, spread over the list; the others match no pattern.
        const int app = i % 5 == 0 ? 5000 + i % 97 : (i * 7919) % 1000;
        paths.push_back("/cgi-bin/app" + std::to_string(app));
        queries.push_back("dept=sales" + std::to_string(i % 13) + "&region=" +
                          (i % 2 == 0 ? "east" : "west"));
    }
    // Ours as a request is matched: the text built in 16-bit characters, then the walk.
    long oursFound = 0, theirsFound = 0;
    const double ours = ksbench::bestOf(
        [&] {
            oursFound = 0;
            std::u16string text;
            for (size_t i = 0; i < paths.size(); ++i) {
                const std::string_view q(queries[i]);
                gtw_dynurl_text(paths[i], &q, &text);
                oursFound += gtw_dynurl_first_match(patterns16, text) + 1;
            }
        },
        3);
    const double theirs = ksbench::bestOf(
        [&] {
            theirsFound = 0;
            std::string text;
            for (size_t i = 0; i < paths.size(); ++i) {
                text = paths[i] + "?" + queries[i];
                theirsFound += fnmatchFirst(patterns, text) + 1;
            }
        },
        3);
    if (oursFound != theirsFound) {
        std::printf("the two disagree: %ld against %ld\n", oursFound, theirsFound);
        return 1;
    }
    std::printf("1,000 mappings, 100,000 texts: ours %.0f/s, fnmatch %.0f/s, ratio %.2f\n",
                1e5 / ours * 1e3, 1e5 / theirs * 1e3, theirs / ours);

    for (const char* pattern : {"*a*a*a*", "*a*a*a*b"}) {
        for (char fill : {'a', 'c'}) {
            const std::string url = "/" + std::string(4095, fill);
            std::u16string url16, pattern16;
            gtw_dynurl_utf16(url, &url16);
            gtw_dynurl_utf16(pattern, &pattern16);
            const std::vector<std::u16string> one{pattern16};
            const std::vector<std::string> oneNarrow{pattern};
            int a = 0, b = 0;
            const double o = ksbench::bestOf([&] { a = gtw_dynurl_first_match(one, url16); }, 5);
            const double t = ksbench::bestOf([&] { b = fnmatchFirst(oneNarrow, url); }, 5);
            if (a != b) {
                std::printf("\"%s\" on 4 KB of '%c': the two disagree\n", pattern, fill);
                return 1;
            }
            std::printf("\"%s\" on 4 KB of '%c' (%s): ours %.3f ms, fnmatch %.3f ms, ratio %.2f\n",
                        pattern, fill, a == 0 ? "match" : "no match", o, t, o > 0 ? t / o : 0.0);
        }
    }
    return 0;
}
