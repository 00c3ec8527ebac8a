// The metabase object model: result mapping, value texts and lists, typed properties, children
// and schema over a metabase file, and the refusal of a malformed one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/adsi/metabase.h"
#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/core/system/adsi_object.h"
#include "webplugin/core/file/read_file_test_util.h"

namespace {

const char kSample[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<metabase>\n"
    "  <node class=\"IIsComputer\" name=\"LocalHost\">\n"
    "    <node class=\"IIsWebService\" name=\"W3SVC\">\n"
    "      <node class=\"IIsWebServer\" name=\"1\">\n"
    "        <property name=\"ServerComment\" type=\"string\" value=\"Default Web Site\"/>\n"
    "        <property name=\"ServerState\" type=\"ui2\" value=\"65535\"/>\n"
    "        <property name=\"Flag1\" type=\"i1\" value=\"-2\"/>\n"
    "        <node class=\"IIsWebVirtualDir\" name=\"Root\">\n"
    "          <property name=\"Path\" type=\"string\" value=\"/srv/www\"/>\n"
    "          <node class=\"IIsWebDirectory\" name=\"a\">\n"
    "            <node class=\"IIsWebDirectory\" name=\"b\"/>\n"
    "          </node>\n"
    "          <node class=\"IIsWebDirectory\" name=\"c\"/>\n"
    "        </node>\n"
    "      </node>\n"
    "    </node>\n"
    "    <node class=\"IIsGlobalModules\" name=\"GlobalModules\">\n"
    "      <node class=\"IIsGlobalModule\" name=\"KSX_IIS\">\n"
    "        <property name=\"Image\" type=\"string\" value=\"/opt/ksgtw-iis7.so\"/>\n"
    "      </node>\n"
    "    </node>\n"
    "  </node>\n"
    "</metabase>\n";

std::u16string text(const GTWSysWString& s) {
    return std::u16string(s.getData(), static_cast<size_t>(s.getLen()));
}

class ADObjects : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gtw_adsi.XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/metabase.xml";
        std::ofstream(path, std::ios::binary) << kSample;
        Metabase::setPath(path);
        ASSERT_EQ(GTWADSI::initialize(), 0u);
    }
    void TearDown() override {
        GTWADSI::shutdown();
        Metabase::setPath(std::string());
        std::system(("rm -rf " + dir).c_str());
    }
    std::string dir, path;
};

TEST(ADSIResults, MapToPluginStatuses) {
    const struct {
        uint32_t hr, status, logged;
    } cases[] = {
        {0, 0, 0},
        {0x80004001u, 0x35F02001, 0},
        {0x80004002u, 0x35F02001, 0},
        {0x80005006u, 0x35F02002, 0},
        {0x800CC801u, 0x35F02002, 0},
        {0x80070003u, 0x35F02032, 0},
        {0x80070005u, 0x35F02034, 0},
        {0x80070034u, 0x35F02031, 0},
        {0x800700B7u, 0x35F02031, 0},
        {1, 0x35F0202D, 0x35F0202F},             // S_FALSE is not special here; no text
        {0x80070057u, 0x35F0202D, 0x35F0202E},   // a code with a system text
    };
    for (const auto& c : cases) {
        GTWMsgCapture log;
        EXPECT_EQ(GTWADSI::errorStatus(static_cast<HRESULT>(c.hr)), c.status) << std::hex << c.hr;
        if (c.logged != 0) {
            ASSERT_NE(log.find(c.logged), nullptr) << std::hex << c.hr;
        } else {
            EXPECT_TRUE(log.messages().empty()) << std::hex << c.hr;
        }
    }
}

TEST(ADSIValues, TextsOfVariants) {
    VARIANT list;
    const gtw_syswchar_t* texts[] = {u"a", u"b"};
    ASSERT_EQ(ADsBuildVarArrayStr(texts, 2, &list), S_OK);
    VARIANT negative;
    negative.vt = VT_I2;
    negative.llVal = -42;
    VARIANT byref;
    byref.vt = VT_BYREF | VT_I2;
    byref.pvarVal = &negative;
    VARIANT flag;
    flag.vt = VT_BOOL;
    flag.boolVal = 1;  // not VARIANT_TRUE
    VARIANT big;
    big.vt = VT_UI4;
    big.llVal = 4294967295u;
    VARIANT empty;
    VARIANT twoDims = list;
    twoDims.parray = std::make_shared<SAFEARRAY>(*list.parray);
    twoDims.parray->cDims = 2;
    const struct {
        const VARIANT* v;
        const char16_t* expected;
        uint32_t status;
    } cases[] = {
        {&list, u"[ 0:a, 1:b ]", 0},
        {&byref, u"-42", 0},
        {&flag, u"FALSE", 0},
        {&big, u"4294967295", 0},
        {&empty, u"<unknown>", 0},
        {&twoDims, u"", 0x35F02026},
    };
    for (const auto& c : cases) {
        GTWSysWString out;
        EXPECT_EQ(GTWADSI::appendVariantToString(*c.v, out), c.status);
        EXPECT_EQ(text(out), c.expected);
    }

    GTWList<GTWSysWString> strings;
    uint16_t type = 0;
    ASSERT_EQ(GTWADSI::getVariantAsArrayOfStrings(list, strings, type), 0u);
    ASSERT_EQ(strings.entries(), 2u);
    EXPECT_EQ(text(*strings.getAt(1)), u"b");
    EXPECT_EQ(GTWADSI::getVariantAsArrayOfStrings(big, strings, type), 0x35F02026u);
    EXPECT_EQ(type, VT_UI4);
    VARIANT mixed = list;
    mixed.parray = std::make_shared<SAFEARRAY>(*list.parray);
    mixed.parray->variants[1] = negative;
    GTWList<GTWSysWString> partial;
    EXPECT_EQ(GTWADSI::getVariantAsArrayOfStrings(mixed, partial, type), 0x35F02026u);
    EXPECT_EQ(type, VT_I2);
    EXPECT_EQ(partial.entries(), 1u);  // nothing after the first failure
    VARIANT units = list;
    units.parray = std::make_shared<SAFEARRAY>();
    units.parray->fFeatures = FADF_UNKNOWN;
    EXPECT_EQ(GTWADSI::getVariantAsArrayOfStrings(units, partial, type), 0x35F02026u);
    EXPECT_EQ(type, VT_UNKNOWN);
}

TEST(ADSIStart, OnceAndNotInASingleThreadedApartment) {
    EXPECT_EQ(GTWADSI::shutdown(), 0u);  // without a start
    std::thread([] {
        EXPECT_EQ(GTWADSI::initialize(), 0u);
        EXPECT_EQ(GTWADSI::initialize(), 0u);
        EXPECT_EQ(GTWADSI::shutdown(), 0u);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        GTWMsgCapture log;
        EXPECT_EQ(GTWADSI::initialize(), 0x35F02022u);
        EXPECT_NE(log.find(0x35F02021), nullptr);
        CoUninitialize();
    }).join();
}

TEST_F(ADObjects, TypedPropertiesAndTheirRefusals) {
    uint32_t st = 1;
    GTWADObject site(u"IIS://LocalHost/W3SVC/1", st);
    ASSERT_EQ(st, 0u);
    GTWSysWString comment(u"old text");
    ASSERT_EQ(site.getProperty(GTWSysWStringRef(u"ServerComment"), comment), 0u);
    EXPECT_EQ(text(comment), u"Default Web Site");  // replaced, not appended
    int32_t i = 0;
    uint32_t u = 0;
    ASSERT_EQ(site.getProperty(GTWSysWStringRef(u"Flag1"), i), 0u);
    EXPECT_EQ(i, -2);  // sign-extended
    ASSERT_EQ(site.getProperty(GTWSysWStringRef(u"Flag1"), u), 0u);
    EXPECT_EQ(u, 0xFFFFFFFEu);
    ASSERT_EQ(site.getProperty(GTWSysWStringRef(u"ServerState"), i), 0u);
    EXPECT_EQ(i, 65535);  // zero-extended
    {
        GTWMsgCapture log;
        bool b = true;
        EXPECT_EQ(site.getProperty(GTWSysWStringRef(u"ServerComment"), b), 0x35F02026u);
        ASSERT_NE(log.find(0x35F02027), nullptr);
        EXPECT_NE(log.find(0x35F02027)->text.find("'ServerComment'"), std::string::npos);
        EXPECT_NE(log.find(0x35F02027)->text.find("0x8 "), std::string::npos);
    }
    EXPECT_EQ(site.getProperty(GTWSysWStringRef(u"Missing"), i), 0x35F02002u);

    EXPECT_EQ(site.setProperty(GTWSysWStringRef(u"X"), int32_t{5}, 3), 0x35F0202Cu);
    EXPECT_EQ(site.setProperty(GTWSysWStringRef(u"X"), uint32_t{5}, 3), 0x35F0202Cu);
    ASSERT_EQ(site.setProperty(GTWSysWStringRef(u"Small"), uint32_t{0x1FF}, 1), 0u);
    ASSERT_EQ(site.setProperty(GTWSysWStringRef(u"On"), true), 0u);
    GTWList<GTWSysWStringRef> maps(false);
    GTWSysWStringRef first(u"*,\"/opt/ksgtw.so\",0,All"), second(u".asp,asp.dll,5,GET");
    maps.append(&first);
    maps.append(&second);
    ASSERT_EQ(site.setProperty(GTWSysWStringRef(u"ScriptMaps"), maps), 0u);
    EXPECT_EQ(gtwtest::readFile(path), kSample);  // nothing before the commit
    ASSERT_EQ(site.commit(), 0u);
    const std::string written = gtwtest::readFile(path);
    EXPECT_NE(written.find("name=\"Small\" type=\"ui1\" value=\"255\""), std::string::npos);
    EXPECT_NE(written.find("name=\"On\" type=\"bool\" value=\"true\""), std::string::npos);
    EXPECT_NE(written.find("<item value=\"*,&quot;/opt/ksgtw.so&quot;,0,All\"/><item value=\".asp,asp.dll,5,GET\"/>"),
              std::string::npos);
    GTWSysWString shown;
    ASSERT_EQ(site.getPropertyAsString(GTWSysWStringRef(u"ScriptMaps"), shown), 0u);
    EXPECT_EQ(text(shown), u"[ 0:*,\"/opt/ksgtw.so\",0,All, 1:.asp,asp.dll,5,GET ]");
}

TEST_F(ADObjects, ChildrenAndSchema) {
    uint32_t st = 1;
    GTWADObject root(u"IIS://LocalHost/W3SVC/1/Root", st);
    ASSERT_EQ(st, 0u);
    GTWADObject* child = reinterpret_cast<GTWADObject*>(1);
    EXPECT_EQ(root.getChild(GTWSysWStringRef(u"missing"), child), 0x35F02032u);
    EXPECT_EQ(child, nullptr);

    GTWADObject* made = nullptr;
    ASSERT_EQ(root.createChild(GTWSysWStringRef(u"IIsWebVirtualDir"), GTWSysWStringRef(u"KSWebGTW"), made), 0u);
    ASSERT_EQ(made->setProperty(GTWSysWStringRef(u"Path"), GTWSysWStringRef(u"/opt/ksgtw/www")), 0u);
    EXPECT_EQ(root.getChild(GTWSysWStringRef(u"KSWebGTW"), child), 0x35F02032u);  // not committed
    ASSERT_EQ(made->commit(), 0u);
    delete made;
    ASSERT_EQ(root.getChild(GTWSysWStringRef(u"kswebgtw"), child), 0u);
    GTWSysWString where;
    ASSERT_EQ(child->getPath(where), 0u);
    EXPECT_EQ(text(where), u"IIS://LocalHost/W3SVC/1/Root/KSWebGTW");
    delete child;

    std::u16string names;
    ASSERT_EQ(root.begin(), 0u);
    while (root.next(child, st)) {
        GTWSysWString n;
        child->getName(n);
        names += text(n) + u" ";
        delete child;
    }
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(names, u"a c KSWebGTW ");

    // Container calls on a leaf.
    GTWADObject module(u"IIS://LocalHost/GlobalModules/KSX_IIS", st);
    ASSERT_EQ(st, 0u);
    EXPECT_EQ(module.begin(), 0x35F02030u);
    EXPECT_EQ(module.createChild(GTWSysWStringRef(u"IIsWebDirectory"), GTWSysWStringRef(u"x"), made), 0x35F02030u);
    EXPECT_EQ(module.deleteChildren(), 0u);
    GTWList<GTWSysWString> mandatory;
    ASSERT_EQ(module.getMandatoryProperties(mandatory), 0u);
    ASSERT_EQ(mandatory.entries(), 1u);
    EXPECT_EQ(text(*mandatory.getAt(0)), u"Image");
    GTWSysWString primary;
    ASSERT_EQ(module.getPrimaryInterface(primary), 0u);
    EXPECT_EQ(text(primary), u"IIsGlobalModule");

    // A recursive delete takes the subtree; deleting what was added restores the file.
    ASSERT_EQ(root.deleteChild(GTWSysWStringRef(u"IIsWebVirtualDir"), GTWSysWStringRef(u"KSWebGTW"), false), 0u);
    EXPECT_EQ(gtwtest::readFile(path), kSample);
    ASSERT_EQ(root.deleteChild(GTWSysWStringRef(u"IIsWebDirectory"), GTWSysWStringRef(u"a"), true), 0u);
    EXPECT_EQ(gtwtest::readFile(path).find("name=\"b\""), std::string::npos);
    ASSERT_EQ(root.deleteChildren(), 0u);
    EXPECT_EQ(root.getChild(GTWSysWStringRef(u"c"), child), 0x35F02032u);
}

TEST_F(ADObjects, AMalformedMetabaseIsRefusedWithItsLine) {
    const std::string bad = "<metabase>\n  <node class=\"IIsComputer\" name=\"LocalHost\">\n    <bogus/>\n";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
    GTWMsgCapture log;
    uint32_t st = 0;
    GTWADObject w3(u"IIS://LocalHost/W3SVC", st);
    EXPECT_EQ(st, 0x35F0202Du);
    ASSERT_NE(log.find(0x35F0202E), nullptr);
    EXPECT_NE(log.find(0x35F0202E)->text.find("line 3: unknown element <bogus>"), std::string::npos)
        << log.find(0x35F0202E)->text;
    EXPECT_EQ(gtwtest::readFile(path), bad);
}

}  // namespace
