// Test helpers of the form assistant: login pages in the test plug-in root, a module and its
// interface configured for the virtual host "www" with a body limit, what a browser posts for a
// page's hidden fields, and the fields of a sent login page.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "webplugin/core/html/html.h"
#include "webplugin/proxy/i18n/i18n_test_util.h"
#include "webplugin/proxy/module/framework/form_assistant.h"
#include "webplugin/proxy/module/session/session_test_util.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"

namespace gtw_form_test {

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

// The hidden fields of a sent page, as a browser reads their values.
inline std::map<std::string, std::string> hiddenFields(const std::string& page) {
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while ((pos = page.find("name=\"", pos)) != std::string::npos) {
        pos += 6;
        size_t end = page.find('"', pos);
        std::string name = page.substr(pos, end - pos);
        size_t v = page.find("value=\"", end);
        size_t close = page.find('>', end);
        if (v == std::string::npos || v > close)
            continue;
        v += 7;
        std::string raw = page.substr(v, page.find('"', v) - v);
        GTWString text;
        GTWHTML::unescape(GTWStringRef(raw.c_str()), &text);
        out[name] = std::string(text.getData(), text.getLen());
    }
    return out;
}

// application/x-www-form-urlencoded, as a browser writes it.
inline std::string formEncode(const std::map<std::string, std::string>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty())
            out += '&';
        for (const std::string* s : {&name, &value}) {
            for (unsigned char c : *s) {
                if (isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
                    out += static_cast<char>(c);
                } else if (c == ' ') {
                    out += '+';
                } else {
                    char hex[4];
                    std::snprintf(hex, sizeof hex, "%%%02X", c);
                    out += hex;
                }
            }
            if (s == &name)
                out += '=';
        }
    }
    return out;
}

inline std::string post(const std::string& target, const std::string& body,
                        const std::string& headers = std::string()) {
    return "POST " + target + " HTTP/1.1\r\nHost: www.example.com\r\n" + headers +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace gtw_form_test
