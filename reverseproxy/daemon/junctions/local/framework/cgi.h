// CGI programs of local junctions: the type table of [cgi-types] (built once at start-up), the
// program's argument vector, the CGI/1.1 environment, and the exchange with the child process
// (the request body on its standard input, its standard output read as the response).
//
// On this system a [cgi-types] value "cmd" (or "cmd.exe") runs the script with "/bin/sh", and
// the built-in "exe" type runs the file itself (it needs its execute bit). The environment
// leaves out what a client could use to pose as the proxy: no HTTP_PROXY (a client "Proxy:"
// header), no client header that would read as an identity variable (kq-user*, kq-groups*,
// kq-creds*, remote-user*, authorization, proxy-authorization), and none of the proxy's own
// session cookies in HTTP_COOKIE.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class FileContext;
class HTTPRequest;
class HTTPResponse;
class InByteStream;
class LocalJunction;
struct h_s_t;

enum : uint32_t {
    CGI_S_SCRIPT_FAILED = 0x38cf07aa,  // NTXWA1962W CGI Script Failed (500)
};

// Builds the type table from [cgi-types].
void cgi_init_interpreters();
// Whether the extension is a CGI type (without regard to case).
bool isCGIType(const char* extension);
// The argument vector of the program at path for its extension: {interpreter, path} or
// {path}; false when the extension is no CGI type.
bool buildCGICommand(const char* path, const char* extension, std::vector<std::string>* argv);

// The environment of the program, "NAME=value" each, in order.
uint32_t cgi_build_environment(h_s_t* context, LocalJunction* junction, const FileContext& file,
                               const std::string& scriptName, HTTPRequest* request,
                               std::vector<std::string>* environment);

// Runs the program with the request and fills the response from its output.
uint32_t runCGI(bool withBody, h_s_t* context, LocalJunction* junction, const FileContext& file,
                const std::string& scriptName, HTTPRequest* request, HTTPResponse* response);

// Reads a program's output into the response: a header block (or with nph a whole response),
// the rest as body. The response takes stream as its body when it succeeds (with owns set it
// deletes it). maxChars bounds the head.
uint32_t readCGIResponse(InByteStream* stream, bool owns, HTTPResponse* response, bool nph,
                         uint64_t maxChars);
