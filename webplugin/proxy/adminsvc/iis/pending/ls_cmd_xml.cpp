/*
 * Writes and reads the one-line XML form of a listed object. The writer maps a kind to its type
 * code and description and escapes the texts; the reader walks the line with a single position
 * that expect moves past fixed text and field moves past a value and its end character. The two
 * must agree byte for byte, since the reader takes no other spacing, attribute order or escape.
 */
#include "webplugin/proxy/adminsvc/iis/pending/ls_cmd_xml.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Works character by character in one pass, so the ampersands it adds are not escaped again: a<b&c
// becomes a&lt;b&amp;c.
std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// The text up to the next `stop` from *at, unescaped, at most 250 characters; false when
// `stop` does not follow or an escape is not one the writer makes.
bool field(const std::string& line, size_t* at, char stop, std::string* out) {
    // Must hold the same five escapes as escape(), or lines from the writer would be refused.
    static const struct {
        const char* text;
        char c;
    } kEscapes[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    out->clear();
    size_t i = *at;
    while (i < line.size() && line[i] != stop) {
        if (line[i] == '&') {
            bool matched = false;
            for (const auto& e : kEscapes) {
                // Decoded characters are not scanned again, so &amp;lt; gives the text &lt; and
                // not a bare bracket.
                if (line.compare(i, strlen(e.text), e.text) == 0) {
                    out->push_back(e.c);
                    i += strlen(e.text);
                    matched = true;
                    break;
                }
            }
            if (!matched) {
                return false;
            }
        } else {
            out->push_back(line[i++]);
        }
        // Counts characters after decoding: 250 pass and the next one fails.
        if (out->size() > 250) {
            return false;
        }
    }
    // The line ended before the stop character, so the value is cut short.
    if (i >= line.size()) {
        return false;
    }
    *at = i + 1;
    return true;
}

// Moves the position only on a match.
bool expect(const std::string& line, size_t* at, const char* text) {
    if (line.compare(*at, strlen(text), text) != 0) {
        return false;
    }
    *at += strlen(text);
    return true;
}

}  // namespace

// On failure name and description may already be overwritten, while type and attachable are set
// only once everything has been accepted.
uint32_t gtw_ls_cmd_parse_xml(const std::string& line, std::string* name, int* type,
                              bool* attachable, std::string* description) {
    constexpr uint32_t kInvalid = 0x35F02035;
    size_t at = 0;
    std::string number;
    std::string flag;
    // Each field call also consumes its end character. The name's call has taken the opening
    // bracket of the closing tag, so the last comparison steps back by one, and as it runs to the
    // end of the line, trailing text is refused.
    if (!expect(line, &at, "<Object Type=\"") || !field(line, &at, '"', &number) ||
        !expect(line, &at, " Description=\"") || !field(line, &at, '"', description) ||
        !expect(line, &at, " Attachable=\"") || !field(line, &at, '"', &flag) ||
        !expect(line, &at, ">") || !field(line, &at, '<', name) || name->empty() ||
        line.compare(at - 1, std::string::npos, "</Object>") != 0) {
        return kInvalid;
    }
    char* end = nullptr;
    errno = 0;
    // At most nine digits are converted, so the value fits an int. An empty or longer number
    // becomes -1 and is refused below.
    long value = number.empty() || number.size() > 9 ? -1 : strtol(number.c_str(), &end, 10);
    if (value < 0 || end == nullptr || *end != '\0') {
        return kInvalid;
    }
    *type = static_cast<int>(value);
    *attachable = strcasecmp(flag.c_str(), "true") == 0;
    return 0;
}

std::string gtw_ls_cmd_generate_xml(const std::string& name, int type, bool attachable) {
    static const char* const kDescriptions[] = {"Directory", "Virtual Directory", "Program",
                                                "File"};
    // The type codes of the object space's object lines: directories 4, programs 3, files 2.
    static const int kTypeCodes[] = {4, 4, 3, 2};
    // A kind outside 0 to 3 still gives a line, with type 0 and an empty description; kind 2 gives
    // type 3 and Program.
    const bool known = type >= 0 && type <= 3;
    const char* description = known ? kDescriptions[type] : "";
    const int code = known ? kTypeCodes[type] : 0;
    return "<Object Type=\"" + std::to_string(code) + "\" Description=\"" + escape(description) +
           "\" Attachable=\"" + (attachable ? "true" : "false") + "\">" + escape(name) +
           "</Object>";
}
