/*
 * Carries a local junction's settings between its definition and its members: configure copies
 * them in, and fillDefinition writes them back as new heap texts. makeDefaultRoot builds a
 * definition for "/" and sends it through the same configure. Requests get the missing-object
 * status with the response untouched.
 */
#include "reverseproxy/daemon/pending/local_junction_stand_in.h"

#include "webruntime/webcore/xmalloc.h"

uint32_t LocalJunction::configure(const JunctionDefinition& d) {
    // Set ahead of the base class's configure, so getProtocols, which reads the flags, already
    // answers for the new definition.
    m_flags = d.local.flags;
    uint32_t status = Junction::configure(d);
    if (status != 0) {
        return status;
    }
    // A std::string cannot be assigned from a null pointer, so an absent text becomes "".
    m_documentRoot = d.local.documentRoot != nullptr ? d.local.documentRoot : "";
    m_virtualHostName = d.local.virtualHostName != nullptr ? d.local.virtualHostName : "";
    if (isVirtualHost()) {
        setVirtualHost(m_virtualHostName.c_str());
    }
    return 0;
}

uint32_t LocalJunction::doGetProtectedObject(void*, HTTPRequest*, std::string* name,
                                             std::string* permissions) {
    *name = isVirtualHost() ? m_objectSpaceName : m_point;
    *permissions = "r";
    return 0;
}

uint32_t LocalJunction::doHandleRequest(h_s_t*, void*, void*, HTTPRequest*, HTTPResponse*) {
    return JCT_S_OBJECT_MISSING;
}

uint32_t LocalJunction::fillDefinition(JunctionDefinition* d) {
    d->local.documentRoot = xstrdup(m_documentRoot.c_str());
    d->local.flags = m_flags;
    // An empty name leaves the definition's field as the caller set it.
    if (!m_virtualHostName.empty()) {
        d->local.virtualHostName = xstrdup(m_virtualHostName.c_str());
    }
    return 0;
}

LocalJunction* LocalJunction::makeDefaultRoot(const char* documentRoot) {
    JunctionDefinition d;
    d.point = xstrdup("/");
    d.type = JCT_TYPE_LOCAL;
    d.local.documentRoot = xstrdup(documentRoot != nullptr ? documentRoot : "");
    auto* root = new LocalJunction("/");
    if (root->configure(d) != 0) {
        delete root;
        return nullptr;
    }
    return root;
}
