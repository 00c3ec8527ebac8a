#include "reverseproxy/daemon/junctions/sso/forms/fsso_filter.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "reverseproxy/daemon/http/filters/framework/filter_pipe.h"
#include "reverseproxy/daemon/http/filters/modules/fsso/genhtml_filter.h"
#include "reverseproxy/daemon/http/filters/modules/html/url_filter.h"
#include "reverseproxy/daemon/http/urls/uri_encode.h"
#include "reverseproxy/daemon/junctions/sso/forms/fsso.h"

namespace {

std::once_flag g_tableOnce;
url_filter_table* g_table = nullptr;

void fsso_filter_init_table() {
    url_filter_create_table(&g_table);
    url_filter_attr_record record{URL_ATTR_URL, {}};
    url_filter_add_tag_attr(g_table, "FORM", "ACTION", &record);
    url_filter_add_tag_attr(g_table, "FORM", "METHOD", &record);
    url_filter_add_tag_attr(g_table, "/FORM", nullptr, nullptr);
    url_filter_add_tag_attr(g_table, "INPUT", "TYPE", &record);
    url_filter_add_tag_attr(g_table, "INPUT", "NAME", &record);
    url_filter_add_tag_attr(g_table, "INPUT", "VALUE", &record);
    url_filter_add_tag_attr(g_table, "HEAD", nullptr, nullptr);
    url_filter_add_tag_attr(g_table, "/HEAD", nullptr, nullptr);
    url_filter_add_tag_attr(g_table, "BASE", "HREF", &record);
}

bool is_tag(const char* name, size_t length, const char* want) {
    return strlen(want) == length && strncasecmp(name, want, length) == 0;
}

void fsso_filter_tag(void* user, const char* name, size_t length) {
    auto* s = static_cast<fsso_scan_state*>(user);
    if (is_tag(name, length, "BASE") && s->baseState == 0) {
        s->baseState = 2;
    } else if (is_tag(name, length, "FORM") && s->formState == 0) {
        s->formState = 1;
        s->action = nullptr;
        s->method = nullptr;
    } else if (is_tag(name, length, "INPUT") && s->formState == 2) {
        s->formState = 3;
        s->inputName = s->inputValue = s->inputType = nullptr;
    }
}

void fsso_filter_attribute(void* user, const char* name, const char* buffer, size_t offset,
                           size_t length, uint32_t* status) {
    *status = 0;
    auto* s = static_cast<fsso_scan_state*>(user);
    char* value = fsso_strndup(s->owner, buffer + offset, length);
    if (value == nullptr) {
        *status = 0x38cf0096;  // NTXWA0150E Cannot allocate memory
        return;
    }
    value[fsso_filter_decode_entities(value, length)] = '\0';
    if (s->baseState == 2) {
        if (strcasecmp(name, "HREF") == 0) {
            s->base = value;
        }
        return;
    }
    if (s->formState == 1) {
        if (strcasecmp(name, "ACTION") == 0) {
            s->action = value;
        } else if (strcasecmp(name, "METHOD") == 0) {
            s->method = value;
        }
    } else if (s->formState == 3) {
        if (strcasecmp(name, "NAME") == 0) {
            s->inputName = value;
        } else if (strcasecmp(name, "VALUE") == 0) {
            s->inputValue = value;
        } else if (strcasecmp(name, "TYPE") == 0) {
            s->inputType = value;
        }
    }
}

void fsso_filter_tag_end(void* user) {
    auto* s = static_cast<fsso_scan_state*>(user);
    if (s->baseState == 2) {
        s->baseState = 1;
    }
    if (s->formState == 1) {
        const bool login = s->owner->loginPage != nullptr &&
                           s->owner->loginPage->matchesAction(s->action != nullptr ? s->action : "");
        s->formState = login ? 2 : 0;
    } else if (s->formState == 3) {
        if (s->inputType != nullptr && strcasecmp(s->inputType, "HIDDEN") == 0) {
            s->owner->inputs.setFormInput(s->inputName, s->inputValue,
                                          FSSO_INPUT_UTF8 | FSSO_INPUT_HIDDEN);
        }
        s->formState = 2;
    }
}

void fsso_filter_end_tag(void* user, const char* name, size_t length) {
    auto* s = static_cast<fsso_scan_state*>(user);
    if (is_tag(name, length, "HEAD")) {
        s->baseState = 1;
    } else if (is_tag(name, length, "FORM") && s->formState == 2) {
        s->formState = 4;
    }
}

void fsso_filter_nothing(void*) {}

void fsso_filter_finish(void* user, uint8_t) { delete static_cast<fsso_scan_state*>(user); }

// Appends the code point as UTF-8.
size_t put_utf8(char* out, unsigned long cp) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xc0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3f));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xe0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out[2] = static_cast<char>(0x80 | (cp & 0x3f));
        return 3;
    }
    out[0] = static_cast<char>(0xf0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out[3] = static_cast<char>(0x80 | (cp & 0x3f));
    return 4;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Removes "." and ".." segments from a path (RFC 3986 section 5.2.4).
std::string remove_dot_segments(std::string in) {
    std::string out;
    while (!in.empty()) {
        if (in.rfind("../", 0) == 0) {
            in.erase(0, 3);
        } else if (in.rfind("./", 0) == 0) {
            in.erase(0, 2);
        } else if (in.rfind("/./", 0) == 0) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.rfind("/../", 0) == 0 || in == "/..") {
            in = in == "/.." ? "/" : in.substr(3);
            const size_t slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            const size_t next = in.find('/', in[0] == '/' ? 1 : 0);
            out += in.substr(0, next);
            in.erase(0, next == std::string::npos ? in.size() : next);
        }
    }
    return out;
}

}  // namespace

size_t fsso_filter_decode_entities(char* text, size_t length) {
    static const struct {
        const char* name;
        char c;
    } kNamed[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
    size_t in = 0;
    size_t out = 0;
    while (in < length) {
        if (text[in] != '&') {
            text[out++] = text[in++];
            continue;
        }
        bool done = false;
        for (const auto& n : kNamed) {
            const size_t l = strlen(n.name);
            if (length - in >= l && memcmp(text + in, n.name, l) == 0) {
                text[out++] = n.c;
                in += l;
                done = true;
                break;
            }
        }
        if (done) {
            continue;
        }
        if (in + 1 < length && text[in + 1] == '#') {
            size_t p = in + 2;
            const bool hex = p < length && (text[p] == 'x' || text[p] == 'X');
            if (hex) {
                ++p;
            }
            const size_t digits = p;
            unsigned long cp = 0;
            while (p < length && cp <= 0x10ffff) {
                const int d = hex ? hex_digit(text[p]) : (text[p] >= '0' && text[p] <= '9'
                                                              ? text[p] - '0'
                                                              : -1);
                if (d < 0) {
                    break;
                }
                cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(d);
                ++p;
            }
            const bool valid = p > digits && cp != 0 && cp <= 0x10ffff &&
                               !(cp >= 0xd800 && cp <= 0xdfff);
            // The UTF-8 form is never longer than the reference ("&#" + digits).
            if (valid) {
                if (p < length && text[p] == ';') {
                    ++p;
                }
                char utf8[4];
                const size_t n = put_utf8(utf8, cp);
                if (n <= p - in) {
                    memcpy(text + out, utf8, n);
                    out += n;
                    in = p;
                    continue;
                }
            }
        }
        text[out++] = text[in++];
    }
    return out;
}

char* fsso_resolve_reference(const char* base, const char* reference) {
    const std::string b = base != nullptr ? base : "";
    const std::string r = reference != nullptr ? reference : "";
    // The base's scheme and authority, then its path without query and fragment.
    size_t pathStart = 0;
    const size_t scheme = b.find("://");
    if (scheme != std::string::npos && uri_is_partial(b.c_str()) == 0) {
        pathStart = b.find('/', scheme + 3);
        if (pathStart == std::string::npos) {
            pathStart = b.size();
        }
    }
    const std::string prefix = b.substr(0, pathStart);
    std::string path = b.substr(pathStart, b.find_first_of("?#", pathStart) - pathStart);
    std::string result;
    if (r.empty()) {
        result = b;
    } else if (r[0] == '?' || r[0] == '#') {
        result = prefix + path + r;
    } else {
        std::string merged;
        if (path.empty() && !prefix.empty()) {
            merged = "/" + r;
        } else {
            const size_t slash = path.rfind('/');
            merged = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + r;
        }
        const size_t tail = merged.find_first_of("?#");
        const std::string head = merged.substr(0, tail);
        result = prefix + remove_dot_segments(head) +
                 (tail == std::string::npos ? std::string() : merged.substr(tail));
    }
    return strdup(result.c_str());
}

void fsso_filter_init(filter_pipe* element, filter_pipe* next, fsso_transaction* transaction,
                      uint32_t* status) {
    *status = 0;
    std::call_once(g_tableOnce, fsso_filter_init_table);
    auto* s = new fsso_scan_state;
    s->owner = transaction;
    genhtml_callbacks cb{fsso_filter_attribute, fsso_filter_tag,    fsso_filter_tag_end,
                         fsso_filter_end_tag,   fsso_filter_nothing, fsso_filter_finish, s};
    genhtml_filter_init(element, next, g_table, &cb, status);
    if (*status != 0) {
        delete s;
    }
}

fsso_scan_state* fsso_filter_get_state(filter_pipe* element) {
    return element != nullptr ? static_cast<fsso_scan_state*>(genhtml_filter_user_data(element))
                              : nullptr;
}

uint32_t fsso_filter_form_status(filter_pipe* element) {
    const fsso_scan_state* s = fsso_filter_get_state(element);
    if (s == nullptr) {
        return FSSO_S_INTERNAL;
    }
    return s->formState == 2 || s->formState == 4 ? 0u : static_cast<uint32_t>(FSSO_S_NO_FORM);
}

const char* fsso_filter_get_action(filter_pipe* element) {
    fsso_scan_state* s = fsso_filter_get_state(element);
    if (s == nullptr) {
        return nullptr;
    }
    if (s->action == nullptr) {
        return "";
    }
    if (s->base != nullptr && *s->action != '\0' && uri_is_partial(s->action) != 0 &&
        s->action[0] != '/') {
        char* resolved = fsso_resolve_reference(s->base, s->action);
        if (resolved == nullptr) {
            return s->action;
        }
        char* kept = fsso_strdup(s->owner, resolved);
        free(resolved);
        return kept != nullptr ? kept : s->action;
    }
    return s->action;
}

const char* fsso_filter_get_method(filter_pipe* element) {
    const fsso_scan_state* s = fsso_filter_get_state(element);
    return s != nullptr ? s->method : nullptr;
}

FssoFormInputList* fsso_filter_get_inputs(filter_pipe* element) {
    const fsso_scan_state* s = fsso_filter_get_state(element);
    return s != nullptr ? &s->owner->inputs : nullptr;
}
