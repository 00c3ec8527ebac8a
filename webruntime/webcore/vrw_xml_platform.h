// Start of the XML libraries (Xerces-C, then Xalan-C) for the whole process, shared by every
// caller of the runtime that parses or transforms XML. They are not stopped: compiled style
// sheets live until the process ends.
#pragma once

extern "C" void vrw_start_xml_platform(void);
