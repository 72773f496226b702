// Loopback fakes of outside HTTP services: a cpp-httplib server that records
// every request it gets, and a raw TCP server for what a real HTTP server
// would never do (reset a connection, answer with arbitrary bytes).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace tovemar::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  // As received, without the server's own REMOTE_/LOCAL_ entries.
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string> header(const std::string& name) const;  // ASCII case ignored
  std::vector<std::string> header_names() const;                     // lower case, sorted
};

// A gate that handlers wait on until the test opens it (or the server goes).
class Gate {
 public:
  // True when opened within the bound.
  bool wait(std::chrono::milliseconds bound = std::chrono::seconds(5));
  void open();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class LoopbackServer {
 public:
  // Plain http on the host (127.0.0.1, 127.0.0.2, ...).
  explicit LoopbackServer(const std::string& host = "127.0.0.1");
  // https with the certificate and key files.
  LoopbackServer(const std::string& host, const std::filesystem::path& cert, const std::filesystem::path& key);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Register handlers here, then start().
  httplib::Server& server() { return *server_; }
  void start();

  // "http://127.0.0.1:port" (or https).
  std::string origin() const;
  int port() const { return port_; }
  std::vector<SeenRequest> seen() const;
  Gate& gate() { return gate_; }

 private:
  std::string scheme_;
  std::string host_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  Gate gate_;
};

// One connection at a time: reads a request (head and Content-Length body)
// and hands the socket to the handler, which answers or resets it.
class RawServer {
 public:
  // `fd` is the accepted socket; set it to -1 after closing it yourself.
  using Handler = std::function<void(int& fd, const std::string& request)>;
  explicit RawServer(Handler handler, const std::string& host = "127.0.0.1");
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string origin() const;
  std::vector<std::string> requests() const;

  static void write_all(int fd, const std::string& bytes);
  // Closes with SO_LINGER 0: the peer sees a connection reset.
  static void reset(int& fd);

 private:
  void run();
  Handler handler_;
  std::string host_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// A port on 127.0.0.1 where nothing listens.
int closed_port();

// The certificate fixtures: a self-signed authority for localhost, 127.0.0.1
// and 127.0.0.2.
std::filesystem::path loopback_cert_file();
std::filesystem::path loopback_key_file();

}  // namespace tovemar::testing
