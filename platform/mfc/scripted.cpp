/*
 * Parses a response script into steps and plays them back as answers to modal dialogs. load
 * gathers the lines up to each press into one step and appends it to m_steps; runModal takes the
 * steps from there through m_next, which moves forward across all dialogs and never back. Each
 * dialog gets an entry in m_shown with its result and refusals, while m_problems keeps what ended
 * a dialog early. The script has to be loaded before the first dialog runs, or that dialog is
 * cancelled.
 */
#include "platform/mfc/scripted.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace mfc {

namespace {

// Splits off the first blank-separated word of s.
std::string word(std::string& s) {
    std::size_t start = s.find_first_not_of(" \t");
    if (start == std::string::npos) {
        s.clear();
        return {};
    }
    std::size_t end = s.find_first_of(" \t", start);
    std::string w = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Only one separator goes with the word, further blanks stay in the remainder: "name  Bob"
    // with two blanks gives "name" and leaves " Bob".
    s = end == std::string::npos ? std::string() : s.substr(end + 1);
    return w;
}

int buttonId(const std::string& name) {
    static const std::pair<const char*, int> names[] = {
        {"ok", kOk}, {"cancel", kCancel}, {"yes", kYes},
        {"no", kNo}, {"back", kBack},     {"wizard-back", kWizardBack}};
    for (const auto& [n, id] : names) {
        if (name == n)
            return id;
    }
    // Zero stands for no such button. Six digits at most keep stoi within int: "12" gives 12,
    // "1234567" gives 0.
    if (name.empty() || name.size() > 6 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    return std::stoi(name);
}

}  // namespace

std::string ScriptedBackend::load(const std::string& script) {
    std::istringstream in(script);
    std::string line;
    Step step;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string rest = line;
        std::string verb = word(rest);
        if (verb.empty() || verb[0] == '#')
            continue;
        if (verb == "press") {
            step.button = buttonId(word(rest));
            if (step.button == 0)
                return line;
            m_steps.push_back(std::move(step));
            // The moved-from step is replaced, so that nothing of this answer can turn up in the
            // next one.
            step = Step{};
            continue;
        }
        Op op{verb, {}, {}};
        if (verb == "expect") {
            // With nothing but blanks left, find_first_not_of gives npos and min turns it into the
            // size, so substr yields an empty text instead of throwing.
            op.value = rest.substr(std::min(rest.size(), rest.find_first_not_of(" \t")));
        } else if (verb == "set" || verb == "choose") {
            op.id = word(rest);
            op.value = rest;
        } else if (verb == "tick" || verb == "untick") {
            op.id = word(rest);
        } else {
            return line;
        }
        if (verb != "expect" && op.id.empty())
            return line;
        step.ops.push_back(std::move(op));
    }
    if (!step.ops.empty())
        return "commands after the last press";
    return {};
}

std::string ScriptedBackend::loadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "cannot read " + path;
    std::ostringstream text;
    text << in.rdbuf();
    return load(text.str());
}

int ScriptedBackend::runModal(Dialog& dialog) {
    m_shown.push_back(Shown{dialog, 0, {}});
    // Kept as an index, since a later push_back to m_shown may move the entries and leave a
    // reference dangling.
    std::size_t me = m_shown.size() - 1;
    while (true) {
        if (m_next >= m_steps.size()) {
            m_problems.push_back("the script ended at '" + dialog.title + "'");
            m_shown[me].result = kCancel;
            return kCancel;
        }
        // The step is used up before it is tried, so a refused answer is not repeated and the loop
        // ends with the script at the latest.
        const Step& step = m_steps[m_next++];
        Answer answer;
        answer.button = step.button;
        answer.complete = false;
        std::string refusal;
        for (const Op& op : step.ops) {
            if (op.verb == "expect") {
                if (dialog.title.find(op.value) == std::string::npos &&
                    dialog.text.find(op.value) == std::string::npos) {
                    m_problems.push_back("expected '" + op.value + "' at '" + dialog.title + "'");
                    m_shown[me].result = kCancel;
                    return kCancel;
                }
            } else if (op.verb == "set") {
                answer.fields.emplace_back(op.id, op.value);
            } else if (op.verb == "tick") {
                answer.fields.emplace_back(op.id, "1");
            } else if (op.verb == "untick") {
                answer.fields.emplace_back(op.id, "");
            } else if (op.verb == "choose") {
                const Control* list = dialog.control(op.id);
                std::size_t i = 0;
                // Items are compared by their whole text and passed on as a position: with items
                // A, B and C, choosing C adds "2".
                while (list != nullptr && i < list->items.size() && list->items[i] != op.value)
                    ++i;
                if (list == nullptr || i == list->items.size()) {
                    refusal = "the list '" + op.id + "' has no item '" + op.value + "'";
                    break;
                }
                answer.fields.emplace_back(op.id, std::to_string(i));
            }
        }
        // A list refusal from above skips apply; an empty string from apply means that the dialog
        // took the answer.
        if (refusal.empty())
            refusal = apply(dialog, answer);
        if (refusal.empty()) {
            m_shown[me].result = answer.button;
            return answer.button;
        }
        m_shown[me].refusals.push_back(refusal);
    }
}

void ScriptedBackend::progress(const std::string& text) {
    m_progress.push_back(text);
}

}  // namespace mfc
