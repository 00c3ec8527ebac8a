// The built-in "sso-consume" mechanism over the runtime's single-sign-on tokens and its token
// key table: vouch-for tokens of an e-community (kind 2) and cross-domain authentication
// tokens (kinds 0 and 3). Tokens are made by the "sso-create" add-on, which reads the same
// configuration keys, so that both sides agree on lifetime, protection and key names.
#include <openssl/sha.h>

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "webruntime/ksauthnv2/mechanisms.h"
#include "webruntime/cdsso/cdsso.h"
#include "webruntime/cdsso/cdsso_keytab.h"
#include "webruntime/webcore/config_iface.h"
#include "webruntime/webcore/cdas_reader.h"
#include "webruntime/webcore/base64.h"

// The token coders are the runtime's. The layer refers to them weakly, so that its shared
// library does not depend on the runtime's (which depends on the layer): a process that uses
// these mechanisms has the runtime's token coders and key table loaded; without them the
// mechanisms answer KQAUTHN_E_NOT_CONFIGURED.
#pragma weak cdsso_token_decode
#pragma weak cdsso_vft_free
#pragma weak cdsso_authtok_free
#pragma weak cdsso_keytab_search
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

// The digest of a token's decoded bytes (after its "name=", when it has one), so that the same
// token spelt with other base64 padding or a different argument name is still the same token.
// An "=" followed by padding alone ends the base64 text: it separates no name.
std::string token_digest(const char* text) {
    const char* eq = strchr(text, '=');
    const bool named = eq != nullptr && eq != text && eq[strspn(eq, "=")] != '\0';
    const char* b64 = named ? eq + 1 : text;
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

bool have_coders() {
    return &cdsso_token_decode != nullptr && &cdsso_vft_free != nullptr &&
           &cdsso_authtok_free != nullptr && &cdsso_keytab_search != nullptr &&
           &base64_std_decode != nullptr;
}

// A configured handle: what consumption reads, copied out of the configuration. The process
// keeps it (handles are made once per start and used to its end).
struct Config {
    uint32_t type;       // 0 cross-domain, 1 e-community
    bool has_prefix;
    std::string prefix;  // the key-name prefix
    std::string name;    // the e-community name
    uint32_t flags;      // token protection; 0 reads no token
    uint32_t lifetime;   // seconds a token is accepted after its creation
    int32_t code_page;   // 0 UTF-8 texts, 1 local code page
};
struct Configs {
    std::mutex lock;
    std::set<std::unique_ptr<Config>> records;
    std::set<const void*> handed;
};
Configs& configs() {
    static Configs* all = new Configs;  // never destroyed: handles stay valid during exit
    return *all;
}

// The configuration behind a handle this mechanism handed out, else null: a request's
// handle is looked up, never trusted as a pointer.
const Config* config_of(const kqauthn_info_t* info) {
    const void* h = info != nullptr ? info->config : nullptr;
    Configs& all = configs();
    std::lock_guard g(all.lock);
    return h != nullptr && all.handed.count(h) != 0 ? static_cast<const Config*>(h) : nullptr;
}

struct Reader : KswCdasReader {
    bool integer(const char* key, uint32_t fallback, uint32_t* out) const {
        std::string v;
        *out = fallback;
        if (!first(key, &v)) {
            return true;
        }
        char* end = nullptr;
        long n = strtol(v.c_str(), &end, 0);
        if (end == v.c_str() || n < 0) {
            return false;
        }
        *out = static_cast<uint32_t>(n);
        return true;
    }
};

// The key named "<prefix>:<host>" (or the host alone), else the same for each parent domain.
std::string key_for(const Config& c, const std::string& host) {
    for (size_t at = 0; at < host.size();) {
        std::string name = c.has_prefix ? c.prefix + ":" + host.substr(at) : host.substr(at);
        if (cdsso_keytab_search(name.c_str()) == 0) {
            return name;
        }
        size_t dot = host.find('.', at);
        at = dot == std::string::npos ? host.size() : dot + 1;
    }
    return std::string();
}

}  // namespace

uint32_t sso_configure(const void* configInfo, void** handle) {
    *handle = nullptr;
    const auto* in = static_cast<const ksw_cdas_config*>(configInfo);
    if (in == nullptr || in->ops == nullptr || in->kind == nullptr ||
        (in->kind->type != 0 && in->kind->type != 1)) {
        return KQAUTHN_E_BAD_ARGUMENT;
    }
    if (!have_coders()) {
        return KQAUTHN_E_NOT_CONFIGURED;
    }
    // The stanza and its keys as the token maker reads them.
    const bool named = in->stanza != nullptr;
    const uint32_t type = in->kind->type;
    std::string stanza = named && *in->stanza != '\0' ? in->stanza
                         : type == 0                   ? "cdsso"
                                                       : "e-community-sso";
    Reader r{in, stanza.c_str(), named ? in->qualifier : nullptr};
    auto c = std::make_unique<Config>();
    c->type = type;
    c->has_prefix = in->kind->key_prefix != nullptr;
    c->prefix = c->has_prefix ? in->kind->key_prefix : "";
    if (!r.integer(type == 0 ? "authtoken-lifetime" : "vf-token-lifetime", 180, &c->lifetime)) {
        return KQAUTHN_E_GENERAL;
    }
    if (type == 0) {
        c->flags = CDSSO_PROTECT_ENCRYPT;  // authentication tokens travel encrypted only
    } else {
        c->flags = (r.boolean("vf-token-privacy", true) ? uint32_t{CDSSO_PROTECT_ENCRYPT} : 0u) |
                   (r.boolean("vf-token-integrity", false) ? uint32_t{CDSSO_PROTECT_SIGN} : 0u);
        if (!r.first("e-community-name", &c->name)) {
            c->name = stanza;
        }
    }
    std::string utf8;
    c->code_page = r.first("use-utf8", &utf8) && strcasecmp(utf8.c_str(), "true") != 0 &&
                           strcasecmp(utf8.c_str(), "yes") != 0
                       ? 1
                       : 0;
    Configs& all = configs();
    std::lock_guard g(all.lock);
    *handle = c.get();
    all.handed.insert(c.get());
    all.records.insert(std::move(c));
    return 0;
}

uint32_t sso_consume_login(const kqauthn_info_t* info, std::string* user) {
    const auto* d = info != nullptr ? static_cast<const kqauthn_sso_data_t*>(info->data) : nullptr;
    const Config* c = config_of(info);
    if (d == nullptr || c == nullptr || c->flags == 0 || d->text == nullptr || *d->text == '\0') {
        return KQAUTHN_E_BAD_ARGUMENT;
    }
    const int64_t now = static_cast<int64_t>(time(nullptr));
    const uint32_t len = static_cast<uint32_t>(strlen(d->text));
    int64_t created = 0;
    std::string name;
    int32_t vouched = 0;
    if (d->kind == 2 && c->type == 1) {
        // The master sealed the token with the key of the domain of the host it returned to:
        // this server's own (or, without one, the host the request named).
        const char* self = info->domain != nullptr && *info->domain != '\0' ? info->domain : d->query;
        std::string host = self != nullptr ? self : "";
        for (char& ch : host) {
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        std::string key = key_for(*c, host);
        void* rec = nullptr;
        if (key.empty() || cdsso_token_decode(CDSSO_TOKEN_VFT, key.c_str(), c->flags, d->text, len,
                                              c->code_page, &rec) != 0) {
            return KQAUTHN_E_FAILED;
        }
        auto* t = static_cast<cdsso_vft_t*>(rec);
        bool named = t->ecommunityName != nullptr && !c->name.empty() && t->ecommunityName == c->name;
        created = t->created;
        vouched = t->status;
        name = t->user != nullptr ? t->user : "";
        cdsso_vft_free(&t);
        if (!named) {
            return KQAUTHN_E_FAILED;
        }
    } else if ((d->kind == 0 || d->kind == 3) && c->type == 0) {
        // The key of the referring peer's host or domain; a peer without one is refused.
        std::string peer = d->query != nullptr ? d->query : "";
        std::string host = url_host(peer.c_str());
        if (!host.empty()) {
            peer = host;
        }
        std::string key = key_for(*c, peer);
        void* rec = nullptr;
        if (key.empty() || cdsso_token_decode(CDSSO_TOKEN_AUTHTOK, key.c_str(), c->flags, d->text, len,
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
        return kqauthn_vouched_status(vouched);  // the master vouched for a failure
    }
    if (name.empty()) {
        return KQAUTHN_E_FAILED;
    }
    *user = name;
    return 0;
}

void sso_reset() {
    {
        Consumed& c = consumed();
        std::lock_guard g(c.lock);
        c.until.clear();
    }
    Configs& all = configs();
    std::lock_guard g(all.lock);
    all.handed.clear();
    all.records.clear();
}

}  // namespace ksauthn
