// Stand-ins of subsystem 18 (see the header).
#include "reverseproxy/daemon/pending/authz_stand_ins.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include <string>

#include "reverseproxy/daemon/userinfo/client_ident.h"
#include "webruntime/webcore/azn_trace.h"

// Splits the text at each slash and passes the pieces to append: "/a/b" appends "a" and "b", while
// "/a//b" and "/a/" yield an empty piece and make the name bad.
VXObjName::VXObjName(const char* text) {
    if (text == nullptr || *text != '/') {
        m_bad = true;
        return;
    }
    // The root has no components, so it is stored directly; its empty remainder would make append
    // mark the name bad.
    if (text[1] == '\0') {
        m_text.push_back('/');
        return;
    }
    const char* p = text + 1;
    for (;;) {
        const char* slash = std::strchr(p, '/');
        std::string component = slash != nullptr ? std::string(p, slash) : std::string(p);
        append(component.c_str());
        if (slash == nullptr) {
            break;
        }
        p = slash + 1;
    }
}

// Nothing resets m_bad, so one bad component spoils the name for good. A component with a
// forbidden character is still added to the text, so test isValid before using getText.
void VXObjName::append(const char* component) {
    if (component == nullptr || *component == '\0') {
        m_bad = true;
        return;
    }
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from being negative where char is
    // signed and so passing for control characters.
    for (const char* p = component; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) < 0x20 || *p == '/') {
            m_bad = true;
        }
    }
    // The root gives up its own slash first, so appending "a" to "/" makes "/a" and not "//a".
    if (m_text == "/") {
        m_text.clear();
    }
    m_text += "/";
    m_text += component;
}

// Each list pointer is nulled after its free, so a second call does nothing. The record has no
// destructor, so its owner has to call this.
void VXPOPAttrs::clear() {
    for (char*** list : {&icap_servers, &transformation_rules}) {
        if (*list != nullptr) {
            for (char** p = *list; *p != nullptr; ++p) {
                std::free(*p);
            }
            std::free(*list);
            *list = nullptr;
        }
    }
}

// An empty text is invalid too, so a default-constructed name needs an append first.
bool VXObjName::isValid() const { return !m_bad && !m_text.empty(); }

bool checkObjectAccess(client_ident_t* identity, const char* object, uint32_t action_bits,
                       uint32_t* pop_flags, uint32_t* status) {
    static const char kLetters[] = "TrmxldcsbvagWBRNMp";
    *status = 0;
    if (pop_flags != nullptr) {
        *pop_flags = 0;
    }
    std::string letters;
    // sizeof counts the terminating null, hence i + 1. Action bits 0x5 (bits 0 and 2) give "Tm";
    // bits from 18 up have no letter and are ignored.
    for (size_t i = 0; i + 1 < sizeof kLetters; ++i) {
        if ((action_bits & (1u << i)) != 0) {
            letters.push_back(kLetters[i]);
        }
    }
    std::string name = std::string("/") + (object != nullptr ? object : "");
    azn_creds_h_t creds = identity != nullptr ? identity->creds : 0;
    int32_t permission = AZN_C_NOT_PERMITTED;
    azn_attrlist_h_t perminfo = AZN_C_INVALID_HANDLE;
    azn_status_t st = vrw_azn_decision_access_allowed_ext(creds, name.c_str(), letters.c_str(), 0,
                                                          &permission, &perminfo);
    // A failed call denies access and reports the minor code, or the major one when the minor is
    // 0.
    if (st != 0) {
        *status = static_cast<uint32_t>(azn_error_minor(st) != 0 ? azn_error_minor(st)
                                                                 : azn_error_major(st));
        azn_attrlist_delete(&perminfo);
        return false;
    }
    // This check can turn a granted decision into a denial. A missing identity counts as not
    // having come over HTTPS.
    azn_ulong_t qop = 0;
    if (azn_attrlist_get_entry_ulong_value(perminfo, azn_perminfo_qop_ulong, 0, &qop) == 0 &&
        qop == azn_perminfo_qop_value_privacy &&
        (identity == nullptr || identity->protocol != 2)) {
        *status = VX_AZN_INSUFFICIENT_QOP;
        permission = AZN_C_NOT_PERMITTED;
    }
    azn_attrlist_delete(&perminfo);

    // The POP's "audithttp" attribute.
    azn_attrlist_h_t query = AZN_C_INVALID_HANDLE;
    azn_attrlist_h_t ents = AZN_C_INVALID_HANDLE;
    azn_attrlist_create(&query);
    azn_attrlist_add_entry(query, "POP", name.c_str());
    azn_attrlist_add_entry(query, "MUST_EXIST", "1");
    // The decision is already made here: a failed lookup or a missing attribute just leaves the
    // flag unset.
    if (pop_flags != nullptr &&
        vrw_azn_entitlement_get_entitlements(creds, KSAZN_ENT_EXT_ATTR, query, &ents) == 0) {
        azn_string_t v = nullptr;
        if (azn_attrlist_get_entry_string_value(ents, "audithttp", 0, &v) == 0 && v != nullptr &&
            strcasecmp(v, "no") == 0) {
            *pop_flags |= VX_POP_FLAG_NO_HTTP_AUDIT;
        }
        azn_release_string(&v);
    }
    azn_attrlist_delete(&ents);
    azn_attrlist_delete(&query);
    return permission == AZN_C_PERMITTED;
}
