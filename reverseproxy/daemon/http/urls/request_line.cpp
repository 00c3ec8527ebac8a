#include "reverseproxy/daemon/http/urls/request_line.h"

#include <cstring>

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

extern "C" int split_request_line(char* line, char** parts) {
    parts[0] = parts[1] = parts[2] = nullptr;
    char* p = line;
    while (is_blank(*p)) {
        ++p;
    }
    if (*p == '\0') {
        return 0;
    }
    char* method = p;
    while (*p != '\0' && !is_blank(*p)) {
        *p = upper(*p);
        ++p;
    }
    if (*p == '\0') {
        return 0;
    }
    *p++ = '\0';
    while (is_blank(*p)) {
        ++p;
    }
    if (*p == '\0') {
        return 0;
    }
    char* rest = p;
    char* end = rest + strlen(rest);
    while (end > rest && is_blank(end[-1])) {
        --end;
    }
    *end = '\0';
    if (end - rest <= 1) {
        return 0;
    }
    parts[0] = method;
    parts[1] = rest;
    // The last word is the version when it reads "HTTP/" and has at least eight characters.
    char* last = end;
    while (last > rest && !is_blank(last[-1])) {
        --last;
    }
    if (last == rest || end - last < 8 || strncasecmp(last, "HTTP/", 5) != 0) {
        return 2;
    }
    char* target_end = last;
    while (target_end > rest && is_blank(target_end[-1])) {
        --target_end;
    }
    // A target holding a blank or tab is never split off: written raw into a back-end request
    // line it would change the words of that line.
    for (const char* q = rest; q < target_end; ++q) {
        if (is_blank(*q)) {
            return 2;
        }
    }
    *target_end = '\0';
    for (int i = 0; i < 4; ++i) {
        last[i] = upper(last[i]);
    }
    parts[2] = last;
    return 3;
}
