// token_table_locate2 over the 48 well-known HTTP header names in mixed case, against a
// std::unordered_map look-up of the lower-cased name (the usual way to match header names
// without regard to case). Prints the times and the ratio (trie / map; at most 1 is the goal).
#include <cctype>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_util.h"
#include "reverseproxy/utils/datastructures/token_table.h"

namespace {

// Fills a trie and a hash map with the same names and numbers, then looks up every name in four
// spellings through both. An untimed pass comes first and ends the program with 1 if the two
// disagree, so the times compare equal results. Both timed loops walk the same list the same
// number of times and store their sum in a volatile variable.
const char* const kHeaders[48] = {"Accept",
                                  "Accept-Charset",
                                  "Accept-Encoding",
                                  "Accept-Language",
                                  "Accept-Ranges",
                                  "Age",
                                  "Allow",
                                  "Authorization",
                                  "Cache-Control",
                                  "Connection",
                                  "Content-Encoding",
                                  "Content-Language",
                                  "Content-Length",
                                  "Content-Location",
                                  "Content-MD5",
                                  "Content-Range",
                                  "Content-Type",
                                  "Cookie",
                                  "Date",
                                  "ETag",
                                  "Expect",
                                  "Expires",
                                  "From",
                                  "Host",
                                  "If-Match",
                                  "If-Modified-Since",
                                  "If-None-Match",
                                  "If-Range",
                                  "If-Unmodified-Since",
                                  "Keep-Alive",
                                  "Last-Modified",
                                  "Location",
                                  "Max-Forwards",
                                  "Pragma",
                                  "Proxy-Authenticate",
                                  "Proxy-Authorization",
                                  "Range",
                                  "Referer",
                                  "Retry-After",
                                  "Server",
                                  "Set-Cookie",
                                  "TE",
                                  "Trailer",
                                  "Transfer-Encoding",
                                  "Upgrade",
                                  "User-Agent",
                                  "Via",
                                  "WWW-Authenticate"};

constexpr int kPasses = 20000;
// Volatile, so the compiler has to perform the store and cannot drop the look-ups whose results
// feed the sum.
volatile uint64_t g_sink;

// The names as clients send them: canonical, lower, upper and alternating case.
std::vector<std::string> mixed_case() {
    // Ends up with 48 * 4 = 192 strings. Duplicates stay in: for "TE" the canonical and the
    // upper-case spelling are the same.
    std::vector<std::string> out;
    for (const char* h : kHeaders) {
        std::string s(h);
        out.push_back(s);
        std::string lower = s;
        std::string upper = s;
        std::string alt = s;
        for (size_t i = 0; i < s.size(); ++i) {
            // The cast matters because tolower and toupper are undefined for negative values other
            // than EOF, which a signed char can hold.
            lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
            upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
            // Reads the two characters converted just above, so it must follow them. Even
            // positions are upper case: "Host" becomes "HoSt".
            alt[i] = i % 2 != 0 ? lower[i] : upper[i];
        }
        out.push_back(lower);
        out.push_back(upper);
        out.push_back(alt);
    }
    return out;
}

}  // namespace

int main() {
    token_table* trie = token_table_create();  // never freed, like the daemon's tables
    std::unordered_map<std::string, uint64_t> map;
    // The bound repeats the size of kHeaders and must change with it.
    for (int i = 0; i < 48; ++i) {
        // Numbers start at 1, so 0, which the timed map loop adds for a miss, is never a stored
        // value.
        token_table_add_entry(trie, kHeaders[i], static_cast<uint64_t>(i + 1));
        std::string lower(kHeaders[i]);
        for (char& c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        // The map compares keys exactly, so its key must be lower case, while the trie gets the
        // name as it is written in the table.
        map.emplace(lower, static_cast<uint64_t>(i + 1));
    }
    std::vector<std::string> names = mixed_case();
    for (const std::string& n : names) {
        std::string lower(n);
        for (char& c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        // "AGE", for instance, is looked up as it stands in the trie and as "age" in the map, and
        // both must give 6. at() finds each key, because these names differ from the inserted ones
        // only in case.
        if (token_table_locate2(trie, n.data(), n.size()) != map.at(lower)) {
            std::fprintf(stderr, "mismatch for %s\n", n.c_str());
            return 1;
        }
    }
    double trie_ms = ksbench::bestOf([&] {
        // Local to the lambda, so each run starts from zero. One pass adds 4 * (1 + ... + 48) =
        // 4,704, and 20,000 passes give 94,080,000 in either loop.
        uint64_t sum = 0;
        for (int p = 0; p < kPasses; ++p) {
            for (const std::string& n : names) {
                sum += token_table_locate2(trie, n.data(), n.size());
            }
        }
        g_sink = sum;
    });
    double map_ms = ksbench::bestOf([&] {
        uint64_t sum = 0;
        // Declared outside the loops so that its buffer is reused. A new string for each name
        // could add an allocation for the longer names to the map's time.
        std::string lower;
        for (int p = 0; p < kPasses; ++p) {
            for (const std::string& n : names) {
                lower.assign(n);
                // Lower-casing is timed on purpose: the map cannot find a mixed-case name without
                // it, while the trie takes the name directly.
                for (char& c : lower) {
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
                auto it = map.find(lower);
                sum += it != map.end() ? it->second : 0;
            }
        }
        g_sink = sum;
    });
    // 20,000 passes over 192 names are 3,840,000 look-ups. Milliseconds times 1e6 are nanoseconds,
    // so 76.8 ms would print as 20.0 ns each.
    size_t lookups = static_cast<size_t>(kPasses) * names.size();
    std::printf("token_table_locate2: %.2f ms for %zu look-ups (%.1f ns each)\n", trie_ms, lookups,
                trie_ms * 1e6 / static_cast<double>(lookups));
    std::printf("unordered_map (lower-cased): %.2f ms (%.1f ns each)\n", map_ms,
                map_ms * 1e6 / static_cast<double>(lookups));
    // Below 1 the trie is faster: 60 ms against 120 ms prints 0.50.
    std::printf("ratio trie / map: %.2f\n", trie_ms / map_ms);
    return 0;
}
