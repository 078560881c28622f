// libFuzzer target: any bytes as one request to the bridge. Each gets exactly
// one well-formed answer with a JSON body, and the incremental search for the
// end of the header block, and the framing of bytes arriving one by one, agree
// with one look at the whole.
// Built with -DQUILLAVEN_FUZZ=ON (clang).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>  // mkdtemp (macOS declares it only here)

#include <nlohmann/json.hpp>

#include "bridge/framing.h"
#include "bridge/routes.h"
#include "core/shared_agent.h"

namespace {

using namespace quillaven;

// A throw-away HOME, and launchctl/open stand-ins first on PATH, for the
// pushes that switch quit protection on.
SharedAgent& fuzz_agent() {
  static SharedAgent agent = [] {
    const char* base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/quillaven-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    static const std::filesystem::path dir = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    std::filesystem::create_directories(dir / "bin");
    for (const char* name : {"launchctl", "open"}) {
      std::ofstream(dir / "bin" / name) << "#!/bin/sh\nexit 0\n";
      std::filesystem::permissions(dir / "bin" / name, std::filesystem::perms::owner_all);
    }
    setenv("HOME", dir.c_str(), 1);
    const char* path = std::getenv("PATH");
    setenv("PATH", ((dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    return make_shared_agent(AgentState{});
  }();
  return agent;
}

void check_answer(std::string_view answer) {
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 ") || head_end == std::string_view::npos) std::abort();
  const std::string_view body = answer.substr(head_end + 4);
  if (!answer.substr(0, head_end).ends_with("\r\nContent-Length: " + std::to_string(body.size()))) std::abort();
  if (!nlohmann::json::accept(body)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  const std::size_t whole = find_head_end(raw);
  std::size_t incremental = std::string_view::npos;
  for (std::size_t len = 1; len <= raw.size() && incremental == std::string_view::npos && len < 4096; ++len)
    incremental = find_head_end(raw.substr(0, len), len >= 3 ? len - 3 : 0);
  if (raw.size() < 4096 && incremental != whole) std::abort();
  // Framing byte by byte settles as framing everything at once does.
  const RequestFrame frame = frame_request(raw);
  RequestFrame trickled;
  for (std::size_t len = 1; len <= raw.size() && len < 4096; ++len)
    if (advance_frame(trickled, raw.substr(0, len)) != Framing::partial) break;
  if (raw.size() < 4096 && (trickled.state != frame.state || trickled.size != frame.size)) std::abort();
  if (frame.state == Framing::whole && request_head(raw, frame).size() + request_body(raw, frame).size() != frame.size)
    std::abort();
  (void)check_sender(raw);

  int calls = 0;
  serve_request(raw, frame, fuzz_agent(), [&](std::string_view answer) {
    ++calls;
    check_answer(answer);
  });
  if (calls != 1) std::abort();
  return 0;
}
