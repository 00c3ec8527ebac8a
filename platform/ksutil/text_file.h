// Opening and reading the files a program is told to read (configuration, settings, policy,
// registry and site files). A directory is refused at the open with EISDIR, as the system
// refuses a missing or unreadable file, so that the caller reports why the file cannot be
// used instead of reading it as empty.
#pragma once

#include <cstdio>
#include <string>

// fopen for reading (any mode fopen takes): null with errno set, EISDIR for a directory.
FILE* ks_fopen_file(const char* path, const char* mode);
// The file's whole content: true, or false with errno set (the open's or the read's error).
bool ks_read_text_file(const std::string& path, std::string* text);
