// The sites of the IIS stand-in host as its metabase holds them (platform/adsi/metabase.h):
// each IIsWebServer under IIS://LocalHost/W3SVC is a site (its key the site's id, its
// "ServerComment" the name, the host of its first "ServerBindings" entry ":port:host" the Host
// it answers, its "Root" virtual directory the physical directory of "/"), the virtual and web
// directories below Root are the site's directories, and the IIsGlobalModule nodes under
// IIS://LocalHost/GlobalModules name the native modules to load ("Image"; not while "Enabled"
// is false: appcmd's "delete module" takes a module off the sites, "uninstall" removes it). A site's
// "KSForwards" entries "prefix,port" hand requests below the prefix to a loopback server.
#pragma once

#include <string>
#include <vector>

#include "platform/adsi/metabase.h"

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
    std::vector<IISStandinDirectory> directories;  // other than "/", in metabase order
    std::vector<IISStandinForward> forwards;
};

struct IISStandinConfig {
    std::vector<std::string> modules;
    std::vector<IISStandinSite> sites;
};

// The sites of a metabase tree; false with a message in error when a site is incomplete.
bool iis_standin_sites_from_metabase(const MetabaseNode& root, IISStandinConfig* out, std::string* error);
// Reads a metabase text and takes its sites; false with the line or the reason in error.
bool iis_standin_read_sites(const std::string& text, IISStandinConfig* out, std::string* error);
