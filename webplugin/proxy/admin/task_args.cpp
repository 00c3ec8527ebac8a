/*
 * Turns handler templates into stored word lists and scores command lines against them. The exact
 * parser starts from no match and raises the score; the usage and getopt parsers start from exact
 * and lower it. Those two also move options and a lone dash out of the arguments while they walk,
 * even if the match fails later, so the arguments need filling afresh before another parser tries
 * the same command. matchCommand returns 0 for a mismatch too: the verdict is in the score alone.
 */
#include "webplugin/proxy/admin/task_args.h"

#include "webplugin/core/buffers/comparator.h"
#include "webplugin/core/sundry/tokenizer.h"

namespace {

// The template's words by the command-line grammar.
uint32_t split(const GTWStringRef& text, std::vector<std::string>* out) {
    GTWList<GTWStringRef> words(true);
    GTWTokenizer tokenizer(nullptr);
    if (uint32_t st = tokenizer.tokenize(text, &words)) {
        return st;
    }
    // Cleared after the tokenizer has succeeded, so a failed split leaves out as it was.
    out->clear();
    for (auto it = words.begin(); !it.atEnd(); ++it) {
        const GTWStringRef* w = *it;
        // The list is local to this function, so the words are copied into strings that outlive
        // it.
        out->emplace_back(w->getData(), static_cast<size_t>(w->getLen()));
    }
    return 0;
}

std::string text_of(const GTWStringRef& ref) {
    return std::string(ref.getData(), static_cast<size_t>(ref.getLen()));
}

// True when `whole` begins with `word`, compared without regard to case.
bool icase_begins(const std::string& whole, const GTWStringRef& word) {
    // The typed word has to be the prefix, not the template's: "TERM" fits "terminate",
    // "terminated" does not.
    return word.isPrefixOf(whole.data(), static_cast<int32_t>(whole.size()), &gtw_icase_strcmp);
}

// A prefix as long as the whole is the whole: "-VHOST" equals "-vhost", while "-v" merely begins
// it.
bool icase_equal(const std::string& a, const GTWStringRef& b) {
    return static_cast<size_t>(b.getLen()) == a.size() && icase_begins(a, b);
}

// The first character decides; a closing bracket is not looked for.
bool placeholder(const std::string& t) { return !t.empty() && (t[0] == '<' || t[0] == '{'); }

bool begins_with_dash(const GTWStringRef& w) { return w.getLen() > 0 && w.getData()[0] == '-'; }

bool lone_dash(const GTWStringRef& w) { return w.getLen() == 1 && w.getData()[0] == '-'; }

// One positional word against template word t: placeholders take anything, a fixed word
// its own spelling or an abbreviation of it.
bool fits(const std::string& t, const GTWStringRef& word, gtw_task_match_strength* score) {
    // The score stays untouched: a placeholder cannot be abbreviated.
    if (placeholder(t)) {
        return true;
    }
    if (!icase_begins(t, word)) {
        return false;
    }
    // The score may only fall here. Without the second test, a short word would lift a partial
    // score back to abbreviated.
    if (static_cast<size_t>(word.getLen()) < t.size() && *score > gtw_task_match_abbreviated) {
        *score = gtw_task_match_abbreviated;
    }
    return true;
}

}  // namespace

// A null list counts as a command without words and is no error.
uint32_t GTWAdminTaskArguments::init(GTWList<GTWStringRef>* words) {
    if (words != nullptr) {
        for (auto it = words->begin(); !it.atEnd(); ++it) {
            m_words.push_back(**it);
        }
    }
    m_options.clear();
    return 0;
}

uint32_t GTWAdminTaskArguments::getToken(int index, GTWStringRef* out) const {
    // The negative test comes first, as the cast would turn -1 into a huge index. The parsers'
    // loops rely on the failure status to learn that the words have run out.
    if (index < 0 || static_cast<size_t>(index) >= m_words.size()) {
        return kNotAvailable;
    }
    // A null out just asks whether the word exists; the parsers use this to look ahead.
    if (out != nullptr) {
        out->set(m_words[static_cast<size_t>(index)]);
    }
    return 0;
}

uint32_t GTWAdminTaskArguments::swallowToken(int index) {
    if (index < 0 || static_cast<size_t>(index) >= m_words.size()) {
        return kNotAvailable;
    }
    // Later words move down by one, so the same index then names the next word. Callers that
    // remove a pair must take the higher index first.
    m_words.erase(m_words.begin() + index);
    return 0;
}

uint32_t GTWAdminTaskArguments::setOption(const GTWStringRef& name, const GTWStringRef* value) {
    // Both texts are copied, so the option stays valid after its words are swallowed.
    m_options.emplace_back(text_of(name), value != nullptr ? text_of(*value) : std::string());
    return 0;
}

uint32_t GTWAdminTaskArguments::getOption(const GTWStringRef& name, GTWStringRef* out) const {
    const std::string key = text_of(name);
    for (auto it = m_options.rbegin(); it != m_options.rend(); ++it) {
        // Names are compared with case. The usage parser stores the template's spelling, so its
        // options are found by that spelling however they were typed.
        if (it->first == key) {
            if (out != nullptr) {
                // The result points into m_options; a later setOption may reallocate the table, so
                // do not hold the reference across one.
                out->set(it->second.data(), static_cast<int32_t>(it->second.size()), true);
            }
            return 0;
        }
    }
    return kNotAvailable;
}

// ---- exact ------------------------------------------------------------------------------

uint32_t GTWAdminTaskExactParser::init(const GTWStringRef& tmpl) { return split(tmpl, &m_words); }

uint32_t GTWAdminTaskExactParser::matchCommand(GTWAdminTaskArguments& args,
                                               gtw_task_match_strength* score) {
    *score = gtw_task_match_none;
    GTWStringRef word;
    // An empty template or an empty command scores none.
    if (m_words.empty() || args.getToken(0, &word) != 0) {
        return 0;
    }
    auto same = [](const std::string& t, const GTWStringRef& w) {
        // Lengths are compared first, so compare never reads beyond the typed word.
        return static_cast<size_t>(w.getLen()) == t.size() && t.compare(0, t.size(), w.getData(), t.size()) == 0;
    };
    if (!same(m_words[0], word)) {
        return 0;
    }
    *score = gtw_task_match_partial;
    for (size_t k = 1; k < m_words.size(); ++k) {
        if (args.getToken(static_cast<int>(k), &word) != 0 || !same(m_words[k], word)) {
            return 0;
        }
    }
    // A word beyond the template keeps the score at partial: "help me" against "help".
    if (args.getToken(static_cast<int>(m_words.size()), nullptr) == 0) {
        return 0;
    }
    *score = gtw_task_match_exact;
    return 0;
}

// ---- usage ------------------------------------------------------------------------------

uint32_t GTWAdminTaskUsageParser::init(const GTWStringRef& tmpl) {
    std::vector<std::string> words;
    if (uint32_t st = split(tmpl, &words)) {
        return st;
    }
    std::vector<std::string> positional;
    std::vector<Option> options;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // The tokenizer splits "[-vhost <vhost-name>]" at the blank, so an option with a value
        // arrives as two words, "[-vhost" and "<vhost-name>]". One without a value, such as
        // "[-all]", is a single word and gives the name "-all".
        if (w.size() >= 3 && w.compare(0, 2, "[-") == 0) {
            if (w.back() == ']') {
                options.push_back({w.substr(1, w.size() - 2), 0});
                continue;
            }
            // The value word must follow and close the bracket. Its own name is not kept.
            if (i + 1 >= words.size() || words[i + 1].empty() || words[i + 1].back() != ']') {
                return kBadOption;
            }
            options.push_back({w.substr(1), 1});
            ++i;
            continue;
        }
        positional.push_back(w);
    }
    // The members are replaced once the whole template has been accepted, so a failed init leaves
    // them as they were.
    m_words = std::move(positional);
    m_options = std::move(options);
    return 0;
}

uint32_t GTWAdminTaskUsageParser::matchCommand(GTWAdminTaskArguments& args,
                                               gtw_task_match_strength* score) {
    *score = gtw_task_match_exact;
    // The index serves the command and the template alike: options are swallowed, so the words
    // before i are the positional words already matched. In "terminate all_sessions -v web1 joe",
    // -v stands at 2; once it and web1 are gone, joe is at 2 and meets <user-ID>.
    size_t i = 0;
    bool optionsAllowed = true;
    GTWStringRef word;
    while (args.getToken(static_cast<int>(i), &word) == 0) {
        if (optionsAllowed && begins_with_dash(word)) {
            if (lone_dash(word)) {
                optionsAllowed = false;
                args.swallowToken(static_cast<int>(i));
                continue;
            }
            const Option* chosen = nullptr;
            int candidates = 0;
            bool equal = false;
            const bool haveNext = args.getToken(static_cast<int>(i) + 1, nullptr) == 0;
            for (const Option& o : m_options) {
                // An option that lacks its value is no candidate, so it cannot make another
                // ambiguous either: with [-vhost <v>] and [-verbose], a final "-v" means -verbose.
                if (!icase_begins(o.name, word) || (o.takesValue && !haveNext)) {
                    continue;
                }
                ++candidates;
                chosen = &o;
                // A full spelling beats longer names that it begins, whatever their order in the
                // template.
                if (icase_equal(o.name, word)) {
                    equal = true;
                    break;
                }
            }
            if (candidates > 1 && !equal) {
                *score = gtw_task_match_ambiguous;
                break;
            }
            if (chosen != nullptr) {
                // Stored under the template's name, so "-v" is filed as "-vhost".
                GTWStringRef name(chosen->name.data(), static_cast<int32_t>(chosen->name.size()),
                                  true);
                GTWStringRef value;
                if (chosen->takesValue) {
                    args.getToken(static_cast<int>(i) + 1, &value);
                    args.setOption(name, &value);
                    // The value goes before its option; the other way round, i + 1 would already
                    // name the word after the value.
                    args.swallowToken(static_cast<int>(i) + 1);
                } else {
                    args.setOption(name, nullptr);
                }
                args.swallowToken(static_cast<int>(i));
                // Lower scores have left the loop by now, so the assignment below cannot raise the
                // score.
                if (!equal) {
                    *score = gtw_task_match_abbreviated;
                }
                continue;
            }
            // No option fits: the word stands as a positional word.
        }
        if (i >= m_words.size()) {
            *score = gtw_task_match_partial;
            break;
        }
        if (!fits(m_words[i], word, score)) {
            *score = gtw_task_match_partial;
            break;
        }
        ++i;
    }
    // These checks overrule what the loop set. A first word that does not fit left partial and
    // becomes none; an ambiguous option keeps its score only if all positional words were matched
    // before it.
    if (i == 0) {
        *score = gtw_task_match_none;
    } else if (i != m_words.size()) {
        *score = gtw_task_match_partial;
    }
    return 0;
}

// ---- getopt -----------------------------------------------------------------------------

uint32_t GTWAdminTaskGetoptParser::init(const GTWStringRef& tmpl) {
    std::vector<std::string> words;
    if (uint32_t st = split(tmpl, &words)) {
        return st;
    }
    std::vector<std::string> leading;
    std::vector<std::string> trailing;
    std::string spec;
    bool haveSpec = false;
    for (const std::string& w : words) {
        const bool bracketed = w.size() >= 2 && w.front() == '[' && w.back() == ']';
        if (bracketed) {
            // The spec needs a word before it and may appear once.
            if (haveSpec || leading.empty()) {
                return kBadTemplate;
            }
            spec = w.substr(1, w.size() - 2);
            haveSpec = true;
            continue;
        }
        (haveSpec ? trailing : leading).push_back(w);
    }
    m_leading = std::move(leading);
    m_trailing = std::move(trailing);
    m_spec = std::move(spec);
    return 0;
}

uint32_t GTWAdminTaskGetoptParser::matchCommand(GTWAdminTaskArguments& args,
                                                gtw_task_match_strength* score) {
    *score = gtw_task_match_exact;
    GTWStringRef word;
    for (size_t j = 0; j < m_leading.size(); ++j) {
        if (args.getToken(static_cast<int>(j), &word) != 0 || !fits(m_leading[j], word, score)) {
            *score = j == 0 ? gtw_task_match_none : gtw_task_match_partial;
            return 0;
        }
    }
    // Options are expected right after the leading words. Each is swallowed, so the next word to
    // look at is at k again.
    const int k = static_cast<int>(m_leading.size());
    while (args.getToken(k, &word) == 0 && begins_with_dash(word)) {
        if (lone_dash(word)) {
            args.swallowToken(k);
            break;
        }
        const std::string typed = text_of(word);
        GTWStringRef name(typed.data(), static_cast<int32_t>(typed.size()), true);
        size_t at = typed.size() > 1 ? m_spec.find(typed[1]) : std::string::npos;
        // A typed "-:" would find the separator in the spec, so the colon is ruled out as a
        // letter. With "v:x", v is followed by a colon and takes a value, x does not.
        if (at != std::string::npos && typed[1] != ':' && at + 1 < m_spec.size() &&
            m_spec[at + 1] == ':') {
            GTWStringRef value;
            // The option word stays at k and may still fill a trailing placeholder, but the score
            // remains partial because fits never raises it.
            if (args.getToken(k + 1, &value) != 0) {
                *score = gtw_task_match_partial;
                break;
            }
            // A lone dash in the value's place stands for an empty value and does not end the
            // options.
            args.setOption(name, lone_dash(value) ? nullptr : &value);
            args.swallowToken(k + 1);
            args.swallowToken(k);
            continue;
        }
        // Letters that the spec does not have come here too and are stored without a value.
        args.setOption(name, nullptr);
        args.swallowToken(k);
    }
    // Words after the last trailing one are not examined and stay in the arguments.
    for (size_t t = 0; t < m_trailing.size(); ++t) {
        if (args.getToken(k + static_cast<int>(t), &word) != 0 ||
            !fits(m_trailing[t], word, score)) {
            *score = gtw_task_match_partial;
            return 0;
        }
    }
    return 0;
}
