// Route and address commands against stand-in programs found through PATH, and the error text of
// failed commands.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/arch/exec.h"
#include "app/arch/route.h"
#include "app/arch/tun_bridge.h"
#include "app/arch/tun_device.h"
#include "app/util/util.h"
#include "base/log.h"

namespace karvel::arch {
namespace {

namespace fs = std::filesystem;

// Whole vectors are compared, so the order of the commands counts as much as their words. The
// "route" forms name no device.
TEST(RouteCommands, ArgumentVectors) {
  const std::string b = "10.1.0.0/16", gw = "10.0.86.1", dev = "Karvel-tun0";
  std::vector<CommandLine> add = {
      {"ip", {"route", "add", b, "via", gw, "dev", dev}},
      {"ip", {"route", "change", b, "via", gw, "dev", dev}},
      {"route", {"-n", "add", b, "gw", gw}},
      {"route", {"-n", "change", b, "gw", gw}},
  };
  std::vector<CommandLine> del = {
      {"ip", {"route", "del", b, "via", gw, "dev", dev}},
      {"route", {"-n", "del", b, "gw", gw}},
  };
  EXPECT_EQ(AddRouteCommands(b, gw, dev), add);
  EXPECT_EQ(DeleteRouteCommands(b, gw, dev), del);
}

// Stand-ins for "ip", "route" and "ifconfig": each logs its words, and succeeds (printing
// "ok <prog> <verb>") only when "<prog>:<verb>" is listed in FAKE_OK; otherwise it writes
// "fail <prog> <verb>" to standard error and exits 2. The verb is the second word.
class FakeCommands : public ::testing::Test {
 protected:
  // PATH is set to the temporary directory alone, so a real "ip" or "route" can't be run by name.
  // The scripts get by with shell builtins, and their interpreter is given by absolute path.
  void SetUp() override {
    char tmpl[] = "/tmp/karvel-arch-fake-XXXXXX";
    // mkdtemp writes the final name over the X characters, which is why tmpl is a writable array
    // and not a string literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ / "calls.log";
    for (const char* prog : {"ip", "route", "ifconfig"}) {
      fs::path p = dir_ / prog;
      std::ofstream f(p);
      f << "#!/bin/sh\n"
           "echo \"${0##*/} $*\" >> \"$FAKE_LOG\"\n"
           "key=\"${0##*/}:$2\"\n"
           "case \" $FAKE_OK \" in *\" $key \"*) echo \"ok $key\"; exit 0;; esac\n"
           "echo \"fail $key\" >&2\n"
           "exit 2\n";
      f.close();
      // A file made by ofstream has no execute permission, and without it the program could not be
      // started.
      chmod(p.c_str(), 0755);
    }
    // Copied into a string before setenv changes the variable, as the pointer from getenv may not
    // stay valid after that.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", dir_.c_str(), 1);
    setenv("FAKE_LOG", log_.c_str(), 1);
  }
  // The environment belongs to the whole process, so PATH has to be put back for tests that run
  // the real "sh" and "printf". The error_code form of remove_all reports failure without
  // throwing.
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("FAKE_LOG");
    unsetenv("FAKE_OK");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Ok(const std::string& keys) { setenv("FAKE_OK", keys.c_str(), 1); }
  // Reads the log and then deletes it, so each call gives just the commands run since the one
  // before. With no log file the result is empty, meaning nothing was run.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::ifstream f(log_);
    for (std::string line; std::getline(f, line);) out.push_back(line);
    fs::remove(log_);
    return out;
  }

  fs::path dir_, log_;
  std::string old_path_;
};

TEST_F(FakeCommands, AddRouteTriesInOrderUntilOneSucceeds) {
  const std::string b = "10.1.0.0/16", gw = "10.0.86.1", dev = "tun9";
  const std::string ip_add = "ip route add 10.1.0.0/16 via 10.0.86.1 dev tun9";
  const std::string ip_change = "ip route change 10.1.0.0/16 via 10.0.86.1 dev tun9";
  const std::string rt_add = "route -n add 10.1.0.0/16 gw 10.0.86.1";
  const std::string rt_change = "route -n change 10.1.0.0/16 gw 10.0.86.1";
  struct Case {
    std::string ok;
    std::vector<std::string> calls;
    std::string output;
    std::string error;  // ParseExecError text
  } cases[] = {
      {"ip:add", {ip_add}, "ok ip:add\n", ""},
      // A route that exists already: "add" fails, "change" does it.
      {"ip:change", {ip_add, ip_change}, "ok ip:change\n", ""},
      {"route:add", {ip_add, ip_change, rt_add}, "ok route:add\n", ""},
      {"route:change", {ip_add, ip_change, rt_add, rt_change}, "ok route:change\n", ""},
      {"", {ip_add, ip_change, rt_add, rt_change}, "", "fail route:change\n"},
  };
  // The rows move the succeeding command one place down the list each time, and the expected calls
  // grow with it. In the last row all four fail, and just the text of the fourth, "fail
  // route:change", is reported.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ok);
    Ok(c.ok);
    CommandResult r = AddRouteCmd(b, gw, dev);
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(util::ParseExecError(r.error), c.error);
    if (!c.error.empty()) {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->Message(), "exit status 2");
    }
  }
}

// Deleting has no "change" step, so there are at most two commands, and the error comes from
// "route" when both fail.
TEST_F(FakeCommands, DeleteRouteFallsBackToRoute) {
  const std::string ip_del = "ip route del 10.1.2.3/32 via 10.0.86.1 dev tun9";
  const std::string rt_del = "route -n del 10.1.2.3/32 gw 10.0.86.1";
  struct Case {
    std::string ok;
    std::vector<std::string> calls;
    std::string error;
  } cases[] = {
      {"ip:del", {ip_del}, ""},
      {"route:del", {ip_del, rt_del}, ""},
      {"", {ip_del, rt_del}, "fail route:del\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ok);
    Ok(c.ok);
    CommandResult r = DeleteRouteCmd("10.1.2.3/32", "10.0.86.1", "tun9");
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(util::ParseExecError(r.error), c.error);
  }
}

TEST_F(FakeCommands, TunAddressSetUp) {
  struct Case {
    std::string addr, mask, ok;
    std::vector<std::string> calls;
    std::string error;  // empty: success
  } cases[] = {
      // The defaults: the word is the address, "/" and the dotted mask.
      {"10.0.86.2", "255.255.255.0", "ip:replace ip:set",
       {"ip addr replace 10.0.86.2/255.255.255.0 dev tunX", "ip link set dev tunX up"}, ""},
      // Without a working "ip" the address goes on with "ifconfig" and the dotted mask.
      {"10.0.86.2", "255.255.255.0", "ifconfig:inet",
       {"ip addr replace 10.0.86.2/255.255.255.0 dev tunX", "ifconfig tunX inet 10.0.86.2 netmask 255.255.255.0 up"},
       ""},
      // "ip link set" failing also falls back.
      {"10.0.86.2", "255.255.255.0", "ip:replace ifconfig:inet",
       {"ip addr replace 10.0.86.2/255.255.255.0 dev tunX", "ip link set dev tunX up",
        "ifconfig tunX inet 10.0.86.2 netmask 255.255.255.0 up"},
       ""},
      {"::ffff:10.0.86.2", "255.255.255.0", "ifconfig:inet",
       {"ip addr replace ::ffff:10.0.86.2/255.255.255.0 dev tunX",
        "ifconfig tunX inet 10.0.86.2 netmask 255.255.255.0 up"},
       ""},
      {"fd00::2", "64", "ifconfig:inet6",
       {"ip addr replace fd00::2/64 dev tunX", "ifconfig tunX inet6 fd00::2/64 up"}, ""},
      {"fd00::2", "ffff::", "",
       {"ip addr replace fd00::2/ffff:: dev tunX"},
       "parse IPv6 prefixlen failed: strconv.Atoi: parsing \"ffff::\": invalid syntax"},
      {"not-an-ip", "24", "", {"ip addr replace not-an-ip/24 dev tunX"}, "invalid IP address"},
      {"10.0.86.2", "255.255.255.0", "",
       {"ip addr replace 10.0.86.2/255.255.255.0 dev tunX", "ifconfig tunX inet 10.0.86.2 netmask 255.255.255.0 up"},
       "fail ifconfig:inet\n"},
  };
  std::string logged;
  // The sink keeps a reference to logged, so the one string collects the lines of every case and
  // has to be cleared before each.
  log::SetSink([&logged](std::string_view line) { logged.append(line); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr + " " + c.mask + " ok=" + c.ok);
    Ok(c.ok);
    logged.clear();
    Status st = ConfigureTunAddress("tunX", c.addr, c.mask);
    EXPECT_EQ(Calls(), c.calls);
    // A failing "ip" is logged (its standard error) before the fallback.
    bool ip_ok = c.ok.find("ip:replace") != std::string::npos &&
                 c.ok.find("ip:set") != std::string::npos;
    // Both "ip" steps must work for the log to stay empty. With "ip:replace ifconfig:inet" the
    // address step succeeds but the link step fails, so a logged line is still expected although
    // the set-up as a whole succeeds.
    if (!ip_ok) {
      EXPECT_NE(logged.find(" fail ip:"), std::string::npos) << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
  log::SetSink(nullptr);
}

TEST_F(FakeCommands, VpnRoutesAddedAndRemovedInReverse) {
  // This stays in force for the removal below; "ip:del" and "route:del" are not listed, so every
  // delete command fails there.
  Ok("ip:add");
  ::testing::internal::CaptureStdout();
  TunRoutes routes;
  auto st = AddTunRoutes({"10.9.0.0/16", "10.8.1.1/32"}, "10.0.86.1", "tunX", routes);
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ok ip:add\nok ip:add\n");
  EXPECT_EQ(routes.added, (std::vector<std::string>{"10.9.0.0/16", "10.8.1.1/32"}));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"ip route add 10.9.0.0/16 via 10.0.86.1 dev tunX",
                                               "ip route add 10.8.1.1/32 via 10.0.86.1 dev tunX"}));
  // Every removal fails: each failure is written out and the next route is still tried.
  ::testing::internal::CaptureStdout();
  // The route added last is removed first. Each route costs two failing commands but prints one
  // line, because only the error of the last command survives.
  RemoveTunRoutes(routes);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "fail route:del\nfail route:del\n");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"ip route del 10.8.1.1/32 via 10.0.86.1 dev tunX",
                                               "route -n del 10.8.1.1/32 gw 10.0.86.1",
                                               "ip route del 10.9.0.0/16 via 10.0.86.1 dev tunX",
                                               "route -n del 10.9.0.0/16 gw 10.0.86.1"}));
}

// Checks a failure halfway through a list of three: the caller gets the error and also a record
// good enough to undo what was done.
TEST_F(FakeCommands, VpnRouteFailureIsReturnedWithTheRoutesAddedBefore) {
  // "ip route add" works once; then every command of the second route fails.
  fs::path ip = dir_ / "ip";
  {
    std::ofstream f(ip);
    f << "#!/bin/sh\n"
         "echo \"${0##*/} $*\" >> \"$FAKE_LOG\"\n"
         "if [ \"$3\" = 10.9.0.0/16 ]; then echo \"ok ip:add\"; exit 0; fi\n"
         "echo \"fail ip:$2\" >&2\n"
         "exit 2\n";
  }
  chmod(ip.c_str(), 0755);
  Ok("");
  TunRoutes routes;
  ::testing::internal::CaptureStdout();
  auto st = AddTunRoutes({"10.9.0.0/16", "10.8.1.1/32", "10.7.0.0/16"}, "10.0.86.1", "tunX", routes);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  // The message carries the standard error text of the last command without its final newline,
  // while the copy on standard output keeps it.
  EXPECT_EQ(st.error().Message(), "add route 10.8.1.1/32 error: fail route:change");
  EXPECT_EQ(out, "ok ip:add\nfail route:change\n");
  // The first route stays recorded for removal; the third was never tried.
  EXPECT_EQ(routes.added, (std::vector<std::string>{"10.9.0.0/16"}));
  EXPECT_EQ(routes.gateway, "10.0.86.1");
  EXPECT_EQ(routes.device, "tunX");
  // One command for the first route, four failing ones for the second and none for the third make
  // five.
  EXPECT_EQ(Calls().size(), 5u);
}

// Standard output ends up in output, standard error is reached through the error, and the exit
// status is given both as text and by Code().
TEST(RunCommand, OutputAndErrorsAreKeptApart) {
  CommandResult r = RunCommand("sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.output, "out\n");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "exit status 3");
  EXPECT_EQ(r.error->Code(), 3);
  EXPECT_EQ(util::ParseExecError(r.error), "err\n");

  r = RunCommand("sh", {"-c", "printf 'a b'; exit 0"});
  // The output is kept exactly as written, with no newline added.
  EXPECT_EQ(r.output, "a b");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(util::ParseExecError(r.error), "");

  // Words are passed as they are, never through a shell.
  r = RunCommand("printf", {"%s|", "a b", "$(id)", ";", "*"});
  EXPECT_FALSE(r.error);
  // printf repeats its format for each remaining argument, so the "|" marks show where every word
  // ends. A shell would have split or expanded "a b", "$(id)" and "*".
  EXPECT_EQ(r.output, "a b|$(id)|;|*|");

  // More output than a pipe holds on both streams at once does not block.
  r = RunCommand("sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; exit 1"});
  // The script exits with 1 on purpose: standard error is read through r.error, which is empty
  // after a successful run.
  EXPECT_EQ(r.output.size(), 300000u);
  EXPECT_EQ(util::ParseExecError(r.error).size(), 300000u);
}

// A bare name is looked up in PATH and fails there, before anything is started. With nothing
// written to standard error, ParseExecError falls back to the error's own message.
TEST(RunCommand, MissingProgram) {
  CommandResult r = RunCommand("karvel-no-such-program", {"x"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(),
            "exec: \"karvel-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(util::ParseExecError(r.error), r.error->Message());
  // A name with a slash skips the PATH search, so the failure comes from starting the program and
  // carries the system's error text.
  r = RunCommand("/nonexistent/prog", {});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(util::ParseExecError(r.error), "fork/exec /nonexistent/prog: No such file or directory");
}

}  // namespace
}  // namespace karvel::arch
