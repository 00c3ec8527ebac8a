/*
 * Reads comma-separated weighted lists in place and ranks names against them. each_element cuts
 * the text at its commas, parse_element turns an item into a name and a weight, and a callback
 * takes each parsed element and may end the walk. The public functions differ in their callbacks:
 * they collect the elements, look for one name through rank_of, or build an ordered list. Names
 * are views into the caller's text, so that text must outlive the results. No state is kept
 * between calls.
 */
#include "webruntime/webcore/accept_list.h"

#include <algorithm>
#include <cstring>

namespace {

bool is_ows(char c) {
    return c == ' ' || c == '\t';
}

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    // strchr also finds the terminator when asked for '\0', so a zero byte has to be ruled out
    // first.
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

char lower(char c) {
    // Only A to Z are changed ('A' is 65, 'a' is 97), whatever the locale.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ows(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_ows(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Cuts the longest run of token characters off the front of *s. The result may be empty, and then
// *s is unchanged; callers detect bad syntax from an empty token or from what is left.
std::string_view take_token(std::string_view* s) {
    size_t n = 0;
    while (n < s->size() && is_tchar((*s)[n])) {
        ++n;
    }
    std::string_view token = s->substr(0, n);
    s->remove_prefix(n);
    return token;
}

// qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ), in thousandths.
bool parse_qvalue(std::string_view text, int* weight) {
    if (text.empty() || (text[0] != '0' && text[0] != '1')) {
        return false;
    }
    const bool one = text[0] == '1';
    int thousandths = 0;
    if (text.size() > 1) {
        // Five characters are the longest form, as in "0.123". "0." and "1." pass too, since no
        // digits then follow the point.
        if (text[1] != '.' || text.size() > 5) {
            return false;
        }
        int scale = 100;
        for (char c : text.substr(2)) {
            if (c < '0' || c > '9' || (one && c != '0')) {
                return false;
            }
            // "0.25" adds 2 * 100 and then 5 * 10, giving 250.
            thousandths += (c - '0') * scale;
            scale /= 10;
        }
    }
    *weight = one ? 1000 : thousandths;
    return true;
}

// One element: a name and at most one weight; false when it does not parse.
bool parse_element(std::string_view text, std::string_view* name, int* weight) {
    *name = take_token(&text);
    *weight = 1000;
    // An item that starts with a character outside the token set, such as ";q=1", has no name.
    if (name->empty()) {
        return false;
    }
    bool weighted = false;
    // One pass takes one ";q=value". The next pass must find nothing left: a second parameter is
    // refused through weighted, and stray text as in "gz ip" because it does not start with ';'.
    for (;;) {
        text = trim(text);
        if (text.empty()) {
            return true;
        }
        if (text[0] != ';' || weighted) {
            return false;
        }
        text.remove_prefix(1);
        text = trim(text);
        std::string_view parameter = take_token(&text);
        text = trim(text);
        if (!equal_nocase(parameter, "q") || text.empty() || text[0] != '=') {
            return false;
        }
        text.remove_prefix(1);
        text = trim(text);
        std::string_view value = take_token(&text);
        // "q=" leaves an empty value and "q=.5" the token ".5"; parse_qvalue refuses both.
        if (!parse_qvalue(value, weight)) {
            return false;
        }
        weighted = true;
    }
}

// Calls fn(element) for each element that parses, in order, until fn answers false.
template <typename Fn>
void each_element(std::string_view value, Fn fn) {
    size_t position = 0;
    for (;;) {
        size_t comma = value.find(',');
        std::string_view item = trim(value.substr(0, comma));
        accept_element e;
        if (!item.empty() && parse_element(item, &e.name, &e.weight)) {
            // Only parsed elements use up a position: in " , ,gzip;q=0.8" gzip has position 0.
            e.position = position++;
            if (!fn(e)) {
                return;
            }
        }
        // Without a further comma the item was the rest of the text, because substr took
        // everything up to the end.
        if (comma == std::string_view::npos) {
            return;
        }
        value.remove_prefix(comma + 1);
    }
}

// The rank of the first element that `names` accepts, else of the first "*".
template <typename Names>
accept_rank rank_of(std::string_view value, Names names, bool* named, bool* starred) {
    accept_rank own;
    accept_rank star;
    *named = false;
    *starred = false;
    each_element(value, [&](const accept_element& e) {
        // A match by name ends the walk, but a "*" does not, because a later element that names
        // the coding overrides it: "*, gzip;q=0" ranks gzip 0.
        if (names(e.name)) {
            own = {e.weight, e.position};
            *named = true;
            return false;
        }
        if (!*starred && e.name == "*") {
            star = {e.weight, e.position};
            *starred = true;
        }
        return true;
    });
    // With neither a match nor a "*", star still has its defaults, weight 0 and kAcceptUnlisted.
    return *named ? own : star;
}

// The coding a name stands for: "x-gzip" and "x-compress" are gzip and compress.
std::string_view coding_of(std::string_view name) {
    // The length test comes first, so that name[0] and name[1] exist and something follows "x-".
    if (name.size() > 2 && lower(name[0]) == 'x' && name[1] == '-' &&
        (equal_nocase(name.substr(2), "gzip") || equal_nocase(name.substr(2), "compress"))) {
        name.remove_prefix(2);
    }
    return name;
}

}  // namespace

std::vector<accept_element> accept_list_elements(std::string_view value) {
    std::vector<accept_element> out;
    each_element(value, [&](const accept_element& e) {
        out.push_back(e);
        return true;
    });
    return out;
}

accept_rank accept_list_rank(std::string_view value, std::string_view name) {
    bool named = false;
    bool starred = false;
    return rank_of(
        value, [&](std::string_view n) { return equal_nocase(n, name); }, &named, &starred);
}

std::vector<std::string_view> accept_list_preferred(std::string_view value, size_t max) {
    std::vector<accept_element> taken;
    each_element(value, [&](const accept_element& e) {
        // Positions start at 0, so this stops after max parsed elements; repeated names and names
        // of weight 0 count towards max.
        if (e.position >= max) {
            return false;
        }
        // The first element of a name decides for it.
        for (const accept_element& t : taken) {
            if (equal_nocase(t.name, e.name)) {
                return true;
            }
        }
        // Elements of weight 0 are kept until the end so that they block later repeats: "fr;q=0,
        // FR" yields nothing.
        taken.push_back(e);
        return true;
    });
    // The sort must be stable, since equal weights have to stay in header order.
    std::stable_sort(
        taken.begin(), taken.end(),
        [](const accept_element& a, const accept_element& b) { return a.weight > b.weight; });
    std::vector<std::string_view> out;
    for (const accept_element& e : taken) {
        if (e.weight > 0 && e.name != "*") {
            out.push_back(e.name);
        }
    }
    return out;
}

accept_rank accept_encoding_rank(const char* value, std::string_view coding) {
    const bool identity = equal_nocase(coding, "identity");
    // A string_view cannot be made from a null pointer, so this case is settled before value is
    // converted.
    if (value == nullptr) {
        return identity ? accept_rank{1000, 0} : accept_rank{};
    }
    // Both sides pass through coding_of, so "x-gzip" matches "gzip" whichever of the two the list
    // holds.
    const std::string_view wanted = coding_of(coding);
    bool named = false;
    bool starred = false;
    accept_rank r = rank_of(
        value, [&](std::string_view n) { return equal_nocase(coding_of(n), wanted); }, &named,
        &starred);
    if (identity && !named && !starred) {
        // The smallest weight above 0 with the last possible place loses every tie: against
        // "gzip;q=0.001", also weight 1, gzip wins by position.
        return accept_rank{1, kAcceptUnlisted};
    }
    return r;
}

int accept_encoding_choose(const char* value, const std::string_view* candidates, size_t count) {
    int best = -1;
    accept_rank bestRank;
    for (size_t i = 0; i < count; ++i) {
        accept_rank r = accept_encoding_rank(value, candidates[i]);
        // Only a strictly better rank replaces the best, so for "*", which ranks all candidates
        // alike, the first candidate stays.
        if (r.weight > 0 && (best < 0 || accept_rank_better(r, bestRank))) {
            best = static_cast<int>(i);
            bestRank = r;
        }
    }
    return best;
}
