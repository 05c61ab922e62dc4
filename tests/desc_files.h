#ifndef DESC_CONVERT_TESTS_DESC_FILES_H
#define DESC_CONVERT_TESTS_DESC_FILES_H

// The names of a work directory's files, as the tests look for them.

#include <string>

inline const std::string ETHERNET = "ethernet.desc";
inline const std::string ETHERNET_BACKUP = ETHERNET + "-1.3.0";
inline const std::string ETHERNET_TEMP = ETHERNET + ".desc_convert-tmp";
// A run's aside name is the database's and this, then a part of the run's
// own; a killed run may leave one behind.
inline const std::string ASIDE_INFIX = ".desc_convert-gone-";
inline const std::string ETHERNET_LEFT_ASIDE = ETHERNET + ASIDE_INFIX + "3039-17b1c2d3e4f50607";
inline const std::string FDDI = "fddi.desc";
inline const std::string FDDI_BACKUP = FDDI + "-1.3.0";
inline const std::string LOCK_FILE = "desc_convert.lock";

#endif
