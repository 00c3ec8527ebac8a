/*
 * Turns the name and value pairs of one configuration stanza into the text of a P3P response
 * header. A pair is either a p3p-element, copied as written into a prefix, or a policy element,
 * whose value translate() looks up in constant word tables to get a compact token. Tokens gather
 * in stanza order and end up inside CP="...", after the prefix. A bad pair is logged and the loop
 * goes on, so one call reports several problems, but a single bad pair is enough to leave the
 * caller without a value.
 */
#include "webruntime/webcore/p3p.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "webruntime/webcore/rte_log.h"

namespace {

constexpr uint32_t kStanzaMissing = 0x38cf079e;   // NTXWA1950E
constexpr uint32_t kUnknownElement = 0x38cfc5e9;  // NTXWM1513W
constexpr uint32_t kUnknownValue = 0x38cfc5ea;    // NTXWM1514W
constexpr uint32_t kNoElements = 0x38cfc5ec;      // NTXWM1516W

// One row of a word table. A table ends at the row whose word is null; translate() has no other
// bound, so a table without that row would be read past its end.
struct Word {
    const char* word;
    const char* token;  // null: a known word that adds nothing
};

// no_suffix_word must be set wherever suffixes is true, because translate() compares it with a
// std::string, which must not be done with a null pointer.
struct Element {
    const char* name;
    const Word* words;
    bool suffixes;               // ":always", ":opt-in", ":opt-out" allowed
    const char* no_suffix_word;  // the one word that takes no suffix
};

constexpr Word kAccess[] = {
    {"nonident", "NOI"},      {"all", "ALL"},           {"contact-and-other", "CAO"},
    {"ident-contact", "IDC"}, {"other-contact", "OTI"}, {"none", "NON"},
    {nullptr, nullptr}};
// The negative words are listed with a null token so that "no" is a valid answer that adds
// nothing. Without these rows translate() would reject it and the header would fail.
constexpr Word kYesNoDisputes[] = {
    {"yes", "DSP"}, {"true", "DSP"}, {"no", nullptr}, {"false", nullptr}, {nullptr, nullptr}};
constexpr Word kRemedies[] = {
    {"correct", "COR"}, {"money", "MON"}, {"law", "LAW"}, {nullptr, nullptr}};
constexpr Word kYesNoNid[] = {
    {"yes", "NID"}, {"true", "NID"}, {"no", nullptr}, {"false", nullptr}, {nullptr, nullptr}};
constexpr Word kRetention[] = {{"no-retention", "NOR"},      {"stated-purpose", "STP"},
                               {"legal-requirement", "LEG"}, {"business-practices", "BUS"},
                               {"indefinitely", "IND"},      {nullptr, nullptr}};
constexpr Word kCategories[] = {
    {"physical", "PHY"},       {"online", "ONL"},     {"uniqueid", "UNI"},   {"purchase", "PUR"},
    {"financial", "FIN"},      {"computer", "COM"},   {"navigation", "NAV"}, {"interactive", "INT"},
    {"demographic", "DEM"},    {"content", "CNT"},    {"state", "STA"},      {"political", "POL"},
    {"health", "HEA"},         {"preference", "PRE"}, {"location", "LOC"},   {"government", "GOV"},
    {"other-category", "OTC"}, {nullptr, nullptr}};
constexpr Word kPurpose[] = {{"current", "CUR"},
                             {"admin", "ADM"},
                             {"develop", "DEV"},
                             {"tailoring", "TAI"},
                             {"pseudo-analysis", "PSA"},
                             {"pseudo-decision", "PSD"},
                             {"individual-analysis", "IVA"},
                             {"individual-decision", "IVD"},
                             {"contact", "CON"},
                             {"historical", "HIS"},
                             {"telemarketing", "TEL"},
                             {"other-purpose", "OTP"},
                             {nullptr, nullptr}};
constexpr Word kRecipient[] = {
    {"ours", "OUR"},   {"delivery", "DEL"},        {"same", "SAM"},   {"unrelated", "UNR"},
    {"public", "PUB"}, {"other-recipient", "OTR"}, {nullptr, nullptr}};

constexpr Element kElements[] = {
    {"access", kAccess, false, nullptr},       {"disputes", kYesNoDisputes, false, nullptr},
    {"remedies", kRemedies, false, nullptr},   {"non-identifiable", kYesNoNid, false, nullptr},
    {"purpose", kPurpose, true, "current"},    {"recipient", kRecipient, true, "ours"},
    {"retention", kRetention, false, nullptr}, {"categories", kCategories, false, nullptr},
};

// Looks a value up among an element's words: false for an unknown word; *token is the token
// to add (empty for a known word without one).
bool translate(const Element& e, const std::string& value, std::string* token) {
    std::string word = value;
    std::string letter;
    size_t colon = value.find(':');
    // For an element without suffixes the colon stays part of the word, so "all:always" under
    // access is compared whole and matches no row.
    if (e.suffixes && colon != std::string::npos) {
        std::string suffix = value.substr(colon + 1);
        word = value.substr(0, colon);
        if (suffix == "always") {
            letter = "a";
        } else if (suffix == "opt-in") {
            letter = "i";
        } else if (suffix == "opt-out") {
            letter = "o";
        } else {
            return false;
        }
        if (word == e.no_suffix_word) {
            return false;
        }
    }
    for (const Word* w = e.words; w->word != nullptr; ++w) {
        // The comparison is exact, case included. "admin:opt-out" arrives here as word "admin" and
        // letter "o" and gives "ADMo".
        if (word == w->word) {
            *token = w->token != nullptr ? std::string(w->token) + letter : "";
            return true;
        }
    }
    return false;
}

}  // namespace

// Walks the stanza once, collecting prefix and tokens separately, and joins them only when no pair
// was bad. The status is 0 with a null *value when the stanza is valid but yields nothing, as with
// "disputes = no" alone, so callers must test both.
extern "C" uint32_t ksw_p3p_header_config(const ksw_config_interface_s* config, const char* source,
                                          const char* stanza, const char* qualifier, char** value) {
    *value = nullptr;
    ksw_config_pair* pairs = nullptr;
    if (!config->load_stanza(source, stanza, qualifier, &pairs)) {
        // The attribute is a bare severity without action bits, so the call logs and control comes
        // back to the return below.
        VRW_LOG(VRW_SVC_WWA, WWA_S_ISV, VRW_SVC_FATAL, kStanzaMissing, "%s", stanza);
        return KSW_P3P_INVALID;
    }
    // Once set to KSW_P3P_INVALID this is not reset; later good pairs cannot hide an earlier bad
    // one.
    uint32_t result = 0;
    std::string prefix;
    std::string tokens;
    for (ksw_config_pair* p = pairs; p->name != nullptr && p->value != nullptr; ++p) {
        if (strcmp(p->name, "p3p-element") == 0) {
            // The separator follows every element, so two elements "a" and "b" without any token
            // give "a, b, " with the trailing comma and space kept.
            prefix += p->value;
            prefix += ", ";
            continue;
        }
        const Element* element = nullptr;
        for (const Element& e : kElements) {
            if (strcmp(p->name, e.name) == 0) {
                element = &e;
            }
        }
        if (element == nullptr) {
            VRW_LOG(VRW_SVC_WWM, WWM_S_WAND, VRW_SVC_WARNING, kUnknownElement, "%s%s", stanza,
                    p->name);
            result = KSW_P3P_INVALID;
            continue;
        }
        std::string token;
        if (!translate(*element, p->value, &token)) {
            VRW_LOG(VRW_SVC_WWM, WWM_S_WAND, VRW_SVC_WARNING, kUnknownValue, "%s%s%s", stanza,
                    p->name, p->value);
            result = KSW_P3P_INVALID;
            continue;
        }
        // Words without a token are skipped before the space is added, which keeps double or
        // leading spaces out of the policy.
        if (!token.empty()) {
            if (!tokens.empty()) {
                tokens += ' ';
            }
            tokens += token;
        }
    }
    // Tests the stanza rather than the collected text: a stanza holding only "disputes = no" also
    // has no tokens, yet it is valid.
    if (pairs[0].name == nullptr) {
        VRW_LOG(VRW_SVC_WWM, WWM_S_WAND, VRW_SVC_WARNING, kNoElements, "%s", stanza);
        result = KSW_P3P_INVALID;
    }
    // Must come after the last use of pairs, the emptiness test above included, and before the
    // returns below so that each of them is covered.
    config->release_stanza_data(pairs);
    if (result != 0) {
        return result;
    }
    std::string text;
    if (!tokens.empty()) {
        text = prefix + "CP=\"" + tokens + "\"";
    } else if (!prefix.empty()) {
        text = prefix;
    } else {
        return 0;
    }
    *value = static_cast<char*>(malloc(text.size() + 1));
    if (*value == nullptr) {
        return KSW_P3P_NO_MEMORY;
    }
    // The extra byte copies the terminating zero along with the text.
    memcpy(*value, text.c_str(), text.size() + 1);
    return 0;
}
