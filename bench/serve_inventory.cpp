// Helper of bench/run.sh: serves a generated inventory on 127.0.0.1, writes
// the matching known_hosts file, or counts the connections and requests
// that pass through it to another local server.
//
//   serve_inventory full COUNT        full records, as `holt ls` and `find` read them,
//                                     at GET /api/servers
//   serve_inventory filtered COUNT REGION TAG
//                                     the servers of the same inventory in REGION that
//                                     carry TAG, as a manager answers GET /api/servers
//                                     ?region=REGION&tag=TAG
//   serve_inventory sync COUNT        the members sync reads: name, hostname, port, host_key
//   serve_inventory known-hosts COUNT the known_hosts lines of the first COUNT sync hosts
//   serve_inventory proxy PORT LOG    forwards to 127.0.0.1:PORT; one line per connection
//                                     in LOG: "connection N: R requests"
//
// The serving modes print "PORT BYTES" (BYTES: the reply body) on a line of
// its own once they listen, and run until SIGTERM or SIGINT. One request
// per connection; full and filtered answer 404 to any other request target,
// so a client asking for something else fails instead of being measured.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "manager/escape.h"
#include "manager/records.h"
#include "openssh/knownhosts.h"

namespace {

// ---- inventories ----

// Servers as a manager describes them, about 560 bytes each: 3,500 make
// a body of about 1.9 MB, under the client's 2 MiB reply limit. Every 7th
// has a Chinese name and description.
std::vector<holt::server> generatedServers(int count) {
  static const char* const regions[] = {"eu-west-1", "us-east-2", "ap-southeast-1", "cn-north-1"};
  static const char* const providers[] = {"aws", "hetzner", "ovh", "aliyun", "on-prem"};
  std::vector<holt::server> list;
  list.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    holt::server s;
    std::string n = std::to_string(i);
    s.ID = "srv_01HV" + std::string(22 - n.size(), '0') + n;
    if (i % 7 == 0) {
      s.Name = "数据库-" + n + ".生产";
      s.Description = "生产环境数据库服务器 " + n + " 号，华北一区机房 B 排 " +
                      std::to_string(i % 40) + " 号机柜，负责订单与库存";
    } else {
      s.Name = "web-" + n + ".prod";
      s.Description = "application server " + n +
                      " of the order and stock services, rack row B, slot " +
                      std::to_string(i % 40);
    }
    s.Hostname = "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) +
                 "." + std::to_string(i % 256);
    s.Port = i % 7 == 0 ? 2222 : 22;
    s.DefaultUser = i % 3 == 0 ? "root" : "ubuntu";
    s.Provider = providers[i % 5];
    s.Region = regions[i % 4];
    s.HostKeyAlgorithm = "ssh-ed25519";
    s.HostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" + std::string(43 - n.size(), 'Q') + n;
    s.HostKeyFingerprint = "SHA256:" + std::string(43 - n.size(), 'x') + n;
    s.Tags = {"prod", "web", "team-" + std::to_string(i % 12)};
    s.CreatedAt = 1700000000 + i;
    s.UpdatedAt = 1710000000 + i;
    if (i % 2 == 0) s.LastConnectedAt = 1720000000 + i;
    list.push_back(std::move(s));
  }
  return list;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The manager's filter: the tag exactly, the region ignoring case or a
// subdivision of it ("US" matches "us-ca").
std::string filteredInventory(int count, std::string_view region, std::string_view tag) {
  std::vector<holt::server> out;
  const std::string f = asciiLower(region);
  for (auto& s : generatedServers(count)) {
    const std::string r = asciiLower(s.Region);
    if (r != f && !r.starts_with(f + "-")) continue;
    if (std::find(s.Tags.begin(), s.Tags.end(), tag) == s.Tags.end()) continue;
    out.push_back(std::move(s));
  }
  return holt::encodeJSON(out);
}

// Sync hosts: the known_hosts file holds hosts 0..COUNT-1; inventory entry
// i is host i when i is even (already pinned) and a new host otherwise.
constexpr int pinnedHosts = 10000;
const std::string hostKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHc0bVbmFk3ykM2yVv3fE7n9p6b0C3bS2e1nQkq0m8xZ";

std::string syncHost(int k) { return "host-" + std::to_string(k) + ".example"; }
int syncPort(int k) { return k % 3 == 0 ? 22 : 2200 + k % 7; }
int syncIndex(int i) { return i % 2 == 0 ? i : pinnedHosts + i; }

std::string syncInventory(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    int k = syncIndex(i);
    if (i > 0) out += ',';
    out += "{\"name\":\"s" + std::to_string(k) + "\",\"hostname\":\"" + syncHost(k) +
           "\",\"port\":" + std::to_string(syncPort(k)) + ",\"host_key\":\"" + hostKey + "\"}";
  }
  return out + "]";
}

std::string knownHosts(int count) {
  std::string out;
  for (int k = 0; k < count; ++k) {
    out += holt::knownHostsText(syncHost(k), syncPort(k), hostKey);
    out += '\n';
  }
  return out;
}

// ---- sockets ----

std::atomic<bool> stopping{false};
int listenFd = -1;

void onSignal(int) {
  stopping = true;
  if (listenFd >= 0) ::shutdown(listenFd, SHUT_RDWR);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Listens on 127.0.0.1 at a free port; returns the port, 0 on failure.
int listenLoopback() {
  listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int one = 1;
  ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listenFd, 64) != 0 ||
      ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 0;
  }
  return ntohs(addr.sin_port);
}

std::string httpReply(std::string_view status, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// The request target of "METHOD TARGET HTTP/1.1".
std::string_view requestTarget(std::string_view request) {
  size_t start = request.find(' ');
  if (start == std::string_view::npos) return {};
  size_t end = request.find(' ', start + 1);
  if (end == std::string_view::npos) return {};
  return request.substr(start + 1, end - start - 1);
}

// Answers body to requests for target (any target when it is empty).
int serve(const std::string& body, const std::string& target = {}) {
  int port = listenLoopback();
  if (port == 0) return 1;
  const std::string reply = httpReply("200 OK", body);
  const std::string notFound = httpReply("404 Not Found", R"({"error":"not found"})");
  std::printf("%d %zu\n", port, body.size());
  std::fflush(stdout);
  while (!stopping) {
    int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    const bool wanted = target.empty() || requestTarget(request) == target;
    (void)writeAll(c, wanted ? reply : notFound);
    // Let the client close first, so the server side never lingers in
    // TIME_WAIT with thousands of runs.
    ::shutdown(c, SHUT_WR);
    while (::read(c, buf, sizeof buf) > 0) {
    }
    ::close(c);
  }
  return 0;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Counts request lines in the client's byte stream, across read
// boundaries.
struct requestCounter {
  std::string tail;
  int count = 0;
  void feed(std::string_view data) {
    static constexpr std::string_view marker = " HTTP/1.1\r\n";
    tail.append(data);
    size_t pos = 0;
    while ((pos = tail.find(marker, pos)) != std::string::npos) {
      ++count;
      pos += marker.size();
    }
    if (tail.size() > marker.size()) tail.erase(0, tail.size() - marker.size());
  }
};

void pump(int client, int upstream, int number, const std::string& logPath, std::mutex& logMu) {
  requestCounter requests;
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  char buf[65536];
  bool open = true;
  while (open && !stopping) {
    if (::poll(fds, 2, 500) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && open; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        open = false;
        break;
      }
      if (i == 0) requests.feed(std::string_view(buf, static_cast<size_t>(n)));
      if (!writeAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) open = false;
    }
  }
  ::close(client);
  ::close(upstream);
  std::lock_guard lock(logMu);
  if (FILE* f = std::fopen(logPath.c_str(), "a")) {
    std::fprintf(f, "connection %d: %d requests\n", number, requests.count);
    std::fclose(f);
  }
}

int proxy(int target, const std::string& logPath) {
  int port = listenLoopback();
  if (port == 0) return 1;
  std::printf("%d 0\n", port);
  std::fflush(stdout);
  std::mutex logMu;
  std::vector<std::thread> threads;
  int number = 0;
  while (!stopping) {
    int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    int up = connectLoopback(target);
    if (up < 0) {
      ::close(c);
      continue;
    }
    threads.emplace_back(pump, c, up, ++number, logPath, std::ref(logMu));
  }
  for (auto& t : threads) t.join();
  return 0;
}

int usage() {
  std::fputs(
      "usage: serve_inventory full|sync|known-hosts COUNT | filtered COUNT REGION TAG |"
      " proxy PORT LOG\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string mode = argv[1];
  int n = std::atoi(argv[2]);
  if (n <= 0) return usage();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  if (mode == "full")
    return serve(holt::encodeJSON(generatedServers(n)), std::string(holt::endpoint::servers));
  if (mode == "filtered" && argc == 5) {
    return serve(filteredInventory(n, argv[3], argv[4]),
                 holt::endpoint::serverList(argv[4], argv[3]));
  }
  if (mode == "sync") return serve(syncInventory(n));
  if (mode == "known-hosts") {
    std::string text = knownHosts(n);
    return writeAll(1, text) ? 0 : 1;
  }
  if (mode == "proxy" && argc == 4) return proxy(n, argv[3]);
  return usage();
}
