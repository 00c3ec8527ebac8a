// The Apache configuration reader and line model over arbitrary text. The input is cut at its
// NUL bytes into main.conf, a.conf, d/b.conf and d/c.conf of a private working directory, so
// includes, patterns and directory includes meet real files. Absolute locations and ".." are
// turned into names inside the directory, so nothing outside it is read. Every kept line must
// rebuild, and a rebuilt line must parse to the same directive and value.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_temp.h"
#include "webplugin/core/apacheconfig/config_parsed.h"

namespace {

void writeFile(const char* path, const std::string& text) {
    FILE* f = fopen(path, "wb");
    if (f == nullptr) {
        abort();
    }
    if (!text.empty() && fwrite(text.data(), 1, text.size(), f) != text.size()) {
        abort();
    }
    fclose(f);
}

// Keeps every path relative to the working directory: a "/" that begins a word becomes "_",
// and ".." becomes "__".
std::string confine(std::string text) {
    for (size_t i = 0; i < text.size(); ++i) {
        char before = i == 0 ? '\n' : text[i - 1];
        bool wordStart = before == '\n' || before == ' ' || before == '\t' || before == '"' ||
                         before == '\r' || before == '\v' || before == '\f';
        if (text[i] == '/' && wordStart) {
            text[i] = '_';
        } else if (text[i] == '.' && i + 1 < text.size() && text[i + 1] == '.') {
            text[i] = text[i + 1] = '_';
        }
    }
    return text;
}

std::string str(const GTWLCPStringRef& r) {
    return std::string(r.getData(), static_cast<size_t>(r.getLen()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = fuzz_temp_dir("gtwapachefuzz.");
    if (chdir(dir.c_str()) != 0 || mkdir("d", 0700) != 0) {
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const kFiles[] = {"main.conf", "a.conf", "d/b.conf", "d/c.conf"};
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t from = 0;
    for (const char* file : kFiles) {
        size_t cut = input.find('\0', from);
        std::string part = from <= input.size() ? input.substr(from, cut - from) : std::string();
        writeFile(file, confine(part));
        from = cut == std::string::npos ? input.size() + 1 : cut + 1;
    }

    GTWApacheConfigFileParsed parsed;
    parsed.setConfigFile(GTWLCPStringRef("main.conf"));
    for (const char* name : {"Include", "ServerRoot", "Listen", "VirtualHost", "/VirtualHost",
                             "LoadModule", "DocumentRoot", "ServerName", "User"}) {
        parsed.registerDirective(GTWLCPStringRef(name), true);
    }
    parsed.parseFile();
    GTWApacheConfigFileNode* node = nullptr;
    while (parsed.iterNext(&node)) {
        GTWLCPString line;
        if (node->getLine(&line) != 0) {
            abort();
        }
        GTWLCPStringRef directive, value;
        node->getValues(&directive, &value);
        if (node->getType() != apache_config_directive || node->getComment().getLen() != 0) {
            continue;
        }
        std::string text = str(line);
        GTWApacheConfigFileNode again(text.data());
        GTWLCPStringRef d2, v2;
        again.getValues(&d2, &v2);
        if (str(d2) != str(directive) || str(v2) != str(value)) {
            abort();
        }
    }
    return 0;
}
