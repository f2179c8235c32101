// The "Scanner Search" window driven in-process on the offscreen toolkit,
// with the project's scanner simulator on port 80 in the test's own network
// namespace: typed addresses, Add Scanner and its refusal of a scanner
// listed already, the cap on the found list, the status line, and the
// event loop, also while a search runs (Add Scanner, the close gadget).

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/reqwin.h"
#include "app/settings.h"
#include "platform/idle.h"
#include "platform/signals.h"
#include "tests/support/mdns_peer.h"
#include "tests/support/netns_link.h"
#include "tests/support/ui_fixture.h"
#include "tests/test_sim_support.h"
#include "ui/gui.h"

namespace {

constexpr const char* kScanner = "127.0.0.2";     // the simulator, an eSCL scanner on port 80
constexpr const char* kNotEscl = "127.0.0.3";     // the simulator answering 404 on port 80
constexpr const char* kNobody = "127.0.0.4";      // refuses port 80
// Given to the simulator as its make and model, and expected back as the record's name and as the
// row in the main list.
constexpr const char* kMakeModel = "Quillet Test Scanner 80";

simtest::Sim* g_sim = nullptr;  // runs for the whole suite
// Kept instead of asserted in SetUpTestSuite, so that SetUp can fail each test with the reason.
std::string g_sim_failure;      // why it could not start

// Every request the simulator received.
std::string sim_log() {
  // The simulator is started with this path as its log, and the tests read the same path back.
  // Equal contents before and after a step show that the step sent the simulator no request.
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  return std::string(runtime != nullptr ? runtime : "/tmp") + "/reqwin-sim-requests.log";
}

std::vector<std::string> main_rows() {
  std::vector<std::string> rows;
  for (UiRow* row = ui_list_first(listbrowser_printer); row != nullptr; row = ui_row_next(row)) {
    rows.emplace_back(ui_row_text(row));
  }
  return rows;
}


// A known scanner, as the settings file would have brought it in.
void add_known(const char* name) {
  // Takes the slot behind the last record and raises the count in one step, so the caller must
  // leave room: the largest use here adds kMaxScanners records to a list SetUp has just cleared.
  ScannerRecord* slot = &printers[settings.scanner_count++];
  snprintf(slot->name, sizeof slot->name, "%s", name);
  // An address that neither the simulator nor the other test hosts use, so adding one of those is
  // not mistaken for adding this record again.
  snprintf(slot->address, sizeof slot->address, "%s", "10.9.9.9");
  slot->port = 80;
  slot->scheme = kSchemeHttp;
  snprintf(slot->root, sizeof slot->root, "%s", "/eSCL");
  ui_listview_detach(objects[obj_scanner_list]);
  add_printer_to_listbrowser(name);
  ui_listview_attach(objects[obj_scanner_list], listbrowser_printer);
}

// Puts a row on the found list without asking the host anything. The row therefore carries no
// identification, and Add Scanner has to ask the scanner itself, unlike after confirm_address().
void list_found(const char* address) {
  ui_listview_detach(ipobjects[ipobj_found_list]);
  add_scannersearch_to_listbrowser(address);
  ui_listview_attach(ipobjects[ipobj_found_list], listbrowser_searchscanner);
}

std::string status_text() { return ui_get_text(objects[obj_status]); }

// Notes the status line at the moment each message requester is shown.
class StatusAtMessages : public QObject {
 public:
  // A filter on the application object sees the events of all its widgets, so a message box is
  // noticed without the test knowing it beforehand. The filter stays in place as long as this
  // object lives.
  StatusAtMessages() { QApplication::instance()->installEventFilter(this); }
  ~StatusAtMessages() override { QApplication::instance()->removeEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The Show event comes before the message is answered, so the text noted is the one the user
    // would see behind the message.
    if (event->type() == QEvent::Show && qobject_cast<QMessageBox*>(watched) != nullptr) {
      seen.push_back(status_text());
    }
    // False passes the event on, so the box is shown as usual.
    return false;
  }
  std::vector<std::string> seen;
};

// Types `address` into the field and confirms it; returns the status line
// as it stood while each message was shown.
std::vector<std::string> confirm_address(const char* address) {
  // Watches just this one confirmation. An empty result means that no message box was shown, which
  // some tests use as their sign of success.
  StatusAtMessages status;
  ui_set_text(ipobjects[ipobj_address_field], address);
  reqwin_address_confirmed();
  return status.seen;
}

// The simulator is started once for the suite, while the window, the main list and the collected
// messages are set up anew for each test. Without a private network namespace the suite starts
// nothing and each test is skipped.
class ScannerSearchWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    // This comes before the simulator starts, because its port 80 has to be opened inside the
    // private namespace. The return is silent here; SetUp asks again and reports the reason as a
    // skip.
    if (netns_private(&why) == 0) return;
    test_ui_start();
    platform_signals_init();
    g_sim = new simtest::Sim();
    // One simulator serves both addresses: kScanner answers as a scanner, kNotEscl with 404 for
    // its capabilities. Version 2.63 comes back in the records as major 2 and minor 63.
    if (!g_sim->start({"--listen", std::string(kScanner) + ":80", "--listen", std::string(kNotEscl) + ":80,caps=404",
                       "--make-model", kMakeModel, "--version", "2.63", "--log", sim_log()})) {
      g_sim_failure = "the scanner simulator did not start: " + g_sim->stderr_text();
    }
  }
  static void TearDownTestSuite() {
    delete g_sim;
    g_sim = nullptr;
  }
  void SetUp() override {
    std::string why;
    if (netns_private(&why) == 0) GTEST_SKIP() << why;
    ASSERT_TRUE(g_sim_failure.empty()) << g_sim_failure;
    test_clear_main_list();
    test_messages_clear();
    // A known starting text, so that a later "Idle" shows the status line was either restored or
    // left alone.
    ui_set_text(objects[obj_status], "Idle");
    ASSERT_EQ(reqwin_open(), 1);
  }
  void TearDown() override {
    // A test may have closed the window itself; the check keeps it from being closed a second
    // time.
    if (ipobjects[ipobj_window] != nullptr) reqwin_close();
    test_clear_main_list();
  }
};

// The first address refuses its connection and is kept all the same: the field remembers the text,
// whatever came of it.
TEST_F(ScannerSearchWindow, ReopeningShowsTheAddressTypedLast) {
  confirm_address(kNobody);
  reqwin_close();
  ASSERT_EQ(reqwin_open(), 1);
  EXPECT_STREQ(ui_get_text(ipobjects[ipobj_address_field]), kNobody);
  EXPECT_TRUE(mdns_found_rows().empty()) << "the found list does not survive the window";

  // Typed but never confirmed: still what the field shows next time.
  ui_set_text(ipobjects[ipobj_address_field], "127.0.0.88");
  reqwin_close();
  ASSERT_EQ(reqwin_open(), 1);
  EXPECT_STREQ(ui_get_text(ipobjects[ipobj_address_field]), "127.0.0.88");
}

// A repeated address is no error: the found list compares services, not typed text, and shows no
// message. The bare address and the URL with port 80, /eSCL and a closing slash all come to one
// service.
TEST_F(ScannerSearchWindow, AScannerConfirmedTwiceIsListedOnce) {
  EXPECT_TRUE(confirm_address(kScanner).empty());
  EXPECT_EQ(status_text(), "Idle");
  confirm_address(kScanner);
  // The same service typed as a URL is the same row.
  confirm_address("http://127.0.0.2:80/eSCL/");
  EXPECT_TRUE(test_messages().empty());
  EXPECT_EQ(mdns_found_rows(), std::vector<std::string>{kScanner});
}

// A typed address was identified at its Return: "Add Scanner" stores that
// identification and asks the scanner nothing more.
TEST_F(ScannerSearchWindow, ATypedAddressIsAddedAsItsReturnIdentifiedIt) {
  ASSERT_TRUE(confirm_address(kScanner).empty());
  // Read after the confirmation, so the requests of the identification are already in it, and one
  // more from Add Scanner would make the texts differ.
  std::string log_before = simtest::read_file(sim_log());
  ui_listview_select(ipobjects[ipobj_found_list], 0);
  reqwin_add_scanner();
  EXPECT_TRUE(test_messages().empty());
  EXPECT_EQ(simtest::read_file(sim_log()), log_before) << "the scanner was asked again";
  ASSERT_EQ(settings.scanner_count, 1);
  EXPECT_STREQ(printers[0].name, kMakeModel);
  EXPECT_STREQ(printers[0].address, kScanner);
  EXPECT_EQ(printers[0].version_minor, 63);
  // The capabilities too came with the confirmation, since nothing was asked after it.
  EXPECT_EQ(printers[0].caps.known, 1);
  EXPECT_EQ(main_rows(), std::vector<std::string>{kMakeModel});
  EXPECT_TRUE(mdns_found_rows().empty());
}

TEST_F(ScannerSearchWindow, TextThatIsNoAddressIsRefusedWithoutAConnection) {
  std::string log_before = simtest::read_file(sim_log());
  // Port 0, a host name, a path without a scheme, and a URL with a space in it. The messages are
  // cleared on each pass, so each text has to bring its own refusal.
  for (const char* text : {"127.0.0.2:0", "scanner.local", "127.0.0.2/eSCL", "http://127.0.0.2/e SCL"}) {
    test_messages_clear();
    confirm_address(text);
    EXPECT_EQ(test_messages(), std::vector<std::string>{kAddressUnusableText}) << text;
  }
  EXPECT_EQ(simtest::read_file(sim_log()), log_before);
  EXPECT_TRUE(mdns_found_rows().empty());
  EXPECT_EQ(status_text(), "Idle");
  // The field holds up to 255 characters, kept across openings.
  const std::string long_text = "http://127.0.0.2/" + std::string(238, 'a');
  // The part up to the slash after the host has 17 characters, and 17 + 238 = 255. The text is
  // typed but not confirmed, since only its keeping is tested.
  ASSERT_EQ(long_text.size(), 255u);
  ui_set_text(ipobjects[ipobj_address_field], long_text.c_str());
  reqwin_close();
  ASSERT_EQ(reqwin_open(), 1);
  EXPECT_EQ(std::string(ui_get_text(ipobjects[ipobj_address_field])), long_text);
}

TEST_F(ScannerSearchWindow, AScannerInTheMainListIsNotAddedTwice) {
  // The first record is made by the window itself, so the second attempt meets exactly what Add
  // Scanner stores.
  list_found(kScanner);
  ui_listview_select(ipobjects[ipobj_found_list], 0);
  reqwin_add_scanner();
  ASSERT_EQ(settings.scanner_count, 1);
  EXPECT_EQ(printers[0].scheme, kSchemeHttp);
  EXPECT_STREQ(printers[0].root, "/eSCL");

  // Read after the first add, which did ask the scanner. The second must be refused by comparing
  // records alone.
  std::string log_before = simtest::read_file(sim_log());
  list_found(kScanner);
  ui_listview_select(ipobjects[ipobj_found_list], 0);
  reqwin_add_scanner();
  EXPECT_EQ(test_messages(), std::vector<std::string>{"This scanner is already in the list."});
  EXPECT_EQ(simtest::read_file(sim_log()), log_before) << "the scanner was asked";
  EXPECT_EQ(settings.scanner_count, 1);
  EXPECT_EQ(main_rows(), std::vector<std::string>{kMakeModel});
  EXPECT_TRUE(mdns_found_rows().empty()) << "the refused row stays listed";

  // An older record on the same service whose scheme is still to be probed
  // is the same scanner.
  test_clear_main_list();
  test_messages_clear();
  add_known("Old Record");
  // The record has port 443 but no settled scheme, while the row to be added says https. An
  // unprobed scheme must not make the two count as different scanners.
  printers[0].scheme = kSchemeUnprobed;
  snprintf(printers[0].address, sizeof printers[0].address, "%s", "10.9.9.9");
  printers[0].port = 443;
  ScannerService tls;
  ASSERT_EQ(parse_scanner_address("https://10.9.9.9", &tls), kAddressGiven);
  // Goes past the address field, so no connection is tried to an address where no test host
  // answers.
  ASSERT_EQ(found_list_add(&tls, ""), kFoundAdded);
  ui_listview_select(ipobjects[ipobj_found_list], 0);
  reqwin_add_scanner();
  EXPECT_EQ(test_messages(), std::vector<std::string>{"This scanner is already in the list."});
  EXPECT_EQ(settings.scanner_count, 1);
}

TEST_F(ScannerSearchWindow, TheFoundListHoldsAtMost64Rows) {
  ScannerService s;
  int added = 0, full = 0;
  for (int i = 0; i < kMaxFoundRows + 10; i++) {
    std::string text = "10.2.0." + std::to_string(i + 1) + ":8080";
    ASSERT_EQ(parse_scanner_address(text.c_str(), &s), kAddressGiven);
    int result = found_list_add(&s, "");
    added += result == kFoundAdded ? 1 : 0;
    full += result == kFoundFull ? 1 : 0;
  }
  EXPECT_EQ(added, kMaxFoundRows);
  EXPECT_EQ(full, 10);
  EXPECT_EQ(mdns_found_rows().size(), static_cast<size_t>(kMaxFoundRows));
  EXPECT_EQ(mdns_found_rows().back(), "10.2.0.64:8080");
  EXPECT_EQ(found_list_add(&s, ""), kFoundFull);
  ASSERT_EQ(parse_scanner_address("10.2.0.1:8080", &s), kAddressGiven);
  // On a full list a service listed already is still reported as known, so the search for a
  // duplicate has to come before the check for room.
  EXPECT_EQ(found_list_add(&s, ""), kFoundKnown);
  // A scanner typed now is identified but cannot be listed: said so.
  confirm_address(kScanner);
  EXPECT_EQ(test_messages(), std::vector<std::string>{"The list of found scanners is full."});
}

TEST_F(ScannerSearchWindow, AnAddressRefusingPorts80And443CannotBeConnected) {
  // The refused connection brings one message, hence one noted status. It shows that the status
  // line returns to "Idle" after the message and not before it.
  std::vector<std::string> status = confirm_address(kNobody);
  EXPECT_EQ(test_messages(),
            std::vector<std::string>{"Could not connect to IP address\nTried 127.0.0.4 on ports 80 and 443"});
  EXPECT_EQ(status, std::vector<std::string>{"Searching For Scanner"}) << "Idle comes after the message";
  EXPECT_EQ(status_text(), "Idle");
  EXPECT_TRUE(mdns_found_rows().empty());
}

TEST_F(ScannerSearchWindow, AHostWithoutEsclIsNotACompatibleScanner) {
  // This host does accept the connection but answers 404, which must give another message than a
  // host that cannot be reached.
  std::vector<std::string> status = confirm_address(kNotEscl);
  EXPECT_EQ(test_messages(), std::vector<std::string>{"Not a compatible scanner"});
  EXPECT_EQ(status, std::vector<std::string>{"Searching For Scanner"});
  EXPECT_EQ(status_text(), "Idle");
  EXPECT_TRUE(mdns_found_rows().empty());
}

TEST_F(ScannerSearchWindow, AddScannerWithoutASelectedRowDoesNothing) {
  add_known("Known One");
  list_found(kScanner);
  // Both lists have a row, but none is selected on the found list. The command is called directly
  // here, past the button that is locked in that state.
  reqwin_add_scanner();
  EXPECT_TRUE(test_messages().empty());
  EXPECT_EQ(settings.scanner_count, 1);
  EXPECT_EQ(main_rows(), std::vector<std::string>{"Known One"});
  EXPECT_EQ(mdns_found_rows(), std::vector<std::string>{kScanner});
}

TEST_F(ScannerSearchWindow, ASuccessfulAddAppendsRecordAndRowAndTakesTheRowOffTheFoundList) {
  add_known("Known One");
  list_found(kNotEscl);
  list_found(kScanner);
  ui_set_text(objects[obj_status], "Idle");
  // The second row is chosen, so that taking off the first row instead of the selected one would
  // be noticed.
  ui_listview_select(ipobjects[ipobj_found_list], 1);
  reqwin_add_scanner();

  EXPECT_TRUE(test_messages().empty());
  EXPECT_NE(simtest::read_file(sim_log()).find("GET /eSCL/ScannerCapabilities"), std::string::npos);
  ASSERT_EQ(settings.scanner_count, 2);
  // Index 1, behind "Known One": a new record is appended and the existing one keeps its place.
  const ScannerRecord& added = printers[1];
  EXPECT_STREQ(added.name, kMakeModel);
  EXPECT_STREQ(added.address, kScanner);
  EXPECT_EQ(added.port, 80);
  EXPECT_EQ(added.version_major, 2);
  EXPECT_EQ(added.version_minor, 63);
  EXPECT_EQ(main_rows(), (std::vector<std::string>{"Known One", kMakeModel}));
  EXPECT_EQ(mdns_found_rows(), std::vector<std::string>{kNotEscl});
  // With the row goes the selection; the row left over is not selected in its place, so a second
  // press cannot add it.
  EXPECT_EQ(ui_listview_selected(ipobjects[ipobj_found_list]), -1);
  EXPECT_EQ(status_text(), "Idle") << "Add Scanner leaves the status line alone";

  // The same button again: the row has gone, so nothing happens.
  reqwin_add_scanner();
  EXPECT_EQ(settings.scanner_count, 2);
  EXPECT_TRUE(test_messages().empty());
}

TEST_F(ScannerSearchWindow, AFailedAddShowsNotCompatibleAndAlsoTakesTheRowOff) {
  add_known("Known One");
  list_found(kNotEscl);
  list_found(kScanner);
  // The failing row is the first one. It is taken off although nothing was added, and the row
  // behind it stays.
  ui_listview_select(ipobjects[ipobj_found_list], 0);
  reqwin_add_scanner();
  EXPECT_EQ(test_messages(), std::vector<std::string>{"Not a compatible scanner"});
  EXPECT_EQ(settings.scanner_count, 1);
  EXPECT_EQ(main_rows(), std::vector<std::string>{"Known One"});
  EXPECT_EQ(mdns_found_rows(), std::vector<std::string>{kScanner});
}

TEST_F(ScannerSearchWindow, WithTenScannersKnownAddShowsTheListIsFullAndAsksNothing) {
  // Fills each place in the main list, so the next add has no slot to go to.
  for (int i = 0; i < kMaxScanners; i++) add_known(("Known " + std::to_string(i)).c_str());
  list_found(kScanner);
  ui_listview_select(ipobjects[ipobj_found_list], 0);
  std::string log_before = simtest::read_file(sim_log());
  reqwin_add_scanner();
  EXPECT_EQ(test_messages(), std::vector<std::string>{"The scanner list is full. Remove a scanner first."});
  EXPECT_EQ(settings.scanner_count, kMaxScanners);
  EXPECT_EQ(main_rows().size(), static_cast<size_t>(kMaxScanners));
  // The row stays here, unlike after a failed add or a duplicate, so the user can remove a scanner
  // and then add this one.
  EXPECT_EQ(mdns_found_rows(), std::vector<std::string>{kScanner});
  EXPECT_EQ(simtest::read_file(sim_log()), log_before) << "the scanner was asked";
}

TEST_F(ScannerSearchWindow, TheEventLoopRunsTheCommandsOfItsControlsUntilTheCloseGadget) {
  list_found(kScanner);
  // Each step waits for the effect of the one before, as a user would.
  int step = 0;
  bool add_was_locked = false;
  QTimer user;
  // The timer fires while reqwin_event_loop() handles events, and so plays the user from inside
  // the loop. It works on the locals by reference and is stopped as soon as the loop returns.
  QObject::connect(&user, &QTimer::timeout, [&] {
    QAbstractButton* add = test_button_named("Scanner Search", "Add Scanner");
    if (add == nullptr) return;
    if (step == 0) {
      // Noted before the selection on the next line, which is what unlocks the button.
      add_was_locked = !add->isEnabled();
      ui_listview_select(ipobjects[ipobj_found_list], 0);
      step = 1;
    } else if (step == 1 && add->isEnabled()) {
      add->click();
      step = 2;
    } else if (step == 2 && settings.scanner_count == 1) {
      test_top_window("Scanner Search")->close();
      step = 3;
    }
  });
  user.start(5);
  // Returns once the close gadget is used in step 2. If a step never took effect, the loop would
  // not be left by this timer.
  reqwin_event_loop();
  user.stop();

  EXPECT_TRUE(add_was_locked) << "Add Scanner is locked until a row is clicked";
  EXPECT_EQ(step, 3);
  EXPECT_EQ(main_rows(), std::vector<std::string>{kMakeModel});
  EXPECT_TRUE(mdns_found_rows().empty());
  EXPECT_NE(test_top_window("Scanner Search"), nullptr) << "the program, not the toolkit, closes the window";
  reqwin_close();
  EXPECT_EQ(test_top_window("Scanner Search"), nullptr);
  // Closing the window also gives up the found list, and its pointer must not be left behind.
  EXPECT_EQ(listbrowser_searchscanner, nullptr);
}

// A scanner announced on the group of the test's namespace: the
// simulator's address, plain HTTP on port 80.
void announce_simulator() {
  MdnsInstance one;
  one.instance = "Simulator";
  one.host = "simulator";
  one.address = kScanner;
  // The announced name differs from kMakeModel on purpose of the check that follows an add: the
  // stored name tells which of the two was taken.
  one.txt = {"rs=eSCL", "ty=Announced Name"};
  int sock = mdns_sender_open(kScanner);
  // A failed assertion leaves just this function. The calling test goes on without an announcement
  // and is ended by its backstop.
  ASSERT_GE(sock, 0);
  mdns_send(sock, mdns_announcement(one));
  close(sock);
}

constexpr int64_t kBackstopMs = 20000;  // a search still running then has not ended at once

TEST_F(ScannerSearchWindow, TheCloseGadgetEndsARunningSearchAtOnceAndClosesTheWindow) {
  int step = 0;
  int64_t closed_at = 0;
  bool backstop = false;
  int64_t begin = mdns_now_ms();
  QTimer user;
  QObject::connect(&user, &QTimer::timeout, [&] {
    if (step == 0) {
      ui_button_press(ipobjects[ipobj_search_button]);
      step = 1;
    } else if (step == 1 && status_text() == "Serching For Scanners") {
      closed_at = mdns_now_ms();
      test_top_window("Scanner Search")->close();
      step = 2;
    } else if (mdns_now_ms() - begin > kBackstopMs && !backstop) {
      backstop = true;
      ui_button_press(ipobjects[ipobj_stop_button]);
      test_top_window("Scanner Search")->close();
    }
  });
  user.start(5);
  reqwin_event_loop();
  int64_t ended_at = mdns_now_ms();
  user.stop();

  EXPECT_EQ(step, 2);
  EXPECT_FALSE(backstop) << "the search ran on after the close gadget";
  printf("loop ended %lld ms after the close gadget\n", static_cast<long long>(ended_at - closed_at));
  EXPECT_EQ(status_text(), "Idle");
  reqwin_close();
  EXPECT_EQ(test_top_window("Scanner Search"), nullptr);
}

TEST_F(ScannerSearchWindow, AnAbandonRequestEndsTheSearchAndTheWindowStays) {
  bool requested = false;
  QTimer user;
  QObject::connect(&user, &QTimer::timeout, [&] {
    // The search is called without the window's event loop, so this timer can fire only because
    // the search handles events while it runs.
    if (!requested && status_text() == "Serching For Scanners") {
      requested = true;
      platform_request_abort();
    }
  });
  user.start(5);
  int64_t begin = mdns_now_ms();
  reqwin_search();
  int64_t took = mdns_now_ms() - begin;
  user.stop();
  EXPECT_TRUE(requested);
  EXPECT_LT(took, kBackstopMs) << "the search ran on after the abandon request";
  EXPECT_EQ(platform_abort_requested(), 0) << "the search clears the request it ended on";
  EXPECT_EQ(status_text(), "Idle");
  EXPECT_NE(test_top_window("Scanner Search"), nullptr);
}

TEST_F(ScannerSearchWindow, AddScannerWorksWhileTheSearchRuns) {
  int step = 0;
  std::string status_after_add;
  int64_t begin = mdns_now_ms();
  QTimer user;
  QObject::connect(&user, &QTimer::timeout, [&] {
    // Checked ahead of the steps, so a step that waits in vain for its effect still comes to an
    // end.
    if (mdns_now_ms() - begin > kBackstopMs) {
      ui_button_press(ipobjects[ipobj_stop_button]);
      test_top_window("Scanner Search")->close();
      return;
    }
    if (step == 0) {
      ui_button_press(ipobjects[ipobj_search_button]);
      step = 1;
    } else if (step == 1 && status_text() == "Serching For Scanners") {
      // Sent once the search shows itself running, since an announcement made before anyone
      // listens would be lost.
      announce_simulator();
      step = 2;
    } else if (step == 2 && mdns_found_has(kScanner) == 1) {
      ui_listview_select(ipobjects[ipobj_found_list], 0);
      step = 3;
    } else if (step == 3 && test_button_named("Scanner Search", "Add Scanner")->isEnabled()) {
      test_button_named("Scanner Search", "Add Scanner")->click();
      step = 4;
    } else if (step == 4 && settings.scanner_count == 1) {
      // Noted at the first tick that sees the new record and before the stop button is pressed, so
      // the text tells whether the search was still running at the add.
      status_after_add = status_text();
      ui_button_press(ipobjects[ipobj_stop_button]);
      step = 5;
    } else if (step == 5 && status_text() == "Idle") {
      test_top_window("Scanner Search")->close();
      step = 6;
    }
  });
  user.start(5);
  reqwin_event_loop();
  user.stop();

  EXPECT_EQ(step, 6);
  EXPECT_EQ(status_after_add, "Serching For Scanners") << "the scanner was added after the search";
  ASSERT_EQ(settings.scanner_count, 1);
  EXPECT_STREQ(printers[0].name, kMakeModel) << "the scanner's own name comes first";
  EXPECT_EQ(main_rows(), std::vector<std::string>{kMakeModel});
  EXPECT_TRUE(mdns_found_rows().empty());
  EXPECT_TRUE(test_messages().empty());
  reqwin_close();
}

}  // namespace
