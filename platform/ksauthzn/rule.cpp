// Parsing and evaluating authorization rules.
#include "platform/ksauthzn/rule.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ksazn {

// Turns the text of an authorization rule into a tree of RuleNode and evaluates that tree against
// attribute lists. Rule::parse runs a recursive-descent Parser once and keeps the root;
// Rule::evaluate then walks the tree through eval, which fetches operand texts with values and
// tests them with compare or plain equality. Rule::missing_containers walks the same tree but
// decides nothing: it reports the container attributes that neither list holds. Operands are
// copied into the nodes, so the tree doesn't depend on the rule text after parsing.
struct Operand {
    enum Kind { attribute, literal } kind = literal;
    std::string text;
};

// One node of the parsed rule; kind decides which fields count. op_and and op_or use left and
// right, op_not uses left alone, constant uses value, and compare and member are leaves that use a
// and set. The parser hands out no node with a needed child or operand absent, so eval
// dereferences them unchecked.
struct RuleNode {
    enum Kind { constant, op_not, op_and, op_or, compare, member } kind = constant;
    bool value = false;
    std::unique_ptr<RuleNode> left;
    std::unique_ptr<RuleNode> right;
    std::string cmp;  // "==", "!=", "<", "<=", ">", ">="
    Operand a;
    std::vector<Operand> set;  // b for compare is set[0]
};

namespace {

// Bounds the recursion through parentheses and "not", each of which adds one level: 64 nested ones
// parse, the 65th fails.
constexpr int kMaxDepth = 64;
// Counts "and" and "or" nodes only. A chain such as a or b or c grows down the left side without
// adding parse depth, so this limit is what bounds how deep eval recurses on it.
constexpr int kMaxNodes = 1000;

class Parser {
  public:
    explicit Parser(std::string_view t) : m_t(t) {}

    // Returns the tree only if the whole text was consumed. *error is written on failure alone, so
    // error must not be null then, and a success leaves its old content in place.
    std::unique_ptr<RuleNode> parse(std::string* error) {
        auto n = expr(0);
        skip();
        if (n && m_pos != m_t.size()) {
            fail("unexpected text at '" + std::string(m_t.substr(m_pos, 20)) + "'");
        }
        if (!m_error.empty()) {
            *error = m_error;
            return nullptr;
        }
        return n;
    }

  private:
    void skip() {
        while (m_pos < m_t.size() && (m_t[m_pos] == ' ' || m_t[m_pos] == '\t')) {
            ++m_pos;
        }
    }
    // Keeps the first message, which is the one nearest the cause; failures noted while unwinding
    // don't replace it.
    void fail(const std::string& what) {
        if (m_error.empty()) {
            m_error = what;
        }
    }
    static bool name_char(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == ':' || c == '-';
    }
    // The next word (a name) without consuming it.
    std::string_view peek_word() {
        skip();
        size_t e = m_pos;
        while (e < m_t.size() && name_char(m_t[e])) {
            ++e;
        }
        return m_t.substr(m_pos, e - m_pos);
    }
    // Matches a whole word in any letter case and consumes it only on a match. Comparing the full
    // length keeps an attribute named "order" from being read as "or" followed by "der".
    bool word(const char* w) {
        std::string_view p = peek_word();
        if (!p.empty() && p.size() == std::strlen(w) &&
            strncasecmp(p.data(), w, p.size()) == 0) {
            m_pos += p.size();
            return true;
        }
        return false;
    }
    bool punct(std::string_view p) {
        skip();
        if (m_t.substr(m_pos, p.size()) == p) {
            m_pos += p.size();
            return true;
        }
        return false;
    }

    std::unique_ptr<RuleNode> binary(RuleNode::Kind k, std::unique_ptr<RuleNode> l,
                                     std::unique_ptr<RuleNode> r) {
        if (++m_nodes > kMaxNodes) {
            fail("the rule is too long");
            return nullptr;
        }
        auto n = std::make_unique<RuleNode>();
        n->kind = k;
        n->left = std::move(l);
        n->right = std::move(r);
        return n;
    }

    // The lowest precedence level: "or" joins terms and "and" joins factors, so a or b and c
    // groups as a or (b and c). Both loops build to the left. A null result means that fail has
    // already been called.
    std::unique_ptr<RuleNode> expr(int depth) {
        auto l = term(depth);
        while (l && word("or")) {
            auto r = term(depth);
            if (!r) {
                return nullptr;
            }
            l = binary(RuleNode::op_or, std::move(l), std::move(r));
            if (!l) {
                return nullptr;
            }
        }
        return l;
    }
    std::unique_ptr<RuleNode> term(int depth) {
        auto l = factor(depth);
        while (l && word("and")) {
            auto r = factor(depth);
            if (!r) {
                return nullptr;
            }
            l = binary(RuleNode::op_and, std::move(l), std::move(r));
            if (!l) {
                return nullptr;
            }
        }
        return l;
    }
    std::unique_ptr<RuleNode> factor(int depth) {
        if (depth > kMaxDepth) {
            fail("the rule nests too deeply");
            return nullptr;
        }
        // "not" takes a single factor, and a comparison is a factor: not x == 1 and y == 2 means
        // (not (x == 1)) and (y == 2).
        if (word("not")) {
            auto inner = factor(depth + 1);
            if (!inner) {
                return nullptr;
            }
            auto n = std::make_unique<RuleNode>();
            n->kind = RuleNode::op_not;
            n->left = std::move(inner);
            return n;
        }
        if (punct("(")) {
            auto inner = expr(depth + 1);
            if (inner && !punct(")")) {
                fail("')' expected");
                return nullptr;
            }
            return inner;
        }
        for (const char* c : {"true", "false"}) {
            if (word(c)) {
                auto n = std::make_unique<RuleNode>();
                // kind stays at its default, constant.
                n->value = c[0] == 't';
                return n;
            }
        }
        auto n = std::make_unique<RuleNode>();
        if (!operand(&n->a)) {
            return nullptr;
        }
        if (word("in")) {
            n->kind = RuleNode::member;
            if (!punct("[")) {
                fail("'[' expected after 'in'");
                return nullptr;
            }
            // At least one operand is required, so an empty list or a trailing comma is an error.
            // Elements may be attributes as well as literals.
            do {
                Operand o;
                if (!operand(&o)) {
                    return nullptr;
                }
                n->set.push_back(std::move(o));
            } while (punct(","));
            if (!punct("]")) {
                fail("']' expected");
                return nullptr;
            }
            return n;
        }
        // The two-character operators must come before "<" and ">": otherwise "<=" would match as
        // "<" and leave "=" to fail as an operand.
        for (const char* c : {"==", "!=", "<=", ">=", "<", ">"}) {
            if (punct(c)) {
                n->kind = RuleNode::compare;
                n->cmp = c;
                Operand b;
                if (!operand(&b)) {
                    return nullptr;
                }
                n->set.push_back(std::move(b));
                return n;
            }
        }
        fail("a comparison or 'in' expected");
        return nullptr;
    }
    bool operand(Operand* o) {
        skip();
        if (m_pos < m_t.size() && m_t[m_pos] == '"') {
            size_t e = ++m_pos;
            std::string text;
            while (e < m_t.size() && m_t[e] != '"') {
                // A backslash takes the next character literally, whatever it is: \" gives a quote
                // and \n gives the letter n, not a line break.
                if (m_t[e] == '\\' && e + 1 < m_t.size()) {
                    ++e;
                }
                text.push_back(m_t[e++]);
            }
            if (e >= m_t.size()) {
                fail("unterminated text");
                return false;
            }
            m_pos = e + 1;
            o->kind = Operand::literal;
            o->text = std::move(text);
            return true;
        }
        std::string_view w = peek_word();
        if (w.empty()) {
            fail("an attribute, a text or a number expected");
            return false;
        }
        m_pos += w.size();
        bool number = true;
        for (size_t i = 0; i < w.size(); ++i) {
            // Digits with an optional leading minus make a literal. A lone "-" or a dotted word
            // such as 10.5 is taken as an attribute name, so a text like that needs quotes.
            number = number && ((w[i] >= '0' && w[i] <= '9') || (i == 0 && w[i] == '-' && w.size() > 1));
        }
        o->kind = number ? Operand::literal : Operand::attribute;
        o->text.assign(w);
        return true;
    }

    std::string_view m_t;
    size_t m_pos = 0;
    std::string m_error;
    int m_nodes = 0;
};

bool as_number(const std::string& s, long long* v) {
    // strtoll on an empty text converts nothing and stops at the terminator, which would pass the
    // test below as the number 0.
    if (s.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    *v = std::strtoll(s.c_str(), &end, 10);
    // A value outside the range of long long sets errno and so counts as text, as does one with
    // trailing characters such as "12a".
    return errno == 0 && *end == '\0';
}

// Compares as numbers only when both sides are numbers, else byte by byte as text. "10" is greater
// than "9", but "10" is less than "9a" because '1' sorts before '9'.
bool compare(const std::string& x, const std::string& cmp, const std::string& y) {
    long long a = 0;
    long long b = 0;
    int c = 0;
    if (as_number(x, &a) && as_number(y, &b)) {
        c = a < b ? -1 : a > b ? 1 : 0;
    } else {
        c = x.compare(y);
        c = c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (cmp == "==") return c == 0;
    if (cmp == "!=") return c != 0;
    if (cmp == "<") return c < 0;
    if (cmp == "<=") return c <= 0;
    if (cmp == ">") return c > 0;
    return c >= 0;
}

bool is_container(std::string_view name) {
    return name.size() > 8 && (name.substr(0, 8) == "VRVX_hd_" || name.substr(0, 8) == "VRVX_qs_" ||
                               name.substr(0, 8) == "VRVX_pb_");
}

// The text of a container element "<name>escaped</name>", unescaped; other values as they are.
std::string container_text(std::string_view name, const std::string& value) {
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    // The size test comes first so that the opening and closing tags can't overlap and the
    // subtraction below can't wrap.
    if (value.size() < open.size() + close.size() || value.compare(0, open.size(), open) != 0 ||
        value.compare(value.size() - close.size(), close.size(), close) != 0) {
        return value;
    }
    static const struct {
        const char* entity;
        char c;
    } kEntities[] = {{"&quot;", '"'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}};
    std::string out;
    const size_t end = value.size() - close.size();
    // A single pass over the text between the tags; output is not scanned again, so "&amp;lt;"
    // becomes "&lt;" and not "<". An ampersand that starts none of the listed entities is copied
    // as it is.
    for (size_t i = open.size(); i < end; ++i) {
        bool replaced = false;
        if (value[i] == '&') {
            for (const auto& e : kEntities) {
                const size_t n = std::strlen(e.entity);
                if (i + n <= end && value.compare(i, n, e.entity) == 0) {
                    out += e.c;
                    // The loop's own increment skips the last character of the entity.
                    i += n - 1;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) {
            out += value[i];
        }
    }
    return out;
}

// The texts an operand stands for: one for a literal, none or several for an attribute. The
// credentials take precedence, and the context is asked only when they lack the name; the two
// lists are never merged. Values of other types are dropped.
std::vector<std::string> values(const Operand& o, const AttrList& creds, const AttrList* ctx) {
    if (o.kind == Operand::literal) {
        return {o.text};
    }
    std::vector<std::string> out;
    const auto* vs = creds.find(o.text);
    if (vs == nullptr && ctx != nullptr) {
        vs = ctx->find(o.text);
    }
    if (vs != nullptr) {
        const bool container = is_container(o.text);
        for (const auto& v : *vs) {
            if (v.type == AZN_VALUE_TYPE_ULONG) {
                // Decimal text lets compare read the value back as a number.
                out.push_back(std::to_string(v.number));
            } else if (v.type == AZN_VALUE_TYPE_STRING || v.type == AZN_VALUE_TYPE_CODESET_STRING) {
                out.push_back(container ? container_text(o.text, v.bytes) : v.bytes);
            }
        }
    }
    return out;
}

// Visits the whole tree, without the short-circuiting of eval, so it can name containers that a
// given evaluation would not reach. Each name is added once, in order of appearance, and absence
// is judged in both lists just as values looks them up.
void collect_containers(const RuleNode& n, const AttrList& creds, const AttrList* ctx,
                        std::vector<std::string>* out) {
    auto look = [&](const Operand& o) {
        if (o.kind == Operand::attribute && is_container(o.text) &&
            creds.find(o.text) == nullptr && (ctx == nullptr || ctx->find(o.text) == nullptr) &&
            std::find(out->begin(), out->end(), o.text) == out->end()) {
            out->push_back(o.text);
        }
    };
    if (n.left) {
        collect_containers(*n.left, creds, ctx, out);
    }
    if (n.right) {
        collect_containers(*n.right, creds, ctx, out);
    }
    if (n.kind == RuleNode::compare || n.kind == RuleNode::member) {
        look(n.a);
        for (const auto& o : n.set) {
            look(o);
        }
    }
}

bool eval(const RuleNode& n, const AttrList& creds, const AttrList* ctx) {
    switch (n.kind) {
        case RuleNode::constant:
            return n.value;
        case RuleNode::op_not:
            return !eval(*n.left, creds, ctx);
        case RuleNode::op_and:
            return eval(*n.left, creds, ctx) && eval(*n.right, creds, ctx);
        case RuleNode::op_or:
            return eval(*n.left, creds, ctx) || eval(*n.right, creds, ctx);
        // True if some pair of values satisfies the operator. With values a and b, x != "a" is
        // therefore true because of b. An absent attribute yields no pairs, so even "!=" is false,
        // while not x == "a" is true.
        case RuleNode::compare: {
            auto xs = values(n.a, creds, ctx);
            auto ys = values(n.set[0], creds, ctx);
            for (const auto& x : xs) {
                for (const auto& y : ys) {
                    if (compare(x, n.cmp, y)) {
                        return true;
                    }
                }
            }
            return false;
        }
        // Uses exact text equality, unlike compare: "05" in [5] is false although "05" == 5 is
        // true.
        case RuleNode::member: {
            auto xs = values(n.a, creds, ctx);
            for (const auto& s : n.set) {
                for (const auto& y : values(s, creds, ctx)) {
                    for (const auto& x : xs) {
                        if (x == y) {
                            return true;
                        }
                    }
                }
            }
            return false;
        }
    }
    return false;
}

}  // namespace

// Destroying the tree needs the complete RuleNode, which is defined above.
Rule::~Rule() = default;

// Returns null with *error set when the text doesn't parse. A Rule returned from here has a
// non-null root, which evaluate and missing_containers rely on.
std::shared_ptr<const Rule> Rule::parse(std::string_view text, std::string* error) {
    auto root = Parser(text).parse(error);
    if (!root) {
        return nullptr;
    }
    auto r = std::shared_ptr<Rule>(new Rule);
    r->m_root = std::move(root);
    return r;
}

bool Rule::evaluate(const AttrList& creds, const AttrList* context) const {
    return eval(*m_root, creds, context);
}

std::vector<std::string> Rule::missing_containers(const AttrList& creds,
                                                  const AttrList* context) const {
    std::vector<std::string> out;
    collect_containers(*m_root, creds, context, &out);
    return out;
}

}  // namespace ksazn
