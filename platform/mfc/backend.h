// How the configuration programs show their dialogs: a back end runs one dialog modally at a
// time on the engine's thread and keeps a modeless progress window. The programs take the page
// back end (makePageBackend); tests take the scripted one (scripted.h).
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "platform/mfc/dialog.h"

namespace mfc {

class Backend {
  public:
    virtual ~Backend() = default;
    // Shows the dialog until the user answers it; returns the button id, the controls holding
    // the user's values. Answers that apply() refuses are shown back, never returned.
    virtual int runModal(Dialog& dialog) = 0;
    // Shows the text in the progress window; the empty text closes it.
    virtual void progress(const std::string& text) = 0;

    int messageBox(const std::string& text, const std::string& caption, Buttons buttons,
                   Dialog::Icon icon = Dialog::Icon::None) {
        Dialog d = mfc::messageBox(text, caption, buttons, icon);
        return runModal(d);
    }
};

// The page back end: serves the dialogs as pages on 127.0.0.1 under a random token and writes
// their address once to `announce`. Null (with the reason in *error) when it cannot listen.
// Defined by the page server that the programs link.
std::unique_ptr<Backend> makePageBackend(std::ostream& announce, std::string* error);

}  // namespace mfc
