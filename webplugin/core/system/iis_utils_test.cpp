// The IIS helpers over a metabase file: the plug-in's virtual directories, the IIS 6 web
// service object, and the log directory's access list applied to a real directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "platform/adsi/metabase.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/core/system/iis6_web_service.h"
#include "webplugin/core/system/iis_utils.h"
#include "webplugin/core/system/install_dirs.h"
#include "webplugin/core/file/read_file_test_util.h"

namespace {

const char kSample[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<metabase>\n"
    "  <node class=\"IIsComputer\" name=\"LocalHost\">\n"
    "    <node class=\"IIsWebService\" name=\"W3SVC\">\n"
    "      <node class=\"IIsApplicationPools\" name=\"AppPools\">\n"
    "        <node class=\"IIsApplicationPool\" name=\"DefaultAppPool\">\n"
    "          <property name=\"WAMUserName\" type=\"string\" value=\"nobody\"/>\n"
    "        </node>\n"
    "        <node class=\"IIsApplicationPool\" name=\"Gone\">\n"
    "          <property name=\"WAMUserName\" type=\"string\" value=\"no-such-user-here\"/>\n"
    "        </node>\n"
    "      </node>\n"
    "      <node class=\"IIsWebServer\" name=\"1\">\n"
    "        <node class=\"IIsWebVirtualDir\" name=\"Root\">\n"
    "          <property name=\"Path\" type=\"string\" value=\"/srv/www\"/>\n"
    "          <node class=\"IIsWebVirtualDir\" name=\"KSWebGTWRequest\">\n"
    "            <property name=\"Path\" type=\"string\" value=\"/old\"/>\n"
    "            <node class=\"IIsWebVirtualDir\" name=\"WebServerAuth\">\n"
    "              <property name=\"AuthFlags\" type=\"ui4\" value=\"5\"/>\n"
    "            </node>\n"
    "          </node>\n"
    "        </node>\n"
    "      </node>\n"
    "    </node>\n"
    "  </node>\n"
    "</metabase>\n";

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[512];
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    if (p != nullptr)
        pclose(p);
    return out;
}

class IISHelpers : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gtw_iis_utils.XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/metabase.xml";
        std::ofstream(path, std::ios::binary) << kSample;
        Metabase::setPath(path);
        ASSERT_EQ(GTWADSI::initialize(), 0u);
        adsi_set_windows_version(6, 1);
    }
    void TearDown() override {
        GTWADSI::shutdown();
        Metabase::setPath(std::string());
        std::system(("rm -rf " + dir).c_str());
    }
    std::string node(const char* name) {
        MetabaseNode tree;
        std::string error;
        if (!metabase_parse(gtwtest::readFile(path), &tree, &error))
            return error;
        const MetabaseNode* n = tree.child("LocalHost")->child("W3SVC")->child("1")->child("Root");
        std::vector<MetabaseNode*> found;
        std::function<void(const MetabaseNode&)> walk = [&](const MetabaseNode& at) {
            for (const auto& c : at.children) {
                if (c->name == name)
                    found.push_back(c.get());
                walk(*c);
            }
        };
        walk(*n);
        if (found.empty())
            return "(none)";
        std::string out;
        for (const auto& p : found.front()->properties)
            out += p.name + "=" + (p.value.type == 8 ? p.value.text : p.value.type == 11 ? (p.value.flag ? "true" : "false") : std::to_string(p.value.number)) + " ";
        return out;
    }
    std::string dir, path;
};

TEST_F(IISHelpers, VirtualDirectoriesCarryTheirFlags) {
    const std::string lib = gtw_get_long_path(GTW_PLUGIN_LIB_DIR);
    uint32_t st = 1;
    GTWADObject root(u"IIS://LocalHost/W3SVC/1/Root", st);
    ASSERT_EQ(st, 0u);

    GTWADObject* out = reinterpret_cast<GTWADObject*>(1);
    EXPECT_EQ(gtw_iis_get_cert_req_uri(&root, GTWSysWStringRef(u"CertRequest"), false, true, &out), 0x35F02032u);
    EXPECT_EQ(out, reinterpret_cast<GTWADObject*>(1));

    // Existing, not updated: handed out untouched.
    ASSERT_EQ(gtw_iis_get_ext_req_uri(&root, GTWSysWStringRef(u"KSWebGTWRequest"), true, false, &out), 0u);
    EXPECT_EQ(gtwtest::readFile(path), kSample);
    std::unique_ptr<GTWADObject> ext(out);

    ASSERT_EQ(gtw_iis_get_ext_req_uri(&root, GTWSysWStringRef(u"KSWebGTWRequest"), true, true, &out), 0u);
    ext.reset(out);
    EXPECT_EQ(node("KSWebGTWRequest"),
              "Path=" + lib + " DirBrowseFlags=0 AccessFlags=516 AuthFlags=7 ContentIndexed=false ");
    ASSERT_EQ(gtw_iis_get_cert_req_uri(ext.get(), GTWSysWStringRef(u"CertRequest"), true, true, &out), 0u);
    delete out;
    EXPECT_EQ(node("CertRequest"),
              "Path=" + lib + " DirBrowseFlags=0 AccessFlags=516 AccessSSLFlags=40 AuthFlags=1 ContentIndexed=false ");
    // An existing web-server-authentication directory loses only the anonymous bit.
    ASSERT_EQ(gtw_iis_get_wsa_req_uri(ext.get(), GTWSysWStringRef(u"WebServerAuth"), true, true, &out), 0u);
    delete out;
    EXPECT_EQ(node("WebServerAuth"), "AuthFlags=4 Path=" + lib + " DirBrowseFlags=0 AccessFlags=516 ContentIndexed=false ");
}

TEST_F(IISHelpers, WebServiceOnlyFromWindows52) {
    adsi_set_windows_version(5, 1);
    uint32_t st = 0;
    { GTWIIS6WebService old(st); }
    EXPECT_EQ(st, 0x35F02001u);
    adsi_set_windows_version(5, 2);
    GTWIIS6WebService w3(st);
    ASSERT_EQ(st, 0u);
    ASSERT_EQ(w3.addExtensionFile(GTWSysWStringRef(u"/opt/ksgtw/ksgtw-isapi.so"), true,
                                  GTWSysWStringRef(u"KSWebGTW"), false, GTWSysWStringRef(u"Plug-in")),
              0u);
    EXPECT_NE(gtwtest::readFile(path).find("<item value=\"1,/opt/ksgtw/ksgtw-isapi.so,0,KSWebGTW,Plug-in\"/>"),
              std::string::npos);
    ASSERT_EQ(w3.addDependency(GTWSysWStringRef(u"Shop"), GTWSysWStringRef(u"KSWebGTW")), 0u);
    GTWList<GTWSysWString> list;
    list.append(new GTWSysWString(u"stale"));
    ASSERT_EQ(w3.queryGroupIDStatus(GTWSysWStringRef(u"KSWebGTW"), list), 0u);
    ASSERT_EQ(list.entries(), 1u);  // replaced
    EXPECT_EQ(std::u16string(list.getAt(0)->getData()), u"Shop");
    ASSERT_EQ(w3.listApplications(list), 0u);
    EXPECT_EQ(list.entries(), 2u);  // appended
    EXPECT_EQ(w3.removeDependency(GTWSysWStringRef(u"Shop"), GTWSysWStringRef(u"Other")), 0x35F02032u);
}

TEST_F(IISHelpers, LogDirectoryAccessList) {
    // Windows 6: without an application pool identity that exists here the list is not made.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << std::string(kSample).replace(std::string(kSample).find("nobody"), 6, "no-such-one");
    acl_t list = nullptr;
    EXPECT_EQ(gtw_build_iis_acl(nullptr, &list, nullptr), 0x35F02002u);
    EXPECT_EQ(list, nullptr);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << kSample;

    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hand the directory to another account";
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);  // the worker may pass through to the log directory
    const std::string logs = dir + "/log";
    ASSERT_EQ(mkdir(logs.c_str(), 0750), 0);
    ASSERT_EQ(std::system(("setfacl -m u:daemon:r-x " + logs).c_str()), 0);
    std::ofstream(logs + "/root.log") << "x";
    acl_t existing = acl_get_file(logs.c_str(), ACL_TYPE_ACCESS);
    GTWIISSecurityDescriptor* d = nullptr;
    ASSERT_EQ(gtw_build_iis_acl(existing, &list, &d), 0u);
    acl_free(existing);
    ASSERT_EQ(gtw_set_iis_security(logs.c_str(), *d), 0u);
    delete d;
    acl_free(list);

    const std::string facl = run("getfacl -p " + logs + " 2>/dev/null");
    EXPECT_NE(facl.find("user:nobody:rwx"), std::string::npos) << facl;
    EXPECT_NE(facl.find("user:daemon:r-x"), std::string::npos) << facl;  // kept
    EXPECT_NE(facl.find("user:root:rwx"), std::string::npos) << facl;
    EXPECT_NE(facl.find("flags: --t"), std::string::npos) << facl;
    // The worker adds its own file but cannot remove or replace root's.
    const std::string as = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
    EXPECT_EQ(std::system((as + "touch " + logs + "/worker.log").c_str()), 0);
    EXPECT_NE(std::system((as + "rm -f " + logs + "/root.log 2>/dev/null").c_str()), 0);
    EXPECT_NE(std::system((as + "mv -f " + logs + "/worker.log " + logs + "/root.log 2>/dev/null").c_str()), 0);
    struct stat st {};
    EXPECT_EQ(stat((logs + "/root.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);

    // Windows 5.0: no IIS accounts, only the owner, the system and the administrators.
    adsi_set_windows_version(5, 0);
    ASSERT_EQ(gtw_build_iis_acl(nullptr, &list, nullptr), 0u);
    char* text = acl_to_text(list, nullptr);
    EXPECT_EQ(std::string(text).find("nobody"), std::string::npos) << text;
    acl_free(text);
    acl_free(list);
}

}  // namespace
