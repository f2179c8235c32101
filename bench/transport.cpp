// Page transport benchmark: a page served from a loopback server is stored
// through receive_document (decoded as it arrives, written once into an
// unnamed file in the output directory and named when whole), once chunked
// in 32 KiB chunks and once plain, against curl storing the same reply into
// the same directory. curl's own time_total (-w) is its figure, so that its
// process start does not count; the two alternate, medians of --runs.
// Then, for a 256 MiB page: the RAM disk's use beyond the page itself, the
// widest gap between two window turns, and the peak resident memory of a
// fresh process storing a 1 MiB and a 256 MiB page.
//
//   bench_transport [--page-mib N] [--runs N] [--out DIR]...
//   bench_transport --job PORT RUNS PAGES
//
// The second form runs the status request and the whole scan job
// (escl_scan) against a scanner simulator on 127.0.0.1:PORT inside this
// process, with the offscreen toolkit in place of a window on a display,
// RUNS times after one warm-up, and prints the median milliseconds to the
// last of PAGES pages stored in RAM:; the job's own cost beside the real
// program's.
//
// Each --out directory is measured in turn (default: RAM:, a tmpfs); the
// file system of each is named in its figures. Run as root, the program
// gives RAM: a tmpfs of its own in a private mount namespace, so that no
// other process's files count in the RAM disk's use. Everything else
// happens on 127.0.0.1 and in a private directory, removed at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "escl/naming.h"
#include "app/commands.h"
#include "escl/scan.h"
#include "net/network.h"
#include "platform/idle.h"
#include "platform/paths.h"
#include "tests/support/ui_fixture.h"
#include "ui/gui.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kChunkSize = 32 * 1024;  // the chunks of the chunked reply
constexpr size_t kSendBlock = 256 * 1024; // what the server hands to one send
constexpr int kDefaultPageMiB = 64;
constexpr int kDefaultRuns = 9;
constexpr int kRssSmallMiB = 1;
constexpr int kRssLargeMiB = 256;
constexpr char kRssChildFlag[] = "--rss-child";
constexpr char kJobFlag[] = "--job";
constexpr int kJpegEntry = 1;   // "JPEG/Exif", as the benchmark's other clients ask
constexpr int kDpi300Entry = 2; // 300 dpi
constexpr int kLargeMiB = 256;           // the page of the RAM-disk and paint figures
constexpr char kRamFsSize[] = "size=2g";  // the private RAM disk, when root
constexpr long kTmpfsMagic = 0x01021994;
constexpr long kExt4Magic = 0xEF53;
constexpr long kBtrfsMagic = 0x9123683E;
constexpr long kXfsMagic = 0x58465342;
constexpr long kOverlayMagic = 0x794c7630;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string page_bytes(size_t size) {
  std::string page(size, '\0');
  uint32_t x = 2463534242u;  // xorshift: bytes that look like compressed image data
  for (size_t i = 0; i < size; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    page[i] = static_cast<char>(x & 0xff);
  }
  return page;
}

std::string chunk_line(size_t n) {
  char line[32];
  snprintf(line, sizeof line, "%zx\r\n", n);
  return line;
}

std::string plain_reply(const std::string& page) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
}

std::string chunked_reply(const std::string& page) {
  std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n";
  reply.reserve(page.size() + page.size() / kChunkSize * 12 + 256);
  for (size_t at = 0; at < page.size(); at += kChunkSize) {
    size_t n = std::min(kChunkSize, page.size() - at);
    reply += chunk_line(n);
    reply.append(page, at, n);
    reply += "\r\n";
  }
  return reply + "0\r\n\r\n";
}

bool send_all(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = send(fd, bytes, std::min(length, kSendBlock), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The loopback server: answers "GET /plain" and "GET /chunked" with the
// prepared replies, and "GET /generated/<MiB>" with a chunked page made on
// the fly, so that serving a large page costs the server no memory.
struct Server {
  int listen_fd = -1;
  uint16_t port = 0;
  std::string plain;
  std::string chunked;
  std::atomic<bool> stop{false};
  std::thread thread;

  bool start() {
    listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listen_fd, 8) != 0) {
      return false;
    }
    socklen_t length = sizeof a;
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    thread = std::thread([this] { run(); });
    return true;
  }

  void finish() {
    stop = true;
    shutdown(listen_fd, SHUT_RDWR);
    thread.join();
    close(listen_fd);
  }

  void run() {
    while (!stop) {
      pollfd p{listen_fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      serve(fd);
      close(fd);
    }
  }

  void serve(int fd) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
    }
    if (request.rfind("GET /plain ", 0) == 0) {
      send_all(fd, plain.data(), plain.size());
    } else if (request.rfind("GET /chunked ", 0) == 0) {
      send_all(fd, chunked.data(), chunked.size());
    } else if (request.rfind("GET /generated/", 0) == 0) {
      size_t mib = strtoul(request.c_str() + 15, nullptr, 10);
      send_generated(fd, mib * kMiB);
    }
    // The client closes once the framing says the reply is complete.
    shutdown(fd, SHUT_WR);
    while (recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }

  static void send_generated(int fd, size_t size) {
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string piece = chunk_line(kChunkSize) + page_bytes(kChunkSize) + "\r\n";
    if (!send_all(fd, head.data(), head.size())) return;
    for (size_t sent = 0; sent < size; sent += kChunkSize) {
      if (!send_all(fd, piece.data(), piece.size())) return;
    }
    send_all(fd, "0\r\n\r\n", 5);
  }
};

// The window turns during a page: the widest gap between two, and the RAM
// disk's peak use, sampled at every turn.
struct Turns {
  long long last_ms = 0;
  long long widest_ms = 0;
  std::string ram;           // the RAM disk's directory
  long long ram_base = 0;    // its use in bytes when the page began
  long long ram_peak = 0;    // its highest use since
};
Turns turns;

long long fs_used_bytes(const std::string& dir) {
  struct statvfs st{};
  if (statvfs(dir.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.f_blocks - st.f_bfree) * static_cast<long long>(st.f_frsize);
}

void count_turn() {
  long long now = conn_now_ms();
  if (turns.last_ms != 0 && now - turns.last_ms > turns.widest_ms) turns.widest_ms = now - turns.last_ms;
  turns.last_ms = now;
  long long used = fs_used_bytes(turns.ram);
  if (used > turns.ram_peak) turns.ram_peak = used;
}

void turns_begin() {
  turns.last_ms = 0;
  turns.widest_ms = 0;
  turns.ram = platform_ram_dir();
  turns.ram_base = fs_used_bytes(turns.ram);
  turns.ram_peak = turns.ram_base;
}

// The file system of `dir`, by name.
std::string fs_name(const std::string& dir) {
  struct statfs st{};
  if (statfs(dir.c_str(), &st) != 0) return "unknown";
  long type = static_cast<long>(st.f_type);
  if (type == kTmpfsMagic) return "tmpfs";
  if (type == kExt4Magic) return "ext4";
  if (type == kBtrfsMagic) return "btrfs";
  if (type == kXfsMagic) return "xfs";
  if (type == kOverlayMagic) return "overlay";
  char text[32];
  snprintf(text, sizeof text, "0x%lx", type);
  return text;
}

void set_output_dir(const std::string& dir) { ui_set_text(objects[obj_directory], dir.c_str()); }

// One page through Quillet's own path into the output field's directory:
// connect, request, receive_document. Returns the seconds it took, or a
// negative value when the page did not arrive whole. The page is removed.
double quillet_fetch(uint16_t port, const char* path, size_t page_size, const std::string& dir) {
  std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  filenum = 0;
  set_output_dir(dir);
  auto start = std::chrono::steady_clock::now();
  Connection conn;
  if (connect_printer(&conn, "127.0.0.1", port) != 1) return -1;
  if (send_message(&conn, request.data(), static_cast<int32_t>(request.size())) != 1) return -1;
  HttpResponseInfo info;
  http_response_init(&info);
  PageFile page;
  PageArrival arrival;
  std::string host_dir;
  bool named = naming_begin(dir.c_str(), "Scan", 0, &host_dir) &&
               receive_document(&conn, &info, host_dir.c_str(), &page, &arrival) == kDocumentArrived &&
               naming_claim(&page, 0) == kLinkDone;
  if (named) page_file_close(&page);
  double took = seconds_since(start);
  std::string out = dir + "/Scan_0000.pdf";
  std::error_code error;
  bool whole = named && fs::file_size(out, error) == page_size;
  fs::remove(out, error);
  return whole ? took : -1;
}

// The same reply through curl into the same directory: curl's own
// time_total, which leaves its process start out.
double curl_fetch(uint16_t port, const char* path, size_t page_size, const std::string& dir) {
  std::string out = dir + "/curl_page";
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  std::string command = "curl -s -w '%{time_total}' -o '" + out + "' '" + url + "'";
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return -1;
  double took = -1;
  if (fscanf(child, "%lf", &took) != 1) took = -1;
  if (pclose(child) != 0) took = -1;
  std::error_code error;
  bool whole = fs::file_size(out, error) == page_size;
  fs::remove(out, error);
  return whole ? took : -1;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Peak resident memory (VmHWM), in KiB, of a fresh process of this program
// that sets up the toolkit and stores one generated page of `mib` MiB; -1
// when it failed. The child reports its own figure: a forked child's
// ru_maxrss would start from the parent's, which holds the prepared pages.
long child_peak_rss_kib(const char* self, uint16_t port, int mib) {
  std::string command = std::string("'") + self + "' " + kRssChildFlag + " " +
                        std::to_string(mib) + " " + std::to_string(port);
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return -1;
  long peak = -1;
  if (fscanf(child, "%ld", &peak) != 1) peak = -1;
  if (pclose(child) != 0) return -1;
  return peak;
}

long own_peak_rss_kib() {
  FILE* status = fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long peak = -1;
  while (fgets(line, sizeof line, status) != nullptr) {
    if (sscanf(line, "VmHWM: %ld kB", &peak) == 1) break;
  }
  fclose(status);
  return peak;
}

int rss_child(int mib, uint16_t port) {
  test_ui_start();
  std::string path = "/generated/" + std::to_string(mib);
  if (quillet_fetch(port, path.c_str(), static_cast<size_t>(mib) * kMiB, platform_ram_dir()) < 0) {
    return 1;
  }
  printf("%ld\n", own_peak_rss_kib());
  return 0;
}

// A private directory for RAM: (and the toolkit's runtime files).
std::string make_private_runtime_dir() {
  std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  std::string templ = base + "/quillet-bench.XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) return "";
  return name.data();
}

// The same; as root it becomes a tmpfs of its own in a mount namespace of
// this process, so that the RAM disk's use counts this program's files
// only.
std::string make_private_runtime(bool* private_fs) {
  std::string dir = make_private_runtime_dir();
  if (dir.empty()) return "";
  std::vector<char> name(dir.begin(), dir.end());
  name.push_back('\0');
  *private_fs = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                mount("tmpfs", name.data(), "tmpfs", MS_NOSUID | MS_NODEV, kRamFsSize) == 0;
  chmod(name.data(), 0700);
  return name.data();
}

// The 256 MiB page into `dir`: RAM-disk use beyond what was there, in MiB,
// and the widest gap between two window turns.
void large_page_figures(uint16_t port, const std::string& dir, int* failures) {
  std::string path = "/generated/" + std::to_string(kLargeMiB);
  platform_set_idle_hook(count_turn);
  turns_begin();
  double took = quillet_fetch(port, path.c_str(), static_cast<size_t>(kLargeMiB) * kMiB, dir);
  platform_set_idle_hook(nullptr);
  if (took < 0) {
    (*failures)++;
    printf("  %s (%s): the page did not arrive whole\n", dir.c_str(), fs_name(dir).c_str());
    return;
  }
  double ram_mib = static_cast<double>(turns.ram_peak - turns.ram_base) / kMiB;
  printf("  into %s (%s): %.0f ms, RAM disk peak use %.1f MiB, widest gap between window turns %lld ms\n",
         dir.c_str(), fs_name(dir).c_str(), took * 1000, ram_mib, turns.widest_ms);
}

// The scan job in this process, `runs` times, against the simulator on
// `port`: the median milliseconds, printed.
int job_in_process(uint16_t port, int runs, int pages) {
  std::string runtime = make_private_runtime_dir();
  if (runtime.empty()) return 1;
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  test_ui_start();
  std::string ram = platform_ram_dir();
  ui_set_text(objects[obj_directory], "RAM:");
  ui_set_text(objects[obj_filename], "Scan");
  ui_chooser_set(objects[obj_format_chooser], kJpegEntry);
  ui_chooser_set(objects[obj_resolution_chooser], kDpi300Entry);
  ScannerRecord record{};
  snprintf(record.name, sizeof record.name, "Simulator");
  snprintf(record.address, sizeof record.address, "127.0.0.1");
  record.port = port;
  snprintf(record.root, sizeof record.root, "%s", kDefaultRootPath);
  record.version_major = 2;
  record.version_minor = 63;
  std::vector<double> times;
  for (int run = 0; run <= runs; run++) {
    filenum = 0;
    auto start = std::chrono::steady_clock::now();
    int status = get_escl_scanner_status(&record);
    int32_t result = window_scan(&record);
    double took = seconds_since(start);
    int stored = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(ram, error)) {
      if (entry.path().filename().string().rfind("Scan_", 0) == 0) stored++;
      fs::remove(entry.path(), error);
    }
    if (status != 1 || (result != kScanDone && result != kScanEnded) || stored != pages) {
      fprintf(stderr, "bench_transport: status %d, job result %d, %d of %d pages stored\n", status,
              static_cast<int>(result), stored, pages);
      fs::remove_all(runtime, error);
      return 1;
    }
    if (run > 0) times.push_back(took);  // the first run warms the simulator
  }
  printf("%.1f\n", median(times) * 1000);
  std::error_code error;
  fs::remove_all(runtime, error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (argc == 4 && strcmp(argv[1], kRssChildFlag) == 0) {
    return rss_child(static_cast<int>(strtol(argv[2], nullptr, 10)),
                     static_cast<uint16_t>(strtoul(argv[3], nullptr, 10)));
  }
  if (argc == 5 && strcmp(argv[1], kJobFlag) == 0) {
    return job_in_process(static_cast<uint16_t>(strtoul(argv[2], nullptr, 10)),
                          static_cast<int>(strtol(argv[3], nullptr, 10)),
                          static_cast<int>(strtol(argv[4], nullptr, 10)));
  }
  int page_mib = kDefaultPageMiB;
  int runs = kDefaultRuns;
  std::vector<std::string> dirs;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--out") == 0 && i + 1 < argc && fs::is_directory(argv[i + 1])) {
      dirs.push_back(fs::absolute(argv[++i]).string());
      continue;
    }
    int* target = strcmp(argv[i], "--page-mib") == 0 ? &page_mib
                  : strcmp(argv[i], "--runs") == 0   ? &runs
                                                     : nullptr;
    char* end = nullptr;
    long value = i + 1 < argc ? strtol(argv[i + 1], &end, 10) : 0;
    if (target == nullptr || end == nullptr || *end != '\0' || value < 1 || value > 4096) {
      fprintf(stderr, "usage: %s [--page-mib N] [--runs N] [--out DIR]...\n", argv[0]);
      return 2;
    }
    *target = static_cast<int>(value);
    i++;
  }
  if (system("command -v curl >/dev/null 2>&1") != 0) {
    fprintf(stderr, "bench_transport: curl is needed as the reference (apt-get install curl)\n");
    return 1;
  }
  bool private_fs = false;
  std::string runtime = make_private_runtime(&private_fs);
  if (runtime.empty()) {
    fprintf(stderr, "bench_transport: no private directory could be made\n");
    return 1;
  }
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  test_ui_start();
  std::string ram = platform_ram_dir();
  dirs.insert(dirs.begin(), ram);

  Server server;
  std::string page = page_bytes(static_cast<size_t>(page_mib) * kMiB);
  server.plain = plain_reply(page);
  server.chunked = chunked_reply(page);
  if (!server.start()) {
    fprintf(stderr, "bench_transport: the loopback server could not listen\n");
    return 1;
  }
  printf("Page of %d MiB from 127.0.0.1, median of %d runs, Quillet and curl alternating;\n"
         "curl's figure is its own time_total. RAM: is %s (%s%s)\n",
         page_mib, runs, ram.c_str(), fs_name(ram).c_str(), private_fs ? ", private" : "");
  printf("%-8s %-6s %12s %10s %12s %8s  %s\n", "reply", "fs", "quillet ms", "MiB/s", "curl ms", "ratio",
         "directory");
  int failures = 0;
  for (const std::string& dir : dirs) {
    for (const char* path : {"/chunked", "/plain"}) {
      // Warm-up: page cache, first connection, both programs.
      quillet_fetch(server.port, path, page.size(), dir);
      curl_fetch(server.port, path, page.size(), dir);
      std::vector<double> ours;
      std::vector<double> theirs;
      for (int run = 0; run < runs; run++) {
        double q;
        double c;
        if (run % 2 == 0) {
          q = quillet_fetch(server.port, path, page.size(), dir);
          c = curl_fetch(server.port, path, page.size(), dir);
        } else {
          c = curl_fetch(server.port, path, page.size(), dir);
          q = quillet_fetch(server.port, path, page.size(), dir);
        }
        if (q < 0 || c < 0) {
          failures++;
          continue;
        }
        ours.push_back(q);
        theirs.push_back(c);
      }
      if (ours.empty()) {
        printf("%-8s the page did not arrive whole\n", path + 1);
        continue;
      }
      double q = median(ours);
      double c = median(theirs);
      printf("%-8s %-6s %12.1f %10.0f %12.1f %8.2f  %s\n", path + 1, fs_name(dir).c_str(), q * 1000,
             page_mib / q, c * 1000, q / c, dir.c_str());
    }
  }

  printf("\nA %d MiB chunked page:\n", kLargeMiB);
  for (const std::string& dir : dirs) large_page_figures(server.port, dir, &failures);

  printf("\nPeak RSS of a fresh process storing one chunked page (toolkit included):\n");
  long small = child_peak_rss_kib(argv[0], server.port, kRssSmallMiB);
  long large = child_peak_rss_kib(argv[0], server.port, kRssLargeMiB);
  printf("  %3d MiB page: %ld KiB\n  %3d MiB page: %ld KiB\n  difference:   %ld KiB\n",
         kRssSmallMiB, small, kRssLargeMiB, large, large - small);
  if (small < 0 || large < 0) failures++;

  server.finish();
  std::error_code error;
  if (private_fs) umount2(runtime.c_str(), MNT_DETACH);
  fs::remove_all(runtime, error);
  if (failures > 0) {
    fprintf(stderr, "bench_transport: %d runs failed\n", failures);
    return 1;
  }
  return 0;
}
