#ifndef DESC_CONVERT_TESTS_TEXT_MODEL_H
#define DESC_CONVERT_TESTS_TEXT_MODEL_H

// The text a correct conversion gives for old bytes, written plainly and apart
// from the program: per 78-byte record, each field up to its first NUL; a
// trailing fragment read as if padded with NUL bytes.

#include <string>

inline std::string expected_text(const std::string &old_bytes)
{
    std::string text;
    for (size_t at = 0; at < old_bytes.size(); at += 78) {
        std::string record = old_bytes.substr(at, 78);
        record.resize(78, '\0');
        std::string address = record.substr(0, 13);
        std::string description = record.substr(13, 65);
        text += address.substr(0, address.find('\0')) + ":" +
                description.substr(0, description.find('\0')) + "\n";
    }
    return text;
}

#endif
