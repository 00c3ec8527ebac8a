// A small reader of JSON text for request bodies of type application/json: parseJSONData
// builds a tree whose top level must be an object, findJSONValue and findNodeString look a
// value up by a path such as /"user"/"groups"/2, and freeJSONObject frees the tree. Strings
// and numbers keep their text as written (escapes are not decoded, numbers not validated).
// The tree is built with a loop and an explicit stack: nesting deeper than JSON_MAX_DEPTH
// levels fails the parse. Everything is allocated with malloc and belongs to the caller; no
// state is shared between calls.
#pragma once

#include <cstddef>
#include <cstdint>

// Token types of the tokenizer (and of the trace dumps).
enum : int32_t {
    JSON_TOKEN_OBJECT_START = 0,
    JSON_TOKEN_OBJECT_END = 1,
    JSON_TOKEN_ARRAY_START = 2,
    JSON_TOKEN_ARRAY_END = 3,
    JSON_TOKEN_STRING = 4,
    JSON_TOKEN_SEPARATOR = 5,
    JSON_TOKEN_NEXT = 6,
    JSON_TOKEN_NUMBER = 7,
    JSON_TOKEN_TRUE = 8,
    JSON_TOKEN_FALSE = 9,
    JSON_TOKEN_NULL = 10,
};

// Value types.
enum : int32_t {
    JSON_VALUE_STRING = 1,
    JSON_VALUE_NUMBER = 2,
    JSON_VALUE_OBJECT = 3,
    JSON_VALUE_ARRAY = 4,
    JSON_VALUE_TRUE = 5,
    JSON_VALUE_FALSE = 6,
    JSON_VALUE_NULL = 7,
};

inline constexpr int JSON_MAX_DEPTH = 64;

struct JSONOBJECT;
struct JSONARRAY;

// One lexical item; text and length point into the tokenizer's copy of the input (strings
// and numbers only).
struct JSONTOKEN {
    int32_t iTokenType;
    const char* text;
    size_t length;
};

struct JSONVALUE {
    int32_t iValueType;
    union {
        char* text;  // string and number
        JSONOBJECT* object;
        JSONARRAY* array;
    };
};

struct JSONNAMEVALUE {
    char* name;
    JSONVALUE* value;
    JSONNAMEVALUE* next;
};

struct JSONOBJECT {
    int32_t iEmpty;  // 1 for an object without members
    JSONNAMEVALUE* first;
};

struct JSONARRAYELEMENT {
    JSONVALUE* value;
    JSONARRAYELEMENT* next;
};

struct JSONARRAY {
    int32_t iEmpty;  // 1 for an array without elements
    JSONARRAYELEMENT* first;
};

// One step of a look-up path.
struct NODENAME {
    int32_t isName;  // 1 member name, 0 array index
    char* name;
    int32_t index;
    NODENAME* next;
};

// The tree of the first length bytes of data, or null when they do not parse.
JSONOBJECT* parseJSONData(const char* data, size_t length);
// The value at the path, owned by the tree; null when the path or object is null, the path is
// malformed or nothing is found there.
JSONVALUE* findJSONValue(const char* path, JSONOBJECT* object);
// A new text (free with freeNodeString): the text of a string or number, "true", "false" or
// "null"; null for an object or array and where findJSONValue finds nothing.
char* findNodeString(const char* path, JSONOBJECT* object);
void freeNodeString(char** text);
void freeJSONObject(JSONOBJECT* object);

// The name of a token type in trace dumps.
const char* json_token_type_name(int32_t type);
