// The check whether a request path may reach a file through a short (8.3) alias name rather
// than its own name, so that access rules written for the long name cannot be bypassed.
#pragma once

extern "C" {

// The two process-wide settings of the alias check, set once at start-up: walk components by
// multibyte characters, and use the short-tilde test instead of the strict one.
void tildewall_init(int allow_multibyte, int short_tilde_test);
// 1 when the path (local code page) may reach a file through an alias name, else 0.
int tildewall_lcp(const char* path);
// The same for a UTF-8 path; a path that cannot be converted to the local code page gives 1.
int tildewall_utf8(const char* path);
}
