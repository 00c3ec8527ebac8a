// String converters: move text between UTF-8, the local code page, UCS-2 and the system's
// wide text, appending to or replacing the text of a GTWStringT. A converter never leaves a
// partly converted text behind: on failure the target keeps its previous text.
#pragma once

#include <cstdint>

#include "serviceability/nqs/nqs.h"
#include "webplugin/core/buffers/string.h"

inline constexpr uint32_t GTW_STATUS_WIDE_TO_MB_FAILED = 0x35F02039;
inline constexpr uint32_t GTW_STATUS_MB_TO_WIDE_FAILED = 0x35F0203B;
inline constexpr uint32_t GTW_STATUS_BAD_UTF8 = 0x35F02477;

template <class F, class T>
class GTWStringConverterT {
  public:
    int append(GTWStringT<T>& target, const F* source, int32_t length = -1) const {
        return doAppend(target, source, length);
    }
    int append(GTWStringT<T>& target, const GTWStringT<F>& source) const {
        return doAppend(target, source.getData(), source.getLen());
    }
    int append(GTWStringT<T>& target, const GTWStringRefT<F>& source) const {
        return doAppend(target, source.getData(), source.getLen());
    }
    int convert(GTWStringT<T>& target, const F* source, int32_t length = -1) const {
        target.clear();
        return doAppend(target, source, length);
    }
    int convert(GTWStringT<T>& target, const GTWStringT<F>& source) const {
        target.clear();
        return doAppend(target, source.getData(), source.getLen());
    }
    int convert(GTWStringT<T>& target, const GTWStringRefT<F>& source) const {
        target.clear();
        return doAppend(target, source.getData(), source.getLen());
    }

    // Generic append: grow once by the converter's bound, then convert piece by piece.
    virtual int doAppend(GTWStringT<T>& target, const F* source, int32_t length) const {
        if (length == -1) {
            length = gtw_text_length(source);
        }
        if (length <= 0) {
            return 0;
        }
        int32_t old = target.getLen();
        int64_t need = static_cast<int64_t>(old) + maxToLength(source, length);
        if (need > INT32_MAX - 1) {
            return static_cast<int>(GTW_STATUS_NO_MEMORY);
        }
        if (need > target.room() && !target.grow(static_cast<int32_t>(need))) {
            return static_cast<int>(GTW_STATUS_NO_MEMORY);
        }
        int32_t p = 0;
        int32_t q = old;
        T* out = target.getData();
        while (p < length) {
            int32_t consumed = 0;
            int32_t produced = 0;
            int status = convertChar(source + p, length - p, consumed, out + q, produced);
            if (status != 0 || consumed <= 0) {
                target.setLength(old);
                return status != 0 ? status : static_cast<int>(GTW_STATUS_WIDE_TO_MB_FAILED);
            }
            p += consumed;
            q += produced;
        }
        target.setLength(q);
        return 0;
    }

    // Converts the next piece of the source; copies one unit by default.
    virtual int convertChar(const F* source, int32_t available, int32_t& consumed, T* target,
                            int32_t& produced) const {
        (void)available;
        if constexpr (sizeof(F) == 1 && sizeof(T) > 1) {
            *target = static_cast<T>(static_cast<signed char>(*source));
        } else {
            *target = static_cast<T>(*source);
        }
        consumed = 1;
        produced = 1;
        return 0;
    }

    // Upper bound of the target units the source can need.
    virtual int maxToLength(const F* source, int32_t length) const {
        (void)source;
        return length;
    }

  protected:
    GTWStringConverterT() = default;
    GTWStringConverterT(const GTWStringConverterT&) = default;
    GTWStringConverterT& operator=(const GTWStringConverterT&) = default;
    ~GTWStringConverterT() = default;
};

// ---- UCS-2 through the text library ----

class GTWTISWideToMBConverter : public GTWStringConverterT<gtw_unichar_t, char> {
  public:
    int doAppend(GTWStringT<char>& target, const gtw_unichar_t* source,
                 int32_t length) const override;
    virtual nqs_cs_t getCodeSet() const = 0;
};

class GTWLCWideToMBConverter : public GTWTISWideToMBConverter {
  public:
    nqs_cs_t getCodeSet() const override;
};

class GTWUTF8WideToMBConverter : public GTWTISWideToMBConverter {
  public:
    nqs_cs_t getCodeSet() const override;
};

class GTWTISMBToWideConverter : public GTWStringConverterT<char, gtw_unichar_t> {
  public:
    int doAppend(GTWStringT<gtw_unichar_t>& target, const char* source,
                 int32_t length) const override;
    virtual nqs_cs_t getCodeSet() const = 0;
};

class GTWLCMBToWideConverter : public GTWTISMBToWideConverter {
  public:
    nqs_cs_t getCodeSet() const override;
};

class GTWUTF8MBToWideConverter : public GTWTISMBToWideConverter {
  public:
    nqs_cs_t getCodeSet() const override;
};

// ---- System wide text (UTF-16 units) through the C library's locale ----

class GTWLCSysWideToMBConverter : public GTWStringConverterT<gtw_syswchar_t, char> {
  public:
    int convertChar(const gtw_syswchar_t* source, int32_t available, int32_t& consumed,
                    char* target, int32_t& produced) const override;
    int maxToLength(const gtw_syswchar_t* source, int32_t length) const override;
};

class GTWLCMBToSysWideConverter : public GTWStringConverterT<char, gtw_syswchar_t> {
  public:
    int convertChar(const char* source, int32_t available, int32_t& consumed,
                    gtw_syswchar_t* target, int32_t& produced) const override;
    int maxToLength(const char* source, int32_t length) const override;
};

// ---- System wide text by code page (65001 is UTF-8) ----

class GTWCPMBToSysWideConverter : public GTWStringConverterT<char, gtw_syswchar_t> {
  public:
    explicit GTWCPMBToSysWideConverter(int codePage = 65001) : m_codePage(codePage) {}
    int doAppend(GTWStringT<gtw_syswchar_t>& target, const char* source,
                 int32_t length) const override;

  private:
    int m_codePage;
};

class GTWCPSysWideToMBConverter : public GTWStringConverterT<gtw_syswchar_t, char> {
  public:
    explicit GTWCPSysWideToMBConverter(int codePage = 65001) : m_codePage(codePage) {}
    int doAppend(GTWStringT<char>& target, const gtw_syswchar_t* source,
                 int32_t length) const override;

  private:
    int m_codePage;
};

// ---- Between a code set and UTF-8 ----

class GTWCPToUTF8Converter : public GTWStringConverterT<char, char> {
  public:
    // A null handle means the local code set at construction.
    explicit GTWCPToUTF8Converter(nqs_cs_t codeSet = nullptr);
    int convertChar(const char* source, int32_t available, int32_t& consumed, char* target,
                    int32_t& produced) const override;
    int maxToLength(const char* source, int32_t length) const override;

  private:
    nqs_cs_t m_codeSet;
};

class GTWUTF8ToCPConverter : public GTWStringConverterT<char, char> {
  public:
    explicit GTWUTF8ToCPConverter(nqs_cs_t codeSet = nullptr);
    int convertChar(const char* source, int32_t available, int32_t& consumed, char* target,
                    int32_t& produced) const override;
    int maxToLength(const char* source, int32_t length) const override;

  private:
    nqs_cs_t m_codeSet;
};

// ---- Lower case ----

class GTWUSAsciiToLowerConverter : public GTWStringConverterT<char, char> {
  public:
    int convertChar(const char* source, int32_t available, int32_t& consumed, char* target,
                    int32_t& produced) const override;
    static const unsigned char m_lower[256];
};

class GTWUTF8ToLowerConverter : public GTWStringConverterT<char, char> {
  public:
    int convertChar(const char* source, int32_t available, int32_t& consumed, char* target,
                    int32_t& produced) const override;
};

extern const GTWLCMBToWideConverter gtw_lc_mb_to_unichar_t_conv;
extern const GTWLCWideToMBConverter gtw_lc_unichar_t_to_mb_conv;
extern const GTWUTF8MBToWideConverter gtw_utf8_mb_to_unichar_t_conv;
extern const GTWUTF8WideToMBConverter gtw_utf8_unichar_t_to_mb_conv;
extern const GTWLCMBToSysWideConverter gtw_lc_mb_to_wchar_t_conv;
extern const GTWLCSysWideToMBConverter gtw_lc_wchar_t_to_mb_conv;
extern const GTWCPMBToSysWideConverter gtw_utf8_mb_to_wchar_t_conv;
extern const GTWCPSysWideToMBConverter gtw_utf8_wchar_t_to_mb_conv;
extern const GTWUSAsciiToLowerConverter gtw_us_ascii_to_lower_conv;
extern const GTWUTF8ToLowerConverter gtw_utf8_to_lower_conv;

// ---- Conversion members of the strings ----

template <class Kind>
bool GTWStringKindT<Kind>::assignConvertedCPToUTF8(
    const GTWStringT<char>& lcp) requires std::is_same_v<Kind, GTWKindUTF8> {
    GTWCPToUTF8Converter conv;
    return conv.convert(*this, lcp) == 0;
}

template <class Kind>
bool GTWStringKindT<Kind>::assignConvertedCPToUTF8(
    const GTWStringRefT<char>& lcp) requires std::is_same_v<Kind, GTWKindUTF8> {
    GTWCPToUTF8Converter conv;
    return conv.convert(*this, lcp) == 0;
}

template <class Kind>
bool GTWStringKindT<Kind>::assignConvertedUTF8ToCP(
    const GTWStringT<char>& utf8) requires std::is_same_v<Kind, GTWKindLCP> {
    GTWUTF8ToCPConverter conv;
    return conv.convert(*this, utf8) == 0;
}

template <class Kind>
bool GTWStringKindT<Kind>::assignConvertedUTF8ToCP(
    const GTWStringRefT<char>& utf8) requires std::is_same_v<Kind, GTWKindLCP> {
    GTWUTF8ToCPConverter conv;
    return conv.convert(*this, utf8) == 0;
}

template <class Kind>
bool GTWStringKindT<Kind>::appendConvertedUTF8ToCP(
    const GTWStringRefT<char>& utf8) requires std::is_same_v<Kind, GTWKindLCP> {
    GTWUTF8ToCPConverter conv;
    return conv.append(*this, utf8) == 0;
}
