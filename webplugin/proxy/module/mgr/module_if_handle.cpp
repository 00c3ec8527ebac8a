/*
 * Gives a loaded module its typed interfaces, one handle class per kind, and passes the manager's
 * calls on to them. Every kind's initialize() goes through initializeKind(), which gets the
 * factory from the GTWModuleHandle, creates the interface, ties it to the module and starts it; on
 * success the interface and its handle are entered into sets shared by all kinds of that module.
 * The GTWModuleHandle has to be initialised before and stay alive while these handles use it,
 * since the module, its names and its library are read through it. A handle without an interface
 * answers calls with 0x35F02181.
 */
#include "webplugin/proxy/module/mgr/module_if_handle.h"

#include <string>

#include "webplugin/core/buffers/std_string.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/trace/trace.h"

namespace {

constexpr uint32_t kMsgLoadSymbol = 0x35F0218Eu;   // QLBIC0398E
constexpr uint32_t kMsgInitLibrary = 0x35F0254Bu;  // QLBIC1355E
constexpr uint32_t kMsgUninitialized = 0x35F0218Fu;  // QLBIC0399E
constexpr int kInvalidHandle = 0x35F02181;          // QLBIC0385E

}  // namespace

// What sets one kind apart during initialisation. When the library does not offer the kind,
// longMessage is logged with the module, library and host names, and shortStatus is returned to
// the caller.
struct GTWModuleIFHandle::KindInfo {
    const char* handleClass;
    const char* factory;
    int index;
    int shortStatus;
    uint32_t longMessage;
};

namespace {

const GTWModuleIFHandle::KindInfo* kindInfo(int index);

}  // namespace

// ---- base --------------------------------------------------------------------------------

int GTWModuleIFHandle::initialize(GTWModuleHandle* moduleHandle, GTWTrace* trace) {
    // Both pointers are borrowed: shutdown() forgets them without deleting anything.
    m_moduleHandle = moduleHandle;
    m_trace = trace;
    return 0;
}

// The derived handles call this after deleting their interface. From here on module() is null, the
// sets read as empty and the fallback name is an empty string.
int GTWModuleIFHandle::shutdown() {
    m_trace = nullptr;
    m_moduleHandle = nullptr;
    return 0;
}

GTWModule* GTWModuleIFHandle::module() const {
    return m_moduleHandle != nullptr ? m_moduleHandle->module() : nullptr;
}

// The set comes back by value, so a change to it takes effect only when it is written back with
// setInterfaces().
GTWModuleIFSet GTWModuleIFHandle::getInterfaces() const {
    GTWModule* m = module();
    return m != nullptr ? m->getInterfaces() : GTWModuleIFSet{};
}

// Without a module the call is dropped silently, so a caller gets no sign that nothing was stored.
void GTWModuleIFHandle::setInterfaces(const GTWModuleIFSet* interfaces) {
    if (GTWModule* m = module(); m != nullptr)
        m->setInterfaces(interfaces);
}

GTWModuleIFHandleSet GTWModuleIFHandle::getInterfaceHandles() const {
    return m_moduleHandle != nullptr ? m_moduleHandle->getInterfaceHandles()
                                     : GTWModuleIFHandleSet{};
}

// Reaches a private setter of GTWModuleHandle, which this base class may call as its friend; the
// kind handles have to go through here.
void GTWModuleIFHandle::setInterfaceHandles(const GTWModuleIFHandleSet* handles) {
    if (m_moduleHandle != nullptr)
        m_moduleHandle->setInterfaceHandles(handles);
}

// Unlike the forwarded calls, a missing interface is reported here by status alone, with no log
// entry or trace.
int GTWModuleIFHandle::finalize() {
    GTWModuleIF* i = moduleIF();
    return i != nullptr ? i->finalize() : kInvalidHandle;
}

int GTWModuleIFHandle::finalizeBase() {
    GTWModuleIF* i = moduleIF();
    return i != nullptr ? i->finalizeBase() : kInvalidHandle;
}

// Without an interface the answer is 0, so the dependency check sees a handle that requires
// nothing.
int GTWModuleIFHandle::getDependencies() const {
    GTWModuleIF* i = moduleIF();
    return i != nullptr ? i->getDependencies() : 0;
}

// Lets log entries name the module while the kind has no interface, for example during a failed
// start.
GTWString GTWModuleIFHandle::fallbackName() const {
    return m_moduleHandle != nullptr ? m_moduleHandle->name() : GTWString();
}

// Shared by the forwarded calls of all kinds. It runs while m_interface is null, so name() yields
// the module's name, or an empty one once the module handle has been dropped.
int GTWModuleIFHandle::uninitialized(const char* traceText) const {
    const std::string n = gtw_std_string(name());
    GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kMsgUninitialized, n.c_str());
    GTW_TRACE(m_trace, 2, "%s", traceText);
    return kInvalidHandle;
}

// The handle's base initialize() must have set m_moduleHandle, which is used here without a test.
// iface refers to the handle's own m_interface, loader is the GTWModuleHandle method that finds
// the factory, and baseInit ties the new interface to the module.
template <class IF, class Fn, class Loader, class BaseInit>
int GTWModuleIFHandle::initializeKind(IF*& iface, const KindInfo& kind, Loader loader,
                                      BaseInit baseInit) {
    if (iface != nullptr)
        return static_cast<int>(GTW_S_ALREADY_INIT);
    GTWModuleHandle* mh = m_moduleHandle;
    GTWModule* mod = mh->module();
    // The names are held as std::string for the whole call, because the log and trace calls below
    // take plain C pointers into them.
    const std::string modName = gtw_std_string(mh->name());
    const std::string vhName = gtw_std_string(mh->virtualHostName());
    GTWString lib;
    lib.assignConvertedCPToUTF8(mh->libraryName());
    const std::string libName = gtw_std_string(lib);
    auto logLong = [&] {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kind.longMessage, modName.c_str(),
                    libName.c_str(), vhName.c_str());
    };
    // The library is loaded here: what fails is making or initializing its interface.
    auto logInit = [&](int status) {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kMsgInitLibrary, libName.c_str(),
                    gtw_status_text(static_cast<uint32_t>(status)).c_str());
    };

    Fn factory = nullptr;
    int rc = (mh->*loader)(&factory);
    // The library, with any common fallback, has no factory for this kind. For a session module
    // without gtw_session_module_create this logs 0x35F021B4 and returns 0x35F021B3.
    if (rc == static_cast<int>(GTW_S_NO_SYMBOL)) {
        logLong();
        return kind.shortStatus;
    }
    // The lookup failed for some other reason than a missing symbol, so the message names the
    // factory and the original status is kept.
    if (rc != 0) {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kMsgLoadSymbol, kind.factory, libName.c_str());
        return rc;
    }
    IF* created = nullptr;
    rc = factory(&created);
    // A factory that reports 0 but delivers nothing is turned into GTW_S_NO_MEMORY, so that the
    // caller never takes a null interface for success.
    if (rc != 0 || created == nullptr) {
        if (rc == 0)
            rc = static_cast<int>(GTW_S_NO_MEMORY);
        GTW_TRACE(m_trace, 2, "[%s:%s] %s::initialize - could not create module: 0x%x",
                  vhName.c_str(), modName.c_str(), kind.handleClass, rc);
        logInit(rc);
        return rc;
    }
    // Stored before the two initialisation steps. If one of them fails, the interface stays in the
    // handle and the handle's shutdown() deletes it; until then a second attempt gets
    // GTW_S_ALREADY_INIT.
    iface = created;
    rc = baseInit(created, mod);
    if (rc != 0) {
        GTW_TRACE(m_trace, 2, "[%s:%s] %s::initializeBase - could not init module: 0x%x",
                  vhName.c_str(), modName.c_str(), kind.handleClass, rc);
        // A missing symbol reported by the base step is treated like a missing factory, so the
        // caller sees the same status for both.
        if (rc == static_cast<int>(GTW_S_NO_SYMBOL)) {
            logLong();
            return kind.shortStatus;
        }
        logInit(rc);
        return rc;
    }
    rc = created->initialize();
    if (rc != 0) {
        GTW_TRACE(m_trace, 2, "[%s:%s] %s::initialize - could not init module: 0x%x",
                  vhName.c_str(), modName.c_str(), kind.handleClass, rc);
        // An interface can itself return its kind's short status to say that the kind is not
        // available, for example 0x35F021B1 for authentication. It then gets the message with the
        // module and host names instead of the general one.
        if (rc == kind.shortStatus)
            logLong();
        else
            logInit(rc);
        return rc;
    }
    return 0;
}

// Shuts the interface down, runs the kind base's shutdown and deletes the interface.
#define GTW_KIND_SHUTDOWN(iface)            \
    do {                                    \
        if ((iface) != nullptr) {           \
            (iface)->shutdown();            \
            (iface)->shutdownBase();        \
            delete (iface);                 \
            (iface) = nullptr;              \
        }                                   \
        GTWModuleIFHandle::shutdown();      \
    } while (0)

// Forwards to the interface, or reports the uninitialised handle.
#define GTW_FORWARD(text, call)              \
    do {                                     \
        if (m_interface == nullptr)          \
            return uninitialized(text);      \
        return m_interface->call;            \
    } while (0)

// Enters the interface and the handle into the module's sets at the kind's slot.
#define GTW_ENTER_SETS(slot)                                   \
    do {                                                       \
        GTWModuleIFSet ifs = getInterfaces();                  \
        ifs.slot = m_interface;                                \
        setInterfaces(&ifs);                                   \
        GTWModuleIFHandleSet hs = getInterfaceHandles();       \
        hs.slot = this;                                        \
        setInterfaceHandles(&hs);                              \
    } while (0)

namespace {

// The position of a row equals its index and follows the kind order auth, session,
// pre-authorization, post-authorization, response, transaction. The codes have to be listed, not
// computed: the first five pairs run on from 0x35F021B1, but the sixth starts at 0x35F02424.
const GTWModuleIFHandle::KindInfo kKinds[6] = {
    {"GTWAuthModuleHandle", "gtw_auth_module_create", 0, 0x35F021B1, 0x35F021B2u},
    {"GTWSessionModuleHandle", "gtw_session_module_create", 1, 0x35F021B3, 0x35F021B4u},
    {"GTWPreAuthznModuleHandle", "gtw_pre_authzn_module_create", 2, 0x35F021B5, 0x35F021B6u},
    {"GTWPostAuthznModuleHandle", "gtw_post_authzn_module_create", 3, 0x35F021B7, 0x35F021B8u},
    {"GTWResponseModuleHandle", "gtw_response_module_create", 4, 0x35F021B9, 0x35F021BAu},
    {"GTWTransactionModuleHandle", "gtw_transaction_module_create", 5, 0x35F02424, 0x35F02425u},
};

// No range check; the kind handles below pass the constants 0 to 5.
const GTWModuleIFHandle::KindInfo* kindInfo(int index) {
    return &kKinds[index];
}

}  // namespace

// ---- authentication ----------------------------------------------------------------------

GTWAuthModuleHandle::~GTWAuthModuleHandle() {
    // The qualified name fixes the call to this class's version. It has to happen here, because
    // m_interface belongs to this class and is gone by the time the base destructor runs.
    GTWAuthModuleHandle::shutdown();
}

int GTWAuthModuleHandle::initialize(GTWModuleHandle* moduleHandle, GTWTrace* trace,
                                    int handleID) {
    // Tested before the base initialize(), so that a repeated call does not replace the module
    // handle and trace of a working interface.
    if (m_interface != nullptr)
        return static_cast<int>(GTW_S_ALREADY_INIT);
    GTWModuleIFHandle::initialize(moduleHandle, trace);
    // The lambda names GTWModuleIF::initializeBase explicitly, so that version runs whatever
    // GTWAuthModule declares under the same name.
    int rc = initializeKind<GTWAuthModule, gtw_auth_module_create_fn>(
        m_interface, *kindInfo(0), &GTWModuleHandle::loadAuthModuleCreate,
        [](GTWAuthModule* i, GTWModule* m) { return i->GTWModuleIF::initializeBase(m); });
    if (rc != 0)
        return rc;
    // Applies a level that setLevel() stored before the interface existed. The interface's own
    // initialize() has already run by now and cannot count on this level.
    m_interface->setAuthnLevel(m_level);
    m_handleID = handleID;
    m_nextHandle = nullptr;
    // Reached only after success, so a kind that failed to start never shows up in the module's
    // sets.
    GTW_ENTER_SETS(auth);
    return 0;
}

GTWString GTWAuthModuleHandle::name() const {
    return m_interface != nullptr ? m_interface->name() : fallbackName();
}

// Recurses to the end of the chain before shutting this handle down, so with s1, s2 and s3 linked
// in that order, s3 ends first and s1 last. Calling it on the first handle is enough for the whole
// chain.
int GTWAuthModuleHandle::shutdown() {
    if (m_nextHandle != nullptr)
        m_nextHandle->shutdown();
    GTW_KIND_SHUTDOWN(m_interface);
    m_handleID = 0;
    return 0;
}

// A link is set once. A second call would cut off the handles already behind this one, so a new
// handle has to be added at the end of the chain.
int GTWAuthModuleHandle::setNext(GTWAuthModuleHandle* next) {
    GTW_ASSERT(m_nextHandle == NULL);
    m_nextHandle = next;
    return 0;
}

// May be called before or after initialize(): the value is always kept, and goes straight to the
// interface if there is one.
void GTWAuthModuleHandle::setLevel(int level) {
    m_level = level;
    if (m_interface != nullptr)
        m_interface->setAuthnLevel(level);
}

// The module's status is returned unchanged. Deciding whether it ends the chain or passes the
// request to m_nextHandle is left to the caller.
int GTWAuthModuleHandle::authenticate(GTWProxyTransaction* t, GTWSessionRef* s, int secondary) {
    GTW_FORWARD("GTWAuthModuleHandle::authenticate- uninitialized module",
                authenticate(t, s, secondary));
}

// The trace text for a missing interface shortens the name to generateAuthReq, and likewise
// generateHTTPAuthReq below, so a search in a trace has to use those forms.
int GTWAuthModuleHandle::generateAuthRequest(GTWProxyTransaction* t, GTWSessionRef* s,
                                             int status) {
    GTW_FORWARD("GTWAuthModuleHandle::generateAuthReq- uninitialized module",
                generateAuthRequest(t, s, status));
}

int GTWAuthModuleHandle::generateHTTPAuthRequest(GTWProxyTransaction* t, GTWSessionRef* s,
                                                 int arg) {
    GTW_FORWARD("GTWAuthModuleHandle::generateHTTPAuthReq- uninitialized module",
                generateHTTPAuthRequest(t, s, arg));
}

int GTWAuthModuleHandle::authenticationResult(GTWProxyTransaction* t, GTWSessionRef* s,
                                              int status) {
    GTW_FORWARD("GTWAuthModuleHandle::authenticationResult - uninitialized module",
                authenticationResult(t, s, status));
}

// ---- session -----------------------------------------------------------------------------

GTWSessionModuleHandle::~GTWSessionModuleHandle() {
    GTWSessionModuleHandle::shutdown();
}

// Takes no ID and sets no link, unlike the authentication handle; this class keeps no chain of its
// own.
int GTWSessionModuleHandle::initialize(GTWModuleHandle* moduleHandle, GTWTrace* trace) {
    if (m_interface != nullptr)
        return static_cast<int>(GTW_S_ALREADY_INIT);
    GTWModuleIFHandle::initialize(moduleHandle, trace);
    int rc = initializeKind<GTWSessionModule, gtw_session_module_create_fn>(
        m_interface, *kindInfo(1), &GTWModuleHandle::loadSessionModuleCreate,
        [](GTWSessionModule* i, GTWModule* m) { return i->initializeBase(m); });
    // Returns with the interface possibly still in m_interface, so shutdown() or the destructor
    // has to clean up after a failed start.
    if (rc != 0)
        return rc;
    GTW_ENTER_SETS(session);
    return 0;
}

GTWString GTWSessionModuleHandle::name() const {
    return m_interface != nullptr ? m_interface->name() : fallbackName();
}

int GTWSessionModuleHandle::shutdown() {
    GTW_KIND_SHUTDOWN(m_interface);
    return 0;
}

int GTWSessionModuleHandle::getSession(GTWProxyTransaction* t, GTWSessionRef* s) {
    GTW_FORWARD("GTWSessionModuleHandle::getSession - uninitialized module", getSession(t, s));
}

// The module's refusal reaches the caller as it is, which is how the manager learns that a session
// was not ended and must be kept.
int GTWSessionModuleHandle::logoutSession(GTWProxyTransaction* t, GTWSessionRef* s) {
    GTW_FORWARD("GTWSessionModuleHandle::logoutSession- uninitialized module",
                logoutSession(t, s));
}

int GTWSessionModuleHandle::storeSession(GTWProxyTransaction* t, GTWSessionRef* s) {
    GTW_FORWARD("GTWSessionModuleHandle::storeSession- uninitialized module",
                storeSession(t, s));
}

int GTWSessionModuleHandle::authenticationResult(GTWProxyTransaction* t, GTWSessionRef* s,
                                                 int status) {
    GTW_FORWARD("GTWSessionModuleHandle::authenticationResult - uninitialized module",
                authenticationResult(t, s, status));
}

// Works without a transaction or session, on the time passed in. Its trace text calls it
// checkTimeouts.
int GTWSessionModuleHandle::checkSessionTimeouts(int64_t now) {
    GTW_FORWARD("GTWSessionModuleHandle::checkTimeouts- uninitialized module",
                checkSessionTimeouts(now));
}

// ---- pre-authorization -------------------------------------------------------------------

GTWPreAuthznModuleHandle::~GTWPreAuthznModuleHandle() {
    GTWPreAuthznModuleHandle::shutdown();
}

// A library without this kind gives 0x35F021B5 here, and 0x35F021B6 in the log.
int GTWPreAuthznModuleHandle::initialize(GTWModuleHandle* moduleHandle, GTWTrace* trace) {
    if (m_interface != nullptr)
        return static_cast<int>(GTW_S_ALREADY_INIT);
    GTWModuleIFHandle::initialize(moduleHandle, trace);
    int rc = initializeKind<GTWPreAuthznModule, gtw_pre_authzn_module_create_fn>(
        m_interface, *kindInfo(2), &GTWModuleHandle::loadPreAuthznModuleCreate,
        [](GTWPreAuthznModule* i, GTWModule* m) { return i->initializeBase(m); });
    if (rc != 0)
        return rc;
    // The sets are copied, changed in this one slot and written back, so the other kinds' entries
    // survive. Two handles of the same module must not do this at the same time, or one entry
    // would be lost.
    GTW_ENTER_SETS(preAuthzn);
    return 0;
}

GTWString GTWPreAuthznModuleHandle::name() const {
    return m_interface != nullptr ? m_interface->name() : fallbackName();
}

int GTWPreAuthznModuleHandle::shutdown() {
    GTW_KIND_SHUTDOWN(m_interface);
    return 0;
}

// The decision pointer is handed on unchecked, null included.
int GTWPreAuthznModuleHandle::handlePreAuthzn(GTWProxyTransaction* t, GTWSessionRef* s,
                                              GTWProxyDecision* d) {
    GTW_FORWARD("GTWPreAuthznModuleHandle::handlePreAuthzn - uninitialized module",
                handlePreAuthzn(t, s, d));
}

// Returns the module's own answer even where it differs from the status passed in; overruling such
// a change is the caller's business.
int GTWPreAuthznModuleHandle::authenticationResult(GTWProxyTransaction* t, GTWSessionRef* s,
                                                   int status) {
    GTW_FORWARD("GTWPreAuthznModuleHandle::authenticationResult - uninitialized module",
                authenticationResult(t, s, status));
}

// ---- post-authorization ------------------------------------------------------------------

GTWPostAuthznModuleHandle::~GTWPostAuthznModuleHandle() {
    GTWPostAuthznModuleHandle::shutdown();
}

// Needs a module handle that is already initialised, since the loader looks for
// gtw_post_authzn_module_create in its open library.
int GTWPostAuthznModuleHandle::initialize(GTWModuleHandle* moduleHandle, GTWTrace* trace) {
    if (m_interface != nullptr)
        return static_cast<int>(GTW_S_ALREADY_INIT);
    GTWModuleIFHandle::initialize(moduleHandle, trace);
    int rc = initializeKind<GTWPostAuthznModule, gtw_post_authzn_module_create_fn>(
        m_interface, *kindInfo(3), &GTWModuleHandle::loadPostAuthznModuleCreate,
        [](GTWPostAuthznModule* i, GTWModule* m) { return i->initializeBase(m); });
    if (rc != 0)
        return rc;
    GTW_ENTER_SETS(postAuthzn);
    return 0;
}

GTWString GTWPostAuthznModuleHandle::name() const {
    return m_interface != nullptr ? m_interface->name() : fallbackName();
}

// The interface is deleted before the base part drops the module handle, so its shutdown() still
// runs while the handle is attached. Repeated calls find m_interface null and delete nothing more.
int GTWPostAuthznModuleHandle::shutdown() {
    GTW_KIND_SHUTDOWN(m_interface);
    return 0;
}

int GTWPostAuthznModuleHandle::handlePostAuthzn(GTWProxyTransaction* t, GTWSessionRef* s,
                                                GTWProxyDecision* d) {
    GTW_FORWARD("GTWPostAuthznModuleHandle::handlePostAuthzn - uninitialized module",
                handlePostAuthzn(t, s, d));
}

int GTWPostAuthznModuleHandle::authenticationResult(GTWProxyTransaction* t, GTWSessionRef* s,
                                                    int status) {
    GTW_FORWARD("GTWPostAuthznModuleHandle::authenticationResult - uninitialized module",
                authenticationResult(t, s, status));
}

// Of the handles here, only this kind has a logout call, so a module that must hear of a logout
// needs a post-authorization interface.
int GTWPostAuthznModuleHandle::logout(GTWProxyTransaction* t, GTWSessionRef* s) {
    GTW_FORWARD("GTWPostAuthznModuleHandle::logout - uninitialized module", logout(t, s));
}

// ---- response ----------------------------------------------------------------------------

GTWResponseModuleHandle::~GTWResponseModuleHandle() {
    GTWResponseModuleHandle::shutdown();
}

// This kind offers handleResponse() alone and has no authenticationResult(), so response modules
// are not told how an authentication ended.
int GTWResponseModuleHandle::initialize(GTWModuleHandle* moduleHandle, GTWTrace* trace) {
    if (m_interface != nullptr)
        return static_cast<int>(GTW_S_ALREADY_INIT);
    GTWModuleIFHandle::initialize(moduleHandle, trace);
    int rc = initializeKind<GTWResponseModule, gtw_response_module_create_fn>(
        m_interface, *kindInfo(4), &GTWModuleHandle::loadResponseModuleCreate,
        [](GTWResponseModule* i, GTWModule* m) { return i->initializeBase(m); });
    if (rc != 0)
        return rc;
    GTW_ENTER_SETS(response);
    return 0;
}

// Switches from the module's name to the interface's own once the interface exists, so the two can
// differ between start-up messages and later ones.
GTWString GTWResponseModuleHandle::name() const {
    return m_interface != nullptr ? m_interface->name() : fallbackName();
}

int GTWResponseModuleHandle::shutdown() {
    GTW_KIND_SHUTDOWN(m_interface);
    return 0;
}

int GTWResponseModuleHandle::handleResponse(GTWProxyTransaction* t, GTWSessionRef* s) {
    GTW_FORWARD("GTWResponseModuleHandle::handleResponse - uninitialized module",
                handleResponse(t, s));
}

// ---- transaction -------------------------------------------------------------------------

GTWTransactionModuleHandle::~GTWTransactionModuleHandle() {
    GTWTransactionModuleHandle::shutdown();
}

// Fails with 0x35F02424 if the library has no gtw_transaction_module_create and no common factory
// applies.
int GTWTransactionModuleHandle::initialize(GTWModuleHandle* moduleHandle, GTWTrace* trace) {
    if (m_interface != nullptr)
        return static_cast<int>(GTW_S_ALREADY_INIT);
    GTWModuleIFHandle::initialize(moduleHandle, trace);
    int rc = initializeKind<GTWTransactionModule, gtw_transaction_module_create_fn>(
        m_interface, *kindInfo(5), &GTWModuleHandle::loadTransactionModuleCreate,
        [](GTWTransactionModule* i, GTWModule* m) { return i->initializeBase(m); });
    if (rc != 0)
        return rc;
    GTW_ENTER_SETS(transaction);
    return 0;
}

GTWString GTWTransactionModuleHandle::name() const {
    return m_interface != nullptr ? m_interface->name() : fallbackName();
}

// Leaves the handle ready for another initialize(), because the null m_interface passes its first
// check.
int GTWTransactionModuleHandle::shutdown() {
    GTW_KIND_SHUTDOWN(m_interface);
    return 0;
}

int GTWTransactionModuleHandle::handleTransaction(GTWProxyTransaction* t, GTWSessionRef* s) {
    GTW_FORWARD("GTWTransactionModuleHandle::handleTransaction - uninitialized module",
                handleTransaction(t, s));
}

// Forwards the result of an authentication as status; with no interface the caller gets 0x35F02181
// instead of an answer from the module.
int GTWTransactionModuleHandle::authenticationResult(GTWProxyTransaction* t, GTWSessionRef* s,
                                                     int status) {
    GTW_FORWARD("GTWTransactionModuleHandle::authenticationResult - uninitialized module",
                authenticationResult(t, s, status));
}
