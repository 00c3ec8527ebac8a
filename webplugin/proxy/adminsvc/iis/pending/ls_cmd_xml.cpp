#include "webplugin/proxy/adminsvc/iis/pending/ls_cmd_xml.h"

namespace {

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

}  // namespace

std::string gtw_ls_cmd_generate_xml(const std::string& name, int type, bool attachable) {
    static const char* const kDescriptions[] = {"Directory", "Virtual Directory", "Program",
                                                "File"};
    const char* description = type >= 0 && type <= 3 ? kDescriptions[type] : "";
    return "<Object Type=\"" + std::to_string(type) + "\" Description=\"" + escape(description) +
           "\" Attachable=\"" + (attachable ? "true" : "false") + "\">" + escape(name) +
           "</Object>";
}
