/*
 * Keeps the session trace handle and the common state of a cached session: its destroy reasons,
 * its flags and its table of session data. The multi-domain and flush flags are plain members tied
 * to table items, so a change must set both the member and the item's changed mark. The table then
 * serializes for the session server either in full or changed items only, and deserialize merges
 * arriving data back.
 */
#include "reverseproxy/session/vx_cache_entry.h"

#include "reverseproxy/session/vx_session_log.h"

namespace {

vrwtrace_s_t* g_trace = nullptr;

}  // namespace

vrwtrace_s_t* vx_session_trace() {
    return g_trace;
}

void vx_session_trace_setup() {
    if (g_trace == nullptr) {
        g_trace = vrwtrace_init(nsupper_svc_handle, kWnsSession);
    }
}

uint32_t VXCacheEntry::multiDomainSessionKey_ = 0;
uint32_t VXCacheEntry::flushKSVSessionKey_ = 0;

// The items take their keys by value of the statics at this moment, so setupData has to run before
// the first entry is made.
VXCacheEntry::VXCacheEntry(const VXSessionDataRegistry* registry)
    : m_table(registry),
      m_multiDomainItem(&m_table, multiDomainSessionKey_, VXSessionDataPriority2, m_multiDomain),
      m_flushItem(&m_table, flushKSVSessionKey_, VXSessionDataPriority1, m_flush) {}

uint32_t VXCacheEntry::hash() const {
    // Identity hash: it agrees with compare, which treats two entries as equal only when they are
    // the same object.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
}

void VXCacheEntry::setup(unsigned long* status) {
    vx_session_trace_setup();
    *status = 0;
}

unsigned long VXCacheEntry::setupData(VXSessionDataRegistry* registry) {
    multiDomainSessionKey_ =
        registry->registerData("com.kelvani.vr.vexgard.multi-domain-session", "vexgard");
    flushKSVSessionKey_ =
        registry->registerData("com.kelvani.vr.vexgard.flush-ksv-session", "vexgard");
    return 0;
}

void VXCacheEntry::setDestroyReason(ses_cache_destroy_reason_t reason) {
    VXSES_TRACE(9, "VXCacheEntry::setDestroyReason = %d", static_cast<int>(reason));
    m_destroyReason = reason;
}

ses_cache_destroy_reason_t VXCacheEntry::getDestroyReason() const {
    VXSES_TRACE(9, "VXCacheEntry::getDestroyReason = %d", static_cast<int>(m_destroyReason));
    return m_destroyReason;
}

void VXCacheEntry::setDetailedDestroyReason(uint32_t reason) {
    VXSES_TRACE(9, "VXCacheEntry::setDetailedDestroyReason = %u", reason);
    m_detailedDestroyReason = reason;
}

uint32_t VXCacheEntry::getDetailedDestroyReason() const {
    VXSES_TRACE(9, "VXCacheEntry::getDetailedDestroyReason = %u", m_detailedDestroyReason);
    return m_detailedDestroyReason;
}

void VXCacheEntry::setIsImpersonated(uint32_t impersonated) {
    VXSES_TRACE(9, "VXCacheEntry::setIsImpersonated = %u", impersonated);
    m_impersonated = impersonated;
}

uint32_t VXCacheEntry::getIsImpersonated() const {
    VXSES_TRACE(9, "VXCacheEntry::getIsImpersonated = %u", m_impersonated);
    return m_impersonated;
}

void VXCacheEntry::setMultiDomainSession(uint32_t multiDomain) {
    m_multiDomain = multiDomain;
    m_multiDomainItem.setHasChanged(1);
    // Switching multi-domain on also raises the flush flag; passing 0 later leaves the flush flag
    // as it was.
    if (multiDomain != 0) {
        m_flush = 1;
        m_flushItem.setHasChanged(1);
    }
}

// Marks both items changed so that they travel together in the next changed-only serialization.
void VXCacheEntry::promoteFlags() {
    if (m_multiDomain != 0) {
        m_multiDomain = 1;
        m_multiDomainItem.setHasChanged(1);
        m_flush = 1;
        m_flushItem.setHasChanged(1);
    }
}

uint32_t VXCacheEntry::hasChanged() {
    uint32_t changed = m_table.hasAnyChanges();
    if (changed != 0) {
        promoteFlags();
    }
    return changed;
}

void VXCacheEntry::serializeChanged(VXSerializedCacheEntry& out, unsigned long* status) {
    *status = 0;
    m_table.serialize(out, 1, status);
}

void VXCacheEntry::serializeAll(VXSerializedCacheEntry& out, unsigned long* status) {
    *status = 0;
    m_table.serialize(out, 0, status);
}

void VXCacheEntry::deserialize(const vr_dsess_data_t* data, unsigned long* status) {
    *status = 0;
    // Must be read before the table takes in the data, because line-by-line merging may alter the
    // marks.
    bool local_changes = m_table.hasAnyChanges() != 0;
    if (local_changes) {
        promoteFlags();
    }
    m_table.deserialize(data, status);
    // The marks are dropped only if nothing was pending beforehand; otherwise local changes not
    // yet sent would be lost from serializeChanged.
    if (*status == 0 && !local_changes) {
        m_table.clearHasChanged();
    }
}
