// The site file of the IIS configuration store: an XML tree of sites (name, id, host, virtual
// and web directories) and the native modules to load. The stand-in web server and the
// metabase reader take it as it is read once; a malformed file is refused with the line
// that broke it.
#pragma once

#include <string>
#include <vector>

struct IISStandinDirectory {
    std::string path;          // inside the site, "/" separated, without a final "/"
    std::string physicalPath;  // empty for a web directory
    bool virtualDir = true;
};

// Requests whose path begins with prefix go whole to a loopback server (the stand-in's
// forwarding handler, for tests with an application behind the site).
struct IISStandinForward {
    std::string prefix;
    int port = 0;
};

struct IISStandinSite {
    std::string name;
    int id = 1;
    std::string host;  // the Host name this site answers; empty: any
    std::string root;  // physical directory of "/"
    std::vector<IISStandinDirectory> directories;  // other than "/", in file order
    std::vector<IISStandinForward> forwards;       // <forward prefix="/app/" port="n"/>
};

struct IISStandinConfig {
    std::vector<std::string> modules;
    std::vector<IISStandinSite> sites;
};

// Parses the text; false with a message in error when it is not a site file.
bool iis_standin_parse_sites(const std::string& text, IISStandinConfig* out, std::string* error);
