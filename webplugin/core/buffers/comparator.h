// Text comparators and hashers: small stateless objects that decide when two keys are equal
// and give the matching hash. One static instance of each is shared by every thread.
#pragma once

#include <cstdint>
#include <type_traits>

// Unit of the 16-bit UCS-2 text of the text library.
using gtw_unichar_t = char16_t;
// Unit of the operating system's wide text: UTF-16, as the plug-in's wide interfaces expect.
using gtw_syswchar_t = char16_t;

template <class C>
class GTWStringComparatorT {
  public:
    // Compares at most n units; <0, 0 or >0.
    virtual int compare(const C* a, const C* b, uint32_t n) const = 0;

  protected:
    GTWStringComparatorT() = default;
    GTWStringComparatorT(const GTWStringComparatorT&) = default;
    GTWStringComparatorT& operator=(const GTWStringComparatorT&) { return *this; }
    ~GTWStringComparatorT() = default;
};

// The default hash: 5381, then h = h * 33 XOR unit. A char is widened by sign extension,
// every other unit by zero extension.
template <class C>
inline uint32_t gtw_default_hash(const C* text, uint32_t n) {
    uint32_t h = 5381;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t u;
        if constexpr (std::is_same_v<C, char>) {
            u = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(text[i])));
        } else {
            u = static_cast<uint32_t>(text[i]);
        }
        h = (h * 33u) ^ u;
    }
    return h;
}

template <class C>
class GTWStringHasherT {
  public:
    virtual uint32_t hash(const C* text, uint32_t n) const { return gtw_default_hash(text, n); }

    GTWStringHasherT() = default;
    GTWStringHasherT(const GTWStringHasherT&) = default;
    GTWStringHasherT& operator=(const GTWStringHasherT&) { return *this; }

  protected:
    ~GTWStringHasherT() = default;
};

class GTWStringComparator : public GTWStringComparatorT<char> {
  public:
    int compare(const char* a, const char* b, uint32_t n) const override;
};

class GTWICaseStringComparator : public GTWStringComparatorT<char> {
  public:
    int compare(const char* a, const char* b, uint32_t n) const override;
};

class GTWLCPICaseStringComparator : public GTWStringComparatorT<char> {
  public:
    int compare(const char* a, const char* b, uint32_t n) const override;
};

class GTWBinaryComparator : public GTWStringComparatorT<unsigned char> {
  public:
    int compare(const unsigned char* a, const unsigned char* b, uint32_t n) const override;
};

class GTWWStringComparator : public GTWStringComparatorT<gtw_unichar_t> {
  public:
    int compare(const gtw_unichar_t* a, const gtw_unichar_t* b, uint32_t n) const override;
};

class GTWWICaseStringComparator : public GTWStringComparatorT<gtw_unichar_t> {
  public:
    int compare(const gtw_unichar_t* a, const gtw_unichar_t* b, uint32_t n) const override;
};

class GTWSysWStringComparator : public GTWStringComparatorT<gtw_syswchar_t> {
  public:
    int compare(const gtw_syswchar_t* a, const gtw_syswchar_t* b, uint32_t n) const override;
};

class GTWSysWICaseStringComparator : public GTWStringComparatorT<gtw_syswchar_t> {
  public:
    int compare(const gtw_syswchar_t* a, const gtw_syswchar_t* b, uint32_t n) const override;
};

class GTWStringHasher : public GTWStringHasherT<char> {
  public:
    uint32_t hash(const char* text, uint32_t n) const override;
};

class GTWBinaryHasher : public GTWStringHasherT<unsigned char> {
  public:
    uint32_t hash(const unsigned char* text, uint32_t n) const override;
};

class GTWWStringHasher : public GTWStringHasherT<gtw_unichar_t> {
  public:
    uint32_t hash(const gtw_unichar_t* text, uint32_t n) const override;
};

class GTWSysWStringHasher : public GTWStringHasherT<gtw_syswchar_t> {
  public:
    uint32_t hash(const gtw_syswchar_t* text, uint32_t n) const override;
};

class GTWICaseStringHasher : public GTWStringHasherT<char> {
  public:
    uint32_t hash(const char* text, uint32_t n) const override;
};

class GTWLCPICaseStringHasher : public GTWStringHasherT<char> {
  public:
    uint32_t hash(const char* text, uint32_t n) const override;
};

extern const GTWStringComparator gtw_strcmp;
extern const GTWICaseStringComparator gtw_icase_strcmp;
extern const GTWLCPICaseStringComparator gtw_lcp_icase_strcmp;
extern const GTWBinaryComparator gtw_memcmp;
extern const GTWWStringComparator gtw_unichar_t_strcmp;
extern const GTWWICaseStringComparator gtw_unichar_t_icase_strcmp;
extern const GTWSysWStringComparator gtw_wchar_t_strcmp;
extern const GTWSysWICaseStringComparator gtw_wchar_t_icase_strcmp;
extern const GTWStringHasher gtw_string_hasher;
extern const GTWICaseStringHasher gtw_icase_string_hasher;
extern const GTWLCPICaseStringHasher gtw_lcp_icase_string_hasher;
extern const GTWBinaryHasher gtw_binary_hasher;
extern const GTWWStringHasher gtw_unichar_t_hasher;
extern const GTWSysWStringHasher gtw_wchar_t_hasher;
