// Where the runtime's installation record lives on this platform.
#pragma once

#include <string>

// Reads the "Path" value of the runtime's installation record; false when there is none.
bool vrw_read_install_record(std::string* path);
