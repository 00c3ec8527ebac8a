#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/proxy/module/modules/zorb/zorb_module.h"

namespace {

constexpr uint32_t kAllocatorId = 0x35F02F93u;  // proxy.module.zorb.session-data
constexpr uint32_t kNotDecoded = 0x35F0219Cu;   // QLBIC0412E
constexpr uint32_t kNotEncoded = 0x35F0219Au;   // QLBIC0410E
constexpr char kUnauthenticated[] = "unauthenticated";

const char* text(const GTWString* s) {
    return s != nullptr && s->getData() != nullptr ? s->getData() : "";
}

const char* catalogue(int status) {
    const char* t = gtwmsg_builtin_text(static_cast<uint32_t>(status));
    return t != nullptr ? t : "";
}

void wipe(GTWString& s) {
    if (s.getLen() > 0)
        explicit_bzero(s.getData(), static_cast<size_t>(s.getLen()));
    s.clear();
}

// The credential's registry identity, unless it is the unauthenticated identity (whose
// mechanism identity says so; the credentials of signed-on users carry none here).
bool registryName(azn_creds_h_t credential, GTWString* out) {
    if (credential == AZN_C_INVALID_HANDLE)
        return false;
    azn_string_t mech = nullptr;
    azn_string_t id = nullptr;
    const bool unauthenticated =
        azn_creds_get_attr_value_string(credential, 0, azn_cred_mech_id, &mech) == 0 &&
        mech != nullptr && std::strcmp(mech, KQ_UNAUTH) == 0;
    bool found = !unauthenticated &&
                 azn_creds_get_attr_value_string(credential, 0, azn_cred_registry_id, &id) == 0 &&
                 id != nullptr && *id != '\0';
    if (found)
        found = out->assign(GTWStringRef(id));
    azn_release_string(&mech);
    azn_release_string(&id);
    return found;
}

GTWStringRef instanceOf(const GTWZORBCookie::Names& names) {
    return GTWStringRef(text(names.module), names.module != nullptr ? names.module->getLen() : 0,
                        true);
}

}  // namespace

GTWZORBCookie::GTWZORBCookie(const zorb_keys_t* keys, const GTWStringRefT<char>& token,
                             const Names& names)
    : GTWSessionData(GTWStringRef(names.typeName), instanceOf(names)), m_keys(keys), m_names(names) {
    m_token.assign(token);
}

GTWZORBCookie::GTWZORBCookie(const zorb_keys_t* keys, int32_t lifetime, azn_creds_h_t credential,
                             const Names& names)
    : GTWSessionData(GTWStringRef(names.typeName), instanceOf(names)),
      m_keys(keys),
      m_lifetime(lifetime),
      m_names(names) {
    if (!registryName(credential, &m_user))
        m_user.assign(GTWStringRef(kUnauthenticated));
}

GTWZORBCookie::~GTWZORBCookie() {
    wipeToken();
}

void GTWZORBCookie::wipeToken() {
    wipe(m_token);
}

int GTWZORBCookie::initializeAllocator() {
    static std::once_flag once;
    static uint32_t status = 0;
    std::call_once(once, [] { status = initializeMemMgr(6, kAllocatorId, 100); });
    return static_cast<int>(status);
}

int GTWZORBCookie::decode() {
    if (m_token.getLen() == 0)
        return static_cast<int>(GTW_S_NOT_AVAILABLE);
    char* user = nullptr;
    int64_t expiry = 0;
    const size_t length = static_cast<size_t>(m_token.getLen());
    const int rc = m_names.version == 1
                       ? zorb_token_decode(m_keys, m_token.getData(), length, &user, nullptr,
                                           &expiry)
                       : zorb_token_decode2(m_keys, m_token.getData(), length, &user, nullptr,
                                            &expiry);
    if (rc != 0) {
        const int status = gtw_map_zorb_status(rc);
        // The token is a bearer secret: the message names the cookie and the length only.
        if (!m_quiet)
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kNotDecoded, text(m_names.vhost),
                        text(m_names.module), text(m_names.cookie), static_cast<int>(length),
                        catalogue(status), static_cast<unsigned int>(status));
        wipeToken();
        return status;
    }
    const bool kept = m_user.assign(GTWStringRef(user));
    zorb_free(user);
    if (!kept)
        return static_cast<int>(GTW_S_NO_MEMORY);
    m_expiry = expiry;
    return 0;
}

const char* GTWZORBCookie::getUserName() {
    if (m_user.getLen() == 0 && decode() != 0)
        return nullptr;
    return m_user.getData();
}

int64_t GTWZORBCookie::getExpiry() {
    if (m_expiry == 0 && m_user.getLen() == 0 && decode() != 0)
        return 0;
    return m_expiry;
}

int GTWZORBCookie::getToken(int64_t now, const GTWString** token) {
    *token = nullptr;
    if (m_token.getLen() == 0 || m_expiry == 0 || m_expiry < now) {
        char* made = nullptr;
        const uint32_t seconds = static_cast<uint32_t>(m_lifetime) * 2u;
        size_t length = 0;
        const int rc = m_names.version == 1
                           ? zorb_token_encode(m_keys, m_user.getData(), seconds, &made, &length)
                           : zorb_token_encode2(m_keys, m_user.getData(), seconds, &made);
        if (rc != 0) {
            const int status = gtw_map_zorb_status(rc);
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kNotEncoded, text(m_names.vhost),
                        text(m_names.module), text(&m_user), catalogue(status));
            return status;
        }
        wipeToken();
        const bool kept = m_token.assign(GTWStringRef(made));
        explicit_bzero(made, std::strlen(made));
        zorb_free(made);
        if (!kept)
            return static_cast<int>(GTW_S_NO_MEMORY);
        m_expiry = now + m_lifetime;
    }
    *token = &m_token;
    return 0;
}
