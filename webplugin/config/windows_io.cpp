/*
 * Puts the engine's questions to the user as modal dialogs and message boxes of the back end,
 * returning a status and writing the answer to the caller's variable. A question with a dialog
 * fetches the page's Back permission and preselection with takePage, is recognised by its message
 * id, runs the dialog and copies the fields out unless it was cancelled. Messages pass through
 * show, which opens a box or, while buffering is on, adds to m_collected until flushMessages. The
 * progress window lives from beginStep to endStep.
 */
#include "webplugin/config/windows_io.h"

#include <openssl/crypto.h>

#include <cstdarg>
#include <vector>

#include "serviceability/svc/ks_svc.h"

namespace {

constexpr uint32_t kCaption = 0x35E1E100u;
// The console's questions that have a dialog.
constexpr uint32_t kActionPrompt = 0x35E1E089u;
constexpr uint32_t kPortPrompt = 0x35E1E08Au;
constexpr uint32_t kTypeTitle = 0x35E1E08Bu;
// The two title ids only tell which question is asked; the dialog shows the matching header id
// below instead.
constexpr uint32_t kProtectTitle = 0x35E1E094u;
constexpr uint32_t kUnprotectTitle = 0x35E1E095u;
constexpr uint32_t kRemoveQuestion = 0x35E1E0A4u;
constexpr uint32_t kHostPrompt = 0x35E1E0B2u;
constexpr uint32_t kAdminIdPrompt = 0x35E1E085u;
constexpr uint32_t kAdminPwdPrompt = 0x35E1E084u;
// The dialogs' own headers.
constexpr uint32_t kProtectHeader = 0x35E1E118u;
constexpr uint32_t kUnprotectHeader = 0x35E1E119u;
constexpr uint32_t kTypeHeader = 0x35E1E120u;
constexpr uint32_t kTypeLabel = 0x35E1E121u;

}  // namespace

GTWConfigWindowsIO::GTWConfigWindowsIO(mfc::Backend& backend)
    : m_backend(backend), m_caption(gtwcfg_catalogue_text(kCaption)) {}

// The progress window goes before the last box comes up. Virtual calls in a destructor stop at
// this class, so an override in a derived class would not be reached.
GTWConfigWindowsIO::~GTWConfigWindowsIO() {
    endStep();
    GTWConfigWindowsIO::flushMessages();
}

void GTWConfigWindowsIO::show(const std::string& text) {
    if (isBuffered()) {
        if (!m_collected.empty()) {
            // Joins two messages with a line feed. Texts that end in one themselves get an empty
            // line between them: "A\n" and "B\n" become "A\n\nB\n".
            m_collected += '\n';
        }
        m_collected += text;
        return;
    }
    m_backend.messageBox(text, m_caption, mfc::Buttons::Ok);
}

uint32_t GTWConfigWindowsIO::outcome(int result) {
    if (result == mfc::kOk) {
        return 0;
    }
    // Any result other than Ok and Back counts as cancelled.
    return result == mfc::kWizardBack ? GTWCFG_S_BACK : GTWCFG_S_CANCELLED;
}

uint32_t GTWConfigWindowsIO::error(const char* text) {
    show(text);
    // The text is passed as an argument and not as the format, so a percent sign in it is logged
    // as it stands.
    log("%s", text);
    return 0;
}

uint32_t GTWConfigWindowsIO::message(uint32_t id, ...) {
    va_list ap;
    va_start(ap, id);
    va_list again;
    // The arguments are read twice, for the box and for the log. Formatting uses up the first
    // list, so the copy has to be made before it.
    va_copy(again, ap);
    char* text = ks_vsprintf_utf8(id, ap);
    va_end(ap);
    if (text == nullptr) {
        // Without a text nothing is shown or logged, but the copied list must still be ended.
        va_end(again);
        return GTWCFG_S_NO_MEMORY;
    }
    show(text);
    ks_free(text);
    vlogMessage(id, again);
    va_end(again);
    return 0;
}

// On entry *answer is the default of the removal dialog. It is overwritten after Next or Back and
// left alone on cancel.
uint32_t GTWConfigWindowsIO::askYesNo(uint32_t id, bool* answer) {
    bool back = false;
    std::string preselected;
    takePage(&back, &preselected);
    if (id == kRemoveQuestion) {
        GTWCleanObjSpaceDlg dlg(back, *answer);
        int result = dlg.runModal(m_backend);
        if (result == mfc::kOk || result == mfc::kWizardBack) {
            *answer = dlg.getRemove();
        }
        return outcome(result);
    }
    std::string question = gtwcfg_catalogue_text(id);
    // An empty text is taken as a failed catalogue lookup, so no box with a bare question mark
    // appears.
    if (question.empty()) {
        return GTWCFG_S_NO_MEMORY;
    }
    // The question mark is added here, so the catalogue text must not bring its own.
    int result = m_backend.messageBox(question + "?", m_caption, mfc::Buttons::YesNoCancel,
                                      mfc::Dialog::Icon::Question);
    // No is an answer like Yes and returns 0; only the third way out is a cancel. This box has no
    // Back.
    if (result == mfc::kYes || result == mfc::kNo) {
        *answer = result == mfc::kYes;
        return 0;
    }
    return GTWCFG_S_CANCELLED;
}

uint32_t GTWConfigWindowsIO::chooseOne(uint32_t, const char* const*, uint32_t*) {
    return GTWCFG_S_NOT_SUPPORTED;
}

uint32_t GTWConfigWindowsIO::chooseSeveralById(uint32_t, const uint32_t*, std::string&) {
    return GTWCFG_S_NOT_SUPPORTED;
}

uint32_t GTWConfigWindowsIO::chooseSeveral(uint32_t titleId, const char* const* items,
                                           std::string& indexes) {
    bool back = false;
    std::string preselected;
    // Runs before the id is tested, so it happens for a refused question too.
    takePage(&back, &preselected);
    if (titleId != kProtectTitle && titleId != kUnprotectTitle) {
        return GTWCFG_S_NOT_SUPPORTED;
    }
    GTWVirtualHostsDlg dlg(preselected, back,
                           titleId == kProtectTitle ? kProtectHeader : kUnprotectHeader);
    // The dialog sorts its hosts, so the caller's order is kept here to turn the chosen names back
    // into indexes.
    std::vector<std::string> offered;
    for (const char* const* item = items; *item != nullptr; ++item) {
        offered.emplace_back(*item);
        dlg.addHost(*item);
    }
    int result = dlg.runModal(m_backend);
    if (result != mfc::kOk && result != mfc::kWizardBack) {
        return GTWCFG_S_CANCELLED;
    }
    // Reached only after Next or Back, so a cancel leaves the caller's old text in place.
    indexes.clear();
    dlg.rewindSelection();
    while (const char* host = dlg.nextSelectedHost()) {
        for (size_t i = 0; i < offered.size(); ++i) {
            // Compares the text, and the first match wins, so a name offered twice gives its first
            // index. With www3 and www2 offered and both chosen, the dialog names www2 first and
            // the result is "1 0 ".
            if (offered[i] == host) {
                indexes += std::to_string(i) + " ";
                break;
            }
        }
    }
    return outcome(result);
}

uint32_t GTWConfigWindowsIO::chooseOneById(uint32_t titleId, const uint32_t* ids, uint32_t* index) {
    bool back = false;
    std::string preselected;
    takePage(&back, &preselected);
    if (titleId != kTypeTitle) {
        return GTWCFG_S_NOT_SUPPORTED;
    }
    GTWSingletonListDlg dlg(back, kTypeHeader, kTypeLabel);
    // Each choice shown as its text up to its last line break.
    std::vector<std::string> shown;
    // The list ends with GTWCFG_END_OF_IDS, which the caller must supply.
    for (const uint32_t* id = ids; *id != GTWCFG_END_OF_IDS; ++id) {
        std::string text = gtwcfg_catalogue_text(*id);
        size_t nl = text.rfind('\n');
        // "Apache\n" is shown as "Apache"; a text without a line feed stays whole. The shortened
        // form is kept because the dialog returns it as the selection.
        shown.push_back(nl == std::string::npos ? text : text.substr(0, nl));
        dlg.addItem(shown.back());
    }
    int result = dlg.runModal(m_backend);
    if (result != mfc::kOk && result != mfc::kWizardBack) {
        return GTWCFG_S_CANCELLED;
    }
    std::string chosen;
    // Back is possible with nothing chosen. getSelection then fails and *index keeps its value.
    if (dlg.getSelection(chosen) == 0) {
        for (size_t i = 0; i < shown.size(); ++i) {
            if (shown[i] == chosen) {
                *index = static_cast<uint32_t>(i);
                break;
            }
        }
    }
    return outcome(result);
}

uint32_t GTWConfigWindowsIO::promptString(uint32_t id, std::string& value, bool hidden) {
    bool back = false;
    std::string preselected;
    takePage(&back, &preselected);
    if (id == kActionPrompt && !hidden) {
        GTWConfigActionDlg dlg;
        // This dialog offers no Back, so anything but Ok is a cancel.
        if (dlg.runModal(m_backend) != mfc::kOk) {
            return GTWCFG_S_CANCELLED;
        }
        // The caller gets the letter that would be typed at the console prompt.
        value.assign(1, dlg.isConfigure() ? 'c' : 'u');
        return 0;
    }
    if (id == kHostPrompt && !hidden) {
        GTWHostNameDlg dlg(back, value);
        int result = dlg.runModal(m_backend);
        if (result == mfc::kOk || result == mfc::kWizardBack) {
            value = dlg.getHostName();
        }
        return outcome(result);
    }
    return GTWCFG_S_NOT_SUPPORTED;
}

uint32_t GTWConfigWindowsIO::promptNumber(uint32_t id, uint32_t* value) {
    bool back = false;
    std::string preselected;
    takePage(&back, &preselected);
    if (id != kPortPrompt) {
        return GTWCFG_S_NOT_SUPPORTED;
    }
    // *value is the proposed port and must be set by the caller. With 7237 proposed, typing 8080
    // and pressing Back returns 8080, while Cancel leaves 7237.
    GTWAznPortDlg dlg(back, *value);
    int result = dlg.runModal(m_backend);
    // The port typed is kept after "< Back" too.
    if (result == mfc::kOk || result == mfc::kWizardBack) {
        *value = dlg.getPort();
    }
    return outcome(result);
}

uint32_t GTWConfigWindowsIO::promptCredentials(uint32_t nameId, uint32_t passwordId,
                                               std::string& name, std::string& password) {
    // Both ids must match; any other pair is left to the base class, before takePage is called.
    if (nameId != kAdminIdPrompt || passwordId != kAdminPwdPrompt) {
        return GTWConfigIO::promptCredentials(nameId, passwordId, name, password);
    }
    bool back = false;
    std::string preselected;
    takePage(&back, &preselected);
    GTWKSAdminDlg dlg(back, name, password);
    int result = dlg.runModal(m_backend);
    if (result == mfc::kOk || result == mfc::kWizardBack) {
        name = dlg.getName();
        // Overwrites the old password's bytes first, since the assignment may release or reuse
        // that memory without clearing it. OPENSSL_cleanse is not dropped by the optimizer as a
        // plain memset could be.
        OPENSSL_cleanse(password.data(), password.size());
        password = dlg.getPassword();
    }
    return outcome(result);
}

uint32_t GTWConfigWindowsIO::flushMessages() {
    if (!m_collected.empty()) {
        std::string all = std::move(m_collected);
        // A moved-from string has no guaranteed content. Clearing it ensures that the next flush,
        // such as the one in the destructor, does not show the same messages again.
        m_collected.clear();
        m_backend.messageBox(all, m_caption, mfc::Buttons::Ok);
    }
    return 0;
}

uint32_t GTWConfigWindowsIO::progress(uint32_t id) {
    logMessage(id);
    return 0;
}

void GTWConfigWindowsIO::beginStep(uint32_t id) {
    m_progress = std::make_unique<GTWProgressDlg>(m_backend);
    // The text is set before start, so the window has it from the beginning.
    m_progress->setMessage(id);
    m_progress->start();
}

void GTWConfigWindowsIO::endStep() {
    // Does nothing when no step is running, so the destructor can call it after the step has
    // already ended.
    m_progress.reset();
}
