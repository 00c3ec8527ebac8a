// The exports of plxseas (azn_svc_initialize, azn_svc_decision_access_allowed_ext,
// azn_svc_shutdown), its process-wide objects, and its serviceability registration with the
// built-in message table.
#include <clocale>
#include <cstdio>

#include "platform/ksutil/ksutil.h"
#include "rba/plxs-eas/plxs_eas.h"
#include "serviceability/svc/ks_svc.h"
#include "webruntime/webcore/config_iface.h"

std::string plxs_timestamp();

extern "C" {

void* rba_svc_handle = nullptr;

ks_svc_subcomponent rba_svc_table[] = {
    {"eas", "ksweb.plxs", PLXS_MSG_COMPONENT, 16},
    {nullptr, nullptr, 0, 0},
};

// Declared first: a const definition alone would stay inside this file.
extern const ks_msg_table_entry rba_svc_g_table[18];
const ks_msg_table_entry rba_svc_g_table[18] = {
    {0x36a68096, "ksweb.plxs"},
    {0x36a6812c, "NTXBA0300W   A general error occurred: %s."},
    {0x36a6812d, "NTXBA0301I   The plexor services external authorization service (EAS) is being "
                 "initialized."},
    {0x36a6812e, "NTXBA0302I   The plexor services external authorization service (EAS) is being "
                 "shutdown."},
    {0x36a6812f, "NTXBA0303E   A required configuration entry, %s, under the %s stanza is missing "
                 "from the configuration file."},
    {0x36a68130, "NTXBA0304E   Unable to determine whether the Orvane Kelvani Sentrix policy needs "
                 "to be applied: 0x%x."},
    {0x36a68131, "NTXBA0305E   Initialization of cluster manager failed: 0x%x."},
    {0x36a68132, "NTXBA0306E   Failed to add cluster to cluster manager: 0x%x."},
    {0x36a68133, "NTXBA0307W   The stanza %s in file %s is not found."},
    {0x36a68134, "NTXBA0308W   The header key name is missing for the app_context_data key: %s"},
    {0x36a68135, "NTXBA0309W   The authentication level is missing for the obligation: %s."},
    {0x36a68136, "NTXBA0310W   An error occurred when trying to retrieve the obligation ID from the "
                 "plexor services response."},
    {0x36a68137, "NTXBA0311W   Unable to contact plexor services."},
    {0x36a68138, "NTXBA0312W   The %s attribute could not be extracted from a credential: API "
                 "error: %s (API error code [%x:%x])."},
    {0x36a68139, "NTXBA0313E   An error occurred when attempting to communicate with the SOAP "
                 "server URL %s: %s (error code: %d/0x%x)."},
    {0x36a6813a, "NTXBA0314E   The URL is invalid."},
    {0x36a6813b, "NTXBA0315E   Cannot allocate memory"},
    {0x36a6813c, "NTXBA0316W   Config entry for context-id is set to context-inherited-pop but "
                 "special-eas entry is not set."},
};
}

namespace {

// Sets up the service's messages once per process (a later instance only counts).
class PLXSMessages {
  public:
    explicit PLXSMessages(const char* program) {
        if (count()++ != 0) {
            return;
        }
        kqmsg_init(program);
        setlocale(LC_ALL, "");
        error_status_t st = 0;
        ks_svc_set_progname(program, &st);
        if (st != 0) {
            fprintf(stderr, "Cannot initialize DCE serviceability messages(status 0x%8x)\n", st);
        }
        st = 0;
        ks_msg_define_msg_table(rba_svc_g_table, 18, &st);
        if (st != 0) {
            fprintf(stderr, "Cannot define the message table(status 0x%8x)\n", st);
        }
        st = 0;
        rba_svc_handle = ks_svc_register(rba_svc_table, "wga", &st);
        if (st != 0) {
            fprintf(stderr, "Cannot register the component(status 0x%8x)\n", st);
        }
        VRWSOAPTrace::addComponent(&rba_svc_handle, rba_svc_table);
    }
    ~PLXSMessages() { --count(); }

  private:
    static int& count() {
        static int n = 0;
        return n;
    }
};

VRWSOAPTrace g_trace;
PLXSModule g_module;
PLXSMessages* g_messages = nullptr;
PLXSConfig* g_config = nullptr;
KSLogAgent g_auditAgent = nullptr;
VRAuditSink g_auditSink = nullptr;

}  // namespace

VRWSOAPTrace& plxs_trace() { return g_trace; }
PLXSModule& plxs_module() { return g_module; }
const PLXSConfig* plxs_config() { return g_config; }
VRAuditSink plxs_audit_sink() { return g_auditSink; }

extern "C" {

azn_status_t azn_svc_initialize(int, char**,
                                                                       azn_attrlist_h_t,
                                                                       azn_attrlist_h_t* svcInfo) {
    try {
        if (g_messages == nullptr) {
            g_messages = new (std::nothrow) PLXSMessages(PLXS_SERVICE_NAME);
        }
        plxs_print_message(PLXS_MSG_INITIALIZING);
        if (svcInfo == nullptr) {
            return azn_util_errcode(1, PLXS_S_NO_SVC_INFO);
        }
        std::string file = MrDomainMan::hey()->getConfigFile();
        char** values = nullptr;
        if (!ksw_load_entry(file.c_str(), PLXS_STANZA, nullptr, "trace-component", &values, 0) ||
            values == nullptr || values[0] == nullptr) {
            ksw_release_entry_data(values);
            plxs_print_message(PLXS_MSG_ENTRY_MISSING, "trace-component", PLXS_STANZA);
            return azn_util_errcode(1, PLXS_S_ENTRY_MISSING);
        }
        g_trace.initialize(values[0]);
        ksw_release_entry_data(values);
        values = nullptr;
        if (ksw_load_entry(file.c_str(), PLXS_STANZA, nullptr, "audit-log-cfg", &values, 0) &&
            values != nullptr && values[0] != nullptr && values[0][0] != '\0') {
            uint32_t st = 0;
            g_auditAgent = KSLogConfigureAgent("plxs.audit", values[0], &st);
            g_auditSink = KSLogAttachSink("plxs.audit", &st);
        }
        ksw_release_entry_data(values);
        uint32_t st = g_module.initialize(file.c_str());
        if (st != 0) {
            return azn_util_errcode(1, st);
        }
        try {
            delete g_config;
            g_config = new PLXSConfig(file.c_str());
        } catch (const PLXSException&) {
            g_config = nullptr;
            return azn_util_errcode(1, 0);
        }
        bool created = false;
        if (*svcInfo == AZN_C_INVALID_HANDLE) {
            azn_status_t s = azn_attrlist_create(svcInfo);
            if (s != 0) {
                return s;
            }
            created = true;
        }
        azn_status_t s = azn_attrlist_add_entry(*svcInfo, azn_svc_version, PLXS_SERVICE_NAME);
        if (s != 0) {
            if (created) {
                azn_attrlist_delete(svcInfo);
            }
            return s;
        }
        return 0;
    } catch (...) {
        return azn_util_errcode(1, PLXS_MSG_NO_MEMORY);
    }
}

azn_status_t azn_svc_decision_access_allowed_ext(
    azn_creds_h_t creds, const char* object, const char* operation, azn_attrlist_h_t appContext,
    int32_t* permission, azn_attrlist_h_t* permInfo) {
    try {
        PLXSEventMap events;
        azn_status_t st = plxs_decision(creds, object, operation, appContext, permission, permInfo,
                                        g_auditSink != nullptr ? &events : nullptr);
        if (!events.empty()) {
            events.emplace("protected-resource", object != nullptr ? object : "");
            events.emplace("operation", operation != nullptr ? operation : "");
            events.emplace("timestamp", plxs_timestamp());
            plxs_write_event_record(events);
        }
        return st;
    } catch (...) {
        // No exception leaves the export; an unexpected one denies.
        if (permission != nullptr) {
            *permission = AZN_C_NOT_PERMITTED;
        }
        return azn_util_errcode(1, PLXS_MSG_GENERAL_ERROR);
    }
}

azn_status_t azn_svc_shutdown(int, char**) {
    plxs_print_message(PLXS_MSG_SHUTDOWN);
    g_module.shutdown();
    delete g_messages;
    g_messages = nullptr;
    delete g_config;
    g_config = nullptr;
    uint32_t st = 0;
    if (g_auditAgent != nullptr) {
        KSLogDestroyAgent(&g_auditAgent, &st);
    }
    if (g_auditSink != nullptr) {
        KSLogDetachSink(&g_auditSink, &st);
    }
    return 0;
}
}
