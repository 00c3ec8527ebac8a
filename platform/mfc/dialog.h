// The dialogs of the configuration programs as data: a dialog is a title, texts, controls and
// buttons; a back end shows it modally and answers with the id of the button pressed, having
// written the user's values into the controls. The checks of an answer (which button may be
// pressed, digit-only edits, list selections) live here, so that every back end applies the
// same ones, and so does the page that shows a dialog.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace mfc {

// Dialog results and message-box answers.
inline constexpr int kOk = 1;
inline constexpr int kCancel = 2;
inline constexpr int kYes = 6;
inline constexpr int kNo = 7;
// The Back buttons of the two programs' wizard pages.
inline constexpr int kBack = 1010;
inline constexpr int kWizardBack = 1063;

enum class ControlKind {
    Label,  // a text
    Edit,   // a one-line edit
    Check,  // a check box; its value is "1" or ""
    List,   // a list of items, single- or multi-select
    Path,   // an edit for a file or folder path (the picker of a desktop)
};

struct Control {
    ControlKind kind = ControlKind::Label;
    std::string id{};     // the form name; unique in its dialog
    std::string label{};  // the text shown before it (the text itself for a Label)
    std::string value{};  // Edit, Check, Path: the current value
    bool digitsOnly = false;
    bool masked = false;  // shown as dots, never sent back into a page
    bool enabled = true;
    std::size_t maxLength = 0;  // 0: no limit
    bool folder = false;        // Path: a folder rather than a file
    bool multi = false;         // List: several items may be chosen
    bool sorted = false;        // List: items kept in byte order as they are added
    std::vector<std::string> items{};
    std::vector<bool> selected{};  // List: one flag per item

    // Adds an item (in its sorted place for a sorted list); returns its index.
    std::size_t addItem(const std::string& text, bool select = false);
    std::vector<std::string> selection() const;
    bool anySelected() const;
};

struct Button {
    int id = kOk;
    std::string text{};
    bool enabled = true;
    // The id of a list that must have a selection for the button to be pressed ("Next >" of a
    // list page); empty: none.
    std::string needsSelection{};
};

struct Dialog {
    std::string title;
    std::string text;  // the message above the controls; "\n" breaks lines
    std::vector<Control> controls;
    std::vector<Button> buttons;
    std::string help;  // shown on request beside the dialog; empty: no help
    enum class Icon { None, Information, Question, Warning, Error } icon = Icon::None;

    Control* control(const std::string& id);
    const Control* control(const std::string& id) const;
    Control& add(Control c);
    void addButton(int id, std::string text, bool enabled = true);
};

// Message-box styles.
enum class Buttons { Ok, OkCancel, YesNo, YesNoCancel };
Dialog messageBox(const std::string& text, const std::string& caption, Buttons buttons,
                  Dialog::Icon icon = Dialog::Icon::None);

// One answer to a dialog as a front end received it: the button and the submitted fields in
// the order they came (a multi-select list sends one field per chosen item, by its index).
struct Answer {
    int button = 0;
    std::vector<std::pair<std::string, std::string>> fields{};
    // A page's form sends every field, and nothing for an unticked box or a list without a
    // choice: those are then cleared. A script names only what it changes (complete false).
    bool complete = true;
};

// Checks an answer against the dialog and, when it passes, writes its values into the
// controls. Returns the empty text on success, else why the answer was refused (the dialog is
// then unchanged). A field for a disabled control is refused; unknown names are ignored.
std::string apply(Dialog& dialog, const Answer& answer);

// Text with &, <, >, " and ' replaced by their character references.
std::string escapeHtml(const std::string& text);

// The HTML page of a dialog: a form posting to `action` with the hidden field "seq" holding
// `seq` (so that an answer to an earlier page is told apart), and `error` (if any) shown above
// the controls. Every text of the dialog is escaped; masked values are never written. With an
// `alive` address the page posts to it every `aliveMs` milliseconds while it is open.
std::string renderPage(const Dialog& dialog, const std::string& action, unsigned long seq,
                       const std::string& error, const std::string& progress,
                       const std::string& alive = std::string(), unsigned aliveMs = 0);

}  // namespace mfc
