/*
 * Keeps a file's CGI flag in step with its extension, using the type table behind isCGIType; that
 * table must be built before a FileContext is created.
 */
#include "reverseproxy/daemon/junctions/local/framework/cgi.h"
#include "reverseproxy/daemon/junctions/local/framework/local_junction.h"

FileContext::FileContext(const char* path) : KSWFile(path) {
    m_isCGI = isCGIType(m_ext.getChars());
}

FileContext::FileContext(const FileContext& parent, const char* name) : KSWFile(parent, name) {
    m_isCGI = isCGIType(m_ext.getChars());
}

FileContext::FileContext(const KSWFile& other) : KSWFile(other) {
    m_isCGI = isCGIType(m_ext.getChars());
}

FileContext::FileContext(const char* path, const struct stat& known) : KSWFile(path, known) {
    m_isCGI = isCGIType(m_ext.getChars());
}

// A call made while KSWFile is being constructed cannot reach this override, so the constructors
// set the flag themselves.
void FileContext::statSelf() {
    KSWFile::statSelf();
    m_isCGI = isCGIType(m_ext.getChars());
}

bool FileContext::getCommand(std::vector<std::string>* argv) const {
    return buildCGICommand(m_path.getChars(), m_ext.getChars(), argv);
}
