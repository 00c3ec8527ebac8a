// Operating-system error codes (errno values) as readable text and as plug-in statuses.
#pragma once

#include <cstdint>

// The system's text for the code in the local code page. The text lives in a per-thread
// buffer of 1,000 bytes and stays valid until the same thread asks for the next one.
const char* gtw_sys_error_lcp_string(int code);
// The same text in UTF-8, in the same per-thread buffer.
const char* gtw_sys_error_utf8_string(int code);
// Ends the per-thread buffers of the calling thread (others end with their threads).
void gtw_sys_error_shutdown();

// Maps a system error code onto a plug-in status: 0 for 0, the common codes onto their
// statuses, and any other code (which is logged) onto 0x35F02036.
uint32_t gtw_sys_status(int code);
