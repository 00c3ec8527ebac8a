#include "webplugin/core/list/list.h"

#include "webplugin/core/list/hashtable.h"
#include "webplugin/core/list/multi_hashtable.h"

// The string-keyed instances the plug-in uses most, compiled once here.
template class GTWList<GTWString>;
template class GTWHashTable<GTWString, GTWString>;
template class GTWMultiHashTable<GTWStringRef, GTWString, 1>;
template class GTWMultiHashTable<GTWStringRef, GTWNCPString, 1>;
