// The federated client: its settings from the stanza, a small pool of SOAP stubs (a stub
// serves one call at a time) and the issue call.
#include "webruntime/nexosso/vrwnexosso.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webruntime/nexosso/vrwnexosso_wstrust.h"
#include "webruntime/soap/vrwsoap_config.h"
#include "webruntime/soap/vrwsoap_stub.h"
#include "webruntime/webcore/base64.h"

namespace {

// Turns a configuration stanza into a client and uses it to fetch tokens for a principal from the
// token service. Client creation checks the settings and stores them; they do not change
// afterwards, so requests read them without a lock. A request takes a stub from the client's pool,
// or builds one, sends a single issue call for all the tokens wanted, turns the outcome into a
// result code and gives the stub back. Only the list of idle stubs is shared between threads, and
// the client's mutex guards it. This first constant limits how many idle stubs are kept, not how
// many calls may run at once.
constexpr size_t kIdleStubs = 8;
constexpr int32_t kDefaultWindow = 60;
constexpr int kDefaultTimeout = 30;

// The bytes are zeroed before clear(), which by itself only resets the length and leaves the text
// in the buffer. explicit_bzero is used because a plain memset of a dying buffer may be optimised
// away.
void wipe(std::string* s) {
    if (!s->empty()) {
        explicit_bzero(s->data(), s->size());
        s->clear();
    }
}

class IssueStub : public VRWSOAPStub {
  public:
    using VRWSOAPStub::VRWSOAPStub;
    std::unique_ptr<VRWSOAPNode> issue(const VRWSOAPWriter& params,
                                       const VRWSOAPNode** response) {
        return invoke(VRW_NEXOSSO_WST_NS, VRW_NEXOSSO_RSTC, params, response, VRW_NEXOSSO_RSTRC);
    }
};

// Accepts a whole decimal number from min to 0x7fffffff. "60s" fails because parsing stops at the
// 's', an empty text because no digit was read, and "-5" with min 0 because of the range. *out is
// written only on success.
bool parse_seconds(const std::string& text, int min, int32_t* out) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || v < min || v > 0x7fffffff) {
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

}  // namespace

// Carries no state of its own; vrw_nexosso_client_init only checks that the caller has one.
struct vrw_nexosso_context {
    int unused = 0;
};

struct vrw_nexosso_client {
    std::string url;
    std::string tokenType;
    std::string appliesTo;
    std::string authorization;  // "Basic ..." or empty
    std::string secure;         // TLS settings as "key=value;" pairs
    int32_t window = kDefaultWindow;
    int32_t timeout = kDefaultTimeout;

    std::mutex mutex;
    std::vector<std::unique_ptr<IssueStub>> idle;

    ~vrw_nexosso_client() {
        wipe(&authorization);
        wipe(&secure);
    }

    // Never waits for a stub: if none is idle a new one is built, outside the lock. Ten calls at
    // once therefore use ten stubs, of which give() keeps eight and lets two be destroyed. The
    // settings are applied only when a stub is built, which suffices because they stay fixed for
    // the client's life.
    std::unique_ptr<IssueStub> take() {
        {
            std::lock_guard<std::mutex> hold(mutex);
            if (!idle.empty()) {
                std::unique_ptr<IssueStub> stub = std::move(idle.back());
                idle.pop_back();
                return stub;
            }
        }
        auto stub = std::make_unique<IssueStub>(url.c_str());
        stub->setTimeout(timeout);
        stub->setTransportProperty("SOAPAction", VRW_NEXOSSO_ISSUE_ACTION);
        if (!authorization.empty()) {
            stub->setTransportProperty("Authorization", authorization.c_str());
        }
        if (!secure.empty()) {
            stub->setSecureSetting(0, secure.c_str());
        }
        return stub;
    }

    void give(std::unique_ptr<IssueStub> stub) {
        std::lock_guard<std::mutex> hold(mutex);
        if (idle.size() < kIdleStubs) {
            idle.push_back(std::move(stub));
        }
    }
};

int vrw_nexosso_init(vrw_nexosso_context** context) {
    if (context == nullptr) {
        return VRW_NEXOSSO_E_ARGS;
    }
    *context = new vrw_nexosso_context;
    return VRW_NEXOSSO_OK;
}

void vrw_nexosso_shutdown(vrw_nexosso_context** context) {
    if (context != nullptr) {
        delete *context;
        *context = nullptr;
    }
}

// *client is set to null before the other checks, so each failure leaves it null. The half-built
// client belongs to a unique_ptr until the last step, so the early returns also release it and
// wipe its secrets.
int vrw_nexosso_client_init(vrw_nexosso_context* context, const char* stanza,
                            const vrw_nexosso_config_access* access,
                            vrw_nexosso_client** client) {
    if (client == nullptr) {
        return VRW_NEXOSSO_E_ARGS;
    }
    *client = nullptr;
    if (context == nullptr || stanza == nullptr || access == nullptr) {
        return VRW_NEXOSSO_E_ARGS;
    }
    const vrw_soap_config_interface_t config{&access->ops, access->config_file, stanza, nullptr};
    auto value = [&](const char* key, std::string* out) {
        return vrw_soap_config_value(&config, stanza, nullptr, key, out) == 0;
    };
    auto made = std::make_unique<vrw_nexosso_client>();
    if (!value("sts-url", &made->url) || !value("token-type", &made->tokenType)) {
        return VRW_NEXOSSO_E_CONFIG;
    }
    // Parsing the address here makes an unusable one fail at creation and not at the first
    // request. The parsed form is needed again below, to see whether TLS is used.
    VRWSOAPUrl url;
    if (!vrwsoap_parse_url(made->url, &url)) {
        return VRW_NEXOSSO_E_CONFIG;
    }
    value("applies-to", &made->appliesTo);
    std::string text;
    // Parsing runs only if the key was found, so a missing key keeps the default while a malformed
    // one fails the creation.
    if (value("renewal-window", &text) && !parse_seconds(text, 0, &made->window)) {
        return VRW_NEXOSSO_E_CONFIG;
    }
    if (value("sts-timeout", &text) && !parse_seconds(text, 1, &made->timeout)) {
        return VRW_NEXOSSO_E_CONFIG;
    }
    std::string user, password;
    value("sts-basic-auth-user", &user);
    value("sts-basic-auth-passwd", &password);
    // The user name decides whether credentials are sent: a password alone is ignored, and a user
    // alone is sent with nothing after the colon.
    if (!user.empty()) {
        std::string pair = user + ":" + password;
        char* encoded = base64_std_encode(reinterpret_cast<const unsigned char*>(pair.data()),
                                          static_cast<uint32_t>(pair.size()));
        // Wiped before the result is tested, so that the failure path does not leave the pair
        // behind either.
        wipe(&pair);
        if (encoded == nullptr) {
            wipe(&password);
            return VRW_NEXOSSO_E_CONFIG;
        }
        made->authorization = std::string("Basic ") + encoded;
        explicit_bzero(encoded, std::strlen(encoded));
        std::free(encoded);
    }
    wipe(&password);
    for (const char* key : {"ssl-keyfile", "ssl-keyfile-stash", "ssl-keyfile-label",
                            "ssl-valid-server-dn", "ssl-fips-enabled"}) {
        if (value(key, &text)) {
            made->secure += std::string(key) + "=" + text + ";";
        }
    }
    // The search text includes the '=' so that "ssl-keyfile-stash=" or "ssl-keyfile-label=" does
    // not pass for the key file itself.
    if (url.secure && made->secure.find("ssl-keyfile=") == std::string::npos) {
        return VRW_NEXOSSO_E_CONFIG;  // a server that cannot be verified is never trusted
    }
    *client = made.release();
    return VRW_NEXOSSO_OK;
}

int vrw_nexosso_client_shutdown(vrw_nexosso_client** client) {
    if (client == nullptr || *client == nullptr) {
        return VRW_NEXOSSO_E_ARGS;
    }
    // No request may still be running on this client, since it would give its stub back to a pool
    // that no longer exists.
    delete *client;
    *client = nullptr;
    return VRW_NEXOSSO_OK;
}

// The text belongs to the client and is valid until its shutdown. A null client gives an empty
// text, not null.
const char* vrw_nexosso_token_type(const vrw_nexosso_client* client) {
    return client != nullptr ? client->tokenType.c_str() : "";
}

int32_t vrw_nexosso_renewal_window(const vrw_nexosso_client* client, const void*, const void*,
                                   const void*) {
    return client != nullptr ? client->window : 0;
}

int vrw_nexosso_request_security_token(vrw_nexosso_client* client, azn_creds_h_t creds,
                                       vrw_nexosso_token* tokens, uint32_t count) {
    // The records are cleared even before the arguments are checked, so the caller may pass them
    // to vrw_nexosso_free_tokens whatever the result.
    if (tokens != nullptr) {
        for (uint32_t i = 0; i < count; ++i) {
            tokens[i] = {nullptr, 0};
        }
    }
    if (client == nullptr || tokens == nullptr || count == 0) {
        return VRW_NEXOSSO_E_ARGS;
    }
    azn_string_t principal = nullptr;
    if (azn_creds_get_attr_value_string(creds, 0, azn_cred_principal_name, &principal) != 0 ||
        principal == nullptr || *principal == '\0') {
        azn_release_string(&principal);
        return VRW_NEXOSSO_E_USER;
    }
    VRWNexoIssueRequest request;
    request.tokenType = client->tokenType;
    request.appliesTo = client->appliesTo;
    request.user = principal;
    request.count = count;
    azn_release_string(&principal);

    VRWSOAPWriter params;
    params.raw(vrwnexosso_issue_xml(request));
    std::unique_ptr<IssueStub> stub = client->take();
    int rc = VRW_NEXOSSO_OK;
    // Faults and other standard exceptions become result codes here, so control still reaches the
    // give() below and the stub returns to the pool.
    try {
        const VRWSOAPNode* response = nullptr;
        std::unique_ptr<VRWSOAPNode> doc = stub->issue(params, &response);
        if (doc == nullptr || response == nullptr) {
            // Without a usable document, the stub tells a service that answered with something
            // unreadable from one that gave no answer.
            rc = stub->answered() ? VRW_NEXOSSO_E_ANSWER : VRW_NEXOSSO_E_CONNECT;
        } else {
            std::string why;
            rc = vrwnexosso_collect_tokens(response, tokens, count, &why);
        }
    } catch (const VRWSOAPFaultException&) {
        rc = VRW_NEXOSSO_E_FAULT;
    } catch (const std::exception&) {
        rc = VRW_NEXOSSO_E_ANSWER;
    }
    // The stub is pooled again even after a failed connection, so it is disconnected first and the
    // next call does not inherit that connection.
    if (rc == VRW_NEXOSSO_E_CONNECT) {
        stub->disconnect();
    }
    client->give(std::move(stub));
    return rc;
}

void vrw_nexosso_free_tokens(vrw_nexosso_token* tokens, uint32_t count) {
    for (uint32_t i = 0; tokens != nullptr && i < count; ++i) {
        if (tokens[i].token != nullptr) {
            // The length comes from strlen, so the text must still be terminated. Clearing the
            // record afterwards makes a second call on it harmless.
            explicit_bzero(tokens[i].token, std::strlen(tokens[i].token));
            std::free(tokens[i].token);
        }
        tokens[i] = {nullptr, 0};
    }
}
