// The stand-in web server's site file: an XML tree of sites (name, id, host, physical root)
// and the native modules to load. Read once at start-up; a malformed file is refused with the
// line that broke it.
#pragma once

#include <string>
#include <vector>

struct IISStandinSite {
    std::string name;
    int id = 1;
    std::string host;  // the Host name this site answers; empty: any
    std::string root;  // physical directory of "/"
};

struct IISStandinConfig {
    std::vector<std::string> modules;
    std::vector<IISStandinSite> sites;
};

// Parses the text; false with a message in error when it is not a site file.
bool iis_standin_parse_sites(const std::string& text, IISStandinConfig* out, std::string* error);
