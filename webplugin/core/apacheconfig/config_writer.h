// GTWApacheConfigWriter: collects line edits for the files of an Apache-style configuration,
// numbered as the files were read, and applies them all in one write. The write backs every
// file up as "<file>.gtw", writes each new content to a private file beside the real file,
// and only then renames each over its original in the order the files were first named. The
// rename replaces the original in one step, so a failure never leaves a file missing, and a
// file named through a symbolic link keeps the link. Each file keeps its mode, owner and group.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/file/line_file_editor.h"
#include "webplugin/core/list/list.h"

class GTWApacheConfigWriter {
  public:
    // Finds a file's editor by its input name, byte for byte.
    class ListKey {
      public:
        explicit ListKey(const GTWLCPStringRef& file) : m_file(file) {}
        int compare(GTWLineFileEditor& editor) const;

      private:
        const GTWLCPStringRef& m_file;
    };

    GTWApacheConfigWriter() = default;
    // Removes the private files of a write that did not finish.
    virtual ~GTWApacheConfigWriter();
    GTWApacheConfigWriter(const GTWApacheConfigWriter&) = delete;
    GTWApacheConfigWriter& operator=(const GTWApacheConfigWriter&) = delete;

    // The text becomes line number line of the file, ahead of the line that had that number.
    uint32_t insertLine(const GTWLCPStringRef& file, int32_t line, const GTWLCPStringRef& text);
    uint32_t deleteLine(const GTWLCPStringRef& file, int32_t line);
    // True once some edit was queued (even one that could not be recorded).
    bool hasChanges() const { return m_editors.entries() > 0; }
    // Applies every queued edit. A failure before the renames leaves every file as it was; a
    // failed rename leaves the earlier files switched and that file and the later ones as they
    // were.
    uint32_t write();

  protected:
    // Replaces target by the written file; 0 or the failure's status.
    virtual uint32_t switchFile(const std::string& written, const std::string& target);

  private:
    uint32_t getEditor(const GTWLCPStringRef& file, GTWLineFileEditor** editor);
    uint32_t backupFiles();
    void removeWritten();

    GTWSearchableList<GTWLineFileEditor, ListKey> m_editors;
    struct Written {
        std::string path;    // the private file
        std::string target;  // the real file it replaces
    };
    std::vector<Written> m_written;
};
