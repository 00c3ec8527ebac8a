// Authorization rules of the policy store: a boolean expression over the attributes of the
// credential and of the decision's application context, parsed once when the policy is read.
//
//   expr    := term ("or" term)*
//   term    := factor ("and" factor)*
//   factor  := "not" factor | "(" expr ")" | "true" | "false"
//            | operand ("==" | "!=" | "<" | "<=" | ">" | ">=") operand
//            | operand "in" "[" operand ("," operand)* "]"
//   operand := attribute name | "quoted text" | number
//
// An attribute name is letters, digits and "_ . : -"; the credential's attributes are
// looked at first, then the application context's. A comparison holds when any value of
// an attribute satisfies it; an absent attribute satisfies none. Two numbers compare as
// numbers, anything else as texts (exactly). Words are case-insensitive.
//
// Attributes named "VRVX_hd_<header>", "VRVX_qs_<query argument>" and "VRVX_pb_<form
// argument>" are containers of request data that the caller adds on demand: a failed rule
// names the containers it refers to that are absent (missing_containers), and a container
// value "<name>escaped text</name>" is compared as its unescaped text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ksauthzn/azn_internal.h"

namespace ksazn {

struct RuleNode;

class Rule {
  public:
    // Parses the text; on failure *error says what is wrong.
    static std::shared_ptr<const Rule> parse(std::string_view text, std::string* error);
    bool evaluate(const AttrList& creds, const AttrList* context) const;
    // The containers the rule refers to that neither list holds, once each, in rule order.
    std::vector<std::string> missing_containers(const AttrList& creds,
                                                const AttrList* context) const;
    ~Rule();

  private:
    std::unique_ptr<RuleNode> m_root;
};

}  // namespace ksazn
