/*
 * Reads the metabase XML into a tree of nodes, writes such a tree back in one canonical form, and
 * keeps the current tree for the process in a single Metabase object. Expat drives the parse
 * through three callbacks that share a ParseState, and the first error found discards the whole
 * tree. load compares the file's inode, size and time with those it remembers and parses again
 * only on a difference; save replaces the file by renaming a finished temporary over it. load,
 * save and find take no lock themselves, and a reload destroys the nodes that earlier find calls
 * returned.
 */
#include "platform/adsi/metabase.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ksutil/text_file.h"

namespace {

constexpr uint16_t kBstr = 8, kBool = 11, kList = 0x2000 | 12;
// Counts open elements of each kind, with metabase as the first, so the 65th level is refused.
// This also bounds the recursion in write_node and clone for a parsed tree.
constexpr int kMaxDepth = 64;

// Ties a type's name in the file to its code in memory and, for numbers, to the inclusive range
// allowed. The range of string, bool and list is never consulted, because only the numeric branch
// calls parse_number.
struct TypeName {
    const char* name;
    uint16_t type;
    int64_t min, max;
};

// Names and codes are both unique here, so type_by_name and type_by_code undo each other and a
// type is written back under the name it was read with.
constexpr TypeName kTypes[] = {
    {"string", kBstr, 0, 0},
    {"bool", kBool, 0, 0},
    {"i1", 16, -128, 127},
    {"i2", 2, -32768, 32767},
    {"i4", 3, INT32_MIN, INT32_MAX},
    {"int", 22, INT32_MIN, INT32_MAX},
    {"ui1", 17, 0, 255},
    {"ui2", 18, 0, 65535},
    {"ui4", 19, 0, UINT32_MAX},
    {"uint", 23, 0, UINT32_MAX},
    {"list", kList, 0, 0},
};

const TypeName* type_by_name(const std::string& name) {
    for (const auto& t : kTypes)
        if (name == t.name)
            return &t;
    return nullptr;
}

const TypeName* type_by_code(uint16_t type) {
    for (const auto& t : kTypes)
        if (t.type == type)
            return &t;
    return nullptr;
}

// The state of one parse. For each element accepted, on_start pushes one entry on nodes and on_end
// pops one; a null entry marks an element that cannot hold nodes.
struct ParseState {
    XML_Parser parser = nullptr;
    MetabaseNode* root = nullptr;
    std::vector<MetabaseNode*> nodes;  // open nodes; back() receives children
    MetabaseProperty* list = nullptr;  // an open list property
    int depth = 0;
    bool sawRoot = false;
    std::string error;
};

const char* attribute(const XML_Char** attrs, const char* name) {
    // Expat passes names and values alternately and ends the array with a null, hence the step of
    // two.
    for (int i = 0; attrs[i] != nullptr; i += 2)
        if (strcmp(attrs[i], name) == 0)
            return attrs[i + 1];
    return nullptr;
}

void fail(ParseState* s, const std::string& why) {
    // Only the first message is kept. Expat can still deliver the end of an empty element after
    // being stopped, and a later failure must not hide the original one or its line.
    if (s->error.empty())
        s->error = "line " + std::to_string(XML_GetCurrentLineNumber(s->parser)) + ": " + why;
    XML_StopParser(s->parser, XML_FALSE);
}

bool parse_number(const std::string& text, const TypeName& t, int64_t* out) {
    // Twenty characters hold the longest 64-bit value with its sign, so longer text is refused
    // before conversion.
    if (text.empty() || text.size() > 20)
        return false;
    char* end = nullptr;
    // strtoll reports overflow only through errno and does not clear it on success, so an old
    // value would look like a failure.
    errno = 0;
    const long long v = strtoll(text.c_str(), &end, 10);
    // Trailing characters and values outside the type's range fail alike: "12x" stops at the x,
    // and 256 is above the ui1 maximum of 255.
    if (errno != 0 || *end != 0 || v < t.min || v > t.max)
        return false;
    *out = v;
    return true;
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto* s = static_cast<ParseState*>(data);
    if (++s->depth > kMaxDepth)
        return fail(s, "nodes nested too deeply");
    const std::string element = name;
    if (!s->sawRoot) {
        if (element != "metabase")
            return fail(s, "the document is not a metabase");
        s->sawRoot = true;
        s->nodes.push_back(s->root);
        return;
    }
    // An open list is tested before the general cases, so a node or property inside it gets the
    // list's own message.
    if (s->list != nullptr) {
        const char* value = attribute(attrs, "value");
        if (element != "item" || value == nullptr)
            return fail(s, "a list holds only <item value=\"...\"/>");
        s->list->value.list.push_back(value);
        // Keeps the stack level with on_end, which pops once for an item as well.
        s->nodes.push_back(nullptr);  // the item's own level
        return;
    }
    MetabaseNode* parent = s->nodes.empty() ? nullptr : s->nodes.back();
    // The top entry is null inside a property, so a node placed in a string property, for example,
    // is refused here.
    if (parent == nullptr)
        return fail(s, "<" + element + "> is not allowed here");
    if (element == "node") {
        const char* cls = attribute(attrs, "class");
        const char* nm = attribute(attrs, "name");
        if (cls == nullptr || nm == nullptr || *cls == 0 || *nm == 0 || strchr(nm, '/') != nullptr)
            return fail(s, "a node needs a class and a name without \"/\"");
        if (parent->child(nm) != nullptr)
            return fail(s, std::string("a second node named \"") + nm + "\"");
        auto node = std::make_unique<MetabaseNode>();
        node->cls = cls;
        node->name = nm;
        // The raw pointer stays good after the move below, and when children grows, because the
        // unique_ptr moves while the node itself stays where it is.
        s->nodes.push_back(node.get());
        parent->children.push_back(std::move(node));
        return;
    }
    if (element == "property") {
        const char* nm = attribute(attrs, "name");
        const char* type = attribute(attrs, "type");
        const TypeName* t = type != nullptr ? type_by_name(type) : nullptr;
        if (nm == nullptr || *nm == 0 || t == nullptr)
            return fail(s, "a property needs a name and a known type");
        if (parent->property(nm) != nullptr)
            return fail(s, std::string("a second property named \"") + nm + "\"");
        MetabaseProperty p;
        p.name = nm;
        p.value.type = t->type;
        const char* value = attribute(attrs, "value");
        if (t->type == kList) {
            if (value != nullptr)
                return fail(s, "a list property takes items, not a value");
        } else if (value == nullptr) {
            return fail(s, std::string("the property \"") + nm + "\" has no value");
        } else if (t->type == kBstr) {
            p.value.text = value;
        } else if (t->type == kBool) {
            if (strcmp(value, "true") != 0 && strcmp(value, "false") != 0)
                return fail(s, std::string("the property \"") + nm + "\" is not true or false");
            p.value.flag = strcmp(value, "true") == 0;
        } else if (!parse_number(value, *t, &p.value.number)) {
            return fail(s, std::string("the property \"") + nm + "\" is not a " + t->name);
        }
        parent->properties.push_back(std::move(p));
        // The pointer is taken after the push, when the property has its final place. It stays
        // valid while the list is open, since only items are accepted until on_end clears it and
        // so no further property can make the vector move.
        s->list = t->type == kList ? &parent->properties.back() : nullptr;
        s->nodes.push_back(nullptr);  // a property holds no nodes
        return;
    }
    fail(s, "unknown element <" + element + ">");
}

void XMLCALL on_end(void* data, const XML_Char* name) {
    auto* s = static_cast<ParseState*>(data);
    --s->depth;
    if (strcmp(name, "property") == 0)
        s->list = nullptr;
    // The guard covers a document whose first element was refused: nothing was pushed for it, but
    // its end may still be reported.
    if (!s->nodes.empty())
        s->nodes.pop_back();
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
    auto* s = static_cast<ParseState*>(data);
    // Values live in attributes, so only the white space used for layout is allowed between
    // elements. The text has no terminating NUL, so length sets the limit.
    for (int i = 0; i < length; ++i)
        if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r')
            return fail(s, "text outside a value");
}

void escape(std::string* out, const std::string& text) {
    // Bytes are read as unsigned so that those of multi-byte UTF-8 characters, 0x80 and up, are
    // copied as they are and do not count as below 0x20.
    for (unsigned char c : text) {
        switch (c) {
            case '&': *out += "&amp;"; break;
            case '<': *out += "&lt;"; break;
            case '>': *out += "&gt;"; break;
            case '"': *out += "&quot;"; break;
            default:
                // A raw newline or tab in an attribute would be read back as a space; as a numeric
                // reference, 10 for a newline, it survives the round trip.
                if (c < 0x20) {
                    *out += "&#" + std::to_string(c) + ";";
                } else {
                    *out += static_cast<char>(c);
                }
        }
    }
}

// Writes a node with its properties first and its children after them, one level deeper. A node
// without either is closed in its opening tag, so the closing tag at the end is written under the
// opposite condition.
void write_node(std::string* out, const MetabaseNode& node, int level) {
    const std::string indent(static_cast<size_t>(level) * 2, ' ');
    *out += indent + "<node class=\"";
    escape(out, node.cls);
    *out += "\" name=\"";
    escape(out, node.name);
    *out += node.properties.empty() && node.children.empty() ? "\"/>\n" : "\">\n";
    for (const auto& p : node.properties) {
        const TypeName* t = type_by_code(p.value.type);
        *out += indent + "  <property name=\"";
        escape(out, p.name);
        *out += std::string("\" type=\"") + (t != nullptr ? t->name : "string") + "\"";
        if (p.value.type == kList) {
            // Closed in place without a value attribute, which on_start reads back as an empty
            // list.
            if (p.value.list.empty()) {
                *out += "/>\n";
                continue;
            }
            *out += ">";
            for (const auto& item : p.value.list) {
                *out += "<item value=\"";
                escape(out, item);
                *out += "\"/>";
            }
            *out += "</property>\n";
            continue;
        }
        *out += " value=\"";
        // A code that is not in kTypes is declared as a string above, so its text is written to
        // match.
        if (p.value.type == kBstr || t == nullptr)
            escape(out, p.value.text);
        else if (p.value.type == kBool)
            *out += p.value.flag ? "true" : "false";
        else
            *out += std::to_string(p.value.number);
        *out += "\"/>\n";
    }
    for (const auto& c : node.children)
        write_node(out, *c, level + 1);
    if (!node.properties.empty() || !node.children.empty())
        *out += indent + "</node>\n";
}

int64_t mtime_ns(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::string g_path;
// Separate from the path because an empty path is a real setting: once setPath has been called,
// the environment is no longer asked.
bool g_pathSet = false;

}  // namespace

bool metabase_names_equal(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Returns the first match, or null. The node stays owned by its parent, so the pointer ends with
// the tree.
MetabaseNode* MetabaseNode::child(const std::string& n) const {
    for (const auto& c : children)
        if (metabase_names_equal(c->name, n))
            return c.get();
    return nullptr;
}

// The result points into the vector, so a setProperty call that appends may invalidate it.
const MetabaseProperty* MetabaseNode::property(const std::string& n) const {
    for (const auto& p : properties)
        if (metabase_names_equal(p.name, n))
            return &p;
    return nullptr;
}

// An existing property keeps its place and its stored spelling and only the value changes; a new
// one goes to the end under the spelling given.
void MetabaseNode::setProperty(const std::string& n, const MetabaseValue& value) {
    for (auto& p : properties)
        if (metabase_names_equal(p.name, n)) {
            p.value = value;
            return;
        }
    properties.push_back({n, value});
}

// Children are held by unique_ptr and cannot simply be copied, so the subtree is rebuilt node by
// node and shares nothing with the source.
std::unique_ptr<MetabaseNode> MetabaseNode::clone() const {
    auto copy = std::make_unique<MetabaseNode>();
    copy->cls = cls;
    copy->name = name;
    copy->properties = properties;
    for (const auto& c : children)
        copy->children.push_back(c->clone());
    return copy;
}

bool metabase_parse(const std::string& text, MetabaseNode* root, std::string* error) {
    *root = MetabaseNode();
    ParseState s;
    s.root = root;
    s.parser = XML_ParserCreate("UTF-8");
    if (s.parser == nullptr) {
        *error = "out of memory";
        return false;
    }
    XML_SetUserData(s.parser, &s);
    XML_SetElementHandler(s.parser, on_start, on_end);
    XML_SetCharacterDataHandler(s.parser, on_text);
    const bool ok = XML_Parse(s.parser, text.data(), static_cast<int>(text.size()), XML_TRUE) ==
                    XML_STATUS_OK;
    // An error set by a callback wins. Otherwise the failure is in the XML itself, such as a
    // mismatched tag, and expat's text and line are used; both must be read before the parser is
    // freed.
    if (!ok && s.error.empty())
        s.error = "line " + std::to_string(XML_GetCurrentLineNumber(s.parser)) + ": " +
                  XML_ErrorString(XML_GetErrorCode(s.parser));
    XML_ParserFree(s.parser);
    if (!s.error.empty()) {
        *error = s.error;
        *root = MetabaseNode();
        return false;
    }
    return true;
}

std::string metabase_write(const MetabaseNode& root) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metabase>\n";
    // The metabase element takes the place of the root, so the root's children start at level 1,
    // indented by two spaces.
    for (const auto& c : root.children)
        write_node(&out, *c, 1);
    out += "</metabase>\n";
    return out;
}

bool metabase_split_path(const std::string& path, std::vector<std::string>* components) {
    components->clear();
    if (path.size() < 6 || strncasecmp(path.c_str(), "IIS://", 6) != 0)
        return false;
    size_t at = 6;
    // The limit includes the end of the text so that a trailing slash, or the bare prefix, yields
    // an empty part and is refused like a doubled slash.
    while (at <= path.size()) {
        const size_t slash = path.find('/', at);
        const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (part.empty())
            return false;
        components->push_back(part);
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    return !components->empty();
}

Metabase& Metabase::instance() {
    static Metabase m;
    return m;
}

void Metabase::setPath(const std::string& path) {
    Metabase& m = instance();
    auto held = m.lock();
    g_path = path;
    g_pathSet = true;
    // Forces the next load to read the file even if the new path equals the old one.
    m.m_loaded = false;
}

HRESULT Metabase::load() {
    std::string path = g_path;
    if (!g_pathSet) {
        const char* env = getenv("KS_IIS_SITE_FILE");
        path = env != nullptr ? env : "";
    }
    // Cleared first, so a message left after load belongs to that call and not to an earlier one.
    m_lastError.clear();
    if (path.empty()) {
        m_root = MetabaseNode();
        m_loaded = false;
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        m_root = MetabaseNode();
        m_loaded = false;
        return errno == EACCES ? E_ACCESSDENIED : HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    }
    // An unchanged file keeps the tree and the node pointers into it. Inode, size and time are
    // compared together, so a replacement of equal size is still noticed through the other two.
    if (m_loaded && path == m_path && st.st_ino == m_inode && st.st_size == m_size &&
        mtime_ns(st) == m_mtimeNs)
        return S_OK;
    std::string text;
    if (!ks_read_text_file(path, &text)) {
        // Copied at once, because the string work that follows may change errno.
        const int error = errno;
        m_lastError = "The metabase file " + path + " cannot be read: " + strerror(error);
        m_root = MetabaseNode();
        m_loaded = false;
        return error == EACCES ? E_ACCESSDENIED : HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    }
    std::string why;
    if (!metabase_parse(text, &m_root, &why)) {
        m_lastError = "The metabase file " + path + " is not valid: " + why;
        // The parse has already emptied the tree; with this flag down, save refuses to write that
        // emptiness over the faulty file, and the next load tries again.
        m_loaded = false;
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    m_path = path;
    m_loaded = true;
    // The stamp was taken before the read. If the file changed in between, the stamp is the older
    // one and the next load reads again.
    m_inode = st.st_ino;
    m_size = st.st_size;
    m_mtimeNs = mtime_ns(st);
    return S_OK;
}

HRESULT Metabase::save() {
    if (!m_loaded)
        return E_FAIL;
    const std::string text = metabase_write(m_root);
    struct stat old {};
    // mkostemp creates a file for the owner only, so the old file's permission bits are carried
    // over, or 0644 if there is none.
    const mode_t mode = stat(m_path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    // The temporary sits in the same directory because rename cannot move a file across file
    // systems.
    std::string temp = m_path + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return E_ACCESSDENIED;
    size_t done = 0;
    bool ok = fchmod(fd, mode) == 0;
    // write may take only part of the text, so the loop goes on from done. An interrupted call is
    // repeated; an error or a count of zero ends the loop as a failure.
    while (ok && done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    // The data is forced out before the rename, so a crash cannot leave the final name on a file
    // whose contents were never stored.
    ok = ok && fsync(fd) == 0;
    // close stands first so that it runs even after an earlier step has failed.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), m_path.c_str()) != 0) {
        unlink(temp.c_str());
        return E_ACCESSDENIED;
    }
    struct stat st {};
    // Remembers the stamp of the file just written, so the next load does not take this save for a
    // foreign change and reparse it. If stat fails, the old stamp stays and the file is read
    // again.
    if (stat(m_path.c_str(), &st) == 0) {
        m_inode = st.st_ino;
        m_size = st.st_size;
        m_mtimeNs = mtime_ns(st);
    }
    return S_OK;
}

// Walks down one child per component, ignoring case. No components give the root itself, and the
// first name not found gives null.
MetabaseNode* Metabase::find(const std::vector<std::string>& components) {
    MetabaseNode* at = &m_root;
    for (const auto& c : components) {
        at = at->child(c);
        if (at == nullptr)
            return nullptr;
    }
    return at;
}
