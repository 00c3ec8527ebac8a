// The dialog form of the configuration programs' interaction through the scripted back end:
// messages in boxes (collected during a configure step, a question shown at once), each help
// text in a box of its own, the console's questions asked in the program's dialogs with their
// defaults, Back and cancel, and the virtual-host dialog's preselection.
#include "webplugin/config/windows_io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mfc/scripted.h"
#include "platform/svcmgr/svcmgr.h"
#include "webplugin/config/config_dialogs.h"
#include "webplugin/config/testing_io.h"

namespace {

using namespace gtwcfg_test;

constexpr uint32_t kBack = 0x35E1E1A5u;
constexpr uint32_t kCancelled = 0x35E1E195u;
constexpr uint32_t kNotSupported = 0x35F02001u;

mfc::ScriptedBackend scripted(const std::string& script) {
    mfc::ScriptedBackend b;
    EXPECT_EQ(b.load(script), "");
    return b;
}

const mfc::Button* button(const mfc::Dialog& d, int id) {
    for (const mfc::Button& b : d.buttons) {
        if (b.id == id) {
            return &b;
        }
    }
    return nullptr;
}

// Answers each dialog with the next form as a page would send it (every field; nothing for a
// list without a choice), recording why forms were refused.
class FormBackend : public mfc::Backend {
  public:
    std::vector<mfc::Answer> forms;
    std::vector<std::string> refusals;
    std::vector<std::string> pages;  // each dialog's page after the refused forms
    int runModal(mfc::Dialog& d) override {
        while (!forms.empty()) {
            mfc::Answer a = forms.front();
            forms.erase(forms.begin());
            std::string why = mfc::apply(d, a);
            if (why.empty()) {
                return a.button;
            }
            refusals.push_back(why);
            pages.push_back(mfc::renderPage(d, "/t/answer", 1, why, ""));
        }
        return mfc::kCancel;
    }
    void progress(const std::string&) override {}
};

// The proxy configuration that reports before and after a question of its configure step.
class AskingProxy : public StubProxy {
  public:
    AskingProxy(StubScript& script, GTWWebConfig& web) : StubProxy(script, web) {}
    uint32_t configure(bool first) override {
        m_io->message(0x35E1E0E8u, "before the question");
        bool answer = false;
        if (uint32_t st = m_io->askYesNo(0x35E1E0A5u, &answer); st != 0) {
            return st;
        }
        answered = answer;
        m_io->message(0x35E1E0E8u, "after the question");
        return StubProxy::configure(first);
    }
    static inline bool answered = false;
};

class DialogIO : public ::testing::Test {
  protected:
    void SetUp() override {
        resetRoot(true);
        writeFile(confPath() + ".template", "[gtwconfig]\nversion = 7.0.0.2\n");
    }
    void TearDown() override { GTWWebConfig::setFactory(nullptr); }

    uint32_t runEngine(mfc::Backend& backend, std::vector<std::string> args) {
        StubFactory factory(m_script);
        GTWWebConfig::setFactory(&factory);
        svcmgr::FakeManager services(stoppedThenRunning());
        uint32_t st;
        {
            GTWConfigWindowsIO io(backend);
            GTWConfigMain engine;
            engine.setServiceManager(&services);
            engine.setServiceWait(500, 5);
            engine.setProxyFactory([this](GTWWebConfig& web) -> std::unique_ptr<GTWConfig> {
                return std::make_unique<AskingProxy>(m_script, web);
            });
            Args a(std::move(args));
            st = engine.run(io, a.argc(), a.argv.data());
        }
        GTWWebConfig::setFactory(nullptr);
        return st;
    }

    StubScript m_script;
};

TEST_F(DialogIO, ConfigureStepCollectsItsMessagesWhileAQuestionShowsAtOnce) {
    mfc::ScriptedBackend b = scripted(
        "expect Do you want to continue and force the unconfiguration?\npress yes\n"
        "expect before the question\npress ok\n");
    EXPECT_EQ(runEngine(b, {"-action", "config", "-interactive", "no"}), 0u);
    EXPECT_TRUE(b.problems().empty()) << b.problems().front();
    EXPECT_TRUE(AskingProxy::answered);
    ASSERT_EQ(b.shown().size(), 2u);

    const mfc::Dialog& question = b.shown()[0].dialog;
    EXPECT_EQ(question.title, "Orvane Security Sentrix Plug-in for Web Servers");
    EXPECT_EQ(question.icon, mfc::Dialog::Icon::Question);
    ASSERT_EQ(question.buttons.size(), 3u);
    EXPECT_EQ(question.buttons[0].id, mfc::kYes);
    EXPECT_EQ(question.buttons[2].id, mfc::kCancel);
    EXPECT_EQ(question.text.find("before the question"), std::string::npos);

    // Everything the step said, one message after the other in the box at its end; the
    // progress messages only in the log, the progress window up during the step.
    const std::string& all = b.shown()[1].dialog.text;
    EXPECT_EQ(all,
              "QLBCO0232E   The virtual host 'before the question' does not exist.\n\n"
              "QLBCO0232E   The virtual host 'after the question' does not exist.\n\n"
              "QLBCO0157I   Note: The Web server must be restarted before the configuration "
              "changes will take effect.\n\n"
              "QLBCO0153I   The plug-in configuration was successful.\n");
    ASSERT_EQ(b.progressTexts().size(), 2u);
    EXPECT_NE(b.progressTexts()[0].find("QLBCO0130I"), std::string::npos);
    EXPECT_EQ(b.progressTexts()[1], "");
    std::string log = readFile(logDir() + "msg__ksgtwcfg_utf8.log");
    for (const char* logged : {"Plug-in for Web Servers configuration\n\n", "QLBCO0129I",
                               "QLBCO0130I", "QLBCO0074I", "'after the question'"}) {
        EXPECT_NE(log.find(logged), std::string::npos) << logged;
    }
    EXPECT_EQ(log.find("continue and force"), std::string::npos) << "questions are not logged";
}

TEST_F(DialogIO, ACancelledQuestionInTheStepStillShowsWhatWasCollected) {
    // The failed first configuration is rolled back: its own box follows.
    mfc::ScriptedBackend b = scripted("press cancel\npress ok\npress ok\n");
    EXPECT_EQ(runEngine(b, {"-action", "config", "-interactive", "no"}), kCancelled);
    ASSERT_EQ(b.shown().size(), 3u);
    EXPECT_EQ(b.shown()[1].dialog.text,
              "QLBCO0232E   The virtual host 'before the question' does not exist.\n\n"
              "QLBCO0242E   The configuration was not successful.\n");
    EXPECT_NE(b.shown()[2].dialog.text.find("QLBCO0154I"), std::string::npos)
        << b.shown()[2].dialog.text;
    EXPECT_FALSE(exists(confPath()));
}

TEST_F(DialogIO, EachHelpTextInABoxOfItsOwn) {
    mfc::ScriptedBackend b = scripted("press ok\npress ok\npress ok\n");
    EXPECT_EQ(runEngine(b, {"-action", "config", "-help", "admin_id,auth_port"}), 0u);
    ASSERT_EQ(b.shown().size(), 2u);
    EXPECT_EQ(b.shown()[0].dialog.text, gtwcfg_catalogue_text(0x35E1E147u));
    EXPECT_EQ(b.shown()[1].dialog.text, gtwcfg_catalogue_text(0x35E1E149u));
    for (const auto& s : b.shown()) {
        ASSERT_EQ(s.dialog.buttons.size(), 1u);
        EXPECT_EQ(s.dialog.buttons[0].id, mfc::kOk);
    }

    // The whole listing: the usage, the header and every help text of both tables, one box
    // each.
    mfc::ScriptedBackend all;
    std::string oks;
    for (int i = 0; i < 40; ++i) {
        oks += "press ok\n";
    }
    ASSERT_EQ(all.load(oks), "");
    EXPECT_EQ(runEngine(all, {"-help"}), 0u);
    EXPECT_EQ(all.shown().size(), 1u + 2u + 20u + 11u);
    EXPECT_EQ(all.shown()[0].dialog.text.find("\nUsage: "), 0u) << all.shown()[0].dialog.text;
}

TEST_F(DialogIO, TheActionDialogAsksWhenNoActionIsGiven) {
    // Unconfigure on an unconfigured machine: the box saying so follows the choice.
    mfc::ScriptedBackend b = scripted(
        "expect Specify the action to be performed.\nchoose 1005 Unconfigure\npress ok\n"
        "press ok\n");
    EXPECT_EQ(runEngine(b, {}), 0x35E1E1A4u);
    ASSERT_EQ(b.shown().size(), 2u);
    const mfc::Dialog& action = b.shown()[0].dialog;
    EXPECT_EQ(action.control("1005")->selection(), std::vector<std::string>{"Configure"});
    EXPECT_EQ(button(action, mfc::kWizardBack), nullptr);
    EXPECT_NE(b.shown()[1].dialog.text.find("QLBCO0241E"), std::string::npos);

    mfc::ScriptedBackend cancelled = scripted("press cancel\n");
    EXPECT_EQ(runEngine(cancelled, {}), kCancelled);
    EXPECT_EQ(cancelled.shown().size(), 1u);
}

// The console's questions in the dialogs: the default shown, the answer after Next, after
// Back (with 0x35E1E1A5) too, nothing changed after Cancel.
TEST(DialogQuestions, DefaultsAnswersBackAndCancel) {
    resetRoot(true);
    struct Case {
        const char* name;
        const char* script;
        uint32_t status;
        const char* port;  // the port after the question
    } ports[] = {
        {"the default", "press ok\n", 0, "7237"},
        {"an emptied edit is 0", "set 1000 \npress ok\n", 0, "0"},
        {"letters are refused, then a port", "set 1000 72a\npress ok\nset 1000 80\npress ok\n", 0,
         "80"},
        {"Back keeps the typed port", "set 1000 8080\npress wizard-back\n", kBack, "8080"},
        {"Cancel keeps the old port", "set 1000 8080\npress cancel\n", kCancelled, "7237"},
    };
    for (const Case& c : ports) {
        SCOPED_TRACE(c.name);
        mfc::ScriptedBackend b = scripted(c.script);
        GTWConfigWindowsIO io(b);
        uint32_t port = 7237;
        io.setPage(true);
        EXPECT_EQ(io.promptNumber(0x35E1E08Au, &port), c.status);
        EXPECT_EQ(std::to_string(port), c.port);
        const mfc::Dialog& d = b.shown().at(0).dialog;
        EXPECT_EQ(d.text, "Specify the port to listen on for authorization database updates.");
        EXPECT_EQ(d.control("1000")->value, "7237");
        EXPECT_TRUE(d.control("1000")->digitsOnly);
        EXPECT_TRUE(button(d, mfc::kWizardBack)->enabled);
    }

    {
        mfc::ScriptedBackend b = scripted("set 1000 gtw.example\npress ok\n");
        GTWConfigWindowsIO io(b);
        std::string host = "proposed.example";
        EXPECT_EQ(io.promptString(0x35E1E0B2u, host, false), 0u);
        EXPECT_EQ(host, "gtw.example");
        const mfc::Dialog& d = b.shown().at(0).dialog;
        EXPECT_EQ(d.control("1000")->value, "proposed.example");
        EXPECT_FALSE(button(d, mfc::kWizardBack)->enabled) << "no page was described";
        EXPECT_EQ(d.buttons.back().text, "Cancel");
    }
    {
        mfc::ScriptedBackend b =
            scripted("set 1027 sec\nset 1028 adm pw\npress ok\npress wizard-back\n");
        GTWConfigWindowsIO io(b);
        std::string name = "zer_orozid", pwd = "earlier";
        EXPECT_EQ(io.promptCredentials(0x35E1E085u, 0x35E1E084u, name, pwd), 0u);
        EXPECT_EQ(name, "sec");
        EXPECT_EQ(pwd, "adm pw");
        const mfc::Dialog& d = b.shown().at(0).dialog;
        EXPECT_EQ(d.control("1027")->value, "zer_orozid");
        EXPECT_TRUE(d.control("1028")->masked);
        EXPECT_EQ(mfc::renderPage(d, "/a", 1, "", "").find("earlier"), std::string::npos);
        // Back without a page that allows it is refused; the script then ends: cancelled.
        EXPECT_EQ(io.promptCredentials(0x35E1E085u, 0x35E1E084u, name, pwd), kCancelled);
        EXPECT_EQ(b.shown().at(1).refusals, std::vector<std::string>{"the button is disabled"});
        EXPECT_EQ(name, "sec");
    }
    {
        mfc::ScriptedBackend b = scripted("choose 1021 Yes\npress ok\npress ok\n");
        GTWConfigWindowsIO io(b);
        bool remove = false;
        EXPECT_EQ(io.askYesNo(0x35E1E0A4u, &remove), 0u);
        EXPECT_TRUE(remove);
        const mfc::Dialog& d = b.shown().at(0).dialog;
        EXPECT_EQ(d.text, "Remove associated information from the policy database?");
        EXPECT_EQ(d.control("1021")->selection(), std::vector<std::string>{"No"});
    }
    {
        // The web server's list: the catalogue texts without their line feeds, sorted.
        mfc::ScriptedBackend b =
            scripted("choose 1013 Microsoft Internet Information Services\npress ok\n");
        GTWConfigWindowsIO io(b);
        const uint32_t ids[] = {0x35E1E08Fu, 0x35E1E08Cu, GTWCFG_END_OF_IDS};
        uint32_t index = 99;
        EXPECT_EQ(io.chooseOneById(0x35E1E08Bu, ids, &index), 0u);
        const mfc::Dialog& d = b.shown().at(0).dialog;
        EXPECT_EQ(d.text, "Select the web server which is to be protected");
        const mfc::Control* list = d.control("1013");
        ASSERT_EQ(list->items.size(), 2u);
        EXPECT_TRUE(std::is_sorted(list->items.begin(), list->items.end()));
        EXPECT_FALSE(list->anySelected());
        EXPECT_EQ(list->items[0], "Apache");
        EXPECT_EQ(index, 1u);

        // Back with nothing chosen: the list has no selection to give, the index stays.
        GTWSingletonListDlg none(true, 0x35E1E120u, 0x35E1E121u);
        none.addItem("Apache");
        mfc::ScriptedBackend back = scripted("press wizard-back\n");
        EXPECT_EQ(none.runModal(back), mfc::kWizardBack);
        std::string chosen = "kept";
        EXPECT_EQ(none.getSelection(chosen), 0x35F02002u);
        EXPECT_EQ(chosen, "kept");
        mfc::ScriptedBackend viaIO = scripted("press wizard-back\n");
        GTWConfigWindowsIO io2(viaIO);
        io2.setPage(true);
        EXPECT_EQ(io2.chooseOneById(0x35E1E08Bu, ids, &index), kBack);
        EXPECT_EQ(index, 1u);
    }
    {
        // A question without a dialog shows nothing.
        mfc::ScriptedBackend b;
        GTWConfigWindowsIO io(b);
        const char* items[] = {"a", nullptr};
        const uint32_t ids[] = {0x35E1E08Cu, GTWCFG_END_OF_IDS};
        uint32_t index = 0;
        std::string text;
        EXPECT_EQ(io.chooseOne(0x35E1E08Bu, items, &index), kNotSupported);
        EXPECT_EQ(io.chooseSeveralById(0x35E1E094u, ids, text), kNotSupported);
        EXPECT_EQ(io.promptString(0x35E1E085u, text, false), kNotSupported);
        EXPECT_EQ(io.promptNumber(0x35E1E0B2u, &index), kNotSupported);
        EXPECT_TRUE(b.shown().empty());
    }
}

TEST(DialogQuestions, VirtualHostsPreselectionAndAnEmptySelection) {
    resetRoot(true);
    // www1 is not offered; WWW2 finds www2 whatever its case.
    GTWVirtualHostsDlg dlg("www1, WWW2", true, 0x35E1E118u);
    dlg.addHost("www3");
    dlg.addHost("www2");
    FormBackend forms;
    // Deselecting every host (a page then sends no item): "Next >" is refused and the page
    // shows it disabled; "< Back" still goes.
    forms.forms = {mfc::Answer{mfc::kOk, {}, true}, mfc::Answer{mfc::kWizardBack, {}, true}};
    mfc::Backend& backend = forms;
    mfc::ScriptedBackend look = scripted("press cancel\n");
    dlg.runModal(look);
    const mfc::Dialog& shown = look.shown().at(0).dialog;
    EXPECT_EQ(shown.text, "Specify the virtual hosts that are to be protected");
    const mfc::Control* list = shown.control("1004");
    EXPECT_EQ(list->items, (std::vector<std::string>{"www2", "www3"}));
    EXPECT_EQ(list->selection(), std::vector<std::string>{"www2"});
    EXPECT_TRUE(list->multi);

    EXPECT_EQ(dlg.runModal(backend), mfc::kWizardBack);
    EXPECT_EQ(forms.refusals, std::vector<std::string>{"choose at least one item first"});
    EXPECT_EQ(dlg.nextSelectedHost(), nullptr);
    // Shown with nothing chosen (the preselection finds no host), "Next >" is disabled.
    GTWVirtualHostsDlg none("www1", false, 0x35E1E119u);
    none.addHost("www2");
    mfc::ScriptedBackend noneShown = scripted("press cancel\n");
    none.runModal(noneShown);
    const std::string page =
        mfc::renderPage(noneShown.shown().at(0).dialog, "/t/answer", 1, "", "");
    EXPECT_NE(page.find("id=\"b1\" data-needs=\"1004\" disabled>Next &gt;</button>"),
              std::string::npos)
        << page;

    // Through the interaction object: the page's preselection, the hosts chosen after Back
    // kept for the caller, their indexes among the offered items.
    mfc::ScriptedBackend b = scripted("choose 1004 www3\nchoose 1004 www2\npress wizard-back\n");
    GTWConfigWindowsIO io(b);
    const char* offered[] = {"www3", "www2", nullptr};
    std::string indexes;
    io.setPage(true, "www3");
    EXPECT_EQ(io.chooseSeveral(0x35E1E094u, offered, indexes), kBack);
    EXPECT_EQ(indexes, "1 0 ");
    EXPECT_EQ(b.shown().at(0).dialog.control("1004")->selection(),
              std::vector<std::string>{"www3"});
}

}  // namespace
