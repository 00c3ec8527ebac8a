// VRSCmdLine: a program's options from its argument vector and from a stanza of a response
// file. The first occurrence of a name is the option; later ones are kept apart as duplicates
// with the file and stanza they came from. The options the program marks as recognised are
// left out of the invalid ones. One thread uses a command line object.
#pragma once

#include "sessionserver/core/vrs_string.h"

class VRSCmdLine {
  public:
    class Option {
      public:
        Option() : validated(false) {}
        virtual ~Option() = default;
        VRSString value;  // empty when the option has none
        bool validated;
        VRSString file;    // the response file it came from (empty: the argument vector)
        VRSString stanza;  // the stanza of that file
    };
    using OptionTable = VRSHashTable<VRSString, Option>;

    VRSCmdLine();
    VRSCmdLine(const VRSCmdLine&) = delete;
    VRSCmdLine& operator=(const VRSCmdLine&) = delete;
    ~VRSCmdLine() = default;

    // 0, or 0x38C52097 when memory runs out (the options stored so far stay).
    int initialize(int argc, const char* const* argv);
    // The entries of the stanza as options: 0, the editor's status when the file cannot be
    // opened, or 0x38C52097. A missing stanza adds nothing. A line of the file the editor
    // cannot read refuses the file (0x38C520A6 for an entry without "=", 0x38C520A4 for a
    // header without its bracket), logged naming the line; no option of the file is taken.
    int loadRspFile(const VRSStringRef& file, const VRSStringRef& stanza);
    // 0, or 0x38C52099 when there is no such option; the view points into the option's value.
    int findOption(const VRSString& name, VRSStringRef& value) const;
    // "yes" or "no" in any case; 0x38C53137 (value unchanged) for anything else.
    int findOption(const VRSString& name, bool& value) const;
    void validated(const VRSStringRef& name);
    // Built on the first call: mark every known option before asking.
    const OptionTable& invalidOptions();
    const OptionTable& duplicateOptions() const { return m_duplicates; }
    int getNumOptions() const { return static_cast<int>(m_options.count()); }
    int getCmdName(VRSStringRef& name) const;

  private:
    int store(const char* name, int nameLen, const char* value, const VRSStringRef* file,
              const VRSStringRef* stanza);

    OptionTable m_options;
    OptionTable m_duplicates;
    bool m_invalidBuilt;
    OptionTable m_invalid;
    VRSString m_cmdName;
};
