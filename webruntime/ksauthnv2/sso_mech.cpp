// The built-in "sso-create" and "sso-consume" mechanisms over the runtime's single-sign-on
// tokens and its token key table: vouch-for tokens of an e-community (kind 2) and
// cross-domain authentication tokens (kinds 0 and 3).
#include <openssl/sha.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "webruntime/ksauthnv2/mechanisms.h"
#include "platform/ksauthzn/azn_internal.h"
#include "webruntime/cdsso/cdsso.h"
#include "webruntime/webcore/base64.h"

// The token coders are the runtime's. The layer refers to them weakly, so that its shared
// library does not depend on the runtime's (which depends on the layer): a process that uses
// these mechanisms has the runtime's token coders and key table loaded; without them the
// mechanisms answer KQAUTHN_E_NOT_CONFIGURED.
#pragma weak cdsso_token_encode
#pragma weak cdsso_token_decode
#pragma weak cdsso_vft_create
#pragma weak cdsso_vft_create_with_status
#pragma weak cdsso_vft_free
#pragma weak cdsso_authtok_create
#pragma weak cdsso_authtok_free
#pragma weak cdsso_free
#pragma weak base64_std_decode

namespace ksauthn {
namespace {

// Tokens consumed on this server, by the digest of their bytes, until they expire.
struct Consumed {
    std::mutex lock;
    std::map<std::string, int64_t> until;
};

Consumed& consumed() {
    static Consumed* c = new Consumed;
    return *c;
}

// The digest of a token's decoded bytes (after its "name="), so that the same token spelt
// with other base64 padding or a different argument name is still the same token.
std::string token_digest(const char* text) {
    const char* eq = strchr(text, '=');
    const char* b64 = eq != nullptr && eq != text ? eq + 1 : text;
    unsigned char* raw = nullptr;
    uint32_t len = 0;
    base64_std_decode(b64, static_cast<uint32_t>(strlen(b64)), &raw, &len);
    if (raw == nullptr) {
        return std::string();
    }
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(raw, len, md);
    free(raw);
    return std::string(reinterpret_cast<char*>(md), sizeof(md));
}

// False when the token was consumed before; otherwise remembers it until `expires`.
bool take_once(const std::string& digest, int64_t now, int64_t expires) {
    Consumed& c = consumed();
    std::lock_guard g(c.lock);
    for (auto it = c.until.begin(); it != c.until.end();) {
        it = it->second < now ? c.until.erase(it) : std::next(it);
    }
    return c.until.emplace(digest, expires).second;
}

bool fresh(int64_t created, int64_t now, uint32_t lifetime) {
    return created <= now + lifetime && now - created <= int64_t{lifetime};
}

// The host of "scheme://host[:port]/...", lower case; empty when there is none or a user
// part hides the real host.
std::string url_host(const char* url) {
    const char* p = url != nullptr ? strstr(url, "://") : nullptr;
    if (p == nullptr) {
        return std::string();
    }
    p += 3;
    size_t n = strcspn(p, ":/?#@\\");
    if (p[n] == '@') {
        return std::string();
    }
    std::string host(p, n);
    for (char& ch : host) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return host;
}

// Whether host is the domain (a leading "." ignored) or a name below it, without case.
bool host_in_domain(const std::string& host, const char* domain) {
    std::string d = domain;
    if (!d.empty() && d[0] == '.') {
        d.erase(0, 1);
    }
    for (char& ch : d) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    if (host.empty() || d.empty()) {
        return false;
    }
    return host == d || (host.size() > d.size() &&
                         host.compare(host.size() - d.size(), d.size(), d) == 0 &&
                         host[host.size() - d.size() - 1] == '.');
}

std::string principal(azn_creds_h_t creds) {
    auto attrs = ksazn::creds_attrs(creds);
    const std::string* name = attrs ? attrs->first_text(azn_cred_principal_name) : nullptr;
    return name != nullptr ? *name : std::string();
}

kqauthn_ident_info_t* new_ident(uint32_t kind, std::initializer_list<std::pair<const char*, std::string>> items) {
    auto* id = static_cast<kqauthn_ident_info_t*>(calloc(1, sizeof(kqauthn_ident_info_t)));
    id->kind = kind;
    id->count = static_cast<int32_t>(items.size());
    id->attrs = static_cast<kqauthn_ident_pair_t*>(calloc(items.size(), sizeof(kqauthn_ident_pair_t)));
    int i = 0;
    for (const auto& [name, value] : items) {
        id->attrs[i].name = strdup(name);
        id->attrs[i].value = strdup(value.c_str());
        ++i;
    }
    return id;
}

bool have_coders() {
    return &cdsso_token_encode != nullptr && &cdsso_token_decode != nullptr &&
           &cdsso_vft_create != nullptr && &cdsso_vft_create_with_status != nullptr &&
           &cdsso_vft_free != nullptr && &cdsso_authtok_create != nullptr &&
           &cdsso_authtok_free != nullptr && &cdsso_free != nullptr &&
           &base64_std_decode != nullptr;
}

// A configured handle outlives the caller's record: it owns copies of the texts, and the
// process keeps it (handles are made once per start and used to its end).
struct OwnedConfig {
    kqauthn_sso_config_t c;
    std::string domain, key, name;
};
struct Configs {
    std::mutex lock;
    std::vector<std::unique_ptr<OwnedConfig>> records;
};
Configs& configs() {
    static Configs* all = new Configs;  // never destroyed: handles stay valid during exit
    return *all;
}

const kqauthn_sso_config_t* config_of(const kqauthn_info_t* info) {
    const auto* c = info != nullptr ? static_cast<const kqauthn_sso_config_t*>(info->config)
                                    : nullptr;
    return c != nullptr && c->version == 1 && c->flags != 0 ? c : nullptr;
}

}  // namespace

uint32_t sso_configure(const void* configInfo, void** handle) {
    *handle = nullptr;
    const auto* in = static_cast<const kqauthn_sso_config_t*>(configInfo);
    if (in == nullptr || in->version != 1) {
        return KQAUTHN_E_BAD_ARGUMENT;
    }
    if (!have_coders()) {
        return KQAUTHN_E_NOT_CONFIGURED;
    }
    auto o = std::make_unique<OwnedConfig>(OwnedConfig{*in, in->domain != nullptr ? in->domain : "",
                                                       in->key_name != nullptr ? in->key_name : "",
                                                       in->name != nullptr ? in->name : ""});
    o->c.domain = in->domain != nullptr ? o->domain.c_str() : nullptr;
    o->c.key_name = o->key.c_str();
    o->c.name = o->name.c_str();
    *handle = &o->c;  // first member: the handle is the record
    Configs& all = configs();
    std::lock_guard g(all.lock);
    all.records.push_back(std::move(o));
    return 0;
}

uint32_t sso_consume_login(const kqauthn_info_t* info, std::string* user) {
    const auto* d = info != nullptr ? static_cast<const kqauthn_sso_data_t*>(info->data) : nullptr;
    const kqauthn_sso_config_t* c = config_of(info);
    if (d == nullptr || c == nullptr || d->text == nullptr || *d->text == '\0') {
        return KQAUTHN_E_BAD_ARGUMENT;
    }
    const int64_t now = static_cast<int64_t>(time(nullptr));
    const uint32_t len = static_cast<uint32_t>(strlen(d->text));
    int64_t created = 0;
    std::string name;
    int32_t vouched = 0;
    if (d->kind == 2) {
        void* rec = nullptr;
        if (cdsso_token_decode(CDSSO_TOKEN_VFT, c->key_name, c->flags, d->text, len,
                               c->code_page, &rec) != 0) {
            return KQAUTHN_E_FAILED;
        }
        auto* t = static_cast<cdsso_vft_t*>(rec);
        bool named = t->ecommunityName != nullptr && *c->name != '\0' &&
                     strcmp(t->ecommunityName, c->name) == 0;
        created = t->created;
        vouched = t->status;
        name = t->user != nullptr ? t->user : "";
        cdsso_vft_free(&t);
        if (!named) {
            return KQAUTHN_E_FAILED;
        }
    } else if (d->kind == 0 || d->kind == 3) {
        // The key of the referring peer; a peer without a key of its own is refused.
        // Authentication tokens travel encrypted only.
        std::string peer = d->query != nullptr ? d->query : "";
        std::string host = url_host(peer.c_str());
        if (!host.empty()) {
            peer = host;
        }
        if (peer.empty()) {
            return KQAUTHN_E_FAILED;
        }
        void* rec = nullptr;
        if (cdsso_token_decode(CDSSO_TOKEN_AUTHTOK, peer.c_str(), CDSSO_PROTECT_ENCRYPT, d->text, len,
                               c->code_page, &rec) != 0) {
            return KQAUTHN_E_FAILED;
        }
        auto* t = static_cast<cdsso_authtok_t*>(rec);
        created = t->created;
        name = t->user != nullptr ? t->user : "";
        cdsso_authtok_free(&t);
    } else {
        return KQAUTHN_E_BAD_ARGUMENT;
    }
    if (!fresh(created, now, c->lifetime)) {
        return KQAUTHN_E_FAILED;
    }
    std::string digest = token_digest(d->text);
    if (digest.empty() || !take_once(digest, now, created + c->lifetime)) {
        return KQAUTHN_E_FAILED;  // a replayed token
    }
    if (vouched != 0) {
        return static_cast<uint32_t>(vouched);  // the master vouched for a failure
    }
    if (name.empty()) {
        return KQAUTHN_E_FAILED;
    }
    *user = name;
    return 0;
}

uint32_t sso_create(const kqauthn_info_t* info, kqauthn_ident_info_t** ident) {
    *ident = nullptr;
    const auto* d = info != nullptr ? static_cast<const kqauthn_sso_data_t*>(info->data) : nullptr;
    const kqauthn_sso_config_t* c = config_of(info);
    if (d == nullptr || c == nullptr || d->text == nullptr || *d->text == '\0') {
        return KQAUTHN_E_BAD_ARGUMENT;
    }
    const std::string self = info->domain != nullptr ? info->domain : "";
    std::string user = d->status == 0 ? principal(info->existing_creds) : std::string();
    if (d->status == 0 && user.empty()) {
        return KQAUTHN_E_BAD_ARGUMENT;
    }
    char* text = nullptr;
    uint32_t length = 0;
    uint32_t rc = 0;
    if (d->kind == 2) {
        // A handle of one e-community domain vouches only to a host of that domain: a crafted
        // return URL cannot carry a token elsewhere.
        if (c->domain != nullptr && *c->domain != '\0' &&
            !host_in_domain(url_host(d->text), c->domain)) {
            return KQAUTHN_E_BAD_ARGUMENT;
        }
        cdsso_vft_t* t = nullptr;
        rc = d->status != 0 ? cdsso_vft_create_with_status(d->status, self.c_str(), c->name, &t)
                            : cdsso_vft_create(user.c_str(), self.c_str(), c->name, nullptr, &t);
        if (rc == 0) {
            rc = cdsso_token_encode(CDSSO_TOKEN_VFT, c->key_name, c->flags, t, c->code_page,
                                    &text, &length);
            cdsso_vft_free(&t);
        }
        if (rc != 0) {
            return KQAUTHN_E_GENERAL;
        }
        // The three items: the caller joins them into the redirect URL
        // (target, "KS-VFHOST=<self>", the token) or posts them as a form.
        std::string token(text, length);
        cdsso_free(text);
        *ident = new_ident(3, {{"cdsso-redirect-url", d->text},
                               {"cdsso-token", token},
                               {"cdsso-referer", "KS-VFHOST=" + self}});
        return 0;
    }
    if (d->kind == 3) {
        std::string target = d->text;
        std::string peer = url_host(target.c_str());
        if (peer.empty() || user.empty()) {
            return KQAUTHN_E_BAD_ARGUMENT;
        }
        cdsso_authtok_t* t = nullptr;
        rc = cdsso_authtok_create(user.c_str(), self.c_str(), nullptr, &t);
        if (rc == 0) {
            rc = cdsso_token_encode(CDSSO_TOKEN_AUTHTOK, peer.c_str(), CDSSO_PROTECT_ENCRYPT, t,
                                    c->code_page, &text, &length);
            cdsso_authtok_free(&t);
        }
        if (rc != 0) {
            return KQAUTHN_E_GENERAL;  // no key for the target, or no protection
        }
        std::string token(text, length);
        cdsso_free(text);
        *ident = new_ident(3, {{"cdsso-redirect-url", target},
                               {"cdsso-token", token},
                               {"cdsso-referer", "KS-REFERER=" + self}});
        return 0;
    }
    return KQAUTHN_E_BAD_ARGUMENT;
}

void sso_reset() {
    {
        Consumed& c = consumed();
        std::lock_guard g(c.lock);
        c.until.clear();
    }
    Configs& all = configs();
    std::lock_guard g(all.lock);
    all.records.clear();
}

}  // namespace ksauthn
