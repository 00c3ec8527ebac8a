/*
 * Answers the two browse requests of the administration service by asking the registered handlers
 * in turn and turning what they filed into entries of the output list. Handlers and the single
 * manager instance meet in one process-wide registry, whose lock the static methods take for
 * themselves. A request stops at the first handler status other than 0 or kNotAvailable and then
 * answers with a failure text alone. Descriptions and conflict warnings are written only after the
 * last handler has been asked. Without an instance a request succeeds with nothing in its output,
 * so init has to come first for an answer with objects.
 */
#include "webplugin/proxy/adminobj/objectspace_mgr.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "serviceability/svc/ks_svc.h"
#include "webplugin/proxy/admin/handler_registry.h"
#include "webplugin/proxy/admin/task_handler.h"

namespace {

using Registry = GTWHandlerRegistry<GTWObjectspaceTaskManager, GTWObjectspaceTaskHandler>;

// Built on first use and never deleted, so that handlers with static lifetime can register before
// main and unregister during exit, whatever the order of their files.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// The failure of a handler as the one text result of the request; the request fails with the
// handler's status, so that the requester sees the query failed.
azn_status_t addFailure(azn_attrlist_h_t output, const char* locale, const char* name,
                        uint32_t status) {
    // Starts as an empty string, so that the message can still be formatted if the lookup writes
    // no text.
    char reason[1024] = "";
    int rc = 0;
    ks_error_inq_text_utf8_n(status, reason, sizeof reason, &rc);
    std::string message;
    GTWAdminTaskHandler::appendFormattedLocaleCatMsg(message, GTWObjectspaceTaskManager::kQueryFailed,
                                                     locale, name, reason, status);
    const azn_status_t added = azn_attrlist_add_entry(output, azn_admin_svc_results, message.c_str());
    // If the text itself cannot be added, that error is returned instead; otherwise the handler's
    // status becomes the minor code under AZN_S_FAILURE.
    return added != 0 ? added : azn_util_errcode(AZN_S_FAILURE, status);
}

}  // namespace

// ---- entries ----------------------------------------------------------------------------

GTWObjectspaceEntry* GTWObjectspaceEntries::find(const GTWStringRef& name) const {
    // A linear scan. The lengths are compared first because std::equal reads as many bytes from
    // name as the entry's name has; "/a" therefore never matches "/a/b". An entry that cannot give
    // its name is passed over.
    for (const auto& e : m_entries) {
        GTWStringRef n;
        if (e->getName(n) == 0 && n.getLen() == name.getLen() &&
            std::equal(n.getData(), n.getData() + n.getLen(), name.getData())) {
            return e.get();
        }
    }
    return nullptr;
}

uint32_t GTWObjectspaceEntries::insert(std::unique_ptr<GTWObjectspaceEntry> entry) {
    try {
        // When push_back throws, the entry still belongs to the parameter, whose destructor
        // deletes it on return; the table is unchanged.
        m_entries.push_back(std::move(entry));
    } catch (const std::bad_alloc&) {
        return GTWObjectspaceTaskManager::kNoMemory;
    }
    return 0;
}

// ---- handler ----------------------------------------------------------------------------

GTWObjectspaceTaskHandler::GTWObjectspaceTaskHandler(const GTWStringRef& name) {
    m_name.assign(name);
    GTWObjectspaceTaskManager::addHandler(this);
}

GTWObjectspaceTaskHandler::~GTWObjectspaceTaskHandler() {
    GTWObjectspaceTaskManager::removeHandler(this);
}

// ---- manager ----------------------------------------------------------------------------

uint32_t GTWObjectspaceTaskManager::init(GTWVirtualHostList* hosts, GTWConfigMgr* config) {
    auto* instance = new (std::nothrow) GTWObjectspaceTaskManager(hosts, config);
    if (instance == nullptr) {
        return kNoMemory;
    }
    std::vector<GTWObjectspaceTaskHandler*> handlers;
    if (!registry().start(instance, &handlers)) {
        return kAlreadyInitialized;
    }
    // Without the lock: a handler's init asks for the host list and the configuration.
    uint32_t last = 0;
    // A failing handler does not end the loop, and the instance stays in place. With results 0, 5
    // and 0 the loop returns 5, so a nonzero status does not mean that the manager is stopped.
    for (GTWObjectspaceTaskHandler* h : handlers) {
        if (int st = h->init()) {
            last = static_cast<uint32_t>(st);
        }
    }
    return last;
}

uint32_t GTWObjectspaceTaskManager::shutdown() { return registry().stop() ? 0 : kNotInitialized; }

uint32_t GTWObjectspaceTaskManager::addHandler(GTWObjectspaceTaskHandler* handler) {
    return registry().add(handler, kNoMemory,
                          [](GTWObjectspaceTaskHandler* h, GTWObjectspaceTaskManager*) {
                              return static_cast<uint32_t>(h->init());
                          });
}

uint32_t GTWObjectspaceTaskManager::removeHandler(GTWObjectspaceTaskHandler* handler) {
    registry().remove(handler);
    return 0;
}

// Callers have to look at both results: without an instance the status is 0 and the pointer null,
// while an instance without a host list gives kInvalid and leaves *out untouched. The list stays
// the property of whoever passed it to init.
uint32_t GTWObjectspaceTaskManager::virtualHostList(GTWVirtualHostList** out) {
    Registry& r = registry();
    std::shared_lock<std::shared_mutex> g(r.lock);
    if (r.instance == nullptr) {
        *out = nullptr;
        return 0;
    }
    if (r.instance->m_hosts == nullptr) {
        return kInvalid;
    }
    *out = r.instance->m_hosts;
    return 0;
}

// Follows the same contract as virtualHostList, for the configuration.
uint32_t GTWObjectspaceTaskManager::configMgr(GTWConfigMgr** out) {
    Registry& r = registry();
    std::shared_lock<std::shared_mutex> g(r.lock);
    if (r.instance == nullptr) {
        *out = nullptr;
        return 0;
    }
    if (r.instance->m_config == nullptr) {
        return kInvalid;
    }
    *out = r.instance->m_config;
    return 0;
}

azn_status_t GTWObjectspaceTaskManager::objectList(azn_creds_h_t creds, const char* locale,
                                                   const char* name, azn_attrlist_h_t output) {
    Registry& r = registry();
    std::shared_lock<std::shared_mutex> g(r.lock);
    if (r.instance == nullptr) {
        return azn_util_errcode(0, 0);
    }
    // Has to come before back() below, which is undefined on an empty string.
    if (name == nullptr || *name == '\0') {
        return azn_util_errcode(72, 0);
    }
    std::string container;
    try {
        container = name;
        // Handlers get the container with exactly one slash added if it had none: "/KSWebGTW/docs"
        // becomes "/KSWebGTW/docs/", and "/KSWebGTW/docs/" stays as it is.
        if (container.back() != '/') {
            container += '/';
        }
    } catch (const std::bad_alloc&) {
        return azn_util_errcode(71, 0);
    }
    GTWObjectspaceEntries entries;
    const GTWStringRef ref(container.data(), static_cast<int32_t>(container.size()), false);
    // The same table goes to each handler, so a later one can find an entry filed earlier and add
    // its own record to it; that is how conflicts come to light.
    for (GTWObjectspaceTaskHandler* h : r.handlers) {
        uint32_t st = static_cast<uint32_t>(h->listObjects(creds, ref, entries));
        if (st != 0 && st != kNotAvailable) {
            // Nothing has been written to the output yet, so objects already collected are dropped
            // and the requester never sees a partial listing.
            return addFailure(output, locale, name, st);
        }
    }
    std::string warnings;
    for (const auto& e : entries.entries()) {
        if (e->conflictingUsage()) {
            // One line per conflicting object, whether or not the catalogue text ends one.
            if (e->getConflictMessage(warnings, locale) == 0 && !warnings.empty() &&
                warnings.back() != '\n') {
                warnings += '\n';
            }
        } else if (azn_pobj_t object = e->getAznObject()) {
            azn_attrlist_add_entry_pobj(output, azn_admin_svc_pobj, object);
        }
    }
    // All warnings of a listing travel as one text, after the descriptions.
    if (!warnings.empty()) {
        azn_attrlist_add_entry(output, azn_admin_svc_results, warnings.c_str());
    }
    return azn_util_errcode(0, 0);
}

azn_status_t GTWObjectspaceTaskManager::objectShow(azn_creds_h_t creds, const char* locale,
                                                   const char* name, azn_attrlist_h_t output) {
    Registry& r = registry();
    std::shared_lock<std::shared_mutex> g(r.lock);
    if (r.instance == nullptr) {
        return azn_util_errcode(0, 0);
    }
    GTWObjectspaceEntry entry;
    // Unlike a listing, a show accepts a null or empty name, treats both as "", and passes the
    // name on without adding a slash.
    const GTWStringRef ref(name != nullptr ? name : "");
    for (GTWObjectspaceTaskHandler* h : r.handlers) {
        uint32_t st = static_cast<uint32_t>(h->showObject(creds, ref, entry));
        if (st != 0 && st != kNotAvailable) {
            return addFailure(output, locale, name != nullptr ? name : "", st);
        }
    }
    // No handler knew the name: the answer is a success without objects, not an error.
    if (!entry.hasData()) {
        return azn_util_errcode(0, 0);
    }
    if (entry.conflictingUsage()) {
        std::string warning;
        entry.getConflictMessage(warning, locale);
        azn_attrlist_add_entry(output, azn_admin_svc_results, warning.c_str());
    } else if (azn_pobj_t object = entry.getAznObject()) {
        azn_attrlist_add_entry_pobj(output, azn_admin_svc_pobj, object);
    }
    return azn_util_errcode(0, 0);
}

extern "C" azn_status_t gtw_objectspace_admin_objectlist(azn_creds_h_t creds, const char* locale,
                                                         const char* name, azn_attrlist_h_t,
                                                         azn_attrlist_h_t output) {
    return GTWObjectspaceTaskManager::objectList(creds, locale, name, output);
}

extern "C" azn_status_t gtw_objectspace_admin_object(azn_creds_h_t creds, const char* locale,
                                                     const char* name, azn_attrlist_h_t,
                                                     azn_attrlist_h_t output) {
    return GTWObjectspaceTaskManager::objectShow(creds, locale, name, output);
}
