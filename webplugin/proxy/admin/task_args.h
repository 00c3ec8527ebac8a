// Administration command words and the parsers that fit them to a handler's template.
//
// GTWAdminTaskArguments refers to the words of one tokenized command line (it never copies
// them: the tokenizer's list must outlive it) and owns the options that a parser moves out of
// the words. A parser is initialised once from its handler's template and then scores every
// command against it (gtw_task_match_strength); the manager runs the best-scoring handler.
// Three template languages: exact words, usage templates ("terminate session <session-ID>",
// "[-vhost <vhost-name>]") and getopt templates ("show items [v:x] <name>").
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/list/list.h"

enum gtw_task_match_strength {
    gtw_task_match_none = 0,
    gtw_task_match_partial = 1,
    gtw_task_match_ambiguous = 2,
    gtw_task_match_abbreviated = 3,
    gtw_task_match_exact = 4
};

class GTWAdminTaskArguments {
  public:
    static constexpr uint32_t kNotAvailable = 0x35F02002;
    static constexpr uint32_t kNoMemory = 0x35F0200C;

    GTWAdminTaskArguments() = default;

    // Refers to every word of the list, in order; the option table starts empty.
    uint32_t init(GTWList<GTWStringRef>* words);
    uint32_t getToken(int index, GTWStringRef* out) const;
    uint32_t swallowToken(int index);
    int tokenCount() const { return static_cast<int>(m_words.size()); }

    // A later option of the same name is found first; a null value is stored as "".
    uint32_t setOption(const GTWStringRef& name, const GTWStringRef* value);
    // 0x35F02002 when absent; *out (when given) refers to the stored value.
    uint32_t getOption(const GTWStringRef& name, GTWStringRef* out) const;
    // The stored pairs, in the order they were stored.
    const std::vector<std::pair<std::string, std::string>>& options() const { return m_options; }

  private:
    std::vector<GTWStringRef> m_words;
    std::vector<std::pair<std::string, std::string>> m_options;
};

class GTWAdminTaskParser {
  public:
    virtual ~GTWAdminTaskParser() = default;
    virtual uint32_t init(const GTWStringRef& tmpl) = 0;
    virtual uint32_t matchCommand(GTWAdminTaskArguments& args, gtw_task_match_strength* score) = 0;
};

// Every word spelled as the template has it, in its case.
class GTWAdminTaskExactParser : public GTWAdminTaskParser {
  public:
    uint32_t init(const GTWStringRef& tmpl) override;
    uint32_t matchCommand(GTWAdminTaskArguments& args, gtw_task_match_strength* score) override;

  private:
    std::vector<std::string> m_words;
};

// Fixed words, placeholders ("<x>", "{x}") and bracketed options ("[-all]",
// "[-vhost <name>]") in any order; words and option names may be abbreviated, in any case.
class GTWAdminTaskUsageParser : public GTWAdminTaskParser {
  public:
    static constexpr uint32_t kBadOption = 0x35F023D5;

    struct Option {
        std::string name;  // "-vhost"
        int32_t takesValue;
    };

    uint32_t init(const GTWStringRef& tmpl) override;
    uint32_t matchCommand(GTWAdminTaskArguments& args, gtw_task_match_strength* score) override;

  private:
    std::vector<std::string> m_words;
    std::vector<Option> m_options;
};

// Leading words, one "[spec]" of getopt letters (":" after a letter that takes a value),
// trailing words.
class GTWAdminTaskGetoptParser : public GTWAdminTaskParser {
  public:
    static constexpr uint32_t kBadTemplate = 0x35F023D4;

    uint32_t init(const GTWStringRef& tmpl) override;
    uint32_t matchCommand(GTWAdminTaskArguments& args, gtw_task_match_strength* score) override;

  private:
    std::vector<std::string> m_leading;
    std::vector<std::string> m_trailing;
    std::string m_spec;
};
