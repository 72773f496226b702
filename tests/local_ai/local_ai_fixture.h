// What the local AI tests share: a state in a temporary data folder with an
// application that records its events, minisign keys made by the minisign
// program, and the fake runtime installed as the packaged runtime.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <stdexcept>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "features/local_ai/runtime/runtime_state.h"
#include "platform/app.h"
#include "platform/child_process.h"
#include "support/temp_dir.h"

namespace tovemar::testing::local_ai_support {

namespace fs = std::filesystem;
using namespace tovemar::local_ai;

inline std::shared_ptr<platform::App> make_app(std::shared_ptr<platform::RecordingEventSink> sink) {
  return std::make_shared<platform::App>(sink, platform::Folders{}, platform::App::Options{2, 4});
}

// A port nobody listens on right now.
// The process ids the fake runtime logged with this kind of line ("start":
// the runtimes started so far; "grandchild": the workers they forked), in order.
inline std::vector<std::uint32_t> runtime_pids_in_log(const std::filesystem::path& log,
                                                      const std::string& kind = "start") {
  std::vector<std::uint32_t> out;
  if (!std::filesystem::exists(log)) return out;
  const std::string text = read_file(log);
  const std::regex re(kind + " pid=(\\d+)");
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.push_back(std::stoul((*it)[1]));
  return out;
}

inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Whether this machine has the address, so that a socket can listen there
// (an IPv6 one taking IPv6 alone): a machine without IPv6, or with IPv6 off
// (no IPv6 socket, or no IPv6 address on the loopback device), has no
// "::1", and none of "::" when it makes no IPv6 socket at all.
inline bool machine_has_address(const std::string& address, bool v6_only = true) {
  sockaddr_storage where{};
  socklen_t length = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&where); ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof *v4;
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&where); ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof *v6;
  } else {
    return false;
  }
  const int fd = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int flag = v6_only ? 1 : 0;
  if (where.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&where), length) == 0;
  ::close(fd);
  return bound;
}

// Whether something accepts connections on the loopback port.
inline bool port_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
#define TOVEMAR_TEST_SECCOMP_ARCH AUDIT_ARCH_X86_64
#else
#define TOVEMAR_TEST_SECCOMP_ARCH AUDIT_ARCH_AARCH64
#endif
// A seccomp program that answers `action` to the system call `nr` when its
// argument number `argument` has `value` in its low word (the first word on
// these machines), and lets every other call through.
inline std::array<sock_filter, 9> one_call_filter(std::uint32_t nr, std::size_t argument, std::uint32_t value,
                                                  std::uint32_t action) {
  const auto word = static_cast<std::uint32_t>(offsetof(seccomp_data, args) + argument * sizeof(std::uint64_t));
  return {{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TOVEMAR_TEST_SECCOMP_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, word),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, action),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  }};
}
#endif

// Makes the kernel refuse this thread (and no other) every netlink socket,
// the socket query's among them, as a sandbox that forbids them does; false
// where that cannot be done here.
inline bool refuse_netlink_sockets_to_this_thread() {
#ifdef TOVEMAR_TEST_SECCOMP_ARCH
  auto filter = one_call_filter(__NR_socket, 0, AF_NETLINK, SECCOMP_RET_ERRNO | EPERM);
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  return false;
#endif
}

// Runs `work` on a thread the kernel's socket query is refused to, so that
// every look at sockets reads the socket tables instead; false (and nothing
// run) where the query cannot be refused to one thread here.
inline bool without_socket_query(const std::function<void()>& work) {
  bool refused = false;
  std::thread([&] {
    refused = refuse_netlink_sockets_to_this_thread();
    if (refused) work();
  }).join();
  return refused;
}

inline constexpr const char* kNoSocketQueryRefusal = "the socket query cannot be refused to one thread here (seccomp)";

// Runs `work` on a thread whose questions to the kernel's socket query about
// TCP sockets are sent, unknown to it, for a protocol no handler of the
// kernel serves: the kernel then answers every one that there is no such
// socket (ENOENT), as a kernel that cannot load its TCP handler does. This
// thread sends them in the worker's stead. False (and nothing run) where
// that cannot be arranged here.
inline bool with_socket_query_answering_no_such_socket(const std::function<void()>& work) {
#if defined(TOVEMAR_TEST_SECCOMP_ARCH) && defined(SECCOMP_FILTER_FLAG_NEW_LISTENER)
  // Nothing registers this protocol number ("for experimentation").
  constexpr std::uint8_t kNoHandler = 253;
  std::promise<int> made;
  auto listener_made = made.get_future();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    // A question to the query is the one sendto naming a netlink address:
    // its sixth argument is that address's length.
    auto filter = one_call_filter(__NR_sendto, 5, sizeof(sockaddr_nl), SECCOMP_RET_USER_NOTIF);
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    int listener = -1;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
      listener = static_cast<int>(
          ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
    }
    made.set_value(listener);
    if (listener >= 0) work();
    done = true;
  });
  const int listener = listener_made.get();
  while (listener >= 0 && !done) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 20) != 1 || !(p.revents & POLLIN)) continue;
    seccomp_notif asked{};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &asked) != 0) continue;
    // The worker waits in its call meanwhile: its message and address stay.
    const auto& a = asked.data.args;
    alignas(nlmsghdr) char message[512];
    const std::size_t length = std::min<std::size_t>(a[2], sizeof message);
    std::memcpy(message, reinterpret_cast<const void*>(a[1]), length);
    auto* header = reinterpret_cast<nlmsghdr*>(message);
    if (length >= NLMSG_LENGTH(sizeof(inet_diag_req_v2)) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      auto* request = static_cast<inet_diag_req_v2*>(NLMSG_DATA(header));
      if (request->sdiag_protocol == IPPROTO_TCP) request->sdiag_protocol = kNoHandler;
    }
    const ssize_t sent = ::sendto(static_cast<int>(a[0]), message, length, static_cast<int>(a[3]),
                                  reinterpret_cast<const sockaddr*>(a[4]), static_cast<socklen_t>(a[5]));
    seccomp_notif_resp answer{};
    answer.id = asked.id;
    answer.val = sent < 0 ? 0 : sent;
    answer.error = sent < 0 ? -errno : 0;
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
  }
  worker.join();
  if (listener >= 0) ::close(listener);
  return listener >= 0;
#else
  (void)work;
  return false;
#endif
}

inline constexpr const char* kNoSocketQueryAnsweringNoSuchSocket =
    "the socket query cannot be made to answer ENOENT to one thread here (seccomp user notification)";

// Another program on the runtime's port: a process forked from the test,
// optionally running as another user, that takes the port on a loopback
// address, answers every request as a runtime would ("200" with a version)
// and passes the bytes it received back to the test. It ends by itself
// after a minute or two at most.
class ForeignListener {
 public:
  // A uid to run as (e.g. nobody's), or none for the test's own user; the
  // address to listen on (an IPv6 one takes IPv6 alone, unless `v6_only` is
  // false: [::] then takes IPv4 connections as well). A spinning one tries
  // to bind again and again until the port is free (10 s at most), as a
  // program lying in wait for it would; the constructor returns once it
  // tries. With `reuse_port` it sets SO_REUSEPORT, which lets it listen
  // beside the runtime's connections that wait out their time on the port
  // (the runtime's sockets set it, and such a connection lets only a
  // listener that sets it too listen on its port for a minute). With
  // `defer_accept` (TCP_DEFER_ACCEPT) a connection stays half open, taken by
  // no process, until its first data comes.
  ForeignListener(int port, std::optional<uid_t> as_user, const std::string& address = "127.0.0.1",
                  bool spin = false, bool v6_only = true, bool reuse_port = false, bool defer_accept = false)
      : port_(port) {
    sockaddr_storage where{};
    socklen_t where_length = 0;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&where); ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<std::uint16_t>(port));
      where_length = sizeof *v4;
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&where); ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<std::uint16_t>(port));
      where_length = sizeof *v6;
    } else {
      throw std::runtime_error("not an address: " + address);
    }
    int status[2];
    int data[2];
    if (::pipe2(status, O_CLOEXEC) != 0 || ::pipe2(data, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) serve(where, where_length, as_user, spin, v6_only, reuse_port, defer_accept, status[1], data[1]);
    ::close(status[1]);
    ::close(data[1]);
    data_ = data[0];
    ::fcntl(data_, F_SETFL, O_NONBLOCK);
    status_ = status[0];
    if (!spin) wait_listening(std::chrono::seconds(10));
  }
  // Waits until it listens (or gave up); whether it does.
  bool wait_listening(std::chrono::milliseconds limit) {
    if (status_ >= 0) {
      pollfd p{status_, POLLIN, 0};
      char c = 0;
      listening_ = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::read(status_, &c, 1) == 1 && c == 'L';
      ::close(status_);
      status_ = -1;
    }
    return listening_;
  }
  ~ForeignListener() {
    stop();
    ::close(data_);
    if (status_ >= 0) ::close(status_);
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  bool listening() const { return listening_; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // Every byte it received so far.
  std::string received() {
    char buffer[4096];
    for (ssize_t n; (n = ::read(data_, buffer, sizeof buffer)) > 0;) received_.append(buffer, static_cast<std::size_t>(n));
    return received_;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Nobody's uid, when this system has that user.
  static std::optional<uid_t> nobody() {
    const passwd* pw = ::getpwnam("nobody");
    if (!pw) return std::nullopt;
    return pw->pw_uid;
  }

 private:
  // The forked child: system calls only.
  [[noreturn]] static void serve(const sockaddr_storage& where, socklen_t where_length, std::optional<uid_t> as_user,
                                 bool spin, bool v6_only, bool reuse_port, bool defer_accept, int status,
                                 int data) {
    // Nothing of the test's own: a host's input pipe held open here would
    // never see its end.
    const int low = std::min(status, data);
    const int high = std::max(status, data);
    ::syscall(SYS_close_range, 3u, static_cast<unsigned>(low - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(high + 1), ~0u, 0u);
    if (as_user && (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
                    ::syscall(SYS_setresgid, *as_user, *as_user, *as_user) != 0 ||
                    ::syscall(SYS_setresuid, *as_user, *as_user, *as_user) != 0)) {
      (void)!::write(status, "U", 1);
      ::_exit(1);
    }
    const int fd = ::socket(where.ss_family, SOCK_STREAM, 0);
    // Past connections of a runtime that held the port may linger; another
    // listener cannot be joined this way.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    const int defer_seconds = 60;
    if (defer_accept) ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
    const int only = v6_only ? 1 : 0;
    if (where.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    // The address lets the socket be bound beside a connection of the port
    // that is still closing, but not listen until that one has gone: a
    // spinning one tries both again.
    bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&where), where_length) == 0;
    bool listening = bound && ::listen(fd, 16) == 0;
    // About 10 s of tries, each a system call or two.
    for (long tries = 0; spin && !listening && fd >= 0 && tries < 2'000'000; ++tries) {
      if (!bound) bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&where), where_length) == 0;
      listening = bound && ::listen(fd, 16) == 0;
      if ((tries & 1023) == 1023) {
        const timespec pause{0, 5'000'000};
        ::syscall(SYS_nanosleep, &pause, nullptr);
      }
    }
    if (!listening) {
      (void)!::write(status, "B", 1);
      ::_exit(1);
    }
    (void)!::write(status, "L", 1);
    static constexpr char kAnswer[] =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 20\r\nConnection: close\r\n\r\n"
        "{\"version\":\"0.9.0\"}\n";
    for (int tick = 0; tick < 600; ++tick) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const int conn = ::accept(fd, nullptr, nullptr);
      if (conn < 0) continue;
      char buffer[4096];
      // The request, or the connection's end, is waited for: closed on a
      // timer of its own, a connection still silent because the host checks
      // it (for as long as a loaded machine takes) would be found gone
      // rather than held by another program.
      pollfd c{conn, POLLIN, 0};
      if (::poll(&c, 1, 30000) == 1) {
        const ssize_t n = ::read(conn, buffer, sizeof buffer);
        if (n > 0) (void)!::write(data, buffer, static_cast<std::size_t>(n));
      }
      (void)!::write(conn, kAnswer, sizeof kAnswer - 1);
      ::close(conn);
    }
    ::_exit(0);
  }

  int port_ = 0;
  pid_t pid_ = -1;
  int data_ = -1;
  int status_ = -1;
  bool listening_ = false;
  std::string received_;
};

// The tests' waits. Short waits (the stop and port-free polls) are cut to
// 20 ms. The launch poll's half-second waits keep their real length, so a
// busy machine still gets the full time to start the stand-in, but end as
// soon as something listens on the runtime's port: a quick start costs no
// more than before.
inline void test_sleep(int port, std::chrono::milliseconds d) {
  if (d < std::chrono::milliseconds(500)) {
    std::this_thread::sleep_for(std::min(d, std::chrono::milliseconds(20)));
    return;
  }
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until && !port_accepts(port)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Every wait cut to 20 ms, for a test whose runtime is meant never to answer.
inline void short_sleep(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(std::min(d, std::chrono::milliseconds(20)));
}

// A measurement of a large machine unless a test says otherwise.
inline DeviceMeasurement big_machine() {
  constexpr std::uint64_t gib = 1024ull * 1024 * 1024;
  return DeviceMeasurement{100 * gib, 64 * gib};
}

// A folder for programs the tests run, beside the built stand-in: the
// temporary folder may be mounted without the right to run programs.
class ProgramDir {
 public:
  ProgramDir() {
    std::string tmpl = (fs::path(TOVEMAR_FAKE_RUNTIME_BIN).parent_path() / "local-ai-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ProgramDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ProgramDir(const ProgramDir&) = delete;
  ProgramDir& operator=(const ProgramDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Fixture {
  TempDir dir;
  ProgramDir programs;
  std::shared_ptr<platform::RecordingEventSink> sink = std::make_shared<platform::RecordingEventSink>();
  std::shared_ptr<platform::App> app = make_app(sink);
  std::atomic<std::int64_t> clock_ms{1'700'000'000'000};
  DeviceMeasurement device = big_machine();
  int port = free_port();

  fs::path data() const { return dir.path() / "data"; }
  fs::path resources() const { return programs.path() / "resources"; }

  // Called with each wait of the state before it is made: a test that acts
  // at one point of an operation (the generation's retry pause) sets it.
  std::function<void(std::chrono::milliseconds)> on_sleep;

  LocalAiEnvironment environment() {
    LocalAiEnvironment env;
    env.port = port;
    env.now_millis = [this] { return clock_ms.load(); };
    env.sleep = [this, port = port](std::chrono::milliseconds d) {
      if (on_sleep) on_sleep(d);
      test_sleep(port, d);
    };
    env.measure_device = [this](const fs::path&) { return device; };
    return env;
  }
  LocalAiRuntimeState load(LocalAiEnvironment env) { return local_ai_runtime_state_load(data(), resources(), std::move(env)); }
  LocalAiRuntimeState load() { return load(environment()); }

  std::vector<nlohmann::json> state_events() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : sink->events()) {
      if (e.name == kStateChangedEvent) out.push_back(nlohmann::json::parse(*e.payload_text));
    }
    return out;
  }
};

// Runs a program to its end; its standard output.
inline std::string run(const std::string& program, std::vector<std::string> args) {
  platform::ChildCommand c;
  c.program = program;
  c.args = std::move(args);
  c.stdout_mode = platform::ChildStream::Pipe;
  c.stderr_mode = platform::ChildStream::Pipe;
  auto out = platform::run_child(c, {std::chrono::seconds(30)});
  if (!out || !out->exit.success()) {
    ADD_FAILURE() << program << " failed: " << (out ? out->stderr_text : out.error().text);
    return {};
  }
  return out->stdout_text;
}

// A key pair made by the minisign program.
struct MinisignKey {
  fs::path dir;
  fs::path secret;
  std::string public_key;  // the base64 line

  explicit MinisignKey(const fs::path& folder) : dir(folder), secret(folder / "k.sec") {
    fs::create_directories(folder);
    run("minisign", {"-G", "-W", "-f", "-p", (folder / "k.pub").string(), "-s", secret.string()});
    const std::string text = read_file(folder / "k.pub");
    const auto nl = text.find('\n');
    public_key = text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
  }
  // The signature file of the bytes.
  std::string sign(const std::string& bytes, bool legacy = false) const {
    const fs::path doc = dir / "doc";
    write_file(doc, bytes);
    std::vector<std::string> args = {"-S", "-s", secret.string(), "-m", doc.string(), "-x", (dir / "doc.sig").string(),
                                     "-t", "test catalogue"};
    if (legacy) args.insert(args.begin() + 1, "-l");
    run("minisign", args);
    return read_file(dir / "doc.sig");
  }
};

// The fake runtime placed as the packaged runtime, with its companions.
inline fs::path install_fake_runtime(const fs::path& resources, const std::string& name = "tovemar-local-ai-runtime") {
  const fs::path folder = resources / "local-ai-runtime";
  fs::create_directories(folder / "lib" / "ollama");
  fs::copy_file(TOVEMAR_FAKE_RUNTIME_BIN, folder / name, fs::copy_options::overwrite_existing);
  write_file(folder / "lib" / "ollama" / "libggml-base.so", "");
  write_file(folder / "lib" / "ollama" / "libggml-cpu-x64.so", "");
  return folder / name;
}

inline bool process_gone(std::uint32_t pid) {
  for (int i = 0; i < 100; ++i) {
    const std::string stat = [&] {
      std::error_code ec;
      if (!fs::exists("/proc/" + std::to_string(pid), ec)) return std::string();
      return read_file("/proc/" + std::to_string(pid) + "/stat");
    }();
    const auto close = stat.rfind(')');
    if (stat.empty() || close == std::string::npos || stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A state whose local AI is selected with the standard tier installed,
// generating through the fake runtime started on first use.
struct GenerateFixture : Fixture {
  fs::path program = install_fake_runtime(resources());
  fs::path config_path = dir.path() / "fake.json";
  fs::path log_path = dir.path() / "fake.log";
  testing::ScopedEnv config_env{"TOVEMAR_FAKE_RUNTIME_CONFIG", config_path.string()};
  testing::ScopedEnv log_env{"TOVEMAR_FAKE_RUNTIME_LOG", log_path.string()};
  LocalAiRuntimeState state = load();

  GenerateFixture() {
    configure(nlohmann::json::object());
    (*state.shared->lifecycle.lock())->cloud_selected = false;
    install(ModelTier::Standard, "gemma4:e4b");
    // Started here and given real time to answer: the generation's own
    // launch wait is shortened by the test clock, and a busy machine may
    // take longer to start the stand-in.
    if (const auto started = start_local_ai_runtime(state)) {
      for (int i = 0; i < 300 && !check_local_ai_runtime_version(state, started->base_url); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
  ~GenerateFixture() {
    (void)shutdown_local_ai_runtime_locked(state);
    app->wait_detached();
  }
  void install(std::optional<ModelTier> tier, std::optional<std::string> tag) {
    auto guard = state.shared->state.lock();
    (*guard)->installed_tier = tier;
    (*guard)->approved_upstream_tag = std::move(tag);
  }
  void configure(const nlohmann::json& c) { testing::write_file(config_path, c.dump()); }
  std::vector<std::string> generate_bodies() const {
    std::vector<std::string> out;
    if (!fs::exists(log_path)) return out;
    const std::string text = testing::read_file(log_path);
    const std::string marker = "POST /api/generate ";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      const auto end = text.find('\n', at);
      out.push_back(text.substr(at + marker.size(), end - at - marker.size()));
    }
    return out;
  }
};

}  // namespace tovemar::testing::local_ai_support
