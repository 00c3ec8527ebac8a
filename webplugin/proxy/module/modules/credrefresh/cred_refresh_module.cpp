// The credential refresh module library (ksgtw-cred-refresh-module): "refresh all_sessions
// <user> [-vhost <vhost>]" gives each of the user's sessions on a virtual host a credential
// built anew, without ending the sessions. The module's stanza ([name:host] when it exists,
// else [name]) holds rules "attribute-pattern = preserve|refresh" in order: an attribute the
// first matching rule preserves keeps the old credential's value, any other takes the new one.
#include <new>
#include <string>
#include <utility>

#include "platform/ksauthzn/ksauthzn.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/config_mgr/config_stanza_schema.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxy/admin/tasks/vhost_task.h"
#include "webplugin/proxy/module/framework/module_export.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webruntime/authn/credential_refresh.h"

GTW_MODULE_EXPORT const char* const ksgtw_product = "KSWebGTW";
GTW_MODULE_EXPORT const char* const ksgtw_version_full = "7.0.0.1 (130130a)";
GTW_MODULE_EXPORT const char* const ksgtw_version_product = "7.0";
GTW_MODULE_EXPORT const char* const ksgtw_version_release = "7.0.0";

namespace {

constexpr int kNoMemory = static_cast<int>(GTW_S_NO_MEMORY);
constexpr int kNotMine = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr int kNotInitialized = 0x35F02010;
constexpr int kInvalid = 0x35F02035;
constexpr uint32_t kBadRule = 0x35F020DEu;   // QLBIC0222E
constexpr int kBadRuleStatus = 0x35F020DC;   // QLBIC0220E
constexpr uint32_t kDenied = 0x35F0245C;     // QLBIC1116W
constexpr uint32_t kFailed = 0x35F0245D;     // QLBIC1117E
constexpr uint32_t kRefreshed = 0x35F0245E;  // QLBIC1118I
constexpr uint32_t kNoModule = 0x35F0245F;   // QLBIC1119W
constexpr uint32_t kNotLoggedIn = 0x35F02469;  // QLBIC1129I

GTWAdminVirtualHostTask g_refresh(GTWStringRef("refresh all_sessions <user> [-vhost <vhost>]"),
                                  0x35F02460, true, gtw_task_visible, -1);
GTWHelpTaskHandler g_helpRefresh(GTWStringRef("help refresh all_sessions"), 0x35F02460,
                                 0x35F02461, 0x35F02462);

// The rules and the engine of one virtual host.
class GTWCredRefresh {
  public:
    GTWCredRefresh() = default;
    GTWCredRefresh(const GTWCredRefresh&) = delete;
    GTWCredRefresh& operator=(const GTWCredRefresh&) = delete;
    ~GTWCredRefresh() {
        kswcr_config_delete(&m_config);
        kswcr_engine_delete(&m_engine);
    }

    int initialize(GTWConfigMgr* config, const std::string& module, const std::string& vhost,
                   int vhostIndex) {
        m_vhostIndex = vhostIndex;
        const std::string file = gtw_std_string(config->getFileName());
        m_config = kswcr_config_new(KSWCR_REFRESH);
        m_engine = kswcr_engine_new();
        if (m_config == nullptr || m_engine == nullptr)
            return kNoMemory;
        auto* schema = new (std::nothrow) GTWConfigStanzaSchemaT<GTWString>("GTWCredRefresh");
        if (schema == nullptr)
            return kNoMemory;
        schema->setStanza(GTWStringRef(module.c_str()));
        schema->setQualifier(vhost.c_str());
        schema->m_inherit = false;
        int id = -1;
        if (uint32_t st = config->registerSchema(schema, &id, false); st != 0) {
            delete schema;
            return static_cast<int>(st);
        }
        GTWList<GTWConfigStanzaSchemaT<GTWString>::gtw_string_rule_pair> pairs(true);
        if (uint32_t st = schema->loadRules(pairs); st != 0)
            return static_cast<int>(st);
        int status = 0;
        for (auto it = pairs.begin(); it != pairs.end(); ++it) {
            const std::string key = gtw_std_string((*it)->name);
            const std::string value = gtw_std_string((*it)->value);
            uint32_t st = 0;
            kswcr_config_add_rule_string(m_config, key.c_str(), value.c_str(), &st);
            if (st != 0) {
                // Every bad rule is reported before the start fails.
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kBadRule, vhost.c_str(),
                            module.c_str(), module.c_str(), file.c_str(), key.c_str());
                status = kBadRuleStatus;
            }
        }
        if (status != 0)
            return status;
        kswcr_engine_init(m_engine, m_config);
        m_initialized = true;
        return 0;
    }

    // A new credential for the session, whose lock the caller holds.
    int refreshSession(GTWSession* session) {
        if (!m_initialized)
            return kNotInitialized;
        if (session->getVHostIndex() != m_vhostIndex || session->isUnauthCred())
            return kInvalid;
        azn_creds_h_t fresh = AZN_C_INVALID_HANDLE;
        uint32_t st = 0;
        kswcr_engine_refresh_cred(m_engine, session->getCredential(), &fresh, &st);
        if (st != 0 || fresh == AZN_C_INVALID_HANDLE) {
            if (fresh != AZN_C_INVALID_HANDLE)
                azn_creds_delete(&fresh);
            return kInvalid;
        }
        const int rc = session->setCredential(fresh, false, false);
        if (rc == 0) {
            session->requeryAuthnLevel(true);
            session->setHasUpdatedCredential();
        }
        return rc;
    }

    int vhostIndex() const { return m_vhostIndex; }

  private:
    bool m_initialized = false;
    int m_vhostIndex = -1;
    kswcr_config m_config = nullptr;
    kswcr_engine m_engine = nullptr;
};

template <class... A>
void result(azn_attrlist_h_t output, uint32_t id, const char* locale, A... args) {
    std::string text;
    if (GTWAdminTaskHandler::appendFormattedLocaleCatMsg(text, id, locale, args...) != 0)
        return;
    text += '\n';
    GTWAdminTaskHandler::setResults(text.c_str(), output);
}

class GTWCredRefreshAllVirtualHostTaskHandler : public GTWAdminVirtualHostTaskHandler {
  public:
    GTWCredRefreshAllVirtualHostTaskHandler(GTWCredRefresh* refresh, std::string vhost,
                                            std::string branch)
        : m_refresh(refresh), m_vhostName(std::move(vhost)), m_branch(std::move(branch)) {}

    uint32_t performTask(GTWAdminTaskArguments& args, azn_creds_h_t creds, const char* locale,
                         azn_attrlist_h_t, azn_attrlist_h_t output) override {
        if (m_refresh == nullptr) {
            result(output, kNoModule, locale, m_vhostName.c_str());
            return 0;
        }
        if (GTWAdminTaskHandler::checkPermission(creds, GTWStringRef(m_branch.c_str()),
                                                 GTWStringRef(azn_operation_server_admin)) != 0) {
            result(output, kDenied, locale, m_vhostName.c_str());
            return 0;
        }
        GTWStringRef userRef;
        if (uint32_t st = args.getToken(2, &userRef); st != 0)
            return st;
        const std::string user(userRef.getData(), static_cast<size_t>(userRef.getLen()));
        bool found = false, failed = false;
        GTWSession* session = nullptr;
        int st = GTWSession::getFirstSession(&session, false);
        for (; st == 0; st = GTWSession::getNextSession(&session)) {
            if (session->getVHostIndex() != m_refresh->vhostIndex() ||
                gtw_std_string(session->userName()) != user)
                continue;
            found = true;
            bool done = false;
            if (session->lock(true) == 0) {
                done = m_refresh->refreshSession(session) == 0 &&
                       session->handleEvent(GTWSession::sessionDataChanged, nullptr) == 0;
                session->unlock();
            }
            if (!done && !failed) {
                failed = true;
                result(output, kFailed, locale, user.c_str(), m_vhostName.c_str());
            }
        }
        GTWSession::iteratorDone();
        if (st != kNotMine)
            return static_cast<uint32_t>(st);
        if (failed)
            return 0;
        if (!found)
            result(output, kNotLoggedIn, locale, user.c_str(), m_vhostName.c_str());
        else
            result(output, kRefreshed, locale, m_vhostName.c_str());
        return 0;
    }

  private:
    GTWCredRefresh* m_refresh;
    const std::string m_vhostName;
    const std::string m_branch;
};

class GTWCredRefreshModule : public GTWModule {
  public:
    ~GTWCredRefreshModule() override { removeHandler(); }

    int initialize() override {
        const GTWVirtualHostConfig* host = virtualHostConfig();
        if (configMgr() == nullptr || host == nullptr)
            return kNotMine;
        m_vhostName = gtw_std_string(virtualHostName());
        if (int rc = m_refresh.initialize(configMgr(), gtw_std_string(name()), m_vhostName,
                                          host->index());
            rc != 0)
            return rc;
        auto* handler = new (std::nothrow) GTWCredRefreshAllVirtualHostTaskHandler(
            &m_refresh, m_vhostName, gtw_std_string(host->branch()));
        if (handler == nullptr)
            return kNoMemory;
        if (uint32_t st = g_refresh.addHandler(GTWString(m_vhostName.c_str()), handler); st != 0)
            return static_cast<int>(st);
        m_taskHandler = handler;
        return 0;
    }
    int shutdown() override {
        removeHandler();
        return 0;
    }
    bool isReloadable() override { return true; }

  private:
    void removeHandler() {
        if (m_taskHandler != nullptr)
            g_refresh.removeHandler(GTWString(m_vhostName.c_str()), m_taskHandler);
        m_taskHandler = nullptr;
    }

    GTWCredRefresh m_refresh;
    std::string m_vhostName;
    GTWAdminVirtualHostTaskHandler* m_taskHandler = nullptr;
};

class GTWCredRefreshPreAuthznModule : public GTWPreAuthznModule {
  public:
    int initialize() override { return 0; }
    int shutdown() override { return 0; }
    int handlePreAuthzn(GTWProxyTransaction*, GTWSessionRef*, GTWProxyDecision*) override {
        return 0;
    }
};

}  // namespace

GTW_MODULE_EXPORT int gtw_module_create(GTWModule** module) {
    return gtw_make_module<GTWCredRefreshModule>(module);
}
GTW_MODULE_EXPORT int gtw_pre_authzn_module_create(GTWPreAuthznModule** module) {
    return gtw_make_module<GTWCredRefreshPreAuthznModule>(module);
}
