#include "platform/data_protection.h"

namespace vt {

// No data protection service here: the stand-in registry holds the secret as
// plain bytes.
std::vector<uint8_t> UnprotectMachineData(const std::vector<uint8_t>& blob) { return blob; }

std::vector<uint8_t> ProtectMachineData(const std::vector<uint8_t>& plain) { return plain; }

}  // namespace vt
