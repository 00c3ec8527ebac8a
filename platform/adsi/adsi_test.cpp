// The metabase file and the directory service interfaces over it: the canonical form, refused
// files, the property cache and commits, children, schema, the web service lists, the admin
// base's data paths and COM start per thread.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/adsi/adsi.h"
#include "platform/adsi/metabase.h"
#include "tests/fixtures/process_util.h"

namespace {

// The tests compare this text byte for byte with what metabase_write produces, so it must stay
// canonical: two spaces of indent per level, list items on the property's line, empty lists and
// empty nodes closed in place, and special characters escaped. Its values are also expected
// literally further down, so a change here reaches several tests.
const char kSample[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<metabase>\n"
    "  <node class=\"IIsComputer\" name=\"LocalHost\">\n"
    "    <node class=\"IIsWebService\" name=\"W3SVC\">\n"
    "      <property name=\"ScriptMaps\" type=\"list\"><item value=\".asp,asp.dll,5,GET\"/></property>\n"
    "      <node class=\"IIsWebServer\" name=\"1\">\n"
    "        <property name=\"ServerComment\" type=\"string\" value=\"Default &amp; &lt;Web&gt; &quot;Site&quot;\"/>\n"
    "        <property name=\"ServerBindings\" type=\"list\"><item value=\":80:\"/></property>\n"
    "        <property name=\"ServerState\" type=\"ui4\" value=\"2\"/>\n"
    "        <node class=\"IIsWebVirtualDir\" name=\"Root\">\n"
    "          <property name=\"Path\" type=\"string\" value=\"/srv/www\"/>\n"
    "          <property name=\"AccessFlags\" type=\"i4\" value=\"-513\"/>\n"
    "          <property name=\"AppIsolated\" type=\"bool\" value=\"false\"/>\n"
    "          <property name=\"ScriptMaps\" type=\"list\"/>\n"
    "          <node class=\"IIsWebDirectory\" name=\"docs\"/>\n"
    "        </node>\n"
    "      </node>\n"
    "    </node>\n"
    "    <node class=\"IIsGlobalModules\" name=\"GlobalModules\">\n"
    "      <node class=\"IIsGlobalModule\" name=\"KSX_IIS\">\n"
    "        <property name=\"Image\" type=\"string\" value=\"/opt/x/ksgtw-iis7.so\"/>\n"
    "      </node>\n"
    "    </node>\n"
    "  </node>\n"
    "</metabase>\n";

// Gives each test its own directory with a fresh copy of the sample and points the process-wide
// Metabase at it. That singleton outlives a test, which is why the path is set on the way in and
// cleared on the way out.
class MetabaseFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/adsi_test.XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/metabase.xml";
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before a bind can read it.
        std::ofstream(path, std::ios::binary) << kSample;
        Metabase::setPath(path);
    }
    void TearDown() override {
        // An empty path still counts as set: a later load reports a missing path and does not turn
        // to the KS_IIS_SITE_FILE variable.
        Metabase::setPath(std::string());
        std::system(("rm -rf " + dir).c_str());
    }

    // The cast from void* checks nothing, so T must be the interface that iid names. A non-null
    // result carries a reference that the test has to Release; hr is filled in on success and on
    // failure alike.
    template <class T>
    T* bind(const char16_t* p, const GUID& iid, HRESULT* hr = nullptr) {
        void* out = nullptr;
        const HRESULT r = ADsGetObject(p, iid, &out);
        if (hr != nullptr)
            *hr = r;
        return static_cast<T*>(out);
    }

    std::string dir, path;
};

TEST(MetabaseText, CanonicalFormReadsAndWritesBackByteForByte) {
    MetabaseNode root;
    std::string error;
    ASSERT_TRUE(metabase_parse(kSample, &root, &error)) << error;
    // Equality over the whole text covers indentation, attribute order, escapes and the number
    // formats at once.
    EXPECT_EQ(metabase_write(root), kSample);
    // The sample spells these names LocalHost and W3SVC; finding them in lower case shows that
    // lookups ignore case.
    const MetabaseNode* site = root.child("localhost")->child("w3svc")->child("1");
    ASSERT_NE(site, nullptr);
    EXPECT_EQ(site->property("ServerComment")->value.text, "Default & <Web> \"Site\"");
    EXPECT_EQ(site->child("ROOT")->property("AccessFlags")->value.number, -513);
}

TEST(MetabaseText, MalformedFilesNameTheirLine) {
    const struct {
        const char* text;
        const char* line;
    } cases[] = {
        {"<metabase>\n<node class=\"a\" name=\"b\">\n</metabase>\n", "line 3"},
        {"<metabase>\n  <node class=\"a\"/>\n</metabase>\n", "line 2"},
        {"<metabase>\n<node class=\"a\" name=\"x/y\"/>\n</metabase>", "line 2"},
        {"<metabase>\n<node class=\"a\" name=\"b\"/>\n<node class=\"c\" name=\"B\"/>\n</metabase>", "line 3"},
        {"<metabase>\n<node class=\"a\" name=\"b\">\n<property name=\"p\" type=\"ui1\" value=\"256\"/>"
         "</node></metabase>",
         "line 3"},
        {"<metabase><node class=\"a\" name=\"b\"><property name=\"p\" type=\"bool\" value=\"1\"/>"
         "</node></metabase>",
         "line 1"},
        {"<metabase><node class=\"a\" name=\"b\"><property name=\"p\" type=\"float\" value=\"1\"/>"
         "</node></metabase>",
         "line 1"},
        {"<metabase>\ntext\n</metabase>", "line 2"},
        {"<sites/>", "line 1"},
        {"", "line 1"},
    };
    for (const auto& c : cases) {
        MetabaseNode root;
        std::string error;
        EXPECT_FALSE(metabase_parse(c.text, &root, &error)) << c.text;
        // rfind with start position 0 can match only at the very beginning, so a result of 0 means
        // that the message starts with the expected line.
        EXPECT_EQ(error.rfind(c.line, 0), 0u) << c.text << " -> " << error;
        // Nodes read before the error must not stay behind, so a failed parse hands back an empty
        // root.
        EXPECT_TRUE(root.children.empty());
    }
}

TEST_F(MetabaseFile, AMalformedFileIsRefusedWithItsLineAndLeftAsItWas) {
    const std::string bad = "<metabase>\n  <node class=\"IIsComputer\" name=\"LocalHost\">\n</metabase>\n";
    // The fixture's valid sample is replaced before the first bind, so there is no earlier good
    // tree in this test.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
    HRESULT hr = 0;
    EXPECT_EQ(bind<IADs>(u"IIS://LocalHost", IID_IADs, &hr), nullptr);
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    // The HRESULT says only that the data is invalid; the path and line come from the message that
    // the failed load recorded.
    EXPECT_NE(adsi_error_text(hr).find(path + " is not valid: line 3"), std::string::npos)
        << adsi_error_text(hr);
    // A refused file must not be rewritten, or a hand edit with one typo in it would be lost.
    EXPECT_EQ(kstest::slurp(path), bad);
    unlink(path.c_str());
    bind<IADs>(u"IIS://LocalHost", IID_IADs, &hr);
    // With the file gone the result changes from invalid data to path not found: Win32 error 3 in
    // the low bits of 0x80070000.
    EXPECT_EQ(hr, static_cast<HRESULT>(0x80070003u));
}

// Two objects bound to the same node each keep their own property cache. The test follows one
// change from a's cache to the file and from there, only after GetInfo, into b's cache.
TEST_F(MetabaseFile, PropertyCacheCommitsOnlyOnSetInfo) {
    IADs* a = bind<IADs>(u"IIS://localhost/w3svc/1", IID_IADs);
    IADs* b = bind<IADs>(u"IIS://LocalHost/W3SVC/1", IID_IADs);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::u16string text;
    ASSERT_EQ(a->get_ADsPath(&text), S_OK);
    EXPECT_EQ(text, u"IIS://LocalHost/W3SVC/1");  // as the store spells it

    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = u"Renamed \u00e9";
    ASSERT_EQ(a->Put(u"ServerComment", v), S_OK);
    VARIANT got;
    ASSERT_EQ(a->Get(u"ServerComment", &got), S_OK);
    EXPECT_EQ(got.bstrVal, u"Renamed \u00e9");
    ASSERT_EQ(b->Get(u"ServerComment", &got), S_OK);
    EXPECT_EQ(got.bstrVal, u"Default & <Web> \"Site\"");
    // Put has changed nothing but a's cache so far, so the file still equals the sample.
    EXPECT_EQ(kstest::slurp(path), kSample);

    ASSERT_EQ(a->SetInfo(), S_OK);
    // The UTF-16 character U+00E9 is stored as the two UTF-8 bytes C3 A9.
    EXPECT_NE(kstest::slurp(path).find("value=\"Renamed \xc3\xa9\""), std::string::npos);
    ASSERT_EQ(b->Get(u"ServerComment", &got), S_OK);  // b's cache still holds what it read
    EXPECT_EQ(got.bstrVal, u"Default & <Web> \"Site\"");
    ASSERT_EQ(b->GetInfo(), S_OK);
    ASSERT_EQ(b->Get(u"ServerComment", &got), S_OK);
    EXPECT_EQ(got.bstrVal, u"Renamed \u00e9");

    // A put that GetInfo throws away never reaches the file.
    v.bstrVal = u"dropped";
    ASSERT_EQ(b->Put(u"ServerComment", v), S_OK);
    ASSERT_EQ(b->GetInfo(), S_OK);
    // GetInfo has replaced the pending value, so this commit succeeds with nothing of the dropped
    // text to write.
    ASSERT_EQ(b->SetInfo(), S_OK);
    EXPECT_EQ(kstest::slurp(path).find("dropped"), std::string::npos);

    EXPECT_EQ(a->Get(u"NoSuchProperty", &got), MD_ERROR_DATA_NOT_FOUND);
    VARIANT wrong;
    // An object pointer has no form in the metabase file, so Put refuses it at once and does not
    // wait for SetInfo.
    wrong.vt = VT_DISPATCH;
    EXPECT_EQ(a->Put(u"X", wrong), DISP_E_TYPEMISMATCH);
    a->Release();
    b->Release();
}

TEST_F(MetabaseFile, TypedValuesKeepTheirKinds) {
    IADs* root = bind<IADs>(u"IIS://LocalHost/W3SVC/1/Root", IID_IADs);
    ASSERT_NE(root, nullptr);
    VARIANT got;
    ASSERT_EQ(root->Get(u"AccessFlags", &got), S_OK);
    EXPECT_EQ(got.vt, VT_I4);
    // The type tag says VT_I4, yet the number is read from llVal, the wide member.
    EXPECT_EQ(got.llVal, -513);
    ASSERT_EQ(root->Get(u"AppIsolated", &got), S_OK);
    EXPECT_EQ(got.vt, VT_BOOL);
    EXPECT_EQ(got.boolVal, VARIANT_FALSE);
    ASSERT_EQ(root->Get(u"ScriptMaps", &got), S_OK);
    EXPECT_EQ(got.vt, VT_ARRAY | VT_VARIANT);
    // An empty list is a present property with zero elements, which differs from the not-found
    // result for a missing one.
    EXPECT_EQ(got.parray->counts[0], 0);

    // The first entry holds quotes, commas and a space, so it shows that an item survives escaping
    // in the file and comes back as one item.
    const gtw_syswchar_t* maps[] = {u"*,\"/opt/a b.so\",0,All", u".x,x.so,1,GET"};
    VARIANT list;
    ASSERT_EQ(ADsBuildVarArrayStr(maps, 2, &list), S_OK);
    ASSERT_EQ(root->Put(u"ScriptMaps", list), S_OK);
    VARIANT flag;
    flag.vt = VT_BOOL;
    flag.boolVal = VARIANT_TRUE;
    ASSERT_EQ(root->Put(u"AppIsolated", flag), S_OK);
    ASSERT_EQ(root->SetInfo(), S_OK);
    root->Release();

    // Parsing the file into a separate tree checks what was really written, independent of the
    // tree that Metabase holds in memory.
    MetabaseNode tree;
    std::string error;
    ASSERT_TRUE(metabase_parse(kstest::slurp(path), &tree, &error)) << error;
    const MetabaseNode* r = tree.child("LocalHost")->child("W3SVC")->child("1")->child("Root");
    ASSERT_EQ(r->property("ScriptMaps")->value.list.size(), 2u);
    EXPECT_EQ(r->property("ScriptMaps")->value.list[0], "*,\"/opt/a b.so\",0,All");
    EXPECT_TRUE(r->property("AppIsolated")->value.flag);
}

// Follows a child through creation, commit, a name clash, enumeration and deletion, and ends with
// the file back at its starting bytes.
TEST_F(MetabaseFile, CreatedChildrenAppearOnCommitAndDeleteRestoresTheFile) {
    IADsContainer* site = bind<IADsContainer>(u"IIS://LocalHost/W3SVC/1/Root", IID_IADsContainer);
    ASSERT_NE(site, nullptr);
    IDispatch* d = nullptr;
    ASSERT_EQ(site->Create(u"IIsWebVirtualDir", u"KSWebGTW", &d), S_OK);
    IADs* child = nullptr;
    // QueryInterface hands out a reference of its own, so d can be released while child stays
    // usable.
    ASSERT_EQ(d->QueryInterface(IID_IADs, reinterpret_cast<void**>(&child)), S_OK);
    d->Release();
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = u"/opt/ksgtw/www";
    ASSERT_EQ(child->Put(u"Path", v), S_OK);

    HRESULT hr = 0;
    // The new child exists only in its object until SetInfo, so binding to its path still fails
    // here.
    EXPECT_EQ(bind<IADs>(u"IIS://LocalHost/W3SVC/1/Root/KSWebGTW", IID_IADs, &hr), nullptr);
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    ASSERT_EQ(child->SetInfo(), S_OK);
    IADs* seen = bind<IADs>(u"IIS://LocalHost/W3SVC/1/Root/kswebgtw", IID_IADs, &hr);
    ASSERT_NE(seen, nullptr);
    seen->Release();

    // A second object of that name is refused at its commit.
    IDispatch* twin = nullptr;
    // Create itself does not look for a clash, even though the name differs only in case; the
    // check comes at SetInfo, which gives 0x800700B7, that is error 183 (0xB7), already exists.
    ASSERT_EQ(site->Create(u"IIsWebDirectory", u"kswebgtw", &twin), S_OK);
    IADs* twinAds = nullptr;
    twin->QueryInterface(IID_IADs, reinterpret_cast<void**>(&twinAds));
    twin->Release();
    EXPECT_EQ(twinAds->SetInfo(), static_cast<HRESULT>(0x800700B7u));
    twinAds->Release();

    IEnumVARIANT* e = nullptr;
    ASSERT_EQ(ADsBuildEnumerator(site, &e), S_OK);
    std::vector<std::u16string> names;
    // The loop leaves hr at the value that ended it, so the check after it can tell a normal end,
    // S_FALSE, from a failure.
    for (;;) {
        VARIANT item;
        ULONG fetched = 0;
        hr = ADsEnumerateNext(e, 1, &item, &fetched);
        if (hr != S_OK || fetched == 0)
            break;
        IADs* o = nullptr;
        ASSERT_EQ(item.pdispVal->QueryInterface(IID_IADs, reinterpret_cast<void**>(&o)), S_OK);
        std::u16string name;
        o->get_Name(&name);
        names.push_back(name);
        o->Release();
    }
    EXPECT_EQ(hr, S_FALSE);
    // New children go to the end, so docs from the sample comes first; the refused twin must not
    // appear.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"docs", u"KSWebGTW"}));
    ADsFreeEnumerator(e);

    // Delete needs the class as well as the name to match. The child is an IIsWebVirtualDir, so
    // this call finds nothing and the next one still can.
    EXPECT_EQ(site->Delete(u"IIsWebDirectory", u"KSWebGTW"), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    ASSERT_EQ(site->Delete(u"IIsWebVirtualDir", u"KSWebGTW"), S_OK);
    // The child was appended last and the writer is canonical, so removing it gives back the
    // sample exactly.
    EXPECT_EQ(kstest::slurp(path), kSample);
    child->Release();
    site->Release();
}

TEST_F(MetabaseFile, LeavesAreNoContainersAndSchemaClassesListTheirProperties) {
    HRESULT hr = 0;
    EXPECT_EQ(bind<IADsContainer>(u"IIS://LocalHost/GlobalModules/KSX_IIS", IID_IADsContainer, &hr),
              nullptr);
    EXPECT_EQ(hr, E_ADS_PROPERTY_NOT_SUPPORTED);
    // The doubled slash makes an empty path component, which is a malformed path and not a missing
    // node.
    EXPECT_EQ(bind<IADs>(u"IIS://LocalHost//W3SVC", IID_IADs, &hr), nullptr);
    EXPECT_EQ(hr, E_ADS_BAD_PATHNAME);

    IADs* vdir = bind<IADs>(u"IIS://LocalHost/W3SVC/1/Root", IID_IADs);
    std::u16string schema;
    ASSERT_EQ(vdir->get_Schema(&schema), S_OK);
    vdir->Release();
    // The schema path that an object reports can itself be bound, here to the class description of
    // the virtual directory.
    IADsClass* cls = bind<IADsClass>(schema.c_str(), IID_IADsClass, &hr);
    ASSERT_NE(cls, nullptr) << std::hex << hr;
    VARIANT mandatory;
    ASSERT_EQ(cls->get_MandatoryProperties(&mandatory), S_OK);
    ASSERT_EQ(mandatory.parray->variants.size(), 1u);
    EXPECT_EQ(mandatory.parray->variants[0].bstrVal, u"Path");
    cls->Release();
    EXPECT_EQ(bind<IADsClass>(u"IIS://LocalHost/Schema/NoSuchClass", IID_IADsClass, &hr), nullptr);
    EXPECT_EQ(hr, E_ADS_PROPERTY_NOT_SUPPORTED);
}

TEST_F(MetabaseFile, AChangeByAnotherWriterIsSeenAtTheNextBind) {
    std::string text = kSample;
    // Both paths have eight characters, so the file size stays the same and the change has to be
    // noticed by inode or modification time.
    text.replace(text.find("/srv/www"), 8, "/srv/new");
    const std::string other = path + ".other";
    std::ofstream(other, std::ios::binary) << text;
    // This bind loads the old file first; without it the second bind would read the file for the
    // first time and prove nothing about reloading.
    IADs* before = bind<IADs>(u"IIS://LocalHost/W3SVC/1/Root", IID_IADs);
    before->Release();
    // Renaming a finished file over the old one gives the path a new inode, so no reader meets a
    // half-written file.
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    IADs* after = bind<IADs>(u"IIS://LocalHost/W3SVC/1/Root", IID_IADs);
    VARIANT got;
    ASSERT_EQ(after->Get(u"Path", &got), S_OK);
    EXPECT_EQ(got.bstrVal, u"/srv/new");
    after->Release();
}

TEST_F(MetabaseFile, WebServiceExtensionsAndDependencies) {
    IISWebService* w3 = bind<IISWebService>(u"IIS://LocalHost/W3SVC", IID_IISWebService);
    ASSERT_NE(w3, nullptr);
    VARIANT yes, no;
    yes.vt = no.vt = VT_BOOL;
    yes.boolVal = VARIANT_TRUE;
    no.boolVal = VARIANT_FALSE;
    // The two flags end up as the first and third fields of the stored record: yes becomes 1 and
    // no becomes 0, as the text searched for below shows.
    ASSERT_EQ(w3->AddExtensionFile(u"/opt/ksgtw/ksgtw.so", yes, u"KSWebGTW", no, u"Plug-in"), S_OK);
    EXPECT_EQ(w3->AddExtensionFile(u"/opt/ksgtw/ksgtw.so", yes, u"KSWebGTW", no, u"Plug-in"),
              static_cast<HRESULT>(0x800700B7u));
    ASSERT_EQ(w3->AddDependency(u"Shop", u"KSWebGTW"), S_OK);
    // Other has no dependency, yet enabling it lists it, so ListApplications later counts two:
    // Shop and Other.
    ASSERT_EQ(w3->EnableApplication(u"Other"), S_OK);
    VARIANT list;
    ASSERT_EQ(w3->QueryGroupIDStatus(u"KSWebGTW", &list), S_OK);
    ASSERT_EQ(list.parray->variants.size(), 1u);
    EXPECT_EQ(list.parray->variants[0].bstrVal, u"Shop");
    ASSERT_EQ(w3->ListApplications(&list), S_OK);
    EXPECT_EQ(list.parray->variants.size(), 2u);
    EXPECT_NE(kstest::slurp(path).find("<item value=\"1,/opt/ksgtw/ksgtw.so,0,KSWebGTW,Plug-in\"/>"),
              std::string::npos);
    ASSERT_EQ(w3->DisableWebServiceExtension(u"KSWebGTW"), S_OK);
    // Disabling turns the record's first field from 1 to 0 and keeps the record, so it can still
    // be deleted by file name below.
    EXPECT_NE(kstest::slurp(path).find("0,/opt/ksgtw/ksgtw.so,0,"), std::string::npos);
    ASSERT_EQ(w3->DeleteExtensionFileRecord(u"/opt/ksgtw/ksgtw.so"), S_OK);
    EXPECT_EQ(w3->DeleteExtensionFileRecord(u"/opt/ksgtw/ksgtw.so"), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    w3->Release();
    HRESULT hr = 0;
    // The node exists, but it is a web server and not the web service, so the answer is
    // E_NOINTERFACE and not a path error.
    EXPECT_EQ(bind<IISWebService>(u"IIS://LocalHost/W3SVC/1", IID_IISWebService, &hr), nullptr);
    EXPECT_EQ(hr, E_NOINTERFACE);
}

TEST_F(MetabaseFile, DataPathsGrowFromAShortBuffer) {
    IClassFactory* f = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_MSAdminBase_W, CLSCTX_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&f)),
              S_OK);
    IMSAdminBase* base = nullptr;
    ASSERT_EQ(f->CreateInstance(nullptr, IID_IMSAdminBase_W, reinterpret_cast<void**>(&base)), S_OK);
    // Four characters cannot hold the answer, so the first call fails with error 122 (0x7A) and
    // puts the needed length in need.
    gtw_syswchar_t small[4];
    DWORD need = 0;
    EXPECT_EQ(base->GetDataPaths(METADATA_MASTER_ROOT_HANDLE, u"LM/W3SVC", MD_SCRIPT_MAPS,
                                 MULTISZ_METADATA, 4, small, &need),
              static_cast<HRESULT>(0x8007007Au));
    // The filler makes an unwritten position visible in the comparison below.
    std::u16string buffer(need, u'x');
    ASSERT_EQ(base->GetDataPaths(METADATA_MASTER_ROOT_HANDLE, u"LM/W3SVC", MD_SCRIPT_MAPS,
                                 MULTISZ_METADATA, need, buffer.data(), &need),
              S_OK);
    // The length must be given because the text contains NULs: 10 characters and a NUL, 17 and a
    // NUL, then the closing NUL make 30. Root is listed although its ScriptMaps list is empty.
    EXPECT_EQ(buffer, std::u16string(u"/LM/W3SVC/\0/LM/W3SVC/1/Root/\0\0", 30));
    base->Release();
    f->Release();
}

TEST(Com, StartsPerThreadInOneMode) {
    // The COM mode belongs to a thread, so a new one starts uninitialized whatever the test
    // runner's thread has done.
    std::thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // S_FALSE is still a success and counts, so two CoUninitialize calls are needed before
        // another mode can be chosen.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        CoUninitialize();
        CoUninitialize();
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        // A refused mode change does not count as a start, so the single CoUninitialize after it
        // balances the apartment start alone.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
    }).join();
}

}  // namespace
