#include "reverseproxy/daemon/junctions/database/conversion/junctiondb.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>

#include "reverseproxy/daemon/junctions/database/conversion/ksvxjuncent.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "webruntime/webcore/base64.h"

namespace {

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '-' || c == '=';
}

bool path_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The directory is owner-only: its files carry base64 passwords.
void restrict_directory(const std::string& directory) {
    struct stat st;
    if (stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 077) != 0) {
        chmod(directory.c_str(), st.st_mode & 0700);
    }
}

struct FreeDeleter {
    void operator()(char* p) const { free(p); }
};
using CPath = std::unique_ptr<char, FreeDeleter>;

// The junction's file name; null, with JDB_NO_NAME and the point logged, for a point that has
// none.
CPath file_name_or_log(const JunctionDB& db, const char* point, int32_t* status) {
    char* path = nullptr;
    db.getFileName(point, &path, status);
    if (*status != JDB_OK) {
        JCT_LOG(VRW_SVC_ERROR, JDB_MSG_BAD_POINT, "%s", point != nullptr ? point : "");
        *status = JDB_NO_NAME;
    }
    return CPath(path);
}

}  // namespace

JunctionDB::JunctionDB(const char* directory) : m_directory(directory != nullptr ? directory : "") {}

JunctionDB::~JunctionDB() = default;

void JunctionDB::getFileName(const char* point, char** path, int32_t* status) const {
    *path = nullptr;
    *status = JDB_NO_NAME;
    if (point == nullptr) {
        return;
    }
    char* coded = mime64_encode(reinterpret_cast<const unsigned char*>(point),
                                static_cast<uint32_t>(strlen(point)));
    if (coded == nullptr) {
        return;
    }
    size_t size = m_directory.size() + strlen(coded) + 6;
    *path = static_cast<char*>(malloc(size));
    if (*path != nullptr) {
        snprintf(*path, size, "%s/%s%s", m_directory.c_str(), coded, ".xml");
        *status = JDB_OK;
    }
    free(coded);
}

void JunctionDB::junctionFromFileName(const char* name, char** point, int32_t* status) {
    *point = nullptr;
    *status = JDB_NO_NAME;
    if (name == nullptr) {
        return;
    }
    std::string copy = name;
    size_t slash = copy.rfind('/');
    std::string base = slash == std::string::npos ? copy : copy.substr(slash + 1);
    if (base.size() <= 3 || base.size() < 4 || base.compare(base.size() - 4, 4, ".xml") != 0) {
        return;
    }
    std::string coded = base.substr(0, base.size() - 4);
    for (char c : coded) {
        if (!is_name_char(c)) {
            return;
        }
    }
    unsigned char* decoded = nullptr;
    uint32_t length = 0;
    mime64_decode(coded.c_str(), static_cast<uint32_t>(coded.size()), &decoded, &length);
    if (decoded == nullptr) {
        return;
    }
    *point = static_cast<char*>(malloc(length + 1));
    if (*point != nullptr) {
        memcpy(*point, decoded, length);
        (*point)[length] = '\0';
        *status = JDB_OK;
    }
    free(decoded);
}

void JunctionDB::readJunction(JunctionDefinition* definition, const char* point, int32_t* status) {
    CPath owned = file_name_or_log(*this, point, status);
    if (owned == nullptr) {
        return;
    }
    const char* path = owned.get();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!path_exists(path)) {
        *status = JDB_NO_FILE;
    } else {
        try {
            ifile reader(path, 'r');
            ksVXjuncent entry(&reader, definition);
            entry.Read();
            *status = JDB_OK;
        } catch (migrationException_&) {
            JCT_LOG(VRW_SVC_ERROR, JDB_MSG_BAD_FILE, "%s", path);
            *status = JDB_UNREADABLE;
        }
    }
}

void JunctionDB::writeJunction(const JunctionDefinition* definition, const char* point,
                               int32_t* status) {
    CPath owned = file_name_or_log(*this, point, status);
    if (owned == nullptr) {
        return;
    }
    const char* path = owned.get();
    std::lock_guard<std::mutex> lock(m_mutex);
    restrict_directory(m_directory);
    // The new content goes to a temporary file beside the old one (not a junction file name),
    // reaches the disk, and then replaces the old file in one rename.
    std::string temp = std::string(path) + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        JCT_LOG(VRW_SVC_ERROR, JDB_MSG_BAD_FILE, "%s", path);
        *status = JDB_UNWRITABLE;
        return;
    }
    fchmod(fd, 0600);
    FILE* stream = fdopen(fd, "w");
    bool written = false;
    if (stream == nullptr) {
        close(fd);
    } else {
        try {
            ifile writer(stream, true);
            ksVXjuncent entry(&writer, point, definition);
            entry.Write();
            writer.finishWrite(true);
            written = true;
        } catch (migrationException_&) {
        }
    }
    if (written && rename(temp.c_str(), path) == 0) {
        // The rename itself reaches the disk with the directory.
        int dir = open(m_directory.c_str(), O_RDONLY | O_DIRECTORY);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
        *status = JDB_OK;
    } else {
        unlink(temp.c_str());
        JCT_LOG(VRW_SVC_ERROR, JDB_MSG_BAD_FILE, "%s", path);
        *status = JDB_UNWRITABLE;
    }
}

void JunctionDB::deleteJunction(const char* point, int32_t* status) {
    CPath owned = file_name_or_log(*this, point, status);
    if (owned == nullptr) {
        return;
    }
    const char* path = owned.get();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!path_exists(path)) {
        *status = JDB_NO_FILE;
    } else {
        *status = unlink(path) == 0 ? JDB_OK : JDB_NOT_REMOVED;
    }
}

void JunctionDB::checkRootJunction(int32_t* status) const {
    CPath owned = file_name_or_log(*this, "/", status);
    if (owned == nullptr) {
        return;
    }
    const char* path = owned.get();
    *status = path_exists(path) ? JDB_HAS_ROOT : JDB_NO_ROOT;
}

void JunctionDB::openList(int32_t* status) {
    *status = JDB_OK;
    struct stat st;
    if (stat(m_directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *status = JDB_NO_DIRECTORY;
        return;
    }
    DIR* dir = opendir(m_directory.c_str());
    if (dir == nullptr) {
        *status = JDB_NO_DIRECTORY;
        return;
    }
    std::vector<std::string> names;
    for (dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
        }
    }
    closedir(dir);
    // Name order, so that every start loads the junctions in the same order.
    std::sort(names.begin(), names.end());
    m_listing.insert(m_listing.end(), names.begin(), names.end());
    m_cursor = 0;
}

void JunctionDB::readNext(char** point, int32_t* status) {
    *point = nullptr;
    *status = JDB_END_OF_LIST;
    while (m_cursor < m_listing.size()) {
        const std::string& name = m_listing[m_cursor++];
        int32_t converted = JDB_NO_NAME;
        junctionFromFileName(name.c_str(), point, &converted);
        if (converted == JDB_OK) {
            *status = JDB_OK;
            return;
        }
        JCT_LOG(VRW_SVC_ERROR, JDB_MSG_BAD_FILE, "%s", name.c_str());
    }
}

void JunctionDB::closeList(int32_t* status) {
    m_listing.clear();
    m_cursor = 0;
    *status = JDB_OK;
}
