/*
 * Builds small private networks for tests out of Linux namespaces, veth pairs and a bridge, and
 * runs either a real avahi-daemon or a bare peer at the far end of a pair. Each far end lives in a
 * network namespace kept alive by a sleeping holder process, whose process id is the handle by
 * which later commands enter that namespace. The bridge must exist before a responder starts,
 * since the near end of its pair becomes a port of it; a peer has a subnet of its own and needs no
 * bridge. Setup runs as a chain of external commands that stops at the first failure, and the
 * matching stop call then ends whatever processes were already started.
 */
#include "tests/support/netns_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/mdns_peer.h"

namespace {

constexpr const char* kBridge = "qbr0";
constexpr int kQuietMs = 2500;        // longer than any gap between Avahi's announcements
constexpr int kStartLimitMs = 30000;  // a responder that takes longer has failed

std::string link_name(const char* prefix, int index) { return prefix + std::to_string(index); }

// The prefixes match with any index after them, so "vqa0" and "vqa12" both pass. The far ends
// "vqb" and "vqq" are absent because they are created directly inside the other namespace and do
// not appear in this one.
bool allowed_interface(const char* name) {
  return strcmp(name, "lo") == 0 || strcmp(name, kBridge) == 0 || strncmp(name, "vqa", 3) == 0 ||
         strncmp(name, "vqp", 3) == 0;
}

// Looks through PATH plus the two sbin directories, where network tools often live. Without a PATH
// a fixed default is searched; empty entries are skipped.
bool executable_in_path(const char* name) {
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  dirs += ":/usr/sbin:/sbin";
  std::stringstream stream(dirs);
  std::string dir;
  while (std::getline(stream, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Starts a command in the background; it is killed if this process dies.
pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The parent gets the child's id at once, before the command has started, or -1 when the fork
  // failed; alive() and stop_process() both treat -1 as no process.
  pid_t pid = fork();
  if (pid != 0) return pid;
  // This setting survives the exec, so it still holds for the command that replaces the child.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int out = open(log.empty() ? "/dev/null" : log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
  }
  execvp(argv[0], argv.data());
  // Reached only when the exec failed. _exit skips the exit handlers and stdio buffers copied from
  // the test process, which exit would run and flush a second time; 127 is the shell's status for
  // a command that was not found.
  _exit(127);
}

// Turns an exit status of 0 into 1 and anything else into 0, so that calls can be chained with &&
// and the first failure leaves its command line in `why`, as in "failed (2): ip link add ...". An
// empty `log` discards the output.
int run(const std::vector<std::string>& args, const std::string& log, std::string* why) {
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  int status = netns_run(argv.data(), log.empty() ? nullptr : log.c_str());
  if (status == 0) return 1;
  if (why != nullptr) {
    std::string text;
    for (const std::string& arg : args) text += arg + " ";
    *why = "failed (" + std::to_string(status) + "): " + text;
  }
  return 0;
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

// A file that is missing or cannot be opened reads as an empty string, so a log can be polled
// before its writer has created it.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The link's text names the namespace by its inode, so two processes share a network namespace
// exactly when their texts are equal. A `pid` of 0 asks for this process; a failed read gives an
// empty string. readlink adds no final 0, hence the string is built from the returned length.
std::string ns_link(pid_t pid) {
  char target[256] = "";
  std::string path = pid > 0 ? "/proc/" + std::to_string(pid) + "/ns/net" : "/proc/self/ns/net";
  ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// False once the process has ended; it is then reaped and *pid is -1, so
// that no later kill can reach another process with a reused id.
bool alive(pid_t* pid) {
  if (*pid <= 0) return false;
  int status = 0;
  // 0 means the child is still running. Its id, or an error because there is no such child, both
  // count as ended.
  if (waitpid(*pid, &status, WNOHANG) == 0) return true;
  *pid = -1;
  return false;
}

// Sends `sig`, then polls for up to 5 seconds (500 times 10 ms) and falls back to SIGKILL with a
// blocking wait. On return the process is reaped and *pid is -1, so a second call does nothing.
void stop_process(pid_t* pid, int sig) {
  // This guard matters: kill() with -1 would signal every process the caller may signal, and with
  // 0 its own process group.
  if (*pid <= 0) return;
  kill(*pid, sig);
  for (int i = 0; i < 500; i++) {
    int status = 0;
    if (waitpid(*pid, &status, WNOHANG) != 0) {
      *pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(*pid, SIGKILL);
  waitpid(*pid, nullptr, 0);
  *pid = -1;
}

// The host name carries the index so that responders on the same bridge do not claim one name, and
// the daemon is confined to its own far end of the pair. D-Bus is off, so no message bus has to be
// running.
std::string avahi_config(int index) {
  return "[server]\n"
         "host-name=quillet-scan-" + std::to_string(index) + "\n"
         "use-ipv4=yes\n"
         "use-ipv6=no\n"
         "allow-interfaces=" + link_name("vqb", index) + "\n"
         "enable-dbus=no\n"
         "ratelimit-interval-usec=1000000\n"
         "ratelimit-burst=1000\n"
         "[wide-area]\n"
         "enable-wide-area=no\n"
         "[publish]\n"
         "publish-hinfo=no\n"
         "publish-workstation=no\n"
         "publish-aaaa-on-ipv4=no\n"
         "[reflector]\n"
         "enable-reflector=no\n"
         "[rlimits]\n";
}

std::string uscan_service(int index) {
  return "<?xml version=\"1.0\" standalone='no'?>\n"
         "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
         "<service-group>\n"
         "  <name>Test Scanner " + std::to_string(index) + "</name>\n"
         "  <service>\n"
         "    <type>_uscan._tcp</type>\n"
         "    <port>80</port>\n"
         "  </service>\n"
         "</service-group>\n";
}

}  // namespace

// Runs a command to its end and returns its exit status: 127 when it could not be executed, -1
// when the fork or the wait failed or a signal ended the command.
int netns_run(const char* const* argv, const char* log) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int out = open(log != nullptr ? log : "/dev/null", O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execvp(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  int status = 0;
  // A signal handled by the test during the wait interrupts waitpid; without the retry the command
  // would be reported as failed and left unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Takes any interface other than loopback, the bridge and the near ends as a sign that this is the
// host's network, which the setup must not change.
int netns_private(std::string* why) {
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) {
    *why = "cannot list the network interfaces";
    return 0;
  }
  int result = 1;
  // The array ends with an entry whose index is 0.
  for (struct if_nameindex* name = names; name->if_index != 0; name++) {
    if (!allowed_interface(name->if_name)) {
      *why = std::string("not in a network namespace of its own (interface ") + name->if_name +
             "); run it through CTest";
      result = 0;
      break;
    }
  }
  // The message above copies the interface name, so the list can be freed only after it is built.
  if_freenameindex(names);
  return result;
}

int netns_avahi_usable(std::string* why) {
  if (netns_private(why) == 0) return 0;
  if (geteuid() != 0) {
    *why = "needs root to make network and mount namespaces";
    return 0;
  }
  for (const char* tool : {"avahi-daemon", "ip", "unshare", "nsenter"}) {
    if (!executable_in_path(tool)) {
      *why = std::string("needs ") + tool;
      return 0;
    }
  }
  return 1;
}

// Must run once before any responder starts; a second call fails because the bridge name is taken.
// Snooping is turned off so that the bridge floods multicast to all its ports instead of only
// those where it has seen a membership report. The bridge is brought up before the route, as the
// kernel refuses a route through a device that is down.
int netns_link_up(std::string* why) {
  std::string log;
  return run({"ip", "link", "add", kBridge, "type", "bridge"}, log, why) &&
         run({"ip", "link", "set", kBridge, "type", "bridge", "mcast_snooping", "0"}, log, why) &&
         run({"ip", "addr", "add", std::string(kNetnsListenerAddress) + "/24", "dev", kBridge}, log, why) &&
         run({"ip", "link", "set", kBridge, "up"}, log, why) &&
         run({"ip", "route", "replace", "224.0.0.0/4", "dev", kBridge}, log, why);
}

int netns_avahi_start(int index, AvahiResponder* r, std::string* why) {
  r->index = index;
  r->address = "192.168.77." + std::to_string(10 + index);
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  r->dir = std::string(runtime != nullptr ? runtime : "/tmp") + "/avahi-" + std::to_string(getpid()) + "-" +
           std::to_string(index);
  // Parents come before their children. A directory that exists already is no error, and one that
  // could not be made shows up when the files are written. run/avahi-daemon is needed because run
  // is later mounted over /run, which hides the system's own directory.
  for (const std::string& dir : {r->dir, r->dir + "/run", r->dir + "/run/avahi-daemon", r->dir + "/services"}) {
    mkdir(dir.c_str(), 0755);
  }
  std::string config = r->dir + "/avahi-daemon.conf";
  std::string log = r->dir + "/avahi.log";
  if (!write_file(config, avahi_config(index)) ||
      !write_file(r->dir + "/services/scanner.service", uscan_service(index))) {
    *why = "cannot write the responder's files in " + r->dir;
    return 0;
  }

  // unshare replaces itself with sleep without forking, so this id is the process inside the new
  // namespaces. Private propagation keeps the mounts made there later from reaching the test's own
  // mount namespace.
  r->holder = spawn({"unshare", "--net", "--mount", "--propagation", "private", "--", "sleep", "3600"}, log);
  const std::string own = ns_link(0);
  // spawn() returns while the child is still in the test's namespace. Going on before it has left
  // would put the far end and its addresses there, so this waits up to 5 seconds for the link text
  // to differ.
  for (int i = 0; i < 500 && alive(&r->holder) && ns_link(r->holder) == own; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!alive(&r->holder) || ns_link(r->holder) == own) {
    *why = "cannot make the responder's namespaces: " + read_file(log);
    return 0;
  }

  const std::string holder = std::to_string(r->holder);
  const std::string near_end = link_name("vqa", index);
  const std::string far_end = link_name("vqb", index);
  // Only the network namespace is entered (-n), so ip still sees the test's files.
  const std::vector<std::string> inside = {"nsenter", "-t", holder, "-n", "--"};
  auto in_ns = [&](std::vector<std::string> args) {
    std::vector<std::string> all = inside;
    all.insert(all.end(), args.begin(), args.end());
    return all;
  };
  // A pair left by a responder of this index that ended without its stop
  // (its namespace still being taken down) would hold the name.
  const char* const stale[] = {"ip", "link", "del", near_end.c_str(), nullptr};
  // The result is ignored, since normally there is no such link to delete.
  netns_run(stale);
  if (!(run({"ip", "link", "add", near_end, "type", "veth", "peer", "name", far_end, "netns", holder}, log, why) &&
        run({"ip", "link", "set", near_end, "master", kBridge, "up"}, log, why) &&
        run(in_ns({"ip", "link", "set", "lo", "up"}), log, why) &&
        run(in_ns({"ip", "addr", "add", r->address + "/24", "dev", far_end}), log, why) &&
        run(in_ns({"ip", "link", "set", far_end, "up"}), log, why) &&
        run(in_ns({"ip", "route", "add", "224.0.0.0/4", "dev", far_end}), log, why))) {
    return 0;
  }

  // Everything the responder sends is heard here, to tell when its
  // start-up announcements are over.
  int watcher = mdns_watcher_open();
  if (watcher < 0) {
    *why = "cannot listen on the mDNS group";
    return 0;
  }
  // The two bind mounts happen in the holder's mount namespace, giving the daemon a /run and a
  // services directory of its own. The final exec lets the daemon take over the shell's process
  // id, so the SIGTERM of netns_avahi_stop() reaches it directly.
  const std::string script = "mount --bind " + r->dir + "/run /run && mount --bind " + r->dir +
                             "/services /etc/avahi/services && exec avahi-daemon -f " + config +
                             " --no-drop-root --no-chroot --no-rlimits";
  r->daemon = spawn({"nsenter", "-t", holder, "-n", "-m", "--", "sh", "-c", script}, log);

  int64_t begin = mdns_now_ms();
  int64_t last_heard = begin;
  bool established = false;
  while (mdns_now_ms() - begin < kStartLimitMs) {
    std::vector<MdnsHeard> heard;
    mdns_watcher_drain(watcher, &heard);
    // Only datagrams from this responder restart the quiet period; others on the bridge may keep
    // talking.
    for (const MdnsHeard& one : heard) {
      if (one.source == r->address) last_heard = mdns_now_ms();
    }
    if (!established) established = read_file(log).find("successfully established") != std::string::npos;
    // Both conditions are needed, as a daemon still starting is silent too. If its last datagram
    // is heard 3100 ms after the start, this returns at the first pass from 5600 ms on; if none is
    // heard, the quiet period counts from the start.
    if (established && mdns_now_ms() - last_heard >= kQuietMs) {
      close(watcher);
      return 1;
    }
    if (!alive(&r->daemon)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(watcher);
  *why = "avahi-daemon did not come up: " + read_file(log);
  return 0;
}

// The daemon goes first, while its link still exists. The holder goes last because stop_process()
// sets its id to -1, and the link is deleted only while that id is valid.
void netns_avahi_stop(AvahiResponder* r) {
  stop_process(&r->daemon, SIGTERM);
  // The kernel takes the pair down only some time after the namespace's
  // last process is gone; deleting the near end here frees its name at
  // once for the next responder of that index.
  if (r->holder > 0) {
    const std::string near_end = link_name("vqa", r->index);
    const char* const del[] = {"ip", "link", "del", near_end.c_str(), nullptr};
    netns_run(del);
  }
  stop_process(&r->holder, SIGKILL);
}

int netns_peer_start(int index, NetnsPeer* peer, std::string* why) {
  if (geteuid() != 0) {
    *why = "needs root to make a network namespace and a veth pair";
    return 0;
  }
  for (const char* tool : {"ip", "unshare", "nsenter"}) {
    if (!executable_in_path(tool)) {
      *why = std::string("needs ") + tool;
      return 0;
    }
  }
  peer->index = index;
  const std::string subnet = "192.168." + std::to_string(80 + index) + ".";
  peer->address = subnet + "2";
  std::string log;
  peer->holder = spawn({"unshare", "--net", "--", "sleep", "3600"}, log);
  const std::string own = ns_link(0);
  for (int i = 0; i < 500 && alive(&peer->holder) && ns_link(peer->holder) == own; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!alive(&peer->holder) || ns_link(peer->holder) == own) {
    *why = "cannot make the peer's namespace";
    return 0;
  }
  const std::string holder = std::to_string(peer->holder);
  const std::string near_end = link_name("vqp", index);
  const std::string far_end = link_name("vqq", index);
  auto in_ns = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"nsenter", "-t", holder, "-n", "--"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  };
  const char* const stale[] = {"ip", "link", "del", near_end.c_str(), nullptr};
  netns_run(stale);
  if (!(run({"ip", "link", "add", near_end, "type", "veth", "peer", "name", far_end, "netns", holder}, log, why) &&
        run({"ip", "addr", "add", subnet + "1/24", "dev", near_end}, log, why) &&
        run({"ip", "link", "set", near_end, "up"}, log, why) &&
        run(in_ns({"ip", "link", "set", "lo", "up"}), log, why) &&
        run(in_ns({"ip", "addr", "add", peer->address + "/24", "dev", far_end}), log, why) &&
        run(in_ns({"ip", "link", "set", far_end, "up"}), log, why) &&
        run(in_ns({"ip", "route", "add", "224.0.0.0/4", "dev", far_end}), log, why))) {
    return 0;
  }
  // No data is read from this socket. A group membership lasts as long as the socket that holds
  // it, so keeping it open makes the kernel accept the group's datagrams arriving on this pair.
  peer->membership = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct ip_mreq group;
  memset(&group, 0, sizeof group);
  group.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
  // The near end's address selects the interface to join on; otherwise the kernel would choose one
  // by its routes.
  group.imr_interface.s_addr = inet_addr((subnet + "1").c_str());
  if (peer->membership < 0 ||
      setsockopt(peer->membership, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    *why = std::string("cannot join the mDNS group on ") + near_end + ": " + strerror(errno);
    return 0;
  }
  return 1;
}

// Returns a socket that sends to the mDNS group from the peer's address, or -1. It stays in the
// peer's namespace after the thread has returned, and the caller must close it.
int netns_peer_sender(const NetnsPeer* peer) {
  if (peer->holder <= 0) return -1;
  // The socket belongs to the namespace it is made in: this thread steps
  // into the peer's namespace for the call and back.
  int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int theirs = open(("/proc/" + std::to_string(peer->holder) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  int sock = -1;
  // Both handles must be open before the switch, because `own` is the only way back. setns moves
  // just the calling thread, which is why its own /proc entry was opened and not that of the
  // process.
  if (own >= 0 && theirs >= 0 && setns(theirs, CLONE_NEWNET) == 0) {
    sock = mdns_sender_open(peer->address.c_str());
    if (setns(own, CLONE_NEWNET) != 0) abort();  // the test would go on in the wrong namespace
  }
  if (own >= 0) close(own);
  if (theirs >= 0) close(theirs);
  return sock;
}

// Clears both the socket and the holder's id, so a second call does nothing. Deleting the near end
// removes the far end with it.
void netns_peer_stop(NetnsPeer* peer) {
  if (peer->membership >= 0) close(peer->membership);
  peer->membership = -1;
  if (peer->holder > 0) {
    const std::string near_end = link_name("vqp", peer->index);
    const char* const del[] = {"ip", "link", "del", near_end.c_str(), nullptr};
    netns_run(del);
  }
  stop_process(&peer->holder, SIGKILL);
}
