// Typed configuration values: each receives the text of one configuration key and keeps it in
// parsed form. Schemas fill them from the stanza file; components read them with the getters.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "webplugin/core/buffers/string.h"

// Statuses of the values.
inline constexpr uint32_t GTWCFG_S_VALUE_INVALID = 0x35F023C2u;  // QLBIC0962E
inline constexpr uint32_t GTWCFG_S_INPUT_INVALID = 0x35F02035u;  // QLBIC0053E
inline constexpr uint32_t GTWCFG_S_NO_MEMORY = 0x35F0200Cu;      // QLBIC0012E

class GTWConfigData {
  public:
    GTWConfigData() = default;
    virtual ~GTWConfigData();

    virtual uint32_t setValue(const GTWStringRef& value) = 0;
    virtual uint32_t setLCPValue(const GTWLCPStringRef& value) = 0;
    virtual bool isMultiValued() const { return false; }

    bool dataIsSet() const { return m_dataSet; }
    bool isDefault() const { return m_default; }
    void setIsDefault(bool isDefault) { m_default = isDefault; }

  protected:
    // Local-code-page text converted to UTF-8, then handed to setValue.
    uint32_t setLCPValueByUTF8(const GTWLCPStringRef& value);
    // UTF-8 text converted to the local code page, then handed to setLCPValue.
    uint32_t setValueByLCP(const GTWStringRef& value);

    bool m_dataSet = false;
    bool m_default = false;
};

class GTWConfigInt : public GTWConfigData {
  public:
    GTWConfigInt() = default;
    uint32_t setValue(const GTWStringRef& value) override;
    uint32_t setLCPValue(const GTWLCPStringRef& value) override { return setLCPValueByUTF8(value); }
    int32_t getValue() const { return m_value; }
    // Writes the decimal text of value into buffer (at least 64 bytes).
    static void toString(int32_t value, char* buffer);
    // Converts a text as strtol with base 0 does; false when it is not a valid 32-bit number
    // or is followed by anything but white space. out receives the number in either case.
    static bool parse(const char* text, int32_t length, int32_t& out);

  private:
    int32_t m_value = 0;
};

class GTWConfigString : public GTWConfigData {
  public:
    GTWConfigString() = default;
    uint32_t setValue(const GTWStringRef& value) override;
    uint32_t setLCPValue(const GTWLCPStringRef& value) override { return setLCPValueByUTF8(value); }
    const GTWString& getValue() const { return m_value; }

  private:
    GTWString m_value;
};

class GTWConfigLCPString : public GTWConfigData {
  public:
    GTWConfigLCPString() = default;
    uint32_t setValue(const GTWStringRef& value) override { return setValueByLCP(value); }
    uint32_t setLCPValue(const GTWLCPStringRef& value) override;
    const GTWLCPString& getValue() const { return m_value; }

  private:
    GTWLCPString m_value;
};

class GTWConfigEnum : public GTWConfigData {
  public:
    // words: a null-terminated array; the words are copied and keep their order.
    explicit GTWConfigEnum(const char** words);
    // words: any list of GTWString words (or pointers to them), in order.
    template <class List>
    explicit GTWConfigEnum(const List& words) {
        for (const auto& w : words) {
            if constexpr (std::is_pointer_v<std::decay_t<decltype(w)>>) {
                m_words.emplace_back(*w);
            } else {
                m_words.emplace_back(w);
            }
        }
        m_index = static_cast<int>(m_words.size());
    }
    uint32_t setValue(const GTWStringRef& value) override;
    uint32_t setLCPValue(const GTWLCPStringRef& value) override { return setLCPValueByUTF8(value); }
    // Position of the current word; the number of words when there is none.
    int getIndex() const { return m_index; }
    // The current word as the list spells it; null when there is none.
    const char* getValue() const;

  private:
    GTWConfigEnum(const GTWConfigEnum&) = default;
    GTWConfigEnum& operator=(const GTWConfigEnum&) = default;
    friend class GTWConfigMVEnum;

    std::vector<GTWString> m_words;
    int m_index = 0;
};

class GTWConfigBoolean : public GTWConfigEnum {
  public:
    GTWConfigBoolean();
    uint32_t setValue(const GTWStringRef& value) override;
    bool getValue() const { return m_bool; }
    static const char* toString(bool value) { return value ? "true" : "false"; }

  private:
    bool m_bool = false;
};

// Values of a key given several times or as a comma-separated list.
template <class S, class R>
class GTWConfigMultiValueT : public GTWConfigData {
  public:
    bool isMultiValued() const override { return true; }
    int entries() const { return static_cast<int>(m_values.size()); }
    const S& getValue() const { return m_text; }
    void ignoreCommas(bool ignore) { m_ignoreCommas = ignore; }

  protected:
    // Adds the text: appended to the accumulated text, split into values.
    uint32_t addText(const char* text, int32_t length);
    bool next(R* out) {
        if (m_next >= m_values.size()) {
            return false;
        }
        out->set(m_values[m_next++]);
        return true;
    }
    void resetIterator() { m_next = 0; }

    S m_text;
    std::vector<S> m_values;
    size_t m_next = 0;
    bool m_ignoreCommas = false;
};

class GTWConfigMultiValue : public GTWConfigMultiValueT<GTWString, GTWStringRef> {
  public:
    uint32_t setValue(const GTWStringRef& value) override;
    uint32_t setLCPValue(const GTWLCPStringRef& value) override { return setLCPValueByUTF8(value); }
};

class GTWConfigMultiLCPValue : public GTWConfigMultiValueT<GTWLCPString, GTWLCPStringRef> {
  public:
    uint32_t setValue(const GTWStringRef& value) override { return setValueByLCP(value); }
    uint32_t setLCPValue(const GTWLCPStringRef& value) override;
};

class GTWConfigMVString : public GTWConfigMultiValue {
  public:
    bool next(GTWStringRef* out) { return GTWConfigMultiValue::next(out); }
    void rewind() { resetIterator(); }
};

class GTWConfigMVLCPString : public GTWConfigMultiLCPValue {
  public:
    bool next(GTWLCPStringRef* out) { return GTWConfigMultiLCPValue::next(out); }
    void rewind() { resetIterator(); }
};

class GTWConfigMVInt : public GTWConfigMultiValue {
  public:
    GTWConfigMVInt() = default;
    uint32_t setValue(const GTWStringRef& value) override;
    // The next value as a number; true even when it is not a valid number (which sets the
    // bad-number flag); false at the end.
    bool next(int32_t* out);

  private:
    bool m_badNumber = false;
};

class GTWConfigMVEnum : public GTWConfigMultiValue {
  public:
    explicit GTWConfigMVEnum(const char** words);
    GTWConfigMVEnum(const GTWConfigMVEnum&) = delete;
    GTWConfigMVEnum& operator=(const GTWConfigMVEnum&) = delete;
    uint32_t setValue(const GTWStringRef& value) override;
    // The enumeration of the next value; it stays owned by this object.
    bool next(GTWConfigEnum** out);

  private:
    std::vector<GTWString> m_words;
    std::vector<std::unique_ptr<GTWConfigEnum>> m_enums;
    size_t m_nextEnum = 0;
};
