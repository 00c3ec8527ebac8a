#include "platform/iis7/site_file.h"

#include <cstdlib>

namespace {

// The pointer leads into the node, so it is good only while the tree lives unchanged.
const std::string* text_of(const MetabaseNode& node, const char* name) {
    const MetabaseProperty* p = node.property(name);
    return p != nullptr && p->value.type == 8 ? &p->value.text : nullptr;
}

const std::vector<std::string>* list_of(const MetabaseNode& node, const char* name) {
    const MetabaseProperty* p = node.property(name);
    return p != nullptr && p->value.type == (0x2000 | 12) ? &p->value.list : nullptr;
}

// Lists a parent before its children and extends the path on the way down: "app" with a child
// "img" gives "/app" and "/app/img". A child of another class is skipped together with all below
// it.
void directories(const MetabaseNode& node, const std::string& path, IISStandinSite* site) {
    for (const auto& c : node.children) {
        const bool vdir = metabase_names_equal(c->cls, "IIsWebVirtualDir");
        if (!vdir && !metabase_names_equal(c->cls, "IIsWebDirectory"))
            continue;
        const std::string at = path + "/" + c->name;
        const std::string* physical = text_of(*c, "Path");
        site->directories.push_back({at, vdir && physical != nullptr ? *physical : "", vdir});
        directories(*c, at, site);
    }
}

// Takes 1 to 65535 and leaves port alone on failure. "8080" passes; "80x" fails because strtol
// stops at the "x".
bool to_port(const std::string& text, int* port) {
    char* end = nullptr;
    const long n = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || n <= 0 || n > 65535)
        return false;
    *port = static_cast<int>(n);
    return true;
}

}  // namespace

bool iis_standin_sites_from_metabase(const MetabaseNode& root, IISStandinConfig* out, std::string* error) {
    *out = IISStandinConfig();
    const MetabaseNode* host = root.child("LocalHost");
    if (host == nullptr)
        return true;
    if (const MetabaseNode* modules = host->child("GlobalModules"))
        for (const auto& m : modules->children) {
            // An installed module that is taken off the sites ("Enabled" false) is not loaded.
            const MetabaseProperty* enabled = m->property("Enabled");
            // A missing "Enabled", or one of another type, counts as enabled.
            if (enabled != nullptr && enabled->value.type == 11 && !enabled->value.flag)
                continue;
            if (const std::string* image = text_of(*m, "Image"))
                out->modules.push_back(*image);
        }
    const MetabaseNode* w3svc = host->child("W3SVC");
    if (w3svc == nullptr)
        return true;
    for (const auto& s : w3svc->children) {
        if (!metabase_names_equal(s->cls, "IIsWebServer"))
            continue;
        IISStandinSite site;
        const std::string* name = text_of(*s, "ServerComment");
        if (name == nullptr || name->empty()) {
            *error = "the site " + s->name + " has no ServerComment";
            return false;
        }
        site.name = *name;
        // The site id goes through the port check, so it has the same range.
        if (!to_port(s->name, &site.id)) {
            *error = "the site key " + s->name + " is not a site number";
            return false;
        }
        if (const auto* bindings = list_of(*s, "ServerBindings"); bindings != nullptr && !bindings->empty()) {
            const std::string& b = bindings->front();
            // Finds the second colon: in ":8080:www" the first is at 0, the second at 5, and the
            // host is "www". Without any colon npos + 1 wraps to 0 and the search still yields
            // npos.
            const size_t colon = b.find(':', b.find(':') + 1);
            if (b.find(':') != std::string::npos && colon != std::string::npos)
                site.host = b.substr(colon + 1);
        }
        if (const auto* forwards = list_of(*s, "KSForwards"))
            for (const auto& f : *forwards) {
                // The last comma splits the entry, so a prefix may hold commas: "/a,b,9000" gives
                // "/a,b" and 9000.
                const size_t comma = f.rfind(',');
                IISStandinForward fw;
                if (comma == std::string::npos || f[0] != '/' || !to_port(f.substr(comma + 1), &fw.port)) {
                    *error = "a forward of the site " + s->name + " is not \"/prefix,port\"";
                    return false;
                }
                fw.prefix = f.substr(0, comma);
                site.forwards.push_back(fw);
            }
        if (const MetabaseNode* r = s->child("Root")) {
            if (const std::string* physical = text_of(*r, "Path"))
                site.root = *physical;
            // Root itself is not listed; its path is the empty start of the others.
            directories(*r, "", &site);
        }
        out->sites.push_back(site);
    }
    return true;
}

bool iis_standin_read_sites(const std::string& text, IISStandinConfig* out, std::string* error) {
    MetabaseNode root;
    // When parsing fails, out keeps its former contents.
    return metabase_parse(text, &root, error) && iis_standin_sites_from_metabase(root, out, error);
}
