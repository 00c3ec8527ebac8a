/*
 * Turns JSON text into a tree of heap nodes and looks values up in it by path. Parsing runs in two
 * passes: the text is copied and cut into a flat token list, then a builder walks that list once
 * with a stack of open containers. Tokens point into the copy, so it must live until the builder
 * has duplicated the names and texts it keeps. A look-up first splits the path into a list of
 * steps and then follows them down from the top object. Freeing works through a list of pending
 * values instead of recursing, so call depth does not grow with nesting.
 */
#include "reverseproxy/daemon/http/protocol/json_reader.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "webruntime/webcore/vrwtrace.h"

namespace {

vrwtrace_s_t* azn_trace() { return g_vrwrte_trace_components[0]; }

#define JSON_ERROR(...) VRWTRACE(azn_trace(), 1, __VA_ARGS__)
#define JSON_DETAIL(...) VRWTRACE(azn_trace(), 9, __VA_ARGS__)

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// strchr also matches the terminator when asked for '\0', so without the first test a scan over
// number characters would run past the end of the text.
bool number_char(char c) { return c != '\0' && strchr("-0123456789eE.+", c) != nullptr; }

// The characters that may follow a number. ':' is not among them, so {1:2} already fails in the
// tokenizer and not only in the builder.
bool ends_number(char c) { return c == '\0' || is_blank(c) || strchr(",{}[]", c) != nullptr; }

// The closing quote of a text starting after an opening quote: the first '"' not directly
// preceded by a backslash; null when there is none.
const char* closing_quote(const char* p) {
    for (const char* q = p; *q != '\0'; q++) {
        if (*q == '"' && (q == p || q[-1] != '\\')) {
            return q;
        }
    }
    return nullptr;
}

// Reads a literal word or a number at p. p is a reference and moves past what was consumed; the
// caller relies on this and does not advance it itself.
bool getOtherTokenTypes(const char*& p, std::vector<JSONTOKEN>& tokens) {
    static const struct {
        const char* word;
        int32_t type;
    } kWords[] = {{"false", JSON_TOKEN_FALSE}, {"null", JSON_TOKEN_NULL}, {"true", JSON_TOKEN_TRUE}};
    for (const auto& w : kWords) {
        size_t n = strlen(w.word);
        // Only the prefix is compared. In truex the word gives a token and the stray x fails as
        // the next one; truefalse gives two tokens, which the builder rejects for lack of a comma.
        if (strncmp(p, w.word, n) == 0) {
            tokens.push_back({w.type, nullptr, 0});
            p += n;
            return true;
        }
    }
    // A number starts with '-' or a digit. '+' and '.' may only come later, so +1 and .5 are
    // refused.
    if (*p != '-' && (*p < '0' || *p > '9')) {
        return false;
    }
    const char* start = p;
    // Takes the longest run of number characters without checking their order: -1.5e+3 is one
    // token of 7 characters, and 1-2 is also one token, of 3.
    for (p++; number_char(*p); p++) {
    }
    // For 2x the scan stops at x, which cannot end a number. p has moved by then, so the caller's
    // trace shows the text from x onwards.
    if (!ends_number(*p)) {
        return false;
    }
    tokens.push_back({JSON_TOKEN_NUMBER, start, static_cast<size_t>(p - start)});
    return true;
}

// Checks the lexical form only; }{ passes here and is left for the builder to refuse. The whole
// text is cut up before building starts, so an unknown character fails the parse even when it
// follows a complete object.
bool getTokens(const char* p, std::vector<JSONTOKEN>& tokens) {
    for (;;) {
        while (is_blank(*p)) {
            p++;
        }
        char c = *p;
        if (c == '\0') {
            return true;
        }
        switch (c) {
            case '"': {
                const char* end = closing_quote(p + 1);
                if (end == nullptr) {
                    JSON_ERROR("%s: String error[%.64s]", "getTokens", p);
                    return false;
                }
                // The token covers the text between the quotes. With p on the opening quote of
                // "ab", end is p + 3 and the length 2; an empty string gives length 0.
                tokens.push_back({JSON_TOKEN_STRING, p + 1, static_cast<size_t>(end - p - 1)});
                p = end + 1;
                break;
            }
            case '{': tokens.push_back({JSON_TOKEN_OBJECT_START, nullptr, 0}); p++; break;
            case '}': tokens.push_back({JSON_TOKEN_OBJECT_END, nullptr, 0}); p++; break;
            case '[': tokens.push_back({JSON_TOKEN_ARRAY_START, nullptr, 0}); p++; break;
            case ']': tokens.push_back({JSON_TOKEN_ARRAY_END, nullptr, 0}); p++; break;
            case ':': tokens.push_back({JSON_TOKEN_SEPARATOR, nullptr, 0}); p++; break;
            case ',': tokens.push_back({JSON_TOKEN_NEXT, nullptr, 0}); p++; break;
            default:
                if (!getOtherTokenTypes(p, tokens)) {
                    JSON_ERROR("%s: failed to recognize token [%.64s]", "getOtherTokenTypes", p);
                    return false;
                }
        }
    }
}

// Returns a terminated copy. A length of 0 still allocates one byte, so null means only that the
// allocation failed, and callers treat it that way.
char* copy_text(const char* text, size_t length) {
    char* out = static_cast<char*>(malloc(length + 1));
    if (out != nullptr) {
        memcpy(out, text, length);
        out[length] = '\0';
    } else {
        JSON_ERROR("%s ERROR: malloc failed", "makeJSONValue");
    }
    return out;
}

template <typename T>
T* alloc_zero() {
    // The zeroed memory matters: links and contents not filled in yet read as null, so a
    // half-built tree can be walked and freed.
    T* p = static_cast<T*>(calloc(1, sizeof(T)));
    if (p == nullptr) {
        JSON_ERROR("%s ERROR: malloc failed", "makeObject");
    }
    return p;
}

// Frees what a value holds (not the value itself), handing nested values to pending.
void release_contents(const JSONVALUE& value, std::vector<JSONVALUE*>& pending) {
    switch (value.iValueType) {
        case JSON_VALUE_STRING:
        case JSON_VALUE_NUMBER:
            free(value.text);
            break;
        case JSON_VALUE_OBJECT:
            if (value.object != nullptr) {
                for (JSONNAMEVALUE* m = value.object->first; m != nullptr;) {
                    // The link is read before its node is freed.
                    JSONNAMEVALUE* next = m->next;
                    free(m->name);
                    // A member has no value yet when the parse failed between its name and its
                    // value.
                    if (m->value != nullptr) {
                        pending.push_back(m->value);
                    }
                    free(m);
                    m = next;
                }
                free(value.object);
            }
            break;
        case JSON_VALUE_ARRAY:
            if (value.array != nullptr) {
                for (JSONARRAYELEMENT* e = value.array->first; e != nullptr;) {
                    JSONARRAYELEMENT* next = e->next;
                    if (e->value != nullptr) {
                        pending.push_back(e->value);
                    }
                    free(e);
                    e = next;
                }
                free(value.array);
            }
            break;
        // true, false and null hold no memory. A fresh value whose type is still 0 ends up here
        // too.
        default:
            break;
    }
}

// One open object or array while building; tail is where the next member or element goes.
struct Frame {
    // Tells which of the two container pointers is set; the other is null.
    bool isObject;
    JSONOBJECT* object;
    JSONARRAY* array;
    // Address of the null link at the end of the list, first the container's own and then the next
    // field of the latest node. Appending therefore needs no walk, and the untyped pointer lets
    // one frame serve both list kinds.
    void** tail;
};

class Builder {
  public:
    // Keeps a reference, so the token list must outlive the builder and stay unchanged while it
    // runs.
    explicit Builder(const std::vector<JSONTOKEN>& tokens) : t_(tokens) {}

    // Each round reads a member name or a value, as expectName_ says, then handles the closers and
    // the comma behind it. For {"a":[1]} member() takes "a" and ':', value() opens the array,
    // value() takes 1, and two calls of close() take ']' and '}'. The empty stack then ends the
    // loop.
    JSONOBJECT* makeObject() {
        if (t_.empty() || t_[0].iTokenType != JSON_TOKEN_OBJECT_START) {
            JSON_ERROR("%s: ERROR: the current token type[%s] is NOT an object starter",
                       "makeObject", t_.empty() ? "none" : json_token_type_name(t_[0].iTokenType));
            return nullptr;
        }
        root_ = alloc_zero<JSONOBJECT>();
        if (root_ == nullptr) {
            return nullptr;
        }
        pos_ = 1;
        // For {} no frame is pushed, so the loop below is skipped and the empty root is returned.
        if (!openObject(root_)) {
            return fail();
        }
        while (!stack_.empty()) {
            if (expectName_) {
                if (!member()) {
                    return fail();
                }
            } else if (!value()) {
                return fail();
            }
            // Closing a container completes a value of its parent, so afterValue_ stays set after
            // a pop and a run such as ]}} is closed in one go. A comma clears it.
            while (afterValue_ && !stack_.empty()) {
                if (!close()) {
                    return fail();
                }
            }
        }
        // Tokens after the end of the top object are not looked at: {"a":1} [3] yields the first
        // object.
        return root_;
    }

  private:
    // Null stands for the end of the tokens; callers test for it before reading the type.
    const JSONTOKEN* cur() const { return pos_ < t_.size() ? &t_[pos_] : nullptr; }

    // Nodes are linked into the tree before their contents are filled, so freeing from the root
    // releases everything built so far.
    JSONOBJECT* fail() {
        freeJSONObject(root_);
        return nullptr;
    }

    // After '{' (current token is the one after it): '}' or a member name must follow.
    bool openObject(JSONOBJECT* object) {
        const JSONTOKEN* t = cur();
        if (t == nullptr) {
            JSON_ERROR("%s: ERROR: nothing after the object start", "makeObject");
            return false;
        }
        // An empty object is finished here without a frame, so it does not count towards the
        // nesting limit.
        if (t->iTokenType == JSON_TOKEN_OBJECT_END) {
            object->iEmpty = 1;
            pos_++;
            afterValue_ = true;
            return true;
        }
        // The name is only checked here, not consumed; member() reads the same token again.
        if (t->iTokenType != JSON_TOKEN_STRING) {
            JSON_ERROR("%s: ERROR: the token type[%s] does not start a member", "makeObject",
                       json_token_type_name(t->iTokenType));
            return false;
        }
        if (!push({true, object, nullptr, reinterpret_cast<void**>(&object->first)})) {
            return false;
        }
        expectName_ = true;
        afterValue_ = false;
        return true;
    }

    // Like openObject, but any token other than ']' opens the frame, and value() decides whether
    // it can be an element.
    bool openArray(JSONARRAY* array) {
        const JSONTOKEN* t = cur();
        if (t == nullptr) {
            JSON_ERROR("%s: ERROR: nothing after the array start", "makeJSONArray");
            return false;
        }
        if (t->iTokenType == JSON_TOKEN_ARRAY_END) {
            array->iEmpty = 1;
            pos_++;
            afterValue_ = true;
            return true;
        }
        if (!push({false, nullptr, array, reinterpret_cast<void**>(&array->first)})) {
            return false;
        }
        expectName_ = false;
        afterValue_ = false;
        return true;
    }

    bool push(const Frame& f) {
        // The top object takes the first of the 64 frames, so 63 non-empty arrays fit inside it
        // and a 64th is refused.
        if (stack_.size() >= static_cast<size_t>(JSON_MAX_DEPTH)) {
            JSON_ERROR("%s: ERROR: nesting deeper than %d levels", "makeJSONValue",
                       JSON_MAX_DEPTH);
            return false;
        }
        stack_.push_back(f);
        return true;
    }

    // The member name and ':' of the innermost object; the value follows.
    bool member() {
        const JSONTOKEN* t = cur();
        if (t == nullptr || t->iTokenType != JSON_TOKEN_STRING) {
            JSON_ERROR("%s: ERROR: a member name must be a string", "makeJSONNameValues");
            return false;
        }
        JSONNAMEVALUE* m = alloc_zero<JSONNAMEVALUE>();
        if (m == nullptr) {
            return false;
        }
        Frame& f = stack_.back();
        *f.tail = m;
        // The member is already linked at this point, so fail() reaches it if a step below goes
        // wrong. Repeated names are all kept, in document order.
        f.tail = reinterpret_cast<void**>(&m->next);
        m->name = copy_text(t->text, t->length);
        pos_++;
        const JSONTOKEN* sep = cur();
        // A failed copy of the name and a missing ':' end the parse the same way, with the same
        // trace.
        if (m->name == nullptr || sep == nullptr || sep->iTokenType != JSON_TOKEN_SEPARATOR) {
            JSON_ERROR("%s: ERROR: no ':' after the member name", "makeJSONNameValues");
            return false;
        }
        pos_++;
        if (cur() == nullptr) {
            JSON_ERROR("%s: ERROR: no value after ':'", "makeJSONNameValues");
            return false;
        }
        // Tells value() which member the next value belongs to.
        pendingName_ = m;
        expectName_ = false;
        return true;
    }

    // A value at the current token, attached to the innermost object member or array.
    bool value() {
        const JSONTOKEN* t = cur();
        if (t == nullptr) {
            JSON_ERROR("%s: Token type [%s] is not right for a value", "makeJSONValue", "none");
            return false;
        }
        JSONVALUE* v = alloc_zero<JSONVALUE>();
        if (v == nullptr) {
            return false;
        }
        // f is used only up to the switch: opening a nested container there pushes onto stack_,
        // which may move the frames and leave this reference dangling.
        Frame& f = stack_.back();
        if (f.isObject) {
            pendingName_->value = v;
        } else {
            JSONARRAYELEMENT* e = alloc_zero<JSONARRAYELEMENT>();
            if (e == nullptr) {
                // v is not yet part of the tree here, so fail() would not find it.
                free(v);
                return false;
            }
            e->value = v;
            *f.tail = e;
            f.tail = reinterpret_cast<void**>(&e->next);
        }
        pos_++;
        // Set before the switch because openObject and openArray clear it again when they open a
        // container with contents.
        afterValue_ = true;
        switch (t->iTokenType) {
            case JSON_TOKEN_OBJECT_START:
                // The type is set before the allocation; if that fails, the release code finds an
                // object value with a null pointer and skips it.
                v->iValueType = JSON_VALUE_OBJECT;
                v->object = alloc_zero<JSONOBJECT>();
                return v->object != nullptr && openObject(v->object);
            case JSON_TOKEN_ARRAY_START:
                v->iValueType = JSON_VALUE_ARRAY;
                v->array = alloc_zero<JSONARRAY>();
                return v->array != nullptr && openArray(v->array);
            case JSON_TOKEN_STRING:
            case JSON_TOKEN_NUMBER:
                v->iValueType = t->iTokenType == JSON_TOKEN_STRING ? JSON_VALUE_STRING
                                                                     : JSON_VALUE_NUMBER;
                v->text = copy_text(t->text, t->length);
                return v->text != nullptr;
            case JSON_TOKEN_TRUE: v->iValueType = JSON_VALUE_TRUE; return true;
            case JSON_TOKEN_FALSE: v->iValueType = JSON_VALUE_FALSE; return true;
            case JSON_TOKEN_NULL: v->iValueType = JSON_VALUE_NULL; return true;
            // Reached by a token that cannot start a value, such as the '}' in {"a":} or the ']'
            // in [1,].
            default:
                v->iValueType = JSON_VALUE_NULL;
                JSON_ERROR("%s: Token type [%s] is not right for a value", "makeJSONValue",
                           json_token_type_name(t->iTokenType));
                return false;
        }
    }

    // After a value: the innermost container ends, or ',' leads to its next member or element.
    bool close() {
        const JSONTOKEN* t = cur();
        Frame& f = stack_.back();
        // The closer must match the innermost container, so [1} fails.
        int32_t end = f.isObject ? JSON_TOKEN_OBJECT_END : JSON_TOKEN_ARRAY_END;
        if (t != nullptr && t->iTokenType == end) {
            pos_++;
            stack_.pop_back();
            return true;
        }
        if (t != nullptr && t->iTokenType == JSON_TOKEN_NEXT) {
            pos_++;
            // Something must follow the comma; what it may be is judged in the next round. In
            // {"a":1,} member() then meets '}' and fails.
            if (cur() == nullptr) {
                JSON_ERROR("%s: ERROR: nothing after ','", "makeJSONNameValues");
                return false;
            }
            // Taken from the frame, since a nested container that has just closed may have left
            // the flag set for its own kind.
            expectName_ = f.isObject;
            afterValue_ = false;
            return true;
        }
        JSON_ERROR("%s: Token after %s[%s] is BAD", f.isObject ? "makeJSONNameValues" : "makeJSONArray",
                   f.isObject ? "member" : "array element",
                   t == nullptr ? "none" : json_token_type_name(t->iTokenType));
        return false;
    }

    const std::vector<JSONTOKEN>& t_;
    size_t pos_ = 0;
    JSONOBJECT* root_ = nullptr;
    std::vector<Frame> stack_;
    JSONNAMEVALUE* pendingName_ = nullptr;
    bool expectName_ = false;
    bool afterValue_ = false;
};

void free_steps(NODENAME* step) {
    while (step != nullptr) {
        NODENAME* next = step->next;
        free(step->name);
        free(step);
        step = next;
    }
}

// Appends a zeroed step at the caller's tail and moves that tail on. The first call fills the
// caller's head, and the steps stay in path order. Zeroed, a step is array index 0 without a name.
NODENAME* allocNodeName(NODENAME*** tail) {
    NODENAME* n = static_cast<NODENAME*>(calloc(1, sizeof(NODENAME)));
    if (n == nullptr) {
        JSON_ERROR("%s: ERROR malloc failed for a NODENAME", "allocNodeName");
        return nullptr;
    }
    **tail = n;
    *tail = &n->next;
    return n;
}

// The steps of a path, or null when it is malformed.
NODENAME* disectName(const char* path) {
    if (path == nullptr || *path != '/') {
        JSON_ERROR("%s: ERROR the path does not begin with '/'", "disectName");
        return nullptr;
    }
    NODENAME* head = nullptr;
    NODENAME** tail = &head;
    const char* p = path;
    // Each round starts on a '/' and leaves p on the next one or at the end. /"user"/"groups"/2
    // gives two names and the index 2.
    while (*p == '/') {
        p++;
        NODENAME* n = allocNodeName(&tail);
        if (n == nullptr) {
            free_steps(head);
            return nullptr;
        }
        // A '/' between the quotes belongs to the name, so /"x/y" is a single step.
        if (*p == '"') {
            const char* end = closing_quote(p + 1);
            if (end == nullptr) {
                JSON_ERROR("%s: ERROR Can't find end of string", "disectName");
                free_steps(head);
                return nullptr;
            }
            n->isName = 1;
            n->name = copy_text(p + 1, static_cast<size_t>(end - p - 1));
            p = end + 1;
            if (n->name == nullptr || (*p != '\0' && *p != '/')) {
                JSON_ERROR("%s: ERROR text after the closing quote", "disectName");
                free_steps(head);
                return nullptr;
            }
            continue;
        }
        // strchrnul returns the terminator when there is no further '/', so the last step needs no
        // special case.
        const char* end = strchrnul(p, '/');
        size_t length = static_cast<size_t>(end - p);
        // The buffer below holds 99 characters and the terminator.
        if (length >= 100) {
            JSON_ERROR("%s: fails on parsing as an array index also", "disectName");
            free_steps(head);
            return nullptr;
        }
        char digits[100];
        memcpy(digits, p, length);
        digits[length] = '\0';
        long value = 0;
        // Nothing after the '/' means index 0, so /"a"/ finds the same value as /"a"/0.
        if (length != 0) {
            char* stop = nullptr;
            errno = 0;
            value = strtol(digits, &stop, 10);
            // strtol must have used the whole step: 1x stops at x and fails. errno was cleared
            // before the call because strtol sets it only on error, and the range test matters
            // where long is wider than 32 bits. Negative numbers pass.
            if (*stop != '\0' || errno != 0 || value > INT32_MAX || value < INT32_MIN) {
                JSON_ERROR("%s: ERROR index is not a number, strtol failed", "disectName");
                free_steps(head);
                return nullptr;
            }
        }
        n->index = static_cast<int32_t>(value);
        p = end;
    }
    return head;
}

}  // namespace

const char* json_token_type_name(int32_t type) {
    // Indexed by token type, so the order must follow the JSON_TOKEN_ values, and a type added
    // after JSON_TOKEN_NULL needs a name here and a new bound below.
    static const char* const kNames[] = {"Object Start", "Object End", "Array Start",
                                         "Array End", "String", "Object Separator", "Next",
                                         "Number", "true", "false", "null"};
    return type >= 0 && type <= JSON_TOKEN_NULL ? kNames[type] : "ERROR undefined token type";
}

JSONOBJECT* parseJSONData(const char* data, size_t length) {
    if (data == nullptr) {
        return nullptr;
    }
    char* copy = copy_text(data, length);
    if (copy == nullptr) {
        return nullptr;
    }
    std::vector<JSONTOKEN> tokens;
    JSONOBJECT* object = nullptr;
    // A NUL inside the data ends the text, as in the terminated copy.
    if (getTokens(copy, tokens)) {
        JSON_DETAIL("dumpTokens %zu tokens", tokens.size());
        object = Builder(tokens).makeObject();
    }
    free(copy);
    return object;
}

JSONVALUE* findJSONValue(const char* path, JSONOBJECT* object) {
    if (path == nullptr || object == nullptr) {
        return nullptr;
    }
    NODENAME* steps = disectName(path);
    if (steps == nullptr) {
        return nullptr;
    }
    // A local value wrapped around the object lets the first step run through the same code as the
    // others. It owns nothing.
    JSONVALUE top{};
    top.iValueType = JSON_VALUE_OBJECT;
    top.object = object;
    JSONVALUE* current = &top;
    for (NODENAME* s = steps; s != nullptr && current != nullptr; s = s->next) {
        JSONVALUE* found = nullptr;
        // The kind of step must fit the kind of value: a name applied to an array, or an index
        // applied to true, finds nothing.
        if (s->isName != 0 && current->iValueType == JSON_VALUE_OBJECT) {
            for (JSONNAMEVALUE* m = current->object->first; m != nullptr; m = m->next) {
                // Names are compared as written in the document, so one with an escape must be
                // spelled with the same escape in the path. The first of several equal names wins.
                if (strcmp(m->name, s->name) == 0) {
                    found = m->value;
                    break;
                }
            }
        } else if (s->isName == 0 && current->iValueType == JSON_VALUE_ARRAY) {
            // A negative index means the first element.
            int32_t want = s->index < 0 ? 0 : s->index;
            JSONARRAYELEMENT* e = current->array->first;
            // Walks the list, so the cost grows with the index. In a two-element array, index 2
            // leaves e null after two moves.
            for (int32_t i = 0; e != nullptr && i < want; i++) {
                e = e->next;
            }
            found = e != nullptr ? e->value : nullptr;
        }
        if (found == nullptr) {
            JSON_ERROR("%s: ERROR Couldn't find VALUE for current node", "findJSONValue");
        }
        // A null ends the loop, so the remaining steps are not tried.
        current = found;
    }
    free_steps(steps);
    return current == &top ? nullptr : current;
}

// Returns a copy, which stays valid after the tree is freed. The string "true" and the literal
// true give the same text; a caller who must tell them apart needs the type from findJSONValue.
char* findNodeString(const char* path, JSONOBJECT* object) {
    JSONVALUE* v = findJSONValue(path, object);
    if (v == nullptr) {
        return nullptr;
    }
    switch (v->iValueType) {
        case JSON_VALUE_STRING:
        case JSON_VALUE_NUMBER: return strdup(v->text);
        case JSON_VALUE_TRUE: return strdup("true");
        case JSON_VALUE_FALSE: return strdup("false");
        case JSON_VALUE_NULL: return strdup("null");
        default: return nullptr;
    }
}

// Clears the caller's pointer, so calling it again on the same variable only frees null.
void freeNodeString(char** text) {
    if (text != nullptr) {
        free(*text);
        *text = nullptr;
    }
}

// Each pass takes one value, moves its children to the pending list and then frees it. The order
// matters, as release_contents still reads the value. Pointers obtained from findJSONValue dangle
// afterwards.
void freeJSONObject(JSONOBJECT* object) {
    if (object == nullptr) {
        return;
    }
    JSONVALUE top{};
    top.iValueType = JSON_VALUE_OBJECT;
    top.object = object;
    std::vector<JSONVALUE*> pending;
    release_contents(top, pending);
    while (!pending.empty()) {
        JSONVALUE* v = pending.back();
        pending.pop_back();
        release_contents(*v, pending);
        free(v);
    }
}
