// Login forms and localised pages over outside input. The first byte picks the case, the rest
// is split at 0x01 bytes into an Accept-Language value, an Accept-Charset value and a body:
//   0: the page copy for the two header values;
//   1: the body as a login submission (hidden fields included) read and acted on after login;
//   2: the body as the original POST kept across a login page and replayed from the page's own
//      hidden fields, which must give back the same bytes; a page that carries no body (a
//      request the plug-in could not read whole) replays none, and a body that posts a gtw_url
//      of its own is a form shown again, whose login ends on the success page.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/ksutil/settings.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/system/install_dirs.h"
#include "webplugin/proxy/i18n/i18n_macro_file.h"
#include "webplugin/proxy/module/framework/form_assistant.h"
#include "webplugin/proxy/module/framework/form_fields_test_util.h"
#include "webplugin/proxy/module/session/session_test_util.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"

namespace {

void quiet(void*, const char*, int, uint32_t, uint32_t, uint32_t, const char*) {}

class FuzzVHostConfig : public GTWVirtualHostConfig {
  public:
    FuzzVHostConfig() { m_maxCachedHTTPBody = 1 << 16; }
};

struct World {
    std::string dir;
    GTWConfigMgr mgr;
    GTWProxyi18nMacroFile page;
    SessionHost host;
    FuzzVHostConfig vhost;
    GTWFormAssistant assistant;

    World() {
        char tmpl[] = "/tmp/gtw_forms_fuzz_XXXXXX";
        dir = mkdtemp(tmpl);
        std::string html = dir + "/nls/html/";
        const char* form =
            "<form action=\"%POST_URL%\"><input name=\"gtw_url\" value=\"%URL%\">"
            "<input name=\"gtw_referer\" value=\"%REFERER%\">"
            "<input name=\"gtw_cookies\" value=\"%COOKIES%\">"
            "<input name=\"gtw_http_body\" value=\"%HTTP_BODY%\"></form>";
        for (const char* copy : {"C/utf-8", "en/utf-8", "fr/iso-8859-1", "ja/shift_jis"}) {
            std::system(("mkdir -p '" + html + copy + "'").c_str());
            write(html + copy + "/login.html", form);
        }
        write(dir + "/gtw.conf", "[ksweb-plugins]\n");
        setenv(ks_settings_env_name("registry", std::string(GTW_PLUGIN_REGISTRY_KEY) + "\\Path")
                   .c_str(),
               dir.c_str(), 1);
        ks_settings_reload();
        gtwmsg_set_writer(quiet, nullptr);
        mgr.initialize((dir + "/gtw.conf").c_str());
        page.initialize(mgr, GTWStringRef("www"), "login.html", 0x3FFFF, true);
        GTWModuleTestFixture::configure(host.module, host.moduleIF, &mgr, "www", "forms", &vhost,
                                        nullptr);
        GTWString fields[1] = {GTWString("username")};
        if (assistant.initialize(&host.moduleIF, GTWLCPStringRef("login.html"),
                                 GTWStringRef("/pkmslogin.form"), fields, 1, 0) != 0)
            std::abort();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    static void write(const std::string& path, const char* text) {
        FILE* f = std::fopen(path.c_str(), "w");
        if (f != nullptr) {
            std::fputs(text, f);
            std::fclose(f);
        }
    }
};

std::string part(const uint8_t*& p, const uint8_t* end, bool headerValue) {
    const uint8_t* stop = p;
    while (stop < end && *stop != 1)
        ++stop;
    std::string out;
    for (const uint8_t* q = p; q < stop; ++q)
        if (!headerValue || (*q != '\r' && *q != '\n'))
            out += static_cast<char>(*q);
    p = stop < end ? stop + 1 : end;
    return out;
}

std::string post(const std::string& target, const std::string& language,
                 const std::string& charset, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: www.example.com\r\nAccept-Language: " +
           language + "\r\nAccept-Charset: " + charset +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

void dropSession(GTWSessionRef& ref) {
    GTWSession* s = ref.getSession();
    ref.releaseSession();
    delete s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World;
    if (size == 0)
        return 0;
    const uint8_t* p = data + 1;
    const uint8_t* end = data + size;
    std::string language = part(p, end, true);
    std::string charset = part(p, end, true);
    std::string body(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p));
    switch (data[0] % 3) {
        case 0: {
            gtw_web_test::Txn t(post("/app", language, charset, ""));
            world->page.sendFile(t.transaction.get(), nullptr);
            break;
        }
        case 1: {
            GTWSessionRef ref;
            gtw_web_test::Txn t(post("/pkmslogin.form", language, charset, body));
            GTWString values[1];
            world->assistant.verifyRequest(t.transaction.get());
            world->assistant.retrievePostData(t.transaction.get(), values);
            world->assistant.generatePostResponse(t.transaction.get(), &ref);
            dropSession(ref);
            break;
        }
        default: {
            GTWSessionRef ref;
            gtw_web_test::Txn first(post("/app/x?q=1", language, charset, body));
            if (world->assistant.generateFormRequest(first.transaction.get(), &ref, nullptr,
                                                     true) != 0 ||
                first.transaction->getAnswerCode() != gtw_send_rsp_to_client) {
                dropSession(ref);
                break;
            }
            std::string page;
            for (const auto& c : first.commands())
                if (c.id == gtw_rsp_set_body)
                    page += c.a;
            auto fields = gtw_form_fields::hiddenFields(page);
            const bool carried = !fields["gtw_http_body"].empty();
            fields["username"] = "u";
            gtw_web_test::Txn submit(
                post("/app/x?/pkmslogin.form", "", "", gtw_form_fields::formEncode(fields)));
            int st = world->assistant.generatePostResponse(submit.transaction.get(), &ref);
            std::string replayed = "<none>";
            for (const auto& c : submit.commands())
                if (c.id == gtw_req_set_body)
                    replayed = c.a;
            constexpr int kLoginSuccessPage = 0x35F0205D;
            if (fields["gtw_url"] == "gtw_url_to_be_ignored") {
                if (st != kLoginSuccessPage || replayed != "<none>")
                    std::abort();
            } else if (st != 0 || replayed != (carried ? body : "<none>")) {
                std::abort();
            }
            dropSession(ref);
            break;
        }
    }
    return 0;
}
