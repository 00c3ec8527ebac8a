// Files that hold a secret (a password) for a program: the first line of a regular file of
// the program's user that nobody else may read or write.
#pragma once

#include <string>

// The first line of the file (up to its first CR or LF). False, with the reason naming the
// file but never its contents, when it cannot be opened, is not a regular file of this
// process's user (a symbolic link is not followed) or gives its group or others any access.
bool ks_read_secret_file(const std::string& path, std::string* secret, std::string* error);

// Overwrites the text and empties it.
void ks_wipe_secret(std::string* secret);
