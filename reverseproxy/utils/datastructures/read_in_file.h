// Whole-file reading into a new buffer (the file's bytes and one NUL), released with
// free_readin_file (reverseproxy/utils/installdir/install_dir.h).
#pragma once

#include <sys/stat.h>

extern "C" {

// The file's contents, or null with 0x38CF0428 (missing file, a path component that is not a
// directory, access denied) or 0x38CF042F (any other failure) in *status. flag is unused.
// With have_status the size in *st is trusted; otherwise *st (or a local record when st is
// null) is filled from the descriptor.
char* read_in_file(const char* path, int flag, struct stat* st, int have_status,
                   unsigned long* status);
// The same for an open descriptor, which it closes when it fails.
char* read_in_fd(int fd, int flag, struct stat* st, int have_status, unsigned long* status);
}
