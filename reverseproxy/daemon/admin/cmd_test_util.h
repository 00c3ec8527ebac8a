// For command tests: runs one line's command without the frame's access check.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "reverseproxy/daemon/admin/admin_cmd.h"
#include "reverseproxy/utils/datastructures/expbuf.h"

inline KSWTokenList tokens_of(const char* line) {
    KSWTokenList tokens;
    EXPECT_TRUE(KSWStdTokenizer::tokenize(line, &tokens)) << line;
    return tokens;
}

// Runs the line's command (the best complete match) without the access check, with the input
// and result attribute lists; its status, its output through *output.
inline uint32_t run(const CommandHandler& handler, const char* line, std::string* output,
                    azn_attrlist_h_t input = 0, azn_attrlist_h_t results = 0) {
    KSWTokenList tokens = tokens_of(line);
    std::unique_ptr<KSWCommand> best;
    int bestScore = 0;
    for (const auto& parser : handler.parsers()) {
        std::unique_ptr<KSWCommand> command;
        int score = parser->match(tokens, &command);
        if (score > bestScore) {
            bestScore = score;
            best = std::move(command);
        }
    }
    EXPECT_GE(bestScore, 3) << line;
    if (best == nullptr) {
        return 1;
    }
    expbuf out{};
    expbuf_new(&out, 512);
    uint32_t status = best->execute(0, "C", input, &out, results);
    *output = std::string(out.data + out.read_offset, out.write_offset - out.read_offset);
    expbuf_free(&out);
    return status;
}
