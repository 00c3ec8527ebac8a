// The JSON reader: the parse and look-up cases as tables, documents written by python3's json
// module with every path looked up as Python sees it, and hostile nesting and width.
#include "reverseproxy/daemon/http/protocol/json_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

// Gives the found text, or the marker <null> when there is none. The marker differs from the text
// null, which a JSON null yields.
std::string lookup(JSONOBJECT* o, const char* path) {
    char* s = findNodeString(path, o);
    std::string out = s != nullptr ? s : "<null>";
    freeNodeString(&s);
    EXPECT_EQ(nullptr, s);
    return out;
}

// Covers both stages of the parse. The ~ after a complete object fails while tokens are cut,
// whereas [3] in the same place is made of known tokens and is ignored. The trailing commas and
// the missing ':' only fail in the builder.
TEST(JSONReader, ParseCases) {
    struct Case {
        const char* text;
        bool parses;
    } cases[] = {
        {"{}", true},
        {"  {\"a\": [1, 2]}", true},
        {"[1, 2]", false},
        {"{\"a\":1} [3]", true},
        {"{\"a\":1} ~", false},
        {"{\"a\":1,}", false},
        {"{1:2}", false},
        {"{\"a\" 1}", false},
        {"{", false},
        {"{\"a\":1", false},
        {"{\"a\":truex}", false},
        {"{\"a\":2x}", false},
        {"{\"a\":\"unterminated}", false},
        {"{\"a\":[]}", true},
        {"{\"a\":[1,]}", false},
        {"{\"a\":{}}", true},
        {"{\"a\":}", false},
        {"", false},
    };
    for (const Case& c : cases) {
        JSONOBJECT* o = parseJSONData(c.text, strlen(c.text));
        EXPECT_EQ(c.parses, o != nullptr) << c.text;
        // Half of the point for the failing cases: freeing a null object must do nothing.
        freeJSONObject(o);
    }
    freeJSONObject(nullptr);
}

TEST(JSONReader, LookupCases) {
    // In the text itself, the value of "s" is x, three backslashes, a quote and y. The quote
    // follows a backslash and so does not end the string, and the look-up returns the backslashes
    // unchanged.
    const char doc[] =
        "{\"a\":[1,2],\"s\":\"x\\\\\\\"y\",\"n\":-1.5e+3,\"m\":1-2,\"t\":true,\"f\":false,"
        "\"z\":null,\"o\":{\"p\":{}},\"d\":1,\"d\":2,\"x/y\":\"slash\",\"e\":[],"
        "\"user\":{\"groups\":[\"g0\",\"g1\",\"g2\"]}}";
    JSONOBJECT* o = parseJSONData(doc, strlen(doc));
    ASSERT_NE(nullptr, o);
    struct Case {
        const char* path;
        const char* want;
    } cases[] = {
        {"/\"a\"/1", "2"},
        {"/\"a\"/0", "1"},
        {"/\"a\"/", "1"},
        {"/\"a\"/-3", "1"},
        {"/\"a\"/2", "<null>"},
        {"/\"a\"", "<null>"},
        {"/\"s\"", "x\\\\\\\"y"},
        {"/\"n\"", "-1.5e+3"},
        {"/\"m\"", "1-2"},
        {"/\"t\"", "true"},
        {"/\"f\"", "false"},
        {"/\"z\"", "null"},
        {"/\"o\"", "<null>"},
        {"/\"o\"/\"p\"/\"q\"", "<null>"},
        {"/\"d\"", "1"},
        {"/\"x/y\"", "slash"},
        {"/\"e\"/0", "<null>"},
        {"/\"user\"/\"groups\"/2", "g2"},
        {"/\"a\"/x", "<null>"},
        {"/\"a\"/1x", "<null>"},
        {"\"a\"", "<null>"},
        {"/\"a", "<null>"},
        {"/\"a\"x", "<null>"},
        {"/\"missing\"", "<null>"},
        {"/\"t\"/0", "<null>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.want, lookup(o, c.path)) << c.path;
    }
    // 100 characters exceed what an index step may hold. The next look-up uses 98 zeros and a 1,
    // which is 99 characters and still reads as index 1, the second element.
    std::string longStep = "/\"a\"/" + std::string(100, '0');
    EXPECT_EQ("<null>", lookup(o, longStep.c_str()));
    EXPECT_EQ("2", lookup(o, ("/\"a\"/" + std::string(98, '0') + "1").c_str()));
    // findNodeString has no text for an object, but findJSONValue does return the value.
    JSONVALUE* v = findJSONValue("/\"o\"", o);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(JSON_VALUE_OBJECT, v->iValueType);
    EXPECT_EQ(nullptr, findJSONValue(nullptr, o));
    EXPECT_EQ(nullptr, findNodeString("/\"a\"", nullptr));
    freeJSONObject(o);
    JSONOBJECT* empty = parseJSONData("{}", 2);
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(1, empty->iEmpty);
    EXPECT_EQ("<null>", lookup(empty, "/\"a\""));
    freeJSONObject(empty);
}

// Python writes documents (strings without escapes) and, after a line "--", every path with
// the text Python finds there.
const char kPython[] = R"PY(
import json, random
random.seed(7)
words = ["alpha", "b c", "x/y", "", "grp-1", "Zed"]
def value(depth):
    k = random.random()
    if depth > 4 or k < 0.3:
        return random.choice([random.randint(-99999, 99999), random.random() * 1e6,
                              random.choice(words), True, False, None])
    if k < 0.65:
        return {random.choice(words) + str(i): value(depth + 1) for i in range(random.randint(0, 5))}
    return [value(depth + 1) for _ in range(random.randint(0, 5))]
def walk(v, path, out):
    if isinstance(v, dict):
        out.append((path, None))
        for k, x in v.items():
            walk(x, path + '/"' + k + '"', out)
    elif isinstance(v, list):
        out.append((path, None))
        for i, x in enumerate(v):
            walk(x, path + '/' + str(i), out)
    else:
        out.append((path, json.dumps(v).strip('"') if not isinstance(v, float) else repr(v)))
for n in range(40):
    doc = {"k" + str(i): value(0) for i in range(random.randint(1, 6))}
    text = json.dumps(doc, indent=random.choice([None, 2]))
    paths = []
    walk(doc, "", paths)
    print(json.dumps(text))
    for p, t in paths[1:]:
        print(p + "\t" + ("<null>" if t is None else t))
    print("--")
)PY";

// Reads the script's output line by line: a document, then one line per path with a tab before the
// expected text, then the separator. The script seeds its generator with a constant, so runs with
// the same Python repeat the same documents.
TEST(JSONReader, DocumentsOfPythonAgreeOnEveryPath) {
    char script[] = "/tmp/json_reader_test_XXXXXX";
    int fd = mkstemp(script);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(strlen(kPython)), write(fd, kPython, strlen(kPython)));
    close(fd);
    std::string cmd = std::string("python3 ") + script;
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, f);
    // A longer line would arrive in pieces, each taken for a line of its own.
    char line[65536];
    JSONOBJECT* o = nullptr;
    int docs = 0;
    int paths = 0;
    bool expectDoc = true;
    while (fgets(line, sizeof line, f) != nullptr) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') {
            l.pop_back();
        }
        // Cannot be confused with the other lines: a document line starts with a quote and a path
        // line with '/'.
        if (l == "--") {
            freeJSONObject(o);
            o = nullptr;
            expectDoc = true;
            continue;
        }
        if (expectDoc) {
            // The document is printed as a JSON string: undo its \n and \" escapes.
            std::string doc;
            // Runs from 1 to the last but one character to leave out the quotes around the printed
            // string. "{\"k0\": 1}" becomes {"k0": 1}.
            for (size_t i = 1; i + 1 < l.size(); i++) {
                if (l[i] == '\\' && i + 2 < l.size()) {
                    i++;
                    doc.push_back(l[i] == 'n' ? '\n' : l[i]);
                } else {
                    doc.push_back(l[i]);
                }
            }
            o = parseJSONData(doc.data(), doc.size());
            ASSERT_NE(nullptr, o) << doc;
            docs++;
            expectDoc = false;
            continue;
        }
        // The generated names contain no tab, so the first one separates path and text.
        size_t tab = l.find('\t');
        ASSERT_NE(std::string::npos, tab);
        EXPECT_EQ(l.substr(tab + 1), lookup(o, l.substr(0, tab).c_str())) << l;
        paths++;
    }
    // A non-zero status means that the script failed or could not be run.
    EXPECT_EQ(0, pclose(f));
    unlink(script);
    // These counts keep the test from passing when the script printed little or nothing.
    EXPECT_EQ(40, docs);
    EXPECT_GT(paths, 200);
}

// Nesting far over the limit must fail the parse, for arrays and objects alike, while great width
// is allowed and must also be freed without trouble.
TEST(JSONReader, DeepNestingAndManyMembersAreSafe) {
    // The input is well formed, so the depth is the only reason for it to fail.
    std::string deep = "{\"a\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
    EXPECT_EQ(nullptr, parseJSONData(deep.data(), deep.size()));
    std::string deepObjects;
    for (int i = 0; i < 10000; i++) {
        deepObjects += "{\"a\":";
    }
    deepObjects += "1" + std::string(10000, '}');
    EXPECT_EQ(nullptr, parseJSONData(deepObjects.data(), deepObjects.size()));
    // 63 levels below the top object still parse.
    std::string ok = "{\"a\":" + std::string(63, '[') + "7" + std::string(63, ']') + "}";
    JSONOBJECT* o = parseJSONData(ok.data(), ok.size());
    ASSERT_NE(nullptr, o);
    std::string path = "/\"a\"";
    // One index step per array leads to the innermost value.
    for (int i = 0; i < 63; i++) {
        path += "/0";
    }
    EXPECT_EQ("7", lookup(o, path.c_str()));
    freeJSONObject(o);
    // Builds 100000 members, each holding a one-element array. Freeing the tree puts all their
    // values on the pending list at once.
    std::string wide = "{";
    for (int i = 0; i < 100000; i++) {
        wide += "\"m" + std::to_string(i) + "\":[" + std::to_string(i) + "],";
    }
    // The last member ends without a comma, since one before '}' would fail the parse.
    wide += "\"last\":{}}";
    o = parseJSONData(wide.data(), wide.size());
    ASSERT_NE(nullptr, o);
    // The name stands near the end of the member list, so the look-up passes almost all of it.
    EXPECT_EQ("99999", lookup(o, "/\"m99999\"/0"));
    freeJSONObject(o);
}

}  // namespace
