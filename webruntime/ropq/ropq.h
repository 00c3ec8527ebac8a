/* Cross-domain attribute lists (ropq_*): building and reading the attribute lists that the
 * single-sign-on token records carry (cdsso_attrlist_t of webruntime/cdsso/cdsso.h). A list
 * owns its attributes, an attribute its name and values, all malloc blocks, so a list handed
 * to a token record is released with the record. The add functions return non-zero on
 * success and take nothing over on failure. The header serves C callers too. */
#pragma once

#include <stdint.h>

#include "webruntime/cdsso/cdsso.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new empty list, or null when out of memory. */
cdsso_attrlist_t* ropq_create_usr_attr_list(void);
void ropq_destroy_usr_attr_list(cdsso_attrlist_t* list);
/* A new attribute without values (the name copied), or null. */
cdsso_usr_attr_t* ropq_create_usr_attr(const char* name);
void ropq_destroy_usr_attr(cdsso_usr_attr_t* attr);
/* Appends a copy of the value. */
int ropq_add_value_to_attr(const char* value, cdsso_usr_attr_t* attr);
/* Moves the attribute to the end of the list (the list owns it afterwards). */
int ropq_add_attr_to_list(cdsso_usr_attr_t* attr, cdsso_attrlist_t* list);
uint64_t ropq_get_num_attr_values(const cdsso_usr_attr_t* attr);
/* The value at the index (owned by the attribute), or null. */
const char* ropq_get_attr_value(const cdsso_usr_attr_t* attr, uint64_t index);
/* The first attribute of the name (exact comparison), or null. */
cdsso_usr_attr_t* ropq_find_attr(const cdsso_attrlist_t* list, const char* name);
/* Replaces the first value of the first attribute of the name by a copy of the value; 0 when
 * the list has no such attribute or value, or memory is short. */
int ropq_replace_attr_value(cdsso_attrlist_t* list, const char* name, const char* value);

/* The registry attributes of the user that single-sign-on tokens carry: a new list in *list
 * (0), or a non-zero status with *list null or partial. The attributes come from the source
 * set with ropq_set_usr_attr_source; without one every user has none (an empty list). */
typedef int (*ropq_usr_attr_source_t)(const char* user, cdsso_attrlist_t** list);
void ropq_set_usr_attr_source(ropq_usr_attr_source_t source);
int ropq_get_usr_attributes(const char* user, cdsso_attrlist_t** list);

#ifdef __cplusplus
}
#endif
