// The web-server junction base (see the header): configuration, the settings' slots, the
// header-value encoding and the release of the token key set and cache.
#include "reverseproxy/daemon/junctions/remote/framework/third_party_junction.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/zorbtoken/zorbtoken.h"
#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/urls/finduri.h"
#include "reverseproxy/daemon/http/urls/uri_encode.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/sso/forms/fsso_config.h"
#include "reverseproxy/daemon/junctions/sso/vyqdb/sso_service.h"
#include "reverseproxy/daemon/junctions/sso/zorb/zorb_cache.h"
#include "reverseproxy/daemon/remap/jmt.h"
#include "reverseproxy/utils/datastructures/tildewall.h"
#include "webruntime/webcore/utf8.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

constexpr uint32_t kItemMissing = 0x38ad509c;  // NTXKQ0156E

// A single process-wide slot, so at most one junction fails at a time and naming another replaces
// it. Null is the normal state. The pointer is only compared with a junction's address, never
// followed.
std::atomic<const Junction*> g_failingEncoding{nullptr};

// Building a std::string from a null pointer is undefined, so an absent setting becomes the empty
// text here.
std::string text_of(const char* text) { return text != nullptr ? text : ""; }

// The counterpart of text_of: an empty setting goes back to the definition as null, so absent and
// empty look the same after a round trip. The copy is on the heap and belongs to the definition.
char* copy_unless_empty(const std::string& text) {
    return text.empty() ? nullptr : xstrdup(text.c_str());
}

// The bytes are zeroed before clear(), because clear() sets the size to 0 and leaves the old
// characters in the buffer. explicit_bzero is used since the compiler may drop an ordinary memset
// on memory that is not read again.
void wipe(std::string* text) {
    if (!text->empty()) {
        explicit_bzero(text->data(), text->size());
        text->clear();
    }
}

}  // namespace

// Only ZORB_OK gives 0. A code without a case of its own falls to the parse status, so an
// unfamiliar failure can't pass for success.
uint32_t tpj_zorb_status(int code) {
    switch (code) {
        case ZORB_OK:
            return 0;
        case ZORB_E_OPEN:
            return TPJ_S_ZORB_OPEN;
        case ZORB_E_VERSION:
            return TPJ_S_ZORB_VERSION;
        case ZORB_E_PASSWORD:
            return TPJ_S_ZORB_PASSWORD;
        case ZORB_E_ENCODE:
            return TPJ_S_ZORB_ENCODE;
        case ZORB_E_DECODE:
            return TPJ_S_ZORB_DECODE;
        case ZORB_E_EXPIRED:
            return TPJ_S_ZORB_EXPIRED;
        case ZORB_E_MEMORY:
            return TPJ_S_NO_MEMORY;
        case ZORB_E_UTF8:
            return TPJ_S_ZORB_TEXT;
        default:
            return TPJ_S_ZORB_PARSE;
    }
}

ThirdPartyJunction::ThirdPartyJunction(const char* point) : RemoteJunction(point) {}

ThirdPartyJunction::~ThirdPartyJunction() {
    // The field is a void pointer, so it must be cast back for the FssoConfig destructor to run.
    delete static_cast<FssoConfig*>(m_fssoConfig);
    m_fssoConfig = nullptr;
    if (m_zorbKeys != nullptr) {
        zorb_delete_keys(m_zorbKeys);
        m_zorbKeys = nullptr;
    }
    // The mutex is a member of the cache itself. The inner block releases the lock before the
    // cache is destroyed; otherwise the guard would unlock memory that is already gone.
    if (m_tokenCache != nullptr) {
        {
            std::lock_guard<std::mutex> hold(*m_tokenCacheMutex);
            zorb_cache_clear(m_tokenCache);
        }
        zorb_cache_destroy(m_tokenCache);
        m_tokenCache = nullptr;
        m_tokenCacheMutex = nullptr;
    }
    wipe(&m_zorbKeyFilePassword);
    wipe(&m_mutualAuthData);
    // A later junction may be allocated at this same address and would then inherit the failure,
    // so the slot is emptied when its junction goes.
    if (g_failingEncoding.load() == this) {
        g_failingEncoding = nullptr;
    }
}

// Takes the settings in order and returns at the first failure, with one exception: a key file
// that can't be read is remembered in status and returned only at the end, after the cache and the
// request encoding are set.
uint32_t ThirdPartyJunction::configure(const JunctionDefinition& definition) {
    const JunctionDefinition::Remote& d = definition.remote;
    m_flags = d.flags;
    uint32_t status = RemoteJunction::configure(definition);
    if (status != 0) {
        return status;
    }
    if ((m_flags & (JCT_LOCAL_TCP | 0x80000000u)) != 0) {
        return TPJ_S_BAD_FLAGS;
    }
    // Exactly one of the four modes must be chosen. No mode (0) is refused, and so is a
    // combination such as 6, which is 2 and 4 together.
    const uint32_t mode = m_flags & JCT_BASICAUTH;
    if (mode != 1 && mode != 2 && mode != 4 && mode != 8) {
        return TPJ_S_BAD_PARAMETERS;
    }
    // Supply mode (4) needs service kind 1 and mode 8 needs kind 2; modes 1 and 2 need neither.
    if ((mode == 4 && !sso_service_kind_supported(1)) ||
        (mode == 8 && !sso_service_kind_supported(2))) {
        return TPJ_S_SSO_UNSUPPORTED;
    }
    // Supply mode sends the user's name with the password chosen for the back ends; there is
    // no built-in one.
    const char* dummy = vx_cfg.junction_basicauth_dummy_passwd;
    if (mode == 4 && (dummy == nullptr || *dummy == '\0')) {
        JCT_LOG(VRW_SVC_ERROR, kItemMissing, "%s%s", "junction", "basicauth-dummy-passwd");
        vx_config_log_place("junction", "basicauth-dummy-passwd", nullptr, VRW_SVC_ERROR);
        return JCT_S_CONFIG_LOAD;
    }
    // The global setting can only add the flag. When it is off, a flag given in the junction's own
    // definition stays. Since m_flags changes here, fillDefinition later reports the added flag as
    // well.
    if (vx_cfg.junction_mangle_path_into_cookie_name != 0) {
        m_flags |= JCT_COOKIENAMEINCLUDEPATH;
    }
    // The first server's record decides for the whole junction; the others are not consulted. Bit
    // 1 means case-insensitive, so its sense is inverted: flags 3 give m_caseSensitive 0 and
    // m_windowsFileNames 1, while no server at all gives 1 and 0.
    const JunctionServerRecord* first = d.serverCount > 0 ? &d.servers[0] : nullptr;
    m_caseSensitive = first != nullptr && (first->flags & 1u) != 0 ? 0 : 1;
    m_windowsFileNames = first != nullptr && (first->flags & 2u) != 0 ? 1 : 0;
    m_vyqTarget = text_of(d.vyqTarget);
    m_mutualAuthData = text_of(d.mutualAuthData);
    m_fssoConfigFile = text_of(d.fssoConfigFile);
    // Allows configure to run again on the same junction. The field is null while the new file is
    // read, so a failed read leaves nothing stale for the destructor to delete twice.
    delete static_cast<FssoConfig*>(m_fssoConfig);
    m_fssoConfig = nullptr;
    if (!m_fssoConfigFile.empty()) {
        // A file that does not read fails the junction; the error text is the administrator's.
        auto* config = new FssoConfig;
        std::string errors;
        uint32_t fssoStatus = 0;
        // The reader is given the case rule, so m_caseSensitive has to be set before this point.
        config->readConfigFile(m_fssoConfigFile.c_str(), m_caseSensitive != 0, &errors,
                               &fssoStatus);
        if (fssoStatus != 0) {
            delete config;
            return fssoStatus;
        }
        m_fssoConfig = config;
    }
    if ((m_flags & JCT_NEXOJCTSSO) != 0) {
        status = m_nexoConfig.load(m_point.c_str());
        if (status != 0) {
            return status;
        }
    }
    m_zorbKeyFile = text_of(d.zorbKeyFile);
    m_zorbKeyFilePassword = text_of(d.zorbKeyFilePassword);

    status = 0;
    if ((m_flags & JCT_ZORBKEYFILE) != 0) {
        if (m_zorbKeys != nullptr) {
            zorb_delete_keys(m_zorbKeys);
            m_zorbKeys = nullptr;
        }
        int code = zorb_read_key_file(m_zorbKeyFile.c_str(), m_zorbKeyFilePassword.c_str(),
                                      &m_zorbKeys);
        status = tpj_zorb_status(code);
        // A bad key file is only a warning here and the method goes on. With ZORB_E_PASSWORD, for
        // instance, the caller still gets TPJ_S_ZORB_PASSWORD at the end.
        if (code != ZORB_OK) {
            JCT_LOG(VRW_SVC_WARNING, TPJ_S_FUNCTION_FAILED, "%s%ld",
                    "ThirdPartyJunction - zorb_read_key_file", static_cast<long>(code));
        }
        // The cache also after a failed read: the rest of the configuration completes.
        if (vx_cfg.zorb_cache_zorb_cache_enabled != 0 && m_tokenCache == nullptr) {
            zorb_cache* cache = nullptr;
            if (zorb_cache_create(
                    static_cast<uint32_t>(vx_cfg.zorb_cache_zorb_cache_entry_lifetime),
                    static_cast<uint32_t>(vx_cfg.zorb_cache_zorb_cache_entry_idle_timeout),
                    vx_cfg.zorb_cache_zorb_cache_size, &cache)) {
                // Both pointers are set together, so the mutex is there whenever the cache is. If
                // the cache can't be created, both stay null and the status is unaffected.
                m_tokenCache = cache;
                m_tokenCacheMutex = &cache->mutex;
            }
        }
    }
    if ((m_flags & JCT_REQUESTENCODING) != 0) {
        m_requestEncoding = d.requestEncoding;
    } else {
        // The default is recorded as if it had been configured: flag and value then both appear in
        // fillDefinition, and configuring from that definition gives the same encoding.
        m_flags |= JCT_REQUESTENCODING;
        m_requestEncoding = TPJ_ENC_LCP_BIN;
    }
    return status;
}

// Adds this class's settings to what the remote base filled in; when the base fails, nothing is
// added.
uint32_t ThirdPartyJunction::fillDefinition(JunctionDefinition* definition) {
    uint32_t status = RemoteJunction::fillDefinition(definition);
    if (status != 0) {
        return status;
    }
    definition->type = getJunctionType();
    JunctionDefinition::Remote& d = definition->remote;
    d.serverType = getJunctionType();
    d.flags = m_flags;
    d.requestEncoding = m_requestEncoding;
    d.vyqTarget = copy_unless_empty(m_vyqTarget);
    d.mutualAuthData = copy_unless_empty(m_mutualAuthData);
    d.fssoConfigFile = copy_unless_empty(m_fssoConfigFile);
    d.zorbKeyFile = copy_unless_empty(m_zorbKeyFile);
    d.zorbKeyFilePassword = copy_unless_empty(m_zorbKeyFilePassword);
    return 0;
}

uint32_t ThirdPartyJunction::doGetResourceInfo(HTTPRequest* request, void** info) {
    *info = nullptr;
    if (m_windowsFileNames != 0 && request != nullptr &&
        tildewall_utf8(request->getUrl().getRawPath().c_str()) != 0) {
        JCT_LOG(VRW_SVC_ERROR, TPJ_S_WIN32_URL, "");
        return JCT_S_INVALID_URL;
    }
    return 0;
}

uint32_t ThirdPartyJunction::doGetProtectedObject(void* /*info*/, HTTPRequest* request,
                                                  std::string* name, std::string* permissions) {
    // The decoded path: the one that found the junction. The escaped form would name another
    // object for the same resource ("/%61pp/" is "/app/" to the junction table and the back
    // end), one the policy does not protect.
    *name = request != nullptr ? request->getUrl().getPath().c_str() : "/";
    // Lower-casing comes before the object space and the directory index are added, so those two
    // keep their configured case. With index "index.html" and KQSSL, "/jct/Docs/" becomes
    // "/jct/docs/" and then "/jct/docs/index.html".
    if (m_caseSensitive == 0) {
        uint32_t status = lowerCaseObjectName(name);
        if (status != 0) {
            return status;
        }
    }
    if (isVirtualHost()) {
        *name = m_objectSpaceName + *name;
    }
    if ((m_flags & JCT_KQSSL) != 0 && !name->empty() && name->back() == '/' &&
        vx_cfg.content_directory_index != nullptr) {
        *name += vx_cfg.content_directory_index;
    }
    // Only a method of the word's length and first letter is compared with it.
    const char* method = request != nullptr ? request->getMethod().c_str() : "";
    // An empty method is fine: method[0] is then the terminator, no word matches, and the result
    // is 'r'. POST also gives 'r', and "put" counts as PUT because the comparison ignores case.
    const size_t length = std::strlen(method);
    const char first = static_cast<char>(method[0] | 0x20);
    const char permission =
        length == 3 && first == 'p' && strcasecmp(method, "PUT") == 0      ? 'm'
        : length == 6 && first == 'd' && strcasecmp(method, "DELETE") == 0 ? 'd'
                                                                           : 'r';
    permissions->assign(1, permission);
    return 0;
}

// On failure out is left untouched. Both causes, Win32 forms and text that can't be lower-cased,
// return JCT_S_INVALID_URL; only the logged message tells them apart.
uint32_t ThirdPartyJunction::doCanonicalizePath(const char* path, std::string* out) {
    const char* p = path != nullptr ? path : "";
    if (m_windowsFileNames != 0 && tildewall_utf8(p) != 0) {
        JCT_LOG(VRW_SVC_ERROR, TPJ_S_WIN32_URL, "");
        return JCT_S_INVALID_URL;
    }
    if (m_caseSensitive != 0) {
        *out = p;
        return 0;
    }
    char* lower = vrw_utf8_strtolower(p);
    if (lower == nullptr) {
        JCT_LOG(VRW_SVC_ERROR, JCT_S_ILLEGAL_BYTES, "");
        return JCT_S_INVALID_URL;
    }
    *out = lower;
    std::free(lower);
    return 0;
}

bool ThirdPartyJunction::isClientMappedJunction() const {
    // Tested first, so that SCRIPTCOOKIE has no effect on a virtual-host junction.
    if (isVirtualHost()) {
        return false;
    }
    return (m_flags & JCT_SCRIPTCOOKIE) != 0 || jmt_is_mapped_junction(m_point.c_str());
}

bool ThirdPartyJunction::preservesCookieName(const Cookie& cookie) const {
    if ((m_flags & JCT_PRESERVECOOKIENAMES) != 0) {
        return true;
    }
    // A nameless cookie can't match a list entry, but the flag above still covers it.
    if (cookie.name.length() == 0) {
        return false;
    }
    const config_stanza_table& names = vx_cfg.preserve_cookie_names;
    for (uint32_t i = 0; names.entries != nullptr && i < names.count; ++i) {
        // An entry is "name = cookie-name"; a bare entry names the cookie itself.
        const config_stanza_entry& e = names.entries[i];
        const char* listed = e.value != nullptr && *e.value != '\0' ? e.value : e.name;
        // The match is exact, including case.
        if (listed != nullptr && std::strcmp(listed, cookie.name.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

namespace {

// Whether the local code set writes 7-bit text unchanged: looked at once, by converting the
// 127 characters.
bool local_keeps_ascii() {
    // A function-local static is initialized once, even when several threads arrive together, so
    // later calls cost only a read.
    static const bool keeps = [] {
        char all[128];
        // Starts at 1 because a zero byte would end the text. Characters 1 to 127 fill positions 0
        // to 126, and the terminator takes position 127.
        for (int i = 1; i < 128; ++i) {
            all[i - 1] = static_cast<char>(i);
        }
        all[127] = '\0';
        char* local = utf8_to_local(all, 127);
        // The comparison covers all 128 bytes, terminator included, so a conversion that yields
        // extra characters counts as different.
        const bool same = local != nullptr && std::memcmp(local, all, sizeof all) == 0;
        std::free(local);
        return same;
    }();
    return keeps;
}

// Collects the bits of all the bytes and tests the top one once at the end. Empty text counts as
// 7-bit; an "é" in UTF-8 (C3 A9) does not.
bool seven_bit(const char* text, size_t length) {
    unsigned char any = 0;
    for (size_t i = 0; i < length; ++i) {
        any |= static_cast<unsigned char>(text[i]);
    }
    return (any & 0x80) == 0;
}

}  // namespace

// Must stay in step with encodeHeaderValue: true is allowed only where that method would return an
// identical copy. Where it would return null the answer is false, so the caller takes the full
// path and sees the failure.
bool ThirdPartyJunction::encodesAsIs(const char* value, size_t length) const {
    if (value == nullptr || g_failingEncoding.load(std::memory_order_relaxed) == this) {
        return false;
    }
    switch (m_requestEncoding) {
        case TPJ_ENC_UTF8_BIN:
            return true;
        case TPJ_ENC_LCP_BIN:
            return seven_bit(value, length) && local_keeps_ascii();
        default:
            return false;
    }
}

char* ThirdPartyJunction::encodeHeaderValue(const char* value) const {
    if (value == nullptr || g_failingEncoding.load() == this) {
        return nullptr;
    }
    const uint32_t length = static_cast<uint32_t>(std::strlen(value));
    switch (m_requestEncoding) {
        case TPJ_ENC_UTF8_BIN:
            return xstrdup(value);
        case TPJ_ENC_UTF8_URI:
            return uri_encode_header(value);
        case TPJ_ENC_LCP_BIN:
            return utf8_to_local(value, length);
        // Converts first and escapes second, so the escapes stand for bytes of the local code set.
        // In Latin-1, "é" reaches the URI step as the single byte E9, not as C3 A9.
        case TPJ_ENC_LCP_URI: {
            char* local = utf8_to_local(value, length);
            if (local == nullptr) {
                return nullptr;
            }
            char* coded = uri_encode_header(local);
            std::free(local);
            return coded;
        }
        default:
            return nullptr;
    }
}

char* ThirdPartyJunction::encodeHeaderValue(const Junction* junction, const char* value) {
    // The null test on junction matters: the slot is normally null too, and without the test every
    // call with no junction would fail. The slot is checked here as well because other kinds of
    // junction never reach the member version.
    if (value == nullptr || (junction != nullptr && junction == g_failingEncoding.load())) {
        return nullptr;
    }
    // The cast gives null for a null junction and for one that is not a web-server junction; both
    // get the plain copy.
    if (const auto* web = dynamic_cast<const ThirdPartyJunction*>(junction)) {
        return web->encodeHeaderValue(value);
    }
    return xstrdup(value);
}

void ThirdPartyJunction::failEncodingFor(const Junction* junction) { g_failingEncoding = junction; }
