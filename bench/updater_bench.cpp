// Updater: staging a 200 MB installer from a loopback server (streamed
// download into the cache, signature over the file, installer inspection,
// rename, ready.json) beside a raw libcurl download of the same bytes into a
// file and a raw BLAKE2b pass over them, in the same run. The key and the
// signature are made by the minisign program before timing, and the staged
// file is checked to be the served bytes.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "bench_guard.h"
#include "state/runtime_state.h"
#include "platform/child_process.h"
#include "features/updater/cache_entries.h"
#include "features/updater/check_and_stage.h"
#include "features/updater/update_cache.h"
#include "util/files.h"

namespace {

namespace fs = std::filesystem;
using namespace tovemar;
using namespace tovemar::updater;

// 200 MiB, 209,715,200 bytes: the installer's length, the size the staged and raw files are
// checked against, and the bytes counted per iteration for throughput.
constexpr std::size_t kSize = 200u << 20;

// libsodium's encoded length counts the closing NUL, so the buffer is sized with it and shortened
// by one afterwards. Three bytes in: length 5, four characters returned.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Both the outer result and the value inside it must be present before the double dereference;
// either one missing throws.
std::string read_text(const fs::path& path) {
  auto text = files::read_whole_file(path);
  if (!text || !*text) throw std::runtime_error("cannot read " + path.string());
  return **text;
}

// Throws unless the child ran and exited with success, so a later step can rely on the files this
// one was to write.
void run(std::vector<std::string> args) {
  platform::ChildCommand command{.program = "minisign", .args = std::move(args)};
  auto done = platform::run_child(command, {.timeout = std::chrono::seconds(120)});
  if (!done || !done->exit.success()) throw std::runtime_error("minisign failed");
}

// The installer (marker at the very end: the inspection reads it all), its
// signature, the key as the setting, and the server.
struct Fixture {
  fs::path dir;
  std::string installer;
  std::string signature;
  // Its handler reads `installer` through `this`, so the text must stay unchanged while the server
  // runs; being declared earlier, it is also destroyed later.
  httplib::Server server;
  std::thread thread;
  int port = 0;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "tovemar-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    installer.assign(kSize, '\x90');
    // Breaks up the uniform fill: every 4099th byte takes the low byte of i * 31, for example 0x5D
    // at 4099. The header and marker go in afterwards, so they overwrite this pattern.
    for (std::size_t i = 0; i < kSize; i += 4099) installer[i] = static_cast<char>(i * 31);
    installer.replace(0, 2, "MZ");
    // Offset 60 holds the little-endian position of the PE header, 0x80 = 128, where the next line
    // puts it. The explicit length of 4 keeps the NULs; without it the string would end at the
    // first one and the replacement would shorten the installer.
    installer.replace(60, 4, std::string("\x80\0\0\0", 4));
    installer.replace(128, 4, std::string("PE\0\0", 4));
    installer.replace(kSize - 23, 23, "Nullsoft Install System");
    // A truthy result is the error here. The file must be on disk before minisign signs it.
    if (files::write_new_file_synced(dir / "setup.exe", installer)) throw std::runtime_error("write failed");
    // -W makes a key without a password, so neither this call nor the signing stops at a prompt.
    run({"-G", "-W", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()});
    run({"-S", "-s", (dir / "key.sec").string(), "-m", (dir / "setup.exe").string(), "-x",
         (dir / "setup.sig").string()});
    signature = base64(read_text(dir / "setup.sig"));
    ::setenv("TOVEMAR_UPDATER_PUBKEY", base64(read_text(dir / "key.pub")).c_str(), 1);
    server.Get("/setup.exe", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(installer.size(), "application/octet-stream",
                               [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // Sends at most 1 MiB per call; the server calls again with the
                                 // next offset until the whole length is sent, 200 calls for a
                                 // full download.
                                 return sink.write(installer.data() + offset, std::min<std::size_t>(length, 1 << 20));
                               });
    });
    // Binding before the thread starts means the port is known to url() at once; the constructor
    // then waits until the server runs.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The stop makes the listening call return, without which the join would wait forever.
  ~Fixture() {
    server.stop();
    thread.join();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/setup.exe"; }
};

// Built on the first call, which each benchmark makes before its loop, so key generation and
// signing stay out of the timings.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_UpdaterStageInstaller(benchmark::State& state) {
  auto& f = fixture();
  auto status = state::updater_status_new();
  const fs::path local = f.dir / "local";
  fs::create_directories(local);
  for (auto _ : state) {
    auto guard = begin_update_cache_operation(status, local, state::UpdaterOperation::Checking);
    // The guard lasts one iteration, and taking it and cleaning the cache are part of the measured
    // time.
    if (!guard || !clean_update_cache(guard->directory())) throw std::runtime_error("cache unavailable");
    auto staged = updater_download_package(guard->directory(), guard->lock(), {"9.0.0", f.url(), f.signature});
    if (!staged) {
      state.SkipWithError(staged.error().message.c_str());
      return;
    }
    // Reading back and comparing 200 MiB would otherwise count as staging time.
    state.PauseTiming();
    if (staged->size_bytes != kSize ||
        read_text(guard->directory() / staged->file_name) != f.installer) {
      throw std::runtime_error("staged bytes differ");
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
TOVEMAR_BENCHMARK(BM_UpdaterStageInstaller)->Unit(benchmark::kMillisecond)->Iterations(3);

// libcurl takes any count other than the one it passed as a failed write, so returning 0 on an
// error ends the transfer with an error code.
std::size_t write_to_fd(char* data, std::size_t size, std::size_t count, void* user) {
  const int fd = *static_cast<int*>(user);
  return files::write_all(fd, std::string_view(data, size * count)) ? 0 : size * count;
}

void BM_UpdaterRawCurlDownload(benchmark::State& state) {
  auto& f = fixture();
  const fs::path out = f.dir / "raw.part";
  for (auto _ : state) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    CURL* h = curl_easy_init();
    const std::string url = f.url();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_to_fd);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &fd);
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    ::fsync(fd);
    ::close(fd);
    // An HTTP error page still gives CURLE_OK by default; the size check catches that.
    if (rc != CURLE_OK || fs::file_size(out) != kSize) throw std::runtime_error("raw download failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
TOVEMAR_BENCHMARK(BM_UpdaterRawCurlDownload)->Unit(benchmark::kMillisecond)->Iterations(3);

// Reads the file in 64 KiB chunks, 3200 for the whole installer, so the figure includes the file
// reads as well as the unkeyed 64-byte hash.
void BM_UpdaterRawBlake2b(benchmark::State& state) {
  auto& f = fixture();
  const fs::path file = f.dir / "setup.exe";
  std::vector<unsigned char> chunk(65'536);
  unsigned char digest[64];
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    crypto_generichash_state hs;
    crypto_generichash_init(&hs, nullptr, 0, sizeof digest);
    ssize_t n = 0;
    while ((n = ::read(fd, chunk.data(), chunk.size())) > 0) {
      crypto_generichash_update(&hs, chunk.data(), static_cast<unsigned long long>(n));
    }
    crypto_generichash_final(&hs, digest, sizeof digest);
    ::close(fd);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
TOVEMAR_BENCHMARK(BM_UpdaterRawBlake2b)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
