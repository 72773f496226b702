/*
 * Provides two HTTP fakes for tests, each serving from its own thread on a port the system picks.
 * LoopbackServer wraps cpp-httplib and records each request in a post-routing hook; its handlers
 * can block on a gate that the destructor opens. RawServer reads from plain sockets, records the
 * bytes and leaves the reply to a callback. In both, a mutex guards the record, and readers get a
 * copy of it.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include <httplib.h>

namespace tovemar::testing {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// cpp-httplib adds these entries to the request's headers itself; the client did not send them.
bool is_server_pseudo_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

// With repeated headers the first one received wins, whereas header_names lists every occurrence.
std::optional<std::string> SeenRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> SeenRequest::header_names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) out.push_back(lower(k));
  std::sort(out.begin(), out.end());
  return out;
}

bool Gate::wait(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  // The predicate covers a gate opened before the wait began as well as spurious wake-ups. Nothing
  // closes the gate again, so later waits pass at once.
  return cv_.wait_for(lock, bound, [&] { return open_; });
}

void Gate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  cv_.notify_all();
}

LoopbackServer::LoopbackServer(const std::string& host)
    : scheme_("http"), host_(host), server_(std::make_unique<httplib::Server>()) {}

LoopbackServer::LoopbackServer(const std::string& host, const std::filesystem::path& cert,
                               const std::filesystem::path& key)
    : scheme_("https"),
      host_(host),
      server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())) {}

LoopbackServer::~LoopbackServer() {
  // Opened first, because a handler still waiting on the gate would hold up the join below until
  // its bound ran out.
  gate_.open();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void LoopbackServer::start() {
  // Runs once the request (body included) has been handled, before the
  // answer is written: a client that has its answer finds it recorded.
  server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    SeenRequest seen;
    seen.method = req.method;
    seen.target = req.target;
    seen.body = req.body;
    for (const auto& [k, v] : req.headers) {
      if (!is_server_pseudo_header(k)) seen.headers.emplace_back(k, v);
    }
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
  });
  // Binding happens before the thread starts, so port_ is known, and a failure is thrown to the
  // caller, before any serving begins.
  port_ = server_->bind_to_any_port(host_);
  if (port_ <= 0) throw std::runtime_error("loopback server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing before the accept loop runs, so wait for it.
  while (!server_->is_running()) std::this_thread::yield();
}

std::string LoopbackServer::origin() const { return scheme_ + "://" + host_ + ":" + std::to_string(port_); }

std::vector<SeenRequest> LoopbackServer::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

// ---------------------------------------------------------------------------

RawServer::RawServer(Handler handler, const std::string& host) : handler_(std::move(handler)), host_(host) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  // Port 0 lets the system choose a free port, which getsockname reads back below. The socket
  // already listens when the constructor returns, so a client may connect at once.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0) {
    throw std::runtime_error("raw server could not bind");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

RawServer::~RawServer() {
  // Set before the shutdown, so that run() sees it when its poll wakes. The listening socket is
  // closed only after the join, as the thread uses it until then.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::string RawServer::origin() const { return "http://" + host_ + ":" + std::to_string(port_); }

std::vector<std::string> RawServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RawServer::write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. The rest of the bytes is then dropped silently.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void RawServer::reset(int& fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  // Tells run() that the socket is already closed, so it does not close that number a second time.
  fd = -1;
}

void RawServer::run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit makes the loop look at stop_ regularly even when no client comes.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string request;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    while (true) {
      pollfd c{fd, POLLIN, 0};
      // Two seconds of silence end the reading; whatever arrived, even part of a request or
      // nothing, is still recorded and handed to the handler.
      if (::poll(&c, 1, 2000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos) {
        // Searches everything received so far, so a blank line split across two reads is still
        // found.
        head_end = request.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        head_end += 4;
        const std::string head = lower(request.substr(0, head_end));
        if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
          // The searched text is 17 characters long, counting its CR and LF, and stoul skips the
          // blank after the colon. A head of 60 bytes with "Content-Length: 5" makes the loop stop
          // at 65 bytes; without the header, want stays 0 and the head alone is enough.
          want = std::stoul(head.substr(at + 17));
        }
      }
      if (request.size() >= head_end + want) break;
    }
    {
      // Recorded before the handler runs, so a client that has its reply finds the request in
      // requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    handler_(fd, request);
    if (fd >= 0) ::close(fd);
  }
}

int closed_port() {
  // Bind, learn the port, close: nothing listens there afterwards.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::filesystem::path loopback_cert_file() {
  return std::filesystem::path(TOVEMAR_SOURCE_DIR) / "tests/net/fixtures/loopback-cert.pem";
}
std::filesystem::path loopback_key_file() {
  return std::filesystem::path(TOVEMAR_SOURCE_DIR) / "tests/net/fixtures/loopback-key.pem";
}

}  // namespace tovemar::testing
