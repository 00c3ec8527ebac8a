// The site-list lines that the IIS site lister prints and the object space reads: one object
// per line, <Object Type="%d" Description="%s" Attachable="%s">%s</Object>, with "&", "<",
// ">" and '"' in the texts written as "&amp;", "&lt;", "&gt;" and "&quot;", so that every
// name travels unchanged and the lister's output is well-formed XML.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

// Field limit of the reader; its name and description buffers hold at least kGTWLsFieldMax + 1.
inline constexpr int kGTWLsFieldMax = 250;

extern "C" {
// Kinds: 0 directory and 1 virtual directory (Type 4), 2 program (3), 3 file (2); the
// description is the kind's catalogue text in UTF-8. A new line without its line break, which
// the caller frees with free(); null for another kind or without memory.
char* gtw_ls_cmd_generate_xml(const char* name, int kind, int attachable);
// The four fields of a line: 0, or 0x35F02035 when one is missing or empty, the type is not an
// unsigned decimal number, or the description or attachable text is over 250 characters. A longer name is cut to its first 250 characters.
// attachable is 1 when the text is "true" in any case.
uint32_t gtw_ls_cmd_parse_xml(const char* line, char* name, int* type, int* attachable,
                              char* description);
}

// The same for std::string callers.
inline std::string gtw_ls_cmd_generate_xml(const std::string& name, int kind, bool attachable) {
    char* line = gtw_ls_cmd_generate_xml(name.c_str(), kind, attachable ? 1 : 0);
    std::string out = line != nullptr ? line : "";
    std::free(line);
    return out;
}

inline uint32_t gtw_ls_cmd_parse_xml(const std::string& line, std::string* name, int* type,
                                     bool* attachable, std::string* description) {
    char n[kGTWLsFieldMax + 1];
    char d[kGTWLsFieldMax + 1];
    int a = 0;
    uint32_t st = gtw_ls_cmd_parse_xml(line.c_str(), n, type, &a, d);
    if (st == 0) {
        *name = n;
        *description = d;
        *attachable = a != 0;
    }
    return st;
}
