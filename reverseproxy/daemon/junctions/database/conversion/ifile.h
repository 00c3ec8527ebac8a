// The junction files' reader and writer: ifile owns the file (or borrows a stream), feeds expat
// in 512-byte passes cut after the last '>', routes the parser's callbacks to entry handlers
// (ifilehandle) and offers the indenting writer's primitives. Every failure is a thrown
// migrationException_, caught by the junction database or the archive.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// A failure on the reading or writing path: format, argument and context. The catchers log
// catalogue messages of their own and never show these texts.
struct migrationException_ {
    migrationException_(const char* format, const char* argument, const char* context)
        : format(format != nullptr ? format : ""),
          argument(argument != nullptr ? argument : ""),
          context(context != nullptr ? context : "") {}
    std::string format;
    std::string argument;
    std::string context;
};

class ifile;

class ifilehandle {
  public:
    virtual ~ifilehandle() = default;
    virtual void Write() = 0;
    virtual void Read() = 0;
    virtual void startElement(const char* name, const std::vector<std::string>& values) = 0;
    // The element's character data so far (the whole of it on the last call).
    virtual void characterData(const std::string& text, bool first) = 0;
    virtual void endElement(const char* name) = 0;
    virtual void childDone(ifilehandle* /*child*/) {}
    virtual const char* rootName() const = 0;

    bool isElementName(const char* name) const;
    bool isRootName(const char* name) const;
    const std::string& firstObjectType() const;

  protected:
    std::string m_rootName;
    ifile* m_file = nullptr;
    std::vector<std::string> m_rootNames;
    std::vector<std::string> m_elementNames;
    std::vector<std::string> m_objectTypes;
    std::string m_currentElement;
    std::string m_context;
};

class ifile {
  public:
    // Opens the path: 'r' reading, 'w' created or emptied, 'a' appending; throws
    // migrationException_ ("Failed to open file %s") when it cannot.
    ifile(const char* path, char mode);
    // Over an open stream; owns says whether the destructor closes it.
    explicit ifile(FILE* stream, bool owns = false);
    virtual ~ifile();
    ifile(const ifile&) = delete;
    ifile& operator=(const ifile&) = delete;

    // Adds a handler to the current level (replacing one with the same root name).
    void registerHandle(ifilehandle* handler);
    // Parses the whole input.
    void Parse();
    // The number of parser calls the last Parse made.
    int passes() const { return m_passes; }

    void writeStartTag(const char* name, bool noLineFeed);
    void writeEmptyTag(const char* name);
    void writeEndTag(const char* name);
    void writeText(const char* text);
    // Flushes what was written to the file and its disk; throws when any write failed.
    void finishWrite(bool sync);
    FILE* stream() const { return m_stream; }

    // Callbacks of the parser.
    void restoreStartTag(const char* name, const std::vector<std::string>& values);
    void onCharacters(const char* text, int length);
    void onEnd(const char* name);

  protected:
    virtual size_t read(char* buffer, size_t length);

  private:
    void put(const char* text);
    void putTabs();

    int32_t m_depth = 0;
    std::vector<std::vector<ifilehandle*>> m_levelStack;
    std::string m_text;
    std::vector<ifilehandle*> m_level;
    int32_t m_current = 0;
    FILE* m_stream = nullptr;
    bool m_owns = false;
    bool m_textWritten = false;
    bool m_firstChunk = true;
    bool m_writeFailed = false;
    int m_passes = 0;
};
