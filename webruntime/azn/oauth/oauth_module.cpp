// The module's start and shutdown, its service factory and the way a decision asks the token
// service through the cluster.
#include "webruntime/azn/oauth/oauth_module.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "webruntime/azn/oauth/oauth_eas.h"
#include "webruntime/webcore/config_iface.h"
#include "webruntime/webcore/marshal.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr uint32_t kMsgOpenFailed = 0x38ad52f0;
constexpr uint32_t kMsgStatFailed = 0x38ad52f9;
constexpr uint32_t kMsgReadFailed = 0x38ad5301;
constexpr uint32_t kMsgBadURL = 0x38cf043f;

// Basic passwords of the cluster stanzas may be stored sealed.
const ksw_config_interface_s kClusterConfigOps = {vrw_soap_load_entry_unsealed,
                                                  ksw_release_entry_data, ksw_load_stanza,
                                                  ksw_release_stanza_data};

// The first value of the key in [oauth-eas]; false when missing or empty.
bool first_value(const char* file, const char* key, std::string* out) {
    char** values = nullptr;
    bool found = ksw_load_entry(file, VRWOAUTH_STANZA, nullptr, key, &values, 0) &&
                 values != nullptr && values[0] != nullptr;
    if (found) {
        *out = values[0];
    }
    ksw_release_entry_data(values);
    return found && !out->empty();
}

}  // namespace

// ---- factory ------------------------------------------------------------------------------

void VRWOAuthPingCall::badURL() {
    VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, kMsgBadURL, "");
}

VRWSOAPStub* VRWOAuthServiceFactory::createServiceStub() {
    return new (std::nothrow) SecurityTokenService();
}

VRWSOAPCall* VRWOAuthServiceFactory::createPingCall(VRWSOAPMember* member) {
    return new (std::nothrow) VRWOAuthPingCall("ping", true, member, &vrwoauth_trace());
}

VRWSOAPCluster* VRWOAuthServiceFactory::createCluster() {
    return new (std::nothrow) VRWSOAPCluster();
}

void VRWOAuthServiceFactory::setSecure(VRWSOAPStub* stub, const char* settings) {
    static_cast<SecurityTokenService*>(stub)->SetSecure(settings,
                                                        static_cast<const char*>(nullptr));
}

// ---- module -------------------------------------------------------------------------------

VRWOAuthModule::VRWOAuthModule() : VRWOAuthModule(std::make_unique<VRWOAuthResponseCache>()) {}

VRWOAuthModule::VRWOAuthModule(std::unique_ptr<VRWOAuthResponseCache> cache)
    : cache_(std::move(cache)) {}

VRWOAuthModule::~VRWOAuthModule() {
    shutdown();
    cache_->stop();
}

uint32_t VRWOAuthModule::readResponseFile(const char* file, int index) {
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_FILE, VRW_SVC_ERROR, kMsgOpenFailed, "%s%d", file, errno);
        return VRWOAUTH_S_FILE;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_FILE, VRW_SVC_WARNING, kMsgStatFailed, "%s%d", file, errno);
        close(fd);
        return VRWOAUTH_S_FILE;
    }
    std::string body(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < body.size()) {
        ssize_t n = read(fd, body.data() + got, body.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got < body.size()) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_FILE, VRW_SVC_WARNING, kMsgReadFailed, "%s%d", file, errno);
        return VRWOAUTH_S_FILE;
    }
    settings_.bodies[index] = std::move(body);
    return 0;
}

void VRWOAuthModule::undoStart() {
    clusterMgr_.shutdown();
    cluster_ = nullptr;
    for (std::string& b : settings_.bodies) {
        b.clear();
    }
}

uint32_t VRWOAuthModule::initialize(const char* file) {
    VRWOAUTH_TRACE(6, "Enter %s", "VRWOAuthModule::initialize");
    auto done = [](uint32_t st) {
        VRWOAUTH_TRACE(6, "Exit %s (0x%lx)", "VRWOAuthModule::initialize",
                       static_cast<unsigned long>(st));
        return st;
    };
    if (started()) {
        return done(0);
    }
    struct Key {
        const char* key;
        bool required;
        std::string value;
    };
    Key keys[] = {
        {"realm-name", true, {}},          {"bad-request-rsp-file", true, {}},
        {"unauthorized-rsp-file", true, {}}, {"bad-gateway-rsp-file", true, {}},
        {"cluster-name", true, {}},        {"apply-ksx-native-policy", true, {}},
        {"fed-id-param", false, {}},       {"default-fed-id", true, {}},
        {"mode-param", false, {}},         {"default-mode", true, {}},
        {"cache-size", true, {}},
    };
    for (Key& k : keys) {
        if (!first_value(file, k.key, &k.value) && k.required) {
            VRWOAUTH_TRACE(3, "A required configuration entry, %s, under the %s stanza is "
                           "missing or empty", k.key, VRWOAUTH_STANZA);
            return done(VRWOAUTH_S_ENTRY_MISSING);
        }
    }
    if (vrwoauth_trace_on(9)) {
        VRWOAUTH_TRACE(9, "VRWOAuthModule::initialize: configuration data");
        VRWOAUTH_TRACE(9, "\t%20s: %s", "Stanza", VRWOAUTH_STANZA);
        for (const Key& k : keys) {
            VRWOAUTH_TRACE(9, "\t%20s: %s", k.key, k.value.c_str());
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (uint32_t st = readResponseFile(keys[1 + i].value.c_str(), i)) {
            for (std::string& b : settings_.bodies) {
                b.clear();
            }
            return done(st);
        }
    }
    int flag = 0;
    if (uint32_t st = vrw_util_unmarshal_bool(keys[5].value.c_str(), &flag)) {
        vrwoauth_log_error("invalid value for 'apply-ksx-native-policy'!");
        for (std::string& b : settings_.bodies) {
            b.clear();
        }
        return done(st);
    }
    realm_ = keys[0].value;
    settings_.applyNativePolicy = flag != 0;
    settings_.fedIdParam = keys[6].value;
    settings_.defaultFedId = keys[7].value;
    settings_.modeParam = keys[8].value;
    settings_.defaultMode = keys[9].value;
    if (uint32_t st = clusterMgr_.initialize(this, &vrwoauth_trace())) {
        undoStart();
        return done(st);
    }
    vrw_soap_config_interface_t config{&kClusterConfigOps, file, VRWOAUTH_STANZA, nullptr};
    if (uint32_t st = clusterMgr_.addCluster(keys[4].value.c_str(), true, &config, &cluster_)) {
        undoStart();
        return done(st);
    }
    settings_.oauthChallenge = "WWW-Authenticate: OAuth realm=\"" + realm_ + "\"";
    settings_.bearerChallenge = "WWW-Authenticate: Bearer realm=\"" + realm_ + "\"";
    // A start after a shutdown begins with an empty cache of the new size.
    cache_->stop();
    cache_->setMaxSize(static_cast<uint32_t>(atoi(keys[10].value.c_str())));
    if (uint32_t st = cache_->start()) {
        // No decision runs on a module whose cache has no lock: the start is undone.
        undoStart();
        return done(st);
    }
    return done(0);
}

uint32_t VRWOAuthModule::shutdown() {
    VRWOAUTH_TRACE(6, "Enter %s", "VRWOAuthModule::shutdown");
    if (started()) {
        undoStart();
    }
    VRWOAUTH_TRACE(6, "Exit %s", "VRWOAuthModule::shutdown");
    return 0;
}

uint32_t VRWOAuthModule::ask(const VRWOAuthAnyContent* rst,
                             std::unique_ptr<VRWOAuthAnswer>* answer) {
    if (cluster_ == nullptr) {
        return VRWSOAP_SERVICE_UNAVAILABLE;
    }
    VRWOAuthSTSCall call("RequestSecurityToken", false, nullptr, &vrwoauth_trace());
    VRWSOAPHandleRef ref;
    uint32_t st = call.execute(cluster_, &ref, nullptr, rst, answer);
    ref.giveBack();
    return st;
}

uint32_t VRWOAuthModule::authorize(azn_attrlist_h_t appContext, int32_t* permission,
                                   azn_attrlist_h_t* permInfo) {
    if (!started()) {
        return VRWSOAP_SERVICE_UNAVAILABLE;
    }
    VRWOAuthAsk ask = [this](const VRWOAuthAnyContent* rst,
                             std::unique_ptr<VRWOAuthAnswer>* answer) {
        return this->ask(rst, answer);
    };
    return vrwoauth_authorize(settings_, cache_.get(), ask, appContext, permission, permInfo);
}
