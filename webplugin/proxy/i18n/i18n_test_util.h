// Test helpers of the localised responses: one plug-in root per test program, made before the
// first directory look-up, with page copies in "C/utf-8", "en/utf-8", "fr/iso-8859-1" and an
// empty "de"; the server's locale is English, so "en" is the default language. Also the
// configuration file, the French test catalogue on the search path, and readers of what a
// transaction's answer holds.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "platform/ksutil/settings.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/msg/msg_init.h"
#include "webplugin/core/system/install_dirs.h"
#include "webplugin/proxy/i18n/i18n_macro_file.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"

// The copy a request gets: the status of the choice, the language and the character set.
class GTWProxyi18nMacroFileTest {
  public:
    static int choose(GTWProxyi18nMacroFile& page, GTWProxyTransaction* transaction,
                      std::string* language, std::string* charset) {
        GTWString l, c;
        GTWMacroFile* copy = nullptr;
        GTWProxyi18nResponse::GTWProxyi18nMsgTxt message;
        int st = page.findMacroFile(transaction, -1, &l, &c, &copy, &message);
        language->assign(l.getData() != nullptr ? l.getData() : "", l.getLen());
        charset->assign(c.getData() != nullptr ? c.getData() : "", c.getLen());
        return st;
    }
};

namespace gtw_i18n_test {

inline void writeFile(const std::string& path, const std::string& text) {
    std::system(("mkdir -p \"$(dirname '" + path + "')\"").c_str());
    std::ofstream(path, std::ios::binary) << text;
}

// One macro per line, so that a value's escaping can be read back line by line.
constexpr char kMacroPage[] =
    "U=%USERNAME%\nE=%ERROR_CODE%\nT=%ERROR_TEXT%\nL=%URL%\nH=%HOSTNAME%\nB=%HTTP_BASE%\n"
    "S=%HTTPS_BASE%\nR=%REFERER%\nK=%BACK_URL%\nN=%BACK_NAME%\nC=%CUSTOM%\nP=%POST_URL%\n"
    "O=%COOKIES%\nY=%HTTP_BODY%\nZ=%OLDSESSION%\nM=%METHOD%\n";

struct Root {
    std::string dir;
    Root() {
        dir = gtw_peer_free_temp();
        std::string html = dir + "/nls/html/";
        for (const char* copy : {"C/utf-8", "en/utf-8", "fr/iso-8859-1"}) {
            writeFile(html + copy + "/choice.html", copy);
            writeFile(html + copy + "/macros.html", kMacroPage);
        }
        std::system(("mkdir -p '" + html + "de'").c_str());
        // The built-in error page, in the built-in and the default language.
        std::system(("cp -r '" GTW_SOURCE_DIR "/data/html/C' '" + html + "' && cp '" + html +
                     "C/utf-8/errorpage.html' '" + html + "en/utf-8/'")
                        .c_str());
        writeFile(dir + "/gtw.conf",
                  "[ksweb-plugins]\n"
                  "[user-agent]\nstar-agent* = \"*\", utf-8\nupper-agent* = EN, utf-8\n");
        setenv(ks_settings_env_name("registry", std::string(GTW_PLUGIN_REGISTRY_KEY) + "\\Path")
                   .c_str(),
               dir.c_str(), 1);
        setenv("LC_ALL", "en_US.UTF-8", 1);
        ks_settings_reload();
#ifdef GTW_I18N_TEST_CATS
        setenv("NLSPATH", GTW_I18N_TEST_CATS "/%L/%N", 1);
#endif
        gtwmsg_init("gtw_i18n_test", 0);
    }
    ~Root() { std::system(("rm -rf '" + dir + "'").c_str()); }
    static std::string gtw_peer_free_temp() {
        char tmpl[] = "/tmp/gtw_i18n_XXXXXX";
        return mkdtemp(tmpl);
    }
};

inline Root& root() {
    static Root r;
    return r;
}

// A configuration manager over a file of the given text (the common file when empty).
inline std::unique_ptr<GTWConfigMgr> configMgr(const std::string& text = std::string()) {
    std::string path = root().dir + "/gtw.conf";
    if (!text.empty()) {
        static int n = 0;
        path = root().dir + "/gtw" + std::to_string(++n) + ".conf";
        writeFile(path, text);
    }
    auto mgr = std::make_unique<GTWConfigMgr>();
    EXPECT_EQ(mgr->initialize(path.c_str()), 0u);
    return mgr;
}

// A transaction over a raw request, on the server www.example.com at the port, over HTTPS when
// secure.
inline std::unique_ptr<gtw_web_test::Txn> txn(const std::string& raw, int port = 80,
                                              bool secure = false,
                                              const char* uri = nullptr) {
    return std::make_unique<gtw_web_test::Txn>(raw, [=](GTWWebReqQuestionMarshaller& q) {
        q.getServer().setPort(port);
        if (secure)
            q.setSSLSessionPresent();
        if (uri != nullptr)
            q.setURI(GTWStringRef(uri));
    });
}

inline std::string body(gtw_web_test::Txn& t) {
    std::string out;
    for (const auto& c : t.commands())
        if (c.id == gtw_rsp_set_body)
            out += c.a;
    return out;
}

inline std::string header(gtw_web_test::Txn& t, const std::string& name) {
    for (const auto& c : t.commands())
        if ((c.id == gtw_rsp_set_header || c.id == gtw_rsp_add_header) && c.a == name)
            return c.b;
    return "<none>";
}

inline int code(gtw_web_test::Txn& t) {
    int out = 0;
    for (const auto& c : t.commands())
        if (c.id == gtw_rsp_set_response_code)
            out = std::stoi(c.a);
    return out;
}

// The lines of a macro page, by their letter.
inline std::map<char, std::string> lines(const std::string& page) {
    std::map<char, std::string> out;
    size_t pos = 0;
    while (pos < page.size()) {
        size_t end = page.find('\n', pos);
        if (end == std::string::npos)
            end = page.size();
        if (end > pos + 1)
            out[page[pos]] = page.substr(pos + 2, end - pos - 2);
        pos = end + 1;
    }
    return out;
}

}  // namespace gtw_i18n_test
