/*
 * Reports the proxy's requests as ARM transactions through an agent library loaded at run time.
 * VxArm::init resolves the functions, registers and starts the application, and turns ARM off
 * again if a step fails. Each request keeps its state in a VxArm record: an arrival time opens the
 * web transaction, whose correlator becomes the parent of the authentication, junction and ICAP
 * ones. In the shared g_arm, arm_on is settled by init, while report can be flipped at run time
 * and is consulted only when an arrival is taken, so transactions under way still finish after
 * reporting is turned off.
 */
#include "reverseproxy/daemon/ras/vx_arm.h"

#include <atomic>
#include <cstring>
#include <string>

#include "platform/ksutil/settings.h"
#include "platform/ksz/zdl.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/xmalloc.h"

#ifndef KS_INSTALL_LIBDIR
#define KS_INSTALL_LIBDIR "lib"
#endif

namespace {

constexpr uint32_t kMissingFunction = 0x38B9A547;  // NTXNS1351W
constexpr uint32_t kRegisterApp = 0x38B9A548;      // NTXNS1352W
constexpr uint32_t kRegisterTran = 0x38B9A549;     // NTXNS1353W
constexpr uint32_t kStartApp = 0x38B9A54A;         // NTXNS1354W
constexpr uint32_t kInitialized = 0x38B9A54B;      // NTXNS1355I
constexpr uint32_t kStopApp = 0x38B9A54C;          // NTXNS1356W
constexpr uint32_t kDestroyApp = 0x38B9A54D;       // NTXNS1357W
constexpr uint32_t kArrival = 0x38B9A54E;          // NTXNS1358W
constexpr uint32_t kCorrLength = 0x38B9A54F;       // NTXNS1359W
constexpr uint32_t kBadCorrelator = 0x38B9A550;    // NTXNS1360W
constexpr uint32_t kStartTran = 0x38B9A551;        // NTXNS1361W
constexpr uint32_t kStopTran = 0x38B9A552;         // NTXNS1362W
constexpr uint32_t kLoadLibrary = 0x38B9A557;      // NTXNS1367W

constexpr const char kAppName[] = "Sentrix Vexgard 7.0.0";

// The values index both kKindNames and ArmState::tran_ids, and kKinds is their number, so a new
// kind goes before it and needs a name at the same position.
enum Kind { kWeb, kAuth, kJunction, kPing, kEmpty, kIcap, kKinds };
const char* const kKindNames[kKinds] = {"WebRequest",  "Authenticate", "JunctionRequest",
                                        "JunctionPing", "EmptyRequest", "ICAPRequest"};
// The values handed over at each start must match these names in number and order: one for a
// junction, resource and then method for ICAP.
const char* const kJunctionProps[] = {"JunctionName"};
const char* const kIcapProps[] = {"ICAPResourceName", "ICAPMethod"};

// init fills this as an array of ten pointers, so the fields must stay in the order of
// kFunctionNames. A swapped pair would compile and call the wrong function.
struct Functions {
    arm_register_application_fn register_application;
    arm_destroy_application_fn destroy_application;
    arm_register_transaction_fn register_transaction;
    arm_start_application_fn start_application;
    arm_stop_application_fn stop_application;
    arm_start_transaction_fn start_transaction;
    arm_stop_transaction_fn stop_transaction;
    arm_get_arrival_time_fn get_arrival_time;
    arm_get_error_message_fn get_error_message;
    arm_get_correlator_length_fn get_correlator_length;
};
// In the order they are resolved.
const char* const kFunctionNames[] = {
    "arm_register_application", "arm_destroy_application", "arm_register_transaction",
    "arm_start_application",    "arm_stop_application",    "arm_start_transaction",
    "arm_stop_transaction",     "arm_get_arrival_time",    "arm_get_error_message",
    "arm_get_correlator_length"};
// Catches an added or removed field, but not a changed order.
static_assert(sizeof(Functions) == sizeof(void*) * 10);

struct ArmState {
    // Written by init without synchronisation, so init has to be done before other threads handle
    // requests.
    int32_t arm_on = 0;
    // Atomic because on and off change it while request threads read it. It guards no other data,
    // so relaxed order is enough.
    std::atomic<int32_t> report{0};
    zdl_handle_t library = nullptr;
    Functions fn{};
    arm_id_t app_id{};
    arm_app_start_handle_t app_handle = 0;
    arm_id_t tran_ids[kKinds]{};
};
ArmState g_arm;

bool reporting() { return g_arm.arm_on != 0 && g_arm.report.load(std::memory_order_relaxed) != 0; }

// Gives an empty text when the message function is not resolved or fails itself, so a failure can
// be logged at any stage of init.
std::string error_text(arm_error_t code) {
    char buf[ARM_MSG_BUFFER_LENGTH] = {};
    if (g_arm.fn.get_error_message == nullptr ||
        g_arm.fn.get_error_message(ARM_CHARSET_UTF8, code, buf) < 0) {
        return {};
    }
    // Ends the text even if the agent filled the whole buffer.
    buf[sizeof buf - 1] = '\0';
    return buf;
}

void log_failure(uint32_t msg, arm_error_t code) {
    std::string text = error_text(code);
    VRWEB_LOG(nsupper_svc_handle, WNS_S_ARM, VRW_SVC_WARNING, msg, "%d%s", code, text.c_str());
}

void log_kind_failure(uint32_t msg, const char* kind, arm_error_t code) {
    std::string text = error_text(code);
    VRWEB_LOG(nsupper_svc_handle, WNS_S_ARM, VRW_SVC_WARNING, msg, "%s%d%s", kind, code,
              text.c_str());
}

// Leaves the library open, because some failure paths in init must still call destroy_application
// before closing it.
void switch_off() {
    g_arm.report.store(0, std::memory_order_relaxed);
    g_arm.arm_on = 0;
}

// The table is emptied together with the handle, as its pointers lead into the unloaded library.
// getJunctionCorrelator relies on the nulls.
void close_library() {
    if (g_arm.library != nullptr) {
        zdlclose(g_arm.library);
        g_arm.library = nullptr;
    }
    g_arm.fn = Functions{};
}

// The library to load: [arm] library as an absolute path, a relative one against
// [server] server-root, by default libarm4.so in the install root's library directory.
std::string library_path() {
    const char* configured = vx_cfg.arm_library;
    if (configured == nullptr || *configured == '\0') {
        return ks_install_root() + "/" KS_INSTALL_LIBDIR "/libarm4.so";
    }
    if (configured[0] == '/') {
        return configured;
    }
    // With root "/opt/web" and "arm/libarm4.so" the result is "/opt/web/arm/libarm4.so". Without a
    // root the relative path is passed on as configured.
    std::string root = vx_cfg.server_server_root != nullptr ? vx_cfg.server_server_root : "";
    if (!root.empty() && root.back() != '/') {
        root.push_back('/');
    }
    return root + configured;
}

std::string make_uri(const char* scheme, const char* host, const char* path) {
    std::string uri = scheme;
    if (host != nullptr) {
        uri += host;
    }
    if (path != nullptr) {
        uri += path;
    }
    return uri;
}

// The sub-buffers of one start call.
struct StartBuffers {
    arm_subbuffer_tran_context_t context{};
    arm_subbuffer_arrival_time_t arrival{};
    arm_subbuffer_user_t user{};
    // One slot for each kind of sub-buffer; each add function may therefore be called at most once
    // per object.
    arm_subbuffer_t* list[3] = {};
    arm_buffer4_t buffer{0, list};

    void addContext(const char* const* values, int count, const char* uri) {
        context.header.format = ARM_SUBBUFFER_TRAN_CONTEXT;
        context.context_value_count = count;
        context.context_values = values;
        context.uri = uri;
        list[buffer.count++] = &context.header;
    }
    void addArrival(arm_arrival_time_t t) {
        arrival.header.format = ARM_SUBBUFFER_ARRIVAL_TIME;
        arrival.arrival_time = t;
        list[buffer.count++] = &arrival.header;
    }
    void addUser(const char* name) {
        // An unknown user adds no sub-buffer, so count stays as it was.
        if (name == nullptr) {
            return;
        }
        user.header.format = ARM_SUBBUFFER_USER;
        user.name = name;
        list[buffer.count++] = &user.header;
    }
};

// Returns true only when the handle may later be passed to stop; callers store the result as their
// active flag. Negative codes alone are failures.
bool start(Kind kind, const arm_correlator_t* parent, const StartBuffers& b,
           arm_tran_start_handle_t* handle, arm_correlator_t* correlator) {
    arm_error_t rc = g_arm.fn.start_transaction(g_arm.app_handle, &g_arm.tran_ids[kind], parent, 0,
                                                b.buffer.count > 0 ? &b.buffer : nullptr, handle,
                                                correlator);
    if (rc < 0) {
        // Failures of an empty request are logged under the web request's name.
        log_kind_failure(kStartTran, kind == kEmpty ? kKindNames[kWeb] : kKindNames[kind], rc);
        return false;
    }
    return true;
}

// A failed stop is only logged. Callers clear their active flag either way, so a handle is never
// stopped twice.
void stop(const char* kind, arm_tran_start_handle_t handle, arm_tran_status_t status) {
    arm_error_t rc = g_arm.fn.stop_transaction(handle, status, 0, nullptr);
    if (rc < 0) {
        log_kind_failure(kStopTran, kind, rc);
    }
}

}  // namespace

// Turns hex text into correlator bytes: "001CA0" gives 00 1C A0 and zeros for the rest. Needs an
// even number of digits, at least four and at most two per byte of the buffer. On failure the
// output is all zeros, never half filled.
bool arm_correlator_decode(const char* text, arm_correlator_t* out) {
    std::memset(out->opaque, 0, sizeof out->opaque);
    if (text == nullptr) {
        return false;
    }
    size_t n = std::strlen(text);
    if (n < 4 || n % 2 != 0 || n / 2 > sizeof out->opaque) {
        return false;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < n; i += 2) {
        int hi = nibble(text[i]);
        int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) {
            // Digits before the bad one have already been stored, so they are wiped.
            std::memset(out->opaque, 0, sizeof out->opaque);
            return false;
        }
        out->opaque[i / 2] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return true;
}

void VxArm::init() {
    // Either of the two settings is enough to turn ARM on.
    g_arm.arm_on = (vx_cfg.arm_enable_arm != 0 || vx_cfg.arm_enable != 0) ? 1 : 0;
    g_arm.report.store(vx_cfg.arm_report_transactions != 0 ? 1 : 0, std::memory_order_relaxed);
    if (g_arm.arm_on == 0) {
        return;
    }
    std::string path = library_path();
    g_arm.library = zdlopen(path.c_str());
    if (g_arm.library == nullptr) {
        const char* text = nullptr;
        int code = zdlerror(&text);
        VRWEB_LOG(nsupper_svc_handle, WNS_S_ARM, VRW_SVC_WARNING, kLoadLibrary, "%s%d%s",
                  path.c_str(), code, text);
        switch_off();
        return;
    }
    // Treats the struct as an array of pointers, which the size check beside kFunctionNames backs
    // up.
    void** slots = reinterpret_cast<void**>(&g_arm.fn);
    for (size_t i = 0; i < 10; ++i) {
        slots[i] = zdlsym(g_arm.library, kFunctionNames[i]);
        if (slots[i] == nullptr) {
            const char* text = nullptr;
            int code = zdlerror(&text);
            VRWEB_LOG(nsupper_svc_handle, WNS_S_ARM, VRW_SVC_WARNING, kMissingFunction, "%s%d%s",
                      kFunctionNames[i], code, text);
            // The flags go down before the table is emptied, so later calls return early instead
            // of calling through a null pointer.
            switch_off();
            close_library();
            return;
        }
    }
    std::memset(&g_arm.app_id, 0, sizeof g_arm.app_id);
    arm_error_t rc = g_arm.fn.register_application(kAppName, nullptr, 0, nullptr, &g_arm.app_id);
    // Nothing was registered, so unlike the failures further down there is no application to
    // destroy.
    if (rc < 0) {
        log_failure(kRegisterApp, rc);
        switch_off();
        close_library();
        return;
    }
    for (int k = 0; k < kKinds; ++k) {
        arm_subbuffer_tran_identity_t identity{};
        identity.header.format = ARM_SUBBUFFER_TRAN_IDENTITY;
        if (k == kJunction) {
            identity.identity_property_count = 1;
            identity.identity_property_names = kJunctionProps;
        } else if (k == kIcap) {
            identity.identity_property_count = 2;
            identity.identity_property_names = kIcapProps;
        }
        // List and buffer live only for this pass of the loop, long enough for the registration
        // call that reads them. Kinds without properties pass no buffer at all.
        arm_subbuffer_t* list[1] = {&identity.header};
        arm_buffer4_t buffer{1, list};
        rc = g_arm.fn.register_transaction(&g_arm.app_id, kKindNames[k], nullptr, 0,
                                           identity.identity_property_count > 0 ? &buffer : nullptr,
                                           &g_arm.tran_ids[k]);
        if (rc < 0) {
            log_kind_failure(kRegisterTran, kKindNames[k], rc);
            switch_off();
            // Destroying comes before closing, since the function called here lives in the
            // library.
            g_arm.fn.destroy_application(&g_arm.app_id, 0, nullptr);
            close_library();
            return;
        }
    }
    rc = g_arm.fn.start_application(&g_arm.app_id, vx_cfg.arm_app_group, vx_cfg.arm_app_instance, 0,
                                    nullptr, &g_arm.app_handle);
    if (rc < 0) {
        log_failure(kStartApp, rc);
        switch_off();
        g_arm.fn.destroy_application(&g_arm.app_id, 0, nullptr);
        close_library();
        return;
    }
    VRWEB_LOG(nsupper_svc_handle, WNS_S_ARM, VRW_SVC_NOTICE, kInitialized, "");
}

void VxArm::cleanup() {
    // Cleared first, so that no new arrival times are taken while the application is being
    // stopped.
    g_arm.report.store(0, std::memory_order_relaxed);
    if (g_arm.arm_on == 0 || g_arm.library == nullptr) {
        // Also covers a failed init, which has already undone its own steps.
        return;
    }
    arm_error_t rc = g_arm.fn.stop_application(g_arm.app_handle, 0, nullptr);
    if (rc < 0) {
        log_failure(kStopApp, rc);
    }
    // Tried even when the stop failed. The library stays open and the function table filled.
    rc = g_arm.fn.destroy_application(&g_arm.app_id, 0, nullptr);
    if (rc < 0) {
        log_failure(kDestroyApp, rc);
    }
}

// Needs no request record, so the time can be taken before there is one; setArrivalTime then hands
// it over.
bool VxArm::getArrivalTime(arm_arrival_time_t* time) {
    if (!reporting()) {
        return false;
    }
    arm_error_t rc = g_arm.fn.get_arrival_time(time);
    if (rc < 0) {
        log_kind_failure(kArrival, kKindNames[kWeb], rc);
        return false;
    }
    return true;
}

void VxArm::setArrivalTime(VxArm* r, bool taken, arm_arrival_time_t time) {
    // Reporting is tested again: if it was turned off after the time was taken, the time is
    // dropped and the request goes unreported.
    if (reporting() && taken) {
        r->arrival = time;
        r->has_arrival = 1;
    } else {
        r->has_arrival = 0;
    }
}

// Tests arm_on and not report, so a request that already holds its arrival time is still followed
// after reporting is turned off.
bool VxArm::hasArrivalTime(const VxArm* r) { return g_arm.arm_on != 0 && r->has_arrival != 0; }

void VxArm::startWebRequest(VxArm* r, bool https, const char* host, const char* path,
                            const char* correlator) {
    if (g_arm.arm_on == 0 || r->has_arrival == 0) {
        r->web_active = 0;
        return;
    }
    // An arrival time serves one start only; a second start without a new one leaves the request
    // inactive.
    r->has_arrival = 0;
    std::string uri = make_uri(https ? "HTTPS://" : "HTTP://", host, path);
    arm_correlator_t parent;
    // Stays null for a request without a usable correlator, which then starts a transaction with
    // no parent. A malformed correlator costs a warning, not the transaction.
    const arm_correlator_t* parent_ptr = nullptr;
    if (correlator != nullptr && vx_cfg.arm_accept_correlators != 0) {
        if (arm_correlator_decode(correlator, &parent)) {
            parent_ptr = &parent;
        } else {
            VRWEB_LOG(nsupper_svc_handle, WNS_S_ARM, VRW_SVC_WARNING, kBadCorrelator, "%s",
                      correlator);
        }
    }
    StartBuffers b;
    b.addContext(nullptr, 0, uri.c_str());
    b.addArrival(r->arrival);
    r->web_active = start(kWeb, parent_ptr, b, &r->web_handle, &r->web_correlator) ? 1 : 0;
}

// Shares web_handle and web_active with the web request, so stopWebRequest ends this one too. It
// takes no correlator and offers no URI.
void VxArm::startEmptyRequest(VxArm* r) {
    if (g_arm.arm_on == 0 || r->has_arrival == 0) {
        return;
    }
    r->has_arrival = 0;
    StartBuffers b;
    b.addArrival(r->arrival);
    r->web_active = start(kEmpty, nullptr, b, &r->web_handle, nullptr) ? 1 : 0;
}

bool VxArm::isWebRequestActive(const VxArm* r) { return g_arm.arm_on != 0 && r->web_active != 0; }

void VxArm::stopWebRequest(VxArm* r) {
    if (g_arm.arm_on == 0 || r->web_active == 0) {
        return;
    }
    stop(kKindNames[kWeb], r->web_handle, ARM_STATUS_GOOD);
    r->web_active = 0;
}

// Clears the flag before anything else, so a time left from an earlier attempt cannot be used by
// startAuthenticate.
void VxArm::getAuthArrivalTime(VxArm* r) {
    r->has_auth_arrival = 0;
    if (g_arm.arm_on == 0 || r->web_active == 0) {
        return;
    }
    arm_error_t rc = g_arm.fn.get_arrival_time(&r->auth_arrival);
    if (rc < 0) {
        log_kind_failure(kArrival, kKindNames[kAuth], rc);
        return;
    }
    r->has_auth_arrival = 1;
}

void VxArm::startAuthenticate(VxArm* r, bool authenticated, bool https, const char* user,
                              const char* host, const char* path) {
    if (g_arm.arm_on == 0 || r->has_auth_arrival == 0) {
        return;
    }
    // Used up even when authentication failed; such an attempt is not reported.
    r->has_auth_arrival = 0;
    if (!authenticated) {
        return;
    }
    std::string uri = make_uri(https ? "HTTPS://" : "HTTP://", host, path);
    StartBuffers b;
    b.addContext(nullptr, 0, uri.c_str());
    b.addArrival(r->auth_arrival);
    b.addUser(user);
    arm_tran_start_handle_t handle = 0;
    arm_correlator_t correlator;
    // Called once the outcome is known, so the transaction is started and stopped at once; the
    // arrival time passed along marks its real beginning. The correlator is needed for nothing
    // afterwards and is dropped.
    if (start(kAuth, &r->web_correlator, b, &handle, &correlator)) {
        stop(kKindNames[kAuth], handle, ARM_STATUS_GOOD);
    }
}

void VxArm::startJunctionRequest(VxArm* r, const char* junction, bool https, bool local,
                                 const char* user, const char* server, const char* uri) {
    if (g_arm.arm_on == 0 || r->web_active == 0) {
        r->jct_active = 0;
        return;
    }
    // The record holds one junction handle. A transaction still open, as when a request is sent
    // again, is closed as failed before its handle is overwritten.
    if (r->jct_active != 0) {
        stop(kKindNames[kJunction], r->jct_handle, ARM_STATUS_FAILED);
        r->jct_active = 0;
    }
    std::string full = make_uri(local ? "FILE://" : https ? "HTTPS://" : "HTTP://", server, uri);
    // A missing name becomes an empty string, because the kind was registered with one property
    // and a value is passed for it.
    const char* values[1] = {junction != nullptr ? junction : ""};
    StartBuffers b;
    b.addContext(values, 1, full.c_str());
    b.addUser(user);
    r->jct_active =
        start(kJunction, &r->web_correlator, b, &r->jct_handle, &r->jct_correlator) ? 1 : 0;
}

bool VxArm::isJunctionRequestActive(const VxArm* r) {
    return g_arm.arm_on != 0 && r->jct_active != 0;
}

void VxArm::stopJunctionRequest(VxArm* r, arm_tran_status_t status) {
    if (g_arm.arm_on == 0 || r->jct_active == 0) {
        return;
    }
    stop(kKindNames[kJunction], r->jct_handle, status);
    r->jct_active = 0;
}

// Returns the correlator as upper-case hex in memory from xmalloc that the caller must release, or
// null when no junction transaction is active or the length cannot be had.
char* VxArm::getJunctionCorrelator(const VxArm* r) {
    if (r->jct_active == 0 || g_arm.fn.get_correlator_length == nullptr) {
        return nullptr;
    }
    arm_correlator_length_t length = 0;
    arm_error_t rc = g_arm.fn.get_correlator_length(&r->jct_correlator, &length);
    if (rc < 0) {
        log_failure(kCorrLength, rc);
        return nullptr;
    }
    if (length < 0 || length > ARM_CORR_MAX_LENGTH) {
        // An agent's length beyond the correlator buffer would read past it.
        length = length < 0 ? 0 : ARM_CORR_MAX_LENGTH;
    }
    static const char digits[] = "0123456789ABCDEF";
    // Two digits per byte and the terminator: a length of 4 takes 9 bytes, and 0 gives an empty
    // string.
    char* text = static_cast<char*>(xmalloc(static_cast<uint64_t>(length) * 2 + 1));
    for (int i = 0; i < length; ++i) {
        // The high half comes first, the order arm_correlator_decode reads: byte 0x1C becomes
        // "1C".
        text[2 * i] = digits[r->jct_correlator.opaque[i] >> 4];
        text[2 * i + 1] = digits[r->jct_correlator.opaque[i] & 0xF];
    }
    text[2 * length] = '\0';
    return text;
}

void VxArm::startICAPRequest(VxArm* r, const char* resource, const char* method,
                             const char* uri) {
    if (g_arm.arm_on == 0 || r->web_active == 0) {
        r->icap_active = 0;
        return;
    }
    // As with junctions, an open transaction is closed as failed before its handle is replaced.
    if (r->icap_active != 0) {
        stop(kKindNames[kIcap], r->icap_handle, ARM_STATUS_FAILED);
        r->icap_active = 0;
    }
    // The order follows kIcapProps: resource, then method.
    const char* values[2] = {resource != nullptr ? resource : "", method != nullptr ? method : ""};
    StartBuffers b;
    b.addContext(values, 2, uri != nullptr ? uri : "");
    r->icap_active =
        start(kIcap, &r->web_correlator, b, &r->icap_handle, &r->icap_correlator) ? 1 : 0;
}

void VxArm::stopICAPRequest(VxArm* r, arm_tran_status_t status) {
    if (g_arm.arm_on == 0 || r->icap_active == 0) {
        return;
    }
    stop(kKindNames[kIcap], r->icap_handle, status);
    r->icap_active = 0;
}

// Turns on reporting only; ARM itself stays off if it was not configured or init failed, and that
// is what the disabled code tells.
uint32_t VxArm::on() {
    if (g_arm.arm_on == 0) {
        return VX_ARM_DISABLED;
    }
    int32_t expected = 0;
    // The exchange tests and sets in one step, so of two simultaneous calls one gets 0 and the
    // other "already on".
    if (!g_arm.report.compare_exchange_strong(expected, 1, std::memory_order_relaxed)) {
        return VX_ARM_ALREADY_ON;
    }
    return 0;
}

// Looks at report alone, not at arm_on. Transactions already started keep running to their normal
// stop.
uint32_t VxArm::off() {
    int32_t expected = 1;
    if (!g_arm.report.compare_exchange_strong(expected, 0, std::memory_order_relaxed)) {
        return VX_ARM_ALREADY_OFF;
    }
    return 0;
}
