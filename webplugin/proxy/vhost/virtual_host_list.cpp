// The virtual-host list: declaration, ambiguity check, initialisation and finalisation.
#include "webplugin/proxy/vhost/virtual_host_list.h"

#include <new>
#include <string>
#include <vector>

#include "webplugin/config_mgr/config_data.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/config_mgr/config_schema.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/plugin/core/transaction.h"

namespace {

constexpr int kNoMemory = 0x35F0200C;
constexpr int kNotAvailable = 0x35F02002;
constexpr int kAmbiguous = 0x35F0212D;
constexpr uint32_t kMsgOverlap = 0x35F0212Cu;  // QLBIC0300E

const char* protocols(const GTWVirtualHost& host) {
    if (host.http() && host.https())
        return "both";
    return host.http() ? "http" : "https";
}

}  // namespace

int GTWVirtualHostKey::set(const GTWStringRef& id, bool https) {
    m_https = https;
    return m_id.assign(id) ? 0 : kNoMemory;
}

int GTWVirtualHostKey::setFromRequest(GTWRequest& request) {
    int secure = 0;
    if (uint32_t st = request.getSecurity(&secure); st != 0)
        return static_cast<int>(st);
    GTWServer* server = request.getServer();
    if (server == nullptr)
        return kNotAvailable;
    GTWStringRef id;
    if (uint32_t st = server->getVHostID(&id); st != 0)
        return static_cast<int>(st);
    return set(id, secure != 0);
}

int GTWVirtualHostList::initialize(GTWConfigMgr& configMgr) {
    auto* schema = new (std::nothrow) GTWConfigEntriesSchema("GTWVirtualHostList");
    if (schema == nullptr)
        return kNoMemory;
    for (const char* key : {"virtual-host", "unprotected-virtual-host"})
        if (uint32_t st = schema->addEntry("ksweb-plugins", key, false); st != 0) {
            delete schema;
            return static_cast<int>(st);
        }
    int id = -1;
    if (uint32_t st = configMgr.registerSchema(schema, &id, false); st != 0) {
        delete schema;
        return static_cast<int>(st);
    }
    GTWConfigMVString values[2];
    for (int i = 0; i < 2; ++i)
        if (uint32_t st = schema->loadData(&values[i], i); st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
            return static_cast<int>(st);

    int result = 0;
    for (int pass = 0; pass < 2; ++pass) {
        const bool unprotected = pass == 1;
        values[pass].rewind();
        GTWStringRef name;
        while (values[pass].next(&name)) {
            int status = 0;
            auto* host = new (std::nothrow) GTWVirtualHost;
            if (host == nullptr)
                status = kNoMemory;
            if (status == 0)
                status = host->loadConfiguration(name, configMgr, unprotected,
                                                 static_cast<int>(entries()));
            if (status == 0) {
                bool conflict = false;
                for (auto it = begin(); !it.atEnd(); ++it) {
                    GTWVirtualHost* listed = *it;
                    if (!listed->match(GTWStringRef(host->id()), false) &&
                        !listed->match(GTWStringRef(host->id()), true))
                        continue;
                    const bool shared = (listed->http() && host->http()) ||
                                        (listed->https() && host->https());
                    if (!shared)
                        continue;
                    conflict = true;
                    GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kMsgOverlap,
                                gtw_std_string(listed->getName()).c_str(),
                                gtw_std_string(host->getName()).c_str(),
                                gtw_std_string(listed->id()).c_str(), protocols(*listed),
                                protocols(*host));
                }
                if (conflict)
                    status = kAmbiguous;
            }
            if (status == 0) {
                const std::string vh = gtw_std_string(host->getName());
                GTWTrace::setThreadVH(vh.c_str());
                status = host->initialize(configMgr);
                GTWTrace::setThreadVH(nullptr);
            }
            if (status == 0 && append(host) != 0)
                status = kNoMemory;
            if (status != 0) {
                delete host;
                if (result == 0)
                    result = status;
            }
        }
    }
    return result;
}

int GTWVirtualHostList::finalize() {
    for (auto it = begin(); !it.atEnd(); ++it) {
        GTWVirtualHost* host = *it;
        if (host->unprotected())
            continue;
        const std::string vh = gtw_std_string(host->getName());
        GTWTrace::setThreadVH(vh.c_str());
        const int status = host->finalize();
        GTWTrace::setThreadVH(nullptr);
        if (status != 0)
            return status;
    }
    return 0;
}

int GTWVirtualHostList::findByName(const GTWStringRef& name, GTWVirtualHost** host) {
    const std::string wanted = gtw_std_string(name);
    for (auto it = begin(); !it.atEnd(); ++it)
        if (gtw_std_string((*it)->getName()) == wanted) {
            *host = *it;
            return 0;
        }
    return kNotAvailable;
}

bool GTWVirtualHostList::popEnabled() {
    for (auto it = begin(); !it.atEnd(); ++it)
        if (!(*it)->unprotected() && (*it)->popEnabled())
            return true;
    return false;
}
