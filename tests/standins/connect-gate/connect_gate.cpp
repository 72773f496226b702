// A stand-in layer for tests, preloaded into the host (LD_PRELOAD): it holds
// connections to one loopback port at the door, so a test can change who
// listens on the port after the host decided to connect and before the
// connection is made.
//
// TOVEMAR_CONNECT_GATE="<folder>:<port>". While "<folder>/hold" exists, a
// connect() to 127.0.0.1:<port> first makes "<folder>/waiting", then waits
// until "<folder>/open" exists (20 s at most) and connects then. Other
// connections pass at once. The variable and LD_PRELOAD are taken out of
// the environment at load, so the programs the host starts run without it.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

char g_folder[4096];
int g_port = 0;

__attribute__((constructor)) void read_gate() {
  const char* gate = ::getenv("TOVEMAR_CONNECT_GATE");
  if (gate) {
    const char* colon = ::strrchr(gate, ':');
    if (colon && static_cast<std::size_t>(colon - gate) < sizeof g_folder) {
      ::memcpy(g_folder, gate, static_cast<std::size_t>(colon - gate));
      g_port = ::atoi(colon + 1);
    }
  }
  ::unsetenv("TOVEMAR_CONNECT_GATE");
  ::unsetenv("LD_PRELOAD");
}

bool exists(const char* name) {
  char path[sizeof g_folder + 16];
  ::snprintf(path, sizeof path, "%s/%s", g_folder, name);
  return ::access(path, F_OK) == 0;
}

void make(const char* name) {
  char path[sizeof g_folder + 16];
  ::snprintf(path, sizeof path, "%s/%s", g_folder, name);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

bool gated(const sockaddr* address, socklen_t length) {
  if (g_port == 0 || !address || address->sa_family != AF_INET || length < sizeof(sockaddr_in)) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  return ntohs(in->sin_port) == g_port && in->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

}  // namespace

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  using Connect = int (*)(int, const sockaddr*, socklen_t);
  static const auto real = reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "connect"));
  if (gated(address, length) && exists("hold")) {
    make("waiting");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!exists("open") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return real(fd, address, length);
}
