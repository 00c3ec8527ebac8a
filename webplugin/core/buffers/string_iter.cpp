#include "webplugin/core/buffers/string_iter.h"

template class GTWStringIterT<char>;
template bool gtw_next_token<char>(const GTWStringIterT<char>&, GTWStringRefT<char>*, const char*&,
                                   char*&, int32_t&, bool);
template bool gtw_token_list_contains<char>(const GTWStringIterT<char>&,
                                            const GTWStringRefT<char>&);
