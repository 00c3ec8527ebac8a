/*
 * Turns configuration text into numbers, strings, enumeration words or lists of these, and reports
 * failure as a status code. Text arrives in UTF-8 or in the local code page; a type handles one
 * form itself and sends the other through a converting helper in the base class, which comes back
 * through the other virtual setter. List types gather the pieces of successive texts in one
 * vector, and the integer and enumeration lists then validate those pieces.
 */
#include "webplugin/config_mgr/config_data.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "webplugin/core/buffers/converter.h"
#include "webplugin/core/file/config_log.h"

namespace {

void logNoMemory() {
    gtwcfg_log(GTWCFG_LOG_PLUGIN, GTWCFG_SUB_COMMON, GTWCFG_SEV_ERROR, GTWCFG_S_NO_MEMORY,
               "QLBIC0012E   Memory could not be allocated.");
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

GTWConfigData::~GTWConfigData() = default;

// Control goes on to the override of setValue, so a class using this helper must implement
// setValue directly. Routing both setters through the helpers would make them call each other
// without end.
uint32_t GTWConfigData::setLCPValueByUTF8(const GTWLCPStringRef& value) {
    GTWString utf8;
    GTWCPToUTF8Converter conv;
    int st = conv.convert(utf8, value.getData(), value.getLen());
    if (st != 0) {
        // Text that is not valid in the local code page is refused, not stored as empty.
        return GTW_STATUS_MB_TO_WIDE_FAILED;
    }
    GTWStringRef ref(utf8);
    return setValue(ref);
}

uint32_t GTWConfigData::setValueByLCP(const GTWStringRef& value) {
    GTWLCPString lcp;
    GTWUTF8ToCPConverter conv;
    int st = conv.convert(lcp, value.getData(), value.getLen());
    if (st != 0) {
        return GTW_STATUS_WIDE_TO_MB_FAILED;
    }
    GTWLCPStringRef ref(lcp);
    return setLCPValue(ref);
}

// ---- GTWConfigInt ----

bool GTWConfigInt::parse(const char* text, int32_t length, int32_t& out) {
    // strtol needs a terminating NUL, which text given by pointer and length may lack. A null
    // pointer becomes empty text.
    std::string s(text ? text : "", text ? static_cast<size_t>(length) : 0);
    const char* begin = s.c_str();
    char* end = nullptr;
    errno = 0;
    // Base 0 reads 0x1F as 31 and 017 as 15. For 08 it stops at the 8, which the loop below
    // refuses. Empty or blank text gives 0 and is accepted.
    long v = std::strtol(begin, &end, 0);
    // The range test matters where long is wider than 32 bits; elsewhere ERANGE reports the
    // overflow, hence the cleared errno.
    bool ok = errno != ERANGE && v >= INT32_MIN && v <= INT32_MAX;
    out = static_cast<int32_t>(v);
    for (const char* p = end; *p; ++p) {
        if (!isSpace(*p)) {
            ok = false;
        }
    }
    // A NUL inside the text is not white space either.
    if (std::strlen(begin) != s.size()) {
        // The loop above stops at the first NUL, so without this check a 5, a NUL and more text
        // would pass as 5.
        ok = false;
    }
    return ok;
}

uint32_t GTWConfigInt::setValue(const GTWStringRef& value) {
    // m_value is written even when the text is refused: 12abc leaves 12. m_dataSet then keeps its
    // earlier state.
    if (!parse(value.getData(), value.getLen(), m_value)) {
        return GTWCFG_S_VALUE_INVALID;
    }
    m_dataSet = true;
    return 0;
}

void GTWConfigInt::toString(int32_t value, char* buffer) {
    std::snprintf(buffer, 64, "%d", value);
}

// ---- Strings ----

uint32_t GTWConfigString::setValue(const GTWStringRef& value) {
    if (!m_value.assign(value.getData(), value.getLen())) {
        logNoMemory();
        return GTWCFG_S_NO_MEMORY;
    }
    m_dataSet = true;
    return 0;
}

uint32_t GTWConfigLCPString::setLCPValue(const GTWLCPStringRef& value) {
    if (!m_value.assign(value.getData(), value.getLen())) {
        logNoMemory();
        return GTWCFG_S_NO_MEMORY;
    }
    m_dataSet = true;
    return 0;
}

// ---- Enumerations ----

GTWConfigEnum::GTWConfigEnum(const char** words) {
    for (const char** w = words; w && *w; ++w) {
        m_words.emplace_back(*w);
    }
    // An index equal to the number of words means that no word is current.
    m_index = static_cast<int>(m_words.size());
}

uint32_t GTWConfigEnum::setValue(const GTWStringRef& value) {
    int32_t len = value.getLen();
    const GTWStringComparatorT<char>* cmp = value.getComparator();
    for (size_t i = 0; i < m_words.size(); ++i) {
        const GTWString& w = m_words[i];
        // Equal lengths are required first, so gree does not match green and the comparison stays
        // inside both texts.
        if (w.getLen() == len && (len == 0 || cmp->compare(w.getData(), value.getData(),
                                                           static_cast<uint32_t>(len)) == 0)) {
            m_index = static_cast<int>(i);
            m_dataSet = true;
            return 0;
        }
    }
    m_index = static_cast<int>(m_words.size());
    return GTWCFG_S_VALUE_INVALID;
}

const char* GTWConfigEnum::getValue() const {
    if (m_index < 0 || static_cast<size_t>(m_index) >= m_words.size()) {
        return nullptr;
    }
    return m_words[static_cast<size_t>(m_index)].getData();
}

namespace {
// The order matters: setValue takes indexes 0 and 1 as true, and the null ends the constructor's
// loop.
const char* kBooleanWords[] = {"yes", "true", "no", "false", nullptr};
}

GTWConfigBoolean::GTWConfigBoolean() : GTWConfigEnum(kBooleanWords) {}

uint32_t GTWConfigBoolean::setValue(const GTWStringRef& value) {
    uint32_t st = GTWConfigEnum::setValue(value);
    // A refused text keeps the previous bool, although the base class has already moved its index
    // to 4.
    if (st == 0) {
        m_bool = getIndex() < 2;
    }
    return st;
}

// ---- Multi-valued ----

template <class S, class R>
uint32_t GTWConfigMultiValueT<S, R>::addText(const char* text, int32_t length) {
    if (length < 0) {
        length = text ? static_cast<int32_t>(std::strlen(text)) : 0;
    }
    // Successive texts join into one list: "a, b" and then "c" give "a, b,c".
    if (m_text.getLen() > 0) {
        m_text.append(',');
    }
    m_text.append(text, length);
    m_dataSet = true;
    try {
        auto add = [&](const char* p, int32_t n) -> bool {
            S piece(p, n);
            // The constructor returns no status, so an unexpected length is taken as a failed
            // allocation.
            if (piece.getLen() != n) {
                logNoMemory();
                return false;
            }
            m_values.push_back(std::move(piece));
            return true;
        };
        if (m_ignoreCommas) {
            if (!add(text, length)) {
                return GTWCFG_S_NO_MEMORY;
            }
        } else {
            // Empty text or spaces alone add no value. A tab does not count as blank.
            bool blank = true;
            for (int32_t i = 0; i < length; ++i) {
                if (text[i] != ' ') {
                    blank = false;
                    break;
                }
            }
            int32_t pos = 0;
            // Leading spaces are dropped and trailing ones kept. For "a," the first pass adds a
            // and moves pos to 2, the length; the second adds an empty value and leaves. The exit
            // test follows add so that this last piece is not lost.
            while (!blank) {
                while (pos < length && text[pos] == ' ') {
                    ++pos;
                }
                int32_t comma = pos;
                while (comma < length && text[comma] != ',') {
                    ++comma;
                }
                if (!add(text + pos, comma - pos)) {
                    return GTWCFG_S_NO_MEMORY;
                }
                if (comma >= length) {
                    break;
                }
                pos = comma + 1;
            }
        }
    } catch (const std::bad_alloc&) {
        return GTWCFG_S_NO_MEMORY;
    }
    resetIterator();
    return 0;
}

// The template's addText is defined in this source, so other sources can link only against the
// instantiations listed here.
template class GTWConfigMultiValueT<GTWString, GTWStringRef>;
template class GTWConfigMultiValueT<GTWLCPString, GTWLCPStringRef>;

uint32_t GTWConfigMultiValue::setValue(const GTWStringRef& value) {
    return addText(value.getData(), value.getLen());
}

uint32_t GTWConfigMultiLCPValue::setLCPValue(const GTWLCPStringRef& value) {
    return addText(value.getData(), value.getLen());
}

bool GTWConfigMVInt::next(int32_t* out) {
    GTWStringRef ref;
    if (!GTWConfigMultiValue::next(&ref)) {
        return false;
    }
    if (!GTWConfigInt::parse(ref.getData(), ref.getLen(), *out)) {
        m_badNumber = true;
    }
    return true;
}

uint32_t GTWConfigMVInt::setValue(const GTWStringRef& value) {
    uint32_t st = GTWConfigMultiValue::setValue(value);
    if (st != 0) {
        m_dataSet = false;
        return st;
    }
    int32_t n;
    // Reads each value once just to let next set the bad-number flag; this relies on addText
    // having reset the iterator.
    while (next(&n)) {
    }
    if (m_badNumber) {
        m_dataSet = false;
        return GTWCFG_S_INPUT_INVALID;
    }
    resetIterator();
    return 0;
}

GTWConfigMVEnum::GTWConfigMVEnum(const char** words) {
    for (const char** w = words; w && *w; ++w) {
        m_words.emplace_back(*w);
    }
}

uint32_t GTWConfigMVEnum::setValue(const GTWStringRef& value) {
    uint32_t st = GTWConfigMultiValue::setValue(value);
    if (st != 0) {
        m_dataSet = false;
        return st;
    }
    try {
        // m_enums runs parallel to m_values, so only values without an enumeration yet are
        // matched. After a refusal, the next call starts again at the refused value.
        for (size_t i = m_enums.size(); i < m_values.size(); ++i) {
            auto e = std::make_unique<GTWConfigEnum>(m_words);
            // Exact, case-sensitive match whatever the caller's reference carries.
            GTWStringRef ref(m_values[i]);
            if (e->setValue(ref) != 0) {
                m_dataSet = false;
                return GTWCFG_S_VALUE_INVALID;
            }
            m_enums.push_back(std::move(e));
        }
    } catch (const std::bad_alloc&) {
        m_dataSet = false;
        return GTWCFG_S_NO_MEMORY;
    }
    m_dataSet = true;
    m_nextEnum = 0;
    return 0;
}

bool GTWConfigMVEnum::next(GTWConfigEnum** out) {
    if (m_nextEnum >= m_enums.size()) {
        return false;
    }
    *out = m_enums[m_nextEnum++].get();
    return true;
}
