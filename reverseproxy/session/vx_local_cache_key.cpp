#include "reverseproxy/session/vx_local_cache_key.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/session/vx_session_log.h"
#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/vrw_icc.h"

namespace {

constexpr uint64_t kEngineKeyCapacity = 128;
constexpr uint32_t kRandomBytes = 36;

// Where this instance's part begins: the instance key at the start of the value or right
// after a "|", never inside another instance's key ("A:" does not match in "BA:").
const char* find_instance(const char* value, const char* instanceKey) {
    size_t n = std::strlen(instanceKey);
    for (const char* p = value; p != nullptr && *p != '\0';) {
        if (std::strncmp(p, instanceKey, n) == 0) {
            return p;
        }
        p = std::strchr(p, '|');
        if (p != nullptr) {
            ++p;
        }
    }
    return nullptr;
}

// An optional sign and decimal digits that fit in 32 bits; the end or null.
const char* read_int(const char* p, const char* end, int32_t* out) {
    // A single digit, as the kind and the partition of a session cookie are.
    if (p + 1 < end && static_cast<unsigned char>(p[0] - '0') < 10 &&
        static_cast<unsigned char>(p[1] - '0') >= 10) {
        *out = p[0] - '0';
        return p + 1;
    }
    const char* q = p;
    bool negative = false;
    if (q < end && (*q == '-' || *q == '+')) {
        negative = *q == '-';
        ++q;
    }
    if (q >= end || *q < '0' || *q > '9') {
        return nullptr;
    }
    int64_t v = 0;
    while (q < end && *q >= '0' && *q <= '9') {
        v = v * 10 + (*q - '0');
        if (v > static_cast<int64_t>(INT32_MAX) + 1) {
            return nullptr;
        }
        ++q;
    }
    v = negative ? -v : v;
    if (v > INT32_MAX || v < INT32_MIN) {
        return nullptr;
    }
    *out = static_cast<int32_t>(v);
    return q;
}

}  // namespace

ZUTF8String VXLocalCacheKey::s_instanceKey;
uint32_t VXLocalCacheKey::s_incrementing = 0;
std::atomic<uint32_t> VXLocalCacheKey::s_counter{0};

VXLocalCacheKey::VXLocalCacheKey(const char* replicaSet) : VXCacheKey(replicaSet) {
    expbuf_new(&m_engineKey, kEngineKeyCapacity);
}

VXLocalCacheKey::VXLocalCacheKey(const VXLocalCacheKey& other)
    : VXCacheKey(other), m_type(other.m_type), m_length(other.m_length), m_random(other.m_random) {
    expbuf_new(&m_engineKey, kEngineKeyCapacity);
    if (other.m_text != nullptr) {
        m_text = static_cast<char*>(malloc(static_cast<size_t>(m_length) + 1));
        m_textRoom = static_cast<size_t>(m_length) + 1;
        if (m_text == nullptr) {
            VXSES_LOG_NO_MEMORY();
            m_length = 0;
        } else {
            std::memcpy(m_text, other.m_text, static_cast<size_t>(m_length));
            m_text[m_length] = '\0';
        }
    }
}

VXLocalCacheKey::~VXLocalCacheKey() {
    free(m_text);
    free(m_spare);
    expbuf_free(&m_engineKey);
}

ZObject* VXLocalCacheKey::clone() const {
    return new VXLocalCacheKey(*this);
}

uint32_t VXLocalCacheKey::hash() const {
    return static_cast<uint32_t>(m_length) ^ static_cast<uint32_t>(m_type);
}

int VXLocalCacheKey::compare(const ZObject& other) const {
    const auto* o = dynamic_cast<const VXLocalCacheKey*>(&other);
    if (o == nullptr) {
        return ZObject::compare(other);
    }
    int c = std::strcmp(getReplicaSet(), o->getReplicaSet());
    if (c != 0) {
        return c;
    }
    if (m_type != o->m_type) {
        return m_type < o->m_type ? -1 : 1;
    }
    if (m_length != o->m_length) {
        return m_length < o->m_length ? -1 : 1;
    }
    if (getSessionCacheId() != o->getSessionCacheId()) {
        return getSessionCacheId() < o->getSessionCacheId() ? -1 : 1;
    }
    if (m_length == 0 || m_text == nullptr || o->m_text == nullptr) {
        return (m_text == nullptr) == (o->m_text == nullptr) ? 0 : (m_text == nullptr ? -1 : 1);
    }
    return std::memcmp(m_text, o->m_text, static_cast<size_t>(m_length));
}

void VXLocalCacheKey::reset() {
    setSessionCacheId(-1);
    m_type = 0;
    m_length = 0;
    if (m_text != nullptr) {
        free(m_spare);
        m_spare = m_text;
        m_spareRoom = m_textRoom;
        m_text = nullptr;
    }
    // Emptied in place: no bytes need no room, so no call into the buffer's code.
    m_engineKey.write_offset = 0;
    m_engineKey.read_offset = 0;
    m_cookie.clear();
    m_random = 0;
}

char* VXLocalCacheKey::textBlock(size_t n) {
    if (m_spare != nullptr && m_spareRoom >= n) {
        char* block = m_spare;
        m_spare = nullptr;
        m_textRoom = m_spareRoom;
        return block;
    }
    m_textRoom = n;
    return static_cast<char*>(malloc(n));
}

void VXLocalCacheKey::makeRandomKey(unsigned long* status) {
    *status = 0;
    free(m_text);
    m_text = nullptr;
    m_length = 0;
    unsigned char bytes[kRandomBytes];
    if (s_incrementing != 0) {
        vrw_get_random_bytes(bytes, 32);
        uint32_t n = s_counter.fetch_add(1, std::memory_order_relaxed);
        for (int i = 0; i < 4; ++i) {
            bytes[32 + i] = static_cast<unsigned char>(n >> (8 * i));
        }
    } else {
        vrw_get_random_bytes(bytes, kRandomBytes);
    }
    char* text = mime64_encode(bytes, kRandomBytes);
    if (text == nullptr) {
        VXSES_LOG_NO_MEMORY();
        *status = VXSES_NO_MEMORY;
        return;
    }
    m_text = text;
    m_length = static_cast<int32_t>(std::strlen(text));
    m_textRoom = static_cast<size_t>(m_length) + 1;
    m_random = 1;
}

void VXLocalCacheKey::initKey(int32_t type, const unsigned char* bytes, int32_t length,
                              unsigned long* status) {
    *status = 0;
    reset();
    m_type = type;
    if (bytes == nullptr) {
        makeRandomKey(status);
        return;
    }
    if (length < 0) {
        length = 0;
    }
    m_text = textBlock(static_cast<size_t>(length) + 1);
    if (m_text == nullptr) {
        VXSES_LOG_NO_MEMORY();
        *status = VXSES_NO_MEMORY;
        return;
    }
    std::memcpy(m_text, bytes, static_cast<size_t>(length));
    m_text[length] = '\0';
    m_length = length;
}

void VXLocalCacheKey::initKeyFromCookie(const char* value, unsigned long* status) {
    *status = 0;
    reset();
    if (value == nullptr) {
        value = "";
    }
    const char* part = value;
    const char* part_end = value + std::strlen(value);
    const char* value_end = part_end;
    if (!s_instanceKey.isEmpty()) {
        m_cookie = value;
        const char* at = find_instance(value, s_instanceKey.c_str());
        if (at == nullptr || at[s_instanceKey.length()] == '\0') {
            *status = VXSES_NO_INSTANCE_PART;
            return;
        }
        part = at + s_instanceKey.length();
        part_end = std::strchr(part, '|');
        if (part_end == nullptr) {
            *status = VXSES_NO_INSTANCE_PART;
            return;
        }
    }
    if (value_end - part < 3 || part[0] != '1' || part[1] != '_') {
        *status = VXSES_NO_INSTANCE_PART;
        return;
    }
    const char* p = part + 2;
    int32_t type = 0;
    const char* q = read_int(p, part_end, &type);
    if (q == nullptr || q >= part_end || *q != '_') {
        VXSES_LOG_WNS(VXSES_INVALID_ID);
        *status = VXSES_INVALID_ID;
        return;
    }
    m_type = type;
    int32_t index = 0;
    q = read_int(q + 1, part_end, &index);
    if (q == nullptr) {
        VXSES_LOG_WNS(VXSES_INVALID_ID);
        *status = VXSES_INVALID_ID;
        return;
    }
    setSessionCacheId(index);
    const char* text = q < part_end && *q == '_' ? q + 1 : p;
    size_t length = static_cast<size_t>(part_end - text);
    m_text = textBlock(length + 1);
    if (m_text == nullptr) {
        VXSES_LOG_NO_MEMORY();
        *status = VXSES_NO_MEMORY;
        return;
    }
    std::memcpy(m_text, text, length);
    m_text[length] = '\0';
    m_length = static_cast<int32_t>(length);
}

void VXLocalCacheKey::getCookieFromKey(ZUTF8String& out) {
    if (m_cookie.isEmpty()) {
        std::string s;
        if (!s_instanceKey.isEmpty()) {
            s += s_instanceKey.c_str();
        }
        s += "1_" + std::to_string(m_type) + "_" + std::to_string(getSessionCacheId()) + "_";
        if (m_text != nullptr) {
            size_t n = strnlen(m_text, static_cast<size_t>(m_length));
            if (n < static_cast<size_t>(m_length)) {
                VXSES_LOG_WNS(VXSES_INVALID_ID);
            }
            s.append(m_text, n);
        }
        if (!s_instanceKey.isEmpty()) {
            s += "|";
        }
        m_cookie.assign(s.data(), s.size());
    }
    out = m_cookie.c_str();
}

void VXLocalCacheKey::getInternalId(int32_t* type, const char** bytes, int32_t* length) const {
    if (type != nullptr) {
        *type = m_type;
    }
    if (bytes != nullptr) {
        *bytes = m_text;
    }
    if (length != nullptr) {
        *length = m_length;
    }
}

void VXLocalCacheKey::getSesCacheIndex(uint32_t* kind, const unsigned char** bytes,
                                       int32_t* length) {
    if (m_engineKey.write_offset == 0) {
        // The key text, ":" and the replica set, put in one block sized for them.
        const char* rs = getReplicaSet();
        const size_t text = m_text != nullptr ? static_cast<size_t>(m_length) : 0;
        const size_t set = getReplicaSetLength();
        const size_t needed = text + 1 + set;
        // The buffer is empty here; it is replaced only when too small for the key.
        if (m_engineKey.size < needed) {
            expbuf_clear(&m_engineKey, needed);
        }
        m_engineKey.read_offset = 0;
        char* to = m_engineKey.data;
        if (text > 0) {
            std::memcpy(to, m_text, text);
        }
        to[text] = ':';
        std::memcpy(to + text + 1, rs, set);
        m_engineKey.write_offset = needed;
    }
    if (kind != nullptr) {
        *kind = static_cast<uint32_t>(m_type);
    }
    if (bytes != nullptr) {
        *bytes = reinterpret_cast<const unsigned char*>(m_engineKey.data);
    }
    if (length != nullptr) {
        *length = static_cast<int32_t>(m_engineKey.write_offset);
    }
}

void VXLocalCacheKey::setIncrementingKey(uint32_t flag) {
    s_incrementing = flag;
}

void VXLocalCacheKey::setInstanceKey(const char* text) {
    // Null or empty switches the shared-cookie form off.
    s_instanceKey.clear();
    if (text != nullptr && *text != '\0') {
        s_instanceKey = text;
        s_instanceKey.append(":");
    }
}

void VXLocalCacheKey::mergeCookie(const char* existing, const char* newPart, ZUTF8String& out) {
    out.clear();
    if (existing == nullptr) {
        existing = "";
    }
    const char* at = s_instanceKey.isEmpty() ? nullptr : find_instance(existing, s_instanceKey.c_str());
    if (at != nullptr) {
        out.append(existing, static_cast<size_t>(at - existing));
        const char* bar = std::strchr(at, '|');
        if (bar != nullptr && bar[1] != '\0') {
            out.append(bar + 1);
        }
    } else {
        out.append(existing);
    }
    if (newPart != nullptr) {
        out.append(newPart);
    }
}
