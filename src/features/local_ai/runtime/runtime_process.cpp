// The runtime program: where it is, starting it on the loopback port,
// recognising leftover copies, and stopping it with everything it started.
// Processes are read from /proc; only processes of our own user are ever
// signalled, and none but the one we started is kept as our child or ever
// sent a request.
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "features/local_ai/runtime/process_table.h"
#include "features/local_ai/runtime/runtime_state.h"
#include "features/local_ai/runtime/socket_query.h"
#include "net/http_client.h"
#include "util/files.h"
#include "util/text.h"

namespace tovemar::local_ai {

namespace {

std::optional<std::string> proc_exe(std::uint32_t pid) {
  std::error_code ec;
  const auto target = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return std::nullopt;
  return target.string();
}

std::optional<std::string> proc_cmdline(std::uint32_t pid) {
  auto read = files::read_whole_file(fmt::format("/proc/{}/cmdline", pid));
  if (!read || !*read || (*read)->empty()) return std::nullopt;
  std::string* raw = &**read;
  while (!raw->empty() && raw->back() == '\0') raw->pop_back();
  std::replace(raw->begin(), raw->end(), '\0', ' ');
  return text::lossy_utf8(*raw);
}

LocalAiPortOwner describe_process(std::uint32_t pid) {
  LocalAiPortOwner owner;
  owner.pid = pid;
  owner.executable_path = proc_exe(pid);
  owner.command_line = proc_cmdline(pid);
  if (owner.executable_path) {
    owner.name = fs::path(*owner.executable_path).filename().string();
  } else if (owner.command_line) {
    const auto first = owner.command_line->substr(0, owner.command_line->find(' '));
    owner.name = fs::path(first).filename().string();
  }
  return owner;
}

bool alive(std::uint32_t pid) {
  const auto st = proc_stat(pid);
  return st && st->state != 'Z' && st->state != 'X';
}

bool owned_by_us(std::uint32_t pid) {
  struct stat st {};
  if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0) return false;
  return st.st_uid == ::getuid();
}

// Whether a listener bound to this address (four words in network order,
// an IPv4 one in the first) receives a connection made to 127.0.0.1: one
// bound to that address or to every address of the machine, in either
// family (an IPv6 one through the IPv4 form of its addresses, unless it
// takes IPv6 alone). A listener on [::1] or another address never does.
bool reached_from_loopback(int family, const std::uint32_t* address, bool v6_only) {
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (family == AF_INET) return address[0] == loopback || address[0] == 0;
  if (family != AF_INET6 || v6_only) return false;
  if (address[0] != 0 || address[1] != 0) return false;
  if (address[2] == 0) return address[3] == 0;
  return address[2] == htonl(0xFFFF) && (address[3] == loopback || address[3] == 0);
}

// The listening sockets of the family on the port that our requests reach,
// added to `out`, through the kernel's socket query (NETLINK_SOCK_DIAG)
// on `fd`, which answers from the listeners alone; false when the query is
// refused or answers something unexpected.
bool listeners_from_query(int fd, std::uint8_t family, int port, std::set<std::uint64_t>& out) {
  inet_diag_req_v2 request{};
  request.sdiag_family = family;
  request.idiag_states = 1u << TCP_LISTEN;
  request.id.idiag_sport = htons(static_cast<std::uint16_t>(port));
  const std::uint32_t sequence = family;
  if (!send_tcp_socket_query(fd, request, NLM_F_REQUEST | NLM_F_DUMP, sequence)) return false;
  bool understood = true;
  std::set<std::uint64_t> found;
  const auto take = [&](const nlmsghdr& h) {
    if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || h.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      understood = false;
      return false;
    }
    const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(&h));
    if (socket->idiag_state != TCP_LISTEN || ntohs(socket->id.idiag_sport) != port) return true;
    // The kernel adds whether an IPv6 listener takes IPv6 alone.
    bool v6_only = false;
    auto attributes = static_cast<int>(h.nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
    for (auto* a = reinterpret_cast<const rtattr*>(socket + 1); RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
      if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1) {
        v6_only = *static_cast<const std::uint8_t*>(RTA_DATA(a)) != 0;
      }
    }
    if (!reached_from_loopback(socket->idiag_family, socket->id.idiag_src, v6_only)) return true;
    // Bound to one network device: only the loopback device carries our requests.
    if (socket->id.idiag_if != 0 && socket->id.idiag_if != loopback_device()) return true;
    found.insert(socket->idiag_inode);
    return true;
  };
  if (!receive_tcp_socket_answer(fd, sequence, true, take) || !understood) return false;
  out.merge(found);
  return true;
}

// The same from the family's socket table in /proc/net, for where the query
// is refused. The table walks every connection of the machine (tens of
// milliseconds on a large one), and does not say whether an IPv6 listener
// takes IPv6 alone: one on every address counts.
Status listeners_from_table(int family, int port, std::set<std::uint64_t>& out) {
  for (const auto& row : TRY(read_tcp_table(family))) {
    if (row.state == TCP_LISTEN && row.local.port == port && reached_from_loopback(family, row.local.address.data(), false)) {
      out.insert(row.inode);
    }
  }
  return {};
}

// The listening sockets on the port that our requests reach: their inodes.
// Each family is asked of the query, and read from its table where the
// query is refused; a machine without IPv6 has no IPv6 listener.
Result<std::set<std::uint64_t>> listening_inodes(int port) {
  std::set<std::uint64_t> out;
  const files::UniqueFd query(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
    if (query.valid() && listeners_from_query(query.get(), family, port, out)) continue;
    TRY_VOID(listeners_from_table(family, port, out));
  }
  return out;
}

std::string comparison_join(const LocalAiPortOwner& owner) {
  std::string joined;
  for (const auto& part : collect_normalized_process_paths(owner)) {
    if (!joined.empty()) joined += ' ';
    joined += part;
  }
  return joined;
}

std::string runtime_address(const LocalAiRuntimeState& state) {
  return fmt::format("127.0.0.1:{}", state.env().port);
}

}  // namespace

// ---------------------------------------------------------------------------
// Comparisons

std::string normalize_process_path(std::string_view text) {
  std::string_view t = text::trim(text);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  std::string out(t);
  std::replace(out.begin(), out.end(), '/', '\\');
  return text::ascii_lower(out);
}

bool process_text_contains_path(std::string_view text, const fs::path& path) {
  const std::string needle = normalize_process_path(text::lossy_utf8(path.string()));
  if (needle.empty()) return false;
  return normalize_process_path(text).find(needle) != std::string::npos;
}

std::vector<std::string> collect_normalized_process_paths(const LocalAiPortOwner& owner) {
  std::vector<std::string> out;
  for (const auto* t : {&owner.executable_path, &owner.command_line, &owner.name}) {
    if (*t) out.push_back(normalize_process_path(**t));
  }
  return out;
}

PortOwnerKind decide_port_owner(const LocalAiPortOwner& owner, std::optional<std::uint32_t> own_child_pid,
                                const fs::path& executable_path) {
  if (own_child_pid && *own_child_pid == owner.pid) return PortOwnerKind::OwnChild;
  for (const auto* t : {&owner.executable_path, &owner.command_line}) {
    if (*t && process_text_contains_path(**t, executable_path)) return PortOwnerKind::LeftoverRuntime;
  }
  const std::string joined = comparison_join(owner);
  if ((joined.find("tovemar") != std::string::npos && joined.find("local-ai-runtime") != std::string::npos) ||
      joined.find("tovemar-local-ai-runtime") != std::string::npos) {
    return PortOwnerKind::LeftoverRuntime;
  }
  return PortOwnerKind::Foreign;
}

std::vector<std::uint32_t> runtime_process_ids_under(const std::vector<LocalAiPortOwner>& processes,
                                                     const std::vector<fs::path>& folders) {
  std::vector<std::uint32_t> out;
  for (const auto& p : processes) {
    const bool under = std::any_of(folders.begin(), folders.end(), [&](const fs::path& folder) {
      return (p.executable_path && process_text_contains_path(*p.executable_path, folder)) ||
             (p.command_line && process_text_contains_path(*p.command_line, folder));
    });
    if (under && std::find(out.begin(), out.end(), p.pid) == out.end()) out.push_back(p.pid);
  }
  return out;
}

// ---------------------------------------------------------------------------
// /proc readers

Result<std::optional<LocalAiPortOwner>> inspect_local_ai_port_owner(int port) {
  auto inodes = listening_inodes(port);
  if (!inodes) return fail("Local AI port owner inspection failed: " + inodes.error());
  if (inodes->empty()) return std::optional<LocalAiPortOwner>();
  for (const auto pid : all_pids()) {
    if (!sockets_held(pid, *inodes, 1).empty()) return std::optional<LocalAiPortOwner>(describe_process(pid));
  }
  // Someone listens whose descriptors we may not read: not ours.
  return std::optional<LocalAiPortOwner>(LocalAiPortOwner{});
}

Result<PortListener> local_ai_port_listener(int port, std::optional<std::uint32_t> own_child) {
  auto inodes = listening_inodes(port);
  if (!inodes) return fail("Local AI port owner inspection failed: " + inodes.error());
  if (inodes->empty()) return PortListener::Nobody;
  if (!own_child) return PortListener::Other;
  // The usual case, answered from the child's own descriptors.
  auto remaining = *inodes;
  for (const auto& held : sockets_held(*own_child, *inodes)) remaining.erase(held.inode);
  if (remaining.empty()) return PortListener::OwnRuntime;
  // A listener the child does not hold itself is ours only when a process
  // the child started holds it and nobody else does. One held by nobody we
  // can read (another user's, seen without the right to look) is not ours.
  std::set<std::uint64_t> by_descendants;
  for (const auto pid : all_pids()) {
    if (pid == *own_child) continue;
    const auto held = sockets_held(pid, remaining);
    if (held.empty()) continue;
    if (!descends_from(pid, *own_child)) return PortListener::Other;
    for (const auto& socket : held) by_descendants.insert(socket.inode);
  }
  return by_descendants == remaining ? PortListener::OwnRuntime : PortListener::Other;
}

namespace {

// Whether the name the kernel keeps for the process's program (its start's
// file name, cut to 15 bytes) may be a runtime program's: a cheap first look
// before its path is read. `proc` is /proc's descriptor, `entry` the
// process's name there.
bool kept_name_may_be_runtime(int proc, const std::string& entry) {
  char kept[32];
  ssize_t length = -1;
  if (files::UniqueFd comm(::openat(proc, fmt::format("{}/comm", entry).c_str(), O_RDONLY | O_CLOEXEC));
      comm.valid()) {
    length = ::read(comm.get(), kept, sizeof kept);
  }
  if (length <= 0) return false;
  constexpr std::size_t kKeptNameBytes = 15;
  const std::string kept_name = text::ascii_lower(text::trim(std::string_view(kept, static_cast<std::size_t>(length))));
  return std::any_of(std::begin(kRuntimeProgramNames), std::end(kRuntimeProgramNames),
                     [&](std::string_view n) { return n.substr(0, kKeptNameBytes) == kept_name; });
}

// This user's processes that run a runtime program. Every process of the machine is looked at, so only two cheap
// facts are read of each: its owner (the /proc entry's) and the name the
// kernel keeps for its program (the start's file name, cut to 15 bytes).
// Its program's path and command line are read only where that name may be
// a runtime's, and the full name is then taken from the path as before.
std::vector<LocalAiPortOwner> runtime_processes() {
  std::vector<LocalAiPortOwner> out;
  files::UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.valid()) return out;
  const uid_t user = ::getuid();
  for (const auto& entry : files::folder_entry_names(proc.get())) {
    if (entry[0] < '1' || entry[0] > '9') continue;
    struct stat st {};
    if (::fstatat(proc.get(), entry.c_str(), &st, 0) != 0 || st.st_uid != user) continue;
    if (!kept_name_may_be_runtime(proc.get(), entry)) continue;
    const auto pid = static_cast<std::uint32_t>(std::strtoul(entry.c_str(), nullptr, 10));
    if (!alive(pid)) continue;
    auto p = describe_process(pid);
    if (!p.name) continue;
    const std::string name = text::ascii_lower(*p.name);
    if (std::any_of(std::begin(kRuntimeProgramNames), std::end(kRuntimeProgramNames),
                    [&](std::string_view n) { return name == n; })) {
      out.push_back(std::move(p));
    }
  }
  return out;
}

}  // namespace

Status kill_process_tree(std::uint32_t root) {
  if (root == 0 || root == static_cast<std::uint32_t>(::getpid())) return fail(std::string("Local AI runtime stop failed."));
  // Every process is listed after the one that started it.
  std::vector<std::uint32_t> ids{root};
  for (const auto pid : descendants_of(root)) ids.push_back(pid);
  bool refused = false;
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    if (!alive(*it)) continue;
    // Only our own user's processes are signalled; another's is a failed kill.
    if (!owned_by_us(*it) || (::kill(static_cast<pid_t>(*it), SIGKILL) != 0 && errno != ESRCH)) refused = true;
  }
  for (int look = 0; look < 20; ++look) {
    if (std::none_of(ids.begin(), ids.end(), alive)) return refused ? fail(std::string("Local AI runtime stop failed.")) : Status{};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fail(std::string("Local AI runtime stop failed."));
}

namespace {

// The runtime's folders that a stray runtime's program may lie in: the
// packaged program's and the resource folder's "local-ai-runtime", each
// once. A folder that is not there holds no program that runs: with none
// left there is nothing to stop, and every process of the machine goes
// unread.
std::vector<fs::path> runtime_folders(const LocalAiRuntimeState& state, const LocalAiRuntimeResolution& resolution) {
  std::vector<fs::path> folders;
  std::vector<std::string> forms;
  const auto add = [&](const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    const auto form = normalize_process_path(text::lossy_utf8(folder.string()));
    if (form.empty() || std::find(forms.begin(), forms.end(), form) != forms.end()) return;
    forms.push_back(form);
    folders.push_back(folder);
  };
  if (resolution.source == RuntimeSource::Packaged) add(resolution.executable_path.parent_path());
  if (state.resource_dir) add(*state.resource_dir / "local-ai-runtime");
  return folders;
}

// Which running instance of this program a runtime process belongs to: the
// nearest one it descends from. None when its host has ended (it went to
// the init process, or to a reaper that is not this program).
enum class RuntimeStarter { NoRunningInstance, ThisInstance, AnotherInstance };

RuntimeStarter runtime_starter(std::uint32_t pid, const std::optional<std::string>& own_program) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (int depth = 0; depth < 64; ++depth) {
    const auto st = proc_stat(pid);
    if (!st || st->ppid <= 1) return RuntimeStarter::NoRunningInstance;
    pid = st->ppid;
    if (pid == self) return RuntimeStarter::ThisInstance;
    if (own_program && proc_exe(pid) == own_program) return RuntimeStarter::AnotherInstance;
  }
  return RuntimeStarter::NoRunningInstance;
}

// Whether a stray stop may end a runtime process it found: only one of this
// user's (another user's runtime of a shared installation is none of ours,
// and a kill of it would be refused), and none that another running
// instance of this program started (that one's runtime, with its workers,
// is in use). This instance's own are taken only with `own_too`.
bool stray_of_ours(std::uint32_t pid, const std::optional<std::string>& own_program, bool own_too) {
  if (!owned_by_us(pid)) return false;
  switch (runtime_starter(pid, own_program)) {
    case RuntimeStarter::NoRunningInstance: return true;
    case RuntimeStarter::ThisInstance: return own_too;
    case RuntimeStarter::AnotherInstance: return false;
  }
  return false;
}

// The one selection of the runtime processes a stray stop ends: those of
// this user whose program lies in `folders` and that `stray_of_ours` lets go.
std::vector<std::uint32_t> stray_runtime_ids(const std::vector<fs::path>& folders, bool own_too) {
  const auto own_program = proc_exe(static_cast<std::uint32_t>(::getpid()));
  auto ids = runtime_process_ids_under(runtime_processes(), folders);
  std::erase_if(ids, [&](std::uint32_t pid) { return !stray_of_ours(pid, own_program, own_too); });
  return ids;
}

}  // namespace

Status stop_leftover_runtime_processes(const LocalAiRuntimeState& state) {
  const auto folders = runtime_folders(state, resolve_local_ai_runtime(state));
  if (folders.empty()) return {};
  // This instance's own runtime may be running or starting meanwhile (this
  // runs beside the start-up, holding no lock): it is left alone.
  std::optional<std::string> last_error;
  for (const auto id : stray_runtime_ids(folders, false)) {
    if (auto killed = kill_process_tree(id); !killed) last_error = killed.error();
  }
  if (last_error) return fail(std::move(*last_error));
  return {};
}

// ---------------------------------------------------------------------------
// Resolution and the packaged files

LocalAiRuntimeResolution resolve_local_ai_runtime(const LocalAiRuntimeState& state) {
  if (auto slot = state.shared->runtime_resolution.lock(); slot && **slot) return ***slot;
  LocalAiRuntimeResolution r;
  r.runtime_dir = state.storage_dir() / "runtime";
  r.models_dir = state.storage_dir() / "models-store";
  r.base_url = "http://" + runtime_address(state);
  if (state.resource_dir) {
    for (const auto name : kRuntimeProgramNames) {
      const fs::path candidate = *state.resource_dir / "local-ai-runtime" / std::string(name);
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) {
        r.executable_path = candidate;
        r.source = RuntimeSource::Packaged;
        if (auto slot = state.shared->runtime_resolution.lock()) **slot = r;
        return r;
      }
    }
  }
  return r;
}

Status verify_packaged_runtime_files(const LocalAiRuntimeResolution& r) {
  const auto unavailable = [] { return fail(std::string(kRuntimeSourceUnavailable)); };
  std::error_code ec;
  if (r.source != RuntimeSource::Packaged || !fs::is_regular_file(r.executable_path, ec)) return unavailable();
  if (!r.executable_path.has_parent_path()) return unavailable();
  const fs::path folder = r.executable_path.parent_path();
  if (!fs::is_directory(folder / "lib" / "ollama", ec)) return unavailable();
  for (const char* companion : {"lib/ollama/libggml-base.so", "lib/ollama/libggml-cpu-x64.so"}) {
    if (!fs::is_regular_file(folder / companion, ec)) return unavailable();
  }
  return {};
}

Result<std::string> check_local_ai_runtime_version(const LocalAiRuntimeState& state, const std::string& base_url,
                                                   bool* refused) {
  net::HttpRequest request;
  request.url = base_url + "/api/version";
  request.timeout = std::chrono::seconds(2);
  request.max_redirects = 0;
  send_only_to_own_runtime(state, request);
  auto response = net::send(request);
  if (refused) *refused = !response && response.error().refused_by_check;
  if (!response) {
    if (response.error().refused_by_check) return fail(response.error().causes.front());
    return fail("Local AI runtime health request failed: " + response.error().text());
  }
  if (response->status < 200 || response->status > 299) {
    return fail(fmt::format("Local AI runtime version check failed with HTTP {}.", http_status_text(response->status)));
  }
  const auto body = nlohmann::json::parse(response->body, nullptr, false);
  if (body.is_discarded()) return fail(std::string("Local AI runtime version parse failed: the body is not JSON"));
  if (body.is_object()) {
    const auto v = body.find("version");
    if (v != body.end() && v->is_string()) return v->get<std::string>();
  }
  return std::string("unknown");
}

// ---------------------------------------------------------------------------
// Our own child

std::optional<std::uint32_t> owned_runtime_process_running(const LocalAiRuntimeState& state) {
  auto slot = state.shared->runtime_child.lock();
  if (!slot || !**slot) return std::nullopt;
  auto& child = (**slot)->process;
  const auto ended = child.try_wait();
  if (ended && *ended) {
    (*slot)->reset();
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(child.pid());
}

namespace {

// The version our running child answered once its port was found its own;
// none before that, and none once the child has ended or been replaced.
std::optional<std::string> verified_runtime_version(const LocalAiRuntimeState& state) {
  auto slot = state.shared->runtime_child.lock();
  if (!slot || !**slot || !(**slot)->verified_version) return std::nullopt;
  const auto ended = (**slot)->process.try_wait();
  if (ended && *ended) {
    (*slot)->reset();
    return std::nullopt;
  }
  return (**slot)->verified_version;
}

void remember_verified_runtime(const LocalAiRuntimeState& state, std::uint32_t pid, std::string version) {
  auto slot = state.shared->runtime_child.lock();
  if (slot && **slot && static_cast<std::uint32_t>((**slot)->process.pid()) == pid) {
    (**slot)->verified_version = std::move(version);
  }
}

// Stops our runtime with everything it started when it is still the process
// `pid` and was once found holding its port; true when it did. A runtime
// replaced meanwhile by another thread's launch is left to that launch.
bool stop_runtime_that_lost_its_port(const LocalAiRuntimeState& state, std::uint32_t pid) {
  auto slot = state.shared->runtime_child.lock();
  if (!slot || !**slot || !(**slot)->verified_version ||
      static_cast<std::uint32_t>((**slot)->process.pid()) != pid) {
    return false;
  }
  std::optional<LocalAiOwnRuntime> child = std::move(**slot);
  (*slot)->reset();
  // The terminate and the wait end the child itself whatever the tree stop
  // managed; a stray it left is the next start's to stop.
  (void)kill_process_tree(pid);
  child->process.terminate();
  (void)child->process.wait();
  return true;
}

}  // namespace

namespace {

// Whether a runtime program this instance started, other than `kept`, is
// there, running or ended and not yet reaped: a child of this process whose
// kernel-kept name (cut to 15 bytes) is a runtime program's. A child that
// has not reached its program yet has the host's name, and listens nowhere.
bool runtime_of_this_instance_is_there(std::optional<std::uint32_t> kept) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (const auto pid : all_pids()) {
    if (pid == kept) continue;
    const auto st = proc_stat(pid);
    if (!st || st->ppid != self) continue;
    if (kept_name_may_be_runtime(AT_FDCWD, fmt::format("/proc/{}", pid))) return true;
  }
  return false;
}

// The check of one connection to the runtime's port (see
// send_only_to_own_runtime): none lets the request go out.
std::optional<net::ConnectionRefusal> check_runtime_connection(const LocalAiRuntimeState& state,
                                                               const net::ConnectionEnds& ends,
                                                               const AcceptWait& wait) {
  using Refusal = net::ConnectionRefusal;
  const auto refuse = [](std::string_view answer) {
    return std::optional<Refusal>(Refusal{Refusal::Kind::NotTheCallers, std::string(answer)});
  };
  // A runtime this instance started other than the one kept, on its way
  // out (a cancel, or a launch that was overtaken, is ending it) or not kept
  // yet, may hold the connection: it took it before its listener closed, or
  // shares the port for a moment with the one launched after it. That is no
  // program we did not start. The connection is held back while such a
  // runtime is there, until it has gone (or, without a runtime kept, until
  // one is kept, and the check goes on as usual); a time-out of its own
  // bounds the wait, as an ending process is reaped at once. None: it has
  // gone.
  auto child = owned_runtime_process_running(state);
  const auto wait_for_ours_on_the_way = [&]() -> std::optional<Refusal> {
    const auto until = std::min(wait.until, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    const bool kept_before = child.has_value();
    while (runtime_of_this_instance_is_there(child)) {
      if (wait.stop && wait.stop()) return Refusal{Refusal::Kind::Aborted, "the transfer was cancelled"};
      if (std::chrono::steady_clock::now() >= until) {
        return Refusal{Refusal::Kind::TimedOut, "operation timed out: the runtime being stopped or started still runs"};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!kept_before && (child = owned_runtime_process_running(state))) break;
    }
    return std::nullopt;
  };
  // A connection whose other end has gone, or cannot be found at all, is
  // held by no process we started: nothing is sent on it. Once no runtime
  // of ours but the kept one is there, it reached one of ours before it
  // ended (or a program that has closed it again), and the request fails as
  // one whose runtime went away, not as a port another program holds.
  const auto gone = [] {
    return std::optional<Refusal>(Refusal{Refusal::Kind::TimedOut, "the runtime that took the connection has ended"});
  };
  if (!child) {
    if (auto refusal = wait_for_ours_on_the_way()) return refusal;
  }
  if (!child) {
    // No runtime of ours is there: any connection still held is another
    // program's.
    const auto self = static_cast<std::uint32_t>(::getpid());
    const auto holder = local_ai_connection_holder(ends, self, AcceptWait{std::chrono::steady_clock::now(), wait.stop});
    if (!holder) return refuse("Local AI port owner inspection failed: " + holder.error());
    if (*holder == ConnectionHolder::Nobody) return gone();
    return refuse(kPortInUse);
  }
  auto holder = local_ai_connection_holder(ends, *child, wait);
  if (!holder) return refuse("Local AI port owner inspection failed: " + holder.error());
  // A process is given the descriptor of a connection it takes a moment
  // after taking it, and on a loaded machine that moment can outlast the
  // holder's own looks; or a runtime of ours other than the kept one holds
  // it. A connection found held by another is looked at again for a while
  // before it counts as another program's. Once found another's, it is
  // never let through: gone by then, it stays another's (a program that
  // answered and closed it must not be read).
  if (*holder == ConnectionHolder::Other) {
    const bool ours_there = runtime_of_this_instance_is_there(child);
    if (ours_there) {
      if (auto refusal = wait_for_ours_on_the_way()) return refusal;
    }
    // The kept runtime itself may be on its way out meanwhile (a cancel has
    // taken it out): it is then looked at until it has gone, within a bound
    // of its own.
    const auto now = std::chrono::steady_clock::now();
    const auto until = std::min(wait.until, now + std::chrono::milliseconds(500));
    const auto ending_until = std::min(wait.until, now + std::chrono::seconds(5));
    const auto kept_taken_out = [&] { return owned_runtime_process_running(state) != child; };
    for (bool first = true; *holder == ConnectionHolder::Other; first = false) {
      if (!first || !ours_there) {
        const auto at = std::chrono::steady_clock::now();
        if ((wait.stop && wait.stop()) || at >= ending_until || (at >= until && !kept_taken_out())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      auto again = local_ai_connection_holder(ends, *child, AcceptWait{std::chrono::steady_clock::now(), wait.stop});
      if (!again) return refuse("Local AI port owner inspection failed: " + again.error());
      if (*again == ConnectionHolder::Nobody) {
        // Ours on its way out took it, and has gone: the request fails
        // without "portInUse". Anyone else's stays another's.
        if (ours_there || kept_taken_out()) return gone();
        break;
      }
      holder = again;
    }
  }
  switch (*holder) {
    case ConnectionHolder::OwnRuntime: return std::nullopt;
    case ConnectionHolder::Nobody: return gone();
    case ConnectionHolder::NotTaken:
      if (wait.stop && wait.stop()) return Refusal{Refusal::Kind::Aborted, "the transfer was cancelled"};
      return Refusal{Refusal::Kind::TimedOut, "operation timed out: no process took the connection"};
    case ConnectionHolder::Other: break;
  }
  // Ours held the port once and runs on without it (a restart inside the
  // runtime closes its listener first), and another program took the port
  // meanwhile: ours is of no more use, and the operation ends as one whose
  // runtime does not answer.
  if (stop_runtime_that_lost_its_port(state, *child)) return refuse(kNotHealthyAfterLaunch);
  return refuse(kPortInUse);
}

// The tests' hook (install_runtime_request_hook_for_testing); none in the
// application.
std::atomic<std::shared_ptr<const std::function<void()>>> g_runtime_request_hook;

}  // namespace

void install_runtime_request_hook_for_testing(std::function<void()> hook) {
  g_runtime_request_hook.store(hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr);
}

void send_only_to_own_runtime(const LocalAiRuntimeState& state, net::HttpRequest& request) {
  // A connection no process has taken yet, where its listener cannot be
  // named, is waited for no longer than the exchange may last (or its head,
  // for one whose whole length is not bounded), and a few seconds at most.
  const auto limit = request.whole_exchange_timeout ? request.timeout : request.head_timeout.value_or(request.timeout);
  request.check_connection = [&state, limit, abort = request.abort,
                              should_abort = request.should_abort](const net::ConnectionEnds& ends) {
    AcceptWait wait{std::chrono::steady_clock::now() + limit, [&] {
                      return (abort && abort->load()) || (should_abort && should_abort());
                    }};
    return check_runtime_connection(state, ends, wait);
  };
  if (const auto hook = g_runtime_request_hook.load()) (*hook)();
}

Status stop_packaged_runtime_processes(const LocalAiRuntimeState& state, const LocalAiRuntimeResolution& resolution) {
  const auto folders = runtime_folders(state, resolution);
  if (folders.empty()) return {};
  // The callers hold the lifecycle lock and keep no child of ours (the stop
  // has just taken it out): a runtime this instance started is then one on
  // its way out, which a stop or an overtaken launch is ending, or one whose
  // launch the caller's stop overtakes. It goes too, and its port with it.
  std::optional<std::string> last_error;
  for (int pass = 0; pass < 10; ++pass) {
    const auto ids = stray_runtime_ids(folders, true);
    if (ids.empty()) return {};
    for (const auto id : ids) {
      if (auto killed = kill_process_tree(id); !killed) last_error = killed.error();
    }
    state.sleep(std::chrono::milliseconds(200));
  }
  if (stray_runtime_ids(folders, true).empty()) return {};
  return fail(last_error.value_or("Local AI bundled runtime stop failed."));
}

// ---------------------------------------------------------------------------
// Start and stop

namespace {

// What the start found before a launch: the runtime to use, and the command
// that launches it when none of ours runs or is being launched yet.
struct RuntimeLaunch {
  RuntimeLaunch(LocalAiRuntimeResolution found) : resolution(std::move(found)) {}
  LocalAiRuntimeResolution resolution;
  std::optional<platform::ChildCommand> command;
};

// The start up to the launch, under the lifecycle lock: the stray runtimes
// stopped, the packaged files checked, the folders made and the port found
// free or ours.
Result<RuntimeLaunch> prepare_runtime_launch(const LocalAiRuntimeState& state) {
  const auto resolution = resolve_local_ai_runtime(state);
  if (owned_runtime_process_running(state)) return resolution;
  TRY_VOID(stop_packaged_runtime_processes(state, resolution));
  TRY_VOID(verify_packaged_runtime_files(resolution));
  for (const auto& dir : {resolution.runtime_dir, resolution.models_dir}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("Local AI runtime directory setup failed: " + ec.message());
  }
  auto owner = TRY(inspect_local_ai_port_owner(state.env().port));
  // A process that is ending shows no descriptors for a moment before its
  // sockets close (its first thread has ended while others still do), as
  // our own runtime does on its way out when a stop or an overtaken launch
  // has just ended it: a listener no process shows is looked at again for a
  // while before it counts as another program's.
  for (int look = 0; look < 20 && owner && owner->pid == 0; ++look) {
    state.sleep(std::chrono::milliseconds(25));
    owner = TRY(inspect_local_ai_port_owner(state.env().port));
  }
  if (owner) {
    const auto kind = decide_port_owner(*owner, owned_runtime_process_running(state), resolution.executable_path);
    if (kind == PortOwnerKind::Foreign) return fail(std::string(kPortInUse));
    // A runtime the stray stop may not end is a program we did not start,
    // whatever its program: another running instance's on a shared port, or
    // another user's. It is not stopped.
    if (kind == PortOwnerKind::LeftoverRuntime &&
        !stray_of_ours(owner->pid, proc_exe(static_cast<std::uint32_t>(::getpid())), true)) {
      return fail(std::string(kPortInUse));
    }
    if (kind == PortOwnerKind::LeftoverRuntime) {
      TRY_VOID(kill_process_tree(owner->pid));
      bool freed = false;
      for (int poll = 0; poll < 20 && !freed; ++poll) {
        if (!TRY(inspect_local_ai_port_owner(state.env().port))) {
          freed = true;
        } else {
          state.sleep(std::chrono::milliseconds(250));
        }
      }
      if (!freed) return fail(std::string(kRuntimeNotResponding));
    }
  }
  // Nothing is asked of the port here: a runtime that answers on it now
  // without being our child came after the look above, and is not used.
  switch (TRY(local_ai_port_listener(state.env().port, owned_runtime_process_running(state)))) {
    case PortListener::OwnRuntime: return resolution;
    case PortListener::Other: return fail(std::string(kPortInUse));
    case PortListener::Nobody: break;
  }

  {
    // A poisoned slot launches nothing; the caller's wait then fails.
    auto slot = state.shared->runtime_child.lock();
    if (!slot) return resolution;
    if (**slot) {
      const auto ended = (**slot)->process.try_wait();
      if (!ended || !*ended) return resolution;
      (*slot)->reset();
    }
  }
  RuntimeLaunch launch(resolution);
  auto& command = launch.command.emplace();
  command.program = resolution.executable_path;
  command.args = {"serve"};
  command.working_dir = resolution.executable_path.parent_path();
  command.env_set = {{"OLLAMA_HOST", runtime_address(state)},
                     {"OLLAMA_MODELS", fs::absolute(resolution.models_dir).string()},
                     {"OLLAMA_KEEP_ALIVE", "30m"}};
  // Never the host's own streams: the runtime may outlive a killed host.
  command.stdin_mode = platform::ChildStream::Null;
  command.stdout_mode = platform::ChildStream::Null;
  command.stderr_mode = platform::ChildStream::Null;
  return launch;
}

// Whether the operation that is launching the runtime has been overtaken
// (a cancel, a switch to Cloud AI, a removal, quitting): the launch then
// stops, also while its child has not reached its program yet.
bool launch_overtaken(const LocalAiRuntimeState& state) {
  if (state.shared->quitting.load()) return true;
  return state.operation_authorization &&
         !check_local_ai_operation_current(state, *state.operation_authorization);
}

// Ends a runtime of ours with everything it started. The terminate and the
// wait end the child itself whatever the tree stop managed, and a stray the
// tree stop left is the next start's to stop: neither outcome changes what
// the caller does next.
void end_runtime_child(platform::ChildProcess& process) {
  (void)kill_process_tree(static_cast<std::uint32_t>(process.pid()));
  process.terminate();
  (void)process.wait();
}

// Stops our runtime with everything it started when it is still the kept
// process `pid` and was never found answering. Kept, it would be reused by
// every later start, which would only wait for it again; stopped, the next
// start or Repair launches afresh. One that another operation found
// answering meanwhile, or that replaced it, is left.
void stop_runtime_that_never_answered(const LocalAiRuntimeState& state, std::uint32_t pid) {
  std::optional<LocalAiOwnRuntime> child;
  {
    auto slot = state.shared->runtime_child.lock();
    if (!slot || !**slot || (**slot)->verified_version ||
        static_cast<std::uint32_t>((**slot)->process.pid()) != pid) {
      return;
    }
    child = std::move(**slot);
    (*slot)->reset();
  }
  // Outside the lock: the tree stop looks at every process and waits.
  end_runtime_child(child->process);
}

// The launch's end, under the lifecycle lock again: the child is kept only
// while the operation that launched it is still current; one that was
// overtaken meanwhile is stopped here, since the operation that overtook it
// found no child to stop.
Result<LocalAiRuntimeResolution> finish_runtime_launch(
    const LocalAiRuntimeState& state, const LocalAiRuntimeResolution& resolution,
    tovemar::Expected<platform::ChildProcess, platform::SpawnError> child) {
  Result<LocalAiRuntimeResolution> outcome = resolution;
  bool kept = false;
  {
    auto life = state.shared->lifecycle.lock();
    if (!life) {
      outcome = fail(std::string(kLifecycleLockPoisoned));
    } else {
      (*life)->runtime_launching = false;
      const bool current = !state.shared->quitting.load() &&
                           (!state.operation_authorization ||
                            authorization_is_current(**life, *state.operation_authorization));
      if (!current) {
        outcome = fail(std::string(kOperationCanceled));
      } else if (!child) {
        outcome = fail("Local AI runtime launch failed: " + child.error().text);
      } else if (auto slot = state.shared->runtime_child.lock(); slot && !**slot) {
        **slot = LocalAiOwnRuntime{std::move(*child), std::nullopt};
        kept = true;
      }
      // A poisoned slot keeps nothing, as it launches nothing; a slot
      // filled meanwhile cannot be, for only one launch runs at a time.
    }
  }
  // Outside the locks: the tree stop looks at every process and waits.
  if (child && !kept) end_runtime_child(*child);
  return outcome;
}

// The start; `joined` tells whether it launched nothing because another
// thread was launching the runtime then.
Result<LocalAiRuntimeResolution> start_runtime(const LocalAiRuntimeState& state, bool& joined) {
  joined = false;
  // The checks run under the lifecycle lock; the launch does not, so a
  // cancel or a quit is never kept waiting by a child that does not start,
  // and stops that child instead.
  auto launch = [&]() -> Result<RuntimeLaunch> {
    auto life = state.shared->lifecycle.lock();
    if (!life) return fail(std::string(kLifecycleLockPoisoned));
    if (state.operation_authorization && !authorization_is_current(**life, *state.operation_authorization)) {
      return fail(std::string(kOperationCanceled));
    }
    if ((*life)->runtime_launching) {
      joined = true;
      return RuntimeLaunch(resolve_local_ai_runtime(state));
    }
    auto prepared = TRY(prepare_runtime_launch(state));
    if (prepared.command) (*life)->runtime_launching = true;
    return prepared;
  }();
  if (!launch) return std::unexpected(std::move(launch.error()));
  if (!launch->command) return std::move(launch->resolution);
  launch->command->start_limit = kRuntimeStartLimit;
  launch->command->start_stop = [&state] { return launch_overtaken(state); };
  return finish_runtime_launch(state, launch->resolution, platform::ChildProcess::spawn(*launch->command));
}

}  // namespace

Result<LocalAiRuntimeResolution> start_local_ai_runtime(const LocalAiRuntimeState& state) {
  bool joined = false;
  return start_runtime(state, joined);
}

Status stop_local_ai_runtime(const LocalAiRuntimeState& state) {
  const auto resolution = resolve_local_ai_runtime(state);
  if (auto slot = state.shared->runtime_child.lock()) {
    std::optional<LocalAiOwnRuntime> child = std::move(**slot);
    (*slot)->reset();
    if (child) end_runtime_child(child->process);
  }
  return stop_packaged_runtime_processes(state, resolution);
}

Result<LocalAiRuntimeResolution> require_local_ai_operation_authorization(const LocalAiRuntimeState& state) {
  if (!state.operation_authorization) return fail(std::string(kAuthorizationMissing));
  const auto& authorization = *state.operation_authorization;
  // The start checks the authorization itself, under the lifecycle lock.
  bool joined = false;
  auto started = TRY(start_runtime(state, joined));
  const auto record = [&]() -> Status {
    return with_current_local_ai_operation<void>(state, authorization, [&]() -> Status {
      if (auto slot = state.shared->runtime_resolution.lock()) **slot = started;
      return {};
    });
  };
  // Our child, already found on its port and answering, needs no new
  // version request; every request's own connection is checked (a runtime
  // can close its listener and live on, and another program take the port).
  if (verified_runtime_version(state)) {
    TRY_VOID(record());
    return started;
  }
  // The runtime this wait is for: the first one found kept. One launched
  // later by another operation was not waited for as long.
  std::optional<std::uint32_t> waited_for;
  for (int attempt = 0; attempt < 20; ++attempt) {
    TRY_VOID(check_local_ai_operation_current(state, authorization));
    // The version request reaches only the child we started: another
    // program that took the port while ours was starting (or after ours
    // ended) is sent nothing, and the wait ends there.
    auto child = owned_runtime_process_running(state);
    // The launch this start joined kept no runtime (a cancel or a switch
    // overtook it, and the operation that did found none to stop): this
    // operation, still current, starts one itself instead of waiting for
    // none. A start that launched is not repeated: a runtime that ends at
    // once would only be launched again and again.
    if (!child && joined) {
      started = TRY(start_runtime(state, joined));
      child = owned_runtime_process_running(state);
    }
    if (!waited_for) waited_for = child;
    bool refused = false;
    auto version = check_local_ai_runtime_version(state, started.base_url, &refused);
    if (version) {
      TRY_VOID(record());
      if (child) remember_verified_runtime(state, *child, std::move(*version));
      return started;
    }
    if (refused) return fail(std::move(version.error()));
    state.sleep(std::chrono::milliseconds(500));
  }
  // The runtime waited for is not recorded, and not kept either.
  if (waited_for) stop_runtime_that_never_answered(state, *waited_for);
  return fail(std::string(kNotHealthyAfterLaunch));
}

}  // namespace tovemar::local_ai
