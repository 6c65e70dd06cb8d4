// Random bytes and ids from the system's cryptographic source.
#pragma once

#include <cstddef>
#include <string>

namespace tarvo {

// n bytes from the cryptographic random source.
std::string random_bytes(size_t n);

// A random version-4 UUID in lower-case 8-4-4-4-12 form.
std::string new_uuid_v4();

// n random bytes as 2n lower-case hexadecimal digits.
std::string random_hex(size_t n);

}  // namespace tarvo
