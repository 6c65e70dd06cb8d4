/*
 * Draws bytes from OpenSSL's RAND_bytes and formats them as lower-case hex or as a version-4 UUID.
 * Both new_uuid_v4 and random_hex go through random_bytes.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <algorithm>

namespace tarvo {

namespace {
void append_hex(std::string& out, std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
}
}  // namespace

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  for (size_t done = 0; done < n;) {
    // RAND_bytes takes an int length, so requests larger than INT_MAX are filled in chunks.
    const int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      // Without a random source no id or token would be safe to hand out.
      std::fputs("tarvo: the cryptographic random source failed\n", stderr);
      std::abort();
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

std::string new_uuid_v4() {
  std::string b = random_bytes(16);
  // Sets the version nibble to 4 and the two variant bits to binary 10, leaving the other 122 bits
  // random.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  const std::string_view v(b);
  std::string out;
  out.reserve(36);
  // Groups of 4, 2, 2, 2 and 6 bytes give 8-4-4-4-12 hex digits, 36 characters with the dashes.
  append_hex(out, v.substr(0, 4));
  out += '-';
  append_hex(out, v.substr(4, 2));
  out += '-';
  append_hex(out, v.substr(6, 2));
  out += '-';
  append_hex(out, v.substr(8, 2));
  out += '-';
  append_hex(out, v.substr(10, 6));
  return out;
}

std::string random_hex(size_t n) {
  std::string out;
  out.reserve(2 * n);
  append_hex(out, random_bytes(n));
  return out;
}

}  // namespace tarvo
