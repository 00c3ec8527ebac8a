// Opening and reading the files a program is told to read (configuration, settings, policy,
// registry and site files). A directory is refused at the open with EISDIR, as the system
// refuses a missing or unreadable file, so that the caller reports why the file cannot be
// used instead of reading it as empty. And the file written anew that replaces one of them.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

// fopen for reading (any mode fopen takes): null with errno set, EISDIR for a directory.
FILE* ks_fopen_file(const char* path, const char* mode);
// The file's whole content: true, or false with errno set (the open's or the read's error).
bool ks_read_text_file(const std::string& path, std::string* text);
// A file written anew (open as fd) that is to replace the file at path (by a rename) takes its
// mode, its group where this process may give it (root, or a member of that group) and, run by
// root, its owner: a file that root rewrites for a server that runs as another account stays
// that account's. Without a file at path it gets new_mode. False when the mode cannot be set.
bool ks_take_replaced_file_attributes(int fd, const char* path, mode_t new_mode);
