/*
 * Opens a password file, checks it through the open descriptor and hands back its first line. The
 * checks come before the first read, so a refused file's contents are never loaded.
 */
#include "platform/ksutil/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

void ks_wipe_secret(std::string* secret) {
    std::fill(secret->begin(), secret->end(), '\0');
    secret->clear();
}

bool ks_read_secret_file(const std::string& path, std::string* secret, std::string* error) {
    // Not blocking: a FIFO named in place of the file is refused, not waited on.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open the password file " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st {};
    // Asking the descriptor rather than the path ties the answer to the very file that is read
    // below, even if the name is pointed elsewhere meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        close(fd);
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *error = "the password file " + path + " (mode " + mode +
                 ") must be a regular file of this user that only its owner may use (mode 0600)";
        return false;
    }
    char buffer[4096];
    ssize_t n = 0;
    std::string text;
    // The limit is tested before each append, so the text may pass 65536 by less than one buffer.
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536) {
        text.append(buffer, static_cast<size_t>(n));
    }
    std::fill(std::begin(buffer), std::end(buffer), '\0');
    close(fd);
    *secret = text.substr(0, text.find_first_of("\r\n"));
    ks_wipe_secret(&text);
    return true;
}
