// Administration command texts of the plug-in's server: the tokenizer, then the exact, usage
// and getopt parsers over the words. A first line ending in a newline is also taken as a
// template of each parser kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "webplugin/core/sundry/tokenizer.h"
#include "webplugin/proxy/admin/task_args.h"

namespace {

struct Templates {
    std::vector<GTWAdminTaskParser*> parsers;
    Templates() {
        for (const char* t : {"terminate session <session-ID>",
                              "terminate all_sessions <user-ID> [-vhost <vhost-name>]",
                              "help terminate all_sessions", "stats {on|off} [-all] [-c <n>]"}) {
            add(new GTWAdminTaskUsageParser, t);
        }
        add(new GTWAdminTaskExactParser, "help");
        add(new GTWAdminTaskGetoptParser, "trace set [ab:c:d] <component> <level>");
        add(new GTWAdminTaskGetoptParser, "x [q]");
    }
    void add(GTWAdminTaskParser* p, const char* text) {
        if (p->init(GTWStringRef(text)) != 0) {
            abort();
        }
        parsers.push_back(p);
    }
};

int32_t count(const GTWAdminTaskArguments& args) {
    int32_t n = 0;
    GTWStringRef word;
    while (args.getToken(n, &word) == 0) {
        ++n;
    }
    return n;
}

void match(GTWAdminTaskParser& parser, GTWList<GTWStringRef>& words, int32_t total) {
    GTWAdminTaskArguments args;
    if (args.init(&words) != 0) {
        return;
    }
    gtw_task_match_strength score = gtw_task_match_none;
    if (parser.matchCommand(args, &score) != 0) {
        return;
    }
    if (score < gtw_task_match_none || score > gtw_task_match_exact) {
        abort();
    }
    // Options only leave the words; none is ever added.
    if (count(args) > total) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Templates* const fixed = new Templates;
    std::string input(reinterpret_cast<const char*>(data), size > 4096 ? 4096 : size);
    std::vector<GTWAdminTaskParser*> parsers = fixed->parsers;
    GTWAdminTaskExactParser exact;
    GTWAdminTaskUsageParser usage;
    GTWAdminTaskGetoptParser getopt;
    const size_t newline = input.find('\n');
    std::string tmpl;
    if (newline != std::string::npos) {
        tmpl = input.substr(0, newline);
        input.erase(0, newline + 1);
        const GTWStringRef t(tmpl.data(), static_cast<int32_t>(tmpl.size()), false);
        for (GTWAdminTaskParser* p :
             {static_cast<GTWAdminTaskParser*>(&exact), static_cast<GTWAdminTaskParser*>(&usage),
              static_cast<GTWAdminTaskParser*>(&getopt)}) {
            if (p->init(t) == 0) {
                parsers.push_back(p);
            }
        }
    }
    GTWList<GTWStringRef> words(true);
    GTWTokenizer tokenizer(nullptr);
    if (tokenizer.tokenize(GTWStringRef(input.data(), static_cast<int32_t>(input.size()), false),
                           &words) != 0) {
        return 0;
    }
    int32_t total = 0;
    for (auto it = words.begin(); !it.atEnd(); ++it) {
        ++total;
    }
    for (GTWAdminTaskParser* p : parsers) {
        match(*p, words, total);
    }
    return 0;
}
