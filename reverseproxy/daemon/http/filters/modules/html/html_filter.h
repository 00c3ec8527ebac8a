// The HTML rewriting filters: the response-pipe element that streams a page from a junction to
// the browser while rewriting every link that must go through the junction. The basic filter
// (html_filter_init, [server] disable-advanced-filtering) finds plain URLs; the advanced one
// (html2_filter_init) also finds escaped and entity-encoded ones and honours conditional
// attribute rules. Both cut the byte stream into text (copied untouched), tags (held, at most
// 4096 bytes, then rewritten), comments (copied) and, with script filtering, script text
// scanned for absolute URLs; so the output does not depend on how the body is cut into
// writes, and no page is ever held whole. BASE and META REFRESH are followed, and the
// junction cookie script is placed as the junction's SCRIPTCOOKIE flags say.
//
// One element per response, owned by the thread that writes it.
#pragma once

#include <cstdint>

struct filter_pipe;
class Junction;

enum : uint32_t {
    HTML_FILTER_S_BAD_LENGTH = 0x38cf07ac,  // NTXWA1964E Invalid Content-Length header ...
};

// Adds the filter as element before next. scriptFilter: scan script blocks (and non-HTML
// bodies) for absolute URLs; scheme: the client connection's ("https" or "http"); host: the
// request's Host header or null (used only when it passes the Host check). *status 0.
void html_filter_init(filter_pipe* element, filter_pipe* next, bool scriptFilter,
                      Junction* junction, const char* scheme, const char* host, uint32_t* status);
void html2_filter_init(filter_pipe* element, filter_pipe* next, bool scriptFilter,
                       Junction* junction, const char* scheme, const char* host,
                       uint32_t* status);
