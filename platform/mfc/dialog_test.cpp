#include "platform/mfc/dialog.h"

#include <gtest/gtest.h>

#include "platform/mfc/scripted.h"

namespace {

using mfc::Control;
using mfc::ControlKind;
using mfc::Dialog;

// A wizard page with every kind of control: a digit-only port, a masked password, a disabled
// edit, a check box, a single-select and a multi-select list, and a "Next >" that needs a host.
Dialog page() {
    Dialog d;
    d.title = "Server";
    d.add(Control{.kind = ControlKind::Edit,
                  .id = "port",
                  .value = "7234",
                  .digitsOnly = true,
                  .maxLength = 5});
    d.add(Control{.kind = ControlKind::Edit, .id = "pwd", .masked = true});
    d.add(Control{.kind = ControlKind::Edit, .id = "host", .value = "h1", .enabled = false});
    d.add(Control{.kind = ControlKind::Check, .id = "ssl", .value = "1"});
    Control& kind = d.add(Control{.kind = ControlKind::List, .id = "kind"});
    kind.addItem("apache");
    kind.addItem("iis", true);
    Control& hosts = d.add(Control{.kind = ControlKind::List, .id = "vhosts", .multi = true});
    hosts.addItem("a.example");
    hosts.addItem("b.example");
    d.addButton(mfc::kBack, "< Back", false);
    d.buttons.push_back(mfc::Button{mfc::kOk, "Next >", true, "vhosts"});
    d.addButton(mfc::kCancel, "Cancel");
    return d;
}

TEST(MfcDialogTest, AnswersThatAreRefusedChangeNothing) {
    struct Case {
        const char* what;
        mfc::Answer answer;
        const char* refusal;  // a part of the reason
    } cases[] = {
        {"letters in a digit-only edit", {1, {{"vhosts", "0"}, {"port", "72a4"}}}, "digits only"},
        {"a port longer than its limit", {1, {{"vhosts", "0"}, {"port", "723400"}}}, "too long"},
        {"a line break smuggled into a value",
         {1, {{"vhosts", "0"}, {"pwd", "a\r\nb"}}},
         "line break"},
        {"a button the dialog does not have", {6, {{"vhosts", "0"}}}, "no such button"},
        {"a disabled Back", {mfc::kBack, {}}, "disabled"},
        {"a value for a disabled edit", {1, {{"vhosts", "0"}, {"host", "evil"}}}, "disabled"},
        {"an item past the list's end", {1, {{"vhosts", "2"}}}, "no such item"},
        {"an item index that is no number", {1, {{"vhosts", "-1"}}}, "no such item"},
        {"two items of a single-select list",
         {1, {{"vhosts", "0"}, {"kind", "0"}, {"kind", "1"}}},
         "one item"},
        {"Next > with no host chosen", {1, {{"port", "80"}}}, "choose"},
    };
    for (const Case& c : cases) {
        Dialog d = page();
        std::string why = mfc::apply(d, c.answer);
        EXPECT_NE(why.find(c.refusal), std::string::npos) << c.what << ": " << why;
        EXPECT_EQ(d.control("port")->value, "7234") << c.what;
        EXPECT_EQ(d.control("ssl")->value, "1") << c.what;
        EXPECT_EQ(d.control("kind")->selection(), std::vector<std::string>{"iis"}) << c.what;
    }
}

TEST(MfcDialogTest, APageAnswerClearsWhatItLeavesOutAScriptAnswerKeepsIt) {
    Dialog d = page();
    mfc::Answer form{mfc::kOk,
                     {{"port", "80"}, {"vhosts", "1"}, {"vhosts", "0"}, {"unknown", "x"}}};
    ASSERT_EQ(mfc::apply(d, form), "");
    EXPECT_EQ(d.control("port")->value, "80");
    EXPECT_EQ(d.control("ssl")->value, "") << "an unticked box sends nothing";
    EXPECT_TRUE(d.control("kind")->selection().empty());
    EXPECT_EQ(d.control("vhosts")->selection(),
              (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(d.control("host")->value, "h1");

    Dialog s = page();
    mfc::Answer script{mfc::kOk, {{"vhosts", "1"}}, false};
    ASSERT_EQ(mfc::apply(s, script), "");
    EXPECT_EQ(s.control("ssl")->value, "1");
    EXPECT_EQ(s.control("kind")->selection(), std::vector<std::string>{"iis"});
}

TEST(MfcDialogTest, ASortedListKeepsItsSelectionsWithTheirItems) {
    Control list{.kind = ControlKind::List, .id = "l", .sorted = true};
    list.addItem("web2", true);
    list.addItem("default");
    list.addItem("Web1");
    list.addItem("web10", true);
    EXPECT_EQ(list.items, (std::vector<std::string>{"Web1", "default", "web10", "web2"}));
    EXPECT_EQ(list.selection(), (std::vector<std::string>{"web10", "web2"}));
}

TEST(MfcDialogTest, EveryShownTextIsEscapedAndNoMaskedValueIsWritten) {
    const std::string hostile = "<script>alert(\"x\")</script>&'";
    const std::string escaped = "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;&#39;";
    Dialog d = page();
    d.title = hostile;
    d.text = hostile + "\n" + hostile;
    d.help = hostile;
    d.control("port")->label = hostile;
    d.control("pwd")->value = "s3cret-value";
    d.control("host")->value = hostile;
    d.control("kind")->addItem(hostile);
    d.buttons[2].text = hostile;
    std::string html = mfc::renderPage(d, "/tok/answer\"x", 7, hostile, hostile);
    EXPECT_EQ(html.find("<script>alert"), std::string::npos);
    EXPECT_EQ(html.find("\"x\""), std::string::npos);
    EXPECT_EQ(html.find("s3cret-value"), std::string::npos);
    std::size_t count = 0;
    for (std::size_t at = html.find(escaped); at != std::string::npos;
         at = html.find(escaped, at + 1))
        ++count;
    // title (twice), text (twice), label, value, item, button, help, error, progress
    EXPECT_EQ(count, 11u);
    EXPECT_NE(html.find("name=\"seq\" value=\"7\""), std::string::npos);
    EXPECT_NE(html.find("id=\"b1\" data-needs=\"vhosts\" disabled>"), std::string::npos)
        << "Next > starts disabled while no host is chosen";
}

TEST(MfcDialogTest, AScriptRetriesARefusedAnswerAndCancelsWhenItEnds) {
    mfc::ScriptedBackend ui;
    ASSERT_EQ(ui.load("# a wrong port first\n"
                      "expect Server\n"
                      "set port 72x4\n"
                      "choose vhosts b.example\n"
                      "press ok\n"
                      "set port 7235\n"
                      "choose vhosts b.example\n"
                      "untick ssl\n"
                      "press ok\n"
                      "expect Remove\n"
                      "press yes\n"),
              "");
    Dialog d = page();
    EXPECT_EQ(ui.runModal(d), mfc::kOk);
    EXPECT_EQ(d.control("port")->value, "7235");
    EXPECT_EQ(d.control("vhosts")->selection(), std::vector<std::string>{"b.example"});
    EXPECT_EQ(d.control("ssl")->value, "");
    ASSERT_EQ(ui.shown().size(), 1u);
    ASSERT_EQ(ui.shown()[0].refusals.size(), 1u);
    EXPECT_NE(ui.shown()[0].refusals[0].find("digits only"), std::string::npos);

    EXPECT_EQ(ui.messageBox("Stop the server?", "Question", mfc::Buttons::YesNo), mfc::kCancel)
        << "an expectation not met cancels";
    EXPECT_EQ(ui.messageBox("Remove web1?", "Remove", mfc::Buttons::YesNo), mfc::kCancel)
        << "the script has ended";
    EXPECT_EQ(ui.problems().size(), 2u);

    for (const char* bad : {"press maybe\n", "frobnicate x\n", "set\npress ok\n", "set a b\n"}) {
        mfc::ScriptedBackend other;
        EXPECT_NE(other.load(bad), "") << bad;
    }
}

}  // namespace
