#include "webplugin/core/system/ls_cmd_xml.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "serviceability/svc/ks_svc.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"

namespace {

struct Kind {
    int type;
    uint32_t description;
};
// The object space's older type numbers: directories 4, programs 3, files 2.
constexpr Kind kKinds[] = {{4, 0x35F02130u}, {4, 0x35F02131u}, {3, 0x35F02132u}, {2, 0x35F02133u}};

struct Reference {
    const char* text;
    char c;
};
constexpr Reference kReferences[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};

// The catalogue text in the process's language, else the built-in English one.
std::string descriptionText(uint32_t code) {
    error_status_t st = 0;
    char* text = ks_msg_get_msg_utf8(code, &st);
    std::string out;
    if (text != nullptr && st == 0) {
        out = text;
    } else if (const char* builtin = gtwmsg_builtin_text(code)) {
        out = builtin;
    }
    std::free(text);
    return out;
}

const std::string& description(int kind) {
    static const std::string texts[] = {descriptionText(kKinds[0].description),
                                        descriptionText(kKinds[1].description),
                                        descriptionText(kKinds[2].description),
                                        descriptionText(kKinds[3].description)};
    return texts[kind];
}

void escapeInto(std::string& out, const char* text) {
    for (; *text != '\0'; ++text) {
        const Reference* ref = nullptr;
        for (const auto& r : kReferences) {
            if (r.c == *text) {
                ref = &r;
            }
        }
        if (ref != nullptr) {
            out += ref->text;
        } else {
            out += *text;
        }
    }
}

// Reads the text from *at up to stop (not included), turning references back, into out (at
// most kGTWLsFieldMax characters and a terminator). False when the text is empty, or longer
// than the limit and cut is false; a longer text with cut is cut at the limit.
bool field(const char** at, char stop, char* out, bool cut) {
    const char* p = *at;
    int n = 0;
    while (*p != '\0' && *p != stop) {
        if (n == kGTWLsFieldMax) {
            if (!cut) {
                return false;
            }
            break;
        }
        char c = *p++;
        if (c == '&') {
            for (const auto& r : kReferences) {
                size_t len = std::strlen(r.text);
                if (std::strncmp(p - 1, r.text, len) == 0) {
                    c = r.c;
                    p += len - 1;
                    break;
                }
            }
        }
        out[n++] = c;
    }
    out[n] = '\0';
    *at = p;
    return n > 0;
}

const char* skipTo(const char* p, char c) {
    while (*p != '\0' && *p != c) {
        ++p;
    }
    return p;
}

const char* skipWhite(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') {
        ++p;
    }
    return p;
}

// The next quoted field after any text: skip to the opening quote, read, expect the closing
// quote and skip white space after it.
bool quoted(const char** at, char* out) {
    const char* p = skipTo(*at, '"');
    if (*p != '"') {
        return false;
    }
    ++p;
    if (!field(&p, '"', out, false) || *p != '"') {
        return false;
    }
    *at = skipWhite(p + 1);
    return true;
}

}  // namespace

extern "C" char* gtw_ls_cmd_generate_xml(const char* name, int kind, int attachable) {
    if (kind < 0 || kind > 3) {
        return nullptr;
    }
    std::string line = "<Object Type=\"" + std::to_string(kKinds[kind].type) + "\" Description=\"";
    escapeInto(line, description(kind).c_str());
    line += attachable != 0 ? "\" Attachable=\"true\">" : "\" Attachable=\"false\">";
    escapeInto(line, name != nullptr ? name : "");
    line += "</Object>";
    char* out = static_cast<char*>(std::malloc(line.size() + 1));
    if (out != nullptr) {
        std::memcpy(out, line.c_str(), line.size() + 1);
    }
    return out;
}

extern "C" uint32_t gtw_ls_cmd_parse_xml(const char* line, char* name, int* type,
                                         int* attachable, char* description) {
    if (line == nullptr || name == nullptr || type == nullptr || attachable == nullptr ||
        description == nullptr) {
        return GTW_S_SYS_INVALID;
    }
    const char* p = skipTo(line, '"');
    if (*p != '"') {
        return GTW_S_SYS_INVALID;
    }
    ++p;
    // Type codes are unsigned decimal numbers.
    char* end = nullptr;
    errno = 0;
    long value = *p >= '0' && *p <= '9' ? std::strtol(p, &end, 10) : -1;
    if (value < 0 || *end != '"' || errno == ERANGE || value > INT_MAX) {
        return GTW_S_SYS_INVALID;
    }
    p = skipWhite(end + 1);
    char flag[kGTWLsFieldMax + 1];
    if (!quoted(&p, description) || !quoted(&p, flag) || *p != '>') {
        return GTW_S_SYS_INVALID;
    }
    ++p;
    if (!field(&p, '<', name, true)) {
        return GTW_S_SYS_INVALID;
    }
    *type = static_cast<int>(value);
    *attachable = strcasecmp(flag, "true") == 0 ? 1 : 0;
    return 0;
}
