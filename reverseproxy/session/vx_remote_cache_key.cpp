/*
 * Builds session keys, compares and hashes them, and turns them into cookie text and back. A key
 * holds an internal identifier and, once it has a server version, an external one made from the
 * two by the replica set's client. The three initializers first clear the key, then fill in the
 * internal identifier, and a refused input leaves the key empty. updateVersion works on the
 * internal identifier already in place, so it comes after one of them. The text that
 * getCookieFromKey writes is the form initKeyFromCookie reads.
 */
#include "reverseproxy/session/vx_remote_cache_key.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "reverseproxy/session/vx_session_log.h"
#include "webruntime/dsess/client/vr_dsess.h"
#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/vrw_icc.h"

namespace {

// Shared by the whole process and not stored in the keys, so a change also alters the type that
// existing keys report.
int32_t g_soleKeyType = 2;
constexpr uint32_t kRandomBytes = 38;  // 52 characters of base64

}  // namespace

VXRemoteCacheKey::VXRemoteCacheKey(const char* replicaSet, void* replicaSetHandle)
    : VXCacheKey(replicaSet != nullptr ? replicaSet : ""), m_handle(replicaSetHandle) {}

void VXRemoteCacheKey::setSoleKeyType(int32_t type) { g_soleKeyType = type; }
int32_t VXRemoteCacheKey::getSoleKeyType() { return g_soleKeyType; }

// Only the internal identifier counts, so keys that differ just in replica set or partition share
// a hash and are told apart by compare. Keys that compare equal always hash alike.
uint32_t VXRemoteCacheKey::hash() const {
    // FNV-1a over the whole identifier: random identifiers spread over every bucket.
    uint32_t h = 2166136261u;
    for (const char* p = m_internal; *p != '\0'; ++p) {
        h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
    }
    return h;
}

// Orders by replica set, then partition, then internal identifier. The version and the external
// identifier take no part, so a key still matches its session after updateVersion.
int VXRemoteCacheKey::compare(const ZObject& other) const {
    const auto* o = dynamic_cast<const VXRemoteCacheKey*>(&other);
    if (o == nullptr) {
        return this < static_cast<const void*>(&other) ? -1 : 1;
    }
    int c = std::strcmp(getReplicaSet(), o->getReplicaSet());
    if (c != 0) {
        return c < 0 ? -1 : 1;
    }
    if (getSessionCacheId() != o->getSessionCacheId()) {
        return getSessionCacheId() < o->getSessionCacheId() ? -1 : 1;
    }
    for (int32_t i = 0; i < kInternalSize; ++i) {
        auto a = static_cast<unsigned char>(m_internal[i]);
        auto b = static_cast<unsigned char>(o->m_internal[i]);
        if (a != b) {
            return a < b ? -1 : 1;
        }
        // Stops at the NUL because clear leaves the old bytes behind it, and those must not make
        // equal keys differ.
        if (a == 0) {
            break;
        }
    }
    return 0;
}

// Null when memory runs out.
ZObject* VXRemoteCacheKey::clone() const { return new (std::nothrow) VXRemoteCacheKey(*this); }

// The replica set and its handle stay, so an emptied key can be filled again for the same set.
void VXRemoteCacheKey::clear() {
    m_version = VX_REMOTE_LOCAL_VERSION;
    // Both identifiers are read only up to their NUL.
    m_internal[0] = '\0';
    m_external[0] = '\0';
    m_needRegen = 0;
    setSessionCacheId(-1);
    // The cached index holds the old identifier. Every change of the internal identifier goes
    // through here first, which keeps getSesCacheIndex from returning stale text.
    m_index.clear();
}

void VXRemoteCacheKey::invalid(unsigned long* status) {
    VXSES_LOG_WNS(VXSES_INVALID_ID);
    *status = VXSES_INVALID_ID;
    clear();
}

void VXRemoteCacheKey::initKey(int32_t type, const unsigned char* bytes, int32_t length,
                               unsigned long* status) {
    *status = 0;
    clear();
    if (type != g_soleKeyType) {
        invalid(status);
        return;
    }
    // Null bytes ask for a new random identifier, and the length is then ignored.
    if (bytes == nullptr) {
        unsigned char random[kRandomBytes];
        vrw_get_random_bytes(random, kRandomBytes);
        char text[80];
        uint32_t outLength = sizeof text;
        // The standard base64 alphabet has no "_", so initKeyFromCookie never mistakes a generated
        // identifier for an external one.
        if (base64_std_encode2(random, kRandomBytes, text, &outLength) == nullptr ||
            outLength >= static_cast<uint32_t>(kInternalSize)) {
            invalid(status);
            return;
        }
        std::memcpy(m_internal, text, outLength);
        m_internal[outLength] = '\0';
        return;
    }
    if (length < 0 || length >= kInternalSize) {
        invalid(status);
        return;
    }
    // The identifier is the text up to the first NUL of the given bytes.
    size_t n = strnlen(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    std::memcpy(m_internal, bytes, n);
    m_internal[n] = '\0';
}

// For example, "1_abc" gives partition 1 and the internal identifier "abc", and the version stays
// VX_REMOTE_LOCAL_VERSION.
void VXRemoteCacheKey::initKeyFromCookie(const char* value, unsigned long* status) {
    *status = 0;
    clear();
    if (value == nullptr) {
        invalid(status);
        return;
    }
    // A decimal partition index and "_", as "%d_" reads it (leading blanks and a sign
    // allowed; a number out of range is malformed). The cookies this server sets start with
    // one digit and "_", read without strtol.
    long index = 0;
    const char* end = nullptr;
    if (value[0] >= '0' && value[0] <= '9' && value[1] == '_') {
        index = value[0] - '0';
        end = value + 1;
    } else {
        const char* p = value;
        while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
            ++p;
        }
        char* stop = nullptr;
        // strtol sets errno on overflow but does not reset it, so an old ERANGE would refuse a
        // good number.
        errno = 0;
        index = std::strtol(p, &stop, 10);
        if (stop == p || (*p != '-' && *p != '+' && (*p < '0' || *p > '9')) || errno == ERANGE ||
            index < INT_MIN || index > INT_MAX) {
            invalid(status);
            return;
        }
        end = stop;
    }
    const char* id = value;
    // Without a "_" right after the number the whole value is the identifier: "12abc" gives
    // partition 12 and "12abc".
    if (*end == '_') {
        id = end + 1;
    }
    // An identifier with a "_" is an external one. The length is counted no further than
    // any identifier may be long: a longer value is refused either way.
    size_t len = strnlen(id, static_cast<size_t>(kExternalSize));
    if (std::memchr(id, '_', len) == nullptr) {
        if (len >= static_cast<size_t>(kInternalSize)) {
            invalid(status);
            return;
        }
        // The length is below the limit here, so the byte after it is the NUL and is copied along.
        std::memcpy(m_internal, id, len + 1);
        setSessionCacheId(static_cast<int32_t>(index));
        return;
    }
    if (len >= static_cast<size_t>(kExternalSize) || m_handle == nullptr) {
        invalid(status);
        return;
    }
    std::memcpy(m_external, id, len + 1);
    int version = 0;
    int notCurrent = 0;
    // Checks the external identifier and yields the internal one with its version.
    uint32_t st = vr_dsess_validate_session_id(m_handle, m_external, 0, m_internal, &version,
                                               &notCurrent);
    if (st != 0) {
        VXSES_LOG_WNS(VXSES_INVALID_ID);
        // Both buffers may be filled by now. invalid() is not used here because it would replace
        // the client's status with its own.
        clear();
        *status = st;
        return;
    }
    m_version = static_cast<uint32_t>(version);
    // Kept until updateVersion makes a new external identifier or the key is cleared.
    m_needRegen = notCurrent != 0 ? 1 : 0;
    setSessionCacheId(static_cast<int32_t>(index));
}

void VXRemoteCacheKey::getCookieFromKey(ZUTF8String& out) {
    out = std::to_string(getSessionCacheId()).c_str();
    out.append("_");
    out.append(isLocalKey() != 0 ? m_internal : m_external);
}

// Each output may be null. The bytes point into the key, so they change with it.
void VXRemoteCacheKey::getInternalId(int32_t* type, const char** bytes, int32_t* length) const {
    if (type != nullptr) {
        *type = g_soleKeyType;
    }
    if (bytes != nullptr) {
        *bytes = m_internal;
    }
    if (length != nullptr) {
        *length = static_cast<int32_t>(std::strlen(m_internal));
    }
}

// The index is the identifier, ":" and the replica set, such as "abc:set1", so equal identifiers
// in two sets stay apart. It is built on the first call and kept, and the returned pointer lasts
// until the key is cleared or destroyed.
void VXRemoteCacheKey::getSesCacheIndex(uint32_t* kind, const unsigned char** bytes,
                                        int32_t* length) {
    if (m_index.empty()) {
        const char* set = getReplicaSet();
        m_index.assign(m_internal, std::strlen(m_internal));
        m_index.push_back(':');
        m_index.append(set, std::strlen(set));
    }
    if (kind != nullptr) {
        *kind = static_cast<uint32_t>(g_soleKeyType);
    }
    if (bytes != nullptr) {
        *bytes = reinterpret_cast<const unsigned char*>(m_index.c_str());
    }
    if (length != nullptr) {
        *length = static_cast<int32_t>(m_index.length());
    }
}

void VXRemoteCacheKey::initKSVInternal(const char* id, unsigned long* status) {
    *status = 0;
    clear();
    // An identifier that is too long is refused, not cut, since a cut one would name another
    // session. The check also leaves room for the NUL that strcpy writes.
    if (id == nullptr || std::strlen(id) >= static_cast<size_t>(kInternalSize)) {
        invalid(status);
        return;
    }
    std::strcpy(m_internal, id);
}

void VXRemoteCacheKey::updateVersion(uint32_t version, unsigned long* status) {
    if (version == VX_REMOTE_LOCAL_VERSION) {
        std::memset(m_external, 0, sizeof m_external);
        m_version = VX_REMOTE_LOCAL_VERSION;
        m_needRegen = 0;
        return;
    }
    // Generated into a local buffer so that a failure leaves the key's previous external
    // identifier and version as they were.
    char external[kExternalSize] = {};
    // Without a replica set's client (a detached cache's key) there is nothing to sign with:
    // the key takes the version and keeps no external identifier.
    uint32_t st = m_handle == nullptr
                      ? 0
                      : vr_dsess_generate_session_id(m_handle, m_internal,
                                                     static_cast<int32_t>(version), external);
    if (st != 0) {
        VXSES_LOG_WNS_CODE(VXSES_NEW_ID_FAILED, st);
        *status = st;
        return;
    }
    std::memcpy(m_external, external, sizeof m_external);
    m_version = version;
    m_needRegen = 0;
    *status = 0;
}

// Passes no outputs, so the key stays unchanged. Without a handle the answer is VXSES_INVALID_ID,
// although updateVersion accepts such a key.
void VXRemoteCacheKey::validateSignature(unsigned long* status) const {
    *status = m_handle == nullptr
                  ? VXSES_INVALID_ID
                  : vr_dsess_validate_session_id(m_handle, m_external, 1, nullptr, nullptr,
                                                 nullptr);
}
