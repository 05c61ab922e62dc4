// libFuzzer target: the record reader against the plain model, on any bytes:
// the text, and the first record whose text holds a line feed.

#include "records.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "text_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *old = reinterpret_cast<const char *>(data);
    // Exactly the room promised, so that AddressSanitizer sees any overrun.
    std::unique_ptr<char[]> text(new char[text_size_max(size)]);
    line_feed_at found;
    size_t length = records_to_text(old, size, text.get(), found);
    std::string bytes(old, size);
    std::string expected = expected_text(bytes);
    if (length != expected.size() || std::memcmp(text.get(), expected.data(), length) != 0)
        std::abort();
    line_feed_at counted;
    if (records_text_size(old, size, counted) != length || counted.record != found.record ||
        counted.field != found.field)
        std::abort();
    model_line_feed line_feed = expected_line_feed(bytes);
    const char *field = found.field == desc_field::address       ? "address"
                        : found.field == desc_field::description ? "description"
                                                                 : "";
    size_t record = found.field == desc_field::none ? 0 : found.record + 1;
    if (record != line_feed.record || line_feed.field != field)
        std::abort();
    return 0;
}
