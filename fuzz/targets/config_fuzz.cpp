// config.json: arbitrary file content. A decoded configuration saved and
// read back is the same configuration, and saving it is stable.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "state/config.h"

using namespace holt;
using holt::fuzz::startsWith;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = decodeCLIConfig(holt::fuzz::bytes(data, size));
  if (!cfg) {
    FUZZ_CHECK(startsWith(cfg.error().text, "json: "), cfg.error().text);
    return 0;
  }
  const std::string text = encodeCLIConfig(*cfg);
  FUZZ_CHECK(text.size() >= 2 && text.back() == '\n' && text[text.size() - 2] != '\n', text);
  auto again = decodeCLIConfig(text);
  FUZZ_CHECK(again.has_value(), text + (again ? "" : again.error().text));
  FUZZ_CHECK(*again == *cfg, text);
  FUZZ_CHECK(encodeCLIConfig(*again) == text, text);
  return 0;
}
