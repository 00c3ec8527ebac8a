// The login-page scan: a page-capture filter whose tag table and callbacks find the login
// form (the first FORM whose ACTION matches the login page's pattern), its METHOD, the
// document's BASE address and the form's hidden fields.
#pragma once

#include <cstddef>
#include <cstdint>

struct filter_pipe;
struct fsso_transaction;
class FssoFormInputList;

struct fsso_scan_state {
    int baseState = 0;  // 0 no BASE yet, 2 inside it, 1 done or the head closed
    int formState = 0;  // 0 looking, 1 in a FORM tag, 2 in the login form, 3 in its INPUT, 4 ended
    fsso_transaction* owner = nullptr;
    const char* base = nullptr;
    const char* action = nullptr;
    const char* method = nullptr;
    const char* inputName = nullptr;
    const char* inputValue = nullptr;
    const char* inputType = nullptr;
};

// Makes element the capture filter, scanning for the transaction's login page.
void fsso_filter_init(filter_pipe* element, filter_pipe* next, fsso_transaction* transaction,
                      uint32_t* status);
fsso_scan_state* fsso_filter_get_state(filter_pipe* element);
// 0 when a login form was found; NTXWA2014E without a state; NTXWA2016E otherwise.
uint32_t fsso_filter_form_status(filter_pipe* element);
// The login form's action, resolved against the BASE address ("" when the form had none;
// null without a state).
const char* fsso_filter_get_action(filter_pipe* element);
const char* fsso_filter_get_method(filter_pipe* element);
FssoFormInputList* fsso_filter_get_inputs(filter_pipe* element);

// Decodes the character references of text[0, length) in place; returns the new length.
// Named: &amp; &lt; &gt; &quot;. Numeric (decimal or "x" hexadecimal, ";" optional): the code
// point written as UTF-8; 0, a surrogate or a number beyond U+10FFFF is left as written.
size_t fsso_filter_decode_entities(char* text, size_t length);
// A relative reference resolved against a base address (RFC 3986 section 5.2); the caller
// frees the result.
char* fsso_resolve_reference(const char* base, const char* reference);
