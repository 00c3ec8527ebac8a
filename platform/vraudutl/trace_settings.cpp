/*
 * Turns settings text and environment items into an ordered list of level rules plus output and
 * statistics settings, and answers which level a component name gets. Both parsers append to the
 * same TraceSettings and list what they cannot use in problems, so one bad item does not stop the
 * rest. Nothing is sorted or merged while parsing: level_for scans the rules at each lookup and
 * lets pattern_rank decide. Because later rules win ties, the source that is to take precedence
 * must be parsed last.
 */
#include "platform/vraudutl/trace_settings.h"

#include <charconv>

#include "platform/ksutil/stanza_line.h"

namespace vraudutl {

namespace {

// "a.*" is checked as "a", and the star search then refuses a star elsewhere, as in "a*b" or
// "a.*.*". A bare ".*" is too short to have its suffix cut and fails on its star.
bool valid_pattern(std::string_view p) {
    if (p == "*") {
        return true;
    }
    if (p.size() > 2 && p.ends_with(".*")) {
        p.remove_suffix(2);
    }
    return valid_component_name(p) && p.find('*') == std::string_view::npos;
}

// How well a pattern matches a name: 0 not at all; "*" 1; a prefix 2 + its length; the exact
// name the most.
size_t pattern_rank(std::string_view p, std::string_view name) {
    if (p == "*") {
        return 1;
    }
    if (p.ends_with(".*")) {
        // For "a.*" the prefix is "a.", so "a.b" ranks 4 while "ab", "a" and "a." rank 0. Starting
        // from 2 keeps a prefix above the 1 of "*".
        std::string_view prefix = p.substr(0, p.size() - 1);  // keeps the "."
        return name.size() > prefix.size() && name.starts_with(prefix) ? 2 + prefix.size() : 0;
    }
    return p == name ? static_cast<size_t>(-1) : 0;
}

bool parse_level(std::string_view text, uint32_t* level) {
    // Nine digits, at most 999999999, cannot overflow 32 bits.
    if (text.empty() || text.size() > 9) {
        return false;
    }
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first non-digit, so the end check is what refuses "3x". *level stays
    // untouched on failure.
    if (ec != std::errc() || end != text.data() + text.size()) {
        return false;
    }
    *level = v;
    return true;
}

void add_rule(std::string_view pattern, std::string_view level_text, std::string_view where,
              TraceSettings* out) {
    uint32_t level = 0;
    if (!valid_pattern(pattern) || !parse_level(level_text, &level)) {
        out->problems.push_back(std::string(where));
        return;
    }
    out->rules.push_back({std::string(pattern), level});
}

}  // namespace

bool pattern_matches(std::string_view pattern, std::string_view name) {
    return pattern_rank(pattern, name) != 0;
}

bool valid_component_name(std::string_view name) {
    if (name.empty() || name.size() > 1024) {
        return false;
    }
    for (char c : name) {
        if (c <= ' ' || c > '~') {
            return false;
        }
    }
    return true;
}

void parse_settings_text(std::string_view text, std::string_view origin, TraceSettings* out) {
    std::string stanza;
    size_t line_no = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++line_no;
        const ks_stanza_line l = ks_parse_stanza_line(line);
        if (l.kind == ks_stanza_line_kind::skip) {
            continue;
        }
        std::string where = std::string(origin) + ":" + std::to_string(line_no);
        if (l.kind == ks_stanza_line_kind::stanza) {
            // An unknown name is stored too, so that its entries reach the final else and are
            // reported instead of counting for the stanza before it.
            stanza = std::string(l.name);
            continue;
        }
        if (l.kind != ks_stanza_line_kind::entry) {
            out->problems.push_back(where);
            continue;
        }
        const std::string_view key = l.name;
        const std::string_view value = l.value;
        if (stanza == "levels") {
            add_rule(key, value, where, out);
        } else if (stanza == "trace" && key == "output") {
            out->output = std::string(value);
        } else if (stanza == "stats" && key == "report-interval") {
            // A bad interval is reported and leaves the one read earlier in place.
            if (!parse_level(value, &out->stats.interval)) {
                out->problems.push_back(where);
            }
        } else if (stanza == "stats" && key == "report") {
            if (valid_pattern(value)) {
                out->stats.patterns.emplace_back(value);
            } else {
                out->problems.push_back(where);
            }
        } else if (stanza == "stats" && key == "output") {
            out->stats.output = std::string(value);
        } else {
            out->problems.push_back(where);
        }
    }
}

void parse_levels_env(std::string_view text, TraceSettings* out) {
    const char* separators = ",; \t\r\n";
    while (!text.empty()) {
        size_t b = text.find_first_not_of(separators);
        if (b == std::string_view::npos) {
            break;
        }
        text.remove_prefix(b);
        size_t e = text.find_first_of(separators);
        std::string_view item = text.substr(0, e);
        text = e == std::string_view::npos ? std::string_view() : text.substr(e);
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            out->problems.push_back("KS_TRACE_LEVELS: " + std::string(item));
            continue;
        }
        // Only the first "=" splits the item: "a=b=3" gives the level text "b=3", which add_rule
        // reports.
        add_rule(item.substr(0, eq), item.substr(eq + 1), "KS_TRACE_LEVELS: " + std::string(item),
                 out);
    }
}

std::optional<uint32_t> level_for(const TraceSettings& settings, std::string_view name) {
    // Rank: exact match beats any prefix, a longer prefix beats a shorter one,
    // "*" comes last; among equal patterns the later rule wins.
    std::optional<uint32_t> best;
    size_t best_rank = 0;
    for (const LevelRule& r : settings.rules) {
        size_t rank = pattern_rank(r.pattern, name);
        // best_rank starts at 0, so without the test for 0 a rule that does not match would be
        // taken. Two prefixes of equal length that match one name are the same text, so a tie
        // means the same pattern, and >= lets the later rule win.
        if (rank != 0 && rank >= best_rank) {
            best_rank = rank;
            best = r.level;
        }
    }
    return best;
}

}  // namespace vraudutl
