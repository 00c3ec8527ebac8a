// Page templates: the writer of a macro-filled page (template choice by root, browser language
// and junction, the built-in fallback page, the macros' default values, the substitution, the
// configured response headers), the writers of management-page files, and the value encodings
// of the macros. A template's bytes are kept in memory after a read and checked against the file
// (one stat) at each page, so a changed one is used at once.
// Every value taken from the request or the credential is HTML-escaped before it reaches a page.
// Macro values are written as UTF-8; with [content] utf8-template-macros-enabled off, in the
// local code page of the process locale (a value the code page cannot hold stays as it is).
#pragma once

#include <cstdint>
#include <string>

struct h_s_t;
class ClientConnection;
class HTTPRequest;
class HTTPResponse;
class MacroList;

inline constexpr uint32_t TEMPLATE_ROOT_ERROR = 0;  // [content] error-dir
inline constexpr uint32_t TEMPLATE_ROOT_MGMT = 1;   // [acnt-mgt] mgt-pages-root
inline constexpr uint32_t TEMPLATE_FALLBACK = 0x38cf042f;  // no template could be read

// Builds the response body, "content-type" and "content-length" from the template fileName
// under the root; *status is 0, or 0x38cf042f when the fallback page was used. The status line
// is the caller's.
void write_template_page(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                         const char* fileName, uint32_t root, MacroList* macros, uint32_t code,
                         uint32_t* status);
// A management page from root 1 with the HTTP status of responseCode (a "filename" query
// argument may name the file); once per request.
void write_template_file_with_code_local(h_s_t* context, HTTPRequest* request,
                                         HTTPResponse* response, ClientConnection* connection,
                                         const char* fileName, uint32_t responseCode,
                                         uint32_t code, MacroList* macros);
// The same with status 200 (0x38cf041a).
void write_template_file_local(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                               ClientConnection* connection, const char* fileName,
                               uint32_t code, MacroList* macros);
// Start-up, after the configuration load: the default language directory name.
void templates_init();

// The language directory (ending in "/") of root for an Accept-Language value (null: none).
// Only "C", ll and ll_CC names are ever joined to the root.
std::string template_language_dir(const char* acceptLanguage, const char* root);
// The default language directory name templates_init chose ("" before it ran).
const std::string& template_default_language();
// Whether a "filename" argument may name a management page.
bool template_filename_ok(const char* name);

// Value encodings; strict selects [content] strict-macro-filtering's forms.
size_t url_skip_scheme_and_host(const char* text);
std::string macro_url_encode(const char* text, bool strict);
std::string macro_html_escape(const char* text, bool strict);
