// The reverse proxy's shipped files (data/vexgardd: the instance file, its template and
// everything else there) hold no key or password: every secret is drawn at install or chosen
// by the operator. An entry of such a name may be shipped without a value, or commented.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "reverseproxy/daemon/init/config_items.h"
#include "reverseproxy/daemon/init/config_settings.h"

namespace {

std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r");
    const size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

bool ends_with(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Whether the daemon reads the entry as a protected (secret) text.
bool is_protected(const std::string& stanza, const std::string& key) {
    const config_item* rows = config_main_items();
    for (uint32_t i = 0; i < config_main_item_count(); ++i) {
        if (rows[i].type == cfg_protected && stanza == rows[i].stanza && key == rows[i].key) {
            return true;
        }
    }
    return false;
}

// Whether an entry of that name and value holds a secret: a protected entry, a name that ends
// like a password's or a key's (switches aside), or a value in a sealed form.
bool holds_secret(const std::string& stanza, const std::string& key, const std::string& value) {
    if (value.empty()) {
        return false;
    }
    if (is_protected(stanza, key) || value.rfind("{ksobf}", 0) == 0 ||
        value.rfind("enc:", 0) == 0) {
        return true;
    }
    static const std::array<const char*, 5> kSwitches = {"yes", "no", "true", "false", "none"};
    if (std::find(kSwitches.begin(), kSwitches.end(), value) != kSwitches.end()) {
        return false;
    }
    for (const char* end : {"passwd", "password", "pwd", "secret", "-key"}) {
        if (ends_with(key, end)) {
            return true;
        }
    }
    return key == "key";
}

// "file:line: [stanza] key" of each secret shipped in the file.
std::vector<std::string> secrets_in(const std::filesystem::path& file, const std::string& shown) {
    std::vector<std::string> found;
    std::ifstream in(file);
    std::string stanza;
    int lineno = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineno;
        const std::string t = trim(line);
        if (t.find("PRIVATE KEY-----") != std::string::npos) {
            found.push_back(shown + ":" + std::to_string(lineno) + ": a private key");
            continue;
        }
        if (t.empty() || t[0] == '#' || t[0] == ';') {
            continue;
        }
        if (t[0] == '[' && t.back() == ']') {
            stanza = t.substr(1, t.size() - 2);
            continue;
        }
        const size_t eq = t.find('=');
        if (eq == std::string::npos || t[0] == '<') {
            continue;
        }
        const std::string key = trim(t.substr(0, eq));
        if (holds_secret(stanza, key, trim(t.substr(eq + 1)))) {
            found.push_back(shown + ":" + std::to_string(lineno) + ": [" + stanza + "] " + key);
        }
    }
    return found;
}

TEST(ShippedConfiguration, HoldsNoKeyOrPassword) {
    const std::filesystem::path dir = std::filesystem::path(KS_SOURCE_DIR) / "data" / "vexgardd";
    std::vector<std::string> found;
    size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) {
            continue;
        }
        ++files;
        const std::string shown = std::filesystem::relative(e.path(), KS_SOURCE_DIR).string();
        for (std::string& s : secrets_in(e.path(), shown)) {
            found.push_back(std::move(s));
        }
    }
    EXPECT_GT(files, 2u);  // the instance file, its template and the rest were read
    std::string list;
    for (const std::string& s : found) {
        list += "\n  " + s;
    }
    EXPECT_TRUE(found.empty()) << "shipped secrets:" << list;
}

// The scan finds the secrets an instance file used to ship, and a cluster's password once it
// is given a value, among entries that only look alike.
TEST(ShippedConfiguration, TheScanFindsShippedSecrets) {
    char tmpl[] = "/tmp/shipped_config_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path file = std::filesystem::path(tmpl) / "old.conf";
    std::ofstream(file) << "[junction]\nbasicauth-dummy-passwd = dummy\n"
                        << "[acnt-mgt]\npasswd-change = passwd-change.html\n"
                        << "[forms]\nsend-cookies-on-cold-passwd = yes\n"
                        << "[session]\n# every instance sets the same key\n"
                        << "shared-domain-cookie-key = vexgard-shared-cookie-key-0001\n"
                        << "[ssl]\nvexgard-cert-keyfile = keytab/vexgard.p12\n"
                        << "#vexgard-cert-keyfile-pwd = commented\n"
                        << "[dsess-cluster:one]\nbasic-auth-passwd =\n"
                        << "[dsess-cluster:two]\nbasic-auth-passwd = s3cret\n"
                        << "[aznapi-configuration]\nks-user-pwd = {ksobf}AAAA\n";
    const std::vector<std::string> want = {
        "old.conf:2: [junction] basicauth-dummy-passwd",
        "old.conf:9: [session] shared-domain-cookie-key",
        "old.conf:16: [dsess-cluster:two] basic-auth-passwd",
        "old.conf:18: [aznapi-configuration] ks-user-pwd",
    };
    EXPECT_EQ(secrets_in(file, "old.conf"), want);
    std::filesystem::remove_all(tmpl);
}

}  // namespace
