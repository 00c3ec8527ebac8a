// The file path of local junctions: files under a document root opened with one openat2
// RESOLVE_BENEATH call (nothing outside the root is reached, whatever links or ".." the path
// holds), small files kept open (and their bytes kept once settled) in a table shared by the
// worker threads, their paths watched (inotify) so that a look at an unchanged one mostly asks
// the kernel only whether anything was reported, and the answer of a regular file as a
// response body with its length.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

class HTTPResponse;

// What an entry beneath the root is, with its status in *st when found: 0, ENOENT when nothing
// of that name is there (ENOTDIR included), EXDEV when the path would leave the root, another
// errno value for a system error.
int local_stat_beneath(const char* root, const std::string& path, struct stat* st);

// The status of the entry itself (a link is not followed) at root + path, looked up from the
// root's directory: 0 or an errno value. Says nothing of whether the path stays beneath the
// root through links of its directories.
// hold (when given) takes the kept file that answered for the path, if one did, for
// local_serve_file of the same path.
int local_lstat_at_root(const char* root, const std::string& path, struct stat* st);
int local_lstat_at_root(const char* root, const char* path, struct stat* st,
                        std::shared_ptr<void>* hold = nullptr);

enum class LocalFileAnswer { kServed, kMissing, kNotRegular, kFailed };

// Answers with the regular file at root + path: status 200 "OK", its bytes as body (kept or
// streamed) and "Content-Length"; *st (when given) the status of the file served. kMissing when
// nothing of that name is beneath the root, kNotRegular for a directory or another kind of
// entry (or one outside the root), kFailed when it cannot be read. known (when given) is the
// status local_lstat_at_root gave for the path during this request: a file the kept-file table
// holds with that same status is served without looking at the path again; hold (when given)
// is what local_lstat_at_root held for it, taken here.
LocalFileAnswer local_serve_file(const char* root, const std::string& path, HTTPResponse* response,
                                 struct stat* st = nullptr, const struct stat* known = nullptr,
                                 std::shared_ptr<void>* hold = nullptr);

// Answers with the regular file at root + path; false when there is none.
bool local_answer_file(const char* root, const std::string& path, HTTPResponse* response);
