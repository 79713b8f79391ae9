// Administration requests: the JSON-RPC text as it arrives (over the overlay or HTTP), parsed and
// handed to the method table with the permission bits the input picks. The record behind the
// setters is saved to a file of this process under the temporary folder. What must hold: no
// crash, no undefined behaviour, and every answer encodes to JSON that parses again.
#include <fuzzer/FuzzedDataProvider.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/admin/admin.h"
#include "app/admin/token.h"
#include "app/config/config.h"
#include "base/runtime.h"

namespace admin = karvel::admin;
namespace config = karvel::config;

namespace {

void Check(bool ok, const char* what, const std::string& detail = {}) {
  if (!ok) {
    std::fprintf(stderr, "admin_fuzz: %s %s\n", what, detail.c_str());
    std::abort();
  }
}

struct World {
  karvel::Runtime rt{2};
  std::string path = (std::filesystem::temp_directory_path() /
                      ("karvel-admin-fuzz-" + std::to_string(::getpid()) + ".json")).string();
  std::shared_ptr<config::Config> file;
  config::Config merged;
  std::unique_ptr<admin::TokenStore> tokens =
      admin::NewTokenStore(std::chrono::seconds(3600), std::chrono::seconds(600));
  std::unique_ptr<admin::Admin> a;

  World() {
    std::filesystem::remove(path);
    auto loaded = config::LoadOrNewConfig(path);
    Check(loaded.has_value(), "cannot make the configuration file", path);
    file = std::make_shared<config::Config>(std::move(*loaded));
    a = std::make_unique<admin::Admin>(rt.GetExecutor(), file, &merged, nullptr, "fuzz", tokens.get());
    std::atexit([] { std::filesystem::remove(W().path); });
  }
  static World& W();
};

World& World::W() {
  static World* w = new World();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  auto& w = World::W();
  const auto perm = fdp.ConsumeIntegralInRange<uint8_t>(0, 7);
  auto req = admin::ParseRequest(fdp.ConsumeRemainingBytesAsString());
  if (!req) return 0;
  auto resp = w.rt.RunBlocking(w.a->handleRequest(std::move(*req), perm));
  auto text = admin::EncodeResponse(resp);
  Check(nlohmann::json::accept(text), "an answer is not JSON:", text);
  return 0;
}
