// GTWDSessSessionModule: sessions kept in the session management server and cached locally
// under their internal identifier; the browser holds "1_" and the external identifier.
#include "webplugin/proxy/module/modules/dsess/dsess_module.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/ksz/secret.h"
#include "serviceability/svc/ks_svc.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_util.h"
#include "webplugin/core/sundry/azn_creds_util.h"
#include "webplugin/core/sundry/domain_names.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/framework/module_export.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/module/session/session_cache.h"
#include "webplugin/proxy/module/session/session_data_strings.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"

GTW_MODULE_EXPORT const char* const ksgtw_product = "Security Sentrix Plug-in for Web Servers";
GTW_MODULE_EXPORT const char* const ksgtw_version_full = "7.0.0.1 (130226b)";
GTW_MODULE_EXPORT const char* const ksgtw_version_product = "7.0";
GTW_MODULE_EXPORT const char* const ksgtw_version_release = "7.0.0";

namespace {

// The module's methods return int, so these codes are cast once here and can be returned and
// compared without a cast at each use. Results of the session client stay uint32_t further down
// and are compared in that form.
constexpr int kNotAvailable = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr int kNoMemory = static_cast<int>(GTW_S_NO_MEMORY);
constexpr int kInvalidInput = static_cast<int>(GTW_S_SYS_INVALID);
// Answer to a log-out or an administrator's end that no server confirmed. It is distinct from
// kNotAvailable so that a caller can tell a refused end from a session that simply is not there.
constexpr int kNotEnded = static_cast<int>(GTW_S_SESSION_NOT_ENDED);
constexpr int kInitFailed = 0x35F020E5;
constexpr int kStoreFailed = 0x35F02182;
constexpr int kLimitReached = 0x35F02421;
constexpr int kBadPost = 0x35F02192;
// Results of the session client's calls. Unreachable is what turns into a 503 in the request
// paths. Missing and NotFound mean there is nothing left to end, so the code that must end a
// session counts them as done. SsoMapped is nonzero, yet retrieveSession treats it as a session
// that was found and whose data must be imported.
constexpr uint32_t kKsvUnreachable = 0x38A0A138u;
constexpr uint32_t kKsvLimit = 0x38C58130u;
constexpr uint32_t kKsvNotFound = 0x38C58138u;
constexpr uint32_t kKsvSessionMissing = 0x38A0A13Eu;
constexpr uint32_t kKsvSsoMapped = 0x38C5813Eu;
// Reasons passed along when a session ends at the server. A log-out and a "No" to the displacement
// form use the first; handleEvent picks among the other three from the event or from the session's
// terminate reason.
constexpr int32_t kReasonUserLogout = 0x38C58096;
constexpr int32_t kReasonAdmin = 0x38C58098;
constexpr int32_t kReasonReauth = 0x38C580D3;
constexpr int32_t kReasonLifetime = 0x38C58097;
constexpr char kDsessType[] = "dsess";
constexpr char kPolicyType[] = "session-policy-data";
// Sizes of the identifier buffers handed to the session client. The calls take a bare char pointer
// without a length, so a buffer must be declared with these constants and they must cover the
// longest identifier the client writes.
constexpr size_t kInternalIDSize = 64;
constexpr size_t kExternalIDSize = 112;
// Longest cookie value that splitCookieValue takes. The terminator needs one byte more, which is
// why that method asserts at compile time that its buffer is larger than this.
constexpr int kMaxCookieLen = 99;

// The process's session client, made once and kept until the process ends.
void* g_client = nullptr;
// Several session modules may be initialized in one process, but they share one client. The flag
// makes the first of them create it while the others wait for the result.
std::once_flag g_clientOnce;

// Runs once under g_clientOnce. A failure leaves g_client null, and since call_once does not run a
// function again after it has returned normally, later initialize calls in this process fail with
// kInitFailed too.
void initClient() {
    void* client = nullptr;
    if (vr_dsess_initialize(&client) != 0)
        return;
    // The key identifiers are set before g_client is published, so a module that finds a client
    // also finds them in place.
    GTWKSVSessionData::setKeyIDs(VR_DSESS_PRIMARY_LIST_CLASS, VR_DSESS_PRIMARY_LIST_INSTANCE,
                                 VR_DSESS_PRIMARY_LIST_DATA_INSTANCE);
    g_client = client;
}

// The client calls plain functions with the context given at the join. These three turn that
// context, which is the module's own pointer, back into a member call. The module must therefore
// leave the replica set before it is destroyed.
void logoutThunk(void* context, const char* id) {
    static_cast<GTWDSessSessionModule*>(context)->logoutCallback(id);
}
void changedThunk(void* context, const char* id, vr_dsess_data_t* data, int32_t version,
                  int32_t depth) {
    static_cast<GTWDSessSessionModule*>(context)->changedSessionCallback(id, data, version, depth);
}
void availableThunk(void* context, int32_t restarted) {
    static_cast<GTWDSessSessionModule*>(context)->ksvAvailableCallback(restarted);
}

// A key file the replica set's servers share: readable by the owner only.
bool readOwnerOnlyKey(const std::string& path, std::string* key) {
    struct stat st {};
    // Any permission bit for group or others disqualifies the file: mode 0600 & 077 gives 0 and
    // passes, while 0640 & 077 gives 040 and is refused. A file that cannot be examined is refused
    // in the same way.
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & 077) != 0)
        return false;
    return ks_read_secret_key_file(path, key);
}

// The entries of the interface's stanza (qualified by the virtual host).
uint32_t loadEntries(GTWModuleIF* module, const char* const* keys, const char* const* defaults,
                     int count, GTWConfigData** values) {
    // Registers one schema for the module's stanza and then loads the values by position. The
    // three arrays run in parallel: entry i has the name keys[i], the default defaults[i] and the
    // target values[i], so they must keep the same order and hold count elements each. A null
    // default stands for an entry that may have no value.
    const std::string stanza = gtw_std_string(module->name());
    const std::string vhost = gtw_std_string(module->virtualHostName());
    auto* schema = new (std::nothrow) GTWConfigEntriesSchema(stanza.c_str());
    if (schema == nullptr)
        return GTW_S_NO_MEMORY;
    // Each step runs only while st is still 0, so the first failure skips the rest and reaches the
    // one clean-up below.
    uint32_t st = 0;
    for (int i = 0; i < count && st == 0; ++i)
        st = schema->addEntry(stanza.c_str(), keys[i], true, defaults[i]);
    if (st == 0)
        st = schema->setQualifier(vhost.c_str());
    int id = -1;
    if (st == 0)
        st = module->configMgr()->registerSchema(schema, &id, false);
    // Up to this point the schema belongs to this function and has to be deleted on failure. After
    // a successful registration it is not freed here, because the configuration manager knows it
    // from then on.
    if (st != 0) {
        delete schema;
        return st;
    }
    for (int i = 0; i < count; ++i) {
        // The index is the order in which the entries were added. GTWCFG_S_NOT_AVAILABLE is not an
        // error: an optional entry such as the displacement form may be absent, and its target
        // then keeps an empty value that initialize tests by length.
        st = schema->loadData(values[i], i);
        if (st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
            return st;
    }
    return 0;
}

// Changes the ASCII letters A to Z and nothing else, independent of the process's locale. "YES"
// becomes "yes", while bytes of a multibyte character in a translated answer pass through
// unchanged.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

// ---- exports ----

GTW_MODULE_EXPORT int gtw_module_create(GTWModule** module) {
    return gtw_make_module<GTWDSessModule>(module);
}
GTW_MODULE_EXPORT int gtw_session_module_create(GTWSessionModule** module) {
    return gtw_make_module<GTWDSessSessionModule>(module);
}

// ---- set-up ----

GTWDSessSessionModule::~GTWDSessSessionModule() {
    // Repeats the shutdown for a module that was not shut down explicitly; after an explicit
    // shutdown the call finds m_initialized false and returns at once.
    doShutdown();
}

// Sets the module up in dependency order: client, cache, configuration, displacement form, secret
// key, cookie, data keys, lock, and then the join that lets callbacks in. An early return leaves
// the finished steps standing, and doShutdown takes them down by looking at the flags and pointers
// each step has set.
int GTWDSessSessionModule::initialize() {
    if (m_initialized)
        return static_cast<int>(GTW_S_ALREADY_INIT);
    // Set before the first step that can fail, not at the end. Otherwise doShutdown would return
    // early after a partial set-up and leave the finished steps in place.
    m_initialized = true;
    std::call_once(g_clientOnce, initClient);
    if (g_client == nullptr)
        return kInitFailed;
    if (configMgr() == nullptr)
        return kInitFailed;
    // The cache comes early because the join further down hands its inactivity timeout to the
    // session client.
    if (int st = initializeCache(51, 50); st != 0)
        return st;

    const std::string vhost = gtw_std_string(virtualHostName());
    const std::string stanza = gtw_std_string(name());
    const char* serverName = gtw_get_azn_server_name();
    // The order of these names is fixed by the defaults and values arrays and by the keys[0] to
    // keys[5] used in error messages. A new entry needs a place in all three arrays and a higher
    // count in the loadEntries call.
    const char* keys[] = {"dsess-replica-name", "dsess-replica-set", "dsess-propagate-unauth",
                          "dsess-displacement-form", "dsess-displacement-uri",
                          "dsess-secret-key-file"};
    // The server's own name identifies this replica and the virtual host names the replica set
    // unless the stanza says otherwise. A missing server name becomes an empty string, which the
    // length check below rejects.
    const char* defaults[] = {serverName != nullptr ? serverName : "", vhost.c_str(), "false",
                              nullptr, nullptr, nullptr};
    GTWConfigString replicaName;
    GTWConfigString replicaSet;
    GTWConfigBoolean propagate;
    GTWConfigLCPString form;
    GTWConfigString uri;
    GTWConfigString keyFile;
    GTWConfigData* values[] = {&replicaName, &replicaSet, &propagate, &form, &uri, &keyFile};
    if (uint32_t st = loadEntries(this, keys, defaults, 6, values); st != 0)
        return static_cast<int>(st);
    const std::string file = gtw_std_string(configMgr()->getFileName());
    // Logs the offending entry with its stanza and file and yields the status to return, so each
    // check stays a single return statement.
    auto badValue = [&](const char* key, const std::string& value) {
        GTW_MSG_LOG(GTW_SVC_CONFIG_MGR, GTW_SEV_ERROR, GTW_S_BAD_CONFIG_VALUE_LOG, stanza.c_str(),
                    file.c_str(), key, value.c_str());
        return static_cast<int>(GTW_S_BAD_CONFIG_VALUE);
    };
    if (replicaName.getValue().getLen() == 0)
        return badValue(keys[0], "");
    m_replicaName.assign(replicaName.getValue());
    if (replicaSet.getValue().getLen() == 0)
        return badValue(keys[1], "");
    m_replicaSetName.assign(replicaSet.getValue());
    m_propagateUnauth = propagate.getValue();
    // The entry decides whether unauthenticated sessions reach the server at all, so relying on
    // its default is allowed but logged.
    if (propagate.isDefault() || !propagate.dataIsSet())
        GTW_MSG_LOG(GTW_SVC_CONFIG_MGR, GTW_SEV_WARNING, 0x35F020DFu, vhost.c_str(),
                    stanza.c_str(), keys[2], stanza.c_str(), file.c_str(), "false");

    // Displacement is optional, but the two entries belong together: a form without a URI is
    // refused. A URI without a form has no effect, and m_displacementURI stays empty. Other
    // methods use that length as the test for whether displacement is configured.
    if (form.getValue().getLen() > 0) {
        if (uri.getValue().getLen() == 0)
            return badValue(keys[4], "");
        m_displacementURI.assign(uri.getValue());
        GTWString fields[1] = {GTWString("answer")};
        if (int st = m_formAssistant.initialize(this, GTWLCPStringRef(form.getValue()),
                                                m_displacementURI, fields, 1, 0);
            st != 0)
            return st;
        // Set as soon as the assistant is initialized, so that a failure in registerURI still has
        // the assistant shut down later.
        m_formInit = true;
        if (int st = registerURI(m_displacementURI, 3, 0); st != 0)
            return st;
        error_status_t mst = 0;
        // The two answers come from the message catalogue and may be translated. The English words
        // serve when the catalogue has no text. handleDisplacementAnswer compares the posted field
        // with these strings, so the form has to send the same words.
        char* yes = ks_msg_get_msg(0x35E1E11Bu, &mst);
        char* no = ks_msg_get_msg(0x35E1E11Cu, &mst);
        m_answerYes.assign(yes != nullptr ? yes : "Yes");
        m_answerNo.assign(no != nullptr ? no : "No");
        ks_free(yes);
        ks_free(no);
    }

    if (keyFile.getValue().getLen() > 0 &&
        !readOwnerOnlyKey(gtw_std_string(keyFile.getValue()), &m_secretKey)) {
        // A key file that is configured but refused stops the set-up. Only a stanza without the
        // entry runs without a key, and sealed values are then neither sent nor taken over.
        m_secretKey.clear();
        return badValue(keys[5], gtw_std_string(keyFile.getValue()));
    }

    if (int st = m_cookieConfig.initialize(configMgr(), stanza.c_str(), vhost.c_str(), 7); st != 0)
        return st;

    // The creator outlives this call because the data key registered below refers to it, and
    // ensureDsessData reads its type and instance for each new object. It is deleted in doShutdown
    // after the cache has been shut down.
    m_creator = new (std::nothrow) GTWDistributedSessionData::Creator(GTWStringRef(kDsessType), name());
    if (m_creator == nullptr) {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, GTW_S_NO_MEMORY);
        return kNoMemory;
    }
    // The keys must exist before the join: changedSessionCallback looks up session data through
    // m_dsessDataKey and can be called as soon as the replica set is joined.
    if (int st = createSessionDataKey(m_creator->type(), m_creator->instance(), &m_dsessDataKey,
                                      m_creator);
        st != 0)
        return st;
    if (int st = createSessionDataKey(GTWStringRef(kPolicyType), name(), &m_policyDataKey, nullptr);
        st != 0)
        return st;
    if (int st = GTWDistributedSessionData::initAllocator(); st != 0)
        return st;
    if (int st = createSessionDataKey(GTWStringRef("ksv"), GTWStringRef("ksv"), &m_ksvDataKey,
                                      &GTWKSVSessionData::creator());
        st != 0)
        return st;
    // Created before the join because ksvAvailableCallback takes it for writing. The separate flag
    // tells doShutdown whether there is a lock to destroy, and storeSession whether there is one
    // to take.
    if (int st = gtwthread_rwlock_init(&m_realmLock, nullptr); st != 0) {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, GTW_S_THREAD_INIT_SYS, std::strerror(st), st);
        return static_cast<int>(GTW_S_THREAD_INIT);
    }
    m_realmLockInit = true;
    if (const GTWVirtualHostConfig* hostConfig = getModule()->virtualHostConfig();
        hostConfig != nullptr) {
        m_ipv6Support = hostConfig->ipv6Support();
        m_compatIpv4Support = hostConfig->compatIpv4Support();
    }

    vrw_soap_config_interface_t config{&GTWConfigMgr::gtw_common_interface_ignore_commas,
                                       reinterpret_cast<const char*>(configMgr()), m_moduleName.getData(),
                                       m_vhostName.getData()};
    vr_dsess_callbacks_t callbacks{this, logoutThunk, changedThunk, availableThunk};
    const std::string rname = gtw_std_string(m_replicaName);
    const std::string rset = gtw_std_string(m_replicaSetName);
    // From this call on the client may call back into the module. It may even do so before the
    // call returns, while m_replicaSet is still unset.
    if (vr_dsess_join_replica_set(g_client, rname.c_str(), rset.c_str(), &config, &callbacks,
                                  m_cache.inactiveTimeout(), &m_replicaSet) != 0) {
        m_replicaSet = nullptr;
        return kInitFailed;
    }
    // The realm name is optional: a null result with status 0 leaves m_realmName empty, and
    // storeSession then adds no realm attribute. The string comes from the client and is released
    // with free.
    char* realm = nullptr;
    if (vr_dsess_get_realm_name(m_replicaSet, &realm) != 0)
        return kInitFailed;
    if (realm != nullptr) {
        m_realmName.assign(realm);
        std::free(realm);
    }
    m_statusMap.initialize(false);
    if (int st = registerForAuditEvents(); st != 0)
        return st;
    // Recorded right after the registration so that a failure in registerAznSvc still leads to a
    // deregistration at shutdown.
    m_auditRegistered = true;
    GTWAznSvc svc(0, GTWCaseStringRef(KSAZN_REGISTRY_ENT_SVC_ID), GTWStringRef(azn_ent_registry_svc));
    return registerAznSvc(svc);
}

// Undoes initialize, whether it finished or stopped half-way; each part is taken down only if its
// flag or pointer shows that it was set up. A second call returns 0 without doing anything.
int GTWDSessSessionModule::doShutdown() {
    if (!m_initialized)
        return 0;
    m_initialized = false;
    // Audit events go first, since handleAuditEvent uses the replica set that is left next.
    if (m_auditRegistered) {
        deregisterFromAuditEvents();
        m_auditRegistered = false;
    }
    // Leaving first: no callback reaches the cache once it is shut down.
    if (m_replicaSet != nullptr)
        vr_dsess_leave_replica_set(g_client, &m_replicaSet);
    if (m_formInit) {
        m_formAssistant.shutdown();
        m_formInit = false;
    }
    // The cache goes before the creator, the lock and the key, so that these still exist while the
    // cached sessions are let go.
    m_cookieConfig.shutdown();
    m_cache.shutdown();
    delete m_creator;
    m_creator = nullptr;
    if (m_realmLockInit) {
        gtwthread_rwlock_destroy(&m_realmLock);
        m_realmLockInit = false;
    }
    // The bytes are overwritten before clear, which by itself would only set the length to zero
    // and leave the key in memory. explicit_bzero is used because an ordinary memset could be
    // removed as a dead store.
    if (!m_secretKey.empty())
        explicit_bzero(m_secretKey.data(), m_secretKey.size());
    m_secretKey.clear();
    return 0;
}

int GTWDSessSessionModule::shutdown() {
    return doShutdown();
}

// Reports failed log-ins to the session server so that the members share the count for a user.
// Events without a user, and events whose mapped status is none of the four below, are ignored
// with 0.
int GTWDSessSessionModule::handleAuditEvent(int event, const char* user) {
    GTW_TRACE(trace(), 7, "received an audit event for %s (0x%x)\n", user != nullptr ? user : "",
              static_cast<unsigned>(event));
    if (user == nullptr || *user == '\0')
        return 0;
    const char* kind = nullptr;
    // The audit event is first mapped to a status of the module's own kind, and the switch then
    // turns that status into the word the server expects.
    switch (static_cast<uint32_t>(m_statusMap.mapStatus(static_cast<unsigned long>(event), 0))) {
        case 0x35F02183u: kind = "authenticationFailure"; break;
        case 0x35F02187u: kind = "passwordExpired"; break;
        case 0x35F02188u: kind = "accountDisabled"; break;
        case 0x35F021BEu: kind = "accountLockedOutMaxLoginFail"; break;
        default: return 0;
    }
    return static_cast<int>(vr_dsess_register_auth_failure(m_replicaSet, user, kind));
}

// ---- helpers ----

GTWDistributedSessionData* GTWDSessSessionModule::dsessData(GTWSession* session) {
    // Returns null both for a missing session and for a session that has no server data yet;
    // callers rely on this and pass sessionRef->getSession() unchecked. The cast holds because
    // objects under this key are of the one type that ensureDsessData creates.
    return session != nullptr
               ? static_cast<GTWDistributedSessionData*>(session->getSessionData(m_dsessDataKey))
               : nullptr;
}

// Returns the session's server data and creates it at first use. A null result comes with the
// reason in status. Once setSessionData has succeeded the session owns the object; before that a
// failure has to release it here.
GTWDistributedSessionData* GTWDSessSessionModule::ensureDsessData(GTWSession* session, int* status) {
    *status = 0;
    if (GTWDistributedSessionData* data = dsessData(session); data != nullptr)
        return data;
    auto* data = new GTWDistributedSessionData(m_creator->type(), m_creator->instance());
    if (data == nullptr) {
        *status = kNoMemory;
        return nullptr;
    }
    if (int st = session->setSessionData(m_dsessDataKey, data, true); st != 0) {
        data->deleteMe();
        *status = st;
        return nullptr;
    }
    return data;
}

// Throws away whatever response was built so far and answers 503. It changes the transaction only,
// so the caller still has to return a status that stops its own work.
void GTWDSessSessionModule::serverUnavailable(GTWProxyTransaction* transaction) {
    GTWProxyResponse& response = transaction->response();
    response.reset();
    response.setCode(503);
    transaction->setAnswerCode(gtw_send_default_rsp_to_client);
}

bool GTWDSessSessionModule::splitCookieValue(const char* value, int32_t length, char* buffer,
                                             const char** id) {
    static_assert(kCookieBufferSize > kMaxCookieLen);
    // Refuses a negative length, a value longer than the limit and a length without data. On
    // refusal neither buffer nor id is written, so the caller must not read them.
    if (length < 0 || length > kMaxCookieLen || (length > 0 && value == nullptr))
        return false;
    // The value comes with a length and need not be terminated, so it is copied and terminated
    // here. With the longest value, 99 bytes, the terminator lands at index 99. An empty value
    // gives an empty identifier and counts as valid.
    if (length > 0)
        std::memcpy(buffer, value, static_cast<size_t>(length));
    buffer[length] = '\0';
    // A one-digit form number and "_" before the identifier ("1_..."), else the identifier
    // alone.
    if (buffer[0] >= '0' && buffer[0] <= '9' && buffer[1] == '_')
        *id = buffer + 2;
    else
        *id = buffer;
    return true;
}

// Fills read with a terminated copy of the cookie's value and lets read->id point into that same
// buffer. The id is therefore valid only as long as read lives, and formatting a new value into
// the buffer changes what it points to. The result is 0 in each case; a malformed value shows in
// corrupt alone.
int GTWDSessSessionModule::readCookie(GTWManagedCookie& cookie, CookieRead* read, bool* corrupt) {
    GTWNCPStringRef value;
    cookie.getCookieValue(&value);
    *corrupt = !splitCookieValue(value.getData(), value.getLen(), read->buffer, &read->id);
    return 0;
}

// Sends the emptied cookie at once, so the browser drops it with this response. The callers in the
// look-up and log-out paths ignore a failure to send.
int GTWDSessSessionModule::clearCookie(GTWManagedCookie& cookie) {
    cookie.clearCookieValue();
    return cookie.send(true, true);
}

// ---- look-up (getSession) ----

int GTWDSessSessionModule::getSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) {
    // Turns the request's cookie into a session. The external identifier is validated and yields
    // the internal one plus a version; the cache is asked with the internal one; a missing or
    // outdated copy is fetched by retrieveSession. Afterwards the cookie is renewed where needed
    // and a posted displacement answer is handled. A result other than 0 means that no session was
    // established, apart from errors in sending the cookie or in the answer.
    GTWManagedCookie cookie;
    // A request without the cookie has no session here: it goes on, whether or not the server
    // can be reached, so public pages stay served.
    if (int st = cookie.initialize(transaction, m_cookieConfig, true); st != 0)
        return st;
    // Tested before the cookie is validated: while the server is away the cookie is left alone and
    // the request gets a 503, so the browser can come back with the same session later.
    if (vr_dsess_ksv_status(m_replicaSet) != 0) {
        serverUnavailable(transaction);
        return kNotAvailable;
    }
    CookieRead read;
    bool corrupt = false;
    readCookie(cookie, &read, &corrupt);
    if (corrupt) {
        GTWNCPStringRef v;
        cookie.getCookieValue(&v);
        GTW_TRACE(trace(), 5, "Found Corrupt session cookie(%.*s)\n", static_cast<int>(v.getLen()),
                  v.getData());
        return kNotAvailable;
    }
    GTW_TRACE(trace(), 5, "found an applicable session cookie(%s)\n", read.buffer);
    GTWProxyRequest& request = transaction->request();
    const bool subRequest = request.isSubRequest();
    // Decides whether the cookie goes out again even though it did not change. Sub-requests on
    // "iis" always do this; elsewhere it is a matter of configuration.
    bool resend = m_cookieConfig.resendCookies() ||
                  (subRequest && gtw_std_string(m_cookieConfig.typeOfServer()) == "iis");

    char internalID[kInternalIDSize] = {};
    int cookieVersion = 0;
    // Set by the client when the identifier should be replaced, and also further down when the
    // cookie's version is behind the cached one.
    int renew = 0;
    // The signature is checked here, on sub-requests too: a forged identifier must never name
    // a cached session.
    if (uint32_t st = vr_dsess_validate_session_id(m_replicaSet, read.id, 1, internalID,
                                                   &cookieVersion, &renew);
        st != 0) {
        GTW_TRACE(trace(), 2, "The specified session ID was not validated (%s)\n", read.id);
        // Only a definite rejection clears the cookie. When the server could not be asked nothing
        // is known about the identifier, so the cookie stays and the answer is 503.
        if (st == kKsvUnreachable)
            serverUnavailable(transaction);
        else
            clearCookie(cookie);
        return kNotAvailable;
    }
    char newExternal[kExternalIDSize] = {};
    GTWStringSessionKey key;
    if (int st = key.set(GTWStringRef(internalID), false); st != 0)
        return st;
    // Version that goes into a renewed identifier. It starts as the cookie's version and is raised
    // to the cached version if that is higher.
    uint32_t version = static_cast<uint32_t>(cookieVersion);
    // On a miss the session may still exist at the server, for example when another member created
    // it or the local copy was evicted, so it is fetched before the request is treated as having
    // none.
    if (m_cache.get(&key, sessionRef) != 0) {
        GTW_TRACE(trace(), 5, "Could not find the specified session in our local cache(%s)\n",
                  internalID);
        if (int st = retrieveSession(transaction, sessionRef, cookie, nullptr, internalID,
                                     newExternal);
            st != 0) {
            if (static_cast<uint32_t>(st) == kKsvUnreachable) {
                serverUnavailable(transaction);
                return kNotAvailable;
            }
            sessionRef->setIsOldSession(true);
            return st;
        }
        // The fetched session gets a cookie of its own when it is stored.
        resend = false;
    } else {
        GTWSession* session = sessionRef->getSession();
        GTWDistributedSessionData* data = dsessData(session);
        if (data == nullptr)
            return kNotAvailable;
        GTW_TRACE(trace(), 5,
                  "Comparing session version numbers(local:%d == cookie:%d, force retrieval == "
                  "%d)\n",
                  static_cast<int>(data->m_version), cookieVersion, data->m_forceRetrieval ? 1 : 0);
        // A cookie newer than the copy shows that another member changed the session in the
        // meantime. With a local version of 3 and a cookie version of 4 the copy is fetched again;
        // with 5 and 4 it is kept and the cookie is brought up to date below. m_forceRetrieval has
        // the same effect when versions alone cannot tell.
        if (data->m_version < static_cast<uint32_t>(cookieVersion) || data->m_forceRetrieval) {
            // Emptied before the import, so that an entry the server has since dropped does not
            // survive in the local copy.
            session->clearSessionData();
            if (int st = retrieveSession(transaction, sessionRef, cookie, nullptr, internalID,
                                         newExternal);
                st != 0) {
                if (static_cast<uint32_t>(st) == kKsvUnreachable) {
                    serverUnavailable(transaction);
                    return kNotAvailable;
                }
                return st;
            }
            std::snprintf(read.buffer, sizeof read.buffer, "1_%s", newExternal);
            cookie.setCookieValue(GTWNCPStringRef(read.buffer), true);
            resend = true;
        } else if (!subRequest) {
            // The kept identifier is a terminated string of its own: compared where it stands.
            const char* stored =
                data->m_externalID.getData() != nullptr ? data->m_externalID.getData() : "";
            // The identifier was valid in itself; this checks that it also belongs to the copy
            // found in the cache. If it does not, the cookie is cleared and the reference
            // released, so the request does not go on with someone else's session.
            if (vr_dsess_validate_session_id_by_compare(m_replicaSet, read.id, stored) != 0) {
                clearCookie(cookie);
                sessionRef->releaseSession();
                return kNotAvailable;
            }
            if (static_cast<uint32_t>(cookieVersion) < data->m_version) {
                // The cached copy is newer than the cookie, so the browser gets an identifier that
                // carries the newer version. Cached 5 and cookie 4 gives a new identifier for
                // version 5, and a member that still holds 4 will then see that it must fetch.
                version = data->m_version;
                renew = 1;
            }
        }
    }
    // Builds a new external identifier for the same internal one. The cache entry keeps its key;
    // only the browser's value and the identifiers stored with the session change. Sub-requests
    // leave the renewal to a main request.
    if (renew != 0 && !subRequest) {
        if (uint32_t st = vr_dsess_generate_session_id(m_replicaSet, internalID,
                                                       static_cast<int32_t>(version), newExternal);
            st != 0) {
            if (st == kKsvUnreachable) {
                serverUnavailable(transaction);
                return kNotAvailable;
            }
            return static_cast<int>(st);
        }
        GTWDistributedSessionData* data = dsessData(sessionRef->getSession());
        if (data == nullptr)
            return kNotAvailable;
        // Stored with the session because later requests are compared against the external
        // identifier kept here. Without this step the renewed cookie would be matched against the
        // old value at the next look-up.
        if (!data->setExternalID(GTWStringRef(newExternal)) ||
            !data->setInternalID(GTWStringRef(internalID))) {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, GTW_S_NO_MEMORY);
            return kNoMemory;
        }
        std::snprintf(read.buffer, sizeof read.buffer, "1_%s", newExternal);
        cookie.setCookieValue(GTWNCPStringRef(read.buffer), true);
        resend = true;
    }
    int result = 0;
    if (resend) {
        GTWStringRef cname;
        cookie.getCookieName(&cname);
        GTW_TRACE(trace(), 6, "Setting the cookie: %s = %s\n", gtw_std_string(cname).c_str(),
                  read.buffer);
        result = cookie.send(false, true);
    }
    // Reached only with an established session, since an answer to the displacement form refers to
    // the credential held back in that session.
    if (result == 0 && m_displacementURI.getLen() > 0)
        result = handleDisplacementAnswer(transaction, sessionRef);
    return result;
}

int GTWDSessSessionModule::retrieveSession(GTWProxyTransaction* transaction,
                                           GTWSessionRef* sessionRef, GTWManagedCookie& cookie,
                                           const char* externalID, const char* internalID,
                                           char* newExternalID) {
    if (externalID != nullptr) {
        char ignored[kInternalIDSize];
        int v = 0;
        int r = 0;
        if (uint32_t st = vr_dsess_validate_session_id(m_replicaSet, externalID, 1, ignored, &v, &r);
            st != 0) {
            if (st == kKsvUnreachable)
                return static_cast<int>(st);
            clearCookie(cookie);
            return kNotAvailable;
        }
    }
    // Filled by the client and released through vr_dsess_free_session on each way out once the
    // session was found, including the failed import.
    vr_dsess_data_t data{0, nullptr};
    int version = 0;
    int depth = 0;
    const uint32_t st = vr_dsess_get_session(m_replicaSet, internalID,
                                             VR_DSESS_RETRIEVE_LOCAL_SESSION, nullptr, &data,
                                             &version, &depth);
    // Handed back unchanged rather than as kNotAvailable, because getSession answers this one with
    // a 503 and keeps the cookie.
    if (st == kKsvUnreachable)
        return static_cast<int>(st);
    if (st != 0 && st != kKsvSsoMapped) {
        // A cached copy the server no longer holds (ended elsewhere, or lost with its store)
        // is no longer the session: it goes at its next look-up.
        if (st == kKsvSessionMissing && sessionRef->getSession() != nullptr)
            sessionRef->getSession()->markTerminated();
        return kNotAvailable;
    }
    GTW_TRACE(trace(), 5, "Found a matching session in the KSV: %s\n", internalID);
    // An empty reference gets a new session that is marked to be stored; storeSession then finds
    // its server data and caches it without creating it at the server again. A reference that
    // already holds a cached session has that same object refilled.
    if (sessionRef->getSession() == nullptr) {
        GTWSession* session = createSession();
        if (session == nullptr) {
            vr_dsess_free_session(&data);
            return kNoMemory;
        }
        sessionRef->setSession(session);
        session->setShouldBeStored(true);
    }
    GTWSession* session = sessionRef->getSession();
    const int ist = importSessionData(&data, transaction->allocator(), session);
    vr_dsess_free_session(&data);
    if (ist != 0)
        return ist;
    const uint32_t uversion = static_cast<uint32_t>(version);
    // The plain case: the session is the server's own. The identifier carries the version, so a
    // fresh one is generated for the version just fetched, and both are recorded together.
    if (st == 0) {
        if (uint32_t gst = vr_dsess_generate_session_id(m_replicaSet, internalID, version,
                                                        newExternalID);
            gst != 0)
            return static_cast<int>(gst);
        GTW_TRACE(trace(), 4, "Generated the new session ID for %s (%s)\n", internalID,
                  newExternalID);
        return setDistributedSessionData(session, &uversion, internalID, newExternalID, depth,
                                         nullptr);
    }
    if (int s = setDistributedSessionData(session, &uversion, internalID, externalID, depth,
                                          nullptr);
        s != 0)
        return s;
    // The mapped case: the data was found through another session, so it is pushed under the
    // user's concurrent-session policy, and that push produces the external identifier.
    int32_t policy = 0;
    if (int s = getConcurrentSessionPolicy(session, &policy); s != 0)
        return s;
    char internal[kInternalIDSize];
    // pushSession takes a writable buffer for the internal identifier, so the caller's constant
    // string is copied first.
    std::snprintf(internal, sizeof internal, "%s", internalID);
    int32_t v = version;
    const int pst = pushSession(transaction, session, false, policy, internal, newExternalID, &v);
    // kNotAvailable from pushSession means that there was nothing to send, which is no failure of
    // the retrieval.
    return pst == kNotAvailable ? 0 : pst;
}

int GTWDSessSessionModule::importSessionData(vr_dsess_data_t* data, GTWAllocator* allocator,
                                             GTWSession* session) {
    // Collects the received items in a string set and lets the session's data objects rebuild
    // themselves from it. The caller keeps ownership of data and frees it. A null data yields an
    // empty set, which is still unmarshalled.
    GTWSessionDataStrings set(allocator);
    const size_t prefixLen = std::strlen(GTW_DSESS_SEALED_PREFIX);
    for (int32_t i = 0; data != nullptr && i < data->count; ++i) {
        const vr_dsess_data_item_t& item = data->items[i];
        const char* cls = item.dataClass != nullptr ? item.dataClass : "";
        const char* inst = item.instance != nullptr ? item.instance : "";
        const char* value = item.value != nullptr ? item.value : "";
        // Follows the item through the loop so that both traces below print "(secret)" in place of
        // an opened value.
        bool secret = false;
        std::string opened;
        // The prefix alone tells a sealed value from a plain one, so it must be the same string
        // that pushSession gives to the sealing call.
        if (std::strncmp(value, GTW_DSESS_SEALED_PREFIX, prefixLen) == 0) {
            // A sealed secret: opened with the replica set's key, left out without it.
            if (m_secretKey.empty() ||
                !ks_unseal_secret(m_secretKey, value, GTW_DSESS_SEALED_PREFIX, &opened)) {
                GTW_TRACE(trace(), 5, "Leaving out the sealed value of %s(%s)\n", cls, inst);
                // One value that cannot be opened does not fail the import. The session comes up
                // without it, as on a member that has no key file.
                continue;
            }
            secret = true;
        }
        GTW_TRACE(trace(), 7, "Found the session data: %s(%s) = %s\n", cls, inst,
                  secret ? "(secret)" : value);
        const GTWStringRef instance(inst);
        const GTWStringRef text = secret ? GTWStringRef(opened.c_str(), static_cast<int32_t>(opened.size()))
                                         : GTWStringRef(value);
        const int st = set.addString(GTWStringRef(cls), text, &instance, 0, secret);
        // The opened text is wiped as soon as it has been added, before the status is looked at,
        // so the failure path does not leave it behind either.
        if (!opened.empty())
            explicit_bzero(opened.data(), opened.size());
        if (st != 0) {
            GTW_TRACE(trace(), 5, "Adding %s:%s=%s to dataStrings failed: %#x", cls, inst,
                      secret ? "(secret)" : value, static_cast<unsigned>(st));
            return st;
        }
    }
    if (int st = session->sessionDataObjects()->unmarshal(&set); st != 0) {
        GTW_TRACE(trace(), 5, "Unmarshalling session data failed: %#x", static_cast<unsigned>(st));
        return st;
    }
    // The authentication level is asked for again because the credential may have changed with the
    // imported data.
    session->requeryAuthnLevel(false);
    session->setSessionID(nullptr);
    return 0;
}

// ---- log-out ----

int GTWDSessSessionModule::logoutSession(GTWProxyTransaction* transaction,
                                         GTWSessionRef* sessionRef) {
    // The user's own log-out needs a server to confirm the end; a queued end would not do.
    return endSession(transaction, sessionRef, true);
}

// Ends the server session named by the request's cookie and drops the cached copy. With mustEnd a
// server must have ended it now, otherwise the caller gets kNotEnded with a 503. Without it, as
// when a new log-in replaces an old session, the end may be delivered later and the caller goes
// on.
int GTWDSessSessionModule::endSession(GTWProxyTransaction* transaction,
                                      GTWSessionRef* sessionRef, bool mustEnd) {
    // A logout that no server took is answered 503 and keeps the session and its cookie: the
    // other members would go on serving it, and this one too once the store is back.
    const int refused = mustEnd ? kNotEnded : kNotAvailable;
    if (vr_dsess_ksv_status(m_replicaSet) != 0) {
        serverUnavailable(transaction);
        return refused;
    }
    GTWManagedCookie cookie;
    if (int st = cookie.initialize(transaction, m_cookieConfig, true); st != 0)
        return st;
    CookieRead read;
    bool corrupt = false;
    readCookie(cookie, &read, &corrupt);
    if (corrupt) {
        GTW_TRACE(trace(), 5, "Found Corrupt session cookie(%s)\n", "");
        return kNotAvailable;
    }
    GTW_TRACE(trace(), 5, "Logging out the session (%s)\n", read.buffer);
    char internalID[kInternalIDSize] = {};
    int cookieVersion = 0;
    int renew = 0;
    // The session to end is taken from the cookie and not from sessionRef. storeSession depends on
    // this: by the time it calls here, its reference already holds the new session.
    const uint32_t vst = vr_dsess_validate_session_id(m_replicaSet, read.id, 1, internalID,
                                                      &cookieVersion, &renew);
    GTW_TRACE(trace(), 3, "Validation result (%d)\n", static_cast<int>(vst));
    if (vst == kKsvUnreachable) {
        serverUnavailable(transaction);
        return refused;
    }
    GTWStringSessionKey key;
    if (vst == 0) {
        // The higher of the two known versions is sent. If the cookie says 3 and the local copy
        // has reached 5, the end is requested for version 5.
        int32_t version = cookieVersion;
        if (GTWDistributedSessionData* data = dsessData(sessionRef->getSession());
            data != nullptr && static_cast<int32_t>(data->m_version) > version)
            version = static_cast<int32_t>(data->m_version);
        int remaining = 0;
        int newVersion = 0;
        // (an end of the old session at a new login may be queued: the login goes on)
        const uint32_t tst =
            mustEnd ? vr_dsess_end_session(m_replicaSet, internalID, -1, version,
                                           kReasonUserLogout, &remaining, &newVersion)
                    : vr_dsess_terminate_session(m_replicaSet, internalID, -1, version,
                                                 kReasonUserLogout, &remaining, &newVersion);
        GTW_TRACE(trace(), 3, "vr_dsess_terminate_session result (%d)\n", static_cast<int>(tst));
        // Missing and NotFound are let through: the session is already gone, which is what the
        // user asked for. Any other error leaves cookie and cached copy as they are, so the
        // log-out can be tried again.
        if (mustEnd && tst != 0 && tst != kKsvSessionMissing && tst != kKsvNotFound) {
            serverUnavailable(transaction);
            return refused;
        }
        // After an error the output values mean nothing, so the session is treated as having
        // nothing left and the cookie is cleared below.
        if (tst != 0)
            remaining = 0;
        if (int st = key.set(GTWStringRef(internalID), false); st != 0)
            return st;
        // With nothing remaining the cookie goes. Otherwise the internal identifier lives on at
        // the server under a new version, and the browser gets an external identifier for that
        // version.
        if (remaining < 1) {
            clearCookie(cookie);
        } else {
            char external[kExternalIDSize] = {};
            if (uint32_t gst = vr_dsess_generate_session_id(m_replicaSet, internalID, newVersion,
                                                            external);
                gst != 0) {
                if (gst == kKsvUnreachable) {
                    serverUnavailable(transaction);
                    return kNotAvailable;
                }
                return static_cast<int>(gst);
            }
            std::snprintf(read.buffer, sizeof read.buffer, "1_%s", external);
            cookie.setCookieValue(GTWNCPStringRef(read.buffer), true);
            if (int st = cookie.send(true, true); st != 0)
                return st;
        }
    } else if (int st = key.set(GTWStringRef(""), false); st != 0) {
        return st;
    }
    // The cached copy goes even if something of the session remains. It shows the state before the
    // log-out, and the next request fetches the current one from the server.
    return m_cache.remove(&key, nullptr);
}

// ---- storing ----

int GTWDSessSessionModule::setDistributedSessionData(GTWSession* session, const uint32_t* version,
                                                     const char* internalID,
                                                     const char* externalID, int32_t stackDepth,
                                                     const int* clearOnRead) {
    // Records what the server said about a session. Null arguments leave their field as it was,
    // which lets changedSessionCallback raise the version without touching the identifiers. The
    // stack depth has no such marker and is written each time.
    int st = 0;
    GTWDistributedSessionData* data = ensureDsessData(session, &st);
    if (data == nullptr)
        return st;
    if (version != nullptr)
        data->m_version = *version;
    if (externalID != nullptr && !data->setExternalID(GTWStringRef(externalID)))
        return kNoMemory;
    if (internalID != nullptr && !data->setInternalID(GTWStringRef(internalID)))
        return kNoMemory;
    // Only the value 1 asks for a new retrieval at the next look-up; any other value takes an
    // earlier request back, and a null pointer leaves it standing.
    if (clearOnRead != nullptr)
        data->m_forceRetrieval = *clearOnRead == 1;
    data->m_stackDepth = stackDepth;
    return 0;
}

int GTWDSessSessionModule::pushSession(GTWProxyTransaction* transaction, GTWSession* session,
                                       bool fullReplace, int32_t policy, char* internalID,
                                       char* externalID, int32_t* version) {
    // Sends a session's data to the server. A null version creates a server session and fills both
    // identifier buffers; otherwise the session named by internalID is changed from the given
    // version. On success the new version, identifiers and depth are recorded in the session.
    // kNotAvailable means that there was nothing to send, and other nonzero results may be codes
    // of the session client.
    if (session->getSessionData(m_ksvDataKey) == nullptr) {
        auto* ksv = new (static_cast<GTWAllocator*>(nullptr)) GTWKSVSessionData();
        if (ksv == nullptr)
            return kNoMemory;
        if (int st = session->setSessionData(m_ksvDataKey, ksv, true); st != 0) {
            ksv->deleteMe();
            return st;
        }
    }
    GTWSessionDataStrings set(transaction != nullptr ? transaction->allocator() : nullptr);
    // The flag is true for a new session and for a full replacement, where the server has nothing
    // to build on. For an ordinary change it is false, and an empty set then means that no call is
    // needed.
    if (int st = session->sessionDataObjects()->marshal(&set, version == nullptr || fullReplace);
        st != 0)
        return st;
    if (set.entries() == 0)
        return kNotAvailable;
    std::vector<vr_dsess_data_item_t> items;
    std::vector<std::string> sealed;
    std::vector<std::string> texts;
    try {
        // The items hold raw pointers into the strings of the other two vectors. Reserving the
        // full number up front keeps push_back from moving those strings, which would leave the
        // pointers dangling. Each entry adds two texts, its class and its instance, hence the
        // factor of two.
        items.reserve(static_cast<size_t>(set.entries()));
        sealed.reserve(static_cast<size_t>(set.entries()));
        texts.reserve(static_cast<size_t>(set.entries()) * 2);
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    for (auto it = set.begin(); !it.atEnd(); ++it) {
        const GTWSessionDataStrings::Data& d = *it.value();
        const GTWSessionDataStrings::Key& k = *it.key();
        // Entries of priority 0 stay local. They still counted in entries(), so the item list can
        // be shorter than the set and may even be empty.
        if (d.priority() == 0)
            continue;
        vr_dsess_data_item_t item{};
        texts.push_back(gtw_std_string(k.name()));
        item.dataClass = texts.back().data();
        texts.push_back(gtw_std_string(k.qualifier()));
        item.instance = texts.back().data();
        // Translates the local priority into the client's change policy: 3 becomes 1, 4 becomes 2,
        // and the others that get this far become 0.
        item.changePolicy = d.priority() == 3 ? 1 : d.priority() == 4 ? 2 : 0;
        item.valueLength = -1;
        if (d.secret()) {
            // Secrets leave the process sealed, or not at all.
            std::string out;
            if (m_secretKey.empty() ||
                !ks_seal_secret(m_secretKey,
                                std::string_view(d.value().getData(),
                                                 static_cast<size_t>(d.value().getLen())),
                                GTW_DSESS_SEALED_PREFIX, &out)) {
                // Takes back the class and instance added for this item above, so that the texts
                // match the items that are really sent.
                texts.pop_back();
                texts.pop_back();
                continue;
            }
            sealed.push_back(std::move(out));
            item.value = sealed.back().data();
        } else {
            // Plain values are not copied: the item points into the string set, which therefore
            // has to live until the client call has returned.
            item.value = const_cast<char*>(d.value().getData() != nullptr ? d.value().getData() : "");
        }
        items.push_back(item);
    }
    vr_dsess_data_t data{static_cast<int32_t>(items.size()), items.data()};
    uint32_t st = 0;
    uint32_t newVersion = 0;
    int clearOnRead = 0;
    int depth = 1;
    // The presence of a version chooses between change and create. Only the create call reports no
    // depth, so depth starts at 1 for a session that has just been made.
    if (version != nullptr) {
        int nv = 0;
        st = vr_dsess_change_session(m_replicaSet, &data, internalID, *version, fullReplace ? 1 : 0,
                                     policy, externalID, &nv, &depth, &clearOnRead);
        newVersion = static_cast<uint32_t>(nv);
    } else {
        internalID[0] = '\0';
        st = vr_dsess_create_session(m_replicaSet, &data, policy, internalID, externalID,
                                     &newVersion, &clearOnRead);
    }
    // The sealed copies are wiped after the call whatever its result was, since the items no
    // longer need them.
    for (std::string& s : sealed)
        explicit_bzero(s.data(), s.size());
    if (st != 0)
        return static_cast<int>(st);
    return setDistributedSessionData(session, &newVersion, internalID, externalID, depth,
                                     &clearOnRead);
}

int GTWDSessSessionModule::storeSession(GTWProxyTransaction* transaction,
                                        GTWSessionRef* sessionRef) {
    // A session this module does not keep needs no server: the request goes on without it.
    GTWSession* session = sessionRef->getSession();
    if (session == nullptr)
        return kNotAvailable;
    // An unauthenticated session stays out of the server unless the configuration asks for it. It
    // is marked so that its data can be restored when the user logs in, and the caller is told
    // that this module did not store it.
    if (!session->stored() && session->isUnauthCred() && !m_propagateUnauth) {
        session->setRestoreOnAuth(true);
        return kNotAvailable;
    }
    if (vr_dsess_ksv_status(m_replicaSet) != 0) {
        serverUnavailable(transaction);
        return kStoreFailed;
    }
    // Remembered now because session may be exchanged for a clone below and its credential may be
    // replaced by the displacement step. The test near the end needs the state the caller came
    // with.
    const bool unauth = session->isUnauthCred();
    GTWManagedCookie cookie;
    // kNotAvailable only says that the request brought no cookie, which is normal for a first
    // log-in. The cookie object is used all the same to set the new value.
    if (int st = cookie.initialize(transaction, m_cookieConfig, true); st != 0 && st != kNotAvailable)
        return st;
    CookieRead read;
    bool corrupt = false;
    readCookie(cookie, &read, &corrupt);
    if (corrupt) {
        GTW_TRACE(trace(), 5, "Found Corrupt session cookie(%s)\n", "");
        return kNotAvailable;
    }
    GTW_TRACE(trace(), 5, "Found an applicable session cookie(%s)\n", read.buffer);
    // A session stored before is given a new identity when it is stored again, as after a log-in.
    // The data moves to a clone, and the clone takes the old session's place in the reference.
    if (session->stored()) {
        GTW_TRACE(trace(), 3, "Re-Storing an existing session\n");
        GTWSession* fresh = createSession();
        if (fresh == nullptr)
            return kNoMemory;
        const bool oldAuth = !session->isUnauthCred();
        session->clone(fresh, true, true);
        GTWSession* old = session;
        // The reference holds the new session from here on; the old one is released.
        sessionRef->setSession(fresh);
        if (m_propagateUnauth || oldAuth) {
            // The old server session ends; the new one does not inherit its identifiers.
            endSession(transaction, sessionRef, false);
            // Removing the inherited server data makes the code below take the push branch, so the
            // clone gets identifiers of its own.
            fresh->setSessionData(m_dsessDataKey, nullptr, true);
        } else {
            old->terminate(true);
        }
        session = fresh;
    }
    if (int st = session->ensureCredOwnership(); st != 0)
        return st;
    if (m_realmLockInit) {
        // ksvAvailableCallback may replace the realm name on a callback, so it is read under the
        // shared lock.
        gtwthread_rwlock_rdlock(&m_realmLock);
        if (m_realmName.getLen() > 0) {
            const std::string realm = gtw_std_string(m_realmName);
            azn_creds_set_attr_value_string(session->getCredential(), 0, "KSV_SESSION_REALM",
                                            realm.c_str());
        }
        gtwthread_rwlock_unlock(&m_realmLock);
    }
    std::string keyText;
    bool pushed = false;
    char internalID[kInternalIDSize] = {};
    char externalID[kExternalIDSize] = {};
    // Server data at this point means that the session was fetched by retrieveSession and already
    // exists at the server. It only needs its cookie and its place in the cache. Creating it again
    // would make a second server session for the same log-in.
    if (GTWDistributedSessionData* data = dsessData(session); data != nullptr) {
        GTW_TRACE(trace(), 5, "Not sending the session to the KSV (%s, %s)\n",
                  gtw_std_string(data->m_externalID).c_str(),
                  gtw_std_string(data->m_sessionID).c_str());
        std::snprintf(read.buffer, sizeof read.buffer, "1_%s",
                      gtw_std_string(data->m_externalID).c_str());
        cookie.setCookieValue(GTWNCPStringRef(read.buffer), true);
        keyText = gtw_std_string(data->m_sessionID);
    } else {
        int st = 0;
        int32_t policy = 0;
        // The server session named by the cookie is kept and its content is replaced in full,
        // instead of making a new one. The mode is set back to replace first, so it applies to
        // this one store.
        if (session->getStorageMode() == GTWSession::gtw_storage_keep_displaced && read.id[0] != '\0') {
            session->setStorageMode(GTWSession::gtw_storage_replace);
            int v = 0;
            int renew = 0;
            if (uint32_t vst = vr_dsess_validate_session_id(m_replicaSet, read.id, 1, internalID, &v,
                                                            &renew);
                vst != 0)
                return static_cast<int>(vst);
            if (session->useConcurrentSessPolicy()) {
                if (int pst = getConcurrentSessionPolicy(session, &policy); pst != 0)
                    return pst;
            }
            // A policy of -1 together with a configured form asks the user before another session
            // is displaced. Without a form, -1 goes to the server like any other policy.
            if (policy == -1 && m_displacementURI.getLen() > 0) {
                st = createDisplaceableSession(transaction, sessionRef, internalID, externalID);
            } else {
                int32_t version = v;
                st = pushSession(transaction, session, true, policy, internalID, externalID,
                                 &version);
            }
            // Nothing had to be sent, so the server session stays as it is. Filling keyText here
            // also keeps the cookie's value from being rewritten below, because no new external
            // identifier was made.
            if (st == kNotAvailable) {
                keyText = internalID;
                st = 0;
            }
        } else {
            m_cache.resetTimeouts(session);
            if (session->useConcurrentSessPolicy()) {
                if (int pst = getConcurrentSessionPolicy(session, &policy); pst != 0)
                    return pst;
            }
            if (policy == -1 && m_displacementURI.getLen() > 0)
                st = createDisplaceableSession(transaction, sessionRef, internalID, externalID);
            else
                st = pushSession(transaction, session, false, policy, internalID, externalID,
                                 nullptr);
        }
        // A session held back behind the displacement form is stored and cached like any
        // other (the answer comes with its cookie), whatever the form page's status.
        if (GTWDistributedSessionData* held = dsessData(session);
            held != nullptr && held->getCachedCredential() != AZN_C_INVALID_HANDLE &&
            held->m_sessionID.getLen() > 0 && externalID[0] != '\0')
            st = 0;
        if (st == kNotAvailable)
            return kNotAvailable;
        // Reaching the session limit is an answer from the server and not an outage, so it gets a
        // status of its own and no 503.
        if (static_cast<uint32_t>(st) == kKsvLimit)
            return kLimitReached;
        if (st != 0) {
            serverUnavailable(transaction);
            return kStoreFailed;
        }
        // An empty keyText means that the push has filled both buffers: the external identifier
        // goes to the browser, the internal one becomes the cache key.
        if (keyText.empty()) {
            std::snprintf(read.buffer, sizeof read.buffer, "1_%s", externalID);
            cookie.setCookieValue(GTWNCPStringRef(read.buffer), true);
            keyText = internalID;
        }
        pushed = true;
    }
    GTWStringRef cname;
    cookie.getCookieName(&cname);
    GTW_TRACE(trace(), 6, "Adding the cookie to the response: %s = %s\n",
              gtw_std_string(cname).c_str(), read.buffer);
    // The cookie goes out before the session is cached, so a failure here leaves no cache entry
    // that no browser can name.
    if (int st = cookie.send(true, true); st != 0)
        return st;
    // Made on the heap, unlike the keys used for look-ups, because the cache holds on to it
    // together with the session.
    auto* key = new GTWStringSessionKey;
    if (key == nullptr)
        return kNoMemory;
    if (int st = key->set(GTWStringRef(keyText.c_str()), true); st != 0) {
        key->deleteMe();
        return st;
    }
    if (unauth)
        session->setRestoreOnAuth(true);
    // Registered before the session enters the cache, so that an eviction or timeout right after
    // the put already reaches handleEvent and, through it, the server.
    session->registerForEvents(this);
    if (int st = m_cache.put(key, session); st != 0)
        return st;
    if (pushed)
        session->commitChange(transaction, true);
    return 0;
}

// Sends a changed session to the server and gives the browser the identifier of the new version.
// Changes without a transaction, and sessions without server data, are not sent. This also covers
// a change that arrived from the server and was committed with a null transaction.
int GTWDSessSessionModule::updateStoredSession(GTWProxyTransaction* transaction,
                                               GTWSession* session) {
    GTWDistributedSessionData* data = dsessData(session);
    if (transaction == nullptr || data == nullptr)
        return 0;
    int32_t version = static_cast<int32_t>(data->m_version);
    int32_t policy = 0;
    if (int st = getConcurrentSessionPolicy(session, &policy); st != 0)
        return st;
    char internalID[kInternalIDSize];
    // Copied into a local buffer because pushSession writes to it and also stores the identifier
    // back into the same data object.
    std::snprintf(internalID, sizeof internalID, "%s", gtw_std_string(data->m_sessionID).c_str());
    char externalID[kExternalIDSize] = {};
    const int st = pushSession(transaction, session, false, policy, internalID, externalID, &version);
    if (st == 0) {
        GTWManagedCookie cookie;
        if (int cst = cookie.initialize(transaction, m_cookieConfig, false); cst != 0)
            return cst;
        cookie.setCookieValue(GTWNCPStringRef(externalID), true);
        return cookie.send(true, true);
    }
    // Not held by the server any more (the client reports it missing; ended elsewhere, or
    // lost with the server's store, whose members the server tells): it goes here too, at
    // its next look-up.
    if (static_cast<uint32_t>(st) == kKsvSessionMissing ||
        static_cast<uint32_t>(st) == kKsvNotFound)
        session->markTerminated();
    // Other results, such as a change with nothing to send, leave the session in use and do not
    // fail the request.
    return 0;
}

// ---- events and callbacks ----

int GTWDSessSessionModule::handleEvent(int event, GTWSession* session,
                                       GTWProxyTransaction* transaction) {
    // Passes on to the server what happens to a session locally: changed data, an end requested by
    // an administrator, an eviction, or an end for a reason that the switch below selects. Other
    // events return 0.
    GTW_TRACE(trace(), 3, "received the event(%d)\n", event);
    if (event == GTWSession::sessionDataChanged)
        return updateStoredSession(transaction, session);
    if (event != GTWSession::sessionEnd && event != GTWSession::sessionEndRequested &&
        event != GTWSession::sessionEvicted)
        return 0;
    GTWDistributedSessionData* data = dsessData(session);
    // Sessions unknown to the server need no report. m_endedAtServer is set by an end request that
    // succeeded, so the session-end event that follows does not tell the server a second time.
    if (data == nullptr || data->m_endedAtServer)
        return 0;
    const std::string id = gtw_std_string(data->m_sessionID);
    if (event == GTWSession::sessionEndRequested) {
        // An administrator's termination is done only once a server has ended the session: an
        // end queued for later would leave the other members serving it meanwhile.
        int remaining = 0;
        int newVersion = 0;
        // The availability test comes first so that an unreachable server is refused like any
        // other failure. Only success, Missing and NotFound count as an end; everything else
        // returns kNotEnded and leaves the flag unset.
        const uint32_t st =
            vr_dsess_ksv_status(m_replicaSet) != 0
                ? kKsvUnreachable
                : vr_dsess_end_session(m_replicaSet, id.c_str(), 0,
                                       static_cast<int32_t>(data->m_version), kReasonAdmin,
                                       &remaining, &newVersion);
        GTW_TRACE(trace(), 3, "vr_dsess_end_session result (%d)\n", static_cast<int>(st));
        if (st != 0 && st != kKsvSessionMissing && st != kKsvNotFound)
            return kNotEnded;
        data->m_endedAtServer = true;
        return 0;
    }
    if (event == GTWSession::sessionEvicted) {
        if (id.empty())
            return 0;
        // A full cache let the copy go before its idle time: the session client reports it
        // idle then, unless this server takes the session again first.
        GTW_TRACE(trace(), 3, "sending an idle timeout for (%s) at its idle time\n", id.c_str());
        vr_dsess_idle_timeout_at(m_replicaSet, id.c_str(), session->getExpirationTime());
        return 0;
    }
    // An idle timeout has a call of its own and is not an end, because another member may still be
    // using the session. A reason not listed, such as the user's log-out, sends nothing here: the
    // code that logs the user out has already told the server.
    int32_t reason = 0;
    switch (session->getTerminateReason()) {
        case GTWSession::idleTimeout:
            GTW_TRACE(trace(), 3, "sending an idle timeout for (%s)\n", id.c_str());
            vr_dsess_idle_timeout(m_replicaSet, id.c_str());
            return 0;
        case GTWSession::terminatedByAdmin: reason = kReasonAdmin; break;
        case GTWSession::reauthLockout: reason = kReasonReauth; break;
        case GTWSession::sessionExpired: reason = kReasonLifetime; break;
        default: return 0;
    }
    GTW_TRACE(trace(), 3, "deleting the session for (%s)\n", id.c_str());
    int remaining = 0;
    int newVersion = 0;
    // Unlike the administrator's request above, this end may be delivered later. The session is
    // already over locally, so the result is traced and not returned.
    const uint32_t st = vr_dsess_terminate_session(m_replicaSet, id.c_str(), 0,
                                                   static_cast<int32_t>(data->m_version), reason,
                                                   &remaining, &newVersion);
    GTW_TRACE(trace(), 3, "vr_dsess_delete_session result (%d)\n", static_cast<int>(st));
    return 0;
}

void GTWDSessSessionModule::logoutCallback(const char* internalID) {
    // Called when the session has ended at the server. Dropping the cached copy is enough: the
    // next request with its cookie has to ask the server.
    GTW_TRACE(trace(), 5, "logoutCB for %s\n", internalID != nullptr ? internalID : "");
    GTWStringSessionKey key;
    if (internalID == nullptr || key.set(GTWStringRef(internalID), false) != 0)
        return;
    const int st = m_cache.remove(&key, nullptr);
    GTW_TRACE(trace(), 5, "logoutCB cache entry removal result: %d\n", st);
}

void GTWDSessSessionModule::changedSessionCallback(const char* internalID, vr_dsess_data_t* items,
                                                   int32_t version, int32_t stackDepth) {
    GTW_TRACE(trace(), 5, "changed session cb for %s v%d (depth: %d)\n",
              internalID != nullptr ? internalID : "", version, stackDepth);
    GTWStringSessionKey key;
    if (internalID == nullptr || key.set(GTWStringRef(internalID), false) != 0)
        return;
    // The reference keeps the session alive while it is updated, even if it leaves the cache in
    // the meantime.
    GTWSessionRef ref;
    if (m_cache.get(&key, &ref) != 0) {
        GTW_TRACE(trace(), 5, " no local session found\n");
        return;
    }
    GTWSession* session = ref.getSession();
    if (session == nullptr)
        return;
    GTWDistributedSessionData* data = dsessData(session);
    if (data == nullptr) {
        GTW_TRACE(trace(), 5, " no dsess session data for session - weird\n");
        int st = 0;
        // Without server data there is no version to compare with, so the data object is created
        // just to carry the request for a new retrieval.
        if (GTWDistributedSessionData* made = ensureDsessData(session, &st); made != nullptr)
            made->m_forceRetrieval = true;
        return;
    }
    const uint32_t newVersion = static_cast<uint32_t>(version);
    // The received items are a single step from one version to the next and can be applied only to
    // the version just before. With a local version of 4, version 4 is ignored, version 5 is
    // applied in place and version 6 forces a retrieval, because the step to 5 was missed.
    if (data->m_version >= newVersion) {
        GTW_TRACE(trace(), 5, " local session is up to date\n");
    } else if (newVersion != data->m_version + 1) {
        GTW_TRACE(trace(), 5, " local session is hopelessly out of date\n");
        data->m_forceRetrieval = true;
    } else if (stackDepth != data->m_stackDepth) {
        // A different depth means that another session now lies on top, so merging the items would
        // mix the data of two sessions. The next look-up fetches the whole session instead.
        GTW_TRACE(trace(), 5, " new session has either been pushed onto, or popped off the stack\n");
        data->m_forceRetrieval = true;
    } else {
        GTW_TRACE(trace(), 5, " updating the local session\n");
        if (int st = importSessionData(items, nullptr, session); st != 0) {
            GTW_TRACE(trace(), 5, " adding session data failed: %#x\n", static_cast<unsigned>(st));
            return;
        }
        // The version is raised only after the import has succeeded. If the import fails, the copy
        // keeps its old version and a cookie with the newer one will lead to a retrieval.
        if (int st = setDistributedSessionData(session, &newVersion, nullptr, nullptr, stackDepth,
                                               nullptr);
            st != 0) {
            GTW_TRACE(trace(), 5, " updating session version failed: %#x\n",
                      static_cast<unsigned>(st));
            return;
        }
        // Committed with a null transaction: the change came from the server, so there is no
        // request to answer and updateStoredSession has nothing to send back.
        session->commitChange(nullptr, true);
    }
}

void GTWDSessSessionModule::ksvAvailableCallback(int32_t restarted) {
    GTW_TRACE(trace(), 5, "ksv available cb for %s: ksv restarted: %s\n",
              gtw_std_string(virtualHostName()).c_str(), restarted != 0 ? "true" : "false");
    // A restarted server may have lost or replaced its sessions, so the local copies are dropped
    // and later requests fetch them again.
    if (restarted != 0)
        m_cache.clear();
    // The first call comes from within the join, before its handle is known; initialize
    // reads the realm itself then.
    if (m_replicaSet == nullptr)
        return;
    // The server may report another realm than before. If it reports none, or cannot be asked, the
    // old name is kept.
    char* realm = nullptr;
    if (vr_dsess_get_realm_name(m_replicaSet, &realm) != 0 || realm == nullptr)
        return;
    // The exclusive lock keeps storeSession from reading the name while it is being assigned.
    gtwthread_rwlock_wrlock(&m_realmLock);
    const size_t n = std::strlen(realm);
    if (static_cast<size_t>(m_realmName.getLen()) != n ||
        std::memcmp(m_realmName.getData(), realm, n) != 0)
        m_realmName.assign(realm);
    gtwthread_rwlock_unlock(&m_realmLock);
    std::free(realm);
}

// ---- concurrent-session policy ----

int GTWDSessSessionModule::getConcurrentSessionPolicy(GTWSession* session, int32_t* policy) {
    *policy = 0;
    // Determines how many sessions the user may have at once. Sessions without the policy, and
    // unauthenticated ones, get 0 and cause no registry call. For the rest the policy data object
    // is asked first, and the registry only if that object does not know the value yet.
    if (!session->useConcurrentSessPolicy() || session->isUnauthCred())
        return 0;
    auto* data = static_cast<GTWSessionPolicyData*>(session->getSessionData(m_policyDataKey));
    if (data == nullptr) {
        data = new (static_cast<GTWAllocator*>(nullptr)) GTWSessionPolicyData(GTWStringRef(kPolicyType), name(), session);
        if (data == nullptr)
            return kNoMemory;
        if (int st = session->setSessionData(m_policyDataKey, data, true); st != 0) {
            data->deleteMe();
            return st;
        }
    }
    int32_t value = data->getPolicy();
    if (value == GTWSessionPolicyData::kUnknown) {
        const std::string user = gtw_std_string(session->userName());
        azn_attrlist_h_t list = AZN_C_INVALID_HANDLE;
        azn_attrlist_h_t out = AZN_C_INVALID_HANDLE;
        azn_string_t answer = nullptr;
        int result = 0;
        bool noPolicy = false;
        // Shared handling for the calls below. A missing attribute means that the user has no such
        // policy and is not an error; anything else is mapped to a module status and logged, with
        // the text if there is one.
        auto apiFailure = [&](azn_status_t st) {
            if (azn_error_major(st) == AZN_S_ATTR_NOT_FOUND) {
                noPolicy = true;
                return;
            }
            unsigned int major = 0;
            unsigned int minor = 0;
            char* text = nullptr;
            result = gtw_map_azn_status_bits(st, &major, &minor, &text);
            if (text != nullptr)
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, 0x35F02014u, text, major, minor);
            else
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, 0x35F02015u, major, minor);
            azn_release_string(&text);
        };
        // A loop that runs once: break serves as a jump to the common release of the lists and the
        // string below, whichever step failed.
        do {
            if (azn_status_t st = azn_attrlist_create(&list); st != 0) {
                apiFailure(st);
                break;
            }
            // The query joins the user and the policy name with a colon. The answer is read back
            // from the returned list under the user's name.
            const std::string query = user + ":" + azn_policy_max_concurrent_web_sessions;
            if (azn_status_t st = azn_attrlist_add_entry(list, azn_ent_registry_get_policy,
                                                         query.c_str());
                st != 0) {
                apiFailure(st);
                break;
            }
            if (trace() != nullptr && trace()->enabled(5)) {
                GTWString dump;
                gtw_azn_attrs_dump(list, GTWStringRef("    "), dump);
                GTW_TRACE(trace(), 5, "Invoking registry entitlements service:\n%s",
                          gtw_std_string(dump).c_str());
            }
            if (azn_status_t st = azn_entitlement_get_entitlements(
                    AZN_C_INVALID_HANDLE, KSAZN_REGISTRY_ENT_SVC_ID, list, &out);
                st != 0) {
                if (azn_error_major(st) == AZN_S_ATTR_NOT_FOUND) {
                    noPolicy = true;
                    break;
                }
                unsigned int major = 0;
                unsigned int minor = 0;
                char* text = nullptr;
                result = gtw_map_azn_status_bits(st, &major, &minor, &text);
                if (text != nullptr)
                    GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, 0x35F02427u, user.c_str(), text,
                                minor, major);
                else
                    GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, 0x35F02428u, user.c_str(), minor,
                                major);
                azn_release_string(&text);
                break;
            }
            if (trace() != nullptr && trace()->enabled(5)) {
                GTWString dump;
                gtw_azn_attrs_dump(out, GTWStringRef("    "), dump);
                GTW_TRACE(trace(), 5, "Registry entitlements service returned:\n%s",
                          gtw_std_string(dump).c_str());
            }
            if (azn_status_t st = azn_attrlist_get_entry_string_value(out, user.c_str(), 0, &answer);
                st != 0) {
                apiFailure(st);
                break;
            }
            // The value is what follows the first colon of the answer: "x:3" gives "3". An answer
            // without a colon cannot be read and fails with kInvalidInput.
            const char* colon = std::strchr(answer, ':');
            if (colon == nullptr) {
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, 0x35F02429u, answer,
                            azn_policy_max_concurrent_web_sessions, user.c_str());
                result = kInvalidInput;
                break;
            }
            // Written into the credential so that the policy object, which was built on this
            // session, can find the value when it is asked again below.
            if (azn_status_t st = azn_creds_set_attr_value_string(
                    session->getCredential(), 0, "tagvalue_max_concurrent_web_sessions", colon + 1);
                st != 0)
                result = gtw_map_azn_status(st);
        } while (false);
        if (list != AZN_C_INVALID_HANDLE)
            azn_attrlist_delete(&list);
        if (out != AZN_C_INVALID_HANDLE)
            azn_attrlist_delete(&out);
        if (answer != nullptr)
            azn_release_string(&answer);
        // The policy is still 0 from the start of the method, so a user without a policy is
        // handled like a session that does not use one.
        if (noPolicy)
            return 0;
        if (result != 0)
            return result;
        value = data->getPolicy();
        // If the value is still unknown after the attribute was set, 0 is used, so callers do not
        // have to deal with kUnknown.
        if (value == GTWSessionPolicyData::kUnknown)
            value = 0;
    }
    *policy = value;
    return value == GTWSessionPolicyData::kInvalid ? kInvalidInput : 0;
}

// ---- displacement ----

int GTWDSessSessionModule::makeUnauthCred(GTWProxyTransaction* transaction,
                                          azn_creds_h_t* credential) {
    // Builds a credential for a client that is not logged in, from the request's quality of
    // protection, agent and address. The displacement code puts it in place of the user's
    // credential until the user has answered.
    GTWProxyRequest& request = transaction->request();
    GTWStringRef address;
    request.getClientIP(address);
    const std::string qop = gtw_std_string(request.qopString());
    const std::string agent = gtw_std_string(request.userAgent());
    const std::string ip = gtw_std_string(address);
    return gtw_authn_create_unauth_cred(credential, qop.c_str(), agent.c_str(), ip.c_str(),
                                        m_ipv6Support, m_compatIpv4Support, &m_statusMap);
}

int GTWDSessSessionModule::createDisplaceableSession(GTWProxyTransaction* transaction,
                                                     GTWSessionRef* sessionRef, char* internalID,
                                                     char* externalID) {
    GTWSession* session = sessionRef->getSession();
    if (session == nullptr)
        return kNotAvailable;
    // The first try uses policy 1, which does not displace anything. If the server takes it there
    // is no conflict and no question to ask; only the limit error leads on to the form.
    const int first = pushSession(transaction, session, false, 1, internalID, externalID, nullptr);
    if (static_cast<uint32_t>(first) != kKsvLimit)
        return first;
    azn_creds_h_t copy = AZN_C_INVALID_HANDLE;
    // The user's credential is copied before it is replaced, because "Yes" has to restore it
    // without a second log-in.
    if (azn_creds_copy(session->getCredential(), &copy) != 0)
        return kNoMemory;
    int st = 0;
    GTWDistributedSessionData* data = ensureDsessData(session, &st);
    if (data == nullptr) {
        azn_creds_delete(&copy);
        return st;
    }
    GTW_TRACE(trace(), 5, "Confirming displacement for user %s",
              gtw_std_string(session->userName()).c_str());
    data->setCachedCredential(copy);
    // The response to the log-in is kept as well, so that the user lands on the page first asked
    // for once the displacement is confirmed.
    if (int cst = data->cacheResponse(transaction); cst != 0)
        return cst;
    // Data gathered for the refused attempt is removed; the next pushSession creates it anew for
    // the unauthenticated session.
    session->setSessionData(m_ksvDataKey, nullptr, true);
    azn_creds_h_t unauth = AZN_C_INVALID_HANDLE;
    if (int ust = makeUnauthCred(transaction, &unauth); ust != 0)
        return ust;
    if (int sst = session->setCredential(unauth, true, true); sst != 0)
        return sst;
    GTW_TRACE(trace(), 5, "Session now contains credential for user %s",
              gtw_std_string(session->userName()).c_str());
    session->setAuthnLevel(0);
    // The session is now unauthenticated and is created with policy 0, so the limit of the user's
    // sessions does not apply to it. It gives the form a server session and a cookie to come back
    // with.
    if (int pst = pushSession(transaction, session, false, 0, internalID, externalID, nullptr);
        pst != 0)
        return pst;
    // The response built so far has been cached, so a new one is started for the form page.
    transaction->response().beginNew();
    return m_formAssistant.generateFormRequest(transaction, sessionRef, nullptr, true);
}

int GTWDSessSessionModule::handleDisplacementAnswer(GTWProxyTransaction* transaction,
                                                    GTWSessionRef* sessionRef) {
    GTWSession* session = sessionRef->getSession();
    if (session == nullptr)
        return kNotAvailable;
    // A nonzero result means that the request is not for the displacement form, and the request
    // simply goes on.
    if (m_formAssistant.verifyRequest(transaction) != 0)
        return 0;
    if (transaction->getAnswerCode() == gtw_send_default_rsp_to_client)
        return 0;  // not a POST: the assistant has answered 404
    GTWString answer[1] = {GTWString(transaction->allocator())};
    if (int st = m_formAssistant.retrievePostData(transaction, answer); st != 0)
        return st;
    const std::string posted = gtw_std_string(answer[0]);
    GTW_TRACE(trace(), 5, "Session displacement answer: %s", posted.c_str());
    // Answers are compared without regard to ASCII case, so "YES" and "yes" both match "Yes". An
    // empty answer matches neither, even if a catalogue text should be empty.
    const std::string lowered = lower(posted);
    GTWDistributedSessionData* data = dsessData(session);
    if (!posted.empty() && lowered == lower(gtw_std_string(m_answerYes))) {
        GTW_TRACE(trace(), 7, "Treating answer %s as %s", posted.c_str(),
                  gtw_std_string(m_answerYes).c_str());
        if (data != nullptr) {
            // A second "Yes" finds nothing held back: the post is not valid any more.
            if (data->getCachedCredential() == AZN_C_INVALID_HANDLE) {
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, static_cast<uint32_t>(kBadPost));
                return kBadPost;
            }
            azn_creds_h_t copy = AZN_C_INVALID_HANDLE;
            if (azn_creds_copy(data->getCachedCredential(), &copy) != 0)
                return kNoMemory;
            // Cleared before the credential is put into the session, so a repeated post is turned
            // away by the test above and the cached response is replayed at most once.
            data->setCachedCredential(AZN_C_INVALID_HANDLE);
            GTW_TRACE(trace(), 5, "Session credential currently user %s",
                      gtw_std_string(session->userName()).c_str());
            if (int st = session->setCredential(copy, false, false); st != 0)
                return st;
            GTW_TRACE(trace(), 5, "Restored session credential to user %s",
                      gtw_std_string(session->userName()).c_str());
            session->requeryAuthnLevel(false);
            if (int st = data->replayCachedResponse(transaction); st != 0)
                return st;
        } else {
            // Without server data there is no held credential to restore, so the session cannot be
            // completed and is ended here.
            GTW_TRACE(trace(), 5, "No session data - terminating session");
            session->terminate(true);
            sessionRef->releaseSession();
        }
    } else if (!posted.empty() && lowered == lower(gtw_std_string(m_answerNo))) {
        GTW_TRACE(trace(), 7, "Treating answer %s as %s", posted.c_str(),
                  gtw_std_string(m_answerNo).c_str());
        // The user gives up the new session: ended as the user's own log-out, at the server
        // too, never reported as an administrator's termination.
        if (data != nullptr) {
            // Taken as a copy, since the identifier is still needed for the cache after the server
            // call.
            const std::string id = gtw_std_string(data->m_sessionID);
            int remaining = 0;
            int nv = 0;
            vr_dsess_terminate_session(m_replicaSet, id.c_str(), 0,
                                       static_cast<int32_t>(data->m_version), kReasonUserLogout,
                                       &remaining, &nv);
            GTWStringSessionKey key;
            if (key.set(GTWStringRef(id.c_str()), false) == 0)
                m_cache.remove(&key, nullptr);
        }
        // Set before terminate, so that handleEvent finds a reason its switch does not list and
        // sends no second end to the server.
        session->setTerminateReason(GTWSession::userLoggedOut);
        session->terminate(true);
        sessionRef->releaseSession();
    } else {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, static_cast<uint32_t>(kBadPost));
        return kBadPost;
    }
    // A replayed response may already be waiting to be sent. The assistant makes a page of its own
    // only when there is none.
    if (!transaction->rspIsPending())
        return m_formAssistant.generatePostResponse(transaction, sessionRef);
    return 0;
}

int GTWDSessSessionModule::authenticationResult(GTWProxyTransaction* transaction,
                                                GTWSessionRef* sessionRef, int status) {
    // Looks at the session after an authentication. A session that is logged in while a credential
    // is still held back got past the unanswered form; status is returned unchanged for everything
    // else, including requests for the form itself.
    GTWSession* session = sessionRef->getSession();
    if (session == nullptr || session->isUnauthCred())
        return status;
    GTWDistributedSessionData* data = dsessData(session);
    if (data == nullptr || data->getCachedCredential() == AZN_C_INVALID_HANDLE)
        return status;
    if (m_displacementURI.getLen() == 0 || m_formAssistant.verifyRequest(transaction) == 0)
        return status;
    GTW_TRACE(trace(), 5, "Detected displacement bypass (probably from parallel request)");
    azn_creds_h_t unauth = AZN_C_INVALID_HANDLE;
    int st = makeUnauthCred(transaction, &unauth);
    // The session is made unauthenticated again and the form is shown once more. The held
    // credential stays where it is, so a later "Yes" still works.
    if (st == 0)
        st = session->setCredential(unauth, true, true);
    if (st == 0) {
        transaction->response().beginNew();
        return m_formAssistant.generateFormRequest(transaction, sessionRef, nullptr, true);
    }
    // If the session cannot be set back it must not go on with the user's credential, so it is
    // ended. The end may be queued, since the error is returned in either case.
    endSession(transaction, sessionRef, false);
    return st;
}
