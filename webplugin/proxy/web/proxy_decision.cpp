#include "webplugin/proxy/web/proxy_decision.h"

#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_status_map.h"

GTWProxyDecision::GTWProxyDecision(GTWAllocator* allocator)
    : m_branch(allocator),
      m_objectName(allocator),
      m_fullObjectName(allocator),
      m_action(allocator) {}

GTWProxyDecision::GTWProxyDecision(const GTWStringRef& branch, const GTWStringRef& objectName,
                                   const GTWStringRef& action, azn_creds_h_t credential,
                                   azn_attrlist_h_t inputAttributes, GTWAllocator* allocator,
                                   uint32_t* status)
    : GTWProxyDecision(allocator) {
    m_credential = credential;
    *status = GTW_S_NO_MEMORY;
    if (!m_branch.assign(branch) || !m_objectName.assign(objectName) || !m_action.assign(action))
        return;
    if (inputAttributes != 0 && azn_attrlist_copy(inputAttributes, &m_inputAttributes) != 0) {
        m_inputAttributes = 0;
        return;
    }
    *status = 0;
}

GTWProxyDecision::~GTWProxyDecision() {
    m_credential = 0;
    if (m_inputAttributes != 0)
        azn_attrlist_delete(&m_inputAttributes);
    if (m_outputAttributes != 0)
        azn_attrlist_delete(&m_outputAttributes);
}

void GTWProxyDecision::init() {
    m_bypassed = false;
    m_fullNameValid = false;
    m_credential = 0;
    m_decision = 1;
    m_reason = 0;
    m_decided = false;
    m_warning = false;
    m_reauthByPolicy = false;
    m_needsReauth = false;
    m_multiFactor = false;
    m_qop = azn_perminfo_qop_value_none;
    m_stepUpLevel = 0;
}

void GTWProxyDecision::clearTarget() {
    m_branch.clear();
    m_objectName.clear();
    m_fullObjectName.clear();
    m_fullNameValid = false;
    m_action.clear();
    m_credential = 0;
}

uint32_t GTWProxyDecision::setPath(GTWString& field, const GTWStringRef& value) {
    if (value.getLen() > 0 && value.getData()[0] != '/')
        return GTW_S_SYS_INVALID;
    // A value that lies inside the field itself is copied first: the field's room may move.
    const char* data = value.getData();
    const bool inside = data != nullptr && field.getData() != nullptr && data >= field.getData() &&
                        data <= field.getData() + field.getLen();
    if (inside) {
        GTWString copy(field.getAllocator());
        if (!copy.assign(value) || !field.assign(copy))
            return GTW_S_NO_MEMORY;
    } else if (!field.assign(value)) {
        return GTW_S_NO_MEMORY;
    }
    m_fullNameValid = false;
    return 0;
}

uint32_t GTWProxyDecision::setBranch(const GTWStringRef& branch) {
    return setPath(m_branch, branch);
}

uint32_t GTWProxyDecision::setObjectName(const GTWStringRef& name) {
    return setPath(m_objectName, name);
}

uint32_t GTWProxyDecision::setAction(const GTWStringRef& action) {
    return m_action.assign(action) ? 0 : GTW_S_NO_MEMORY;
}

namespace {

// The held list becomes a copy of the given one (none when it cannot be copied), unless it is
// that list already.
void replace_with_copy(azn_attrlist_h_t* held, azn_attrlist_h_t given) {
    if (given == *held)
        return;
    if (*held != 0)
        azn_attrlist_delete(held);
    *held = 0;
    if (given != 0 && azn_attrlist_copy(given, held) != 0)
        *held = 0;
}

}  // namespace

void GTWProxyDecision::setInputAttributes(azn_attrlist_h_t attributes) {
    replace_with_copy(&m_inputAttributes, attributes);
}

void GTWProxyDecision::setOutputAttributes(azn_attrlist_h_t attributes) {
    replace_with_copy(&m_outputAttributes, attributes);
}

void GTWProxyDecision::adoptOutputAttributes(azn_attrlist_h_t* attributes) {
    if (*attributes == m_outputAttributes) {
        *attributes = 0;
        return;
    }
    if (m_outputAttributes != 0)
        azn_attrlist_delete(&m_outputAttributes);
    m_outputAttributes = *attributes;
    *attributes = 0;
}

uint32_t GTWProxyDecision::createInputAttributeList() {
    if (m_inputAttributes != 0)
        return 0;
    azn_status_t st = azn_attrlist_create(&m_inputAttributes);
    if (st != 0) {
        m_inputAttributes = 0;
        return static_cast<uint32_t>(gtw_map_azn_status(st));
    }
    return 0;
}

uint32_t GTWProxyDecision::getFullObjectName(const GTWString** name) {
    if (!m_fullNameValid) {
        m_fullObjectName.clear();
        bool built = m_fullObjectName.append(m_branch);
        if (built && (m_objectName.getLen() == 0 || m_objectName.getData()[0] != '/'))
            built = m_fullObjectName.append('/');
        built = built && m_fullObjectName.append(m_objectName);
        if (!built) {
            m_fullObjectName.clear();
            return GTW_S_NO_MEMORY;
        }
        int32_t n = m_fullObjectName.getLen();
        if (n > 0 && m_fullObjectName.getData()[n - 1] == '/')
            m_fullObjectName.setLength(n - 1);
        if (m_fullObjectName.getLen() == 0 && !m_fullObjectName.append('/'))
            return GTW_S_NO_MEMORY;
        m_fullNameValid = true;
    }
    *name = &m_fullObjectName;
    return 0;
}

void GTWProxyDecision::bypassDecision(bool permit) {
    m_bypassed = true;
    m_decided = true;
    m_warning = false;
    m_reauthByPolicy = false;
    m_multiFactor = false;
    m_decision = permit ? 0 : 1;
    m_reason = permit ? 0 : GTW_S_ACCESS_DENIED;
    m_stepUpLevel = 0;
    m_qop = azn_perminfo_qop_value_none;
}

void GTWProxyDecision::resetDecision() {
    if (m_outputAttributes != 0)
        azn_attrlist_delete(&m_outputAttributes);
    m_outputAttributes = 0;
    m_bypassed = false;
    m_warning = false;
    m_reauthByPolicy = false;
    m_multiFactor = false;
    m_stepUpLevel = 0;
    m_qop = azn_perminfo_qop_value_none;
}
