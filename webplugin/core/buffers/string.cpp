#include "webplugin/core/buffers/string.h"

// The unit instances every part of the plug-in uses, compiled once here.
template class GTWStringT<char>;
template class GTWStringT<unsigned char>;
template class GTWStringT<char16_t>;
template class GTWStringRefT<char>;
template class GTWStringRefT<unsigned char>;
template class GTWStringRefT<char16_t>;
