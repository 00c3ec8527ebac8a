/*
 * Builds, searches and releases attribute lists made of C heap blocks, and fetches a user's list
 * through a replaceable source function. A caller creates an attribute, adds values to it and then
 * moves it into a list, after which destroying the list releases the whole tree. Arrays grow by
 * one element per addition, and the count goes up only once the larger array exists, so a failed
 * addition leaves the old content intact.
 */
#include "webruntime/ropq/ropq.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

extern "C" {

cdsso_attrlist_t* ropq_create_usr_attr_list(void) {
    return static_cast<cdsso_attrlist_t*>(calloc(1, sizeof(cdsso_attrlist_t)));
}

void ropq_destroy_usr_attr_list(cdsso_attrlist_t* list) {
    if (list == nullptr) {
        return;
    }
    // The test of attrs covers a list whose count is set but whose array is missing; null entries
    // are accepted by ropq_destroy_usr_attr.
    for (uint64_t i = 0; i < list->count && list->attrs != nullptr; ++i) {
        ropq_destroy_usr_attr(list->attrs[i]);
    }
    free(list->attrs);
    free(list);
}

cdsso_usr_attr_t* ropq_create_usr_attr(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    auto* a = static_cast<cdsso_usr_attr_t*>(calloc(1, sizeof(cdsso_usr_attr_t)));
    if (a == nullptr) {
        return nullptr;
    }
    a->name = strdup(name);
    if (a->name == nullptr) {
        free(a);
        return nullptr;
    }
    return a;
}

void ropq_destroy_usr_attr(cdsso_usr_attr_t* attr) {
    if (attr == nullptr) {
        return;
    }
    for (uint64_t j = 0; j < attr->valueCount && attr->values != nullptr; ++j) {
        free(attr->values[j]);
    }
    free(attr->values);
    free(attr->name);
    free(attr);
}

int ropq_add_value_to_attr(const char* value, cdsso_usr_attr_t* attr) {
    if (value == nullptr || attr == nullptr) {
        return 0;
    }
    char* copy = strdup(value);
    if (copy == nullptr) {
        return 0;
    }
    // The result goes to a separate variable because a failed realloc leaves the old block
    // allocated, and attr->values must still point to it.
    auto** values =
        static_cast<char**>(realloc(attr->values, (attr->valueCount + 1) * sizeof(char*)));
    if (values == nullptr) {
        free(copy);
        return 0;
    }
    values[attr->valueCount++] = copy;
    attr->values = values;
    return 1;
}

// After success the caller must neither destroy the attribute nor add it again, since the list
// would then free it twice.
int ropq_add_attr_to_list(cdsso_usr_attr_t* attr, cdsso_attrlist_t* list) {
    if (attr == nullptr || list == nullptr) {
        return 0;
    }
    auto** attrs = static_cast<cdsso_usr_attr_t**>(
        realloc(list->attrs, (list->count + 1) * sizeof(cdsso_usr_attr_t*)));
    if (attrs == nullptr) {
        return 0;
    }
    attrs[list->count++] = attr;
    list->attrs = attrs;
    return 1;
}

uint64_t ropq_get_num_attr_values(const cdsso_usr_attr_t* attr) {
    return attr != nullptr && attr->values != nullptr ? attr->valueCount : 0;
}

const char* ropq_get_attr_value(const cdsso_usr_attr_t* attr, uint64_t index) {
    // A null attribute counts as having 0 values, so no index passes and attr is not dereferenced.
    return index < ropq_get_num_attr_values(attr) ? attr->values[index] : nullptr;
}

cdsso_usr_attr_t* ropq_find_attr(const cdsso_attrlist_t* list, const char* name) {
    if (list == nullptr || name == nullptr || list->attrs == nullptr) {
        return nullptr;
    }
    for (uint64_t i = 0; i < list->count; ++i) {
        cdsso_usr_attr_t* a = list->attrs[i];
        if (a != nullptr && a->name != nullptr && strcmp(a->name, name) == 0) {
            return a;
        }
    }
    return nullptr;
}

int ropq_replace_attr_value(cdsso_attrlist_t* list, const char* name, const char* value) {
    cdsso_usr_attr_t* a = ropq_find_attr(list, name);
    if (a == nullptr || ropq_get_num_attr_values(a) == 0 || value == nullptr) {
        return 0;
    }
    // Copied before the old value is freed, so value may even be the very string that is being
    // replaced.
    char* copy = strdup(value);
    if (copy == nullptr) {
        return 0;
    }
    free(a->values[0]);
    a->values[0] = copy;
    return 1;
}

extern "C++" {
namespace {
// A function's static rather than a namespace-scope one: a program may hold this layer twice
// (linked in, and inside a shared library it loads), and the two copies of a namespace-scope
// object would be reported as one definition made twice by the address sanitizer.
std::atomic<ropq_usr_attr_source_t>& usr_attr_source() {
    static std::atomic<ropq_usr_attr_source_t> source{nullptr};
    return source;
}
}  // namespace
}

void ropq_set_usr_attr_source(ropq_usr_attr_source_t source) { usr_attr_source().store(source); }

// *list is cleared first, so a source that fails without writing it leaves null there. The
// source's status is passed on unchanged.
int ropq_get_usr_attributes(const char* user, cdsso_attrlist_t** list) {
    *list = nullptr;
    if (ropq_usr_attr_source_t source = usr_attr_source().load(); source != nullptr) {
        return source(user, list);
    }
    *list = ropq_create_usr_attr_list();
    return *list != nullptr ? 0 : 1;
}
}
