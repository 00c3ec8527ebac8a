#include "webplugin/core/msg/status.h"
#include "webplugin/proxy/module/modules/failovercookie/failovercookie_module.h"

GTWSessionData* GTWFOCookieAuthLevel::Creator::create() const {
    return new GTWFOCookieAuthLevel(type(), instance());
}

int GTWFOCookieAuthLevel::getData(GTWSessionDataStrings& set) const {
    if (int st = set.addNumber(GTWStringRef(GTW_FO_AUTH_LEVEL_ENTRY), static_cast<int>(m_authLevel));
        st != 0)
        return st;
    return set.addNumber(GTWStringRef(GTW_FO_CACHE_STAMP_ENTRY),
                         static_cast<unsigned int>(m_cacheTimestamp));
}

int GTWFOCookieAuthLevel::setData(const GTWSessionDataStrings& set) {
    constexpr int kAbsent = static_cast<int>(GTW_S_NOT_AVAILABLE);
    int level = 0;
    int st = set.getNumber(GTWStringRef(GTW_FO_AUTH_LEVEL_ENTRY), &level);
    if (st == 0)
        m_authLevel = level;
    else if (st != kAbsent)
        return st;
    unsigned int stamp = 0;
    st = set.getNumber(GTWStringRef(GTW_FO_CACHE_STAMP_ENTRY), &stamp);
    if (st == 0)
        m_cacheTimestamp = stamp;
    return st == kAbsent ? 0 : st;
}

void GTWFOCookieAuthLevel::setAuthLevel(int32_t level) {
    if (level != m_authLevel) {
        m_authLevel = level;
        changed();
    }
}

void GTWFOCookieAuthLevel::setCacheTimestamp(uint32_t stamp) {
    if (stamp != m_cacheTimestamp) {
        m_cacheTimestamp = stamp;
        changed();
    }
}
