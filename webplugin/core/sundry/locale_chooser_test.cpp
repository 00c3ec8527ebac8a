#include "webplugin/core/sundry/locale_chooser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/core/msg/status.h"
#include "serviceability/base/svc_handles.h"

namespace {

std::string str(const GTWString& s) {
    return std::string(s.getData(), s.getLen());
}

class LocaleTest : public ::testing::Test {
  protected:
    void init(const std::string& text, const char* stanza = "www.example.com") {
        path = ::testing::TempDir() + "/locale" + std::to_string(getpid()) + ".conf";
        std::ofstream(path) << text;
        ASSERT_EQ(mgr.initialize(path.c_str()), 0u);
        status = chooser.initialize(&mgr, stanza);
    }
    void TearDown() override { remove(path.c_str()); }
    std::string languages(const char* header, const char* ua = "curl/8") {
        GTWString out;
        EXPECT_EQ(chooser.generateLanguageList(GTWStringRef(header), GTWNCPStringRef(ua), out), 0u);
        return str(out);
    }
    std::string charsets(const char* header, const char* ua = "curl/8") {
        GTWString out;
        EXPECT_EQ(chooser.generateCharsetList(GTWStringRef(header), GTWNCPStringRef(ua), out), 0u);
        return str(out);
    }
    std::string local() { return nqs_get_cs_name(gtwsvc_get_local_code_page()); }
    std::string path;
    GTWConfigMgr mgr;
    GTWLocaleDecisionMaker chooser;
    uint32_t status = 1;
};

TEST_F(LocaleTest, LanguageListsFromTheHeader) {
    init("[ksweb-plugins]\n");
    ASSERT_EQ(status, 0u);
    EXPECT_TRUE(chooser.usesAcceptLanguage());
    EXPECT_EQ(languages("fr-CA, en;q=0.5"), "fr_CA,en,C,fr,");
    EXPECT_EQ(languages("de;q=0.5, ja"), "ja,de,");
    EXPECT_EQ(languages("en-us, en-gb;q=0.8"), "en_US,en_GB,en,");
    EXPECT_EQ(languages("fr, en;q=0"), "fr,");  // a refused language is none
    EXPECT_EQ(languages("a1,a2,a3,a4,a5,a6,a7,a8,a9,b1,b2,b3").find("b2"), std::string::npos);
    EXPECT_EQ(languages(""), "");
    // Names that could reach a page path are not passed on.
    EXPECT_EQ(languages("../../etc, fr"), "fr,");
    EXPECT_EQ(chooser.initialize(&mgr, "x"), GTW_S_ALREADY_INIT);
}

TEST_F(LocaleTest, CharsetListEndsWithTheLocalCodeSet) {
    init("[ksweb-plugins]\n");
    EXPECT_EQ(charsets("iso-8859-1;q=0.5, utf-8, *"), "utf-8,iso-8859-1," + local());
    EXPECT_EQ(charsets(""), local());
    EXPECT_EQ(charsets("utf-8;q=0, iso-8859-1"), "iso-8859-1," + local());
    EXPECT_EQ(charsets("../../../dev/zero, utf-8"), "utf-8," + local());
}

TEST_F(LocaleTest, CallersStanzaWinsOverTheGeneralOne) {
    init(
        "[ksweb-plugins]\nuse-accept-language-header = true\n"
        "[www.example.com]\nuse-accept-language-header = false\n");
    ASSERT_EQ(status, 0u);
    EXPECT_FALSE(chooser.usesAcceptLanguage());
    EXPECT_TRUE(chooser.usesAcceptCharset());
    EXPECT_EQ(languages("fr"), "");
}

TEST_F(LocaleTest, UserAgentPatternsAddTheirLists) {
    init("[user-agent]\n*MSIE* = \"de,fr\", 'iso-8859-1', utf-8\n*Windows* = ja, shift_jis\n");
    ASSERT_EQ(status, 0u);
    std::string both = languages("en", "Mozilla/4.0 (MSIE 6.0; Windows NT)");
    // After the header part, each matching pattern in list order.
    EXPECT_EQ(both.find("en,C,,"), 0u) << both;
    EXPECT_NE(both.find("de,fr"), std::string::npos);
    EXPECT_NE(both.find("ja"), std::string::npos);
    EXPECT_EQ(languages("", "curl"), "");
    GTWString out;
    GTWLCPString lcp;
    chooser.generateCharsetList(GTWStringRef(""), GTWNCPStringRef("x MSIE y"), out, &lcp);
    EXPECT_EQ(str(out), "iso-8859-1," + local());
    EXPECT_EQ(std::string(lcp.getData(), lcp.getLen()), "utf-8," + local());
}

TEST_F(LocaleTest, UserAgentEntryNeedsTwoTokens) {
    GTWMsgCapture capture;
    init("[user-agent]\nbad* = fr\n");
    EXPECT_EQ(status, GTW_S_BAD_CONFIG_VALUE);
    auto* m = capture.find(GTW_S_BAD_CONFIG_VALUE_LOG);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->text.find("In stanza [user-agent] of " + path +
                           ", the bad* configuration parameter value 'fr' is invalid."),
              std::string::npos)
        << m->text;
}

class DecoderTest : public LocaleTest {
  protected:
    void SetUp() override {
        path = ::testing::TempDir() + "/decoder" + std::to_string(getpid()) + ".conf";
        std::ofstream(path) << "[ksweb-plugins]\n";
        ASSERT_EQ(mgr.initialize(path.c_str()), 0u);
        ASSERT_EQ(decoder.initialize(&mgr, GTWString("www.example.com")), 0u);
    }
    GTWCharsetDecoder decoder;
};

TEST_F(DecoderTest, FirstCharsetThatRoundTripsIsChosenAndKept) {
    GTWCharsetDecoder::Context ctx;
    GTWString out;
    const char latin[] = "caf\xe9";
    ASSERT_EQ(decoder.decode(GTWStringRef("no-such-charset, iso-8859-1"), GTWNCPStringRef("ua"),
                             GTWLCPStringRef(latin, 4), out, ctx),
              0u);
    EXPECT_EQ(str(out), "caf\xc3\xa9");
    ASSERT_NE(ctx.codeSet(), nullptr);
    ASSERT_EQ(decoder.decode(ctx, GTWLCPStringRef("\xe0", 1), out), 0u);
    EXPECT_EQ(str(out), "\xc3\xa0");
}

TEST_F(DecoderTest, EmptyDataAndDefaultCodeSet) {
    GTWCharsetDecoder::Context ctx;
    GTWString out;
    EXPECT_EQ(decoder.decode(GTWStringRef("utf-8"), GTWNCPStringRef("ua"), GTWLCPStringRef("", 0),
                             out, ctx),
              GTW_S_CHARSET_DECODE);
    EXPECT_EQ(out.getLen(), 0);
    // A context without a charset copies the data.
    GTWCharsetDecoder::Context empty;
    ASSERT_EQ(decoder.decode(empty, GTWLCPStringRef("abc", 3), out), 0u);
    EXPECT_EQ(str(out), "abc");
}

}  // namespace
