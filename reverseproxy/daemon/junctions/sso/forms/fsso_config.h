// Forms single sign-on configuration: the stanza file that names a junction's login pages, the
// login form to submit on each and the form fields to fill. Read once when the junction is
// configured; read-only afterwards, shared by every worker thread without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct stzFile;

enum : uint32_t {
    FSSO_S_CONFIG_ERROR = 0x38cf07dc,      // NTXWA2012E
    FSSO_S_NOT_RELATIVE = 0x38cf07dd,      // NTXWA2013E
    FSSO_S_NEEDS_COLON = 0x38cf07d9,       // NTXWA2009E
    FSSO_S_BAD_VYQ_ARG = 0x38cf07da,       // NTXWA2010E
    FSSO_S_BAD_ARG = 0x38cf07db,           // NTXWA2011E
    FSSO_S_STANZA_READ = 0x38cf07d8,       // NTXWA2008E
    FSSO_S_BAD_FILE_NAME = 0x38cf07f1,     // NTXWA2033E
    FSSO_S_ITEM_MISSING = 0x38cf079f,      // NTXWA1951E
    FSSO_S_BAD_VALUE = 0x38cf0132,         // NTXWA0306E
    FSSO_S_NO_MEMORY = 0x38cf0096,         // NTXWA0150E
    FSSO_S_FILE_READ = 0x38cfcfb7,         // NTXWM4023E
    FSSO_S_STANZA_MISSING = 0x38cfcfb8,    // NTXWM4024E
    FSSO_S_UNKNOWN_ITEM = 0x38cfcfb9,      // NTXWM4025E
};

class FssoAuthnArg {
  public:
    enum Kind : int { NONE = 0, VYQ = 1, CRED = 2, STRING = 3 };

    // Parses one argument entry ("kind:detail"); appends an error line to *errors.
    void readFssoArg(const char* fieldName, const char* value, std::string* errors,
                     uint32_t* status);

    int getKind() const { return m_kind; }
    const std::string& getFieldName() const { return m_fieldName; }
    int getVyqItem() const { return m_vyqItem; }  // 0 user name, 1 password
    const std::string& getLiteral() const { return m_literal; }
    const std::string& getAttrName() const { return m_attrName; }

  private:
    int m_kind = NONE;
    std::string m_fieldName;
    int m_vyqItem = 0;
    std::string m_literal;
    std::string m_attrName;
};

class FssoLoginPage {
  public:
    bool matchesRequest(const char* url) const;
    bool matchesAction(const char* action) const;

    const std::string& getLoginPagePattern() const { return m_pagePattern; }
    const std::string& getActionPattern() const { return m_actionPattern; }
    const std::string& getVyqResource() const { return m_vyqResource; }
    const std::vector<std::unique_ptr<FssoAuthnArg>>& getArgs() const { return m_args; }
    bool getAddCharset() const { return m_addCharset; }

  private:
    friend class FssoConfig;
    std::string m_pagePattern;
    std::string m_actionPattern;
    std::string m_vyqResource;
    std::vector<std::unique_ptr<FssoAuthnArg>> m_args;
    bool m_addCharset = true;
};

class FssoConfig {
  public:
    FssoConfig() = default;

    // Fills the configuration from the file; every error appends its message and "\n" to
    // *errors and is logged. A configuration whose status is not 0 must be discarded.
    void readConfigFile(const char* fileName, bool caseSensitive, std::string* errors,
                        uint32_t* status);
    void readLoginPageStz(FssoLoginPage* page, stzFile* file, const char* stanza,
                          bool caseSensitive, std::string* errors, uint32_t* status);
    // The first login page whose pattern matches the URL relative to the junction point.
    const FssoLoginPage* getLoginPage(const char* url) const;
    const std::vector<std::unique_ptr<FssoLoginPage>>& getLoginPages() const { return m_pages; }

  private:
    std::vector<std::unique_ptr<FssoLoginPage>> m_pages;
};
