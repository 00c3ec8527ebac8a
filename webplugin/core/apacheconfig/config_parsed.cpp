#include "webplugin/core/apacheconfig/config_parsed.h"

#include <cstring>

#include "webplugin/core/apacheconfig/config_raw.h"
#include "webplugin/core/msg/status.h"
#include "serviceability/base/gtw_assert.h"

namespace {

constexpr int kLineBuffer = 256;

bool isWhite(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char* skipWhite(char* text) {
    while (isWhite(*text)) {
        ++text;
    }
    return text;
}

// The first "#" that is not inside double quotes; null when there is none.
char* commentStart(char* text) {
    bool quoted = false;
    for (char* p = text; *p != '\0'; ++p) {
        if (*p == '"') {
            quoted = !quoted;
        } else if (*p == '\\' && quoted && p[1] != '\0') {
            ++p;
        } else if (*p == '#' && !quoted) {
            return p;
        }
    }
    return nullptr;
}

}  // namespace

GTWApacheConfigFileNode::GTWApacheConfigFileNode(char* text) {
    if (parseLine(text) != 0) {
        reset();
    }
}

char* GTWApacheConfigFileNode::chewWhiteSpace(char* text) {
    size_t n = std::strlen(text);
    while (n > 1 && isWhite(text[n - 1])) {
        text[--n] = '\0';
    }
    return skipWhite(text);
}

uint32_t GTWApacheConfigFileNode::reset() {
    m_directive.clear();
    m_value.clear();
    m_comment.clear();
    m_file.clear();
    m_type = apache_config_none;
    m_line = 0;
    return 0;
}

uint32_t GTWApacheConfigFileNode::parseLine(char* text) {
    GTW_ASSERT(text);
    reset();
    if (char* lf = std::strchr(text, '\n')) {
        *lf = '\0';
    }
    char* p = chewWhiteSpace(text);
    bool comment = *p == '#';
    if (char* hash = commentStart(p)) {
        if (hash[1] != '\0' && !m_comment.assign(hash + 1)) {
            return GTW_S_NO_MEMORY;
        }
        *hash = '\0';
        p = chewWhiteSpace(p);
    }
    if (comment) {
        m_type = apache_config_comment;
        return 0;
    }
    size_t n = std::strlen(p);
    if (n > 1 && p[0] == '<' && p[n - 1] == '>') {
        m_type = apache_config_section;
        p[n - 1] = '\0';
        p = chewWhiteSpace(p + 1);
    } else {
        m_type = apache_config_directive;
    }
    if (*p == '\0') {
        return 0;
    }
    char* end = p;
    while (*end != '\0' && !isWhite(*end)) {
        ++end;
    }
    if (!m_directive.assign(p, static_cast<int32_t>(end - p))) {
        return GTW_S_NO_MEMORY;
    }
    char* value = skipWhite(end);
    if (*value != '\0' && !m_value.assign(value)) {
        return GTW_S_NO_MEMORY;
    }
    return 0;
}

uint32_t GTWApacheConfigFileNode::getValues(GTWLCPStringRef* directive,
                                            GTWLCPStringRef* value) const {
    GTW_ASSERT(directive && value);
    directive->set(m_directive);
    value->set(m_value);
    return 0;
}

uint32_t GTWApacheConfigFileNode::getLine(GTWLCPString* out) const {
    GTW_ASSERT(out);
    if (m_type == apache_config_none) {
        return GTW_S_NOT_AVAILABLE;
    }
    out->clear();
    bool ok = true;
    switch (m_type) {
        case apache_config_section:
            ok = out->append('<') && out->append(m_directive) && out->append(' ') &&
                 out->append(m_value) && out->append('>');
            break;
        case apache_config_directive:
            ok = out->append(m_directive) && out->append(' ') && out->append(m_value);
            break;
        case apache_config_comment:
            ok = out->append("# ") && out->append(m_comment);
            break;
        default:
            break;
    }
    if (ok && m_type != apache_config_comment && m_comment.getLen() > 0) {
        ok = out->append(" # ") && out->append(m_comment);
    }
    return ok ? 0 : GTW_S_NO_MEMORY;
}

uint32_t GTWApacheConfigFileNode::removeQuotes(GTWLCPStringRef* value) {
    int32_t n = m_value.getLen();
    const char* v = m_value.getData();
    if (n >= 2 && v[0] == '"' && v[n - 1] == '"') {
        GTWLCPString inner(v + 1, n - 2);
        if (!m_value.assign(inner)) {
            return GTW_S_NO_MEMORY;
        }
    }
    if (value != nullptr) {
        value->set(m_value);
    }
    return 0;
}

uint32_t GTWApacheConfigFileNode::setPosition(const GTWLCPStringRef& file, int32_t line) {
    if (!m_file.assign(file)) {
        return GTW_S_NO_MEMORY;
    }
    m_line = line;
    return 0;
}

uint32_t GTWApacheConfigFileNode::getPosition(GTWLCPString* file, int32_t* line) const {
    GTW_ASSERT(file && line);
    if (m_line < 1) {
        return GTW_S_NOT_INITIALIZED;
    }
    if (!file->assign(m_file)) {
        return GTW_S_NO_MEMORY;
    }
    *line = m_line;
    return 0;
}

uint32_t GTWApacheConfigFileParsed::setConfigFile(const GTWLCPStringRef& name) {
    m_configFile.assign(name.getData(), static_cast<size_t>(name.getLen()));
    return 0;
}

uint32_t GTWApacheConfigFileParsed::registerDirective(const GTWLCPStringRef& name,
                                                      bool recordPosition) {
    m_registered.push_back({std::string(name.getData(), static_cast<size_t>(name.getLen())),
                            recordPosition});
    return 0;
}

uint32_t GTWApacheConfigFileParsed::parseFile() {
    if (m_configFile.empty()) {
        return GTW_S_NOT_AVAILABLE;
    }
    GTWApacheConfigFileRaw raw(GTWLCPStringRef(m_configFile.c_str()));
    char line[kLineBuffer];
    GTWApacheConfigFileNode node;
    uint32_t st = 0;
    while ((st = raw.getLine(line, sizeof line)) == 0) {
        node.parseLine(line);
        apache_config_line_type type = node.getType();
        if (type != apache_config_section && type != apache_config_directive) {
            continue;
        }
        GTWLCPStringRef directive;
        GTWLCPStringRef value;
        node.getValues(&directive, &value);
        std::string name(directive.getData(), static_cast<size_t>(directive.getLen()));
        for (const auto& reg : m_registered) {
            if (reg.name != name) {
                continue;
            }
            auto kept = std::make_unique<GTWApacheConfigFileNode>(node);
            if (reg.recordPosition) {
                GTWLCPString file;
                int32_t number = 0;
                st = raw.getCurrentPosition(&file, &number, false);
                if (st == 0) {
                    st = kept->setPosition(file, number);
                }
                if (st != 0) {
                    return st;
                }
            }
            m_nodes.push_back(std::move(kept));
            break;
        }
        if (type == apache_config_directive && name == "ServerRoot") {
            GTWLCPStringRef root;
            st = node.removeQuotes(&root);
            if (st == 0) {
                st = raw.setServerRoot(root);
            }
            if (st != 0) {
                return st;
            }
        }
    }
    if (st != GTW_S_EOF) {
        return st;
    }
    raw.closeFile();
    GTWLCPString file;
    return raw.getEOFPosition(&file, &m_endLine);
}

bool GTWApacheConfigFileParsed::iterNext(GTWApacheConfigFileNode** node) {
    GTW_ASSERT(node);
    if (m_iter >= m_nodes.size()) {
        return false;
    }
    *node = m_nodes[m_iter++].get();
    return true;
}

uint32_t GTWApacheConfigFileParsed::getEOFLineNumber(int32_t* line) const {
    GTW_ASSERT(line);
    if (m_endLine < 1) {
        return GTW_S_NOT_INITIALIZED;
    }
    *line = m_endLine;
    return 0;
}
