// The dialog form of the configuration programs' interaction, for ksgtwcfg: messages and
// errors in message boxes titled with the program's caption; while a configure or
// unconfigure step runs they are collected and shown together in one box when it ends, the
// progress window up meanwhile. Questions are never collected: a yes-or-no question is a box
// of its own at once. The console's questions are asked in the program's dialogs (the action,
// the web server, the virtual hosts with their preselection, the host name, the port, the
// administrator, the removal of the policy data), with "< Back" where the page allows it; a
// question that has no dialog answers 0x35F02001 and shows nothing. What is typed into a
// dialog is never logged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/mfc/backend.h"
#include "webplugin/config/config.h"
#include "webplugin/config/config_dialogs.h"

class GTWConfigWindowsIO : public GTWConfigIO {
  public:
    // The back end shows the dialogs; it outlives this object.
    explicit GTWConfigWindowsIO(mfc::Backend& backend);
    // Shows what is still collected.
    ~GTWConfigWindowsIO() override;

    uint32_t error(const char* text) override;
    uint32_t message(uint32_t id, ...) override;
    uint32_t askYesNo(uint32_t id, bool* answer) override;
    uint32_t chooseOne(uint32_t titleId, const char* const* items, uint32_t* index) override;
    uint32_t chooseSeveral(uint32_t titleId, const char* const* items,
                           std::string& indexes) override;
    uint32_t chooseSeveralById(uint32_t titleId, const uint32_t* ids,
                               std::string& indexes) override;
    uint32_t chooseOneById(uint32_t titleId, const uint32_t* ids, uint32_t* index) override;
    uint32_t promptString(uint32_t id, std::string& value, bool hidden) override;
    uint32_t promptNumber(uint32_t id, uint32_t* value) override;
    uint32_t promptCredentials(uint32_t nameId, uint32_t passwordId, std::string& name,
                               std::string& password) override;
    uint32_t flushMessages() override;
    uint32_t progress(uint32_t id) override;
    void beginStep(uint32_t id) override;
    void endStep() override;

  private:
    // Collects the text while buffered, else shows it in a box of its own.
    void show(const std::string& text);
    // The status a dialog's end gives its question: 0 (Next >), back or cancelled.
    static uint32_t outcome(int result);

    mfc::Backend& m_backend;
    std::string m_caption;
    std::string m_collected;
    std::unique_ptr<GTWProgressDlg> m_progress;
};
