// The reverse proxy's install, data and instance directories, its memory wrappers and the
// operations that other platforms need and this one does not. The directory texts belong to
// the library and are never freed; the install directory is looked up once per process.
#pragma once

#include <cstddef>

extern "C" {

// The install directory with a trailing '/': the "Path" of the registry key
// "SOFTWARE\Kelvani\Sentrix Vexgard\7.0.0" (platform/ksutil settings; by default the install
// root). When it cannot be determined the process ends with a message on standard error.
const char* get_ksweb_install_dir(void);
// Null: this platform sets no data directory (callers choose their own).
const char* get_ksweb_data_dir(void);
// The instance directory, which is always the install directory here.
const char* get_ksweb_instance_dir(void);
// Does nothing.
void set_ksweb_instance_dir(const char* directory);

// xmalloc, free and xrealloc of the runtime.
void* kqalloc_internal(size_t size);
void kqfree_internal(void* pointer);
void free_readin_file(void* pointer);
void* kqrealloc_internal(void* pointer, size_t size);
}
