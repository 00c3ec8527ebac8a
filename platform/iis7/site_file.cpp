#include "platform/iis7/site_file.h"

#include <cctype>
#include <map>

namespace {

struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    bool closing = false;
};

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        static const std::pair<const char*, char> entities[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        bool done = false;
        for (const auto& [text, c] : entities) {
            const std::string e = text;
            if (s.compare(i, e.size(), e) == 0) {
                out += c;
                i += e.size() - 1;
                done = true;
                break;
            }
        }
        if (!done)
            out += '&';
    }
    return out;
}

// Reads the element starting at text[at] == '<'; false when it is malformed.
bool read_element(const std::string& text, size_t& at, Element* e) {
    size_t i = at + 1;
    if (i < text.size() && (text[i] == '?' || text[i] == '!')) {
        const std::string end = text[i] == '!' && text.compare(i, 3, "!--") == 0 ? "-->" : ">";
        size_t close = text.find(end, i);
        if (close == std::string::npos)
            return false;
        at = close + end.size();
        e->name.clear();
        return true;
    }
    if (i < text.size() && text[i] == '/') {
        e->closing = true;
        ++i;
    }
    size_t start = i;
    while (i < text.size() && (isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' || text[i] == '-'))
        ++i;
    e->name = text.substr(start, i - start);
    if (e->name.empty())
        return false;
    for (;;) {
        while (i < text.size() && isspace(static_cast<unsigned char>(text[i])))
            ++i;
        if (i >= text.size())
            return false;
        if (text[i] == '>' || (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '>')) {
            at = i + (text[i] == '>' ? 1 : 2);
            return true;
        }
        size_t ns = i;
        while (i < text.size() && (isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' || text[i] == '-'))
            ++i;
        std::string key = text.substr(ns, i - ns);
        if (key.empty() || i + 1 >= text.size() || text[i] != '=' ||
            (text[i + 1] != '"' && text[i + 1] != '\''))
            return false;
        const char quote = text[i + 1];
        size_t close = text.find(quote, i + 2);
        if (close == std::string::npos)
            return false;
        e->attributes[key] = unescape(text.substr(i + 2, close - i - 2));
        i = close + 1;
    }
}

}  // namespace

bool iis_standin_parse_sites(const std::string& text, IISStandinConfig* out, std::string* error) {
    size_t at = 0;
    IISStandinSite* site = nullptr;
    while ((at = text.find('<', at)) != std::string::npos) {
        const size_t begin = at;
        Element e;
        if (!read_element(text, at, &e)) {
            size_t line = 1;
            for (size_t i = 0; i < begin; ++i)
                line += text[i] == '\n';
            *error = "malformed element at line " + std::to_string(line);
            return false;
        }
        if (e.closing) {
            if (e.name == "site")
                site = nullptr;
            continue;
        }
        if (e.name == "module" || e.name == "add") {
            auto it = e.attributes.find("image");
            if (it != e.attributes.end())
                out->modules.push_back(it->second);
        } else if (e.name == "site") {
            out->sites.emplace_back();
            site = &out->sites.back();
            site->name = e.attributes["name"];
            const std::string& id = e.attributes["id"];
            site->id = id.empty() ? static_cast<int>(out->sites.size()) : atoi(id.c_str());
            site->host = e.attributes["host"];
            site->root = e.attributes["physicalPath"];
        } else if (e.name == "forward" && site != nullptr) {
            const int port = atoi(e.attributes["port"].c_str());
            const std::string& prefix = e.attributes["prefix"];
            if (prefix.empty() || prefix[0] != '/' || port <= 0 || port > 65535) {
                *error = "a forward needs a prefix beginning with / and a port";
                return false;
            }
            site->forwards.push_back({prefix, port});
        } else if ((e.name == "virtualDirectory" || e.name == "webDirectory") && site != nullptr) {
            std::string path = e.attributes["path"];
            while (!path.empty() && path.back() == '/')
                path.pop_back();
            if (path.empty() && e.name == "virtualDirectory") {
                site->root = e.attributes["physicalPath"];
            } else if (!path.empty()) {
                if (path[0] != '/')
                    path = "/" + path;
                site->directories.push_back(
                    {path, e.attributes["physicalPath"], e.name == "virtualDirectory"});
            }
        }
    }
    for (const auto& s : out->sites)
        if (s.name.empty()) {
            *error = "a site without a name";
            return false;
        }
    return true;
}
