// ksgtw-iis-ls: lists what an IIS site holds at a path, one XML object per line, so that the
// plug-in's configuration programs can offer it for protection: the physical files and
// directories under the nearest virtual directory, and the virtual and web directories the
// metabase keeps there. The parsed options and the listing are separate so that each can be
// driven on its own.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct GTWIISLsOptions {
    std::string path, vhost, log;
    bool haveLog = false;
    bool describe = false;
    bool banner = false;
    bool help = false;
};

// Parses the words after the program name; false on a usage error.
bool gtw_iis_ls_parse(const std::vector<std::string>& words, GTWIISLsOptions* out);

// A listing needs a site and a path: true when both were given a value.
bool gtw_iis_ls_complete(const GTWIISLsOptions& options);

// Lists the site's path to out; the exit status (0 or 1).
int gtw_iis_ls_list(const GTWIISLsOptions& options, FILE* out);

// The program: messages, options, log routing, listing. Returns the exit status.
int gtw_iis_ls(int argc, char** argv);
