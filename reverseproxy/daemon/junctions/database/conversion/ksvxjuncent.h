// The junction entry: converts between one JUNCTION element of a junction file and a
// JunctionDefinition, in reading mode (an entry over a reader and the definition it fills) or
// writing mode (an entry over a writer and the definition it writes).
#pragma once

#include <string>
#include <vector>

#include "reverseproxy/daemon/junctions/database/conversion/ifile.h"

struct JunctionDefinition;
struct JunctionServerRecord;

class ksVXjuncent : public ifilehandle {
  public:
    // Reading: registers with the reader and clears the definition.
    ksVXjuncent(ifile* reader, JunctionDefinition* definition);
    // Writing.
    ksVXjuncent(ifile* writer, const char* junctionName, const JunctionDefinition* definition);
    ~ksVXjuncent() override = default;

    void Write() override;
    void Read() override;
    void startElement(const char* name, const std::vector<std::string>& values) override;
    void characterData(const std::string& text, bool first) override;
    void endElement(const char* name) override;
    const char* rootName() const override { return "JUNCTION"; }

  private:
    [[noreturn]] void refuse(const char* format) const;
    JunctionServerRecord* openServer();
    void writeValue(const char* name, const char* text);
    void writeNumber(const char* name, long long value);
    void writeBase64(const char* name, const char* text);

    std::string m_junctionName;
    JunctionDefinition* m_definition = nullptr;
    const JunctionDefinition* m_source = nullptr;
    int32_t m_servers = 0;
    bool m_serverOpen = false;
};
