#include "reverseproxy/utils/datastructures/token_table.h"

#include "webruntime/webcore/xmalloc.h"

namespace {

token_node* new_node() {
    return static_cast<token_node*>(xcalloc(1, sizeof(token_node)));
}

unsigned char upper(unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

unsigned char lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}  // namespace

extern "C" token_table* token_table_create(void) {
    return token_table_create2(0);
}

extern "C" token_table* token_table_create2(uint32_t flag) {
    auto* t = static_cast<token_table*>(xcalloc(1, sizeof(token_table)));
    t->flag = flag;
    return t;
}

extern "C" void token_table_add_entry(token_table* table, const char* token, uint64_t value) {
    token_node* node = &table->root;
    for (const char* p = token; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (node->child[c] == nullptr) {
            token_node* child = new_node();
            if (table->flag != 0 && (c == '-' || c == '_')) {
                node->child[static_cast<unsigned char>('-')] = child;
                node->child[static_cast<unsigned char>('_')] = child;
            } else {
                node->child[upper(c)] = child;
                node->child[lower(c)] = child;
            }
        }
        node = node->child[c];
    }
    node->value = value;
}

extern "C" uint64_t token_table_locate2(const token_table* table, const char* bytes,
                                        size_t length) {
    const token_node* node = &table->root;
    for (size_t i = 0; i < length; ++i) {
        node = node->child[static_cast<unsigned char>(bytes[i])];
        if (node == nullptr) {
            return 0;
        }
    }
    return node->value;
}
