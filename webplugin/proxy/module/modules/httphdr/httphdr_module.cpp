// The HTTP-header module library (ksgtw-httphdr-module): a trusted component in front of the
// web server names the user in one request header (or cookie); the authentication service's
// "http-request" mechanism maps the value to a user, and the session interface keeps one
// session per distinct value. By default ("mpa-sessions-only") only requests of multiplexing
// proxy agents count: a direct client neither logs in, finds a session nor logs one out by
// sending the value.
#include <new>
#include <string>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/buffers/std_string.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxy/module/framework/kq_auth_module.h"
#include "webplugin/proxy/module/framework/session_module.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/module/session/session_cache.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_transaction.h"
#include "webplugin/proxy/module/framework/module_export.h"


GTW_MODULE_EXPORT const char* const ksgtw_product = "KSWebGTW";
GTW_MODULE_EXPORT const char* const ksgtw_version_full = "7.0.0.1 (130130a)";
GTW_MODULE_EXPORT const char* const ksgtw_version_product = "7.0";
GTW_MODULE_EXPORT const char* const ksgtw_version_release = "7.0.0";

namespace {

constexpr int kNotMine = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr int kNotSupported = static_cast<int>(GTW_S_NOT_SUPPORTED);
constexpr int kNoMemory = static_cast<int>(GTW_S_NO_MEMORY);
constexpr uint32_t kParamMissing = 0x35F020D3u;  // QLBIC0211E
constexpr int kParamMissingStatus = 0x35F020D6;

const char* kSourceWords[] = {"header", "cookie", nullptr};

class GTWHTTPHdrModule : public GTWModule {
  public:
    int initialize() override {
        GTWConfigMgr* config = configMgr();
        GTW_ASSERT(config != nullptr && "configuration manager");
        const std::string module = gtw_std_string(name());
        const std::string vhost = gtw_std_string(virtualHostName());
        auto* schema = new (std::nothrow) GTWConfigEntriesSchema("GTWHTTPHdrModule");
        if (schema == nullptr)
            return kNoMemory;
        uint32_t st = 0;
        for (const char* key : {"auth-source", "header", "mpa-sessions-only"})
            if (st == 0)
                st = schema->addEntry(module.c_str(), key, true, nullptr);
        if (st == 0)
            st = schema->setQualifier(vhost.c_str());
        int id = -1;
        if (st == 0)
            st = config->registerSchema(schema, &id, false);
        if (st != 0) {
            delete schema;
            return static_cast<int>(st);
        }
        GTWConfigEnum source(kSourceWords);
        GTWConfigString header;
        GTWConfigBoolean mpaOnly;
        GTWConfigData* values[] = {&source, &header, &mpaOnly};
        for (int i = 0; i < 3; ++i) {
            st = schema->loadData(values[i], i);
            if (st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
                return static_cast<int>(st);
        }
        if (!header.dataIsSet() || header.getValue().getLen() == 0) {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kParamMissing, module.c_str(),
                        gtw_std_string(config->getFileName()).c_str(), "header");
            return kParamMissingStatus;
        }
        m_header = gtw_std_string(header.getValue());
        m_mpaOnly = mpaOnly.dataIsSet() ? mpaOnly.getValue() : true;
        m_sourceIsHeader = source.dataIsSet() ? source.getIndex() == 0 : true;
        return 0;
    }
    bool isReloadable() override { return true; }

    bool mpaOnly() const { return m_mpaOnly; }
    const std::string& header() const { return m_header; }

    // The request's identity value, as it carries it; false when it has none.
    bool identity(GTWProxyRequest& request, std::string* out) const {
        const GTWStringRef name(m_header.c_str(), static_cast<int32_t>(m_header.size()), true);
        GTWNCPStringRef value;
        const uint32_t st = m_sourceIsHeader
                                ? request.getNCPHeader(name, &value)
                                : request.getCookie(name, &value, nullptr, nullptr, nullptr);
        if (st != 0)
            return false;
        out->assign(value.getData() != nullptr ? value.getData() : "",
                    static_cast<size_t>(value.getLen()));
        return true;
    }

  private:
    bool m_sourceIsHeader = true;
    std::string m_header;
    bool m_mpaOnly = true;
};

GTWStringRef textRef(const std::string& text) {
    return GTWStringRef(text.c_str(), static_cast<int32_t>(text.size()), true);
}

class GTWHTTPHdrAuthModule : public GTWKQAuthModule {
  public:
    GTWHTTPHdrAuthModule() : GTWKQAuthModule("http-request", true) {}

    int initialize() override {
        m_module = dynamic_cast<GTWHTTPHdrModule*>(getModule());
        return m_module != nullptr ? 0 : kNotMine;
    }
    int shutdown() override { return 0; }

    int authenticate(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                     int secondary) override {
        GTWSession* session = sessionRef->getSession();
        if (session != nullptr && session->reauthenticating())
            return kNotSupported;
        if (m_module->mpaOnly() && secondary == 0)
            return kNotMine;
        GTWProxyRequest& request = transaction->request();
        std::string value;
        if (!m_module->identity(request, &value))
            return kNotMine;
        GTWStringRef uri;
        if (uint32_t st = request.getURI(&uri); st != 0)
            return static_cast<int>(st);
        const std::string uriText = gtw_std_string(uri);
        const std::string& header = m_module->header();
        const kqauthn_name_value_t pairs[] = {{"Request-URI", uriText.c_str()},
                                              {header.c_str(), value.c_str()}};
        kqauthn_http_request_data_t data{2, 0, pairs};
        const std::string principal = header + value;
        return doAuthenticate(transaction, sessionRef, GTW_AUTHN_HH, principal.c_str(), &data,
                              nullptr, nullptr, nullptr, true);
    }

    int generateAuthRequest(GTWProxyTransaction*, GTWSessionRef*, int) override {
        return kNotSupported;
    }

  private:
    GTWHTTPHdrModule* m_module = nullptr;
};

class GTWHTTPHdrSessionModule : public GTWSessionModule {
  public:
    ~GTWHTTPHdrSessionModule() override { m_initialized = false; }

    int initialize() override {
        if (m_initialized)
            return static_cast<int>(GTW_S_ALREADY_INIT);
        m_initialized = true;
        m_module = dynamic_cast<GTWHTTPHdrModule*>(getModule());
        if (m_module == nullptr)
            return kNotMine;
        return initializeCache(51, 50);
    }
    int shutdown() override {
        m_initialized = false;
        return 0;
    }

    int getSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) override {
        if (m_module->mpaOnly() && !transaction->isProxied())
            return kNotMine;
        std::string value;
        if (!m_module->identity(transaction->request(), &value))
            return kNotMine;
        GTWStringSessionKey key;
        if (int st = key.set(textRef(value), false); st != 0)
            return st;
        return m_cache.get(&key, sessionRef);
    }

    // A value that does not authenticate here logs nobody out either.
    int logoutSession(GTWProxyTransaction* transaction, GTWSessionRef*) override {
        if (m_module->mpaOnly() && !transaction->isProxied())
            return kNotMine;
        std::string value;
        if (!m_module->identity(transaction->request(), &value))
            return kNotMine;
        GTWStringSessionKey key;
        if (int st = key.set(textRef(value), false); st != 0)
            return st;
        return m_cache.remove(&key, nullptr);
    }

    int storeSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) override {
        GTWSession* session = sessionRef->getSession();
        if (session == nullptr)
            return kNotMine;
        if (m_module->mpaOnly() && !session->isSecondary())
            return kNotMine;
        std::string value;
        if (!m_module->identity(transaction->request(), &value))
            return kNotMine;
        return cacheUnder(textRef(value), session);
    }

  private:
    bool m_initialized = false;
    GTWHTTPHdrModule* m_module = nullptr;
};

}  // namespace

GTW_MODULE_EXPORT int gtw_module_create(GTWModule** module) {
    return gtw_make_module<GTWHTTPHdrModule>(module);
}
GTW_MODULE_EXPORT int gtw_auth_module_create(GTWAuthModule** module) {
    return gtw_make_module<GTWHTTPHdrAuthModule>(module);
}
GTW_MODULE_EXPORT int gtw_session_module_create(GTWSessionModule** module) {
    return gtw_make_module<GTWHTTPHdrSessionModule>(module);
}
