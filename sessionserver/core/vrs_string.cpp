#include "sessionserver/core/vrs_string.h"

#include <string.h>
#include <strings.h>

#include "serviceability/nqs/nqs.h"
#include "sessionserver/core/vrs_util.h"

namespace {

const char kEmpty[] = "";

bool inside(const char* p, const char* buf, uint32_t size) {
    return buf != nullptr && p >= buf && p < buf + size;
}

int unsigned_compare(const char* a, const char* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    while (*x != 0 && *x == *y) {
        ++x;
        ++y;
    }
    return *x < *y ? -1 : *x > *y ? 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// VRSString

VRSString::VRSString() : m_heap(nullptr), m_heapCapacity(0), m_data(m_inline), m_len(0) {
    m_inline[0] = '\0';
}

VRSString::VRSString(const char* chars, int len, conversion_e conv) : VRSString() {
    append(chars, len, conv);
}

VRSString::VRSString(const VRSString& other) : VRSString() {
    append(other);
}

VRSString::VRSString(const VRSStringRef& ref) : VRSString() {
    append(ref);
}

VRSString::~VRSString() {
    free(m_heap);
}

VRSString& VRSString::operator=(const VRSString& other) {
    if (this != &other)
        set(other);
    return *this;
}

bool VRSString::grow_and_add(const char* src, uint32_t n, conversion_e conv) {
    uint64_t room = conv == CONV_UTF8_TO_LOCAL   ? 3ull * n
                    : conv == CONV_LOCAL_TO_UTF8 ? 2ull * n
                                                 : n;
    uint64_t needed = m_len + room + 1;
    if (needed > 0x7FFFFFFFu)
        return false;
    // A source inside this string's own buffers may move or be overwritten: copy it first.
    char* temp = nullptr;
    if (n > 0 && (inside(src, m_inline, kInline) || inside(src, m_heap, m_heapCapacity))) {
        temp = static_cast<char*>(malloc(n));
        if (temp == nullptr)
            return false;
        memcpy(temp, src, n);
        src = temp;
    }
    if (needed > kInline) {
        if (needed > m_heapCapacity) {
            char* fresh = static_cast<char*>(malloc(needed));
            if (fresh == nullptr) {
                free(temp);
                return false;
            }
            memcpy(fresh, m_data, m_len);
            free(m_heap);
            m_heap = fresh;
            m_heapCapacity = static_cast<uint32_t>(needed);
        } else if (m_data == m_inline) {
            memcpy(m_heap, m_inline, m_len);
        }
        m_data = m_heap;
    }
    uint32_t written = 0;
    if (conv == CONV_NONE) {
        memcpy(m_data + m_len, src, n);
        written = n;
    } else if (n > 0) {
        nqs_cs_t cs = vrssvc_get_local_code_page();
        int r = conv == CONV_UTF8_TO_LOCAL ? nqs_from_utf8(cs, src, static_cast<int>(n),
                                                           m_data + m_len, static_cast<int>(room))
                                           : nqs_to_utf8(cs, src, static_cast<int>(n),
                                                         m_data + m_len, static_cast<int>(room));
        written = r > 0 ? static_cast<uint32_t>(r) : 0;
        if (written > room)
            written = static_cast<uint32_t>(room);
    }
    m_len += written;
    m_data[m_len] = '\0';
    free(temp);
    return true;
}

bool VRSString::append(const char* chars, int len, conversion_e conv) {
    if (chars == nullptr)
        return true;
    uint32_t n = len < 0 ? static_cast<uint32_t>(strlen(chars)) : static_cast<uint32_t>(len);
    return grow_and_add(chars, n, conv);
}

bool VRSString::append(const VRSString& other) {
    return grow_and_add(other.m_data, other.m_len, CONV_NONE);
}

bool VRSString::append(const VRSStringRef& ref) {
    return grow_and_add(ref.getData(), ref.getLen(), CONV_NONE);
}

bool VRSString::append(char c) {
    // The text made of c alone: the 0 byte adds nothing.
    char text[2] = {c, '\0'};
    return append(text, -1, CONV_NONE);
}

bool VRSString::set(const char* chars, int len, conversion_e conv) {
    if (chars != nullptr &&
        (inside(chars, m_inline, kInline) || inside(chars, m_heap, m_heapCapacity))) {
        // A text of this string's own: take a copy first, the set overwrites its buffers.
        VRSString copy;
        if (!copy.append(chars, len, CONV_NONE))
            return false;
        return set(copy.m_data, static_cast<int>(copy.m_len), conv);
    }
    char* data = m_data;
    uint32_t old = m_len;
    m_data = m_inline;
    m_len = 0;
    // An append that fails has written nothing: the previous text is still in place.
    if (append(chars, len, conv))
        return true;
    m_data = data;
    m_len = old;
    return false;
}

bool VRSString::set(const VRSString& other) {
    if (this == &other)
        return true;
    return set(other.m_data, static_cast<int>(other.m_len), CONV_NONE);
}

bool VRSString::set(const VRSStringRef& ref) {
    return set(ref.getData(), static_cast<int>(ref.getLen()), CONV_NONE);
}

void VRSString::reset() {
    free(m_heap);
    m_heap = nullptr;
    m_heapCapacity = 0;
    m_data = m_inline;
    m_len = 0;
    m_inline[0] = '\0';
}

void VRSString::assertBuffer(int len) {
    char* b = buffer();
    m_len = len < 0 ? static_cast<uint32_t>(strlen(b)) : static_cast<uint32_t>(len);
    m_data = b;
    m_data[m_len] = '\0';
}

bool VRSString::expand(int n) {
    if (n < 0)
        return true;
    uint64_t want = static_cast<uint64_t>(n) + 1;
    if (want < kInline + 1 || want <= m_heapCapacity)
        return true;
    if (want > 0x7FFFFFFFu)
        return false;
    char* fresh = static_cast<char*>(malloc(want));
    if (fresh == nullptr)
        return false;
    memcpy(fresh, m_data, m_len + 1);
    free(m_heap);
    m_heap = fresh;
    m_heapCapacity = static_cast<uint32_t>(want);
    m_data = m_heap;
    return true;
}

uint32_t VRSString::hash() const {
    uint32_t h = 5381;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(m_data); *p; ++p)
        h = (h * 33) ^ *p;
    return h;
}

int VRSString::compare(const VRSString& other) const {
    return unsigned_compare(m_data, other.m_data);
}

int VRSString::compare(const VRSStringRef& ref) const {
    uint32_t rlen = ref.getLen();
    uint32_t m = m_len < rlen ? m_len : rlen;
    int r = strncmp(m_data, ref.getData(), m);
    if (r != 0)
        return r;
    if (m_len > m)
        return 1;
    if (rlen > m)
        return -1;
    return 0;
}

int VRSString::compare(const char* chars, int len) const {
    if (len < 0)
        return unsigned_compare(m_data, chars ? chars : kEmpty);
    return compare(VRSStringRef(chars, static_cast<uint32_t>(len), false));
}

// ---------------------------------------------------------------------------
// VRSStringRef

VRSStringRef::VRSStringRef()
    : m_data(kEmpty), m_nullTerminated(true), m_len(0), m_termCopy(nullptr) {}

VRSStringRef::VRSStringRef(const char* data, uint32_t len, bool nullTerminated)
    : m_data(data ? data : kEmpty),
      m_nullTerminated(nullTerminated || len == kUnmeasured || data == nullptr),
      m_len(data ? len : 0),
      m_termCopy(nullptr) {}

VRSStringRef::VRSStringRef(const VRSString& s)
    : m_data(s.getData()),
      m_nullTerminated(true),
      m_len(static_cast<uint32_t>(s.getLen())),
      m_termCopy(nullptr) {}

VRSStringRef::VRSStringRef(const VRSStringRef& other)
    : m_data(other.m_data),
      m_nullTerminated(other.m_nullTerminated),
      m_len(other.getLen()),
      m_termCopy(nullptr) {}

VRSStringRef::~VRSStringRef() {
    free(m_termCopy);
}

void VRSStringRef::drop_copy() {
    free(m_termCopy);
    m_termCopy = nullptr;
}

VRSStringRef& VRSStringRef::operator=(const VRSStringRef& other) {
    if (this != &other)
        set(other);
    return *this;
}

VRSStringRef& VRSStringRef::operator=(const VRSString& s) {
    set(s);
    return *this;
}

int VRSStringRef::set(const char* data, uint32_t len, bool nullTerminated) {
    drop_copy();
    m_data = data ? data : kEmpty;
    m_nullTerminated = nullTerminated || len == kUnmeasured || data == nullptr;
    m_len = data ? len : 0;
    return 0;
}

int VRSStringRef::set(const VRSStringRef& other) {
    if (this == &other)
        return 0;
    uint32_t len = other.getLen();
    return set(other.m_data, len, other.m_nullTerminated);
}

int VRSStringRef::set(const VRSString& s) {
    return set(s.getData(), static_cast<uint32_t>(s.getLen()), true);
}

uint32_t VRSStringRef::getLen() const {
    if (m_len == kUnmeasured)
        m_len = static_cast<uint32_t>(strlen(m_data));
    return m_len;
}

const char* VRSStringRef::getNullTermData() const {
    if (m_nullTerminated)
        return m_data;
    if (m_termCopy == nullptr) {
        uint32_t len = getLen();
        m_termCopy = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
        if (m_termCopy == nullptr)
            return nullptr;
        strncpy(m_termCopy, m_data, len);
        m_termCopy[len] = '\0';
    }
    return m_termCopy;
}

int VRSStringRef::compare_with(const VRSStringRef& other, bool nocase) const {
    uint32_t a = getLen(), b = other.getLen();
    if (m_data == other.m_data && a == b)
        return 0;
    uint32_t m = a < b ? a : b;
    int tie = a < b ? -1 : a > b ? 1 : 0;
    int r = nocase ? strncasecmp(m_data, other.m_data, m) : strncmp(m_data, other.m_data, m);
    return r != 0 ? r : tie;
}

int VRSStringRef::compare_with(const VRSString& s, bool nocase) const {
    uint32_t a = getLen();
    uint32_t b = static_cast<uint32_t>(s.getLen());
    if (m_data == s.getData() && a == b)
        return 0;
    int r = nocase ? strncasecmp(m_data, s.getData(), a) : strncmp(m_data, s.getData(), a);
    if (r != 0)
        return r;
    return b > a ? -1 : 0;
}

int VRSStringRef::compare(const VRSStringRef& other) const {
    return compare_with(other, false);
}
int VRSStringRef::compare(const VRSString& s) const {
    return compare_with(s, false);
}
int VRSStringRef::compare(const char* chars, int len) const {
    return compare_with(
        VRSStringRef(chars, len < 0 ? kUnmeasured : static_cast<uint32_t>(len), len < 0), false);
}
int VRSStringRef::icompare(const VRSStringRef& other) const {
    return compare_with(other, true);
}
int VRSStringRef::icompare(const VRSString& s) const {
    return compare_with(s, true);
}
int VRSStringRef::icompare(const char* chars, int len) const {
    return compare_with(
        VRSStringRef(chars, len < 0 ? kUnmeasured : static_cast<uint32_t>(len), len < 0), true);
}

uint32_t VRSStringRef::hash() const {
    uint32_t h = 5381;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m_data);
    for (uint32_t i = 0, n = getLen(); i < n; ++i)
        h = (h * 33) ^ p[i];
    return h;
}

// ---------------------------------------------------------------------------
// VRSStringIter

VRSStringIter::VRSStringIter()
    : m_separator(','),
      m_readOnly(true),
      m_entries(-1),
      m_start(kEmpty),
      m_total(0),
      m_pos(kEmpty),
      m_writePos(nullptr),
      m_remaining(0) {}

VRSStringIter::VRSStringIter(VRSString& s, char separator, bool readOnly) : VRSStringIter() {
    initialize(s, separator, readOnly);
}

VRSStringIter::VRSStringIter(const VRSStringRef& ref, char separator) : VRSStringIter() {
    initialize(ref, separator);
}

VRSStringIter::~VRSStringIter() = default;

void VRSStringIter::initialize(VRSString& s, char separator, bool readOnly) {
    m_separator = separator;
    m_readOnly = readOnly;
    m_entries = -1;
    m_start = m_pos = s.getData();
    m_total = static_cast<uint32_t>(s.getLen());
    m_remaining = s.getLen();
    m_writePos = readOnly ? nullptr : s.buffer();
}

void VRSStringIter::initialize(const VRSStringRef& ref, char separator) {
    m_separator = separator;
    m_readOnly = true;
    m_entries = -1;
    m_start = m_pos = ref.getData();
    m_total = ref.getLen();
    m_remaining = static_cast<int>(m_total);
    m_writePos = nullptr;
}

bool VRSStringIter::next(VRSStringRef& token) {
    if (m_remaining < 1)
        return false;
    while (m_remaining > 0 && *m_pos == ' ') {
        ++m_pos;
        if (m_writePos)
            ++m_writePos;
        --m_remaining;
    }
    if (m_remaining == 0)
        return false;
    const char* sep =
        static_cast<const char*>(memchr(m_pos, m_separator, static_cast<size_t>(m_remaining)));
    int len = sep ? static_cast<int>(sep - m_pos) : m_remaining;
    if (sep != nullptr && m_writePos != nullptr)
        m_writePos[len] = '\0';
    token.set(m_pos, static_cast<uint32_t>(len), false);
    m_remaining -= len + 1;
    if (m_remaining >= 0) {
        m_pos += len + 1;
        if (m_writePos)
            m_writePos += len + 1;
    } else {
        m_pos += len;
        if (m_writePos)
            m_writePos += len;
    }
    return true;
}

int VRSStringIter::entries() {
    if (m_entries >= 0)
        return m_entries;
    int count = 0;
    const char* p = m_start;
    int64_t left = m_total;
    for (;;) {
        while (left > 0 && *p == ' ') {
            ++p;
            --left;
        }
        if (left <= 0 || *p == '\0')
            break;
        const char* sep =
            static_cast<const char*>(memchr(p, m_separator, static_cast<size_t>(left)));
        ++count;
        if (sep == nullptr)
            break;
        left -= sep + 1 - p;
        p = sep + 1;
    }
    m_entries = count;
    return count;
}

bool VRSStringIter::contains(const VRSStringRef& text) const {
    VRSStringIter walk(*this);
    walk.m_writePos = nullptr;
    VRSStringRef token;
    while (walk.next(token))
        if (token.compare(text) == 0)
            return true;
    return false;
}

uint32_t vrs_hash_bucket(uint32_t h, uint32_t n) {
    if (n < 256)
        h ^= ((h >> 8) ^ (h >> 16) ^ (h >> 24)) & 0xFF;
    else if (n < 0x10000)
        h ^= h >> 16;
    else if (n < 0x1000000)
        h ^= (h >> 24) << 4;
    return n ? h % n : 0;
}
