#include <ctime>

#include "ZYNK_SDK/src/api/ZynkApi.h"

std::uint64_t ZYNK_Time::Time() {
  return std::uint64_t(std::time(nullptr)) * 10000000ULL + ZYNK::kFileTimeUnixEpoch;
}

std::int32_t ZYNK_Time::GetBias() {
  if (!m_bHaveBias) {
    tzset();
    m_nBias = std::int32_t(timezone / 60);
    m_bHaveBias = true;
  }
  return m_nBias;
}
