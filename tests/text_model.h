#ifndef DESC_CONVERT_TESTS_TEXT_MODEL_H
#define DESC_CONVERT_TESTS_TEXT_MODEL_H

// The text a correct conversion gives for old bytes, written plainly and apart
// from the program: per 78-byte record, each field up to its first NUL; a
// trailing fragment read as if padded with NUL bytes.

#include <string>
#include <vector>

struct model_record {
    std::string address, description;
};

inline std::vector<model_record> model_records(const std::string &old_bytes)
{
    std::vector<model_record> records;
    for (size_t at = 0; at < old_bytes.size(); at += 78) {
        std::string record = old_bytes.substr(at, 78);
        record.resize(78, '\0');
        std::string address = record.substr(0, 13);
        std::string description = record.substr(13, 65);
        records.push_back(
            {address.substr(0, address.find('\0')), description.substr(0, description.find('\0'))});
    }
    return records;
}

inline std::string expected_text(const std::string &old_bytes)
{
    std::string text;
    for (const model_record &record : model_records(old_bytes))
        text += record.address + ":" + record.description + "\n";
    return text;
}

// The first record, counted from 1, whose address (or else description)
// text holds a line feed, and which field that is; 0 and "" for none.
struct model_line_feed {
    size_t record = 0;
    std::string field;
};

inline model_line_feed expected_line_feed(const std::string &old_bytes)
{
    std::vector<model_record> records = model_records(old_bytes);
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].address.find('\n') != std::string::npos)
            return {i + 1, "address"};
        if (records[i].description.find('\n') != std::string::npos)
            return {i + 1, "description"};
    }
    return {};
}

#endif
