// Helpers for the simulator's own tests: start the real simulator binary,
// talk raw HTTP to it over loopback, run the third-party tools that judge
// its documents.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace simtest {

constexpr int kReadyWaitMs = 30000;   // the sanitizer build starts slowly
constexpr int kExchangeWaitMs = 30000;

inline std::string sim_binary() { return std::string(QUILLET_BINARY_DIR) + "/quillet-scanner-sim"; }

// A fresh directory under the test's private runtime directory.
inline std::string temp_dir() {
  const char* base = getenv("XDG_RUNTIME_DIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/simtest.XXXXXX";
  std::vector<char> text(pattern.begin(), pattern.end());
  text.push_back('\0');
  if (mkdtemp(text.data()) == nullptr) return std::string();
  return text.data();
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool file_exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

// Runs a shell command; returns its exit status, with stdout and stderr in
// `output`.
inline int run(const std::string& command, std::string* output = nullptr) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char block[4096];
  size_t n;
  while ((n = fread(block, 1, sizeof block, p)) > 0) text.append(block, n);
  int status = pclose(p);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool have_tool(const char* name) {
  return run(std::string("command -v ") + name + " >/dev/null") == 0;
}

inline void pause_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// One running simulator; stopped (SIGTERM, by its pid) when it goes.
class Sim {
 public:
  Sim() = default;
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;
  ~Sim() { stop(); }

  // Starts the simulator with `args` and waits until it listens. Returns
  // false when it exits first or never gets ready.
  bool start(const std::vector<std::string>& args) {
    dir_ = temp_dir();
    ready_ = dir_ + "/ready";
    std::vector<std::string> all = {sim_binary()};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("--ready-file");
    all.push_back(ready_);
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    for (int waited = 0; waited < kReadyWaitMs; waited += 10) {
      if (file_exists(ready_)) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
      }
      pause_ms(10);
    }
    return false;
  }

  // Sends SIGTERM and returns the exit status (-1 when it died otherwise).
  int stop() {
    if (pid_ <= 0) return exit_status_;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_status_;
  }

  std::string dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  std::string stdout_text() const { return read_file(dir_ + "/stdout"); }
  std::string stderr_text() const { return read_file(dir_ + "/stderr"); }
  std::string ready_text() const { return read_file(ready_); }

 private:
  pid_t pid_ = -1;
  int exit_status_ = -1;
  std::string dir_;
  std::string ready_;
};

// Connects to 127.0.0.1:port; returns the socket, or -1 with errno set.
inline int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer closes; false when it does not close within the
// guard time (the bytes read so far are in `out`).
inline bool read_to_close(int fd, std::string& out) {
  char block[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kExchangeWaitMs) <= 0) return false;
    ssize_t n = recv(fd, block, sizeof block, 0);
    if (n <= 0) return true;
    out.append(block, static_cast<size_t>(n));
  }
}

// Reads until `out` holds `count` bytes or the peer closes.
inline bool read_count(int fd, std::string& out, size_t count) {
  char block[65536];
  while (out.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kExchangeWaitMs) <= 0) return false;
    size_t want = count - out.size() < sizeof block ? count - out.size() : sizeof block;
    ssize_t n = recv(fd, block, want, 0);
    if (n <= 0) return false;
    out.append(block, static_cast<size_t>(n));
  }
  return true;
}

// One request on a fresh connection, read until the simulator closes.
inline std::string roundtrip(int port, const std::string& request) {
  int fd = connect_to(port);
  if (fd < 0) return std::string();
  std::string reply;
  if (send_all(fd, request)) read_to_close(fd, reply);
  close(fd);
  return reply;
}

// The parts of a reply.
struct Reply {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // raw: chunk framing kept
  bool ok = false;   // a header ending in a blank line was found

  std::string header(const char* name) const {
    for (const auto& h : headers) {
      if (strcasecmp(h.first.c_str(), name) == 0) return h.second;
    }
    return std::string();
  }
  bool has_header(const char* name) const {
    for (const auto& h : headers) {
      if (strcasecmp(h.first.c_str(), name) == 0) return true;
    }
    return false;
  }
  int status() const {
    return status_line.size() >= 12 ? static_cast<int>(strtol(status_line.substr(9, 3).c_str(), nullptr, 10)) : 0;
  }
};

inline Reply parse_reply(const std::string& bytes) {
  Reply r;
  size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = bytes.substr(0, end + 2);
  size_t at = head.find("\r\n");
  r.status_line = head.substr(0, at);
  at += 2;
  while (at < head.size()) {
    size_t next = head.find("\r\n", at);
    std::string line = head.substr(at, next - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      r.headers.emplace_back(line.substr(0, colon),
                             v == std::string::npos ? std::string() : line.substr(v));
    }
    at = next + 2;
  }
  r.body = bytes.substr(end + 4);
  r.ok = true;
  return r;
}

// Strict chunked decoding: every size line, every CR LF, the 0-size last
// chunk, nothing after it. Returns false on any deviation.
inline bool dechunk(const std::string& raw, std::string& data) {
  data.clear();
  size_t at = 0;
  for (;;) {
    size_t eol = raw.find("\r\n", at);
    if (eol == std::string::npos || eol == at) return false;
    std::string size_text = raw.substr(at, eol - at);
    if (size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    size_t size = strtoul(size_text.c_str(), nullptr, 16);
    at = eol + 2;
    if (size == 0) return raw.compare(at, std::string::npos, "\r\n") == 0;
    if (raw.size() < at + size + 2 || raw.compare(at + size, 2, "\r\n") != 0) return false;
    data.append(raw, at, size);
    at += size + 2;
  }
}

inline std::string write_temp(const std::string& dir, const std::string& name,
                              const std::string& bytes) {
  std::string path = dir + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return path;
}

}  // namespace simtest
