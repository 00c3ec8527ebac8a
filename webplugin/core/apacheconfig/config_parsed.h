// One Apache configuration line split into directive, value and comment
// (GTWApacheConfigFileNode), and a whole configuration read through the raw reader keeping the
// lines of registered directives in reading order (GTWApacheConfigFileParsed). "ServerRoot"
// lines are followed on the way, so relative include locations are found.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "webplugin/core/buffers/string.h"

enum apache_config_line_type : uint32_t {
    apache_config_none = 0,
    apache_config_section = 1,    // "<Tag arg>" or "</Tag>"
    apache_config_directive = 2,  // also an empty line (empty directive)
    apache_config_comment = 3,    // first non-blank character "#"
};

class GTWApacheConfigFileNode {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS

    GTWApacheConfigFileNode() = default;
    // Parses the text in place; the type is apache_config_none when parsing fails.
    explicit GTWApacheConfigFileNode(char* text);
    GTWApacheConfigFileNode(const GTWApacheConfigFileNode&) = default;
    GTWApacheConfigFileNode& operator=(const GTWApacheConfigFileNode&) = default;

    // Splits the text (changed in place). A "#" outside double quotes starts the comment.
    uint32_t parseLine(char* text);
    apache_config_line_type getType() const { return m_type; }
    // References to the node's own texts, valid while the node is unchanged.
    uint32_t getValues(GTWLCPStringRef* directive, GTWLCPStringRef* value) const;
    // The line rebuilt from its parts, without a line end; 0x35F02002 for apache_config_none.
    uint32_t getLine(GTWLCPString* out) const;
    // Drops one pair of enclosing double quotes from the value; value (may be null) then
    // refers to the result.
    uint32_t removeQuotes(GTWLCPStringRef* value);
    uint32_t setPosition(const GTWLCPStringRef& file, int32_t line);
    // 0x35F02010 while no position has been set.
    uint32_t getPosition(GTWLCPString* file, int32_t* line) const;
    uint32_t reset();
    const GTWLCPString& getComment() const { return m_comment; }

  private:
    static char* chewWhiteSpace(char* text);

    GTWLCPString m_directive;
    GTWLCPString m_value;
    GTWLCPString m_comment;
    apache_config_line_type m_type = apache_config_none;
    GTWLCPString m_file;
    int32_t m_line = 0;
};

class GTWApacheConfigFileParsed {
  public:
    GTWApacheConfigFileParsed() = default;
    GTWApacheConfigFileParsed(const GTWApacheConfigFileParsed&) = delete;
    GTWApacheConfigFileParsed& operator=(const GTWApacheConfigFileParsed&) = delete;

    uint32_t setConfigFile(const GTWLCPStringRef& name);
    // Keeps lines whose directive (or section tag) is exactly name; the first registration of
    // a name decides whether positions are recorded.
    uint32_t registerDirective(const GTWLCPStringRef& name, bool recordPosition);
    // Reads the configuration once; 0x35F02002 without a file name.
    uint32_t parseFile();
    void iterReset() { m_iter = 0; }
    // The next kept node (owned here); false at the end.
    bool iterNext(GTWApacheConfigFileNode** node);
    // One more than the main file's line count; 0x35F02010 before a parse that read it.
    uint32_t getEOFLineNumber(int32_t* line) const;

  private:
    struct RegisteredDirective {
        std::string name;
        bool recordPosition;
    };

    std::vector<std::unique_ptr<GTWApacheConfigFileNode>> m_nodes;
    size_t m_iter = 0;
    std::vector<RegisteredDirective> m_registered;
    std::string m_configFile;
    int32_t m_endLine = -1;
};
