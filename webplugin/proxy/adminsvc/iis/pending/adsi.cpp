/*
 * Builds an in-memory tree of metabase nodes from the site file and answers lookups on it.
 * GTWADSI::initialize parses the file and fills one process-wide node list; GTWADObject::open then
 * finds a node by its full path and keeps its index, which the getters use. An object therefore
 * has to be opened after initialize, and opened again once the list has been rebuilt. Nothing here
 * locks the list.
 */
#include "webplugin/proxy/adminsvc/iis/pending/adsi.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/iis7/site_file.h"

namespace {

// Children are indexes into g_nodes, not pointers, because adding a node may move the whole
// vector.
struct Node {
    std::string name, cls, path;  // path: the metabase path
    std::map<std::string, std::string> properties;
    std::vector<int> children;
};

// Null until initialize has parsed a site file, and again after shutdown; open then finds no
// object.
std::vector<Node>* g_nodes = nullptr;
const char kRoot[] = "IIS://LocalHost/W3SVC";

int add(int parent, const std::string& name, const std::string& cls) {
    Node n;
    n.name = name;
    n.cls = cls;
    n.path = parent < 0 ? name : (*g_nodes)[static_cast<size_t>(parent)].path + "/" + name;
    g_nodes->push_back(n);
    const int id = static_cast<int>(g_nodes->size()) - 1;
    if (parent >= 0)
        (*g_nodes)[static_cast<size_t>(parent)].children.push_back(id);
    return id;
}

int child(int parent, const std::string& name) {
    for (int c : (*g_nodes)[static_cast<size_t>(parent)].children)
        if ((*g_nodes)[static_cast<size_t>(c)].name == name)
            return c;
    return -1;
}

}  // namespace

uint32_t GTWADSI::initialize() {
    // Dropping the old list first means a failed initialize leaves no nodes from an earlier file.
    shutdown();
    const char* file = getenv("KS_IIS_SITE_FILE");
    if (file == nullptr || *file == 0)
        return 0x35F02002u;
    std::ifstream in(file);
    if (!in)
        return 0x35F02004u;
    std::stringstream text;
    text << in.rdbuf();
    IISStandinConfig config;
    std::string error;
    if (!iis_standin_parse_sites(text.str(), &config, &error))
        return 0x35F023C2u;
    g_nodes = new std::vector<Node>;
    const int w3svc = add(-1, kRoot, "IIsWebService");
    for (const auto& site : config.sites) {
        const int s = add(w3svc, std::to_string(site.id), "IIsWebServer");
        (*g_nodes)[static_cast<size_t>(s)].properties["ServerComment"] = site.name;
        const int root = add(s, "Root", "IIsWebVirtualDir");
        (*g_nodes)[static_cast<size_t>(root)].properties["Path"] = site.root;
        for (const auto& d : site.directories) {
            // Each segment of the path is a level; only the last one is this directory.
            int at = root;
            // Starts after the leading slash. For /docs/img the first round takes docs (slash at
            // 5), the next starts at 6 and takes img as the last segment.
            size_t from = 1;
            for (;;) {
                const size_t slash = d.path.find('/', from);
                const std::string seg = d.path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
                const bool last = slash == std::string::npos;
                // Reusing an existing level keeps /a and /a/b on one node for a, whichever comes
                // first in the file.
                int next = child(at, seg);
                if (next < 0)
                    next = add(at, seg, last ? (d.virtualDir ? "IIsWebVirtualDir" : "IIsWebDirectory")
                                             : "IIsObject");
                if (last) {
                    auto& n = (*g_nodes)[static_cast<size_t>(next)];
                    // The node may have been made as a mere IIsObject level by a deeper path, so
                    // its class is set here even when it already existed.
                    n.cls = d.virtualDir ? "IIsWebVirtualDir" : "IIsWebDirectory";
                    if (d.virtualDir)
                        n.properties["Path"] = d.physicalPath;
                    break;
                }
                at = next;
                from = slash + 1;
            }
        }
    }
    // Levels made only on the way to a directory do not exist as objects of their own.
    return 0;
}

void GTWADSI::shutdown() {
    delete g_nodes;
    g_nodes = nullptr;
}

// Compares whole paths exactly, case included. The node is reset first, so after a failed open the
// getters report failure instead of the previous object.
uint32_t GTWADObject::open(const std::string& path) {
    m_node = -1;
    if (g_nodes == nullptr)
        return GTW_S_AD_NO_OBJECT;
    // IIsObject levels are passed over, so a path that only leads to a directory counts as no
    // object.
    for (size_t i = 0; i < g_nodes->size(); ++i)
        if ((*g_nodes)[i].path == path && (*g_nodes)[i].cls != "IIsObject") {
            m_node = static_cast<int>(i);
            return 0;
        }
    return GTW_S_AD_NO_OBJECT;
}

uint32_t GTWADObject::getClass(std::string* out) const {
    if (m_node < 0)
        return 0x35F02002u;
    *out = (*g_nodes)[static_cast<size_t>(m_node)].cls;
    return 0;
}

uint32_t GTWADObject::getName(std::string* out) const {
    if (m_node < 0)
        return 0x35F02002u;
    *out = (*g_nodes)[static_cast<size_t>(m_node)].name;
    return 0;
}

uint32_t GTWADObject::getProperty(const std::string& name, std::string* out) const {
    if (m_node < 0)
        return 0x35F02002u;
    const auto& p = (*g_nodes)[static_cast<size_t>(m_node)].properties;
    auto it = p.find(name);
    if (it == p.end())
        return 0x35F02002u;
    *out = it->second;
    return 0;
}

uint32_t GTWADObject::getChildren(std::vector<std::string>* names) const {
    names->clear();
    if (m_node < 0)
        return 0x35F02002u;
    // Names come in the order the nodes were added and include IIsObject levels, which open does
    // not find.
    for (int c : (*g_nodes)[static_cast<size_t>(m_node)].children)
        names->push_back((*g_nodes)[static_cast<size_t>(c)].name);
    return 0;
}
