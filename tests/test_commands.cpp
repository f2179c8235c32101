// The main window's commands in-process, on the offscreen toolkit with the
// real main window: Scan against the scanner simulator and against an
// address that drops every packet, Stop and Escape during a scan, the checks
// of the output directory and file name, the notification of the pages
// stored (on a private session bus), Remove, Add (the "Scanner Search"
// window), the directory requester and the four choosers. A watcher samples
// the window from the toolkit's own timers, so what it sees during a command
// is what a user sees while the command waits on the network.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QElapsedTimer>
#include <QEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMenu>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QWidget>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/reqwin.h"
#include "app/settings.h"
#include "app/window.h"
#include "escl/naming.h"
#include "platform/idle.h"
#include "platform/paths.h"
#include "tests/support/netns_link.h"
#include "tests/support/session_bus.h"
#include "tests/support/ui_fixture.h"
#include "tests/test_escl_sim.h"
#include "ui/gui.h"
#include "ui/toolkit.h"

namespace {

// The busy set by accessible name, in the order the commands lock it.
const char* const kBusyNames[] = {
    "Scan",         "Remove scanner", "Add scanner",    "Data format",
    "Resolution",   "Save Filename",  "Save Directory", "Choose directory",
    "Colour",       "Source",
};
constexpr int kBusyCount = sizeof kBusyNames / sizeof kBusyNames[0];

// An address that the test's namespace routes into lo without owning it:
// packets to it are dropped, so a connection attempt only ever times out.
const char* const kSilentAddress = "10.77.0.2";

constexpr int kSampleMs = 20;  // how often the watcher looks at the window

QWidget* main_window_widget() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->windowTitle() == "Quillet" && widget->isVisible()) return widget;
  }
  return nullptr;
}

QWidget* search_window_widget() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->windowTitle() == "Scanner Search" && widget->isVisible()) return widget;
  }
  return nullptr;
}

// The main window's control with this accessible name (labels excluded).
QWidget* control(const char* name) {
  QWidget* window = main_window_widget();
  if (window == nullptr) return nullptr;
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    if (widget->accessibleName() == name && qobject_cast<QLabel*>(widget) == nullptr) return widget;
  }
  return nullptr;
}

// What a user sees of the busy set and the list at one moment.
struct Locks {
  bool busy_enabled[kBusyCount] = {};
  bool list_enabled = false;

  bool all_busy(bool enabled) const {
    for (bool e : busy_enabled) {
      if (e != enabled) return false;
    }
    return true;
  }
};

Locks current_locks() {
  Locks locks;
  for (int i = 0; i < kBusyCount; i++) {
    QWidget* widget = control(kBusyNames[i]);
    locks.busy_enabled[i] = widget != nullptr && widget->isEnabled();
  }
  QWidget* list = control("Scanners");
  locks.list_enabled = list != nullptr && list->isEnabled();
  return locks;
}

std::string status_text() { return ui_get_text(objects[obj_status]); }

// A message requester as it appeared: its text, the status line and the
// controls at that moment, and when (ms since the watcher started).
struct Shown {
  std::string text;
  std::string status;
  Locks locks;
  qint64 at_ms = 0;
};

// A status text as it was first seen, with the controls at that moment.
struct StatusSeen {
  std::string text;
  Locks locks;
  qint64 at_ms = 0;
};

// Watches the main window while a command runs: every change of the status
// line and every message box at the moment it is made or shown (before the
// fixture's answerer closes it), and the ticks of a timer of the toolkit,
// which fire only while the window is being served.
class Watcher : public QObject {
 public:
  Watcher() {
    clock_.start();
    qApp->installEventFilter(this);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    timer_.start(kSampleMs);
    // Every change of the status line, as it is made.
    statuses.push_back({status_text(), current_locks(), 0});
    if (auto* field = qobject_cast<QLineEdit*>(control("Status"))) {
      QObject::connect(field, &QLineEdit::textChanged, this, [this](const QString& text) {
        statuses.push_back({text.toStdString(), current_locks(), clock_.elapsed()});
      });
    }
  }
  ~Watcher() override { qApp->removeEventFilter(this); }

  std::vector<Shown> shown;
  std::vector<StatusSeen> statuses;
  int ticks = 0;
  qint64 longest_gap_ms = 0;

  std::vector<std::string> status_texts() const {
    std::vector<std::string> out;
    for (const StatusSeen& s : statuses) out.push_back(s.text);
    return out;
  }
  const StatusSeen* first(const std::string& text) const {
    for (const StatusSeen& s : statuses) {
      if (s.text == text) return &s;
    }
    return nullptr;
  }
  int ticks_between(qint64 from_ms, qint64 to_ms) const {
    int n = 0;
    for (qint64 at : tick_times_) {
      if (at > from_ms && at < to_ms) n++;
    }
    return n;
  }

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      if (auto* box = qobject_cast<QMessageBox*>(object)) {
        shown.push_back({box->text().toStdString(), status_text(), current_locks(), clock_.elapsed()});
      }
    }
    return false;
  }

 private:
  void tick() {
    qint64 now = clock_.elapsed();
    if (!tick_times_.empty() && now - tick_times_.back() > longest_gap_ms) {
      longest_gap_ms = now - tick_times_.back();
    }
    tick_times_.push_back(now);
    ticks++;
  }

  QElapsedTimer clock_;
  QTimer timer_;
  std::vector<qint64> tick_times_;
};

// Presses a control as a user would and runs what the event loop would run
// for the events that it queued.
void release(int slot) {
  ui_button_press(objects[slot]);
  UiEvent event;
  while (ui_next_event(objects[obj_window], &event)) {
    if (event.kind == kUiEventRelease) run_main_command(event.id);
  }
}

// Selects a row as a click would; the list's own event only notes it.
void select_row(int row) {
  ui_listview_select(objects[obj_scanner_list], row);
  UiEvent event;
  while (ui_next_event(objects[obj_window], &event)) {
    if (event.kind == kUiEventRelease) run_main_command(event.id);
  }
}

void add_scanner(const char* name, const char* address, int port = 80) {
  ASSERT_LT(settings.scanner_count, kMaxScanners);
  ScannerRecord& record = printers[settings.scanner_count];
  record = ScannerRecord{};
  snprintf(record.name, sizeof record.name, "%s", name);
  snprintf(record.address, sizeof record.address, "%s", address);
  snprintf(record.root, sizeof record.root, "%s", kDefaultRootPath);
  record.port = port;
  record.version_major = 2;
  record.version_minor = 63;
  ui_listview_detach(objects[obj_scanner_list]);
  add_printer_to_listbrowser(record.name);
  ui_listview_attach(objects[obj_scanner_list], listbrowser_printer);
  settings.scanner_count++;
}

std::vector<std::string> list_rows() {
  std::vector<std::string> rows;
  for (UiRow* row = ui_list_first(listbrowser_printer); row != nullptr; row = ui_row_next(row)) {
    rows.emplace_back(ui_row_text(row));
  }
  return rows;
}

std::vector<std::string> shown_rows() {
  std::vector<std::string> rows;
  auto* tree = qobject_cast<QTreeWidget*>(control("Scanners"));
  if (tree == nullptr) return rows;
  for (int i = 0; i < tree->topLevelItemCount(); i++) {
    rows.push_back(tree->topLevelItem(i)->text(0).toStdString());
  }
  return rows;
}

std::vector<std::string> table_names() {
  std::vector<std::string> names;
  for (int i = 0; i < settings.scanner_count; i++) names.emplace_back(printers[i].name);
  return names;
}

std::string output_in(const std::string& dir, int n, const char* extension) {
  char name[64];
  snprintf(name, sizeof name, "/Scan_%04d%s", n, extension);
  return dir + name;
}

int run_quietly(const std::string& command) {
  return system((command + " >/dev/null 2>&1").c_str());
}

bool have_tool(const char* name) { return run_quietly(std::string("command -v ") + name) == 0; }

// A new directory beside the RAM disk, in the test's private runtime
// directory.
std::string fresh_dir(const char* stem) {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  std::string pattern = std::string(runtime != nullptr ? runtime : "/tmp") + "/" + stem + ".XXXXXX";
  std::vector<char> text(pattern.begin(), pattern.end());
  text.push_back('\0');
  if (mkdtemp(text.data()) == nullptr) return "";
  return text.data();
}

// The next directory requester is answered with `dir`, as a user who
// picks it and confirms.
void confirm_next_directory(const std::string& dir) {
  test_on_next_dialog([dir](void* dialog) {
    auto* chooser = qobject_cast<QFileDialog*>(static_cast<QWidget*>(dialog));
    ASSERT_NE(chooser, nullptr);
    chooser->setDirectory(QString::fromStdString(dir));
    static_cast<QDialog*>(chooser)->accept();  // QFileDialog::accept
  });
}

class Commands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_open_main_window();
    test_pump_ms(50);
  }

  void SetUp() override {
    ASSERT_NE(main_window_widget(), nullptr);
    // Each test starts as a fresh run with no settings file would.
    test_clear_main_list();
    ui_set_text(objects[obj_directory], "RAM:");
    ui_set_text(objects[obj_filename], "Scan");
    ui_set_text(objects[obj_status], "Idle");
    ui_chooser_set(objects[obj_format_chooser], 0);
    run_main_command(obj_format_chooser);
    ui_chooser_set(objects[obj_resolution_chooser], 0);
    run_main_command(obj_resolution_chooser);
    for (int i = 0; i < kFormatCount; i++) ui_chooser_set_entry_enabled(objects[obj_format_chooser], i, 1);
    for (int slot : {obj_colour_chooser, obj_source_chooser}) {
      for (int i = 0; i < 3; i++) ui_chooser_set_entry_enabled(objects[slot], i, 1);
      ui_chooser_set(objects[slot], 0);
      run_main_command(slot);
    }
    set_selection_follower(nullptr);
    platform_clear_abort();
    filenum = 0;
    for (int n = 0; n < 20; n++) {
      remove(output_in(host_path("RAM:"), n, ".pdf").c_str());
      remove(output_in(host_path("RAM:"), n, ".jpg").c_str());
    }
    test_messages_clear();
  }

  void TearDown() override {
    sim_stop(sim);
    UiEvent event;
    while (ui_next_event(objects[obj_window], &event)) {
    }
  }

  void stop_a_held_page(bool escape);

  void start_sim(const char* listen, std::vector<std::string> args) {
    std::string why = sim_unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    args.insert(args.begin(), {"--listen", listen});
    ASSERT_TRUE(sim_start(sim, args)) << "simulator";
  }

  SimProcess sim;
};

// ---------------------------------------------------------------------------
// Scan

TEST_F(Commands, ScanWithNoSelectionOnlySaysSoAndLocksNothing) {
  add_scanner("Quillet Scanner Simulator", "127.0.0.1");
  Watcher watch;
  release(obj_scan_button);
  EXPECT_EQ(test_messages(), std::vector<std::string>{"No scanner is selected"});
  ASSERT_EQ(watch.shown.size(), 1u);
  EXPECT_EQ(watch.shown[0].status, "Idle");
  EXPECT_TRUE(watch.shown[0].locks.all_busy(true)) << "nothing is locked while the message shows";
  EXPECT_EQ(watch.status_texts(), std::vector<std::string>{"Idle"});
  EXPECT_TRUE(current_locks().all_busy(true));
  EXPECT_EQ(settings.scanner_count, 1);
}

TEST_F(Commands, ScannerThatDoesNotAnswerFailsAfterTheConnectionLimit) {
  std::string why;
  if (netns_private(&why) == 0) GTEST_SKIP() << why;
  // Packets to the address go into lo, which does not own it, so they are
  // dropped without an answer, as on a network where the scanner is off.
  if (run_quietly(std::string("ip route replace ") + kSilentAddress + "/32 dev lo") != 0) {
    GTEST_SKIP() << "cannot add a route in this namespace";
  }
  add_scanner("Switched-off scanner", kSilentAddress);
  select_row(0);
  Watcher watch;
  release(obj_scan_button);

  EXPECT_EQ(test_messages(), std::vector<std::string>{"Could not connect to Scanner"});
  ASSERT_EQ(watch.shown.size(), 1u);
  const Shown& shown = watch.shown[0];
  EXPECT_EQ(shown.status, "Connecting...") << "the message comes before the status changes";
  EXPECT_TRUE(shown.locks.all_busy(false)) << "the busy set is locked while the message shows";
  EXPECT_TRUE(shown.locks.list_enabled);

  const StatusSeen* connecting = watch.first("Connecting...");
  ASSERT_NE(connecting, nullptr);
  EXPECT_TRUE(connecting->locks.all_busy(false));
  qint64 waited = shown.at_ms - connecting->at_ms;
  printf("connection test: message %lld ms after \"Connecting...\"; %d window ticks meanwhile, "
         "longest gap %lld ms\n",
         static_cast<long long>(waited), watch.ticks_between(connecting->at_ms, shown.at_ms),
         static_cast<long long>(watch.longest_gap_ms));
  EXPECT_GE(waited, 9500) << "the limit is about ten seconds";
  EXPECT_LT(waited, 30000);
  // The window kept being served during the whole wait, not only at its end.
  EXPECT_GT(watch.ticks_between(connecting->at_ms, shown.at_ms), 10);

  EXPECT_EQ(watch.status_texts(), (std::vector<std::string>{"Idle", "Connecting...", "Idle"}));
  EXPECT_EQ(status_text(), "Idle");
  EXPECT_TRUE(current_locks().all_busy(true));
}

TEST_F(Commands, BusyScannerSaysSoAndPostsNoJob) {
  start_sim("127.0.0.1:80", {"--state", "Processing"});
  add_scanner("Quillet Scanner Simulator", "127.0.0.1");
  select_row(0);
  Watcher watch;
  release(obj_scan_button);

  EXPECT_EQ(test_messages(), std::vector<std::string>{"Scanner is busy"});
  ASSERT_EQ(watch.shown.size(), 1u);
  EXPECT_EQ(watch.shown[0].status, "Connecting...");
  EXPECT_TRUE(watch.shown[0].locks.all_busy(false));
  std::string log = read_whole_file(sim.log_path);
  EXPECT_EQ(count_occurrences(log, "GET /eSCL/ScannerStatus"), 1);
  EXPECT_EQ(count_occurrences(log, "POST /eSCL/ScanJobs"), 0) << "no scan job is posted";
  EXPECT_EQ(status_text(), "Idle");
  EXPECT_TRUE(current_locks().all_busy(true));
}

TEST_F(Commands, ScanStoresEveryPageWhileTheWindowKeepsBeingServed) {
  // Every page is first answered 503 once, so the job also waits through
  // the retry pauses.
  start_sim("127.0.0.1:80", {"--pages", "3", "--busy-before-page", "1"});
  add_scanner("Quillet Scanner Simulator", "127.0.0.1");
  select_row(0);
  Watcher watch;
  release(obj_scan_button);

  EXPECT_TRUE(test_messages().empty()) << test_messages().front();
  EXPECT_EQ(watch.status_texts(), (std::vector<std::string>{"Idle", "Connecting...", "Scanning", "Idle"}));
  const StatusSeen* scanning = watch.first("Scanning");
  ASSERT_NE(scanning, nullptr);
  EXPECT_TRUE(scanning->locks.all_busy(false)) << "locked while scanning";
  EXPECT_TRUE(scanning->locks.list_enabled) << "the list is not in the busy set";
  printf("scan with retry pauses: %d window ticks, longest gap %lld ms\n", watch.ticks,
         static_cast<long long>(watch.longest_gap_ms));

  std::string ram = host_path("RAM:");
  for (int n = 0; n < 3; n++) {
    std::string path = output_in(ram, n, ".pdf");
    ASSERT_TRUE(file_exists(path)) << path;
    EXPECT_EQ(read_whole_file(path).compare(0, 5, "%PDF-"), 0) << path;
    if (have_tool("pdfinfo")) {
      EXPECT_EQ(run_quietly("pdfinfo '" + path + "'"), 0) << path;
    }
  }
  EXPECT_FALSE(file_exists(output_in(ram, 3, ".pdf")));
  EXPECT_EQ(status_text(), "Idle");
  EXPECT_TRUE(current_locks().all_busy(true));
}

// A scanner that dies of a connection closed without a request (AirSane
// does, after its first scan) survives any number of scans: every
// connection carries a request.
TEST_F(Commands, ScansOpenNoConnectionWithoutARequest) {
  start_sim("127.0.0.1:80", {"--pages", "1", "--empty-connection-kills"});
  add_scanner("Quillet Scanner Simulator", "127.0.0.1");
  select_row(0);
  std::string ram = host_path("RAM:");
  for (int n = 0; n < 3; n++) {
    release(obj_scan_button);
    EXPECT_TRUE(test_messages().empty()) << test_messages().front();
    EXPECT_TRUE(file_exists(output_in(ram, n, ".pdf"))) << "scan " << n;
    int status = 0;
    ASSERT_EQ(waitpid(sim.pid, &status, WNOHANG), 0) << "the simulator ended after scan " << n;
  }
}

TEST_F(Commands, ChosenFormatResolutionAndDirectoryReachTheNextScan) {
  start_sim("127.0.0.1:80", {"--pages", "2"});
  add_scanner("Quillet Scanner Simulator", "127.0.0.1");
  std::string dir = fresh_dir("scans");
  ASSERT_FALSE(dir.empty());

  ui_chooser_set(objects[obj_format_chooser], 1);
  run_main_command(obj_format_chooser);
  EXPECT_STREQ(ui_get_text(objects[obj_format_text]), "JPEG/Exif") << "shown at once";
  ui_chooser_set(objects[obj_resolution_chooser], 2);
  run_main_command(obj_resolution_chooser);
  EXPECT_STREQ(ui_get_text(objects[obj_resolution_text]), "300");

  confirm_next_directory(dir);
  release(obj_directory_button);
  EXPECT_EQ(std::string(ui_get_text(objects[obj_directory])), dir);

  select_row(0);
  release(obj_scan_button);
  EXPECT_TRUE(test_messages().empty());
  for (int n = 0; n < 2; n++) {
    std::string path = output_in(dir, n, ".jpg");
    ASSERT_TRUE(file_exists(path)) << path;
    if (have_tool("djpeg")) {
      EXPECT_EQ(run_quietly("djpeg -fast '" + path + "'"), 0) << path;
    }
  }
  EXPECT_FALSE(file_exists(output_in(host_path("RAM:"), 0, ".jpg")));
  std::string log = read_whole_file(sim.log_path);
  EXPECT_EQ(count_occurrences(log, "image/jpeg"), 1) << log;
  EXPECT_EQ(count_occurrences(log, "<scan:XResolution>300</scan:XResolution>"), 1) << log;
}


// ---------------------------------------------------------------------------
// Stop

// How long the program may take from the Stop to "Idle": the exchange in
// progress is abandoned at once and the job deleted within half a second.
constexpr qint64 kStopBoundMs = 20000;

// What the Scan button showed while a scan ran, seen from a timer of the
// toolkit, and when it was pressed as Stop.
struct StopSeen {
  bool pressed = false;
  std::string text, name, tooltip;
  bool enabled = false;
  bool rest_locked = false;
  bool abort_requested_at_once = false;
  QElapsedTimer scanning_since;  // from the first look at "Scanning"
  QElapsedTimer since_stop;
};

// Presses Stop (or Escape) once the status line has read "Scanning" for
// `hold_ms`, while the scanner holds the page.
void stop_while_scanning(StopSeen& seen, QTimer& timer, int hold_ms, bool escape) {
  QObject::connect(&timer, &QTimer::timeout, [&seen, hold_ms, escape] {
    if (seen.pressed || status_text() != "Scanning") return;
    if (!seen.scanning_since.isValid()) seen.scanning_since.start();
    if (seen.scanning_since.elapsed() < hold_ms) return;
    auto* button = qobject_cast<QAbstractButton*>(control("Stop"));
    if (button == nullptr) return;
    seen.pressed = true;
    seen.text = button->text().toStdString();
    seen.name = button->accessibleName().toStdString();
    seen.tooltip = button->toolTip().toStdString();
    seen.enabled = button->isEnabled();
    Locks locks = current_locks();
    seen.rest_locked = true;
    for (int i = 1; i < kBusyCount; i++) seen.rest_locked = seen.rest_locked && !locks.busy_enabled[i];
    if (escape) {
      // A key held down and repeating does not stop; a press does.
      QWidget* target = control("Scanners");
      QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, QString(), true);
      QApplication::sendEvent(target, &repeat);
      if (platform_abort_requested()) return;  // seen.abort_requested_at_once stays false
      QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QApplication::sendEvent(target, &press);
    } else {
      button->click();
    }
    seen.abort_requested_at_once = platform_abort_requested() == 1;
    seen.since_stop.start();
  });
  timer.start(kSampleMs);
}

void expect_stopped_scan(const StopSeen& seen, const Watcher& watch, const SimProcess& sim) {
  ASSERT_TRUE(seen.pressed) << "the scan reached the held page";
  EXPECT_EQ(seen.text, "Stop");
  EXPECT_EQ(seen.name, "Stop");
  EXPECT_EQ(seen.tooltip, "Stop the scan");
  EXPECT_TRUE(seen.enabled) << "Stop stays usable";
  EXPECT_TRUE(seen.rest_locked) << "the rest of the busy set stays locked";
  EXPECT_TRUE(seen.abort_requested_at_once) << "the abandon is asked for from the event itself";
  qint64 to_idle = seen.since_stop.elapsed();
  printf("Stop to \"Idle\": %lld ms\n", static_cast<long long>(to_idle));
  EXPECT_LT(to_idle, kStopBoundMs);
  EXPECT_EQ(test_messages(), std::vector<std::string>{});
  EXPECT_EQ(watch.status_texts(), (std::vector<std::string>{"Idle", "Connecting...", "Scanning", "Idle"}));
  EXPECT_FALSE(file_exists(output_in(host_path("RAM:"), 0, ".pdf"))) << "the held page is not stored";
  EXPECT_EQ(count_occurrences(read_whole_file(sim.log_path), "POST /eSCL/ScanJobs"), 1);
  EXPECT_EQ(status_text(), "Idle");
  EXPECT_STREQ(ui_get_text(objects[obj_scan_button]), "Scan");
  EXPECT_EQ(control("Scan")->toolTip().toStdString(), "Scan with the selected scanner");
  EXPECT_TRUE(current_locks().all_busy(true));
  EXPECT_EQ(platform_abort_requested(), 0) << "cleared when the command ends";
}

// A scan of a page the simulator holds back ("not ready yet" to every
// request for it), stopped by the button or by Escape.
void Commands::stop_a_held_page(bool escape) {
  start_sim("127.0.0.1:80", {"--pages", "1", "--busy-before-page", "100000"});
  add_scanner("Quillet Scanner Simulator", "127.0.0.1");
  select_row(0);
  StopSeen seen;
  QTimer timer;
  stop_while_scanning(seen, timer, 1500, escape);
  Watcher watch;
  release(obj_scan_button);
  timer.stop();
  expect_stopped_scan(seen, watch, sim);
}

TEST_F(Commands, StopDuringAPageTheScannerHoldsAbandonsItAndReturnsToIdle) { stop_a_held_page(false); }

TEST_F(Commands, EscapeInTheMainWindowStopsButAHeldDownKeyDoesNot) { stop_a_held_page(true); }

TEST_F(Commands, StopWhileConnectingShowsNoMessage) {
  std::string why;
  if (netns_private(&why) == 0) GTEST_SKIP() << why;
  if (run_quietly(std::string("ip route replace ") + kSilentAddress + "/32 dev lo") != 0) {
    GTEST_SKIP() << "cannot add a route in this namespace";
  }
  add_scanner("Switched-off scanner", kSilentAddress);
  select_row(0);
  bool pressed = false;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (pressed || status_text() != "Connecting...") return;
    auto* button = qobject_cast<QAbstractButton*>(control("Stop"));
    if (button == nullptr) return;
    pressed = true;
    button->click();
  });
  timer.start(kSampleMs);
  Watcher watch;
  release(obj_scan_button);
  timer.stop();
  ASSERT_TRUE(pressed) << "Stop is there from the press of Scan on";
  EXPECT_TRUE(test_messages().empty()) << "a Stop is not a failure to report";
  EXPECT_EQ(watch.status_texts(), (std::vector<std::string>{"Idle", "Connecting...", "Idle"}));
  EXPECT_TRUE(current_locks().all_busy(true));
}

// ---------------------------------------------------------------------------
// Where the pages go

struct OutputCase {
  const char* what;
  std::string directory;   // the "Save Directory" text
  std::string filename;    // the "Save Filename" text
  std::string message;     // the one message expected
};

TEST_F(Commands, UnusableDirectoryOrEmptyFileNameIsRefusedBeforeAnythingIsSent) {
  start_sim("127.0.0.1:80", {"--pages", "1"});
  add_scanner("Quillet Scanner Simulator", "127.0.0.1");
  std::string base = fresh_dir("output");
  ASSERT_FALSE(base.empty());
  std::string file = base + "/a-file";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  const OutputCase cases[] = {
      {"missing", base + "/missing", "Scan", "Cannot store pages in " + base + "/missing: No such file or directory"},
      {"a file", file, "Scan", "Cannot store pages in " + file + ": Not a directory"},
      {"empty name", base, "", "Enter a file name for the pages in \"Save Filename\""},
  };
  for (const OutputCase& c : cases) {
    test_messages_clear();
    ui_set_text(objects[obj_directory], c.directory.c_str());
    ui_set_text(objects[obj_filename], c.filename.c_str());
    select_row(0);
    Watcher watch;
    release(obj_scan_button);
    EXPECT_EQ(test_messages(), std::vector<std::string>{c.message}) << c.what;
    EXPECT_EQ(watch.status_texts(), std::vector<std::string>{"Idle"}) << c.what << ": no job starts";
    EXPECT_TRUE(current_locks().all_busy(true)) << c.what;
  }
  EXPECT_EQ(read_whole_file(sim.log_path), "") << "nothing was sent to the scanner";
}

TEST_F(Commands, RamDiskThatCannotBeUsedIsReportedAsSuchBeforeTheScanner) {
  start_sim("127.0.0.1:80", {"--pages", "1"});
  add_scanner("Quillet Scanner Simulator", "127.0.0.1");
  std::string ram = host_path("RAM:");
  while (ram.size() > 1 && ram.back() == '/') ram.pop_back();
  ASSERT_EQ(chmod(ram.c_str(), 0750), 0);  // open to the group: not private any more
  select_row(0);
  release(obj_scan_button);
  ASSERT_EQ(chmod(ram.c_str(), 0700), 0);
  EXPECT_EQ(test_messages(), std::vector<std::string>{"Cannot store pages in RAM: (" + ram +
                                                      "): it is not a private directory of this user"});
  EXPECT_EQ(read_whole_file(sim.log_path), "");
}

TEST_F(Commands, TildeMeansTheHomeDirectoryForThePages) {
  start_sim("127.0.0.1:80", {"--pages", "2"});
  add_scanner("Quillet Scanner Simulator", "127.0.0.1");
  std::string home = fresh_dir("home");
  ASSERT_FALSE(home.empty());
  ASSERT_EQ(mkdir((home + "/Scans").c_str(), 0700), 0);
  std::string saved_home = getenv("HOME") != nullptr ? getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);
  ui_set_text(objects[obj_directory], "~/Scans");
  select_row(0);
  release(obj_scan_button);
  setenv("HOME", saved_home.c_str(), 1);
  EXPECT_TRUE(test_messages().empty()) << test_messages().front();
  EXPECT_TRUE(file_exists(output_in(home + "/Scans", 0, ".pdf")));
  EXPECT_TRUE(file_exists(output_in(home + "/Scans", 1, ".pdf")));
}

// ---------------------------------------------------------------------------
// The notification of the pages stored

std::vector<std::string> notification_summaries(const SessionBus& bus) {
  std::vector<std::string> out;
  std::string log = read_whole_file(bus.log_path);
  size_t at = 0;
  while ((at = log.find("\"summary\": \"", at)) != std::string::npos) {
    at += strlen("\"summary\": \"");
    out.push_back(log.substr(at, log.find('"', at) - at));
  }
  return out;
}

TEST_F(Commands, PagesStoredAreNotifiedOnTheSessionBusAndNoServiceFailsNothing) {
  std::string why = session_bus_unavailable_reason();
  if (!why.empty()) GTEST_SKIP() << why;
  start_sim("127.0.0.1:80", {"--pages", "3"});
  add_scanner("Quillet Scanner Simulator", "127.0.0.1");
  std::string home = fresh_dir("home");
  ASSERT_FALSE(home.empty());
  ASSERT_EQ(mkdir((home + "/Scans").c_str(), 0700), 0);
  std::string saved_home = getenv("HOME") != nullptr ? getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);
  ui_set_text(objects[obj_directory], "~/Scans");

  // No bus named at all: the scan is whole, and nothing else happens.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  select_row(0);
  release(obj_scan_button);
  EXPECT_TRUE(test_messages().empty());
  EXPECT_TRUE(file_exists(output_in(home + "/Scans", 2, ".pdf")));

  SessionBus bus;
  ASSERT_TRUE(session_bus_start(bus));
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  // A bus without a notification service: nothing is shown, nothing fails.
  select_row(0);
  release(obj_scan_button);
  test_pump_ms(300);
  EXPECT_TRUE(test_messages().empty());
  EXPECT_EQ(status_text(), "Idle");

  ASSERT_TRUE(session_bus_start_service(bus, ""));
  select_row(0);
  release(obj_scan_button);
  sim_stop(sim);
  start_sim("127.0.0.1:80", {"--pages", "1"});
  select_row(0);
  release(obj_scan_button);
  for (int waited = 0; waited < 10000 && notification_summaries(bus).size() < 2; waited += 100) {
    test_pump_ms(100);
  }
  setenv("HOME", saved_home.c_str(), 1);
  EXPECT_EQ(notification_summaries(bus),
            (std::vector<std::string>{"3 pages stored in ~/Scans", "1 page stored in ~/Scans"}));
  std::string log = read_whole_file(bus.log_path);
  EXPECT_NE(log.find("\"app_name\": \"Quillet\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"open\""), std::string::npos) << "an action opens the directory: " << log;
  EXPECT_TRUE(test_messages().empty());
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  session_bus_stop(bus);
}

// ---------------------------------------------------------------------------
// Remove

TEST_F(Commands, RemovingTheMiddleOfThreeKeepsTheOthersInOrder) {
  start_sim("127.0.0.4:80", {"--pages", "1"});
  add_scanner("First scanner", "127.0.0.2");
  add_scanner("Second scanner", "127.0.0.3");
  add_scanner("Third scanner", "127.0.0.4");
  select_row(1);
  release(obj_remove_button);

  EXPECT_TRUE(test_messages().empty()) << "no question, no message";
  EXPECT_EQ(settings.scanner_count, 2);
  EXPECT_EQ(table_names(), (std::vector<std::string>{"First scanner", "Third scanner"}));
  EXPECT_STREQ(printers[1].address, "127.0.0.4");
  EXPECT_EQ(list_rows(), (std::vector<std::string>{"First scanner", "Third scanner"}));
  EXPECT_EQ(shown_rows(), (std::vector<std::string>{"First scanner", "Third scanner"}));

  // Row 1 is now the former third scanner: a scan of it reaches 127.0.0.4.
  select_row(1);
  release(obj_scan_button);
  EXPECT_TRUE(test_messages().empty());
  EXPECT_TRUE(file_exists(output_in(host_path("RAM:"), 0, ".pdf")));
  EXPECT_EQ(count_occurrences(read_whole_file(sim.log_path), "POST /eSCL/ScanJobs"), 1);
}

TEST_F(Commands, RemovingTheOnlyScannerLeavesAnEmptyList) {
  add_scanner("Only scanner", "127.0.0.2");
  select_row(0);
  release(obj_remove_button);
  EXPECT_EQ(settings.scanner_count, 0);
  EXPECT_TRUE(list_rows().empty());
  EXPECT_TRUE(shown_rows().empty());
  EXPECT_TRUE(test_messages().empty());
  EXPECT_EQ(ui_listview_selected(objects[obj_scanner_list]), -1);
}

TEST_F(Commands, RemoveWithNoSelectionChangesNothingAndShowsNothing) {
  add_scanner("First scanner", "127.0.0.2");
  add_scanner("Second scanner", "127.0.0.3");
  add_scanner("Third scanner", "127.0.0.4");
  ScannerRecord before[kMaxScanners];
  memcpy(before, printers, sizeof before);
  Watcher watch;
  release(obj_remove_button);
  EXPECT_TRUE(test_messages().empty());
  EXPECT_TRUE(watch.shown.empty());
  EXPECT_EQ(settings.scanner_count, 3);
  EXPECT_EQ(memcmp(before, printers, sizeof before), 0);
  EXPECT_EQ(shown_rows(), (std::vector<std::string>{"First scanner", "Second scanner", "Third scanner"}));
  EXPECT_EQ(watch.status_texts(), std::vector<std::string>{"Idle"});
}

// ---------------------------------------------------------------------------
// Add

TEST_F(Commands, AddLocksTheBusySetButNotTheListWhileTheSearchWindowIsOpen) {
  add_scanner("First scanner", "127.0.0.2");
  bool seen = false;
  Locks during;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    QWidget* search = search_window_widget();
    if (search == nullptr || seen) return;
    seen = true;
    during = current_locks();
    // The list can still be clicked meanwhile; its selection is only noted.
    ui_listview_select(objects[obj_scanner_list], 0);
    search->close();
  });
  closer.start(kSampleMs);
  release(obj_add_button);
  closer.stop();

  ASSERT_TRUE(seen) << "the Scanner Search window opened";
  EXPECT_TRUE(during.all_busy(false));
  EXPECT_TRUE(during.list_enabled);
  EXPECT_EQ(search_window_widget(), nullptr) << "closed when the command returned";
  EXPECT_TRUE(current_locks().all_busy(true)) << "unlocked after the window closed";
  EXPECT_EQ(ui_listview_selected(objects[obj_scanner_list]), 0);
  EXPECT_EQ(settings.scanner_count, 1);
  EXPECT_TRUE(test_messages().empty());
}

TEST_F(Commands, AddThroughTheSearchWindowAppendsTheScanner) {
  start_sim("127.0.0.1:80", {"--make-model", "Simulated MFP 4000"});
  add_scanner("First scanner", "127.0.0.2");
  QTimer driver;
  int step = 0;
  QObject::connect(&driver, &QTimer::timeout, [&] {
    if (search_window_widget() == nullptr || step > 0) return;
    step = 1;
    // The window's own commands, as its loop runs them for the user.
    snprintf(buffer_testscan, sizeof buffer_testscan, "%s", "127.0.0.1");
    ui_set_text(ipobjects[ipobj_address_field], buffer_testscan);
    reqwin_address_confirmed();
    ui_listview_select(ipobjects[ipobj_found_list], 0);
    reqwin_row_clicked();
    reqwin_add_scanner();
    search_window_widget()->close();
  });
  driver.start(kSampleMs);
  release(obj_add_button);
  driver.stop();

  EXPECT_TRUE(test_messages().empty());
  EXPECT_EQ(table_names(), (std::vector<std::string>{"First scanner", "Simulated MFP 4000"}));
  EXPECT_EQ(shown_rows(), (std::vector<std::string>{"First scanner", "Simulated MFP 4000"}));
  EXPECT_TRUE(current_locks().all_busy(true));
}

// ---------------------------------------------------------------------------
// Directory requester

TEST_F(Commands, CancelledDirectoryRequesterLeavesTheFieldAsItWas) {
  ui_set_text(objects[obj_directory], "/srv/scans/archive");
  std::string started_in;
  test_on_next_dialog([&](void* dialog) {
    auto* chooser = qobject_cast<QFileDialog*>(static_cast<QWidget*>(dialog));
    ASSERT_NE(chooser, nullptr);
    started_in = chooser->directory().absolutePath().toStdString();
    chooser->reject();
  });
  release(obj_directory_button);
  EXPECT_STREQ(ui_get_text(objects[obj_directory]), "/srv/scans/archive");
  // A field that names no directory starts it in the RAM disk.
  char ram[PATH_MAX];
  ASSERT_NE(realpath(host_path("RAM:").c_str(), ram), nullptr);
  EXPECT_EQ(started_in, ram);
  EXPECT_TRUE(test_messages().empty());
}

TEST_F(Commands, DirectoryRequesterOpensAtTheFieldsDirectoryWithTheHomeAsTilde) {
  std::string home = fresh_dir("home");
  ASSERT_FALSE(home.empty());
  ASSERT_EQ(mkdir((home + "/Scans").c_str(), 0700), 0);
  std::string saved_home = getenv("HOME") != nullptr ? getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);
  ui_set_text(objects[obj_directory], "~/Scans");
  EXPECT_EQ(control("Save Directory")->toolTip().toStdString(), "Pages are stored in " + home + "/Scans")
      << "the tooltip shows the real path";
  std::string started_in;
  test_on_next_dialog([&](void* dialog) {
    auto* chooser = qobject_cast<QFileDialog*>(static_cast<QWidget*>(dialog));
    ASSERT_NE(chooser, nullptr);
    started_in = chooser->directory().absolutePath().toStdString();
    chooser->reject();
  });
  release(obj_directory_button);
  setenv("HOME", saved_home.c_str(), 1);
  char real[PATH_MAX];
  ASSERT_NE(realpath((home + "/Scans").c_str(), real), nullptr);
  EXPECT_EQ(started_in, real);
  EXPECT_STREQ(ui_get_text(objects[obj_directory]), "~/Scans");
}

TEST_F(Commands, ConfirmedDirectoryRequesterSetsTheField) {
  std::string dir = fresh_dir("chosen");
  ASSERT_FALSE(dir.empty());
  confirm_next_directory(dir);
  release(obj_directory_button);
  EXPECT_EQ(std::string(ui_get_text(objects[obj_directory])), dir);
}

// ---------------------------------------------------------------------------
// Choosers and identifiers without a command

struct ChoiceCase {
  int chooser;
  int text;
  int index;
  const char* shown;
};

TEST_F(Commands, EachChoiceIsShownBesideItsChooserAtOnce) {
  const ChoiceCase cases[] = {
      {obj_format_chooser, obj_format_text, 1, "JPEG/Exif"},
      {obj_format_chooser, obj_format_text, 0, "PDF"},
      {obj_resolution_chooser, obj_resolution_text, 1, "200"},
      {obj_resolution_chooser, obj_resolution_text, 2, "300"},
      {obj_resolution_chooser, obj_resolution_text, 3, "600"},
      {obj_resolution_chooser, obj_resolution_text, 0, "100"},
      {obj_colour_chooser, obj_colour_text, 1, "Grey"},
      {obj_colour_chooser, obj_colour_text, 2, "Black and White"},
      {obj_colour_chooser, obj_colour_text, 0, "Colour"},
      {obj_source_chooser, obj_source_text, 1, "Feeder"},
      {obj_source_chooser, obj_source_text, 2, "Feeder, both sides"},
      {obj_source_chooser, obj_source_text, 0, "Flatbed"},
  };
  for (const ChoiceCase& c : cases) {
    ui_chooser_set(objects[c.chooser], c.index);
    run_main_command(c.chooser);
    EXPECT_STREQ(ui_get_text(objects[c.text]), c.shown) << "entry " << c.index;
  }
  EXPECT_TRUE(test_messages().empty());
}

// The entries that a scanner does not offer are disabled by the commands;
// the chosen entry stays, and the list's selection reaches them.
std::vector<int> g_followed;  // rows the selection follower was run with
void note_selection(int row) { g_followed.push_back(row); }

TEST_F(Commands, ChooserEntriesCanBeDisabledAndTheSelectionIsReported) {
  add_scanner("First scanner", "127.0.0.2");
  add_scanner("Second scanner", "127.0.0.3");
  g_followed.clear();
  set_selection_follower(note_selection);
  select_row(1);
  select_row(0);
  release(obj_remove_button);
  EXPECT_EQ(g_followed, (std::vector<int>{1, 0, -1}));

  ui_chooser_set(objects[obj_source_chooser], 1);
  ui_chooser_set_entry_enabled(objects[obj_source_chooser], 1, 0);
  ui_chooser_set_entry_enabled(objects[obj_source_chooser], 7, 0);  // not there: ignored
  EXPECT_EQ(ui_chooser_entry_enabled(objects[obj_source_chooser], 0), 1);
  EXPECT_EQ(ui_chooser_entry_enabled(objects[obj_source_chooser], 1), 0);
  EXPECT_EQ(ui_chooser_entry_enabled(objects[obj_source_chooser], 7), 0);
  EXPECT_EQ(ui_chooser_get(objects[obj_source_chooser]), 1) << "the choice stays";
  auto* button = qobject_cast<QToolButton*>(control("Source"));
  ASSERT_NE(button, nullptr);
  ASSERT_NE(button->menu(), nullptr);
  EXPECT_FALSE(button->menu()->actions().value(1)->isEnabled());
  // The text beside it can show the entry used instead.
  ui_set_text(objects[obj_source_text], input_sources[0]);
  EXPECT_STREQ(ui_get_text(objects[obj_source_text]), "Flatbed");
}

// ---------------------------------------------------------------------------
// The choosers follow what the selected scanner offers

// One source's capabilities: colour modes and formats (kColour*, kFormatBit*).
SourceCaps offered(uint8_t colour_modes, uint8_t formats) {
  SourceCaps source{};
  source.present = 1;
  source.colour_modes = colour_modes;
  source.formats = formats;
  source.resolution_count = 1;
  source.resolutions[0] = 300;
  return source;
}

constexpr uint8_t kAllColours = kColourRgb24 | kColourGrayscale8 | kColourBlackAndWhite1;
constexpr uint8_t kBothFormats = kFormatBitPdf | kFormatBitJpeg;

// The enabled entries of a chooser, as "101" (entry 0 first).
std::string enabled_entries(int slot, int count) {
  std::string out;
  for (int i = 0; i < count; i++) out += ui_chooser_entry_enabled(objects[slot], i) ? '1' : '0';
  return out;
}

struct FollowCase {
  const char* what;
  int row;              // selected row, -1 none
  const char* sources;  // enabled entries of "Source"
  const char* colours;  // of "Colour"
  const char* formats;  // of the data format
  // The tooltips of the texts beside the choosers: what a job sends.
  const char* source_sent;
  const char* colour_sent;
  const char* format_sent;
  const char* resolution_sent;  // 100 dpi chosen
};

TEST_F(Commands, ChoosersFollowTheSelectedScannerAndKeepTheChoice) {
  // Row 0: a flatbed that scans grey JPEG only; row 1: flatbed and feeder
  // on both sides, all of it; row 2: no capabilities stored.
  add_scanner("Grey photo scanner", "127.0.0.2");
  printers[0].caps.known = 1;
  printers[0].caps.source[kSourcePlaten] = offered(kColourGrayscale8, kFormatBitJpeg);
  add_scanner("Office MFP", "127.0.0.3");
  printers[1].caps.known = 1;
  for (int s = 0; s < kSourceCount; s++) printers[1].caps.source[s] = offered(kAllColours, kBothFormats);
  add_scanner("Old entry", "127.0.0.4");
  set_selection_follower(follow_scanner_offer);

  // "Colour", "Feeder, both sides", "PDF".
  ui_chooser_set(objects[obj_source_chooser], 2);
  run_main_command(obj_source_chooser);
  const FollowCase cases[] = {
      {"flatbed, grey JPEG", 0, "100", "010", "01", "Sent as Flatbed", "Sent as Grey",
       "The scanner does not offer PDF", "Sent as 300 dpi"},
      {"everything", 1, "111", "111", "11", "Sent as Feeder, both sides", "Sent as Colour",
       "Sent as PDF", "Sent as 300 dpi"},
      {"no capabilities", 2, "111", "111", "11", "Sent as Feeder, both sides", "Sent as Colour",
       "Sent as PDF", "Sent as 100 dpi"},
      {"back to the first", 0, "100", "010", "01", "Sent as Flatbed", "Sent as Grey",
       "The scanner does not offer PDF", "Sent as 300 dpi"},
  };
  for (const FollowCase& c : cases) {
    select_row(c.row);
    EXPECT_EQ(enabled_entries(obj_source_chooser, kInputSourceCount), c.sources) << c.what;
    EXPECT_EQ(enabled_entries(obj_colour_chooser, kColourCount), c.colours) << c.what;
    EXPECT_EQ(enabled_entries(obj_format_chooser, kFormatCount), c.formats) << c.what;
    // The texts keep the chosen labels; the tooltips say what is sent.
    EXPECT_STREQ(ui_get_text(objects[obj_source_text]), "Feeder, both sides") << c.what;
    EXPECT_STREQ(ui_get_text(objects[obj_colour_text]), "Colour") << c.what;
    EXPECT_STREQ(ui_get_text(objects[obj_format_text]), "PDF") << c.what;
    EXPECT_STREQ(ui_get_tooltip(objects[obj_source_text]), c.source_sent) << c.what;
    EXPECT_STREQ(ui_get_tooltip(objects[obj_colour_text]), c.colour_sent) << c.what;
    EXPECT_STREQ(ui_get_tooltip(objects[obj_format_text]), c.format_sent) << c.what;
    EXPECT_STREQ(ui_get_text(objects[obj_resolution_text]), "100") << c.what;
    EXPECT_STREQ(ui_get_tooltip(objects[obj_resolution_text]), c.resolution_sent) << c.what;
    // The user's choices stay whatever the scanner offers.
    EXPECT_EQ(ui_chooser_get(objects[obj_source_chooser]), 2) << c.what;
    EXPECT_EQ(ui_chooser_get(objects[obj_colour_chooser]), 0) << c.what;
    EXPECT_EQ(ui_chooser_get(objects[obj_format_chooser]), 0) << c.what;
  }
  settings_capture();
  EXPECT_EQ(settings.source_index, 2) << "the saved choice stays";
  EXPECT_EQ(settings.colour_index, 0);

  // Removing the selected scanner leaves no selection: everything enabled,
  // the texts back at the choices.
  release(obj_remove_button);
  EXPECT_EQ(enabled_entries(obj_source_chooser, kInputSourceCount), "111");
  EXPECT_EQ(enabled_entries(obj_colour_chooser, kColourCount), "111");
  EXPECT_EQ(enabled_entries(obj_format_chooser, kFormatCount), "11");
  EXPECT_STREQ(ui_get_text(objects[obj_source_text]), "Feeder, both sides");
  EXPECT_STREQ(ui_get_text(objects[obj_colour_text]), "Colour");
  EXPECT_TRUE(test_messages().empty());
}

TEST_F(Commands, PickingASourceMakesColourAndFormatFollowThatSource) {
  // The flatbed scans colour and grey to PDF and JPEG; the feeder (one side
  // only) grey JPEG.
  add_scanner("Office MFP", "127.0.0.2");
  printers[0].caps.known = 1;
  printers[0].caps.source[kSourcePlaten] = offered(kColourRgb24 | kColourGrayscale8, kBothFormats);
  printers[0].caps.source[kSourceFeeder] = offered(kColourGrayscale8, kFormatBitJpeg);
  set_selection_follower(follow_scanner_offer);
  select_row(0);
  EXPECT_EQ(enabled_entries(obj_source_chooser, kInputSourceCount), "110");
  EXPECT_EQ(enabled_entries(obj_colour_chooser, kColourCount), "110");
  EXPECT_EQ(enabled_entries(obj_format_chooser, kFormatCount), "11");

  ui_chooser_set(objects[obj_source_chooser], 1);
  run_main_command(obj_source_chooser);
  EXPECT_EQ(enabled_entries(obj_colour_chooser, kColourCount), "010");
  EXPECT_EQ(enabled_entries(obj_format_chooser, kFormatCount), "01");
  EXPECT_STREQ(ui_get_text(objects[obj_source_text]), "Feeder");
  EXPECT_STREQ(ui_get_text(objects[obj_colour_text]), "Colour") << "the chosen label";
  EXPECT_STREQ(ui_get_tooltip(objects[obj_colour_text]), "Sent as Grey") << "the colour the job uses";
  EXPECT_EQ(ui_chooser_get(objects[obj_colour_chooser]), 0);

  ui_chooser_set(objects[obj_source_chooser], 0);
  run_main_command(obj_source_chooser);
  EXPECT_EQ(enabled_entries(obj_colour_chooser, kColourCount), "110");
  EXPECT_STREQ(ui_get_tooltip(objects[obj_colour_text]), "Sent as Colour") << "the choice is back in use";
}

TEST_F(Commands, FormatNotOfferedIsSaidBeforeAnythingIsLockedOrSent) {
  start_sim("127.0.0.1:80", {"--pages", "1", "--formats", "image/jpeg"});
  add_scanner("Quillet Scanner Simulator", "127.0.0.1");
  printers[0].caps.known = 1;
  printers[0].caps.source[kSourcePlaten] = offered(kAllColours, kFormatBitJpeg);
  select_row(0);
  Watcher watch;
  release(obj_scan_button);
  EXPECT_EQ(test_messages(), std::vector<std::string>{"The scanner does not offer PDF"});
  ASSERT_EQ(watch.shown.size(), 1u);
  EXPECT_TRUE(watch.shown[0].locks.all_busy(true)) << "nothing is locked";
  EXPECT_EQ(watch.status_texts(), std::vector<std::string>{"Idle"});
  EXPECT_EQ(read_whole_file(sim.log_path), "") << "nothing was sent";
}

TEST_F(Commands, ScannerWithoutCapabilitiesHasThemReadUnderConnecting) {
  start_sim("127.0.0.1:80", {"--pages", "1", "--formats", "image/jpeg", "--color-modes", "Grayscale8"});
  add_scanner("Quillet Scanner Simulator", "127.0.0.1");
  set_selection_follower(follow_scanner_offer);
  select_row(0);
  EXPECT_EQ(enabled_entries(obj_format_chooser, kFormatCount), "11") << "not known yet";
  Watcher watch;
  release(obj_scan_button);
  // Read and kept; the chosen PDF is refused before any job.
  EXPECT_EQ(test_messages(), std::vector<std::string>{"The scanner does not offer PDF"});
  ASSERT_EQ(watch.shown.size(), 1u);
  EXPECT_EQ(watch.shown[0].status, "Connecting...");
  EXPECT_EQ(watch.status_texts(), (std::vector<std::string>{"Idle", "Connecting...", "Idle"}));
  std::string log = read_whole_file(sim.log_path);
  EXPECT_EQ(count_occurrences(log, "GET /eSCL/ScannerCapabilities"), 1) << log;
  EXPECT_EQ(count_occurrences(log, "POST /eSCL/ScanJobs"), 0) << log;
  EXPECT_EQ(printers[0].caps.known, 1);
  EXPECT_EQ(enabled_entries(obj_format_chooser, kFormatCount), "01") << "the choosers follow at once";
  EXPECT_EQ(enabled_entries(obj_colour_chooser, kColourCount), "010");
  EXPECT_STREQ(ui_get_tooltip(objects[obj_colour_text]), "Sent as Grey");

  // JPEG then: the caps are not read again, and the job goes grey.
  test_messages_clear();
  ui_chooser_set(objects[obj_format_chooser], 1);
  run_main_command(obj_format_chooser);
  release(obj_scan_button);
  EXPECT_TRUE(test_messages().empty()) << test_messages().front();
  log = read_whole_file(sim.log_path);
  EXPECT_EQ(count_occurrences(log, "GET /eSCL/ScannerCapabilities"), 1) << log;
  EXPECT_EQ(count_occurrences(log, "<scan:ColorMode>Grayscale8</scan:ColorMode>"), 1) << log;
  EXPECT_TRUE(file_exists(output_in(host_path("RAM:"), 0, ".jpg")));
}

TEST_F(Commands, IdentifiersWithoutACommandRunNothing) {
  add_scanner("First scanner", "127.0.0.2");
  select_row(0);
  ScannerRecord before[kMaxScanners];
  memcpy(before, printers, sizeof before);
  const int ids[] = {obj_scanner_list, obj_format_text, obj_resolution_text, 18, obj_filename,
                     obj_directory, obj_status, 0, 11, 25, -1, 99};
  Watcher watch;
  for (int id : ids) run_main_command(id);
  EXPECT_TRUE(test_messages().empty());
  EXPECT_EQ(watch.status_texts(), std::vector<std::string>{"Idle"});
  EXPECT_EQ(memcmp(before, printers, sizeof before), 0);
  EXPECT_EQ(settings.scanner_count, 1);
  EXPECT_EQ(ui_listview_selected(objects[obj_scanner_list]), 0);
  EXPECT_STREQ(ui_get_text(objects[obj_directory]), "RAM:");
  EXPECT_TRUE(current_locks().all_busy(true));
}

}  // namespace
