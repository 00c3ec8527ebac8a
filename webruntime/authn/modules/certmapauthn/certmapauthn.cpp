// The certificate-mapping add-on vrwcertmapauthn: entry points of the authentication layer
// for the method "ssl". A certificate's elements become an XML document, the administrator's
// XSLT rule maps it to a DN, a user name or a registry search, and the user's identity goes
// back to the layer. pam_sm_init runs before any authentication; afterwards the module state
// is only read, and authentications run on many threads.
#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/kobr/kobr.h"
#include "platform/ksira/ksira.h"
#include "platform/ksz/zstanza_file_properties.h"
#include "webruntime/authn/authmech.h"
#include "webruntime/authn/modules/certmapauthn/certmap_status.h"
#include "webruntime/authn/modules/certmapauthn/certmap_trace.h"
#include "webruntime/authn/modules/certmapauthn/rules_engine.h"
#include "webruntime/authn/modules/certmapauthn/user_registry.h"
#include "webruntime/ksauthnv2/ksauthnv2.h"

namespace {

// Answers the authentication layer's calls for client certificates. pam_sm_init joins its
// arguments into one string, finds the rule file in them or in a configuration file, loads the
// rule and creates the registry object. pam_sm_authenticate then checks the method, maps the
// certificate to a DN, checks time-of-day access and attaches the identity record to the handle.
// Both work on one process-wide Module, whose initialised flag must be set before an
// authentication goes further. Failures come back as PAM codes, mostly with a more detailed status
// stored on the handle.
constexpr char kDebug[] = "debug=";
constexpr char kRule[] = "rule=";
constexpr char kCfgFile[] = "cfgfile=";
constexpr char kMethod[] = "ssl";
constexpr char kNoMatch[] = "no-matching-rule";
constexpr char kMechanism[] = "SSL Client Certificate";
constexpr char kUtf8[] = "KQ-UTF8";

// pam_sm_init writes this state and authentications read it. The once_flag lasts as long as the
// process, so a repeated pam_sm_init does not bring the first-authentication work back.
struct Module {
    std::string debug_arg;
    std::string cfgfile_arg;
    std::string rules_file;
    std::atomic<bool> initialised{false};
    VRWCertRulesEngine engine;
    VRWCertUserRegistry* registry = nullptr;  // made by pam_sm_init, never destroyed
    std::once_flag first_authentication;
};

Module& module() {
    // A function-local static is built on first use, and the language makes that safe when several
    // threads arrive together.
    static Module m;
    return m;
}

void set_status(ks_pam_handle_t* h, uint32_t status) {
    // The number itself travels in the pointer and nothing is allocated, hence the null cleanup
    // function.
    ks_pam_set_data(h, KQ_STATUS, reinterpret_cast<void*>(static_cast<uintptr_t>(status)), nullptr);
}

}  // namespace

// The value of a keyword in the joined arguments: from behind the keyword to the nearest later
// "debug=" or "rule=", or the end, less trailing white space (its first character is kept).
std::string vrw_certmap_arg_value(const std::string& joined, const char* keyword) {
    // For "rule=/a/b.xsl debug=5 " and "rule=" the value starts at 5 and "debug=" is found at 14;
    // trimming the space leaves "/a/b.xsl".
    size_t at = joined.find(keyword);
    if (at == std::string::npos) {
        return "";
    }
    size_t start = at + std::strlen(keyword);
    size_t end = joined.size();
    for (const char* stop : {kDebug, kRule}) {
        size_t next = joined.find(stop, start);
        if (next != std::string::npos && next < end) {
            end = next;
        }
    }
    while (end > start + 1 && std::isspace(static_cast<unsigned char>(joined[end - 1]))) {
        --end;
    }
    return joined.substr(start, end - start);
}

namespace {

// True when the text holds an "=" after its first character that no backslash precedes.
bool has_unescaped_equals(const std::string& text) {
    // Tells a DN from a plain user name: "CN=x" gives true, while "a\=b" and "=x" give false.
    for (size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '=' && text[i - 1] != '\\') {
            return true;
        }
    }
    return false;
}

void trace_elements(const vrw_cert_info_t& info) {
    // Leaves before walking the elements when none of the lines would be written.
    if (certmap_trace_level() < 5) {
        return;
    }
    for (uint32_t i = 0; i < info.count && info.items != nullptr; ++i) {
        const vrw_cert_elem_t& e = info.items[i];
        auto id = static_cast<uint32_t>(e.type);
        // The DER elements hold binary data, which is no text to print.
        if (e.length < 0 || id == VRW_CERT_DER || id == VRW_CERT_DER_SUBJECT_DN ||
            id == VRW_CERT_DER_ISSUER_DN) {
            continue;
        }
        const char* v = static_cast<const char*>(e.value);
        if (e.length > 0) {
            CERTMAP_TRACE(5, "  %d: %.*s\n", e.type, e.length, v != nullptr ? v : "");
        } else {
            CERTMAP_TRACE(5, "  %d: %s\n", e.type, v != nullptr ? v : "");
        }
    }
}

// The certificate's user DN in *dn; 0, or the PAM code to answer (with "KQ-STATUS" set).
int map_certificate(ks_pam_handle_t* h, std::string* dn) {
    Module& m = module();
    const void* data = nullptr;
    int rc = ks_pam_get_data(h, KQ_AUTH_INFO, &data);
    const auto* info = static_cast<const kqauthn_info_t*>(data);
    if (rc != KS_PAM_SUCCESS || info == nullptr || info->data == nullptr) {
        // A successful call that brought no data is turned into an error code; otherwise the
        // caller would read 0 as a mapped certificate.
        rc = rc != KS_PAM_SUCCESS ? rc : KS_PAM_NO_MODULE_DATA;
        CERTMAP_TRACE(1, "  Failed to retrieve info from the PAM handle: %d(%p)\n", rc,
                      reinterpret_cast<void*>(static_cast<intptr_t>(rc)));
        return rc;
    }
    const auto& cert = *static_cast<const vrw_cert_info_t*>(info->data);
    trace_elements(cert);
    std::string result;
    // Whatever the engine's own status, the layer is told that the certificate matched no one; the
    // real number appears in the trace.
    if (uint32_t st = m.engine.evaluate(cert, &result); st != 0) {
        CERTMAP_TRACE(1, "  Failed to evaluate the rule: %d(%p)\n", static_cast<int>(st),
                      reinterpret_cast<void*>(static_cast<uintptr_t>(st)));
        set_status(h, CERTMAP_E_NO_MATCH);
        return CERTMAP_PAM_FAILURE;
    }
    // The marker refuses the certificate wherever it occurs in the result, not just when it is the
    // whole result.
    if (result.find(kNoMatch) != std::string::npos || result.empty()) {
        // An empty result ("!!") names no one either.
        certmap_message("kqauthn", CERTMAP_SEV_WARNING, CERTMAP_M_NO_MATCH, "%s", result.c_str());
        set_status(h, CERTMAP_E_NO_MATCH);
        return CERTMAP_PAM_FAILURE;
    }
    std::string found;
    // The registry decides what kind of result this is: CERTMAP_S_NOT_SEARCH means the rule's text
    // is itself the identity and is used unchanged.
    uint32_t st = m.registry->search(result, &found);
    if (st == CERTMAP_S_NOT_SEARCH) {
        *dn = result;
        return 0;
    }
    if (st != 0 || found.empty()) {
        certmap_message("kqauthn", CERTMAP_SEV_WARNING, CERTMAP_M_NO_MATCH, "%s", result.c_str());
        set_status(h, CERTMAP_E_NO_MATCH);
        return CERTMAP_PAM_FAILURE;
    }
    // A search may return a DN or a user name. An unescaped "=" marks a DN, which needs no further
    // lookup.
    if (has_unescaped_equals(found)) {
        *dn = found;
        return 0;
    }
    char* user_dn = nullptr;
    st = ira_get_dn_utf8(0, found.c_str(), &user_dn);
    if (st != 0) {
        CERTMAP_TRACE(1, "  Failed to get user's DN: %d(0x%x)\n", static_cast<int>(st), st);
        // Freed on failure as well, in case the call left a string behind; free accepts null.
        std::free(user_dn);
        return static_cast<int>(st);
    }
    // Success without a DN leaves the found name as the identity.
    if (user_dn == nullptr) {
        *dn = found;
        return 0;
    }
    CERTMAP_TRACE(5, "User DN: %s\n", user_dn);
    *dn = user_dn;
    // The string has been copied into *dn by now, so the C buffer can go.
    std::free(user_dn);
    return 0;
}

// Hands the identity to the layer: 0, or the status for "KQ-STATUS".
uint32_t attach_identity(ks_pam_handle_t* h, const std::string& dn) {
    // Zeroed memory lets the cleanup function run on a record that is only partly filled, as the
    // error paths below do.
    auto* record = static_cast<kqauthn_ident_info_t*>(std::calloc(1, sizeof(kqauthn_ident_info_t)));
    if (record == nullptr) {
        certmap_message("kqauthn", CERTMAP_SEV_ERROR, CERTMAP_E_NO_MEMORY, "%s", "");
        return 5;
    }
    record->kind = kobr_is_registry() != 0 ? 2 : 1;
    // The record outlives this call, so it gets its own copy of the DN.
    record->identity = strdup(dn.c_str());
    record->text3 = strdup(kMechanism);
    if (record->identity == nullptr || record->text3 == nullptr) {
        authmech_ident_cleanup(h, record, 0);
        certmap_message("kqauthn", CERTMAP_SEV_ERROR, CERTMAP_E_NO_MEMORY, "%s", "");
        return 5;
    }
    authmech_tagvalue_list* tags = nullptr;
    uint32_t st = 0;
    authmech_add_extcred_tags(dn.c_str(), &tags, &st);
    // The attribute array moves into the record and only the list's shell is freed. This happens
    // before st is looked at, so that on failure the cleanup finds the attributes in the record.
    if (tags != nullptr) {
        record->count = static_cast<int32_t>(tags->count);
        record->attrs = tags->attrs;
        std::free(tags);
    }
    if (st != 0) {
        CERTMAP_TRACE(1, "  Failed to add the tag/value data: %ld(%p)\n", static_cast<long>(st),
                      reinterpret_cast<void*>(static_cast<uintptr_t>(st)));
        authmech_ident_cleanup(h, record, 0);
        return CERTMAP_PAM_FAILURE;
    }
    // On success the handle takes over the record together with its cleanup function; on failure
    // it is still ours and is released here.
    int rc = ks_pam_set_data(h, KQ_IDENT_INFO, record, authmech_ident_cleanup);
    if (rc != KS_PAM_SUCCESS) {
        CERTMAP_TRACE(1, "  Failed to set the identity info: %ld(%p)\n", static_cast<long>(rc),
                      reinterpret_cast<void*>(static_cast<intptr_t>(rc)));
        authmech_ident_cleanup(h, record, 0);
        return static_cast<uint32_t>(rc);
    }
    return 0;
}

void first_authentication() {
    Module& m = module();
    // A failed registration does not stop the authentication; trace lines simply keep going to
    // standard output.
    if (uint32_t st = certmap_trace_register(); st != 0) {
        std::printf("certmapauthn: the trace component could not be registered (0x%08x)\n", st);
    }
    CERTMAP_TRACE(8, "Trace component has been registered!");
    // Also reported without refusing the user. As the function returns normally, call_once counts
    // it as done and does not repeat it.
    if (uint32_t st = m.registry->initialize(); st != 0) {
        std::printf("certmapauthn: the user registry could not be prepared (0x%08x)\n", st);
    }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int pam_sm_init(ks_pam_handle_t* h, int, int argc,
                                                        const char** argv) {
    Module& m = module();
    CERTMAP_TRACE(9, "pam_sm_init(certmapauthn) entry\n");
    // Cleared first, so that an early return below leaves the module refusing authentications.
    m.initialised = false;
    std::string joined;
    // A null argument counts as empty. The space behind each argument keeps neighbours apart and
    // is trimmed off again when a value is cut out.
    for (int i = 0; i < argc; ++i) {
        joined.append(argv[i] != nullptr ? argv[i] : "");
        joined.push_back(' ');
    }
    // Read before anything else, so that the chosen level already applies to the rest of the
    // start.
    m.debug_arg = vrw_certmap_arg_value(joined, kDebug);
    if (!m.debug_arg.empty()) {
        certmap_set_log_level(static_cast<uint32_t>(std::atoi(m.debug_arg.c_str())));
        CERTMAP_TRACE(1, "pam_sm_init(certmapauthn): setting debug to level %d\n",
                      static_cast<int>(certmap_log_level()));
    }
    if (int rc = ks_pam_set_data(h, kUtf8, reinterpret_cast<void*>(1), nullptr); rc != KS_PAM_SUCCESS) {
        CERTMAP_TRACE(1, "  Failed to set pam data for UTF-8 mode: %d(%p)\n", rc,
                      reinterpret_cast<void*>(static_cast<intptr_t>(rc)));
        return rc;
    }
    m.cfgfile_arg = vrw_certmap_arg_value(joined, kCfgFile);
    m.rules_file.clear();
    // A configuration file takes precedence: "rule=" is looked at only when no "cfgfile=" value
    // was given.
    if (!m.cfgfile_arg.empty()) {
        try {
            ZStanzaFileProperties_7_0_0 props(m.cfgfile_arg.c_str());
            const char* level = props.getProperty("cert-map-authn", "debug-level");
            // The file's level replaces the one from "debug=", and a file without the property
            // sets it to 0.
            certmap_set_log_level(level != nullptr ? static_cast<uint32_t>(std::atoi(level)) : 0);
            const char* rules = props.getProperty("cert-map-authn", "rules-file");
            if (rules != nullptr && *rules != '\0') {
                m.rules_file = rules;
            }
        } catch (const ZException_7_0_0&) {
            CERTMAP_TRACE(1, "  Failed to load the configuration data: %d(%p)!\n",
                          static_cast<int>(CERTMAP_E_BAD_ARGUMENT),
                          reinterpret_cast<void*>(static_cast<uintptr_t>(CERTMAP_E_BAD_ARGUMENT)));
            set_status(h, CERTMAP_E_BAD_ARGUMENT);
            return CERTMAP_PAM_FAILURE;
        }
    } else {
        m.rules_file = vrw_certmap_arg_value(joined, kRule);
    }
    if (m.rules_file.empty()) {
        // Without a rule the module could only refuse every certificate: fail the start.
        CERTMAP_TRACE(1, "  No rule file was supplied to the CDAS!\n");
        certmap_message("kqauthn", CERTMAP_SEV_ERROR, CERTMAP_E_GENERAL, "%s", "");
        set_status(h, CERTMAP_E_GENERAL);
        return CERTMAP_PAM_FAILURE;
    }
    if (uint32_t st = m.engine.initialize(m.rules_file.c_str()); st != 0) {
        CERTMAP_TRACE(1, "  Failed to initialize the rules engine: %d(%p)!\n", static_cast<int>(st),
                      reinterpret_cast<void*>(static_cast<uintptr_t>(st)));
        set_status(h, st);
        return CERTMAP_PAM_FAILURE;
    }
    // Kept across repeated calls, so a registry object that is already in use is not replaced.
    if (m.registry == nullptr) {
        if (kobr_is_registry() != 0) {
            // nothrow turns a failed allocation into a null pointer, handled below, instead of an
            // exception leaving a C entry point.
            m.registry = new (std::nothrow) VRWCertADUserRegistry();
        } else {
            m.registry = new (std::nothrow) VRWCertLDAPUserRegistry();
        }
        if (m.registry == nullptr) {
            certmap_message("kqauthn", CERTMAP_SEV_ERROR, CERTMAP_E_NO_MEMORY, "%s", "");
            set_status(h, CERTMAP_E_NO_MEMORY);
            return CERTMAP_PAM_FAILURE;
        }
    }
    // Set last: a thread that reads true also sees the rule and the registry stored before it.
    m.initialised = true;
    CERTMAP_TRACE(9, "pam_sm_init(certmapauthn) exit - success\n");
    return 0;
}

__attribute__((visibility("default"))) int pam_sm_authenticate(ks_pam_handle_t* h, int, int,
                                                                const char**) {
    Module& m = module();
    CERTMAP_TRACE(9, "pam_sm_authenticate(certmapauthn) entry\n");
    if (!m.initialised) {
        CERTMAP_TRACE(1, "The authentication module has not been initialised!\n");
        return CERTMAP_PAM_FAILURE;
    }
    // Comes after the initialised check because the function uses the registry that pam_sm_init
    // creates. Threads arriving meanwhile wait until it has finished.
    std::call_once(m.first_authentication, first_authentication);
    const void* method = nullptr;
    int rc = ks_pam_get_item(h, KS_PAM_KQ_METHOD, &method);
    if (rc != KS_PAM_SUCCESS || method == nullptr) {
        // As with the certificate data, success without a method must not be returned as 0.
        rc = rc != KS_PAM_SUCCESS ? rc : KS_PAM_BAD_ITEM;
        CERTMAP_TRACE(1, "  No method found in the PAM handle!\n");
        CERTMAP_TRACE(1, "  Failed to validate the authn method: %d(%p)\n", rc,
                      reinterpret_cast<void*>(static_cast<intptr_t>(rc)));
        return rc;
    }
    // The comparison ignores case, so "SSL" is served too; another method gets the not-served code
    // rather than a failure.
    if (strcasecmp(static_cast<const char*>(method), kMethod) != 0) {
        CERTMAP_TRACE(1, "  Invalid authentication method: %s (%s)\n",
                      static_cast<const char*>(method), kMethod);
        CERTMAP_TRACE(1, "  Failed to validate the authn method: %d(%p)\n", CERTMAP_PAM_NOT_SERVED,
                      reinterpret_cast<void*>(static_cast<intptr_t>(CERTMAP_PAM_NOT_SERVED)));
        return CERTMAP_PAM_NOT_SERVED;
    }
    std::string dn;
    if (rc = map_certificate(h, &dn); rc != 0) {
        CERTMAP_TRACE(1, "  Failed to map the SSL certificate to a DN: %d(%p)\n", rc,
                      reinterpret_cast<void*>(static_cast<intptr_t>(rc)));
        return rc;
    }
    // Checked before the identity is attached, so a user refused at this hour leaves no identity
    // record on the handle.
    if (uint32_t st = authmech_check_tod_access(dn.c_str()); st != 0) {
        CERTMAP_TRACE(1, "  TOD access check failed: %d(%p)\n", static_cast<int>(st),
                      reinterpret_cast<void*>(static_cast<uintptr_t>(st)));
        set_status(h, st);
        return CERTMAP_PAM_FAILURE;
    }
    if (uint32_t st = attach_identity(h, dn); st != 0) {
        CERTMAP_TRACE(1, "  Failed to attach the identity: %d(%p)\n", static_cast<int>(st),
                      reinterpret_cast<void*>(static_cast<uintptr_t>(st)));
        set_status(h, st);
        return CERTMAP_PAM_FAILURE;
    }
    CERTMAP_TRACE(9, "pam_sm_authenticate(certmapauthn) exit - success\n");
    return 0;
}

__attribute__((visibility("default"))) int pam_sm_chauthtok(ks_pam_handle_t* h, int, int,
                                                             const char**) {
    // A certificate login has no password to change here, so the request is refused without
    // looking at the arguments.
    set_status(h, CERTMAP_E_CHAUTHTOK);
    return CERTMAP_PAM_FAILURE;
}
}
