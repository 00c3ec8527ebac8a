// Test helpers of the form assistant: login pages in the test plug-in root, a module and its
// interface configured for the virtual host "www" with a body limit, what a browser posts for a
// page's hidden fields, and the fields of a sent login page.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "webplugin/proxy/module/framework/form_fields_test_util.h"
#include "webplugin/proxy/i18n/i18n_test_util.h"
#include "webplugin/proxy/module/framework/form_assistant.h"
#include "webplugin/proxy/module/session/session_test_util.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"

namespace gtw_form_test {

using gtw_form_fields::formEncode;
using gtw_form_fields::hiddenFields;

constexpr char kLoginPage[] =
    "<!DOCTYPE html>\n<html><head><title>Log in</title></head><body>\n"
    "<form method=\"POST\" action=\"%POST_URL%\">\n"
    "<input type=\"hidden\" name=\"gtw_url\" value=\"%URL%\">\n"
    "<input type=\"hidden\" name=\"gtw_referer\" value=\"%REFERER%\">\n"
    "<input type=\"hidden\" name=\"gtw_cookies\" value=\"%COOKIES%\">\n"
    "<input type=\"hidden\" name=\"gtw_http_body\" value=\"%HTTP_BODY%\">\n"
    "<input name=\"username\"><input type=\"password\" name=\"password\">\n"
    "</form></body></html>\n";

class LimitedVHostConfig : public GTWVirtualHostConfig {
  public:
    explicit LimitedVHostConfig(uint32_t maxBody) { m_maxCachedHTTPBody = maxBody; }
};

inline void writeLoginPages() {
    for (const char* copy : {"C/utf-8", "en/utf-8"})
        gtw_i18n_test::writeFile(gtw_i18n_test::root().dir + "/nls/html/" + copy + "/login.html",
                                 kLoginPage);
}

// A module of the virtual host "www" with its interface and an assistant for "/pkmslogin.form"
// reading username (required) and password (optional).
struct FormHost {
    explicit FormHost(uint32_t maxBody = 64, const char* page = "login.html",
                      const char* vhostName = "www", const std::string& config = std::string())
        : vhost(maxBody), mgr(gtw_i18n_test::configMgr(config)) {
        writeLoginPages();
        GTWModuleTestFixture::configure(host.module, host.moduleIF, mgr.get(), vhostName, "forms",
                                        &vhost, nullptr);
        GTWString fields[2] = {GTWString("username"), GTWString("password")};
        status = assistant.initialize(&host.moduleIF, GTWLCPStringRef(page),
                                      GTWStringRef("/pkmslogin.form"), fields, 1, 1);
    }
    ~FormHost() {
        GTWSession* s = ref.getSession();
        ref.releaseSession();
        delete s;
    }
    SessionHost host;
    LimitedVHostConfig vhost;
    std::unique_ptr<GTWConfigMgr> mgr;
    GTWFormAssistant assistant;
    GTWSessionRef ref;
    int status = -1;
};

inline std::string post(const std::string& target, const std::string& body,
                        const std::string& headers = std::string()) {
    return "POST " + target + " HTTP/1.1\r\nHost: www.example.com\r\n" + headers +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace gtw_form_test
