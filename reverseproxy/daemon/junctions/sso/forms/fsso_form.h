// The fields of a login form to submit: the login page's hidden fields and the configured
// arguments, each with the form (code page, percent-encoding) its name and value are held in.
#pragma once

#include <memory>
#include <string>
#include <vector>

enum : int {
    FSSO_INPUT_UTF8 = 0x1,     // UTF-8; clear: the local code page
    FSSO_INPUT_ENCODED = 0x2,  // percent-encoded
    FSSO_INPUT_HIDDEN = 0x4,   // a hidden INPUT of the login page
};

class FssoFormInput {
  public:
    FssoFormInput(const char* name, const char* value, int encodingFlags);

    // New heap texts (free them) or null when a conversion fails.
    char* getLocalName() const { return convert2UTF8(m_name); }
    char* getLocalValue() const { return convert2UTF8(m_value); }
    char* getTransportName() const { return convert2transport(m_name); }
    char* getTransportValue() const { return convert2transport(m_value); }
    void setValue(const char* value, int encodingFlags);
    int getEncodingFlags() const { return m_flags; }

  private:
    char* convert2UTF8(const std::string& text) const;
    char* convert2transport(const std::string& text) const;

    std::string m_name;
    std::string m_value;
    int m_flags;
};

class FssoFormInputList {
  public:
    void addFormInput(std::unique_ptr<FssoFormInput> input);
    // The first input whose local name equals the name byte for byte.
    FssoFormInput* findFormInput(const char* name) const;
    // Replaces the value of the input of that name, or appends a new input.
    void setFormInput(const char* name, const char* value, int encodingFlags);
    const std::vector<std::unique_ptr<FssoFormInput>>& inputs() const { return m_inputs; }

  private:
    std::vector<std::unique_ptr<FssoFormInput>> m_inputs;
};
