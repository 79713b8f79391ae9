// The configuration file as read at start-up. What must hold: no crash, no undefined behaviour
// (numbers out of range, wrong types, deep nesting), and a file that decodes encodes to a text
// that decodes again to the same record.
#include <cstdlib>
#include <string>

#include "app/config/config.h"

namespace config = karvel::config;

namespace {

void Check(bool ok, const char* what, const std::string& detail = {}) {
  if (!ok) {
    std::fprintf(stderr, "config_fuzz: %s %s\n", what, detail.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  config::Config c;
  if (!c.Decode(text)) return 0;
  std::string once = c.Encode();
  config::Config again;
  auto st = again.Decode(once);
  Check(st.has_value(), "an encoded record does not decode:", st ? once : st.error().Message() + "\n" + once);
  std::string twice = again.Encode();
  Check(once == twice, "encoding is not stable:", once + "\n---\n" + twice);
  return 0;
}
