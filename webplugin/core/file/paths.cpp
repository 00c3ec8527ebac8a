/*
 * Wraps POSIX file and directory calls and adds helpers for path texts, line reading and UTF-8
 * checks. Many of the calls turn errno into a status through gtw_sys_status, and where cleanup
 * comes between the failure and that conversion, errno is saved first because cleanup may change
 * it. A directory listing is opened with gtw_opendir, read until gtw_readdir returns null, and
 * released with gtw_closedir. The path helpers work on the text alone and accept both "/" and "\"
 * as separators.
 */
#include "webplugin/core/file/paths.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cwchar>
#include <mutex>
#include <string>

#include "webplugin/core/msg/status.h"
#include "webplugin/core/system/sys_error.h"

// Owns the pattern text and the directory stream; gtw_closedir releases both along with the
// structure.
struct gtw_dir_listing {
    char* pattern;
    DIR* dir;
};

uint32_t gtw_opendir(const char* directory, gtw_dir_listing** listing) {
    *listing = nullptr;
    std::string pattern = directory ? directory : "";
    std::string dir = pattern.empty() ? "." : pattern;
    if (!pattern.empty() && pattern.back() != '/' && pattern.back() != '\\')
        pattern += '/';
    pattern += '*';
    auto* l = static_cast<gtw_dir_listing*>(calloc(1, sizeof(gtw_dir_listing)));
    if (l == nullptr || (l->pattern = strdup(pattern.c_str())) == nullptr) {
        free(l);
        return GTW_S_NO_MEMORY;
    }
    l->dir = opendir(dir.c_str());
    if (l->dir == nullptr) {
        int e = errno;
        free(l->pattern);
        free(l);
        return gtw_sys_status(e);
    }
    *listing = l;
    return GTW_S_OK;
}

// The name lies in storage of the directory stream: copy it before the next read or gtw_closedir.
// A read error ends the listing just as its end does.
const char* gtw_readdir(gtw_dir_listing* listing) {
    if (listing == nullptr)
        return nullptr;
    while (dirent* e = readdir(listing->dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            return e->d_name;
    }
    return nullptr;
}

void gtw_closedir(gtw_dir_listing* listing) {
    if (listing == nullptr)
        return;
    closedir(listing->dir);
    free(listing->pattern);
    free(listing);
}

// lstat does not follow links, so a symbolic link to a directory is unlinked and the directory
// stays. A real directory must be empty for rmdir to succeed.
uint32_t gtw_file_remove(const char* path) {
    struct stat st;
    int r = (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) ? rmdir(path) : unlink(path);
    return r == 0 ? GTW_S_OK : gtw_sys_status(errno);
}

// RENAME_NOREPLACE makes the call fail with EEXIST when the target exists, where plain rename
// would overwrite it.
uint32_t gtw_file_rename(const char* from, const char* to) {
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? GTW_S_OK
                                                                          : gtw_sys_status(errno);
}

uint32_t gtw_file_copy(const char* from, const char* to) {
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return gtw_sys_status(errno);
    struct stat st;
    fstat(in, &st);
    // The mode applies only when the target is created, and the umask reduces it; an existing
    // target is emptied and keeps its own mode.
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        int e = errno;
        close(in);
        return gtw_sys_status(e);
    }
    char buf[65536];
    ssize_t n;
    int err = 0;
    while ((n = read(in, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        // write may accept fewer bytes than asked, so the rest of the block is offered again from
        // off.
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                err = errno;
                break;
            }
            off += w;
        }
        if (err)
            break;
    }
    close(in);
    // close can be the first call to report a failed write; an earlier error takes precedence.
    if (close(out) != 0 && err == 0)
        err = errno;
    return err ? gtw_sys_status(err) : GTW_S_OK;
}

// Produces an independent copy, so later changes to the source do not show in it.
uint32_t gtw_file_symlink(const char* from, const char* to) {
    return gtw_file_copy(from, to);
}

// Tests whether the path can be opened for reading: an unreadable file counts as absent, while a
// readable directory counts as present.
bool gtw_file_exists(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool gtw_directory_exists(const char* path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A directory that already exists is a success, but another kind of file at that path is not.
// Parent directories are not created. systemError is written only on failure.
uint32_t gtw_create_directory(const char* path, int* systemError) {
    if (mkdir(path, 0777) == 0 || (errno == EEXIST && gtw_directory_exists(path))) {
        return GTW_S_OK;
    }
    int e = errno;
    if (systemError)
        *systemError = e;
    return gtw_sys_status(e);
}

uint32_t gtw_get_file_properties(const char* path, gtw_file_properties* p) {
    struct stat st;
    if (stat(path, &st) != 0)
        return GTW_S_SYS_FAILED;
    // These 16 bits include the file type: a regular file with permissions 0644 gives 0100644.
    p->mode = static_cast<uint16_t>(st.st_mode & 0xFFFF);
    p->owner = static_cast<uint16_t>(st.st_uid);
    p->group = static_cast<uint16_t>(st.st_gid);
    return GTW_S_OK;
}

// Applies the permission bits only; owner and group in the structure are not used.
uint32_t gtw_set_file_properties(const char* path, const gtw_file_properties* p) {
    return chmod(path, p->mode & 07777) == 0 ? GTW_S_OK : GTW_S_SYS_FAILED;
}

// Rewrites the caller's template, which must be writable and end in "XXXXXX". The file is created
// and left in place, empty, which keeps the name taken.
char* gtw_mktemp(char* templ) {
    if (templ == nullptr)
        return nullptr;
    int fd = mkstemp(templ);
    if (fd < 0)
        return nullptr;
    close(fd);
    return templ;
}

int gtw_ftruncate(int fd, off_t length) {
    return ftruncate(fd, length);
}

// Fills slots with the last n lines, oldest first, without their line feeds. The slots are
// allocated before the file is opened and belong to the caller; those without a line hold empty
// strings.
uint32_t gtw_file_tail(const char* path, int n, char** slots) {
    if (n < 1)
        return GTW_S_SYS_INVALID;
    constexpr size_t kSlot = 512;
    for (int i = 0; i < n; ++i) {
        slots[i] = static_cast<char*>(calloc(1, kSlot));
        if (slots[i] == nullptr)
            return GTW_S_NO_MEMORY;
    }
    FILE* f = fopen(path, "r");
    if (f == nullptr)
        return GTW_S_FILE_OPEN;
    // A ring of the last n lines; next is the slot the next line goes into.
    int next = 0, count = 0;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&line, &cap, f)) >= 0) {
        if (len > 0 && line[len - 1] == '\n')
            line[--len] = '\0';
        // A line is cut to 511 bytes to leave room for the terminating null.
        size_t keep = static_cast<size_t>(len) < kSlot - 1 ? static_cast<size_t>(len) : kSlot - 1;
        memcpy(slots[next], line, keep);
        slots[next][keep] = '\0';
        next = (next + 1) % n;
        ++count;
    }
    free(line);
    fclose(f);
    if (count >= n && next != 0) {
        // Rotate so that the oldest kept line comes first.
        char* tmp[256];
        char** copy = n <= 256 ? tmp : static_cast<char**>(malloc(sizeof(char*) * n));
        if (copy == nullptr)
            return GTW_S_NO_MEMORY;
        for (int i = 0; i < n; ++i)
            copy[i] = slots[(next + i) % n];
        memcpy(slots, copy, sizeof(char*) * n);
        if (copy != tmp)
            free(copy);
    }
    return GTW_S_OK;
}

// The buffer is reused and grown from call to call. At the end of the file it is freed and set to
// null while the status is still GTW_S_OK, so callers detect the end by the null buffer, not by
// the length.
uint32_t gtw_file_readline(FILE* stream, char** buffer, size_t* capacity, size_t* length) {
    *length = 0;
    if (*buffer == nullptr)
        *capacity = 0;
    ssize_t n = getline(buffer, capacity, stream);
    if (n >= 0) {
        *length = static_cast<size_t>(n);
        return GTW_S_OK;
    }
    bool failed = ferror(stream) != 0;
    int e = errno;
    free(*buffer);
    *buffer = nullptr;
    *capacity = 0;
    if (failed) {
        return e == ENOMEM ? GTW_S_NO_MEMORY : gtw_sys_status(e);
    }
    return GTW_S_OK;
}

char* gtw_strdup(const char* text) {
    return text ? strdup(text) : nullptr;
}

// A negative length means that the path is null-terminated. "C:\x" is absolute, while "C:x" and
// "C:" are not.
bool gtw_isabspath(const char* path, int length) {
    if (path == nullptr)
        return false;
    size_t n = length < 0 ? strlen(path) : static_cast<size_t>(length);
    auto sep = [](char c) { return c == '/' || c == '\\'; };
    // The device names count as absolute only in exactly this upper-case form.
    if ((n == 3 && memcmp(path, "NUL", 3) == 0) || (n == 3 && memcmp(path, "CON", 3) == 0)) {
        return true;
    }
    if (n >= 1 && path[0] == '/')
        return true;
    if (n >= 2 && path[0] == '\\' && path[1] == '\\')
        return true;
    return n >= 3 && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
           path[1] == ':' && sep(path[2]);
}

// Returns a pointer into the given path, not a copy. "dir/a\b" gives "b", and "dir/" gives an
// empty string.
const char* gtw_basename(const char* path) {
    if (path == nullptr || *path == '\0')
        return path;
    const char* slash = strrchr(path, '/');
    // A "\" counts only where a character of the locale's code set starts.
    const char* back = nullptr;
    // In some code sets the byte of "\" can also be the second byte of a character, so the scan
    // moves by whole characters. It stops at an invalid sequence, keeping the last "\" found so
    // far.
    mbstate_t st{};
    size_t rest = strlen(path);
    for (const char* p = path; *p;) {
        size_t l = mbrlen(p, rest < MB_LEN_MAX ? rest : MB_LEN_MAX, &st);
        if (l == static_cast<size_t>(-1) || l == static_cast<size_t>(-2) || l == 0)
            break;
        if (l == 1 && *p == '\\')
            back = p;
        p += l;
        rest -= l;
    }
    const char* last = slash > back ? slash : back;
    return last ? last + 1 : path;
}

// Checks up to length bytes or the first null byte, whichever comes first. Empty input is valid
// and pure ASCII.
bool gtw_validate_utf8_buffer(const unsigned char* b, int length, bool* pureAscii) {
    bool ascii = true;
    bool ok = true;
    for (int i = 0; i < length && b[i] != 0;) {
        unsigned c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            ok = false;  // continuation byte, overlong lead byte, or a 5- or 6-byte form
            break;
        }
        // The whole sequence must fit in the buffer: a two-byte lead as the last byte leaves 1
        // byte, which is not more than extra = 1, and fails.
        if (length - i <= extra) {
            ok = false;
            break;
        }
        for (int k = 1; k <= extra; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        if (!ok)
            break;
        // The smallest code point for each number of extra bytes; anything lower is an overlong
        // form. E0 80 80 decodes to 0, below 0x800, and fails. ED A0 80 decodes to 0xD800, a
        // surrogate, and fails too.
        static const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            ok = false;
            break;
        }
        ascii = false;
        i += extra + 1;
    }
    // Invalid input is never reported as pure ASCII, even if the bytes before the error were.
    if (pureAscii)
        *pureAscii = ok && ascii;
    return ok;
}

void gtw_backtrace() {}

bool gtw_is_lonvar_pace_env() {
    return false;
}
