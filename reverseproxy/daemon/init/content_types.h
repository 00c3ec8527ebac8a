// Content types, content encodings and directory-listing icons of files the reverse proxy
// serves itself, looked up in [content-mime-types], [content-encodings] and
// [content-index-icons]. The results point into the configuration tables.
#pragma once

// Sets *mime_type (never null after a load: [content-mime-types] deftype at worst) and
// *encoding (null when none applies) for the file name.
void config_get_file_content_type(const char* file_name, const char** mime_type,
                                  const char** encoding);
// The icon of the file's MIME type (the first matching pattern), else [icons] unknownicon.
const char* config_get_index_icon(const char* file_name);
