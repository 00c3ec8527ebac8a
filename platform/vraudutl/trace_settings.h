// Trace settings: which level each component gets and where lines go, from the
// trace settings file and the environment (see README.md). Internal to the
// library; kept apart so that parsing and matching can be tested alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vraudutl {

struct LevelRule {
    std::string pattern;  // "a.b" exact, "a.*" the names below "a.", "*" every name
    uint32_t level = 0;
};

// The periodic statistics report: every interval (seconds, 0 = none) the components whose
// names the patterns match (every one without patterns) are reported to the output ("" = the
// trace output).
struct StatsReportSettings {
    uint32_t interval = 0;
    std::vector<std::string> patterns;
    std::string output;
    bool operator==(const StatsReportSettings&) const = default;
};

struct TraceSettings {
    std::vector<LevelRule> rules;       // later rules win over earlier ones of the same pattern
    std::string output;                 // "" (not set), "stderr" or a file path
    StatsReportSettings stats;
    std::vector<std::string> problems;  // lines that could not be used
};

// Reads "[trace] output = ...", "[levels] <pattern> = <level>" and "[stats]
// report-interval = <seconds>", "report = <pattern>" (repeatable) and "output = ..." from a
// stanza text. Unusable lines are listed in problems and skipped.
void parse_settings_text(std::string_view text, std::string_view origin, TraceSettings* out);

// Adds rules from the KS_TRACE_LEVELS form: "pattern=level" items separated by
// ",", ";" or blanks.
void parse_levels_env(std::string_view text, TraceSettings* out);

// The level the rules give a component: an exact pattern before the longest
// matching "prefix.*" before "*"; none when no rule matches.
std::optional<uint32_t> level_for(const TraceSettings& settings, std::string_view name);

// True when the pattern ("a.b", "a.*" or "*") matches the name.
bool pattern_matches(std::string_view pattern, std::string_view name);

// True for a usable component name: 1 to 1024 printable ASCII characters
// without blanks.
bool valid_component_name(std::string_view name);

}  // namespace vraudutl
