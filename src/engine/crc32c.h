#pragma once
// CRC-32C (Castagnoli, as iSCSI and ext4 use it): the digest a transfer's
// record gives of the bytes sent and received, so that two runs can be
// compared byte for byte without the data. Crc32c("123456789") is E3069283.
#include <cstdint>
#include <string_view>

namespace transfer {

uint32_t Crc32c(std::string_view bytes);
// "e3069283": eight lower-case hex digits.
std::string_view Crc32cHex(uint32_t crc, char (&out)[9]);

}  // namespace transfer
