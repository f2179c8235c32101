// The "Scanner Search" window while it identifies an address, driven
// in-process on the offscreen toolkit through its own event loop, with
// scripted peers on 127.0.0.1:80 and :443 in the test's own network
// namespace: the close button, Escape and Ctrl-C abandon an identification
// at once and the window closes; Escape closes an idle window; a bare
// address asks ports 80 and 443 at once.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "app/reqwin.h"
#include "app/settings.h"
#include "escl/scan.h"
#include "net/network.h"
#include "platform/idle.h"
#include "platform/signals.h"
#include "tests/support/loopback_server.h"
#include "tests/support/mdns_peer.h"
#include "tests/support/netns_link.h"
#include "tests/support/ui_fixture.h"
#include "tests/test_sim_support.h"
#include "ui/gui.h"

namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr int64_t kBackstopMs = 60000;  // a loop still running then has failed
constexpr int64_t kAtOnceBoundMs = 5000;  // far above "within a second", far below any limit
constexpr int kTrickleByteMs = 100;     // one byte of the reply every so often: minutes in all

std::string status_text() { return ui_get_text(objects[obj_status]); }

// A key pressed and released in the address field, as the user's keyboard
// delivers it.
void press_key(int key) {
  QLineEdit* field = test_top_window("Scanner Search")->findChild<QLineEdit*>();
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(field, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
  QApplication::sendEvent(field, &release);
}

// Types `text` into the address field and presses Return.
void type_and_return(const char* text) {
  ui_set_text(ipobjects[ipobj_address_field], text);
  press_key(Qt::Key_Return);
}

std::string capabilities_reply() {
  std::string body = simtest::read_file(std::string(QUILLET_TEST_DATA) + "/escl/capabilities.xml");
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Reads the request, then says nothing until the client closes.
LoopbackReply silent_reply() {
  LoopbackReply reply{""};
  reply.hold = true;
  return reply;
}

// A socket on 127.0.0.1:port whose accept queue is full: the kernel drops
// every further connect's SYN, as a host that is not there does. The filler
// connection goes with it (close_dropping_listener).
struct DroppingListener {
  int listener = -1;
  int filler = -1;
};

DroppingListener dropping_listener(int port) {
  DroppingListener d;
  d.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(d.listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(d.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(d.listener, 0) != 0) return d;
  d.filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(d.filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(d.filler);
    d.filler = -1;
  }
  return d;
}

void close_dropping_listener(DroppingListener* d) {
  for (int* fd : {&d->filler, &d->listener}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

// Runs the window's own loop while `step` is called every few
// milliseconds, as a user acting on what the window shows; a backstop
// closes everything when the loop runs on. false when the backstop fired.
bool run_window(const std::function<void()>& step) {
  bool backstop = false;
  int64_t begin = mdns_now_ms();
  QTimer user;
  QObject::connect(&user, &QTimer::timeout, [&] {
    if (mdns_now_ms() - begin > kBackstopMs) {
      if (!backstop) platform_request_abort();
      backstop = true;
      if (QWidget* window = test_top_window("Scanner Search")) window->close();
      return;
    }
    step();
  });
  user.start(5);
  reqwin_event_loop();
  user.stop();
  return !backstop;
}

class IdentifyInWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    if (netns_private(&why) == 0) return;
    test_ui_start();
    platform_signals_init();
  }
  void SetUp() override {
    std::string why;
    if (netns_private(&why) == 0) GTEST_SKIP() << why;
    test_clear_main_list();
    test_messages_clear();
    ui_set_text(objects[obj_status], "Idle");
    ASSERT_EQ(reqwin_open(), 1);
  }
  void TearDown() override {
    if (ipobjects[ipobj_window] != nullptr) reqwin_close();
    network_set_connect_limit_ms(0);
    test_clear_main_list();
  }
};

// ---------------------------------------------------------------------------
// Abandoning an identification

constexpr int kByCloseButton = 0;
constexpr int kByEscape = 1;
constexpr int kBySigint = 2;

struct EndCase {
  const char* what;
  bool add_scanner;  // the identification of "Add Scanner", else of Return in the field
  bool trickles;     // port 80 trickles its answer, else it says nothing
  int how;
};

TEST_F(IdentifyInWindow, CloseEscapeAndCtrlCAbandonAnIdentificationAndTheWindowCloses) {
  const EndCase cases[] = {
      {"Return, a trickle, then the close button", false, true, kByCloseButton},
      {"Return, a trickle, then Escape", false, true, kByEscape},
      {"Return, silence, then Escape", false, false, kByEscape},
      {"Return, a trickle, then Ctrl-C", false, true, kBySigint},
      {"Add Scanner, a trickle, then the close button", true, true, kByCloseButton},
      {"Add Scanner, silence, then Ctrl-C", true, false, kBySigint},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (ipobjects[ipobj_window] == nullptr) {
      ASSERT_EQ(reqwin_open(), 1);
    }
    test_messages_clear();
    // Port 80 accepts, reads the request and answers one byte at a time
    // (or says nothing); port 443 accepts and says nothing, TLS first and
    // plain after it.
    LoopbackServer port80(80);
    LoopbackServer port443(443);
    ASSERT_EQ(port80.port(), 80);
    ASSERT_EQ(port443.port(), 443);
    LoopbackReply trickle{capabilities_reply()};
    trickle.block_size = 1;
    trickle.pause_ms = kTrickleByteMs;
    port80.add(c.trickles ? trickle : silent_reply());
    port443.add(silent_reply());
    port443.add(silent_reply());
    if (c.add_scanner) {
      ui_listview_detach(ipobjects[ipobj_found_list]);
      add_scannersearch_to_listbrowser(kHost);
      ui_listview_attach(ipobjects[ipobj_found_list], listbrowser_searchscanner);
    }

    int step = 0;
    int64_t acted_at = 0;
    bool ran = run_window([&] {
      if (step == 0 && c.add_scanner) {
        ui_listview_select(ipobjects[ipobj_found_list], 0);
        step = 1;
      } else if (step == 0) {
        type_and_return(kHost);
        step = 2;
      } else if (step == 1 && test_button_named("Scanner Search", "Add Scanner")->isEnabled()) {
        test_button_named("Scanner Search", "Add Scanner")->click();
        step = 2;
      } else if (step == 2 && !port80.requests().empty()) {
        // The scanner has the request and is trickling its answer, or silent.
        acted_at = mdns_now_ms();
        if (c.how == kByCloseButton) test_top_window("Scanner Search")->close();
        if (c.how == kByEscape) press_key(Qt::Key_Escape);
        if (c.how == kBySigint) raise(SIGINT);
        step = 3;
      }
    });
    int64_t ended_at = mdns_now_ms();

    EXPECT_TRUE(ran) << "the identification held the window";
    EXPECT_EQ(step, 3);
    printf("[ figure ] %s: the loop ended %lld ms after it\n", c.what,
           static_cast<long long>(ended_at - acted_at));
    EXPECT_LT(ended_at - acted_at, kAtOnceBoundMs);
    EXPECT_TRUE(test_messages().empty()) << "an abandoned identification says nothing";
    EXPECT_EQ(settings.scanner_count, 0);
    EXPECT_EQ(status_text(), "Idle");
    EXPECT_EQ(platform_abort_requested(), 0);
    EXPECT_EQ(platform_break_pending(), 0) << "the window took the break";
    reqwin_close();
    EXPECT_EQ(test_top_window("Scanner Search"), nullptr);
  }
}

TEST_F(IdentifyInWindow, EscapeClosesTheWindowWhenNothingRunsAndDuringASearch) {
  for (bool search : {false, true}) {
    SCOPED_TRACE(search ? "during a search" : "idle");
    if (ipobjects[ipobj_window] == nullptr) {
      ASSERT_EQ(reqwin_open(), 1);
    }
    int step = 0;
    bool ran = run_window([&] {
      if (step == 0 && search) {
        ui_button_press(ipobjects[ipobj_search_button]);
        step = 1;
      } else if ((step == 0 && !search) || (step == 1 && status_text() == "Serching For Scanners")) {
        press_key(Qt::Key_Escape);
        step = 2;
      }
    });
    EXPECT_TRUE(ran) << "Escape did not end the loop";
    EXPECT_EQ(step, 2);
    EXPECT_EQ(status_text(), "Idle");
    reqwin_close();
  }
}

// ---------------------------------------------------------------------------
// A bare address on ports 80 and 443 at once

// Types the bare address, presses Return and waits for its outcome (a row
// or a message); then closes the window. The milliseconds it took.
int64_t identify_bare_address() {
  int step = 0;
  int64_t begin = 0;
  int64_t took = -1;
  bool ran = run_window([&] {
    if (step == 0) {
      begin = mdns_now_ms();
      type_and_return(kHost);
      step = 1;
    } else if (step == 1 && status_text() == "Idle" && (!mdns_found_rows().empty() || !test_messages().empty())) {
      took = mdns_now_ms() - begin;
      test_top_window("Scanner Search")->close();
      step = 2;
    }
  });
  EXPECT_TRUE(ran);
  return took;
}

const char* const kTlsMakeModel = "Quillet TLS On 443";

// What the simulator on 443 received, decrypted.
std::string tls_log() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  return std::string(runtime != nullptr ? runtime : "/tmp") + "/reqwin-identify-tls.log";
}

bool start_tls_sim(simtest::Sim* sim) {
  unlink(tls_log().c_str());
  return sim->start({"--listen", "127.0.0.1:443,tls", "--tls-key", std::string(QUILLET_TEST_DATA) + "/tls/sim-key1.pem",
                     "--make-model", kTlsMakeModel, "--log", tls_log()});
}

// The request every connection of the race must carry.
std::string capabilities_request() {
  char request[kRequestBufferSize];
  int32_t n = write_http_scan_capabilities(request, kHost);
  return std::string(request, static_cast<size_t>(n));
}

TEST_F(IdentifyInWindow, Port80AnsweringAsEsclIsTakenEvenWhen443AnswersFirst) {
  simtest::Sim tls;
  ASSERT_TRUE(start_tls_sim(&tls)) << tls.stderr_text();
  LoopbackServer port80(80);
  ASSERT_EQ(port80.port(), 80);
  LoopbackReply late{capabilities_reply()};
  late.delay_ms = 500;  // the TLS scanner on 443 has answered by then
  port80.add(late);
  identify_bare_address();
  EXPECT_TRUE(test_messages().empty());
  EXPECT_EQ(mdns_found_rows(), std::vector<std::string>{kHost}) << "port 80 in plain HTTP";
  EXPECT_EQ(simtest::read_file(tls_log()), capabilities_request()) << "port 443 was asked too";
  ASSERT_TRUE(port80.wait_idle());
  EXPECT_EQ(port80.requests(), std::vector<std::string>{capabilities_request()});
}

TEST_F(IdentifyInWindow, Port443InTlsIsTakenWhenPort80StaysSilent) {
  // Port 80 is waited for as long as its connect limit; shortened here.
  network_set_connect_limit_ms(2000);
  simtest::Sim tls;
  ASSERT_TRUE(start_tls_sim(&tls)) << tls.stderr_text();
  LoopbackServer port80(80);
  ASSERT_EQ(port80.port(), 80);
  port80.add(silent_reply());
  identify_bare_address();
  EXPECT_TRUE(test_messages().empty());
  EXPECT_EQ(mdns_found_rows(), std::vector<std::string>{"https://127.0.0.1/eSCL"}) << "TLS on port 443";
  ASSERT_TRUE(port80.wait_idle());
  EXPECT_EQ(port80.requests(), std::vector<std::string>{capabilities_request()}) << "port 80 got its request";
}

TEST_F(IdentifyInWindow, EveryConnectionOfTheRaceCarriesARequest) {
  // Port 80 answers at once; port 443 (plain, silent) has the ClientHello
  // of the probe when its connection is closed.
  LoopbackServer port80(80);
  LoopbackServer port443(443);
  ASSERT_EQ(port80.port(), 80);
  ASSERT_EQ(port443.port(), 443);
  port80.add(LoopbackReply{capabilities_reply()});
  port443.add(silent_reply());
  identify_bare_address();
  EXPECT_EQ(mdns_found_rows(), std::vector<std::string>{kHost});
  ASSERT_TRUE(port80.wait_idle());
  ASSERT_TRUE(port443.wait_idle());
  EXPECT_EQ(port80.requests(), std::vector<std::string>{capabilities_request()});
  ASSERT_EQ(port443.connections(), 1) << "no plain connection after port 80 answered";
  for (const std::string& received : port443.requests()) {
    EXPECT_EQ(received.compare(0, 2, "\x16\x03"), 0) << "a TLS ClientHello";
  }
}

TEST_F(IdentifyInWindow, AHostThatIsNotThereCostsOneConnectLimitAndIsSaidOnce) {
  DroppingListener port80 = dropping_listener(80);
  DroppingListener port443 = dropping_listener(443);
  ASSERT_GE(port80.filler, 0);
  ASSERT_GE(port443.filler, 0);
  int64_t took = identify_bare_address();
  close_dropping_listener(&port80);
  close_dropping_listener(&port443);
  printf("[ figure ] both ports silent: the message after %lld ms\n", static_cast<long long>(took));
  EXPECT_EQ(test_messages(),
            std::vector<std::string>{"Could not connect to IP address\nTried 127.0.0.1 on ports 80 and 443"});
  EXPECT_TRUE(mdns_found_rows().empty());
  // One connect limit (10 s), not one per port.
  EXPECT_GT(took, 0);
  EXPECT_LT(took, 18000);
}

}  // namespace
