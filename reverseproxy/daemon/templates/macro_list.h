// The response pages' macro vocabulary and one page's macro values. A macro is a name written
// between two percent signs in a page template (%URL%); ids are small numbers, 0 meaning no
// macro. The name map is built once by MacroList::init during configuration load and only read
// afterwards. A MacroList belongs to the request that asks for a page.
#pragma once

#include <cstdint>
#include <string>

enum : uint32_t {
    MACRO_USERNAME = 1,
    MACRO_ERROR = 2,
    MACRO_ERROR_CODE = 3,
    MACRO_ERROR_TEXT = 4,
    MACRO_LOCATION = 5,
    MACRO_METHOD = 6,
    MACRO_URL = 7,
    MACRO_REFERER = 8,
    MACRO_BACK_URL = 9,
    MACRO_BACK_NAME = 10,
    MACRO_HOSTNAME = 11,
    MACRO_HTTP_BASE = 12,
    MACRO_HTTPS_BASE = 13,
    MACRO_STEPUP = 14,
    MACRO_BASICAUTHN = 15,
    MACRO_TOKENAUTHN = 16,
    MACRO_AUTHNLEVEL = 17,
    MACRO_CERTAUTHN = 18,
    MACRO_FAILREASON = 19,
    MACRO_EAIAUTHN = 20,
    MACRO_REFERER_ENCODED = 21,
    MACRO_URL_ENCODED = 22,
    MACRO_PROTOCOL = 23,
    MACRO_OLDSESSION = 24,
    MACRO_EXPIRE_SECS = 25,
    MACRO_HTTPHDR = 26,
    MACRO_CREDATTR = 27,
    MACRO_KSX_OP = 28,
    // "<!--" without a Referer, else empty: a page's back link written after it (and closed by
    // a comment's "-->") is left out when there is nowhere to go back to.
    MACRO_BACK_LINK = 29,
    MACRO_COUNT = 30,
};

class MacroList {
  public:
    MacroList() = default;
    MacroList(const MacroList&) = delete;
    MacroList& operator=(const MacroList&) = delete;

    // Copies the value into out; out becomes empty for id 0, ids of 30 and above and unset ones.
    void get(uint32_t id, std::string& out) const;
    // The value, or null when unset (or the id is out of range).
    const char* get(uint32_t id) const;
    bool contains(uint32_t id) const;
    // For 0 < id < 30: a copy of text replaces the value; null empties the slot. Other ids:
    // nothing.
    void set(uint32_t id, const char* text);

    // Builds the name map once (nothing when it exists); 0, or 0x38cf0096 when it cannot be
    // allocated.
    static uint32_t init();
    // The id of a macro name (case-sensitive), 0 for names it does not know.
    static uint32_t nameToId(const char* name);
    static uint32_t nameToId(const char* name, size_t length);
    // The name of an id, null for 0 and for 30 and above.
    static const char* IdToName(uint32_t id);

  private:
    std::string m_values[MACRO_COUNT];
    bool m_set[MACRO_COUNT] = {};
};
