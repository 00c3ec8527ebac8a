// The "unauth" module: the last authentication module of every protected virtual host. It
// gives a request without an authenticated session the unauthenticated identity, so that the
// access decision is made for the unauthenticated user; it has no login challenge of its own.
#include <new>

#include "platform/ksauthzn/ksauthzn.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/session/session.h"

#define GTW_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

GTW_MODULE_EXPORT const char* const ksgtw_product = "KSWebGTW";
GTW_MODULE_EXPORT const char* const ksgtw_version_full = "7.0.0.1 (130130a)";
GTW_MODULE_EXPORT const char* const ksgtw_version_product = "7.0";
GTW_MODULE_EXPORT const char* const ksgtw_version_release = "7.0.0";

namespace {

class GTWUnauthModule : public GTWAuthModule {
  public:
    int initialize() override { return 0; }
    int shutdown() override { return 0; }

    // The session keeps an authenticated credential; any other request gets the
    // unauthenticated identity, in a new session when it has none.
    int authenticate(GTWProxyTransaction*, GTWSessionRef* sessionRef, int) override {
        GTWSession* session = sessionRef->getSession();
        if (session != nullptr && session->getCredential() != AZN_C_INVALID_HANDLE &&
            !session->isUnauthCred())
            return 0;
        azn_buffer_desc none{0, nullptr};
        azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
        if (azn_id_get_creds2(nullptr, KQ_UNAUTH, &none, &creds) != 0)
            return 0x35F02013;
        if (session == nullptr) {
            session = createSession();
            if (session == nullptr) {
                azn_creds_delete(&creds);
                return static_cast<int>(GTW_S_NO_MEMORY);
            }
            if (int rc = sessionRef->setSession(session); rc != 0) {
                session->deleteMe();
                azn_creds_delete(&creds);
                return rc;
            }
        }
        return session->setCredential(creds, true, true);
    }
    int generateAuthRequest(GTWProxyTransaction*, GTWSessionRef*, int) override {
        return static_cast<int>(GTW_S_NOT_SUPPORTED);
    }
};

}  // namespace

GTW_MODULE_EXPORT int gtw_module_create(GTWModule** module) {
    *module = new (std::nothrow) GTWModule;
    return *module != nullptr ? 0 : static_cast<int>(GTW_S_NO_MEMORY);
}

GTW_MODULE_EXPORT int gtw_auth_module_create(GTWAuthModule** module) {
    *module = new (std::nothrow) GTWUnauthModule;
    return *module != nullptr ? 0 : static_cast<int>(GTW_S_NO_MEMORY);
}
