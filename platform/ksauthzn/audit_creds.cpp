// Audit items of a credential.
#include "platform/ksauthzn/azn_internal.h"

// Passes up to six text attributes of a credential to an audit event under fixed item names,
// reading them in place under the credential's lock; a null event ends the call with status 0.
extern "C" void KSAuditEventSetCredInfo(VRAuditEvent event, azn_creds_h_t creds,
                                        uint32_t* status) {
    if (status != nullptr) {
        *status = 0;
    }
    if (event == nullptr) {
        return;
    }
    static const struct {
        const char* attr;
        const char* item;
    } items[] = {
        {azn_cred_principal_name, "principal"},  {azn_cred_registry_id, "registry_id"},
        {azn_cred_auth_method, "auth_method"},   {azn_cred_mech_id, "mech_id"},
        {azn_cred_network_address_str, "client"}, {KSAZN_AUTHENTICATION_LEVEL, "auth_level"},
    };
    const bool known = ksazn::with_creds_attrs(creds, [event](const ksazn::AttrList& attrs) {
        for (const auto& i : items) {
            // An attribute without a text value gives no item. The pointer leads into the
            // credential's own list, so it must not be kept beyond this callback.
            if (const std::string* v = attrs.first_text(i.attr)) {
                VRAuditEventSetNameValue(event, i.item, v->c_str(), nullptr);
            }
        }
    });
    if (!known && status != nullptr) {
        *status = VRAUDIT_E_BAD_ARGUMENT;
    }
}
