#include "webplugin/config/config_dialogs.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>

#include "serviceability/svc/ks_svc.h"
#include "webplugin/config/config.h"
#include "webplugin/config/web_config.h"

namespace {

constexpr uint32_t kCaption = 0x35E1E100u;
constexpr uint32_t kNext = 0x35E1E102u;
constexpr uint32_t kBackText = 0x35E1E103u;
constexpr uint32_t kCancelText = 0x35E1E104u;
constexpr uint32_t kPortHeader = 0x35E1E105u;
constexpr uint32_t kPortLabel = 0x35E1E106u;
constexpr uint32_t kActionHeader = 0x35E1E107u;
constexpr uint32_t kConfigure = 0x35E1E108u;
constexpr uint32_t kUnconfigure = 0x35E1E109u;
constexpr uint32_t kAdminHeader = 0x35E1E112u;
constexpr uint32_t kAdminName = 0x35E1E113u;
constexpr uint32_t kAdminPassword = 0x35E1E114u;
constexpr uint32_t kHostsLabel = 0x35E1E11Au;
constexpr uint32_t kYes = 0x35E1E11Bu;
constexpr uint32_t kNo = 0x35E1E11Cu;
constexpr uint32_t kRemoveHeader = 0x35E1E11Du;
constexpr uint32_t kHostHeader = 0x35E1E11Eu;
constexpr uint32_t kHostLabel = 0x35E1E11Fu;

// The names of the controls, after the template's numbers.
const char kEdit[] = "1000";
const char kHostList[] = "1004";
const char kActionChoice[] = "1005";
const char kSingleList[] = "1013";
const char kRemoveChoice[] = "1021";
const char kAdminNameEdit[] = "1027";
const char kAdminPasswordEdit[] = "1028";

mfc::Control edit(const char* id, uint32_t labelId, const std::string& value) {
    mfc::Control c;
    c.kind = mfc::ControlKind::Edit;
    c.id = id;
    c.label = gtwcfg_catalogue_text(labelId);
    c.value = value;
    return c;
}

// A choice between two texts, shown as a list of one selection (the template's radio
// buttons).
mfc::Control twoWayChoice(const char* id, uint32_t first, uint32_t second, bool firstChosen) {
    mfc::Control c;
    c.kind = mfc::ControlKind::List;
    c.id = id;
    c.addItem(gtwcfg_catalogue_text(first), firstChosen);
    c.addItem(gtwcfg_catalogue_text(second), !firstChosen);
    return c;
}

bool firstChosen(const mfc::Dialog& d, const char* id) {
    const mfc::Control* c = d.control(id);
    return c != nullptr && !c->selected.empty() && c->selected[0];
}

std::string valueOf(const mfc::Dialog& d, const char* id) {
    const mfc::Control* c = d.control(id);
    return c != nullptr ? c->value : std::string();
}

bool sameNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && gtwcfg_equals_nocase(a, b.c_str());
}

// The "Next >" button that needs a choice in the list.
void needsChoice(mfc::Dialog& d, const char* list) {
    for (mfc::Button& b : d.buttons) {
        if (b.id == mfc::kOk) {
            b.needsSelection = list;
        }
    }
}

// A sorted list whose "Next >" needs a choice.
void addSortedList(mfc::Dialog& d, const char* id, uint32_t labelId, bool multi) {
    mfc::Control c;
    c.kind = mfc::ControlKind::List;
    c.id = id;
    c.label = gtwcfg_catalogue_text(labelId);
    c.multi = multi;
    c.sorted = true;
    d.add(std::move(c));
    needsChoice(d, id);
}

// Fills the list anew with the items, none chosen; returns it.
mfc::Control* refill(mfc::Dialog& d, const char* id, const std::vector<std::string>& items) {
    mfc::Control* list = d.control(id);
    list->items.clear();
    list->selected.clear();
    for (const std::string& item : items) {
        list->addItem(item);
    }
    return list;
}

}  // namespace

std::string gtwcfg_catalogue_text(uint32_t id) {
    char* text = ks_sprintf_utf8(id);
    std::string out = text != nullptr ? text : "";
    ks_free(text);
    return out;
}

GTWConfigDialog::GTWConfigDialog(bool withBack, bool backEnabled, uint32_t headerId) {
    m_dialog.title = gtwcfg_catalogue_text(kCaption);
    m_dialog.text = gtwcfg_catalogue_text(headerId);
    if (withBack) {
        m_dialog.addButton(mfc::kWizardBack, gtwcfg_catalogue_text(kBackText), backEnabled);
    }
    m_dialog.addButton(mfc::kOk, gtwcfg_catalogue_text(kNext));
    m_dialog.addButton(mfc::kCancel, gtwcfg_catalogue_text(kCancelText));
}

int GTWConfigDialog::runModal(mfc::Backend& backend) {
    prepare();
    return backend.runModal(m_dialog);
}

GTWConfigActionDlg::GTWConfigActionDlg() : GTWConfigDialog(false, false, kActionHeader) {
    m_dialog.add(twoWayChoice(kActionChoice, kConfigure, kUnconfigure, true));
    needsChoice(m_dialog, kActionChoice);
}

bool GTWConfigActionDlg::isConfigure() const {
    return firstChosen(m_dialog, kActionChoice);
}

GTWAznPortDlg::GTWAznPortDlg(bool backEnabled, uint32_t port)
    : GTWConfigDialog(true, backEnabled, kPortHeader) {
    mfc::Control& c = m_dialog.add(edit(kEdit, kPortLabel, std::to_string(port)));
    c.digitsOnly = true;
    c.maxLength = 10;
}

uint32_t GTWAznPortDlg::getPort() const {
    return static_cast<uint32_t>(std::strtoul(valueOf(m_dialog, kEdit).c_str(), nullptr, 10));
}

GTWHostNameDlg::GTWHostNameDlg(bool backEnabled, const std::string& hostName)
    : GTWConfigDialog(true, backEnabled, kHostHeader) {
    m_dialog.add(edit(kEdit, kHostLabel, hostName));
}

std::string GTWHostNameDlg::getHostName() const {
    return valueOf(m_dialog, kEdit);
}

GTWKSAdminDlg::GTWKSAdminDlg(bool backEnabled, const std::string& name, const std::string& password)
    : GTWConfigDialog(true, backEnabled, kAdminHeader) {
    m_dialog.add(edit(kAdminNameEdit, kAdminName, name));
    m_dialog.add(edit(kAdminPasswordEdit, kAdminPassword, password)).masked = true;
}

GTWKSAdminDlg::~GTWKSAdminDlg() {
    if (mfc::Control* c = m_dialog.control(kAdminPasswordEdit)) {
        OPENSSL_cleanse(c->value.data(), c->value.size());
    }
}

std::string GTWKSAdminDlg::getName() const {
    return valueOf(m_dialog, kAdminNameEdit);
}

std::string GTWKSAdminDlg::getPassword() const {
    return valueOf(m_dialog, kAdminPasswordEdit);
}

GTWCleanObjSpaceDlg::GTWCleanObjSpaceDlg(bool backEnabled, bool remove)
    : GTWConfigDialog(true, backEnabled, kRemoveHeader) {
    m_dialog.add(twoWayChoice(kRemoveChoice, kYes, kNo, remove));
    needsChoice(m_dialog, kRemoveChoice);
}

bool GTWCleanObjSpaceDlg::getRemove() const {
    return firstChosen(m_dialog, kRemoveChoice);
}

GTWVirtualHostsDlg::GTWVirtualHostsDlg(const std::string& preselected, bool backEnabled,
                                       uint32_t headerId)
    : GTWConfigDialog(true, backEnabled, headerId), m_preselected(gtwcfg_split_list(preselected)) {
    addSortedList(m_dialog, kHostList, kHostsLabel, true);
}

void GTWVirtualHostsDlg::addHost(const std::string& host) {
    m_hosts.push_back(host);
}

void GTWVirtualHostsDlg::prepare() {
    mfc::Control* list = refill(m_dialog, kHostList, m_hosts);
    for (const std::string& want : m_preselected) {
        for (std::size_t i = 0; i < list->items.size(); ++i) {
            if (sameNoCase(list->items[i], want)) {
                list->selected[i] = true;
                break;
            }
        }
    }
    m_converted = false;
    m_next = 0;
}

const char* GTWVirtualHostsDlg::nextSelectedHost() {
    if (!m_converted) {
        m_selection = m_dialog.control(kHostList)->selection();
        m_converted = true;
    }
    return m_next < m_selection.size() ? m_selection[m_next++].c_str() : nullptr;
}

GTWSingletonListDlg::GTWSingletonListDlg(bool backEnabled, uint32_t headerId, uint32_t labelId)
    : GTWConfigDialog(true, backEnabled, headerId) {
    addSortedList(m_dialog, kSingleList, labelId, false);
}

void GTWSingletonListDlg::addItem(const std::string& item) {
    m_items.push_back(item);
}

void GTWSingletonListDlg::prepare() {
    refill(m_dialog, kSingleList, m_items);
}

uint32_t GTWSingletonListDlg::getSelection(std::string& item) const {
    std::vector<std::string> chosen = m_dialog.control(kSingleList)->selection();
    if (chosen.empty()) {
        return GTWCFG_S_NOT_AVAILABLE;
    }
    item = chosen.front();
    return 0;
}

void GTWProgressDlg::start() {
    m_backend.progress(m_text.empty() ? std::string(" ") : m_text);
    m_shown = true;
}

void GTWProgressDlg::end() {
    if (m_shown) {
        m_backend.progress({});
        m_shown = false;
    }
}
