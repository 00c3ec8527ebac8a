// GTWApacheConfigFileRaw: reads an Apache-style configuration (the main file and everything it
// includes) as one stream of lines. Each "Include" line is replaced by the lines of the files
// it names; for every line handed out the reader knows its file and line number. Only one file
// is open at a time: an includer's position is kept while its included files are read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "webplugin/core/buffers/string.h"

class GTWApacheConfigFileRaw {
  public:
    // Included files nest at most this deep; deeper includes are dropped with a message.
    static constexpr size_t kMaxIncludeDepth = 64;

    GTWApacheConfigFileRaw();
    explicit GTWApacheConfigFileRaw(const GTWLCPStringRef& mainFile);
    // The server root is taken as given (no "/" is added).
    GTWApacheConfigFileRaw(const GTWLCPStringRef& mainFile, const GTWLCPStringRef& serverRoot);
    ~GTWApacheConfigFileRaw();
    GTWApacheConfigFileRaw(const GTWApacheConfigFileRaw&) = delete;
    GTWApacheConfigFileRaw& operator=(const GTWApacheConfigFileRaw&) = delete;

    // 0x35F0200F once reading has started.
    uint32_t setConfigFilename(const GTWLCPStringRef& name);
    // Appends "/" when missing; 0x35F0200C when the result is shorter than 2 characters.
    uint32_t setServerRoot(const GTWLCPStringRef& root);
    // The next line as fgets gives it (a longer line comes in pieces of size - 1 bytes, each a
    // line of its own). 0x35F0203E at the end, 0x35F02010 without a main file name.
    uint32_t getLine(char* buffer, int size);
    // File (the path as read when useReadPath, else the reported path) and 1-based line number
    // of the line handed out last; 0x35F02035 when no file is open.
    uint32_t getCurrentPosition(GTWLCPString* file, int32_t* line, bool useReadPath);
    // The main file and one more than its number of lines (0 until it has been read to its end).
    uint32_t getEOFPosition(GTWLCPString* file, int32_t* line);
    // Back to the start: the next getLine reads the main file's first line again.
    uint32_t closeFile();

    // "Include" (case matters) after leading white space, followed by a blank or a tab.
    static bool isIncludeDirective(const char* text);
    // Holds "*" or "?", or a "[" ... "]" class; "\" escapes the next character.
    static bool isPattern(const char* text);

  private:
    struct FilePosition {
        std::string path;
        long resume = 0;
        std::string reported;
        int32_t lines = 0;
        bool started = false;  // opened once: an includer of the files above it
        std::string real;      // resolved path, for the cycle guard
    };

    uint32_t pushFile(const std::string& path);
    bool admit(FilePosition& record);
    uint32_t addFiles(const std::string& directory, const std::string& name);
    static void insertSorted(std::vector<std::string>& list, const std::string& path);
    void closeStream();

    std::vector<std::unique_ptr<FilePosition>> m_stack;  // back() is the file being read
    std::string m_mainFile;
    std::string m_serverRoot;
    FILE* m_stream = nullptr;
    bool m_opened = false;
    int32_t m_endLine = 0;
    std::vector<std::string> m_expanding;  // resolved directories being listed, outermost first
};
