// Derived settings and configuration checks of the reverse proxy's start-up.
#include "reverseproxy/daemon/init/config_derived.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/transformation/http_transformation.h"
#include "reverseproxy/daemon/init/config_auth.h"
#include "reverseproxy/daemon/init/config_data_log.h"
#include "reverseproxy/daemon/init/config_items.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/init/name_value_list.h"
#include "reverseproxy/daemon/ras/httplog_format.h"
#include "reverseproxy/daemon/credscache/vx_cookie_jar.h"
#include "reverseproxy/daemon/credscache/vx_auth_challenge_rules.h"
#include "reverseproxy/daemon/http/filters/modules/compression/compress_config.h"
#include "reverseproxy/daemon/templates/custom_redirect.h"
#include "reverseproxy/datastreams/buffered_duplex_stream.h"
#include "reverseproxy/datastreams/socket_util.h"
#include "reverseproxy/utils/cfgfile/config_interface.h"
#include "reverseproxy/utils/datastructures/tildewall.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/authn/failover/failover_cookie.h"
#include "webruntime/webcore/inet_check.h"
#include "webruntime/webcore/timed_io.h"
#include "webruntime/webcore/utf8.h"
#include "webruntime/webcore/vrwtrace.h"

// Turns the loaded settings in vx_cfg into the values the daemon works with and refuses
// combinations it cannot start with. config_derive_settings drives the work: it calls the helpers
// in a fixed order, and they write results to vx_derived, correct vx_cfg in place, or log the
// entry at fault and end the process. Later steps rest on earlier ones, as the failover engine is
// given the IP support level derived well before it. Text settings are heap strings, so a replaced
// one is freed and its successor must be heap memory too. The handle below stays null unless
// failover is switched on.
vrw_failover_handle_t vx_failover_handle = nullptr;

namespace {

constexpr uint32_t kFatal = VRW_SVC_FATAL | VRW_SVC_ACTION_EXIT_ERROR;
constexpr uint32_t kAssumedValue = 0x38CF013C;     // NTXWA0316W
constexpr uint32_t kNoIpv6 = 0x38CF0158;           // NTXWA0344I
constexpr uint32_t kOutOfRange = 0x38CF07E8;       // NTXWA2024E
constexpr uint32_t kPkcs11Missing = 0x38CF07F2;    // NTXWA2034E
constexpr uint32_t kNoHostName = 0x38CFC56F;       // "Can't determine host name"
constexpr uint32_t kDefaultRealm = 0x38CF0137;     // the default Basic realm
constexpr uint32_t kBadIpLevel = 0x389831C7;       // NTXAD0455E
constexpr uint32_t kDisplacedWithV6 = 0x389831C8;  // NTXAD0456E
constexpr uint32_t kBadEntry = 0x3898319C;         // NTXAD0412E
constexpr uint32_t kBadPingMethod = 0x389D520D;    // NTXCF0525W
constexpr uint32_t kPingDefault = 0x389D520E;      // NTXCF0526I
constexpr uint32_t kSharedDomainCookie = 0x389D5211;  // NTXCF0529E
constexpr uint32_t kLoginRedirect = 0x389D5212;       // NTXCF0530E
constexpr uint32_t kSignoffUri = 0x389D5213;          // NTXCF0531E
constexpr uint32_t kUserAgents = 0x389D5214;          // NTXCF0532E

bool is_set(const char* text) {
    return text != nullptr && *text != '\0';
}

// The one non-zero status of the failover set-up that does not end the start.
constexpr uint32_t kNoFailoverKey = 0x38CF07C0;  // NTXWA1984W: no failover key file named

// The failover engine's keys that [failover] may leave out, and what the daemon assumes for
// them. Without "failover-cookies-keyfile" the engine warns and the daemon runs without
// failover cookies, as it did before the engine was wired in.
const char* const kFailoverDefaults[][2] = {
    {"failover-cookies-keyfile", ""},
    {"failover-cookie-lifetime", "60"},
    {"enable-failover-cookie-for-domain", "no"},
    {"failover-update-cookie", "-1"},
    {"failover-require-lifetime-timestamp-validation", "no"},
    {"failover-require-activity-timestamp-validation", "no"},
    {"use-utf8", "yes"},
};

// Entry loader handed to the failover engine. The file is asked first, so a written entry wins
// over the table. When that load fails, the built-in value is used, but just for the exact stanza
// name "failover" and a key of the table; other failures are passed on as false. Example: with no
// failover-cookie-lifetime in the file, the engine gets the one-element list {"60"}.
bool load_failover_entry(const char* source, const char* stanza, const char* qualifier,
                         const char* entry, char*** values, int flags) {
    if (ksw_load_entry(source, stanza, qualifier, entry, values, flags)) {
        return true;
    }
    if (stanza == nullptr || strcmp(stanza, "failover") != 0 || entry == nullptr) {
        return false;
    }
    for (const auto& d : kFailoverDefaults) {
        if (strcmp(d[0], entry) == 0) {
            // Two slots from calloc: the value and the null that ends the list. Both the list and
            // the string are heap memory because the engine hands them back to the same release
            // function as a list read from the file.
            auto** v = static_cast<char**>(calloc(2, sizeof(char*)));
            if (v == nullptr || (v[0] = strdup(d[1])) == nullptr) {
                free(v);
                return false;
            }
            *values = v;
            return true;
        }
    }
    return false;
}

// The members are set by position: load entry, release entry, load stanza, release stanza. The
// first is replaced by the loader with defaults; the other three are the stock functions.
const ksw_config_interface_s kFailoverConfig = {load_failover_entry, ksw_release_entry_data,
                                                ksw_load_stanza, ksw_release_stanza_data};

char* dup_text(const std::string& text) {
    return strdup(text.c_str());
}

// A refused configuration is a failure to the service manager: these checks end with the
// status of every refused file, 1. The message is followed by the line of the entry it refuses.
[[noreturn]] void refuse(uint32_t msgid, const char* stanza, const char* key,
                         const char* value = nullptr) {
    VRWEB_LOG(vrweb_cfg_svc_handle, WCF_S_COMMON, VRW_SVC_FATAL, msgid, "");
    vx_config_log_place(stanza, key, value, kFatal);
    exit(1);
}

// Maps the text to 1, 2 or 3. The match is exact, so "Displaced-Only" is refused just as a missing
// value is.
void check_ip_support_level() {
    const char* level = vx_cfg.server_ip_support_level;
    if (level != nullptr && strcmp(level, "displaced-only") == 0) {
        vx_derived.ip_support_level = 1;
    } else if (level != nullptr && strcmp(level, "generic-only") == 0) {
        vx_derived.ip_support_level = 2;
    } else if (level != nullptr && strcmp(level, "displaced-and-generic") == 0) {
        vx_derived.ip_support_level = 3;
    } else {
        VRWEB_LOG(adm_svc_handle, WAD_S_CONFIG, VRW_SVC_FATAL, kBadIpLevel, "%s",
                  level != nullptr ? level : "");
        vx_config_log_place("server", "ip-support-level", nullptr, kFatal);
        exit(1);
    }
    // Level 1 contradicts IPv6 support. The caller's IPv6 probe must run before this test: on a
    // host without IPv6 it has already cleared ipv6-support, so "displaced-only" passes there
    // although the file asks for IPv6.
    if (vx_derived.ip_support_level == 1 && vx_cfg.server_ipv6_support != 0) {
        VRWEB_LOG(adm_svc_handle, WAD_S_CONFIG, VRW_SVC_FATAL, kDisplacedWithV6, "");
        vx_config_log_place("server", "ipv6-support", nullptr, kFatal);
        exit(1);
    }
}

// Gives 1 for yes or true, 0 for no or false and 2 for auto, in any letter case. A null or other
// text goes to config_report_bad_item, which must not return, since no value follows it.
int32_t utf8_mode(const char* key, const char* value) {
    if (value != nullptr) {
        if (strcasecmp(value, "yes") == 0 || strcasecmp(value, "true") == 0) {
            return 1;
        }
        if (strcasecmp(value, "no") == 0 || strcasecmp(value, "false") == 0) {
            return 0;
        }
        if (strcasecmp(value, "auto") == 0) {
            return 2;
        }
    }
    config_report_bad_item("server", key);
}

// Accepts 0 to 100 with both ends included; -1 or 101 ends the start. The path is passed in so
// that the message can name the instance file.
void check_worker_limit(const char* path, const char* key, int32_t value) {
    if (value < 0 || value > 100) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_FATAL, kOutOfRange, "%s%s%s", path, "junction",
                key);
        vx_config_log_place("junction", key, nullptr, kFatal);
        exit(1);
    }
}

// Stores 0 for never, 1 for filter and 2 for always, in any letter case; a missing or other value
// is reported as a bad item.
void check_process_root() {
    const char* mode = vx_cfg.server_process_root_requests;
    if (mode != nullptr && strcasecmp(mode, "never") == 0) {
        vx_derived.process_root_requests = 0;
    } else if (mode != nullptr && strcasecmp(mode, "filter") == 0) {
        vx_derived.process_root_requests = 1;
    } else if (mode != nullptr && strcasecmp(mode, "always") == 0) {
        vx_derived.process_root_requests = 2;
    } else {
        config_report_bad_item("server", "process-root-requests");
    }
    // Mode "filter" decides by the entries of [process-root-filter], so an empty stanza there is
    // refused. The other two modes do not need it.
    if (vx_derived.process_root_requests == 1 && vx_cfg.process_root_filter.count == 0) {
        config_report_error("process-root-filter", "server", "process-root-requests");
    }
}

// A session timeout of 0 rules out both the reset and the extension of the lifetime at
// reauthentication. With any other timeout nothing is checked here.
void check_session_reauth() {
    if (vx_cfg.session_timeout != 0) {
        return;
    }
    if (vx_cfg.reauthentication_reauth_reset_lifetime != 0) {
        config_report_error("[session]timeout=0 <-> [reauthentication]reauth-reset-lifetime=yes",
                            "reauthentication", "reauth-reset-lifetime");
    }
    // The value is put in the message, so an extension of 300 is reported as
    // "reauth-extend-lifetime=300".
    if (vx_cfg.reauthentication_reauth_extend_lifetime != 0) {
        std::string text = "[session]timeout=0 <-> [reauthentication]reauth-extend-lifetime=" +
                           std::to_string(vx_cfg.reauthentication_reauth_extend_lifetime);
        config_report_error(text.c_str(), "reauthentication", "reauth-extend-lifetime");
    }
}

// Shared by [ssl] and [junction], whose keys differ, so the key names come in as arguments for the
// error report. A null text leaves its code as it was, which makes the prior content of vx_derived
// the default. The names are matched exactly, letter case included.
void parse_ocsp(const char* stanza, const char* sigalg_key, const char* sigalg,
                int32_t* sigalg_code, const char* action_key, const char* action,
                int32_t* action_code) {
    if (sigalg != nullptr) {
        if (strcmp(sigalg, "RSAMD5") == 0) {
            *sigalg_code = 1;
        } else if (strcmp(sigalg, "RSASHA1") == 0) {
            *sigalg_code = 2;
        } else {
            config_report_bad_value(stanza, sigalg_key, sigalg);
        }
    }
    if (action != nullptr) {
        if (strcmp(action, "ignore") == 0) {
            *action_code = 0;
        } else if (strcmp(action, "log") == 0) {
            *action_code = 1;
        } else if (strcmp(action, "reject") == 0) {
            *action_code = 2;
        } else {
            config_report_bad_value(stanza, action_key, action);
        }
    }
}

// The value of an entry selects which flag is set, and the flags are independent: one entry with
// "https" and another with "http" turn both on. A missing value or another spelling, such as
// "HTTPS", is an error.
void parse_session_http_headers() {
    const config_stanza_table& t = vx_cfg.session_http_headers;
    for (const config_stanza_entry* e = t.entries; e != nullptr && e != t.end; ++e) {
        if (e->value != nullptr && strcmp(e->value, "https") == 0) {
            vx_derived.session_id_from_header_https = 1;
        } else if (e->value != nullptr && strcmp(e->value, "http") == 0) {
            vx_derived.session_id_from_header_http = 1;
        } else {
            config_report_error((std::string("[session-http-headers]") + e->name).c_str(),
                                "session-http-headers", e->name, e->value);
        }
    }
}

// Fills three names. The local and server names are separate copies of what gethostname gives. The
// canonical name is web-host-name if set, otherwise the name the resolver returns, and the plain
// host name when the lookup fails.
void set_host_names() {
    char name[HOST_NAME_MAX + 1] = {};
    // One byte less than the buffer is offered. POSIX does not promise a terminator when the name
    // is cut short, and the last byte, zero from the initialiser, then ends it.
    if (gethostname(name, sizeof(name) - 1) != 0) {
        const char* text = vrweb_builtin_msg_text(kNoHostName);
        config_report_error(text != nullptr ? text : "Can't determine host name");
    }
    vx_derived.local_host_name = strdup(name);
    vx_derived.server_host_name = strdup(name);
    if (is_set(vx_cfg.server_web_host_name)) {
        vx_derived.canonical_host_name = strdup(vx_cfg.server_web_host_name);
        return;
    }
    char* canon = nullptr;
    uint32_t status = 0;
    vrwinet_gethostbyname2(name, &canon, nullptr, nullptr, &status);
    // On status 0 a non-null canon passes to vx_derived and must not be freed here. On a failed
    // lookup the copy of name is used instead, and whatever canon holds is released below.
    vx_derived.canonical_host_name = status == 0 && canon != nullptr ? canon : strdup(name);
    if (status != 0) {
        free(canon);
    }
}

// Raises a setting that is too small and goes on with a warning instead of refusing the file. A
// max-client-read of 1000 becomes 32768, while exactly 32768 stays without a message.
void raise_floor(int32_t* value, int32_t floor, const char* stanza, const char* key) {
    if (*value < floor) {
        *value = floor;
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_WARNING, kAssumedValue, "%s", key);
        vx_config_log_place(stanza, key, nullptr, VRW_SVC_WARNING);
    }
}

// Settles the two ping times, then the ping method. With a positive recovery-ping-time, ping-time
// may be 0 or more. Without one, a positive ping-time stands in for it. When neither is positive
// the start is refused.
void check_ping() {
    if (vx_cfg.junction_recovery_ping_time > 0) {
        if (vx_cfg.junction_ping_time < 0) {
            config_report_bad_item("junction", "ping-time");
        }
    } else if (vx_cfg.junction_ping_time > 0) {
        // Example: recovery-ping-time 0 and ping-time 300 give a recovery time of 300, and a
        // notice tells the operator which value was taken.
        vx_cfg.junction_recovery_ping_time = vx_cfg.junction_ping_time;
        VRWEB_LOG(vrweb_cfg_svc_handle, WCF_S_COMMON, VRW_SVC_NOTICE, kPingDefault, "%d",
                  vx_cfg.junction_ping_time);
    } else {
        config_report_bad_item("junction", "recovery-ping-time");
    }
    // An unset method is the default, HEAD, without a warning; only a given one that is not
    // a method warns.
    const char* method = vx_cfg.junction_ping_method != nullptr ? vx_cfg.junction_ping_method : "";
    ZUTF8String methodText(method);
    HTTPRequest::http_version_e version = HTTPRequest::http_1_1;
    uint32_t noBody = 0;
    if (*method == '\0') {
        // The setting may be null here, which free accepts, or an empty string, which has to be
        // released.
        free(vx_cfg.junction_ping_method);
        vx_cfg.junction_ping_method = strdup("HEAD");
    } else if (HTTPRequest::verifyMethod(&methodText, version, noBody) == 0) {
        VRWEB_LOG(vrweb_cfg_svc_handle, WCF_S_COMMON, VRW_SVC_WARNING, kBadPingMethod, "%s",
                  method);
        vx_config_log_place("junction", "ping-method", nullptr, VRW_SVC_WARNING);
        // method points into this very string, so the warning that prints it has to come before
        // the free.
        free(vx_cfg.junction_ping_method);
        vx_cfg.junction_ping_method = strdup("HEAD");
    }
}

// Swaps the string for its lower-case form. The old one is freed after the new one exists, so a
// failed conversion leaves the setting usable in its original case.
void lower_in_place(char** text) {
    char* lower = vrw_utf8_strtolower(*text);
    if (lower != nullptr) {
        free(*text);
        *text = lower;
    }
}

// Lowers the case of two lists at load: the illegal URL substrings and the restricted user agents.
// In the stanza each key must be "substring", in any letter case; another key is reported as an
// error.
void check_illegal_substrings() {
    config_stanza_table& t = vx_cfg.illegal_url_substrings;
    for (config_stanza_entry* e = t.entries; e != nullptr && e != t.end; ++e) {
        if (strcasecmp(e->name, "substring") != 0) {
            config_report_error((std::string("[illegal-url-substrings]") + e->name).c_str(),
                                "illegal-url-substrings", e->name, e->value);
        }
        if (e->value != nullptr) {
            lower_in_place(&e->value);
            // The stored length has to follow the new text: lower-casing UTF-8 can change the
            // number of bytes.
            e->value_length = static_cast<uint32_t>(strlen(e->value));
        }
    }
    // v is the address of the list's own slot, so the lowered string replaces the entry within the
    // null-terminated list.
    for (char** v = vx_cfg.server_restricted_user_agent; v != nullptr && *v != nullptr; ++v) {
        lower_in_place(v);
    }
}

void check_local_response_redirect() {
    const char* uri = vx_cfg.local_response_redirect_local_response_redirect_uri;
    if (vx_cfg.acnt_mgt_enable_local_response_redirect != 0 && !is_set(uri)) {
        config_report_error("[local-response-redirect] local-response-redirect-uri = NULL",
                            "acnt-mgt", "enable-local-response-redirect");
    }
    // A missing URI has length 0. The length is stored before custom_redirect_init, which takes it
    // as an argument and is called whether or not the redirect is enabled.
    vx_derived.local_response_redirect_uri_length =
        uri != nullptr ? static_cast<uint32_t>(strlen(uri)) : 0;
    custom_redirect_init(uri, vx_derived.local_response_redirect_uri_length,
                         &vx_cfg.local_response_macros, vx_config_file_path());
}

// A failed set-up of the entry (its stanza when key is null) ends the start, after the line
// that names it in the file.
void exit_on_status(uint32_t status, const char* stanza, const char* key) {
    if (status != 0) {
        vx_config_log_place(stanza, key, nullptr, VRW_SVC_FATAL);
        const char* text = vrweb_builtin_msg_text(status);
        fprintf(stderr, "%s\n", text != nullptr ? text : "configuration set-up failed");
        exit(1);  // a refused file, as every other refusal
    }
}

}  // namespace

// Puts the server root before each relative path of the path table. A single trailing slash of the
// root is dropped first: "/opt/www/" and "log/a" give "/opt/www/log/a", and a root of "/" gives
// "/log/a". Unset paths stay null, and an empty one is refused unless its key is dynurl-map.
void config_make_paths_absolute() {
    std::string root = vx_cfg.server_server_root != nullptr ? vx_cfg.server_server_root : "";
    if (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    config_item* rows = config_path_items();
    for (uint32_t i = 0; i < config_path_item_count(); ++i) {
        // The table row holds the address of the setting's pointer, so assigning through it
        // changes the setting itself.
        auto** value = static_cast<char**>(rows[i].destination);
        if (*value == nullptr) {
            continue;
        }
        if (**value == '\0' && strcmp(rows[i].key, "dynurl-map") != 0) {
            config_report_bad_value(rows[i].stanza, rows[i].key, "");
        }
        if (**value != '/') {
            // The new text is built from the old value, so it has to be made before the old value
            // is freed.
            char* absolute = dup_text(root + "/" + *value);
            free(*value);
            *value = absolute;
        }
    }
}

// Adds the comma-separated names to the set, on top of what it already holds. Pieces are stored
// exactly as written, with no trimming or case change. Null adds nothing; repeated names end up
// once.
void config_parse_method_list(const char* value, std::set<std::string>& methods) {
    if (value == nullptr) {
        return;
    }
    std::string text = value;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        // For "PUT,TRACE" the first comma is at 3, so the piece is "PUT" and the next start is 4.
        // There no comma is found, and the length npos takes the rest, "TRACE".
        std::string piece = text.substr(start, comma == std::string::npos ? comma : comma - start);
        methods.erase(piece);
        methods.insert(piece);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
}

// Needs vx_cfg to be loaded, with both session cookie names non-null, since std::string is built
// from them. There is no status to check: a refused setting ends the process. Path is the instance
// file, named in messages and read again by some steps.
void config_derive_settings(const char* path) {
    // 1. Second session cookie names.
    vx_derived.tcp_session_cookie_name2 =
        dup_text(std::string(vx_cfg.session_tcp_session_cookie_name) + "_2");
    vx_derived.ssl_session_cookie_name2 =
        dup_text(std::string(vx_cfg.session_ssl_session_cookie_name) + "_2");
    // 2-3.
    tildewall_init(vx_cfg.server_allow_shift_jis_chars, vx_cfg.server_disable_iv17333);
    // Two settings feed one: a non-zero pre_410_cookies_handling overrides the other, while zero
    // leaves that one as loaded.
    if (vx_cfg.server_pre_410_cookies_handling != 0) {
        vx_cfg.server_pre_410_cookie_handling = vx_cfg.server_pre_410_cookies_handling;
    }
    // 4. IPv6 probe.
    if (vx_cfg.server_ipv6_support != 0) {
        // Creating a socket shows whether the host has IPv6 at all; nothing is bound or connected.
        // A failure switches the support off with a notice and does not end the start.
        int fd = socket(AF_INET6, SOCK_STREAM, 0);
        if (fd < 0) {
            vx_cfg.server_ipv6_support = 0;
            VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_NOTICE, kNoIpv6, "");
        } else {
            close(fd);
        }
    }
    // 5.
    check_ip_support_level();
    // 6.
    config_parse_eai_data();
    // 7-9.
    ksw_fd_set_min_sock(vx_cfg.server_reserve_file_descriptors);
    BufferedDuplexStream::setIgnoreMissingLastChunk(vx_cfg.server_ignore_missing_last_chunk != 0);
    if (vx_cfg.server_use_select != 0) {
        // With select the descriptor limit is at least 2048: 1024 is raised without a message,
        // 4096 stays.
        if (vx_cfg.server_max_file_descriptors < 2048) {
            vx_cfg.server_max_file_descriptors = 2048;
        }
        ksw_timed_io_use_select();
    }
    vx_derived.interfaces = new NameValueListArrayList();
    vx_derived.interfaces->addStanza("interfaces", &vx_cfg.interfaces);
    // 10.
    vx_derived.utf8_url_support =
        utf8_mode("utf8-url-support-enabled", vx_cfg.server_utf8_url_support_enabled);
    vx_derived.utf8_form_support =
        utf8_mode("utf8-form-support-enabled", vx_cfg.server_utf8_form_support_enabled);
    vx_derived.utf8_qstring_support =
        utf8_mode("utf8-qstring-support-enabled", vx_cfg.server_utf8_qstring_support_enabled);
    // 11.
    if (vx_cfg.server_dynurl_map == nullptr) {
        vx_cfg.server_dynurl_map = strdup("");
    } else if (*vx_cfg.server_dynurl_map != '\0' && vx_cfg.server_decode_query == 0) {
        // A map cannot be combined with decode-query = no. The test looks at the value as written,
        // so it belongs before config_make_paths_absolute, which rewrites relative paths.
        std::string text = std::string("[server] dynurl-map = ") + vx_cfg.server_dynurl_map +
                           " & decode-query = no";
        config_report_error(text.c_str(), "server", "dynurl-map");
    }
    // 12-13.
    check_worker_limit(path, "worker-thread-hard-limit", vx_cfg.junction_worker_thread_hard_limit);
    check_worker_limit(path, "worker-thread-soft-limit", vx_cfg.junction_worker_thread_soft_limit);
    // Counts how many of the three PKCS#11 entries are present. They go together: 0 or 3 is
    // accepted, 1 or 2 ends the start.
    int pkcs11 = (vx_cfg.ssl_pkcs11_driver_path != nullptr) +
                 (vx_cfg.ssl_pkcs11_token_label != nullptr) +
                 (vx_cfg.ssl_pkcs11_token_pwd != nullptr);
    if (pkcs11 != 0 && pkcs11 != 3) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_FATAL, kPkcs11Missing, "");
        // A missing entry has no line to point at, so the place logged is that of the first one
        // present, in the order driver path, token label, token password.
        vx_config_log_place("ssl",
                            vx_cfg.ssl_pkcs11_driver_path != nullptr   ? "pkcs11-driver-path"
                            : vx_cfg.ssl_pkcs11_token_label != nullptr ? "pkcs11-token-label"
                                                                       : "pkcs11-token-pwd",
                            nullptr, kFatal);
        exit(1);
    }
    // 14-15.
    if (vx_cfg.server_persistent_con_timeout != nullptr) {
        vx_derived.server_persistent_con_timeout = atoi(vx_cfg.server_persistent_con_timeout);
    }
    // A missing entry counts as "Default". The names are matched in any letter case, and any other
    // is refused.
    const char* crypto = vx_cfg.ssl_base_crypto_library;
    if (crypto == nullptr || strcasecmp(crypto, "Default") == 0) {
        vx_derived.base_crypto_library = 548;
    } else if (strcasecmp(crypto, "RSA") == 0) {
        vx_derived.base_crypto_library = 546;
    } else if (strcasecmp(crypto, "ICC") == 0) {
        vx_derived.base_crypto_library = 547;
    } else {
        config_report_bad_value("ssl", "base-crypto-library", crypto);
    }
    // 16-20.
    check_process_root();
    check_session_reauth();
    httplog_check_format(vx_cfg.logging_request_log_format, path);
    parse_ocsp("ssl", "ocsp-request-sigalg", vx_cfg.ssl_ocsp_request_sigalg,
               &vx_derived.ssl_ocsp_sigalg, "undetermined-revocation-cert-action",
               vx_cfg.ssl_undetermined_revocation_cert_action,
               &vx_derived.ssl_undetermined_revocation_action);
    parse_ocsp("junction", "jct-ocsp-request-sigalg", vx_cfg.junction_jct_ocsp_request_sigalg,
               &vx_derived.jct_ocsp_sigalg, "jct-undetermined-revocation-cert-action",
               vx_cfg.junction_jct_undetermined_revocation_cert_action,
               &vx_derived.jct_undetermined_revocation_action);
    parse_session_http_headers();
    // 21.
    config_parse_auth_protocols();
    // 22-25.
    set_host_names();
    const char* domain = vx_cfg.failover_failover_cookie_domain;
    // The domain gets a leading dot unless it has one: "example.com" becomes ".example.com". The
    // old string is still read through domain while the new one is built, so it is freed last.
    if (domain != nullptr && *domain != '.') {
        vx_cfg.failover_failover_cookie_domain = dup_text(std::string(".") + domain);
        free(const_cast<char*>(domain));
    }
    config_make_paths_absolute();
    // After this the realm is never a null left over from loading: the catalogue text is used, or
    // an empty string if there is none.
    if (vx_cfg.ba_basic_auth_realm == nullptr) {
        const char* realm = vrweb_builtin_msg_text(kDefaultRealm);
        vx_cfg.ba_basic_auth_realm = strdup(realm != nullptr ? realm : "");
    }
    // 26. Floors.
    raise_floor(&vx_cfg.server_max_client_read, 32768, "server", "max-client-read");
    raise_floor(&vx_cfg.junction_max_jct_read, 65536, "junction", "max-jct-read");
    raise_floor(&vx_cfg.server_request_body_max_read, 512, "server", "request-body-max-read");
    // 27. Failover cookie handle.
    if (vx_derived.auth_failover[0] != 0 || vx_derived.auth_failover[1] != 0) {
        // Gives up a handle from an earlier run before the variable is filled again; on the first
        // run it is null.
        vrw_release_failover_handle(&vx_failover_handle);
        // The engine reads its settings from the file itself, through kFailoverConfig, so omitted
        // [failover] entries take the defaults there. It also needs ip_support_level, which
        // check_ip_support_level must have set.
        const uint32_t st = vrw_initialize_failover_handle2(
            path, &kFailoverConfig, "failover", nullptr,
            static_cast<uint32_t>(vx_derived.ip_support_level), &vx_failover_handle);
        // Without a key file the engine has warned; "KS-ID" is neither issued nor accepted.
        if (st != 0 && st != kNoFailoverKey) {
            exit(1);
        }
        if (vx_cfg.failover_failover_include_session_id != 0) {
            config_check_failover_attributes(path);
        }
    }
    // 28-31.
    compresscheck_init(path, &vx_cfg.compress_user_agents, &vx_cfg.compress_mime_types);
    check_ping();
    VXCookieJar::initTrace();
    // 32-33.
    check_illegal_substrings();
    check_local_response_redirect();
    // 34.
    if (vx_cfg.acnt_mgt_enable_html_redirect == 1 && vx_cfg.acnt_mgt_login_redirect_page != nullptr) {
        // The HTML redirect and a login-redirect-page exclude each other.
        refuse(kLoginRedirect, "acnt-mgt", "login-redirect-page");
    }
    // 35.
    exit_on_status(HTTPTransformationEngine_initialize(&vx_cfg.http_transformations),
                   "http-transformations", nullptr);
    // 36.
    for (char** v = vx_cfg.acnt_mgt_single_signoff_uri; v != nullptr && *v != nullptr; ++v) {
        if (**v != '/') {
            // Each URI must start with a slash, so "logout" is refused, and so is an empty entry.
            // The first bad one ends the start and is the one named.
            refuse(kSignoffUri, "acnt-mgt", "single-signoff-uri", *v);
        }
    }
    // 37.
    if (is_set(vx_cfg.server_auth_challenge_type)) {
        exit_on_status(VXAuthChallengeRules::validate(vx_cfg.server_auth_challenge_type),
                       "server", "auth-challenge-type");
    }
    // 38.
    const config_stanza_table& agents = vx_cfg.user_agents;
    // An empty stanza is accepted. Once it has entries, one value must be exactly "*", so that
    // there is an entry for agents no other pattern fits; a pattern such as "*abc*" does not
    // count.
    if (agents.count != 0) {
        bool match_all = false;
        for (const config_stanza_entry* e = agents.entries; e != nullptr && e != agents.end; ++e) {
            match_all = match_all || (e->value != nullptr && strcmp(e->value, "*") == 0);
        }
        if (!match_all) {
            refuse(kUserAgents, "user-agents", nullptr);
        }
    }
    // 39.
    bool bad_sni = false;
    // Every entry without a colon is logged before the start ends, so that an operator sees them
    // together. The check goes no further than the presence of the colon.
    for (char** v = vx_cfg.ssl_vexgard_cert_keyfile_sni; v != nullptr && *v != nullptr; ++v) {
        if (strchr(*v, ':') == nullptr) {
            VRWEB_LOG(adm_svc_handle, WAD_S_CONFIG, VRW_SVC_ERROR, kBadEntry, "%s%s%s", "ssl",
                      "vexgard-cert-keyfile-sni", *v);
            vx_config_log_place("ssl", "vexgard-cert-keyfile-sni", *v, VRW_SVC_ERROR);
            bad_sni = true;
        }
    }
    if (bad_sni) {
        exit(1);
    }
    // 40-41.
    config_parse_header_names();
    if (config_parse_rsp_header_macros() != 0) {
        config_report_error("[acnt-mgt]http-rsp-header", "acnt-mgt", "http-rsp-header");
    }
    // 42.
    if (vx_cfg.session_shared_domain_cookie != 0 && vx_cfg.session_dsess_enabled != 0) {
        // The shared domain cookie and dsess-enabled cannot both be on.
        refuse(kSharedDomainCookie, "session", "shared-domain-cookie");
    }
    // 43-44.
    log_config_data(path);
    // The snapshot taken just before is read from the file, not from vx_cfg, so raised floors and
    // filled-in defaults do not appear in it. It is held in memory until config_data_log_write
    // runs.
    config_parse_method_list(vx_cfg.server_http_method_disabled_local,
                             vx_derived.disabled_methods_local);
    config_parse_method_list(vx_cfg.server_http_method_disabled_remote,
                             vx_derived.disabled_methods_remote);
    // 45.
    vrwtrace_s_t admin = {adm_svc_handle, WAD_S_GENERAL};
    // VRWTRACE takes a pointer, as with cfg_trace elsewhere. The trace object is local, so the
    // pointer must not outlive this function.
    vrwtrace_s_t* admin_trace = &admin;
    VRWTRACE(admin_trace, 9, "leave_dollar_off_version [%d]",
             vx_cfg.junction_leave_dollar_off_version);
    VRWTRACE(admin_trace, 9, "disallow_trailing_spaced_usernames[%d]\n",
             vx_cfg.server_disallow_trailing_spaced_usernames);
}
