// The weighted lists of a request's Accept-Encoding, Accept-Language and Accept-Charset
// (RFC 9110 sections 12.4.2, 12.5): elements separated by commas, each a name with an optional
// weight ";q=" from 0 to 1 with up to three decimals, 1 without one. Names compare without
// regard to ASCII case; a weight of 0 means "not acceptable". An element that does not parse
// (a name with other than token characters, a weight outside the grammar, a parameter other
// than q) is left out, as if the client had not sent it. The value is read in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// How a list ranks one name: its weight (0 to 1000) and the place of the element that gave it,
// counted among the elements that parse. A name the list does not name has weight 0 and no
// place (kAcceptUnlisted).
inline constexpr size_t kAcceptUnlisted = SIZE_MAX;
struct accept_rank {
    int weight = 0;
    size_t position = kAcceptUnlisted;
};
// a before b: the higher weight, and of equal weights the element listed first.
inline bool accept_rank_better(const accept_rank& a, const accept_rank& b) {
    return a.weight != b.weight ? a.weight > b.weight : a.position < b.position;
}

struct accept_element {
    std::string_view name;  // as written
    int weight = 1000;
    size_t position = 0;
};
// The elements that parse, in header order.
std::vector<accept_element> accept_list_elements(std::string_view value);

// The rank of name: the first element that names it, else the first "*" element.
accept_rank accept_list_rank(std::string_view value, std::string_view name);

// The acceptable names (weight above 0, "*" left out) of the first max elements that parse,
// the highest weight first and equal weights in header order.
std::vector<std::string_view> accept_list_preferred(std::string_view value,
                                                    size_t max = kAcceptUnlisted);

// How a request's Accept-Encoding value (null: no such header) accepts a content coding
// (RFC 9110 section 12.5.3): without the header only identity is given (no coding is applied
// for a client that does not ask for one); "x-gzip" and "x-compress" are gzip and compress;
// identity, unless an element names it or "*" matches it, is acceptable after every coding
// the list accepts (weight 1, no place).
accept_rank accept_encoding_rank(const char* value, std::string_view coding);
// The index of the best acceptable coding among candidates (of equal ranks the first
// candidate), -1 when the request accepts none of them.
int accept_encoding_choose(const char* value, const std::string_view* candidates, size_t count);
