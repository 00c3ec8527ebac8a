// GTWLineFileEditor: changes a text file by line numbers without holding it in memory. Changes
// are recorded against line numbers of the input file and applied while the input is copied
// to the output file.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/list/list.h"

inline constexpr uint32_t GTWLFE_S_NOT_INIT = 0x35F02010u;
inline constexpr uint32_t GTWLFE_S_FILE_OPEN = 0x35F02004u;
inline constexpr uint32_t GTWLFE_S_NO_MEMORY = 0x35F0200Cu;

class GTWLineFileEditor {
  public:
    struct FileChange {
        GTW_ALLOCATOR_AWARE_OPERATORS
        int32_t line;
        GTWString text;
    };
    class FileChangeKey {
      public:
        explicit FileChangeKey(int32_t line) : m_line(line) {}
        int compare(const FileChange& change) const {
            return m_line < change.line ? -1 : (m_line > change.line ? 1 : 0);
        }

      private:
        int32_t m_line;
    };
    using ChangeList = GTWOrderedList<FileChange, FileChangeKey>;

    GTWLineFileEditor() : m_insertions(true), m_deletions(true), m_replacements(true) {}
    GTWLineFileEditor(const GTWLineFileEditor&) = delete;
    GTWLineFileEditor& operator=(const GTWLineFileEditor&) = delete;

    uint32_t setFiles(const char* input, const char* output);
    uint32_t getInputFile(GTWStringRef* file);
    uint32_t getOutputFile(GTWStringRef* file);
    // Records a change at a line number of the input; text null for a deletion.
    uint32_t addChange(int32_t line, const char* text, ChangeList& list);
    // Copies the input to the output, applying the changes. The output is written to a new
    // file beside it and renamed into place, so the output may also name the input.
    uint32_t write();

    ChangeList& insertions() { return m_insertions; }
    ChangeList& deletions() { return m_deletions; }
    ChangeList& replacements() { return m_replacements; }

  private:
    GTWString m_input;
    GTWString m_output;
    bool m_initialized = false;
    ChangeList m_insertions;
    ChangeList m_deletions;
    ChangeList m_replacements;
};
