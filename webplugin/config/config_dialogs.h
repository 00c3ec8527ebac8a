// The dialogs of the plug-in configuration program ksgtwcfg, built on the dialog layer: each
// sets up its page from the catalogue's texts (the program's caption, "< Back", "Next >" and
// "Cancel"), runs modally on a back end and holds the user's answer for its caller. A dialog
// ends with 1 (Next >), 1063 (< Back, enabled only when the caller allows it) or anything else
// (cancelled). The control names are the numbers of the program's dialog templates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/mfc/backend.h"

// The catalogue text of a message without arguments; empty when it has none.
std::string gtwcfg_catalogue_text(uint32_t id);

class GTWConfigDialog {
  public:
    virtual ~GTWConfigDialog() = default;
    // Shows the dialog until it is answered; returns the button that ended it.
    int runModal(mfc::Backend& backend);
    const mfc::Dialog& dialog() const { return m_dialog; }

  protected:
    // withBack: the dialog has a "< Back" button, enabled when backEnabled.
    GTWConfigDialog(bool withBack, bool backEnabled, uint32_t headerId);
    // Called before the dialog shows, to fill its lists.
    virtual void prepare() {}

    mfc::Dialog m_dialog;
};

// Configure or unconfigure; Configure is chosen at first.
class GTWConfigActionDlg : public GTWConfigDialog {
  public:
    GTWConfigActionDlg();
    bool isConfigure() const;
};

// The port for authorization database updates, digits only.
class GTWAznPortDlg : public GTWConfigDialog {
  public:
    GTWAznPortDlg(bool backEnabled, uint32_t port);
    // The edit's leading decimal digits; 0 without any.
    uint32_t getPort() const;
};

class GTWHostNameDlg : public GTWConfigDialog {
  public:
    GTWHostNameDlg(bool backEnabled, const std::string& hostName);
    std::string getHostName() const;
};

// The administrator's name and password; the password's edit is masked and never shown.
class GTWKSAdminDlg : public GTWConfigDialog {
  public:
    GTWKSAdminDlg(bool backEnabled, const std::string& name, const std::string& password);
    ~GTWKSAdminDlg() override;
    std::string getName() const;
    std::string getPassword() const;
};

// Whether to remove the plug-in's information from the policy database.
class GTWCleanObjSpaceDlg : public GTWConfigDialog {
  public:
    GTWCleanObjSpaceDlg(bool backEnabled, bool remove);
    bool getRemove() const;
};

// The virtual hosts to protect or unprotect: a sorted list of several choices, the
// preselected hosts (a comma list, found without regard to case) chosen at first. "Next >"
// needs at least one host chosen.
class GTWVirtualHostsDlg : public GTWConfigDialog {
  public:
    GTWVirtualHostsDlg(const std::string& preselected, bool backEnabled, uint32_t headerId);
    void addHost(const std::string& host);
    // The chosen hosts in list order, one per call, then null.
    const char* nextSelectedHost();
    void rewindSelection() { m_next = 0; }

  protected:
    void prepare() override;

  private:
    std::vector<std::string> m_hosts;
    std::vector<std::string> m_preselected;
    std::vector<std::string> m_selection;
    bool m_converted = false;
    std::size_t m_next = 0;
};

// One item of a sorted list, none chosen at first; "Next >" needs a choice.
class GTWSingletonListDlg : public GTWConfigDialog {
  public:
    GTWSingletonListDlg(bool backEnabled, uint32_t headerId, uint32_t labelId);
    void addItem(const std::string& item);
    // 0 with the chosen item, 0x35F02002 when none was chosen.
    uint32_t getSelection(std::string& item) const;

  protected:
    void prepare() override;

  private:
    std::vector<std::string> m_items;
};

// The progress window of the configure and unconfigure steps: shown while no dialog waits.
class GTWProgressDlg {
  public:
    explicit GTWProgressDlg(mfc::Backend& backend) : m_backend(backend) {}
    ~GTWProgressDlg() { end(); }
    GTWProgressDlg(const GTWProgressDlg&) = delete;
    GTWProgressDlg& operator=(const GTWProgressDlg&) = delete;
    void setMessage(uint32_t id) { m_text = gtwcfg_catalogue_text(id); }
    void start();
    void end();

  private:
    mfc::Backend& m_backend;
    std::string m_text;
    bool m_shown = false;
};
