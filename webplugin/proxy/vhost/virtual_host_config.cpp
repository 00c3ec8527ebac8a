#include "webplugin/proxy/vhost/virtual_host_config.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "serviceability/nqs/nqs.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "serviceability/base/svc_handles.h"
#include "webruntime/webcore/p3p.h"

namespace {

constexpr int kNoMemory = static_cast<int>(GTW_S_NO_MEMORY);
constexpr uint32_t kMsgDefaulted = 0x35F020DDu;  // QLBIC0221W
constexpr uint32_t kMsgBadP3P = 0x35F0246Au;     // QLBIC1130E

enum Type { kText, kWords, kBool, kInt };

struct Key {
    const char* stanza;  // null: the virtual host's own stanza
    const char* key;
    bool qualified;
    Type type;
    const char* def;  // null: none; "@name": the virtual host's name
};

// The schema's entries, in the order they are declared and loaded.
const Key kKeys[33] = {
    {nullptr, "id", false, kText, "@name"},
    {nullptr, "protocols", false, kWords, nullptr},
    {nullptr, "branch", false, kText, "@name"},
    {"ksweb-plugins", "case-sensitive", false, kBool, nullptr},
    {nullptr, "case-sensitive", false, kBool, nullptr},
    {"ksweb-plugins", "windows-file-system", false, kBool, "true"},
    {nullptr, "windows-file-system", false, kBool, nullptr},
    {"ksweb-plugins", "mpa-enabled", false, kBool, "false"},
    {nullptr, "mpa-enabled", false, kBool, nullptr},
    {"ksweb-plugins", "mpa-protected-object", false, kText, "/KSWebGTW"},
    {nullptr, "mpa-protected-object", false, kText, nullptr},
    {"sessions", "reauth-lifetime-reset", true, kBool, "false"},
    {"sessions", "reauth-grace-period", true, kInt, "0"},
    {"acctmgmt", "logout-uri", true, kText, "/qvmslogout"},
    {nullptr, "send-p3p-header", false, kBool, nullptr},
    {"ksweb-plugins", "send-p3p-header", false, kBool, "false"},
    {nullptr, "tag-value-prefix", false, kText, nullptr},
    {"ksweb-plugins", "tag-value-prefix", false, kText, ""},
    {"performance", "enable-pop", true, kBool, "true"},
    {"performance", "add-session-id-to-cred", true, kBool, "false"},
    {"sessions", "session-id-cred-attribute", true, kText, "tagvalue_session_index"},
    {nullptr, "pass-thru-authn-error", false, kBool, nullptr},
    {"ksweb-plugins", "pass-thru-authn-error", false, kBool, "false"},
    {nullptr, "ipv6-support", false, kBool, nullptr},
    {"ksweb-plugins", "ipv6-support", false, kBool, "true"},
    {nullptr, "compat-ipv4-support", false, kBool, nullptr},
    {"ksweb-plugins", "compat-ipv4-support", false, kBool, "false"},
    {nullptr, "late-lockout-notification", false, kBool, nullptr},
    {"ksweb-plugins", "late-lockout-notification", false, kBool, "false"},
    {nullptr, "terminate-on-reauth-lockout", false, kBool, nullptr},
    {"ksweb-plugins", "terminate-on-reauth-lockout", false, kBool, "true"},
    {nullptr, "max-cached-http-body", false, kInt, nullptr},
    {"ksweb-plugins", "max-cached-http-body", false, kInt, "3000"},
};

const char* kProtocolWords[] = {"http", "https", "both", nullptr};

bool present(const GTWConfigData& v) {
    return v.dataIsSet();
}

}  // namespace

int GTWVirtualHostConfig::initialize(const GTWStringRef& name, bool unprotected,
                                     GTWConfigMgr& configMgr, int index) {
    // 1, 2. Names, index, protection.
    if (!m_name.assign(name))
        return kNoMemory;
    m_index = index;
    {
        const int32_t length = name.getLen();
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[3 * length + 1]);
        if (buffer == nullptr)
            return kNoMemory;
        int n = nqs_to_utf8(gtwsvc_get_local_code_page(), name.getData(), length, buffer.get(),
                            3 * length + 1);
        m_utf8Name.clear();
        if (n > 0 && !m_utf8Name.assign(buffer.get(), n))
            return kNoMemory;
    }
    m_unprotected = unprotected;
    const std::string own = gtw_std_string(m_name);

    // 3. The schema.
    auto* schema = new (std::nothrow) GTWConfigEntriesSchema("GTWVirtualHostConfig");
    if (schema == nullptr)
        return kNoMemory;
    for (const Key& k : kKeys) {
        const char* def = k.def;
        if (def != nullptr && std::string(def) == "@name")
            def = own.c_str();
        if (uint32_t st = schema->addEntry(k.stanza != nullptr ? k.stanza : own.c_str(), k.key,
                                           k.qualified, def);
            st != 0) {
            delete schema;
            return static_cast<int>(st);
        }
    }
    if (uint32_t st = schema->setQualifier(own.c_str()); st != 0) {
        delete schema;
        return static_cast<int>(st);
    }
    int id = -1;
    if (uint32_t st = configMgr.registerSchema(schema, &id, false); st != 0) {
        delete schema;
        return static_cast<int>(st);
    }

    // 4. The values, in entry order.
    std::vector<std::unique_ptr<GTWConfigData>> values;
    for (const Key& k : kKeys) {
        switch (k.type) {
        case kText:
            values.emplace_back(new (std::nothrow) GTWConfigString);
            break;
        case kWords:
            values.emplace_back(new (std::nothrow) GTWConfigMVEnum(kProtocolWords));
            break;
        case kBool:
            values.emplace_back(new (std::nothrow) GTWConfigBoolean);
            break;
        case kInt:
            values.emplace_back(new (std::nothrow) GTWConfigInt);
            break;
        }
        if (values.back() == nullptr)
            return kNoMemory;
    }
    for (int i = 0; i < 33; ++i) {
        uint32_t st = schema->loadData(values[i].get(), i);
        if (st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
            return static_cast<int>(st);
    }
    auto str = [&](int i) -> const GTWString& {
        return static_cast<GTWConfigString*>(values[i].get())->getValue();
    };
    auto boolean = [&](int i) { return static_cast<GTWConfigBoolean*>(values[i].get())->getValue(); };
    auto integer = [&](int i) { return static_cast<GTWConfigInt*>(values[i].get())->getValue(); };
    const std::string fileName = "kswebgtw.conf";
    // An own value when present, else the general one, which is warned about when defaulted.
    auto warned = [&](int ownIndex, const char* shown) {
        const int general = ownIndex + 1;
        if (present(*values[ownIndex]))
            return ownIndex;
        if (values[general]->isDefault()) {
            const std::string value =
                shown != nullptr ? shown : GTWConfigBoolean::toString(boolean(general));
            GTW_MSG_LOG(GTW_SVC_CONFIG_MGR, GTW_SEV_WARNING, kMsgDefaulted, kKeys[ownIndex].key,
                        "ksweb-plugins", fileName.c_str(), value.c_str());
        }
        return general;
    };

    // 5. Protocols.
    if (present(*values[1])) {
        m_http = false;
        m_https = false;
        auto* words = static_cast<GTWConfigMVEnum*>(values[1].get());
        GTWConfigEnum* word = nullptr;
        while (words->next(&word)) {
            const int w = word->getIndex();
            m_http = m_http || w == 0 || w == 2;
            m_https = m_https || w == 1 || w == 2;
        }
    } else {
        m_http = true;
        m_https = true;
    }

    // 6. Id and branch.
    if (!m_id.assign(str(0)))
        return kNoMemory;
    m_branch.clear();
    const GTWString& branch = str(2);
    if (branch.getLen() == 0 || branch.getData()[0] != '/') {
        if (!m_branch.append("/KSWebGTW") || !m_branch.append("/"))
            return kNoMemory;
    }
    if (!m_branch.append(branch))
        return kNoMemory;

    // 7. Settings without a warning.
    m_reauthLifetimeReset = boolean(11);
    m_reauthGracePeriod = integer(12);
    m_windowsFileSystem = present(*values[6]) ? boolean(6) : boolean(5);
    m_caseSensitive = present(*values[4]) ? boolean(4) : present(*values[3]) && boolean(3);
    m_mpaEnabled = present(*values[8]) ? boolean(8) : boolean(7);
    if (!m_mpaProtectedObject.assign(present(*values[10]) ? str(10) : str(9)))
        return kNoMemory;
    if (!m_logoutURI.assign("/qvmslogout"))
        return kNoMemory;
    m_tagValuePrefix.clear();
    if (present(*values[16]) ? !m_tagValuePrefix.assign(str(16))
                             : present(*values[17]) && !m_tagValuePrefix.assign(str(17)))
        return kNoMemory;
    m_popEnabled = boolean(18);
    m_addSessionIDToCred = boolean(19);
    if (!m_sessionIDCredAttr.assign(str(20)))
        return kNoMemory;

    // 8. Pass-through of authentication errors.
    m_passThruAuthnError = boolean(warned(21, nullptr));

    // 9. The P3P header.
    m_P3PHeaderText.clear();
    if (boolean(warned(14, nullptr))) {
        char* value = nullptr;
        uint32_t st = ksw_p3p_header_config(&GTWConfigMgr::gtw_common_interface,
                                            reinterpret_cast<const char*>(&configMgr),
                                            "p3p-header", own.c_str(), &value);
        const bool appended = st == 0 && (value == nullptr || m_P3PHeaderText.append(value));
        std::free(value);
        if (st == KSW_P3P_NO_MEMORY || (st == 0 && !appended))
            return kNoMemory;
        if (st == KSW_P3P_INVALID) {
            GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, kMsgBadP3P, own.c_str());
            return static_cast<int>(GTW_S_BAD_CONFIG_VALUE);
        }
        if (st != 0)
            return static_cast<int>(st);
    }
    m_P3PHeaderValue.set(m_P3PHeaderText);

    // 10. The remaining settings with a warning.
    m_ipv6Support = boolean(warned(23, nullptr));
    m_compatIpv4Support = boolean(warned(25, nullptr));
    m_lateLockoutNotification = boolean(warned(27, nullptr));
    m_terminateOnLockout = boolean(warned(29, nullptr));
    m_maxCachedHTTPBody = static_cast<uint32_t>(integer(warned(31, "3000")));
    return 0;
}
