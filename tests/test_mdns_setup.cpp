// The listener's set-up failures end the program with status 1 after the
// step's text and the system's error text, and keep the run's scanners by
// writing the settings file first.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "app/reqwin.h"
#include "app/settings.h"
#include "discovery/mdns.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "tests/support/netns_link.h"
#include "tests/support/ui_fixture.h"
#include "ui/gui.h"

namespace {

constexpr const char* kKeptName = "Kept Scanner 4711";

std::string settings_host_path() {
  std::string path;
  platform_resolve(kSettingsPath, path);
  return path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Leaves for a network namespace of its own whose only interface, lo, is
// down, so that there is no route for the group; then listens.
void listen_without_route() {
  if (unshare(CLONE_NEWNET) != 0) _exit(3);
  reqwin_listen();
}

// Listens with every descriptor that the limit allows in use.
void listen_without_descriptors() {
  int next = dup(0);
  close(next);
  struct rlimit limit = {static_cast<rlim_t>(next), static_cast<rlim_t>(next)};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
  reqwin_listen();
}

// The death tests run their statement in a fresh copy of this program, so
// that the exit cannot touch the toolkit of the test itself.
class MdnsSetupFailure : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void SetUp() override {
    std::string why;
    if (netns_private(&why) == 0) GTEST_SKIP() << why;
    test_ui_start();
    platform_signals_init();
    ASSERT_EQ(reqwin_open(), 1);
    // A scanner added in this run, not yet in the settings file.
    memset(&printers[0], 0, sizeof printers[0]);
    snprintf(printers[0].name, sizeof printers[0].name, "%s", kKeptName);
    snprintf(printers[0].address, sizeof printers[0].address, "%s", "10.0.0.9");
    printers[0].port = 80;
    settings.scanner_count = 1;
    add_printer_to_listbrowser(kKeptName);
  }
  void TearDown() override {
    if (ipobjects[ipobj_window] != nullptr) reqwin_close();
    settings.scanner_count = 0;
    ui_list_free_rows(listbrowser_printer);
  }
};

TEST_F(MdnsSetupFailure, APortHeldWithoutReuseFailsTheBindAndKeepsTheSettings) {
  remove(settings_host_path().c_str());
  // Another program holds port 5353 without address reuse.
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in any;
  memset(&any, 0, sizeof any);
  any.sin_family = AF_INET;
  any.sin_port = htons(5353);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // (In the copy that runs the death test, the test's own socket holds it.)
  int bound = bind(holder, reinterpret_cast<struct sockaddr*>(&any), sizeof any);
  ASSERT_TRUE(bound == 0 || errno == EADDRINUSE) << strerror(errno);

  const std::string expected = std::string("bind: ") + strerror(EADDRINUSE) + "\n";
  EXPECT_EXIT(reqwin_listen(), ::testing::ExitedWithCode(1), expected);
  close(holder);

  std::string file = read_file(settings_host_path());
  EXPECT_NE(file.find(kKeptName), std::string::npos) << "the settings file was not written before the exit";
}

TEST_F(MdnsSetupFailure, ANamespaceWithoutAMulticastRouteFailsTheJoin) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  remove(settings_host_path().c_str());
  const std::string expected = std::string("add_membership setsockopt: ") + strerror(ENODEV) + "\n";
  EXPECT_EXIT(listen_without_route(), ::testing::ExitedWithCode(1), expected);
  std::string file = read_file(settings_host_path());
  EXPECT_NE(file.find(kKeptName), std::string::npos);
}

TEST_F(MdnsSetupFailure, NoDescriptorLeftFailsTheSocket) {
  const std::string expected = std::string("recv socket: ") + strerror(EMFILE) + "\n";
  EXPECT_EXIT(listen_without_descriptors(), ::testing::ExitedWithCode(1), expected);
}

}  // namespace
