/*
 * Checks the ranking of names and codings with tables of header values and the results expected
 * for them. One test weighs gzip against identity and then chooses among three codings; the other
 * checks the order and the filtering of preferred names, and single ranks. Each failure prints the
 * header value concerned.
 */
#include "webruntime/webcore/accept_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Weights and refusals of Accept-Encoding values, gzip against identity as the compression
// and the document cache weigh them.
TEST(AcceptList, EncodingWeights) {
    struct Case {
        const char* value;  // null: no header
        int gzip;
        int identity;
        const char* chosen;  // of {"gzip", "identity"}; null: neither
    };
    const Case cases[] = {
        {nullptr, 0, 1000, "identity"},
        {"", 0, 1, "identity"},
        {"gzip", 1000, 1, "gzip"},
        {"GZIP", 1000, 1, "gzip"},
        {"x-gzip", 1000, 1, "gzip"},
        {"gzip;q=0", 0, 1, "identity"},
        {"gzip; q=0", 0, 1, "identity"},
        {"gzip;q=0, identity", 0, 1000, "identity"},
        {"gzip;q=0.000", 0, 1, "identity"},
        {"*;q=0, identity", 0, 1000, "identity"},
        {"*;q=0", 0, 0, nullptr},
        {"*", 1000, 1000, "gzip"},
        {"*, gzip;q=0", 0, 1000, "identity"},
        {"GZIP;Q=0.5", 500, 1, "gzip"},
        {"identity;q=0", 0, 0, nullptr},
        {"identity;q=0, gzip", 1000, 0, "gzip"},
        {"br, deflate", 0, 1, "identity"},
        {"gzip;q=0.5, identity", 500, 1000, "identity"},
        {"identity, gzip", 1000, 1000, "identity"},
        {"deflate, gzip;q=0.001", 1, 1, "gzip"},
        {"gzip, gzip;q=0", 1000, 1, "gzip"},  // the first element of a coding decides
        {"gzip;q=0, gzip", 0, 1, "identity"},
        // Elements that do not parse are left out.
        {"gzip;q=2", 0, 1, "identity"},
        {"gzip;q=1.5", 0, 1, "identity"},
        {"gzip;q=0.0001", 0, 1, "identity"},
        {"gzip;q=.5", 0, 1, "identity"},
        {"gzip;q=", 0, 1, "identity"},
        {"gzip;level=1", 0, 1, "identity"},
        {"gzip;q=0.5;q=1", 0, 1, "identity"},
        {"gz ip", 0, 1, "identity"},
        {"gzip;q=abc, *;q=0", 0, 0, nullptr},
        {" , ,gzip;q=0.8,, ", 800, 1, "gzip"},
    };
    // The order matters: for "*" both codings rank equal, and gzip is chosen because it stands
    // first.
    const std::string_view candidates[] = {"gzip", "identity"};
    for (const Case& c : cases) {
        // A std::string cannot be built from null, so the row without a header gets a label of its
        // own.
        const std::string what = c.value != nullptr ? c.value : "(none)";
        EXPECT_EQ(accept_encoding_rank(c.value, "gzip").weight, c.gzip) << what;
        // Asking by the alias must give the same weight in each row, also where the list itself
        // says "x-gzip".
        EXPECT_EQ(accept_encoding_rank(c.value, "x-gzip").weight, c.gzip) << what;
        EXPECT_EQ(accept_encoding_rank(c.value, "identity").weight, c.identity) << what;
        int chosen = accept_encoding_choose(c.value, candidates, 2);
        // The index is tested before it is used, because -1 stands for no acceptable candidate.
        EXPECT_EQ(chosen < 0 ? std::string("(neither)") : std::string(candidates[chosen]),
                  c.chosen != nullptr ? c.chosen : "(neither)")
            << what;
    }
    // Other codings than those two, and their order: the higher weight, then the first listed.
    const std::string_view three[] = {"identity", "br", "gzip"};
    // br weighs 900 and gzip 400, so index 1 wins although gzip is listed first.
    EXPECT_EQ(accept_encoding_choose("gzip;q=0.4, br;q=0.9", three, 3), 1);
    EXPECT_EQ(accept_encoding_choose("br, gzip", three, 3), 1);
    EXPECT_EQ(accept_encoding_choose("gzip, br", three, 3), 2);
    // None of the three is listed, so only identity is left, with its fallback weight of 1.
    EXPECT_EQ(accept_encoding_choose("compress", three, 3), 0);
}

TEST(AcceptList, PreferredNames) {
    struct Case {
        const char* value;
        // Limits how many parsed elements are looked at, not how many names come back. With 3, "a,
        // b;q=0.5, c, d" never reaches d, and b sorts behind c.
        size_t max;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"fr, en;q=0", kAcceptUnlisted, {"fr"}},
        {"de;q=0.5, ja", kAcceptUnlisted, {"ja", "de"}},
        {"fr-CA, en;q=0.5, *;q=0.1", kAcceptUnlisted, {"fr-CA", "en"}},
        {"en-us, en-gb;q=0.8, EN-US;q=0.9", kAcceptUnlisted, {"en-us", "en-gb"}},
        {"fr;q=0, FR", kAcceptUnlisted, {}},
        {"a, b;q=0.5, c, d", 3, {"a", "c", "b"}},
        {"x;q=7, y", kAcceptUnlisted, {"y"}},
        {"", kAcceptUnlisted, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (std::string_view n : accept_list_preferred(c.value, c.max)) {
            // The results are views into the literal; they are copied to strings to compare with
            // the expected vector.
            got.emplace_back(n);
        }
        EXPECT_EQ(got, c.names) << c.value;
    }
    EXPECT_EQ(accept_list_rank("fr;q=0.3, *;q=0.2", "FR").weight, 300);
    // "de" is not named, so the "*" element gives its weight, 0.2 as 200.
    EXPECT_EQ(accept_list_rank("fr;q=0.3, *;q=0.2", "de").weight, 200);
    // With no "*" either, the rank has no place.
    EXPECT_EQ(accept_list_rank("fr;q=0.3", "de").position, kAcceptUnlisted);
}

}  // namespace
