// The management pages' checks of client text: the page code of a URI, the Referer check of a
// request against the patterns "%HOST%" and "*.trusted.example", and where the temporary
// session's "url=" may send the browser. The input is "<host>\n<referer>\n<url>". A target the
// check lets through is a path of this server or names, as a browser reads it, this host or a
// trusted one.
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "reverseproxy/daemon/authn/framework/authn_mgmt_pages.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/init/config_settings.h"

namespace {

char kHostPattern[] = "%HOST%";
char kTrusted[] = "*.trusted.example";
char* kPatterns[] = {kHostPattern, kTrusted, nullptr};

// The host a browser sends a URL to: the authority after "scheme://" up to "/", "\", "?" or
// "#", without a user part and a port.
std::string browser_host(const std::string& url) {
    size_t start = url.find("://");
    if (start == std::string::npos) {
        return "";
    }
    start += 3;
    size_t end = url.find_first_of("/\\?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority = authority.substr(at + 1);
    }
    if (!authority.empty() && authority[0] == '[') {
        return authority.substr(0, authority.find(']') + 1);
    }
    return authority.substr(0, authority.find(':'));
}

bool ends_with_nocase(const std::string& text, const std::string& tail) {
    return text.size() > tail.size() &&
           strcasecmp(text.c_str() + text.size() - tail.size(), tail.c_str()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t a = input.find('\n');
    size_t b = a == std::string::npos ? a : input.find('\n', a + 1);
    if (b == std::string::npos) {
        return 0;
    }
    std::string host = input.substr(0, a);
    std::string referer = input.substr(a + 1, b - a - 1);
    std::string url = input.substr(b + 1);
    if (host.find('\0') != std::string::npos || referer.find('\0') != std::string::npos ||
        url.find('\0') != std::string::npos) {
        return 0;
    }
    vx_cfg.acnt_mgt_allowed_referers = kPatterns;
    (void)classify_mgmt_uri_text(url.c_str());

    HTTPRequest request;
    request.getHeaders().put("Host", host.c_str());
    request.getHeaders().put("Referer", referer.c_str());
    unsigned long status = 0;
    validateReferer(MGMT_CODE_PASSWD_FORM, &request, &status);

    if (temp_session_redirect_ok(host.c_str(), url.c_str())) {
        bool fine;
        if (url[0] == '/') {
            fine = url.size() < 2 || (url[1] != '/' && url[1] != '\\');
        } else {
            std::string target = browser_host(url);
            std::string own = referer_host(host.c_str());
            fine = !target.empty() && (strcasecmp(target.c_str(), own.c_str()) == 0 ||
                                       ends_with_nocase(target, ".trusted.example"));
        }
        if (!fine) {
            fprintf(stderr, "the temporary session would go to [%s] (host [%s])\n",
                    url.c_str(), host.c_str());
            abort();
        }
    }
    return 0;
}
