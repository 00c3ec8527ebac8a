// KSWFile: the reverse proxy's object for one path in the file system. It keeps the path in
// three forms (normalised UTF-8, local code page, and parent / base name / extension) with
// the result of the last examination, and offers the file operations of the daemon, its
// administration commands, the local junctions and the instance configuration program. Every
// operation returns 0 or a catalogue status. Symbolic links are examined, not followed, so a
// tree walk never leaves the tree through one. The streams handed out belong to the caller.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "platform/ksz/ksz.h"
#include "platform/ksz/zutf8_const_string.h"
#include "webruntime/webcore/vrw_list.h"

class FileInStream;
class FileOutStream;

class KSWFile {
  public:
    explicit KSWFile(const char* utf8_path);
    // The parent's path, "/" and the name.
    KSWFile(const KSWFile& parent, const char* name);
    KSWFile(const KSWFile&) = default;
    KSWFile& operator=(const KSWFile&) = default;
    ~KSWFile() = default;

    // Examines the path again (the constructors do so at once).
    virtual void statSelf();
    void becomeChild(const char* name);

    bool exists() const { return m_exists; }
    bool isDirectory() const { return m_exists && S_ISDIR(m_stat.st_mode); }
    // A regular file that this process may execute.
    bool isExecutable() const { return m_exists && m_executable; }
    bool isSymlink() const { return m_exists && m_symlink; }
    bool isReadable() const;  // asks the system now
    bool isWritable() const;
    uint64_t getLength() const { return static_cast<uint64_t>(m_stat.st_size); }
    int64_t getLastModTime() const { return static_cast<int64_t>(m_stat.st_mtime); }
    bool fileSystemError() const { return m_fs_error; }
    bool convError() const { return m_conv_error; }
    const ZUTF8String& getUTF8Path() const { return m_path; }
    const ZLCString& getLCPath() const { return m_lc_path; }
    const ZUTF8String& getParentDir() const { return m_parent; }
    const ZUTF8String& getBaseName() const { return m_base; }

    // True when the path may reach a file through a short-name alias.
    static bool isAlias_lcp(const char* path);
    static bool isAlias_utf8(const char* path);

    // Opens the file for writing (created owner-only when missing) or reading; null and the
    // stream's open status on failure.
    uint32_t openFile(FileOutStream** out);
    uint32_t openFile(FileInStream** in) const;
    // Removes the file, the link or the empty directory the path names now (the last
    // examination aside); 0 when the path does not exist.
    uint32_t deleteFile();
    // Renames the file or link (replacing a file or link at the destination in one step);
    // what the source is when it moves decides, and a directory there is refused.
    uint32_t moveFile(const char* destination);
    // Copies a plain file; the copy gets the source's permission bits. A source that is a
    // link (or no longer a regular file) is refused, never followed; a link at the
    // destination is replaced, never written through.
    uint32_t copyFile(const char* destination);
    // Copies the directory tree in process, walking by descriptor (links are copied as links,
    // never followed, also when swapped in during the walk); refuses a destination inside
    // the source.
    uint32_t copyDirectory(const char* destination);
    // Creates the missing directories of the parent path.
    uint32_t makeParent() const;
    // Appends the names of the directory's entries (without "." and "..").
    uint32_t listChildren(VRWList<ZUTF8String>& list) const;
    // Removes the directory tree, walking by descriptor; a link in it (or given as the tree,
    // or swapped in during the walk) is removed, never followed.
    uint32_t removeDirectory();

  protected:
    // The path with a status the caller already has (of the path itself, links not followed):
    // no examination now.
    KSWFile(const char* utf8_path, const struct stat& known);
    void parsePath();
    void getExt();
    static uint32_t doMakeDir(const char* utf8_dir);

    ZUTF8String m_path;
    ZLCString m_lc_path;
    ZUTF8String m_parent;
    ZUTF8String m_base;
    ZUTF8String m_ext;
    bool m_exists = false;
    bool m_fs_error = false;
    bool m_share_root = false;
    bool m_executable = false;
    bool m_symlink = false;
    bool m_conv_error = false;
    struct stat m_stat {};
};
