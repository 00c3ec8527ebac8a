/*
 * Implements the administration commands that create, change, list, show and switch the state of
 * junctions, both standard ones and virtual hosts. registerJunctionCmds hands the command handler
 * one parser per command line, and each parser's factory builds a command object whose execute
 * method does the work. The commands that change or show a junction first check their operand and
 * options, then work on a JunctionDefinition held in memory, and the changing ones pass it on to
 * be stored only after the checks have passed. Options common to a whole junction are parsed
 * before those of a single server, because the server step reads the flags set by the first. Text
 * for the administrator goes to the out buffer, and the return value is 0 or a message id that
 * doubles as the status. Standard and virtual-host commands share the same classes and differ by
 * the first command word.
 */
#include "reverseproxy/daemon/admin/jct_cmds.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ksutil/uuid.h"
#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/azn/azn_authorize.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/daemon/junctions/remote/framework/mutual_junction.h"
#include "reverseproxy/daemon/junctions/remote/framework/tcp_junctions.h"
#include "reverseproxy/daemon/junctions/sso/forms/fsso_config.h"
#include "reverseproxy/daemon/junctions/sso/nexo/nexo_sso.h"
#include "reverseproxy/daemon/userinfo/client_ident.h"
#include "reverseproxy/datastreams/socket_util.h"
#include "reverseproxy/datastreams/ssl_connection.h"
#include "reverseproxy/utils/datastructures/expbuf.h"
#include "webruntime/webcore/inet_check.h"

namespace {

// Messages of the junction commands.
enum : uint32_t {
    // These ids play two roles: the text of an id is printed through line or word, and the same
    // number is returned from execute as the status. jct_cmd_print_failure takes one in either
    // role, as the headline or as the reason.
    M_NO_MEMORY = 0x38cf0096,
    M_NOT_FOUND = 0x38cf04b1,
    M_INVALID_PARAMETERS = 0x38cf04c0,
    M_SERVER_NOT_RESPONDING = 0x38cf04c6,
    M_INVALID_FLAG = 0x38cfc513,
    M_BAD_BA_MODE = 0x38cfc516,
    M_NEED_TYPE = 0x38cfc522,
    M_NEED_POINT = 0x38cfc523,
    M_EXISTS = 0x38cfc524,
    M_CANNOT_CREATE = 0x38cfc526,
    M_CREATED = 0x38cfc527,
    M_NEED_HOST = 0x38cfc528,
    M_BAD_PORT = 0x38cfc529,
    M_BAD_PROXY_PORT = 0x38cfc52a,
    M_NEED_PROXY_PORT = 0x38cfc52b,
    M_T_NEEDS_VYQ = 0x38cfc52c,
    M_VYQ_NEEDS_T = 0x38cfc52d,
    M_NEED_DIRECTORY = 0x38cfc52f,
    M_DELETED = 0x38cfc531,
    M_NEED_SERVER_ID = 0x38cfc532,
    M_TRY_DELETE = 0x38cfc533,
    M_BAD_SERVER_ID = 0x38cfc534,
    M_CANNOT_FETCH = 0x38cfc535,
    M_REMOVE_REMOTE_ONLY = 0x38cfc536,
    M_SERVER_NOT_AT = 0x38cfc537,
    M_CANNOT_DELETE = 0x38cfc538,
    M_CANNOT_UPDATE = 0x38cfc539,
    M_REMOVED_SERVER = 0x38cfc53a,
    M_JUNCTION_NOT_AT = 0x38cfc53b,
    M_USE_CREATE = 0x38cfc53c,
    M_CREATE_JUNCTION = 0x38cfc53d,
    M_CANNOT_ADD_TO_TYPE = 0x38cfc53e,
    M_ADD_SERVER = 0x38cfc53f,
    M_ADDED_SERVER = 0x38cfc540,
    M_CANNOT_LIST = 0x38cfc541,
    M_CANNOT_SHOW = 0x38cfc542,
    M_U_NEEDS_STATEFUL = 0x38cfc58b,
    M_BAD_UUID = 0x38cfc58c,
    M_D_SSL_ONLY = 0x38cfc593,
    M_INSTALL_CA = 0x38cfc598,
    M_C_SSL_ONLY = 0x38cfc59b,
    M_K_OR_B = 0x38cfc59c,
    M_KB_SSL_ONLY = 0x38cfc59d,
    M_B_NOT_WITH_b = 0x38cfc59e,
    M_B_NEEDS_UW = 0x38cfc59f,
    M_KEY_LABEL_NOT_FOUND = 0x38cfc5bf,
    M_BAD_DN = 0x38cfc5c0,
    M_USE_F = 0x38cfc5c4,
    M_BAD_TYPE = 0x38cfc5c9,
    M_BAD_LIMIT = 0x38cfc5d3,
    M_LIMIT_ORDER = 0x38cfc5d4,
    M_BAD_CLIENT_ID = 0x38cfc5de,
    M_AZ_OPTIONS = 0x38cfc5e3,
    M_HP_PROXY_ONLY = 0x38cfc5ed,
    M_NEED_PROXY_HOST = 0x38cfc5ee,
    M_BAD_SCRIPT_OPTION = 0x38cfc5f2,
    M_C_NOT_WITH_B = 0x38cfc5f3,
    M_P_NOT_FOR_TYPE = 0x38cfc5f4,
    M_PORTS_EQUAL = 0x38cfc5f7,
    M_V_MUTUAL_ONLY = 0x38cfc5f8,
    M_KEYFILE_PATH = 0x38cfc5fb,
    M_FSSO_PATH = 0x38cfc5fc,
    M_BAD_ENCODING = 0x38cfcfc5,
    M_NEXO_STANZA = 0x38cfcfc9,
    M_NEXO_FAILED = 0x38cfcfca,
    M_BAD_LOCAL_ADDRESS = 0x38cfcfcd,
    M_NEED_PROXY_BOTH = 0x3898331a,
    M_LOCAL_DISABLED = 0x38cfc82e,
    M_VH_NEED_HOSTNAME = 0x38cfc813,
    M_VH_NO_HOSTNAME = 0x38cfc82b,
    M_REPLICA_SET_NEEDED = 0x389832f0,
    M_REPLICA_SET_STATUS = 0x389832f1,
    M_UNKNOWN_REPLICA_SET = 0x38b9a428,
    M_OPTION_INVALID = 0x38983141,
};

// The message ids of one form: standard, virtual-host.
struct Pair {
    // Used when the command works on a junction point; vh is used when it works on a virtual-host
    // label.
    uint32_t standard;
    uint32_t vh;
    // Picks the id for the form in use, so a check can be written once. P_EXISTS.of(false) gives
    // M_EXISTS and P_EXISTS.of(true) gives 0x38cfc802.
    uint32_t of(bool vh_) const { return vh_ ? vh : standard; }
};

// The standard half is mostly a name from the enum above, which code with no virtual-host wording
// also uses directly. When a pair is added, both ids must take the same format arguments, since
// line passes one argument list whichever half is chosen.
constexpr Pair P_NEED_TYPE{M_NEED_TYPE, 0x38cfc7ff};
constexpr Pair P_BAD_TYPE{M_BAD_TYPE, 0x38cfc7f7};
constexpr Pair P_BAD_LIMIT{M_BAD_LIMIT, 0x38cfc800};
constexpr Pair P_LIMIT_ORDER{M_LIMIT_ORDER, 0x38cfc801};
constexpr Pair P_EXISTS{M_EXISTS, 0x38cfc802};
constexpr Pair P_USE_F{M_USE_F, 0x38cfc7f8};
constexpr Pair P_CANNOT_CREATE{M_CANNOT_CREATE, 0x38cfc7f9};
constexpr Pair P_CREATED{M_CREATED, 0x38cfc7fa};
constexpr Pair P_NEED_POINT{M_NEED_POINT, 0x38cfc828};
constexpr Pair P_NEED_HOST{M_NEED_HOST, 0x38cfc80a};
constexpr Pair P_HP_PROXY_ONLY{M_HP_PROXY_ONLY, 0x38cfc80b};
// Shares its virtual-host id with P_HP_PROXY_ONLY, so for virtual hosts a misplaced -P and a
// misplaced -H with -P read the same.
constexpr Pair P_P_NOT_FOR_TYPE{M_P_NOT_FOR_TYPE, 0x38cfc80b};
constexpr Pair P_NEED_PROXY_HOST{M_NEED_PROXY_HOST, 0x38cfc80c};
constexpr Pair P_NEED_PROXY_BOTH{M_NEED_PROXY_BOTH, 0x38cfc80d};
constexpr Pair P_U_NEEDS_STATEFUL{M_U_NEEDS_STATEFUL, 0x38cfc80e};
constexpr Pair P_D_SSL_ONLY{M_D_SSL_ONLY, 0x38cfc80f};
constexpr Pair P_BAD_UUID{M_BAD_UUID, 0x38cfc810};
constexpr Pair P_INSTALL_CA{M_INSTALL_CA, 0x38cfc811};
constexpr Pair P_BAD_DN{M_BAD_DN, 0x38cfc812};
constexpr Pair P_C_SSL_ONLY{M_C_SSL_ONLY, 0x38cfc803};
constexpr Pair P_T_NEEDS_VYQ{M_T_NEEDS_VYQ, 0x38cfc804};
constexpr Pair P_VYQ_NEEDS_T{M_VYQ_NEEDS_T, 0x38cfc805};
constexpr Pair P_K_OR_B{M_K_OR_B, 0x38cfc806};
constexpr Pair P_KB_SSL_ONLY{M_KB_SSL_ONLY, 0x38cfc807};
constexpr Pair P_B_NEEDS_UW{M_B_NEEDS_UW, 0x38cfc808};
constexpr Pair P_B_NOT_WITH_b{M_B_NOT_WITH_b, 0x38cfc809};
constexpr Pair P_NEED_DIRECTORY{M_NEED_DIRECTORY, 0x38cfc814};
constexpr Pair P_NEED_SERVER_ID{M_NEED_SERVER_ID, 0x38cfc815};
constexpr Pair P_TRY_DELETE{M_TRY_DELETE, 0x38cfc816};
constexpr Pair P_CANNOT_DELETE{M_CANNOT_DELETE, 0x38cfc817};
constexpr Pair P_BAD_SERVER_ID{M_BAD_SERVER_ID, 0x38cfc818};
constexpr Pair P_JUNCTION_NOT_AT{M_JUNCTION_NOT_AT, 0x38cfc819};
constexpr Pair P_CANNOT_FETCH{M_CANNOT_FETCH, 0x38cfc81a};
constexpr Pair P_REMOVE_REMOTE_ONLY{M_REMOVE_REMOTE_ONLY, 0x38cfc81b};
constexpr Pair P_SERVER_NOT_AT{M_SERVER_NOT_AT, 0x38cfc81c};
constexpr Pair P_CANNOT_UPDATE{M_CANNOT_UPDATE, 0x38cfc81d};
constexpr Pair P_REMOVED_SERVER{M_REMOVED_SERVER, 0x38cfc81e};
constexpr Pair P_DELETED{M_DELETED, 0x38cfc81f};
constexpr Pair P_CANNOT_LIST{M_CANNOT_LIST, 0x38cfc820};
constexpr Pair P_CANNOT_SHOW{M_CANNOT_SHOW, 0x38cfc821};
constexpr Pair P_USE_CREATE{M_USE_CREATE, 0x38cfc7fb};
constexpr Pair P_CREATE_JUNCTION{M_CREATE_JUNCTION, 0x38cfc7fc};
constexpr Pair P_CANNOT_ADD_TO_TYPE{M_CANNOT_ADD_TO_TYPE, 0x38cfc7fd};
constexpr Pair P_ADDED_SERVER{M_ADDED_SERVER, 0x38cfc7fe};
// The three pairs from here on serve the throttle, offline and online commands. Their ids are
// given directly because nothing else refers to them.
constexpr Pair P_LOCAL_STATE_ONLY{0x38983314, 0x38983315};
constexpr Pair P_STATE_SERVER_NOT_AT{0x38983318, 0x38983319};
constexpr Pair P_STATE_BAD_ID{0x38983316, 0x38983317};

// A setting or string that is null and one that is empty both count as not set, which is how the
// base-path settings are tested below.
bool is_set(const char* t) { return t != nullptr && t[0] != '\0'; }

// Formats in two passes: the first only measures, the second writes into a buffer of exactly that
// size. An id without text, an empty result and a formatting error all give an empty string.
std::string vformat(uint32_t id, const char* locale, va_list ap) {
    const char* format = cmd_msg_text(id, locale);
    if (format == nullptr) {
        return {};
    }
    va_list copy;
    // The measuring pass uses up the argument list it is given, so it works on a copy and ap stays
    // fresh for the second pass.
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) {
        return {};
    }
    // vsnprintf needs room for the terminating zero. A result of 12 characters gets a buffer of
    // 13, which is cut back to 12 afterwards so the zero does not become part of the string.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, ap);
    text.resize(static_cast<size_t>(n));
    return text;
}

// A null buffer drops the text silently, so callers need not test out before printing.
void put(expbuf* out, const std::string& text) {
    if (out != nullptr && !text.empty()) {
        expbuf_append(out, text.data(), text.size());
    }
}

// The message formatted, as one line (a line feed added unless the text ends with one).
void line(expbuf* out, uint32_t id, const char* locale, ...) {
    // The arguments must match the format of the message id in number and type; nothing checks
    // this at compile time.
    va_list ap;
    va_start(ap, locale);
    std::string text = vformat(id, locale, ap);
    va_end(ap);
    // An id without text therefore still prints a blank line, because the empty string gets its
    // line feed here as well.
    if (text.empty() || text.back() != '\n') {
        text += '\n';
    }
    put(out, text);
}

// The message's text without its final line feed.
std::string word(uint32_t id, const char* locale) {
    // The text is taken as it stands and not run through a format, so this suits only messages
    // without arguments. Callers use it to join several texts into one output line.
    const char* t = cmd_msg_text(id, locale);
    std::string s = t != nullptr ? t : "";
    if (!s.empty() && s.back() == '\n') {
        s.pop_back();
    }
    return s;
}

// Gives null when the option was not entered, and a pointer to a string when it was. An option
// entered without a value yields the shared empty string, so callers may test the pointer for
// presence and then read it without a second check.
const std::string* option(const KSWFoundOptionList& options, const char* name) {
    const std::string* value = nullptr;
    static const std::string kEmpty;
    if (!opt_find_option(options, name, &value)) {
        return nullptr;
    }
    return value != nullptr ? value : &kEmpty;
}

// For options that are plain switches, where only their presence counts.
bool has(const KSWFoundOptionList& options, const char* name) {
    return opt_find_option(options, name, nullptr);
}

// The definition and server records hold plain C strings, so values are copied to the malloc heap
// before being stored there. The copy does not depend on the option list, which belongs to the
// command object.
char* dup(const std::string& s) { return strdup(s.c_str()); }

// The library allocates the text, so it is copied into a std::string and then given back through
// the library's own release call. A failed conversion gives an empty string.
std::string uuid_text(const ks_uuid_t& uuid) {
    char* text = nullptr;
    uint32_t st = 0;
    ks_uuid_to_string(&uuid, &text, &st);
    std::string s = text != nullptr ? text : "";
    ks_uuid_string_free(&text, &st);
    return s;
}

// A file name that must stay inside base: no separator and no "..".
bool plain_name(const std::string& name) {
    // Both kinds of slash are refused, so "a/b" and "a\b" fail, as do "." and "..". A name such as
    // "..key" passes because it names a file in the base directory itself.
    return !name.empty() && name.find_first_of("/\\") == std::string::npos && name != "." &&
           name != "..";
}

// Adds the separator only when it is missing: "/keys" and "/keys/" with "a.kdb" both give
// "/keys/a.kdb". An empty base leaves the name as it is, with no slash in front.
std::string joined(const char* base, const std::string& name) {
    std::string b = base;
    if (!b.empty() && b.back() != '/') {
        b += '/';
    }
    return b + name;
}

// ---- the commands ----------------------------------------------------------------------------

class JctCmd : public KSWCommand {
  public:
    // The permission is a fixed number for each command class: 64 for create, 32 for the other
    // changing commands and 8 for list and show.
    JctCmd(const KSWCommandParser* p, KSWTokenList a, KSWFoundOptionList o, uint32_t permission)
        : KSWCommand(p, std::move(a), std::move(o)), m_permission(permission) {}
    // The object is worked out from the operand alone, before execute has checked it;
    // jct_cmd_object_name falls back to "/" for an operand it cannot use.
    std::string getProtectedObject(azn_creds_h_t, const char*, azn_attrlist_h_t) override {
        return jct_cmd_object_name(arguments);
    }
    uint32_t getRequiredPermission() override { return m_permission; }

  protected:
    // The first word decides the form. None of the standard commands registered below begins with
    // v, so one character is enough to recognise "virtualhost". A new standard command whose name
    // starts with v would be taken for a virtual-host command.
    bool vh() const { return !arguments.empty() && !arguments[0].text().empty() &&
                             arguments[0].text()[0] == 'v'; }
    // Only option commands are registered with an OptCmdParser, hence the checked cast. With
    // another kind of parser the result is the empty letter list.
    const char* letters() const {
        auto* p = dynamic_cast<const OptCmdParser*>(parser);
        return p != nullptr ? p->letters() : "";
    }

  private:
    uint32_t m_permission;
};

// ---- create and add

struct Ports {
    // The port used when -p is missing. It also decides whether the port becomes part of a virtual
    // host name derived from -h.
    uint32_t first;
    // The HTTPS port of a mutual junction when -P is missing; it is 0 for the other types.
    uint32_t second;
};

// A mutual junction talks to its server on two ports, so it is the one type with a second default:
// 80 for HTTP and 443 for HTTPS.
Ports default_ports(uint32_t type) {
    switch (type) {
        case JCT_TYPE_SSL:
        case JCT_TYPE_SSLPROXY:
            return {443, 0};
        case JCT_TYPE_MUTUAL:
            return {80, 443};
        default:
            return {80, 0};
    }
}

bool parse_type(const std::string& t, bool vh, uint32_t* type, uint32_t* localFlags) {
    *localFlags = 0;
    // The forms value is a bit set that keeps each name to the command form it belongs to. "local"
    // has form 1, so "virtualhost create" rejects it, while "localtcp" and "localssl" have form 2
    // and are rejected by the standard create. Both map to JCT_TYPE_LOCAL and are told apart by
    // the flag alone.
    struct {
        const char* name;
        uint32_t type;
        int forms;  // 1 standard, 2 virtual host, 3 both
        uint32_t flags;
    } static const kTypes[] = {
        {"tcp", JCT_TYPE_TCP, 3, 0},          {"ssl", JCT_TYPE_SSL, 3, 0},
        {"mutual", JCT_TYPE_MUTUAL, 3, 0},    {"tcpproxy", JCT_TYPE_TCPPROXY, 3, 0},
        {"sslproxy", JCT_TYPE_SSLPROXY, 3, 0}, {"local", JCT_TYPE_LOCAL, 1, 0},
        {"localtcp", JCT_TYPE_LOCAL, 2, JCT_LOCAL_TCP}, {"localssl", JCT_TYPE_LOCAL, 2, 0},
    };
    for (const auto& k : kTypes) {
        if (t == k.name && (k.forms & (vh ? 2 : 1)) != 0) {
            *type = k.type;
            *localFlags = k.flags;
            return true;
        }
    }
    // No match leaves the type as the caller set it, but the local flags have already been
    // cleared.
    return false;
}

// A thread limit: digits only, at most 100.
bool parse_limit(const std::string& text, uint32_t* limit) {
    // Limiting the text to three digits keeps atoi far from overflow, so the range test that
    // follows is reliable. "100" passes, "101" fails on the range and "0100" fails on its length.
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *limit = static_cast<uint32_t>(atoi(text.c_str()));
    return *limit <= 100;
}

// Gives the option letters that one junction type accepts, indexed by the type's number, so the
// order of both tables is tied to the JCT_TYPE_ values. A null entry means the type cannot be
// created as a remote junction in that form, and the caller reports it as a bad type.
const char* letters_of(uint32_t type, bool vh) {
    static const char* const kStd[] = {
        nullptr,
        "fb:c:rD:ih:p:q:st:T:v:wu:jJ:BU:W:l:L:kAF:Z:S:RnIe:x2Ya:",
        "fb:c:rD:ih:p:q:st:T:v:wu:jJ:BU:W:l:L:kAF:Z:S:RnIe:x2Ya:CK:",
        nullptr,
        "fb:c:rD:ih:p:q:st:T:v:wu:jJ:BU:W:l:L:kAF:Z:S:RnIe:x2Ya:H:P:",
        "fb:c:rD:ih:p:q:st:T:v:wu:jJ:BU:W:l:L:kAF:Z:S:RnIe:x2Ya:CH:P:K:",
        "fb:c:rD:ih:p:q:st:T:v:wu:jJ:BU:W:l:L:kAF:Z:S:RnIe:x2Ya:CP:K:V:",
    };
    static const char* const kVh[] = {
        nullptr,
        "g:z:fb:c:rD:ih:p:q:st:T:v:wu:BU:W:l:L:kAF:Z:S:Re:2Ya:",
        "g:z:fb:c:rD:ih:p:q:st:T:v:wu:BU:W:l:L:kAF:Z:S:Re:2Ya:CK:",
        nullptr,
        "g:z:fb:c:rD:ih:p:q:st:T:v:wu:BU:W:l:L:kAF:Z:S:Re:2Ya:H:P:",
        "g:z:fb:c:rD:ih:p:q:st:T:v:wu:BU:W:l:L:kAF:Z:S:Re:2Ya:H:P:CK:",
        nullptr,
    };
    // The bound is the length of both tables. A table and this number have to grow together when a
    // type is added.
    return type < 7 ? (vh ? kVh : kStd)[type] : nullptr;
}

// The probe of one server: 0, or the status with the DN the server showed in *dn.
uint32_t probe_server(const char* point, const JunctionServerRecord& record, std::string* dn) {
    // The server object is built from the record for this one test and goes away on return, so the
    // record has to be complete before the call.
    std::unique_ptr<JunctionServer> server;
    switch (record.type) {
        case JCT_TYPE_TCP:
            server = std::make_unique<TCPJunctionServer>(record);
            break;
        case JCT_TYPE_SSL:
            server = std::make_unique<SSLJunctionServer>(record);
            break;
        case JCT_TYPE_TCPPROXY:
            server = std::make_unique<TCPProxyJunctionServer>(record);
            break;
        case JCT_TYPE_SSLPROXY:
            server = std::make_unique<SSLProxyJunctionServer>(record);
            break;
        case JCT_TYPE_MUTUAL:
            server = std::make_unique<MutualJunctionServer>(record);
            break;
        default:
            // A type without a server class has nothing to contact, so it counts as a success.
            return 0;
    }
    JunctionConfig config;
    // Each of the three steps runs only when the one before gave 0, and the first failing status
    // is returned. The DN is filled in by the last step alone, so the caller's string stays empty
    // when loading or configuring failed.
    uint32_t st = config.load(point);
    if (st == 0) {
        st = server->configure(point, record, &config);
    }
    if (st == 0) {
        st = server->probe(dn);
    }
    return st;
}

// Fills server entry index of the definition from -h, -p and the other server options.
uint32_t parse_server_options(const KSWFoundOptionList& o, JunctionDefinition* d, Ports ports,
                              int index, const char* locale, bool vh, const char* point,
                              expbuf* out) {
    const uint32_t type = d->remote.serverType;
    // The server host is required for both create and add. An empty value is treated like a
    // missing option.
    const std::string* host = option(o, "-h");
    if (host == nullptr || host->empty()) {
        return P_NEED_HOST.of(vh);
    }
    uint32_t port = ports.first;
    if (const std::string* p = option(o, "-p")) {
        if (!jct_parse_port(*p, &port)) {
            line(out, M_BAD_PORT, locale, p->c_str());
            return M_BAD_PORT;
        }
    }
    // Starts as the default HTTPS port and is replaced by -P for a mutual junction only. For a
    // proxy type, -P sets proxyPort instead.
    uint32_t sslPort = ports.second;
    uint32_t proxyPort = 0;
    const std::string* proxyHost = option(o, "-H");
    const std::string* proxyPortText = option(o, "-P");
    const bool proxyType = type == JCT_TYPE_TCPPROXY || type == JCT_TYPE_SSLPROXY;
    // The name that must resolve is the host this process connects to: the server itself, or the
    // proxy when there is one. With a proxy, the -h name is not looked up here.
    std::string resolve = *host;
    // The meaning of -H and -P depends on the type. Proxy types need both, a mutual junction takes
    // -P alone as its HTTPS port, and the other types take neither. The branches cover both given,
    // only -P, and neither, each with its own message.
    if (proxyHost != nullptr) {
        if (proxyPortText == nullptr) {
            return M_NEED_PROXY_PORT;
        }
        if (!proxyType) {
            return P_HP_PROXY_ONLY.of(vh);
        }
        if (!jct_parse_port(*proxyPortText, &proxyPort)) {
            line(out, M_BAD_PROXY_PORT, locale, proxyPortText->c_str());
            return M_BAD_PROXY_PORT;
        }
        resolve = *proxyHost;
    } else if (proxyPortText != nullptr) {
        if (proxyType) {
            return P_NEED_PROXY_HOST.of(vh);
        }
        if (type != JCT_TYPE_MUTUAL) {
            return M_P_NOT_FOR_TYPE;
        }
        if (!jct_parse_port(*proxyPortText, &sslPort)) {
            line(out, M_BAD_PORT, locale, proxyPortText->c_str());
            return M_INVALID_PARAMETERS;
        }
    } else if (proxyType) {
        return P_NEED_PROXY_BOTH.of(vh);
    }
    uint32_t st = 0;
    char* canon = nullptr;
    // Only the status matters here. The canonical name is asked for and released at once, and the
    // record keeps the name as the administrator typed it.
    vrwinet_gethostbyname2(resolve.c_str(), &canon, nullptr, nullptr, &st);
    ::free(canon);
    if (st != 0) {
        return st;
    }
    // A server id can be chosen only on a stateful junction. Create has stored the flags from its
    // own options just before, while add reads the flags of the existing junction, so -s is
    // decided at creation.
    const std::string* uuidText = option(o, "-u");
    if (uuidText != nullptr && (d->remote.flags & JCT_STATEFUL) == 0) {
        return P_U_NEEDS_STATEFUL.of(vh);
    }
    // Bit 1 stands for -i and bit 2 for -w. Since -w sets 3, it switches on the -i bit as well,
    // and show_server reads the two bits separately.
    uint32_t serverFlags = 0;
    if (has(o, "-i")) {
        serverFlags |= 1;
    }
    if (has(o, "-w")) {
        serverFlags |= 3;
    }
    const std::string* dn = option(o, "-D");
    if (dn != nullptr && type != JCT_TYPE_SSL && type != JCT_TYPE_SSLPROXY &&
        type != JCT_TYPE_MUTUAL) {
        return P_D_SSL_ONLY.of(vh);
    }
    // The comparison uses the final ports, defaults included. A mutual junction with -p 443 and no
    // -P fails here, because its HTTPS port is 443 already.
    if (type == JCT_TYPE_MUTUAL && port == sslPort) {
        line(out, M_PORTS_EQUAL, locale);
        return M_INVALID_PARAMETERS;
    }
    const std::string* local = option(o, "-a");
    if (local != nullptr) {
        // A trial bind shows whether the address can be used on this host before it is recorded.
        // The socket serves no other purpose and is closed at once.
        uint64_t sock = 0;
        uint32_t bound = KSWSocketUtil::bind(local->c_str(), &sock);
        if (bound != 0) {
            line(out, M_BAD_LOCAL_ADDRESS, locale, local->c_str());
            return bound;
        }
        close(static_cast<int>(sock));
    }
    ks_uuid_t uuid{};
    if (uuidText != nullptr) {
        ks_uuid_from_string(uuidText->c_str(), &uuid, &st);
        // An empty -u value is turned down whatever the conversion reported, so it cannot be
        // recorded as an id.
        if (st != 0 || uuidText->empty()) {
            return P_BAD_UUID.of(vh);
        }
    } else {
        // Without -u the server gets a fresh id. This is the value that remove, throttle, offline
        // and online later expect after -i.
        ks_uuid_create(&uuid, &st);
    }
    // Create has tested this already, but add comes here directly and accepts -V for every type,
    // so the test is needed in this place too.
    const std::string* sslVirtualHost = option(o, "-V");
    if (sslVirtualHost != nullptr && type != JCT_TYPE_MUTUAL) {
        line(out, M_V_MUTUAL_ONLY, locale);
        return M_INVALID_PARAMETERS;
    }
    // The checks above have left this entry untouched. From here on it is filled with copies that
    // it holds itself.
    JunctionServerRecord& s = d->remote.servers[index];
    s.uuid = uuid;
    s.type = type;
    s.host = dup(*host);
    s.port = port;
    s.mutualHttpsPort = type == JCT_TYPE_MUTUAL ? sslPort : 0;
    if (sslVirtualHost != nullptr) {
        s.mutualHttpsVirtualHostName = dup(*sslVirtualHost);
    }
    if (proxyHost != nullptr) {
        s.proxyHost = dup(*proxyHost);
        s.proxyPort = proxyPort;
    }
    // The virtual host name comes from one of three places. An explicit -v wins. A further server
    // of a virtual host takes the name of the first server, so that they answer to the same name.
    // The first server of a virtual host gets one built from its -h host.
    if (const std::string* v = option(o, "-v")) {
        s.virtualHostName = dup(*v);
    } else if (vh && index > 0) {
        const char* first = d->remote.servers[0].virtualHostName;
        if (!is_set(first)) {
            return M_VH_NO_HOSTNAME;
        }
        s.virtualHostName = strdup(first);
    } else if (vh) {
        std::string name = *host;
        // The port is added only when it differs from the type's default, as in a Host header.
        // With type tcp, host web1 and port 80 the name is "web1", and with port 8080 it is
        // "web1:8080". With type ssl the port left out is 443.
        if (port != ports.first) {
            name += ":" + std::to_string(port);
        }
        s.virtualHostName = dup(name);
    }
    if (const std::string* q = option(o, "-q")) {
        s.queryContentsURL = dup(*q);
    }
    if (dn != nullptr) {
        s.serverDN = dup(*dn);
    }
    if (local != nullptr) {
        s.localAddress = dup(*local);
    }
    // The record carries the virtual-host bit next to its own -i and -w bits, and a full copy of
    // the junction flags in the next field, so a server object can be built from the record alone.
    s.flags = serverFlags | (d->remote.flags & JCT_VIRTUALHOSTJCT);
    s.junctionFlags = d->remote.flags;
    // This string is the key label given with -K, or user name, line feed and password for -B.
    // junctionFlags, set just above, tells which of the two it is.
    if (d->remote.mutualAuthData != nullptr) {
        s.keyLabel = strdup(d->remote.mutualAuthData);
    }
    // The value 2 is the state that the online command sets, so a new server starts online.
    s.operationalMode = 2;
    std::string shown;
    // The probe runs last because it needs the finished record. Its failure is printed for the
    // administrator, with extra advice for two SSL errors, and does not become the status of the
    // command.
    st = probe_server(point, s, &shown);
    if (st != 0) {
        jct_cmd_print_failure(M_SERVER_NOT_RESPONDING, st, locale, out);
        if (st == kswssl::kInvalidCert) {
            line(out, P_INSTALL_CA.of(vh), locale);
        } else if (st == kswssl::kDNMismatch) {
            line(out, P_BAD_DN.of(vh), locale);
            // Shows the DN the server really presented, so it can be compared with the -D value or
            // copied into it.
            put(out, "\"" + shown + "\"\n");
        }
    }
    // A server that cannot be reached now is recorded all the same.
    return 0;
}

// Checks the options that apply to the whole junction, gathers them in one flags word, stores the
// result in the definition and then fills the first server entry. The definition must already have
// its point and serverType set. On failure it may be partly filled, and the caller drops it
// without storing it.
uint32_t parse_remote_options(const KSWFoundOptionList& o, Ports ports, const char* locale,
                              bool vh, uint32_t extraFlags, const char* letters, expbuf* out,
                              JunctionDefinition* d) {
    const uint32_t type = d->remote.serverType;
    const bool sslType = type == JCT_TYPE_SSL || type == JCT_TYPE_SSLPROXY || type == JCT_TYPE_MUTUAL;
    // The tests for -P and -V come before the general letter check so that a wrong type gets a
    // message naming the real cause and not just an unknown option.
    if (has(o, "-P") && type != JCT_TYPE_TCPPROXY && type != JCT_TYPE_SSLPROXY &&
        type != JCT_TYPE_MUTUAL) {
        return P_P_NOT_FOR_TYPE.of(vh);
    }
    if (has(o, "-V") && type != JCT_TYPE_MUTUAL) {
        line(out, M_V_MUTUAL_ONLY, locale);
        return M_INVALID_PARAMETERS;
    }
    uint32_t st = opt_check_options(letters, o, locale, out);
    if (st != 0) {
        return st;
    }
    // The mode takes the lowest four bits of the flags, with exactly one of 1, 2, 4 and 8 set;
    // show_remote relies on this. Without -b the mode is 2, "filter".
    uint32_t mode = 2;
    if (const std::string* b = option(o, "-b")) {
        static const struct {
            const char* name;
            uint32_t mode;
        } kModes[] = {{"ignore", 1}, {"filter", 2}, {"supply", 4}, {"vyq", 8}};
        // Cleared so that a name missing from the table leaves 0, which is no valid mode.
        mode = 0;
        for (const auto& m : kModes) {
            if (*b == m.name) {
                mode = m.mode;
            }
        }
        if (mode == 0) {
            return M_BAD_BA_MODE;
        }
    }
    // With -C alone the identity list is "kq-creds". A -c option replaces that list and does not
    // add to it.
    const bool delegation = has(o, "-C");
    std::string identities;
    if (delegation) {
        if (type != JCT_TYPE_SSL && type != JCT_TYPE_SSLPROXY) {
            return P_C_SSL_ONLY.of(vh);
        }
        if (has(o, "-B")) {
            return M_C_NOT_WITH_B;
        }
        identities = "kq-creds";
    }
    const std::string* c = option(o, "-c");
    if (c != nullptr) {
        identities = *c;
    }
    const std::string* vyq = option(o, "-T");
    // The mode "vyq" and the -T target belong together, so either one without the other is refused
    // here or in the next test.
    if (vyq != nullptr && mode != 8) {
        return P_T_NEEDS_VYQ.of(vh);
    }
    if (mode == 8 && vyq == nullptr) {
        return P_VYQ_NEEDS_T.of(vh);
    }
    // The encoding bit is set for every junction created here, which makes show_remote print the
    // encoding line for it.
    uint32_t flags = mode | extraFlags | JCT_REQUESTENCODING;
    // The label is looked up at once, so a mistyped label fails the command and is not stored.
    // Either -K or -B can fill mutualAuthData, but not both.
    const std::string* keyLabel = option(o, "-K");
    if (keyLabel != nullptr) {
        if (!sslType) {
            return P_KB_SSL_ONLY.of(vh);
        }
        if (!SSLConnection::verifyKeyLabel(keyLabel->c_str())) {
            return M_KEY_LABEL_NOT_FOUND;
        }
        d->remote.mutualAuthData = dup(*keyLabel);
        flags |= JCT_MUTAUTHCERT;
    }
    if (has(o, "-B")) {
        if (!sslType) {
            return P_KB_SSL_ONLY.of(vh);
        }
        if (keyLabel != nullptr) {
            return P_K_OR_B.of(vh);
        }
        const std::string* user = option(o, "-U");
        const std::string* password = option(o, "-W");
        if (user == nullptr || password == nullptr) {
            return P_B_NEEDS_UW.of(vh);
        }
        // The test is on whether -b was entered, not on its value, so even "-b filter", which
        // equals the default, is refused together with -B.
        if (has(o, "-b")) {
            return P_B_NOT_WITH_b.of(vh);
        }
        // User and password share one field, divided by the first line feed. show_remote cuts at
        // that point to print the user name alone.
        d->remote.mutualAuthData = dup(*user + "\n" + *password);
        flags |= JCT_MUTAUTHBA;
    }
    const bool zorb = has(o, "-A");
    // The first half requires -F and -Z together exactly when -A is given; the second refuses any
    // of -F, -Z and -2 without -A. With "-A -F k" the first half sees true against false and
    // fails. With "-F k" alone it sees false twice, and the second half catches it.
    if (zorb != (has(o, "-F") && has(o, "-Z")) || (!zorb && (has(o, "-F") || has(o, "-Z") || has(o, "-2")))) {
        return M_AZ_OPTIONS;
    }
    if (zorb) {
        // The check above guarantees that both -F and -Z were entered, so neither pointer can be
        // null here.
        const std::string& file = *option(o, "-F");
        // With a base path configured the administrator may give only a bare file name, which is
        // then looked for in that directory. Without one the path is used as entered.
        if (is_set(vx_cfg.junction_zorb_base_path)) {
            if (!plain_name(file)) {
                return M_KEYFILE_PATH;
            }
            d->remote.zorbKeyFile = dup(joined(vx_cfg.junction_zorb_base_path, file));
        } else {
            d->remote.zorbKeyFile = dup(file);
        }
        d->remote.zorbKeyFilePassword = dup(*option(o, "-Z"));
        flags |= JCT_ZORBKEYFILE | (has(o, "-2") ? uint32_t{JCT_ZORBVERSION2} : 0u);
    }
    if (const std::string* fsso = option(o, "-S")) {
        std::string file = *fsso;
        if (is_set(vx_cfg.junction_fsso_base_path)) {
            if (!plain_name(file)) {
                return M_FSSO_PATH;
            }
            file = joined(vx_cfg.junction_fsso_base_path, file);
        }
        FssoConfig config;
        std::string errors;
        // The file is read now so that mistakes in it stop the command; its messages are printed
        // even when the status is 0. The second argument is true only when neither -i nor -w is
        // given, the same pair of options that sets bit 1 of the server flags.
        config.readConfigFile(file.c_str(), !(has(o, "-i") || has(o, "-w")), &errors, &st);
        put(out, errors);
        if (st != 0) {
            return st;
        }
        // The full path is stored. show_remote takes the base path off again when it prints the
        // name.
        d->remote.fssoConfigFile = dup(file);
    }
    if (has(o, "-Y")) {
        std::string stanza;
        // The stanza is found by the junction point, so d->point must be set before this function
        // is called. The message names the stanza that was expected, for example "nexosso:/app".
        if (!NEXOSSOConfig::moveConfigStanza(d->point, &stanza)) {
            line(out, M_NEXO_STANZA, locale, ("nexosso:" + std::string(d->point)).c_str(),
                 d->point);
            return M_NEXO_FAILED;
        }
        flags |= JCT_NEXOJCTSSO;
    }
    // The stored number is the position in the name list below, and 1 stands for "utf8_uri".
    // show_remote has a table in the same order, so the two lists must change together.
    uint32_t encoding = 1;
    if (const std::string* e = option(o, "-e")) {
        static const char* const kEncodings[] = {"utf8_bin", "utf8_uri", "lcp_bin", "lcp_uri"};
        // One past the last valid position, used as the sign that no name matched.
        encoding = 4;
        for (uint32_t i = 0; i < 4; ++i) {
            if (*e == kEncodings[i]) {
                encoding = i;
            }
        }
        if (encoding == 4) {
            return M_BAD_ENCODING;
        }
    }
    if (c != nullptr || delegation) {
        flags |= JCT_CLIENTID;
        std::stringstream list(identities);
        std::string token;
        // Each name may be written with hyphens or underscores. Names add up, so
        // "kq-user,kq-groups" sets both bits. An empty item, as in "kq-user,,kq-groups", is
        // refused like an unknown name.
        while (std::getline(list, token, ',')) {
            if (token == "kq-user" || token == "kq_user") {
                flags |= JCT_CLIENTID_USER;
            } else if (token == "kq-user-l" || token == "kq_user_l") {
                flags |= JCT_CLIENTID_LONGNAME;
            } else if (token == "kq-groups" || token == "kq_groups") {
                flags |= JCT_CLIENTID_GROUPS;
            } else if (token == "kq-creds" || token == "kq_creds") {
                flags |= JCT_CLIENTID_CREDS;
            } else if (token == "all") {
                // "all" leaves out the long name, which must be asked for as kq-user-l. The loop
                // ends here, so names after "all" are not examined, while those before it still
                // count.
                flags |= JCT_CLIENTID_USER | JCT_CLIENTID_GROUPS | JCT_CLIENTID_CREDS;
                break;
            } else {
                return M_BAD_CLIENT_ID;
            }
        }
    }
    if (delegation) {
        // Added whatever list -c supplied, so -C keeps its effect when the identities are
        // replaced.
        flags |= 0x7840;
    }
    flags |= has(o, "-s") ? uint32_t{JCT_STATEFUL} : 0u;
    flags |= has(o, "-R") ? uint32_t{JCT_RULEREASON} : 0u;
    flags |= has(o, "-r") ? uint32_t{JCT_REMOTEADDRESS} : 0u;
    // The -J list is read only together with -j. Its words are compared in lower case, so
    // "OnFocus" is accepted.
    if (has(o, "-j")) {
        flags |= JCT_SCRIPTCOOKIE;
        if (const std::string* j = option(o, "-J")) {
            std::stringstream list(*j);
            std::string token;
            while (std::getline(list, token, ',')) {
                for (char& ch : token) {
                    ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
                }
                if (token == "onfocus") {
                    // The words form two pairs of alternatives. "onfocus" wins over "xhtml10" and
                    // "trailer" wins over "inhead", in whatever order they come: the winner clears
                    // the other bit when it comes second, and the loser is skipped when the winner
                    // was there first. So "xhtml10,onfocus" and "onfocus,xhtml10" both end with
                    // onfocus alone.
                    flags = (flags | JCT_SCRIPTCOOKIEUSEFOCUS) & ~JCT_SCRIPTCOOKIETOSPEC;
                } else if (token == "trailer") {
                    flags = (flags | JCT_SCRIPTCOOKIETRAILER) & ~JCT_SCRIPTCOOKIEHEAD;
                } else if (token == "xhtml10") {
                    flags |= (flags & JCT_SCRIPTCOOKIEUSEFOCUS) != 0 ? 0u : uint32_t{JCT_SCRIPTCOOKIETOSPEC};
                } else if (token == "inhead") {
                    flags |= (flags & JCT_SCRIPTCOOKIETRAILER) != 0 ? 0u : uint32_t{JCT_SCRIPTCOOKIEHEAD};
                } else {
                    return M_BAD_SCRIPT_OPTION;
                }
            }
        }
    }
    flags |= has(o, "-k") ? uint32_t{JCT_SESSIONCOOKIE} : 0u;
    flags |= has(o, "-n") ? uint32_t{JCT_PRESERVECOOKIENAMES} : 0u;
    flags |= has(o, "-I") ? uint32_t{JCT_COOKIENAMEINCLUDEPATH} : 0u;
    flags |= has(o, "-x") ? uint32_t{JCT_TRANSPARENTPATH} : 0u;
    flags |= vh ? uint32_t{JCT_VIRTUALHOSTJCT} : 0u;
    // Must be stored before the server options are parsed. That step tests JCT_STATEFUL for -u and
    // copies the flags and the authentication data into the server record.
    d->remote.flags = flags;
    d->remote.requestEncoding = encoding;
    if (vyq != nullptr) {
        d->remote.vyqTarget = dup(*vyq);
    }
    // A new definition has no servers yet, so the entry added here is the one with index 0 that
    // the next call fills.
    if (d->addServer() == nullptr) {
        return M_NO_MEMORY;
    }
    return parse_server_options(o, d, ports, 0, locale, vh, d->point, out);
}

// Handles a junction served from a directory on this host. It contacts no server and has far fewer
// options; the result goes into d->local and leaves d->remote alone.
uint32_t parse_local_options(const KSWFoundOptionList& o, const char* locale, bool vh,
                             uint32_t localFlags, expbuf* out, JunctionDefinition* d) {
    if (vx_cfg.junction_disable_local_junctions == 1) {
        return M_LOCAL_DISABLED;
    }
    // A configured path fixes the directory for local junctions. The letter d is then left out of
    // the accepted letters, so -d is refused and not silently ignored.
    const bool fixed = is_set(vx_cfg.junction_local_junction_file_path);
    std::string letters = vh ? "g:z:v:ft:l:L:" : "ft:l:L:";
    if (!fixed) {
        letters += "d:";
    }
    uint32_t st = opt_check_options(letters.c_str(), o, locale, out);
    if (st != 0) {
        return st;
    }
    const std::string* v = option(o, "-v");
    // A remote virtual host can derive its name from -h. A local one has no server to take it
    // from, so -v is required.
    if (vh && v == nullptr) {
        return M_VH_NEED_HOSTNAME;
    }
    std::string directory;
    if (fixed) {
        directory = vx_cfg.junction_local_junction_file_path;
    } else if (const std::string* dir = option(o, "-d")) {
        directory = *dir;
    } else {
        return P_NEED_DIRECTORY.of(vh);
    }
    // Stores the path with forward slashes, so "c:\docs" becomes "c:/docs".
    for (char& ch : directory) {
        ch = ch == '\\' ? '/' : ch;
    }
    d->type = JCT_TYPE_LOCAL;
    d->local.documentRoot = dup(directory);
    if (v != nullptr) {
        d->local.virtualHostName = dup(*v);
    }
    // The JCT_LOCAL_TCP bit is what remains of the difference between "localtcp" and "localssl".
    // show_definition uses it to choose the type line.
    d->local.flags = localFlags | (vh ? uint32_t{JCT_VIRTUALHOSTJCT} : 0u);
    return 0;
}

// Builds a complete definition from the options and stores it only at the end, after testing
// whether the name is taken. The options are checked twice, first against the letters of the
// command and later against the shorter list of the chosen type.
class CreateCmd : public JctCmd {
  public:
    CreateCmd(const KSWCommandParser* p, KSWTokenList a, KSWFoundOptionList o)
        : JctCmd(p, std::move(a), std::move(o), 64) {}
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        const bool v = vh();
        uint32_t st = opt_check_options(letters(), options, locale, out);
        if (st != 0) {
            return st;
        }
        const std::string* t = option(options, "-t");
        if (t == nullptr) {
            line(out, P_NEED_TYPE.of(v), locale);
            return P_NEED_TYPE.of(v);
        }
        uint32_t type = 0;
        uint32_t localFlags = 0;
        if (!parse_type(*t, v, &type, &localFlags)) {
            line(out, P_BAD_TYPE.of(v), locale);
            return P_BAD_TYPE.of(v);
        }
        uint32_t soft = 0;
        uint32_t hard = 0;
        const std::string* l = option(options, "-l");
        const std::string* L = option(options, "-L");
        // A limit that was not entered stays 0, which stands for no limit of its own. Both texts
        // are checked before they are compared.
        if ((l != nullptr && !parse_limit(*l, &soft)) || (L != nullptr && !parse_limit(*L, &hard))) {
            line(out, P_BAD_LIMIT.of(v), locale);
            return P_BAD_LIMIT.of(v);
        }
        // The two limits must come as a pair, with the hard one at least as high as the soft one.
        // "-l 60 -L 80" passes. "-l 60" alone fails because 0 is below 60, and "-L 80" alone fails
        // because soft is 0. Leaving out both is accepted.
        if (hard < soft || (hard > 0 && soft == 0)) {
            line(out, P_LIMIT_ORDER.of(v), locale);
            return P_LIMIT_ORDER.of(v);
        }
        std::string point;
        st = jct_cmd_point_operand(arguments, locale, v, out, &point);
        if (st != 0) {
            return st;
        }
        JunctionDefinition d;
        // Set before the options are parsed, because the probe and the -Y stanza lookup read the
        // point from the definition.
        d.point = dup(point);
        d.type = type;
        d.softLimit = soft;
        d.hardLimit = hard;
        uint32_t extra = 0;
        if (v) {
            if (const std::string* g = option(options, "-g")) {
                d.partner = dup(*g);
                extra |= JCT_ISPARTNER;
            }
            // A replica set only with the distributed session cache, which must know it;
            // there a virtual host's sessions need one.
            const std::string* z = option(options, "-z");
            bool remote = authn_cache_is_remote() != 0;
            if (z != nullptr && !remote) {
                line(out, M_INVALID_FLAG, locale, 'z');
                return M_OPTION_INVALID;
            }
            if (z != nullptr) {
                unsigned long known = 0;
                // The key is made only to find out whether the session cache knows the replica
                // set, and is dropped right after the test. The definition stores the name.
                VXCacheKey* key = authn_cache_new_key(z->c_str(), &known);
                if (known != 0) {
                    if (known == AUTHN_CACHE_UNKNOWN_REPLICA_SET) {
                        line(out, M_UNKNOWN_REPLICA_SET, locale, z->c_str());
                    } else {
                        put(out, cmd_status_text(static_cast<uint32_t>(known), locale) + "\n");
                    }
                    return static_cast<uint32_t>(known);
                }
                authn_cache_drop_key(key);
                d.replicaSet = dup(*z);
            } else if (remote) {
                line(out, M_REPLICA_SET_NEEDED, locale, point.c_str());
                return M_REPLICA_SET_STATUS;
            }
        }
        if (type == JCT_TYPE_LOCAL) {
            st = parse_local_options(options, locale, v, localFlags, out, &d);
        } else {
            const char* typeLetters = letters_of(type, v);
            // Some types parse correctly but have no letter list in this form; they are reported
            // as a bad type.
            if (typeLetters == nullptr) {
                jct_cmd_print_failure(P_CANNOT_CREATE.of(v), P_BAD_TYPE.of(v), locale, out);
                return P_BAD_TYPE.of(v);
            }
            // parse_remote_options takes the type from the definition and not from an argument, so
            // it must be set first.
            d.remote.serverType = type;
            st = parse_remote_options(options, default_ports(type), locale, v, extra, typeLetters,
                                      out, &d);
        }
        if (st != 0) {
            jct_cmd_print_failure(P_CANNOT_CREATE.of(v), st, locale, out);
            return st;
        }
        JunctionDefinition existing;
        // Here M_NOT_FOUND is the normal answer for a new name. A status of 0 means the name is
        // taken, which only -f allows. Any other status stops the command even with -f, since it
        // is then not known what is stored.
        jct_get_definition(point.c_str(), v ? 1 : 0, &existing, &st);
        if (st == 0 && !has(options, "-f")) {
            line(out, P_EXISTS.of(v), locale, point.c_str());
            line(out, P_USE_F.of(v), locale);
            return P_EXISTS.of(v);
        }
        if (st != 0 && st != M_NOT_FOUND) {
            jct_cmd_print_failure(P_CANNOT_CREATE.of(v), st, locale, out);
            return st;
        }
        jct_add_junction(&d, v ? 1 : 0, &st);
        if (st != 0) {
            jct_cmd_print_failure(P_CANNOT_CREATE.of(v), st, locale, out);
            return st;
        }
        line(out, P_CREATED.of(v), locale, point.c_str());
        return 0;
    }
};

// Appends one server to a stored junction: it fetches the definition, fills a new entry and stores
// the whole definition again. Junction-wide settings are kept from creation; the options here
// describe the new server alone.
class AddCmd : public JctCmd {
  public:
    AddCmd(const KSWCommandParser* p, KSWTokenList a, KSWFoundOptionList o)
        : JctCmd(p, std::move(a), std::move(o), 32) {}
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        const bool v = vh();
        uint32_t st = opt_check_options(letters(), options, locale, out);
        if (st != 0) {
            return st;
        }
        std::string point;
        st = jct_cmd_point_operand(arguments, locale, v, out, &point);
        if (st != 0) {
            return st;
        }
        JunctionDefinition d;
        jct_get_definition(point.c_str(), v ? 1 : 0, &d, &st);
        if (st == M_NOT_FOUND) {
            line(out, P_JUNCTION_NOT_AT.of(v), locale, point.c_str());
            line(out, P_USE_CREATE.of(v), locale);
            return st;
        }
        if (st != 0) {
            jct_cmd_print_failure(P_CREATE_JUNCTION.of(v), st, locale, out);
            return st;
        }
        // A local junction has no server list to extend.
        if (!jct_is_remote_type(d.type)) {
            jct_cmd_print_failure(M_ADD_SERVER, P_CANNOT_ADD_TO_TYPE.of(v), locale, out);
            return P_CANNOT_ADD_TO_TYPE.of(v);
        }
        // The count before the entry is added is the index of the new entry. With two servers
        // present, the new one gets index 2, and being above 0 it takes the virtual host name of
        // entry 0.
        int index = d.remote.serverCount;
        if (d.addServer() == nullptr) {
            st = M_NO_MEMORY;
        } else {
            d.remote.servers[index].operationalMode = 2;
            st = parse_server_options(options, &d, default_ports(d.remote.serverType), index,
                                      locale, v, point.c_str(), out);
        }
        // Reached with 0 also when the server did not answer the probe, so a server that is down
        // can be added. A real option error skips the store and leaves the junction as it was.
        if (st == 0) {
            jct_add_junction(&d, v ? 1 : 0, &st);
        }
        // One exit for all three possible failures: no memory, a bad option or a failed store.
        if (st != 0) {
            jct_cmd_print_failure(M_ADD_SERVER, st, locale, out);
            return st;
        }
        line(out, P_ADDED_SERVER.of(v), locale, point.c_str());
        return 0;
    }
};

// ---- remove and delete

// The remote junction at the point, for a command on its servers; prints why there is none
// (notRemote for a local one) and returns that status, or 0.
uint32_t fetch_remote_junction(const std::string& point, bool v, const Pair& notRemote,
                               const char* locale, expbuf* out, JunctionDefinition* d) {
    // Shared by remove and by the state commands. As the reason is printed here, callers just
    // return the status; printing again would show it twice.
    uint32_t st = 0;
    jct_get_definition(point.c_str(), v ? 1 : 0, d, &st);
    if (st == M_NOT_FOUND) {
        line(out, P_JUNCTION_NOT_AT.of(v), locale, point.c_str());
        return st;
    }
    if (st != 0) {
        jct_cmd_print_failure(P_CANNOT_FETCH.of(v), st, locale, out);
        return st;
    }
    if (!jct_is_remote_type(d->type)) {
        line(out, notRemote.of(v), locale);
        return notRemote.of(v);
    }
    return 0;
}

// Takes one server, named by its id, out of a remote junction and stores what is left. Removing
// the last server removes the junction too.
class RemoveCmd : public JctCmd {
  public:
    RemoveCmd(const KSWCommandParser* p, KSWTokenList a, KSWFoundOptionList o)
        : JctCmd(p, std::move(a), std::move(o), 32) {}
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        const bool v = vh();
        uint32_t st = opt_check_options("i:", options, locale, out);
        if (st != 0) {
            return st;
        }
        std::string point;
        st = jct_cmd_point_operand(arguments, locale, v, out, &point);
        if (st != 0) {
            return st;
        }
        const std::string* id = option(options, "-i");
        if (id == nullptr) {
            line(out, P_NEED_SERVER_ID.of(v), locale);
            // Someone who leaves out the id may have meant the whole junction, so the second line
            // points to the delete command.
            line(out, P_TRY_DELETE.of(v), locale);
            return P_NEED_SERVER_ID.of(v);
        }
        ks_uuid_t uuid{};
        ks_uuid_from_string(id->c_str(), &uuid, &st);
        if (st != 0 || id->empty()) {
            // An empty id that raised no conversion error still needs a status other than 0, or
            // the command would seem to have succeeded.
            st = st != 0 ? st : M_INVALID_PARAMETERS;
            jct_cmd_print_failure(P_CANNOT_DELETE.of(v), P_BAD_SERVER_ID.of(v), locale, out);
            return st;
        }
        JunctionDefinition d;
        if ((st = fetch_remote_junction(point, v, P_REMOVE_REMOTE_ONLY, locale, out, &d)) != 0) {
            return st;
        }
        int found = -1;
        // The loop ends at the first match because found is part of its condition. Ids are
        // compared as values, so the spelling of the text does not matter.
        for (int i = 0; i < d.remote.serverCount && found < 0; ++i) {
            uint32_t ignored = 0;
            if (ks_uuid_equal(&d.remote.servers[i].uuid, &uuid, &ignored) == 1) {
                found = i;
            }
        }
        if (found < 0) {
            line(out, P_SERVER_NOT_AT.of(v), locale, id->c_str(), point.c_str());
            return P_SERVER_NOT_AT.of(v);
        }
        // The entry leaves the array; the later ones move up.
        JunctionDefinition single;
        // The removed record is handed to a definition of its own. The assignment copies the
        // string pointers and not the strings, and the steps below take the entry out of d, so the
        // two definitions do not both count it as theirs.
        single.type = d.type;
        single.remote.serverCount = 1;
        single.remote.servers = static_cast<JunctionServerRecord*>(
            malloc(sizeof(JunctionServerRecord)));
        if (single.remote.servers == nullptr) {
            return M_NO_MEMORY;
        }
        single.remote.servers[0] = d.remote.servers[found];
        // Closes the gap by moving the later records down one place. With 3 servers and found
        // equal to 1, one record moves from index 2 to index 1. For the last server the length is
        // 0 and the lower count alone drops it. memmove is needed because the ranges can overlap.
        memmove(&d.remote.servers[found], &d.remote.servers[found + 1],
                sizeof(JunctionServerRecord) * static_cast<size_t>(d.remote.serverCount - found - 1));
        --d.remote.serverCount;
        if (d.remote.serverCount > 0) {
            jct_add_junction(&d, v ? 1 : 0, &st);
            if (st != 0) {
                jct_cmd_print_failure(P_CANNOT_UPDATE.of(v), st, locale, out);
                return st;
            }
        } else {
            // A junction without servers is not stored; the entry for the point is removed
            // instead.
            jct_remove_junction(point.c_str(), v ? 1 : 0, &st);
            if (st != 0) {
                jct_cmd_print_failure(P_CANNOT_DELETE.of(v), st, locale, out);
                return st;
            }
        }
        line(out, P_REMOVED_SERVER.of(v), locale, id->c_str(), point.c_str());
        return 0;
    }
};

// Removes the junction by its name without fetching it first, so it works for local and remote
// ones alike. A name that does not exist is reported through the status of the removal.
class DeleteCmd : public JctCmd {
  public:
    DeleteCmd(const KSWCommandParser* p, KSWTokenList a, KSWFoundOptionList o)
        : JctCmd(p, std::move(a), std::move(o), 32) {}
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        const bool v = vh();
        std::string point;
        uint32_t st = jct_cmd_point_operand(arguments, locale, v, out, &point);
        if (st != 0) {
            return st;
        }
        jct_remove_junction(point.c_str(), v ? 1 : 0, &st);
        if (st != 0) {
            jct_cmd_print_failure(P_CANNOT_DELETE.of(v), st, locale, out);
            return st;
        }
        line(out, P_DELETED.of(v), locale, point.c_str());
        return 0;
    }
};

// ---- list

class ListCmd : public JctCmd {
  public:
    ListCmd(const KSWCommandParser* p, KSWTokenList a, KSWFoundOptionList o)
        : JctCmd(p, std::move(a), std::move(o), 8) {
        // A list command has no operand, so its protected object would be just "/". Access is
        // tested for each junction by mayList instead.
        accessCheck = 0;
    }
    uint32_t execute(azn_creds_h_t creds, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        const bool v = vh();
        // The command word is the second token after "virtualhost" and the first one otherwise. It
        // is all that separates list from listremote, which share this class.
        const std::string& command = arguments[v ? 1 : 0].text();
        const bool remoteOnly = command == "listremote";
        // Decides for one object name whether the caller may see it. The answer is yes only when
        // access is allowed and the check itself gave status 0, so an error in the check hides the
        // junction.
        auto mayList = [creds](const std::string& object) {
            client_ident_t id{};
            client_ident_init_admin(&id, creds);
            id.creds_shared = 1;
            unsigned long status = 0;
            bool allowed = checkObjectAccess(&id, object.c_str(), 8, nullptr, nullptr, 0, 0,
                                             nullptr, 0, &status, nullptr);
            return allowed && status == 0;
        };
        std::vector<std::string> points;
        uint32_t st = 0;
        jct_list_junctions(mayList, v ? 1 : 0, remoteOnly ? 0 : 1, &points, &st);
        if (st != 0) {
            jct_cmd_print_failure(P_CANNOT_LIST.of(v), st, locale, out);
            return st;
        }
        for (const std::string& p : points) {
            put(out, p + "\n");
        }
        return 0;
    }
};

// ---- show

std::string state_text(uint32_t state, const char* locale) {
    // Maps a health state to its text. Numbers without a case, 1 among them, get the text
    // 0x38cfc558, which also serves below for an unknown type and an unknown query-contents state.
    switch (state) {
        case 0:
            return word(0x38cfc556, locale);
        case 2:
            return word(0x38cfc557, locale);
        case 3:
            return word(0x38cfc555, locale);
        default:
            return word(0x38cfc558, locale);
    }
}

// Joins the heading and the word on one line, which is why both come through word, without their
// line feeds.
void yes_no(expbuf* out, uint32_t heading, bool yes, const char* locale) {
    put(out, word(heading, locale) + word(yes ? 0x38cfc58f : 0x38cfc590, locale) + "\n");
}

// A file name without the base path and the separator that follows it.
std::string without_base(const char* name, const char* base) {
    // The counterpart of joined: with the base "/keys", the stored "/keys/a.kdb" is shown as
    // "a.kdb", the form in which it was entered. A name that does not start with the base is
    // returned whole, for example one stored before a base path was set.
    std::string n = name != nullptr ? name : "";
    if (is_set(base) && n.compare(0, strlen(base), base) == 0) {
        n.erase(0, strlen(base));
        if (!n.empty() && (n[0] == '/' || n[0] == '\\')) {
            n.erase(0, 1);
        }
    }
    return n;
}

void show_server(const JunctionServerRecord& s, int index, const char* locale, bool vh,
                 expbuf* out) {
    // Servers are counted from 1 on the screen and from 0 in the array.
    line(out, 0x38cfc552, locale, index + 1);
    line(out, 0x38cfc553, locale, uuid_text(s.uuid).c_str());
    put(out, word(0x38cfc554, locale) + state_text(s.healthState, locale) + "\n");
    // The numbers are those the state commands set: 0 offline, 1 throttled, and anything else
    // shown as online.
    std::string mode = s.operationalMode == 0   ? word(0x3898330a, locale)
                       : s.operationalMode == 1 ? word(0x3898330b, locale)
                                                : word(0x38983309, locale);
    put(out, word(0x38983308, locale) + mode + "\n");
    // The time is meaningful only for a throttled server, so it is printed for that mode alone, in
    // the local time of this host.
    if (s.operationalMode == 1) {
        char when[64] = "";
        time_t t = static_cast<time_t>(s.throttledSince);
        tm local{};
        localtime_r(&t, &local);
        strftime(when, sizeof when, "%Y-%m-%d-%H:%M:%S", &local);
        line(out, 0x3898330c, locale, when);
    }
    if (s.type == JCT_TYPE_TCPPROXY || s.type == JCT_TYPE_SSLPROXY) {
        line(out, 0x38cfc55a, locale, s.proxyHost != nullptr ? s.proxyHost : "");
        line(out, 0x38cfc55b, locale, s.proxyPort);
    }
    line(out, 0x38cfc55c, locale, s.host != nullptr ? s.host : "");
    line(out, 0x38cfc55d, locale, s.port);
    if (s.type == JCT_TYPE_MUTUAL) {
        line(out, 0x38cfc5f6, locale, s.mutualHttpsPort);
    }
    // A virtual host prints its name once, above the servers, in show_remote.
    if (!vh) {
        line(out, 0x38cfc55e, locale, s.virtualHostName != nullptr ? s.virtualHostName : "");
    }
    if (s.type == JCT_TYPE_MUTUAL) {
        line(out, 0x38cfc5f9, locale,
             s.mutualHttpsVirtualHostName != nullptr ? s.mutualHttpsVirtualHostName : "");
    }
    line(out, 0x38cfc594, locale, s.serverDN != nullptr ? s.serverDN : "");
    put(out, "    " + word(0x38cfcfcc, locale) + (s.localAddress != nullptr ? s.localAddress : "") +
                 "\n");
    line(out, 0x38cfc55f, locale, s.queryContentsURL != nullptr ? s.queryContentsURL : "");
    uint32_t qc = s.queryContentsState;
    std::string qcText = qc == 1   ? word(0x38cfc563, locale)
                         : qc == 2 ? word(0x38cfc562, locale)
                         : qc == 3 ? word(0x38cfc561, locale)
                                   : word(0x38cfc558, locale);
    put(out, word(0x38cfc560, locale) + qcText + "\n");
    yes_no(out, 0x38cfc564, (s.flags & 1) != 0, locale);
    // The sense is turned round: the answer is yes while bit 2 is clear, and -w sets that bit. A
    // server added with -w therefore shows yes on the line before and no on this one.
    yes_no(out, 0x38cfc565, (s.flags & 2) == 0, locale);
    line(out, 0x3898330d, locale, s.activeRequests);
    line(out, 0x38cfc5dd, locale, s.totalRequests);
}

// Prints the settings shared by all servers of the junction, decoded from the flags that
// parse_remote_options built, and then each server in turn. A new junction flag needs a line here
// to become visible.
void show_remote(const JunctionDefinition& d, const char* locale, bool vh, expbuf* out) {
    const uint32_t f = d.remote.flags;
    static const char* const kModes[] = {"ignore", "filter", "supply", "use VYQ"};
    // The four low bits hold a single mode value and are compared as a whole. A combination such
    // as 3 is no mode and shows as "unknown".
    const char* mode = (f & 0xf) == 1 ? kModes[0] : (f & 0xf) == 2 ? kModes[1]
                       : (f & 0xf) == 4 ? kModes[2] : (f & 0xf) == 8 ? kModes[3] : "unknown";
    line(out, 0x38cfc54c, locale, mode);
    if (d.remote.vyqTarget != nullptr) {
        line(out, 0x38cfc54d, locale, d.remote.vyqTarget);
    }
    if (d.remote.fssoConfigFile != nullptr) {
        line(out, 0x38cfcfb4, locale,
             without_base(d.remote.fssoConfigFile, vx_cfg.junction_fsso_base_path).c_str());
    } else {
        line(out, 0x38cfcfb5, locale);
    }
    yes_no(out, 0x38cfcfc8, (f & JCT_NEXOJCTSSO) != 0, locale);
    std::string header = word(0x38cfc54e, locale);
    if ((f & JCT_CLIENTID) != 0) {
        header += word(0x38cfc54f, locale);
        header += (f & JCT_CLIENTID_USER) != 0 ? "kq_user " : "";
        header += (f & JCT_CLIENTID_LONGNAME) != 0 ? "kq_user_l " : "";
        header += (f & JCT_CLIENTID_GROUPS) != 0 ? "kq_groups " : "";
        header += (f & JCT_CLIENTID_CREDS) != 0 ? "kq_creds " : "";
    } else {
        header += word(0x38cfc550, locale);
    }
    put(out, header + "\n");
    put(out, word(0x38cfc591, locale) +
                 word((f & JCT_REMOTEADDRESS) != 0 ? 0x38cfcfb2 : 0x38cfc550, locale) + "\n");
    yes_no(out, 0x38cfc551, (f & JCT_STATEFUL) != 0, locale);
    yes_no(out, 0x38cfcfbd, (f & JCT_RULEREASON) != 0, locale);
    // The create command for virtual hosts does not accept the letters behind these settings, so
    // they are left out for them.
    if (!vh) {
        yes_no(out, 0x38cfc596, (f & JCT_SCRIPTCOOKIE) != 0, locale);
        std::string words;
        // Prints the words as -J accepts them, in the fixed order of this list and not in the
        // order entered.
        for (auto [bit, name] : {std::pair{JCT_SCRIPTCOOKIEUSEFOCUS, "onfocus"},
                                 std::pair{JCT_SCRIPTCOOKIETRAILER, "trailer"},
                                 std::pair{JCT_SCRIPTCOOKIETOSPEC, "xhtml10"},
                                 std::pair{JCT_SCRIPTCOOKIEHEAD, "inhead"}}) {
            if ((f & bit) != 0) {
                words += (words.empty() ? "" : " ") + std::string(name);
            }
        }
        if (!words.empty()) {
            line(out, 0x38cfc5f1, locale, words.c_str());
        }
        yes_no(out, 0x38cfcfbf, (f & JCT_PRESERVECOOKIENAMES) != 0, locale);
        yes_no(out, 0x389832ef, (f & JCT_COOKIENAMEINCLUDEPATH) != 0, locale);
        yes_no(out, 0x38cfc82d, (f & JCT_TRANSPARENTPATH) != 0, locale);
    }
    yes_no(out, 0x38cfc59a, (f & JCT_KQSSL) != 0, locale);
    const char* data = d.remote.mutualAuthData != nullptr ? d.remote.mutualAuthData : "";
    // The flags say how to read the data: a key label for the certificate case, or user name and
    // password for the other.
    if ((f & JCT_MUTAUTHCERT) != 0) {
        yes_no(out, 0x38cfc5a5, true, locale);
        put(out, word(0x38cfc5a8, locale) + data + "\n");
    } else if ((f & JCT_MUTAUTHBA) != 0) {
        yes_no(out, 0x38cfc5a6, true, locale);
        // Only the user name: the password after the line break is never shown.
        std::string user(data, strcspn(data, "\n"));
        put(out, word(0x38cfc5a9, locale) + user + "\n");
    } else {
        yes_no(out, 0x38cfc5a7, false, locale);
    }
    std::string zorb = word(0x38cfcfb0, locale);
    if ((f & JCT_ZORBKEYFILE) != 0) {
        zorb += word(0x38cfc58f, locale) + ((f & JCT_ZORBVERSION2) != 0 ? " (v2)" : "") + "\n";
        zorb += word(0x38cfcfb1, locale) +
                without_base(d.remote.zorbKeyFile, vx_cfg.junction_zorb_base_path);
    } else {
        zorb += word(0x38cfc590, locale);
    }
    put(out, zorb + "\n");
    yes_no(out, 0x38cfcfae, (f & JCT_SESSIONCOOKIE) != 0, locale);
    if ((f & JCT_REQUESTENCODING) != 0) {
        static const uint32_t kEncodings[] = {0x38cfcfc2, 0x38cfcfc1, 0x38cfcfc4, 0x38cfcfc3};
        // Keeps the table index in range when a stored definition holds some other number; it is
        // then shown like the default encoding 1.
        uint32_t e = d.remote.requestEncoding < 4 ? d.remote.requestEncoding : 1;
        put(out, word(0x38cfcfc0, locale) + word(kEncodings[e], locale) + "\n");
    }
    // The first server speaks for the junction because servers added later take their name from
    // it.
    if (vh && d.remote.serverCount > 0) {
        const char* name = d.remote.servers[0].virtualHostName;
        line(out, 0x38cfc827, locale, name != nullptr ? name : "");
    }
    for (int i = 0; i < d.remote.serverCount; ++i) {
        show_server(d.remote.servers[i], i, locale, vh, out);
    }
}

// Prints the general part first, for any type, and then the part for remote or local junctions. It
// reads the definition only, so nothing in it can fail.
void show_definition(const JunctionDefinition& d, const char* locale, bool vh, expbuf* out) {
    line(out, vh ? 0x38cfc822 : 0x38cfc543, locale, d.point != nullptr ? d.point : "");
    uint32_t typeLine = 0x38cfc558;
    switch (d.type) {
        case JCT_TYPE_TCP: typeLine = 0x38cfc545; break;
        case JCT_TYPE_SSL: typeLine = 0x38cfc547; break;
        case JCT_TYPE_TCPPROXY: typeLine = 0x38cfc546; break;
        case JCT_TYPE_SSLPROXY: typeLine = 0x38cfc548; break;
        case JCT_TYPE_MUTUAL: typeLine = 0x38cfc5f5; break;
        case JCT_TYPE_LOCAL:
            // A local junction has three possible type lines: the standard one, and for virtual
            // hosts one for "localtcp" and one for "localssl".
            typeLine = (d.local.flags & JCT_VIRTUALHOSTJCT) == 0 ? 0x38cfc549
                       : (d.local.flags & JCT_LOCAL_TCP) != 0    ? 0x38cfc823
                                                                 : 0x38cfc824;
            break;
    }
    line(out, typeLine, locale);
    // A limit of 0 means that none was set for this junction, so a line without a number is
    // printed in its place.
    if (d.hardLimit > 0) {
        line(out, 0x38cfc5d7, locale, d.hardLimit);
    } else {
        line(out, 0x38cfc5d9, locale);
    }
    if (d.softLimit > 0) {
        line(out, 0x38cfc5d8, locale, d.softLimit);
    } else {
        line(out, 0x38cfc5da, locale);
    }
    line(out, 0x38cfc5dc, locale, d.activeUsers);
    if ((d.flags() & JCT_ISPARTNER) != 0) {
        line(out, 0x38cfc825, locale, d.partner != nullptr ? d.partner : "");
    }
    if (d.replicaSet != nullptr) {
        line(out, 0x38cfc826, locale, d.replicaSet);
    }
    if (jct_is_remote_type(d.type)) {
        show_remote(d, locale, vh, out);
    } else if (d.type == JCT_TYPE_LOCAL) {
        // With a fixed path in the configuration the directory is not a property of the junction,
        // so it is not shown.
        if (!is_set(vx_cfg.junction_local_junction_file_path)) {
            line(out, 0x38cfc54a, locale, d.local.documentRoot != nullptr ? d.local.documentRoot : "");
        }
        if (d.local.virtualHostName != nullptr) {
            line(out, 0x38cfc827, locale, d.local.virtualHostName);
        }
    }
}

// Gives two results: readable text in the out buffer, and the stored XML with live figures added
// in the result attributes.
class ShowCmd : public JctCmd {
  public:
    ShowCmd(const KSWCommandParser* p, KSWTokenList a, KSWFoundOptionList o)
        : JctCmd(p, std::move(a), std::move(o), 8) {}
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t results) override {
        const bool v = vh();
        std::string point;
        uint32_t st = jct_cmd_point_operand(arguments, locale, v, out, &point);
        if (st != 0) {
            return st;
        }
        JunctionDefinition d;
        jct_get_definition(point.c_str(), v ? 1 : 0, &d, &st);
        if (st == 0) {
            // The XML is prepared before any text is printed, so a file that cannot be read gives
            // the failure message alone and not half a listing.
            st = xml(point, d, v, locale, results);
        }
        if (st != 0) {
            jct_cmd_print_failure(P_CANNOT_SHOW.of(v), st, locale, out);
            return st;
        }
        show_definition(d, locale, v, out);
        return 0;
    }

  private:
    static uint32_t xml(const std::string& point, const JunctionDefinition& d, bool v,
                        const char* locale, azn_attrlist_h_t results) {
        char* file = nullptr;
        uint32_t st = 0;
        jct_get_db_file_name(point.c_str(), v ? 1 : 0, &file, &st);
        if (st != 0 || file == nullptr) {
            ::free(file);
            // Having no file name is an error even when the status says 0; the message id itself
            // then becomes the status.
            return st != 0 ? st : P_CANNOT_SHOW.of(v);
        }
        std::ifstream in(file, std::ios::binary);
        ::free(file);
        // The name was needed only to open the stream, so it has been released by now whether or
        // not opening succeeded.
        if (!in) {
            return P_CANNOT_SHOW.of(v);
        }
        std::stringstream buffer;
        buffer << in.rdbuf();
        std::string text = buffer.str();
        if (jct_is_remote_type(d.type)) {
            // The live figures belong inside the JUNCTION element. The closing tag is cut off
            // together with anything after it, the new elements are appended, and the tag is put
            // back. In a text without that tag they simply follow at the end.
            size_t end = text.find("</JUNCTION>");
            bool cut = end != std::string::npos;
            if (cut) {
                text.resize(end);
            }
            // Both values come from the fetched definition and not from the file. They follow in
            // server order, one STATUS and one TOTREQ each, so a reader matches them to the
            // servers by position.
            for (int i = 0; i < d.remote.serverCount; ++i) {
                const JunctionServerRecord& s = d.remote.servers[i];
                text += "\t<STATUS>" + state_text(s.healthState, locale) + "</STATUS>\n";
                text += "\t<TOTREQ>" + std::to_string(s.totalRequests) + "</TOTREQ>\n";
            }
            if (cut) {
                text += "</JUNCTION>";
            }
        }
        // The file holds passwords in clear form, so masking has to come before the text is handed
        // to the results.
        text = jct_mask_secrets(std::move(text));
        if (results != 0) {
            azn_attrlist_add_entry(results, "xml_data", text.c_str());
        }
        return 0;
    }
};

// ---- throttle, offline, online

class StateCmd : public JctCmd {
  public:
    // The state is 0 for offline, 1 for throttle and 2 for online. It also indexes the failure
    // messages in execute, so a fourth state needs a new row there.
    StateCmd(const KSWCommandParser* p, KSWTokenList a, KSWFoundOptionList o, uint32_t state)
        : JctCmd(p, std::move(a), std::move(o), 32), m_state(state) {}
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        // One row for each state, in the order offline, throttle, online.
        static const Pair kFailure[] = {{0x3898330e, 0x3898330f}, {0x38983310, 0x38983311},
                                        {0x38983312, 0x38983313}};
        const bool v = vh();
        uint32_t st = opt_check_options("i:", options, locale, out);
        if (st != 0) {
            return st;
        }
        std::string point;
        st = jct_cmd_point_operand(arguments, locale, v, out, &point);
        if (st != 0) {
            return st;
        }
        const std::string* id = option(options, "-i");
        ks_uuid_t uuid{};
        // Without -i the command applies to all servers of the junction, and the empty id is never
        // compared.
        if (id != nullptr) {
            ks_uuid_from_string(id->c_str(), &uuid, &st);
            if (st != 0 || id->empty()) {
                st = st != 0 ? st : M_INVALID_PARAMETERS;
                jct_cmd_print_failure(kFailure[m_state].of(v), P_STATE_BAD_ID.of(v), locale, out);
                return st;
            }
        }
        JunctionDefinition d;
        if ((st = fetch_remote_junction(point, v, P_LOCAL_STATE_ONLY, locale, out, &d)) != 0) {
            return st;
        }
        // The servers to change are known before any changes: an -i that names no server
        // changes nothing.
        std::vector<int> targets;
        for (int i = 0; i < d.remote.serverCount; ++i) {
            uint32_t ignored = 0;
            if (id == nullptr || ks_uuid_equal(&d.remote.servers[i].uuid, &uuid, &ignored) == 1) {
                targets.push_back(i);
                // An id names one server, so the search can end at the first match.
                if (id != nullptr) {
                    break;
                }
            }
        }
        // Also reached without -i when the junction has no servers; the id in the message is then
        // empty.
        if (targets.empty()) {
            line(out, P_STATE_SERVER_NOT_AT.of(v), locale, id != nullptr ? id->c_str() : "",
                 point.c_str());
            return P_STATE_SERVER_NOT_AT.of(v);
        }
        uint32_t walk = 0;
        for (int i : targets) {
            JunctionServerRecord& s = d.remote.servers[i];
            // The change goes through jct_set_server_state first and is then noted in the local
            // definition with the time returned, so that what is stored afterwards agrees with it.
            int64_t when = jct_set_server_state(point.c_str(), v ? 1 : 0, s.uuid, m_state, &walk);
            if (walk != 0) {
                // Stops at the first failure and keeps the earlier changes. With three servers and
                // an error on the second, the first stays changed and the other two keep their old
                // state in the definition.
                break;
            }
            s.operationalMode = m_state;
            s.throttledSince = when;
        }
        // What changed is stored, also when a later server failed.
        uint32_t stored = 0;
        jct_store_junction(&d, v ? 1 : 0, &stored);
        // An error from changing a server is reported in preference to one from storing, as it
        // came first.
        st = walk != 0 ? walk : stored;
        if (st != 0) {
            jct_cmd_print_failure(kFailure[m_state].of(v), st, locale, out);
        }
        return st;
    }

  private:
    uint32_t m_state;
};

// Builds any command class whose constructor takes the parser, the tokens and the options, so
// those classes need no factory of their own.
template <typename Command>
class Factory : public CommandFactory {
  public:
    std::unique_ptr<KSWCommand> create(const KSWCommandParser* p, KSWTokenList a,
                                       KSWFoundOptionList o) override {
        return std::make_unique<Command>(p, std::move(a), std::move(o));
    }
};

// Needed because StateCmd takes one more argument: the state fixed at registration, which tells
// the three command words apart.
class StateFactory : public CommandFactory {
  public:
    explicit StateFactory(uint32_t state) : m_state(state) {}
    std::unique_ptr<KSWCommand> create(const KSWCommandParser* p, KSWTokenList a,
                                       KSWFoundOptionList o) override {
        return std::make_unique<StateCmd>(p, std::move(a), std::move(o), m_state);
    }

  private:
    uint32_t m_state;
};

// ---- option help

uint32_t g_create_help[] = {
    0x38cfc4f3, 0x38cfc4e9, 0x38cfcfcb, 0x38cfc4f5, 0x38cfc5d1, 0x38cfc597, 0x38cfcfaf,
    0x38cfcfbe, 0x389832ee, 0x38cfc4ea, 0x38cfc4eb, 0x38cfc4ec, 0x38cfc58d, 0x38cfc58e,
    0x38cfc592, 0x38cfc4ed, 0x38cfc4f8, 0x38cfc4f9, 0x38cfc58a, 0x38cfc4ee, 0x38cfc5fa,
    0x38cfc4ef, 0x38cfc595, 0x38cfc5ef, 0x38cfc5f0, 0x38cfcfb6, 0x38cfcfc7, 0x38cfcfbb,
    0x38cfcfbc, 0x38cfc82c, 0x38cfc4fb, 0x38cfc599, 0x38cfc5a0, 0x38cfc5a1, 0x38cfc5a2,
    0x38cfc5a3, 0x38cfc5a4, 0x38cfc5df, 0x38cfc5e0, 0x38cfcfc6, 0x38cfc5e1, 0x38cfc5e2,
    0x38cfc5c5, 0x38cfc5c6, 0x38cfc4ff, 0x38cfc5c7, 0x38cfc5c3, 0x38cfc5e4, 0x38cfc501, 0};
// Help lists end with a 0, which must stay last when ids are added. This one is constant, unlike
// the two lists for create, which registration may shorten.
const uint32_t kAddHelp[] = {0x38cfc4e9, 0x38cfc4ea, 0x38cfc4eb, 0x38cfc4ec, 0x38cfc58d,
                             0x38cfc58e, 0x38cfc592, 0x38cfc4ed, 0x38cfc58a, 0x38cfc4ee,
                             0x38cfc5fa, 0x38cfc4ef, 0x38cfc595, 0x38cfc4ff, 0x38cfc501, 0};
// Not constant, because drop_ids edits it when the directory of local junctions is fixed.
uint32_t g_vh_create_help[] = {
    0x38cfc7d4, 0x38cfcfcb, 0x38cfc4f5, 0x38cfc5d1, 0x38cfc597, 0x38cfcfaf, 0x38cfc4ea,
    0x38cfc4eb, 0x38cfc7e7, 0x38cfc58d, 0x38cfc58e, 0x38cfc592, 0x38cfc4ed, 0x38cfc7d5,
    0x38cfc4f9, 0x38cfc7d6, 0x38cfc4ef, 0x38cfcfb6, 0x38cfcfc7, 0x38cfc7f3, 0x38cfc7f4,
    0x38cfc7d7, 0x38cfc7d8, 0x38cfc7d9, 0x38cfc7da, 0x38cfc7db, 0x38cfc7dc, 0x38cfc7dd,
    0x38cfc7de, 0x38cfc7f5, 0x38cfcfc6, 0x38cfc5e1, 0x38cfc5e2, 0x38cfc7df, 0x38cfc7e0,
    0x38cfc4ff, 0x38cfc4ee, 0x38cfc7e1, 0x38cfc7e2, 0x38cfc7e3, 0x38cfc7e5, 0x38cfc7e6,
    0x38cfc7e4, 0};
const uint32_t kVhAddHelp[] = {0x38cfc7d4, 0x38cfc4ea, 0x38cfc4eb, 0x38cfc7e7, 0x38cfc58d,
                               0x38cfc58e, 0x38cfc592, 0x38cfc4ed, 0x38cfc7d6, 0x38cfc4ef,
                               0x38cfc4ff, 0x38cfc7e4, 0};
const uint32_t kRemoveHelp[] = {0x38cfc50a, 0};
const uint32_t kVhRemoveHelp[] = {0x38cfc7f6, 0};
const uint32_t kThrottleHelp[] = {0x389832f8, 0};
const uint32_t kOfflineHelp[] = {0x389832fb, 0};
const uint32_t kOnlineHelp[] = {0x389832fe, 0};
const uint32_t kVhThrottleHelp[] = {0x38983301, 0};
const uint32_t kVhOfflineHelp[] = {0x38983304, 0};
const uint32_t kVhOnlineHelp[] = {0x38983307, 0};

// Removes the ids from the zero-terminated list in place.
void drop_ids(uint32_t* list, std::initializer_list<uint32_t> ids) {
    // Reading and writing share the array. The write position never passes the read position, so
    // no id is overwritten before it has been read. Dropping 7 from 5, 7, 9, 0 writes 5 and 9 and
    // then ends the list with a new 0.
    uint32_t* to = list;
    for (uint32_t* from = list; *from != 0; ++from) {
        bool drop = false;
        for (uint32_t id : ids) {
            drop = drop || *from == id;
        }
        if (!drop) {
            *to++ = *from;
        }
    }
    *to = 0;
}

}  // namespace

// Fetches the junction point or label that follows the command words and stores it only if it is
// valid. It prints the reason for a refusal itself, so callers return the status without a message
// of their own.
uint32_t jct_cmd_point_operand(const KSWTokenList& arguments, const char* locale, bool vh,
                               expbuf* out, std::string* point) {
    // One word comes before the operand in "create /app" and two in "virtualhost create app1".
    size_t index = vh ? 2 : 1;
    if (arguments.size() <= index || arguments[index].text().empty()) {
        line(out, P_NEED_POINT.of(vh), locale);
        return P_NEED_POINT.of(vh);
    }
    const std::string& text = arguments[index].text();
    bool slash = text.find('/') != std::string::npos;
    // The slash tells the two kinds of name apart: a junction point must contain one and a
    // virtual-host label must not. This catches a label given to a standard command and the
    // reverse.
    if (!vh && !slash) {
        line(out, 0x38cfc82a, locale);
        return 0x38cfc82a;
    }
    if (vh && slash) {
        line(out, 0x38cfc829, locale);
        return 0x38cfc829;
    }
    *point = text;
    return 0;
}

// Prints two lines, first what could not be done and then the text of the status that explains it.
// Unlike line it takes no arguments for the message.
void jct_cmd_print_failure(uint32_t message, uint32_t status, const char* locale, expbuf* out) {
    put(out, word(message, locale) + "\n" + cmd_status_text(status, locale) + "\n");
}

// Names the object on which permission is checked: "/app" for the point /app, and "/@app1" for the
// label app1. The positions and the slash rule match those of jct_cmd_point_operand and have to be
// kept in step with it.
std::string jct_cmd_object_name(const KSWTokenList& arguments) {
    bool vh = !arguments.empty() && !arguments[0].text().empty() && arguments[0].text()[0] == 'v';
    size_t index = vh ? 2 : 1;
    if (arguments.size() <= index) {
        return "/";
    }
    const std::string& text = arguments[index].text();
    bool slash = text.find('/') != std::string::npos;
    // A standard name needs a slash and a label must have none, so the operand is wrong exactly
    // when the two values are equal. It then counts as the root "/", and the command itself
    // reports the mistake later.
    if (text.empty() || slash == vh) {
        return "/";
    }
    return vh ? "/@" + text : text;
}

bool jct_parse_port(const std::string& text, uint32_t* port) {
    // Digits only, so signs and blanks are refused, and with five of them at most the number fits
    // in a long. The range test then rejects 0 and, for example, 65536. The port is left unchanged
    // on failure.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    long n = strtol(text.c_str(), nullptr, 10);
    if (n < 1 || n > 65535) {
        return false;
    }
    *port = static_cast<uint32_t>(n);
    return true;
}

// Replaces the content of the two password elements in the stored XML with asterisks. The
// replacement has a fixed length, so it does not tell how long the password was.
std::string jct_mask_secrets(std::string xml) {
    for (const char* tag : {"MUTAUTHBAUP", "ZORBKEYFILEPASSWD"}) {
        const std::string open = std::string("<") + tag + ">";
        const std::string close = std::string("</") + tag + ">";
        for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
            size_t begin = at + open.size();
            // Searched from the start of the content, so the closing tag found is the one after
            // this opening tag.
            size_t end = xml.find(close, begin);
            if (end == std::string::npos) {
                // Without a closing tag nobody can tell where the password ends, so everything
                // after the opening tag is dropped.
                xml.erase(begin);
                break;
            }
            xml.replace(begin, end - begin, "********");
        }
    }
    return xml;
}

// The configuration must be loaded before this is called, because the setting read here decides
// which help texts are offered.
uint32_t registerJunctionCmds(CommandHandler* h) {
    if (is_set(vx_cfg.junction_local_junction_file_path)) {
        // Takes out the help ids that do not apply when the directory is fixed, matching
        // parse_local_options, which refuses -d in that case. The lists are edited before the
        // parsers receive pointers to them.
        drop_ids(g_create_help, {0x38cfc5c5, 0x38cfc5c6});
        drop_ids(g_vh_create_help, {0x38cfc7df, 0x38cfc7e0});
    }
    // Registers a command with options. The letter string is the one that letters() later returns
    // to execute, so it sets which options the command accepts. The help array is passed as a
    // pointer and has to outlive the parser, which the lists above do as globals.
    auto opt = [h](const char* words, const char* letters, const char* syntax, uint32_t usage,
                   uint32_t help, const uint32_t* optionHelp,
                   std::unique_ptr<CommandFactory> factory) {
        h->addParser(std::make_unique<OptCmdParser>(words, letters, syntax, usage, help,
                                                    optionHelp, std::move(factory), false));
    };
    // Registers a command that takes no options, only an operand or nothing at all.
    auto std_ = [h](const char* syntax, uint32_t usage, uint32_t help,
                    std::unique_ptr<CommandFactory> factory, bool hidden) {
        h->addParser(std::make_unique<KSWStdCmdParser>(syntax, usage, help, std::move(factory),
                                                       hidden));
    };
    // These letters are the union of what all types accept. A letter added for one type must be
    // put both here and in the table of letters_of.
    opt("create", "fb:c:Crd:D:ih:H:p:P:q:st:T:v:wu:jJ:K:BU:W:l:L:kAF:Z:S:RnIe:x2Ya:V:",
        "create <options> <junction-point>", 0x38cfc4f3, 0x38cfc4f4, g_create_help,
        std::make_unique<Factory<CreateCmd>>());
    opt("add", "D:ih:H:p:P:q:v:wu:V:a:", "add <options> <junction-point>", 0x38cfc4e7,
        0x38cfc4e8, kAddHelp, std::make_unique<Factory<AddCmd>>());
    opt("remove", "i:", "remove <options> <junction-point>", 0x38cfc508, 0x38cfc509, kRemoveHelp,
        std::make_unique<Factory<RemoveCmd>>());
    std_("delete <junction-point>", 0x38cfc502, 0x38cfc503, std::make_unique<Factory<DeleteCmd>>(),
         false);
    std_("list", 0x38cfc5c8, 0x38cfc507, std::make_unique<Factory<ListCmd>>(), false);
    std_("listremote", 0x38cfc5c8, 0x38cfc507, std::make_unique<Factory<ListCmd>>(), true);
    std_("show <junction-point>", 0x38cfc50b, 0x38cfc50c, std::make_unique<Factory<ShowCmd>>(),
         false);
    // The number is the operational mode to set. The same three values must be used for the
    // virtual-host commands below.
    opt("throttle", "i:", "throttle <options> <junction-point>", 0x389832f6, 0x389832f7,
        kThrottleHelp, std::make_unique<StateFactory>(1));
    opt("offline", "i:", "offline <options> <junction-point>", 0x389832f9, 0x389832fa,
        kOfflineHelp, std::make_unique<StateFactory>(0));
    opt("online", "i:", "online <options> <junction-point>", 0x389832fc, 0x389832fd, kOnlineHelp,
        std::make_unique<StateFactory>(2));
    // The virtual-host commands use the same classes as the standard ones. The first word is what
    // makes vh() true and moves the operand one place further.
    opt("virtualhost create", "g:z:fb:c:Crd:D:ih:H:p:P:q:st:T:v:wu:K:BU:W:l:L:kAF:Z:S:Re:2Ya:",
        "virtualhost create <options> <virtual-host-label>", 0x38cfc7d3, 0x38cfc7e8,
        g_vh_create_help, std::make_unique<Factory<CreateCmd>>());
    // There is no -v here, unlike in the standard add: a further server takes the virtual host
    // name of the first one.
    opt("virtualhost add", "D:ih:H:p:P:q:wu:a:", "virtualhost add <options> <virtual-host-label>",
        0x38cfc7e9, 0x38cfc7ea, kVhAddHelp, std::make_unique<Factory<AddCmd>>());
    opt("virtualhost remove", "i:", "virtualhost remove <options> <virtual-host-label>",
        0x38cfc7eb, 0x38cfc7ec, kVhRemoveHelp, std::make_unique<Factory<RemoveCmd>>());
    std_("virtualhost delete <virtual-host-label>", 0x38cfc7ed, 0x38cfc7ee,
         std::make_unique<Factory<DeleteCmd>>(), false);
    std_("virtualhost list", 0x38cfc7ef, 0x38cfc7f0, std::make_unique<Factory<ListCmd>>(), false);
    std_("virtualhost listremote", 0x38cfc7ef, 0x38cfc7f0, std::make_unique<Factory<ListCmd>>(),
         false);
    std_("virtualhost show <virtual-host-label>", 0x38cfc7f1, 0x38cfc7f2,
         std::make_unique<Factory<ShowCmd>>(), false);
    opt("virtualhost throttle", "i:", "virtualhost throttle <options> <virtual-host-label>",
        0x389832ff, 0x38983300, kVhThrottleHelp, std::make_unique<StateFactory>(1));
    opt("virtualhost offline", "i:", "virtualhost offline <options> <virtual-host-label>",
        0x38983302, 0x38983303, kVhOfflineHelp, std::make_unique<StateFactory>(0));
    opt("virtualhost online", "i:", "virtualhost online <options> <virtual-host-label>",
        0x38983305, 0x38983306, kVhOnlineHelp, std::make_unique<StateFactory>(2));
    return 0;
}
