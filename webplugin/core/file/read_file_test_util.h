// Test helpers of the plug-in's rooms: a file's text, whole or by lines.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace gtwtest {

// The file's bytes; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The file's lines, without their line ends.
inline std::vector<std::string> fileLines(const std::string& path) {
    std::ifstream f(path);
    std::vector<std::string> out;
    std::string l;
    while (std::getline(f, l))
        out.push_back(l);
    return out;
}

}  // namespace gtwtest
