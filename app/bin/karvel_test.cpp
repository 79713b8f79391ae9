// Runs the built karvel program in a temporary folder and checks what it prints, how it exits and
// what it leaves in the configuration file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chain/common/bytes.h"
#include "chain/util/address/address.h"
#include "chain/vault/account.h"
#include "testing/localnet/rpc_server.h"

#ifndef KARVEL_BINARY
#error "KARVEL_BINARY must name the built karvel program"
#endif

namespace {

namespace fs = std::filesystem;
namespace chain = karvel::chain;
using nlohmann::ordered_json;

// Holds an exit code in `status`, or 128 plus the signal number for a run that a signal ended:
// SIGKILL is 9, so a killed run reads 137. The -1 stands until the process has been waited for.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs karvel with args in dir; a run that does not end within 20 seconds is killed and fails.
RunResult RunKarvel(const std::string& dir, const std::vector<std::string>& args) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the started program; the copies that `dup2`
  // puts on 1 and 2 do not carry the flag and stay open.
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  std::vector<std::string> all{KARVEL_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into the strings of `all`, so `all` must be complete before this loop and
  // stay unchanged until the exec.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // Reading standard input gives end of file at once, so a run cannot hang waiting for a
    // terminal.
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // 127 differs from the 0 and 1 that the tests expect, so a failed start is not taken for a
    // result. `_exit` skips the exit handlers and stream buffers copied from the test process.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* bufs[2] = {&r.out, &r.err};
  // The parent has closed its own write ends by now. Had it kept them, `read` would not report end
  // of file and each run would last until the deadline.
  int open_count = 2;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Both pipes are drained in one loop: reading one to its end first could block the program on
  // the other once that pipe is full.
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      // The kill comes first so that the `waitpid` below returns. The failure is recorded without
      // leaving, because the fatal gtest macros cannot be used in a function that returns a value.
      ADD_FAILURE() << "karvel did not end";
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // `poll` passes over a negative descriptor and leaves its `revents` zero. A hangup counts as
      // readable because a pipe closed with nothing left in it may report only that; the `read`
      // then returns 0 and the pipe is retired.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        bufs[i]->append(buf, static_cast<size_t>(got));
      } else {
        ::close(fds[i].fd);
        // The -1 takes this pipe out of later polls and out of the clean-up after the loop, so it
        // is not closed twice.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

class Karvel : public ::testing::Test {
 protected:
  // `mkdtemp` replaces the X's in place, hence the local, writable string. A fresh folder per test
  // means no configuration file carries over from one test to the next.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "karvel-bin-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    // With an error code, a failed removal is ignored instead of throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  RunResult Run(const std::vector<std::string>& args) { return RunKarvel(dir_, args); }
  std::string File(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  // A file that cannot be opened reads as an empty string; use `Exists` where absent and empty
  // must be told apart.
  std::string Read(const std::string& name) const {
    std::ifstream in(File(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    // The temporary stream closes at the end of this statement, so the text is written before
    // `chmod` sets the exact mode, whatever the umask was.
    std::ofstream(File(name)) << text;
    ::chmod(File(name).c_str(), mode);
  }
  bool Exists(const std::string& name) const { return fs::exists(File(name)); }
  mode_t Mode(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::stat(File(name).c_str(), &st), 0);
    // The mask drops the file-type bits, so the result compares directly with a value such as
    // 0600.
    return st.st_mode & 07777;
  }
  ordered_json Json(const std::string& name) const { return ordered_json::parse(Read(name)); }

  std::string dir_;
};

// 64 hex digits, which is 32 bytes, the one size the program accepts for a seed.
const std::string kSeed = "1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a7988";

// Expected addresses are worked out in the test process from the chain library, so the program's
// output is compared with a value it did not supply.
chain::vault::Account AccountOf(const std::string& seed_hex) {
  auto seed = chain::common::HexDecode(seed_hex);
  EXPECT_TRUE(seed);
  auto account = chain::vault::NewAccountWithSeed(*seed);
  EXPECT_TRUE(account);
  return *account;
}

std::string ClientAddress(const std::string& seed_hex, const std::string& identifier) {
  return chain::address::MakeAddressString(AccountOf(seed_hex).PublicKey, identifier);
}

// One process-log line: the date-and-time prefix, the message, a newline.
std::string LogLine(const std::string& message) {
  // Messages go into a regular expression, so their special characters are escaped first: `(client
  // or server)` becomes `\(client or server\)`. In the replacement, `$&` stands for the matched
  // character.
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + std::regex_replace(message, special, R"(\$&)") +
         "\n";
}

::testing::AssertionResult EndsWithFatal(const std::string& err, const std::string& message) {
  // Nothing anchors the front, so other log lines may come before; the `$` demands that this line
  // be the last output.
  if (std::regex_search(err, std::regex(LogLine(message) + "$"))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "standard error lacks the fatal line \"" << message
                                       << "\":\n" << err;
}

TEST_F(Karvel, NewFileIsCreatedThenRewrittenWithGeneratedIdentity) {
  // With both identity values given nothing is generated: the file stays as it was created.
  auto given = Run({"-c", "--address", "--seed", kSeed, "--identifier", "cli"});
  ASSERT_EQ(given.status, 0) << given.err;
  // A client address is printed bare, without the administration prefix that server mode adds.
  EXPECT_EQ(given.out, ClientAddress(kSeed, "cli") + "\n");
  // The comparison is exact, covering key order, the one-space indent and the absent final
  // newline. The empty values also show that the command-line identity did not leak into the file.
  EXPECT_EQ(Read("config.json"),
            "{\n \"identifier\": \"\",\n \"seed\": \"\",\n \"acceptAddrs\": [],\n"
            " \"adminAddrs\": []\n}");
  EXPECT_EQ(Mode("config.json"), 0600u);

  // Removing the file makes the next run go through creation again, this time with both identity
  // values to generate.
  fs::remove(File("config.json"));
  auto fresh = Run({"-c", "--address"});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  std::string text = Read("config.json");
  std::smatch m;
  // Group 1 is the identifier and group 2 the seed. The groups point into `text`, which therefore
  // has to stay unchanged while `m` is in use.
  ASSERT_TRUE(std::regex_match(text, m,
                               std::regex("\\{\n \"identifier\": \"([a-z0-9]{6})\",\n"
                                          " \"seed\": \"([0-9a-f]{64})\",\n"
                                          " \"acceptAddrs\": \\[\\],\n"
                                          " \"adminAddrs\": \\[\\]\n\\}")))
      << text;
  EXPECT_EQ(Mode("config.json"), 0600u);
  // The address printed is the one of the saved identity, and the next start uses it again.
  EXPECT_EQ(fresh.out, ClientAddress(m[2], m[1]) + "\n");
  auto again = Run({"-c", "--address"});
  EXPECT_EQ(again.out, fresh.out);
  EXPECT_EQ(Read("config.json"), text);
  // The rewrite must leave nothing beside the configuration file, such as a temporary copy.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename(), "config.json");
  }
}

TEST_F(Karvel, OnlyGeneratedIdentityValuesAreSaved) {
  // A seed given on the command line is used but not saved; the generated identifier is.
  Write("config.json", R"({"identifier": "", "seed": "", "password": "pw", "tun": true})", 0644);
  auto r = Run({"-c", "--address", "--seed", kSeed});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = Json("config.json");
  std::string id = j["identifier"];
  EXPECT_EQ(id.size(), 6u);
  // The seed used for the printed address stays out of the file even though the file is rewritten
  // for the identifier.
  EXPECT_EQ(j["seed"], "");
  // Settings that have nothing to do with the identity have to survive the rewrite.
  EXPECT_EQ(j["password"], "pw");
  EXPECT_EQ(j["tun"], true);
  EXPECT_EQ(r.out, ClientAddress(kSeed, id) + "\n");
  // The file began as 0644, so the rewrite also narrows its permissions.
  EXPECT_EQ(Mode("config.json"), 0600u);

  // A command-line identifier is not saved either; the file keeps its own (empty) one.
  Write("other.json", "{}");
  auto r2 = Run({"-s", "--address", "-f", "other.json", "--identifier", "cmd"});
  ASSERT_EQ(r2.status, 0) << r2.err;
  auto j2 = Json("other.json");
  // The file began as `{}`, so the rewrite adds this key, with an empty value.
  EXPECT_EQ(j2["identifier"], "");
  std::string seed = j2["seed"];
  EXPECT_EQ(seed.size(), 64u);
  EXPECT_EQ(r2.out, "Karvel." + ClientAddress(seed, "cmd") + "\n");
  // On a non-const object `[]` yields null for an absent key as well, so this accepts a missing
  // list and a null one, but not an empty array.
  EXPECT_TRUE(j2["acceptAddrs"].is_null());
}

TEST_F(Karvel, FileValuesFillOnlyWhatTheCommandLineLeftEmpty) {
  // With both identity values present there is nothing to generate, which is what lets the later
  // comparison with `before` hold.
  Write("config.json", ordered_json{{"identifier", "fileid"},
                                    {"seed", kSeed},
                                    {"adminIdentifier", "FromFile"},
                                    {"log", "file.log"},
                                    {"acceptAddrs", ordered_json::array()},
                                    {"adminAddrs", ordered_json::array()}}
                           .dump());
  std::string before = Read("config.json");

  // "identifier" and "seed" take effect; "adminIdentifier" has a default, so the file's never does.
  auto server = Run({"-s", "--address"});
  ASSERT_EQ(server.status, 0) << server.err;
  // The prefix is the built-in `Karvel`, not the file's `FromFile`: the default counts as already
  // filled.
  EXPECT_EQ(server.out, "Karvel." + ClientAddress(kSeed, "fileid") + "\n");
  EXPECT_EQ(Read("config.json"), before) << "nothing was generated, so nothing is rewritten";

  // The command line wins over the file.
  auto cli = Run({"-s", "--address", "--identifier", "cli", "--admin-identifier", "Cmd"});
  EXPECT_EQ(cli.out, "Cmd." + ClientAddress(kSeed, "cli") + "\n");
  // An option given as empty is still empty, so the file fills it.
  auto empty = Run({"-s", "--address", "--admin-identifier", ""});
  EXPECT_EQ(empty.out, "FromFile." + ClientAddress(kSeed, "fileid") + "\n");

  // "log" from the file takes effect: the process log goes to that file instead.
  auto mode = Run({"-c"});
  EXPECT_EQ(mode.status, 1);
  // Nothing may reach standard error once the log has moved to the file.
  EXPECT_EQ(mode.err, "");
  EXPECT_TRUE(EndsWithFatal(Read("file.log"), "remoteAdminAddr and remoteTunnelAddr are both empty"));

  // A log file that cannot be opened does not swallow the log: it stays on standard error.
  auto unwritable = Run({"-c", "--log", "config.json/sub/k.log"});
  // The path runs through `config.json`, a regular file, so opening it fails whatever permissions
  // the test runs with.
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_TRUE(EndsWithFatal(unwritable.err, "remoteAdminAddr and remoteTunnelAddr are both empty"));
}

TEST_F(Karvel, SeedErrorsAreFatalWithTheirTexts) {
  struct Case {
    std::string seed;
    std::string message;
  };
  // Sizes count decoded bytes: 62 digits give 31 and 66 give 33, while 63 digits cannot be paired.
  // The `zz` seed keeps the full 64 digits, so only the digit check can refuse it.
  std::vector<Case> cases = {
      {kSeed.substr(0, 62), "invalid seed size 31, expecting 32"},
      {kSeed + "00", "invalid seed size 33, expecting 32"},
      {kSeed.substr(0, 63), "encoding/hex: odd length hex string"},
      {"zz" + kSeed.substr(2), "encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const auto& c : cases) {
    // No remote address is given, which is fatal too; getting the seed's message shows that the
    // seed is checked before the mode's own settings.
    auto r = Run({"-c", "--seed", c.seed});
    EXPECT_EQ(r.status, 1) << c.seed;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(EndsWithFatal(r.err, c.message));
  }
  // The same checks apply to a seed that comes from the file.
  Write("config.json", R"({"seed": "abcd"})");
  auto r = Run({"-s", "--wallet-address"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(EndsWithFatal(r.err, "invalid seed size 2, expecting 32"));
}

TEST_F(Karvel, VersionPrintsAndExitsBeforeAnythingElse) {
  // The second set would otherwise fail for naming two modes and the third would print an address,
  // so the version has to win over both.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-c", "-s", "--version"}, {"--version", "-c", "--address"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(KARVEL_EXPECTED_VERSION) + "\n");
    EXPECT_EQ(r.err, "");
  }
  // The first form is a name, a count and at least seven hex digits, as in `v1.2-3-abcdef0`; the
  // second is a fixed fallback.
  EXPECT_TRUE(std::regex_match(std::string(KARVEL_EXPECTED_VERSION),
                               std::regex(R"(.+-\d+-[0-9a-f]{7,}|v0\.0\.0-0-unknown)")));
  EXPECT_FALSE(Exists("config.json"));
}

TEST_F(Karvel, AddressSwitchesPrintPerMode) {
  auto account = AccountOf(kSeed);
  const std::string addr = ClientAddress(kSeed, "me");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The administration identifier prefixes the address in server mode only, and an empty one takes
  // its dot away too. With both switches given, the address is printed and the wallet address is
  // not.
  std::vector<Case> cases = {
      {{"-c", "--address"}, addr},
      {{"--client", "--address", "--admin-identifier", "Adm"}, addr},
      {{"-s", "--address"}, "Karvel." + addr},
      {{"--server", "--address", "--admin-identifier", "Adm"}, "Adm." + addr},
      {{"-s", "--address", "--admin-identifier", ""}, addr},
      {{"-s", "--wallet-address"}, account.ProgramHash.ToAddress()},
      {{"-c", "--wallet-address"}, "Wallet address will not be shown in client mode"},
      {{"-s", "--address", "--wallet-address"}, "Karvel." + addr},
  };
  // Each case is copied because the shared seed and identifier are appended to its arguments.
  for (auto c : cases) {
    c.args.insert(c.args.end(), {"--seed", kSeed, "--identifier", "me"});
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out + "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(account.ProgramHash.ToAddress().substr(0, 3), "VYX");
  EXPECT_EQ(account.ProgramHash.ToAddress().size(), 36u);
}

TEST_F(Karvel, ModeMustBeExactlyOne) {
  // A print switch selects no mode by itself, and naming both modes is as wrong as naming none.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--address"}, {"--wallet-address"}, {"-c", "-s"}, {"-c", "-s", "--address"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(EndsWithFatal(r.err, "Exactly one mode (client or server) should be selected."));
  }
  // The check comes before the file is touched.
  EXPECT_FALSE(Exists("config.json"));

  // A valid mode without a print switch reaches the mode itself, whose first checks fail here.
  auto client = Run({"-c"});
  EXPECT_EQ(client.status, 1);
  EXPECT_TRUE(EndsWithFatal(client.err, "remoteAdminAddr and remoteTunnelAddr are both empty"));
  auto server = Run({"-s", "--vesk-min-balance", "x"});
  // The expected text has `x` followed by eight zeros because the amount is padded before it is
  // parsed. Its backslashes are real output: quotes are escaped in the log.
  EXPECT_EQ(server.status, 1);
  EXPECT_TRUE(EndsWithFatal(
      server.err, R"(parse VeskMinBalance error: strconv.ParseInt: parsing \"x00000000\": invalid syntax)"));
}

// A server whose wallet holds less than the minimum runs without relay mode, so UDP, which needs
// it, is refused when the tunnel is made.
TEST_F(Karvel, ShortWalletSwitchesRelayModeOffAtServerStart) {
  auto net = karvel::localnet::LocalNet::Start(1);
  ASSERT_TRUE(net) << net.error().Message();
  // The minimum has to be above zero, as the balance is not asked for otherwise. The new wallet
  // holds 0, which is less than 1.
  auto r = Run({"-s", "--vesk", "--udp", "--rpc", (*net)->SeedURLs()[0], "--vesk-min-balance", "1"});
  EXPECT_EQ(r.status, 1);
  // This is a plain search because the warning is not the last line; the UDP refusal follows it.
  EXPECT_NE(r.err.find("Wallet balance 0 is less than minimal balance to enable vesk 1, vesk will not be enabled"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_TRUE(EndsWithFatal(r.err, "UDP is only supported in vesk mode")) << r.out << r.err;
  // One request shows that the balance came from the local network's seed server and was asked for
  // once.
  EXPECT_EQ((*net)->seed(0).Requests("getbalancebyaddr"), 1);
}

TEST_F(Karvel, HelpAndParseErrors) {
  auto help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  for (const std::string want :
       {"-c,--client", "-s,--server", "-f,--config-file", "--address", "--wallet-address",
        "--version", "-a,--remote-admin-addr", "-r,--remote-tunnel-addr", "-l,--local-socks-addr",
        "-t,--vesk", "-v,--verbose", "-h,--help", "--tun-dns", "--vesk-measure-bandwidth-bytes",
        "Print client address (client mode) or admin address (server mode)",
        "Remote server tunnel address, not needed if remote server admin address is given",
        "127.0.0.1:1080", "chacha20-ietf-poly1305", "1.1.1.1", "8.8.8.8", "web/dist",
        "config.json"}) {
    // Each text is looked for as one unbroken piece, so help that wrapped a description over two
    // lines would fail here.
    EXPECT_NE(help.out.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(Run({"-h"}).out, help.out);

  struct Case {
    std::vector<std::string> args;
    std::string message;  // part of the parser's message
  };
  // In turn: an unknown option, an option without its value, a value outside the allowed set, a
  // malformed duration and a surplus argument.
  std::vector<Case> cases = {
      {{"--bogus"}, "--bogus"},
      {{"-c", "--seed"}, "--seed"},
      {{"-c", "--cipher", "rot13"},
       "rot13 not in {dummy,chacha20-ietf-poly1305,aes-128-gcm,aes-256-gcm}"},
      {{"-c", "--dial-timeout", "soon"}, "soon"},
      {{"-c", "--rpc", "a", "b"}, "b"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The parser's message, then the same as a fatal log line.
    auto nl = r.err.find('\n');
    // This has to stop the test, since the first line is cut out at `nl` below.
    ASSERT_NE(nl, std::string::npos) << r.err;
    std::string first = r.err.substr(0, nl);
    EXPECT_NE(first.find(c.message), std::string::npos) << r.err;
    // `first` must be the bare message. If only the dated log line were printed, `first` would
    // hold the date as well, and no line carries that prefix twice.
    EXPECT_TRUE(EndsWithFatal(r.err, first));
  }
  EXPECT_FALSE(Exists("config.json"));
}

TEST_F(Karvel, OutsideInputCannotForgeLogLines) {
  // Printed raw, the part after the newline would start a line of its own and look like a genuine
  // dated log entry.
  const std::string forged = "x\n2001/01/01 00:00:00 forged line";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-c", "--cipher", forged},
           {"-c", "--seed", forged},
           {"-c", "-f", forged + "/c.json"}}) {
    // The three inputs reach the log by different ways: the option parser, the seed decoder and
    // the configuration file's path.
    auto r = Run(args);
    EXPECT_EQ(r.status, 1);
    std::istringstream lines(r.err);
    std::string line;
    while (std::getline(lines, line)) {
      // `rfind` from position 0 tests for a prefix. The text may still appear inside a line, just
      // not at its start.
      EXPECT_NE(line.rfind("2001/01/01", 0), 0u) << r.err;
    }
  }
}

// The soft limit of open files the running program has, started with a soft limit of 64.
TEST_F(Karvel, StartUpRaisesTheOpenFileLimitToTheHardOne) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // With a hard limit of 64 or less, the raised value could not be told from the starting one.
  if (lim.rlim_max <= 64) GTEST_SKIP() << "hard limit of open files too low to tell";
  pid_t pid = ::fork();
  if (pid == 0) {
    // The copy keeps the hard limit, so the program is still allowed to raise its soft limit back
    // up to it.
    rlimit low = lim;
    low.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &low);
    // Opened for reading and writing because the one descriptor serves as input and as both
    // outputs.
    int devnull = ::open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) ::dup2(devnull, fd);
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    // A client whose seed server refuses every connection keeps retrying, so it stays up.
    ::execl(KARVEL_BINARY, KARVEL_BINARY, "-c", "--rpc", "http://127.0.0.1:1", "-r", "abc.def",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A failed fork gives -1, and `kill(-1, SIGKILL)` below would reach every process this user may
  // signal, so the test stops here.
  ASSERT_GT(pid, 0);
  // "Max open files  <soft>  <hard>  files"; read until it changes or 20 seconds passed.
  std::string soft;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // Only the program itself counts, not the child before its exec.
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    // Until the exec, the child shows the test's own command line, which lacks this tunnel
    // address.
    if (cmdline.find("abc.def") == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Max open files", 0) == 0) {
        // The name itself contains spaces, so it is cut off first; the next word is then the soft
        // limit.
        std::istringstream words(line.substr(std::string("Max open files").size()));
        words >> soft;
      }
    }
    // Just after the exec the limit may still read 64, so one different value is not a failure yet
    // and the loop looks again.
    if (soft == std::to_string(lim.rlim_max)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  // The child is killed and reaped before the comparison, so a wrong limit leaves no process
  // behind.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(soft, std::to_string(lim.rlim_max));
}

TEST_F(Karvel, BrokenFileIsFatalAndLeftAsItWas) {
  Write("config.json", "{\"seed\": ");
  auto r = Run({"-c", "--address"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The leading `^` requires the fatal line to be the first output; the rest of the message is
  // left open.
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d invalid JSON)")))
      << r.err;
  // A file that cannot be parsed must not be replaced by a fresh one, which would lose whatever
  // identity it held.
  EXPECT_EQ(Read("config.json"), "{\"seed\": ");

  Write("config.json", R"({"tun": "yes"})");
  auto typed = Run({"-c", "--address"});
  // This file is valid JSON, so the failure comes from the type of the value, and the message
  // names the key.
  EXPECT_EQ(typed.status, 1);
  EXPECT_NE(typed.err.find("config key tun: cannot use string as a boolean"), std::string::npos)
      << typed.err;

  // A folder that cannot hold the new file.
  auto missing = Run({"-c", "--address", "-f", "no/such/dir/config.json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no/such/dir/config.json"), std::string::npos) << missing.err;

  auto empty = Run({"-c", "--address", "-f", ""});
  // An empty path given explicitly is an error; it does not fall back to `config.json`.
  EXPECT_EQ(empty.status, 1);
  EXPECT_TRUE(EndsWithFatal(empty.err, "config file path is empty"));
}

}  // namespace
