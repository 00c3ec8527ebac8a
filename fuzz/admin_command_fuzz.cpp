// Administration command lines through the tokenizer and the frame's parsers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "reverseproxy/daemon/admin/admin_cmd.h"
#include "reverseproxy/utils/datastructures/expbuf.h"

namespace {

// Turns the fuzz input into one command line, tokenizes it and offers the tokens to a fixed set of
// parsers of two kinds. Where a parser matches and yields a command, the options it collected go
// through the option check as well. The commands are all of this class, whose execute does
// nothing, so a match has no effect on a server.
class Nothing : public KSWServerCommand {
  public:
    using KSWServerCommand::KSWServerCommand;
    uint32_t execute(azn_creds_h_t, const char*, azn_attrlist_h_t, expbuf*,
                     azn_attrlist_h_t) override {
        return 0;
    }
};

// Each parser takes over a factory of its own, so every call makes a new one.
std::unique_ptr<CommandFactory> factory() {
    return std::make_unique<SimpleCommandFactory<Nothing>>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first input and kept for the life of the process, so later inputs pay only for
    // the parsing.
    static const KSWStdCmdParser* const kStd[] = {
        new KSWStdCmdParser("file cat <file> <byte-offset> [-max <bytes>] [-encode]", 0, 0,
                            factory(), false),
        new KSWStdCmdParser("jdb export file path=<file>", 0, 0, factory(), false),
        new KSWStdCmdParser("cluster restart [-ripple] [-status]", 0, 0, factory(), false),
        new KSWStdCmdParser("{x} list", 0, 0, factory(), true),
    };
    static const OptCmdParser* const kOpt[] = {
        new OptCmdParser("create", "fb:c:Crd:D:ih:H:p:P:q:st:T:v:wu:jJ:K:BU:W:l:L:kAF:Z:S:RnI",
                         "create <options> <junction-point>", 0, 0, nullptr, factory(), false),
        new OptCmdParser("virtualhost create", "g:z;fb:c:", "virtualhost create", 0, 0, nullptr,
                         factory(), false),
    };
    std::string line(reinterpret_cast<const char*>(data), size);
    KSWTokenList tokens;
    // Refused lines leave before the buffer exists, so there is nothing to free.
    if (!KSWStdTokenizer::tokenize(line, &tokens)) {
        return 0;
    }
    std::string joined;
    // The joined text is not read; the call just exercises join on whatever tokens came out.
    KSWStdTokenizer::join(tokens, &joined);
    expbuf out{};
    expbuf_new(&out, 64);
    for (const KSWStdCmdParser* p : kStd) {
        std::unique_ptr<KSWCommand> command;
        if (p->match(tokens, &command) > 0 && command != nullptr) {
            opt_check_options("me", command->options, "C", &out);
        }
    }
    for (const OptCmdParser* p : kOpt) {
        std::unique_ptr<KSWCommand> command;
        if (p->match(tokens, &command) > 0 && command != nullptr) {
            // Here the check uses the parser's own option letters, unlike the fixed "me" above.
            opt_check_options(p->letters(), command->options, "C", &out);
            const std::string* value = nullptr;
            opt_find_option(command->options, "-h", &value);
        }
    }
    // One buffer serves all the matches of an input and is freed once, after both loops.
    expbuf_free(&out);
    return 0;
}
