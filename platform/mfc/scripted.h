// The scripted back end: answers dialogs from a response script and records every dialog it
// was shown, for the programs' tests and unattended runs.
//
// A script is one command per line ("#" starts a comment line); the commands up to a "press"
// make one answer:
//   expect <text>        the dialog's title or text must contain <text>
//   set <id> <value>     types the value (the rest of the line) into an edit or path field
//   tick <id> | untick <id>
//   choose <id> <item>   adds the item (by its text) to the list's selection; the first choose
//                        of an answer replaces the earlier selection
//   press <button>       a button id, or ok, cancel, yes, no, back, wizard-back
// An answer the dialog refuses is recorded and the next one is tried on the same dialog; when
// the script has ended, or an "expect" fails, the dialog is cancelled.
#pragma once

#include <string>
#include <vector>

#include "platform/mfc/backend.h"

namespace mfc {

class ScriptedBackend : public Backend {
  public:
    struct Shown {
        Dialog dialog;  // as shown, before the answer
        int result = 0;
        std::vector<std::string> refusals;  // why answers to it were refused
    };

    // Empty on success, else the line that could not be read.
    std::string load(const std::string& script);
    std::string loadFile(const std::string& path);

    int runModal(Dialog& dialog) override;
    void progress(const std::string& text) override;

    const std::vector<Shown>& shown() const { return m_shown; }
    const std::vector<std::string>& progressTexts() const { return m_progress; }
    // Script trouble: an expectation not met, the script ended while a dialog waited.
    const std::vector<std::string>& problems() const { return m_problems; }

  private:
    struct Op {
        std::string verb, id, value;
    };
    struct Step {
        std::vector<Op> ops;
        int button = 0;
    };
    std::vector<Step> m_steps;
    std::size_t m_next = 0;
    std::vector<Shown> m_shown;
    std::vector<std::string> m_progress;
    std::vector<std::string> m_problems;
};

}  // namespace mfc
