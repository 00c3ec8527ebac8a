#include "webruntime/soap/vrwsoap_xml.h"

#include <expat.h>

#include <cstring>

namespace {

constexpr char kSep = '\x01';

struct ParseState {
    XML_Parser parser = nullptr;
    const VRWSOAPXmlLimits* limits = nullptr;
    std::unique_ptr<VRWSOAPNode> root;
    std::vector<VRWSOAPNode*> stack;
    size_t elements = 0;
    std::string error;
};

void split_name(const char* qname, std::string* uri, std::string* local) {
    const char* sep = strchr(qname, kSep);
    if (sep == nullptr) {
        uri->clear();
        local->assign(qname);
    } else {
        uri->assign(qname, static_cast<size_t>(sep - qname));
        local->assign(sep + 1);
    }
}

void fail(ParseState* s, const char* why) {
    if (s->error.empty()) {
        s->error = why;
    }
    XML_StopParser(s->parser, XML_FALSE);
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto* s = static_cast<ParseState*>(data);
    if (static_cast<int>(s->stack.size()) >= s->limits->maxDepth) {
        fail(s, "elements nested too deeply");
        return;
    }
    if (++s->elements > s->limits->maxElements) {
        fail(s, "too many elements");
        return;
    }
    auto node = std::make_unique<VRWSOAPNode>();
    split_name(name, &node->ns, &node->name);
    for (int i = 0; attrs[i] != nullptr; i += 2) {
        std::string key(attrs[i]);
        for (char& c : key) {
            if (c == kSep) {
                c = ' ';
            }
        }
        node->attributes.emplace_back(std::move(key), attrs[i + 1]);
    }
    VRWSOAPNode* raw = node.get();
    if (s->stack.empty()) {
        s->root = std::move(node);
    } else {
        s->stack.back()->children.push_back(std::move(node));
    }
    s->stack.push_back(raw);
}

void XMLCALL on_end(void* data, const XML_Char*) {
    auto* s = static_cast<ParseState*>(data);
    if (!s->stack.empty()) {
        s->stack.pop_back();
    }
}

void XMLCALL on_text(void* data, const XML_Char* text, int len) {
    auto* s = static_cast<ParseState*>(data);
    if (!s->stack.empty()) {
        s->stack.back()->text.append(text, static_cast<size_t>(len));
    }
}

void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    fail(static_cast<ParseState*>(data), "document type declarations are not accepted");
}

void XMLCALL on_entity_decl(void* data, const XML_Char*, int, const XML_Char*, int,
                            const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    fail(static_cast<ParseState*>(data), "entity declarations are not accepted");
}

int XMLCALL on_external_entity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                               const XML_Char*) {
    return XML_STATUS_ERROR;
}

}  // namespace

const VRWSOAPNode* VRWSOAPNode::child(std::string_view local) const {
    for (const auto& c : children) {
        if (c->name == local) {
            return c.get();
        }
    }
    return nullptr;
}

const VRWSOAPNode* VRWSOAPNode::child(std::string_view uri, std::string_view local) const {
    for (const auto& c : children) {
        if (c->name == local && c->ns == uri) {
            return c.get();
        }
    }
    return nullptr;
}

const std::string* VRWSOAPNode::attribute(std::string_view uri, std::string_view local) const {
    std::string key = uri.empty() ? std::string(local) : std::string(uri) + " " + std::string(local);
    for (const auto& a : attributes) {
        if (a.first == key) {
            return &a.second;
        }
    }
    return nullptr;
}

bool VRWSOAPNode::nil() const {
    const std::string* v = attribute(VRWSOAP_XSI_NS, "nil");
    return v != nullptr && (*v == "true" || *v == "1");
}

std::unique_ptr<VRWSOAPNode> vrwsoap_parse_xml(std::string_view document, std::string* error,
                                               const VRWSOAPXmlLimits& limits) {
    auto set_error = [error](const std::string& why) {
        if (error != nullptr) {
            *error = why;
        }
    };
    if (document.size() > limits.maxBytes) {
        set_error("document too large");
        return nullptr;
    }
    ParseState s;
    s.limits = &limits;
    s.parser = XML_ParserCreateNS(nullptr, kSep);
    if (s.parser == nullptr) {
        set_error("out of memory");
        return nullptr;
    }
    XML_SetUserData(s.parser, &s);
    XML_SetElementHandler(s.parser, on_start, on_end);
    XML_SetCharacterDataHandler(s.parser, on_text);
    XML_SetStartDoctypeDeclHandler(s.parser, on_doctype);
    XML_SetEntityDeclHandler(s.parser, on_entity_decl);
    XML_SetExternalEntityRefHandler(s.parser, on_external_entity);
    XML_SetParamEntityParsing(s.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_Status st = XML_Parse(s.parser, document.data(), static_cast<int>(document.size()), 1);
    if (st != XML_STATUS_OK) {
        if (s.error.empty()) {
            s.error = XML_ErrorString(XML_GetErrorCode(s.parser));
        }
        XML_ParserFree(s.parser);
        set_error(s.error);
        return nullptr;
    }
    XML_ParserFree(s.parser);
    if (!s.error.empty() || s.root == nullptr) {
        set_error(s.error.empty() ? "no document element" : s.error);
        return nullptr;
    }
    return std::move(s.root);
}

void vrwsoap_xml_escape(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                    out += '?';
                } else {
                    out += c;
                }
        }
    }
}

const VRWSOAPNode* vrwsoap_body_element(const VRWSOAPNode* envelope) {
    if (envelope == nullptr || envelope->name != "Envelope" || envelope->ns != VRWSOAP_ENV_NS) {
        return nullptr;
    }
    const VRWSOAPNode* body = envelope->child(VRWSOAP_ENV_NS, "Body");
    if (body == nullptr || body->children.empty()) {
        return nullptr;
    }
    return body->children.front().get();
}
