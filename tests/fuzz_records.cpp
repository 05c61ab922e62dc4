// libFuzzer target: the record reader against the plain model, on any bytes.

#include "convert.h"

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
    size_t length = records_to_text(old, size, text.get());
    std::string expected = expected_text(std::string(old, size));
    if (length != expected.size() || std::memcmp(text.get(), expected.data(), length) != 0)
        std::abort();
    return 0;
}
