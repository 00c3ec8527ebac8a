// GTWCmdLine: a program's argument vector as named options, merged with options from response
// files. Every option is held in the local code page and in UTF-8, and remembers whether the
// program recognised it and which response file and stanza it came from.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/list/hashtable.h"

inline constexpr uint32_t GTWCMD_S_ALREADY_INIT = 0x35F0200Fu;   // QLBIC0015E
inline constexpr uint32_t GTWCMD_S_NOT_INIT = 0x35F02010u;       // QLBIC0016E
inline constexpr uint32_t GTWCMD_S_NOT_AVAILABLE = 0x35F02002u;  // QLBIC0002E
inline constexpr uint32_t GTWCMD_S_NO_MEMORY = 0x35F0200Cu;      // QLBIC0012E

class GTWCmdLine {
  public:
    struct Option {
        GTWLCPString value;
        bool isValidated = false;
        GTWLCPString rspFile;
        GTWLCPString rspStanza;
    };
    struct OptionUTF8 {
        GTWString value;
        bool isValidated = false;
        GTWString rspFile;
        GTWString rspStanza;
    };
    using Options = GTWHashTable<GTWLCPString, Option>;
    using OptionsUTF8 = GTWHashTable<GTWString, OptionUTF8>;

    GTWCmdLine() = default;
    GTWCmdLine(const GTWCmdLine&) = delete;
    GTWCmdLine& operator=(const GTWCmdLine&) = delete;
    ~GTWCmdLine() = default;

    uint32_t initialize(int argc, const char* const* argv);

    uint32_t findOption(const GTWLCPString& name, GTWLCPStringRef& value);
    uint32_t findOption(const GTWString& name, GTWStringRef& value);
    uint32_t getCmdName(GTWLCPStringRef& name);
    uint32_t getCmdName(GTWStringRef& name);
    uint32_t getNumOptions();

    void validated(const GTWLCPStringRef& name);
    void validated(const GTWStringRef& name);
    void validated(const GTWLCPString& name) { validated(GTWLCPStringRef(name)); }
    void validated(const GTWString& name) { validated(GTWStringRef(name)); }

    // Options never validated; built on the first call and never rebuilt.
    Options& invalidOptions();
    OptionsUTF8& invalidOptionsUTF8();
    // Later options that conflict with an earlier one.
    Options& duplicateOptions() { return m_duplicates; }
    OptionsUTF8& duplicateOptionsUTF8() { return m_duplicatesUTF8; }

    // Merges the entries of one stanza of a response file (read-only access suffices).
    uint32_t loadRspFile(const GTWLCPStringRef& file, const GTWLCPStringRef& stanza);
    uint32_t loadRspFile(const GTWStringRef& file, const GTWStringRef& stanza);

  private:
    // Records one option: new, equal to an earlier one, or a conflicting duplicate.
    uint32_t add(const char* name, const char* value, const char* rspFile, const char* rspStanza,
                 bool replaceEqual);

    bool m_initialized = false;
    Options m_options;
    OptionsUTF8 m_optionsUTF8;
    bool m_invalidBuilt = false;
    Options m_invalid;
    bool m_invalidUTF8Built = false;
    OptionsUTF8 m_invalidUTF8;
    Options m_duplicates;
    OptionsUTF8 m_duplicatesUTF8;
    GTWLCPString m_cmdName;
    GTWString m_cmdNameUTF8;
};
