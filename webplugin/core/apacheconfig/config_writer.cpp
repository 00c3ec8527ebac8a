/*
 * Collects line changes for several files and applies them together. insertLine and deleteLine
 * hand each change to the editor of its file, which getEditor makes on first use; the
 * configuration files stay as they are until write. write backs up the inputs, puts each result in
 * a temporary file next to its target and starts renaming only when all are written. m_written
 * lists the temporary files to remove after a failure.
 */
#include "webplugin/core/apacheconfig/config_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "webplugin/core/file/paths.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/system/sys_error.h"

namespace {

// The file a name leads to, so that a link stays a link; the name itself when it leads nowhere.
std::string realFile(const char* name) {
    char* real = realpath(name, nullptr);
    if (real == nullptr) {
        return name;
    }
    std::string out = real;
    std::free(real);
    return out;
}

}  // namespace

// Tells only equal from not equal: 0 for the same bytes, while different lengths give 1 whichever
// is longer, so the result is no sort order.
int GTWApacheConfigWriter::ListKey::compare(GTWLineFileEditor& editor) const {
    GTWStringRef name;
    if (editor.getInputFile(&name) != 0) {
        return 1;
    }
    if (name.getLen() != m_file.getLen()) {
        return 1;
    }
    return std::memcmp(name.getData(), m_file.getData(), static_cast<size_t>(name.getLen()));
}

GTWApacheConfigWriter::~GTWApacheConfigWriter() {
    removeWritten();
}

void GTWApacheConfigWriter::removeWritten() {
    for (const auto& w : m_written) {
        unlink(w.path.c_str());
    }
    m_written.clear();
}

uint32_t GTWApacheConfigWriter::getEditor(const GTWLCPStringRef& file,
                                          GTWLineFileEditor** editor) {
    GTW_ASSERT(editor);
    *editor = nullptr;
    auto found = m_editors.find(ListKey(file));
    if (!found.atEnd()) {
        *editor = *found;
        return 0;
    }
    auto* created = new GTWLineFileEditor;
    std::string name(file.getData(), static_cast<size_t>(file.getLen()));
    // The output name is chosen when the write starts; until then it is the input's.
    uint32_t st = created->setFiles(name.c_str(), name.c_str());
    if (st == 0) {
        st = m_editors.append(created);
    }
    // The new editor is deleted here only while it is not in the list; after a successful append
    // the list holds it.
    if (st != 0) {
        delete created;
        return st;
    }
    *editor = created;
    return 0;
}

uint32_t GTWApacheConfigWriter::insertLine(const GTWLCPStringRef& file, int32_t line,
                                           const GTWLCPStringRef& text) {
    GTWLineFileEditor* editor = nullptr;
    uint32_t st = getEditor(file, &editor);
    if (st != 0) {
        return st;
    }
    // addChange takes no length, so it is given a string made from the text; a copy shorter than
    // the text is reported as lack of memory.
    GTWLCPString copy(text);
    if (copy.getLen() != text.getLen()) {
        return GTW_S_NO_MEMORY;
    }
    return editor->addChange(line, copy.getData(), editor->insertions());
}

uint32_t GTWApacheConfigWriter::deleteLine(const GTWLCPStringRef& file, int32_t line) {
    GTWLineFileEditor* editor = nullptr;
    uint32_t st = getEditor(file, &editor);
    if (st != 0) {
        return st;
    }
    return editor->addChange(line, nullptr, editor->deletions());
}

uint32_t GTWApacheConfigWriter::backupFiles() {
    for (auto it = m_editors.begin(); !it.atEnd(); ++it) {
        GTWStringRef input;
        uint32_t st = (*it)->getInputFile(&input);
        if (st != 0) {
            return st;
        }
        std::string file = input.getData();
        std::string backup = file + ".gtw";
        // For "x.conf" the backup is "x.conf.gtw". One left from an earlier write is replaced, so
        // the backup holds the file as it was before this one.
        if (gtw_file_exists(backup.c_str()) && (st = gtw_file_remove(backup.c_str())) != 0) {
            return st;
        }
        if ((st = gtw_file_copy(file.c_str(), backup.c_str())) != 0) {
            return st;
        }
    }
    return 0;
}

uint32_t GTWApacheConfigWriter::switchFile(const std::string& written, const std::string& target) {
    struct stat old {};
    if (stat(target.c_str(), &old) == 0) {
        // The owner first: changing it may clear set-id bits that the mode then restores.
        if (chown(written.c_str(), old.st_uid, old.st_gid) != 0) {
        }
        // Without this the target would take on the mode of the temporary file.
        chmod(written.c_str(), old.st_mode & 07777);
    }
    return std::rename(written.c_str(), target.c_str()) == 0 ? 0 : gtw_sys_status(errno);
}

uint32_t GTWApacheConfigWriter::write() {
    if (m_editors.entries() == 0) {
        return 0;
    }
    uint32_t st = backupFiles();
    if (st != 0) {
        return st;
    }
    removeWritten();
    for (auto it = m_editors.begin(); !it.atEnd(); ++it) {
        GTWStringRef input;
        if ((st = (*it)->getInputFile(&input)) != 0) {
            break;
        }
        std::string file = input.getData();
        std::string target = realFile(file.c_str());
        // In the target's own directory, because rename cannot move a file to another file system.
        std::string temp = target + ".XXXXXX";
        if (gtw_mktemp(temp.data()) == nullptr) {
            st = GTW_S_SYS_INVALID;
            break;
        }
        // Listed before anything is written, so that a failed write is cleaned up too.
        m_written.push_back({temp, target});
        if ((st = (*it)->setFiles(file.c_str(), temp.c_str())) != 0 ||
            (st = (*it)->write()) != 0) {
            break;
        }
    }
    if (st != 0) {
        removeWritten();
        return st;
    }
    for (size_t i = 0; i < m_written.size(); ++i) {
        if ((st = switchFile(m_written[i].path, m_written[i].target)) != 0) {
            // If the third of five renames fails, i is 2: the first two entries leave the list, as
            // their files are already in place, and the three left over are deleted. The first two
            // targets keep their new contents.
            m_written.erase(m_written.begin(), m_written.begin() + static_cast<long>(i));
            removeWritten();
            return st;
        }
    }
    m_written.clear();
    return 0;
}
