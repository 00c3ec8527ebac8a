// Arbitrary outside input to the built-in mechanisms' parsers. The first byte picks the
// section, the rest is the input:
//   0 a user session identifier (the part after the "_"), parsed into a key of the local cache;
//   1 EAI response headers, "name: value" lines, read with the flags and the server task;
//   2 a challenge-rule text, loaded and applied to a fixed User-Agent;
//   3 EAI trigger patterns, one a line, loaded and matched against a fixed URI.
//   32 a Negotiate token (the text after "Negotiate"), unwrapped as the SPNEGO module does;
//   33 a "kerberosv5" acceptor handle (the first byte its length) and a token, accepted by the
//      authentication layer (no acceptor exists: every handle must be refused cleanly).
//   16-20 single sign-on: "KS-ECC" values, vouch-for URLs, ZORB tokens, URL hosts, tokens
//      (authn_mechanisms_sso.cpp).
// Further sections (selector 16 and up) belong to the other mechanisms.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "reverseproxy/daemon/authn/modules/eai/authn_eai.h"
#include "reverseproxy/daemon/authn/modules/spnego/authn_spnego.h"
#include "reverseproxy/daemon/authn/modules/usersess/user_session_id.h"
#include "reverseproxy/daemon/credscache/vx_auth_challenge_rules.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/name_value_list.h"

namespace {

void setup_once() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    vx_cfg.session_timeout = 3600;
    vx_cfg.session_inactive_timeout = 600;
    vx_cfg.session_max_entries = 100;
    vx_cfg.session_dsess_enabled = 0;
    vx_cfg.session_temp_session_max_lifetime = 0;
    static char user[] = "am-eai-user-id", pac[] = "am-eai-pac", xattrs[] = "am-eai-xattrs",
                flags[] = "am-eai-flags", redir[] = "am-eai-redir", sess[] = "am-eai-sess",
                level[] = "am-eai-level";
    vx_cfg.eai_eai_user_id_header = user;
    vx_cfg.eai_eai_pac_header = pac;
    vx_cfg.eai_eai_xattrs_header = xattrs;
    vx_cfg.eai_eai_flags_header = flags;
    vx_cfg.eai_eai_redir_url_header = redir;
    vx_cfg.eai_eai_session_id_header = sess;
    vx_cfg.eai_eai_auth_level_header = level;
    vx_derived.auth_forms[0] = vx_derived.auth_ba[1] = vx_derived.auth_eai[0] = 1;
    usersess_set_key(std::string(32, 'k'));
    authn_cache_init();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

void user_session_id(const std::string& text) {
    unsigned long st = 0;
    VXCacheKey* key = user_session_id_to_key(text.c_str(), &st);
    if (key != nullptr) {
        std::string again;
        user_session_id_from_key(key, 0, &again);
    }
    delete key;
}

void eai_headers(const std::string& text) {
    HTTPResponse response;
    for (const std::string& line : lines(text)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            continue;
        }
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        response.getHeaders().put(name.c_str(), value.c_str());
    }
    NameValueList list("eai", "authentication data");
    uint32_t flags = 0;
    unsigned long st = 0;
    getEAIAuthData(&flags, &response, &list, &st);
    if (const char* task = response.getHeaders().get("vr-eai-server-task"); task != nullptr) {
        list.remove("vr-eai-server-task");
        list.add("vr-eai-server-task", task);
    }
    performEAIServerTask(&list);
}

void challenge_rules(const std::string& text) {
    VXAuthChallengeRules rules;
    rules.load(text.c_str());
    rules.getChallengeTypes("Mozilla/5.0 (X11; Linux x86_64) MSIE");
}

void triggers(const std::string& text) {
    std::vector<std::string> values = lines(text);
    std::vector<const char*> pointers;
    for (const std::string& v : values) {
        pointers.push_back(v.c_str());
    }
    eai_triggers_load(pointers.data(), static_cast<uint32_t>(pointers.size()), nullptr);
    h_s_t context;
    std::memset(&context, 0, sizeof(context));
    HTTPRequest request;
    if (request.getUrl().set("/eai/login?x=%41") == 0) {
        check_eai_trigger_url(&context, &request);
    }
}

void negotiate_token(const std::string& text) {
    kqauthn_kerberos_data_t record{};
    spnego_token* token = nullptr;
    unsigned long st = 0;
    spnego_decode_token(text.data(), static_cast<uint32_t>(text.size()), &record, &token, &st);
    if (st == 0 && (token == nullptr || record.token == nullptr || record.token_length == 0)) {
        __builtin_trap();  // a success always hands over a mechanism token
    }
    spnegoFree(&token);
}

void kerberos_handle(const std::string& raw) {
    if (raw.empty()) {
        return;
    }
    size_t n = std::min<size_t>(static_cast<unsigned char>(raw[0]), raw.size() - 1);
    std::vector<unsigned char> handle(raw.begin() + 1, raw.begin() + 1 + n);
    std::string token = raw.substr(1 + n);
    kqauthn_kerberos_data_t k{};
    k.principal = " ";
    k.credential = handle.data();
    k.credential_length = static_cast<uint32_t>(handle.size());
    k.token = token.data();
    k.token_length = static_cast<uint32_t>(token.size());
    kqauthn_info_t info{};
    info.data = &k;
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    uint32_t st = 0;
    kqauthn_authenticate3("kerberosv5", &info, &creds, nullptr, &st, nullptr);
    if (st == 0 || creds != AZN_C_INVALID_HANDLE) {
        __builtin_trap();  // no acceptor was ever acquired
    }
    if (k.release_output != nullptr) {
        k.release_output(k.output);
    }
}

}  // namespace

void fuzz_sso_section(int selector, const std::string& text);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    setup_once();
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] == 33) {
        kerberos_handle(text);  // bytes, not text
        return 0;
    }
    if (text.find('\0') != std::string::npos) {
        return 0;  // every input here is text
    }
    switch (data[0]) {
        case 0: user_session_id(text); break;
        case 1: eai_headers(text); break;
        case 2: challenge_rules(text); break;
        case 3: triggers(text); break;
        case 32: negotiate_token(text); break;
        case 16: case 17: case 18: case 19: case 20: fuzz_sso_section(data[0], text); break;
        default: break;
    }
    return 0;
}
