// The conversion this program makes under --fix: MAGIC_FROM becomes
// MAGIC_TO. The build passes the pair; nothing else tells the two
// programs apart.
#pragma once

#include <cstdint>

#if !defined(SBFLIP_MAGIC_FROM) || !defined(SBFLIP_MAGIC_TO)
#error "SBFLIP_MAGIC_FROM and SBFLIP_MAGIC_TO must be defined by the build"
#endif

constexpr std::uint16_t MAGIC_FROM = SBFLIP_MAGIC_FROM;
constexpr std::uint16_t MAGIC_TO = SBFLIP_MAGIC_TO;
