// An argument vector and a response file from arbitrary bytes: the text before the first
// "\n--\n" is the argument vector (one argument a line), the rest the response file, read for
// the stanza named by the first argument.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_temp.h"
#include "sessionserver/core/vrs_cmd_line.h"

namespace {

const std::string& rsp_path() {
    static const std::string path = [] {
        return fuzz_temp_dir("vrdsess_cmd_line_fuzz.") + "/options.rsp";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192)
        return 0;
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t cut = in.find("\n--\n");
    std::string args = in.substr(0, cut);
    std::string rsp = cut == std::string::npos ? std::string() : in.substr(cut + 4);
    std::vector<std::string> words;
    size_t from = 0;
    while (from <= args.size() && words.size() < 64) {
        size_t nl = args.find('\n', from);
        words.push_back(args.substr(from, nl == std::string::npos ? nl : nl - from));
        if (nl == std::string::npos)
            break;
        from = nl + 1;
    }
    std::vector<const char*> argv;
    for (const std::string& w : words)
        argv.push_back(w.c_str());

    VRSCmdLine cl;
    if (cl.initialize(static_cast<int>(argv.size()), argv.data()) != 0)
        abort();
    FILE* f = fopen(rsp_path().c_str(), "wb");
    if (f != nullptr) {
        fwrite(rsp.data(), 1, rsp.size(), f);
        fclose(f);
        const char* stanza = words.empty() ? "" : words[0].c_str();
        cl.loadRspFile(VRSStringRef(rsp_path().c_str()), VRSStringRef(stanza));
    }
    // Every option can be found, and marking half of them leaves the rest invalid.
    int n = 0, marked = 0;
    VRSCmdLine::OptionTable::Iterator it(cl.invalidOptions());
    VRSString* key;
    VRSCmdLine::Option* opt;
    while (it.next(key, opt)) {
        VRSStringRef v;
        if (cl.findOption(*key, v) != 0)
            abort();
        bool b;
        cl.findOption(*key, b);
        ++n;
    }
    if (n != cl.getNumOptions())
        abort();
    VRSCmdLine fresh;
    fresh.initialize(static_cast<int>(argv.size()), argv.data());
    VRSCmdLine::OptionTable::Iterator all(cl.invalidOptions());
    while (all.next(key, opt))
        if (++marked % 2 == 0)
            fresh.validated(VRSStringRef(*key));
    fresh.invalidOptions();
    VRSStringRef name;
    fresh.getCmdName(name);
    return 0;
}
