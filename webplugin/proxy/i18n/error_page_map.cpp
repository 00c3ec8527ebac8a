/*
 * Turns the "error-pages" stanza of one virtual host into macro responses keyed by status code and
 * answers an error with the matching one. Initialisation loads the stanza into a temporary table,
 * builds the default response from it and then one response for each remaining entry; a single bad
 * entry undoes the whole set-up. Both forms of constructResponse choose through page(), which
 * falls back to the default response.
 */
#include "webplugin/proxy/i18n/error_page_map.h"

#include <memory>
#include <string>

#include "serviceability/svc/ks_svc.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/config_mgr/config_stanza_schema.h"
#include "webplugin/core/buffers/number.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/web/proxy_transaction.h"

namespace {
constexpr uint32_t kStanzaRequires = 0x35F020D3;
constexpr uint32_t kRequiredMissing = 0x35F020E0;
constexpr char kStanza[] = "error-pages";
}  // namespace

GTWProxyErrorPageMap::~GTWProxyErrorPageMap() {
    shutdown();
}

// A second call without a shutdown in between is refused and leaves the pages as they are.
int GTWProxyErrorPageMap::initialize(const GTWStringRef& vhostName, GTWConfigMgr* configMgr) {
    if (m_initialized)
        return static_cast<int>(GTW_S_ALREADY_INIT);
    GTWHashTable<GTWString, GTWString> work;
    if (work.initialize(19, true) != 0)
        return static_cast<int>(GTW_S_NO_MEMORY);
    GTWString host(vhostName);
    auto* schema = new (std::nothrow) GTWConfigStanzaSchemaT<GTWString>("GTWProxyErrorPageMap");
    if (schema == nullptr)
        return static_cast<int>(GTW_S_NO_MEMORY);
    schema->setStanza(GTWStringRef(kStanza));
    schema->setQualifier(host.getData());
    int id = 0;
    // The schema is deleted here only when the registration fails; after a success the later error
    // paths leave it alone.
    uint32_t st = configMgr->registerSchema(schema, &id, false);
    if (st != 0) {
        delete schema;
        return static_cast<int>(st);
    }
    if ((st = schema->loadEntries(work)) != 0)
        return static_cast<int>(st);
    const char* file = configMgr->getFileName().getData();
    GTWString defaultKey("default");
    GTWString* defaultValue = work.findValue(defaultKey);
    if (defaultValue == nullptr || defaultValue->getLen() == 0) {
        GTW_MSG_LOG(GTW_SVC_CONFIG_MGR, GTW_SEV_ERROR, kStanzaRequires, kStanza, file, "default");
        return static_cast<int>(kRequiredMissing);
    }
    int rc = m_defaultPage.initialize(*configMgr, host.getData(), defaultValue->getData(), true,
                                      true);
    if (rc != 0)
        return rc;
    // The loop below reads each key as a number, so the default entry has to be out of the table
    // by then or it would be refused as a bad value.
    work.remove(defaultKey);
    if ((st = m_pages.initialize(17, true)) != 0) {
        m_defaultPage.shutdown();
        return static_cast<int>(st);
    }
    // The clean-up is done by hand because shutdown() does nothing while m_initialized is still
    // false.
    auto failAll = [&](int status) {
        m_pages.clear();
        m_defaultPage.shutdown();
        return status;
    };
    for (auto it = work.begin(); !it.atEnd(); ++it) {
        const GTWString& key = *it.key();
        int32_t end = 0;
        uint32_t number = gtw_strtoul(key, &end, 0);
        error_status_t known = 0;
        // The whole key must be a number with a known message: "12x" stops at 2 of 3 characters
        // and is refused. An empty key needs its own test, since its end and length are both 0.
        if (key.getLen() == 0 || end != key.getLen() ||
            ks_msg_get_default_msg(number, &known) == nullptr) {
            failAll(0);
            GTW_MSG_LOG(GTW_SVC_CONFIG_MGR, GTW_SEV_ERROR, GTW_S_BAD_CONFIG_VALUE_LOG, kStanza,
                        file, key.getData(), key.getData());
            return static_cast<int>(GTW_S_BAD_CONFIG_VALUE);
        }
        auto* response = new GTWProxyMacroResponse;
        auto* code = new GTWHashKeyT<unsigned int>(number);
        if (response == nullptr || code == nullptr) {
            delete response;
            delete code;
            return failAll(static_cast<int>(GTW_S_NO_MEMORY));
        }
        rc = response->initialize(*configMgr, host.getData(), it.value()->getData(), true, true);
        // The table takes over code and response only when the insert succeeds; on a failure both
        // are still deleted here.
        if (rc == 0 && m_pages.insert(code, response) != 0)
            rc = static_cast<int>(GTW_S_NO_MEMORY);
        if (rc != 0) {
            delete response;
            delete code;
            return failAll(rc);
        }
    }
    m_initialized = true;
    return 0;
}

int GTWProxyErrorPageMap::shutdown() {
    if (m_initialized) {
        m_pages.clear();
        m_defaultPage.shutdown();
        m_initialized = false;
    }
    return 0;
}

// The result is not null: a code without an entry gets the default response. The pointer belongs
// to the map and is valid until shutdown.
GTWProxyMacroResponse* GTWProxyErrorPageMap::page(unsigned int code) {
    GTWProxyMacroResponse* found = m_pages.findValue(GTWHashKeyT<unsigned int>(code));
    return found != nullptr ? found : &m_defaultPage;
}

int GTWProxyErrorPageMap::constructResponse(unsigned int code, GTWProxyTransaction* transaction,
                                            GTWMacro::Elements* values, bool serverError) {
    return page(code)->constructResponse(transaction, values, serverError);
}

int GTWProxyErrorPageMap::constructResponse(unsigned int code, GTWProxyTransaction* transaction,
                                            GTWSessionRef* sessionRef, bool serverError,
                                            unsigned int shownCode) {
    GTWSession* session = sessionRef != nullptr ? sessionRef->getSession() : nullptr;
    unsigned int shown = shownCode == 0xFFFFFFFEu ? code : shownCode;
    GTWMacro::Elements values(transaction->allocator(), shown);
    // Without a session reference, or with one that holds no session, the user name and credential
    // stay unset and the page is still sent.
    if (session != nullptr) {
        values.userName.assign(session->userName());
        values.credentials = session->getCredential();
    }
    return page(code)->constructResponse(transaction, &values, serverError);
}
