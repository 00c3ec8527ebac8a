// Loading shared libraries (the module libraries) and resolving their symbols, with the
// system's error text handed back to the caller.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/list/list.h"

// Loads the library at path, which must name a directory ("/" in it): libraries are never
// looked up along a search path. 0, or 0x35F021BB with the system's text in errorText.
uint32_t gtw_shlib_open(const char* path, void** handle, GTWString& errorText);
// 0 with the symbol's address, or 0x35F0218C with the system's text.
uint32_t gtw_shlib_resolve(void* handle, const char* symbol, void** address, GTWString& errorText);
// Non-zero on success.
int gtw_shlib_close(void* handle);
// Tries baseName + ".so" in each directory in order (each ends with its separator); 0 with the
// handle and the full path of the first that loads. A failure other than 0x35F021BB is returned
// at once; when none loads, 0x35F021BB with the text of the last failure.
uint32_t gtw_shlib_open_path(const GTWLCPStringRef& baseName, const GTWList<GTWLCPString>& dirs,
                             void** handle, GTWLCPString& fullPath, GTWString& errorText);
