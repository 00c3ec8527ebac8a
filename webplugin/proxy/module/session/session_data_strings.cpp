/*
 * Turns typed values into text entries of a hash table and parses them back on request. The add
 * methods all end in addFormatted, which builds a key and a value, lets a small writer fill in the
 * text and hands the pair to the table. The getters go through find and then parse, decode or copy
 * what it returns. Both directions use the current default qualifier when the caller passes none,
 * so changing the default between an add and a get changes which entry is found. Results are
 * status codes, with 0 for success.
 */
#include "webplugin/proxy/module/session/session_data_strings.h"

#include <cstring>

#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/msg/status.h"
#include "webruntime/webcore/marshal.h"

namespace {
constexpr uint32_t kBuckets = 47;
}

// Both references first point at the caller's texts and are then told to take copies. After a
// failure one of them may still refer to the caller's text, so the key must be thrown away, as
// addFormatted does.
bool GTWSessionDataStrings::Key::assign(const GTWStringRef& name, const GTWStringRef& qualifier) {
    m_name.set(name);
    m_qualifier.set(qualifier);
    return m_name.takeCopy() && m_qualifier.takeCopy();
}

void GTWSessionDataStrings::Key::refer(const GTWStringRef& name, const GTWStringRef& qualifier) {
    m_name.set(name);
    m_qualifier.set(qualifier);
}

// The name decides and the qualifier only breaks ties, so "dup" under "session" and "dup" under
// "ksv" are different keys. This has to stay in step with hash, which mixes both texts: keys that
// compare equal must also hash alike, or look-ups miss them.
int GTWSessionDataStrings::Key::compare(const Key& other) const {
    int r = m_name.compare(other.m_name);
    return r != 0 ? r : m_qualifier.compare(other.m_qualifier);
}

GTWSessionDataStrings::GTWSessionDataStrings(GTWAllocator* allocator)
    : m_table(allocator), m_allocator(allocator), m_defaultQualifier("", 0, true) {
    m_table.initialize(kBuckets, true);
}

// Affects later adds and look-ups only. Entries already in the table keep their own copy of the
// qualifier and the priority they were given.
void GTWSessionDataStrings::setDefaults(const GTWStringRef& qualifier, Priority priority) {
    m_defaultQualifier.set(qualifier);
    m_defaultPriority = priority;
}

void GTWSessionDataStrings::reset() {
    // Initializing the table again empties it. The defaults and the allocator stay as they were,
    // but views handed out by getString end here with their entries.
    m_table.initialize(kBuckets, true);
}

bool GTWSessionDataStrings::setAllocator(GTWAllocator* allocator) {
    // The set must be empty because rebuilding the table drops whatever it held. m_allocator
    // changes together with the table, since new keys and values are allocated from it.
    GTW_ASSERT(m_table.entries() == 0);
    m_allocator = allocator;
    // The table's allocator is fixed at construction: rebuild it in place on the new one.
    m_table.~Table();
    // Constructing into the same storage is valid only because the destructor has just run;
    // nothing may touch m_table between the two steps.
    new (&m_table) Table(allocator);
    m_table.initialize(kBuckets, true);
    return true;
}

// On success the table holds the key and the data; on failure both are deleted here, so the caller
// has nothing to clean up. The writer can run twice, once against the room a new string already
// has and again after growing, so it must give the same text both times.
template <class Writer>
int GTWSessionDataStrings::addFormatted(const GTWStringRef& name, const GTWStringRef* qualifier,
                                        Priority priority, Writer writer, bool secret) {
    if (priority == 0)
        priority = m_defaultPriority;
    auto* key = new (m_allocator) Key(m_allocator);
    if (key == nullptr)
        return static_cast<int>(GTW_S_NO_MEMORY);
    if (!key->assign(name, qualifier != nullptr ? *qualifier : m_defaultQualifier)) {
        delete key;
        return static_cast<int>(GTW_S_NO_MEMORY);
    }
    auto* data = new (m_allocator) Data(m_allocator, priority);
    if (data == nullptr) {
        delete key;
        return static_cast<int>(GTW_S_NO_MEMORY);
    }
    data->setSecret(secret);
    GTWString& text = data->value();
    // First against the inline room; a short buffer reports the size it needs.
    uint32_t size = static_cast<uint32_t>(text.room()) + 1;
    uint32_t st = writer(&size, text.getData());
    // If the string had room for 15 characters, the first call would offer 16 bytes; a
    // 20-character text would ask for 21 and be written by the second call.
    if (st == VRW_UTIL_SHORT_BUFFER) {
        if (!text.grow(static_cast<int32_t>(size))) {
            st = GTW_S_NO_MEMORY;
        } else {
            size = static_cast<uint32_t>(text.room()) + 1;
            st = writer(&size, text.getData());
        }
    }
    if (st == 0) {
        // The writer filled the raw buffer without the string knowing, so the length is set here
        // from the terminator it left. This must come before the insert, as readers rely on the
        // stored length.
        text.setLength(static_cast<int32_t>(strlen(text.getData())));
        // An equal key does not replace the earlier entry. Adding "dup" as "a" and then as "b"
        // leaves two entries, and a look-up returns "b".
        st = m_table.insert(key, data);
    }
    if (st != 0) {
        delete data;
        delete key;
        return static_cast<int>(st);
    }
    return 0;
}

int GTWSessionDataStrings::addBool(const GTWStringRef& name, bool value,
                                   const GTWStringRef* qualifier, Priority priority) {
    return addFormatted(name, qualifier, priority, [&](uint32_t* size, char* buf) {
        return vrw_util_marshal_bool(value ? 1 : 0, size, buf);
    });
}

// Values pass through 32 bits whatever the argument type. Where unsigned long has 64 bits,
// 0x100000005 is stored as 5.
#define GTW_SDS_ADD_UNSIGNED(T)                                                               \
    int GTWSessionDataStrings::addNumber(const GTWStringRef& name, T value,                   \
                                         const GTWStringRef* qualifier, Priority priority) {  \
        return addFormatted(name, qualifier, priority, [&](uint32_t* size, char* buf) {       \
            return vrw_util_marshal_ulong(static_cast<uint32_t>(value), size, buf);           \
        });                                                                                   \
    }
// The signed form keeps the sign in the text: -1 is stored as "-0x1" and -5 as "-0x5".
#define GTW_SDS_ADD_SIGNED(T)                                                                 \
    int GTWSessionDataStrings::addNumber(const GTWStringRef& name, T value,                   \
                                         const GTWStringRef* qualifier, Priority priority) {  \
        return addFormatted(name, qualifier, priority, [&](uint32_t* size, char* buf) {       \
            return vrw_util_marshal_long(static_cast<int32_t>(value), size, buf);             \
        });                                                                                   \
    }
GTW_SDS_ADD_UNSIGNED(unsigned long)
GTW_SDS_ADD_UNSIGNED(unsigned int)
GTW_SDS_ADD_UNSIGNED(unsigned short)
GTW_SDS_ADD_SIGNED(long)
GTW_SDS_ADD_SIGNED(int)
GTW_SDS_ADD_SIGNED(short)
#undef GTW_SDS_ADD_UNSIGNED
#undef GTW_SDS_ADD_SIGNED

int GTWSessionDataStrings::addBase64String(const GTWStringRef& name, const GTWBuffer& value,
                                           const GTWStringRef* qualifier, Priority priority,
                                           bool secret) {
    // Encoding lets bytes such as 00 01 pass through addFormatted, which ends the text at the
    // first zero byte.
    return addFormatted(
        name, qualifier, priority,
        [&](uint32_t* size, char* buf) {
            return vrw_util_marshal_base64(value.getData(), static_cast<uint32_t>(value.getLen()),
                                           size, buf);
        },
        secret);
}

int GTWSessionDataStrings::addString(const GTWStringRef& name, const GTWStringRef& value,
                                     const GTWStringRef* qualifier, Priority priority,
                                     bool secret) {
    int32_t length = value.getLen();
    return addFormatted(
        name, qualifier, priority,
        [&](uint32_t* size, char* buf) -> uint32_t {
            // Keeps the contract addFormatted expects of a writer: the size counts the terminator,
            // so "a" needs 2 bytes, and a short buffer reports the need without being written.
            uint32_t need = static_cast<uint32_t>(length) + 1;
            if (*size < need) {
                *size = need;
                return VRW_UTIL_SHORT_BUFFER;
            }
            // An empty value may come with no data pointer, so the copy is skipped; the terminator
            // is still written and the entry is stored as empty text.
            if (length > 0)
                std::memcpy(buf, value.getData(), static_cast<size_t>(length));
            buf[length] = 0;
            return 0;
        },
        secret);
}

bool GTWSessionDataStrings::isSecret(const GTWStringRef& name,
                                     const GTWStringRef* qualifier) const {
    // An absent entry also gives false, so the result alone does not show whether the entry
    // exists.
    const Data* data = find(name, qualifier);
    return data != nullptr && data->secret();
}

// This body runs before m_value is destroyed, so the buffer is still there to clear.
// explicit_bzero is used because an ordinary memset just before a release may be optimized away.
GTWSessionDataStrings::Data::~Data() {
    if (m_secret && m_value.getLen() > 0)
        explicit_bzero(m_value.getData(), static_cast<size_t>(m_value.getLen()));
}

const GTWSessionDataStrings::Data* GTWSessionDataStrings::find(
    const GTWStringRef& name, const GTWStringRef* qualifier) const {
    // The probe borrows both texts and lives only for this look-up, so it needs no allocator and
    // copies nothing.
    Key probe(nullptr);
    probe.refer(name, qualifier != nullptr ? *qualifier : m_defaultQualifier);
    return m_table.findValue(probe);
}

int GTWSessionDataStrings::getBool(const GTWStringRef& name, bool* value,
                                   const GTWStringRef* qualifier) const {
    const Data* d = find(name, qualifier);
    if (d == nullptr)
        return static_cast<int>(GTW_S_NOT_AVAILABLE);
    int v = 0;
    uint32_t st = vrw_util_unmarshal_bool(d->value().getData(), &v);
    if (st != 0)
        return static_cast<int>(st);
    *value = v == 1;
    return 0;
}

int GTWSessionDataStrings::getUnsigned(const GTWStringRef& name, uint32_t* value,
                                       const GTWStringRef* qualifier) const {
    const Data* d = find(name, qualifier);
    if (d == nullptr)
        return static_cast<int>(GTW_S_NOT_AVAILABLE);
    return static_cast<int>(vrw_util_unmarshal_ulong(d->value().getData(), value));
}

int GTWSessionDataStrings::getSigned(const GTWStringRef& name, int32_t* value,
                                     const GTWStringRef* qualifier) const {
    const Data* d = find(name, qualifier);
    if (d == nullptr)
        return static_cast<int>(GTW_S_NOT_AVAILABLE);
    return static_cast<int>(vrw_util_unmarshal_long(d->value().getData(), value));
}

// The number is parsed into a local of 32 bits and cast only on success, so a failure leaves the
// caller's value alone. The cast reports no overflow: 0x10001 read as an unsigned short gives 1.
#define GTW_SDS_GET(T, W, getter)                                                           \
    int GTWSessionDataStrings::getNumber(const GTWStringRef& name, T* value,                \
                                         const GTWStringRef* qualifier) const {             \
        W v = 0;                                                                            \
        int st = getter(name, &v, qualifier);                                               \
        if (st == 0)                                                                        \
            *value = static_cast<T>(v);                                                     \
        return st;                                                                          \
    }
GTW_SDS_GET(unsigned long, uint32_t, getUnsigned)
GTW_SDS_GET(unsigned int, uint32_t, getUnsigned)
GTW_SDS_GET(unsigned short, uint32_t, getUnsigned)
GTW_SDS_GET(long, int32_t, getSigned)
GTW_SDS_GET(int, int32_t, getSigned)
GTW_SDS_GET(short, int32_t, getSigned)
#undef GTW_SDS_GET

int GTWSessionDataStrings::getString(const GTWStringRef& name, GTWString* value,
                                     const GTWStringRef* qualifier) const {
    const Data* d = find(name, qualifier);
    if (d == nullptr)
        return static_cast<int>(GTW_S_NOT_AVAILABLE);
    return value->assign(d->value()) ? 0 : static_cast<int>(GTW_S_NO_MEMORY);
}

int GTWSessionDataStrings::getString(const GTWStringRef& name, GTWStringRef* value,
                                     const GTWStringRef* qualifier) const {
    const Data* d = find(name, qualifier);
    if (d == nullptr)
        return static_cast<int>(GTW_S_NOT_AVAILABLE);
    value->set(d->value().getData(), d->value().getLen(), true);
    return 0;
}

// The first decoding call has no output buffer and only measures; the second writes. Decoding goes
// into a temporary on the target's allocator, so malformed text leaves the caller's value as it
// was.
template <class S>
int GTWSessionDataStrings::getDecoded(const GTWStringRef& name, S* value,
                                      const GTWStringRef* qualifier) const {
    const Data* d = find(name, qualifier);
    if (d == nullptr)
        return static_cast<int>(GTW_S_NOT_AVAILABLE);
    const char* text = d->value().getData();
    uint32_t size = 0;
    uint32_t st = vrw_util_unmarshal_base64(text, &size, nullptr);
    if (st != 0)
        return static_cast<int>(st);
    S decoded(value->getAllocator());
    if (!decoded.grow(static_cast<int32_t>(size)))
        return static_cast<int>(GTW_S_NO_MEMORY);
    uint32_t room = static_cast<uint32_t>(decoded.room()) + 1;
    st = vrw_util_unmarshal_base64(text, &room,
                                   reinterpret_cast<unsigned char*>(decoded.getData()));
    if (st != 0)
        return static_cast<int>(st);
    // The second call turned room from the space offered into the number of bytes decoded. That
    // count sets the length, because decoded bytes may contain zeros and strlen would stop at the
    // first.
    decoded.setLength(static_cast<int32_t>(room));
    return value->assign(decoded) ? 0 : static_cast<int>(GTW_S_NO_MEMORY);
}

int GTWSessionDataStrings::getBase64String(const GTWStringRef& name, GTWBinaryString* value,
                                           const GTWStringRef* qualifier) const {
    return getDecoded(name, value, qualifier);
}

int GTWSessionDataStrings::getBase64String(const GTWStringRef& name, GTWString* value,
                                           const GTWStringRef* qualifier) const {
    return getDecoded(name, value, qualifier);
}
