// Authentication challenge rules: which challenges (basic, forms, SPNEGO, token, certificate,
// EAI) are offered to a browser, by its User-Agent. The text is a comma-separated list of
// challenge types, each optionally preceded by conditions "[+pattern;-pattern]"; the first
// condition of a type that matches the whole User-Agent decides it, a type without conditions
// is always offered. Built when a junction is configured and only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t VX_CHALLENGE_RULES_INVALID = 0x389d5210;  // NTXCF0528W

struct auth_map_t {
    const char* name;
    uint32_t bit;  // 0: the mechanism is not enabled
};

class VXAuthChallengeRule {
  public:
    VXAuthChallengeRule(std::string pattern, uint32_t include, uint32_t mask)
        : pattern(std::move(pattern)), include(include), mask(mask) {}
    std::string pattern;
    uint32_t include;  // 1 for "+", 0 for "-"
    uint32_t mask;     // the mechanism bit of its challenge type
};

class VXAuthChallengeRules {
  public:
    VXAuthChallengeRules() = default;
    ~VXAuthChallengeRules() = default;

    // Builds the mechanism table from the configuration, then (text not null) validates the
    // text and converts it to rules; a text that fails leaves no rules.
    uint32_t load(const char* text);
    // 0 or 0x389d5210 (the reason logged: NTXAD0457E-0460E).
    static uint32_t validate(const char* text);
    // The mask of mechanisms offered to that User-Agent (0 when nothing is).
    uint32_t getChallengeTypes(const char* userAgent) const;

    const std::vector<VXAuthChallengeRule>& rules() const { return m_rules; }

  private:
    std::vector<auth_map_t> m_map;
    std::vector<VXAuthChallengeRule> m_rules;
};

// The login-prompt mask narrowed by the rule set of a text (a junction's challenge-type
// setting, else [server] auth-challenge-type): the intersection with what the rules offer to
// the User-Agent, or the unchanged mask when that is empty or the text is empty. The rule set of
// each text is built once and kept for the process (the configuration does not change).
uint32_t vx_challenge_rules_narrow(const char* text, const char* userAgent, uint32_t mask);
