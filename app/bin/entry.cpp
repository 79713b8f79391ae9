// The program's entry: parse, print the version, build the application object, run the mode.
#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "app/bin/karvel.h"
#include "app/util/util.h"
#include "base/format.h"
#include "base/log.h"

namespace karvel::bin {
namespace {

// Error texts can echo what the user typed or what a file held; keep each to one log line.
[[noreturn]] void FatalError(const Error& e) { log::Fatal(EscapeForLog(e.Message())); }

int Run(int argc, char** argv) {
  if (auto st = util::RaiseOpenFileLimit(); !st) log::Println(EscapeForLog(st.error().Message()));
  config::Opts opts = config::NewOpts();
  CLI::App app("", "karvel");
  config::AddOptions(app, opts);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string msg = EscapeForLog(e.what());
    std::fprintf(stderr, "%s\n", msg.c_str());
    log::Fatal(msg);
  }

  if (opts.Version) {
    std::string v(Version());
    std::fprintf(stdout, "%s\n", v.c_str());
    return 0;
  }

  auto k = NewKarvel(std::move(opts));
  if (!k) FatalError(k.error());

  // The modes have closed their parts and stopped their threads when they return, so the
  // process ends by returning, which destroys everything in order.
  Status st;
  if ((*k)->opts.Client) st = (*k)->StartClient();
  if (st && (*k)->opts.Server) st = (*k)->StartServer();
  if (!st) {
    log::Println(EscapeForLog(st.error().Message()));
    return 1;
  }
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    log::Fatal("Panic: " + EscapeForLog(e.what()));
  } catch (...) {
    log::Fatal("Panic: unknown exception");
  }
}

}  // namespace karvel::bin
