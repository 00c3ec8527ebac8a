// The response templates' handling of request text: the language directory chosen by an
// Accept-Language value (it must stay a "C", ll or ll_CC directory of the root), the macro
// value encodings (no markup survives the strict forms) and the management page file-name
// check. The first byte picks the part; the rest is the input.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_temp.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/templates/template_page.h"

namespace {

std::string g_root;

void make_root() {
    g_root = fuzz_temp_dir("templates_fuzz_");
    for (const char* lang : {"C", "fr", "pt_BR", "de"}) {
        mkdir((g_root + "/" + lang).c_str(), 0700);
    }
}

bool language_ok(const std::string& name) {
    if (name == "C") {
        return true;
    }
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    if (name.size() == 2) {
        return lower(name[0]) && lower(name[1]);
    }
    return name.size() == 5 && lower(name[0]) && lower(name[1]) && name[2] == '_' &&
           upper(name[3]) && upper(name[4]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_root.empty()) {
        make_root();
    }
    if (size == 0) {
        return 0;
    }
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = text.substr(0, text.find('\0'));
    switch (data[0] % 3) {
        case 0: {
            std::string dir = template_language_dir(text.c_str(), g_root.c_str());
            std::string prefix = g_root + "/";
            if (dir.compare(0, prefix.size(), prefix) != 0 || dir.back() != '/' ||
                !language_ok(dir.substr(prefix.size(), dir.size() - prefix.size() - 1))) {
                abort();
            }
            break;
        }
        case 1: {
            std::string html = macro_html_escape(text.c_str(), true);
            if (html.find_first_of("<>\"'") != std::string::npos) {
                abort();
            }
            std::string url = macro_url_encode(text.c_str(), true);
            size_t skip = url_skip_scheme_and_host(url.c_str());
            if (url.find_first_of("<>\"'\\", skip) != std::string::npos) {
                abort();
            }
            (void)macro_url_encode(text.c_str(), false);
            (void)macro_html_escape(text.c_str(), false);
            break;
        }
        default: {
            vx_cfg.acnt_mgt_use_restrictive_logout_filenames = text.size() % 2 == 0;
            if (template_filename_ok(text.c_str()) &&
                (text.find('/') != std::string::npos || text.find('\\') != std::string::npos ||
                 (!text.empty() && text[0] == '.'))) {
                abort();
            }
            break;
        }
    }
    return 0;
}
